/*
 * Checks the JSON codec for system time validity: true and false go out as {"time_valid":...} and
 * parse back, while a number, another key or malformed text is refused. It also checks that the
 * time source configuration schema accepts a text source.
 */
#include "liboxio/marshal/marshaller_time.h"
#include "liboxio/runtime/json_schema.h"

#include "support/marshal_cases.h"

#include <gtest/gtest.h>

namespace {

TEST(MarshallerTime, DocumentsRoundTripAndInvalidOnesAreRejectedWithoutTouchingTheOutput)
{
    const auto systime = OXTEST_CODEC(bool, "system time validity", MarshallerTime::serializeSystimeValid,
        MarshallerTime::parseSystimeValid);
    oxtest::runMarshalCases({
        systime.accepts("valid", true, R"({"time_valid":true})"),
        systime.accepts("not valid", false, R"({"time_valid":false})", true),
        systime.refuses("a number", R"({"time_valid":1})", true),
        systime.refuses("the wrong key", R"({"valid":true})", true),
        systime.refuses("text that is no JSON", R"({"time_valid":tru})", true),
    });
}

} // namespace

namespace {

TEST(MarshallerTime, TimeSourceConfigurationSchemaLoads)
{
    EXPECT_TRUE(validateJsonWithSchema(MarshallerTime::SCHEMAPATH_CONFIG_SOURCE, nlohmann::json{{"source", "ntp"}}));
    // The same key with a number fails validation, so the schema checks the value and not only
    // that the key is present.
    EXPECT_FALSE(validateJsonWithSchema(MarshallerTime::SCHEMAPATH_CONFIG_SOURCE, nlohmann::json{{"source", 1}}));
}

} // namespace
