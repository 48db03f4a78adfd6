// The driver on a real kernel's SocketCAN: raw sockets on vcan interfaces, the kernel's own
// frame echo, time stamps and error queue, and the ip/tc commands. The host that builds this
// has no SocketCAN, so the program runs inside a virtual machine (scripts/vm-run, which
// creates vcan0 and vcan1 and runs it as root); ctest starts it that way.
#include "liboxcan/stack/can_heartbeat.h"
#include "liboxcan/stack/can_interface.h"
#include "liboxcan/stack/can_time.h"
#include "liboxcan/stack/interface_driver.h"
#include "support/can_driver_fakes.h"
#include "support/can_test_interface.h"
#include "support/driver_can_interface.h"
#include "support/log_capture.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <gtest/gtest.h>
#include <linux/can/error.h>
#include <linux/can/raw.h>
#include <linux/net_tstamp.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#ifndef SO_TIMESTAMPING_NEW
#define SO_TIMESTAMPING_NEW 65
#endif

namespace {

using namespace std::chrono_literals;
using oxtest::DriverCanInterface;
using oxtest::LogCapture;
using oxtest::ProbeService;
using oxtest::RecordingCanCallback;
using oxtest::RecordingLinkCommands;
using oxtest::TestCanInterface;

constexpr const char* BUS = "vcan0";
// A second interface, for what would disturb the other tests on vcan0.
constexpr const char* SPARE_BUS = "vcan1";
// Process data of node 5: the stack hands it to the PDO slot, where a probe records it.
constexpr uint32_t PDO_ID = 0x185;
// No service of the stack takes this identifier.
constexpr uint32_t IGNORED_ID = 0x7FF;
constexpr int WAIT_MS = 10000;

bool runShell(const std::string& command)
{
    int status = std::system(command.c_str());
    return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool interfaceUp(const char* name)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags & IFF_UP) != 0;
    if (fd >= 0) {
        close(fd);
    }
    return up;
}

can_frame makeFrame(uint32_t id, uint8_t len, uint64_t data = 0)
{
    can_frame frame{};
    frame.can_id = id;
    frame.len = len;
    memcpy(frame.data, &data, sizeof(frame.data));
    return frame;
}

// A plain raw socket on an interface: another node of the bus.
class BusPeer {
public:
    explicit BusPeer(const char* interfaceName)
    {
        m_fd = socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW);
        sockaddr_can addr{};
        addr.can_family = AF_CAN;
        addr.can_ifindex = static_cast<int>(if_nametoindex(interfaceName));
        if (m_fd >= 0 && bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
            close(m_fd);
            m_fd = -1;
        }
    }
    ~BusPeer()
    {
        if (m_fd >= 0) {
            close(m_fd);
        }
    }
    BusPeer(const BusPeer&) = delete;
    BusPeer& operator=(const BusPeer&) = delete;

    bool ok() const { return m_fd >= 0; }
    bool send(const can_frame& frame) { return ::send(m_fd, &frame, sizeof(frame), 0) == sizeof(frame); }
    // The next frame on the bus, with the flags of its message; false after the time-out.
    bool receive(can_frame& frame, int& flags, int timeoutMs = WAIT_MS)
    {
        pollfd pfd{m_fd, POLLIN, 0};
        if (poll(&pfd, 1, timeoutMs) != 1) {
            return false;
        }
        iovec iov{&frame, sizeof(frame)};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        if (recvmsg(m_fd, &msg, MSG_DONTWAIT) != sizeof(frame)) {
            return false;
        }
        flags = msg.msg_flags;
        return true;
    }

private:
    int m_fd = -1;
};

