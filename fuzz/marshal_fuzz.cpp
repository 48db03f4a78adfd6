// Every marshaller's parse from text, and every validate of a parsed document: the first
// input byte picks the operation, the rest is the text. Operations that take a parsed
// document get the text parsed without exceptions (a discarded value when it is no JSON),
// just as the handlers that call them do. Nothing may throw, crash or read outside the
// text; a document that parses must serialise again where the marshaller offers it.

#include "fuzz/support/fuzz_env.h"
#include "liboxio/marshal/json_access.h"
#include "liboxio/marshal/marshaller_can.h"
#include "liboxio/marshal/marshaller_coe.h"
#include "liboxio/marshal/marshaller_datalog.h"
#include "liboxio/marshal/marshaller_functiondata.h"
#include "liboxio/marshal/marshaller_io_value.h"
#include "liboxio/marshal/marshaller_misc.h"
#include "liboxio/marshal/marshaller_modbus.h"
#include "liboxio/marshal/marshaller_net.h"
#include "liboxio/marshal/marshaller_peripheral.h"
#include "liboxio/marshal/marshaller_restart.h"
#include "liboxio/marshal/marshaller_system.h"
#include "liboxio/marshal/marshaller_time.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

using namespace oxio;
using json = nlohmann::json;
using oxio::internal::parseText;

