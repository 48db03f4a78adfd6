/*
 * Sends and receives the network time frame. A low-resolution tick counts down the period. When it
 * ends, a node whose number is the master node broadcasts the wall-clock time, and only while the
 * system time is marked valid. Received frames are turned into seconds since 1970 and published
 * through the interface's IPC. The wall-clock source can be replaced, and an empty replacement is
 * ignored.
 */
#include "liboxcan/stack/can_time.h"

#include "liboxcan/stack/can_interface.h"

namespace {
// Days since 1970-01-01 of a proleptic Gregorian date (month 1-12).
long daysFromCivil(long year, long month, long day)
{
    // Counting the year from March puts the leap day at the year's end. The 400-year eras keep the
    // division exact for negative years.
    year -= month <= 2 ? 1 : 0;
    long era = (year >= 0 ? year : year - 399) / 400;
    long yoe = year - era * 400;
    long doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // Example: 1984-01-01 gives 5113, which is 14 years of 365 days plus the leap days of 1972,
    // 1976 and 1980.
    return era * 146097 + doe - 719468;
}
} // namespace

CanTime::CanTime(CanInterface& canInterface)
    : CanService(canInterface), m_wallClock([] { return time(nullptr); })
{
}

void CanTime::setWallClock(WallClock clock)
{
    // An empty function is ignored, so m_wallClock can always be called.
    if (clock) {
        m_wallClock = std::move(clock);
    }
}

long CanTime::daysSince1984(int year, int month, int day)
{
    // Example: 1984-03-01 gives 60, that is 31 days of January plus 29 of the leap-year February.
    return daysFromCivil(year, month, day) - daysFromCivil(1984, 1, 1);
}

can_msg CanTime::buildTimeFrame(const tm& localTime)
{
    // Example: 13:45:30 gives 49530 s, which is 49,530,000 ms. That fits well below bit 31, so the
    // DST flag cannot collide with the count.
    uint32_t ms = static_cast<uint32_t>(localTime.tm_hour * 3600 + localTime.tm_min * 60 + localTime.tm_sec) * 1000u;
    if (localTime.tm_isdst > 0) {
        ms |= DST_FLAG;
    }
    long days = daysSince1984(localTime.tm_year + 1900, localTime.tm_mon + 1, localTime.tm_mday);
    // Only the low 16 bits of the day count travel, so a date past the 16-bit range wraps around.
    return can_msg(6, FUNCTION_CODE, ms, static_cast<uint32_t>(days) & 0xFFFFu);
}

void CanTime::time_lowResTick()
{
    // The countdown starts at the period, so the first broadcast comes one full period after
    // construction.
    if (m_countdown > 0) {
        --m_countdown;
    }
    if (m_countdown != 0) {
        return;
    }
    // Nodes that are not the master, and a master whose system time is not valid, stay silent. The
    // countdown still reloads, so they are checked again one period later.
    if (m_systemTimeValid && m_canInterface.getCanSettings().nodeNumber == m_masterNode) {
        time_t now = m_wallClock();
        tm local{};
        // If localtime_r fails, no frame is sent for this period.
        if (localtime_r(&now, &local) != nullptr) {
            can_msg msg = buildTimeFrame(local);
            m_canInterface.sendCanMsg(&msg);
            log_timeBroadcast(msg, local);
        }
    }
    m_countdown = m_period;
}

void CanTime::handleRecvCanMsg(can_msg* msg)
{
    if (msg == nullptr) {
        return;
    }
    // The DST flag is stripped before the milliseconds are used. Example: data_a 0x80000000 plus
    // 3,600,500 gives ms 3,600,500 with dst true.
    uint32_t ms = msg->data_a & ~DST_FLAG;
    bool dst = (msg->data_a & DST_FLAG) != 0;
    unsigned int days = msg->data_b & 0xFFFFu;

    // The frame's wall-clock figures are taken as UTC. The 16-bit day count reaches into
    // 2163, past what a 32-bit time_t (and timegm on it) holds, so the seconds are counted
    // in 64 bits.
    const uint32_t secondsOfDay = ms / 1000;
    // Example: days 1 and ms 3,600,500 give 441763200 + 86400 + 3600 = 441853200 s, and the
    // remaining 500 ms become 500000 µs.
    const int64_t seconds = static_cast<int64_t>(EPOCH_1984) + static_cast<int64_t>(days) * 86400 + secondsOfDay;
    m_canInterface.ipc()->publishCanTime(CanTimestamp(seconds, static_cast<int64_t>(ms % 1000) * 1000, dst));
    // Only hour and minute are filled in, and they are used only by the log line.
    tm decoded{};
    decoded.tm_hour = static_cast<int>(secondsOfDay / 3600 % 24);
    decoded.tm_min = static_cast<int>(secondsOfDay / 60 % 60);
    log_timeBroadcast(*msg, decoded);
}

void CanTime::log_timeBroadcast(can_msg& msg, tm& time)
{
    if (logsFrames()) {
        *m_logStream << msg;
    }
    if (logsDecoded()) {
        // The stream's format flags are saved and restored, so the std::dec used here does not
        // change how later output to the shared stream is formatted.
        std::ios_base::fmtflags flags = m_logStream->flags();
        *m_logStream << " time sync package " << std::dec << time.tm_hour << ":" << time.tm_min;
        m_logStream->flags(flags);
    }
}
