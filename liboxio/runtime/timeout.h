#pragma once

#include "liboxio/runtime/event_epoll.h"
#include "liboxio/runtime/fd_registration.h"

#include <functional>
#include <list>
#include <memory>

class Epoll;
class TimeoutCb;

// A one-shot millisecond timer with its own timerfd and a list of attached callbacks.
// Always owned through std::shared_ptr, shared by the handle and every attached callback.
class TimeoutInternal : public EventEpollCallback {
public:
    static std::shared_ptr<TimeoutInternal> createTimeoutInternal(Epoll& loop);
    virtual ~TimeoutInternal();
    TimeoutInternal(const TimeoutInternal&) = delete;
    TimeoutInternal& operator=(const TimeoutInternal&) = delete;

    // Creates, arms and registers the descriptor; a running timeout is not restarted.
    bool start(unsigned int ms);
    // Replaces any pending expiry; 0 disarms.
    bool rearm(unsigned int ms);
    // (sic) Unregisters, closes the descriptor and detaches every callback.
    void cancle();

    void addTimeout(TimeoutCb& callback);
    void removeTimeout(TimeoutCb& callback);

    int readTime();
    int handleFdEvent(int fd, bool readable, bool writable, bool error, bool hangup) override;

    int fd() const { return m_registration.fd(); }

private:
    using CallbackList = std::list<TimeoutCb*>;

    explicit TimeoutInternal(Epoll& loop);

    CallbackList::iterator* m_dispatchPos = nullptr;
    CallbackList m_callbacks;
    FdRegistration m_registration;
    std::weak_ptr<TimeoutInternal> m_self;
};

// One callback attached to a TimeoutInternal.
class TimeoutCb {
public:
    TimeoutCb(std::shared_ptr<TimeoutInternal> timer, std::function<void()> callback);
    TimeoutCb(std::shared_ptr<TimeoutInternal> timer, std::function<void()> callback, unsigned int ms);
    ~TimeoutCb();
    TimeoutCb(const TimeoutCb&) = delete;
    TimeoutCb& operator=(const TimeoutCb&) = delete;

    bool rearm(unsigned int ms);
    void timeoutEvent();
    void clearTimeoutRef();
    void setCallback(std::function<void()> callback);
    bool attached() const { return static_cast<bool>(m_timer); }

private:
    std::shared_ptr<std::function<void()>> m_callback;
    std::shared_ptr<TimeoutInternal> m_timer;
};

// User-facing handle with the factory functions.
class Timeout {
public:
    explicit Timeout(Epoll& loop);

    bool start(unsigned int ms);
    std::unique_ptr<TimeoutCb> createTimeoutCb(std::function<void()> callback);

    // A timer of its own, started at once; destroying the result cancels it.
    static std::unique_ptr<TimeoutCb> createTimeoutCb(unsigned int ms, std::function<void()> callback, Epoll& loop);
    // Fire and forget: runs `callback` once after `ms` and frees everything.
    static void createTimeout(unsigned int ms, std::function<void()> callback, Epoll& loop);

private:
    std::shared_ptr<TimeoutInternal> m_timer;
};
