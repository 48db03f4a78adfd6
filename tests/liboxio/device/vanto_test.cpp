/*
 * Tests two readers of device tables. VantoInfo reads a device count and a record stride, followed
 * by per-device records. Each getter checks the index, and that the needed fields lie inside the
 * buffer, before it writes any output. VantoName reads a 16-bit count followed by length-prefixed
 * names and is walked with VantoNameIt. An iterator's position is a byte offset; the end iterator
 * sits at the buffer size with index 0xFFFF.
 */
#include "liboxio/device/vanto_info.h"
#include "liboxio/device/vanto_name.h"

#include "exact_buffer.h"
#include "support/firmware_builder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using oxtest::ExactBuffer;
namespace fw = oxtest::fw;

TEST(VantoInfo, RecordsAndNullOutputs)
{
    // The record fields, as the expectations show, are: processor, minor, major, connection
    // status, type byte and type word. 12 is the stride.
    ExactBuffer buf(fw::vantoInfo({{0x1234, 52, 1, 1, 7, 0x0107}, {0x0042, 3, 2, 2, 9, 0xBEEF}}, 12));
    VantoInfo info(buf.ptr(), buf.size());
    EXPECT_EQ(info.getNumberOfVantoDevices(), 2);
    EXPECT_EQ(info.getInfoStructSize(), 12);

    ProcessorType processor{};
    unsigned short major = 0;
    unsigned short minor = 0;
    unsigned char typeByte = 0;
    unsigned short typeWord = 0;
    VantoConStatus status{};
    ASSERT_TRUE(info.getProcessorType(1, &processor));
    ASSERT_TRUE(info.getVersion(0, &major, &minor));
    ASSERT_TRUE(info.getDevType(1, &typeByte, &typeWord));
    ASSERT_TRUE(info.getVantoConStatus(1, &status));
    EXPECT_EQ(static_cast<uint16_t>(processor), 0x42);
    EXPECT_EQ(major, 1);
    EXPECT_EQ(minor, 52);
    EXPECT_EQ(typeByte, 9);
    EXPECT_EQ(typeWord, 0xBEEF);
    EXPECT_EQ(static_cast<uint8_t>(status), 2);

    // Null output pointers are skipped; the other fields are still written and the call succeeds.
    EXPECT_TRUE(info.getVersion(1, nullptr, &minor));
    EXPECT_EQ(minor, 3);
    EXPECT_TRUE(info.getDevType(0, nullptr, nullptr));
    // Record 0 has status 1, which allows an update; record 1 has status 2, which does not.
    EXPECT_TRUE(info.getFwUpdatePossible(0));
    EXPECT_FALSE(info.getFwUpdatePossible(1));
}

TEST(VantoInfo, UpdatePossibleByStatus)
{
    // Of these statuses, only 0 and 2 refuse an update.
    const std::pair<uint8_t, bool> cases[] = {{0, false}, {1, true}, {2, false}, {3, true}, {255, true}};
    for (auto [status, possible] : cases) {
        ExactBuffer buf(fw::vantoInfo({{1, 0, 1, status, 0, 0}}));
        EXPECT_EQ(VantoInfo(buf.ptr(), buf.size()).getFwUpdatePossible(0), possible) << int(status);
    }
}

TEST(VantoInfo, IndexRangeAndTruncatedTables)
{
    std::string table = fw::vantoInfo({{1, 2, 3, 1, 4, 5}, {6, 7, 8, 1, 9, 10}});
    struct Case {
        std::string bytes;
        unsigned index;
        bool inRange;
    } cases[] = {
        {table, 0, true},
        {table, 1, true},
        {table, 2, false},                          // index equal to the number of devices
        {table.substr(0, table.size() - 1), 0, false}, // one byte short of all records
        {fw::vantoInfo({}, 10), 0, false},         // no devices
        {table.substr(0, 3), 0, false},
        {fw::vantoInfo({{1, 2, 3, 1, 4, 5}}, 10, 3), 0, false}, // count larger than the records
    };
    // For an index out of range or a truncated table, the getters return false and leave the
    // outputs at their 0xAA and 0xAAAA markers.
    for (Case& c : cases) {
        ExactBuffer buf(c.bytes);
        VantoInfo info(buf.ptr(), buf.size());
        EXPECT_EQ(info.checkIndexRange(c.index), c.inRange) << c.bytes.size() << " " << c.index;
        unsigned short major = 0xAAAA;
        unsigned char typeByte = 0xAA;
        EXPECT_EQ(info.getVersion(c.index, &major, nullptr), c.inRange);
        EXPECT_EQ(info.getDevType(c.index, &typeByte, nullptr), c.inRange);
        if (!c.inRange) {
            EXPECT_EQ(major, 0xAAAA);
            EXPECT_EQ(typeByte, 0xAA);
        }
    }
    // A null buffer reads as zero devices with a stride of 0.
    VantoInfo none(nullptr, 100);
    EXPECT_EQ(none.getNumberOfVantoDevices(), 0);
    EXPECT_EQ(none.getInfoStructSize(), 0);
    EXPECT_FALSE(none.checkIndexRange(0));
}

