/*
 * Reads the simulator's JSON node list into SimNodeConfig values and encodes designations as wide
 * strings. Parsing descends from parseSimNodeConfig through node to output and object, with number
 * and real reading single fields. Each failed check throws a ConfigError naming where it happened,
 * and parseSimNodeConfig turns that, or a library exception, into one error text. Fallbacks make
 * most fields optional, while ranges, repeats and array types are checked as each node is read.
 */
#include "tools/ctrlsim/sim_node_config.h"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

using json = nlohmann::json;

namespace {

// Thrown and caught within this file only, to carry the message of the first fault.
struct ConfigError {
    std::string message;
};

[[noreturn]] void fail(const std::string& where, const std::string& what)
{
    throw ConfigError{where + ": " + what};
}

// Reads an unsigned JSON integer or a string starting with "0x" parsed as hex, so "0x1F" gives 31.
// Without a fallback the key is required. Negative numbers, floats and decimal strings are
// rejected, and the range is checked for both forms.
unsigned long number(const json& object, const char* key, const std::string& where, unsigned long min,
    unsigned long max, std::optional<unsigned long> fallback = std::nullopt)
{
    auto it = object.find(key);
    if (it == object.end()) {
        if (fallback) {
            return *fallback;
        }
        fail(where, std::string("\"") + key + "\" is missing");
    }
    unsigned long value = 0;
    if (it->is_number_unsigned()) {
        value = it->get<unsigned long>();
    } else if (it->is_string() && it->get<std::string>().rfind("0x", 0) == 0) {
        const std::string text = it->get<std::string>();
        size_t used = 0;
        try {
            // Text too large for unsigned long makes stoul throw, leaving used at 0. That ends in
            // the same error as partly parsed text such as "0x1G", where used stops at 3.
            value = std::stoul(text, &used, 16);
        } catch (const std::exception&) {
            used = 0;
        }
        if (used != text.size()) {
            fail(where, std::string("\"") + key + "\" is not a number");
        }
    } else {
        fail(where, std::string("\"") + key + "\" is not a non-negative integer");
    }
    if (value < min || value > max) {
        fail(where, std::string("\"") + key + "\" must be " + std::to_string(min) + " to " + std::to_string(max));
    }
    return value;
}

double real(const json& object, const char* key, const std::string& where, double fallback)
{
    auto it = object.find(key);
    if (it == object.end()) {
        return fallback;
    }
    // A boolean counts as 1 or 0, so digital waves can be written with true and false.
    if (it->is_boolean()) {
        return it->get<bool>() ? 1 : 0;
    }
    if (!it->is_number()) {
        fail(where, std::string("\"") + key + "\" is not a number");
    }
    return it->get<double>();
}

SimOutputConfig output(const json& entry, const std::string& where, unsigned int limit, bool digital)
{
    if (!entry.is_object()) {
        fail(where, "an output is not an object");
    }
    SimOutputConfig config;
    config.output = static_cast<unsigned int>(number(entry, "output", where, 1, limit));
    std::string at = where + " output " + std::to_string(config.output);
    // Digital outputs default to SimPdoOutputs::DIGITAL_UNIT, analog ones to 0.
    config.unit = static_cast<uint8_t>(number(entry, "unit", at, 0, 255, digital ? SimPdoOutputs::DIGITAL_UNIT : 0));
    std::string wave = entry.value("wave", std::string("constant"));
    if (!SimWaveform::kindFromName(wave, config.wave.kind)) {
        fail(at, "unknown wave \"" + wave + "\"");
    }
    config.wave.value = real(entry, "value", at, 0);
    config.wave.min = real(entry, "min", at, 0);
    // Without min and max, a wave spans 0 to 100 for analog outputs and 0 to 1 for digital ones.
    config.wave.max = real(entry, "max", at, digital ? 1 : 100);
    config.wave.period = real(entry, "period_s", at, 60);
    // Written as a negation so that a NaN period is rejected along with zero and negatives.
    if (!(config.wave.period > 0)) {
        fail(at, "\"period_s\" must be above 0");
    }
    return config;
}

SimObjectConfig object(const json& entry, const std::string& where)
{
    if (!entry.is_object()) {
        fail(where, "an object entry is not an object");
    }
    SimObjectConfig config;
    config.index = static_cast<uint16_t>(number(entry, "index", where, 0, 0xFFFF));
    config.subindex = static_cast<uint8_t>(number(entry, "subindex", where, 0, 255, 0));
    char name[32];
    snprintf(name, sizeof(name), " object 0x%04X/%u", config.index, config.subindex);
    std::string at = where + name;
    // Only the first of u32, text and bytes that is present is used, in that order.
    if (entry.contains("u32")) {
        uint32_t value = static_cast<uint32_t>(number(entry, "u32", at, 0, 0xFFFFFFFF));
        // Stored little-endian: 0x12345678 becomes 78 56 34 12.
        config.data = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
            static_cast<uint8_t>(value >> 24)};
    } else if (entry.contains("text")) {
        if (!entry["text"].is_string()) {
            fail(at, "\"text\" is not a string");
        }
        const std::string text = entry["text"].get<std::string>();
        // The text's bytes are taken as they stand, with no terminating zero.
        config.data.assign(text.begin(), text.end());
    } else if (entry.contains("bytes")) {
        if (!entry["bytes"].is_array()) {
            fail(at, "\"bytes\" is not an array");
        }
        for (const json& b : entry["bytes"]) {
            // Negatives, fractions and values above 255 are rejected before the narrowing get.
            if (!b.is_number_unsigned() || b.get<unsigned long>() > 255) {
                fail(at, "\"bytes\" holds something other than 0 to 255");
            }
            config.data.push_back(b.get<uint8_t>());
        }
    } else {
        fail(at, "needs \"u32\", \"text\" or \"bytes\"");
    }
    if (entry.contains("writable")) {
        if (!entry["writable"].is_boolean()) {
            fail(at, "\"writable\" is not a boolean");
        }
        config.writable = entry["writable"].get<bool>();
    }
    return config;
}

