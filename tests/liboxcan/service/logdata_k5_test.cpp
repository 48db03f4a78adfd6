// Log read-out: a read request over MQTT, the freeze command and the SDO reads of simulated
// controllers' log objects, the answer and the retained headers; and the pieces alone.
#include "liboxcan/service/can_log_handler.h"
#include "liboxcan/service/logdata_k5.h"

#include "liboxcan/service/galvori.h"
#include "liboxio/values/marshaller_raw.h"
#include "support/io_value_print.h"
#include "support/retained_snapshot.h"
#include "tests/liboxcan/service/feature_fixture.h"
#include "tools/ctrlsim/sim_log_objects.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <optional>

namespace {

using oxtest::controller;
using oxtest::RESPONSE;

// Serializes a read request that names the given nodes, in their order. An empty list still
// serializes: it is the request that names no node, which the handler answers as invalid.
std::string readRequest(const std::vector<unsigned>& nodes)
{
    std::string out;
    DataRequest request;
    request.nodes = nodes;
    EXPECT_TRUE(MarshallerCan::serializeDataRequest(request, out));
    return out;
}

// Simulated log channels. The first two come back in the answer as analog values and the last as a
// digital value. The second number of each is the unit that withUnit and raw are compared with,
// and the last is the value expected: 215, 55 and 1. The first number of the digital channel, 300,
// reappears as that value's index.
const std::vector<SimLogChannel> CHANNELS = {
    {1, 1, 4, "Flow temperature", 215},
    {2, 8, 4, "Pump speed", 55},
    {300, 43, 1, "Burner", 1},
};

// A value of the answer with the unit its header gives.
IoValue withUnit(IoValue value, uint8_t unit)
{
    // Compares only the number: the unit is overwritten with the one the header lists for that
    // channel, so an answer value without it still equals raw().
    value.unit = static_cast<UnityIDs>(unit);
    return value;
}

// Builds the expected value through the same raw decoder as a received field. The int32 is copied
// byte for byte and decoded as a little-endian value, either an INT32 or a BOOL when digital.
IoValue raw(int32_t field, uint8_t unit, bool digital)
{
    IoValue value;
    value.unit = static_cast<UnityIDs>(unit);
    char bytes[4];
    std::memcpy(bytes, &field, 4);
    // The digital flag picks the BOOL type, so raw(1, 43, true) is expected to equal the Burner
    // value of the answer.
    MarshallerRaw::convertFromRaw(value, bytes, digital ? DATATYPE_BOOL : DATATYPE_INT32, BYTEORDER_LITTLE_ENDIAN, 2);
    return value;
}

// Runs the log service as a GWX2 gateway on the virtual bus. Four simulated controllers take part,
// nodes 5, 6, 8 and 12, plus node 7, whose entry SetUp fakes as a node that has gone.
class LogReadOut : public oxtest::FeatureOnBus {
protected:
    void SetUp() override
    {
        FeatureOnBus::SetUp();
        startService(oxio::DeviceCode::GWX2);
        // Node 5 gets log objects of its own. They share its SDO server, so reads of the log
        // objects travel over node 5's SDO.
        boiler.addTo(runner);
        runner.add(boilerLog);
        noLog.addTo(runner);
        noData.addTo(runner); // its log objects see no freeze: no data block
        unsupported.addTo(runner);
        // Both simulators with log objects serve the same three channels, so a header read can
        // succeed on either of them.
        boilerLog.setChannels(CHANNELS);
        noDataLog.setChannels(CHANNELS);
        CanNodeInfo info;
        // Waits until the gateway counts every simulated node as alive. Otherwise a read could
        // find a node not yet seen and report it inactive instead of the status under test.
        ASSERT_TRUE(pumpUntil([&] {
            for (unsigned node : {5u, 6u, 8u, 12u}) {
                if (bus->galvori->get(&info, node) != 1 || info.remainingTime == 0) {
                    return false;
                }
            }
            return true;
        }));
        // Node 7 was on the bus once and is gone.
        onCanThread([this] {
            // Runs on the CAN thread, which owns the node table. Node 7 becomes a supported,
            // operational device whose remaining time has run out, which the read reports as
            // inactive.
            CanNodeInfo* gone = bus->galvori->getCanNodeInfo(7);
            gone->deviceId = 140;
            gone->state = DEVICE_CAN_STATE_OPERATIONAL;
            gone->remainingTime = 0;
            return 0;
        });
    }

