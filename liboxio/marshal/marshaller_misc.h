#pragma once

#include "liboxio/device/file_info.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <string>

// Answer status of requests.
enum class MiscStatus : uint32_t {
    OK = 0,
    INVALID_DATA = 1,
    NOT_FOUND = 2,
    EXISTS = 3,
    UNSPECIFIED_ERROR = 4,
};

namespace oxio {
enum class Languages : uint32_t {
    DE = 0,
    EN = 1,
};
} // namespace oxio

enum class WebportalConnectionState : uint32_t {
    DEACTIVATED = 0,
    DISCONNECTED = 1,
    CONNECTED = 2,
};

struct WebportalStatus {
    WebportalConnectionState state = WebportalConnectionState::DEACTIVATED;

    bool operator==(const WebportalStatus& other) const = default;
};

// The small JSON documents many topics share. Serialisers write compact JSON; parsers check
// the document against its schema first and leave the output untouched when it does not
// validate or carries a value they cannot take.
class MarshallerMisc {
public:
    using json = nlohmann::json;

    static constexpr const char* SCHEMAPATH_BOOLEAN = "misc/boolean.json";
    static constexpr const char* SCHEMAPATH_NUMB = "misc/numb.json";
    static constexpr const char* SCHEMAPATH_STATUS = "misc/status.json";
    static constexpr const char* SCHEMAPATH_FILE_PATH = "misc/file_path.json";
    static constexpr const char* SCHEMAPATH_URI = "misc/uri.json";
    static constexpr const char* SCHEMAPATH_FILE_INFO = "misc/file_info.json";
    static constexpr const char* SCHEMAPATH_LOG_LEVEL = "misc/log_level.json";
    static constexpr const char* SCHEMAPATH_LANGUAGE = "misc/language.json";
    static constexpr const char* SCHEMAPATH_DESIGNATION = "misc/designation.json";
    static constexpr const char* SCHEMAPATH_CONFIG_LIST = "misc/conf_list.json";
    static constexpr const char* SCHEMAPATH_WEBPORTAL_STATE = "misc/webportal/state.json";

    // Designations of a numbered list are cut to this many characters when written.
    static constexpr std::size_t CONFIG_LIST_DESIGNATION_MAX = 100;

    MarshallerMisc() = delete;

    // {"boolean":b}
    static bool serializeBoolean(const bool& value, std::string& out);
    static bool parseBoolean(const char* data, unsigned int length, bool& value);
    static bool parseBoolean(const json& document, bool& value);
    static bool validateBoolean(const json& document);

    // {"numb":n}
    static bool serializeNumb(const unsigned& value, std::string& out);
    static bool parseNumb(const char* data, unsigned int length, unsigned& value);
    static bool parseNumb(const json& document, unsigned& value);
    static bool validateNumb(const json& document);

    // {"status":"ok"|"invalid-data"|"not-found"|"exists"|"unspecified-error"}. A value
    // outside the table writes "null" and returns false.
    static bool serializeStatus(const MiscStatus& status, std::string& out);
    static bool parseStatus(const char* data, unsigned int length, MiscStatus& status);
    static bool parseStatus(const json& document, MiscStatus& status);
    static bool validateStatus(const json& document);

    // {"file_path":path}
    static bool serializeFilePath(const std::string& path, std::string& out);
    static bool parseFilePath(const char* data, unsigned int length, std::string& path);
    static bool parseFilePath(const json& document, std::string& path);
    static bool validateFilePath(const json& document);

    // {"uri":uri}
    static bool serializeUri(const std::string& uri, std::string& out);
    static bool parseUri(const char* data, unsigned int length, std::string& uri);
    static bool parseUri(const json& document, std::string& uri);
    static bool validateUri(const json& document);

    // {"file-type":n, ...} with every other member only when set. A record without a file
    // type has no valid form: false, output untouched. The parser reads "file-type" and
    // every other member that is present; absent ones keep their values.
    static bool serializeFileInfo(const FileInfo& info, std::string& out);
    static bool parseFileInfo(const char* data, unsigned int length, FileInfo& info);
    static bool parseFileInfo(const json& document, FileInfo& info);
    static bool validateFileInfo(const json& document);

    // {"log-level":0..7}; serialising fails outside 0 to 7.
    static bool serializeLogLevel(int level, std::string& out);
    static bool parseLogLevel(const char* data, unsigned int length, int& level);
    static bool parseLogLevel(const json& document, int& level);
    static bool validateLogLevel(const json& document);
    static bool validateLogLevel(int level);

    // {"language":"de"|"en"}
    static bool serializeLanguage(oxio::Languages language, std::string& out);
    static bool parseLanguage(const char* data, unsigned int length, oxio::Languages& language);
    static bool parseLanguage(const json& document, oxio::Languages& language);
    static bool validateLanguage(const json& document);

    // {"designation":text}
    static bool serializeDesignation(const std::string& designation, std::string& out);
    static bool parseDesignation(const char* data, unsigned int length, std::string& designation);
    static bool parseDesignation(const json& document, std::string& designation);
    static bool validateDesignation(const json& document);

    // [{"designation":text,"numb":n},...] in ascending number order. The parser replaces the
    // map; of two elements with the same number the first wins.
    static bool serializeConfigList(const std::map<unsigned, std::string>& list, std::string& out);
    static bool parseConfigList(const char* data, unsigned int length, std::map<unsigned, std::string>& list);
    static bool parseConfigList(const json& document, std::map<unsigned, std::string>& list);
    static bool validateConfigList(const json& document);

    // {"state":"deactivated"|"disconnected"|"connected"}; a state outside the table is
    // written as "deactivated".
    static bool serializeWebportalStatus(WebportalStatus status, std::string& out);
    static bool parseWebportalStatus(const char* data, unsigned int length, WebportalStatus& status);
    static bool parseWebportalStatus(const json& document, WebportalStatus& status);
    static bool validateWebportalStatus(const json& document);

    static const char* statusText(MiscStatus status);
    static const char* languageText(oxio::Languages language);
    static const char* webportalStateText(WebportalConnectionState state);
};
