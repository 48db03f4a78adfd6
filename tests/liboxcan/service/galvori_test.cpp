// The facade from other threads while its CAN thread runs on the virtual bus.
#include "liboxcan/service/galvori.h"

#include "liboxcan/service/feature.h"
#include "liboxcan/service/mqtt_cb.h"
#include "liboxcan/stack/can_object_dictionary.h"
#include "support/can_test_interface.h"
#include "support/log_recorder.h"
#include "tests/liboxcan/service/galvori_fixture.h"
#include "tools/ctrlsim/sim_bus_runner.h"
#include "tools/ctrlsim/sim_sdo_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Starts a fresh bus with its own recording callback for each test and stops it afterwards, so
// node tables, settings and locks never carry over from one test to the next.
class GalvoriTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The callback must exist before bus.start, which hands it to the service.
        callback = std::make_shared<oxtest::RecordingCanCallback>();
        bus.start(callback);
    }
    void TearDown() override { bus.stop(); }

    // Dereferences bus.galvori without a check, so it is only usable between bus.start in SetUp
    // and bus.stop in TearDown.
    Galvori& galvori() { return *bus.galvori; }

    std::shared_ptr<oxtest::RecordingCanCallback> callback;
    oxtest::GalvoriOnBus bus;
};

TEST_F(GalvoriTest, NodeInformationFromAnotherThread)
{
    // Node 5 announces itself with device id 135; waitForNode returns once the CAN thread has
    // taken the heartbeat into its node table.
    ASSERT_TRUE(bus.sendHeartbeat(5, 135));
    ASSERT_TRUE(bus.waitForNode(5));

    // An empty list asks for every node the bus has shown.
    std::vector<std::pair<unsigned char, CanNodeInfo>> all;
    // The synchronous form returns 1 after it has filled the list.
    EXPECT_EQ(galvori().getNodeInfo(&all), 1);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].first, 5);
    EXPECT_EQ(all[0].second.deviceId, 135);

    // Named entries are filled; numbers beyond the table stay as they were.
    CanNodeInfo marker;
    marker.deviceId = 99;
    std::vector<std::pair<unsigned char, CanNodeInfo>> named{{5, marker}, {63, marker}, {200, marker}};
    // Still 1 although two of the three entries were not found: 63 is a valid number that no
    // heartbeat filled, and 200 lies past the table.
    EXPECT_EQ(galvori().getNodeInfo(&named), 1);
    EXPECT_EQ(named[0].second.deviceId, 135);
    EXPECT_EQ(named[1].second.deviceId, 99);
    EXPECT_EQ(named[2].second.deviceId, 99);

    CanNodeInfo one;
    EXPECT_EQ(galvori().get(&one, 5), 1);
    EXPECT_EQ(one.deviceId, 135);
    // A null target gives -1 from get, but 0 from getNodeInfo on the next line, so the two calls
    // report a missing target differently.
    EXPECT_EQ(galvori().get(nullptr, 5), -1);
    EXPECT_EQ(galvori().getNodeInfo(nullptr), 0);

    // The asynchronous form returns at once and fills the list on the CAN thread.
    std::vector<std::pair<unsigned char, CanNodeInfo>> later;
    std::promise<std::thread::id> doneOn;
    // The return value of 1 only means the request was queued; the promise records which thread
    // ran the completion callback.
    EXPECT_EQ(galvori().getNodeInfo(&later, [&doneOn] { doneOn.set_value(std::this_thread::get_id()); }), 1);
    auto doneThread = doneOn.get_future();
    ASSERT_EQ(doneThread.wait_for(10s), std::future_status::ready);
    // The callback must run on a thread other than the caller's, which shows the list was filled
    // on the CAN thread.
    EXPECT_NE(doneThread.get(), std::this_thread::get_id());
    EXPECT_EQ(later.size(), 1u);
}

TEST_F(GalvoriTest, AuthorisationInfoCountsRecords)
{
    berechtigung_struct record{1, 2, 3};
    // setNodeBerechtigung runs inside onCanThread, and its two writes land in slots 3 and 62.
    bus.onCanThread([&] {
        galvori().setNodeBerechtigung(&record, 3);
        berechtigung_struct last{7, 8, 9};
        galvori().setNodeBerechtigung(&last, 62);
        return 0;
    });
    berechtigung_struct out[63];
    // Reading one record from slot 3 copies it into out[0], so the output array is indexed from
    // the first requested slot.
    EXPECT_EQ(galvori().getAuthorisationInfo(out, 3, 1), 1);
    EXPECT_EQ(out[0], record);
    // Slots 0 to 62 make 63 records, the whole table; out[3] and out[62] hold the two written
    // records.
    EXPECT_EQ(galvori().getAuthorisationInfo(out, 0, 63), 1);
    EXPECT_EQ(out[3], record);
    EXPECT_EQ(out[62], (berechtigung_struct{7, 8, 9}));

    struct Case {
        unsigned first;
        unsigned count;
    };
    // Every case is refused with 0. 62+2 and 63+1 end past slot 62, a count of 0 or 64 is out of
    // range, and 0xFFFFFFFF+2 wraps to 1 in unsigned arithmetic, so a check on the plain sum would
    // let it pass.
    for (const Case& c : {Case{62, 2}, Case{63, 1}, Case{0, 0}, Case{0, 64}, Case{0xFFFFFFFFu, 2}, Case{2, 0xFFFFFFFFu}}) {
        EXPECT_EQ(galvori().getAuthorisationInfo(out, c.first, c.count), 0) << c.first << " " << c.count;
    }
    EXPECT_EQ(galvori().getAuthorisationInfo(nullptr, 0, 1), 0);
}

