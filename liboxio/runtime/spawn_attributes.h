#pragma once

#include <spawn.h>

namespace oxio {

// posix_spawn attributes for the programs a daemon starts: no signal blocked, SIGTERM and
// SIGINT at their default action. A daemon blocks its stop signals in every thread (they
// reach it through its loop, signal_source.h), and a child would otherwise inherit that
// mask and could not be stopped by the service manager.
class SpawnAttributes {
public:
    SpawnAttributes();
    ~SpawnAttributes();
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;

    // Null when the attributes could not be made: the child then gets the defaults.
    const posix_spawnattr_t* get() const { return m_valid ? &m_attributes : nullptr; }

private:
    posix_spawnattr_t m_attributes;
    bool m_valid = false;
};

// "/bin/sh -c command" with the attributes above; the wait status as system(3) gives it,
// -1 when the shell could not be started.
int runShellCommand(const char* command);

} // namespace oxio
