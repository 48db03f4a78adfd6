// The node list with designations: end to end against simulated controllers, and the
// document the handler builds from the node table.
#include "liboxcan/service/node_info_handler.h"

#include "liboxcan/service/galvori.h"
#include "liboxio/marshal/marshaller_misc.h"
#include "tests/liboxcan/service/feature_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

// Produces a request payload in MarshallerMisc's serialized boolean form, so the load-designation
// requests carry the same bytes a client would send.
std::string boolean(bool value)
{
    std::string out;
    MarshallerMisc::serializeBoolean(value, out);
    return out;
}

using json = nlohmann::json;
using oxtest::controller;
// The topic on which the handler publishes the node list; the load request topic used below
// extends it with "/load/designation".
constexpr const char* NODES = "can/interface/nodes";

// Builds one entry of the expected list; an empty designation leaves the key out, which is how
// nodes that were never read, or whose read failed, appear.
json entry(unsigned node, unsigned type, const std::string& name, const std::string& status,
    const std::string& designation = {})
{
    json e = {{"node_nr", node}, {"device_type", type}, {"device_name", name}, {"status", status}};
    if (!designation.empty()) {
        e["device_designation"] = designation;
    }
    return e;
}

// The node list as the handler publishes it.
std::string nodeList(const json& entries)
{
    // Lists are compared as exact strings, so the four-space indentation and nlohmann's sorted key
    // order must match the handler's output byte for byte.
    return json{{"nodes", entries}}.dump(4);
}

class NodeInfoOnBus : public oxtest::FeatureOnBus {
protected:
    // Attaches the simulated controller to the fixture's runner.
    void addNode(SimNode& node) { node.addTo(runner); }
};

TEST_F(NodeInfoOnBus, OperationalNodesGetTheirDesignationsAndLoadRequestsReadAllAgain)
{
    startService(oxio::DeviceCode::RVK);
    // Index taken before any node exists, so the waits below ignore lists published earlier.
    const size_t first = observer.count();
    ASSERT_TRUE(observer.waitFor(NODES, std::nullopt, 0)) << "the list is published at start";

    SimNode boiler(controller(5, 136, "Boiler room"));
    SimNode unsupported(controller(12, 150, "Never read"));
    addNode(boiler);
    addNode(unsupported);
    // Names and the listed type come from the device-code mapping; for 150 the expected type is
    // the mapped code, not necessarily the raw number.
    const std::string name136 = oxio::deviceCodeToString(oxio::deviceCodeFromInteger(136));
    const std::string name150 = oxio::deviceCodeToString(oxio::deviceCodeFromInteger(150));
    const auto type150 = static_cast<unsigned>(oxio::deviceCodeFromInteger(150));
    const std::string both = nodeList(json::array({entry(5, 136, name136, "active", "Boiler room"),
        entry(12, type150, name150, "active")}));
    // Pumps the bus until the exact list with both nodes appears; its index is the reference for
    // the earlier list checked next.
    auto listed = pumpFor(NODES, both, first);
    ASSERT_TRUE(listed) << "last list: " << observer.since(first).back().payload;
    // The node's first appearance published the list before its designation was read.
    auto early = observer.waitFor(NODES,
        nodeList(json::array({entry(5, 136, name136, "active")})), first, std::chrono::milliseconds(0));
    // A zero time-out searches only what is already recorded; the list without the designation
    // must come before the full one.
    EXPECT_TRUE(early && *early < *listed);
    // Code 150 is outside the supported set, so its node gets no SDO upload, while the boiler's
    // single upload read its designation.
    EXPECT_EQ(unsupported.sdo().stats().uploads, 0u) << "device code 150 has no designation";
    EXPECT_EQ(boiler.sdo().stats().uploads, 1u);

    // A load request reads every node again; a renamed node shows its new name.
    boiler.sdo().setObject(0x2512, 0, simWideString("Heizraum Süd"));
    // The boiler now holds a new name; the fresh index makes the wait accept only a list published
    // after the load request.
    const size_t before = observer.count();
    ASSERT_TRUE(observer.publish("can/interface/nodes/load/designation", boolean(true)));
    ASSERT_TRUE(pumpFor(NODES,
        nodeList(json::array({entry(5, 136, name136, "active", "Heizraum Süd"), entry(12, type150, name150, "active")})),
        before));
    // One more upload for the boiler, two in all, while the unsupported node still has none.
    EXPECT_EQ(boiler.sdo().stats().uploads, 2u);
    EXPECT_EQ(unsupported.sdo().stats().uploads, 0u);

    // The daily refresh (what its 24 h time-out calls) reads them all again too.
    onCanThread([this] {
        // Runs on the CAN thread like the handler's own callbacks; onCanThread hands back the
        // lambda's result, which is used further down to read readerRunning.
        cb->nodeInfoHandler().dailyRefresh();
        return 0;
    });
    // Keeps the bus running until the third upload is counted.
    EXPECT_TRUE(pumpUntil([&] { return boiler.sdo().stats().uploads == 3; }));
}

