#include "liboxcan/stack/can_link_commands.h"

#include "liboxio/runtime/spawn_attributes.h"

int ShellLinkCommands::run(const char* command)
{
    // Not system(3): its shell would inherit the daemon's blocked stop signals.
    return oxio::runShellCommand(command);
}
