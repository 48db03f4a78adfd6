/*
 * Scans argv from index 1 for the help and pyr flags, in long or short form, ignores every other
 * argument and returns the flags set. usage returns the help text.
 */
#include "cfghubd/cfghubd_options.h"

#include <cstring>

CfghubdOptions CfghubdOptions::parse(int argc, const char* const* argv)
{
    CfghubdOptions options;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
            options.help = true;
        } else if (std::strcmp(arg, "--pyr") == 0 || std::strcmp(arg, "-p") == 0) {
            options.pyr = true;
        }
    }
    return options;
}

std::string CfghubdOptions::usage()
{
    return std::string("Usage: program [OPTIONS]\n") + "Options:\n" + "  --help \t\t Display this help message\n" +
        "  --" + "pyr" + "\t instructs the daemon to operate as a Pyrovant\n";
}
