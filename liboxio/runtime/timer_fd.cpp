/*
 * Drives timerfd-based tick sources. setup creates, arms and registers a monotonic nonblocking
 * timerfd, and each readable event reads the expiry count and passes it as ticks to every
 * registered callback in list order. While a dispatch runs, m_dispatchPos points at its iterator,
 * so removing the entry being dispatched is deferred to finishDispatch. Two static defaults, one
 * at 1 ms and one at 1 s, are created lazily on first use; they can be replaced by caller-owned
 * timers, and the DynAlloc flags record whether the library allocated them.
 */
#include "liboxio/runtime/timer_fd.h"

#include "liboxio/runtime/epoll.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <unistd.h>

TimerFd* TimerFd::defaultHighPrecTimer = nullptr;
TimerFd* TimerFd::defaultLowPrecTimer = nullptr;
bool TimerFd::defaultHighPrecTimerDynAlloc = false;
bool TimerFd::defaultLowPrecTimerDynAlloc = false;

namespace {
// A single read reporting this many expiries or more is treated as an error; the bound also keeps
// the count within int for the cast below.
constexpr uint64_t MAX_PLAUSIBLE_EXPIRIES = 1u << 30;

timespec toTimespec(unsigned int seconds, unsigned int milliseconds)
{
    timespec ts{};
    // Whole seconds inside the milliseconds move into tv_sec, so tv_nsec stays below one second:
    // seconds 0, milliseconds 1500 gives 1 s and 500000000 ns.
    ts.tv_sec = static_cast<time_t>(seconds) + milliseconds / 1000;
    ts.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    return ts;
}
} // namespace

itimerspec TimerFd::createInterval(unsigned int seconds, unsigned int milliseconds)
{
    itimerspec spec{};
    spec.it_interval = toTimespec(seconds, milliseconds);
    // The first expiry comes one full period after arming.
    spec.it_value = spec.it_interval;
    return spec;
}

itimerspec TimerFd::createOneshot(unsigned int seconds, unsigned int milliseconds)
{
    itimerspec spec{};
    // it_interval stays zero, so the timer expires only once.
    spec.it_value = toTimespec(seconds, milliseconds);
    return spec;
}

TimerFd::~TimerFd()
{
    // Each callback is told the timer is going away before the list is cleared.
    for (ITimeTickCb* cb : m_callbacks) {
        cb->clearTimerCallback(*this);
    }
    m_callbacks.clear();
    m_registration.reset();
    // A caller-owned default that goes away must not be handed out any more.
    if (defaultHighPrecTimer == this) {
        defaultHighPrecTimer = nullptr;
        defaultHighPrecTimerDynAlloc = false;
    }
    if (defaultLowPrecTimer == this) {
        defaultLowPrecTimer = nullptr;
        defaultLowPrecTimerDynAlloc = false;
    }
}

bool TimerFd::setup(itimerspec spec, Epoll* loop)
{
    // A timer that is already set up keeps its descriptor and old spec; the new spec is ignored
    // and the call reports success.
    if (m_registration.fd() >= 0) {
        return true;
    }
    int fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK);
    if (fd < 0) {
        fprintf(stderr, "TimerFd::setup::timerfd_create failed with errno: %d\n", errno);
        return false;
    }
    m_spec = spec;
    if (timerfd_settime(fd, 0, &m_spec, nullptr) != 0) {
        fprintf(stderr, "\nerror timerfd_settime, errno: %d\n", errno);
        // The registration does not own the descriptor yet, so it is closed here.
        close(fd);
        return false;
    }
    setEpollHandle(loop);
    if (!m_registration.reset(*getEpollHandle(), fd, *this, FdRegistration::Ownership::Owned)) {
        fprintf(stderr, "\nerror Timerfd, adding fd to event loop\n");
        m_registration.reset();
        return false;
    }
    return true;
}

bool TimerFd::rearm(itimerspec spec)
{
    // Only a timer that is set up and has a loop can be rearmed; m_spec takes the new spec even if
    // timerfd_settime then fails.
    if (m_registration.fd() < 0 || isEpollHandleEmpty()) {
        return false;
    }
    m_spec = spec;
    if (timerfd_settime(m_registration.fd(), 0, &m_spec, nullptr) != 0) {
        fprintf(stderr, "\nerror timerfd_settime, errno: %d in rearm\n", errno);
        return false;
    }
    return true;
}

void TimerFd::addToList(ITimeTickCb& callback)
{
    // A callback that left during its own dispatch and comes back (a restart, or the next
    // awaiter at the same address in a coroutine frame) keeps the entry it still has.
    // Appending instead would lose the new registration to the deferred removal at the end
    // of the dispatch, and would tick it with an expiry that happened before it registered.
    auto deferred = std::find(m_deferredRemovals.begin(), m_deferredRemovals.end(), &callback);
    // Cancelling the deferred removal keeps the existing entry in the list, so no second entry is
    // added.
    if (deferred != m_deferredRemovals.end()) {
        m_deferredRemovals.erase(std::remove(deferred, m_deferredRemovals.end(), &callback), m_deferredRemovals.end());
        return;
    }
    // Otherwise duplicates are kept: a callback added twice has two entries and is ticked twice
    // per dispatch.
    m_callbacks.push_back(&callback);
}