TEST_F(NodeInfoOnBus, FailedReadLeavesTheNodeWithoutDesignationAndOthersAreStillRead)
{
    startService(oxio::DeviceCode::RVK);
    const size_t first = observer.count();
    SimNode nameless(controller(6, 140, "")); // no designation object: the read is aborted
    SimNode pump(controller(8, 164, "Pump house"));
    addNode(nameless);
    addNode(pump);
    const std::string name140 = oxio::deviceCodeToString(oxio::deviceCodeFromInteger(140));
    // The failing node is still listed, only without a designation, and node 8 is still read after
    // it.
    ASSERT_TRUE(pumpFor(NODES,
        nodeList(json::array({entry(6, 140, name140, "active"), entry(8, 164, "RVK", "active", "Pump house")})), first));
    // The failure is logged exactly once, naming the node and the device code.
    EXPECT_TRUE(pumpUntil([&] { return log.count("node_info: failed to load CAN designation from node:6, device:140") == 1; }))
        << log.all();
}

TEST_F(NodeInfoOnBus, HeartbeatTimeoutKeepsTheDesignationAndAFalseRequestDoesNothing)
{
    startService(oxio::DeviceCode::RVK);
    SimNode boiler(controller(5, 136, "Boiler room"));
    addNode(boiler);
    const std::string name136 = oxio::deviceCodeToString(oxio::deviceCodeFromInteger(136));
    ASSERT_TRUE(pumpFor(NODES, nodeList(json::array({entry(5, 136, name136, "active", "Boiler room")})), 0));

    // What the core reports when the node's heartbeat time ran out.
    const size_t first = observer.count();
    onCanThread([this] {
        // The remaining time is set to zero before the event because the listed status comes from
        // the table, where zero shows as timeout.
        bus->galvori->getCanNodeInfo(5)->remainingTime = 0;
        CanNodeInfoEvent lost(5, DEVICE_CAN_STATE_OPERATIONAL, 136, 1, 0, true, false);
        cb->nodeInfoHandler().handleCanNodeEvent(&lost, 1);
        return 0;
    });
    // The designation read before survives the timeout in the republished list.
    EXPECT_TRUE(observer.waitFor(NODES, nodeList(json::array({entry(5, 136, name136, "timeout", "Boiler room")})),
        first));

    bool started = onCanThread([this] {
        const std::string no = boolean(false);
        // A serialized false is a valid request: it starts no reader and logs no parse error.
        cb->nodeInfoHandler().subNodesLoadDesignation("", no.c_str(), static_cast<unsigned>(no.size()));
        return cb->nodeInfoHandler().readerRunning();
    });
    EXPECT_FALSE(started);
    EXPECT_EQ(log.count("node_info: error parsing nodes-load-designation request"), 0u);
    onCanThread([this] {
        // "yes" is not a serialized boolean, so it yields exactly one parse-error line, counted
        // with its newline.
        cb->nodeInfoHandler().subNodesLoadDesignation("", "yes", 3);
        return 0;
    });
    EXPECT_EQ(log.countExact("node_info: error parsing nodes-load-designation request\n"), 1u);
}