// The driver with no loop running: the test waits for its socket's events and hands them
// over one by one, so each step of the driver can be looked at.
class SocketCanDriverTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(if_nametoindex(BUS), 0u) << BUS << " is missing: this program runs inside the virtual machine "
                                                     "(scripts/vm-run), where the kernel has SocketCAN";
        commands = std::make_shared<RecordingLinkCommands::Shared>();
        driver.linkCommands(std::make_unique<RecordingLinkCommands>(commands));
        driver.socketSource(std::make_unique<SocketCanSource>(interfaceName()));
        probe = std::make_shared<ProbeService>(can);
        can.setService(CanInterface::Service::PdoIo, probe);
        ASSERT_TRUE(driver.setup(&can));
        // The driver's ticks would only disturb the counts here.
        driver.msTimer().rearm(itimerspec{});
        driver.secTimer().rearm(itimerspec{});
    }

    virtual const char* interfaceName() const { return BUS; }

    // Waits for an event on the driver's socket and hands it to the driver; `events`
    // narrows what is handed over. The poll result, 0 when nothing came.
    short step(short events = POLLIN | POLLERR, int timeoutMs = WAIT_MS)
    {
        pollfd pfd{driver.socketFd(), events, 0};
        if (poll(&pfd, 1, timeoutMs) != 1) {
            return 0;
        }
        short got = pfd.revents & static_cast<short>(events | POLLHUP);
        lastResult =
            driver.handleFdEvent(pfd.fd, (got & POLLIN) != 0, false, (got & POLLERR) != 0, (got & POLLHUP) != 0);
        return got;
    }
    // Steps until `done` holds; false after the time-out.
    template <typename F> bool stepUntil(F done, int timeoutMs = WAIT_MS)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) {
                return false;
            }
            step(POLLIN | POLLERR, 50);
        }
        return true;
    }
    short pendingEvents() const
    {
        pollfd pfd{driver.socketFd(), POLLIN | POLLERR, 0};
        return poll(&pfd, 1, 0) == 1 ? pfd.revents : 0;
    }
    int sendFromDriver(uint32_t id, uint8_t len, uint64_t data)
    {
        can_msg msg(len, id, static_cast<uint32_t>(data), static_cast<uint32_t>(data >> 32));
        return driver.sendCanMsg(&msg);
    }

    std::shared_ptr<RecordingLinkCommands::Shared> commands;
    TestCanInterface can;
    Interface_Driver driver;
    std::shared_ptr<ProbeService> probe;
    int lastResult = 0;
};

TEST_F(SocketCanDriverTest, SocketIsBoundToTheNamedInterfaceWithErrorsEchoAndStamps)
{
    int fd = driver.socketFd();
    ASSERT_GE(fd, 0);
    sockaddr_can addr{};
    socklen_t len = sizeof(addr);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    EXPECT_EQ(addr.can_family, AF_CAN);
    EXPECT_EQ(static_cast<unsigned>(addr.can_ifindex), if_nametoindex(BUS));

    can_err_mask_t errMask = 0;
    len = sizeof(errMask);
    ASSERT_EQ(getsockopt(fd, SOL_CAN_RAW, CAN_RAW_ERR_FILTER, &errMask, &len), 0);
    EXPECT_EQ(errMask, 0x1FFu);
    int recvOwn = 0;
    len = sizeof(recvOwn);
    ASSERT_EQ(getsockopt(fd, SOL_CAN_RAW, CAN_RAW_RECV_OWN_MSGS, &recvOwn, &len), 0);
    EXPECT_EQ(recvOwn, 1);
    int stamping = 0;
    len = sizeof(stamping);
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_TIMESTAMPING_NEW, &stamping, &len), 0);
    EXPECT_EQ(stamping, 0x118);
}

TEST(SocketCanSourceGuest, MissingInterfaceIsReportedAndLeavesNoSocket)
{
    ASSERT_EQ(if_nametoindex("vcan9"), 0u);
    LogCapture log;
    SocketCanSource source("vcan9");
    EXPECT_EQ(source.createSocket(), -1);
    EXPECT_EQ(log.count("error linux interface: performing ioctl, errno=19\n"), 1u);
}

TEST_F(SocketCanDriverTest, FramesOfOtherNodesReachTheStackAndErrorFramesAreLogged)
{
    BusPeer peer(BUS);
    ASSERT_TRUE(peer.ok());
    LogCapture log;

    ASSERT_TRUE(peer.send(makeFrame(PDO_ID, 2, 0xBEEF)));
    ASSERT_TRUE(stepUntil([&] { return !probe->frames.empty(); }));
    ASSERT_EQ(probe->frames.size(), 1u);
    const can_msg& got = probe->frames[0];
    EXPECT_EQ(got.get_MsgID(), PDO_ID);
    EXPECT_EQ(got.get_Frame(), 2);
    EXPECT_EQ(got.get_Controller(), 1);
    EXPECT_EQ(got.get_DataA(), 0xBEEFu);
    EXPECT_EQ(got.get_DataB(), 0u);

    // An error frame as a CAN controller reports bus-off.
    ASSERT_TRUE(peer.send(makeFrame(CAN_ERR_FLAG | CAN_ERR_BUSOFF, CAN_ERR_DLC)));
    ASSERT_TRUE(stepUntil([&] { return log.count("CAN error frame") > 0; }));
    EXPECT_EQ(log.count("error linux interface: received CAN error frame, error_mask 20000040\n"), 1u);
    EXPECT_EQ(probe->frames.size(), 1u);
    EXPECT_EQ(lastResult, 0);
}

