/*
 * Identifies an offered file and fills a FileInfo. getFileInfoOx tries the binary families first:
 * it reads the fixed 268-byte header, finds the tag with getFileType and parses the DEVICE,
 * CAN_NODE and VERSION text fields. Failing that, it parses the file as JSON and accepts a
 * function data header, or follows a remote firmware description to its URL. Last, it asks RAUC to
 * inspect the file or URL as a bundle. Each path starts from a reset FileInfo, so members that are
 * not found keep their not-set values.
 */
#include "liboxio/device/file_inspection.h"

#include "liboxio/device/device_code.h"
#include "liboxio/device/file_type_tag.h"
#include "liboxio/device/pre_header.h"
#include "liboxio/device/pre_header_file.h"
#include "liboxio/device/rauc_client.h"
#include "liboxio/device/text_header_file.h"
#include "liboxio/marshal/functiondata_types.h"
#include "liboxio/marshal/marshaller_functiondata.h"
#include "liboxio/marshal/marshaller_system.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace oxio {

namespace {

constexpr unsigned K5_HEADER_BYTES = PreHeader::SIZE + TextHeaderFile::TEXT_HEADER_SIZE; // 268
constexpr std::uintmax_t MAX_JSON_DAT_FILE_SIZE = 10'000'000;
// A firmware DEVICE field with this family value names a Vanto device, and its sub-code is the
// Vanto code.
constexpr unsigned VANTO_FAMILY = 0x10;

std::string canDeviceName(int code)
{
    return deviceCodeToString(deviceCodeFromInteger(code));
}

void readFunctionDataHeader(char* bytes, FileInfo& info)
{
    TextHeaderFile header(bytes, K5_HEADER_BYTES);
    unsigned device = 0;
    int node = 0;
    if (header.readTextHeaderValue("DEVICE:", "%x", &device) != 1) {
        device = 0;
    }
    if (header.readTextHeaderValue("CAN_NODE:", "%d", &node) != 1) {
        node = 0;
    }
    // A missing DEVICE stores code 0 and an empty name, since 0 has no name.
    info.canDeviceCode = device;
    info.deviceName = canDeviceName(static_cast<int>(device));
    // A missing CAN_NODE parses as 0 and, like an explicit 0, leaves node at NODE_NOT_SET.
    if (node != 0) {
        info.node = node;
    }
}

void readFirmwareHeader(char* bytes, FileInfo& info)
{
    PreHeaderFile file(bytes, K5_HEADER_BYTES);
    unsigned family = 0;
    unsigned subCode = 0;
    // Expects family.sub-code in hex: "10.4e4f" gives family 0x10 and sub-code 20047 (VKM); "8a"
    // matches only the family, 138 (GWX), and leaves the sub-code 0.
    if (file.readTextHeaderValue("DEVICE:", "%x.%04x", &family, &subCode) < 1) {
        family = 0;
        subCode = 0;
    }
    if (family == VANTO_FAMILY) {
        info.vantoDeviceCode = subCode;
        info.deviceName = deviceCodeVantoToString(deviceCodeVantoFromInteger(static_cast<int>(subCode)));
    } else {
        info.canDeviceCode = family;
        info.deviceName = canDeviceName(static_cast<int>(family));
    }
    int version = 0;
    // VERSION counts hundredths: 123 becomes "1.23" and 5 becomes "0.05"; 0 or a missing field
    // leaves version empty.
    if (file.readTextHeaderValue("VERSION:", "%d", &version) == 1 && version != 0) {
        std::array<char, 32> text{};
        std::snprintf(text.data(), text.size(), "%d.%02d", version / 100, version % 100);
        info.version = text.data();
    }
}

uint32_t deviceCodeOfCompatible(const std::string& compatible)
{
    if (compatible == "gwx2") {
        return static_cast<uint32_t>(DeviceCode::GWX2);
    }
    if (compatible == "pyr") {
        return static_cast<uint32_t>(DeviceCode::RVK);
    }
    return 0;
}

} // namespace

