/*
 * Runs the CAN thread on Linux. One epoll loop carries a 1 ms timer, a 1 s timer, a ring and a CAN
 * socket. The socket comes from a replaceable source: the virtual hub when its environment
 * variable is set, otherwise SocketCAN. The link is configured through ip and tc commands.
 * Outgoing can_msg values become can_frame writes, and incoming frames go to CanInterface.
 * Transmit delay is measured by matching scheduling stamps from the error queue with stamps on the
 * echoes, by frame CRC. A lost hub socket is reconnected on the millisecond ticks with a growing
 * back-off. setup must come before run, which blocks in the loop.
 */
#include "liboxcan/stack/interface_driver.h"

#include "liboxcan/stack/can_frame_crc.h"
#include "liboxcan/stack/can_interface.h"
#include "liboxio/runtime/log.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/can/error.h>
#include <linux/can/raw.h>
#include <linux/errqueue.h>
#include <linux/net_tstamp.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using oxio::Log;

#ifndef SO_TIMESTAMPING_NEW
#define SO_TIMESTAMPING_NEW 65
#endif
#ifndef SO_TIMESTAMPING_OLD
// Used to read stamps from kernels that report them with the older timespec layout.
#define SO_TIMESTAMPING_OLD 37
#endif

// Shared by all instances and kept between calls. Reconfiguring the link after the network went
// down passes no rate and reuses this one.
CanBusRate Interface_Driver::s_rememberedBusRate = CAN_BUS_RATE_50K;

namespace {
// A read or write of any other length is not a whole frame, and it is treated as a failure or a
// peer event.
constexpr ssize_t FRAME_SIZE = sizeof(can_frame);
// Room for a time stamp and an extended error with its offender address.
constexpr size_t CONTROL_SIZE = 512;

// One frame read from the socket together with its ancillary data (time stamps, queue reports).
struct FrameMessage {
    can_frame frame{};
    // iov points into this object's own frame, and msg points at iov and control. A copy would
    // point into the original, which is why copying is deleted.
    iovec iov{&frame, sizeof(frame)};
    alignas(cmsghdr) char control[CONTROL_SIZE];
    msghdr msg{};

    FrameMessage()
    {
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
    }
    FrameMessage(const FrameMessage&) = delete;
    FrameMessage& operator=(const FrameMessage&) = delete;
};

// The software time stamp of a message, if it carries one.
bool softwareStamp(msghdr& msg, timespec& stamp)
{
    // The first stamping message found wins, and its length is checked before the copy so a short
    // message is never read past its end.
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET) {
            continue;
        }
        if (c->cmsg_type == SO_TIMESTAMPING_NEW && c->cmsg_len >= CMSG_LEN(sizeof(scm_timestamping64))) {
            scm_timestamping64 ts{};
            memcpy(&ts, CMSG_DATA(c), sizeof(ts));
            // ts[0] holds the software stamp; the other two slots are for hardware stamps, which
            // are not switched on.
            stamp.tv_sec = static_cast<time_t>(ts.ts[0].tv_sec);
            stamp.tv_nsec = static_cast<long>(ts.ts[0].tv_nsec);
            return true;
        }
        if (c->cmsg_type == SO_TIMESTAMPING_OLD && c->cmsg_len >= CMSG_LEN(sizeof(scm_timestamping))) {
            scm_timestamping ts{};
            memcpy(&ts, CMSG_DATA(c), sizeof(ts));
            stamp = ts.ts[0];
            return true;
        }
    }
    return false;
}

// Whether the error-queue message reports that its frame was scheduled for transmission.
bool isSchedulingReport(msghdr& msg)
{
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        // On a CAN raw socket, error-queue reports arrive at the SOL_CAN_RAW level, not at the IP
        // levels.
        bool canQueue = c->cmsg_level == SOL_CAN_RAW && c->cmsg_type == SCM_CAN_RAW_ERRQUEUE;
        if (!canQueue || c->cmsg_len < CMSG_LEN(sizeof(sock_extended_err))) {
            continue;
        }
        sock_extended_err ee{};
        memcpy(&ee, CMSG_DATA(c), sizeof(ee));
        // Only the scheduling report is used. Other stamping reports or queue errors yield false.
        if (ee.ee_origin == SO_EE_ORIGIN_TIMESTAMPING && ee.ee_info == SCM_TSTAMP_SCHED) {
            return true;
        }
    }
    return false;
}
} // namespace

