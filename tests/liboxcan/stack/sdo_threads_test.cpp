// SDO requests from several threads at once, as the facade's callers make them: each thread
// takes the CAN lock, posts its request to the CAN thread and waits for the result.
#include "support/sdo_vcan_gateway.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace {

using SdoThreadsTest = oxtest::SdoVcanGateway;

TEST_F(SdoThreadsTest, ConcurrentReadsAndWritesAreSerialisedByTheCanLock)
{
    constexpr int THREADS = 4;
    constexpr int ROUNDS = 6;
    std::atomic<int> finished{0}; // threads that made all their requests
    std::atomic<int> exited{0};
    std::atomic<int> overlapping{0}; // a request reached the channel while another was open
    std::atomic<int> failures{0};
    for (int t = 0; t < THREADS; ++t) {
        (t % 2 == 0 ? server5 : server6).setObject(static_cast<uint16_t>(0x3000 + t), 0, {});
    }
    std::vector<std::thread> workers;
    for (int t = 0; t < THREADS; ++t) {
        workers.emplace_back([&, t] {
            struct Exit {
                std::atomic<int>& count;
                ~Exit() { ++count; }
            } exit{exited};
            unsigned char node = static_cast<unsigned char>(t % 2 == 0 ? 5 : 6);
            uint16_t index = static_cast<uint16_t>(0x3000 + t);
            for (int round = 0; round < ROUNDS; ++round) {
                // Each thread writes its own object, then reads it back.
                std::vector<unsigned char> data(3 + static_cast<size_t>(t) * 40 + static_cast<size_t>(round) * 7,
                    static_cast<unsigned char>(t * 16 + round));
                for (SdoProtocol protocol : {SDO_PROTOCOL_DOWNLOAD, SDO_PROTOCOL_UPLOAD}) {
                    auto callback = std::make_shared<SdoCallback>();
                    if (!sdo.client->acquireCanLock()) {
                        ++failures;
                        return;
                    }
                    std::shared_ptr<CanClient> client = sdo.client;
                    bool download = protocol == SDO_PROTOCOL_DOWNLOAD;
                    SdoTransferSettings settings(index, node, protocol, callback, download ? data.data() : nullptr,
                        download ? static_cast<unsigned int>(data.size()) : 0, nullptr);
                    bool posted = driver.epoll().pushWork([client, settings, &overlapping]() mutable {
                        if (client->requestActive()) {
                            ++overlapping;
                        }
                        client->setSdoTransferSettings(settings);
                    });
                    if (!posted) {
                        ++failures;
                        client->canlock().release();
                        return;
                    }
                    SdoCallbackInfo info = callback->wait();
                    if (info.state != SDO_FINISHED) {
                        ++failures;
                    } else if (!download
                        && (info.done != data.size() || info.data == nullptr
                            || std::vector<unsigned char>(info.data.get(), info.data.get() + info.done) != data)) {
                        ++failures;
                    }
                }
            }
            ++finished;
        });
    }
    // The simulated nodes answer on this thread while the workers wait; every request ends
    // (at worst by a time-out of the client), so the workers always come back.
    bool allDone = runner.pumpUntil([&] { return exited.load() == THREADS; }, std::chrono::seconds(60));
    while (exited.load() != THREADS) {
        runner.step(std::chrono::milliseconds(5));
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    EXPECT_TRUE(allDone);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(finished.load(), THREADS);
    EXPECT_EQ(overlapping.load(), 0);
    EXPECT_EQ(server5.stats().downloads, static_cast<unsigned int>(ROUNDS * THREADS / 2));
    EXPECT_EQ(server5.stats().uploads, static_cast<unsigned int>(ROUNDS * THREADS / 2));
    EXPECT_EQ(server6.stats().downloads, static_cast<unsigned int>(ROUNDS * THREADS / 2));
    EXPECT_EQ(server6.stats().uploads, static_cast<unsigned int>(ROUNDS * THREADS / 2));
    // The lock is free again.
    EXPECT_TRUE(sdo.client->canlock().try_acquire());
}

} // namespace
