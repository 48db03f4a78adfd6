/*
 * Moves frames between one VcanNode and the added participants on a single thread. Every frame
 * goes through deliver, whether it was read from the bus, passed to send or returned by a
 * participant. deliver writes participant frames to the bus, shows each frame to the observer and
 * hands it to every participant except its sender, queueing their answers behind it. step reads
 * from the bus and then ticks everyone with the real milliseconds elapsed; pumpFor and pumpUntil
 * repeat step with waits of at most 5 ms.
 */
#include "tools/ctrlsim/sim_bus_runner.h"

#include "tools/vcan/vcan_node.h"

#include <optional>

SimBusRunner::SimBusRunner(VcanNode& bus) : m_bus(bus), m_lastTick(std::chrono::steady_clock::now()) {}

void SimBusRunner::add(SimBusParticipant& participant)
{
    m_participants.push_back(&participant);
}

bool SimBusRunner::send(const std::vector<can_msg>& frames, SimBusParticipant* from)
{
    // The count is compared over the whole cascade, so a failed write of any answer these frames
    // provoke also makes the result false.
    uint64_t failuresBefore = m_sendFailures;
    std::deque<Pending> queue;
    for (const can_msg& frame : frames) {
        queue.push_back(Pending{frame, from, true});
    }
    deliver(queue);
    return m_sendFailures == failuresBefore;
}

void SimBusRunner::deliver(std::deque<Pending>& queue)
{
    while (!queue.empty()) {
        // Copied out because pop_front destroys the front element.
        Pending item = queue.front();
        queue.pop_front();
        if (item.toBus) {
            if (m_bus.send(item.frame)) {
                ++m_sent;
            } else {
                ++m_sendFailures;
            }
        }
        if (m_observer) {
            m_observer(item.frame, item.toBus);
        }
        for (SimBusParticipant* participant : m_participants) {
            // A participant never hears its own frames; bus frames carry a null sender and so
            // reach every participant.
            if (participant == item.from) {
                continue;
            }
            for (const can_msg& answer : participant->handleFrame(item.frame)) {
                // Answers are written to the bus too and carry their author as sender; they wait
                // behind everything already queued, and answers to answers follow until nobody
                // replies.
                queue.push_back(Pending{answer, participant, true});
            }
        }
    }
}

void SimBusRunner::step(std::chrono::milliseconds wait)
{
    std::deque<Pending> queue;
    std::optional<can_msg> frame = m_bus.receive(wait);
    // Drain what has arrived meanwhile, but keep ticking under a flood.
    for (int i = 0; frame && i < 256; ++i) {
        ++m_received;
        queue.push_back(Pending{*frame, nullptr, false});
        deliver(queue);
        frame = m_bus.receive(std::chrono::milliseconds(0));
    }
    if (frame) {
        ++m_received;
        queue.push_back(Pending{*frame, nullptr, false});
        deliver(queue);
    }
    tickAll();
}

void SimBusRunner::tickAll()
{
    auto now = std::chrono::steady_clock::now();
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - m_lastTick);
    if (elapsed.count() <= 0) {
        return;
    }
    // Advancing by whole milliseconds keeps the fraction: after 7.6 ms the participants get 7 and
    // 0.6 ms carry over; under 1 ms nothing is ticked.
    m_lastTick += elapsed;
    unsigned int ms = static_cast<unsigned int>(elapsed.count());
    std::deque<Pending> queue;
    for (SimBusParticipant* participant : m_participants) {
        for (const can_msg& frame : participant->tick(ms)) {
            queue.push_back(Pending{frame, participant, true});
        }
    }
    deliver(queue);
}

void SimBusRunner::pumpFor(std::chrono::milliseconds duration)
{
    auto deadline = std::chrono::steady_clock::now() + duration;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return;
        }
        step(std::min(left, std::chrono::milliseconds(5)));
    }
}

bool SimBusRunner::pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            // done is asked once more at the deadline, so a condition met by the last step still
            // counts.
            return done();
        }
        step(std::min(left, std::chrono::milliseconds(5)));
    }
    return true;
}
