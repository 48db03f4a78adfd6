#pragma once

#include "support/temp_dir.h"

#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace oxtest {

// The service manager's end of sd_notify: a datagram socket at a path (what NOTIFY_SOCKET
// names) that a thread of its own reads as datagrams arrive, as the manager does. A socket
// read only when the test asks would fill up: the kernel queues few datagrams per
// receiver (net.unix.max_dgram_qlen, 10 by default), and the next sd_notify() then blocks
// the sender, a daemon's event loop, until someone reads. A test thread waiting on that
// loop would never read again.
class NotifyReceiver {
public:
    NotifyReceiver();
    ~NotifyReceiver();
    NotifyReceiver(const NotifyReceiver&) = delete;
    NotifyReceiver& operator=(const NotifyReceiver&) = delete;

    const std::string& path() const { return m_path; }
    // Every datagram received so far, in arrival order.
    std::vector<std::string> received() const;
    // The datagrams equal to `message`.
    size_t count(const std::string& message) const;

private:
    void read();

    TempDir m_dir;
    std::string m_path;
    int m_fd = -1;
    int m_stopFd = -1;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_messages;
    std::thread m_thread;
};

} // namespace oxtest