    // A read request and its answer.
    Logdata read(const std::vector<unsigned>& nodes)
    {
        // Answers are searched only from this index on, so an earlier response on the same topic
        // is not taken for this one.
        const size_t first = observer.count();
        EXPECT_TRUE(observer.request("can/log/read", readRequest(nodes)));
        auto answer = pumpFor(RESPONSE, std::nullopt, first);
        Logdata logdata;
        EXPECT_TRUE(answer);
        if (answer) {
            // The message at the answer's index is the answer itself. A payload that fails to
            // parse is printed and leaves logdata default-constructed.
            const std::string payload = observer.since(*answer).front().payload;
            EXPECT_TRUE(MarshallerCan::parseLogdata(payload.data(), static_cast<unsigned>(payload.size()), logdata))
                << payload;
        }
        return logdata;
    }
    // Returns every message published on exactly this topic since index first, in the order they
    // arrived.
    std::vector<oxtest::Message> onTopic(const std::string& topic, size_t first)
    {
        std::vector<oxtest::Message> found;
        for (const auto& m : observer.since(first)) {
            if (m.topic == topic) {
                found.push_back(m);
            }
        }
        return found;
    }

    // Node 5, device 136, is the only node whose log objects see the freeze and give data.
    SimNode boiler{controller(5, 136, "")};
    SimLogObjects boilerLog{boiler.sdo()};
    // Node 6 is a supported device, 140, with no log objects, so its read fails inside the gateway
    // rather than for its device type.
    SimNode noLog{controller(6, 140, "")};
    // Node 8 is device 141, whose log objects answer but never receive a freeze and so have no
    // data block.
    SimNode noData{controller(8, 141, "")};
    SimLogObjects noDataLog{noData.sdo()};
    // Device 150 lies outside the codes checkDeviceLogSupport accepts (135 to 137 and 139 to 146),
    // so node 12 is refused as an invalid device.
    SimNode unsupported{controller(12, 150, "")};
};

TEST_F(LogReadOut, EveryStatusOfTheTableIsReachedAndHeadersArePublishedOnChange)
{
    const size_t first = observer.count();
    // One request covers every entry status. 0 and 63 are outside the bus's node numbers, 12 has
    // an unsupported device, and 7 and 20 are not alive. 6 and 8 fail while reading, and only 5
    // succeeds. Entries come back in request order.
    Logdata logdata = read({5, 0, 63, 12, 7, 20, 6, 8});
    ASSERT_EQ(logdata.status, LOGDATA_OK);
    ASSERT_EQ(logdata.data.size(), 8u);
    const LogdataEntryStatus expected[] = {LOGDATA_ENTRY_OK, LOGDATA_ENTRY_INVALID_DEVICE, LOGDATA_ENTRY_INVALID_DEVICE,
        LOGDATA_ENTRY_INVALID_DEVICE, LOGDATA_ENTRY_NODE_INACTIVE, LOGDATA_ENTRY_NODE_INACTIVE,
        LOGDATA_ENTRY_INTERNAL_ERROR, LOGDATA_ENTRY_INTERNAL_ERROR};
    for (size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(logdata.data[i].status, expected[i]) << "entry " << i << ", node " << logdata.data[i].node;
    }
    const LogdataEntry& ok = logdata.data[0];
    EXPECT_EQ(ok.node, 5);
    // The checksum in the answer is the one the simulator computes over its header, so clients can
    // tell whether the header they hold is current.
    EXPECT_EQ(ok.headerChecksum, boilerLog.checksum());
    ASSERT_EQ(ok.analog.size(), 2u);
    ASSERT_EQ(ok.digital.size(), 1u);
    // The answer carries the numbers; their units are in the header.
    EXPECT_EQ(withUnit(ok.analog[0], 1), raw(215, 1, false));
    EXPECT_EQ(withUnit(ok.analog[1], 8), raw(55, 8, false));
    EXPECT_EQ(withUnit(ok.digital[0], 43), raw(1, 43, true));
    // Exactly one freeze reached node 5. Node 8's log objects count none, which is why they hold
    // no data block.
    EXPECT_EQ(boilerLog.freezes(), 1u);
    EXPECT_EQ(noDataLog.freezes(), 0u);

    // Node 5's header, retained; the failed nodes' header topics are cleared.
    auto headers = onTopic("can/log/header/5", first);
    ASSERT_EQ(headers.size(), 1u);
    Logheader header;
    ASSERT_TRUE(MarshallerCan::parseLogheader(headers[0].payload.data(), static_cast<unsigned>(headers[0].payload.size()),
        header));
    EXPECT_EQ(header.checksum, boilerLog.checksum());
    EXPECT_EQ(header.deviceID, 136u);
    EXPECT_EQ(header.analog, (std::vector<LogheaderValue>{{"Flow temperature", 1, 1}, {"Pump speed", 8, 2}}));
    EXPECT_EQ(header.digital, (std::vector<LogheaderValue>{{"Burner", 43, 44}}));
    // Each node that gave no data gets exactly one empty retained payload on its header topic,
    // including nodes never on the bus. An empty retained MQTT message removes what the broker
    // held.
    for (unsigned node : {0u, 63u, 12u, 7u, 20u, 6u, 8u}) {
        auto cleared = onTopic("can/log/header/" + std::to_string(node), first);
        ASSERT_EQ(cleared.size(), 1u) << node;
        EXPECT_EQ(cleared[0].payload, "") << node;
    }
    // Both failure kinds, header and data, must leave their own log line.
    EXPECT_TRUE(log.contains("error read header crc (3)\n")) << log.all();
    EXPECT_TRUE(log.contains("error read logging data failed (3)\n")) << log.all();

    // Unchanged checksum: the header is neither read nor published again.
    const unsigned int blockUploads = boiler.sdo().blocks().stats().uploads;
    const size_t second = observer.count();
    // Changing a value leaves the header, and so its checksum, as it was. Only the data block must
    // be transferred.
    boilerLog.setValue(0, 230);
    logdata = read({5});
    ASSERT_EQ(logdata.data.size(), 1u);
    EXPECT_EQ(withUnit(logdata.data[0].analog[0], 1), raw(230, 1, false));
    // The simulator counts an upload when the gateway's last confirmation has arrived.
    EXPECT_TRUE(pumpUntil([&] { return boiler.sdo().blocks().stats().uploads >= blockUploads + 1; }));
    EXPECT_EQ(boiler.sdo().blocks().stats().uploads, blockUploads + 1) << "only the data block";
    EXPECT_TRUE(onTopic("can/log/header/5", second).empty());

    // A new header has a new checksum: read and published.
    std::vector<SimLogChannel> renamed = CHANNELS;
    renamed[0].description = "Vorlauf";
    boilerLog.setChannels(renamed);
    const size_t third = observer.count();
    logdata = read({5});
    ASSERT_EQ(logdata.data.size(), 1u);
    EXPECT_EQ(logdata.data[0].headerChecksum, boilerLog.checksum());
    auto republished = onTopic("can/log/header/5", third);
    ASSERT_EQ(republished.size(), 1u);
    EXPECT_NE(republished[0].payload.find("Vorlauf"), std::string::npos);
}

// A broker that comes back empty gets the headers again, as it gets the binding's other
// retained documents; a cleared header stays cleared.
TEST_F(LogReadOut, HeadersAreBackAfterABrokerRestart)
{
    const size_t first = observer.count();
    // Node 6 fails, so its header topic is cleared. The retained set at the broker should then
    // hold node 5's header and no other header topic.
    ASSERT_EQ(read({5, 6}).status, LOGDATA_OK);
    auto headers = onTopic("can/log/header/5", first);
    ASSERT_EQ(headers.size(), 1u);
    const std::map<std::string, std::string> expected{{"can/log/header/5", headers[0].payload}};
    // Keeps only the header topics of a snapshot. A snapshot that could not be taken counts as
    // empty, so the comparison fails instead of throwing.
    auto logHeaders = [](const std::optional<std::map<std::string, std::string>>& retained) {
        std::map<std::string, std::string> found;
        for (const auto& [topic, payload] : retained.value_or(std::map<std::string, std::string>{})) {
            if (topic.rfind("can/log/header/", 0) == 0) {
                found[topic] = payload;
            }
        }
        return found;
    };
    // Before the restart: node 5's header is retained, and node 6's cleared topic is absent.
    ASSERT_EQ(logHeaders(oxtest::retainedSnapshot(broker.port())), expected);

    // The restarted broker holds no retained messages, so anything found afterwards was published
    // again by the binding.
    broker.crash();
    ASSERT_TRUE(broker.start()) << broker.error();
    std::map<std::string, std::string> after;
    // Polls up to 100 snapshots, because republishing happens only after the binding has
    // reconnected. The loop stops as soon as the headers match.
    for (int i = 0; i < 100 && after != expected; ++i) {
        after = logHeaders(oxtest::retainedSnapshot(broker.port()));
    }
    EXPECT_EQ(after, expected);
}

TEST_F(LogReadOut, ARequestWhileOneRunsIsBusyAndABadOneInvalid)
{
    const size_t first = observer.count();
    // Two requests are sent back to back. The second arrives while the first is still running and
    // is answered at once with busy, so that answer is published first.
    ASSERT_TRUE(observer.request("can/log/read", readRequest({5})));
    ASSERT_TRUE(observer.request("can/log/read", readRequest({5})));
    ASSERT_TRUE(pumpUntil([&] { return onTopic(RESPONSE, first).size() == 2; }));
    auto answers = onTopic(RESPONSE, first);
    EXPECT_EQ(answers[0].payload, R"({"data":[],"status":"busy"})");
    EXPECT_NE(answers[1].payload.find(R"("status":"ok")"), std::string::npos) << answers[1].payload;

    const size_t second = observer.count();
    // The nodes field must be a list. A string fails to parse and is answered as invalid with an
    // empty data list.
    ASSERT_TRUE(observer.request("can/log/read", R"({"nodes":"all"})"));
    ASSERT_TRUE(pumpFor(RESPONSE, R"({"data":[],"status":"invalid"})", second));
    EXPECT_TRUE(log.contains("error parsing logdata read request\n"));

    // A request that names no node is refused as wrong, not as "busy": asking again would
    // never help. The handler stays free for the next request.
    const size_t third = observer.count();
    // Serializes fine but names no node; it is refused as invalid and logged.
    ASSERT_TRUE(observer.request("can/log/read", readRequest({})));
    EXPECT_TRUE(pumpFor(RESPONSE, R"({"data":[],"status":"invalid"})", third));
    EXPECT_TRUE(log.contains("error logdata read request names no node\n"));
    // A read after both refusals succeeds, so neither refusal left the handler marked as running.
    const Logdata after = read({5});
    EXPECT_EQ(after.status, LOGDATA_OK);
    ASSERT_EQ(after.data.size(), 1u);
    EXPECT_EQ(after.data[0].status, LOGDATA_ENTRY_OK);
}

TEST_F(LogReadOut, TheFacadeReadsFromAnotherThread)
{
    // Each NodeLogData names a node to read. The call fills in its status and values.
    std::vector<NodeLogData> list{NodeLogData(5), NodeLogData(12)};
    int result = 0;
    // readLoggingData is called outside the CAN thread. It blocks until the work, which only
    // proceeds while the test thread pumps the bus, has finished.
    std::thread reader([&] { result = bus->galvori->readLoggingData(list); });
    // Pumping continues until node 5 has seen its freeze and the handler, asked on the CAN thread,
    // reports no read running. Only then is joining the reader sure not to wait forever.
    pumpUntil([&] { return boilerLog.freezes() == 1 && !onCanThread([this] {
        return CanLogHandler::of(*bus->galvori)->running(); }); });
    reader.join();
    EXPECT_EQ(result, 1);
    EXPECT_EQ(list[0].status, CAN_LOG_DONE);
    EXPECT_EQ(list[0].values.size(), 3u);
    EXPECT_EQ(list[0].values[0].descriptionToString(), "Flow temperature");
    EXPECT_EQ(list[1].status, CAN_LOG_UNSUPPORTED);
}

TEST(CanLogHandlerTest, FreezeCommandAndStatusMapping)
{
    // The frame identifier is 0x480 plus the first argument. The eight data bytes are checked as
    // two 32-bit words.
    can_msg freeze = CanLogHandler::buildFreezeCommand(54, 5);
    EXPECT_EQ(freeze.msg_id, 0x480u + 54);
    EXPECT_EQ(freeze.frame, 8);
    EXPECT_EQ(freeze.data_a, 0x014FF485u); // 0x80 + 5, 0x4FF4 low byte first, subindex 1
    EXPECT_EQ(freeze.data_b, 1u);

    // Every raw status from 0 to 8 and the entry status it must map to. Some pairs of raw statuses
    // share one entry status.
    const std::pair<uint32_t, LogdataEntryStatus> cases[] = {{0, LOGDATA_ENTRY_OK}, {1, LOGDATA_ENTRY_INTERNAL_ERROR},
        {2, LOGDATA_ENTRY_INVALID_DEVICE}, {3, LOGDATA_ENTRY_INVALID_DEVICE}, {4, LOGDATA_ENTRY_NODE_INACTIVE},
        {5, LOGDATA_ENTRY_NODE_INACTIVE}, {6, LOGDATA_ENTRY_CAN_ERROR}, {7, LOGDATA_ENTRY_CAN_ERROR},
        {8, LOGDATA_ENTRY_INTERNAL_ERROR}};
    for (const auto& [status, expected] : cases) {
        EXPECT_EQ(LogdataK5::convertToLogdataEntryStatus(static_cast<CanLogStatus>(status)), expected) << status;
    }
    // Checks all 256 device codes. Exactly 135 to 137 and 139 to 146 support log read-out, so 138
    // and everything from 147 on do not.
    for (unsigned code = 0; code < 256; ++code) {
        const bool expected = (code >= 135 && code <= 137) || (code >= 139 && code <= 146);
        EXPECT_EQ(CanLogHandler::checkDeviceLogSupport(static_cast<oxio::DeviceCode>(code)), expected) << code;
    }
}

TEST(LogTaskTest, AHeaderOrDataShorterThanItClaimsEndsTheValues)
{
    LogTask task;
    // The header comes from the simulator's own builder, so LogTask parses exactly what the
    // simulated controllers serve.
    const std::vector<uint8_t> header = SimLogObjects::buildHeader(CHANNELS);
    std::memcpy(task.header, header.data(), header.size());
    task.headerLen = static_cast<uint32_t>(header.size());
    // A data block that gives all three values of CHANNELS. The last byte holds the digital value.
    const uint8_t data[] = {0, 0, 0, 0, 0, 0, 0xD7, 0, 0, 0, 0x37, 0, 0, 0, 1};
    std::memcpy(task.data, data, sizeof data);
    task.dataLen = sizeof data;
    std::vector<K5LogValue> values = task.values();
    ASSERT_EQ(values.size(), 3u);
    EXPECT_EQ(values[2].index, 300u);

    // Values are taken in order while the data lasts. Without its last byte only the two analog
    // values remain.
    task.dataLen = sizeof data - 1; // the digital value is missing
    EXPECT_EQ(task.values().size(), 2u);
    // With the header ending inside its second entry, only the first channel survives, even though
    // the data would give more.
    task.headerLen = 4 + 80 + 79; // the second entry is cut short
    EXPECT_EQ(task.values().size(), 1u);
    // The header's count bytes are overwritten with 0xFF. With both buffers at full size, values()
    // must still stop at no more than 128 values.
    task.header[0] = 0xFF; // claims 255 analog values
    task.header[1] = 0xFF;
    task.headerLen = LogTask::HEADER_SIZE;
    task.dataLen = LogTask::DATA_SIZE;
    EXPECT_LE(task.values().size(), 128u);
    // A header length that holds no entry gives an analog count of 0 despite the count bytes, so
    // the count is bounded by the header actually held.
    task.headerLen = 4;
    EXPECT_EQ(task.analogCount(), 0u);
    EXPECT_TRUE(task.values().empty());
}

} // namespace
