// Controller messages: records written by controllers into 0x57E2/1, and actions sent back
// to the controllers; end to end with a simulated service tool and controller, and the
// table on its own.
#include "liboxcan/service/k5_meldungen.h"

#include "liboxcan/service/galvori.h"
#include "support/can_test_interface.h"
#include "support/sim_client_timeouts.h"
#include "tests/liboxcan/service/feature_fixture.h"
#include "tools/ctrlsim/sim_meldung_record.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {

using oxtest::controller;
// The node number that the simulated tool addresses its downloads to.
constexpr uint8_t GATEWAY = 55;

// Every field other than address and status is fixed, so records differ only in those two values;
// fill is the value that must reach the table unchanged.
SimMeldung message(uint32_t address, uint8_t status)
{
    SimMeldung m;
    m.node = 5;
    m.address = address;
    m.status = status;
    m.type = 3;
    m.led = 2;
    m.minutes = 750;
    m.year = 2025;
    m.month = 10;
    m.day = 5;
    m.fill = 0xA5;
    return m;
}

class MessagesOnBus : public oxtest::FeatureOnBus {
protected:
    void SetUp() override
    {
        FeatureOnBus::SetUp();
        startService(oxio::DeviceCode::RVK);
        boiler.addTo(runner);
        oxtest::allowForSlowGateway(tool.client());
        runner.add(tool);
        // SetUp returns only once the service lists node 5 with a non-zero remainingTime, so the
        // boiler is known before any message or action.
        ASSERT_TRUE(pumpUntil([this] { return bus->galvori->get(&info, 5) == 1 && info.remainingTime != 0; }));
    }

    // Downloads the bytes to the gateway's message object and returns the status the tool saw for
    // that last request.
    SimSdoStatus write(const std::vector<uint8_t>& bytes)
    {
        EXPECT_TRUE(runRequests(tool, {SimRequestQueue::download(GATEWAY, SimMeldung::INDEX, SimMeldung::SUBINDEX, bytes)}));
        return tool.results().back().status;
    }
    std::vector<CanMeldungStruct> table()
    {
        std::vector<CanMeldungStruct> list;
        EXPECT_EQ(bus->galvori->getActiveK5Messages(&list), 1);
        return list;
    }
    // An action, pumping the controller until it has been answered.
    bool action(uint32_t id, MeldungActionStatus flag)
    {
        // Stays -1 until the completion callback runs; it is atomic because the callback and the
        // pumping loop may run on different threads.
        std::atomic<int> answer{-1};
        EXPECT_EQ(bus->galvori->doK5MessageAction(5, id, flag, [&answer](bool ok) { answer = ok ? 1 : 0; }), 1);
        EXPECT_TRUE(pumpUntil([&] { return answer.load() >= 0; }));
        return answer.load() == 1;
    }

    CanNodeInfo info;
    SimNode boiler{controller(5, 136, "Boiler room")};
    SimRequestQueue tool{9};
};

TEST_F(MessagesOnBus, RecordsAreStoredReplacedAndRemoved)
{
    ASSERT_EQ(write(message(0x25000, 1).record()), SimSdoStatus::Done);
    std::vector<CanMeldungStruct> list = table();
    ASSERT_EQ(list.size(), 1u);
    // The key holds node 5 in its top byte and address 0x25000 below it: 0x05000000 | 0x25000 =
    // 0x05025000.
    EXPECT_EQ(list[0].key, 0x05025000u);
    EXPECT_EQ(list[0].status, 1);
    EXPECT_EQ(list[0].getType(), 3);
    EXPECT_EQ(list[0].getLed(), 2);
    EXPECT_EQ(list[0].reserved16[71], 0xA5) << "carried unchanged";

    // Status 4 for an existing key replaces the entry where it is; a new address is appended after
    // it.
    ASSERT_EQ(write(message(0x25000, 4).record()), SimSdoStatus::Done);
    ASSERT_EQ(write(message(0x15000, 2).record()), SimSdoStatus::Done);
    list = table();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].key, 0x05025000u);
    EXPECT_EQ(list[0].status, 4) << "replaced in place";
    EXPECT_EQ(list[1].key, 0x05015000u);

    // Status 0 removes the entry, and the same status for an unknown address is still a finished
    // write.
    ASSERT_EQ(write(message(0x25000, 0).record()), SimSdoStatus::Done);
    ASSERT_EQ(write(message(0x35000, 0).record()), SimSdoStatus::Done) << "a gone message nobody knew";
    list = table();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].key, 0x05015000u);

    // Refused writes leave the table alone. 90 bytes do not fit the object and are aborted
    // at the start; the refusal of 88 bytes or a wrong marker comes after the segmented
    // download has confirmed its last segment, so the writer is not told.
    std::vector<uint8_t> record = message(0x45000, 1).record();
    std::vector<uint8_t> longer = record;
    longer.push_back(0);
    EXPECT_EQ(write(longer), SimSdoStatus::Aborted);
    std::vector<uint8_t> shorter(record.begin(), record.end() - 1);
    std::vector<uint8_t> unmarked = record;
    // The first byte is the marker; 98 is not the one a record carries, so the write is dropped.
    unmarked[0] = 98;
    write(shorter);
    write(unmarked);
    EXPECT_EQ(table().size(), 1u);
}