TEST_F(SocketCanDriverTest, OwnFramesReachTheBusAndComeBackAsConfirmationsOnly)
{
    BusPeer peer(BUS);
    ASSERT_TRUE(peer.ok());
    ASSERT_EQ(sendFromDriver(PDO_ID, 8, 0x8877665544332211ull), 16);

    can_frame onBus{};
    int flags = 0;
    ASSERT_TRUE(peer.receive(onBus, flags));
    EXPECT_EQ(onBus.can_id, PDO_ID);
    EXPECT_EQ(onBus.len, 8);
    EXPECT_EQ(onBus.data[0], 0x11);
    EXPECT_EQ(onBus.data[7], 0x88);
    EXPECT_EQ(flags & MSG_CONFIRM, 0); // others see it as an ordinary frame

    // The scheduling report comes first, on the error queue, and takes a slot...
    ASSERT_EQ(step(POLLERR), POLLERR);
    EXPECT_EQ(driver.congestionTable().usedSlots(), 1u);
    // ...then the echo: a confirmation that frees the slot and is no frame for the stack.
    ASSERT_EQ(step(POLLIN), POLLIN);
    EXPECT_EQ(driver.congestionTable().usedSlots(), 0u);
    EXPECT_TRUE(probe->frames.empty());
    EXPECT_EQ(lastResult, 0);
}

TEST_F(SocketCanDriverTest, EveryEchoFreesItsSlotSoTheTableNeverFills)
{
    constexpr unsigned int FRAMES = 3 * CanCongestionTable::SLOTS;
    BusPeer peer(BUS);
    ASSERT_TRUE(peer.ok());
    unsigned int seen = 0;
    for (unsigned int i = 0; i < FRAMES; ++i) {
        ASSERT_EQ(sendFromDriver(PDO_ID, 4, i), 16);
        // One at a time, as the stack sends: each is scheduled, then confirmed.
        ASSERT_TRUE(stepUntil([&] { return (pendingEvents() & (POLLIN | POLLERR)) == 0; }));
        can_frame frame{};
        int flags = 0;
        seen += peer.receive(frame, flags) ? 1 : 0;
    }
    EXPECT_EQ(seen, FRAMES);
    EXPECT_EQ(driver.congestionTable().usedSlots(), 0u);
    EXPECT_TRUE(probe->frames.empty());
}

// What the driver relies on from the socket it creates: an echo of an own frame carries a
// software receive stamp. The kernel switches receive stamps on from a work item, so the
// first echoes may lack one, more of them on a slow (emulated) machine; once they come, every
// echo has one.
TEST(SocketCanSourceGuest, EchoesOfOwnFramesCarryReceiveStamps)
{
    ASSERT_NE(if_nametoindex(BUS), 0u);
    SocketCanSource source(BUS);
    int fd = source.createSocket();
    ASSERT_GE(fd, 0);
    constexpr int MAX_FRAMES = 200;
    constexpr unsigned int AFTER_FIRST = 5;
    unsigned int stamped = 0;
    unsigned int sentSinceFirstStamp = 0;
    for (int i = 0; i < MAX_FRAMES && sentSinceFirstStamp < AFTER_FIRST; ++i) {
        if (stamped > 0) {
            ++sentSinceFirstStamp;
        }
        can_frame frame = makeFrame(IGNORED_ID, 1, static_cast<uint64_t>(i));
        ASSERT_EQ(send(fd, &frame, sizeof(frame), 0), static_cast<ssize_t>(sizeof(frame)));
        pollfd pfd{fd, POLLIN, 0};
        ASSERT_EQ(poll(&pfd, 1, WAIT_MS), 1);
        can_frame echo{};
        iovec iov{&echo, sizeof(echo)};
        alignas(cmsghdr) char control[512];
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        ASSERT_EQ(recvmsg(fd, &msg, MSG_DONTWAIT), static_cast<ssize_t>(sizeof(echo)));
        EXPECT_NE(msg.msg_flags & MSG_CONFIRM, 0);
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            stamped += c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_TIMESTAMPING_NEW ? 1 : 0;
        }
    }
    // The first stamped echo and every one after it.
    EXPECT_EQ(sentSinceFirstStamp, AFTER_FIRST);
    EXPECT_EQ(stamped, AFTER_FIRST + 1);
    close(fd);
}

