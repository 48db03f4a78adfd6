/*
 * Implements one-shot time-outs on timerfd descriptors that an epoll loop watches. TimeoutInternal
 * owns the timerfd and a list of TimeoutCb objects, holds a weak pointer to itself and calls every
 * listed callback when the timer expires. Each TimeoutCb shares ownership of its TimeoutInternal
 * and removes itself from the list on destruction. Timeout hands out callbacks on one shared
 * timer, a private timer per callback, or a self-deleting time-out.
 */
#include "liboxio/runtime/timeout.h"

#include "liboxio/runtime/epoll.h"
#include "liboxio/runtime/log.h"

#include <cerrno>
#include <cstdint>
#include <sys/timerfd.h>
#include <unistd.h>

using oxio::Log;

TimeoutInternal::TimeoutInternal(Epoll& loop) : EventEpollCallback(&loop) {}

std::shared_ptr<TimeoutInternal> TimeoutInternal::createTimeoutInternal(Epoll& loop)
{
    std::shared_ptr<TimeoutInternal> timer(new TimeoutInternal(loop));
    // The weak self-reference lets cancle() and dispatch pin the object with a local shared_ptr
    // while callbacks release their references.
    timer->m_self = timer;
    return timer;
}

TimeoutInternal::~TimeoutInternal()
{
    cancle();
}

bool TimeoutInternal::start(unsigned int ms)
{
    // An already running timer is left as it is and reports success; rearm() is the way to change
    // its expiry.
    if (m_registration.fd() >= 0) {
        return true;
    }
    int fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK);
    if (fd < 0) {
        return false;
    }
    if (!m_registration.reset(*getEpollHandle(), fd, *this, FdRegistration::Ownership::Owned) || !rearm(ms)) {
        cancle();
        return false;
    }
    return true;
}

bool TimeoutInternal::rearm(unsigned int ms)
{
    if (m_registration.fd() < 0) {
        return false;
    }
    itimerspec spec{};
    // The delay is split into seconds and nanoseconds: 1500 ms gives 1 s and 500000000 ns.
    // it_interval stays zero, so the timer fires once, and ms 0 disarms it.
    spec.it_value.tv_sec = ms / 1000;
    spec.it_value.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    return timerfd_settime(m_registration.fd(), 0, &spec, nullptr) == 0;
}

void TimeoutInternal::cancle()
{
    // Detaching a callback may drop the last outside reference; stay alive until done.
    std::shared_ptr<TimeoutInternal> keepAlive = m_self.lock();
    m_registration.reset();
    for (TimeoutCb* cb : m_callbacks) {
        cb->clearTimeoutRef();
    }
    m_callbacks.clear();
    // Pointing a dispatch in progress at end() stops its loop, which would otherwise walk the
    // cleared list.
    if (m_dispatchPos != nullptr) {
        *m_dispatchPos = m_callbacks.end();
    }
}

void TimeoutInternal::addTimeout(TimeoutCb& callback)
{
    m_callbacks.push_back(&callback);
}

void TimeoutInternal::removeTimeout(TimeoutCb& callback)
{
    // During dispatch, removing the entry under the cursor moves the cursor forward through erase,
    // so the loop neither skips an entry nor touches a freed one.
    if (m_dispatchPos != nullptr && *m_dispatchPos != m_callbacks.end() && **m_dispatchPos == &callback) {
        *m_dispatchPos = m_callbacks.erase(*m_dispatchPos);
        return;
    }
    m_callbacks.remove(&callback);
}

int TimeoutInternal::readTime()
{
    uint64_t count = 0;
    ssize_t n = ::read(m_registration.fd(), &count, sizeof(count));
    if (n == static_cast<ssize_t>(sizeof(count))) {
        return static_cast<int>(count);
    }
    if (n < 0 && errno == EAGAIN) {
        return 0;
    }
    return -1;
}

