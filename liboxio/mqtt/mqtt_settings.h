#pragma once

#include "liboxio/mqtt/mqtt_last_will.h"

#include <memory>
#include <string>

// Connection parameters of a client; copying copies the last will.
struct MqttSettings {
    std::string host = "127.0.0.1";
    int port = 1883;
    int keepAlive = 60;
    std::string username;
    std::string password;
    std::string clientId;
    bool cleanSession = true;
    std::unique_ptr<MqttLastWill> lastWill;

    MqttSettings() = default;
    MqttSettings(const MqttSettings& other);
    MqttSettings& operator=(const MqttSettings& other);
    MqttSettings(MqttSettings&&) noexcept = default;
    MqttSettings& operator=(MqttSettings&&) noexcept = default;

    // The internal user "ox-intern"; its name and password are read from the credentials
    // file installed with the system (oxio::MqttInternCredentials). Without a usable file
    // the result has no user and the reason is logged.
    static MqttSettings createConfigWithOxInternUser();
    static MqttSettings createPyrConfig();
    static MqttSettings createGwx2Config();
    // By the current system id: 164 gives createPyrConfig, 165 createGwx2Config, else defaults.
    static MqttSettings createConfigFromRuntime();
};