SimNodeConfig node(const json& entry, std::set<unsigned long>& seen)
{
    if (!entry.is_object()) {
        fail("nodes", "an entry is not an object");
    }
    SimNodeConfig config;
    // Node ids run from 1 to 62; seen spans all entries, so a repeat anywhere fails.
    config.node = static_cast<uint8_t>(number(entry, "node", "nodes", 1, 62));
    std::string where = "node " + std::to_string(config.node);
    if (!seen.insert(config.node).second) {
        fail(where, "appears twice");
    }
    config.deviceCode = static_cast<uint8_t>(number(entry, "device_code", where, 0, 255));
    if (entry.contains("designation")) {
        if (!entry["designation"].is_string()) {
            fail(where, "\"designation\" is not a string");
        }
        config.designation = entry["designation"].get<std::string>();
    }
    // value throws a json type_error when format is present but not a string; parseSimNodeConfig
    // then reports the library's own text.
    std::string format = entry.value("format", std::string("short"));
    if (format == "long") {
        config.format = SimAnalogFormat::Long;
    } else if (format != "short") {
        fail(where, "\"format\" must be \"short\" or \"long\"");
    }
    config.heartbeatPeriodMs = static_cast<unsigned int>(number(entry, "heartbeat_period_ms", where, 100, 600000, 10000));
    config.valuePeriodMs = static_cast<unsigned int>(number(entry, "value_period_ms", where, 10, 600000, 1000));
    config.unitPeriodMs = static_cast<unsigned int>(number(entry, "unit_period_ms", where, 100, 600000, 10000));
    // The short format allows analog outputs 1 to 32 and the long one 1 to 64; digital outputs
    // allow 64 in both.
    unsigned int analogLimit = config.format == SimAnalogFormat::Short ? 32 : 64;
    for (const char* key : {"analog_outputs", "digital_outputs", "objects"}) {
        // Checked up front because value below would return a non-array unchanged, and iterating
        // an object would walk its members instead of failing.
        if (entry.contains(key) && !entry[key].is_array()) {
            fail(where, std::string("\"") + key + "\" is not an array");
        }
    }
    std::set<unsigned int> outputs;
    for (const json& item : entry.value("analog_outputs", json::array())) {
        config.analogOutputs.push_back(output(item, where + " analog", analogLimit, false));
        if (!outputs.insert(config.analogOutputs.back().output).second) {
            fail(where, "analog output " + std::to_string(config.analogOutputs.back().output) + " appears twice");
        }
    }
    // Analog and digital numbers are checked separately, so analog output 1 and digital output 1
    // may both exist; objects are not checked for repeats.
    outputs.clear();
    for (const json& item : entry.value("digital_outputs", json::array())) {
        config.digitalOutputs.push_back(output(item, where + " digital", 64, true));
        if (!outputs.insert(config.digitalOutputs.back().output).second) {
            fail(where, "digital output " + std::to_string(config.digitalOutputs.back().output) + " appears twice");
        }
    }
    for (const json& item : entry.value("objects", json::array())) {
        config.objects.push_back(object(item, where));
    }
    return config;
}

} // namespace

