/*
 * Checks MarshallerIoValue, which converts IoValue (a plain number, a RasValue or a JalousieValue,
 * with a unit and a timeout flag) to and from three forms: a JSON topic form, a fixed-size buffer
 * form and a shorter log form. Parsing checks documents against a JSON schema found through
 * OX_JSON_SCHEMA_PATH. The tests cover exact output text, round trips, digital units written as
 * booleans, non-finite numbers that have no form, and refusals that leave the target value
 * unchanged. One test points the schema path at an empty directory inside a separate thread and
 * restores the variable afterwards.
 */
#include "liboxio/marshal/marshaller_io_value.h"
#include "support/capture_output.h"
#include "support/io_value_print.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace {

using json = nlohmann::json;

// ctest sets the schema path; this lets the program run by hand as well.
const bool kSchemaPathSet = setenv("OX_JSON_SCHEMA_PATH", OX_TEST_SCHEMA_DIR, 0) == 0;

// Returns a copy with the timeout flag set, which makes the topic form gain a "timeout":true key.
IoValue timedOut(IoValue value)
{
    value.timeout = true;
    return value;
}

TEST(MarshallerIoValue, TopicFormTextAndRoundTrip)
{
    struct Case {
        IoValue value;
        std::string text;
    };
    // Keys come out in sorted order (timeout, unit, value; jalousie_position before
    // slat_position). Digital units 43, 44 and 78 write booleans, and units 46 and 55 write
    // objects. A unit id of 4000000000 is carried as an unsigned number, while 4294967296 is
    // refused later, so unit ids span the unsigned 32-bit range.
    const Case cases[] = {
        {IoValue(21.5, UNIT_CELSIUS), R"({"unit":1,"value":21.5})"},
        {IoValue(-3.25, UNIT_NONE), R"({"unit":0,"value":-3.25})"},
        {IoValue(1.0, UNIT_DIGITAL_43), R"({"unit":43,"value":true})"},
        {IoValue(0.0, UNIT_DIGITAL_44), R"({"unit":44,"value":false})"},
        {IoValue(1.0, UNIT_DIGITAL_78), R"({"unit":78,"value":true})"},
        {IoValue(RasValue(21.5, 2)), R"({"unit":46,"value":{"operating_mode":2,"temperature":21.5}})"},
        {IoValue(JalousieValue(10, 90)), R"({"unit":55,"value":{"jalousie_position":90,"slat_position":10}})"},
        {timedOut(IoValue(21.5, UNIT_CELSIUS)), R"({"timeout":true,"unit":1,"value":21.5})"},
        {IoValue(7.0, static_cast<UnityIDs>(4000000000u)), R"({"unit":4000000000,"value":7.0})"},
    };
    // Each case checks that the string and json overloads give the same text and that parse
    // restores the value.
    for (const Case& c : cases) {
        EXPECT_EQ(MarshallerIoValue::serailize(c.value), c.text);
        json document;
        EXPECT_TRUE(MarshallerIoValue::serailize(c.value, document));
        EXPECT_EQ(document.dump(), c.text);

        // The target starts with a different value and the opposite timeout flag, so a parse that
        // leaves any member untouched fails the comparison.
        IoValue parsed(99.0, UNIT_KW);
        parsed.timeout = !c.value.timeout;
        ASSERT_TRUE(MarshallerIoValue::parse(c.text, parsed)) << c.text;
        EXPECT_EQ(parsed, c.value) << c.text;
        EXPECT_EQ(parsed.timeout, c.value.timeout) << c.text;
    }
}