TEST_F(MessagesOnBus, AnActionBecomesADownloadOfTheActionValueToTheMessagesNode)
{
    ASSERT_EQ(write(message(0x25000, 1).record()), SimSdoStatus::Done);
    // Flag 2 is code 1: index 0x5000 | 1, subindex 2 of the message's address.
    boiler.sdo().setObject(0x5001, 2, {0, 0});
    boiler.sdo().setObject(0x5002, 2, {0, 0});
    EXPECT_TRUE(action(0x25000, MELDUNG_ACTION_2));
    EXPECT_EQ(boiler.sdo().object(0x5001, 2), (std::vector<uint8_t>{0x30, 0x01}));
    EXPECT_TRUE(action(0x25000, MELDUNG_ACTION_4));
    EXPECT_EQ(boiler.sdo().object(0x5002, 2), (std::vector<uint8_t>{0x30, 0x01}));
    // The node refuses (no such object): reported, nothing else changes.
    EXPECT_FALSE(action(0x25000, MELDUNG_ACTION_1));
    EXPECT_EQ(table().size(), 1u) << "the controller reports the new state itself";

    // No single flag, or a message that is gone: false at once, and the CAN lock stays free.
    const uint64_t framesBefore = runner.framesReceived();
    for (unsigned flag : {0u, 3u, 8u}) {
        EXPECT_EQ(bus->galvori->doK5MessageAction(5, 0x25000, static_cast<MeldungActionStatus>(flag)), 0) << flag;
    }
    EXPECT_EQ(bus->galvori->doK5MessageAction(5, 0x99000, MELDUNG_ACTION_2), 0);
    EXPECT_EQ(runner.framesReceived(), framesBefore);
    boiler.sdo().setObject(0x5001, 2, {0, 0});
    // This action succeeds only if the refused ones above gave the CAN lock back.
    EXPECT_TRUE(action(0x25000, MELDUNG_ACTION_2)) << "the lock was given back";
}

class RecordingMessages : public oxtest::RecordingCanCallback {
public:
    std::vector<CanMeldungStruct> reported;
    void publishMeldungChange(const CanMeldungStruct* message) override { reported.push_back(*message); }
};

TEST(K5MeldungenTest, EveryAcceptedRecordIsReportedAndOnlyWholeMarkedRecordsAreAccepted)
{
    auto callback = std::make_shared<RecordingMessages>();
    oxtest::TestCanInterface core(callback);
    K5Meldungen table(core, nullptr); // no action is sent here
    // The object takes exactly 89 bytes, the marker plus 88 bytes of record.
    EXPECT_EQ(table.getObjectMemSize(), 89u);

    std::vector<uint8_t> gone = message(0x25000, 0).record();
    // A status 0 record for an unknown address is accepted with all 89 bytes, leaves the table
    // empty, and is still reported once.
    EXPECT_EQ(table.write(gone.data(), 89), 89u);
    std::vector<CanMeldungStruct> list;
    EXPECT_EQ(table.getCanMeldungStructs(&list), 0u);
    ASSERT_EQ(callback->reported.size(), 1u) << "reported although it changed nothing";
    EXPECT_EQ(callback->reported[0].key, 0x05025000u);

    std::vector<uint8_t> record = message(0x25000, 1).record();
    // 88 bytes, 90 bytes and a null pointer all return 0, and none of them is reported.
    EXPECT_EQ(table.write(record.data(), 88), 0u);
    record.push_back(0);
    EXPECT_EQ(table.write(record.data(), 90), 0u);
    EXPECT_EQ(table.write(nullptr, 89), 0u);
    EXPECT_EQ(callback->reported.size(), 1u);
    EXPECT_EQ(table.write(record.data(), 89), 89u);
    CanMeldungStruct found;
    // The lookup must match the full key; a null target, key 0 and a key one above the stored one
    // all give false.
    EXPECT_TRUE(table.getCanMeldungStructs(&found, 0x05025000));
    EXPECT_FALSE(table.getCanMeldungStructs(&found, 0));
    EXPECT_FALSE(table.getCanMeldungStructs(nullptr, 0x05025000));
    EXPECT_FALSE(table.getCanMeldungStructs(&found, 0x05025001));
    EXPECT_EQ(table.getCanMeldungStructs(nullptr), 0u);
}

TEST(K5MeldungenTest, DateAndMinutesGiveLocalTime)
{
    CanMeldungStruct message;
    message.date = 0x07E90A05;
    // 750 minutes is 12 hours and 30 minutes, matching tm_hour and tm_min; mktime reads the struct
    // as local time.
    message.minutes = 750;
    std::tm expected{};
    expected.tm_year = 125;
    expected.tm_mon = 9;
    expected.tm_mday = 5;
    expected.tm_hour = 12;
    expected.tm_min = 30;
    EXPECT_EQ(message.getTime(), std::mktime(&expected));
    // status is a bit mask: isStatusSet checks for one bit, so with bits 1 and 4 set, 4 is found
    // and 2 is not.
    message.status = MELDUNG_ACTION_1 | MELDUNG_ACTION_4;
    EXPECT_TRUE(message.isStatusSet(MELDUNG_ACTION_4));
    EXPECT_FALSE(message.isStatusSet(MELDUNG_ACTION_2));
}

} // namespace
