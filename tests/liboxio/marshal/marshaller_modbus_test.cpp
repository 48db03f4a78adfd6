/*
 * Checks the Modbus marshaller's two state documents, each a one-member object {"state":N},
 * through serialize and parse, and the topic strings it builds from an index. Connection states
 * accept 0 to 3 and client request states 0 to 13. Every rejected text must leave the caller's
 * output as it was, which the tests detect by pre-filling it with a value outside both ranges.
 */
#include "liboxio/marshal/marshaller_modbus.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using oxio::MarshallerModbus;
using oxio::ModbusStateClientRequest;
using oxio::ModbusStateDevConnection;

// Passes the text as pointer and length, the form the parser takes; the length is narrowed to
// unsigned.
bool parseConnection(const std::string& text, ModbusStateDevConnection& state)
{
    return MarshallerModbus::parseStateDevConnection(text.data(), static_cast<unsigned>(text.size()), state);
}

bool parseRequest(const std::string& text, ModbusStateClientRequest& state)
{
    return MarshallerModbus::parseStateClientRequest(text.data(), static_cast<unsigned>(text.size()), state);
}

TEST(MarshallerModbus, StatesRoundTripWithinTheirRange)
{
    for (uint32_t value = 0; value <= 3; ++value) {
        std::string out;
        ASSERT_TRUE(MarshallerModbus::serializeStateDevConnection(ModbusStateDevConnection{value}, out));
        EXPECT_EQ(out, "{\"state\":" + std::to_string(value) + "}");
        // Pre-filled with 99, outside both ranges, so a parse that returned true without writing
        // the member would fail the equality below.
        ModbusStateDevConnection parsed{99};
        ASSERT_TRUE(parseConnection(out, parsed));
        EXPECT_EQ(parsed.state, value);
    }
    for (uint32_t value = 0; value <= 13; ++value) {
        std::string out;
        ASSERT_TRUE(MarshallerModbus::serializeStateClientRequest(ModbusStateClientRequest{value}, out));
        EXPECT_EQ(out, "{\"state\":" + std::to_string(value) + "}");
        ModbusStateClientRequest parsed{99};
        ASSERT_TRUE(parseRequest(out, parsed));
        EXPECT_EQ(parsed.state, value);
    }
}

TEST(MarshallerModbus, InvalidStatesAreRejectedWithOutputUntouched)
{
    struct Case {
        std::string text;
        bool connectionValid;
        bool requestValid;
    };
    // Each row gives the expected result for both parsers on the same text; 4 to 13 tell them
    // apart, being valid client request states but not connection states, while a negative,
    // fractional or string value, an extra member, a non-object or non-JSON text fails both.
    const Case cases[] = {
        {R"({"state":3})", true, true},
        {R"({"state":4})", false, true},
        {R"({"state":13})", false, true},
        {R"({"state":14})", false, false},
        {R"({"state":-1})", false, false},
        {R"({"state":1.5})", false, false},
        {R"({"state":"1"})", false, false},
        {R"({"state":1,"more":2})", false, false},
        {R"({})", false, false},
        {R"([1])", false, false},
        {"not json", false, false},
        {"", false, false},
    };
    for (const Case& c : cases) {
        ModbusStateDevConnection connection{77};
        EXPECT_EQ(parseConnection(c.text, connection), c.connectionValid) << c.text;
        if (!c.connectionValid) {
            EXPECT_EQ(connection.state, 77u) << c.text;
        }
        ModbusStateClientRequest request{77};
        EXPECT_EQ(parseRequest(c.text, request), c.requestValid) << c.text;
        if (!c.requestValid) {
            EXPECT_EQ(request.state, 77u) << c.text;
        }
    }
    ModbusStateDevConnection connection{77};
    // A null buffer fails even with a non-zero length, and the output keeps 77.
    EXPECT_FALSE(MarshallerModbus::parseStateDevConnection(nullptr, 5, connection));
    EXPECT_EQ(connection.state, 77u);
}

TEST(MarshallerModbus, Topics)
{
    // Connection topics start with modbus/, while client request topics put inputs/ or outputs/
    // before modbus/client; index 0 is a valid index.
    EXPECT_EQ(MarshallerModbus::createTopicstrStateDevConnection(3), "modbus/client/device/3/state/connection");
    EXPECT_EQ(MarshallerModbus::createTopicstrStateClientInputReq(12), "inputs/modbus/client/12/state/request");
    EXPECT_EQ(MarshallerModbus::createTopicstrStateClientOutputReq(0), "outputs/modbus/client/0/state/request");
}

} // namespace
