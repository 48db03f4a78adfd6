// Feeds arbitrary bytes to every view and operation of the firmware file formats. The
// input is copied into a buffer of exactly its size, so any read past the end is caught.

#include "liboxio/device/file_type_tag.h"
#include "liboxio/device/firmware_file.h"
#include "liboxio/device/multi_firmware_file.h"
#include "liboxio/device/pre_header_file.h"
#include "liboxio/device/text_header_file.h"
#include "liboxio/device/vanto_info.h"
#include "liboxio/device/vanto_name.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// Every exercised call stores its result here; being volatile, these stores and the calls feeding
// them cannot be dropped as unused.
volatile unsigned g_sink;

// The checksum callback handed to checkCrc is a plain byte sum over len bytes that wraps modulo
// 2^32 before the cast to int, so the bytes 0xFF, 0x01 give 256.
int sumChecksum(const unsigned char* data, unsigned len)
{
    unsigned sum = 0;
    for (unsigned i = 0; i < len; ++i) {
        sum += data[i];
    }
    return static_cast<int>(sum);
}

// Reads every byte of a range handed out, so the sanitizer checks that it is ours.
void touch(const char* p, unsigned len)
{
    unsigned sum = 0;
    for (unsigned i = 0; i < len; ++i) {
        sum += static_cast<unsigned char>(p[i]);
    }
    g_sink = sum;
}

// Each variable starts at zero, so a key that is not found leaves a defined value to fold into
// g_sink.
void readItems(const TextHeader& header)
{
    unsigned u = 0;
    unsigned u2 = 0;
    int d = 0;
    unsigned short hu = 0;
    char c = 0;
    header.readTextHeaderValue("DEVICE:", "%x", &u);
    // The two-value format splits a dotted device such as the seed's "10.4E4F" into u = 0x10 and
    // u2 = 0x4E4F.
    header.readTextHeaderValue("DEVICE:", "%x.%04x", &u, &u2);
    header.readTextHeaderValue("CAN_NODE:", "%d", &d);
    header.readTextHeaderValue("VERSION:", "%u", &u);
    header.readTextHeaderValue("VERSION:", "%d", &d);
    header.readTextHeaderValue("PROZESSOR:", "%hu", &hu);
    header.readTextHeaderValue("PROZESSOR:", "%x", &u);
    header.readTextHeaderValue("FILE_FORMAT:", "%x", &u);
    header.readTextHeaderValue("FWCRC:", "%x", &u);
    // The one-letter and empty keys are edge cases for the key lookup.
    header.readTextHeaderValue("V", "%c", &c);
    header.readTextHeaderValue("", "%u", &u);
    g_sink = u + u2 + static_cast<unsigned>(d) + hu + static_cast<unsigned char>(c);
}

void exerciseFile(const FirmwareFile& file, int depth);

void exerciseContainer(const FirmwareFile& file)
{
    MultiFirmwareFile container(file);
    g_sink = static_cast<unsigned>(container.checkTextHeaderForMff());
    // 0x87 is the device that the seed containers' entries name, asked for with no running
    // firmware.
    FirmwareFile any = container.findFirmwareFor(0x87, nullptr);
    g_sink = any.getFileSize();

    // Ask for the devices the entries name, with and without their running firmware, so
    // both the version and the exact match are reached.
    const unsigned files = file.getNumberOfFiles() < 8 ? file.getNumberOfFiles() : 8;
    for (unsigned i = 0; i < files; ++i) {
        FirmwareFile entry = file.getFileInfo(i);
        unsigned device = 0;
        unsigned processor = 0;
        unsigned version = 0;
        unsigned crc = 0;
        entry.readTextHeaderValue("DEVICE:", "%x", &device);
        entry.readTextHeaderValue("PROZESSOR:", "%x", &processor);
        entry.readTextHeaderValue("VERSION:", "%u", &version);
        entry.readTextHeaderValue("FWCRC:", "%x", &crc);
        DeviceFirmwareInfo current;
        current.processor = static_cast<uint16_t>(processor);
        // The decimal version is split into major and minor, so 152 gives major 1 and minor 52.
        current.versionMajor = static_cast<uint16_t>(version / 100);
        current.versionMinor = static_cast<uint16_t>(version % 100);
        current.fwCrc = crc;
        FirmwareFile found = container.findFirmwareFor(device, nullptr);
        touch(found.getBufPtr(), found.getFileSize());
        found = container.findFirmwareFor(device, &current);
        touch(found.getBufPtr(), found.getFileSize());
    }
}

