#pragma once

#include "liboxio/marshal/functiondata_types.h"

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

// The .dat file format: one JSON document {"oxvalde_dat_file": content, "hash": text}
// whose hash is the SHA-256 of the content object's text exactly as it stands in the
// file. Static functions only.
class DatFile {
public:
    // Larger files are refused before they are parsed.
    static constexpr size_t MAX_FILE_SIZE = 8 * 1024 * 1024;
    // Deeper documents are refused before they are parsed (the JSON library and the schema
    // validator recurse per level).
    static constexpr int MAX_NESTING_DEPTH = 64;

    DatFile() = delete;

    // Truncates and writes the file, then fsyncs it. False when the file cannot be opened
    // or any part of the text did not reach it (a full file system, for one).
    static bool writeFile(const std::string& path, const std::string& text);
    // The whole content; empty (with a log line) when it cannot be read or is larger than
    // MAX_FILE_SIZE.
    static std::string readFile(const std::string& path);

    // The file text made from the service files in `serviceDir` (the services of
    // `deviceCode` at major version 1).
    static std::string create(const std::string& serviceDir, int deviceCode);
    static std::string create(const std::string& serviceDir);
    // The file text for a content object.
    static std::string compose(const nlohmann::json& content);

    // Checks a file text for a daemon that accepts `expectedDeviceCode`; the parsed
    // document is handed back in `document` once the hash matched.
    static DatFileLoadStatus check(nlohmann::json& document, const std::string& text, int expectedDeviceCode);

    static std::vector<std::string> serviceList(int deviceCode, int versionMajor, int versionMinor);

    // Deepest nesting of arrays and objects in a JSON text, strings skipped; stops counting
    // once `limit` is exceeded.
    static int nestingDepth(const std::string& text, int limit);
};
