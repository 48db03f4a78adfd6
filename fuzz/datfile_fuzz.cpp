// The .dat file check on arbitrary bytes: DatFile::check (size and depth limits, parse,
// schema, finder, hash, device, version, services) and JsonObjFinder on its own, whose
// found range must lie inside the input and span one object.
#include "cfghubd/dat_file.h"
#include "cfghubd/json_obj_finder.h"
#include "liboxio/runtime/log.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    setenv("OX_JSON_SCHEMA_PATH", OX_SOURCE_DIR "/schemas/", 0);
    oxio::Log::setLogNone();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    nlohmann::json document;
    DatFile::check(document, text, 164);

    JsonObjFinder finder;
    if (finder.find(text, "oxvalde_dat_file")) {
        std::string_view raw = finder.rawObject();
        if (raw.data() < text.data() || raw.data() + raw.size() > text.data() + text.size() || raw.size() < 2 ||
            raw.front() != '{' || raw.back() != '}') {
            std::abort();
        }
    }
    return 0;
}
