/*
 * Exercises the daemon's .dat file handling over MQTT: saving the active configuration to a file,
 * loading a file into the inactive slot, and the statuses and log lines for refused or failed
 * loads. Each test starts a daemon, seeds the active slot, and adds simulated services that count
 * the validate and reload requests they get. Each test then checks the reply payload, the log, and
 * whether the active slot link or its files changed. Any failed load must leave the seeded slot
 * and files as they were and cause no reloads.
 */
#include "cfghubd_fixture.h"

#include <sys/mount.h>
#include <sys/stat.h>

using namespace cfgtest;

namespace {

// Compared byte for byte with the reply, so the daemon's reply must be compact JSON with no
// spaces.
const std::string OK = R"({"status":"ok"})";

} // namespace

// Remembers the active slot and its files as seeded, so that failure cases can prove nothing was
// switched or rewritten.
class DatfileHandlerTest : public CfghubdTest {
protected:
    // The daemon (default variant) with the active slot holding the "old" configuration.
    void startWithOldConfig()
    {
        startDaemon<Cfghubd>();
        seedActive(services165(), "old");
        // The snapshot is taken before any simulated services are added, so it holds only the
        // seeded files.
        oldFiles = activeFiles();
        oldSlot = activeSlot();
        // Seeding writes one file per service of the list.
        ASSERT_EQ(oldFiles.size(), services165().size());
    }

    // A refused or failed load must neither move the slot link nor rewrite any file in the active
    // slot.
    void expectUntouched()
    {
        EXPECT_EQ(activeSlot(), oldSlot);
        EXPECT_EQ(activeFiles(), oldFiles);
    }

    // File name to file content of the active slot right after seeding.
    std::map<std::string, std::string> oldFiles;
    std::string oldSlot;
};

TEST_F(DatfileHandlerTest, SavedFileLoadsAgainIntoTheOtherSlotAndEveryServiceReloads)
{
    startWithOldConfig();
    addServices(services165());
    std::string saved = dir.file("saved.dat");
    EXPECT_EQ(saveRequest(saved), OK);

    // The saved file carries the active configuration, laid out as the format says.
    std::string text = readText(saved);
    ASSERT_FALSE(text.empty());
    // rfind with position 0 is a prefix test: the saved text must begin with exactly these
    // characters, newlines and four-space indent included.
    EXPECT_EQ(text.rfind("{\n\"oxvalde_dat_file\": {\n    \"can_node\": 54,", 0), 0u) << text.substr(0, 80);
    // The last character is the closing brace, so the saved file has no trailing newline.
    EXPECT_EQ(text.back(), '}');

    // Load something else first, so that loading the saved file is a visible change.
    json other = datContent(165, services165(), "new");
    EXPECT_EQ(loadRequest(writeDat("new.dat", other)), OK) << log.all();
    EXPECT_NE(activeSlot(), oldSlot);
    EXPECT_EQ(activeFiles().at("can.json"), other["configuration"]["can"].dump(4));
    // totalReloads counts over the whole test, so the second load below is expected to raise it
    // from 9 to 18.
    EXPECT_TRUE(loop.waitFor([&]() { return totalReloads() == 9; }, WAIT));
    for (const auto& [name, sim] : sims) {
        // Each service is validated once and offered exactly its own section of the loaded file.
        EXPECT_EQ(sim->validates, 1) << name;
        EXPECT_EQ(json::parse(sim->lastCandidate), other["configuration"][name]) << name;
    }

    EXPECT_EQ(loadRequest(saved), OK) << log.all();
    // The slots alternate: the first load moved away from the seeded slot, so this second load
    // lands back in it.
    EXPECT_EQ(activeSlot(), oldSlot);
    for (const auto& [name, content] : oldFiles) {
        // Compared as parsed JSON, since the rewritten files need not match the seeded text in
        // layout.
        EXPECT_EQ(json::parse(activeFiles().at(name)), json::parse(content)) << name;
    }
    EXPECT_TRUE(loop.waitFor([&]() { return totalReloads() == 18; }, WAIT));
    EXPECT_TRUE(log.contains("datfile, all services finished validating\n"));
    EXPECT_TRUE(log.contains("datfile " + saved + " loaded successfully\n"));
    EXPECT_TRUE(log.contains("datfile cleaned up\n"));
}

