#pragma once

#include "liboxio/mqtt/mqtt_subscription.h"
#include "liboxio/runtime/timeout.h"

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

// One service of a .dat load: its part of the file and how far its validation got.
class ServiceConfigForDatfile {
public:
    enum State : int {
        CREATED = 0,
        WAITING = 1,   // the validate request is out
        TIMED_OUT = 2,
        REJECTED = 3,
        ACCEPTED = 4,
    };

    ServiceConfigForDatfile(std::string serviceName, nlohmann::json servicePart)
        : part(std::move(servicePart)), name(std::move(serviceName))
    {
    }

    // Ends the wait: drops the reply subscription and the time-out callback.
    void stopWaiting()
    {
        subscription.reset();
        timeout.reset();
    }

    std::unique_ptr<MqttSubCb> subscription;
    std::unique_ptr<TimeoutCb> timeout;
    int state = CREATED;
    nlohmann::json part;
    std::string name;
};
