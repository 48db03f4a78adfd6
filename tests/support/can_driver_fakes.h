#pragma once

// Stand-ins for the two seams of the CAN driver: a socket pair instead of SocketCAN and a
// recorder instead of the shell.

#include "liboxcan/stack/can_link_commands.h"
#include "liboxcan/stack/can_socket_source.h"

#include <cerrno>
#include <map>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace oxtest {

// Records every command line; a command that starts with a key of `results` gets that
// result (a wait status, or negative for "could not run"), every other one succeeds.
class RecordingLinkCommands : public ICanLinkCommands {
public:
    struct Shared {
        std::vector<std::string> commands;
        std::map<std::string, int> results;
    };
    explicit RecordingLinkCommands(std::shared_ptr<Shared> shared) : m_shared(std::move(shared)) {}

    int run(const char* command) override
    {
        m_shared->commands.emplace_back(command);
        for (const auto& [prefix, result] : m_shared->results) {
            if (std::string(command).rfind(prefix, 0) == 0) {
                return result;
            }
        }
        return 0;
    }

    static constexpr int exitStatus(int code) { return code << 8; }

private:
    std::shared_ptr<Shared> m_shared;
};

// Each createSocket() makes a SOCK_SEQPACKET pair: the driver gets one end, the test keeps
// the other (peerFd) to play the bus. sendErrno makes sends fail with that errno.
class PairSocketSource : public ICanSocketSource {
public:
    struct Shared {
        int peerFd = -1;
        int created = 0;
        bool linkSetup = true;
        bool failCreate = false;
        int sendErrno = 0;
        int sendCalls = 0;
        ~Shared()
        {
            if (peerFd >= 0) {
                close(peerFd);
            }
        }
    };
    explicit PairSocketSource(std::shared_ptr<Shared> shared) : m_shared(std::move(shared)) {}

    int createSocket() override
    {
        if (m_shared->failCreate) {
            return -1;
        }
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
            return -1;
        }
        if (m_shared->peerFd >= 0) {
            close(m_shared->peerFd);
        }
        m_shared->peerFd = fds[1];
        ++m_shared->created;
        return fds[0];
    }
    bool needsLinkSetup() const override { return m_shared->linkSetup; }
    ssize_t sendFrame(int fd, const can_frame& frame) override
    {
        ++m_shared->sendCalls;
        if (m_shared->sendErrno != 0) {
            errno = m_shared->sendErrno;
            return -1;
        }
        return ICanSocketSource::sendFrame(fd, frame);
    }

private:
    std::shared_ptr<Shared> m_shared;
};

} // namespace oxtest
