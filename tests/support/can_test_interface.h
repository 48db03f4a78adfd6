#pragma once

// Helpers for tests of the CAN stack: an interface that keeps its sent frames and a
// callback that keeps its reports. Protocol time runs by calling the tick entry points.

#include "liboxcan/stack/can_interface.h"
#include "liboxcan/stack/can_service.h"

#include <sys/time.h>
#include <vector>

namespace oxtest {

class RecordingCanCallback : public ICanInterfaceCallback {
public:
    struct TimeReport {
        CanTimestamp time;
    };

    bool setupResult = true;
    int setupCalls = 0;
    std::vector<CanNodeInfoEvent> nodeEvents;
    std::vector<unsigned int> nodeEventBatches; // count of each publishCanNodeInfoChange call
    std::vector<TimeReport> times;

    bool setup(CanInterface&) override
    {
        ++setupCalls;
        return setupResult;
    }
    void publishCanNodeInfoChange(const CanNodeInfoEvent* events, unsigned int count) override
    {
        nodeEventBatches.push_back(count);
        nodeEvents.insert(nodeEvents.end(), events, events + count);
    }
    void publishCanTime(const CanTimestamp& time) override { times.push_back({time}); }
};

class TestCanInterface : public CanInterface {
public:
    explicit TestCanInterface(std::shared_ptr<ICanInterfaceCallback> callback = nullptr)
        : CanInterface(std::move(callback))
    {
    }

    std::vector<can_msg> sent;
    std::vector<CanBusRate> rateCalls;
    int sendResult = 16;
    int rateResult = 0;

    int sendCanMsg(can_msg* msg) override
    {
        sent.push_back(*msg);
        return sendResult;
    }
    int driver_setCanBaudRate(CanBusRate rate) override
    {
        rateCalls.push_back(rate);
        return rateResult;
    }

    void seconds(unsigned int count)
    {
        for (unsigned int i = 0; i < count; ++i) {
            driver_handleSecTimer();
        }
    }
    void receive(can_msg msg)
    {
        msg.setController(1);
        driver_handleRecvCanMsg(msg);
    }
};

// Stands in a slot of the stack and records what reaches it.
class ProbeService : public CanService {
public:
    using CanService::CanService;
    std::vector<can_msg> frames;
    int msTicks = 0;
    int secTicks = 0;
    void handleRecvCanMsg(can_msg* msg) override { frames.push_back(*msg); }
    void time_highResTick() override { ++msTicks; }
    void time_lowResTick() override { ++secTicks; }
};

} // namespace oxtest