void exerciseFile(const FirmwareFile& file, int depth)
{
    g_sink = file.getCrc() + file.getNumberOfFiles() + file.getTextHeaderSize() + file.getDictSize();
    readItems(file);
    const unsigned size = file.getFileSize();
    // The start offsets include the file size and one past it, so checks that begin at or past the
    // end are reached.
    for (unsigned start : {0u, 4u, 12u, size, size + 1}) {
        g_sink = static_cast<unsigned>(file.checkCrc(&sumChecksum, start));
    }
    g_sink = file.getDictStartPointer() != nullptr;

    // The loop runs to files inclusive, so the index one past the last entry is also asked for;
    // the count is capped at 64.
    const unsigned files = file.getNumberOfFiles() < 64 ? file.getNumberOfFiles() : 64;
    for (unsigned i = 0; i <= files; ++i) {
        ContainerDict entry;
        if (file.getDictEntry(i, entry)) {
            touch(entry.entry, FirmwareFile::DICT_ENTRY_SIZE);
        }
        unsigned containedSize = 0;
        char* contained = file.getFileInfo(i, containedSize);
        if (contained != nullptr) {
            touch(contained, containedSize);
        }
        FirmwareFile view = file.getFileInfo(i);
        // Each entry view is exercised again, down to two levels, so a container inside a
        // container is reached without unbounded recursion.
        if (depth < 2) {
            exerciseFile(view, depth + 1);
        }
    }
    exerciseContainer(file);
}

void exerciseVanto(char* buf, unsigned len)
{
    VantoInfo info(buf, len);
    const unsigned devices = info.getNumberOfVantoDevices();
    g_sink = info.getInfoStructSize();
    // The index one past the last device is probed as well, and at most 300 indices are tried.
    for (unsigned i = 0; i <= devices && i < 300; ++i) {
        ProcessorType processor{};
        unsigned short major = 0;
        unsigned short minor = 0;
        unsigned char typeByte = 0;
        unsigned short typeWord = 0;
        VantoConStatus status{};
        g_sink = info.checkIndexRange(i);
        g_sink = info.getProcessorType(i, &processor);
        g_sink = info.getVersion(i, &major, &minor);
        g_sink = info.getDevType(i, &typeByte, &typeWord);
        g_sink = info.getVantoConStatus(i, &status);
        g_sink = info.getFwUpdatePossible(i);
        g_sink = static_cast<unsigned>(processor) + major + minor + typeByte + typeWord +
            static_cast<unsigned>(status);
    }

    VantoName names(buf, len);
    unsigned count = 0;
    for (const VantoNameIt& it : names) {
        // The size is read only when a name pointer exists, so a null name is touched with length
        // zero.
        touch(it.getVantoName(), it.getVantoName() != nullptr ? it.getSize() : 0);
        if (++count > 70000) {
            __builtin_trap(); // the iteration must end
        }
    }
    // The last index equals the name count, one past the final name, followed by a step past it.
    for (unsigned i : {0u, 1u, 2u, static_cast<unsigned>(names.getNumberOfNames())}) {
        VantoNameIt it = names.getVantoName(i);
        touch(it.getVantoName(), it.getVantoName() != nullptr ? it.getSize() : 0);
        it++;
        g_sink = it.getSize();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Inputs over 1 MiB are skipped.
    if (size > 1u << 20) {
        return 0;
    }
    std::vector<char> bytes(data, data + size);
    // Empty input is passed as a null pointer with length zero.
    char* buf = size != 0 ? bytes.data() : nullptr;
    const auto len = static_cast<unsigned>(size);

    g_sink = static_cast<unsigned>(getFileType(buf, len));

    PreHeaderFile preHeaderFile(buf, len);
    readItems(preHeaderFile);
    TextHeaderFile textHeaderFile(buf, len);
    readItems(textHeaderFile);

    exerciseFile(FirmwareFile(buf, len), 0);
    // The same bytes also go through createFromBuf, so both ways of building a FirmwareFile are
    // covered.
    exerciseFile(FirmwareFile::createFromBuf(buf, len), 0);

    exerciseVanto(buf, len);
    return 0;
}
