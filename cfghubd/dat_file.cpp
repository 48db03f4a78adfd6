/*
 * Builds, reads and checks function-data .dat files. A file is an object with the content object
 * under DAT_FILE_CONTENT_KEY and the SHA-256 hex of that object's exact text under "hash". create
 * gathers one JSON file per service named by serviceList into the content and compose adds the
 * hash. check walks the reverse path: a depth limit, one parse that also yields the raw content
 * text, the schema, the hash over that raw text, then device code, major version and the presence
 * of every expected service. readFile and writeFile accept regular files only and never block on a
 * FIFO.
 */
#include "cfghubd/dat_file.h"

#include "cfghubd/json_obj_finder.h"
#include "cfghubd/sha256_hex.h"
#include "liboxio/device/device_code.h"
#include "liboxio/marshal/marshaller_functiondata.h"
#include "liboxio/runtime/final_action.h"
#include "liboxio/runtime/json_schema.h"
#include "liboxio/runtime/log.h"

#include <cerrno>
#include <climits>
#include <optional>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using oxio::Log;
using json = nlohmann::json;

namespace {

// A JSON pointer in which "~1" stands for "/", so the last key but one is
// "can/config/get/interface" inside the can service's configuration.
constexpr const char* CAN_NODE_POINTER = "/configuration/can/configuration/can~1config~1get~1interface/can_node";

// A JSON number as an integer when it holds one in range; none otherwise.
std::optional<long long> integerOf(const json& value)
{
    if (value.is_number_unsigned()) {
        auto number = value.get<unsigned long long>();
        return number <= static_cast<unsigned long long>(INT_MAX) ? std::optional<long long>(number) : std::nullopt;
    }
    if (value.is_number_integer()) {
        return value.get<long long>();
    }
    if (value.is_number_float()) {
        double number = value.get<double>();
        if (number >= INT_MIN && number <= INT_MAX && static_cast<double>(static_cast<long long>(number)) == number) {
            return static_cast<long long>(number);
        }
    }
    return std::nullopt;
}

// Stands in for a service file that is missing, unreadable or not a JSON object, so the service
// key is still present in the content.
json placeholderServiceConfig()
{
    return json{{"configuration", json::object()}, {"version_major", 1}, {"version_minor", 0}};
}

} // namespace

// The stat before open rejects an existing device or FIFO. The fstat after open checks again in
// case the path changed in between.
bool DatFile::writeFile(const std::string& path, const std::string& text)
{
    // Only regular files: a requested save path must not reach a device or a FIFO.
    struct stat info {};
    if (stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
        return false;
    }
    // O_NONBLOCK keeps an open on a FIFO from waiting for a reader. O_TRUNC empties an existing
    // file before anything is written.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd < 0) {
        return false;
    }
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return false;
    }
    size_t written = 0;
    // Partial writes continue from the first unwritten byte and EINTR retries. A return of 0
    // counts as failure, so the loop cannot spin.
    while (written < text.size()) {
        ssize_t rc = write(fd, text.data() + written, text.size() - written);
        if (rc < 0 && errno == EINTR) {
            continue;
        }
        if (rc <= 0) {
            close(fd);
            return false;
        }
        written += static_cast<size_t>(rc);
    }
    // fsync reports a late write-back failure; close can too on some file systems.
    bool synced = fsync(fd) == 0 || errno == EINVAL;
    if (close(fd) != 0) {
        return false;
    }
    return synced;
}

// Every failure returns an empty string, the same as an empty file. check rejects empty text, so
// either case ends as INVALID_DATA.
std::string DatFile::readFile(const std::string& path)
{
    // Non-blocking: a requested path may name a FIFO, which must not stall the loop.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        Log::printOxUserLog(3, "error opening dat file from: %s\n", path.c_str());
        return {};
    }
    oxio::final::FinalAction closeFd([fd]() { close(fd); });
    struct stat info {};
    // The size is checked before reading and again while reading, because the file can grow
    // between fstat and the last read.
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || static_cast<uint64_t>(info.st_size) > MAX_FILE_SIZE) {
        Log::printOxUserLog(3, "error read dat file from: %s\n", path.c_str());
        return {};
    }
    std::string text;
    char buffer[16384];
    while (true) {
        ssize_t rc = read(fd, buffer, sizeof(buffer));
        if (rc < 0 && errno == EINTR) {
            continue;
        }
        if (rc < 0 || text.size() + static_cast<size_t>(rc) > MAX_FILE_SIZE) {
            Log::printOxUserLog(3, "error read dat file from: %s\n", path.c_str());
            return {};
        }
        if (rc == 0) {
            break;
        }
        text.append(buffer, static_cast<size_t>(rc));
    }
    return text;
}

// The hash covers exactly the 4-space dump that is embedded. check later hashes the raw object
// text taken from the file, so those bytes must stay untouched for the file to load.
std::string DatFile::compose(const json& content)
{
    std::string object = content.dump(4);
    std::string text = "{\n\"";
    text += MarshallerFunctiondata::DAT_FILE_CONTENT_KEY;
    text += "\": ";
    text += object;
    text += ",\n\"hash\": \"";
    text += sha256Hex(object);
    text += "\"\n}";
    return text;
}

std::string DatFile::create(const std::string& serviceDir)
{
    return create(serviceDir, static_cast<int>(oxio::deviceCodeObtainCurrentSystemId()));
}