// A stride smaller than the record fields: fields of the last record that would lie
// beyond the buffer are not read.
TEST(VantoInfo, NarrowStrideStaysWithinTheBuffer)
{
    // With a stride of 4 and one record, only the processor field is read. The version, status and
    // type getters refuse, and so does getFwUpdatePossible, which depends on the status.
    ExactBuffer buf(fw::vantoInfo({{0x1111, 0x2222, 0x3333, 1, 0, 0}}, 4));
    VantoInfo info(buf.ptr(), buf.size());
    ASSERT_TRUE(info.checkIndexRange(0));
    ProcessorType processor{};
    EXPECT_TRUE(info.getProcessorType(0, &processor));
    EXPECT_EQ(static_cast<uint16_t>(processor), 0x1111);
    unsigned short major = 0;
    unsigned short minor = 0;
    EXPECT_FALSE(info.getVersion(0, &major, &minor));
    EXPECT_FALSE(info.getVantoConStatus(0, nullptr));
    EXPECT_FALSE(info.getDevType(0, nullptr, nullptr));
    EXPECT_FALSE(info.getFwUpdatePossible(0));
}

namespace {

std::vector<std::string> namesOf(const VantoName& list)
{
    std::vector<std::string> names;
    for (const VantoNameIt& it : list) {
        if (it.getVantoName() == nullptr) {
            names.push_back("<none>");
        } else {
            names.emplace_back(it.getVantoName(), it.getSize());
        }
    }
    return names;
}

} // namespace

TEST(VantoName, Iteration)
{
    using Names = std::vector<std::string>;
    struct Case {
        std::string bytes;
        Names expected;
    } cases[] = {
        {fw::vantoNames({"VKM", "SOLVA 4", "DKW"}), {"VKM", "SOLVA 4", "DKW"}},
        {fw::vantoNames({"VKM", "", "DKW"}), {"VKM", ""}},          // a length of 0 ends after it
        {fw::vantoNames({"VKM", "WRD"}, 5), {"VKM", "WRD"}},         // count beyond the records
        {fw::vantoNames({"VKM", "WRD", "LNQ"}, 2), {"VKM", "WRD"}}, // count below the records
        {fw::vantoNames({"VKM"}, 0), {}},
        {fw::vantoNames({}), {}},
        {fw::le16(1), {}},
        {fw::vantoNames({"VKM"}).substr(0, 6), {"<none>"}},     // name cut short
        {fw::vantoNames({"VKM"}, 2) + "\x05", {"VKM", "<none>"}}, // length cut short
    };
    // A name or length cut short still yields one step with a null name, and the walk ends after
    // it.
    for (Case& c : cases) {
        ExactBuffer buf(c.bytes);
        VantoName list(buf.ptr(), buf.size());
        EXPECT_EQ(namesOf(list), c.expected) << c.bytes.size();
    }
}

TEST(VantoName, IteratorsAndIndexAccess)
{
    ExactBuffer buf(fw::vantoNames({"VKM", "SOLVA 4", "DKW"}));
    VantoName list(buf.ptr(), buf.size());
    EXPECT_EQ(list.getNumberOfNames(), 3);
    EXPECT_EQ(list.getBufSize(), buf.size());
    EXPECT_EQ(list.getBufPtr(), buf.ptr());

    // begin sits at byte 2, right after the 16-bit count, with index 0; the post-increment returns
    // the old position.
    VantoNameIt it = list.begin();
    EXPECT_EQ(it.getPosition(), 2u);
    EXPECT_EQ(it.getIndex(), 0);
    VantoNameIt before = it++;
    EXPECT_EQ(before, list.begin());
    EXPECT_EQ(std::string((*it).getVantoName(), it.getSize()), "SOLVA 4");
    EXPECT_EQ(it.getIndex(), 1);
    EXPECT_EQ(it, list.getVantoName(1));
    EXPECT_EQ(std::string(list.getVantoName(2).getVantoName(), 3), "DKW");
    // Index access past the last name gives end.
    EXPECT_EQ(list.getVantoName(3), list.end());

    VantoNameIt end = list.end();
    EXPECT_EQ(end.getPosition(), buf.size());
    // end has no name and size 0, and incrementing it leaves it at end.
    EXPECT_EQ(end.getIndex(), 0xFFFF);
    EXPECT_EQ(end.getVantoName(), nullptr);
    EXPECT_EQ(end.getSize(), 0u);
    ++end;
    EXPECT_EQ(end, list.end());
    // The index does not take part in the comparison.
    EXPECT_EQ(VantoNameIt(list, 2, 7), list.begin());
    // Iterators of another list differ.
    ExactBuffer other(fw::vantoNames({"VKM", "SOLVA 4", "DKW"}));
    EXPECT_NE(VantoName(other.ptr(), other.size()).begin(), list.begin());

    // An empty list starts at end and reports no names.
    VantoName empty(nullptr, 0);
    EXPECT_EQ(empty.getNumberOfNames(), 0);
    EXPECT_EQ(empty.begin(), empty.end());
}
