#pragma once

#include "tools/ctrlsim/sim_bus_participant.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

class VcanNode;

// Pumps frames between a VcanNode and a set of participants, with the time that really
// passes as their ticks. A frame from the bus goes to every participant; a frame a
// participant sends goes to the bus and to the other participants of the same runner (as
// on a real bus, where the simulated nodes would hear each other). Used from one thread.
class SimBusRunner {
public:
    // Sees every frame: `sent` true for the frames this runner put on the bus.
    using Observer = std::function<void(const can_msg& frame, bool sent)>;

    explicit SimBusRunner(VcanNode& bus);

    // The participant must outlive the runner (or its last pump).
    void add(SimBusParticipant& participant);
    void setObserver(Observer observer) { m_observer = std::move(observer); }

    // Sends `frames` to the bus and to every participant but `from`, then the answers of
    // the participants in turn. False when a frame could not be written to the bus.
    bool send(const std::vector<can_msg>& frames, SimBusParticipant* from = nullptr);
    bool send(const can_msg& frame) { return send(std::vector<can_msg>{frame}); }

    // Waits up to `wait` for frames, hands them out, then ticks every participant with the
    // milliseconds passed since the previous tick.
    void step(std::chrono::milliseconds wait);
    void pumpFor(std::chrono::milliseconds duration);
    // Pumps until `done()` holds (true) or `timeout` has passed (false).
    bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

    uint64_t framesSent() const { return m_sent; }
    uint64_t framesReceived() const { return m_received; }
    uint64_t sendFailures() const { return m_sendFailures; }

private:
    struct Pending {
        can_msg frame;
        SimBusParticipant* from;
        bool toBus;
    };
    void deliver(std::deque<Pending>& queue);
    void tickAll();

    VcanNode& m_bus;
    std::vector<SimBusParticipant*> m_participants;
    Observer m_observer;
    std::chrono::steady_clock::time_point m_lastTick;
    uint64_t m_sent = 0;
    uint64_t m_received = 0;
    uint64_t m_sendFailures = 0;
};
