/*
 * Exercises the object dictionary and three kinds of object it holds: CanRefObject over a fixed
 * block of memory, CanCbObj over read and write callbacks, and WideStringRefObj over a std::string
 * that is exchanged as prefixed UTF-16 text. Each object answers read, write and two size queries.
 * The dictionary files objects under an address built from index and subindex, and a second object
 * for an address already taken leaves the first in place.
 */
#include "liboxcan/stack/can_cb_obj.h"
#include "liboxcan/stack/can_object_dictionary.h"
#include "liboxcan/stack/can_ref_object.h"
#include "liboxcan/stack/wide_string_ref_obj.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

TEST(CanObjectDictionary, AddressIsIndexPlusSubindexTimes65536)
{
    // Index 0x23E2 with subindex 1 gives 0x23E2 + 1 * 65536 = 0x123E2. The bare index 0x23E2 is a
    // different address.
    EXPECT_EQ(CanObjectDictionary::address(0x23E2, 1), 0x123E2u);
}

TEST(CanObjectDictionary, TakenAddressKeepsTheFirstObject)
{
    CanObjectDictionary dictionary;
    uint8_t a = 1;
    uint32_t b = 2;
    dictionary.addObject(0x123E2, std::make_unique<CanRefObject>(&a, 1));
    // The second add to the same address leaves the first object in place, as the size of 1 from
    // the lookup shows.
    dictionary.addObject(0x123E2, std::make_unique<CanRefObject>(&b, 4));
    ASSERT_NE(dictionary.getObject(0x123E2), nullptr);
    EXPECT_EQ(dictionary.getObject(0x123E2)->getObjectMemSize(), 1u);
    EXPECT_EQ(dictionary.getObject(0x23E2), nullptr);
    dictionary.removeObject(0x123E2);
    EXPECT_EQ(dictionary.getObject(0x123E2), nullptr);
    dictionary.removeObject(0x123E2); // absent: nothing happens
}

TEST(CanRefObject, WholeBlockReadsAndBoundedWrites)
{
    uint8_t target = 0x11;
    CanRefObject object(&target, 1);
    unsigned char two[2] = {0x22, 0x33};
    // A write longer than the referenced block is refused as a whole and leaves the target
    // untouched. A write of exactly the block's size is taken.
    EXPECT_EQ(object.write(two, 2), 0u);
    EXPECT_EQ(target, 0x11);
    EXPECT_EQ(object.write(two, 1), 1u);
    EXPECT_EQ(target, 0x22);
    unsigned char out[4] = {};
    EXPECT_EQ(object.read(out, 0), 0u);
    // A read copies the block only when the buffer can hold it: a length of 0 gets nothing, and a
    // length of 4 gets the single byte.
    EXPECT_EQ(object.read(out, 4), 1u);
    EXPECT_EQ(out[0], 0x22);
    EXPECT_EQ(object.getObjectMemSize(), 1u);
    EXPECT_EQ(object.getObjectDataSize(), 1u);

    // A default-built object refers to no memory, so every transfer moves 0 bytes and it reports a
    // size of 0.
    CanRefObject empty;
    EXPECT_EQ(empty.write(two, 0), 0u);
    EXPECT_EQ(empty.read(out, 4), 0u);
    EXPECT_EQ(empty.getObjectMemSize(), 0u);
}

TEST(CanCbObj, CallbacksAnswerSizeQueriesWithANullBuffer)
{
    std::vector<std::pair<bool, unsigned int>> readerCalls;
    // A null data pointer is a size query to a callback. The reader answers 5 as the data size and
    // the writer answers 100 as the memory size. A missing callback makes its direction report 0
    // and move nothing.
    CanCbObj readOnly(
        [&](char* data, unsigned int len) -> unsigned int {
            readerCalls.emplace_back(data == nullptr, len);
            if (data == nullptr) {
                return 5;
            }
            return len >= 5 ? 5u : 0u;
        },
        nullptr);
    EXPECT_EQ(readOnly.getObjectMemSize(), 0u); // missing for downloads
    unsigned char buffer[8];
    EXPECT_EQ(readOnly.write(buffer, 8), 0u);
    EXPECT_EQ(readOnly.getObjectDataSize(), 5u);
    EXPECT_EQ(readOnly.read(buffer, 8), 5u);
    // The reader ran twice: once as (null, 0) for the size query, then with the caller's buffer
    // and a length of 8.
    ASSERT_EQ(readerCalls.size(), 2u);
    EXPECT_EQ(readerCalls[0], std::make_pair(true, 0u));
    EXPECT_EQ(readerCalls[1], std::make_pair(false, 8u));

    std::string received;
    CanCbObj writeOnly(nullptr, [&](char* data, unsigned int len) -> unsigned int {
        if (data == nullptr) {
            return 100;
        }
        received.assign(data, len);
        return len;
    });
    EXPECT_EQ(writeOnly.getObjectMemSize(), 100u);
    EXPECT_EQ(writeOnly.getObjectDataSize(), 0u);
    EXPECT_EQ(writeOnly.read(buffer, 8), 0u);
    unsigned char abc[3] = {'a', 'b', 'c'};
    EXPECT_EQ(writeOnly.write(abc, 3), 3u);
    EXPECT_EQ(received, "abc");
}

