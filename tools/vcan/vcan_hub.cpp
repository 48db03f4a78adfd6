/*
 * Relays CAN frames between clients of a Unix SOCK_SEQPACKET socket, sending each frame one client
 * sends to every other connected client. open() binds, listens and creates an eventfd. run() then
 * polls in the caller's thread, or in a background thread through start(), until stop() signals
 * the eventfd. Frames a client cannot take at once wait in its own queue, which is capped at
 * MAX_PENDING_FRAMES and flushed when poll reports the socket writable. close() and the destructor
 * stop the loop, then close every descriptor and remove the socket file.
 */
#include "tools/vcan/vcan_hub.h"

#include "liboxio/runtime/log.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

using oxio::Log;

VcanHub::~VcanHub()
{
    close();
}

void VcanHub::close()
{
    stop();
    closeAll();
}

bool VcanHub::open(const std::string& socketPath)
{
    sockaddr_un addr{};
    // sun_path needs room for the terminating zero, so a path as long as the array is refused.
    if (socketPath.empty() || socketPath.size() >= sizeof(addr.sun_path)) {
        Log::printOxSystemLog(3, "vcan hub: invalid socket path \"%s\"\n", socketPath.c_str());
        return false;
    }
    m_listenFd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_listenFd < 0) {
        Log::printOxSystemLog(3, "vcan hub: socket failed, errno=%i\n", errno);
        return false;
    }
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, socketPath.c_str(), socketPath.size());
    // A socket file left from an earlier run would make bind fail, so it is removed first.
    unlink(socketPath.c_str());
    if (bind(m_listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(m_listenFd, 16) != 0) {
        Log::printOxSystemLog(3, "vcan hub: cannot listen on %s, errno=%i\n", socketPath.c_str(), errno);
        closeAll();
        return false;
    }
    m_wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_wakeFd < 0) {
        Log::printOxSystemLog(3, "vcan hub: eventfd failed, errno=%i\n", errno);
        closeAll();
        return false;
    }
    m_path = socketPath;
    return true;
}

bool VcanHub::start()
{
    // Refuses when the hub is not open or a loop thread already exists.
    if (m_listenFd < 0 || m_thread.joinable()) {
        return false;
    }
    m_thread = std::thread([this] { run(); });
    return true;
}

void VcanHub::stop()
{
    // The write wakes run's poll from any thread. run returns on the wake-up, and only then can
    // the join finish.
    if (m_wakeFd >= 0) {
        uint64_t one = 1;
        ssize_t rc = write(m_wakeFd, &one, sizeof(one));
        (void)rc;
    }
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

int VcanHub::run()
{
    if (m_listenFd < 0) {
        return -1;
    }
    std::vector<pollfd> fds;
    for (;;) {
        fds.clear();
        // The wake descriptor is at index 0 and the listener at 1, as the checks below assume.
        // Clients start at index 2.
        fds.push_back({m_wakeFd, POLLIN, 0});
        fds.push_back({m_listenFd, POLLIN, 0});
        for (auto& [fd, client] : m_clients) {
            short events = POLLIN;
            // POLLOUT is asked for only while frames are queued; otherwise poll would return at
            // once for every writable client.
            if (!client.pending.empty()) {
                events |= POLLOUT;
            }
            fds.push_back({fd, events, 0});
        }
        int n = poll(fds.data(), fds.size(), -1);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            Log::printOxSystemLog(3, "vcan hub: poll failed, errno=%i\n", errno);
            return -1;
        }
        // The wake-up ends the loop before any other descriptor ready in the same round is served.
        if (fds[0].revents != 0) {
            uint64_t count = 0;
            ssize_t rc = read(m_wakeFd, &count, sizeof(count));
            (void)rc;
            return 0;
        }
        if (fds[1].revents & POLLIN) {
            acceptClients();
        }
        for (size_t i = 2; i < fds.size(); ++i) {
            int fd = fds[i].fd;
            // Looked up per entry because closeClient erases from m_clients inside this loop.
            auto it = m_clients.find(fd);
            if (it == m_clients.end() || fds[i].revents == 0) {
                continue;
            }
            bool alive = true;
            // POLLIN is served first even with a hang-up, so frames sent just before leaving are
            // still forwarded. The 0-byte read that follows ends the client.
            if (fds[i].revents & POLLIN) {
                alive = readClient(fd, it->second);
            } else if (fds[i].revents & (POLLHUP | POLLERR | POLLNVAL)) {
                alive = false;
            }
            if (alive && (fds[i].revents & POLLOUT)) {
                alive = flushClient(fd, it->second);
            }
            if (!alive) {
                closeClient(fd);
            }
        }
    }
}

