/*
 * Runs an io_uring ring whose completions are announced on a nonblocking eventfd, and that eventfd
 * is registered with an event loop, so completions are dispatched from the loop's readiness
 * callback. setup creates the eventfd, initialises the ring, binds the eventfd to it and registers
 * it with the loop. prepRead queues reads, and submit hands them to the kernel. When the eventfd
 * turns readable, handleEventFd reads its counter, walks the ready completions and passes each one
 * to the callback stored in its EventIoUring. The process-wide default ring is the first ring
 * constructed while none exists.
 */
#include "liboxio/runtime/io_uring.h"

#include "liboxio/runtime/epoll.h"

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <liburing.h>
#include <sys/eventfd.h>
#include <unistd.h>

// Set by the constructor of a ring while it is null, and reset by that ring's destructor. After
// the reset, the next ring constructed, or the one getDefaultHandle creates, takes its place.
IoUring* IoUring::defaultHandle = nullptr;

IoUring* IoUringCallback::getIoUringHandle()
{
    // The default is looked up once and then cached. A later change of defaultHandle does not move
    // this callback to another ring.
    if (m_ring == nullptr) {
        m_ring = IoUring::getDefaultHandle();
    }
    return m_ring;
}

// The io_uring structure is only allocated here. It stays uninitialised until setup succeeds, and
// m_ringInitialised guards every use of it.
IoUring::IoUring() : m_ring(std::make_unique<io_uring>())
{
    if (defaultHandle == nullptr) {
        defaultHandle = this;
    }
}

IoUring::~IoUring()
{
    // The registration only borrows the eventfd. It is dropped first so the loop stops watching
    // the descriptor, and the descriptor itself is closed right after.
    m_registration.reset();
    if (m_eventFd >= 0) {
        close(m_eventFd);
        m_eventFd = -1;
    }
    if (m_ringInitialised) {
        io_uring_queue_exit(m_ring.get());
        m_ringInitialised = false;
    }
    if (defaultHandle == this) {
        defaultHandle = nullptr;
    }
}

IoUring* IoUring::getDefaultHandle()
{
    if (defaultHandle == nullptr) {
        // Never freed: the default ring lives as long as the process.
        IoUring* ring = new IoUring();
        // The constructor has already made this ring the default. If setup fails, the ring is
        // still returned; initialised() tells the two cases apart, and prepRead and submit then
        // return -1.
        ring->setup(8, nullptr);
    }
    return defaultHandle;
}

bool IoUring::setup(unsigned int entries, Epoll* loop)
{
    // Each step is skipped when it is already done. A call after a partial failure therefore
    // retries only the steps that are missing, for example registering with the loop after the
    // ring itself came up.
    if (m_eventFd < 0) {
        m_eventFd = eventfd(0, EFD_NONBLOCK);
        if (m_eventFd < 0) {
            std::cerr << "IoUring::setup::eventfd error, errno: " << errno << std::endl;
            return false;
        }
    }
    if (!m_ringInitialised) {
        // liburing reports failures as negative error numbers, not through errno.
        int rc = io_uring_queue_init(entries, m_ring.get(), 0);
        if (rc < 0) {
            std::cerr << "IoUring::setup::io_uring_queue_init error, errno: " << -rc << std::endl;
            return false;
        }
        rc = io_uring_register_eventfd(m_ring.get(), m_eventFd);
        if (rc < 0) {
            std::cerr << "IoUring::setup::io_uring_register_eventfd error, errno:" << -rc << std::endl;
            // The ring is torn down again so that m_ringInitialised stays false and the next setup
            // starts it from scratch.
            io_uring_queue_exit(m_ring.get());
            return false;
        }
        m_ringInitialised = true;
    }
    // Once registered, later calls ignore `loop`. The ring stays on the loop it was first
    // registered with.
    if (m_registration.registered()) {
        return true;
    }
    setEpollHandle(loop);
    return m_registration.reset(*getEpollHandle(), m_eventFd, *this, FdRegistration::Ownership::Borrowed);
}

