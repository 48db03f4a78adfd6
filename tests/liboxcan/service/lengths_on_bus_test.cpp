// Lengths, each one below, at and one above its limit, through the paths peers use: the
// sizes the gateway's objects take from a service tool on the virtual bus, the designation
// the gateway serves and the ones it reads from controllers, the log header and data it
// reads, and the texts a channel's set request may carry over MQTT.
#include "liboxcan/service/firmware_update.h"
#include "liboxcan/service/functiondata_k5.h"
#include "liboxcan/service/galvori.h"
#include "liboxio/marshal/marshaller_can.h"
#include "liboxio/marshal/marshaller_misc.h"
#include "support/sim_client_timeouts.h"
#include "tests/liboxcan/service/feature_fixture.h"
#include "tools/ctrlsim/sim_log_objects.h"
#include "tools/ctrlsim/sim_meldung_record.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

namespace {

using json = nlohmann::json;
using oxtest::controller;
using oxtest::RESPONSE;
using Request = SimRequestQueue;

constexpr uint8_t RVK_NODE = 55;
constexpr uint8_t GWX2_NODE = 54;
constexpr uint32_t NO_ROOM = 0x05040005;

// A text of `count` letters, each position telling its place.
std::string letters(size_t count)
{
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        text.push_back(static_cast<char>('A' + i % 26));
    }
    return text;
}

// The wide-string form of `text`: the 0x1F prefix, UTF-16LE units and, when asked, a NUL.
std::vector<uint8_t> wide(const std::string& text, bool closingZero)
{
    std::vector<uint8_t> out{0x1F, 0x00};
    for (char c : text) {
        out.push_back(static_cast<uint8_t>(c));
        out.push_back(0);
    }
    if (closingZero) {
        out.push_back(0);
        out.push_back(0);
    }
    return out;
}

std::string status(MiscStatus value)
{
    std::string out;
    MarshallerMisc::serializeStatus(value, out);
    return out;
}

class LengthsOnBus : public oxtest::FeatureOnBus {
protected:
    void SetUp() override
    {
        FeatureOnBus::SetUp();
        setenv(FunctiondataK5::ENV_TMP_DIR, (files.path() + "/can").c_str(), 1);
        setenv(FunctiondataK5::ENV_EVENTLOG_DIR, files.path().c_str(), 1);
        setenv(FirmwareUpdate::ENV_FWFILE, files.file("can_firmware.bin").c_str(), 1);
    }
    void TearDown() override
    {
        FeatureOnBus::TearDown();
        unsetenv(FunctiondataK5::ENV_TMP_DIR);
        unsetenv(FunctiondataK5::ENV_EVENTLOG_DIR);
        unsetenv(FirmwareUpdate::ENV_FWFILE);
    }
    void startWithTool(oxio::DeviceCode code)
    {
        startService(code);
        oxtest::allowForSlowGateway(tool.client());
        runner.add(tool);
    }
    SimSdoResult run(SimRequestQueue::Request request)
    {
        EXPECT_TRUE(runRequests(tool, {std::move(request)}));
        return tool.results().back();
    }
    // A request with a response topic; the answer on it.
    std::string ask(const std::string& topic, const std::string& payload)
    {
        const size_t first = observer.count();
        EXPECT_TRUE(observer.request(topic, payload));
        auto answer = observer.waitFor(RESPONSE, std::nullopt, first, WAIT);
        return answer ? observer.since(*answer).front().payload : std::string("(no answer)");
    }
    std::string designation()
    {
        return onCanThread([this] { return bus->galvori->getCanSettings().designation; });
    }
    size_t messages()
    {
        std::vector<CanMeldungStruct> list;
        EXPECT_EQ(bus->galvori->getActiveK5Messages(&list), 1);
        return list.size();
    }

    oxtest::TempDir files;
    SimRequestQueue tool{9};
};