TEST(WideStringRefObj, ReadsAsPrefixUtf16AndNul)
{
    std::string text = "Boiler";
    WideStringRefObj object(text, 24);
    Bytes buffer(64, 0xEE);
    // A read gives the two-byte prefix, then each character as a little-endian UTF-16 code unit,
    // then a two-byte NUL: 2 + 6 * 2 + 2 = 16 bytes. The data size of 14 leaves out the prefix.
    ASSERT_EQ(object.read(buffer.data(), buffer.size()), 16u);
    Bytes expected = {0x1F, 0x00, 'B', 0, 'o', 0, 'i', 0, 'l', 0, 'e', 0, 'r', 0, 0, 0};
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 16), expected);
    EXPECT_EQ(object.getObjectDataSize(), 14u);
    EXPECT_EQ(object.getObjectMemSize(), 50u);
}

TEST(WideStringRefObj, ReadCutsToTheBufferAndStillEndsWithNul)
{
    std::string text = "Boiler";
    WideStringRefObj object(text, 24);
    Bytes buffer(8, 0xEE);
    // Eight bytes hold the prefix, two characters and the NUL, so the text is cut after 'o'. A
    // 3-byte buffer cannot hold both prefix and NUL and gets nothing, and a null buffer gets
    // nothing either.
    ASSERT_EQ(object.read(buffer.data(), 8), 8u);
    EXPECT_EQ(buffer, (Bytes{0x1F, 0x00, 'B', 0, 'o', 0, 0, 0}));
    EXPECT_EQ(object.read(buffer.data(), 3), 0u);
    EXPECT_EQ(object.read(nullptr, 8), 0u);

    // maxChars bounds the copy to (maxChars + 2) code units.
    WideStringRefObj narrow(text, 2);
    Bytes out(64, 0xEE);
    // With a limit of 2 the copy holds B, o, i and the NUL: 2 + 4 * 2 = 10 bytes.
    ASSERT_EQ(narrow.read(out.data(), out.size()), 10u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 10), (Bytes{0x1F, 0, 'B', 0, 'o', 0, 'i', 0, 0, 0}));
}

TEST(WideStringRefObj, NonAsciiTextsTravelAsUtf16)
{
    std::string text = "Kessel \xC3\xA4\xE2\x82\xAC\xF0\x9F\x94\xA5"; // "Kessel ä€🔥"
    WideStringRefObj object(text, 24);
    Bytes buffer(64, 0);
    unsigned int n = object.read(buffer.data(), buffer.size());
    // Characters beyond the 16-bit range take two code units. Seven ASCII characters, two one-unit
    // characters, one surrogate pair and the NUL make 12 units after the two-byte prefix.
    ASSERT_EQ(n, 2u + (7 + 1 + 1 + 2 + 1) * 2);
    EXPECT_EQ(buffer[16], 0xE4);
    EXPECT_EQ(buffer[17], 0x00);
    EXPECT_EQ(buffer[18], 0xAC);
    EXPECT_EQ(buffer[19], 0x20);
    EXPECT_EQ(buffer[20], 0x3D); // high surrogate D83D
    EXPECT_EQ(buffer[21], 0xD8);

    std::string copy;
    WideStringRefObj target(copy, 24);
    // Writing the read bytes into a second object reproduces the original UTF-8 text, so the
    // conversion works both ways.
    EXPECT_GT(target.write(buffer.data(), n), 0u);
    EXPECT_EQ(copy, text);
}

TEST(WideStringRefObj, WriteStoresTheTextUpToItsNul)
{
    std::string text = "old";
    WideStringRefObj object(text, 24);
    Bytes data = {0x1F, 0x00, 0x41, 0x00, 0x42, 0x00, 0x00, 0x00};
    // All 8 bytes are accepted, and the text is taken up to the NUL.
    EXPECT_EQ(object.write(data.data(), data.size()), 8u);
    EXPECT_EQ(text, "AB");

    Bytes badPrefix = {0x1E, 0x00, 0x41, 0x00};
    // A wrong prefix, an incomplete code unit after the prefix, or a null buffer is refused with
    // 0, and the stored text keeps its old value.
    EXPECT_EQ(object.write(badPrefix.data(), badPrefix.size()), 0u);
    Bytes tooShort = {0x1F, 0x00, 0x41};
    EXPECT_EQ(object.write(tooShort.data(), tooShort.size()), 0u);
    EXPECT_EQ(object.write(nullptr, 8), 0u);
    EXPECT_EQ(text, "AB");
}

TEST(WideStringRefObj, WriteIsCutToTheObjectsLimit)
{
    std::string text;
    WideStringRefObj object(text, 4); // at most (4 - 2) * 2 = 4 code units, result at most 12
    Bytes data = {0x1F, 0x00};
    for (char c : std::string("ABCDEFGH")) {
        data.push_back(static_cast<unsigned char>(c));
        data.push_back(0);
    }
    data.push_back(0);
    data.push_back(0);
    // Eight characters are offered but only four are stored. The count returned, 12, is the
    // prefix, four code units and the NUL: 2 + 8 + 2.
    EXPECT_EQ(object.write(data.data(), data.size()), 12u);
    EXPECT_EQ(text, "ABCD");
}

} // namespace
