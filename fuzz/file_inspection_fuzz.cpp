// File inspection of arbitrary bytes: the binary families by their headers, JSON function
// data and remote descriptions. The bundle inspection finds no installer here (the system
// bus address points nowhere), which is its failure path.
#include "liboxio/device/file_inspection.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

std::string g_path;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/ox-fuzz-bus", 1);
    setenv("OX_JSON_SCHEMA_PATH", OX_FUZZ_SCHEMA_DIR, 0);
    char name[] = "/tmp/ox-file-inspection-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) {
        std::abort();
    }
    close(fd);
    g_path = name;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FILE* file = std::fopen(g_path.c_str(), "wb");
    if (file == nullptr) {
        return 0;
    }
    if (size > 0) {
        std::fwrite(data, 1, size, file);
    }
    std::fclose(file);
    FileInfo info;
    std::string path = g_path;
    oxio::getFileInfoOx(path, info);
    return 0;
}
