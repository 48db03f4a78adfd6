/*
 * Tests Interface_Driver against fakes: link commands are recorded instead of run, a socket pair
 * stands in for the CAN socket, and a probe service takes what the stack receives. The fixture
 * installs the fakes before setup, then drops whatever setup recorded, so each test sees only the
 * commands it triggers itself. Tests cover the bit-rate commands and their failures, send errors,
 * the receive path, error frames, tick replay, congestion timing, the choice of socket source and
 * the CRC-32 check value.
 */
#include "liboxcan/stack/can_frame_crc.h"
#include "liboxcan/stack/interface_driver.h"
#include "support/can_driver_fakes.h"
#include "support/can_test_interface.h"
#include "support/log_capture.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <linux/can/error.h>

namespace {

using oxtest::LogCapture;
using oxtest::PairSocketSource;
using oxtest::ProbeService;
using oxtest::RecordingLinkCommands;
using oxtest::TestCanInterface;

class InterfaceDriverTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        commands = std::make_shared<RecordingLinkCommands::Shared>();
        socket = std::make_shared<PairSocketSource::Shared>();
        driver.linkCommands(std::make_unique<RecordingLinkCommands>(commands));
        driver.socketSource(std::make_unique<PairSocketSource>(socket));
        // Registered as the PdoIo service, so received frames and replayed ticks land in the
        // probe's counters and frame list.
        probe = std::make_shared<ProbeService>(can);
        can.setService(CanInterface::Service::PdoIo, probe);
        ASSERT_TRUE(driver.setup(&can));
        commands->commands.clear();
    }

    // The peer end plays the bus: writes a frame that the driver then reads.
    void busWrites(uint32_t id, uint8_t len, std::vector<uint8_t> data)
    {
        can_frame frame{};
        frame.can_id = id;
        frame.len = len;
        // Copies up to 8 bytes whatever `len` says, so bytes past the length still reach the
        // frame; the receive test relies on this.
        for (size_t i = 0; i < data.size() && i < 8; ++i) {
            frame.data[i] = data[i];
        }
        // An ASSERT here only leaves this helper, not the calling test.
        ASSERT_EQ(send(socket->peerFd, &frame, sizeof(frame), 0), static_cast<ssize_t>(sizeof(frame)));
    }
    // Simulates a readable event on the driver's own socket descriptor.
    int deliver() { return driver.handleFdEvent(driver.socketFd(), true, false, false, false); }

    static std::vector<std::string> setupCommands(const char* bitRate)
    {
        return {"ip link set can0 down",
            std::string("ip link set can0 txqueuelen 64 type can restart-ms 100 bitrate ") + bitRate,
            "ip link set can0 up", "tc qdisc replace dev can0 root pfifo"};
    }

    std::shared_ptr<RecordingLinkCommands::Shared> commands;
    std::shared_ptr<PairSocketSource::Shared> socket;
    TestCanInterface can;
    Interface_Driver driver;
    std::shared_ptr<ProbeService> probe;
};

TEST_F(InterfaceDriverTest, BitRateCommandForEachRate)
{
    // Indexed by the CanBusRate value, so the order must follow the enum.
    const char* rates[] = {"5000", "10000", "20000", "50000", "125000", "250000", "500000"};
    for (uint32_t rate = 0; rate < CAN_BUS_RATE_COUNT; ++rate) {
        commands->commands.clear();
        int opened = socket->created;
        ASSERT_EQ(driver.setCanBaudRate(static_cast<CanBusRate>(rate)), 0);
        EXPECT_EQ(commands->commands, setupCommands(rates[rate])) << rate;
        EXPECT_EQ(socket->created, opened + 1); // the socket is opened afresh
        EXPECT_EQ(Interface_Driver::rememberedBusRate(), static_cast<CanBusRate>(rate));
    }
    // Index 7 is past the last rate: the call fails, and the remembered rate stays at index 6
    // (500K) from the loop's last pass.
    EXPECT_EQ(driver.setCanBaudRate(static_cast<CanBusRate>(7)), -1);
    EXPECT_EQ(Interface_Driver::rememberedBusRate(), CAN_BUS_RATE_500K);
}

