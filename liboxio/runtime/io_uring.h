#pragma once

#include "liboxio/runtime/event_epoll.h"
#include "liboxio/runtime/fd_registration.h"

#include <cstdint>
#include <memory>

struct io_uring;
class Epoll;
class IoUring;

// Receives the completions of the operations it queued. A null ring stands for the
// default ring, looked up on first use and then kept.
class IoUringCallback {
public:
    explicit IoUringCallback(IoUring* ring = nullptr) : m_ring(ring) {}

    // `result` is the completion's result (bytes read or a negative errno). -1 ends the loop.
    virtual int handleFdEventComplete(int fd, int operation, int result) = 0;

    void setIoUringHandle(IoUring* ring) { m_ring = ring; }
    IoUring* getIoUringHandle();

protected:
    ~IoUringCallback() = default;
    IoUringCallback(const IoUringCallback&) = default;
    IoUringCallback& operator=(const IoUringCallback&) = default;

private:
    IoUring* m_ring;
};

// One queued operation. Its address travels with the request as user data, so it must stay
// in place until the completion arrived.
struct EventIoUring {
    static constexpr int OPERATION_READ = 22; // the ring's read operation code

    IoUringCallback* callback = nullptr;
    int fd = -1;
    int operation = -1;
};

// An io_uring submission/completion ring whose completions are signalled on an eventfd
// registered with an event loop; every completion is handed to its operation's callback on
// the loop thread. The submission side is used only from that thread.
class IoUring : public EventEpollCallback {
public:
    IoUring();
    virtual ~IoUring();
    IoUring(const IoUring&) = delete;
    IoUring& operator=(const IoUring&) = delete;

    // The first ring constructed in the process; created and set up (8 entries, default
    // loop) on first use if none.
    static IoUring* getDefaultHandle();

    // `loop` null means the default loop. Failures are written to standard error.
    bool setup(unsigned int entries, Epoll* loop);
    // Queues a read of `length` bytes into `buffer`; 0 on success, -1 when nothing was
    // queued. Nothing is submitted yet.
    int prepRead(EventIoUring& operation, void* buffer, unsigned int length);
    // Submits every prepared entry; the number submitted or a negative errno.
    int submit();

    int handleFdEvent(int fd, bool readable, bool writable, bool error, bool hangup) override;
    int handleEventFd();

    bool initialised() const { return m_ringInitialised; }

    static IoUring* defaultHandle;

private:
    // Dispatches every ready completion; stops early on a fatal callback result.
    int handleUringEvents(uint64_t& handled, bool& fatal);
    bool readCounter(uint64_t& value, bool& failed);

    FdRegistration m_registration;
    std::unique_ptr<io_uring> m_ring;
    int m_eventFd = -1;
    bool m_ringInitialised = false;
    uint64_t m_lastCount = 0;
};