// JSON cannot carry NaN or infinity; writing null instead would publish a document that
// every reader rejects, so these values fail and leave the target alone.
TEST(MarshallerIoValue, NonFiniteNumbersHaveNoTopicForm)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    IoValue timedOutNan(nan, UNIT_CELSIUS);
    timedOutNan.timeout = true;
    const IoValue values[] = {
        IoValue(nan, UNIT_CELSIUS),
        IoValue(inf, UNIT_KW),
        IoValue(-inf, static_cast<UnityIDs>(85)),
        IoValue(RasValue(nan, 2)),
        IoValue(RasValue(-inf, 0)),
        timedOutNan,
    };
    // Every value holds NaN or an infinity in a numeric field, including inside a RasValue and
    // with timeout set. The string overload must return "", and the json overload must fail and
    // leave the prior document as it was.
    for (const IoValue& value : values) {
        SCOPED_TRACE(value.stringify());
        EXPECT_EQ(MarshallerIoValue::serailize(value), "");
        json document = {{"kept", 1}};
        EXPECT_FALSE(MarshallerIoValue::serailize(value, document));
        EXPECT_EQ(document.dump(), R"({"kept":1})");
    }
    // The boolean units write "non-zero" and stay valid documents.
    EXPECT_EQ(MarshallerIoValue::serailize(IoValue(inf, UNIT_DIGITAL_43)), R"({"unit":43,"value":true})");
    // The largest finite numbers still have their form.
    const IoValue largest(std::numeric_limits<double>::max(), UNIT_NONE);
    // The largest double must read back equal after writing, so the written digits must be enough
    // for an exact round trip.
    const std::string text = MarshallerIoValue::serailize(largest);
    IoValue parsed;
    ASSERT_TRUE(MarshallerIoValue::parse(text, parsed)) << text;
    EXPECT_EQ(parsed, largest);
}

// The buffer form is what the value topics publish: it must be the document's text byte for
// byte, numbers included (shortest round trip, ".0" on integral values, exponents, -0).
TEST(MarshallerIoValue, BufferFormIsTheDocumentTextByteForByte)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Numbers near formatting edges: negative zero, integral values, magnitudes on both sides of
    // where exponent notation may start, the smallest subnormal and the most negative double.
    const double numbers[] = {0.0, -0.0, 1.0, 21.5, 55.3, -3.25, 0.1, 1.0 / 3.0, 100.0, 1e15, 1e16, 123456789012.5,
        1e21, 1e22, 1e-4, 1e-5, 1e-7, 5e-324, -1.7976931348623157e308, 32767.0, -3276.8, 6553.5, 2147483647.0};
    const UnityIDs units[] = {UNIT_NONE, UNIT_CELSIUS, UNIT_KW, UNIT_DIGITAL_43, UNIT_DIGITAL_44, UNIT_DIGITAL_78,
        static_cast<UnityIDs>(4000000000u)};
    // Each of the 23 numbers is paired with all 7 units, once plain and once timed out, giving 322
    // entries, and three special values follow.
    std::vector<IoValue> values;
    for (double number : numbers) {
        for (UnityIDs unit : units) {
            values.emplace_back(number, unit);
            values.push_back(timedOut(IoValue(number, unit)));
        }
    }
    // NaN still has a form with a digital unit, because such units only write on or off.
    values.emplace_back(nan, UNIT_DIGITAL_43);
    values.emplace_back(RasValue(21.5, 2));
    values.push_back(timedOut(IoValue(JalousieValue(10, 90))));
    for (const IoValue& value : values) {
        SCOPED_TRACE(value.stringify());
        // Every value in the list must fit a buffer of COMPACT_SIZE bytes and produce exactly the
        // topic text.
        char buffer[MarshallerIoValue::COMPACT_SIZE];
        // length starts at 99, so a result that never sets it would not match the expected text.
        size_t length = 99;
        ASSERT_TRUE(MarshallerIoValue::serailize(value, buffer, sizeof(buffer), length));
        EXPECT_EQ(std::string(buffer, length), MarshallerIoValue::serailize(value));
    }

    // No form, or no room: false and nothing written.
    char buffer[MarshallerIoValue::COMPACT_SIZE];
    size_t length = 99;
    EXPECT_FALSE(MarshallerIoValue::serailize(IoValue(nan, UNIT_CELSIUS), buffer, sizeof(buffer), length));
    // On failure length is reset to 0.
    EXPECT_EQ(length, 0u);
    const IoValue value(-1.7976931348623157e308, UNIT_CELSIUS);
    // needed is the exact text length: one byte less fails and exactly that many succeeds, so the
    // buffer form writes no terminator.
    const size_t needed = MarshallerIoValue::serailize(value).size();
    EXPECT_FALSE(MarshallerIoValue::serailize(value, buffer, needed - 1, length));
    EXPECT_EQ(length, 0u);
    EXPECT_TRUE(MarshallerIoValue::serailize(value, buffer, needed, length));
    EXPECT_EQ(length, needed);
    // A RasValue document is longer than 10 bytes, so it fails too.
    EXPECT_FALSE(MarshallerIoValue::serailize(IoValue(RasValue(21.5, 2)), buffer, 10, length));
}