void VcanHub::acceptClients()
{
    for (;;) {
        // The listener is non-blocking and one POLLIN may stand for several waiting connections,
        // so accepting goes on until EAGAIN.
        int fd = accept4(m_listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                Log::printOxSystemLog(4, "vcan hub: accept failed, errno=%i\n", errno);
            }
            return;
        }
        m_clients.emplace(fd, Client{});
        m_clientCount = m_clients.size();
    }
}

bool VcanHub::readClient(int fd, Client& client)
{
    // Drain what is there, a bounded number per wake-up so that one chatty client cannot
    // starve the others.
    for (int round = 0; round < 64; ++round) {
        // One byte more than a frame, together with MSG_TRUNC, makes recv report the datagram's
        // real length. Any packet shorter or longer than can_frame then shows a different n and is
        // refused.
        unsigned char buffer[sizeof(can_frame) + 1];
        ssize_t n = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT | MSG_TRUNC);
        if (n < 0) {
            if (errno == ECONNRESET) {
                // The client left with frames from the bus unread. The socket reports that
                // once, before the frames the client sent last, which must still go out.
                continue;
            }
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        }
        if (n == 0) {
            return false; // the client went away
        }
        can_frame frame{};
        if (n == static_cast<ssize_t>(sizeof(can_frame))) {
            memcpy(&frame, buffer, sizeof(frame));
        }
        // A length above CAN_MAX_DLEN is refused too. m_refused counts every refusal, but each
        // client is logged only once.
        if (n != static_cast<ssize_t>(sizeof(can_frame)) || frame.len > CAN_MAX_DLEN) {
            ++m_refused;
            if (!client.refusalReported) {
                client.refusalReported = true;
                Log::printOxSystemLog(4, "vcan hub: client %i sent an invalid frame (size %i), dropped\n", fd,
                    static_cast<int>(n));
            }
            continue;
        }
        forward(fd, frame);
    }
    return true;
}

void VcanHub::forward(int senderFd, const can_frame& frame)
{
    ++m_forwarded;
    for (auto& [fd, client] : m_clients) {
        if (fd == senderFd) {
            continue;
        }
        if (client.pending.empty()) {
            // A direct send is tried only with an empty queue; otherwise the frame goes behind the
            // queued ones to keep the order.
            ssize_t n = send(fd, &frame, sizeof(frame), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n == static_cast<ssize_t>(sizeof(frame))) {
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                continue; // a broken client is closed when poll reports it
            }
        }
        // When the queue is full, the new frame is dropped for this client only. The log line
        // appears once until its queue fully drains.
        if (client.pending.size() >= MAX_PENDING_FRAMES) {
            if (!client.overflowReported) {
                client.overflowReported = true;
                Log::printOxSystemLog(4, "vcan hub: client %i does not read, frames dropped\n", fd);
            }
            continue;
        }
        client.pending.push_back(frame);
    }
}

bool VcanHub::flushClient(int fd, Client& client)
{
    while (!client.pending.empty()) {
        ssize_t n = send(fd, &client.pending.front(), sizeof(can_frame), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            // On EAGAIN the rest stays queued for the next POLLOUT. Any other error makes run
            // close the client.
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        }
        client.pending.pop_front();
    }
    // Re-armed only after the whole queue went out, so a client hovering at the cap is not logged
    // again and again.
    client.overflowReported = false;
    return true;
}

void VcanHub::closeClient(int fd)
{
    m_clients.erase(fd);
    ::close(fd);
    m_clientCount = m_clients.size();
}

void VcanHub::closeAll()
{
    // Each descriptor is reset to -1 after closing, so a second call, close() followed by the
    // destructor, closes nothing twice.
    for (auto& entry : m_clients) {
        ::close(entry.first);
    }
    m_clients.clear();
    m_clientCount = 0;
    if (m_listenFd >= 0) {
        ::close(m_listenFd);
        m_listenFd = -1;
        if (!m_path.empty()) {
            unlink(m_path.c_str());
        }
    }
    if (m_wakeFd >= 0) {
        ::close(m_wakeFd);
        m_wakeFd = -1;
    }
}