bool parseSimNodeConfig(const std::string& text, std::vector<SimNodeConfig>& nodes, std::string& error)
{
    nodes.clear();
    // With exceptions off, a syntax error yields a discarded value instead of a throw.
    json document = json::parse(text, nullptr, false);
    if (document.is_discarded()) {
        error = "not valid JSON";
        return false;
    }
    try {
        if (!document.is_object() || !document.contains("nodes") || !document["nodes"].is_array()) {
            fail("configuration", "needs an array \"nodes\"");
        }
        std::set<unsigned long> seen;
        for (const json& entry : document["nodes"]) {
            nodes.push_back(node(entry, seen));
        }
    } catch (const ConfigError& e) {
        error = e.message;
        // Nodes read before the fault are dropped, so on false the list is always empty.
        nodes.clear();
        return false;
    } catch (const json::exception& e) {
        error = e.what();
        nodes.clear();
        return false;
    }
    return true;
}

// Encodes UTF-8 as the two bytes 0x1F 0x00, then UTF-16LE code units and a closing zero unit. "é"
// (C3 A9) gives 1F 00 E9 00 00 00.
std::vector<uint8_t> simWideString(const std::string& utf8)
{
    std::vector<uint8_t> out{0x1F, 0x00};
    auto unit = [&out](uint32_t u) {
        out.push_back(static_cast<uint8_t>(u));
        out.push_back(static_cast<uint8_t>(u >> 8));
    };
    for (size_t i = 0; i < utf8.size();) {
        auto c = static_cast<unsigned char>(utf8[i]);
        // cp starts as U+FFFD, so a byte that cannot start a sequence (a stray continuation byte,
        // or 0xF8 and above) becomes one replacement and consumes one byte.
        uint32_t cp = 0xFFFD;
        size_t length = 1;
        if (c < 0x80) {
            cp = c;
        } else if ((c >> 5) == 0x6) {
            length = 2;
            cp = c & 0x1F;
        } else if ((c >> 4) == 0xE) {
            length = 3;
            cp = c & 0x0F;
        } else if ((c >> 3) == 0x1E) {
            length = 4;
            cp = c & 0x07;
        }
        if (length > 1) {
            // A sequence cut off by the end becomes a single U+FFFD that consumes the rest.
            if (i + length > utf8.size()) {
                cp = 0xFFFD;
                length = utf8.size() - i;
            } else {
                for (size_t k = 1; k < length; ++k) {
                    auto next = static_cast<unsigned char>(utf8[i + k]);
                    // On a bad continuation byte, the lead and the good bytes before it become one
                    // U+FFFD, and decoding resumes at the bad byte.
                    if ((next >> 6) != 0x2) {
                        cp = 0xFFFD;
                        length = k;
                        break;
                    }
                    cp = (cp << 6) | (next & 0x3F);
                }
            }
        }
        i += length;
        // Above U+FFFF a surrogate pair follows, so U+1F600 becomes D83D DE00; values beyond
        // U+10FFFF become U+FFFD.
        if (cp >= 0x10000 && cp <= 0x10FFFF) {
            cp -= 0x10000;
            unit(0xD800 + (cp >> 10));
            unit(0xDC00 + (cp & 0x3FF));
        } else {
            unit(cp > 0x10FFFF ? 0xFFFD : cp);
        }
    }
    unit(0);
    return out;
}
