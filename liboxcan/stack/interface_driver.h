#pragma once

#include "liboxcan/stack/can_bus_rate.h"
#include "liboxcan/stack/can_congestion_table.h"
#include "liboxcan/stack/can_link_commands.h"
#include "liboxcan/stack/can_msg.h"
#include "liboxcan/stack/can_socket_source.h"
#include "liboxio/runtime/epoll.h"
#include "liboxio/runtime/fd_registration.h"
#include "liboxio/runtime/io_uring.h"
#include "liboxio/runtime/time_tick.h"
#include "liboxio/runtime/timer_fd.h"

#include <ctime>
#include <linux/can.h>
#include <memory>
#include <string>

class CanInterface;

// Owner of the CAN link: configures it, holds the socket and runs the stack's event loop
// with its 1 ms and 1 s ticks. Received data frames and ticks go to the CanInterface;
// everything here and in the stack runs on the thread that calls run().
//
// On a machine without SocketCAN the socket can come from the virtual CAN hub instead:
// set-up argument `vcanSocketPath` or, when that is empty, the environment variable
// OX_VCAN_SOCKET names the hub's socket; no link commands are run then.
class Interface_Driver : public EventEpollCallback, public ITimeTickMulti {
public:
    static constexpr const char* VCAN_SOCKET_ENV = "OX_VCAN_SOCKET";
    static constexpr const char* INTERFACE_NAME = "can0";
    static constexpr unsigned int RING_ENTRIES = 8;
    // Back-off of the attempts to replace a lost socket (sources that reconnect): the first
    // attempt after this many ms, each further one after twice the time before, at most
    // RECONNECT_MAX_MS.
    static constexpr unsigned int RECONNECT_FIRST_MS = 100;
    static constexpr unsigned int RECONNECT_MAX_MS = 2000;

    Interface_Driver();
    virtual ~Interface_Driver();
    Interface_Driver(const Interface_Driver&) = delete;
    Interface_Driver& operator=(const Interface_Driver&) = delete;

    int handleFdEvent(int fd, bool readable, bool writable, bool error, bool hangUp) override;
    int timeTick(unsigned int count, const TimerFd* timer) override;
    // The 1 ms source sleeps while neither a reconnection nor a service of the stack
    // counts milliseconds; the 1 s source always ticks (heartbeat).
    bool wantsTicks(const TimerFd* timer) const override;

    bool setup(CanInterface* canInterface, const std::string& vcanSocketPath = {});
    int run();
    void setRealTimePrio();

    int setCanBaudRate(CanBusRate rate);
    // `rate` null re-uses the remembered rate.
    int setupCanNetworkInterface(CanBusRate* rate);
    int createSocket();
    bool setupCanSocket();
    // Bytes written: 16 on success.
    int sendCanMsg(can_msg* msg);
    void handleCanErrorFrame(can_frame* frame);

    // An own frame was scheduled for transmission / confirmed on the bus at `stamp`.
    void handleTransmitScheduled(const can_frame& frame, const timespec& stamp);
    void handleTransmitConfirmed(const can_frame& frame, const timespec& stamp);

    // Seams: where the socket comes from and how the link commands run. Either accessor
    // returns the current one, installing the replacement when given one or creating the
    // default on first use.
    ICanSocketSource* socketSource(std::unique_ptr<ICanSocketSource> replacement = nullptr);
    ICanLinkCommands* linkCommands(std::unique_ptr<ICanLinkCommands> replacement = nullptr);

    Epoll& epoll() { return m_epoll; }
    IoUring& ioUring() { return m_ring; }
    int socketFd() const { return m_socket.fd(); }
    const CanCongestionTable& congestionTable() const { return m_congestion; }
    // The socket's peer went away and a new socket is being sought.
    bool reconnecting() const { return m_reconnecting; }
    TimerFd& msTimer() { return m_msTimer; }
    TimerFd& secTimer() { return m_secTimer; }

    // The rate used when the link is re-initialised without a new one (process-wide).
    static CanBusRate rememberedBusRate() { return s_rememberedBusRate; }

private:
    bool runLinkCommand(const char* command);
    // False when the error queue held nothing.
    bool readErrorQueue();
    // The socket's pending error (cleared by reading it), 0 for none.
    int takePendingSocketError();
    can_frame toFrame(const can_msg& msg) const;
    // The peer of the socket is gone: drop the socket and start looking for a new one.
    void loseSocket();
    // One attempt; on failure the next waits twice as long.
    void tryReconnect();

    static CanBusRate s_rememberedBusRate;

    Epoll m_epoll;
    IoUring m_ring;
    TimerFd m_msTimer;
    TimerFd m_secTimer;
    CanCongestionTable m_congestion;
    FdRegistration m_socket;
    CanInterface* m_canInterface = nullptr;
    bool m_sendFailureReported = false;
    bool m_reconnecting = false;
    // The socket's messages carry time stamps (taken from the source at set-up).
    bool m_receiveStamps = true;
    unsigned int m_reconnectDelayMs = RECONNECT_FIRST_MS;
    unsigned int m_reconnectLeftMs = 0;
    std::unique_ptr<ICanSocketSource> m_socketSource;
    std::unique_ptr<ICanLinkCommands> m_linkCommands;
};