// A configuration directory deep below its mount point: the link's target is far longer
// than a short read of it would take in, and the slots must still alternate.
TEST_F(DatfileHandlerTest, LongConfigurationPathStillLoadsIntoTheInactiveSlot)
{
    // Appends segments, each tagged with the current length so the names differ, until the path
    // passes 300 characters.
    std::string deep = dir.path();
    while (deep.size() < 300) {
        deep += "/a-rather-long-directory-name-" + std::to_string(deep.size());
    }
    std::filesystem::create_directories(deep);
    paths = CfghubdPaths::fromConfigDir(deep + "/config/", dir.file("fw_env.config"));
    // The slot path itself must exceed 255 characters, or the test would not reach the long-target
    // case.
    ASSERT_GT(paths.serviceA.size(), 255u);
    startWithOldConfig();
    // The seeded slot is A, so the two loads below must go to B and then back to A.
    ASSERT_EQ(oldSlot, paths.serviceA);
    addServices(services165());

    for (const auto& [marker, slot] : {std::pair{"first", paths.serviceB}, std::pair{"second", paths.serviceA}}) {
        SCOPED_TRACE(marker);
        const std::string before = activeSlot();
        const auto beforeFiles = activeFiles();
        json content = datContent(165, services165(), marker);
        EXPECT_EQ(loadRequest(writeDat(std::string(marker) + ".dat", content)), OK) << log.all();
        EXPECT_EQ(activeSlot(), slot);
        EXPECT_EQ(activeFiles().at("can.json"), content["configuration"]["can"].dump(4));
        // The slot that was active is left as it was: the new files went into the other one.
        EXPECT_EQ(cfgtest::directoryFiles(before), beforeFiles);
    }
}

TEST_F(DatfileHandlerTest, RefusedFilesEndWithTheirStatusAndLeaveTheActiveSlotAlone)
{
    startWithOldConfig();
    addServices(services165());

    // A correctly composed file that each case below mutates in one way.
    std::string valid = DatFile::compose(datContent(165, services165(), "new"));
    std::string changedChar = valid;
    // Changes one character of the hashed content without touching the hash, so the stored hash no
    // longer matches.
    changedChar[changedChar.find("new-time")] = 'N';
    std::string upperHash = valid;
    // Adding 9 skips the nine characters of the key, colon, space and opening quote to reach the
    // first of the 64 hash digits.
    size_t hashAt = upperHash.find("\"hash\": \"") + 9;
    for (size_t i = hashAt; i < hashAt + 64; ++i) {
        // Upper-casing the digits gives the same value in other letters; the daemon still refuses
        // it as an invalid hash.
        upperHash[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upperHash[i])));
    }
    json missing = datContent(165, services165(), "new");
    missing["configuration"].erase("modbus");
    std::string nonUtf8 = valid;
    // Replaces three bytes of a text value with bytes that are not valid UTF-8; the file then
    // fails the schema check.
    nonUtf8.replace(nonUtf8.find("new-net"), 3, "\xff\xfe\xfd");
    // Five thousand nested arrays, to reach the parser's depth limit rather than its schema check.
    std::string deep = "{\"oxvalde_dat_file\": " + std::string(5000, '[') + std::string(5000, ']') + "}";

    struct Case {
        const char* name;
        std::string text;
        std::string status;
        std::string logLine;
    } cases[] = {
        {"changed character", changedChar, "invalid_data", "apply dat file error: file content is invalid (hash)\n"},
        {"upper-case hash", upperHash, "invalid_data", "apply dat file error: file content is invalid (hash)\n"},
        {"other device", DatFile::compose(datContent(164, services164(), "new")), "invalid_device",
            "apply dat file error: wrong device code in file\n"},
        {"version 2", DatFile::compose(datContent(165, services165(), "new", 2)), "invalid_version",
            "apply dat file error: version: is too high\n"},
        {"missing service", DatFile::compose(missing), "invalid_data",
            "apply dat file error: expected service modbus not found inside the datfile\n"},
        {"non-UTF-8", nonUtf8, "invalid_data", "apply dat file error: file content is invalid (schema)\n"},
        {"deeply nested", deep, "invalid_data", "apply dat file error: file content is invalid (depth)\n"},
        {"empty", "", "invalid_data", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing the log keeps each case's expected line from being matched against an earlier
        // case's output.
        log.clear();
        std::string path = dir.write("bad.dat", c.text);
        EXPECT_EQ(loadRequest(path), json({{"status", c.status}}).dump());
        if (!c.logLine.empty()) {
            EXPECT_TRUE(log.contains(c.logLine)) << log.all();
        }
        expectUntouched();
    }
    // No refused file got as far as the services: not one validate request was sent.
    for (const auto& [name, sim] : sims) {
        EXPECT_EQ(sim->validates, 0) << name;
    }
    EXPECT_EQ(totalReloads(), 0);
    // A missing file and a file over the size limit.
    EXPECT_EQ(loadRequest(dir.file("nothing.dat")), R"({"status":"invalid_data"})");
    std::string huge = dir.file("huge.dat");
    // truncate makes a file one byte over the limit without writing its contents.
    shell("truncate -s " + std::to_string(DatFile::MAX_FILE_SIZE + 1) + " " + huge);
    EXPECT_EQ(loadRequest(huge), R"({"status":"invalid_data"})");
    EXPECT_TRUE(log.contains("error read dat file from: " + huge + "\n"));
    // Neither a FIFO nor a directory stalls or confuses the daemon.
    std::string fifo = dir.file("fifo.dat");
    // A FIFO that nobody writes to; the load must still answer promptly.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(loadRequest(fifo), R"({"status":"invalid_data"})");
    EXPECT_EQ(loadRequest(dir.path()), R"({"status":"invalid_data"})");
    expectUntouched();
}

