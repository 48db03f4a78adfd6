#pragma once

// A Galvori on the virtual CAN bus with its CAN thread running, and a simulated node on the
// same bus. The facade is built before any other event loop of the test process exists,
// as a daemon builds it.

#include "liboxcan/service/galvori.h"
#include "liboxcan/stack/can_heartbeat.h"
#include "liboxcan/stack/interface_driver.h"
#include "support/temp_dir.h"
#include "support/vcan_gateway_probe.h"
#include "tools/vcan/vcan_hub.h"
#include "tools/vcan/vcan_node.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace oxtest {

using namespace std::chrono_literals;

class GalvoriOnBus {
public:
    GalvoriOnBus() : m_path(m_dir.file("bus.sock")) {}
    ~GalvoriOnBus() { stop(); }

    // Runs `work` on the CAN thread and waits for its result.
    template <typename F>
    auto onCanThread(F work)
    {
        return runPosted([this](const std::function<void()>& item) { return galvori->post(item); }, work, 20s);
    }

    // Hub, node, facade set up with `callback` and running. Fails the test on trouble.
    void start(std::shared_ptr<ICanInterfaceCallback> callback, oxio::DeviceCode code = oxio::DeviceCode::RVK)
    {
        ASSERT_TRUE(m_hub.open(m_path));
        ASSERT_TRUE(m_hub.start());
        ASSERT_TRUE(node.connect(m_path));
        galvori = std::make_unique<Galvori>(std::move(callback));
        ASSERT_TRUE(galvori->setup(code, m_path));
        m_thread.reset(galvori->run());
        ASSERT_TRUE(gatewayReachesNode(
            [this](can_msg& probe) { return onCanThread([this, &probe] { return galvori->sendCanMsg(&probe); }); },
            node, m_hub));
    }

    // Ends the CAN thread and destroys the facade (and with it a callback nobody else holds).
    void stop()
    {
        if (m_thread) {
            galvori->stop();
            m_thread->join();
            m_thread.reset();
        }
        galvori.reset();
        node.disconnect();
        m_hub.stop();
    }

    // A controller heartbeat (version 2) of `number`, operational.
    bool sendHeartbeat(unsigned char number, uint32_t deviceCode, unsigned char subGeneration = 0,
        unsigned char features = 0)
    {
        return node.send(CanHeartbeat::buildHeartbeatV2(number, DEVICE_CAN_STATE_OPERATIONAL,
            static_cast<oxio::DeviceCode>(deviceCode), subGeneration, features));
    }

    // Until the node table shows `number` monitored.
    bool waitForNode(unsigned char number)
    {
        for (int i = 0; i < 1000; ++i) {
            bool known = onCanThread([this, number] { return galvori->getCanNodeInfo(number)->remainingTime != 0; });
            if (known) {
                return true;
            }
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    const std::string& busPath() const { return m_path; }

    VcanNode node;
    std::unique_ptr<Galvori> galvori;

private:
    TempDir m_dir;
    std::string m_path;
    VcanHub m_hub;
    std::unique_ptr<std::thread> m_thread;
};

} // namespace oxtest
