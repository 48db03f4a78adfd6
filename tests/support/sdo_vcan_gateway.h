#pragma once

// The gateway's CAN stack with its SDO services on the virtual bus, its driver loop on a
// thread of its own, and simulated nodes (from tools/ctrlsim, written from the frame tables)
// pumped on the test thread: SDO servers with heartbeats on nodes 5 and 6 and an SDO client
// on node 9. The gateway is node 32.

#include "liboxcan/stack/can_interface.h"
#include "liboxcan/stack/interface_driver.h"
#include "liboxcan/stack/sdo_callback.h"
#include "liboxcan/stack/sdo_services.h"
#include "support/sim_client_timeouts.h"
#include "support/temp_dir.h"
#include "support/time_scale.h"
#include "tools/ctrlsim/sim_bus_runner.h"
#include "tools/ctrlsim/sim_heartbeat.h"
#include "tools/ctrlsim/sim_sdo_client.h"
#include "tools/ctrlsim/sim_sdo_server.h"
#include "tools/vcan/vcan_hub.h"
#include "tools/vcan/vcan_node.h"

#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <thread>

namespace oxtest {

class SdoVcanGateway : public ::testing::Test {
protected:
    static constexpr unsigned char GATEWAY = 32;
    static inline const std::chrono::milliseconds WAIT = scaled(std::chrono::milliseconds(20000));

    class DriverCanInterface : public CanInterface {
    public:
        DriverCanInterface(std::shared_ptr<ICanInterfaceCallback> callback, Interface_Driver& driver)
            : CanInterface(std::move(callback)), m_driver(driver)
        {
        }
        int sendCanMsg(can_msg* msg) override { return m_driver.sendCanMsg(msg) == 16 ? 16 : -1; }
        int driver_setCanBaudRate(CanBusRate rate) override { return m_driver.setCanBaudRate(rate); }

    private:
        Interface_Driver& m_driver;
    };

    class SetupCallback : public ICanInterfaceCallback {
    public:
        bool setup(CanInterface&) override { return true; }
    };

    // Runs `work` on the driver's thread and waits for it.
    template <typename F> auto onDriverThread(F work)
    {
        std::packaged_task<decltype(work())()> task(work);
        auto result = task.get_future();
        EXPECT_TRUE(driver.epoll().pushWork([&task] { task(); }));
        EXPECT_EQ(result.wait_for(WAIT), std::future_status::ready);
        return result.get();
    }

    void SetUp() override
    {
        std::string path = dir.file("bus.sock");
        ASSERT_TRUE(hub.open(path));
        ASSERT_TRUE(hub.start());
        ASSERT_TRUE(bus.connect(path));
        can = std::make_unique<DriverCanInterface>(std::make_shared<SetupCallback>(), driver);
        sdo = installSdoServices(*can);
        ASSERT_TRUE(driver.setup(can.get(), path));
        ASSERT_TRUE(can->setup(CanSettings(oxio::DeviceCode::UNKNOWN, "gateway", GATEWAY, CAN_BUS_RATE_500K)));
        thread = std::thread([this] { driver.run(); });
        // The driver's socket was re-opened by the set-up: a frame of it that reaches the bus
        // node proves the hub serves it.
        int sent = onDriverThread([this] {
            can_msg probe(0, 0x7FF, 0, 0);
            return can->sendCanMsg(&probe);
        });
        ASSERT_EQ(sent, 16);
        auto probe = bus.expectFrame(CanFramePattern::withId(0x7FF).len(0), WAIT);
        ASSERT_TRUE(probe) << probe.message;
        for (int i = 0; i < 500 && hub.clientCount() != 2; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_EQ(hub.clientCount(), 2u);

        allowForSlowGateway(client9);
        for (SimBusParticipant* participant : std::initializer_list<SimBusParticipant*>{
                 &heartbeat5, &heartbeat6, &server5, &server6, &client9}) {
            runner.add(*participant);
        }
        // The gateway talks only to nodes whose heartbeat it follows.
        ASSERT_TRUE(runner.pumpUntil(
            [this] {
                return onDriverThread([this] {
                    return can->getCanNodeInfo(5)->remainingTime != 0 && can->getCanNodeInfo(6)->remainingTime != 0;
                });
            },
            WAIT));
    }

    void TearDown() override
    {
        if (thread.joinable()) {
            driver.epoll().stopLoop();
            thread.join();
        }
        hub.stop();
    }

    // A request from this thread as the facade makes it: the CAN lock, then the work item on
    // the CAN thread; the simulated nodes are pumped until the request ends.
    SdoCallbackInfo request(SdoProtocol protocol, unsigned char node, unsigned int address, unsigned char* data,
        unsigned int len)
    {
        auto callback = std::make_shared<SdoCallback>();
        post(callback, protocol, node, address, data, len);
        SdoCallbackInfo info;
        bool done = runner.pumpUntil([&] { return callback->extractIfFinished(info); }, WAIT);
        EXPECT_TRUE(done) << "request did not end";
        return info;
    }

    // Takes the CAN lock (blocking) and posts the request; safe from any thread.
    void post(const std::shared_ptr<ISdoCallback>& callback, SdoProtocol protocol, unsigned char node,
        unsigned int address, unsigned char* data, unsigned int len)
    {
        ASSERT_TRUE(sdo.client->acquireCanLock());
        SdoTransferSettings settings(address, node, protocol, callback, data, len, nullptr);
        std::shared_ptr<CanClient> client = sdo.client;
        ASSERT_TRUE(driver.epoll().pushWork([client, settings]() mutable { client->setSdoTransferSettings(settings); }));
    }

    TempDir dir;
    VcanHub hub;
    VcanNode bus;
    Interface_Driver driver;
    std::unique_ptr<DriverCanInterface> can;
    SdoServices sdo;
    std::thread thread;
    SimBusRunner runner{bus};
    SimHeartbeat heartbeat5{5, 0x8A, 0, 1000};
    SimHeartbeat heartbeat6{6, 0x8A, 0, 1000};
    SimSdoServer server5{5};
    SimSdoServer server6{6};
    SimSdoClient client9{9};
};

} // namespace oxtest
