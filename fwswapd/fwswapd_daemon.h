#pragma once

#include "fwswapd/health_check.h"
#include "fwswapd/update_manager.h"

#include <memory>
#include <string>
#include <thread>

class DBusInterface;
class Epoll;
class IBootEnv;
class ICommandRunner;
class IRestart;
class Mqtt;
class TimerFd;

namespace oxio {
class IServiceNotify;
class ServiceLifecycle;
} // namespace oxio

enum class FwswapdCommand {
    Run,
    Help,
    Unknown,
};

// Looks at the first option only.
FwswapdCommand parseFwswapdOptions(int argc, char** argv);
// The usage text, on standard output.
void printFwswapdUsage();
// The automatic-update address for a device code.
std::string autoUpdateUrlFor(int deviceCode);

// Platform pieces the daemon uses; null members take the real ones.
struct FwswapdPlatform {
    IBootEnv* bootEnv = nullptr;
    ICommandRunner* commands = nullptr;
    oxio::IServiceNotify* notify = nullptr;
    HealthCheckSettings health;
    UpdateManagerSettings update;
};

// The daemon's components and their start-up. The health check runs on a thread of its
// own, which the destructor stops and waits for.
class FwswapdDaemon {
public:
    static constexpr int CONTINUE = -1;
    // Replaces the broker port of the compiled-in settings (demos, tests).
    static constexpr const char* MQTT_PORT_ENV = "OX_MQTT_PORT";

    explicit FwswapdDaemon(FwswapdPlatform platform = {});
    ~FwswapdDaemon();
    FwswapdDaemon(const FwswapdDaemon&) = delete;
    FwswapdDaemon& operator=(const FwswapdDaemon&) = delete;

    // Builds the components on `loop` (null timer: the loop's low-precision tick source
    // from the default), starts the update manager, the button update, the health check,
    // the stop signals and the watchdog; systemd is told it is ready once the broker has
    // acknowledged every subscription. CONTINUE when the loop is to run, else the exit
    // status. Call on the loop's thread before the loop runs.
    int start(const std::string& autoUpdateUrl, Epoll& loop, TimerFd* timer = nullptr);

    // Available after construction, so that its settings can be changed before start().
    Mqtt& mqtt() { return *m_mqtt; }
    // Available after start().
    oxio::ServiceLifecycle* lifecycle() { return m_lifecycle.get(); }
    UpdateManager* updateManager() { return m_updateManager.get(); }
    // Whether a health check was started, and its verdict once the thread has ended.
    bool healthCheckStarted() const { return m_healthThread.joinable(); }
    void waitForHealthCheck();
    HealthCheck::Verdict healthVerdict() const { return m_verdict; }

private:
    bool startHealthCheck();

    FwswapdPlatform m_platform;
    std::unique_ptr<IBootEnv> m_ownBootEnv;
    std::unique_ptr<Mqtt> m_mqtt;
    std::unique_ptr<IRestart> m_restart;
    std::unique_ptr<UpdateManager> m_updateManager;
    std::unique_ptr<DBusInterface> m_dbus;
    std::unique_ptr<oxio::ServiceLifecycle> m_lifecycle;
    std::unique_ptr<HealthCheck> m_healthCheck;
    std::thread m_healthThread;
    HealthCheck::Verdict m_verdict = HealthCheck::Verdict::NoVerdict;
};

// The program: options, start-up, then the default loop. The exit status.
int fwswapdMain(int argc, char** argv);