TEST(MarshallerIoValue, DigitalUnitsReadBooleansAsOneAndZero)
{
    IoValue value;
    ASSERT_TRUE(MarshallerIoValue::parse(std::string(R"({"unit":43,"value":true})"), value));
    EXPECT_EQ(value, IoValue(1.0, UNIT_DIGITAL_43));
    // An explicit "timeout":false is accepted and leaves timeout false.
    ASSERT_TRUE(MarshallerIoValue::parse(std::string(R"({"unit":78,"value":false,"timeout":false})"), value));
    EXPECT_EQ(value, IoValue(0.0, UNIT_DIGITAL_78));
    EXPECT_FALSE(value.timeout);
    // Any non-zero number of a digital unit is "on".
    EXPECT_EQ(MarshallerIoValue::serailize(IoValue(-2.5, UNIT_DIGITAL_44)), R"({"unit":44,"value":true})");
    // Integers are numbers too.
    ASSERT_TRUE(MarshallerIoValue::parse(std::string(R"({"unit":8,"value":42})"), value));
    // The integer 42 is read as 42.0 with unit 8, which is expected to compare equal to
    // UNIT_PERCENT.
    EXPECT_EQ(value, IoValue(42.0, UNIT_PERCENT));
}

TEST(MarshallerIoValue, ParseRejectsNonJsonWithoutThrowingAndKeepsValue)
{
    const IoValue original(5.0, UNIT_VOLT);
    IoValue value = original;
    // A null pointer with a non-zero length must be refused, not read.
    EXPECT_FALSE(MarshallerIoValue::parse(nullptr, 10, value));
    EXPECT_FALSE(MarshallerIoValue::parse("", 0, value));
    EXPECT_FALSE(MarshallerIoValue::parse(std::string(), value));
    const char text[] = R"({"unit":1,"value":21.5})";
    EXPECT_FALSE(MarshallerIoValue::parse(text, 0, value));
    EXPECT_FALSE(MarshallerIoValue::parse(text, 10, value)); // cut short
    // Each broken text must fail without throwing, including invalid UTF-8 bytes and a complete
    // object followed by an extra brace.
    for (const char* bad : {"not json", "{", "{\"unit\":1,", "\xff\xfe", "nul", "[1,2", "{}}"}) {
        EXPECT_FALSE(MarshallerIoValue::parse(std::string(bad), value)) << bad;
    }
    // After all these failures the value still equals original, timeout included.
    EXPECT_EQ(value, original);
    EXPECT_FALSE(value.timeout);
}

TEST(MarshallerIoValue, ParseRejectsDocumentsOutsideTheTopicForm)
{
    // Every text is valid JSON but breaks the topic form in one of these ways: wrong top level,
    // missing or surplus keys, or a unit that is negative, fractional, a string or above
    // 4294967295. Others have a value type that does not fit the unit (booleans only for digital
    // units, objects only for 46 and 55), or object members outside 0..255, fractional, or
    // belonging to the other unit.
    const char* invalid[] = {
        R"([])",
        R"(21.5)",
        R"({})",
        R"({"unit":1})",
        R"({"value":21.5})",
        R"({"unit":-1,"value":21.5})",
        R"({"unit":4294967296,"value":21.5})",
        R"({"unit":1.5,"value":21.5})",
        R"({"unit":"1","value":21.5})",
        R"({"unit":1,"value":"21.5"})",
        R"({"unit":1,"value":true})",
        R"({"unit":1,"value":null})",
        R"({"unit":1,"value":21.5,"extra":0})",
        R"({"unit":1,"value":21.5,"timeout":1})",
        R"({"unit":43,"value":1})",
        R"({"unit":44,"value":"true"})",
        R"({"unit":46,"value":21.5})",
        R"({"unit":46,"value":{"temperature":21.5}})",
        R"({"unit":46,"value":{"temperature":"21.5","operating_mode":2}})",
        R"({"unit":46,"value":{"temperature":21.5,"operating_mode":2.5}})",
        R"({"unit":46,"value":{"temperature":21.5,"operating_mode":256}})",
        R"({"unit":46,"value":{"temperature":21.5,"operating_mode":-1}})",
        R"({"unit":46,"value":{"temperature":21.5,"operating_mode":2,"x":1}})",
        R"({"unit":55,"value":90})",
        R"({"unit":55,"value":{"slat_position":10}})",
        R"({"unit":55,"value":{"slat_position":10,"jalousie_position":256}})",
        R"({"unit":55,"value":{"slat_position":-1,"jalousie_position":0}})",
        R"({"unit":55,"value":{"temperature":21.5,"operating_mode":2}})",
    };
    for (const char* text : invalid) {
        IoValue value(5.0, UNIT_VOLT);
        EXPECT_FALSE(MarshallerIoValue::parse(std::string(text), value)) << text;
        // validate takes the parsed document, and since every text is valid JSON, json::parse does
        // not throw here.
        EXPECT_FALSE(MarshallerIoValue::validate(json::parse(text))) << text;
        EXPECT_EQ(value, IoValue(5.0, UNIT_VOLT)) << text;
    }
}

