#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Writes the binary file formats of the device library byte by byte, for tests and for
// the fuzzing seed corpus. Plain standard C++ only, so the fuzz build can compile it too.
namespace oxtest::fw {

std::string le16(uint16_t value);
std::string le32(uint32_t value);

using Items = std::vector<std::pair<std::string, std::string>>;

// Tag, then each item as key + value, items separated by `separator`.
std::string textHeader(const std::string& tag, const Items& items, const std::string& separator = "\n");

// Pre-header (checksum, number of files, text header size), text header, payload.
std::string firmwareFile(const std::string& text, const std::string& payload = {}, uint32_t crc = 0,
                         uint32_t numberOfFiles = 0);

struct ContainerEntry {
    ContainerEntry(std::string f, uint32_t i0 = 0, uint32_t i1 = 0, std::string desc = {})
        : file(std::move(f)), info0(i0), info1(i1), description(std::move(desc))
    {
    }
    // The entry with `offset` written instead of the computed one.
    ContainerEntry& withOffset(uint32_t value)
    {
        overrideOffset = true;
        offset = value;
        return *this;
    }
    // The entry with `size` written instead of file.size().
    ContainerEntry& withSize(uint32_t value)
    {
        overrideSize = true;
        size = value;
        return *this;
    }

    std::string file;          // the contained firmware file
    uint32_t info0 = 0;
    uint32_t info1 = 0;
    std::string description;   // written to the start of the 508 uninterpreted bytes
    bool overrideOffset = false;
    uint32_t offset = 0;       // used instead of the computed offset when overrideOffset
    bool overrideSize = false;
    uint32_t size = 0;         // written instead of file.size() when overrideSize
};

// Pre-header, text header, dictionary and the contained files in dictionary order.
std::string container(const std::string& text, const std::vector<ContainerEntry>& entries, uint32_t crc = 0);

// Container text header items.
std::string containerText(const Items& items);
// A contained image for a device, with the usual items.
std::string entryFile(unsigned deviceHex, unsigned processorHex, unsigned version,
                      const Items& extra = {}, const std::string& payload = "IMAGE");

struct VantoRecord {
    uint16_t processor = 0;
    uint16_t versionMinor = 0;
    uint16_t versionMajor = 0;
    uint8_t status = 0;
    uint8_t devTypeByte = 0;
    uint16_t devTypeWord = 0;
};
// Count, stride, records (each padded with zeros to the stride or cut to it).
std::string vantoInfo(const std::vector<VantoRecord>& records, uint16_t stride = 10,
                      int countOverride = -1);
// Count, then u16 length and text per name.
std::string vantoNames(const std::vector<std::string>& names, int countOverride = -1);

uint32_t sum32(const std::string& bytes, std::size_t start = 0);

} // namespace oxtest::fw