TEST_F(GalvoriTest, SettingsAndChannelsFromAnotherThread)
{
    CanSettings settings;
    // A fresh bus holds the default settings for the RVK device code.
    EXPECT_EQ(galvori().getInterfaceSettings(settings), 1);
    EXPECT_EQ(settings, CanSettings(oxio::DeviceCode::RVK));

    CanSettings changed = settings;
    changed.designation = "Cellar";
    EXPECT_EQ(galvori().setInterfaceCanSettings(changed), 1);
    EXPECT_EQ(galvori().getInterfaceSettings(settings), 1); // queued after the change
    EXPECT_EQ(settings.designation, "Cellar");

    OutputPdoSetting<double> output(4);
    output.designation = "Setpoint";
    InputPdoSetting<bool> input(2);
    input.nodeNr = 5;
    input.nwOutput = 1;
    // Each map entry is keyed by channel number, so the setting is stored for output 4 and input
    // 2.
    EXPECT_EQ(galvori().setAnalogOutputSettings({{4, output}}), 1);
    EXPECT_EQ(galvori().setDigitalInputSettings({{2, input}}), 1);

    OutputPdo<double> untouched;
    untouched.designation = "untouched";
    // Entry 70 is left as it was, as with node numbers beyond the table, so its designation stays
    // "untouched".
    std::vector<std::pair<unsigned char, OutputPdo<double>>> outputs{{4, untouched}, {70, untouched}};
    EXPECT_EQ(galvori().getAnalogOutput(&outputs), 1);
    EXPECT_EQ(outputs[0].second.designation, "Setpoint");
    EXPECT_EQ(outputs[1].second.designation, "untouched");

    std::vector<std::pair<unsigned char, InputPdo<bool>>> inputs{{2, {}}};
    EXPECT_EQ(galvori().getDigitalInput(&inputs), 1);
    EXPECT_EQ(inputs[0].second.nodeNr, 5);
    EXPECT_TRUE(inputs[0].second.activeSettings());

    EXPECT_EQ(galvori().getAnalogInput(nullptr), 0);
    EXPECT_EQ(galvori().getDigitalOutput(nullptr), 0);
}

TEST_F(GalvoriTest, BadSdoArgumentsEndAtOnceWithoutTheLock)
{
    // Hold the client's lock: a request that tried to take it would hang here.
    CanClient* client = galvori().canClient();
    ASSERT_NE(client, nullptr);
    // The test holds the lock until all cases have run, so any call that took the lock before
    // checking its arguments would block until the 10 second wait below failed.
    ASSERT_TRUE(client->acquireCanLock());
    unsigned char byte = 1;
    struct Case {
        const char* name;
        unsigned address;
        unsigned char node;
        bool write;
        unsigned char* data;
        unsigned len;
    };
    // A valid address, so that each row tests only its node, write flag or data.
    const unsigned address = CanObjectDictionary::address(0x2512, 0);
    const Case cases[] = {
        {"address 0", 0, 5, false, nullptr, 0},
        {"node 0", address, 0, false, nullptr, 0},
        {"node 64", address, 64, false, nullptr, 0},
        {"node 255", address, 255, false, nullptr, 0},
        {"write without data", address, 5, true, nullptr, 1},
        {"write of length 0", address, 5, true, &byte, 0},
    };
    for (const Case& c : cases) {
        // Both the blocking and non-blocking flags must give SDO_REQUEST_INVALID at once, so
        // neither flag waits for the bus.
        for (bool block : {false, true}) {
            auto result = std::async(std::launch::async, [&] {
                return c.write ? galvori().sdoWrite(c.address, c.node, block, c.data, c.len)
                               : galvori().sdoRead(c.address, c.node, block);
            });
            ASSERT_EQ(result.wait_for(10s), std::future_status::ready) << c.name;
            EXPECT_EQ(result.get().state, SDO_REQUEST_INVALID) << c.name;
        }
        // The _nb forms return a callback whose state already reads invalid, without any frame
        // being sent.
        std::shared_ptr<SdoCallback> pending =
            c.write ? galvori().sdoWrite_nb(c.address, c.node, false, c.data, c.len)
                    : galvori().sdoRead_nb(c.address, c.node, false);
        EXPECT_EQ(Galvori::getSdoCallbackInfo(pending).state, SDO_REQUEST_INVALID) << c.name;
    }
    // Releases the lock through canlock directly rather than a release call on the client.
    client->canlock().release();

    std::shared_ptr<SdoCallback> none;
    // An empty callback pointer reads as SDO_IN_PROGRESS, not as invalid.
    EXPECT_EQ(Galvori::getSdoCallbackInfo(none).state, SDO_IN_PROGRESS);
}

