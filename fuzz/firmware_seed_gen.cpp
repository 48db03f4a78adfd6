// Writes the seed corpus of firmware_file_fuzz: valid files of every family, built with
// the same builder as the tests.

#include "support/firmware_builder.h"

#include <cstdio>
#include <fstream>
#include <string>

namespace fw = oxtest::fw;

namespace {

// Writes the bytes in binary and truncates any existing file; the stream state makes the result
// false if opening or writing failed.
bool writeSeed(const std::string& dir, const std::string& name, const std::string& bytes)
{
    std::ofstream out(dir + "/" + name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

} // namespace

int main(int argc, char** argv)
{
    // Exactly one argument is expected; anything else prints the usage and exits with 2.
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    // These extra header items go into the entry that should match a running firmware exactly:
    // format 300 and CRC ABCD.
    const fw::Items exact = {{"FILE_FORMAT:", "300"}, {"FWCRC:", "ABCD"}};

    std::string image = fw::entryFile(0x87, 0x10, 152, {}, "IMAGE PAYLOAD");
    // The container has three entries: two for device 0x87 with versions 152 and 140, the second
    // carrying the exact items, and one for device 0x88.
    std::string container = fw::container(
        fw::containerText({{"FILE_FORMAT:", "400"}, {"VERSION:", "152"}, {"PROZESSOR:", "16"}}),
        {fw::ContainerEntry(fw::entryFile(0x87, 0x10, 152), 1, 2, "first"),
         fw::ContainerEntry(fw::entryFile(0x87, 0x10, 140, exact), 3, 4, "exact"),
         fw::ContainerEntry(fw::entryFile(0x88, 0xA, 152), 5, 6, "other")});
    // The earlier container is placed as the only entry of another, so nested containers are
    // seeded.
    std::string nested = fw::container(fw::containerText({{"FILE_FORMAT:", "400"}, {"VERSION:", "1"}}),
                                       {fw::ContainerEntry(container)});
    std::string vantoFirmware =
        fw::firmwareFile(fw::textHeader("OXVALDE_FIRMWAREFILE", {{"DEVICE:", "10.4E4F"}, {"VERSION:", "105"}}));
    std::string dat = fw::textHeader("OXVALDE_DAT_FILE", {{"DEVICE:", "A4"}, {"CAN_NODE:", "12"}});
    // The dat, textfo and k5d seeds are each space-padded to 268 bytes.
    dat.resize(268, ' ');
    std::string textfo = fw::textHeader("OXVALDE_TEXTFO_FILE", {{"DEVICE:", "87"}});
    textfo.resize(268, ' ');
    std::string k5d = fw::textHeader("OXVALDE_K5D_FILE", {{"DEVICE:", "87"}});
    k5d.resize(268, ' ');

    bool ok = true;
    ok &= writeSeed(dir, "image.bin", image);
    // Bytes after the container's end are added so the input holds more than the container itself.
    ok &= writeSeed(dir, "container.bin", container + "trailing");
    ok &= writeSeed(dir, "container_nested.bin", nested);
    ok &= writeSeed(dir, "image_vanto.bin", vantoFirmware);
    ok &= writeSeed(dir, "dat.bin", dat);
    ok &= writeSeed(dir, "textfo.bin", textfo);
    ok &= writeSeed(dir, "k5d.bin", k5d);
    ok &= writeSeed(dir, "vanto_info.bin",
                    fw::vantoInfo({{0x1234, 52, 1, 1, 7, 0x0107}, {0x42, 3, 2, 2, 9, 0xBEEF}}, 12));
    ok &= writeSeed(dir, "vanto_names.bin", fw::vantoNames({"VKM", "SOLVA 4", "", "DKW"}));
    // The exit status is 0 only when every seed was written.
    return ok ? 0 : 1;
}
