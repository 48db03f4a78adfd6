#pragma once

#include "liboxcan/stack/can_msg.h"
#include "liboxcan/stack/can_service.h"

#include <ctime>
#include <functional>

// The network time: node 1 broadcasts the local wall-clock time once a minute while the
// system time is valid; every received time frame is reported to the outside.
//
// Time frame 0x100, length 6: bytes 0-3 milliseconds since local midnight (bit 31 set while
// daylight-saving time is in force), bytes 4-5 days since 1 January 1984.
class CanTime : public CanService {
public:
    static constexpr uint32_t FUNCTION_CODE = 0x100;
    static constexpr unsigned int PERIOD_S = 60;
    static constexpr unsigned int TIME_MASTER_NODE = 1;
    static constexpr uint32_t DST_FLAG = 0x80000000u;
    // 1 January 1984, 00:00 UTC, in seconds since 1970.
    static constexpr time_t EPOCH_1984 = 441763200;

    using WallClock = std::function<time_t()>;

    explicit CanTime(CanInterface& canInterface);

    void handleRecvCanMsg(can_msg* msg) override;
    void time_lowResTick() override;

    void setSystemTimeValid(bool valid) { m_systemTimeValid = valid; }
    bool systemTimeValid() const { return m_systemTimeValid; }
    // Where the current wall-clock time comes from (time(2) by default).
    void setWallClock(WallClock clock);

    void log_timeBroadcast(can_msg& msg, tm& time);

    // The time frame for a local time.
    static can_msg buildTimeFrame(const tm& localTime);
    // Days from 1 January 1984 to the given calendar date (month 1-12).
    static long daysSince1984(int year, int month, int day);

private:
    unsigned int m_period = PERIOD_S;
    unsigned int m_masterNode = TIME_MASTER_NODE;
    unsigned int m_countdown = PERIOD_S;
    bool m_systemTimeValid = false;
    WallClock m_wallClock;
};
