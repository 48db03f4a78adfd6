#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

class IBootEnv;
class ICommandRunner;

struct HealthCheckSettings {
    std::string target = "ox-utils.target";
    unsigned int attempts = 12;
    unsigned int pauseMs = 5000;   // after every failed attempt
};

// Whether the image that runs must still prove itself: unless it has been validated and
// the boot loader's attempt counter of the booted slot is full.
bool healthCheckNeeded(const std::string& validatedImage, const std::string& bootAttemptsLeft);

// The health check of a freshly booted image, run on a thread of its own: the services of
// the target must all become active within the attempts. Passed: the slot is marked good
// and the image validated. Failed: a reboot is requested.
class HealthCheck {
public:
    enum class Verdict {
        Passed,
        Failed,
        NoVerdict,   // systemd could not be asked; nothing is changed
        Stopped,
    };

    // `requestReboot` is called from the checking thread.
    HealthCheck(IBootEnv& bootEnv, ICommandRunner& commands, std::function<bool()> requestReboot,
        HealthCheckSettings settings = {});

    Verdict run();
    // Ends a pause at once; run() then returns Stopped. Any thread.
    void stop();

private:
    bool pause();

    IBootEnv& m_bootEnv;
    ICommandRunner& m_commands;
    std::function<bool()> m_requestReboot;
    HealthCheckSettings m_settings;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopped = false;
};
