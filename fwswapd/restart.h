#pragma once

class ICommandRunner;

// Reboots the device with "systemctl reboot".
class IRestart {
public:
    // A null runner uses commandRunner().
    explicit IRestart(ICommandRunner* runner = nullptr) : m_runner(runner) {}
    virtual ~IRestart() = default;

    // True when the command ran with status 0; otherwise logs and returns false, and the
    // daemon keeps running.
    virtual bool reboot();

private:
    ICommandRunner* m_runner;
};
