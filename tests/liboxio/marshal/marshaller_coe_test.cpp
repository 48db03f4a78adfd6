/*
 * Tests MarshallerCoe in five areas: single CoE I/O values round-tripped through JSON, schema
 * validation checked against the parser, received lists parsed into an ordered set, channel lists
 * grouped per node, and input topic strings built and split. Most cases fill the output with a
 * sentinel first. This shows whether a call overwrote, extended or left alone what the caller
 * passed in. The expected texts have object keys in alphabetical order, which is how
 * nlohmann::json dumps its default object type.
 */
#include "liboxio/marshal/marshaller_coe.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

using json = nlohmann::json;
using oxio::CoeIoId;
using oxio::CoeIoValue;
using oxio::MarshallerCoe;

// Lets cases pass a std::string to the pointer-and-length overload of parseCoeInputRecv, narrowing
// the size to unsigned.
bool parseRecv(const std::string& text, std::set<CoeIoValue>& out)
{
    return MarshallerCoe::parseCoeInputRecv(text.data(), static_cast<unsigned>(text.size()), out);
}

// Each case is serialised and compared with its text byte for byte. It is then validated and
// parsed back into a value whose fields all differ from the original.
TEST(MarshallerCoe, ValuesRoundTrip)
{
    // withTimestamp chooses whether a "timestamp" member is written; the second case passes false,
    // and its text has none.
    struct Case {
        CoeIoValue value;
        bool withTimestamp;
        std::string text;
    };
    // The digital case holds 1.0 with unit 43 and is written as the boolean true. The RasValue
    // case is written as unit 46 with a nested object.
    const Case cases[] = {
        {CoeIoValue(5, 17, true, IoValue(21.5, UNIT_CELSIUS), 1765584000), true,
            R"({"can-node":5,"io-numb":17,"io-value":{"unit":1,"value":21.5},"timestamp":1765584000,"type":"analog"})"},
        {CoeIoValue(62, 64, false, IoValue(1.0, UNIT_DIGITAL_43), 0), false,
            R"({"can-node":62,"io-numb":64,"io-value":{"unit":43,"value":true},"type":"digital"})"},
        {CoeIoValue(1, 1, true, IoValue(RasValue(20.5, 1)), -1), true,
            R"({"can-node":1,"io-numb":1,"io-value":{"unit":46,"value":{"operating_mode":1,"temperature":20.5}},)"
            R"("timestamp":-1,"type":"analog"})"},
    };
    json list = json::array();
    for (const Case& c : cases) {
        json document;
        ASSERT_TRUE(MarshallerCoe::serializeCoeIoValue(c.value, document, c.withTimestamp));
        EXPECT_EQ(document.dump(), c.text);
        EXPECT_TRUE(MarshallerCoe::validateCoeIoValue(document)) << c.text;
        // Node 9, number 9, the opposite analog flag and another unit make the equality check
        // below prove that every field was replaced.
        CoeIoValue parsed(9, 9, !c.value.analog, IoValue(3.0, UNIT_KW), 0);
        ASSERT_TRUE(MarshallerCoe::parseCoeIoValue(document, parsed));
        EXPECT_EQ(parsed, c.value) << c.text;
        list.push_back(document);
    }

    // The list comes back ordered by channel.
    std::set<CoeIoValue> values = {CoeIoValue(30, 1, true, IoValue(), 0)};
    // The node-30 value in the set is not in the list, so a size of 3 afterwards shows the parse
    // replaces the set's contents rather than adding to them. Set order by node is 1, 5, 62, which
    // gives cases 2, 0, 1.
    ASSERT_TRUE(parseRecv(list.dump(), values));
    ASSERT_EQ(values.size(), 3u);
    auto it = values.begin();
    EXPECT_EQ(*it++, cases[2].value);
    EXPECT_EQ(*it++, cases[0].value);
    EXPECT_EQ(*it++, cases[1].value);
    EXPECT_TRUE(MarshallerCoe::validateCoeInputRecv(list));

    // The json overload accepts an empty array and leaves the set empty.
    ASSERT_TRUE(MarshallerCoe::parseCoeInputRecv(json::array(), values));
    EXPECT_TRUE(values.empty());
}

