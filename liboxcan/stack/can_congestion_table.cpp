/*
 * Tracks up to ten own frames by CRC together with the time the kernel scheduled them. confirmed
 * matches a later confirmation time to a slot, frees the slot and returns the delay, while
 * released and clear free slots without measuring. A slot is free whenever both time fields are
 * zero, so no separate used flag exists.
 */
#include "liboxcan/stack/can_congestion_table.h"

bool CanCongestionTable::scheduled(uint32_t crc, int64_t seconds, int32_t nanoseconds)
{
    if (seconds == 0 && nanoseconds == 0) {
        return false; // zero marks a free slot
    }
    for (Slot& slot : m_slots) {
        if (slot.isFree()) {
            slot = Slot{crc, seconds, nanoseconds};
            return true;
        }
    }
    return false;
}

int64_t CanCongestionTable::confirmed(uint32_t crc, int64_t seconds, int32_t nanoseconds)
{
    for (Slot& slot : m_slots) {
        // The first matching slot in array order wins, which is not necessarily the older frame
        // when two frames share a CRC.
        if (!slot.isFree() && slot.crc == crc) {
            int64_t delay = delayMs(slot, seconds, nanoseconds);
            slot = Slot{};
            return delay;
        }
    }
    return -1;
}

bool CanCongestionTable::released(uint32_t crc)
{
    for (Slot& slot : m_slots) {
        if (!slot.isFree() && slot.crc == crc) {
            slot = Slot{};
            return true;
        }
    }
    return false;
}

void CanCongestionTable::clear()
{
    for (Slot& slot : m_slots) {
        slot = Slot{};
    }
}

unsigned int CanCongestionTable::usedSlots() const
{
    unsigned int used = 0;
    for (const Slot& slot : m_slots) {
        used += slot.isFree() ? 0 : 1;
    }
    return used;
}

int64_t CanCongestionTable::delayMs(const Slot& from, int64_t seconds, int32_t nanoseconds)
{
    int64_t sec = seconds - from.seconds;
    int64_t nsec = static_cast<int64_t>(nanoseconds) - from.nanoseconds;
    // Borrows a second when the nanoseconds go negative: from 5 s 900000000 ns to 6 s 100000000 ns
    // gives 1 s and -800000000 ns, then 0 s and 200000000 ns, so 200 ms.
    if (nsec < 0) {
        sec -= 1;
        nsec += 1000000000;
    }
    return sec * 1000 + nsec / 1000000;
}
