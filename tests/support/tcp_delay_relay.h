#pragma once

#include <atomic>
#include <chrono>
#include <thread>

namespace oxtest {

// A slow link: a TCP relay on 127.0.0.1 that passes every byte between each client and a
// target port, in both directions and in order, a fixed delay after it arrived. An end of
// stream is passed on the same way, after the bytes before it. Runs on a thread of its own.
class TcpDelayRelay {
public:
    TcpDelayRelay(int targetPort, std::chrono::milliseconds delay);
    ~TcpDelayRelay();
    TcpDelayRelay(const TcpDelayRelay&) = delete;
    TcpDelayRelay& operator=(const TcpDelayRelay&) = delete;

    // Listens on a free port and starts relaying; false when it cannot listen.
    bool start();
    // Ends every relayed connection and the thread.
    void stop();
    int port() const { return m_port; }
    // Connections accepted so far.
    unsigned int connections() const { return m_connections.load(); }

private:
    void run();

    int m_targetPort;
    std::chrono::milliseconds m_delay;
    int m_listenFd = -1;
    int m_wakeFd = -1;
    int m_port = -1;
    std::atomic<unsigned int> m_connections{0};
    std::thread m_thread;
};

} // namespace oxtest
