// The web view formats values with its own copy of the unit table (web/js/units.js); it
// must match the gateway's, entry by entry.
#include "liboxio/values/unity_ids.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace {

// Read from the source tree at run time, so the test follows edits to the JavaScript without a
// rebuild.
const std::string UNITS_JS = std::string(OX_SOURCE_DIR) + "/web/js/units.js";

// The text between "const NAME = [" and the closing "];", line comments removed.
std::string arrayBody(const std::string& source, const std::string& name)
{
    // Needs this exact spacing; the body ends at the first "];" after the opening. A missing name
    // or end gives an empty body, hence no items, and the size assertion fails.
    const std::string opening = "const " + name + " = [";
    const auto begin = source.find(opening);
    if (begin == std::string::npos) {
        return {};
    }
    const auto end = source.find("];", begin);
    if (end == std::string::npos) {
        return {};
    }
    std::string body = source.substr(begin + opening.size(), end - begin - opening.size());
    // Comments are dropped first, so digits or quotes inside a comment are not taken as entries.
    return std::regex_replace(body, std::regex("//[^\n]*"), "");
}

std::vector<std::string> stringItems(const std::string& body)
{
    std::vector<std::string> items;
    // Captures the text between a pair of double quotes; a literal with a backslash or an inner
    // quote is not matched.
    const std::regex literal("\"([^\"\\\\]*)\"");
    for (auto it = std::sregex_iterator(body.begin(), body.end(), literal); it != std::sregex_iterator(); ++it) {
        items.push_back((*it)[1]);
    }
    return items;
}

std::vector<int> numberItems(const std::string& body)
{
    std::vector<int> items;
    // Each signed run of digits is one item, so the array must hold plain integers: 1.5 would
    // count as two.
    const std::regex number("-?[0-9]+");
    for (auto it = std::sregex_iterator(body.begin(), body.end(), number); it != std::sregex_iterator(); ++it) {
        items.push_back(std::stoi(it->str()));
    }
    return items;
}

TEST(WebUnitTable, SuffixesAndPrecisionsMatchTheGatewaysTable)
{
    const std::string source = oxtest::TempDir::read(UNITS_JS);
    ASSERT_FALSE(source.empty()) << UNITS_JS;

    const auto suffixes = stringItems(arrayBody(source, "UNIT_SUFFIXES"));
    // Checking both sizes first keeps the loop's index within both tables.
    ASSERT_EQ(suffixes.size(), UNITY_TABLE_SIZE);
    const auto precisions = numberItems(arrayBody(source, "UNIT_PRECISION"));
    ASSERT_EQ(precisions.size(), UNITY_TABLE_SIZE);
    for (unsigned int unit = 0; unit < UNITY_TABLE_SIZE; ++unit) {
        EXPECT_EQ(suffixes[unit], unitySuffixes[unit]) << "unit " << unit;
        EXPECT_EQ(precisions[unit], unityPrecision[unit]) << "unit " << unit;
    }
}

TEST(WebUnitTable, SpecialUnitsMatchTheGatewaysValueKinds)
{
    const std::string source = oxtest::TempDir::read(UNITS_JS);
    std::smatch match;
    ASSERT_TRUE(std::regex_search(source, match, std::regex("BOOLEAN_UNITS = new Set\\(\\[([^\\]]*)\\]\\)")));
    // The order counts: the set must list the three units in exactly this order.
    EXPECT_EQ(numberItems(match[1]),
        (std::vector<int>{UNIT_DIGITAL_43, UNIT_DIGITAL_44, UNIT_DIGITAL_78}));
    ASSERT_TRUE(std::regex_search(source, match, std::regex("ROOM_SENSOR_UNIT = ([0-9]+);")));
    EXPECT_EQ(std::stoi(match[1]), UNIT_ROOM_SENSOR);
    ASSERT_TRUE(std::regex_search(source, match, std::regex("SHADING_UNIT = ([0-9]+);")));
    EXPECT_EQ(std::stoi(match[1]), UNIT_JALOUSIE);
}

} // namespace