TEST_F(GalvoriTest, SdoReadAndWriteFromAnotherThread)
{
    // A simulated controller with an SDO server, pumped on this thread while the requests
    // block another one.
    SimSdoServer server(5);
    server.setObject(0x3000, 1, {0x11, 0x22, 0x33, 0x44});
    server.setObject(0x3001, 0, {0});
    // The runner sends the gateway's frames to the simulated server and sends its replies back,
    // but only while it is pumped.
    SimBusRunner runner(bus.node);
    runner.add(server);
    ASSERT_TRUE(bus.sendHeartbeat(5, 135));
    ASSERT_TRUE(bus.waitForNode(5));

    auto read = std::async(std::launch::async,
        [this] { return galvori().sdoRead(CanObjectDictionary::address(0x3000, 1), 5, false); });
    // The request blocks on another thread, and this thread pumps the server until the future is
    // ready; without that pumping no reply would ever arrive.
    ASSERT_TRUE(runner.pumpUntil([&] { return read.wait_for(0s) == std::future_status::ready; }, 20000ms));
    SdoCallbackInfo info = read.get();
    EXPECT_EQ(info.state, SDO_FINISHED);
    // The four bytes come back in the order they were stored in 0x3000/1.
    ASSERT_EQ(info.done, 4u);
    ASSERT_NE(info.data, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(info.data.get(), info.data.get() + 4), (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44}));

    std::vector<uint8_t> text{'B', 'o', 'i', 'l', 'e', 'r', ' ', '1'};
    auto write = std::async(std::launch::async, [this, &text] {
        return galvori().sdoWrite(CanObjectDictionary::address(0x3001, 0), 5, false, text.data(),
            static_cast<unsigned>(text.size()));
    });
    ASSERT_TRUE(runner.pumpUntil([&] { return write.wait_for(0s) == std::future_status::ready; }, 20000ms));
    EXPECT_EQ(write.get().state, SDO_FINISHED);
    // The server holds only one byte for 0x3001/0 at first; after the eight-byte write it must
    // hold the whole text.
    EXPECT_EQ(server.object(0x3001, 0), text);
}

TEST_F(GalvoriTest, Node63IsAccepted)
{
    // The request reaches the client channel, which asks node 63 for a connection. (How it
    // ends without an answer is the channel's business and takes its protocol time.)
    auto pending = galvori().sdoRead_nb(CanObjectDictionary::address(0x2512, 0), 63, false);
    // 63 is the highest node number that passes the argument checks, while 64 was refused in the
    // test above.
    EXPECT_NE(Galvori::getSdoCallbackInfo(pending).state, SDO_REQUEST_INVALID);
    // The request shows up as a frame with id 0x400 + 55 whose first byte is 0x80 + 63.
    auto request = bus.node.expectFrame(CanFramePattern::withId(0x400 + 55).byte(0, 0x80 + 63), 10000ms);
    EXPECT_TRUE(request) << request.message;
}

TEST_F(GalvoriTest, DefaultObjectsExposeTheSettings)
{
    // The objects are read on the CAN thread, and the values come back as a pair.
    auto [code, name] = bus.onCanThread([this] {
        unsigned char buffer[64] = {};
        ICanObject* device = galvori().getCanObject(CanObjectDictionary::address(0x23E2, 1));
        ICanObject* designation = galvori().getCanObject(CanObjectDictionary::address(0x2512, 0));
        unsigned codeByte = 0;
        // 0x23E2/1 holds the device code in one byte; codeByte stays 0 if the object is missing or
        // read returns anything other than 1.
        if (device != nullptr && device->read(buffer, sizeof(buffer)) == 1) {
            codeByte = buffer[0];
        }
        unsigned size = designation != nullptr ? designation->getObjectDataSize() : 0;
        return std::pair{codeByte, size};
    });
    EXPECT_EQ(code, 164u);
    EXPECT_EQ(name, 2u * (3 + 1)); // "RVK" in UTF-16 with its terminator
}

TEST(FeatureListTest, DeviceWithoutFeaturesGetsAnEmptyList)
{
    MqttCb binding;
    std::list<std::unique_ptr<Feature>> list;
    // For each device code, the list that is built must have as many entries as that code has
    // factories; a code with no factories gives an empty list and still returns true.
    for (uint32_t code : {1u, 128u, 164u, 165u}) {
        EXPECT_TRUE(Feature::setupDefaultFeatureList(binding, list, static_cast<oxio::DeviceCode>(code))) << code;
        EXPECT_EQ(list.size(), Feature::defaultFeatureFactories(static_cast<oxio::DeviceCode>(code)).size());
    }
}

} // namespace
