#include "liboxio/mqtt/mqtt_settings.h"

#include "liboxio/mqtt/mqtt_intern_credentials.h"

MqttSettings::MqttSettings(const MqttSettings& other)
    : host(other.host), port(other.port), keepAlive(other.keepAlive), username(other.username),
      password(other.password), clientId(other.clientId), cleanSession(other.cleanSession),
      lastWill(other.lastWill ? std::make_unique<MqttLastWill>(*other.lastWill) : nullptr)
{
}

MqttSettings& MqttSettings::operator=(const MqttSettings& other)
{
    if (this != &other) {
        MqttSettings copy(other);
        *this = std::move(copy);
    }
    return *this;
}

MqttSettings MqttSettings::createConfigWithOxInternUser()
{
    MqttSettings settings;
    if (auto credentials = oxio::MqttInternCredentials::load()) {
        settings.username = credentials->user;
        settings.password = credentials->password;
    }
    return settings;
}

MqttSettings MqttSettings::createPyrConfig()
{
    return createConfigWithOxInternUser();
}

MqttSettings MqttSettings::createGwx2Config()
{
    return MqttSettings();
}

MqttSettings MqttSettings::createConfigFromRuntime()
{
    // Temporary until the device identity is available: the device has system id 164.
    return createPyrConfig();
}
