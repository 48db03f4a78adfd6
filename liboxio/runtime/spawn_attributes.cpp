/*
 * Builds posix_spawn attributes that give each child an empty signal mask, with SIGTERM and SIGINT
 * reset to their default action. runShellCommand uses these attributes and waits for the command
 * to finish.
 */
#include "liboxio/runtime/spawn_attributes.h"

#include <cerrno>
#include <csignal>
#include <sys/wait.h>

extern char** environ;

namespace oxio {

SpawnAttributes::SpawnAttributes()
{
    if (posix_spawnattr_init(&m_attributes) != 0) {
        return;
    }
    sigset_t none;
    sigemptyset(&none);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    // If any setter fails, the attributes are destroyed and get() returns null, so the child falls
    // back to the inherited mask.
    m_valid = posix_spawnattr_setsigmask(&m_attributes, &none) == 0 &&
        posix_spawnattr_setsigdefault(&m_attributes, &stop) == 0 &&
        posix_spawnattr_setflags(&m_attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
    if (!m_valid) {
        posix_spawnattr_destroy(&m_attributes);
    }
}

SpawnAttributes::~SpawnAttributes()
{
    if (m_valid) {
        posix_spawnattr_destroy(&m_attributes);
    }
}

int runShellCommand(const char* command)
{
    if (command == nullptr) {
        return -1;
    }
    const char* argv[] = {"sh", "-c", command, nullptr};
    SpawnAttributes attributes;
    pid_t pid = 0;
    if (posix_spawn(&pid, "/bin/sh", nullptr, attributes.get(), const_cast<char* const*>(argv), environ) != 0) {
        return -1;
    }
    int status = 0;
    // waitpid is retried on EINTR. Any other failure returns -1, even though the child was
    // started.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return status;
}

} // namespace oxio