TEST_F(DatfileHandlerTest, RejectingServiceFailsTheLoadAfterAllAnswers)
{
    startWithOldConfig();
    // The second argument names the service whose simulator rejects its part.
    addServices(services165(), "coe");
    EXPECT_EQ(loadRequest(writeDat("new.dat", datContent(165, services165(), "new"))),
        R"({"status":"invalid_data"})");
    EXPECT_TRUE(log.contains("service config validation, bad config for coe\n"));
    EXPECT_TRUE(log.contains("datfile validation failed for " + dir.file("new.dat") + "\n"));
    for (const auto& [name, sim] : sims) {
        // Even with one rejection every service is asked once, since the load fails only after all
        // answers are in.
        EXPECT_EQ(sim->validates, 1) << name;
    }
    expectUntouched();
    EXPECT_EQ(totalReloads(), 0);
}

TEST_F(DatfileHandlerTest, SilentServiceTimesOutAndASecondLoadMeanwhileIsAlreadyInProgress)
{
    startWithOldConfig();
    // Shortens the wait for answers so the silent service times out within the test's wait.
    static_cast<Cfghubd*>(daemon.get())->datfileHandler()->setValidationTimeoutMs(1500);
    // The third argument names the service that never answers its validate request.
    addServices(services165(), "", "notify");
    std::string path = writeDat("new.dat", datContent(165, services165(), "new"));

    // The first load waits for "notify"; a second one is answered at once.
    std::string first;
    auto* firstReply = keep(std::make_unique<RecordingSubscription>("first", nullptr));
    Mqtt* client = newClient();
    loop.call([&]() { client->subscribe("test/first", *firstReply, 1); });
    ASSERT_TRUE(waitSubscribed(client));
    std::string payload = json{{"file_path", path}}.dump();
    loop.call([&]() {
        // Published with its own response topic so the first reply arrives later on firstReply,
        // instead of blocking like loadRequest.
        client->publishWithRespTopic("functiondata/dat/load/file", "test/first", static_cast<int>(payload.size()),
            payload.data(), 0, false);
    });
    // Once misc has been asked, the first load is in its validation phase.
    ASSERT_TRUE(loop.waitFor([&]() { return sims["misc"]->validates == 1; }, WAIT));
    // The second request is answered within 1000 ms, well before the first load's 1500 ms timeout.
    EXPECT_EQ(loadRequest(path, std::chrono::milliseconds(1000)), R"({"status":"already_in_progress"})");
    EXPECT_TRUE(log.contains("error dat-file: operation already in progress\n"));

    ASSERT_TRUE(loop.waitFor([&]() { return !firstReply->messages.empty(); }, WAIT));
    EXPECT_EQ(firstReply->messages.front().payload, R"({"status":"invalid_data"})");
    EXPECT_TRUE(log.contains("service config validation, got timeout for notify\n"));
    // Exactly one timeout: the refused second request started no validation of its own.
    EXPECT_EQ(log.count("service config validation, got timeout for"), 1u);
    expectUntouched();
    EXPECT_EQ(totalReloads(), 0);
}