Interface_Driver::Interface_Driver() : EventEpollCallback(&m_epoll)
{
    // The congestion table starts empty, so no old transmissions are matched.
    m_congestion.clear();
}

Interface_Driver::~Interface_Driver()
{
    // The socket is released in the destructor body, while the epoll and every other member still
    // exist.
    m_socket.reset();
}

// The source is picked lazily on first use and kept. A non-null replacement always takes over.
// Otherwise a non-empty VCAN_SOCKET_ENV selects the hub, and anything else selects SocketCAN on
// INTERFACE_NAME.
ICanSocketSource* Interface_Driver::socketSource(std::unique_ptr<ICanSocketSource> replacement)
{
    if (replacement) {
        m_socketSource = std::move(replacement);
    } else if (!m_socketSource) {
        const char* path = getenv(VCAN_SOCKET_ENV);
        if (path != nullptr && path[0] != '\0') {
            m_socketSource = std::make_unique<VcanSocketSource>(path);
        } else {
            m_socketSource = std::make_unique<SocketCanSource>(INTERFACE_NAME);
        }
    }
    return m_socketSource.get();
}

// Same lazy pattern as socketSource. By default the link commands run through the shell.
ICanLinkCommands* Interface_Driver::linkCommands(std::unique_ptr<ICanLinkCommands> replacement)
{
    if (replacement) {
        m_linkCommands = std::move(replacement);
    } else if (!m_linkCommands) {
        m_linkCommands = std::make_unique<ShellLinkCommands>();
    }
    return m_linkCommands.get();
}

bool Interface_Driver::setup(CanInterface* canInterface, const std::string& vcanSocketPath)
{
    if (canInterface == nullptr) {
        return false;
    }
    m_canInterface = canInterface;
    // A hub path given here applies only while no source has been chosen; one set earlier, by
    // replacement or lazily, stays.
    if (!vcanSocketPath.empty() && !m_socketSource) {
        m_socketSource = std::make_unique<VcanSocketSource>(vcanSocketPath);
    }
    // Without epoll nothing else can register, so this is the only failure that returns at once.
    // The later steps collect into ok and still run.
    if (!m_epoll.setup(nullptr)) {
        return false;
    }
    bool ok = m_ring.setup(RING_ENTRIES, &m_epoll);
    bool msTimerOk = m_msTimer.setup(TimerFd::createInterval(0, 1), &m_epoll);
    bool secTimerOk = m_secTimer.setup(TimerFd::createInterval(1, 0), &m_epoll);
    if (!msTimerOk || !secTimerOk) {
        ok = false;
    }
    // The ticks do not depend on the ring: the timers become the defaults whenever they run.
    if (msTimerOk && secTimerOk) {
        TimerFd::setDefaultHighPrecTimer(m_msTimer);
        TimerFd::setDefaultLowPrecTimer(m_secTimer);
        regTimerCallback(m_msTimer);
        regTimerCallback(m_secTimer);
        // An idle bus must not cost a thousand wake-ups a second.
        m_msTimer.setTicksOnDemand(true);
    }
    if (!setupCanSocket()) {
        ok = false;
    }
    return ok;
}

int Interface_Driver::run()
{
    setRealTimePrio();
    // Blocks until the epoll loop ends and returns its result.
    return m_epoll.run();
}

void Interface_Driver::setRealTimePrio()
{
    sched_param param{};
    param.sched_priority = 1;
    // A failed priority change is only logged; the loop then runs at normal priority.
    if (sched_setscheduler(0, SCHED_RR, &param) != 0) {
        Log::printOxSystemLog(3, "linux interface: failed to set real time priority!\n");
    }
}

int Interface_Driver::setCanBaudRate(CanBusRate rate)
{
    // A new rate reconfigures the link and replaces the socket.
    return setupCanNetworkInterface(&rate);
}

