/*
 * Relays TCP between loopback clients and a target port with a fixed delay, all on one poll
 * thread. Each accepted client gets its own upstream connection and two Direction records.
 * readSide stamps each chunk with its arrival time plus the delay and queues it, and writeDue
 * later sends the chunks whose time has come, in order, turning the empty end-of-stream chunk into
 * a shutdown of the write side. A connection is dropped once both ends have been passed on, or
 * once any read or write fails. The eventfd written by stop() ends the loop, which then closes
 * every socket still open.
 */
#include "support/tcp_delay_relay.h"

#include <arpa/inet.h>
#include <cerrno>
#include <deque>
#include <list>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace oxtest {

namespace {

using Clock = std::chrono::steady_clock;

// Bytes read from one side, due on the other; an empty chunk is the end of the stream.
struct Chunk {
    Clock::time_point due;
    std::string bytes;
};

// One direction of a relayed connection.
struct Direction {
    int from = -1;
    int to = -1;
    std::deque<Chunk> pending;
    bool readEnded = false;  // `from` said end of stream (queued as an empty chunk)
    bool writeEnded = false; // the end was passed on to `to`
};

// Owns both sockets; close() closes them together once finished() holds.
struct Connection {
    int client = -1;
    int upstream = -1;
    Direction up;   // client → target
    Direction down; // target → client
    bool broken = false;