TEST_F(DatfileHandlerTest, RequestsWithoutResponseTopicOrWithBadPayloads)
{
    startWithOldConfig();
    addServices(services165());
    Mqtt* client = newClient();
    std::string path = writeDat("new.dat", datContent(165, services165(), "new"));
    // A request without a response topic is still carried out; only the log shows that it
    // finished.
    publish(client, "functiondata/dat/load/file", json{{"file_path", path}}.dump());
    ASSERT_TRUE(loop.waitFor([&]() { return log.contains("datfile " + path + " loaded successfully\n"); }, WAIT));
    EXPECT_NE(activeSlot(), oldSlot);

    // A payload without file_path is answered with the generic error status.
    EXPECT_EQ(request("functiondata/dat/load/file", "{\"path\":1}"), R"({"status":"error"})");
    EXPECT_TRUE(log.contains("error failed to parse dat load from file request, from: functiondata/dat/load/file\n"));
    // Save replies use hyphenated statuses, unlike load replies.
    EXPECT_EQ(request("functiondata/dat/save/file", "not json"), R"({"status":"invalid-data"})");
    EXPECT_EQ(saveRequest(dir.file("no/such/dir/x.dat")), R"({"status":"unspecified-error"})");
    // Saves go to regular files only.
    EXPECT_EQ(saveRequest("/dev/null"), R"({"status":"unspecified-error"})");
    EXPECT_EQ(saveRequest(dir.path()), R"({"status":"unspecified-error"})");
}

// A configuration directory on a small file system: the inactive slot cannot take the new
// configuration, so the load reports "error" and the active slot stays as it was.
TEST_F(DatfileHandlerTest, FullFileSystemFailsTheApplyWithoutTouchingTheActiveSlot)
{
    std::filesystem::create_directories(paths.configDir);
    // A 64 KiB tmpfs over the configuration directory; mounting needs privileges, so the test
    // skips if it fails.
    if (mount("tmpfs", paths.configDir.c_str(), "tmpfs", 0, "size=64k") != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs here";
    }
    struct Unmount {
        std::string path;
        // The detached unmount runs when the test's scope ends, including after a failed
        // assertion.
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{paths.configDir};
    startWithOldConfig();
    addServices(services165());
    json big = datContent(165, services165(), "new");
    // An 80 KiB value cannot fit on the 64 KiB file system, so writing the inactive slot fails.
    big["configuration"]["misc"]["configuration"]["misc/config/get/blob"] = std::string(80 * 1024, 'x');
    std::string path = writeDat("big.dat", big);
    EXPECT_EQ(loadRequest(path), R"({"status":"error"})");
    EXPECT_TRUE(log.count("dat file, failed to write service config for write ") == 1) << log.all();
    expectUntouched();
    EXPECT_EQ(totalReloads(), 0);
}

// The write seam fails one service's file.
class FailingWrites : public DatfileHandler {
public:
    using DatfileHandler::DatfileHandler;
    // Refuses only the write of datalog.json; every other path goes to the real writer.
    bool writeFile(const std::string& path, const std::string& text) override
    {
        return path.find("/datalog.json") == std::string::npos && DatfileHandler::writeFile(path, text);
    }
};

TEST_F(DatfileHandlerTest, FailingWriteSeamReportsError)
{
    // The hook installs the failing handler before the daemon starts, so the handler is in use
    // from the first request.
    startDaemon<Cfghubd>([](Cfghubd& d) { d.datfileHandler(new FailingWrites(&d)); });
    // Seeds by hand because the daemon was started with a hook rather than through
    // startWithOldConfig.
    seedActive(services165(), "old");
    oldFiles = activeFiles();
    oldSlot = activeSlot();
    addServices(services165());
    EXPECT_EQ(loadRequest(writeDat("new.dat", datContent(165, services165(), "new"))), R"({"status":"error"})");
    expectUntouched();
}

TEST_F(DatfileHandlerTest, PyrVariantSavesItsOwnServicesWithTheDefaultNode)
{
    startDaemon<PyrCfghubd>();
    // Only two services are seeded, although the variant has more services.
    seedActive({"time", "net"}, "old");
    addServices(services164());
    std::string saved = dir.file("pyr.dat");
    EXPECT_EQ(saveRequest(saved), OK);
    json document = json::parse(readText(saved));
    const json& content = document["oxvalde_dat_file"];
    EXPECT_EQ(content["device"], 164);
    EXPECT_EQ(content["can_node"], 55);
    // A service with no file in the slot is saved with an empty configuration and version 1.0.
    EXPECT_EQ(content["configuration"]["jobrund"], json::parse(R"({"configuration":{},"version_major":1,"version_minor":0})"));
    EXPECT_EQ(loadRequest(saved), OK) << log.all();
    // A file made for the other device code is refused by this variant.
    EXPECT_EQ(loadRequest(writeDat("gwx.dat", datContent(165, services165(), "x"))), R"({"status":"invalid_device"})");
}
