/*
 * Converts model codes to display names and back through two small tables searched in order, one
 * for CAN devices and one for the Vanto family, and maps numeric device types to CAN model codes.
 */
#include "liboxio/device/device_code.h"

namespace oxio {

namespace {

struct DeviceName {
    uint32_t code;
    const char* name;
};

constexpr DeviceName DEVICE_NAMES[] = {
    {127, "GWX-COE"}, {128, "HLX1900"}, {129, "QL-VIEW"}, {130, "QL-PX7"},  {131, "QL-PX5"},
    {132, "QL-BRG"},  {133, "QL-MTR"},  {134, "QL-PAD"},  {135, "HLX3000"}, {136, "DRM700"},
    {137, "QL-PX9"},  {138, "GWX"},     {139, "QL-MTR2"}, {140, "QL-DSP2"}, {141, "QL-BRG2"},
    {142, "HLX55"},   {143, "QL-MTR3"}, {144, "HLX 52-4"}, {145, "HLX700"}, {146, "HLX57"},
    {163, "LK-NODE"}, {164, "RVK"},     {165, "GWX2"},
};

constexpr DeviceName VANTO_NAMES[] = {
    {20047, "VKM"},     {20048, "WRD"},   {20049, "LNQ"},  {20052, "SOLVA 4"},
    {20053, "PX-LG"},   {20054, "QRM6"},  {20055, "YBT"},  {20059, "DKW"},
};

// Returns nullptr when the code is absent, which callers turn into the empty string; UNKNOWN is in
// neither table, so 0 always gives "".
template <std::size_t N>
const char* lookUp(const DeviceName (&table)[N], uint32_t code)
{
    for (const DeviceName& entry : table) {
        if (entry.code == code) {
            return entry.name;
        }
    }
    return nullptr;
}

} // namespace

std::string deviceCodeToString(DeviceCode code)
{
    const char* name = lookUp(DEVICE_NAMES, static_cast<uint32_t>(code));
    return name != nullptr ? name : "";
}

DeviceCode deviceCodeFromInteger(int value)
{
    // The ranges are those of the named enumerators, so 150 (unassigned) or -5 give UNKNOWN while
    // 0 passes through.
    if (value == 0 || (value >= 127 && value <= 146) || (value >= 163 && value <= 165)) {
        return static_cast<DeviceCode>(value);
    }
    return DeviceCode::UNKNOWN;
}

std::string deviceCodeVantoToString(DeviceCodeVanto code)
{
    const char* name = lookUp(VANTO_NAMES, static_cast<uint32_t>(code));
    return name != nullptr ? name : "";
}

DeviceCodeVanto deviceCodeVantoFromInteger(int value)
{
    // Membership is checked against the name table itself; value > 0 keeps negative numbers from
    // becoming large codes in the cast.
    if (value > 0 && lookUp(VANTO_NAMES, static_cast<uint32_t>(value)) != nullptr) {
        return static_cast<DeviceCodeVanto>(value);
    }
    return DeviceCodeVanto::UNKNOWN;
}

DeviceCode deviceCodeObtainCurrentSystemId()
{
    return DeviceCode::RVK;
}

unsigned deviceCodeDefaultNodeNumb(DeviceCode code)
{
    // GWX2 defaults to node 54; every other code, UNKNOWN included, to 55.
    return code == DeviceCode::GWX2 ? 54 : 55;
}

} // namespace oxio

int getDevIdByDevType(int type)
{
    switch (type) {
    case 5:
    case 6:
    case 9:
        return 140;
    case 11:
    case 12:
        return 143;
    case 100:
    case 101:
    case 105:
    case 106:
    case 107:
        return 136;
    case 102:
    case 104:
    case 108:
        return 139;
    case 103:
        return 137;
    case 109:
        return 141;
    case 150:
        return 142;
    case 151:
        return 146;
    default:
        break;
    }
    // Types 13 to 20 map to HLX700 (145): type 15 gives 145, and type 21 falls through to HLX3000
    // (135).
    if (type >= 13 && type <= 20) {
        return 145;
    }
    return 135;
}