TEST_F(InterfaceDriverTest, LinkSetupFailures)
{
    struct Case {
        const char* failing;
        int result;
        int expected;
        size_t commandsRun;
        const char* logLine;
    };
    const int failed = RecordingLinkCommands::exitStatus(2);
    // A failing "down" or "qdisc" step is logged but not fatal: all four commands run, 0 is
    // returned and the socket is reopened. A failing bit-rate step stops after two commands, a
    // failing "up" after three, and both return -1 without reopening. Both an exit status and -1
    // from the runner count as failures.
    const Case cases[] = {
        {"ip link set can0 down", failed, 0, 4, "error linux interface: setting interface can0 down\n"},
        {"ip link set can0 txqueuelen", failed, -1, 2, "error linux interface: setting interface can0 baudrate\n"},
        {"ip link set can0 txqueuelen", -1, -1, 2, "error linux interface: setting interface can0 baudrate\n"},
        {"ip link set can0 up", failed, -1, 3, "error linux interface: setting interface can0 up\n"},
        {"tc qdisc", failed, 0, 4, "error linux interface: setting qdisc\n"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        commands->commands.clear();
        commands->results = {{c.failing, c.result}};
        int opened = socket->created;
        EXPECT_EQ(driver.setCanBaudRate(CAN_BUS_RATE_125K), c.expected) << c.failing;
        EXPECT_EQ(commands->commands.size(), c.commandsRun) << c.failing;
        ASSERT_EQ(log.count(c.logLine), 1u) << c.failing;
        // Priority 3 is the syslog error level.
        EXPECT_EQ(log.matching(c.logLine)[0].priority, 3);
        EXPECT_EQ(socket->created, opened + (c.expected == 0 ? 1 : 0)) << c.failing;
    }

    commands->results.clear();
    // Every link command now succeeds, so the -1 comes from socket creation alone.
    socket->failCreate = true;
    EXPECT_EQ(driver.setCanBaudRate(CAN_BUS_RATE_125K), -1);
}

TEST_F(InterfaceDriverTest, NetworkDownOnSendRerunsTheSetupWithTheRememberedRate)
{
    ASSERT_EQ(driver.setCanBaudRate(CAN_BUS_RATE_125K), 0);
    commands->commands.clear();
    // Only ENETDOWN re-runs the full set-up, using the rate remembered from the call above; the
    // frame itself is lost, not resent.
    socket->sendErrno = ENETDOWN;
    can_msg msg(1, 0x737, 5, 0);
    EXPECT_EQ(driver.sendCanMsg(&msg), -1);
    EXPECT_EQ(commands->commands, setupCommands("125000"));
    EXPECT_EQ(socket->sendCalls, 1); // no retry
}

TEST_F(InterfaceDriverTest, ConsecutiveSendFailuresAreLoggedOnce)
{
    LogCapture log;
    can_msg msg(8, 0x5B7, 0x11223344, 0x55667788);
    socket->sendErrno = ENOBUFS;
    // Two failures in a row give a single log line; a success in between resets this, so the
    // failure after it logs again.
    driver.sendCanMsg(&msg);
    driver.sendCanMsg(&msg);
    const std::string line = std::string("linux interface: sendCanMsg: send failed with: ") + strerror(ENOBUFS) +
        " (" + std::to_string(ENOBUFS) + ")\n";
    EXPECT_EQ(log.count(line), 1u);
    EXPECT_TRUE(commands->commands.empty()); // only a network-down error re-runs the set-up

    socket->sendErrno = 0;
    // 16 is sizeof(can_frame). data_a 0x11223344 is laid out low byte first, so byte 0 is 0x44.
    // Byte 7 is the top byte of data_b 0x55667788, so it is 0x55.
    EXPECT_EQ(driver.sendCanMsg(&msg), 16);
    can_frame frame{};
    ASSERT_EQ(recv(socket->peerFd, &frame, sizeof(frame), MSG_DONTWAIT), 16);
    EXPECT_EQ(frame.can_id, 0x5B7u);
    EXPECT_EQ(frame.len, 8);
    EXPECT_EQ(frame.data[0], 0x44);
    EXPECT_EQ(frame.data[7], 0x55);

    socket->sendErrno = ENOBUFS;
    driver.sendCanMsg(&msg);
    EXPECT_EQ(log.count(line), 2u);
}

TEST_F(InterfaceDriverTest, ReceivedFrameReachesTheStackAsFromTheBus)
{
    // Length 2 but three bytes written: data_a becomes 0x00EECDAB (AB, CD, EE, then zero), showing
    // the driver does not trim to `len`.
    busWrites(0x185, 2, {0xAB, 0xCD, 0xEE});
    EXPECT_EQ(deliver(), 0);
    ASSERT_EQ(probe->frames.size(), 1u);
    EXPECT_EQ(probe->frames[0].frame, 2);
    EXPECT_EQ(probe->frames[0].controller, 1);
    EXPECT_EQ(probe->frames[0].msg_id, 0x185u);
    EXPECT_EQ(probe->frames[0].data_a, 0x00EECDABu); // all 8 bytes are carried as the socket gave them
    EXPECT_EQ(probe->frames[0].data_b, 0u);

    // Not readable: nothing is read; another descriptor: ignored.
    busWrites(0x186, 1, {1});
    // Without the readable flag nothing is read, and an unknown descriptor is ignored, so the
    // queued frame waits for the next delivery.
    EXPECT_EQ(driver.handleFdEvent(driver.socketFd(), false, false, false, false), 0);
    EXPECT_EQ(driver.handleFdEvent(driver.socketFd() + 100, true, false, false, false), 0);
    EXPECT_EQ(probe->frames.size(), 1u);
    EXPECT_EQ(deliver(), 0);
    EXPECT_EQ(probe->frames.size(), 2u);
    // Nothing there after all: not an error.
    EXPECT_EQ(deliver(), 0);
}

TEST_F(InterfaceDriverTest, ErrorFramesAreLoggedAndNotPassedOn)
{
    can.setLoggingLvl(oxcan::LOG_FRAME, oxcan::ID_MAPPING_ALL);
    LogCapture log;
    // The logged mask 20000184 is CAN_ERR_FLAG (0x20000000) | CAN_ERR_CRTL (0x4) | 0x180, printed
    // in hex without a prefix. Frame logging is switched on so that the missing frame line is
    // meaningful.
    busWrites(CAN_ERR_FLAG | CAN_ERR_CRTL | 0x180, 8, {0, 4});
    EXPECT_EQ(deliver(), 0);
    EXPECT_EQ(log.count("error linux interface: received CAN error frame, error_mask 20000184\n"), 1u);
    EXPECT_TRUE(probe->frames.empty());
    EXPECT_EQ(log.all().size(), 1u); // no frame line either
}

TEST_F(InterfaceDriverTest, BrokenSocketEndsTheLoop)
{
    LogCapture log;
    // With the peer closed, recv returns 0, which counts as a broken socket: -1 ends the loop, and
    // errno is still 0 ("Success").
    close(socket->peerFd);
    socket->peerFd = -1;
    EXPECT_EQ(deliver(), -1);
    EXPECT_EQ(log.count("error linux interface: recv m_socket invalid received size: 0 errno: Success\n"), 1u);
}

TEST_F(InterfaceDriverTest, TicksAreReplayedOneByOne)
{
    // A count of 3 is replayed as three separate ticks to the stack.
    EXPECT_EQ(driver.timeTick(3, &driver.msTimer()), 0);
    EXPECT_EQ(probe->msTicks, 3);
    EXPECT_EQ(probe->secTicks, 0);
    EXPECT_EQ(driver.timeTick(2, &driver.secTimer()), 0);
    EXPECT_EQ(probe->secTicks, 2);
    // The driver's timers are also registered as the process-wide default high- and low-precision
    // timers.
    EXPECT_EQ(TimerFd::getDefHighPrecTimer(), &driver.msTimer());
    EXPECT_EQ(TimerFd::getDefLowPrecTimer(), &driver.secTimer());
}

TEST_F(InterfaceDriverTest, CongestionIsLoggedAbove50Milliseconds)
{
    LogCapture log;
    can_frame frame{};
    frame.can_id = 0x737;
    frame.len = 1;
    frame.data[0] = 5;
    // Scheduled at 100.990 s and confirmed at 101.040 s is exactly 50 ms across a second boundary,
    // which is not logged. At 101.041 s it is 51 ms, which is logged, so the threshold is strictly
    // above 50.
    const timespec scheduled{100, 990000000};
    driver.handleTransmitScheduled(frame, scheduled);
    EXPECT_EQ(driver.congestionTable().usedSlots(), 1u);
    driver.handleTransmitConfirmed(frame, timespec{101, 40000000}); // 50 ms across a second
    EXPECT_EQ(log.count("congestion"), 0u);
    // Confirmation frees the table slot; the later unmatched confirmation at 200 s finds none and
    // logs nothing.
    EXPECT_EQ(driver.congestionTable().usedSlots(), 0u);

    driver.handleTransmitScheduled(frame, scheduled);
    driver.handleTransmitConfirmed(frame, timespec{101, 41000000});
    EXPECT_EQ(log.count("error linux interface: possible CAN bus congestion detected, pckg took 51 to transmit\n"), 1u);

    // A confirmation of a frame that was never scheduled is ignored.
    driver.handleTransmitConfirmed(frame, timespec{200, 0});
    EXPECT_EQ(log.count("congestion"), 1u);
}

TEST(InterfaceDriverSocketCan, NoSocketCanOnThisKernelFailsCleanly)
{
    // Without the variable the driver picks the SocketCAN source. Setup is expected to fail here
    // with and without an interface. The socket log line is checked only when no descriptor
    // exists, since a host may have a CAN socket.
    unsetenv(Interface_Driver::VCAN_SOCKET_ENV);
    LogCapture log;
    TestCanInterface can;
    Interface_Driver driver;
    auto commands = std::make_shared<RecordingLinkCommands::Shared>();
    driver.linkCommands(std::make_unique<RecordingLinkCommands>(commands));
    EXPECT_NE(dynamic_cast<SocketCanSource*>(driver.socketSource()), nullptr);
    EXPECT_FALSE(driver.setup(&can));
    EXPECT_FALSE(driver.setup(nullptr));
    if (driver.socketFd() < 0) {
        EXPECT_EQ(log.count("error linux interface: creating socket file descriptor, errno="), 1u);
    }
}

TEST(InterfaceDriverSocketSource, EnvironmentSelectsTheVirtualBus)
{
    // The variable is read when the driver is built; the path is kept verbatim, and the virtual
    // bus needs no link commands. It is unset afterwards so later tests get the default source.
    setenv(Interface_Driver::VCAN_SOCKET_ENV, "/tmp/some-hub.sock", 1);
    Interface_Driver driver;
    auto* source = dynamic_cast<VcanSocketSource*>(driver.socketSource());
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->socketPath(), "/tmp/some-hub.sock");
    EXPECT_FALSE(source->needsLinkSetup());
    unsetenv(Interface_Driver::VCAN_SOCKET_ENV);
}

TEST(CanFrameCrc, StandardCheckValue)
{
    // The well-known CRC-32 check value for "123456789"; empty input yields 0.
    EXPECT_EQ(oxcan::crc32("123456789", 9), 0xCBF43926u);
    EXPECT_EQ(oxcan::crc32("", 0), 0u);
}

} // namespace
