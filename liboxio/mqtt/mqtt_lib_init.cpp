#include "liboxio/mqtt/mqtt_lib_init.h"

#include <mosquitto.h>

std::mutex MqttLibInit::libInitGuard;
std::weak_ptr<void> MqttLibInit::libInitCleanup;

MqttLibInit::MqttLibInit()
{
    std::lock_guard<std::mutex> lock(libInitGuard);
    m_libRef = libInitCleanup.lock();
    if (!m_libRef) {
        mosquitto_lib_init();
        m_libRef = std::shared_ptr<void>(new int(0), [](void* guard) {
            delete static_cast<int*>(guard);
            mosquitto_lib_cleanup();
        });
        libInitCleanup = m_libRef;
    }
}

MqttLibInit::~MqttLibInit()
{
    std::lock_guard<std::mutex> lock(libInitGuard);
    m_libRef.reset();
}
