/*
 * Opens the driver's socket for the two sources. One is a raw SocketCAN socket bound to a named
 * interface, with error frames, echoes of own frames and time stamps switched on. The other is a
 * SEQPACKET client of a UNIX-socket hub. A failed step that leaves no usable socket closes the
 * descriptor and returns -1. A failed option is only logged, and the socket is still returned.
 * Both sources write through the same non-blocking send.
 */
#include "liboxcan/stack/can_socket_source.h"

#include "liboxio/runtime/log.h"

#include <cerrno>
#include <cstring>
#include <linux/can/raw.h>
#include <linux/net_tstamp.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using oxio::Log;

#ifndef SO_TIMESTAMPING_NEW
// Fallback for headers that do not define the constant; the same fallback appears in the driver.
#define SO_TIMESTAMPING_NEW 65
#endif

// MSG_DONTWAIT: a full transmit queue gives EAGAIN at once instead of stalling the CAN thread.
ssize_t ICanSocketSource::sendFrame(int fd, const can_frame& frame)
{
    // MSG_NOSIGNAL: a vanished peer must not raise SIGPIPE in the daemon.
    return ::send(fd, &frame, sizeof(frame), MSG_DONTWAIT | MSG_NOSIGNAL);
}

int SocketCanSource::createSocket()
{
    // SOCK_CLOEXEC keeps the descriptor out of programs the process executes, such as the link
    // commands.
    int fd = socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW);
    if (fd < 0) {
        Log::printOxSystemLog(3, "error linux interface: creating socket file descriptor, errno=%i\n", errno);
        return -1;
    }
    ifreq ifr{};
    // The copy stops one byte short of IFNAMSIZ, and ifr{} has zeroed that byte, so the name is
    // always terminated. A longer name is cut off and then fails the index lookup.
    strncpy(ifr.ifr_name, m_interfaceName.c_str(), IFNAMSIZ - 1);
    // Turns the interface name into the index that bind needs. A name that does not exist fails
    // here.
    if (ioctl(fd, SIOCGIFINDEX, &ifr) < 0) {
        Log::printOxSystemLog(3, "error linux interface: performing ioctl, errno=%i\n", errno);
        close(fd);
        return -1;
    }
    sockaddr_can addr{};
    addr.can_family = AF_CAN;
    addr.can_ifindex = ifr.ifr_ifindex;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) < 0) {
        Log::printOxSystemLog(3, "error linux interface: performing bind, errno=%i\n", errno);
        close(fd);
        return -1;
    }
    can_err_mask_t errMask = 0x1FF; // every error class arrives as an error frame
    // Not fatal: without the filter, the socket just receives fewer error frames.
    if (setsockopt(fd, SOL_CAN_RAW, CAN_RAW_ERR_FILTER, &errMask, sizeof(errMask)) < 0) {
        Log::printOxSystemLog(
            3, "error linux interface: performing setsockopt SOL_CAN_RAW CAN_RAW_ERR_FILTER, errno=%i\n", errno);
    }
    int recvOwn = 1;
    // The echoes are how the driver learns that a frame went out, and they carry its receive
    // stamp.
    if (setsockopt(fd, SOL_CAN_RAW, CAN_RAW_RECV_OWN_MSGS, &recvOwn, sizeof(recvOwn)) < 0) {
        Log::printOxSystemLog(
            3, "error linux interface: performing setsockopt SOL_CAN_RAW CAN_RAW_RECV_OWN_MSGS, errno=%i\n", errno);
    }
    // Scheduling stamps on the error queue, and receive stamps on the echoes of own frames:
    // without RX_SOFTWARE (0x110 alone) the kernel stamps no echo, and no transmit delay
    // could ever be measured. Together 0x118.
    int stamping = SOF_TIMESTAMPING_TX_SCHED | SOF_TIMESTAMPING_SOFTWARE | SOF_TIMESTAMPING_RX_SOFTWARE;
    if (setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPING_NEW, &stamping, sizeof(stamping)) < 0) {
        Log::printOxSystemLog(
            3, "error linux interface: performing setsockopt SOL_SOCKET SO_TIMESTAMPING, errno=%i\n", errno);
    }
    return fd;
}

int VcanSocketSource::createSocket()
{
    sockaddr_un addr{};
    // The path must leave room for a terminating zero in sun_path, and an empty path is refused
    // before any descriptor exists.
    if (m_socketPath.empty() || m_socketPath.size() >= sizeof(addr.sun_path)) {
        Log::printOxSystemLog(3, "error linux interface: invalid virtual CAN socket path \"%s\"\n", m_socketPath.c_str());
        return -1;
    }
    // SOCK_SEQPACKET keeps message boundaries, so each read returns exactly one message, and 0
    // when the hub has closed.
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        Log::printOxSystemLog(3, "error linux interface: creating socket file descriptor, errno=%i\n", errno);
        return -1;
    }
    addr.sun_family = AF_UNIX;
    // No terminator is copied; addr{} zeroed the rest of sun_path, and the length check left at
    // least one zero byte.
    memcpy(addr.sun_path, m_socketPath.c_str(), m_socketPath.size());
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) < 0) {
        // Only the first failure of a run is logged, because the driver retries on a back-off. A
        // success clears the mark, so the next outage is logged again.
        if (!m_failureReported) {
            Log::printOxSystemLog(
                3, "error linux interface: connecting to virtual CAN hub %s, errno=%i\n", m_socketPath.c_str(), errno);
            m_failureReported = true;
        }
        close(fd);
        return -1;
    }
    m_failureReported = false;
    return fd;
}
