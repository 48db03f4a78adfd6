// What a CoE value does besides putting its value on the bus: the represented node's
// heartbeat goes out at once and with every own heartbeat after, and the node appears in
// the node list; for node numbers 1 to 62 only.
#include "liboxcan/service/coe_handler.h"

#include "liboxio/marshal/marshaller_coe.h"
#include "tests/liboxcan/service/feature_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr uint32_t OWN_NODE = 54; // the GWX2's default node number

json coeValue(uint16_t node, uint16_t number, bool analog, const IoValue& value)
{
    json out;
    EXPECT_TRUE(oxio::MarshallerCoe::serializeCoeIoValue(oxio::CoeIoValue(node, number, analog, value, 0), out, false));
    return out;
}

class CoeSideEffects : public oxtest::FeatureOnBus {
protected:
    void SetUp() override
    {
        FeatureOnBus::SetUp();
        runner.setObserver([this](const can_msg& frame, bool sent) {
            if (!sent) {
                std::lock_guard<std::mutex> lock(mutex);
                frames.push_back(frame);
            }
        });
        startService(oxio::DeviceCode::GWX2);
    }
    std::vector<can_msg> framesWithId(uint32_t id, size_t from = 0)
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<can_msg> out;
        for (size_t i = from; i < frames.size(); ++i) {
            if ((frames[i].msg_id & 0x7FF) == id) {
                out.push_back(frames[i]);
            }
        }
        return out;
    }
    size_t frameCount()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return frames.size();
    }
    bool seenId(uint32_t id, size_t from = 0)
    {
        return pumpUntil([&] { return !framesWithId(id, from).empty(); });
    }
    // The represented nodes of the last node list: node number → its entry.
    std::map<unsigned, json> listedNodes()
    {
        std::map<unsigned, json> out;
        for (const oxtest::Message& m : observer.since(0)) {
            if (m.topic == "can/interface/nodes" && !m.payload.empty()) {
                out.clear();
                const json list = json::parse(m.payload);
                for (const json& entry : list.at("nodes")) {
                    out[entry.at("node_nr").get<unsigned>()] = entry;
                }
            }
        }
        return out;
    }

    std::mutex mutex;
    std::vector<can_msg> frames;
};

// The represented node's heartbeat: version 2, operational, device 127, sub-generation 1,
// long format, no authorisation.
void expectRepresentedHeartbeat(const can_msg& frame)
{
    EXPECT_EQ(frame.frame, 8);
    EXPECT_EQ(frame.data_a, 0x01017F05u);
    EXPECT_EQ(frame.data_b, 0u);
}

