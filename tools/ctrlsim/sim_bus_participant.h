#pragma once

#include "liboxcan/stack/can_msg.h"

#include <vector>

// One simulated piece of a controller node (its SDO server, its heartbeat, its outputs, ...).
// Participants do no I/O: they are handed the frames seen on the bus and the time that
// passes, and return the frames they want to send. A test drives them directly; the
// SimBusRunner drives them over a VcanNode.
class SimBusParticipant {
public:
    virtual ~SimBusParticipant() = default;

    // A frame another node sent; returns the frames sent in answer.
    virtual std::vector<can_msg> handleFrame(const can_msg& frame) = 0;
    // `elapsedMs` milliseconds have passed since the previous call; returns the frames due.
    virtual std::vector<can_msg> tick(unsigned int elapsedMs)
    {
        (void)elapsedMs;
        return {};
    }
};
