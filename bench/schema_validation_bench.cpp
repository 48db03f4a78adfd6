/*
 * Measures JSON schema validation with a validator compiled from refs/device.json in the test
 * schema directory. Three benchmarks compile the validator once before the loop and skip with an
 * error if none is returned; they validate a valid document with and without an error handler, and
 * an invalid document with one. The last benchmark compiles a new validator on each iteration to
 * measure creation itself.
 */
#include "liboxio/runtime/json_schema.h"

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

namespace {

// Directory prefix given with each relative schema name; OX_SOURCE_DIR comes from the build.
const std::string SCHEMAS = OX_SOURCE_DIR "/tests/liboxio/runtime/schemas/";

const nlohmann::json& smallDocument()
{
    // A static local is parsed on the first call only, so loops measure validation and not
    // parsing.
    static const nlohmann::json document = nlohmann::json::parse(R"({
        "state": "running", "level": 42, "parent": "gateway", "address": "192.168.10.20",
        "host": "broker.local", "server": "https://updates.example.org/bundle",
        "children": [{"state": "inactive"}, {"state": "running", "level": 7}]
    })");
    return document;
}

void BM_ValidateSmallDocument(benchmark::State& state)
{
    auto validator = createJsonValidator("refs/device.json", SCHEMAS);
    if (!validator) {
        state.SkipWithError("no validator");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(validator->validate(smallDocument()));
    }
}
BENCHMARK(BM_ValidateSmallDocument);

void BM_ValidateSmallDocumentWithHandler(benchmark::State& state)
{
    auto validator = createJsonValidator("refs/device.json", SCHEMAS);
    if (!validator) {
        state.SkipWithError("no validator");
        return;
    }
    JsonSchemaBasicErrorHandler handler;
    for (auto _ : state) {
        // The handler is reset each pass so errors do not pile up across iterations.
        handler.reset();
        benchmark::DoNotOptimize(validator->validate(smallDocument(), handler));
    }
}
BENCHMARK(BM_ValidateSmallDocumentWithHandler);

void BM_ValidateInvalidDocumentWithHandler(benchmark::State& state)
{
    auto validator = createJsonValidator("refs/device.json", SCHEMAS);
    if (!validator) {
        state.SkipWithError("no validator");
        return;
    }
    // Parsed once outside the loop, so only validation with error reporting is timed.
    const nlohmann::json document = nlohmann::json::parse(R"({"state": "x", "level": 150, "address": "1.2"})");
    JsonSchemaBasicErrorHandler handler;
    for (auto _ : state) {
        handler.reset();
        benchmark::DoNotOptimize(validator->validate(document, handler));
    }
}
BENCHMARK(BM_ValidateInvalidDocumentWithHandler);

// Reading three files, inlining the references and compiling.
void BM_CompileSchemaWithReferences(benchmark::State& state)
{
    for (auto _ : state) {
        auto validator = createJsonValidator("refs/device.json", SCHEMAS);
        // Keeps the creation from being optimised away; the validator is destroyed at the end of
        // each pass, so destruction is timed too.
        benchmark::DoNotOptimize(validator.get());
    }
}
BENCHMARK(BM_CompileSchemaWithReferences);

} // namespace
