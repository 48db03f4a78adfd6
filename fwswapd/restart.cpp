/*
 * Reboots the device by running "systemctl reboot" through the runner given at construction, or
 * through the process-wide one when that is null. On failure it logs the status and the errno
 * text.
 */
#include "fwswapd/restart.h"

#include "fwswapd/command_runner.h"
#include "liboxio/runtime/log.h"

#include <cerrno>
#include <cstring>

bool IRestart::reboot()
{
    ICommandRunner& runner = m_runner != nullptr ? *m_runner : commandRunner();
    // errno is cleared first, so a non-zero exit status, which sets no errno, does not log a stale
    // error.
    errno = 0;
    const int status = runner.run("systemctl reboot");
    if (status == 0) {
        return true;
    }
    const int error = errno;
    oxio::Log::printOxSystemLog(3, "fwswapd failed to perform a reboot, return code: %i, Error: %s\n", status,
        std::strerror(error));
    return false;
}
