/*
 * Copies connection settings, including a deep copy of the optional last will, and builds preset
 * settings, choosing a preset by the running system's id.
 */
#include "liboxio/mqtt/mqtt_settings.h"

#include "liboxio/device/device_code.h"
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
        // Copy first, then move in: if the copy throws, *this is left unchanged.
        MqttSettings copy(other);
        *this = std::move(copy);
    }
    return *this;
}

MqttSettings MqttSettings::createConfigWithOxInternUser()
{
    MqttSettings settings;
    // Without usable credentials the defaults stay, with empty username and password.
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
    // Only ids 164 and 165 have presets; any other id gives plain defaults.
    switch (static_cast<uint32_t>(oxio::deviceCodeObtainCurrentSystemId())) {
    case 164:
        return createPyrConfig();
    case 165:
        return createGwx2Config();
    default:
        return MqttSettings();
    }
}