// Validators are kept per thread, so a fresh thread sees the changed schema path.
TEST(MarshallerIoValue, MissingSchemaMakesEveryDocumentInvalid)
{
    oxtest::TempDir empty;
    // The current value is saved and restored afterwards, so later tests parse with the real
    // schema again.
    const char* saved = std::getenv("OX_JSON_SCHEMA_PATH");
    const std::string previous = saved != nullptr ? saved : "";
    // Points at an empty directory, with a trailing slash; the expected error shows
    // io/io-value.json appended directly to this path.
    setenv("OX_JSON_SCHEMA_PATH", (empty.path() + "/").c_str(), 1);
    bool parsed = true;
    bool parsedAgain = true;
    std::string errors;
    {
        oxtest::CaptureOutput capture(2);
        // Parsing runs in a new thread so that it sets up its validator from the changed path.
        // Parsing twice shows that the failure repeats on the second call.
        std::thread([&] {
            IoValue value;
            parsed = MarshallerIoValue::parse(std::string(R"({"unit":1,"value":21.5})"), value);
            parsedAgain = MarshallerIoValue::parse(std::string(R"({"unit":1,"value":21.5})"), value);
        }).join();
        errors = capture.finish();
    }
    if (saved != nullptr) {
        setenv("OX_JSON_SCHEMA_PATH", previous.c_str(), 1);
    } else {
        unsetenv("OX_JSON_SCHEMA_PATH");
    }
    EXPECT_FALSE(parsed);
    EXPECT_FALSE(parsedAgain);
    EXPECT_NE(errors.find("failed to create validator for \"" + empty.path() + "/io/io-value.json\""), std::string::npos)
        << errors;

    IoValue value;
    // On this thread, with the variable restored, the same document parses again.
    EXPECT_TRUE(MarshallerIoValue::parse(std::string(R"({"unit":1,"value":21.5})"), value));
}

// Documents built in code hold signed integers where parsed text holds unsigned ones.
TEST(MarshallerIoValue, ParsesDocumentsBuiltInCode)
{
    IoValue value;
    ASSERT_TRUE(MarshallerIoValue::parse(json{{"unit", 1}, {"value", 21.5}}, value));
    EXPECT_EQ(value, IoValue(21.5, UNIT_CELSIUS));
    ASSERT_TRUE(MarshallerIoValue::parse(
        json{{"unit", 46}, {"value", {{"temperature", -4}, {"operating_mode", 3}}}, {"timeout", true}}, value));
    EXPECT_EQ(value, IoValue(RasValue(-4.0, 3)));
    EXPECT_TRUE(value.timeout);
    ASSERT_TRUE(MarshallerIoValue::parse(json{{"unit", 55}, {"value", {{"slat_position", 10}, {"jalousie_position", 90}}}},
                                         value));
    EXPECT_EQ(value, IoValue(JalousieValue(10, 90)));
    EXPECT_FALSE(value.timeout);
    // parseValidated is given a document that was not checked against the schema. It must still
    // refuse a negative unit and leave the value unchanged.
    EXPECT_FALSE(MarshallerIoValue::parseValidated(json{{"unit", -1}, {"value", 1.0}}, value));
    EXPECT_EQ(value, IoValue(JalousieValue(10, 90)));
}