// An unknown device code gives an empty service list, which leaves the configuration empty and
// sets can_node to the device's default.
std::string DatFile::create(const std::string& serviceDir, int deviceCode)
{
    json content = {{"version_major", 1}, {"version_minor", 0}, {"device", deviceCode},
        {"configuration", json::object()}};
    for (const std::string& name : serviceList(deviceCode, 1, 0)) {
        std::string text = readFile(serviceDir + "/" + name + ".json");
        json service = json::parse(text, nullptr, false);
        if (service.is_discarded() || !service.is_object()) {
            service = placeholderServiceConfig();
        }
        content["configuration"][name] = std::move(service);
    }
    // can_node is copied from the can service's own setting when present. Otherwise, and also when
    // the copied value is not an integer, it is the device's default node number.
    json::json_pointer canNode(CAN_NODE_POINTER);
    if (content.contains(canNode)) {
        content["can_node"] = content.at(canNode);
    } else {
        content["can_node"] =
            oxio::deviceCodeDefaultNodeNumb(oxio::deviceCodeFromInteger(deviceCode));
    }
    // The schema allows an integer only; a service file with another type falls back.
    if (!content["can_node"].is_number_integer()) {
        content["can_node"] = oxio::deviceCodeDefaultNodeNumb(oxio::deviceCodeFromInteger(deviceCode));
    }
    return compose(content);
}

// Counts brackets and braces outside string literals, and an escape skips the next character. For
// example, {"a":[{}]} gives 3, and "{[" inside a string adds nothing. It returns as soon as the
// depth passes `limit`, and closers at depth 0 are ignored.
int DatFile::nestingDepth(const std::string& text, int limit)
{
    int depth = 0;
    int deepest = 0;
    bool inString = false;
    bool escaped = false;
    for (char c : text) {
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            if (++depth > deepest) {
                deepest = depth;
                if (deepest > limit) {
                    return deepest;
                }
            }
        } else if ((c == '}' || c == ']') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

DatFileLoadStatus DatFile::check(json& document, const std::string& text, int expectedDeviceCode)
{
    if (text.empty()) {
        return DatFileLoadStatus::INVALID_DATA;
    }
    // The depth is checked on the raw text before any parse, so deeply nested input never reaches
    // the parser.
    if (nestingDepth(text, MAX_NESTING_DEPTH) > MAX_NESTING_DEPTH) {
        Log::printOxSystemLog(3, "apply dat file error: file content is invalid (depth)\n");
        return DatFileLoadStatus::INVALID_DATA;
    }
    // One parse serves the schema check and the search for the hashed text.
    JsonObjFinder finder;
    bool found = finder.find(text, MarshallerFunctiondata::DAT_FILE_CONTENT_KEY);
    json parsed = finder.takeDocument();
    if (parsed.is_discarded() || !MarshallerFunctiondata::validateDatFile(parsed)) {
        Log::printOxSystemLog(3, "apply dat file error: file content is invalid (schema)\n");
        return DatFileLoadStatus::INVALID_DATA;
    }
    const json& content = parsed[MarshallerFunctiondata::DAT_FILE_CONTENT_KEY];
    // The hashed text must be the very object the rest of the load uses: with a repeated
    // key the parser keeps the last one, the finder the first.
    if (!found || json::parse(finder.rawObject(), nullptr, false) != content) {
        Log::printOxSystemLog(3, "apply dat file error: file content is invalid (json obj)\n");
        return DatFileLoadStatus::INVALID_DATA;
    }
    if (sha256Hex(finder.rawObject()) != parsed["hash"].get<std::string>()) {
        Log::printOxSystemLog(3, "apply dat file error: file content is invalid (hash)\n");
        return DatFileLoadStatus::INVALID_DATA;
    }
    // `document` is filled only once the hash matches. It stays filled when a later device,
    // version or service check fails.
    document = std::move(parsed);
    const json& checked = document[MarshallerFunctiondata::DAT_FILE_CONTENT_KEY];
    std::optional<long long> device = integerOf(checked["device"]);
    // The device value must be an integer according to integerOf and must equal the expected code.
    // A float such as 165.0 passes.
    if (!device || *device != expectedDeviceCode) {
        Log::printOxSystemLog(3, "apply dat file error: wrong device code in file\n");
        return DatFileLoadStatus::INVALID_DEVICE;
    }
    // A missing or non-integer version_major is rejected the same way as a value of 2 or more.
    std::optional<long long> major =
        checked.contains("version_major") ? integerOf(checked["version_major"]) : std::nullopt;
    if (!major || *major >= 2) {
        Log::printOxSystemLog(3, "apply dat file error: version: is too high\n");
        return DatFileLoadStatus::INVALID_VERSION;
    }
    // A missing minor version counts as 0. serviceList does not use it.
    std::optional<long long> minor =
        checked.contains("version_minor") ? integerOf(checked["version_minor"]) : std::nullopt;
    for (const std::string& name : serviceList(expectedDeviceCode, static_cast<int>(*major), static_cast<int>(minor.value_or(0)))) {
        if (!checked["configuration"].contains(name)) {
            Log::printOxSystemLog(3, "apply dat file error: expected service %s not found inside the datfile\n",
                name.c_str());
            return DatFileLoadStatus::INVALID_DATA;
        }
    }
    return DatFileLoadStatus::OK;
}

// Only major versions 0 and 1 have service lists, and only device codes 164 and 165. Any other
// code or version gives an empty list, so check has no services to require.
std::vector<std::string> DatFile::serviceList(int deviceCode, int versionMajor, int /*versionMinor*/)
{
    if (versionMajor < 0 || versionMajor >= 2) {
        return {};
    }
    switch (deviceCode) {
    case 164:
        return {"time", "net", "can", "jobrund"};
    case 165:
        return {"time", "net", "can", "backend", "datalog", "coe", "notify", "modbus", "misc"};
    default:
        return {};
    }
}