TEST_F(CoeSideEffects, ValueListsActivateTheirNodesOnceAndOnlyNodesOneTo62)
{
    const size_t start = frameCount();
    struct Row {
        unsigned node;
        bool represented;
    };
    const Row rows[] = {{0, false}, {1, true}, {21, true}, {62, true}, {63, false}};
    json list = json::array();
    for (const Row& row : rows) {
        list.push_back(coeValue(static_cast<uint16_t>(row.node), 1, false, IoValue(1, UnityIDs(43))));
    }
    list.push_back(coeValue(21, 5, true, IoValue(21.5, UnityIDs(1))));
    ASSERT_TRUE(observer.publish("coe/input/recv", list.dump()));
    ASSERT_TRUE(seenId(0x180 + 62, start)) << "the last node's digital frame";
    const std::string name127 = oxio::deviceCodeToString(oxio::deviceCodeFromInteger(127));
    ASSERT_TRUE(pumpUntil([&] {
        auto nodes = listedNodes();
        return nodes.count(1) && nodes.count(21) && nodes.count(62);
    })) << "the node list names every represented node";
    pumpUntil([] { return false; }, 300ms); // room for frames that must not come
    std::map<unsigned, json> nodes = listedNodes();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.node);
        const std::vector<can_msg> beats = framesWithId(0x700 + row.node, start);
        const std::vector<can_msg> digital = framesWithId(0x180 + row.node, start);
        if (!row.represented) {
            EXPECT_TRUE(beats.empty());
            EXPECT_TRUE(digital.empty());
            EXPECT_EQ(nodes.count(row.node), 0u);
            continue;
        }
        ASSERT_EQ(beats.size(), 1u) << "one heartbeat at once";
        expectRepresentedHeartbeat(beats[0]);
        ASSERT_FALSE(digital.empty());
        EXPECT_EQ(digital.back().data_a & 1u, 1u) << "output 1 on";
        ASSERT_EQ(nodes.count(row.node), 1u);
        EXPECT_EQ(nodes[row.node].at("device_type"), 127);
        EXPECT_EQ(nodes[row.node].at("device_name"), name127);
        EXPECT_EQ(nodes[row.node].at("status"), "active");
    }
    // (Node 21's analog output 5 is held, but with no real controller on the bus no analog
    // format is asked for, so it does not go out here.)

    // The same list again: the values go out again, the nodes are not announced again.
    const size_t again = frameCount();
    ASSERT_TRUE(observer.publish("coe/input/recv", list.dump()));
    ASSERT_TRUE(seenId(0x180 + 62, again));
    pumpUntil([] { return false; }, 300ms);
    for (unsigned node : {1u, 21u, 62u}) {
        EXPECT_TRUE(framesWithId(0x700 + node, again).empty()) << node;
    }

    // With every own heartbeat (10 s) the represented nodes are announced again.
    ASSERT_TRUE(pumpUntil([&] { return !framesWithId(0x700 + OWN_NODE, again).empty(); }, 15s));
    ASSERT_TRUE(pumpUntil([&] {
        return !framesWithId(0x700 + 1, again).empty() && !framesWithId(0x700 + 21, again).empty() &&
            !framesWithId(0x700 + 62, again).empty();
    }));
    for (unsigned node : {1u, 21u, 62u}) {
        SCOPED_TRACE(node);
        std::vector<can_msg> beats = framesWithId(0x700 + node, again);
        ASSERT_EQ(beats.size(), 1u);
        expectRepresentedHeartbeat(beats[0]);
    }
    EXPECT_TRUE(framesWithId(0x700, again).empty());
    EXPECT_TRUE(framesWithId(0x700 + 63, again).empty());
}

// A single value taken at start activates its node in the same way but only stores the
// value: it goes out with the node's next list or information request, not at once.
TEST_F(CoeSideEffects, SingleValuesActivateTheirNodeAndAreStored)
{
    const size_t start = frameCount();
    ASSERT_TRUE(observer.publish("coe/input/30/digital/1", coeValue(30, 1, false, IoValue(1, UnityIDs(43))).dump()));
    ASSERT_TRUE(observer.publish("coe/input/63/digital/1", coeValue(63, 1, false, IoValue(1, UnityIDs(43))).dump()));
    ASSERT_TRUE(seenId(0x700 + 30, start));
    ASSERT_TRUE(pumpUntil([&] { return listedNodes().count(30) == 1; }));
    pumpUntil([] { return false; }, 300ms);
    std::vector<can_msg> beats = framesWithId(0x700 + 30, start);
    ASSERT_EQ(beats.size(), 1u);
    expectRepresentedHeartbeat(beats[0]);
    EXPECT_TRUE(framesWithId(0x180 + 30, start).empty()) << "stored, not sent";
    EXPECT_TRUE(framesWithId(0x700 + 63, start).empty());
    EXPECT_EQ(listedNodes().count(63), 0u);
    bool stored = onCanThread([this] {
        bool node30 = false;
        bool node63 = false;
        for (const oxio::CoeIoValue& value : bus->galvori->pdoIo()->coeOutputValues()) {
            node30 = node30 || (value.canNode == 30 && value.ioNumb == 1 && !value.analog);
            node63 = node63 || value.canNode == 63;
        }
        return node30 && !node63;
    });
    EXPECT_TRUE(stored);
}

} // namespace