// A full queue ahead of the driver's frame: a token bucket on the interface lets about 60
// frames a second through, and another socket floods it first.
class SocketCanCongestionTest : public SocketCanDriverTest {
protected:
    void SetUp() override
    {
        SocketCanDriverTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        ASSERT_TRUE(runShell(std::string("tc qdisc replace dev ") + BUS + " root tbf rate 8kbit burst 32 limit 8192"));
        shaped = true;
    }
    void TearDown() override
    {
        if (shaped) {
            runShell(std::string("tc qdisc del dev ") + BUS + " root");
        }
    }
    bool shaped = false;
};

TEST_F(SocketCanCongestionTest, FrameBehindAFloodIsReportedWithItsDelay)
{
    constexpr unsigned int FLOOD = 20;
    BusPeer flooder(BUS);
    ASSERT_TRUE(flooder.ok());
    LogCapture log;
    for (unsigned int i = 0; i < FLOOD; ++i) {
        ASSERT_TRUE(flooder.send(makeFrame(IGNORED_ID, 8, i)));
    }
    ASSERT_EQ(sendFromDriver(PDO_ID, 8, 0x0102030405060708ull), 16);
    ASSERT_TRUE(stepUntil([&] { return log.count("congestion") > 0; }));

    auto reports = log.matching("error linux interface: possible CAN bus congestion detected, pckg took ");
    ASSERT_EQ(reports.size(), 1u);
    std::printf("delay report: %s", reports[0].text.c_str());
    unsigned int delay = 0;
    ASSERT_EQ(std::sscanf(reports[0].text.c_str(), "error linux interface: possible CAN bus congestion detected, "
                                                   "pckg took %u to transmit\n",
                  &delay),
        1);
    EXPECT_GT(delay, 50u);
    EXPECT_EQ(reports[0].priority, 3);
    EXPECT_EQ(driver.congestionTable().usedSlots(), 0u);
    EXPECT_TRUE(probe->frames.empty()); // the flood's frames are not for the stack
}

// Records the link commands and carries out the "ip link set can0 up/down" ones on another
// interface; the bit rate and queueing discipline (which vcan lacks) only count as done.
class LinkCommandsOn : public ICanLinkCommands {
public:
    LinkCommandsOn(std::string interfaceName, std::shared_ptr<RecordingLinkCommands::Shared> shared)
        : m_interfaceName(std::move(interfaceName)), m_shared(std::move(shared))
    {
    }
    int run(const char* command) override
    {
        m_shared->commands.emplace_back(command);
        for (const char* state : {"up", "down"}) {
            if (std::string(command) == std::string("ip link set can0 ") + state) {
                return std::system(("ip link set " + m_interfaceName + " " + state).c_str());
            }
        }
        return 0;
    }

private:
    std::string m_interfaceName;
    std::shared_ptr<RecordingLinkCommands::Shared> m_shared;
};

// The link going down under the driver: the socket reports ENETDOWN as a pending error, and
// the driver re-initialises the link with the remembered rate.
class SocketCanLinkDownTest : public SocketCanDriverTest {
protected:
    void SetUp() override
    {
        SocketCanDriverTest::SetUp();
        driver.linkCommands(std::make_unique<LinkCommandsOn>(SPARE_BUS, commands));
    }
    const char* interfaceName() const override { return SPARE_BUS; }
    void TearDown() override { runShell(std::string("ip link set ") + SPARE_BUS + " up"); }
};

