#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <linux/can.h>
#include <map>
#include <mutex>
#include <string>
#include <thread>

// A virtual CAN bus. Clients connect to a UNIX-domain SOCK_SEQPACKET socket; every message
// is one 16-byte Linux can_frame. A frame a client writes goes to every other client, in
// order; the sender does not get its own frame back. Messages of another size or with a
// length above 8 are refused (reported once per client).
class VcanHub {
public:
    // Frames queued for one slow client before further frames to it are dropped.
    static constexpr size_t MAX_PENDING_FRAMES = 4096;

    VcanHub() = default;
    ~VcanHub();
    VcanHub(const VcanHub&) = delete;
    VcanHub& operator=(const VcanHub&) = delete;

    // Binds and listens at `socketPath` (an existing socket file there is replaced).
    bool open(const std::string& socketPath);
    // Serves clients on the calling thread until stop().
    int run();
    // Serves clients on a thread of its own.
    bool start();
    // Ends run() (from any thread) and joins the hub's own thread, if any.
    void stop();
    // Stops, disconnects every client and removes the socket.
    void close();

    const std::string& socketPath() const { return m_path; }
    size_t clientCount() const { return m_clientCount.load(); }
    uint64_t forwardedFrames() const { return m_forwarded.load(); }
    uint64_t refusedMessages() const { return m_refused.load(); }

private:
    struct Client {
        std::deque<can_frame> pending;
        bool refusalReported = false;
        bool overflowReported = false;
    };

    void acceptClients();
    // false when the client is gone.
    bool readClient(int fd, Client& client);
    bool flushClient(int fd, Client& client);
    void forward(int senderFd, const can_frame& frame);
    void closeClient(int fd);
    void closeAll();

    std::string m_path;
    int m_listenFd = -1;
    int m_wakeFd = -1;
    std::map<int, Client> m_clients;
    std::thread m_thread;
    std::atomic<size_t> m_clientCount{0};
    std::atomic<uint64_t> m_forwarded{0};
    std::atomic<uint64_t> m_refused{0};
};
