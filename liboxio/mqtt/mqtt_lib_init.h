#pragma once

#include "liboxio/runtime/final_action.h"

#include <memory>
#include <mutex>

// Keeps the mosquitto library initialised while at least one client exists: every client
// holds a shared reference to one guard object whose destruction cleans the library up.
class MqttLibInit {
public:
    MqttLibInit();
    ~MqttLibInit();
    MqttLibInit(const MqttLibInit&) = delete;
    MqttLibInit& operator=(const MqttLibInit&) = delete;

    static std::mutex libInitGuard;
    static std::weak_ptr<oxio::final::Action> libInitCleanup;

private:
    std::shared_ptr<oxio::final::Action> m_libRef;
};
