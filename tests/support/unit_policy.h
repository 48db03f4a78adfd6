#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace oxtest {

// What a systemd service unit file says about starting and restarting its program: the
// settings systemd's service manager acts on when the main process ends, read from the
// unit's own text so that tests check the files that ship.
struct UnitPolicy {
    enum class Restart { No, Always, OnFailure, OnAbnormal, OnAbort, OnSuccess, OnWatchdog };

    std::string execStart;                           // [Service] ExecStart= (the last one)
    std::string type = "simple";                     // [Service] Type=
    std::string notifyAccess;                        // [Service] NotifyAccess= (empty: systemd's default)
    Restart restart = Restart::No;                   // [Service] Restart=
    std::chrono::milliseconds restartSec{100};       // [Service] RestartSec= (systemd: 100 ms)
    std::chrono::milliseconds startLimitInterval{10000}; // [Unit] StartLimitIntervalSec= (0: no limit)
    unsigned int startLimitBurst = 5;                // [Unit] StartLimitBurst=
    std::chrono::milliseconds timeoutStartSec{90000}; // [Service] TimeoutStartSec= (0: none)

    // The policy of a unit file's text; none (with the reason in `error`) for a value this
    // reader does not understand.
    static std::optional<UnitPolicy> parse(const std::string& text, std::string& error);
    static std::optional<UnitPolicy> readFile(const std::string& path, std::string& error);
    // A systemd time span ("2s", "2", "500ms", "1min 30s", "infinity"); none when malformed.
    static std::optional<std::chrono::milliseconds> parseTimeSpan(const std::string& text);

    // Whether the main process ending with `exitCode` (or killed by `signal`, when not 0) is
    // restarted by this policy.
    bool restartsAfter(int exitCode, int signal) const;
    // Whether readiness is reported by the program (Type=notify) and from which processes.
    bool notifies() const { return type == "notify" || type == "notify-reload"; }
    // NotifyAccess= as systemd applies it: "main" for notify services that leave it unset.
    std::string effectiveNotifyAccess() const;
};

} // namespace oxtest