int convertK5FileType(int tagType)
{
    switch (tagType) {
    case FILE_TAG_TYPE_FIRMWARE:
    case FILE_TAG_TYPE_MULTIPLE_FIRMWARE:
        return static_cast<int>(FileType::Firmware);
    case FILE_TAG_TYPE_DAT:
        return static_cast<int>(FileType::DatFile);
    case FILE_TAG_TYPE_K5D:
        return static_cast<int>(FileType::K5dFile);
    case FILE_TAG_TYPE_TEXTFO:
        return static_cast<int>(FileType::TextfoFile);
    default:
        return static_cast<int>(FileType::Unknown);
    }
}

bool getFileInfoOx(std::string& path, FileInfo& info)
{
    info.reset();
    if (getFileInfoK5(path, info)) {
        return true;
    }
    if (getFileInfoGalvori(path, info)) {
        return true;
    }
    info.fileType = FileType::Unknown;
    return false;
}

bool getFileInfoK5(std::string& path, FileInfo& info)
{
    std::array<char, K5_HEADER_BYTES> bytes{};
    {
        std::ifstream file(path, std::ios::binary);
        // A file shorter than the header fails this read and so is not taken as a binary family
        // file.
        if (!file.read(bytes.data(), bytes.size())) {
            return false;
        }
    }
    const int tagType = getFileType(bytes.data(), K5_HEADER_BYTES);
    if (tagType == FILE_TAG_TYPE_NONE) {
        return false;
    }
    info.fileType = static_cast<FileType>(convertK5FileType(tagType));
    // K5D and text files carry no device fields here, so only fileType is set for them.
    switch (tagType) {
    case FILE_TAG_TYPE_DAT:
        readFunctionDataHeader(bytes.data(), info);
        break;
    case FILE_TAG_TYPE_FIRMWARE:
    case FILE_TAG_TYPE_MULTIPLE_FIRMWARE:
        readFirmwareHeader(bytes.data(), info);
        break;
    default:
        break;
    }
    return true;
}

bool getFileInfoGalvori(std::string& path, FileInfo& info)
{
    info.reset();
    nlohmann::json document;
    {
        std::ifstream file(path, std::ios::binary);
        if (file) {
            // Parsing without exceptions yields a discarded value for invalid JSON; a file that
            // cannot be opened is marked discarded too, so both skip the JSON checks below.
            document = nlohmann::json::parse(file, nullptr, false);
        } else {
            document = nlohmann::json(nlohmann::json::value_t::discarded);
        }
    }

    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    DatFileHeader header;
    // JSON function data is accepted only when the size can be read and is at most
    // MAX_JSON_DAT_FILE_SIZE bytes; other files still go on to the bundle check.
    if (!error && size <= MAX_JSON_DAT_FILE_SIZE && !document.is_discarded()
        && MarshallerFunctiondata::parseDatFileHeader(document, header)) {
        info.fileType = FileType::DatFile;
        info.canDeviceCode = static_cast<uint32_t>(header.deviceCode);
        info.deviceName = deviceCodeToString(header.deviceCode);
        if (header.canNode) {
            info.node = *header.canNode;
        }
        return true;
    }

    std::string location = path;
    RemoteFirmwareFile remote;
    if (!document.is_discarded() && MarshallerSystem::parseRemoteFirmwareFile(document, remote)) {
        // A remote firmware description is not inspected itself: RAUC is given its URL in place of
        // the local path.
        location = remote.remoteFirmwareUrl;
    }

    RaucClient rauc;
    if (!rauc.usable()) {
        return false;
    }
    RaucBundleInfo bundle;
    if (rauc.inspectBundle(location, bundle) != RaucInspectResult::Ok) {
        return false;
    }
    const uint32_t code = deviceCodeOfCompatible(bundle.compatible);
    info.fileType = FileType::Firmware;
    info.canDeviceCode = code;
    // An unknown compatible string leaves code 0 and an empty name, yet still reports a firmware
    // file with the bundle's version.
    info.deviceName = code == 0 ? std::string() : deviceCodeToString(static_cast<DeviceCode>(code));
    info.version = bundle.version;
    return true;
}

} // namespace oxio
