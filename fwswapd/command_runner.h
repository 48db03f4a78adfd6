#pragma once

// Runs one of the daemon's fixed platform commands ("systemctl reboot", "rauc status
// mark-good booted"). Commands are string literals of the program, split at spaces and
// started without a shell, so nothing from outside can change what runs.
class ICommandRunner {
public:
    virtual ~ICommandRunner() = default;
    // The command's exit status; -1 (errno set) when it could not be started or did not exit.
    virtual int run(const char* command) = 0;
};

class SpawnCommandRunner : public ICommandRunner {
public:
    int run(const char* command) override;
};

// The runner for the daemon's platform commands unless one was installed; a null argument
// keeps the current one.
ICommandRunner& commandRunner(ICommandRunner* replacement = nullptr);