// What each writable object of the gateway takes, as the writer sees it: a download that
// announces more than the object holds is aborted before its first segment; one that fits
// is finished, and its effect shows. (A refusal after the last segment, like a message
// record that is not whole, is not told to the writer; only its missing effect shows.)
TEST_F(LengthsOnBus, GatewayObjectsTakeWritesUpToTheirSize)
{
    startWithTool(oxio::DeviceCode::RVK);
    SimMeldung record;
    record.node = 5;
    record.address = 0x25000;
    record.status = 1;
    const std::vector<uint8_t> whole = record.record(); // the marker 99 and the 88 bytes
    ASSERT_EQ(whole.size(), 89u);

    struct Row {
        std::string what;
        uint16_t index;
        uint8_t subindex;
        std::vector<uint8_t> data;
        SimSdoStatus status;
        std::function<void()> effect;
    };
    auto designationIs = [this](const std::string& text) {
        return [this, text] { EXPECT_EQ(designation(), text); };
    };
    // The object is written after the last segment has been confirmed.
    auto logged = [this](const std::string& line) {
        return [this, line] { EXPECT_TRUE(pumpUntil([&] { return log.contains(line); })) << line; };
    };
    auto messageCount = [this](size_t count) {
        return [this, count] { EXPECT_EQ(messages(), count); };
    };
    std::vector<uint8_t> halfUnit = wide(letters(23), false);
    halfUnit.push_back('X');
    std::vector<uint8_t> overlong = wide(letters(24), false);
    overlong.push_back('Y');
    const std::vector<Row> rows = {
        // The designation: the prefix and 24 characters.
        {"designation 49", 0x2512, 0, halfUnit, SimSdoStatus::Done, designationIs(letters(23))},
        {"designation 50", 0x2512, 0, wide(letters(24), false), SimSdoStatus::Done, designationIs(letters(24))},
        {"designation 51", 0x2512, 0, overlong, SimSdoStatus::Aborted, designationIs(letters(24))},
        {"device code 1", 0x23E2, 1, {164}, SimSdoStatus::Done, nullptr},
        {"device code 2", 0x23E2, 1, {164, 0}, SimSdoStatus::Aborted, nullptr},
        {"file name 254", 0x4FF5, 2, std::vector<uint8_t>(254, 'n'), SimSdoStatus::Done,
            logged("functiondata: received filename with size: 254\n")},
        {"file name 255", 0x4FF5, 2, std::vector<uint8_t>(255, 'n'), SimSdoStatus::Done,
            logged("functiondata: received filename with size: 255\n")},
        {"file name 256", 0x4FF5, 2, std::vector<uint8_t>(256, 'n'), SimSdoStatus::Aborted, nullptr},
        {"load options 254", 0x4FF5, 3, std::vector<uint8_t>(254, 'o'), SimSdoStatus::Done,
            logged("functiondata: received load options with size: 254\n")},
        {"load options 255", 0x4FF5, 3, std::vector<uint8_t>(255, 'o'), SimSdoStatus::Done,
            logged("functiondata: received load options with size: 255\n")},
        {"load options 256", 0x4FF5, 3, std::vector<uint8_t>(256, 'o'), SimSdoStatus::Aborted, nullptr},
        // Trigger words: without an image held, a whole word is refused after the transfer.
        {"firmware trigger 4", 0x4FF5, 7, {1, 2, 3, 4}, SimSdoStatus::Done, nullptr},
        {"firmware trigger 5", 0x4FF5, 7, {1, 2, 3, 4, 5}, SimSdoStatus::Aborted, nullptr},
        {"data trigger 5", 0x4FF5, 8, {1, 2, 3, 4, 5}, SimSdoStatus::Aborted, nullptr},
        {"firmware 4095", 0x4FF5, 6, std::vector<uint8_t>(4095, 0xF1), SimSdoStatus::Done,
            logged("firmware_update: recv firmware with size 4095!\n")},
        {"firmware 4096", 0x4FF5, 6, std::vector<uint8_t>(4096, 0xF2), SimSdoStatus::Done,
            logged("firmware_update: recv firmware with size 4096!\n")},
        {"firmware 4097", 0x4FF5, 6, std::vector<uint8_t>(4097, 0xF3), SimSdoStatus::Aborted, nullptr},
        // A message record: the marker and exactly 88 bytes.
        {"message 88", SimMeldung::INDEX, SimMeldung::SUBINDEX, std::vector<uint8_t>(whole.begin(), whole.end() - 1),
            SimSdoStatus::Done, messageCount(0)},
        {"message 89", SimMeldung::INDEX, SimMeldung::SUBINDEX, whole, SimSdoStatus::Done, messageCount(1)},
        {"message 90", SimMeldung::INDEX, SimMeldung::SUBINDEX, [&] {
             std::vector<uint8_t> longer = whole;
             longer.push_back(0);
             return longer;
         }(),
            SimSdoStatus::Aborted, messageCount(1)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        SimSdoResult result = run(Request::download(RVK_NODE, row.index, row.subindex, row.data));
        EXPECT_EQ(result.status, row.status) << simSdoStatusText(result.status);
        EXPECT_EQ(result.abortCode, row.status == SimSdoStatus::Aborted ? NO_ROOM : 0u);
        if (row.effect) {
            row.effect();
        }
    }
    EXPECT_FALSE(log.contains("triggered RVK firmwareupdate via CAN\n"));
    EXPECT_EQ(onCanThread([this] { return static_cast<unsigned>(bus->galvori->getCanSettings().deviceCode); }), 164u);
}

// The designation the gateway serves is cut where its object ends: the prefix, at most 25
// characters and their closing NUL (52 bytes after the prefix).
TEST_F(LengthsOnBus, GatewayDesignationIsServedUpTo25Characters)
{
    startWithTool(oxio::DeviceCode::RVK);
    for (size_t length : {24u, 25u, 26u}) {
        SCOPED_TRACE(length);
        const std::string title = letters(length);
        ASSERT_EQ(ask("can/config/set/interface", json{{"can_title", title}, {"can_node", 55}, {"bus_rate", 50}}.dump()),
            status(MiscStatus::OK));
        ASSERT_EQ(designation(), title);
        SimSdoResult read = run(Request::upload(RVK_NODE, 0x2512, 0));
        ASSERT_EQ(read.status, SimSdoStatus::Done) << simSdoStatusText(read.status);
        EXPECT_EQ(read.data, wide(title.substr(0, 25), true));
    }
}

// A controller's designation is read into 68 bytes: the prefix and 33 characters. A text
// that ends with its NUL inside them is taken up to the NUL; one that fills them without a
// NUL is taken whole; one that needs more is refused by the reading client, and the node
// stays without a designation.
TEST_F(LengthsOnBus, ControllerDesignationsFitTheReadBuffer)
{
    startService(oxio::DeviceCode::RVK);
    const size_t first = observer.count();
    SimNode n5(controller(5, 136, letters(31)));
    SimNode n6(controller(6, 136, letters(32)));
    SimNode n7(controller(7, 136, letters(33))); // 70 bytes with its NUL
    SimNode n8(controller(8, 136, ""));
    n8.sdo().setObject(0x2512, 0, wide(letters(33), false)); // exactly 68 bytes, no NUL
    ASSERT_EQ(wide(letters(33), false).size(), 68u);
    for (SimNode* node : {&n5, &n6, &n7, &n8}) {
        node->addTo(runner);
    }
    const std::string name = oxio::deviceCodeToString(oxio::deviceCodeFromInteger(136));
    auto entry = [&name](unsigned node, const std::string& designation) {
        json e = {{"node_nr", node}, {"device_type", 136}, {"device_name", name}, {"status", "active"}};
        if (!designation.empty()) {
            e["device_designation"] = designation;
        }
        return e;
    };
    const std::string expected = json{{"nodes",
        json::array({entry(5, letters(31)), entry(6, letters(32)), entry(7, ""), entry(8, letters(33))})}}.dump(4);
    auto listed = pumpFor("can/interface/nodes", expected, first);
    EXPECT_TRUE(listed) << observer.since(first).back().payload;
    EXPECT_TRUE(pumpUntil([this] {
        return log.count("node_info: failed to load CAN designation from node:7, device:136, timeout:") == 1;
    })) << log.all();
    EXPECT_EQ(log.count("transfer-state:7\n"), 1u) << "the buffer was too small";
    EXPECT_EQ(n7.sdo().stats().abortsReceived, 1u);
}

// The log read-out holds a header of up to 10244 bytes (two counts and 128 entries of 80
// bytes) and a data block of up to 332 bytes; a node whose header or data is one byte
// longer is reported with an internal error. A description fills its entry from offset 18
// to the end (31 characters) without a NUL.
TEST_F(LengthsOnBus, LogHeaderAndDataFitTheirBuffers)
{
    startService(oxio::DeviceCode::GWX2);
    auto channels = [](size_t count, size_t fourByteValues, size_t descriptionLength) {
        std::vector<SimLogChannel> list;
        for (size_t i = 0; i < count; ++i) {
            SimLogChannel channel;
            channel.index = static_cast<uint16_t>(i + 1);
            channel.unit = 1;
            channel.size = i < fourByteValues ? 4 : 1;
            // The last entry's text ends where the header ends.
            channel.description = i + 1 == count ? letters(descriptionLength) : "c" + std::to_string(i + 1);
            channel.value = static_cast<int32_t>(i + 1);
            list.push_back(channel);
        }
        return list;
    };
    struct Row {
        uint8_t node;
        size_t count;       // channels: header = 4 + 80 * count bytes
        size_t fourByte;    // of them with 4-byte values: data = 6 + 4 * fourByte + (count - fourByte)
        size_t description; // characters of the last channel's description
        const char* status;
    };
    const Row rows[] = {
        {5, 127, 0, 30, "ok"},             // header 10164
        {6, 128, 0, 31, "ok"},             // header 10244
        {7, 129, 0, 31, "internal-error"}, // header 10324
        {8, 82, 81, 31, "ok"},             // data 331
        {9, 83, 81, 31, "ok"},             // data 332
        {10, 84, 81, 31, "internal-error"}, // data 333
    };
    std::vector<std::unique_ptr<SimNode>> nodes;
    std::vector<std::unique_ptr<SimLogObjects>> logs;
    std::vector<unsigned> requested;
    for (const Row& row : rows) {
        const size_t count = row.count;
        nodes.push_back(std::make_unique<SimNode>(controller(row.node, 136, "")));
        logs.push_back(std::make_unique<SimLogObjects>(nodes.back()->sdo()));
        logs.back()->setChannels(channels(count, row.fourByte, row.description));
        nodes.back()->addTo(runner);
        runner.add(*logs.back());
        requested.push_back(row.node);
    }
    ASSERT_EQ(SimLogObjects::buildHeader(logs[1]->channels()).size(), 10244u);
    ASSERT_EQ(SimLogObjects::buildHeader(logs[2]->channels()).size(), 10324u);
    CanNodeInfo info;
    ASSERT_TRUE(pumpUntil([&] {
        for (unsigned node : requested) {
            if (bus->galvori->get(&info, node) != 1 || info.remainingTime == 0) {
                return false;
            }
        }
        return true;
    }));

    DataRequest request;
    request.nodes = requested;
    std::string payload;
    ASSERT_TRUE(MarshallerCan::serializeDataRequest(request, payload));
    const size_t first = observer.count();
    ASSERT_TRUE(observer.request("can/log/read", payload));
    std::optional<size_t> answer;
    pumpUntil(
        [&] {
            answer = observer.waitFor(RESPONSE, std::nullopt, first, std::chrono::milliseconds(0));
            return answer.has_value();
        },
        3 * WAIT);
    ASSERT_TRUE(answer) << log.all();
    const json logdata = json::parse(observer.since(*answer).front().payload);
    ASSERT_EQ(logdata.at("data").size(), std::size(rows));
    for (size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(int(row.node));
        const json& entry = logdata.at("data").at(i);
        EXPECT_EQ(entry.at("node"), row.node);
        EXPECT_EQ(entry.at("status"), row.status);
        if (std::string(row.status) != "ok") {
            continue;
        }
        const size_t count = row.count;
        EXPECT_EQ(entry.at("analog").size(), count);
        auto header = observer.waitFor("can/log/header/" + std::to_string(row.node), std::nullopt, first, WAIT);
        ASSERT_TRUE(header);
        const json published = json::parse(observer.since(*header).front().payload);
        ASSERT_EQ(published.at("analog").size(), count);
        EXPECT_EQ(published.at("analog").at(0).at("designation"), "c1");
        EXPECT_EQ(published.at("analog").at(count - 1).at("designation"), letters(row.description));
    }
}

// The texts a channel's set request carries: a designation of up to 64 characters (counted
// as characters, not bytes) and a source topic of up to 256.
TEST_F(LengthsOnBus, ChannelTextsOfSetRequests)
{
    startService(oxio::DeviceCode::RVK);
    const std::string umlauts = [] {
        std::string text;
        for (int i = 0; i < 64; ++i) {
            text += "\xC3\xA4"; // two bytes each
        }
        return text;
    }();
    auto source = [](size_t length) {
        std::string topic = "test/";
        topic += std::string(length - topic.size(), 's');
        return topic;
    };
    struct Row {
        std::string topic;
        json payload;
        MiscStatus answer;
    };
    const std::vector<Row> rows = {
        {"can/config/set/input/analog/1", {{"designation", letters(63)}}, MiscStatus::OK},
        {"can/config/set/input/analog/1", {{"designation", letters(64)}}, MiscStatus::OK},
        {"can/config/set/input/analog/1", {{"designation", letters(65)}}, MiscStatus::INVALID_DATA},
        {"can/config/set/input/digital/2", {{"designation", umlauts}}, MiscStatus::OK},
        {"can/config/set/input/digital/2", {{"designation", umlauts + "a"}}, MiscStatus::INVALID_DATA},
        {"can/config/set/output/analog/3", {{"designation", letters(64)}, {"source", source(255)}}, MiscStatus::OK},
        {"can/config/set/output/analog/3", {{"designation", letters(64)}, {"source", source(256)}}, MiscStatus::OK},
        {"can/config/set/output/analog/3", {{"designation", letters(64)}, {"source", source(257)}},
            MiscStatus::INVALID_DATA},
        {"can/config/set/output/digital/4", {{"designation", letters(65)}, {"source", "test/d"}},
            MiscStatus::INVALID_DATA},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.topic + " " + row.payload.dump().substr(0, 80));
        EXPECT_EQ(ask(row.topic, row.payload.dump()), status(row.answer));
    }
    // What was taken is published as given, the last taken of each channel.
    auto config = [this](const std::string& topic) {
        json last;
        for (const oxtest::Message& m : observer.since(0)) {
            if (m.topic == topic) {
                last = m.payload.empty() ? json() : json::parse(m.payload);
            }
        }
        return last;
    };
    EXPECT_EQ(config("can/config/get/input/analog/1").value("designation", ""), letters(64));
    EXPECT_EQ(config("can/config/get/input/digital/2").value("designation", ""), umlauts);
    EXPECT_EQ(config("can/config/get/output/analog/3").value("source", ""), source(256));
    EXPECT_TRUE(config("can/config/get/output/digital/4").is_null() ||
        config("can/config/get/output/digital/4").value("designation", "").empty());
}

} // namespace
