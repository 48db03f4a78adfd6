/*
 * Checks a container's text header and picks the contained image meant for a device.
 * checkTextHeaderForMff tests the view, then the tag at the start of the text header, then the
 * "FILE_FORMAT:" value, and returns the code of the first step that fails. findFirmwareFor reads
 * the container's own version and processor. It then walks the dictionary entries in order, opens
 * each contained file as a FirmwareFile of its own, and filters by device and processor before it
 * compares versions.
 */
#include "liboxio/device/multi_firmware_file.h"

#include "liboxio/device/file_type_tag.h"

#include <cstring>

int MultiFirmwareFile::checkTextHeaderForMff() const
{
    if (isEmpty()) {
        return 2;
    }
    const std::size_t tagLen = std::strlen(FILE_TAG_MULTIPLE_FIRMWARE);
    // The tag is compared only when both the declared header size and the bytes actually present
    // cover it, so memcmp stays within the buffer.
    if (getHeaderPtr() == nullptr || getHeaderSize() < tagLen || getHeaderAvailable() < tagLen ||
        std::memcmp(getHeaderPtr(), FILE_TAG_MULTIPLE_FIRMWARE, tagLen) != 0) {
        return 3;
    }
    unsigned format = 0;
    if (readTextHeaderValue("FILE_FORMAT:", "%x", &format) != 1 || format != CONTAINER_FILE_FORMAT) {
        return 4;
    }
    return 0;
}

FirmwareFile MultiFirmwareFile::findFirmwareFor(unsigned deviceCode,
                                                const DeviceFirmwareInfo* current) const
{
    if (isEmpty()) {
        return {};
    }
    unsigned containerVersion = 0;
    const bool hasVersion = readTextHeaderValue("VERSION:", "%u", &containerVersion) == 1;
    unsigned short containerProcessor = 0;
    const bool hasProcessor = readTextHeaderValue("PROZESSOR:", "%hu", &containerProcessor) == 1;
    // With neither a running firmware nor a processor in the container, there is nothing to match
    // the entries' processor against.
    if (!hasProcessor && current == nullptr) {
        return {};
    }
    const uint16_t wantedProcessor = current != nullptr ? current->processor : containerProcessor;

    FirmwareFile candidate;
    const uint32_t files = getNumberOfFiles();
    for (uint32_t i = 0; i < files; ++i) {
        // Entries lie one after the other: once one is beyond the file, so are the rest
        // (only possible in a view not checked by createFromBuf).
        ContainerDict dict;
        if (!getDictEntry(i, dict)) {
            break;
        }
        FirmwareFile entry = getFileInfo(i);
        if (entry.isEmpty()) {
            continue;
        }
        unsigned device = 0;
        if (entry.readTextHeaderValue("DEVICE:", "%x", &device) != 1 || device != deviceCode) {
            continue;
        }
        unsigned processor = 0;
        // Only the low 16 bits of the entry's hex value take part, so "PROZESSOR:10042" compares
        // as 0x0042.
        if (entry.readTextHeaderValue("PROZESSOR:", "%x", &processor) != 1 ||
            static_cast<uint16_t>(processor) != wantedProcessor) {
            continue;
        }
        unsigned version = 0;
        const bool entryHasVersion = entry.readTextHeaderValue("VERSION:", "%u", &version) == 1;
        // An exact match returns at once, ahead of any version candidate found earlier in the
        // loop.
        if (current != nullptr) {
            unsigned format = 0;
            unsigned crc = 0;
            // The running version is combined as major*100+minor, so major 2 and minor 5 must meet
            // an entry whose VERSION is 205.
            if (entry.readTextHeaderValue("FILE_FORMAT:", "%x", &format) == 1 &&
                format == EXACT_MATCH_FILE_FORMAT && entryHasVersion &&
                version == current->versionMajor * 100u + current->versionMinor &&
                entry.readTextHeaderValue("FWCRC:", "%x", &crc) == 1 && crc == current->fwCrc) {
                return entry;
            }
        }
        // Only the first entry that carries the container's version is kept; later ones with the
        // same version are ignored.
        if (hasVersion && entryHasVersion && version == containerVersion && candidate.isEmpty()) {
            candidate = entry;
        }
    }
    return candidate;
}
