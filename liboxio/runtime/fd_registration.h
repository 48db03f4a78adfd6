#pragma once

#include "liboxio/runtime/event_epoll.h"

#include <memory>

class Epoll;

// "This descriptor is registered on that loop with this handler", as a value.
//
// The rule every descriptor owner of the loop follows, and which this type carries out:
// - A descriptor leaves the loop's epoll set before it is closed. Leaving through the loop
//   (never by a bare epoll_ctl) also takes it out of the batch the loop is dispatching, so
//   no handler is called for it afterwards, not even later in the same batch.
// - The record the kernel points at stays at one address while the descriptor is in the
//   set; here it lives on the heap, so the registration itself can be moved.
// - A descriptor someone else closed behind the loop's back (a library that owns its
//   socket) is already out of the epoll set: forget() drops it without a call to the loop.
//   Events of that descriptor already fetched in the current batch still reach the handler,
//   with the descriptor -1, so it can notice the loss and reconnect.
// - The loop may go first: once it is destroyed or reset, releasing a registration only
//   closes what it owns.
//
// Registrations belong to the loop's thread, like the loop's handlers.
class FdRegistration {
public:
    // Whether releasing the registration also closes the descriptor.
    enum class Ownership { Borrowed, Owned };

    FdRegistration() = default;
    FdRegistration(Epoll& loop, int fd, EventEpollCallback& handler, Ownership ownership, bool writeInterest = false);
    ~FdRegistration();
    FdRegistration(FdRegistration&& other) noexcept;
    FdRegistration& operator=(FdRegistration&& other) noexcept;
    FdRegistration(const FdRegistration&) = delete;
    FdRegistration& operator=(const FdRegistration&) = delete;

    // Releases what is held, then registers `fd` for reading (and writing when asked).
    // The descriptor is held even when the loop refuses it (false): an owned one is closed
    // on the next release, and fd() keeps reporting it meanwhile.
    bool reset(Epoll& loop, int fd, EventEpollCallback& handler, Ownership ownership, bool writeInterest = false);
    // Deregisters and, when owned, closes the descriptor.
    void reset();
    // The descriptor was closed by its owner elsewhere (see above).
    void forget();
    // Changes the interest in writability, keeping that in readability; false when nothing
    // is registered or the loop refused the change.
    bool setWriteInterest(bool writeInterest);
    // Changes both interests. Errors and hang-ups are reported whatever is asked.
    bool setInterest(bool readInterest, bool writeInterest);

    int fd() const { return m_record ? m_record->fd : -1; }
    bool registered() const { return m_registered; }
    bool readInterest() const { return m_readInterest; }

private:
    bool loopAlive() const;

    std::unique_ptr<EventEpoll> m_record;
    Epoll* m_loop = nullptr;
    std::weak_ptr<const void> m_loopLifetime;
    Ownership m_ownership = Ownership::Borrowed;
    bool m_registered = false;
    // Every registration starts out reading.
    bool m_readInterest = true;
};
