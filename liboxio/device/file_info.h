#pragma once

#include <cstdint>
#include <optional>
#include <string>

// Kind of a file offered to the device.
enum class FileType : uint32_t {
    Unknown = 1,
    DatFile = 2,   // function data, binary or JSON
    Firmware = 3,  // controller firmware, firmware container or system-update bundle
    K5dFile = 4,
    TextfoFile = 5,
};

// What the inspection of an offered file found out. Unset members keep the values reset()
// gives them.
struct FileInfo {
    static constexpr uint32_t CODE_NOT_SET = 0xFFFFFFFFu;
    static constexpr int32_t NODE_NOT_SET = -1;

    std::optional<FileType> fileType;
    std::optional<std::string> deviceName;
    uint32_t canDeviceCode = CODE_NOT_SET;
    uint32_t vantoDeviceCode = CODE_NOT_SET;
    int32_t node = NODE_NOT_SET;
    std::string version;

    FileInfo() { reset(); }

    void reset()
    {
        fileType.reset();
        deviceName.reset();
        canDeviceCode = CODE_NOT_SET;
        vantoDeviceCode = CODE_NOT_SET;
        node = NODE_NOT_SET;
        version.clear();
    }
};

namespace oxio {
using ::FileInfo;
using ::FileType;
} // namespace oxio
