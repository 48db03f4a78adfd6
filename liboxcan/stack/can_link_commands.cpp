#include "liboxcan/stack/can_link_commands.h"

#include <cstdlib>

int ShellLinkCommands::run(const char* command)
{
    return std::system(command);
}
