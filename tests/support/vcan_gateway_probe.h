#pragma once

// Helpers for tests that run the gateway's stack on its own thread on the virtual CAN bus.

#include "liboxcan/stack/can_msg.h"
#include "support/time_scale.h"
#include "tools/vcan/vcan_hub.h"
#include "tools/vcan/vcan_node.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

namespace oxtest {

// Hands `work` to `post` (the work queue of the gateway's thread) and waits up to `wait` for
// its result.
template <typename Post, typename F>
auto runPosted(Post post, F work, std::chrono::milliseconds wait)
{
    std::packaged_task<decltype(work())()> task(work);
    auto result = task.get_future();
    EXPECT_TRUE(post([&task] { task(); }));
    EXPECT_EQ(result.wait_for(wait), std::future_status::ready);
    return result.get();
}

// The gateway's set-up re-opened its socket, and the hub may not have accepted the new
// connection yet while it still counts the old one. A probe frame that `sendFromGateway`
// sends on the gateway's thread and that reaches `node` proves the hub serves the current
// socket, so nothing the node sends later can miss it; then the hub must count just the two.
// Function code 0x7C0, node 63: no service of the stack takes the probe.
inline ::testing::AssertionResult gatewayReachesNode(const std::function<int(can_msg&)>& sendFromGateway,
    VcanNode& node, VcanHub& hub)
{
    using namespace std::chrono_literals;
    constexpr uint32_t PROBE_ID = 0x7FF;
    can_msg probe(0, PROBE_ID, 0, 0);
    const int sent = sendFromGateway(probe);
    if (sent != 16) {
        return ::testing::AssertionFailure() << "probe not sent: " << sent;
    }
    auto got = node.expectFrame(CanFramePattern::withId(PROBE_ID).len(0), scaled(10000ms));
    if (!got) {
        return ::testing::AssertionFailure() << got.message;
    }
    for (int i = 0; i < 500 && hub.clientCount() != 2; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    if (hub.clientCount() != 2) {
        return ::testing::AssertionFailure() << "hub counts " << hub.clientCount() << " clients";
    }
    return ::testing::AssertionSuccess();
}

} // namespace oxtest
