/*
 * Checks that a restart request, a JSON object whose only member is a string "source", serializes
 * and parses, both from raw text and from an already parsed json document, and that a surplus key
 * or wrong type is refused.
 */
#include "liboxio/marshal/marshaller_restart.h"

#include "support/marshal_cases.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(MarshallerRestart, RequestsRoundTripAndInvalidOnesAreRejectedWithoutTouchingTheOutput)
{
    // Built by hand because serailize returns the text rather than a success flag; an empty result
    // counts as failure.
    const oxtest::DocumentCodec<std::string> restart{"restart request",
        [](const std::string& source, std::string& out) {
            out = MarshallerRestart::serailize(source);
            return !out.empty();
        },
        [](const char* data, unsigned length, std::string& source) {
            return MarshallerRestart::parse(data, length, source);
        },
        [](const nlohmann::json& document, std::string& source) { return MarshallerRestart::parse(document, source); }};

    oxtest::runMarshalCases({
        restart.accepts("a source", std::string("x"), R"({"source":"x"})"),
        restart.accepts("the update daemon", std::string("fwswapd"), R"({"source":"fwswapd"})"),
        restart.refuses("text that is no JSON", "restart", std::string("keep")),
        restart.refuses("a missing source", R"({})", std::string("keep")),
        restart.refuses("a numeric source", R"({"source":1})", std::string("keep")),
        restart.refuses("a surplus key", R"({"delay":5,"source":"x"})", std::string("keep")),
    });
    // Input the serializer cannot encode gives an empty string.
    EXPECT_EQ(MarshallerRestart::serailize(std::string("\xc0")), "");
}

} // namespace
