/*
 * Owns a nonblocking inotify descriptor, registered for reading on a loop through an owned
 * FdRegistration, and passes each raw event to a callback. Objects are made only by
 * createInotifyInternal, which stores a weak reference to the object itself. readEvents uses that
 * reference to keep the object alive while callbacks run, and stops once the callers' references
 * are gone.
 */
#include "liboxio/runtime/inotify_internal.h"

#include "liboxio/runtime/epoll.h"
#include "liboxio/runtime/log.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <unistd.h>

namespace oxio::internal {

InotifyInternal::InotifyInternal(Epoll& loop) : EventEpollCallback(&loop) {}

std::shared_ptr<InotifyInternal> InotifyInternal::createInotifyInternal(Callback callback, Epoll& loop)
{
    std::shared_ptr<InotifyInternal> inotify(new InotifyInternal(loop));
    // The weak self-reference must be set before any event is read; without it readEvents does
    // nothing.
    inotify->m_self = inotify;
    if (!inotify->setup(std::move(callback))) {
        return {};
    }
    return inotify;
}

InotifyInternal::~InotifyInternal()
{
    clear();
}

bool InotifyInternal::setup(Callback callback)
{
    clear();
    m_callback = std::make_shared<Callback>(std::move(callback));
    int fd = inotify_init1(IN_NONBLOCK);
    if (fd < 0) {
        Log::printOxSystemLog(3, "error in inotify init\n");
        return false;
    }
    // The registration owns the descriptor and closes it on clear() or destruction.
    return m_registration.reset(*getEpollHandle(), fd, *this, FdRegistration::Ownership::Owned);
}

bool InotifyInternal::addWatch(const std::string& path, int mask)
{
    if (m_registration.fd() < 0) {
        return false;
    }
    if (inotify_add_watch(m_registration.fd(), path.c_str(), static_cast<uint32_t>(mask)) < 0) {
        Log::printOxSystemLog(3, "error in inotify add watch (%s)\n", path.c_str());
        return false;
    }
    return true;
}

int InotifyInternal::handleFdEvent(int fd, bool, bool, bool, bool)
{
    // A descriptor other than the registered one, including -1 after release, returns -1, which
    // ends the loop.
    if (fd != m_registration.fd()) {
        return -1;
    }
    return readEvents();
}

int InotifyInternal::readEvents()
{
    // Callbacks may drop every outside reference; this one keeps the object alive, and
    // once it is the only one left nobody wants the events any more.
    std::shared_ptr<InotifyInternal> keepAlive = m_self.lock();
    // More than one owner means someone besides keepAlive still holds the object; reading goes on
    // until read returns 0 or fails, as with EAGAIN once drained.
    while (keepAlive && keepAlive.use_count() > 1) {
        // The alignment allows the buffer to be read as event headers, and 4096 bytes holds at
        // least one event with the longest name.
        alignas(inotify_event) char buffer[4096];
        ssize_t n = ::read(m_registration.fd(), buffer, sizeof(buffer));
        if (n <= 0) {
            break;
        }
        size_t offset = 0;
        while (offset + sizeof(inotify_event) <= static_cast<size_t>(n)) {
            auto* event = reinterpret_cast<inotify_event*>(buffer + offset);
            // Each record is a header followed by len name bytes, and the next header comes right
            // after.
            offset += sizeof(inotify_event) + event->len;
            if (m_callback && *m_callback) {
                std::shared_ptr<Callback> holder = m_callback;
                (*holder)(*event);
            }
            // The callback dropped the last other reference: the remaining events are discarded,
            // and the object is destroyed when keepAlive goes out of scope.
            if (keepAlive.use_count() == 1) {
                return 0;
            }
        }
    }
    return 0;
}

void InotifyInternal::clear()
{
    m_registration.reset();
    // The callback is dropped after the registration is released, so no event arriving after
    // clear() can reach it.
    m_callback.reset();
}

} // namespace oxio::internal
