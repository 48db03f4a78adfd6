#pragma once

// Time for the fuzz targets, under the input's control. Nothing that the code under test
// waits for expires on its own; an input says when time passes, and by how much:
//
// - The process's 1 s and 1 ms tick sources (what the MQTT client, the daemons and the
//   services register with) are the harness's own. They are set up on the default loop,
//   so that their interval is what the code expects, and then stopped: they tick only
//   when advance() lets time pass, with the count of the time that passed.
// - One-shot time-outs (request answers, validation waits, daily checks, save delays...)
//   keep their own timer descriptors on the default loop. advance() finds them by their
//   descriptors, moves each closer by the time that passes, and fires those that fall
//   due, earliest first, through the loop's own dispatch.
//
// Time is measured from the arming of a time-out, so a time-out armed while an input runs
// stays where it was armed however long the input has run; the few microseconds that
// really pass in between are far below the millisecond steps of every time-out.

#include "liboxio/runtime/epoll.h"
#include "liboxio/runtime/timer_fd.h"

#include <dirent.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <poll.h>
#include <sys/timerfd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace oxfuzz {

class FuzzClock {
public:
    // The largest tick count handed over at once, as the descriptor read would allow.
    static constexpr uint64_t MAX_COUNT = 1u << 29;

    // Installs the tick sources as the process defaults. Call once, before anything asks
    // for them.
    FuzzClock()
    {
        Epoll* loop = Epoll::getDefaultHandle();
        if (!m_seconds.setup(TimerFd::createInterval(1, 0), loop) ||
            !m_milliseconds.setup(TimerFd::createInterval(0, 1), loop)) {
            std::abort();
        }
        stop(m_seconds);
        stop(m_milliseconds);
        TimerFd::setDefaultLowPrecTimer(m_seconds);
        TimerFd::setDefaultHighPrecTimer(m_milliseconds);
    }
    FuzzClock(const FuzzClock&) = delete;
    FuzzClock& operator=(const FuzzClock&) = delete;

    // Lets `ms` milliseconds pass.
    void advance(uint64_t ms) { run(ms, false); }

    // Lets time pass up to the earliest armed time-out, and fires it; nothing when none
    // is armed.
    void advanceToNextTimeout() { run(0, true); }

    // Lets as much time pass as the input says: a few milliseconds, whole seconds, or up
    // to the next time-out.
    void advance(FuzzedDataProvider& in)
    {
        switch (in.ConsumeIntegralInRange<int>(0, 3)) {
        case 0:
            advance(in.ConsumeIntegralInRange<uint64_t>(1, 999));
            break;
        case 1:
            advance(1000u * in.ConsumeIntegralInRange<uint64_t>(1, 120));
            break;
        default:
            advanceToNextTimeout();
            break;
        }
    }

    // Time since the last restart(), in ms.
    uint64_t now() const { return m_now; }

    // Starts the time of a new input at 0, so that its ticks fall where they fell the
    // first time it ran.
    void restart() { m_now = 0; }

private:
    struct Armed {
        int fd;
        uint64_t remaining; // ms
    };

    static void stop(TimerFd& timer)
    {
        itimerspec off{};
        timerfd_settime(timer.fd(), 0, &off, nullptr);
    }

    static uint64_t toMs(const timespec& t)
    {
        return static_cast<uint64_t>(t.tv_sec) * 1000u + static_cast<uint64_t>(t.tv_nsec + 999999) / 1000000u;
    }

    static void setRemaining(int fd, uint64_t ms)
    {
        itimerspec spec{};
        if (ms == 0) {
            spec.it_value.tv_nsec = 1; // due now
        } else {
            spec.it_value.tv_sec = static_cast<time_t>(ms / 1000u);
            spec.it_value.tv_nsec = static_cast<long>(ms % 1000u) * 1000000L;
        }
        timerfd_settime(fd, 0, &spec, nullptr);
    }

    static void waitReadable(int fd)
    {
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, 1000);
    }

    // Every armed timer descriptor of the process but the tick sources.
    std::vector<Armed> armedTimeouts() const
    {
        std::vector<Armed> armed;
        DIR* dir = opendir("/proc/self/fd");
        if (dir == nullptr) {
            return armed;
        }
        while (dirent* entry = readdir(dir)) {
            char* end = nullptr;
            const long fd = std::strtol(entry->d_name, &end, 10);
            if (end == entry->d_name || *end != '\0' || fd == dirfd(dir) || fd == m_seconds.fd() ||
                fd == m_milliseconds.fd()) {
                continue;
            }
            itimerspec spec{};
            if (timerfd_gettime(static_cast<int>(fd), &spec) != 0) {
                continue; // not a timer
            }
            if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) {
                continue; // disarmed, or due and not yet read
            }
            armed.push_back({static_cast<int>(fd), toMs(spec.it_value)});
        }
        closedir(dir);
        // Earliest first; descriptors in creation order among equals.
        std::sort(armed.begin(), armed.end(),
            [](const Armed& a, const Armed& b) { return a.remaining != b.remaining ? a.remaining < b.remaining : a.fd < b.fd; });
        return armed;
    }

    // Runs what is due on the default loop.
    static void dispatch(const std::vector<int>& due)
    {
        for (int fd : due) {
            waitReadable(fd);
        }
        Epoll* loop = Epoll::getDefaultHandle();
        if (loop->pushWork([loop] { loop->stopLoop(); })) {
            loop->run();
        }
    }

    void run(uint64_t budget, bool toNextTimeout)
    {
        // Each round moves time to the next expiry of a time-out, so that what one firing
        // arms or cancels counts for the next; the tick sources get the ticks of the time
        // that passed as one count, as after a late wake-up.
        for (int round = 0; round < 64; ++round) {
            std::vector<Armed> armed = armedTimeouts();
            if (toNextTimeout) {
                if (armed.empty()) {
                    return;
                }
                budget = armed.front().remaining;
                toNextTimeout = false;
            }
            uint64_t step = budget;
            if (!armed.empty()) {
                step = std::min(step, armed.front().remaining);
            }
            std::vector<int> due;
            for (const Armed& timer : armed) {
                setRemaining(timer.fd, timer.remaining - step);
                if (timer.remaining == step) {
                    due.push_back(timer.fd);
                }
            }
            const uint64_t seconds = (m_now + step) / 1000u - m_now / 1000u;
            m_now += step;
            budget -= step;
            if (step > 0) {
                m_milliseconds.dispatch(static_cast<unsigned int>(std::min<uint64_t>(step, MAX_COUNT)));
            }
            if (seconds > 0) {
                m_seconds.dispatch(static_cast<unsigned int>(std::min<uint64_t>(seconds, MAX_COUNT)));
            }
            if (!due.empty()) {
                dispatch(due);
            }
            if (budget == 0 && due.empty()) {
                return;
            }
        }
    }

    TimerFd m_seconds;
    TimerFd m_milliseconds;
    uint64_t m_now = 0;
};

} // namespace oxfuzz
