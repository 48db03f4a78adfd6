/*
 * Decides whether the booted image must prove itself, and runs that proof. run polls the target's
 * services through TargetHealthCheck up to m_settings.attempts times, pausing after each failed
 * attempt on a condition variable that stop can wake. A pass marks the booted RAUC slot good and
 * sets VALIDATED_IMAGE. A failure logs the failing units and calls the reboot callback.
 */
#include "fwswapd/health_check.h"

#include "fwswapd/boot_env.h"
#include "fwswapd/command_runner.h"
#include "fwswapd/target_health_check.h"
#include "liboxio/runtime/log.h"

#include <chrono>
#include <memory>

using oxio::Log;

bool healthCheckNeeded(const std::string& validatedImage, const std::string& bootAttemptsLeft)
{
    // Only the exact strings "true" and "3" skip the check. "TRUE", " 3", or an empty value from a
    // failed read all require it.
    return !(validatedImage == "true" && bootAttemptsLeft == "3");
}

HealthCheck::HealthCheck(IBootEnv& bootEnv, ICommandRunner& commands, std::function<bool()> requestReboot,
    HealthCheckSettings settings)
    : m_bootEnv(bootEnv), m_commands(commands), m_requestReboot(std::move(requestReboot)),
      m_settings(std::move(settings))
{
}

void HealthCheck::stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopped = true;
    }
    m_wake.notify_all();
}

bool HealthCheck::pause()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // wait_for returns the predicate, so a stop gives false and a timeout gives true. With the
    // defaults, a target that never passes takes 12 attempts and 12 pauses of 5000 ms, about a
    // minute, before Failed.
    return !m_wake.wait_for(lock, std::chrono::milliseconds(m_settings.pauseMs), [this]() { return m_stopped; });
}

HealthCheck::Verdict HealthCheck::run()
{
    std::unique_ptr<TargetHealthCheck> target;
    bool passed = false;
    try {
        target = std::make_unique<TargetHealthCheck>(m_settings.target);
        for (unsigned int attempt = 0; attempt < m_settings.attempts; ++attempt) {
            // Failures are cleared before each attempt, so only the last attempt's failures are
            // reported.
            target->clearFailures();
            if (target->check()) {
                passed = true;
                break;
            }
            if (!pause()) {
                return Verdict::Stopped;
            }
        }
    } catch (const std::exception&) {
        // Any exception from construction or a query gives NoVerdict, and nothing is marked or
        // rebooted. With 0 attempts the loop never runs and the verdict is Failed.
        return Verdict::NoVerdict;
    }

    if (passed) {
        // The results of both the mark-good command and the boot environment write are ignored.
        m_commands.run("rauc status mark-good booted");
        m_bootEnv.setBootEnv("VALIDATED_IMAGE", "true");
        return Verdict::Passed;
    }
    Log::printOxSystemLog(2, "system health check failed\n");
    target->reportFailures();
    // An empty callback means no reboot is requested. The callback's bool result is ignored.
    if (m_requestReboot) {
        m_requestReboot();
    }
    return Verdict::Failed;
}