TEST_F(SocketCanLinkDownTest, LinkGoingDownReinitialisesItAndLeavesNoPendingError)
{
    commands->commands.clear();
    ASSERT_TRUE(runShell(std::string("ip link set ") + SPARE_BUS + " down"));
    ASSERT_TRUE(stepUntil([&] { return !commands->commands.empty(); }));
    char bitRate[16];
    snprintf(bitRate, sizeof(bitRate), "%u", canBusRateBitsPerSecond(Interface_Driver::rememberedBusRate()));
    std::vector<std::string> expected = {"ip link set can0 down",
        std::string("ip link set can0 txqueuelen 64 type can restart-ms 100 bitrate ") + bitRate,
        "ip link set can0 up", "tc qdisc replace dev can0 root pfifo"};
    EXPECT_EQ(commands->commands, expected);
    EXPECT_EQ(lastResult, 0);
    ASSERT_GE(driver.socketFd(), 0);
    // Nothing left that would wake the loop again at once.
    EXPECT_EQ(pendingEvents(), 0);

    // The set-up brought the link up again, and frames flow.
    EXPECT_TRUE(interfaceUp(SPARE_BUS));
    BusPeer peer(SPARE_BUS);
    ASSERT_TRUE(peer.ok());
    ASSERT_TRUE(peer.send(makeFrame(PDO_ID, 1, 7)));
    ASSERT_TRUE(stepUntil([&] { return !probe->frames.empty(); }));
    EXPECT_EQ(probe->frames[0].get_DataA(), 7u);
}

// The driver as it runs on the device, with the real ip and tc commands, on a vcan named
// can0: vcan has no bit rate, so the bit-rate command fails.
class SocketCanLinkCommandsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(if_nametoindex(BUS), 0u) << "this program runs inside the virtual machine (scripts/vm-run)";
        unsetenv(Interface_Driver::VCAN_SOCKET_ENV);
        ASSERT_TRUE(runShell("ip link add dev can0 type vcan && ip link set can0 up"));
        created = true;
    }
    void TearDown() override
    {
        if (created) {
            runShell("ip link del dev can0");
        }
    }
    bool created = false;
};

TEST_F(SocketCanLinkCommandsTest, BitRateCommandFailsOnVcanAndTheLinkStaysDown)
{
    TestCanInterface can;
    Interface_Driver driver;
    ASSERT_TRUE(driver.setup(&can));
    ASSERT_GE(driver.socketFd(), 0);
    LogCapture log;

    EXPECT_EQ(driver.setCanBaudRate(CAN_BUS_RATE_500K), -1);
    EXPECT_EQ(Interface_Driver::rememberedBusRate(), CAN_BUS_RATE_500K);
    EXPECT_EQ(log.count("error linux interface: setting interface can0 down\n"), 0u);
    EXPECT_EQ(log.count("error linux interface: setting interface can0 baudrate\n"), 1u);
    EXPECT_EQ(log.count("error linux interface: setting interface can0 up\n"), 0u);
    EXPECT_FALSE(interfaceUp("can0"));

    // Sending on the downed link: the set-up is tried again (and fails again); the failed
    // send is logged once however often it repeats.
    can_msg msg(1, PDO_ID, 1, 0);
    EXPECT_EQ(driver.sendCanMsg(&msg), -1);
    EXPECT_EQ(driver.sendCanMsg(&msg), -1);
    EXPECT_EQ(log.count("linux interface: sendCanMsg: send failed with: Network is down (100)\n"), 1u);
    EXPECT_EQ(log.count("error linux interface: setting interface can0 baudrate\n"), 3u);
    EXPECT_FALSE(interfaceUp("can0"));
}

// One gateway: the stack on its driver, the driver's loop on a thread of its own. Its timers
// are stopped; the test gives the seconds.
struct Gateway {
    explicit Gateway(unsigned int node) : node(node) {}
    ~Gateway()
    {
        if (thread.joinable()) {
            driver.epoll().stopLoop();
            thread.join();
        }
    }

