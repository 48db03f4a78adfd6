#pragma once

#include <cstdint>

class Epoll;

// Handler interface of the event loop. A null loop pointer stands for the default loop,
// looked up on first use and then kept.
class EventEpollCallback {
public:
    explicit EventEpollCallback(Epoll* loop = nullptr) : m_epoll(loop) {}

    // Called by the loop for a ready descriptor. -1 is fatal and ends the loop.
    virtual int handleFdEvent(int fd, bool readable, bool writable, bool error, bool hangup) = 0;

    bool isEpollHandleEmpty() const { return m_epoll == nullptr; }
    void setEpollHandle(Epoll* loop) { m_epoll = loop; }
    Epoll* getEpollHandle();

protected:
    // Handlers are not deleted through this interface; derived classes that are declare
    // their own virtual destructor.
    ~EventEpollCallback() = default;
    EventEpollCallback(const EventEpollCallback&) = default;
    EventEpollCallback& operator=(const EventEpollCallback&) = default;

private:
    Epoll* m_epoll;
};

// One loop registration. The kernel keeps the address of this record as user data, so
// it must not move while registered; handlers embed it as a member.
struct EventEpoll {
    EventEpollCallback* callback = nullptr;
    uint32_t events = 0;
    int fd = -1;

    EventEpoll() = default;
    EventEpoll(EventEpollCallback* cb, int descriptor) : callback(cb), fd(descriptor) {}
};
