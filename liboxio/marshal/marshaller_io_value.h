#pragma once

#include "liboxio/values/io_value.h"

#include <nlohmann/json.hpp>
#include <string>

// JSON form of an IoValue: the payload of the topics that carry one input or output value,
// and the shorter log form used inside log data, where the unit travels in the header.
class MarshallerIoValue {
public:
    using json = nlohmann::json;

    static constexpr const char* SCHEMAPATH_IO_VALUE = "io/io-value.json";

    MarshallerIoValue() = delete;

    // False for a null pointer, an empty buffer, text that is not JSON or an invalid document.
    static bool parse(const char* data, unsigned int length, IoValue& value);
    static bool parse(const std::string& data, IoValue& value);
    static bool parse(const json& document, IoValue& value);
    // Checks the document against the io-value schema (validator cached per thread).
    static bool validate(const json& document);
    // Fills `value` from a document that has passed validate().
    static bool parseValidated(const json& document, IoValue& value);

    // Topic form, compact: {"unit":1,"value":21.5}. A number (outside the boolean units) or
    // room temperature that is NaN or infinite has no JSON form: the text is then empty, and
    // the second form returns false and leaves `document` untouched.
    static std::string serailize(const IoValue& value);
    static bool serailize(const IoValue& value, json& document);
    // The topic form written straight into `buffer`, byte for byte the text of the forms
    // above, without building a document for a plain number or switch. `length` is the
    // text's length; false (length 0) when the value has no JSON form or the buffer is too
    // small. COMPACT_SIZE holds every form.
    static constexpr size_t COMPACT_SIZE = 160;
    static bool serailize(const IoValue& value, char* buffer, size_t size, size_t& length);

    // Log form: the value alone. Integral numbers are written as integers, a room-sensor
    // value as {"mode","temp"}, a shading value as {"jalousie_pos","slat_pos"}.
    static json serailizeValueForLog(const IoValue& value);
    static bool parseValueFromLog(const json& document, IoValue& value, UnityIDs unit);
};
