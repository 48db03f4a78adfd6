#pragma once

#include "liboxio/runtime/event_epoll.h"
#include "liboxio/runtime/timeout.h"

#include <memory>
#include <sdbus-c++/IConnection.h>

class Epoll;

// A D-Bus connection served by one of our loops: its descriptor is a loop registration
// and its time-outs are one-shot loop time-outs, so its callbacks (method handlers of
// objects, signal handlers of proxies) run on the loop's thread.
class SdbusConnection : public EventEpollCallback {
public:
    // Takes the connection; `loop` null means the default loop. Registers at once.
    SdbusConnection(std::unique_ptr<sdbus::IConnection> connection, Epoll* loop);
    virtual ~SdbusConnection();
    SdbusConnection(const SdbusConnection&) = delete;
    SdbusConnection& operator=(const SdbusConnection&) = delete;

    sdbus::IConnection& connection() { return *m_connection; }
    // Processes what is pending, then follows the connection's poll data; false when the
    // loop registration cannot be updated.
    bool process();

    int handleFdEvent(int fd, bool readable, bool writable, bool error, bool hangup) override;

    int fd() const { return m_registration.fd; }

private:
    bool updateRegistration();

    std::unique_ptr<TimeoutCb> m_timeout;
    std::unique_ptr<sdbus::IConnection> m_connection;
    EventEpoll m_registration;
    short m_events = 0;
    bool m_registered = false;
};
