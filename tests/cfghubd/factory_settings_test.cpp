/*
 * Checks reading and writing the U-Boot environment through libubootenv on files made by
 * makeBootEnv and read back with fw_printenv. Also checks how, at daemon start, the
 * button_factory_settings variable decides whether config/factory_settings.dat is loaded into a
 * slot, and what then becomes of the variable. Further tests cover a broken factory file and a
 * service link that points outside the slots.
 */
#include "cfghubd_fixture.h"

using namespace cfgtest;

// The U-Boot environment through libubootenv, on a file made and read back by the
// library's own tools.
TEST(BootEnvTest, ReadsAndWritesVariablesOfAFileBackedEnvironment)
{
    oxtest::LogRecorder log;
    oxtest::TempDir dir;
    std::string config = makeBootEnv(dir, {{"flag_true", "true"}, {"flag_false", "false"}, {"flag_one", "1"},
        {"flag_zero", "0"}, {"flag_text", "maybe"}, {"flag_mixed", "12abc"}, {"number", "-42xyz"},
        {"not_number", "x1"}});
    oxio::BootEnv env;
    ASSERT_TRUE(env.init(config));

    struct BoolCase {
        const char* name;
        bool ok;
        std::optional<bool> value;
    } bools[] = {
        {"flag_true", true, true}, {"flag_false", true, false}, {"flag_one", true, true}, {"flag_zero", true, false},
        {"missing", true, std::nullopt}, {"flag_text", false, std::nullopt}, {"flag_mixed", false, std::nullopt},
    };
    for (const BoolCase& c : bools) {
        // Starts as the opposite of the expected result, so a getter that left the value unchanged
        // is caught; for the missing name it starts true and must come back empty.
        std::optional<bool> value = !c.value.value_or(false);
        EXPECT_EQ(env.getBool(c.name, value), c.ok) << c.name;
        EXPECT_EQ(value, c.value) << c.name;
    }
    // Exactly two bools fail, flag_text and flag_mixed, because "1" and "0" are accepted besides
    // true and false.
    EXPECT_EQ(log.countExact("error failed to format bool from uboot environment\n"), 2u);

    std::optional<int> number;
    EXPECT_TRUE(env.getInteger("number", number));
    // "-42xyz" reads as -42: trailing text is accepted for integers, unlike the bool "12abc".
    EXPECT_EQ(number, -42);
    EXPECT_FALSE(env.getInteger("not_number", number));
    // A failed integer read also empties the optional.
    EXPECT_FALSE(number);
    EXPECT_TRUE(log.contains("error failed to format integer from uboot environment\n"));

    EXPECT_TRUE(env.setString("written", "hello"));
    EXPECT_EQ(fwPrintenv(config, "written"), "written=hello\n");
    std::optional<std::string> text;
    EXPECT_TRUE(env.getString("written", text));
    EXPECT_EQ(text, "hello");

    oxio::BootEnv broken;
    // A missing config file makes init fail, and every later read on that environment fails too.
    EXPECT_FALSE(broken.init(dir.file("no-such.config")));
    EXPECT_EQ(log.count("error failed to read uboot config " + dir.file("no-such.config") + " ("), 1u);
    EXPECT_FALSE(broken.getString("x", text));
}

class FactorySettingsTest : public CfghubdTest {};

TEST_F(FactorySettingsTest, VariableDecidesWhetherTheFactoryFileIsApplied)
{
    struct Case {
        const char* name;
        std::optional<std::string> variable;
        bool applied;
        std::string after; // fw_printenv output afterwards
        const char* logLine;
    } cases[] = {
        {"one", "1", true, "button_factory_settings=false\n", "applying factory settings\n"},
        {"true", "true", true, "button_factory_settings=false\n", "applying factory settings\n"},
        {"missing", std::nullopt, false, "", nullptr},
        {"unparsable", "yes please", false, "button_factory_settings=yes please\n",
            "error failed to determine if factory-settings should be applied, failed to read boot-env\n"},
    };
    json factory = datContent(165, services165(), "factory");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        // Each case starts from a fresh configuration directory with only the factory file in it.
        std::filesystem::remove_all(paths.configDir);
        dir.write("config/factory_settings.dat", DatFile::compose(factory));
        std::map<std::string, std::string> variables;
        if (c.variable) {
            variables["button_factory_settings"] = *c.variable;
        }
        std::string config = makeBootEnv(dir, variables);
        addServices(services165());
        startDaemon<Cfghubd>();
        auto files = activeFiles();
        // When applied, the factory file is loaded into slot B and every service reloads.
        if (c.applied) {
            EXPECT_EQ(files.size(), 9u);
            EXPECT_EQ(json::parse(files.at("net.json")), factory["configuration"]["net"]);
            EXPECT_EQ(activeSlot(), paths.serviceB);
            EXPECT_TRUE(loop.waitFor([&]() { return totalReloads() == 9; }, WAIT));
        } else {
            EXPECT_TRUE(files.empty());
            EXPECT_EQ(activeSlot(), paths.serviceA);
        }
        if (c.logLine != nullptr) {
            EXPECT_TRUE(log.contains(c.logLine)) << log.all();
        }
        // Checked through the whole environment, which must still hold its other variables but not
        // this one.
        if (c.after.empty()) {
            // fw_printenv prints "name=" for a missing name too: look at the whole environment.
            std::string all = shellOutput("fw_printenv -c " + config);
            EXPECT_NE(all.find("bootdelay=1\n"), std::string::npos) << all;
            EXPECT_EQ(all.find("button_factory_settings"), std::string::npos) << all;
        } else {
            EXPECT_EQ(fwPrintenv(config, "button_factory_settings"), c.after);
        }
        // The count is compared with a bool, so the conversion error must appear once in the
        // unparsable case and never otherwise.
        EXPECT_EQ(log.count("error failed to format bool from uboot environment"), c.name == std::string("unparsable"));
        // Drops the simulators and the daemon on the loop's thread before the next case starts a
        // new daemon.
        loop.call([this]() {
            sims.clear();
            daemon.reset();
        });
    }
}

TEST_F(FactorySettingsTest, BrokenFactoryFileLeavesAnEmptyActiveSlot)
{
    dir.write("config/factory_settings.dat", "{broken");
    makeBootEnv(dir, {{"button_factory_settings", "1"}});
    dir.write("config/service_a/time.json", serviceFile("time").dump(4));
    startDaemon<Cfghubd>();
    // The link still moves to B even though the broken file loaded nothing, so slot A's file is no
    // longer active.
    EXPECT_EQ(activeSlot(), paths.serviceB);
    EXPECT_TRUE(activeFiles().empty());
    EXPECT_TRUE(log.contains("apply dat file error: file content is invalid (schema)\n"));
}

TEST_F(FactorySettingsTest, InvalidServiceLinkIsRepairedToSlotA)
{
    std::filesystem::create_directories(paths.configDir);
    // A link to a directory outside the configuration tree, which the daemon replaces at start.
    std::filesystem::create_directory_symlink("/somewhere/else", paths.serviceLink);
    startDaemon<PyrCfghubd>();
    EXPECT_EQ(activeSlot(), paths.serviceA);
    EXPECT_TRUE(log.contains("error active symlink is invalid (/somewhere/else), setting link to A\n"));
}
