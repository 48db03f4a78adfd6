#include "support/notify_receiver.h"

#include <cerrno>
#include <cstdio>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace oxtest {

NotifyReceiver::NotifyReceiver() : m_path(m_dir.file("notify"))
{
    m_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    m_stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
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

void NotifyReceiver::read()
{
    pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_stopFd, POLLIN, 0}};
    while (true) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            return;
        }
        char buffer[4096];
        for (ssize_t n; (n = recv(m_fd, buffer, sizeof(buffer), 0)) >= 0;) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_messages.emplace_back(buffer, static_cast<size_t>(n));
        }
    }
}

} // namespace oxtest
