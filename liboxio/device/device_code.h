#pragma once

#include <cstdint>
#include <string>

namespace oxio {

// Model codes of the devices on the CAN network. 0 is an unknown device; 147 to 162 are
// not assigned.
enum class DeviceCode : uint32_t {
    UNKNOWN = 0,
    GWX_COE = 127,
    HLX1900 = 128,
    QL_VIEW = 129,
    QL_PX7 = 130,
    QL_PX5 = 131,
    QL_BRG = 132,
    QL_MTR = 133,
    QL_PAD = 134,
    HLX3000 = 135,
    DRM700 = 136,
    QL_PX9 = 137,
    GWX = 138,
    QL_MTR2 = 139,
    QL_DSP2 = 140,
    QL_BRG2 = 141,
    HLX55 = 142,
    QL_MTR3 = 143,
    HLX52_4 = 144,
    HLX700 = 145,
    HLX57 = 146,
    LK_NODE = 163,
    RVK = 164,
    GWX2 = 165,
};

// Model codes of the Vanto family (devices behind a gateway). 0 is unknown.
enum class DeviceCodeVanto : uint32_t {
    UNKNOWN = 0,
    VKM = 20047,
    WRD = 20048,
    LNQ = 20049,
    SOLVA_4 = 20052,
    PX_LG = 20053,
    QRM6 = 20054,
    YBT = 20055,
    DKW = 20059,
};

// Display name of a code; the empty string for 0 and for every value without a name.
std::string deviceCodeToString(DeviceCode code);
// `value` when it is a known code or 0, otherwise 0.
DeviceCode deviceCodeFromInteger(int value);

std::string deviceCodeVantoToString(DeviceCodeVanto code);
DeviceCodeVanto deviceCodeVantoFromInteger(int value);

// The code of the device this software runs on.
DeviceCode deviceCodeObtainCurrentSystemId();
// CAN node number a device of that code takes when none is configured.
unsigned deviceCodeDefaultNodeNumb(DeviceCode code);

} // namespace oxio

// Device code of a numeric device type; types without an entry map to HLX3000 (135).
int getDevIdByDevType(int type);
