#pragma once

#include "liboxio/runtime/event_epoll.h"
#include "liboxio/runtime/fd_registration.h"

#include <functional>
#include <memory>
#include <string>
#include <sys/inotify.h>

class Epoll;

namespace oxio::internal {

// An inotify instance on an event loop. Always owned through std::shared_ptr (see the
// factory); its event callback may drop the last outside reference while it runs.
class InotifyInternal : public EventEpollCallback {
public:
    using Callback = std::function<void(inotify_event&)>;

    // Empty when the instance could not be set up.
    static std::shared_ptr<InotifyInternal> createInotifyInternal(Callback callback, Epoll& loop);
    virtual ~InotifyInternal();
    InotifyInternal(const InotifyInternal&) = delete;
    InotifyInternal& operator=(const InotifyInternal&) = delete;

    bool setup(Callback callback);
    bool addWatch(const std::string& path, int mask);

    int handleFdEvent(int fd, bool readable, bool writable, bool error, bool hangup) override;
    int readEvents();
    void clear();

    int fd() const { return m_registration.fd(); }

private:
    explicit InotifyInternal(Epoll& loop);

    FdRegistration m_registration;
    std::shared_ptr<Callback> m_callback;
    std::weak_ptr<InotifyInternal> m_self;
};

} // namespace oxio::internal
