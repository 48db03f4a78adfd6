// The CAN service's configuration ("can.json") from arbitrary text: the whole file through
// parse and validate, and single entries as the set requests bring them (with a channel
// number from the topic, or none as in the file). Besides the sanitizers it checks that a
// file that validates also parses, and that every entry that parses serialises to a
// document that parses back to the same setting.

#include "fuzz/support/fuzz_env.h"
#include "liboxcan/service/galvori_config.h"
#include "liboxio/marshal/json_access.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

using json = nlohmann::json;

template <class Setting>
void inputEntry(const json& document, std::optional<unsigned> numb)
{
    Setting setting(0);
    if (!GalvoriConfig::parseCanInputSettings(document, setting, numb)) {
        return;
    }
    std::string text;
    Setting back(0);
    if (!GalvoriConfig::serializeCanInputSettings(setting, text) ||
        !GalvoriConfig::parseCanInputSettings(oxio::internal::parseText(text), back, std::nullopt) ||
        !(back == setting)) {
        std::abort(); // a setting that was accepted must survive its own round trip
    }
}

template <class Setting>
void outputEntry(const json& document, std::optional<unsigned> numb)
{
    Setting setting(0);
    std::string source;
    if (!GalvoriConfig::parseCanOutputSettings(document, setting, source, numb)) {
        return;
    }
    std::string text;
    Setting back(0);
    std::string backSource;
    if (!GalvoriConfig::serializeCanOutputSettings(setting, source, text) ||
        !GalvoriConfig::parseCanOutputSettings(oxio::internal::parseText(text), back, backSource, std::nullopt) ||
        !(back == setting) || backSource != source) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    oxfuzz::quietEnvironment();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) {
        return 0;
    }
    const uint8_t mode = data[0];
    const std::optional<unsigned> numb = (data[1] & 0x80) != 0 ? std::nullopt : std::optional<unsigned>(data[1]);
    const std::string text(reinterpret_cast<const char*>(data + 2), size - 2);

    switch (mode % 6) {
    case 0: {
        GalvoriConfig config(static_cast<oxio::DeviceCode>((data[1] & 1) != 0 ? 164 : 165));
        const bool parsed = config.parse(text);
        if (GalvoriConfig::validate(text) && !parsed) {
            std::abort(); // what validates strictly must parse
        }
        break;
    }
    case 1: {
        CanSettings settings;
        const json document = oxio::internal::parseText(text);
        if (GalvoriConfig::parseInterfaceSettings(document, settings)) {
            std::string out;
            CanSettings back;
            if (!GalvoriConfig::serializeInterfaceSettings(settings, out) ||
                !GalvoriConfig::parseInterfaceSettings(oxio::internal::parseText(out), back) ||
                back.busRate != settings.busRate || back.nodeNumber != settings.nodeNumber ||
                back.designation != settings.designation) {
                std::abort();
            }
        }
        break;
    }
    case 2:
        inputEntry<InputPdoSetting<int>>(oxio::internal::parseText(text), numb);
        break;
    case 3:
        inputEntry<InputPdoSetting<bool>>(oxio::internal::parseText(text), numb);
        break;
    case 4:
        outputEntry<OutputPdoSetting<double>>(oxio::internal::parseText(text), numb);
        break;
    default:
        outputEntry<OutputPdoSetting<bool>>(oxio::internal::parseText(text), numb);
        break;
    }
    return 0;
}
