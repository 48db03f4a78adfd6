#pragma once

#include "liboxio/device/firmware_file.h"

#include <cstddef>
#include <cstdint>

// What a caller knows about the firmware a device runs now. Only the fields named here
// are read; the bytes between versionMajor and fwCrc belong to the caller.
struct DeviceFirmwareInfo {
    uint16_t processor = 0;
    uint16_t versionMinor = 0;
    uint16_t versionMajor = 0;
    uint8_t reserved[6] = {};
    uint32_t fwCrc = 0;
};
static_assert(offsetof(DeviceFirmwareInfo, versionMajor) == 4);
static_assert(offsetof(DeviceFirmwareInfo, fwCrc) == 12);

// A container of firmware images ("multiple firmware file").
class MultiFirmwareFile : public FirmwareFile {
public:
    static constexpr uint32_t CONTAINER_FILE_FORMAT = 0x400;
    // Entries of this format may be matched exactly against the running firmware.
    static constexpr uint32_t EXACT_MATCH_FILE_FORMAT = 0x300;

    MultiFirmwareFile() = default;
    MultiFirmwareFile(char* buf, unsigned len) : FirmwareFile(buf, len) {}
    explicit MultiFirmwareFile(const FirmwareFile& file) : FirmwareFile(file) {}

    // 0 valid container, 2 empty view, 3 wrong tag, 4 "FILE_FORMAT:" missing or not 400.
    int checkTextHeaderForMff() const;

    // The entry for a device of `deviceCode`: an exact match of the running firmware
    // (`current`) first, else the first entry of the container's own version; empty when
    // there is none. `current` may be null.
    FirmwareFile findFirmwareFor(unsigned deviceCode, const DeviceFirmwareInfo* current) const;
};
