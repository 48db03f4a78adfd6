/*
 * Finds the credentials file, parses its name=value lines into a user and a password, and reports
 * failures. load ties path() and readFile() together and keeps the last failure text in statics
 * shared by all threads, so a repeated cause is logged once.
 */
#include "liboxio/mqtt/mqtt_intern_credentials.h"

#include "liboxio/runtime/log.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

namespace oxio {

std::string MqttInternCredentials::path()
{
    const char* env = std::getenv(PATH_ENV);
    // An empty variable counts as unset and falls back to DEFAULT_PATH.
    if (env != nullptr && env[0] != '\0') {
        return env;
    }
    return DEFAULT_PATH;
}

std::optional<MqttInternCredentials> MqttInternCredentials::readFile(const std::string& path, std::string* why)
{
    auto fail = [why](std::string reason) -> std::optional<MqttInternCredentials> {
        if (why != nullptr) {
            *why = std::move(reason);
        }
        return std::nullopt;
    };
    std::ifstream in(path);
    if (!in) {
        return fail(std::strerror(errno));
    }
    std::optional<std::string> user;
    std::optional<std::string> password;
    std::string line;
    unsigned int lineNumber = 0;
    while (std::getline(in, line)) {
        ++lineNumber;
        // Strips the carriage return of files with CRLF line ends, so values do not carry it.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.empty() || line[0] == '#') {
            continue;
        }
        // Splits at the first '=', so a value may itself contain '='; the name is not trimmed, so
        // "user = x" fails as unknown entry "user ".
        size_t eq = line.find('=');
        if (eq == std::string::npos) {
            return fail("line " + std::to_string(lineNumber) + " is not name=value");
        }
        std::string name = line.substr(0, eq);
        std::string value = line.substr(eq + 1);
        if (name == "user") {
            // A repeated entry overwrites the earlier one; the last one wins.
            user = value;
        } else if (name == "password") {
            password = value;
        } else {
            return fail("unknown entry '" + name + "' in line " + std::to_string(lineNumber));
        }
    }
    // bad() separates a read error from the normal end of file, which also ends the loop.
    if (in.bad()) {
        return fail(std::strerror(errno));
    }
    // An empty user is rejected, but an empty password ("password=") is accepted.
    if (!user || user->empty()) {
        return fail("no user");
    }
    if (!password) {
        return fail("no password");
    }
    return MqttInternCredentials{*user, *password};
}

std::optional<MqttInternCredentials> MqttInternCredentials::load()
{
    static std::mutex reportGuard;
    static std::string lastReport;

    std::string file = path();
    std::string why;
    std::optional<MqttInternCredentials> result = readFile(file, &why);
    std::lock_guard<std::mutex> lock(reportGuard);
    if (result) {
        // Clearing on success means the same failure is logged again if it returns after a
        // success.
        lastReport.clear();
        return result;
    }
    // Every client of a daemon reads the file; one line per cause is enough.
    std::string report = file + ": " + why;
    if (report != lastReport) {
        lastReport = report;
        Log::printOxSystemLog(4, "mqtt, credentials of the internal user not usable (%s), connecting without\n",
            report.c_str());
    }
    return std::nullopt;
}

} // namespace oxio
