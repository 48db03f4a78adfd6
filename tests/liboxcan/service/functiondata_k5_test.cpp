// Function data and firmware over CAN: a simulated service tool writes into the gateway's
// objects 0x4FF5/x; the requests reach the peer daemons over the real broker.
#include "liboxcan/service/firmware_update.h"
#include "liboxcan/service/functiondata_k5.h"

#include "liboxio/marshal/marshaller_functiondata.h"
#include "liboxio/marshal/marshaller_system.h"
#include "tests/liboxcan/service/feature_fixture.h"
#include "tests/liboxcan/service/mqtt_responder.h"
#include "support/sim_client_timeouts.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

namespace {

using Request = SimRequestQueue;
constexpr uint8_t GATEWAY = 55;
// All requests use this object, and the subindex picks the entry: 1 takes function data and yields
// the log package, 2 and 3 take text, 2 also reads back the package name, 4 gives the install
// status, 6 takes a firmware image, and 7 and 8 are the triggers.
constexpr uint16_t INDEX = 0x4FF5;
const std::vector<uint8_t> TRIGGER = {0x12, 0x34, 0x56, 0x78};

std::string answerFor(DatFileLoadStatus status)
{
    std::string out;
    MarshallerFunctiondata::serializeDatLoadStatus(status, out);
    return out;
}

// The whole file as bytes; a missing file gives an empty string, which the polling loops read as
// not written yet.
std::string readFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

std::vector<uint8_t> bytes(const std::string& text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

// Runs the RVK service against the broker, with cfghubd answering load requests for the peer
// daemon and the tool driven by the runner.
class ServiceOverCan : public oxtest::FeatureOnBus {
protected:
    // The variables point the features at temporary directories and must be set before
    // startService builds the service; cfghubd connects first so the load requests have a
    // subscriber.
    void SetUp() override
    {
        FeatureOnBus::SetUp();
        setenv(FunctiondataK5::ENV_TMP_DIR, (files.path() + "/can").c_str(), 1);
        setenv(FunctiondataK5::ENV_EVENTLOG_DIR, eventlog.path().c_str(), 1);
        setenv(FirmwareUpdate::ENV_FWFILE, files.file("can_firmware.bin").c_str(), 1);
        ASSERT_TRUE(cfghubd.connect(broker.port()));
        startService(oxio::DeviceCode::RVK);
        oxtest::allowForSlowGateway(tool.client());
        runner.add(tool);
    }
    void TearDown() override
    {
        FeatureOnBus::TearDown();
        unsetenv(FunctiondataK5::ENV_TMP_DIR);
        unsetenv(FunctiondataK5::ENV_EVENTLOG_DIR);
        unsetenv(FirmwareUpdate::ENV_FWFILE);
    }

    // Gives the first feature of type T in the binding's list, or null. The list belongs to cb,
    // which is touched only on the CAN thread, so every caller here runs it inside onCanThread.
    template <class T>
    T* feature()
    {
        for (const auto& f : cb->featureList()) {
            if (auto* found = dynamic_cast<T*>(f.get())) {
                return found;
            }
        }
        return nullptr;
    }
    // Queues one request, pumps until the tool is idle and returns the tool's newest result, which
    // is this request's once it has run.
    SimSdoResult run(SimRequestQueue::Request request, std::chrono::milliseconds timeout = WAIT)
    {
        EXPECT_TRUE(runRequests(tool, {std::move(request)}, timeout));
        return tool.results().back();
    }
    // Reads subindex 4 as a 4-byte integer in host byte order; a reply of any other length returns
    // -1.
    int32_t installStatus()
    {
        SimSdoResult read = run(Request::upload(GATEWAY, INDEX, 4));
        EXPECT_EQ(read.status, SimSdoStatus::Done);
        int32_t status = -1;
        if (read.data.size() == 4) {
            std::memcpy(&status, read.data.data(), 4);
        }
        return status;
    }
    // True while an apply waits for the loader's answer; polling it tells when the answer has been
    // processed, not merely received.
    bool applyPending()
    {
        return onCanThread([this] { return feature<FunctiondataK5>()->applyPending(); });
    }
    std::string datFile() const { return files.path() + "/can/functiondata.dat"; }

    oxtest::TempDir files;
    oxtest::TempDir eventlog;
    // Stands in for the peer daemon on the load-file topic: it replies with the answer set last,
    // or not at all after nullopt, and records each request.
    oxtest::Responder cfghubd{MarshallerFunctiondata::TOPICSTR_FUNCTIONDATA_DAT_LOAD_FILE};
    SimRequestQueue tool{9};
};

// Each round writes a file, triggers the apply and reads the status its answer maps to: OK gives
// 0, invalid data 2, invalid version 4 and invalid device 5, and any other answer, even one with
// an unknown status, gives 12.
TEST_F(ServiceOverCan, FunctionDataIsHandedToTheLoaderAndTheStatusFollowsItsAnswer)
{
    EXPECT_EQ(installStatus(), FunctiondataK5::STATUS_FAILED) << "nothing applied yet";
    std::string expectedRequest;
    // The request names the file's path, not its content, so the same serialised request is
    // expected in every round.
    ASSERT_TRUE(MarshallerFunctiondata::serializeDatLoadFile(datFile(), expectedRequest));

    const std::pair<std::string, int32_t> cases[] = {
        {answerFor(DatFileLoadStatus::OK), 0},
        {answerFor(DatFileLoadStatus::INVALID_DATA), 2},
        {answerFor(DatFileLoadStatus::INVALID_VERSION), 4},
        {answerFor(DatFileLoadStatus::INVALID_DEVICE), 5},
        {answerFor(DatFileLoadStatus::INVALID_FILE), 12},
        {answerFor(DatFileLoadStatus::ALREADY_IN_PROGRESS), 12},
        {answerFor(DatFileLoadStatus::ERROR), 12},
        {R"({"status":"maybe"})", 12},
    };
    size_t requests = 0;
    for (const auto& [answer, status] : cases) {
        SCOPED_TRACE(answer);
        cfghubd.setAnswer(answer);
        // Each round's content embeds its answer, so an earlier round's file cannot satisfy the
        // file check below.
        ASSERT_EQ(run(Request::download(GATEWAY, INDEX, 1, bytes("[dat file " + answer + "]"))).status,
            SimSdoStatus::Done);
        // The gateway writes the file right after confirming the last segment.
        EXPECT_TRUE(pumpUntil([&] { return readFile(datFile()) == "[dat file " + answer + "]"; }));
        ASSERT_EQ(run(Request::download(GATEWAY, INDEX, 8, TRIGGER)).status, SimSdoStatus::Done);
        // Waiting for the request alone is too early: the status is final only once the answer is
        // handled and nothing is pending.
        ASSERT_TRUE(pumpUntil([&] { return cfghubd.requests().size() == requests + 1 && !applyPending(); }));
        ++requests;
        EXPECT_EQ(cfghubd.requests().back(), expectedRequest);
        EXPECT_EQ(installStatus(), status);
        EXPECT_FALSE(std::filesystem::exists(datFile())) << "removed once answered";
    }
    // Only the last case fails validation; the failing statuses before it are still well-formed
    // answers.
    EXPECT_EQ(log.countExact("functiondata: error validating data in response in apply functiondata cb\n"), 1u);
}

// With cfghubd silent, the apply stays pending. The time-out callback is then called by hand
// rather than waited for, and it must fail the apply, remove the file and free the gateway.
TEST_F(ServiceOverCan, WhileAnApplyIsPendingTriggersAndNewDataAreRefusedUntilTheTimeout)
{
    cfghubd.setAnswer(std::nullopt);
    ASSERT_EQ(run(Request::download(GATEWAY, INDEX, 1, bytes("first"))).status, SimSdoStatus::Done);
    ASSERT_EQ(run(Request::download(GATEWAY, INDEX, 8, TRIGGER)).status, SimSdoStatus::Done);
    ASSERT_TRUE(pumpUntil([&] { return cfghubd.requests().size() == 1; }));
    EXPECT_EQ(installStatus(), FunctiondataK5::STATUS_APPLYING);

    // Refused at the start: while an apply is pending neither object takes a write.
    EXPECT_EQ(run(Request::download(GATEWAY, INDEX, 1, bytes("second"))).status, SimSdoStatus::Aborted);
    EXPECT_EQ(run(Request::download(GATEWAY, INDEX, 8, TRIGGER)).status, SimSdoStatus::Aborted);
    EXPECT_EQ(readFile(datFile()), "first");
    // One line for each refused request: the data write and the trigger.
    EXPECT_EQ(log.countExact("functiondata: applying functiondata already in progress, skipping req!\n"), 2u);
    EXPECT_EQ(installStatus(), FunctiondataK5::STATUS_APPLYING);

    // The request waits 5 s for its answer; what its time-out does when nobody answers.
    bool armed = onCanThread([this] {
        FunctiondataK5* data = feature<FunctiondataK5>();
        // Called with true and no data, the callback takes the time-out path, as the log line
        // checked below shows.
        const bool wasArmed = data->pendingRequest() != nullptr && data->pendingRequest()->timeoutArmed();
        data->reqRspApplyFunctiondataCb(true, nullptr, nullptr, 0);
        return wasArmed;
    });
    EXPECT_TRUE(armed);
    EXPECT_EQ(installStatus(), FunctiondataK5::STATUS_FAILED);
    EXPECT_FALSE(std::filesystem::exists(datFile()));
    EXPECT_TRUE(log.contains("functiondata: error timeout in response in apply functiondata cb\n"));
    EXPECT_EQ(cfghubd.requests().size(), 1u);

    // Idle again: the next file goes through.
    cfghubd.setAnswer(answerFor(DatFileLoadStatus::OK));
    ASSERT_EQ(run(Request::download(GATEWAY, INDEX, 1, bytes("third"))).status, SimSdoStatus::Done);
    ASSERT_EQ(run(Request::download(GATEWAY, INDEX, 8, TRIGGER)).status, SimSdoStatus::Done);
    ASSERT_TRUE(pumpUntil([&] { return cfghubd.requests().size() == 2 && !applyPending(); }));
    EXPECT_EQ(installStatus(), FunctiondataK5::STATUS_APPLIED);
}

// Text shaped like a path out of the directory, shell substitutions or a newline-split name is
// accepted on subindices 2 and 3, yet the package built afterwards creates nothing at planted.
TEST_F(ServiceOverCan, PeerFileNamesAndOptionsNeverNameAPathOrACommand)
{
    const std::string planted = files.file("planted");
    const std::string hostile[] = {
        "../../../../" + planted,
        "$(touch " + planted + ")",
        "`touch " + planted + "`; touch " + planted + " #",
        "functiondata.dat\n" + planted,
    };
    for (const std::string& text : hostile) {
        EXPECT_EQ(run(Request::download(GATEWAY, INDEX, 2, bytes(text))).status, SimSdoStatus::Done) << text;
        EXPECT_EQ(run(Request::download(GATEWAY, INDEX, 3, bytes(text))).status, SimSdoStatus::Done) << text;
    }
    // A package is made and read after them; it still uses only its own names.
    std::ofstream(eventlog.file("system.log")) << "system events\n";
    std::ofstream(eventlog.file("user.log")) << "user events\n";
    SimSdoResult package = run(Request::blockUpload(GATEWAY, INDEX, 1));
    EXPECT_EQ(package.status, SimSdoStatus::Done);
    EXPECT_FALSE(std::filesystem::exists(planted));
    // Collects every name under files, recursively: only can remains, so the extracts and the zip
    // are gone after the read.
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(files.path())) {
        left.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{"can"}) << "nothing but the working directory, emptied";

    // The package name is the current system's device code, then _log.zip and a terminating zero;
    // none of the written text appears in it.
    SimSdoResult name = run(Request::upload(GATEWAY, INDEX, 2));
    ASSERT_EQ(name.status, SimSdoStatus::Done);
    EXPECT_EQ(std::string(name.data.begin(), name.data.end()),
        oxio::deviceCodeToString(oxio::deviceCodeObtainCurrentSystemId()) + "_log.zip" + std::string(1, '\0'));
}

TEST_F(ServiceOverCan, LogPackageFallsBackToTheSmallerExtractWhenTooBig)
{
    // Random text of four letters compresses to about a quarter. With a package limit of
    // 20,000 bytes (250,000 on the device; a smaller one keeps the transfer short) the full
    // extract is too big and the reduced one (13,320 + 6,660 bytes) is not.
    const unsigned int limit = onCanThread([this] {
        feature<FunctiondataK5>()->setMaxPackageSize(20000);
        return feature<FunctiondataK5>()->maxPackageSize();
    });
    ASSERT_EQ(limit, 20000u);
    std::mt19937 random(7);
    auto hex = [&random](size_t size) {
        std::string text(size, '0');
        for (char& c : text) {
            c = "acgt"[random() % 4];
        }
        return text;
    };
    // Both logs exceed the full tails of 750,000 and 250,000 bytes, so the full extract compresses
    // to roughly 250,000 bytes, far over 20,000. The reduced tails are 0.666 and 0.333 of the
    // limit (166,500 and 83,250 at 250,000; 13,320 and 6,660 at 20,000), about 5,000 bytes once
    // compressed.
    const std::string system = hex(800000);
    const std::string user = hex(300000);
    std::ofstream(eventlog.file("system.log")) << system;
    std::ofstream(eventlog.file("user.log")) << user;
    // The time-out is longer than WAIT, as the block upload carries up to 20,000 bytes.
    SimSdoResult package = run(Request::blockUpload(GATEWAY, INDEX, 1), std::chrono::milliseconds(60000));
    ASSERT_EQ(package.status, SimSdoStatus::Done);
    ASSERT_GT(package.data.size(), 4u);
    EXPECT_LE(package.data.size(), 20000u);
    EXPECT_EQ(std::string(package.data.begin(), package.data.begin() + 4), std::string("PK\x03\x04", 4));
    // One warning only: the full extract was too big, and the reduced one was used.
    EXPECT_EQ(log.count("warning functiondata-pkg to big "), 1u);

    // The archive holds the tails the reduced command takes.
    const std::string zip = files.file("package.zip");
    std::ofstream(zip, std::ios::binary).write(reinterpret_cast<const char*>(package.data.data()),
        static_cast<std::streamsize>(package.data.size()));
    const std::string out = files.file("unpacked");
    ASSERT_EQ(std::system(("unzip -q -o " + zip + " -d " + out).c_str()), 0);
    EXPECT_EQ(readFile(out + "/system.log"), system.substr(system.size() - 13320));
    EXPECT_EQ(readFile(out + "/user.log"), user.substr(user.size() - 6660));
    EXPECT_FALSE(std::filesystem::exists(files.path() + "/can/functiondata.zip"));
}

TEST_F(ServiceOverCan, FirmwareImageWrittenAndTriggeredBecomesAManualUpdateRequest)
{
    const std::string image = files.file("can_firmware.bin");
    ASSERT_EQ(run(Request::download(GATEWAY, INDEX, 6, std::vector<uint8_t>(100, 0x11))).status, SimSdoStatus::Done);
    std::vector<uint8_t> second(4096);
    for (size_t i = 0; i < second.size(); ++i) {
        second[i] = static_cast<uint8_t>(i * 7);
    }
    ASSERT_EQ(run(Request::download(GATEWAY, INDEX, 6, second)).status, SimSdoStatus::Done);
    EXPECT_EQ(run(Request::download(GATEWAY, INDEX, 6, std::vector<uint8_t>(4097, 1))).status, SimSdoStatus::Aborted)
        << "larger than an image may be";

    const size_t first = observer.count();
    ASSERT_EQ(run(Request::download(GATEWAY, INDEX, 7, TRIGGER)).status, SimSdoStatus::Done);
    std::string expected;
    ASSERT_TRUE(MarshallerSystem::serializeUpdateManualReq("file://" + image, expected));
    ASSERT_TRUE(observer.waitFor("system/update/manual", expected, first));
    EXPECT_EQ(readFile(image), std::string(second.begin(), second.end())) << "the later image replaced the first";
    EXPECT_TRUE(log.contains("triggered RVK firmwareupdate via CAN\n"));

    // The image went with the request: a trigger without a new image is refused.
    unsigned int refused = onCanThread([this] {
        char word[4] = {1, 2, 3, 4};
        // The receiver returns the count of bytes it took, as canRecvFunctiondata does below, so 0
        // means refused.
        return feature<FirmwareUpdate>()->canRecvPwCrc(word, 4);
    });
    EXPECT_EQ(refused, 0u);
}

TEST(FunctiondataK5Test, CommandsAreFixedAndTheFileNameNeedsRoomForItsZero)
{
    FunctiondataK5 defaults("/tmp/can/", "/media/sd0/eventlog/");
    EXPECT_EQ(defaults.fullCommand(),
        "cd /tmp/can/\ntail -c 750000 /media/sd0/eventlog/system.log > system.log\ntail -c 250000 "
        "/media/sd0/eventlog/user.log >  user.log \nzip /tmp/can/functiondata.zip system.log user.log\n");
    EXPECT_EQ(defaults.reducedCommand(),
        "cd /tmp/can\ntail -c 166500 /media/sd0/eventlog/system.log > system.log\ntail -c 83250 "
        "/media/sd0/eventlog/user.log > user.log\nzip /tmp/can/functiondata.zip system.log user.log\n");
    // A configured directory with odd characters stays one quoted word.
    FunctiondataK5 odd("/tmp/a b'c/", "/tmp/$(x)/");
    EXPECT_NE(odd.fullCommand().find("cd '/tmp/a b'\\''c/'\n"), std::string::npos) << odd.fullCommand();
    EXPECT_NE(odd.fullCommand().find("'/tmp/$(x)/system.log'"), std::string::npos) << odd.fullCommand();

    const std::string name = defaults.filename();
    std::vector<char> buffer(name.size() + 1, 'x');
    // A null buffer reports the name's length. A buffer of exactly that length gets 0, because the
    // terminating zero would not fit; one byte more returns the length plus one and holds the
    // zero-terminated name.
    EXPECT_EQ(defaults.canReadFilename(nullptr, 0), name.size());
    EXPECT_EQ(defaults.canReadFilename(buffer.data(), static_cast<unsigned>(name.size())), 0u);
    EXPECT_EQ(defaults.canReadFilename(buffer.data(), static_cast<unsigned>(buffer.size())), name.size() + 1);
    EXPECT_EQ(std::string(buffer.data()), name);
    // With a null buffer the receivers report the most they take: 0x1000000 (16,777,216) bytes of
    // function data, 255 for a name or the load options, and 4 for the status. The package reports
    // 0.
    EXPECT_EQ(defaults.canRecvFunctiondata(nullptr, 0), 0x1000000u);
    EXPECT_EQ(defaults.canRecvFilename(nullptr, 0), 255u);
    EXPECT_EQ(defaults.canRecvLoadOptions(nullptr, 0), 255u);
    EXPECT_EQ(defaults.canReadDatInstallStatus(nullptr, 0), 4u);
    char small[3];
    EXPECT_EQ(defaults.canReadDatInstallStatus(small, 3), 0u);
    EXPECT_EQ(defaults.canReadFunctiondataPkg(nullptr, 0), 0u);
}

// Logs far below the tails give the full extract without the too-big warning. The working
// directory is empty after the read, and also after a refused one.
TEST(FunctiondataK5Test, SmallLogsGiveTheFullExtract)
{
    oxtest::TempDir work;
    oxtest::TempDir logs;
    std::ofstream(logs.file("system.log")) << "system\n";
    std::ofstream(logs.file("user.log")) << "user\n";
    oxtest::LogRecorder log;
    FunctiondataK5 data(work.path() + "/can", logs.path());
    std::vector<char> buffer(250000);
    const unsigned int size = data.canReadFunctiondataPkg(buffer.data(), static_cast<unsigned>(buffer.size()));
    ASSERT_GT(size, 0u);
    EXPECT_EQ(std::string(buffer.data(), 2), "PK");
    EXPECT_EQ(log.count("warning functiondata-pkg to big"), 0u) << log.all();
    EXPECT_TRUE(std::filesystem::is_empty(work.path() + "/can"));

    // A package larger than the peer's buffer is refused.
    EXPECT_EQ(data.canReadFunctiondataPkg(buffer.data(), size - 1), 0u);
    EXPECT_TRUE(log.contains("error functiondata-pkg size is " + std::to_string(size) + " bigger than buffer size " +
        std::to_string(size - 1) + "\n")) << log.all();
    EXPECT_TRUE(std::filesystem::is_empty(work.path() + "/can"));
}

// A symbolic link at the data file's name is replaced by a regular file instead of being written
// through, so the link's target keeps its content.
TEST(FunctiondataK5Test, APlantedLinkIsNotFollowed)
{
    oxtest::TempDir work;
    const std::string victim = work.file("victim");
    std::ofstream(victim) << "keep";
    std::filesystem::create_directory(work.path() + "/can");
    std::filesystem::create_symlink(victim, work.path() + "/can/functiondata.dat");
    FunctiondataK5 data(work.path() + "/can", work.path());
    char content[] = "new";
    EXPECT_EQ(data.canRecvFunctiondata(content, 3), 3u);
    EXPECT_EQ(readFile(victim), "keep");
    EXPECT_EQ(readFile(work.path() + "/can/functiondata.dat"), "new");

    // A directory that is a link is not used at all.
    std::filesystem::create_directory(work.path() + "/elsewhere");
    std::filesystem::create_directory_symlink(work.path() + "/elsewhere", work.path() + "/linked");
    FunctiondataK5 linked(work.path() + "/linked", work.path());
    // A working directory that is itself a link makes the write return 0, and nothing lands in the
    // link's target.
    EXPECT_EQ(linked.canRecvFunctiondata(content, 3), 0u);
    EXPECT_TRUE(std::filesystem::is_empty(work.path() + "/elsewhere"));
}

} // namespace
