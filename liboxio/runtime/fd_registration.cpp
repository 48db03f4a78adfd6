/*
 * Implements FdRegistration with a heap EventEpoll record, the loop pointer and a weak token from
 * loop.lifetime(). Each release runs through reset(). While the token lives, that removes the
 * descriptor via the loop, which also drops its pending batch events; it then closes an owned
 * descriptor. Moves transfer the record, and the source is left in the default state.
 */
#include "liboxio/runtime/fd_registration.h"

#include "liboxio/runtime/epoll.h"

#include <unistd.h>
#include <utility>

FdRegistration::FdRegistration(Epoll& loop, int fd, EventEpollCallback& handler, Ownership ownership,
    bool writeInterest)
{
    reset(loop, fd, handler, ownership, writeInterest);
}

FdRegistration::~FdRegistration()
{
    reset();
    if (m_record && loopAlive()) {
        // A forgotten descriptor's events may still wait in the batch; they must not reach
        // the freed record.
        m_loop->dropPendingEvents(*m_record);
    }
}

FdRegistration::FdRegistration(FdRegistration&& other) noexcept
    : m_record(std::move(other.m_record)),
      m_loop(std::exchange(other.m_loop, nullptr)),
      m_loopLifetime(std::move(other.m_loopLifetime)),
      m_ownership(std::exchange(other.m_ownership, Ownership::Borrowed)),
      m_registered(std::exchange(other.m_registered, false)),
      m_readInterest(std::exchange(other.m_readInterest, true))
{
}

FdRegistration& FdRegistration::operator=(FdRegistration&& other) noexcept
{
    if (this != &other) {
        // The old state is moved into a temporary that is destroyed when this block ends, which
        // releases the previous descriptor after the new state is taken.
        FdRegistration released(std::move(*this));
        m_record = std::move(other.m_record);
        m_loop = std::exchange(other.m_loop, nullptr);
        m_loopLifetime = std::move(other.m_loopLifetime);
        m_ownership = std::exchange(other.m_ownership, Ownership::Borrowed);
        m_registered = std::exchange(other.m_registered, false);
        // The source ends as if default-constructed: no record, borrowed, unregistered, reading.
        m_readInterest = std::exchange(other.m_readInterest, true);
    }
    return *this;
}

bool FdRegistration::reset(Epoll& loop, int fd, EventEpollCallback& handler, Ownership ownership, bool writeInterest)
{
    reset();
    // The record is reused, so its address stays the same for any kernel or batch entries that
    // still point at it.
    if (!m_record) {
        m_record = std::make_unique<EventEpoll>();
    }
    // The record is kept across descriptors: events fetched for a forgotten descriptor
    // reach the handler with whatever descriptor the record holds by then.
    m_record->callback = &handler;
    m_record->fd = fd;
    m_loop = &loop;
    m_loopLifetime = loop.lifetime();
    m_ownership = ownership;
    m_readInterest = true;
    // A negative descriptor or a refused add leaves the registration unregistered and returns
    // false, but the descriptor stays in the record.
    m_registered = fd >= 0 && loop.eventAddFd(*m_record, true, writeInterest, false);
    return m_registered;
}

void FdRegistration::reset()
{
    if (!m_record) {
        return;
    }
    // A dead loop's epoll set is already closed, so it is not touched; an owned descriptor is
    // still closed below.
    if (m_registered && loopAlive()) {
        m_loop->eventsRemoveFd(*m_record);
    }
    m_registered = false;
    if (m_ownership == Ownership::Owned && m_record->fd >= 0) {
        ::close(m_record->fd);
    }
    // The record stays allocated with fd -1, so fd() reports -1 and pending entries still point at
    // live memory.
    m_record->fd = -1;
}

void FdRegistration::forget()
{
    // No epoll_ctl and no close: the owner has already closed the descriptor, and the kernel
    // dropped it from the set.
    m_registered = false;
    if (m_record) {
        m_record->fd = -1;
    }
}

bool FdRegistration::setWriteInterest(bool writeInterest)
{
    return setInterest(m_readInterest, writeInterest);
}

bool FdRegistration::setInterest(bool readInterest, bool writeInterest)
{
    // Unregistered, forgotten or dead-loop registrations return false without calling the loop.
    if (!m_registered || !loopAlive()) {
        return false;
    }
    if (!m_loop->eventModifyFd(*m_record, readInterest, writeInterest, false)) {
        return false;
    }
    // Only read interest is stored; setWriteInterest passes it back, so a later write change keeps
    // it.
    m_readInterest = readInterest;
    return true;
}

bool FdRegistration::loopAlive() const
{
    // The loop pointer is null when default-constructed or moved from.
    return m_loop != nullptr && !m_loopLifetime.expired();
}
