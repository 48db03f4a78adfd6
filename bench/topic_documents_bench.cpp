// Cost of the larger topic documents: node list, log data, CoE value lists and the CoE
// single-value topic match. Parsing includes the schema check.
#include "liboxio/marshal/marshaller_can.h"
#include "liboxio/marshal/marshaller_coe.h"
#include "liboxio/marshal/marshaller_net.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

namespace {

// The last argument 0 keeps an OX_JSON_SCHEMA_PATH that is already set. Otherwise the schemas come
// from the source tree given at compile time by OX_SOURCE_DIR, so the parse benchmarks run the
// schema check without an installed copy.
void useSourceSchemas()
{
    setenv("OX_JSON_SCHEMA_PATH", OX_SOURCE_DIR "/schemas/", 0);
}

// Nodes 1 to 62 all share the same fixed fields. Odd nodes get a location text and even ones an
// empty text, so the document holds both forms.
std::set<CanNodeActivity> fullBus()
{
    std::set<CanNodeActivity> nodes;
    for (uint16_t node = 1; node <= 62; ++node) {
        nodes.insert(CanNodeActivity{node, 135, "HLX3000", node % 2 ? "boiler room" : "", CAN_NODE_ACTIVITY_ACTIVE});
    }
    return nodes;
}

void BM_NodeActivitySerialize(benchmark::State& state)
{
    // The node set is built once, outside the timed loop. Each iteration serializes it into the
    // same string, and DoNotOptimize keeps that output from being discarded.
    const std::set<CanNodeActivity> nodes = fullBus();
    std::string out;
    for (auto _ : state) {
        MarshallerCan::serializeNodeActivity(nodes, out);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_NodeActivitySerialize);

void BM_NodeActivityParse(benchmark::State& state)
{
    useSourceSchemas();
    std::string text;
    // The input text is produced once by the serializer, so the loop times parsing and the schema
    // check only. A failed parse ends the run with an error instead of timing failures.
    MarshallerCan::serializeNodeActivity(fullBus(), text);
    std::vector<CanNodeActivity> nodes;
    for (auto _ : state) {
        if (!MarshallerCan::parseNodeActivity(text, nodes)) {
            state.SkipWithError("parse failed");
            break;
        }
    }
}
BENCHMARK(BM_NodeActivityParse);

// Each node entry holds 64 analog values from 20.0 to 51.5 °C in steps of 0.5 and 64 digital
// values alternating 0 and 1. The header checksum is 0xCAFE0000 plus the node, so node 3 gets
// 0xCAFE0003.
Logdata logdataOf(unsigned nodes)
{
    Logdata logdata;
    for (unsigned node = 1; node <= nodes; ++node) {
        LogdataEntry entry;
        entry.node = static_cast<uint16_t>(node);
        entry.headerChecksum = 0xCAFE0000u + node;
        for (unsigned i = 0; i < 64; ++i) {
            entry.analog.push_back(IoValue(20.0 + i * 0.5, UNIT_CELSIUS));
            entry.digital.push_back(IoValue(i % 2, UNIT_DIGITAL_43));
        }
        logdata.data.push_back(std::move(entry));
    }
    return logdata;
}

void BM_LogdataSerialize(benchmark::State& state)
{
    const Logdata logdata = logdataOf(static_cast<unsigned>(state.range(0)));
    std::string out;
    for (auto _ : state) {
        MarshallerCan::serializeLogdata(logdata, out);
        benchmark::DoNotOptimize(out.data());
    }
    // Reports the size of the last serialized document, which depends on the node count argument
    // of 1 or 10.
    state.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_LogdataSerialize)->Arg(1)->Arg(10);

void BM_LogdataParse(benchmark::State& state)
{
    useSourceSchemas();
    std::string text;
    MarshallerCan::serializeLogdata(logdataOf(static_cast<unsigned>(state.range(0))), text);
    Logdata logdata;
    for (auto _ : state) {
        if (!MarshallerCan::parseLogdata(text.data(), static_cast<unsigned>(text.size()), logdata)) {
            state.SkipWithError("parse failed");
            break;
        }
    }
}
BENCHMARK(BM_LogdataParse)->Arg(1)->Arg(10);

void BM_CoeInputRecvParse(benchmark::State& state)
{
    useSourceSchemas();
    // Builds a JSON array of 64 serialized CoE values. The first constructor argument cycles
    // through 1 to 8 (i = 12 gives 5), the second is i and the value is i * 1.5 °C, so every
    // element differs.
    nlohmann::json list = nlohmann::json::array();
    for (uint16_t i = 1; i <= 64; ++i) {
        nlohmann::json element;
        oxio::MarshallerCoe::serializeCoeIoValue(
            oxio::CoeIoValue(static_cast<uint16_t>(1 + i % 8), i, i % 2, IoValue(i * 1.5, UNIT_CELSIUS), 0), element,
            false);
        list.push_back(element);
    }
    const std::string text = list.dump();
    std::set<oxio::CoeIoValue> values;
    for (auto _ : state) {
        if (!oxio::MarshallerCoe::parseCoeInputRecv(text.data(), static_cast<unsigned>(text.size()), values)) {
            state.SkipWithError("parse failed");
            break;
        }
    }
}
BENCHMARK(BM_CoeInputRecvParse);

void BM_CoeTopicExtract(benchmark::State& state)
{
    // The topic is fixed. Only the return value is kept, and the three outputs are overwritten on
    // each iteration.
    const std::string topic = "coe/input/12/analog/17";
    unsigned node = 0;
    bool analog = false;
    unsigned number = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(oxio::MarshallerCoe::extractTopicstrCoeInput(topic, node, analog, number));
    }
}
BENCHMARK(BM_CoeTopicExtract);

void BM_WlanStatusParse(benchmark::State& state)
{
    useSourceSchemas();
    std::string text;
    // One status with a single access point is serialized once. The loop then times its parse and
    // schema check.
    MarshallerNet::serializeWlanStatus(WlanStatus("00:11:22:33:44:55", WLAN_MODE_CLIENT, DEVICE_STATUS_ACTIVE,
                                           DEVICE_STATUS_REASON_NONE,
                                           WlanAccessPoint("home", 70, 2412, WLAN_SECURITY_WPA2_PSK, true)),
        text);
    WlanStatus status;
    for (auto _ : state) {
        if (!MarshallerNet::parseWlanStatus(text, status)) {
            state.SkipWithError("parse failed");
            break;
        }
    }
}
BENCHMARK(BM_WlanStatusParse);

} // namespace