TEST(NodeInfoHandlerTest, ListsEveryNodeInUseWithItsStatus)
{
    NodeInfoHandler handler;
    // Entries left as constructed are not listed; only the six set below appear, in node order.
    CanNodeInfo table[NodeInfoHandler::NODE_COUNT];
    auto set = [&](unsigned node, DeviceCanState state, uint8_t device, uint16_t remaining) {
        table[node].state = state;
        table[node].deviceId = device;
        table[node].remainingTime = remaining;
    };
    set(0, DEVICE_CAN_STATE_OPERATIONAL, 164, 10); // node 0 is listed, never read
    set(3, DEVICE_CAN_STATE_BOOTUP, 136, 10);
    set(4, DEVICE_CAN_STATE_STOPPED, 136, 10);
    set(7, DEVICE_CAN_STATE_PRE_OPERATIONAL, 136, 10);
    set(9, DEVICE_CAN_STATE_OPERATIONAL, 136, 0);
    set(62, DEVICE_CAN_STATE_OPERATIONAL, 165, 30);
    std::string out;
    // Bootup, stopped and pre-operational all show as pre-op; an operational node with no
    // heartbeat time left shows as timeout.
    ASSERT_TRUE(handler.serializeNodeInfo(table, NodeInfoHandler::NODE_COUNT, out));
    const std::string n136 = oxio::deviceCodeToString(oxio::deviceCodeFromInteger(136));
    EXPECT_EQ(out,
        nodeList(json::array({entry(0, 164, "RVK", "active"), entry(3, 136, n136, "pre-op"),
            entry(4, 136, n136, "pre-op"), entry(7, 136, n136, "pre-op"),
            entry(9, 136, n136, "timeout"), entry(62, 165, "GWX2", "active")})));
    // A missing table or a zero count gives false instead of an empty list.
    EXPECT_FALSE(handler.serializeNodeInfo(nullptr, 5, out));
    EXPECT_FALSE(handler.serializeNodeInfo(table, 0, out));
}

TEST(NodeInfoHandlerTest, DesignationSupportAndTextDecoding)
{
    for (unsigned code = 0; code < 256; ++code) {
        // Supported codes are 135 to 146 inclusive, 164 and 165; every other value of the 256 must
        // be refused.
        const bool expected = (code >= 135 && code <= 146) || code == 164 || code == 165;
        EXPECT_EQ(NodeInfoHandler::designationLoadSupportedFor(static_cast<oxio::DeviceCode>(code)), expected) << code;
    }
    const unsigned char text[] = {0x1F, 0x00, 'A', 0, 0xFC, 0, 'b', 0, 0, 0, 'x', 0};
    // The expected texts are UTF-8; the length argument limits how much input is decoded, and two
    // bytes decode to nothing.
    EXPECT_EQ(NodeInfoHandler::decodeDesignation(text, sizeof text), "A\xC3\xBC" "b");
    EXPECT_EQ(NodeInfoHandler::decodeDesignation(text, 7), "A\xC3\xBC") << "a half character at the end is dropped";
    EXPECT_EQ(NodeInfoHandler::decodeDesignation(text, 2), "");
    // Path and shell characters in a node's name are only text of the JSON document.
    const unsigned char hostile[] = {0x1F, 0, '.', 0, '.', 0, '/', 0, '$', 0, '(', 0, 'r', 0, 'm', 0, ')', 0, '"', 0};
    NodeInfoHandler handler;
    EXPECT_EQ(NodeInfoHandler::decodeDesignation(hostile, sizeof hostile), "../$(rm)\"");
}

} // namespace
