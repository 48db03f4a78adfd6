// Cost of the topic documents the daemons exchange most: parsing with schema check (the
// validator is compiled on the first call and kept per thread) and compact serialising.
#include "liboxio/marshal/marshaller_functiondata.h"
#include "liboxio/marshal/marshaller_peripheral.h"
#include "liboxio/marshal/marshaller_system.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

namespace {

// The overwrite flag 0 keeps an OX_JSON_SCHEMA_PATH already set in the environment; each parse
// benchmark calls this before its first parse.
void useSourceSchemas()
{
    setenv("OX_JSON_SCHEMA_PATH", OX_SOURCE_DIR "/schemas/", 0);
}

void BM_ParseDaemonState(benchmark::State& state)
{
    useSourceSchemas();
    const std::string text = R"({"state":"running"})";
    // The same target object is reused across iterations.
    DaemonState value;
    for (auto _ : state) {
        // DoNotOptimize on the result keeps the parse from being dropped.
        benchmark::DoNotOptimize(MarshallerFunctiondata::parseDaemonState(text.data(), text.size(), value));
    }
}
BENCHMARK(BM_ParseDaemonState);

void BM_ParseSdStatus(benchmark::State& state)
{
    useSourceSchemas();
    const std::string text =
        R"({"available_storage":31268536320,"error":false,"mounted":true,"mountpoint":"/media/sd0","used_storage":1048576})";
    SdCardStatusInfo info;
    for (auto _ : state) {
        benchmark::DoNotOptimize(MarshallerPeripheral::parseSdStatus(text.data(), text.size(), info));
    }
}
BENCHMARK(BM_ParseSdStatus);

void BM_ParseLedStatus(benchmark::State& state)
{
    useSourceSchemas();
    const std::string text = R"({"can":"orange","lan":"orange-blinking","power":"green","sd-card":"green-blinking"})";
    StatusLeds leds;
    for (auto _ : state) {
        benchmark::DoNotOptimize(MarshallerPeripheral::parseLedStatus(text.data(), text.size(), leds));
    }
}
BENCHMARK(BM_ParseLedStatus);

void BM_SerializeUpdateStatus(benchmark::State& state)
{
    // Built once outside the loop; out is passed to each call.
    const SystemUpdateStatus status(SystemUpdateOperation::IDLE, false, 1765584000);
    std::string out;
    for (auto _ : state) {
        benchmark::DoNotOptimize(MarshallerSystem::serializeUpdateStatus(status, out));
    }
}
BENCHMARK(BM_SerializeUpdateStatus);

void BM_SerializeDaemonState(benchmark::State& state)
{
    for (auto _ : state) {
        // Takes only the enum, so each pass measures serialising a fixed state.
        benchmark::DoNotOptimize(MarshallerFunctiondata::serializeDaemonState(DaemonStateEnum::RUNNING));
    }
}
BENCHMARK(BM_SerializeDaemonState);

} // namespace
