/*
 * Builds test byte strings for the firmware, container and info formats. le16 and le32 write
 * little-endian integers. textHeader joins a tag with key/value items, and firmwareFile and
 * container put a 12-byte pre-header of checksum, count and text size in front. container writes a
 * fixed 524-byte dictionary entry per file and fills in each file's offset from the running end of
 * the data, unless the entry overrides it. sum32 gives a byte sum that a test can pass back as
 * crc.
 */
#include "support/firmware_builder.h"

#include <cstdio>

namespace oxtest::fw {

std::string le16(uint16_t value)
{
    std::string s(2, '\0');
    // Low byte first: 0x1234 gives the bytes 0x34, 0x12.
    s[0] = static_cast<char>(value & 0xFF);
    s[1] = static_cast<char>(value >> 8);
    return s;
}

std::string le32(uint32_t value)
{
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) {
        // Byte i takes bits 8i to 8i+7, so 0x01020304 becomes 04 03 02 01.
        s[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
    return s;
}

std::string textHeader(const std::string& tag, const Items& items, const std::string& separator)
{
    std::string text = tag;
    for (const auto& [key, value] : items) {
        // The separator comes before each item, so tag "T" with {"A:","1"} gives "T\nA:1" with no
        // trailing separator.
        text += separator + key + value;
    }
    return text;
}

std::string firmwareFile(const std::string& text, const std::string& payload, uint32_t crc,
                         uint32_t numberOfFiles)
{
    // numberOfFiles is written as given, not counted.
    return le32(crc) + le32(numberOfFiles) + le32(static_cast<uint32_t>(text.size())) + text + payload;
}

std::string container(const std::string& text, const std::vector<ContainerEntry>& entries, uint32_t crc)
{
    constexpr std::size_t ENTRY_SIZE = 524;
    std::string dict;
    std::string files;
    // The first file starts after the 12-byte pre-header, the text and the whole dictionary: a
    // 20-byte text and two entries give 12 + 20 + 1048 = 1080.
    std::size_t next = 12 + text.size() + ENTRY_SIZE * entries.size();
    for (const ContainerEntry& e : entries) {
        // The description is cut to 508 bytes or padded with zeros, so every entry stays 524
        // bytes.
        std::string entry = e.description.substr(0, 508);
        entry.resize(508, '\0');
        entry += le32(e.info0);
        entry += le32(e.overrideOffset ? e.offset : static_cast<uint32_t>(next));
        entry += le32(e.overrideSize ? e.size : static_cast<uint32_t>(e.file.size()));
        entry += le32(e.info1);
        dict += entry;
        files += e.file;
        // This advances by the real file size even when the entry writes an overridden size, so
        // later offsets still match the data.
        next += e.file.size();
    }
    return le32(crc) + le32(static_cast<uint32_t>(entries.size())) +
        le32(static_cast<uint32_t>(text.size())) + text + dict + files;
}

std::string containerText(const Items& items)
{
    return textHeader("OXVALDE_MULTIPLE_FIRMWAREFILE", items);
}

std::string entryFile(unsigned deviceHex, unsigned processorHex, unsigned version, const Items& extra,
                      const std::string& payload)
{
    char device[16];
    char processor[16];
    // Upper-case hex with no prefix: 0x1a2 becomes "1A2".
    std::snprintf(device, sizeof(device), "%X", deviceHex);
    std::snprintf(processor, sizeof(processor), "%X", processorHex);
    Items items = {{"DEVICE:", device}, {"PROZESSOR:", processor}, {"VERSION:", std::to_string(version)}};
    // Extra items follow the three standard ones, so a repeated key appears twice.
    items.insert(items.end(), extra.begin(), extra.end());
    return firmwareFile(textHeader("OXVALDE_FIRMWAREFILE", items), payload);
}

std::string vantoInfo(const std::vector<VantoRecord>& records, uint16_t stride, int countOverride)
{
    // A non-negative override lets a test write a count that disagrees with the records.
    std::string out = le16(countOverride >= 0 ? static_cast<uint16_t>(countOverride)
                                              : static_cast<uint16_t>(records.size()));
    out += le16(stride);
    for (const VantoRecord& r : records) {
        std::string rec = le16(r.processor) + le16(r.versionMinor) + le16(r.versionMajor);
        rec += static_cast<char>(r.status);
        rec += static_cast<char>(r.devTypeByte);
        rec += le16(r.devTypeWord);
        // The 10 written bytes are padded with zeros or cut to the stride, so a stride below 10
        // drops the last fields.
        rec.resize(stride, '\0');
        out += rec;
    }
    return out;
}

std::string vantoNames(const std::vector<std::string>& names, int countOverride)
{
    std::string out = le16(countOverride >= 0 ? static_cast<uint16_t>(countOverride)
                                              : static_cast<uint16_t>(names.size()));
    for (const std::string& name : names) {
        // Each name is a 16-bit length followed by its bytes, with no terminator.
        out += le16(static_cast<uint16_t>(name.size())) + name;
    }
    return out;
}

uint32_t sum32(const std::string& bytes, std::size_t start)
{
    uint32_t sum = 0;
    for (std::size_t i = start; i < bytes.size(); ++i) {
        // Each byte is added as 0..255, and the sum wraps modulo 2^32.
        sum += static_cast<unsigned char>(bytes[i]);
    }
    return sum;
}

} // namespace oxtest::fw
