/*
 * Reads the start and restart settings of a systemd unit file into a UnitPolicy and answers
 * questions about them. readFile loads the whole file and passes the text to parse. parse walks it
 * line by line, tracks the current [section] and converts each key it knows, using parseTimeSpan
 * for the time settings. restartsAfter and effectiveNotifyAccess then only read the parsed fields.
 */
#include "support/unit_policy.h"

#include <cctype>
#include <csignal>
#include <fstream>
#include <sstream>

namespace oxtest {

namespace {

// Strips leading and trailing whitespace; an all-blank string gives an empty result because both
// loops stop once begin meets end.
std::string trim(const std::string& text)
{
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) {
        ++begin;
    }
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) {
        --end;
    }
    return text.substr(begin, end - begin);
}

} // namespace

// Sums number-and-unit pairs, so "1min 30s" gives 60000 + 30000 = 90000 ms, with or without the
// space. Fractions survive until the end, when the sum is truncated to whole milliseconds, so
// "1.5s" is 1500 ms and "500us" is 0 ms. "infinity" maps to the largest duration, which callers
// compare against to mean no limit.
std::optional<std::chrono::milliseconds> UnitPolicy::parseTimeSpan(const std::string& text)
{
    const std::string span = trim(text);
    if (span == "infinity") {
        return std::chrono::milliseconds::max();
    }
    // A blank value has no pairs, so it is refused rather than read as zero.
    if (span.empty()) {
        return std::nullopt;
    }
    // Units as systemd.time(7) lists them; a bare number is seconds.
    struct Unit {
        const char* name;
        double ms;
    };
    static const Unit units[] = {{"ms", 1}, {"msec", 1}, {"s", 1000}, {"sec", 1000}, {"second", 1000},
        {"seconds", 1000}, {"m", 60000}, {"min", 60000}, {"minute", 60000}, {"minutes", 60000}, {"h", 3600000},
        {"hr", 3600000}, {"hour", 3600000}, {"hours", 3600000}, {"us", 0.001}, {"usec", 0.001}};
    double total = 0;
    size_t at = 0;
    while (at < span.size()) {
        while (at < span.size() && std::isspace(static_cast<unsigned char>(span[at]))) {
            ++at;
        }
        size_t numberEnd = at;
        while (numberEnd < span.size() && (std::isdigit(static_cast<unsigned char>(span[numberEnd])) || span[numberEnd] == '.')) {
            ++numberEnd;
        }
        // A pair must begin with a digit or dot; a letter or any other character in that place
        // makes the whole span malformed.
        if (numberEnd == at) {
            return std::nullopt;
        }
        const double number = std::stod(span.substr(at, numberEnd - at));
        size_t unitEnd = numberEnd;
        while (unitEnd < span.size() && std::isalpha(static_cast<unsigned char>(span[unitEnd]))) {
            ++unitEnd;
        }
        const std::string unit = span.substr(numberEnd, unitEnd - numberEnd);
        // -1 marks an unknown unit; a missing unit means seconds, so "2" is 2000 ms.
        double factor = unit.empty() ? 1000 : -1;
        for (const Unit& known : units) {
            if (unit == known.name) {
                factor = known.ms;
            }
        }
        if (factor < 0) {
            return std::nullopt;
        }
        total += number * factor;
        at = unitEnd;
    }
    return std::chrono::milliseconds(static_cast<long long>(total));
}