    bool start()
    {
        driver.linkCommands(std::make_unique<RecordingLinkCommands>(std::make_shared<RecordingLinkCommands::Shared>()));
        driver.socketSource(std::make_unique<SocketCanSource>(BUS));
        if (!driver.setup(can.get())) {
            return false;
        }
        if (!can->setup(CanSettings(oxio::DeviceCode::RVK, "RVK", node, CAN_BUS_RATE_125K))) {
            return false;
        }
        driver.msTimer().rearm(itimerspec{});
        driver.secTimer().rearm(itimerspec{});
        thread = std::thread([this] { driver.run(); });
        return true;
    }
    template <typename F> auto onThread(F work)
    {
        std::packaged_task<decltype(work())()> task(work);
        auto result = task.get_future();
        EXPECT_TRUE(driver.epoll().pushWork([&task] { task(); }));
        EXPECT_EQ(result.wait_for(std::chrono::milliseconds(WAIT_MS)), std::future_status::ready);
        return result.get();
    }
    template <typename F> bool waitFor(F done)
    {
        for (int i = 0; i < WAIT_MS / 10; ++i) {
            if (onThread(done)) {
                return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    unsigned int node;
    std::shared_ptr<RecordingCanCallback> callback = std::make_shared<RecordingCanCallback>();
    Interface_Driver driver;
    std::unique_ptr<DriverCanInterface> can = std::make_unique<DriverCanInterface>(callback, driver);
    std::thread thread;
};

TEST(SocketCanTwoGateways, HeartbeatsAndTimeTravelBetweenTwoGatewaysOnOneBus)
{
    ASSERT_NE(if_nametoindex(BUS), 0u) << "this program runs inside the virtual machine (scripts/vm-run)";
    // 2024-03-15 12:34:56 UTC.
    constexpr time_t NOW = 1710506096;
    Gateway master(CanTime::TIME_MASTER_NODE);
    Gateway other(2);
    ASSERT_TRUE(master.start());
    ASSERT_TRUE(other.start());
    master.onThread([&] {
        master.can->canTime()->setWallClock([] { return NOW; });
        master.can->systemTimeValidEvent(true);
        return 0;
    });

    // A minute on the master: six heartbeat rounds and, last, one time frame. Frames of one
    // socket arrive in order, so once the time is reported the heartbeats are in as well.
    master.onThread([&] {
        for (unsigned int i = 0; i < CanTime::PERIOD_S; ++i) {
            master.can->driver_handleSecTimer();
        }
        return 0;
    });
    ASSERT_TRUE(other.waitFor([&] { return !other.callback->times.empty(); }));
    // Ten seconds on the other: its first heartbeat round, well before the master is lost.
    other.onThread([&] {
        for (unsigned int i = 0; i < 10; ++i) {
            other.can->driver_handleSecTimer();
        }
        return 0;
    });

    auto heardFrom = [](Gateway& g, unsigned int node) {
        return g.waitFor([&g, node] {
            const CanNodeInfo* info = g.can->getCanNodeInfo(static_cast<unsigned char>(node));
            return info->state == 5 && info->deviceId == static_cast<uint8_t>(oxio::DeviceCode::RVK);
        });
    };
    EXPECT_TRUE(heardFrom(other, master.node));
    EXPECT_TRUE(heardFrom(master, other.node));

    tm local{};
    time_t now = NOW;
    localtime_r(&now, &local);
    auto [times, otherEvents] =
        other.onThread([&] { return std::make_pair(other.callback->times, other.callback->nodeEvents); });
    ASSERT_EQ(times.size(), 1u);
    EXPECT_EQ(times[0].time.timestamp, timegm(&local)); // the frame's wall-clock figures, read as UTC
    EXPECT_EQ(times[0].time.microseconds, 0);
    // Registered by its V2 heartbeat: reported once as operational with its device code.
    auto registered = std::count_if(otherEvents.begin(), otherEvents.end(), [&](const CanNodeInfoEvent& e) {
        return e.node == master.node && e.state == 5 && e.deviceId == static_cast<uint8_t>(oxio::DeviceCode::RVK) &&
            !e.timeout;
    });
    EXPECT_EQ(registered, 1);
    EXPECT_EQ(other.onThread([&] { return other.can->getCanNodeInfo(1)->controller; }), 1);

    // Nobody hears itself: the echoes of own frames are confirmations, not frames.
    auto masterTimes = master.onThread([&] { return master.callback->times.size(); });
    EXPECT_EQ(masterTimes, 0u);
    for (Gateway* g : {&master, &other}) {
        auto events = g->onThread([g] { return g->callback->nodeEvents; });
        for (const CanNodeInfoEvent& e : events) {
            EXPECT_NE(e.node, g->node);
        }
        EXPECT_EQ(g->onThread([g] { return g->driver.congestionTable().usedSlots(); }), 0u);
    }
}

} // namespace
