/*
 * Parses version strings into numeric major, minor and patch fields and orders them. The
 * constructor trims the text, drops a leading 'v', the build part after '+' and the prerelease
 * part after '-', then reads up to three dot-separated numbers. compare orders valid versions
 * numerically, puts a prerelease below its release, and compares the trimmed text bytewise when
 * either side is invalid.
 */
#include "fwswapd/sem_version.h"

#include <limits>

namespace {

std::string trim(const std::string& text)
{
    constexpr const char* SPACE = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(SPACE);
    if (first == std::string::npos) {
        return {};
    }
    // "  1.2 \n" becomes "1.2". A string of only whitespace becomes "".
    return text.substr(first, text.find_last_not_of(SPACE) - first + 1);
}

// Decimal digits only, and within 32 bits: a number that does not fit makes the version
// invalid instead of wrapping around.
bool readNumber(const std::string& part, uint32_t& value)
{
    if (part.empty()) {
        return false;
    }
    uint64_t result = 0;
    for (char c : part) {
        if (c < '0' || c > '9') {
            return false;
        }
        // Adding one digit to a value no larger than UINT32_MAX cannot overflow 64 bits, so the
        // check after each digit rejects "4294967296".
        result = result * 10 + static_cast<uint64_t>(c - '0');
        if (result > std::numeric_limits<uint32_t>::max()) {
            return false;
        }
    }
    value = static_cast<uint32_t>(result);
    return true;
}

template <typename T>
int threeWay(const T& a, const T& b)
{
    return a < b ? -1 : (b < a ? 1 : 0);
}

} // namespace

SemVersion::SemVersion(const std::string& version) : text(trim(version))
{
    std::string rest = text;
    if (!rest.empty() && (rest.front() == 'v' || rest.front() == 'V')) {
        rest.erase(0, 1);
    }
    // '+' is removed before '-' is searched, so "1.2.3+b-1" stays a release. The prerelease text
    // itself is never compared: "1.0-alpha" equals "1.0-beta".
    if (const auto plus = rest.find('+'); plus != std::string::npos) {
        rest.erase(plus);
    }
    if (const auto dash = rest.find('-'); dash != std::string::npos) {
        prerelease = true;
        rest.erase(dash);
    }

    uint32_t* fields[] = {&major, &minor, &patch};
    size_t start = 0;
    for (size_t index = 0; index < 3 && start <= rest.size(); ++index) {
        const auto dot = rest.find('.', start);
        const std::string part = rest.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (!readNumber(part, *fields[index])) {
            valid = false;
            return;
        }
        if (dot == std::string::npos) {
            break;
        }
        start = dot + 1;
    }
    valid = true;
}

int SemVersion::compare(const SemVersion& other) const
{
    if (!valid || !other.valid) {
        // Invalid versions compare as text: "2.0" is below "latest" because '2' is below 'l'.
        return threeWay(text, other.text);
    }
    if (int c = threeWay(major, other.major); c != 0) {
        return c;
    }
    if (int c = threeWay(minor, other.minor); c != 0) {
        return c;
    }
    if (int c = threeWay(patch, other.patch); c != 0) {
        return c;
    }
    if (prerelease == other.prerelease) {
        return 0;
    }
    // When the numbers are equal, a prerelease is lower: "1.0.0-rc1" is below "1.0.0".
    return prerelease ? -1 : 1;
}