// Sections and keys it does not know are skipped without error, and lines starting with '#' or ';'
// are comments. A key given twice keeps its last value. A line with no '=' that is not a section
// header, or a bad time span or Restart= value, ends the parse with a message in `error`.
std::optional<UnitPolicy> UnitPolicy::parse(const std::string& text, std::string& error)
{
    UnitPolicy policy;
    std::istringstream lines(text);
    std::string line;
    std::string section;
    while (std::getline(lines, line)) {
        line = trim(line);
        if (line.empty() || line[0] == '#' || line[0] == ';') {
            continue;
        }
        // A header replaces the current section; settings before any header have an empty section
        // and are skipped.
        if (line.front() == '[' && line.back() == ']') {
            section = line.substr(1, line.size() - 2);
            continue;
        }
        // The split is at the first '=', so "ExecStart=/bin/x --a=b" keeps "/bin/x --a=b" as the
        // value.
        const size_t equals = line.find('=');
        if (equals == std::string::npos) {
            error = "not a setting: " + line;
            return std::nullopt;
        }
        const std::string key = trim(line.substr(0, equals));
        const std::string value = trim(line.substr(equals + 1));
        // Shared by the three time settings: it stores the parsed span, or sets `error` and
        // reports false so the caller returns none.
        auto span = [&](std::chrono::milliseconds& into) {
            auto parsed = parseTimeSpan(value);
            if (!parsed) {
                error = key + "=" + value + " is no time span";
                return false;
            }
            into = *parsed;
            return true;
        };
        if (section == "Unit" && key == "StartLimitIntervalSec") {
            if (!span(policy.startLimitInterval)) {
                return std::nullopt;
            }
        } else if (section == "Unit" && key == "StartLimitBurst") {
            policy.startLimitBurst = static_cast<unsigned int>(std::stoul(value));
        } else if (section == "Service" && key == "ExecStart") {
            policy.execStart = value;
        } else if (section == "Service" && key == "Type") {
            policy.type = value;
        } else if (section == "Service" && key == "NotifyAccess") {
            policy.notifyAccess = value;
        } else if (section == "Service" && key == "RestartSec") {
            if (!span(policy.restartSec)) {
                return std::nullopt;
            }
        } else if (section == "Service" && key == "TimeoutStartSec") {
            if (!span(policy.timeoutStartSec)) {
                return std::nullopt;
            }
        } else if (section == "Service" && key == "Restart") {
            // A value must match one of these names exactly, case included.
            static const std::pair<const char*, Restart> names[] = {{"no", Restart::No}, {"always", Restart::Always},
                {"on-failure", Restart::OnFailure}, {"on-abnormal", Restart::OnAbnormal},
                {"on-abort", Restart::OnAbort}, {"on-success", Restart::OnSuccess},
                {"on-watchdog", Restart::OnWatchdog}};
            bool known = false;
            for (const auto& [name, restart] : names) {
                if (value == name) {
                    policy.restart = restart;
                    known = true;
                }
            }
            if (!known) {
                error = "Restart=" + value + " is unknown";
                return std::nullopt;
            }
        }
    }
    return policy;
}

// An unopenable path gives none, with the path in `error`.
std::optional<UnitPolicy> UnitPolicy::readFile(const std::string& path, std::string& error)
{
    std::ifstream in(path);
    if (!in) {
        error = "cannot read " + path;
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return parse(text.str(), error);
}

// Classifies the end first, then lets the Restart= mode choose. Exit 1 with no signal is neither
// clean nor abnormal, so on-failure restarts and on-abnormal does not. SIGKILL is neither clean
// nor an abort, so on-abnormal restarts and on-abort does not. SIGTERM counts as clean, so
// on-success restarts. on-watchdog never restarts here.
bool UnitPolicy::restartsAfter(int exitCode, int signal) const
{
    // systemd.service(5): the "clean" signals SIGHUP, SIGINT, SIGTERM and SIGPIPE count as a
    // clean end; SIGABRT, SIGQUIT, SIGSEGV... as an abort (with core dump).
    const bool clean = signal == 0 ? exitCode == 0
                                   : (signal == SIGHUP || signal == SIGINT || signal == SIGTERM || signal == SIGPIPE);
    const bool abort = signal == SIGABRT || signal == SIGQUIT || signal == SIGSEGV || signal == SIGBUS ||
        signal == SIGILL || signal == SIGFPE || signal == SIGSYS || signal == SIGTRAP;
    switch (restart) {
    case Restart::No:
        return false;
    case Restart::Always:
        return true;
    case Restart::OnSuccess:
        return clean;
    case Restart::OnFailure:
        return !clean;
    case Restart::OnAbnormal:
        return signal != 0 && !clean;
    case Restart::OnAbort:
        return abort;
    case Restart::OnWatchdog:
        return false;
    }
    return false;
}

// An explicit NotifyAccess= wins; otherwise notify and notify-reload services get "main" and every
// other type gets "none".
std::string UnitPolicy::effectiveNotifyAccess() const
{
    if (!notifyAccess.empty()) {
        return notifyAccess;
    }
    return notifies() ? "main" : "none";
}

} // namespace oxtest
