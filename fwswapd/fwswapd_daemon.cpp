/*
 * Builds and runs the firmware update daemon. fwswapdMain derives the automatic update address
 * from the device code, parses the first option, blocks the stop signals, constructs FwswapdDaemon
 * and runs the default epoll loop when start returns CONTINUE. The constructor fills missing
 * platform members with real implementations and creates the MQTT client. start wires the restart
 * helper, update manager and installer client, handles a pending button update, starts the health
 * check thread when the boot environment marks the image as unproven, and then starts the service
 * lifecycle. The destructor stops and joins that thread before the components it calls are
 * destroyed.
 */
#include "fwswapd/fwswapd_daemon.h"

#include "fwswapd/boot_env.h"
#include "fwswapd/command_runner.h"
#include "fwswapd/dbus_interface.h"
#include "fwswapd/restart.h"
#include "liboxio/daemon/service_lifecycle.h"
#include "liboxio/device/device_code.h"
#include "liboxio/mqtt/mqtt.h"
#include "liboxio/runtime/epoll.h"
#include "liboxio/runtime/log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

using oxio::Log;

#ifndef OX_UPDATE_SERVER
// Used only when the build defines no OX_UPDATE_SERVER.
#define OX_UPDATE_SERVER "https://update-server.invalid"
#endif

FwswapdCommand parseFwswapdOptions(int argc, char** argv)
{
    // With no option, or no argv at all, the daemon runs.
    if (argc < 2 || argv == nullptr || argv[1] == nullptr) {
        return FwswapdCommand::Run;
    }
    const char* option = argv[1];
    if (std::strcmp(option, "--help") == 0 || std::strcmp(option, "-h") == 0) {
        return FwswapdCommand::Help;
    }
    // Any other first option is Unknown. Later options are never examined.
    return FwswapdCommand::Unknown;
}

void printFwswapdUsage()
{
    std::fputs("Usage: program [OPTIONS]\n", stdout);
    std::fputs("Options:\n", stdout);
    std::fputs("  --help \t\t Display this help message\n", stdout);
    std::fflush(stdout);
}

std::string autoUpdateUrlFor(int deviceCode)
{
    // Every device code other than RVK gets the GWX2 file.
    if (deviceCode == static_cast<int>(oxio::DeviceCode::RVK)) {
        return std::string(OX_UPDATE_SERVER) + "/update/rvk/RVK_autoupdate.bin";
    }
    return std::string(OX_UPDATE_SERVER) + "/update/gwx2/GWX2_autoupdate.bin";
}

FwswapdDaemon::FwswapdDaemon(FwswapdPlatform platform) : m_platform(std::move(platform))
{
    if (m_platform.bootEnv == nullptr) {
        // The owned default is created only when none was passed. m_platform.bootEnv then points
        // into m_ownBootEnv, so the two live and die together.
        m_ownBootEnv = std::make_unique<UBootEnv>();
        m_platform.bootEnv = m_ownBootEnv.get();
    }
    if (m_platform.commands == nullptr) {
        m_platform.commands = &commandRunner();
    }
    if (m_platform.notify == nullptr) {
        m_platform.notify = &oxio::IServiceNotify::systemd();
    }
    m_mqtt = std::make_unique<Mqtt>(nullptr, true);
    if (const char* port = std::getenv(MQTT_PORT_ENV); port != nullptr) {
        char* end = nullptr;
        const long value = std::strtol(port, &end, 10);
        // The whole string must be a number from 1 to 65535. "1883" sets port 1883, while "18x",
        // "", "0" and "70000" are ignored and the compiled-in port stays.
        if (end != port && *end == '\0' && value > 0 && value <= 65535) {
            MqttSettings settings = m_mqtt->getMqttSettings();
            settings.port = static_cast<int>(value);
            m_mqtt->setMqttSettings(settings);
        }
    }
}

FwswapdDaemon::~FwswapdDaemon()
{
    if (m_healthCheck) {
        // Stopping first ends a pause at once. The join then happens before the boot environment,
        // commands and update manager used by the check thread are destroyed.
        m_healthCheck->stop();
    }
    waitForHealthCheck();
    m_lifecycle.reset();
    // The signal thread goes first: it calls into the update manager.
    m_dbus.reset();
    m_updateManager.reset();
    m_restart.reset();
    // The MQTT client goes last because the update manager and the lifecycle were given it by
    // pointer or reference.
    m_mqtt.reset();
}

void FwswapdDaemon::waitForHealthCheck()
{
    if (m_healthThread.joinable()) {
        m_healthThread.join();
    }
}

