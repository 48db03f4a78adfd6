#pragma once

#include "support/temp_dir.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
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
    // At a path of its own in a temporary directory, or at `path` (for a child process
    // whose environment the test builds).
    NotifyReceiver();
    explicit NotifyReceiver(std::string path);
    ~NotifyReceiver();
    NotifyReceiver(const NotifyReceiver&) = delete;
    NotifyReceiver& operator=(const NotifyReceiver&) = delete;

    const std::string& path() const { return m_path; }
    // Every datagram received so far, in arrival order.
    std::vector<std::string> received() const;
    // The datagrams equal to `message`.
    size_t count(const std::string& message) const;

    // Reading in order, as a test follows a daemon's life: the datagram after the last one
    // taken, none when nothing more came within `timeout`.
    std::optional<std::string> receive(std::chrono::milliseconds timeout);
    // Takes datagrams until one equals `text`; false when none did within `timeout`.
    bool waitFor(const std::string& text, std::chrono::milliseconds timeout);

private:
    void open();
    void read();

    std::optional<TempDir> m_dir;
    std::string m_path;
    int m_fd = -1;
    int m_stopFd = -1;
    mutable std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::vector<std::string> m_messages;
    size_t m_taken = 0;
    std::thread m_thread;
};

// A receiver that NOTIFY_SOCKET of this process names while it lives, for a daemon's code
// running inside the test program.
class ProcessNotifyReceiver : public NotifyReceiver {
public:
    ProcessNotifyReceiver();
    ~ProcessNotifyReceiver();
};

} // namespace oxtest