int TimeoutInternal::handleFdEvent(int, bool, bool, bool, bool)
{
    int n = readTime();
    if (n == 0 || m_callbacks.empty()) {
        return 0;
    }
    if (n == -1) {
        Log::printOxSystemLog(3, "error liboxio TimeoutInternal reading from timer yielded -1 with %i\n", errno);
        return -1;
    }
    // Callbacks may drop every other reference to this timer while it dispatches.
    std::shared_ptr<TimeoutInternal> keepAlive = m_self.lock();
    CallbackList::iterator pos = m_callbacks.begin();
    m_dispatchPos = &pos;
    while (pos != m_callbacks.end()) {
        CallbackList::iterator current = pos;
        (*current)->timeoutEvent();
        // If the callback removed itself, removeTimeout has already moved pos past it; otherwise
        // pos is advanced here.
        if (pos == current) {
            ++pos;
        }
    }
    m_dispatchPos = nullptr;
    return 0;
}

TimeoutCb::TimeoutCb(std::shared_ptr<TimeoutInternal> timer, std::function<void()> callback)
    : m_callback(std::make_shared<std::function<void()>>(std::move(callback))), m_timer(std::move(timer))
{
    if (m_timer) {
        m_timer->addTimeout(*this);
    }
}

TimeoutCb::TimeoutCb(std::shared_ptr<TimeoutInternal> timer, std::function<void()> callback, unsigned int ms)
    : TimeoutCb(std::move(timer), std::move(callback))
{
    if (m_timer) {
        m_timer->start(ms);
    }
}

TimeoutCb::~TimeoutCb()
{
    if (m_timer) {
        // The pointer is moved into a local first, so the timer stays alive through removeTimeout
        // even if this object was its last owner.
        std::shared_ptr<TimeoutInternal> timer = std::move(m_timer);
        timer->removeTimeout(*this);
    }
}

bool TimeoutCb::rearm(unsigned int ms)
{
    return m_timer ? m_timer->rearm(ms) : false;
}

void TimeoutCb::timeoutEvent()
{
    if (m_callback && *m_callback) {
        // The copy keeps the function alive if the callback destroys this object.
        std::shared_ptr<std::function<void()>> holder = m_callback;
        (*holder)();
    }
}

void TimeoutCb::clearTimeoutRef()
{
    m_timer.reset();
}

void TimeoutCb::setCallback(std::function<void()> callback)
{
    m_callback = std::make_shared<std::function<void()>>(std::move(callback));
}

Timeout::Timeout(Epoll& loop) : m_timer(TimeoutInternal::createTimeoutInternal(loop)) {}

bool Timeout::start(unsigned int ms)
{
    return m_timer->start(ms);
}

std::unique_ptr<TimeoutCb> Timeout::createTimeoutCb(std::function<void()> callback)
{
    return std::make_unique<TimeoutCb>(m_timer, std::move(callback));
}

std::unique_ptr<TimeoutCb> Timeout::createTimeoutCb(unsigned int ms, std::function<void()> callback, Epoll& loop)
{
    return std::make_unique<TimeoutCb>(TimeoutInternal::createTimeoutInternal(loop), std::move(callback), ms);
}

void Timeout::createTimeout(unsigned int ms, std::function<void()> callback, Epoll& loop)
{
    // The callback starts empty because it must capture the raw pointer, which exists only after
    // creation.
    TimeoutCb* self = createTimeoutCb(ms, std::function<void()>(), loop).release();
    if (!self->attached()) {
        delete self; // the timer could not be started: it would never fire and free itself
        return;
    }
    self->setCallback([self, callback = std::move(callback)]() {
        if (callback) {
            callback();
        }
        // Deleting the TimeoutCb from its own callback works: timeoutEvent holds a copy of the
        // function, removeTimeout has already moved the dispatch cursor on, and handleFdEvent
        // keeps the timer alive.
        delete self;
    });
}