// schemaAccepts marks elements that validateCoeIoValue accepts; "type both" is the only one, and
// the parser still refuses it.
TEST(MarshallerCoe, InvalidValuesAndLists)
{
    const std::string good = R"({"can-node":5,"io-numb":1,"io-value":{"unit":1,"value":2},"type":"analog"})";
    struct Case {
        const char* name;
        std::string element;
        bool schemaAccepts;
    };
    const Case cases[] = {
        {"type both", R"({"can-node":5,"io-numb":2,"io-value":{"unit":1,"value":2},"type":"both"})", true},
        {"type missing", R"({"can-node":5,"io-numb":2,"io-value":{"unit":1,"value":2}})", false},
        {"value of wrong kind", R"({"can-node":5,"io-numb":2,"io-value":{"unit":43,"value":2},"type":"digital"})", false},
        {"value missing", R"({"can-node":5,"io-numb":2,"type":"analog"})", false},
        {"node negative", R"({"can-node":-5,"io-numb":2,"io-value":{"unit":1,"value":2},"type":"analog"})", false},
        {"number too large", R"({"can-node":5,"io-numb":65536,"io-value":{"unit":1,"value":2},"type":"analog"})", false},
        {"timestamp text", R"({"can-node":5,"io-numb":2,"io-value":{"unit":1,"value":2},"timestamp":"1","type":"analog"})",
            false},
        {"extra member", R"({"can-node":5,"io-numb":2,"io-value":{"unit":1,"value":2},"type":"analog","x":1})", false},
    };
    for (const Case& c : cases) {
        const json element = json::parse(c.element);
        EXPECT_EQ(MarshallerCoe::validateCoeIoValue(element), c.schemaAccepts) << c.name;

        const CoeIoValue sentinel(7, 7, true, IoValue(7.0, UNIT_KW), 7);
        CoeIoValue single = sentinel;
        // For elements the schema refuses, only the absence of an exception is checked; neither
        // the result nor the output is.
        if (!c.schemaAccepts) {
            // Not every schema violation is visible to the reader; it must not throw either way.
            MarshallerCoe::parseCoeIoValue(element, single);
        } else {
            // The parser rejects "type both" even though the schema accepts it, and it must leave
            // the sentinel in place.
            EXPECT_FALSE(MarshallerCoe::parseCoeIoValue(element, single)) << c.name;
            EXPECT_EQ(single, sentinel) << c.name;
        }

        // In a list, a broken element after a good one: a list the schema refuses leaves the
        // output alone; one it accepts keeps the values parsed before the broken one.
        const std::string list = "[" + good + "," + c.element + "]";
        std::set<CoeIoValue> values = {sentinel};
        // Every list here fails, because its second element is broken in one way or another.
        EXPECT_FALSE(parseRecv(list, values)) << c.name;
        // When the schema accepts the list, parsing goes element by element. The good node-5
        // element has already replaced the sentinel and stays; the broken one is not added.
        if (c.schemaAccepts) {
            ASSERT_EQ(values.size(), 1u) << c.name;
            EXPECT_EQ(values.begin()->canNode, 5) << c.name;
        } else {
            EXPECT_EQ(values, std::set<CoeIoValue>{sentinel}) << c.name;
        }
    }
    std::set<CoeIoValue> values;
    // Empty text fails, as does a single object where an array is required.
    EXPECT_FALSE(parseRecv("", values));
    EXPECT_FALSE(parseRecv(good, values)); // an object, not a list
}

// Six ids over nodes 2, 4 and 9. They are serialised one object per node in ascending order, each
// with sorted analog and digital arrays. A node with no channels of a kind gets an empty array.
TEST(MarshallerCoe, ChannelList)
{
    const std::set<CoeIoId> ids = {
        {4, 2, false}, {4, 1, false}, {2, 3, true}, {2, 1, true}, {2, 7, false}, {9, 64, true}};
    std::string out;
    ASSERT_TRUE(MarshallerCoe::serializeCoeInputList(ids, out));
    EXPECT_EQ(out, R"([{"analog":[1,3],"digital":[7],"node":2},{"analog":[],"digital":[1,2],"node":4},)"
                   R"({"analog":[64],"digital":[],"node":9}])");
    std::set<CoeIoId> parsed;
    ASSERT_TRUE(MarshallerCoe::parseCoeInputList(out.data(), static_cast<unsigned>(out.size()), parsed));
    EXPECT_EQ(parsed, ids);

    // An empty set gives "[]", and out is overwritten rather than appended to.
    ASSERT_TRUE(MarshallerCoe::serializeCoeInputList({}, out));
    EXPECT_EQ(out, "[]");

    // Parsing adds to what the set holds.
    std::set<CoeIoId> merged = {{1, 1, true}};
    ASSERT_TRUE(MarshallerCoe::parseCoeInputList(json::parse(R"([{"node":3,"analog":[2],"digital":[]}])"), merged));
    EXPECT_EQ(merged, (std::set<CoeIoId>{{1, 1, true}, {3, 2, true}}));

    // The bad inputs are a missing digital array, a negative channel, an object instead of an
    // array, and an extra member. Each must fail and leave the set as it was.
    for (const char* bad : {R"([{"node":3,"analog":[2]}])", R"([{"node":3,"analog":[-2],"digital":[]}])",
             R"({"node":3,"analog":[],"digital":[]})", R"([{"node":3,"analog":[],"digital":[],"x":[]}])"}) {
        std::set<CoeIoId> untouched = {{1, 1, true}};
        EXPECT_FALSE(MarshallerCoe::parseCoeInputList(json::parse(bad), untouched)) << bad;
        EXPECT_EQ(untouched, (std::set<CoeIoId>{{1, 1, true}})) << bad;
    }

    // Within a node the digital channels sort first.
    EXPECT_LT((CoeIoId{1, 9, false}), (CoeIoId{1, 1, true}));
    // The node is compared before the kind, so node 1 analog 9 sorts before node 2 digital 1.
    EXPECT_LT((CoeIoId{1, 9, true}), (CoeIoId{2, 1, false}));
    // With the same node and kind, the channel number decides.
    EXPECT_LT((CoeIoId{1, 1, true}), (CoeIoId{1, 2, true}));
}

