/*
 * Reference-counts mosquitto_lib_init: the first MqttLibInit initialises the library and publishes
 * the cleanup guard through a static weak pointer; releasing the last reference runs
 * mosquitto_lib_cleanup.
 */
#include "liboxio/mqtt/mqtt_lib_init.h"

#include <mosquitto.h>

std::mutex MqttLibInit::libInitGuard;
std::weak_ptr<oxio::final::Action> MqttLibInit::libInitCleanup;

MqttLibInit::MqttLibInit()
{
    std::lock_guard<std::mutex> lock(libInitGuard);
    m_libRef = libInitCleanup.lock();
    if (!m_libRef) {
        mosquitto_lib_init();
        auto cleanup = []() { mosquitto_lib_cleanup(); };
        m_libRef = std::make_shared<oxio::final::FinalAction<decltype(cleanup)>>(cleanup);
        libInitCleanup = m_libRef;
    }
}

MqttLibInit::~MqttLibInit()
{
    std::lock_guard<std::mutex> lock(libInitGuard);
    // Released under the lock, so a constructor cannot take the guard while it expires.
    m_libRef.reset();
}