bool Interface_Driver::runLinkCommand(const char* command)
{
    int status = linkCommands()->run(command);
    // Counts as success only when the command ran, exited normally and returned 0. A command ended
    // by a signal is a failure.
    return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int Interface_Driver::setupCanNetworkInterface(CanBusRate* rate)
{
    if (rate != nullptr) {
        // An out-of-range rate is refused before it can replace the remembered one.
        if (static_cast<uint32_t>(*rate) >= CAN_BUS_RATE_COUNT) {
            Log::printOxSystemLog(3, "error linux interface: invalid bus rate %u\n", static_cast<unsigned>(*rate));
            return -1;
        }
        s_rememberedBusRate = *rate;
    }
    if (socketSource()->needsLinkSetup()) {
        // A failed down is only logged and setup goes on. Failed bitrate or up steps return -1,
        // and a failed qdisc is only logged.
        if (!runLinkCommand("ip link set can0 down")) {
            Log::printOxSystemLog(3, "error linux interface: setting interface can0 down\n");
        }
        // The fixed text takes 63 characters, which leaves 8 digits for the bit rate plus the
        // terminating zero.
        char command[72];
        snprintf(command, sizeof(command), "ip link set can0 txqueuelen 64 type can restart-ms 100 bitrate %u",
            canBusRateBitsPerSecond(s_rememberedBusRate));
        if (!runLinkCommand(command)) {
            Log::printOxSystemLog(3, "error linux interface: setting interface can0 baudrate\n");
            return -1;
        }
        if (!runLinkCommand("ip link set can0 up")) {
            Log::printOxSystemLog(3, "error linux interface: setting interface can0 up\n");
            return -1;
        }
        if (!runLinkCommand("tc qdisc replace dev can0 root pfifo")) {
            Log::printOxSystemLog(3, "error linux interface: setting qdisc\n");
        }
    }
    // A fresh socket is opened for every source, also one that needs no link setup, such as the
    // hub.
    return setupCanSocket() ? 0 : -1;
}

int Interface_Driver::createSocket()
{
    return socketSource()->createSocket();
}

bool Interface_Driver::setupCanSocket()
{
    // The old socket goes first, so a failed creation leaves none. sendCanMsg then reports EBADF,
    // and handleFdEvent ignores the stale descriptor.
    m_socket.reset();
    int fd = createSocket();
    if (fd < 0) {
        return false;
    }
    m_receiveStamps = socketSource()->carriesStamps();
    // Owned: the registration closes the descriptor when it is reset or replaced.
    return m_socket.reset(m_epoll, fd, *this, FdRegistration::Ownership::Owned);
}

can_frame Interface_Driver::toFrame(const can_msg& msg) const
{
    can_frame frame{};
    frame.can_id = msg.msg_id;
    frame.len = msg.frame;
    // All 8 data bytes are copied whatever the length, so the bytes past len are whatever msg
    // holds there.
    for (unsigned int i = 0; i < 8; ++i) {
        frame.data[i] = msg.byte(i);
    }
    return frame;
}

int Interface_Driver::sendCanMsg(can_msg* msg)
{
    if (msg == nullptr) {
        return -1;
    }
    can_frame frame = toFrame(*msg);
    ssize_t written = -1;
    // EBADF stands for having no socket. errno is taken right after the send, before logging can
    // change it.
    int err = EBADF;
    if (m_socket.fd() >= 0) {
        written = socketSource()->sendFrame(m_socket.fd(), frame);
        err = errno;
    }
    if (written == FRAME_SIZE) {
        // A success ends a run of failures, so the next failure is logged again.
        m_sendFailureReported = false;
        return static_cast<int>(written);
    }
    if (m_reconnecting) {
        return -1; // the loss has been logged; frames of the outage are dropped
    }
    // A downed network is reconfigured with the remembered rate. The frame that failed is not sent
    // again.
    if (err == ENETDOWN) {
        setupCanNetworkInterface(nullptr);
    }
    // Only the first failure of a run is logged, so a dead bus does not flood the log at the send
    // rate.
    if (!m_sendFailureReported) {
        Log::printOxSystemLog(3, "linux interface: sendCanMsg: send failed with: %s (%i)\n", strerror(err), err);
        m_sendFailureReported = true;
    }
    return static_cast<int>(written);
}

void Interface_Driver::handleCanErrorFrame(can_frame* frame)
{
    // For error frames, can_id holds CAN_ERR_FLAG together with the bits of the error classes.
    Log::printOxSystemLog(3, "error linux interface: received CAN error frame, error_mask %x\n", frame->can_id);
}

void Interface_Driver::handleTransmitScheduled(const can_frame& frame, const timespec& stamp)
{
    // The key is the CRC of all 16 bytes, including the unused data bytes, so only frames equal in
    // every byte share an entry.
    m_congestion.scheduled(oxcan::crc32(&frame, sizeof(frame)), stamp.tv_sec, static_cast<int32_t>(stamp.tv_nsec));
}

void Interface_Driver::handleTransmitConfirmed(const can_frame& frame, const timespec& stamp)
{
    int64_t delay =
        m_congestion.confirmed(oxcan::crc32(&frame, sizeof(frame)), stamp.tv_sec, static_cast<int32_t>(stamp.tv_nsec));
    // A negative delay means no scheduling entry matched the echo, and it is not judged.
    if (delay >= 0 && CanCongestionTable::isCongested(delay)) {
        Log::printOxSystemLog(3, "error linux interface: possible CAN bus congestion detected, pckg took %u to transmit\n",
            static_cast<unsigned int>(delay));
    }
}

bool Interface_Driver::readErrorQueue()
{
    FrameMessage in;
    ssize_t n = recvmsg(m_socket.fd(), &in.msg, MSG_ERRQUEUE | MSG_DONTWAIT);
    // Fails only when nothing could be read, such as an empty queue. Any message read counts as
    // true, whatever it reports.
    if (n < 0) {
        return false;
    }
    timespec stamp{};
    if (n == FRAME_SIZE && softwareStamp(in.msg, stamp) && isSchedulingReport(in.msg)) {
        handleTransmitScheduled(in.frame, stamp);
    }
    return true;
}

int Interface_Driver::takePendingSocketError()
{
    int pending = 0;
    socklen_t len = sizeof(pending);
    // Reading SO_ERROR also clears it. If the query itself fails, the error counts as none.
    if (getsockopt(m_socket.fd(), SOL_SOCKET, SO_ERROR, &pending, &len) != 0) {
        return 0;
    }
    return pending;
}

int Interface_Driver::handleFdEvent(int fd, bool readable, bool, bool error, bool hangUp)
{
    // Events for descriptors other than the current socket, such as one already replaced, are
    // ignored.
    if (fd != m_socket.fd() || fd < 0) {
        return 0;
    }
    // An error event with an empty error queue is a socket error: the link went down (or
    // away) under the socket. Left pending, it would wake the loop again at once, forever.
    if (error && !readErrorQueue()) {
        int pending = takePendingSocketError();
        if (pending == ENETDOWN || pending == ENODEV) {
            setupCanNetworkInterface(nullptr);
            return 0;
        }
    }
    // A hang-up is read like data: the read then tells what happened to the socket.
    if (!readable && !hangUp) {
        return 0;
    }
    FrameMessage in;
    // Without a control buffer, msg_controllen stays 0 and the stamp helpers find no messages.
    if (!m_receiveStamps) {
        // Nothing to read beside the frame: the kernel need not build ancillary data.
        in.msg.msg_control = nullptr;
        in.msg.msg_controllen = 0;
    }
    ssize_t n = recvmsg(m_socket.fd(), &in.msg, MSG_DONTWAIT);
    int err = n < 0 ? errno : 0;

    // MSG_CONFIRM marks the echo of a frame this socket sent. Echoes finish the delay measurement
    // and are never passed to CanInterface.
    if (n >= 0 && (in.msg.msg_flags & MSG_CONFIRM) != 0) {
        timespec stamp{};
        if (n == FRAME_SIZE) {
            if (softwareStamp(in.msg, stamp)) {
                handleTransmitConfirmed(in.frame, stamp);
            } else {
                // The first echoes after the stamps were switched on may come unstamped.
                m_congestion.released(oxcan::crc32(&in.frame, sizeof(in.frame)));
            }
        }
        return 0;
    }
    can_frame& frame = in.frame;
    if (n != FRAME_SIZE) {
        if (err == ENETDOWN) {
            setupCanNetworkInterface(nullptr);
            return 0;
        }
        // For the hub, a read of 0 means the peer closed. For SocketCAN, a read of 0 is not
        // treated as a lost peer and falls through to the log below.
        const bool peerGone = n == 0 || err == ECONNRESET || err == ENOTCONN || err == EPIPE;
        if (peerGone && socketSource()->reconnectsAfterLoss()) {
            loseSocket();
            return 0;
        }
        if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) {
            return 0; // nothing to read after all; not a broken socket
        }
        // The -1 goes back to the epoll loop as the result of this event.
        Log::printOxSystemLog(3, "error linux interface: recv m_socket invalid received size: %i errno: %s\n",
            static_cast<int>(n), strerror(err));
        return -1;
    }
    if ((frame.can_id & CAN_ERR_FLAG) != 0) {
        handleCanErrorFrame(&frame);
        return 0;
    }
    // Every received frame is marked as coming from controller 1 before CanInterface sees it.
    can_msg received(frame.len, frame.can_id, 0, 0);
    for (unsigned int i = 0; i < 8; ++i) {
        received.setByte(i, frame.data[i]);
    }
    received.setController(1);
    if (m_canInterface != nullptr) {
        m_canInterface->driver_handleRecvCanMsg(received);
    }
    return 0;
}

