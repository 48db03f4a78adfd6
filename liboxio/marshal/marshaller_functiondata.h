#pragma once

#include "liboxio/marshal/daemon_state.h"
#include "liboxio/marshal/functiondata_types.h"

#include <nlohmann/json.hpp>
#include <string>

// JSON documents of the configuration protocol between the function-data daemon and the
// services: service state, reload and validate exchanges, .dat load and save requests and
// their answers, and the header of a .dat file. Serialisers write compact JSON with the
// keys in ascending order; parsers check the document against its schema first and leave
// the output untouched when it does not validate.
class MarshallerFunctiondata {
public:
    using json = nlohmann::json;

    static constexpr const char* TOPICSTR_FUNCTIONDATA_DAT_LOAD_FILE = "functiondata/dat/load/file";
    static constexpr const char* TOPICSTR_FUNCTIONDATA_DAT_SAVE_FILE = "functiondata/dat/save/file";

    static constexpr const char* SCHEMAPATH_DAEMON_STATE = "functiondata/daemon/state.json";
    static constexpr const char* SCHEMAPATH_DAEMON_CONFIG_RELOAD = "functiondata/daemon/config/reload.json";
    static constexpr const char* SCHEMAPATH_DAEMON_CONFIG_VALIDATE_RESP =
        "functiondata/daemon/config/validate-resp.json";
    static constexpr const char* SCHEMAPATH_DAEMON_CONFIG = "functiondata/daemon/daemon-config.json";
    static constexpr const char* SCHEMAPATH_DAT_FILE = "functiondata/dat/file.json";
    static constexpr const char* SCHEMAPATH_DAT_LOAD_FILE = "misc/file_path.json";
    static constexpr const char* SCHEMAPATH_DAT_SAVE_FILE = "misc/file_path.json";
    static constexpr const char* SCHEMAPATH_DAT_LOAD_STATUS = "functiondata/dat/load/load-resp.json";
    static constexpr const char* SCHEMAPATH_CONFIG_SET_RESP_STATUS = "functiondata/daemon/config/set-resp.json";

    // Name of the object inside a .dat file that holds the configuration and is hashed.
    static constexpr const char* DAT_FILE_CONTENT_KEY = "oxvalde_dat_file";

    MarshallerFunctiondata() = delete;

    // {"state":"inactive"|"configuring"|"running"}; empty for a value outside the table.
    static std::string serializeDaemonState(const DaemonState& state);
    static bool parseDaemonState(const char* data, unsigned int length, DaemonState& state);
    static bool parseDaemonState(const json& document, DaemonState& state);
    static bool validateDaemonState(const json& document);

    // {"reload":true|false}
    static bool serializeDaemonConfigReload(const bool& reload, std::string& out);
    static bool parseDaemonConfigReload(const char* data, unsigned int length, bool& reload);
    static bool parseDaemonConfigReload(const json& document, bool& reload);
    static bool validateDaemonConfigReload(const json& document);

    // {"config-loadable":true|false}
    static bool serializeDaemonConfigValidateResp(const bool& loadable, std::string& out);
    static bool parseDaemonConfigValidateResp(const char* data, unsigned int length, bool& loadable);
    static bool parseDaemonConfigValidateResp(const json& document, bool& loadable);
    static bool validateDaemonConfigValidateResp(const json& document);

    // A service configuration file: "version_major", "version_minor", "configuration".
    static bool validateDaemonConfig(const json& document);

    // A whole .dat file: {"oxvalde_dat_file":{...},"hash":"..."}.
    static bool validateDatFile(const json& document);
    static bool parseDatFileHeader(const json& document, DatFileHeader& header);

    // {"file_path":path}
    static bool serializeDatLoadFile(const std::string& path, std::string& out);
    static bool parseDatLoadFile(const char* data, unsigned int length, std::string& path);
    static bool parseDatLoadFile(const json& document, std::string& path);
    static bool validateDatLoadFile(const json& document);

    static bool serializeDatSaveFile(const std::string& path, std::string& out);
    static bool parseDatSaveFile(const char* data, unsigned int length, std::string& path);
    static bool parseDatSaveFile(const json& document, std::string& path);
    static bool validateDatSaveFile(const json& document);

    // {"status":"ok"|"invalid_file"|...}; false (output untouched) for a value outside the table.
    static bool serializeDatLoadStatus(DatFileLoadStatus status, std::string& out);
    static bool parseDatLoadStatus(const char* data, unsigned int length, DatFileLoadStatus& status);
    static bool parseDatLoadStatus(const json& document, DatFileLoadStatus& status);
    static bool validateDatLoadStatus(const json& document);

    // {"status":"ok"|"invalid_data"|"error"}; false (output untouched) for a value outside the table.
    static bool serializeConfigSetRespStatus(ConfigSetRespStatus status, std::string& out);
    static bool parseConfigSetRespStatus(const char* data, unsigned int length, ConfigSetRespStatus& status);
    static bool parseConfigSetRespStatus(const json& document, ConfigSetRespStatus& status);
    static bool validateConfigSetRespStatus(const json& document);

    // Texts of the enumerations; null for a value outside the table.
    static const char* daemonStateText(DaemonStateEnum state);
    static const char* datLoadStatusText(DatFileLoadStatus status);
    static const char* configSetRespStatusText(ConfigSetRespStatus status);
};
