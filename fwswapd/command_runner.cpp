/*
 * Runs a command line as a child process without a shell and waits for it, returning its exit
 * status or -1 with errno set. commandRunner holds the process-wide runner, which callers may
 * replace.
 */
#include "fwswapd/command_runner.h"

#include "liboxio/runtime/spawn_attributes.h"

#include <cerrno>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

extern char** environ;

int SpawnCommandRunner::run(const char* command)
{
    std::vector<std::string> words;
    // Splitting on whitespace does no quoting: "a 'b c'" gives three words. A null command becomes
    // empty and fails with EINVAL.
    std::istringstream split(command != nullptr ? command : "");
    for (std::string word; split >> word;) {
        words.push_back(word);
    }
    if (words.empty()) {
        errno = EINVAL;
        return -1;
    }
    std::vector<char*> argv;
    for (auto& word : words) {
        // argv points into `words`, so `words` must stay alive until the spawn has taken its
        // arguments.
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    pid_t pid = -1;
    // The command must not inherit the daemon's blocked stop signals.
    oxio::SpawnAttributes attributes;
    const int rc = posix_spawnp(&pid, argv[0], nullptr, attributes.get(), argv.data(), environ);
    if (rc != 0) {
        // posix_spawnp returns its error number instead of setting errno, so the number is copied
        // into errno.
        errno = rc;
        return -1;
    }
    int status = 0;
    // Retries only when a signal interrupts the wait. Other errors return -1 with errno as waitpid
    // left it.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    // A child ended by a signal has no exit status; it is reported as ECHILD.
    if (!WIFEXITED(status)) {
        errno = ECHILD;
        return -1;
    }
    return WEXITSTATUS(status);
}

ICommandRunner& commandRunner(ICommandRunner* replacement)
{
    static SpawnCommandRunner defaultRunner;
    // The pointer is not owned. Once replaced, it stays current for every later caller until
    // another replacement is passed.
    static ICommandRunner* current = &defaultRunner;
    if (replacement != nullptr) {
        current = replacement;
    }
    return *current;
}
