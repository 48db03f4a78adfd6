/*
 * Table tests for parsing and comparing SemVersion. Parsing accepts a leading v or V and
 * surrounding whitespace, and fills a missing minor or patch with 0. It flags a "-" suffix as
 * prerelease, ignores "+" build data and a fourth number, and rejects values above the unsigned
 * 32-bit range. Comparison is numeric and puts a prerelease below its release. Two prereleases of
 * the same version are equal. When either side is invalid, the trimmed texts are compared
 * bytewise.
 */
#include "fwswapd/sem_version.h"

#include <gtest/gtest.h>

namespace {

struct ParseCase {
    const char* text;
    bool valid;
    uint32_t major, minor, patch;
    bool prerelease;
};

// The numbers are checked only for valid cases, while prerelease is checked for all; "-1.2" is
// invalid yet flagged as prerelease.
TEST(SemVersion, Parses)
{
    const ParseCase cases[] = {
        {"1.2.3", true, 1, 2, 3, false},
        {"v1.2.3", true, 1, 2, 3, false},
        {"V10.20.30", true, 10, 20, 30, false},
        {"  1.2.3\n", true, 1, 2, 3, false},
        {"1.2", true, 1, 2, 0, false},
        {"7", true, 7, 0, 0, false},
        {"1.2.3-rc1", true, 1, 2, 3, true},
        {"1.2.3+build.5", true, 1, 2, 3, false},
        {"1.2.3-rc1+build", true, 1, 2, 3, true},
        {"1.2.3.4", true, 1, 2, 3, false},
        {"4294967295.0.1", true, 4294967295u, 0, 1, false},
        {"1.x", false, 1, 0, 0, false},
        {"", false, 0, 0, 0, false},
        {"v", false, 0, 0, 0, false},
        {"1..2", false, 1, 0, 0, false},
        {"1.2.", false, 1, 2, 0, false},
        {"+1.2", false, 0, 0, 0, false},
        {"-1.2", false, 0, 0, 0, true},
        {"1.2.3a", false, 1, 2, 0, false},
        {"4294967296.0.0", false, 0, 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const SemVersion v(c.text);
        EXPECT_EQ(v.valid, c.valid);
        EXPECT_EQ(v.prerelease, c.prerelease);
        if (c.valid) {
            EXPECT_EQ(v.major, c.major);
            EXPECT_EQ(v.minor, c.minor);
            EXPECT_EQ(v.patch, c.patch);
        }
    }
}

struct CompareCase {
    const char* running;
    const char* bundle;
    int expected; // sign of bundle.compare(running)
};

TEST(SemVersion, ComparesAndTellsNewer)
{
    const CompareCase cases[] = {
        {"1.2.3", "v1.2.3", 0},
        {"1.2.3", "1.2.4-rc1", 1},
        {"1.2.3", "1.2.3-rc1", -1},
        {"1.2", "1.2.0", 0},
        {"1.2.3-rc1", "1.2.3-rc2", 0},
        {"1.9.0", "1.10.0", 1},
        {"2.0.0", "1.99.99", -1},
        {"1.2.3", "1.2.3+other", 0},
        // Either side invalid: bytewise by the trimmed texts.
        {"1.x", "1.2.3", -1},
        {"1.x", "2.0", 1},
        {"abc", "abc", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.running) + " vs " + c.bundle);
        const SemVersion running(c.running);
        const SemVersion bundle(c.bundle);
        const int result = bundle.compare(running);
        // Only the sign is compared, so a result of 7 counts as 1 and -3 as -1.
        EXPECT_EQ((result > 0) - (result < 0), c.expected);
        EXPECT_EQ(bundle.isNewerThan(running), c.expected > 0);
        const int reverse = running.compare(bundle);
        // The reversed comparison must give the opposite sign, and isNewerThan must hold only when
        // the bundle compares greater.
        EXPECT_EQ((reverse > 0) - (reverse < 0), -c.expected);
    }
}

} // namespace
