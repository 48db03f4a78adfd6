#pragma once

#include "tools/ctrlsim/sim_pdo_outputs.h"
#include "tools/ctrlsim/sim_waveform.h"

#include <cstdint>
#include <string>
#include <vector>

// One simulated controller node as the simulator's JSON file describes it:
//
// {"nodes": [{
//    "node": 5,                      1-62, unique
//    "device_code": 136,             0-255, sent in the heartbeat and object 0x23E2/1
//    "designation": "Boiler room",   object 0x2512/0 (wide string, writable); optional
//    "format": "short",              "short" or "long" analog outputs; optional, "short"
//    "heartbeat_period_ms": 10000, "value_period_ms": 1000, "unit_period_ms": 10000, optional
//    "analog_outputs": [{"output": 1, "unit": 1, "wave": "sine", "min": 15, "max": 25,
//                        "period_s": 60}, {"output": 3, "unit": 1, "value": 21.5}],
//    "digital_outputs": [{"output": 1, "wave": "square", "period_s": 10},
//                        {"output": 2, "value": true}],
//    "objects": [{"index": "0x2000", "subindex": 1, "u32": 1234},
//                {"index": 8193, "subindex": 0, "text": "v1.2", "writable": false},
//                {"index": "0x2002", "subindex": 0, "bytes": [1, 2, 3]}]
// }]}
//
// "wave" defaults to "constant" ("value" then gives the value); "min", "max" and
// "period_s" default to 0, 100 (digital 1) and 60. An index is a number or a "0x" string.
struct SimOutputConfig {
    unsigned int output = 0;
    uint8_t unit = 0;
    SimWaveform wave;
};

struct SimObjectConfig {
    uint16_t index = 0;
    uint8_t subindex = 0;
    std::vector<uint8_t> data;
    bool writable = true;
};

struct SimNodeConfig {
    uint8_t node = 0;
    uint8_t deviceCode = 0;
    std::string designation;
    SimAnalogFormat format = SimAnalogFormat::Short;
    unsigned int heartbeatPeriodMs = 10000;
    unsigned int valuePeriodMs = 1000;
    unsigned int unitPeriodMs = 10000;
    std::vector<SimOutputConfig> analogOutputs;
    std::vector<SimOutputConfig> digitalOutputs;
    std::vector<SimObjectConfig> objects;
};

// Reads the simulator's configuration; false with a message naming the fault.
bool parseSimNodeConfig(const std::string& text, std::vector<SimNodeConfig>& nodes, std::string& error);

// The wire form of a text object: 0x1F 0x00, the text as UTF-16LE, a 16-bit zero.
std::vector<uint8_t> simWideString(const std::string& utf8);
