/*
 * Collects every datagram sent to a Unix datagram socket, which by default lives in a private
 * temporary directory. A reader thread polls the socket together with an eventfd, and the
 * destructor writes the eventfd to stop it before joining and closing. Messages are appended under
 * m_mutex with m_arrived notified. received and count see all messages, while receive and waitFor
 * consume them in order through the m_taken cursor. ProcessNotifyReceiver publishes the path in
 * NOTIFY_SOCKET.
 */
#include "support/notify_receiver.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace oxtest {

NotifyReceiver::NotifyReceiver() : m_dir(std::in_place)
{
    m_path = m_dir->file("notify");
    open();
}

NotifyReceiver::NotifyReceiver(std::string path) : m_path(std::move(path))
{
    // A leftover socket file at the path would make bind fail.
    unlink(m_path.c_str());
    open();
}

void NotifyReceiver::open()
{
    m_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    m_stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // snprintf cuts a path longer than sun_path to fit.
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", m_path.c_str());
    if (m_fd < 0 || m_stopFd < 0 || bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        if (m_fd >= 0) {
            close(m_fd);
        }
        if (m_stopFd >= 0) {
            close(m_stopFd);
        }
        throw std::runtime_error("cannot open the notify socket " + m_path);
    }
    // The reader starts only once both descriptors are open and bound.
    m_thread = std::thread([this]() { read(); });
}

NotifyReceiver::~NotifyReceiver()
{
    const uint64_t one = 1;
    if (write(m_stopFd, &one, sizeof(one)) != static_cast<ssize_t>(sizeof(one))) {
        std::perror("NotifyReceiver: cannot stop the reader");
    }
    m_thread.join();
    close(m_fd);
    close(m_stopFd);
    // Only a path given by the caller is unlinked here.
    if (!m_dir) {
        unlink(m_path.c_str());
    }
}

std::vector<std::string> NotifyReceiver::received() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_messages;
}

size_t NotifyReceiver::count(const std::string& message) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t n = 0;
    for (const auto& m : m_messages) {
        n += m == message ? 1 : 0;
    }
    return n;
}

std::optional<std::string> NotifyReceiver::receive(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_arrived.wait_for(lock, timeout, [this]() { return m_taken < m_messages.size(); })) {
        return std::nullopt;
    }
    // Returns the oldest message not yet taken and moves the cursor past it.
    return m_messages[m_taken++];
}

bool NotifyReceiver::waitFor(const std::string& text, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock<std::mutex> lock(m_mutex);
    while (true) {
        while (m_taken < m_messages.size()) {
            // Non-matching messages are consumed too, so a later receive or waitFor starts after
            // the match.
            if (m_messages[m_taken++] == text) {
                return true;
            }
        }
        // The deadline is fixed on entry, so wake-ups for other messages do not extend the wait.
        if (!m_arrived.wait_until(lock, deadline, [this]() { return m_taken < m_messages.size(); })) {
            return false;
        }
    }
}

ProcessNotifyReceiver::ProcessNotifyReceiver()
{
    setenv("NOTIFY_SOCKET", path().c_str(), 1);
}

ProcessNotifyReceiver::~ProcessNotifyReceiver()
{
    unsetenv("NOTIFY_SOCKET");
}

void NotifyReceiver::read()
{
    pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_stopFd, POLLIN, 0}};
    while (true) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Any poll error other than EINTR ends the reader.
            return;
        }
        // A stop request wins over pending datagrams.
        if ((fds[1].revents & POLLIN) != 0) {
            return;
        }
        char buffer[4096];
        // The socket is non-blocking, so this drains every queued datagram and stops when recv
        // returns -1; an empty datagram is stored as an empty string.
        for (ssize_t n; (n = recv(m_fd, buffer, sizeof(buffer), 0)) >= 0;) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_messages.emplace_back(buffer, static_cast<size_t>(n));
            m_arrived.notify_all();
        }
    }
}

} // namespace oxtest
