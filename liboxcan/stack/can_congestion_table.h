#pragma once

#include <cstdint>

// Own frames between the moment the kernel scheduled them for transmission and the moment
// the socket confirms them on the bus, to spot a congested bus.
class CanCongestionTable {
public:
    static constexpr unsigned int SLOTS = 10;
    // Transmit delays above this many milliseconds count as congestion.
    static constexpr int64_t CONGESTION_LIMIT_MS = 50;

    struct Slot {
        uint32_t crc = 0;
        int64_t seconds = 0;
        int32_t nanoseconds = 0;
        bool isFree() const { return seconds == 0 && nanoseconds == 0; }
    };

    // Stores a scheduled frame in the first free slot; false when all are taken.
    bool scheduled(uint32_t crc, int64_t seconds, int32_t nanoseconds);
    // Frees the slot of a confirmed frame and returns its transmit delay in milliseconds,
    // or -1 when no slot holds that frame.
    int64_t confirmed(uint32_t crc, int64_t seconds, int32_t nanoseconds);
    // Frees the slot of a frame confirmed without a time stamp, so that it does not hold the
    // slot for good; false when no slot holds that frame.
    bool released(uint32_t crc);
    void clear();
    unsigned int usedSlots() const;

    static int64_t delayMs(const Slot& from, int64_t seconds, int32_t nanoseconds);
    static bool isCongested(int64_t delayMs) { return delayMs > CONGESTION_LIMIT_MS; }

private:
    Slot m_slots[SLOTS];
};
