#pragma once

#include <linux/can.h>
#include <string>
#include <sys/types.h>

// Where the driver's socket comes from. Every message on the socket is one 16-byte
// Linux can_frame.
class ICanSocketSource {
public:
    virtual ~ICanSocketSource() = default;
    // A new socket, or -1 (the failure is logged).
    virtual int createSocket() = 0;
    // Whether the link beneath must be configured by the ip/tc commands.
    virtual bool needsLinkSetup() const = 0;
    // Writes one frame without blocking; the result and errno are those of send(2).
    virtual ssize_t sendFrame(int fd, const can_frame& frame);
    // Whether a socket whose peer went away is replaced by a new one (the driver then tries
    // createSocket() again with a back-off) instead of ending the driver's loop.
    virtual bool reconnectsAfterLoss() const { return false; }
    // Whether received messages carry ancillary data the driver reads (time stamps of own
    // frames); without it the driver receives plain frames.
    virtual bool carriesStamps() const { return false; }
};

// A raw SocketCAN socket on a network interface ("can0" on the device), with error frames,
// own frames, transmit-scheduling and software receive time stamps switched on.
class SocketCanSource : public ICanSocketSource {
public:
    explicit SocketCanSource(std::string interfaceName = "can0") : m_interfaceName(std::move(interfaceName)) {}
    int createSocket() override;
    bool needsLinkSetup() const override { return true; }
    bool carriesStamps() const override { return true; }
    const std::string& interfaceName() const { return m_interfaceName; }

private:
    std::string m_interfaceName;
};

// A client socket of the virtual CAN hub (tools/vcan) at a UNIX socket path, for machines
// without SocketCAN. The hub has no link to configure and does not echo own frames. A hub
// that ends (or restarts) is connected to again; of a series of failed connection attempts
// only the first is logged.
class VcanSocketSource : public ICanSocketSource {
public:
    explicit VcanSocketSource(std::string socketPath) : m_socketPath(std::move(socketPath)) {}
    int createSocket() override;
    bool needsLinkSetup() const override { return false; }
    bool reconnectsAfterLoss() const override { return true; }
    const std::string& socketPath() const { return m_socketPath; }

private:
    std::string m_socketPath;
    bool m_failureReported = false;
};