namespace {

// The text in a buffer of exactly its length: no terminating zero to lean on.
struct Text {
    // Even an empty input gets a one-byte allocation. `data()` still gives parsers a null pointer
    // with length zero, while `str()` always builds from a real pointer.
    Text(const uint8_t* data, size_t size) : bytes(new char[size > 0 ? size : 1]), length(size)
    {
        if (size > 0) {
            // An empty text skips the copy. Its source is `data + 1` of a one-byte input, so there
            // is nothing behind it to copy.
            std::memcpy(bytes.get(), data, size);
        }
    }
    std::unique_ptr<char[]> bytes;
    // The true byte count. The JSON helpers pass it straight to `parseText`; only the buffer
    // parsers see the narrowed `size()`.
    size_t length;
    // A null pointer for empty text tests how each buffer parser treats a zero-length request, not
    // just a short one.
    const char* data() const { return length > 0 ? bytes.get() : nullptr; }
    // Narrows the length to the `unsigned int` that the buffer parsers take.
    unsigned int size() const { return static_cast<unsigned int>(length); }
    std::string str() const { return std::string(bytes.get(), length); }
};

// Fills a default-constructed value and reports only whether parsing succeeded. The parsed value
// is discarded, so the run exercises reading alone.
template <class T>
bool fromBuffer(bool (*parse)(const char*, unsigned int, T&), const Text& text)
{
    T out{};
    return parse(text.data(), text.size(), out);
}

// Same as `fromBuffer`, for the parsers that take a `std::string`. `str()` copies exactly `length`
// bytes, embedded zeros included.
template <class T>
bool fromString(bool (*parse)(const std::string&, T&), const Text& text)
{
    T out{};
    return parse(text.str(), out);
}

// For parsers that take a parsed document. The text goes through `parseText` first, so a parser
// sees whatever document that call yields for non-JSON input.
template <class T>
bool fromJson(bool (*parse)(const json&, T&), const Text& text)
{
    T out{};
    return parse(parseText(text.data(), text.length), out);
}

// Validators get the document parsed the same way as the JSON parsers, and only their verdict is
// returned.
bool validated(bool (*validate)(const json&), const Text& text)
{
    return validate(parseText(text.data(), text.length));
}

using Operation = bool (*)(const Text&);

// Each macro yields a captureless lambda that converts to `Operation`. Overloads are picked by the
// helper's function-pointer pattern: `&fn` matches only the overload whose parameter list fits,
// which is why `MarshallerCan::parseTime` can be listed under both `BUFFER` and `STRING`.
#define BUFFER(fn) [](const Text& t) { return fromBuffer(&fn, t); }
#define STRING(fn) [](const Text& t) { return fromString(&fn, t); }
#define JSON(fn) [](const Text& t) { return fromJson(&fn, t); }
#define VALIDATE(fn) [](const Text& t) { return validated(&fn, t); }

// Indexed by the first input byte modulo `OPERATION_COUNT`. Inserting or reordering entries
// therefore changes which operation every stored input reaches.
const Operation OPERATIONS[] = {
    // CAN topics
    BUFFER(MarshallerCan::parseTime),
    STRING(MarshallerCan::parseTime),
    BUFFER(MarshallerCan::parseNodeActivity),
    STRING(MarshallerCan::parseNodeActivity),
    BUFFER(MarshallerCan::parseInterfaceSettings),
    BUFFER(MarshallerCan::parseDataRequest),
    BUFFER(MarshallerCan::parseLogheader),
    BUFFER(MarshallerCan::parseLogdata),
    VALIDATE(MarshallerCan::validateNodeActivity),
    VALIDATE(MarshallerCan::validateInterfaceSettings),
    VALIDATE(MarshallerCan::validateDataRequest),
    VALIDATE(MarshallerCan::validateLogheader),
    VALIDATE(MarshallerCan::validateLogdata),
    // CoE and Modbus
    JSON(MarshallerCoe::parseCoeIoValue),
    BUFFER(MarshallerCoe::parseCoeInputRecv<std::set<CoeIoValue>>),
    BUFFER(MarshallerCoe::parseCoeInputList),
    VALIDATE(MarshallerCoe::validateCoeIoValue),
    VALIDATE(MarshallerCoe::validateCoeInputRecv),
    VALIDATE(MarshallerCoe::validateCoeInputList),
    BUFFER(MarshallerModbus::parseStateDevConnection),
    BUFFER(MarshallerModbus::parseStateClientRequest),
    VALIDATE(MarshallerModbus::validateStateDevConnection),
    VALIDATE(MarshallerModbus::validateStateClientRequest),
    // Datalog
    BUFFER(MarshallerDatalog::parseLogSettings),
    BUFFER(MarshallerDatalog::parseCanSourceSettings),
    JSON(MarshallerDatalog::parseConfigResponse),
    BUFFER(MarshallerDatalog::parseValueLogSettings),
    BUFFER(MarshallerDatalog::parseUserDesignationSettings),
    [](const Text& t) {
        // `parseLogheaderInfo` accepts both a map keyed by unsigned and a vector, so both
        // containers are driven with the same bytes.
        std::map<unsigned, LogheaderInfo> infos;
        return MarshallerDatalog::parseLogheaderInfo(t.data(), t.size(), infos);
    },
    [](const Text& t) {
        std::vector<LogheaderInfo> infos;
        return MarshallerDatalog::parseLogheaderInfo(t.data(), t.size(), infos);
    },
    VALIDATE(MarshallerDatalog::validateLogSettings),
    VALIDATE(MarshallerDatalog::validateCanSourceSettings),
    VALIDATE(MarshallerDatalog::validateConfigResponse),
    VALIDATE(MarshallerDatalog::validateValueLogSettings),
    VALIDATE(MarshallerDatalog::validateUserDesignationSettings),
    VALIDATE(MarshallerDatalog::validateLogheaderInfo),
    // Function data and daemon configuration
    BUFFER(MarshallerFunctiondata::parseDaemonState),
    BUFFER(MarshallerFunctiondata::parseDaemonConfigReload),
    BUFFER(MarshallerFunctiondata::parseDaemonConfigValidateResp),
    JSON(MarshallerFunctiondata::parseDatFileHeader),
    BUFFER(MarshallerFunctiondata::parseDatLoadFile),
    BUFFER(MarshallerFunctiondata::parseDatSaveFile),
    BUFFER(MarshallerFunctiondata::parseDatLoadStatus),
    BUFFER(MarshallerFunctiondata::parseConfigSetRespStatus),
    VALIDATE(MarshallerFunctiondata::validateDaemonState),
    VALIDATE(MarshallerFunctiondata::validateDaemonConfigReload),
    VALIDATE(MarshallerFunctiondata::validateDaemonConfigValidateResp),
    VALIDATE(MarshallerFunctiondata::validateDaemonConfig),
    VALIDATE(MarshallerFunctiondata::validateDatFile),
    VALIDATE(MarshallerFunctiondata::validateDatLoadFile),
    VALIDATE(MarshallerFunctiondata::validateDatSaveFile),
    VALIDATE(MarshallerFunctiondata::validateDatLoadStatus),
    VALIDATE(MarshallerFunctiondata::validateConfigSetRespStatus),
    // I/O values, with the value round trip
    [](const Text& t) {
        // Round trip for I/O values. Whatever the buffer parser accepted is written with
        // `serailize` and must be accepted again by the `parse` overload that takes that result.
        IoValue value;
        if (!MarshallerIoValue::parse(t.data(), t.size(), value)) {
            return false;
        }
        IoValue back;
        // Only acceptance is checked here, not that `back` equals `value`.
        if (!MarshallerIoValue::parse(MarshallerIoValue::serailize(value), back)) {
            std::abort(); // what was read must read again after writing it out
        }
        // An accepted value that survived the round trip counts as success.
        return true;
    },
    STRING(MarshallerIoValue::parse),
    [](const Text& t) {
        // The document is kept in a local because it is used twice: first for `validate`, then for
        // `parseValidated`.
        json document = parseText(t.data(), t.length);
        IoValue value;
        // The `&&` short-circuit means `parseValidated` is only ever called on documents that
        // `validate` accepted.
        return MarshallerIoValue::validate(document) && MarshallerIoValue::parseValidated(document, value);
    },
    [](const Text& t) {
        // The first byte is consumed as a unit below, so an empty text returns before `bytes[0]`
        // is read.
        if (t.length == 0) {
            return false;
        }
        IoValue value;
        // Going through `unsigned char` turns bytes from 0x80 upward into 128–255 rather than
        // negative values. For example, the text `"\x05{}"` gives unit 5 and document `{}`.
        const auto unit = static_cast<UnityIDs>(static_cast<unsigned char>(t.bytes[0]));
        // The document starts after the unit byte. For a one-byte text this is a pointer one past
        // the copy with length zero.
        return MarshallerIoValue::parseValueFromLog(parseText(t.data() + 1, t.length - 1), value, unit);
    },
    // Small shared documents
    BUFFER(MarshallerMisc::parseBoolean),
    BUFFER(MarshallerMisc::parseNumb),
    BUFFER(MarshallerMisc::parseStatus),
    BUFFER(MarshallerMisc::parseFilePath),
    BUFFER(MarshallerMisc::parseUri),
    BUFFER(MarshallerMisc::parseFileInfo),
    BUFFER(MarshallerMisc::parseLogLevel),
    BUFFER(MarshallerMisc::parseLanguage),
    BUFFER(MarshallerMisc::parseDesignation),
    BUFFER(MarshallerMisc::parseConfigList),
    BUFFER(MarshallerMisc::parseWebportalStatus),
    VALIDATE(MarshallerMisc::validateBoolean),
    VALIDATE(MarshallerMisc::validateNumb),
    VALIDATE(MarshallerMisc::validateStatus),
    VALIDATE(MarshallerMisc::validateFilePath),
    VALIDATE(MarshallerMisc::validateUri),
    VALIDATE(MarshallerMisc::validateFileInfo),
    [](const Text& t) { return MarshallerMisc::validateLogLevel(parseText(t.data(), t.length)); },
    VALIDATE(MarshallerMisc::validateLanguage),
    VALIDATE(MarshallerMisc::validateDesignation),
    VALIDATE(MarshallerMisc::validateConfigList),
    VALIDATE(MarshallerMisc::validateWebportalStatus),
    // Network
    STRING(MarshallerNet::parseConfigHostname),
    STRING(MarshallerNet::parseEthernetStatus),
    STRING(MarshallerNet::parseIp4Status),
    JSON(MarshallerNet::parseWlanAccessPoint),
    STRING(MarshallerNet::parseWlanAccessPoints),
    STRING(MarshallerNet::parseWlanStatus),
    JSON(MarshallerNet::parseWlanConfigResp),
    VALIDATE(MarshallerNet::validateConfigHostanme),
    VALIDATE(MarshallerNet::validateStatusEthernet),
    VALIDATE(MarshallerNet::validateStatusIp4),
    VALIDATE(MarshallerNet::validateWlanAccessPoints),
    VALIDATE(MarshallerNet::validateWlanStatus),
    VALIDATE(MarshallerNet::validateWlanConfigResp),
    // Peripherals
    BUFFER(MarshallerPeripheral::parseSdStatus),
    BUFFER(MarshallerPeripheral::parseLedStatus),
    BUFFER(MarshallerPeripheral::parseSdFormat),
    BUFFER(MarshallerPeripheral::parseSdFormatResp),
    VALIDATE(MarshallerPeripheral::validateSdStatus),
    VALIDATE(MarshallerPeripheral::validateLedStatus),
    VALIDATE(MarshallerPeripheral::validateSdFormat),
    VALIDATE(MarshallerPeripheral::validateSdFormatResp),
    // Restart, system update, time
    BUFFER(MarshallerRestart::parse),
    VALIDATE(MarshallerRestart::validate),
    BUFFER(MarshallerSystem::parseUpdateAutoReq),
    BUFFER(MarshallerSystem::parseUpdateManualReq),
    BUFFER(MarshallerSystem::parseUpdateStatus),
    BUFFER(MarshallerSystem::parseRemoteFirmwareFile),
    BUFFER(MarshallerSystem::parseUpdateAvailable),
    VALIDATE(MarshallerSystem::validateUpdateAutoReq),
    VALIDATE(MarshallerSystem::validateUpdateManualReq),
    VALIDATE(MarshallerSystem::validateUpdateStatus),
    VALIDATE(MarshallerSystem::validateRemoteFirmwareFile),
    VALIDATE(MarshallerSystem::validateUpdateAvailable),
    BUFFER(MarshallerTime::parseSystimeValid),
    VALIDATE(MarshallerTime::validateSystimeValid),
};

// Computed from the table itself, so the modulo in `LLVMFuzzerTestOneInput` always stays inside
// `OPERATIONS`.
constexpr size_t OPERATION_COUNT = sizeof(OPERATIONS) / sizeof(OPERATIONS[0]);

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Runs once per process, before any input.
    oxfuzz::quietEnvironment();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // An empty input has no selector byte and is skipped.
    if (size == 0) {
        return 0;
    }
    // The text is copied into a buffer of its own exact length, so reading past its end falls
    // outside that allocation.
    const Text text(data + 1, size - 1);
    // The operation's result is ignored. Only a crash, sanitizer report or `std::abort` counts as
    // a finding. For example, first bytes 0 and `OPERATION_COUNT` both select the first table
    // entry.
    OPERATIONS[data[0] % OPERATION_COUNT](text);
    return 0;
}