    // A broken connection ends at once, dropping whatever is still queued; otherwise both
    // directions must have passed on their end of stream.
    bool finished() const { return broken || (up.writeEnded && down.writeEnded); }
    void close()
    {
        ::close(client);
        ::close(upstream);
    }
};

// Returns -1 when the socket or the connect fails. TCP_NODELAY keeps small writes from being held
// back by Nagle's algorithm, which would add delay on top of the relay's own.
int connectTo(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
}

// MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE; a send of zero
// bytes counts as failure so the loop cannot spin.
bool writeAll(int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Reads what `direction.from` has and queues it; false when the connection broke.
bool readSide(Direction& direction, std::chrono::milliseconds delay)
{
    // A burst larger than 16 KiB is queued as several chunks over later poll rounds.
    char buffer[16384];
    ssize_t n = ::recv(direction.from, buffer, sizeof(buffer), 0);
    // EINTR and EAGAIN are not breaks: nothing is queued and the side is polled again.
    if (n < 0) {
        return errno == EINTR || errno == EAGAIN;
    }
    direction.pending.push_back(Chunk{Clock::now() + delay, std::string(buffer, static_cast<size_t>(n))});
    // The zero-byte read is queued as an empty chunk, so the end follows the bytes before it after
    // the same delay; readEnded stops polling this side.
    if (n == 0) {
        direction.readEnded = true;
    }
    return true;
}

// Passes on what is due; false when the connection broke.
bool writeDue(Direction& direction, Clock::time_point now)
{
    // Only the front needs checking: chunks are queued in arrival order with one delay, so due
    // times rise along the queue.
    while (!direction.pending.empty() && direction.pending.front().due <= now) {
        Chunk chunk = std::move(direction.pending.front());
        direction.pending.pop_front();
        if (chunk.bytes.empty()) {
            ::shutdown(direction.to, SHUT_WR);
            direction.writeEnded = true;
            continue;
        }
        // Chunks after a failed write stay queued; the caller marks the connection broken and it
        // is then closed.
        if (!writeAll(direction.to, chunk.bytes)) {
            return false;
        }
    }
    return true;
}

} // namespace

TcpDelayRelay::TcpDelayRelay(int targetPort, std::chrono::milliseconds delay)
    : m_targetPort(targetPort), m_delay(delay)
{
}

TcpDelayRelay::~TcpDelayRelay()
{
    stop();
}

bool TcpDelayRelay::start()
{
    m_listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Port 0 lets the kernel choose a free port, read back with getsockname.
    address.sin_port = 0;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (m_listenFd < 0 || bind(m_listenFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(m_listenFd, 16) != 0 || getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return false;
    }
    m_port = ntohs(address.sin_port);
    // The eventfd is the stop signal and must exist before the thread starts polling it.
    m_wakeFd = eventfd(0, EFD_CLOEXEC);
    m_thread = std::thread([this] { run(); });
    return true;
}

void TcpDelayRelay::stop()
{
    if (m_thread.joinable()) {
        // Writing 1 wakes the thread's poll and ends its loop; join then waits for it to close its
        // connections.
        uint64_t one = 1;
        (void)!::write(m_wakeFd, &one, sizeof(one));
        m_thread.join();
    }
    if (m_wakeFd >= 0) {
        ::close(m_wakeFd);
        m_wakeFd = -1;
    }
    if (m_listenFd >= 0) {
        ::close(m_listenFd);
        m_listenFd = -1;
    }
}

void TcpDelayRelay::run()
{
    std::list<Connection> connections;
    while (true) {
        // What to wait for: new clients, the stop word, readable sides, the next due chunk.
        std::vector<pollfd> fds{{m_wakeFd, POLLIN, 0}, {m_listenFd, POLLIN, 0}};
        // readers[i] matches fds[i + 2], because the first two entries are the eventfd and the
        // listening socket.
        std::vector<Direction*> readers;
        Clock::time_point next = Clock::time_point::max();
        for (Connection& connection : connections) {
            for (Direction* direction : {&connection.up, &connection.down}) {
                if (!direction->readEnded) {
                    fds.push_back({direction->from, POLLIN, 0});
                    readers.push_back(direction);
                }
                if (!direction->pending.empty()) {
                    next = std::min(next, direction->pending.front().due);
                }
            }
        }
        // The timeout reaches the earliest due chunk: the remainder is cut to whole milliseconds
        // plus 1 so poll does not wake just before it, e.g. 2.7 ms left gives 3, and an overdue
        // chunk gives 0. With nothing queued, poll waits without limit.
        int timeout = -1;
        if (next != Clock::time_point::max()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
            timeout = static_cast<int>(std::max<long long>(0, left + 1));
        }
        // After EINTR the revents stay 0, so the round only writes what is due.
        if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
            break;
        }
        // The stop word is handled before anything else; queued chunks are not flushed.
        if ((fds[0].revents & POLLIN) != 0) {
            break;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            // A client is kept only when its upstream connection succeeds; otherwise it is closed
            // at once and sees the connection end.
            int client = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                int upstream = connectTo(m_targetPort);
                if (upstream < 0) {
                    ::close(client);
                } else {
                    int one = 1;
                    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
                    Connection& connection = connections.emplace_back();
                    connection.client = client;
                    connection.upstream = upstream;
                    connection.up.from = client;
                    connection.up.to = upstream;
                    connection.down.from = upstream;
                    connection.down.to = client;
                    ++m_connections;
                }
            }
        }
        for (size_t i = 0; i < readers.size(); ++i) {
            // POLLHUP and POLLERR also lead to a read, so recv reports the end or the error.
            if ((fds[i + 2].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !readSide(*readers[i], m_delay)) {
                // The owning connection is found by address; std::list keeps element addresses
                // stable, and readers is rebuilt every round.
                for (Connection& connection : connections) {
                    if (&connection.up == readers[i] || &connection.down == readers[i]) {
                        connection.broken = true;
                    }
                }
            }
        }
        const Clock::time_point now = Clock::now();
        for (auto it = connections.begin(); it != connections.end();) {
            // A broken connection is not written to; broken or fully ended connections are closed
            // and erased in this same pass.
            if (!it->broken && (!writeDue(it->up, now) || !writeDue(it->down, now))) {
                it->broken = true;
            }
            if (it->finished()) {
                it->close();
                it = connections.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Reached only on stop or a failed poll; sockets of unfinished connections are closed here.
    for (Connection& connection : connections) {
        connection.close();
    }
}

} // namespace oxtest
