// CoE inputs: values published on the CoE topics reach the bus as outputs of virtual nodes.
#include "liboxcan/service/coe_handler.h"

#include "liboxio/marshal/marshaller_coe.h"
#include "liboxio/marshal/marshaller_io_value.h"
#include "tests/liboxcan/service/feature_fixture.h"

#include <gtest/gtest.h>

#include <mutex>

namespace {

using json = nlohmann::json;

// Builds the payload of one CoE value with MarshallerCoe. A failed serialization fails the test
// but still returns the object.
json coeValue(uint16_t node, uint16_t number, bool analog, const IoValue& value)
{
    json out;
    EXPECT_TRUE(oxio::MarshallerCoe::serializeCoeIoValue(oxio::CoeIoValue(node, number, analog, value, 0), out, false));
    return out;
}

class CoeOnBus : public oxtest::FeatureOnBus {
protected:
    void SetUp() override
    {
        FeatureOnBus::SetUp();
        // Only frames reported with sent false are kept. The mutex guards frames because seen and
        // the checks on other threads read them while the observer appends.
        runner.setObserver([this](const can_msg& frame, bool sent) {
            if (!sent) {
                std::lock_guard<std::mutex> lock(mutex);
                frames.push_back(frame);
            }
        });
    }
    // Pumps until any recorded frame matches. Frames are never cleared, so a frame recorded
    // earlier in the test also counts.
    bool seen(const std::function<bool(const can_msg&)>& match)
    {
        return pumpUntil([&] {
            std::lock_guard<std::mutex> lock(mutex);
            for (const can_msg& frame : frames) {
                if (match(frame)) {
                    return true;
                }
            }
            return false;
        });
    }
    CoeHandler* handler()
    {
        // Finds the CoeHandler among the bus features by dynamic_cast, and returns nullptr when
        // there is none.
        for (const auto& feature : cb->featureList()) {
            if (auto* coe = dynamic_cast<CoeHandler*>(feature.get())) {
                return coe;
            }
        }
        return nullptr;
    }

    std::mutex mutex;
    std::vector<can_msg> frames;
};

TEST_F(CoeOnBus, RetainedSingleValuesAtStartAndValueListsReachTheBus)
{
    // A value the CoE side published before the gateway started.
    ASSERT_TRUE(observer.publish("coe/input/20/digital/3", coeValue(20, 3, false, IoValue(1, UnityIDs(43))).dump(), true));
    // With nullopt any payload matches, so the retained value is known to be on the broker before
    // the service starts.
    ASSERT_TRUE(observer.waitFor("coe/input/20/digital/3", std::nullopt));
    startService(oxio::DeviceCode::GWX2);
    bool open = onCanThread([this] { return handler() != nullptr && handler()->singleValuesOpen(); });
    EXPECT_TRUE(open) << "the start window for retained single values";
    // A controller that takes the short analog format makes the gateway send it.
    SimNode boiler(oxtest::controller(5, 136, ""));
    boiler.addTo(runner);
    // The mask keeps the 11-bit identifier, and a heartbeat from node 20 shows that the retained
    // value made the gateway represent that node.
    EXPECT_TRUE(seen([](const can_msg& f) { return (f.msg_id & 0x7FF) == 0x700 + 20; })) << "node 20's heartbeat";
    bool stored = onCanThread([this] {
        for (const oxio::CoeIoValue& value : bus->galvori->pdoIo()->coeOutputValues()) {
            if (value.canNode == 20 && value.ioNumb == 3 && !value.analog && value.value == 1.0) {
                return true;
            }
        }
        return false;
    });
    EXPECT_TRUE(stored) << "the retained value is held for node 20";

    json list = json::array({coeValue(21, 2, false, IoValue(1, UnityIDs(43))), coeValue(21, 5, true, IoValue(21.5, UnityIDs(1)))});
    ASSERT_TRUE(observer.publish("coe/input/recv", list.dump()));
    // Bit 1 of the first data word is digital output 2 of node 21, the value set to 1 in the list.
    EXPECT_TRUE(seen([](const can_msg& f) { return (f.msg_id & 0x7FF) == 0x180 + 21 && (f.data_a & 0x2) != 0; }));
    EXPECT_TRUE(seen([](const can_msg& f) {
        const uint32_t id = f.msg_id & 0x7FF;
        return id == 0x280 + 21 || id == 0x1C0 + 21;
    })) << "analog output 5 of node 21";

    // An entry that does not parse as a CoE value is logged once.
    ASSERT_TRUE(observer.publish("coe/input/recv", "[{\"broken\": true}]"));
    EXPECT_TRUE(pumpUntil([this] { return log.count("coe: failed to parse coe input recv") == 1; }));

    // Once the window has closed (its time-out does this after 15 s), single values are
    // no longer taken.
    onCanThread([this] {
        handler()->closeSingleValues();
        return 0;
    });
    // Waits from this count onward ignore the earlier, retained messages on the same topics.
    const size_t first = observer.count();
    ASSERT_TRUE(observer.publish("coe/input/22/digital/1", coeValue(22, 1, false, IoValue(1, UnityIDs(43))).dump()));
    ASSERT_TRUE(observer.waitFor("coe/input/22/digital/1", std::nullopt, first));
    // An empty list published after the single value is waited for as a marker before the check.
    ASSERT_TRUE(observer.publish("coe/input/recv", "[]"));
    ASSERT_TRUE(observer.waitFor("coe/input/recv", "[]", first));
    bool taken = onCanThread([this] {
        for (const oxio::CoeIoValue& value : bus->galvori->pdoIo()->coeOutputValues()) {
            if (value.canNode == 22) {
                return true;
            }
        }
        return false;
    });
    // Node 22's single value arrived after the window closed, so it is not held.
    EXPECT_FALSE(taken);
}

} // namespace