int FwswapdDaemon::start(const std::string& autoUpdateUrl, Epoll& loop, TimerFd* timer)
{
    IBootEnv& bootEnv = *m_platform.bootEnv;

    // The update manager must receive the installer client, MQTT client and boot environment
    // before setup runs.
    m_restart = std::make_unique<IRestart>(m_platform.commands);
    m_updateManager = std::make_unique<UpdateManager>(&loop, timer, m_platform.update);
    m_dbus = std::make_unique<DBusInterface>();
    m_updateManager->dbus(m_dbus.get());
    m_updateManager->mqtt(m_mqtt.get());
    m_updateManager->bootEnv(&bootEnv);

    if (!m_updateManager->setup(m_restart.get(), autoUpdateUrl)) {
        return 1;
    }

    std::string button;
    // When the flag cannot be read, the button update is skipped. Once performButtonUpdate
    // returns, the flag is set back to "false" whatever the update's outcome, and the write's
    // result is not checked.
    if (bootEnv.getBootEnv("button_system_update", button)) {
        Log::printOxSystemLog(7, "%s = %s\n", "button_system_update", button.c_str());
        if (button == "true") {
            m_updateManager->performButtonUpdate();
            bootEnv.setBootEnv("button_system_update", "false");
        }
    }

    std::string image;
    std::string slot;
    std::string attemptsLeft;
    // Failed reads leave the strings empty. An empty slot makes the name "BOOT__LEFT", and empty
    // values make healthCheckNeeded true. Example: image "true" with "3" attempts left skips the
    // check, and "true" with "2" runs it.
    bootEnv.getBootEnv("VALIDATED_IMAGE", image);
    bootEnv.getBootEnv("rauc_slot", slot);
    bootEnv.getBootEnv("BOOT_" + slot + "_LEFT", attemptsLeft);
    if (healthCheckNeeded(image, attemptsLeft)) {
        Log::printOxSystemLog(6, "performing system health check; image is valid: %s; boot attempts left: %s\n",
            image.c_str(), attemptsLeft.c_str());
        // Only a failure to start the thread fails start. The verdict arrives later, on the
        // check's own thread.
        if (!startHealthCheck()) {
            Log::printOxSystemLog(2, "system health check failed\n");
            return 1;
        }
    }

    m_lifecycle = std::make_unique<oxio::ServiceLifecycle>(loop, *m_platform.notify);
    if (m_lifecycle->start() == oxio::ServiceWatchdog::Start::Invalid) {
        return 1;
    }
    // systemd is told the daemon is ready only once the broker has acknowledged the subscriptions.
    m_lifecycle->readyWhenSubscribed(*m_mqtt);
    return CONTINUE;
}

bool FwswapdDaemon::startHealthCheck()
{
    UpdateManager* manager = m_updateManager.get();
    // The reboot request reaches the update manager through a raw pointer. This is why the
    // destructor joins the thread before resetting m_updateManager.
    m_healthCheck = std::make_unique<HealthCheck>(*m_platform.bootEnv, *m_platform.commands,
        [manager]() { return manager->requestReboot(); }, m_platform.health);
    try {
        m_healthThread = std::thread([this]() {
            // m_verdict is written on the health thread. healthVerdict reflects it once
            // waitForHealthCheck has joined that thread.
            m_verdict = m_healthCheck->run();
            if (m_verdict == HealthCheck::Verdict::NoVerdict) {
                Log::printOxSystemLog(3, "system health check ended without a verdict: systemd cannot be asked\n");
            }
        });
    } catch (const std::exception&) {
        // std::thread throws when no thread can be created. m_healthCheck stays allocated, but no
        // check runs.
        return false;
    }
    return true;
}

int fwswapdMain(int argc, char** argv)
{
    // The device code is queried before the options are parsed, so --help queries it too.
    const std::string autoUpdateUrl = autoUpdateUrlFor(static_cast<int>(oxio::deviceCodeObtainCurrentSystemId()));

    switch (parseFwswapdOptions(argc, argv)) {
    case FwswapdCommand::Help:
        printFwswapdUsage();
        return 0;
    case FwswapdCommand::Unknown:
        printFwswapdUsage();
        return 1;
    case FwswapdCommand::Run:
        break;
    }

    // Before any thread starts (the installer's signal thread, the health check): SIGTERM
    // and SIGINT reach the daemon through its loop.
    oxio::SignalSource::blockStopSignals();
    Epoll& loop = *Epoll::getDefaultHandle();
    FwswapdDaemon daemon;
    const int status = daemon.start(autoUpdateUrl, loop);
    if (status != FwswapdDaemon::CONTINUE) {
        return status;
    }
    const int result = loop.run();
    // 0 means the loop ended without a stop signal, and its own result is the exit status. After a
    // stop signal the daemon reports stopping and exits with 0.
    if (daemon.lifecycle()->stopSignal() == 0) {
        return result;
    }
    // The retained update status stays as it was last published; the daemon's destructor
    // stops the health check, ends the subscriptions and disconnects.
    daemon.lifecycle()->stopping();
    return 0;
}
