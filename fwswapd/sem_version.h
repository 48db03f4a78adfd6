#pragma once

#include <cstdint>
#include <string>

// A version number as bundles and slots carry it: [v]MAJOR[.MINOR[.PATCH]][-pre][+build].
// Texts that do not parse stay comparable, bytewise by their text.
struct SemVersion {
    std::string text;
    uint32_t major = 0;
    uint32_t minor = 0;
    uint32_t patch = 0;
    bool prerelease = false;
    bool valid = false;

    SemVersion() = default;
    explicit SemVersion(const std::string& version);

    // < 0, 0, > 0 as this version is lower than, equal to or higher than `other`.
    int compare(const SemVersion& other) const;
    bool isNewerThan(const SemVersion& other) const { return compare(other) > 0; }
};