int IoUring::prepRead(EventIoUring& operation, void* buffer, unsigned int length)
{
    if (operation.fd == -1 || buffer == nullptr || !m_ringInitialised) {
        return -1;
    }
    // A null entry means the submission queue is full. Queued entries must be passed on with
    // submit() before more fit.
    io_uring_sqe* sqe = io_uring_get_sqe(m_ring.get());
    if (sqe == nullptr) {
        printf("error io_uring_get_sqe\n");
        fflush(stdout);
        return -1;
    }
    io_uring_prep_read(sqe, operation.fd, buffer, length, 0);
    operation.operation = EventIoUring::OPERATION_READ;
    // The operation's address becomes the completion's user data, which handleUringEvents casts
    // back. Setting `operation` first lets the callback see which kind completed.
    io_uring_sqe_set_data(sqe, &operation);
    return 0;
}

int IoUring::submit()
{
    if (!m_ringInitialised) {
        return -1;
    }
    return io_uring_submit(m_ring.get());
}

int IoUring::handleFdEvent(int, bool, bool, bool, bool)
{
    return handleEventFd();
}

// A read of an eventfd returns its 8-byte counter and resets it to zero. On a short or failed read
// `value` is 0. `failed` stays false only for EAGAIN, which means the counter was already zero.
bool IoUring::readCounter(uint64_t& value, bool& failed)
{
    value = 0;
    failed = false;
    ssize_t n = ::read(m_eventFd, &value, sizeof(value));
    if (n == static_cast<ssize_t>(sizeof(value))) {
        return true;
    }
    value = 0;
    failed = !(n < 0 && errno == EAGAIN);
    return false;
}

int IoUring::handleUringEvents(uint64_t& handled, bool& fatal)
{
    int result = 0;
    unsigned int head = 0;
    unsigned int count = 0;
    io_uring_cqe* cqe = nullptr;
    // Entries are walked from the head without being consumed. The cq_advance call below then
    // releases exactly `count` of them in one step.
    io_uring_for_each_cqe(m_ring.get(), head, cqe)
    {
        ++count;
        auto* operation = static_cast<EventIoUring*>(io_uring_cqe_get_data(cqe));
        if (operation != nullptr && operation->callback != nullptr) {
            result = operation->callback->handleFdEventComplete(operation->fd, operation->operation, cqe->res);
            // The entry that returned -1 was already counted, so it is consumed too, while the
            // later ones stay queued. Completions without an operation or callback are consumed
            // silently.
            if (result == -1) {
                fatal = true;
                break;
            }
        }
    }
    io_uring_cq_advance(m_ring.get(), count);
    handled += count;
    return result;
}

int IoUring::handleEventFd()
{
    bool failed = false;
    // m_lastCount holds the number of completion notifications that arrived since the previous
    // read of the eventfd.
    readCounter(m_lastCount, failed);
    if (failed) {
        printf("IoUring::handleEventFd nothing to read from eventfd\n");
        fflush(stdout);
        return 0;
    }
    io_uring_cqe* cqe = nullptr;
    // A wake-up with an empty completion queue leaves nothing to dispatch.
    if (io_uring_peek_cqe(m_ring.get(), &cqe) != 0 || cqe == nullptr) {
        std::cerr << "Iouring would habe returned\n";
        return 0;
    }
    uint64_t handled = 0;
    bool fatal = false;
    int result = handleUringEvents(handled, fatal);
    if (fatal) {
        return -1;
    }
    // Example: the counter read 3 and 3 or fewer completions were handled, so the wake-up is fully
    // accounted for and the last callback result is returned.
    if (m_lastCount >= handled) {
        return result;
    }
    // More completions were handled than the wake-up counted: the notifications of the
    // extra ones are already pending on the eventfd; take them so they cause no empty
    // wake-up, and handle whatever arrived meanwhile.
    uint64_t counter = 0;
    readCounter(counter, failed);
    if (failed) {
        return 0;
    }
    // Example: 5 were handled and this read gives 2, so everything it announced was already
    // handled. If it gives 7, at least two more completions arrived, and they are dispatched next.
    if (handled >= counter) {
        return 0;
    }
    if (io_uring_peek_cqe(m_ring.get(), &cqe) == 0 && cqe != nullptr) {
        handleUringEvents(handled, fatal);
        if (fatal) {
            return -1;
        }
    }
    // The result of the second pass is dropped; only a fatal one changes the outcome.
    return 0;
}
