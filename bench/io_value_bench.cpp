// Costs on the process-value path: decoding the 16-bit CAN analog form, and the JSON topic
// form of a value (serialise, and parse including schema validation).
#include "liboxio/marshal/marshaller_io_value.h"
#include "liboxio/values/marshaller_raw.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

namespace {

// Overwrite flag 0: a path already in the environment wins.
void useSchemasOfTheTree()
{
    // scripts/bench sets it; running the program by hand still finds the tree's schemas.
    setenv("OX_JSON_SCHEMA_PATH", OX_SOURCE_DIR "/schemas/", 0);
}

void BM_ShortCanDecode(benchmark::State& state)
{
    // The loop index, wrapped by i & 3, cycles through these four raw samples, each paired with
    // the unit at the same position.
    const short frames[4] = {215, -30, 0x4000 | 1239, 123};
    const UnityIDs units[4] = {UNIT_CELSIUS, UNIT_CELSIUS, UNIT_CELSIUS, UNIT_KW};
    size_t i = 0;
    for (auto _ : state) {
        // Each iteration starts from a fresh value carrying the sample's unit, which the decode
        // then fills.
        IoValue value(0.0, units[i & 3]);
        bool ok = MarshallerRaw::convertFromShortRawCan(value, &frames[i & 3], true);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(value);
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ShortCanDecode);

void BM_ShortCanEncode(benchmark::State& state)
{
    const IoValue values[4] = {IoValue(21.5, UNIT_CELSIUS), IoValue(-3.07, UNIT_CELSIUS), IoValue(RasValue(21.5, 2)),
                               IoValue(12.34, UNIT_KW)};
    size_t i = 0;
    for (auto _ : state) {
        short raw = MarshallerRaw::convertToShortRawCan(values[i & 3]);
        benchmark::DoNotOptimize(raw);
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ShortCanEncode);

// kind 1 gives the ras value, 2 the digital one, and any other kind the plain number. The statics
// are built on first use and shared by every run.
const IoValue& sampleValue(int kind)
{
    static const IoValue number(21.5, UNIT_CELSIUS);
    static const IoValue ras(RasValue(21.5, 2));
    static const IoValue digital(1.0, UNIT_DIGITAL_43);
    switch (kind) {
    case 1: return ras;
    case 2: return digital;
    default: return number;
    }
}

void BM_JsonSerialize(benchmark::State& state)
{
    const IoValue& value = sampleValue(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        std::string text = MarshallerIoValue::serailize(value);
        benchmark::DoNotOptimize(text);
    }
    state.SetItemsProcessed(state.iterations());
}
// ArgName labels each run by its kind, one run per sample of sampleValue.
BENCHMARK(BM_JsonSerialize)->ArgName("kind")->Arg(0)->Arg(1)->Arg(2);

void BM_JsonParseValidated(benchmark::State& state)
{
    useSchemasOfTheTree();
    const std::string text = MarshallerIoValue::serailize(sampleValue(static_cast<int>(state.range(0))));
    // A first parse outside the loop keeps any one-time cost out of the timing; if it fails, the
    // run is skipped instead of timing failures.
    IoValue warm;
    if (!MarshallerIoValue::parse(text, warm)) {
        state.SkipWithError("parse failed (schema not found?)");
        return;
    }
    for (auto _ : state) {
        IoValue value;
        bool ok = MarshallerIoValue::parse(text, value);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(value);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JsonParseValidated)->ArgName("kind")->Arg(0)->Arg(1)->Arg(2);

// The parse alone, to tell the validator's share from the JSON library's.
void BM_JsonParseNoSchema(benchmark::State& state)
{
    const std::string text = MarshallerIoValue::serailize(sampleValue(static_cast<int>(state.range(0))));
    for (auto _ : state) {
        IoValue value;
        // With no callback and exceptions off, nlohmann returns a discarded value on malformed
        // text instead of throwing. The text here always comes from serailize.
        nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
        bool ok = MarshallerIoValue::parseValidated(document, value);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(value);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JsonParseNoSchema)->ArgName("kind")->Arg(0)->Arg(1)->Arg(2);

} // namespace