void Interface_Driver::loseSocket()
{
    Log::printOxSystemLog(3, "error linux interface: lost the CAN socket, reconnecting\n");
    // Without a socket, sends fail with EBADF until reconnection and are dropped without logging,
    // while the millisecond timer keeps ticking for the retries.
    m_socket.reset();
    m_reconnecting = true;
    m_reconnectDelayMs = RECONNECT_FIRST_MS;
    m_reconnectLeftMs = m_reconnectDelayMs;
}

void Interface_Driver::tryReconnect()
{
    const int fd = createSocket();
    // A success resets the send-failure mark, so the next send failure is logged.
    if (fd >= 0 && m_socket.reset(m_epoll, fd, *this, FdRegistration::Ownership::Owned)) {
        m_reconnecting = false;
        m_sendFailureReported = false;
        Log::printOxSystemLog(5, "linux interface: CAN socket reconnected\n");
        return;
    }
    m_socket.reset();
    // Each failure doubles the wait, up to RECONNECT_MAX_MS: the first wait, then twice it, four
    // times, and so on until the cap.
    m_reconnectDelayMs = std::min(m_reconnectDelayMs * 2, RECONNECT_MAX_MS);
    m_reconnectLeftMs = m_reconnectDelayMs;
}

bool Interface_Driver::wantsTicks(const TimerFd* timer) const
{
    // The 1 s timer always ticks. The 1 ms timer ticks while reconnecting or while CanInterface
    // asks for it.
    if (timer != &m_msTimer) {
        return true;
    }
    return m_reconnecting || (m_canInterface != nullptr && m_canInterface->wantsMsTicks());
}

int Interface_Driver::timeTick(unsigned int count, const TimerFd* timer)
{
    if (m_reconnecting && timer == &m_msTimer) {
        // count can cover several milliseconds after the timer slept. Example: 3 ms left and a
        // count of 5 retry now, while a count of 2 leaves 1 ms.
        if (count >= m_reconnectLeftMs) {
            tryReconnect();
        } else {
            m_reconnectLeftMs -= count;
        }
    }
    if (m_canInterface == nullptr) {
        return 0;
    }
    if (timer == &m_msTimer) {
        // Each elapsed tick is delivered separately, so services see every millisecond even after
        // the timer slept.
        for (unsigned int i = 0; i < count; ++i) {
            m_canInterface->driver_handleMsTimer();
        }
    } else {
        for (unsigned int i = 0; i < count; ++i) {
            m_canInterface->driver_handleSecTimer();
        }
    }
    return 0;
}
