#pragma once

#include <string>

// The command line of cfghubd. Unknown options are ignored.
struct CfghubdOptions {
    bool help = false;
    bool pyr = false;

    static CfghubdOptions parse(int argc, const char* const* argv);
    static std::string usage();
};