TEST(MarshallerCoe, InputTopics)
{
    // The format is coe/input/<node>/<digital|analog>/<number>.
    EXPECT_EQ(MarshallerCoe::createTopicstrCoeInput(5, false, 17), "coe/input/5/digital/17");
    EXPECT_EQ(MarshallerCoe::createTopicstrCoeInput(62, true, 1), "coe/input/62/analog/1");

    // The buffer belongs to the calling thread.
    const std::string& mine = MarshallerCoe::createTopicstrCoeInput(1, true, 2);
    // join() makes sure the other thread's call has finished before mine is read; mine still holds
    // its own text afterwards.
    std::thread([] { MarshallerCoe::createTopicstrCoeInput(3, false, 4); }).join();
    EXPECT_EQ(mine, "coe/input/1/analog/2");

    struct Case {
        std::string topic;
        bool valid;
        unsigned node;
        bool analog;
        unsigned number;
    };
    // Node and number are accepted from 1 up to 4294967295. Rejected are zero, leading zeros,
    // signs, wrong-case or unknown kinds, missing or extra segments, a trailing newline or slash,
    // 32-bit overflow, and 100000-character segments.
    const Case cases[] = {
        {"coe/input/5/digital/17", true, 5, false, 17},
        {"coe/input/1/analog/1", true, 1, true, 1},
        {"coe/input/62/analog/64", true, 62, true, 64},
        {"coe/input/4294967295/analog/4294967295", true, 4294967295u, true, 4294967295u},
        {"coe/input/4294967296/analog/1", false, 0, false, 0},
        {"coe/input/99999999999999999999/analog/1", false, 0, false, 0},
        {"coe/input/0/analog/1", false, 0, false, 0},
        {"coe/input/5/analog/0", false, 0, false, 0},
        {"coe/input/05/analog/1", false, 0, false, 0},
        {"coe/input/5/analog/01", false, 0, false, 0},
        {"coe/input/5/Analog/1", false, 0, false, 0},
        {"coe/input/5/DIGITAL/1", false, 0, false, 0},
        {"coe/input/5/both/1", false, 0, false, 0},
        {"coe/input/5/analog/1/", false, 0, false, 0},
        {"coe/input/5/analog/1/x", false, 0, false, 0},
        {"coe/input/5/analog", false, 0, false, 0},
        {"coe/input/-5/analog/1", false, 0, false, 0},
        {"coe/input/+5/analog/1", false, 0, false, 0},
        {"coe/input/5/analog/1a", false, 0, false, 0},
        {"coe/input/5//1", false, 0, false, 0},
        {"/coe/input/5/analog/1", false, 0, false, 0},
        {"xcoe/input/5/analog/1", false, 0, false, 0},
        {"coe/input/recv", false, 0, false, 0},
        {"coe/input/5/analog/1\n", false, 0, false, 0},
        {"coe/input/5/" + std::string(100000, 'a') + "/1", false, 0, false, 0},
        {"coe/input/" + std::string(100000, '1') + "/analog/1", false, 0, false, 0},
        {"", false, 0, false, 0},
    };
    for (const Case& c : cases) {
        // The outputs are filled with 77 and an inverted flag, so a failed call can be shown not
        // to write node or number; analog is not checked on failure.
        unsigned node = 77;
        bool analog = !c.analog;
        unsigned number = 77;
        const bool valid = MarshallerCoe::extractTopicstrCoeInput(c.topic, node, analog, number);
        // substr(0, 60) keeps failure messages short for the 100000-character topics.
        EXPECT_EQ(valid, c.valid) << c.topic.substr(0, 60);
        if (valid) {
            EXPECT_EQ(node, c.node) << c.topic;
            EXPECT_EQ(analog, c.analog) << c.topic;
            EXPECT_EQ(number, c.number) << c.topic;
        } else {
            EXPECT_EQ(node, 77u) << c.topic.substr(0, 60);
            EXPECT_EQ(number, 77u) << c.topic.substr(0, 60);
        }
    }

    unsigned node = 0;
    bool analog = true;
    unsigned number = 0;
    // A topic built by createTopicstrCoeInput splits back into the same node, kind and number.
    ASSERT_TRUE(MarshallerCoe::extractTopicstrCoeInput(MarshallerCoe::createTopicstrCoeInput(5, false, 17), node,
        analog, number));
    EXPECT_EQ(node, 5u);
    EXPECT_FALSE(analog);
    EXPECT_EQ(number, 17u);
}

} // namespace