TEST(MarshallerIoValue, ParseValidatedDoesNotThrowOnUncheckedDocuments)
{
    IoValue value(5.0, UNIT_VOLT);
    // Every document here would fail the schema. parseValidated must return false rather than
    // throw on a wrong top level, a string temperature, a negative unit or a slat position above
    // 255.
    for (const char* text : {R"([])", R"({"unit":46,"value":{"temperature":"x","operating_mode":2}})",
                             R"({"unit":-4,"value":1})", R"({"unit":55,"value":{"slat_position":999,"jalousie_position":0}})"}) {
        EXPECT_FALSE(MarshallerIoValue::parseValidated(json::parse(text), value)) << text;
    }
    EXPECT_EQ(value, IoValue(5.0, UNIT_VOLT));
}

TEST(MarshallerIoValue, LogFormWritesIntegralNumbersAsIntegers)
{
    struct Case {
        IoValue value;
        std::string text;
    };
    // The log form uses short member names (temp, mode, slat_pos, jalousie_pos) and writes
    // integral doubles as integers. For example, -0.0 becomes 0, and 4294967296.0 stays exact
    // beyond 32 bits.
    const Case cases[] = {
        {IoValue(20.0, UNIT_CELSIUS), "20"},
        {IoValue(20.5, UNIT_CELSIUS), "20.5"},
        {IoValue(-3.0, UNIT_NONE), "-3"},
        {IoValue(-0.0, UNIT_NONE), "0"},
        {IoValue(1.0, UNIT_DIGITAL_43), "1"},
        {IoValue(4294967296.0, UNIT_NONE), "4294967296"},
        {IoValue(1e300, UNIT_NONE), "1e+300"},
        {IoValue(RasValue(21.5, 2)), R"({"mode":2,"temp":21.5})"},
        {IoValue(JalousieValue(10, 90)), R"({"jalousie_pos":90,"slat_pos":10})"},
    };
    for (const Case& c : cases) {
        const json written = MarshallerIoValue::serailizeValueForLog(c.value);
        EXPECT_EQ(written.dump(), c.text);
        IoValue back(0.0, UNIT_NONE);
        // The log form carries no unit, so the original unit is passed in, and the parsed value
        // must equal the original.
        ASSERT_TRUE(MarshallerIoValue::parseValueFromLog(json::parse(c.text), back, c.value.unit)) << c.text;
        EXPECT_EQ(back, c.value) << c.text;
    }
    // The integral case must produce an integer JSON number, not a float that merely prints
    // without a fraction.
    EXPECT_TRUE(MarshallerIoValue::serailizeValueForLog(IoValue(20.0, UNIT_CELSIUS)).is_number_integer());
    EXPECT_TRUE(MarshallerIoValue::serailizeValueForLog(IoValue(20.5, UNIT_CELSIUS)).is_number_float());
}

TEST(MarshallerIoValue, LogFormParseSetsUnitAndRejectsOtherShapes)
{
    IoValue value;
    // The unit is taken as given, and the number 7 becomes 7.0.
    ASSERT_TRUE(MarshallerIoValue::parseValueFromLog(json(7), value, static_cast<UnityIDs>(255)));
    EXPECT_EQ(value, IoValue(7.0, static_cast<UnityIDs>(255)));
    // The shape decides the alternative; the unit is taken as given.
    ASSERT_TRUE(MarshallerIoValue::parseValueFromLog(json::parse(R"({"temp":-4.5,"mode":1})"), value, UNIT_CELSIUS));
    EXPECT_EQ(value.unit, UNIT_CELSIUS);
    EXPECT_EQ(std::get<RasValue>(value.value), RasValue(-4.5, 1));

    // Each text is refused: a string, a boolean, null, an array, an empty or partial object, a
    // string temperature, a mode of 300, unknown keys, and a negative jalousie position.
    for (const char* text : {R"("7")", "true", "null", "[]", "{}", R"({"temp":21.5})", R"({"temp":"x","mode":1})",
                             R"({"temp":21.5,"mode":300})", R"({"slat":10,"jalousie":90})",
                             R"({"slat_pos":10,"jalousie_pos":-1})"}) {
        IoValue v(1.0, UNIT_VOLT);
        EXPECT_FALSE(MarshallerIoValue::parseValueFromLog(json::parse(text), v, UNIT_KW)) << text;
    }
}

} // namespace