void TimerFd::removeFromList(ITimeTickCb& callback)
{
    // Outside a dispatch, every entry of the callback is erased at once.
    if (m_dispatchPos == nullptr) {
        m_callbacks.remove(&callback);
        return;
    }
    // Keep the dispatch position valid while erasing around it; further entries of the same
    // callback (a multi-callback registered twice) must not be reached in this dispatch.
    for (auto it = m_callbacks.begin(); it != m_callbacks.end();) {
        // Erasing a std::list element invalidates only that element, so the dispatch iterator
        // stays valid as long as its own entry is skipped.
        if (*it == &callback && it != *m_dispatchPos) {
            it = m_callbacks.erase(it);
        } else {
            ++it;
        }
    }
    // The end check guards the dereference; only the entry under dispatch is deferred.
    if (*m_dispatchPos != m_callbacks.end() && **m_dispatchPos == &callback) {
        // The entry being dispatched stays in place until the dispatch is over.
        m_deferredRemovals.push_back(&callback);
    }
}

int TimerFd::readElapsedTime()
{
    uint64_t count = 0;
    ssize_t n = ::read(m_registration.fd(), &count, sizeof(count));
    if (n < 0) {
        // On the nonblocking descriptor, EAGAIN means no expiry since the last read, reported as 0
        // ticks.
        if (errno == EAGAIN) {
            return 0;
        }
        fprintf(stderr, "TimerFd::readElapsedTime, read returned -1, errno: %d\n", errno);
        return -1;
    }
    // A short read or an implausible count is an error and delivers no ticks.
    if (n != static_cast<ssize_t>(sizeof(count)) || count >= MAX_PLAUSIBLE_EXPIRIES) {
        fprintf(stderr, "TimerFd::readElapsedTime, number of timer overruns not in expected margin\n");
        return -1;
    }
    return static_cast<int>(count);
}

void TimerFd::finishDispatch()
{
    // The deferred entries are removed only after the dispatch loop no longer holds an iterator;
    // list::remove drops every entry of each one.
    m_dispatchPos = nullptr;
    for (ITimeTickCb* cb : m_deferredRemovals) {
        m_callbacks.remove(cb);
    }
    m_deferredRemovals.clear();
}

int TimerFd::handleFdEvent(int fd, bool, bool, bool, bool)
{
    if (fd == -1 || fd != m_registration.fd()) {
        fprintf(stderr, "TimerFd::handleFdEvent, file descriptior error (%d)\n", fd);
        return -1;
    }
    int n = readElapsedTime();
    if (n == -1) {
        return -1;
    }
    if (n == 0) {
        return 0;
    }
    // n is at least 1 here, so the cast to unsigned is exact.
    return dispatch(static_cast<unsigned int>(n));
}

int TimerFd::dispatch(unsigned int ticks)
{
    CallbackList::iterator pos = m_callbacks.begin();
    // pos lives on this stack frame, and finishDispatch clears the pointer before returning, so it
    // never dangles.
    m_dispatchPos = &pos;
    while (pos != m_callbacks.end()) {
        int rc = (*pos)->timeTick(ticks, this);
        // A non-zero result stops the rest of the list from ticking this time and is returned to
        // handleFdEvent's caller.
        if (rc != 0) {
            finishDispatch();
            return rc;
        }
        // Advancing after the call is valid even if the callback removed itself, because its entry
        // was only deferred.
        ++pos;
    }
    finishDispatch();
    return 0;
}

TimerFd* TimerFd::getDefHighPrecTimer()
{
    if (defaultHighPrecTimer == nullptr) {
        // Marked as library-allocated so that installing another default deletes this one.
        defaultHighPrecTimer = new TimerFd();
        defaultHighPrecTimerDynAlloc = true;
        defaultHighPrecTimer->setup(createInterval(0, 1), nullptr);
    }
    return defaultHighPrecTimer;
}

TimerFd* TimerFd::getDefLowPrecTimer()
{
    if (defaultLowPrecTimer == nullptr) {
        defaultLowPrecTimer = new TimerFd();
        defaultLowPrecTimerDynAlloc = true;
        // A 1 s period on the default loop, as with the 1 ms timer above.
        defaultLowPrecTimer->setup(createInterval(1, 0), nullptr);
    }
    return defaultLowPrecTimer;
}

void TimerFd::setDefaultHighPrecTimer(TimerFd& timer)
{
    // Deleting the old default runs its destructor, which clears the static pointer; the pointer
    // is set again on the next line.
    if (defaultHighPrecTimer != nullptr && defaultHighPrecTimerDynAlloc && defaultHighPrecTimer != &timer) {
        delete defaultHighPrecTimer;
    }
    defaultHighPrecTimer = &timer;
    defaultHighPrecTimerDynAlloc = false;
}

void TimerFd::setDefaultLowPrecTimer(TimerFd& timer)
{
    if (defaultLowPrecTimer != nullptr && defaultLowPrecTimerDynAlloc && defaultLowPrecTimer != &timer) {
        delete defaultLowPrecTimer;
    }
    defaultLowPrecTimer = &timer;
    defaultLowPrecTimerDynAlloc = false;
}
