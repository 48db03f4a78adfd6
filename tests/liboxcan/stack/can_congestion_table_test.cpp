/*
 * Exercises CanCongestionTable, which holds ten pending frames keyed by CRC. scheduled() stores a
 * send time, and confirmed() returns the elapsed milliseconds and frees the slot, or returns -1
 * for an unknown CRC. released() frees a slot without measuring a delay.
 */
#include "liboxcan/stack/can_congestion_table.h"

#include <gtest/gtest.h>

namespace {

TEST(CanCongestionTable, DelayArithmeticWithBorrow)
{
    // A start at 10 s plus 999 ms makes every later nanosecond value smaller than the start's, so
    // the subtraction has to borrow a second.
    CanCongestionTable::Slot from{0, 10, 999000000};
    // (11 − 10) × 1000 − (999 − 49) = 50 ms, which is still not congested by the threshold checked
    // below.
    EXPECT_EQ(CanCongestionTable::delayMs(from, 11, 49000000), 50);
    EXPECT_EQ(CanCongestionTable::delayMs(from, 11, 50000000), 51);
    // 0.999 ms truncates to 0 rather than rounding up to 1.
    EXPECT_EQ(CanCongestionTable::delayMs(from, 10, 999999999), 0);
    EXPECT_EQ(CanCongestionTable::delayMs(from, 12, 999000000), 2000);
    // 50 ms is the largest delay that does not count as congested; 51 ms does.
    EXPECT_FALSE(CanCongestionTable::isCongested(50));
    EXPECT_TRUE(CanCongestionTable::isCongested(51));
}

TEST(CanCongestionTable, TenSlotsMatchedByCrc)
{
    CanCongestionTable table;
    for (uint32_t crc = 1; crc <= 10; ++crc) {
        EXPECT_TRUE(table.scheduled(crc, 5, 0));
    }
    EXPECT_FALSE(table.scheduled(11, 5, 0)); // full: not stored
    EXPECT_EQ(table.usedSlots(), 10u);
    EXPECT_EQ(table.confirmed(11, 5, 0), -1);
    // The delay is measured from the slot whose CRC matches (4), here 51 ms after its start at 5
    // s.
    EXPECT_EQ(table.confirmed(4, 5, 51000000), 51);
    EXPECT_EQ(table.confirmed(4, 5, 51000000), -1); // its slot was freed
    // The slot freed by CRC 4 is reused, so the table takes a new entry again.
    EXPECT_TRUE(table.scheduled(11, 6, 0));
    EXPECT_EQ(table.confirmed(11, 6, 7000000), 7);
    EXPECT_FALSE(table.scheduled(12, 0, 0)); // a zero time would look free
}

TEST(CanCongestionTable, UnstampedConfirmationFreesItsSlotWithoutADelay)
{
    CanCongestionTable table;
    EXPECT_TRUE(table.scheduled(7, 5, 0));
    EXPECT_TRUE(table.scheduled(8, 5, 0));
    // The first release finds CRC 7 and frees its slot; the repeat and the unknown CRC 9 both
    // report false.
    EXPECT_TRUE(table.released(7));
    EXPECT_FALSE(table.released(7));
    EXPECT_FALSE(table.released(9));
    EXPECT_EQ(table.usedSlots(), 1u);
    // A released frame no longer has a start time, so its later confirmation yields -1, while CRC
    // 8 still measures 60 ms.
    EXPECT_EQ(table.confirmed(7, 5, 60000000), -1);
    EXPECT_EQ(table.confirmed(8, 5, 60000000), 60);
}

} // namespace
