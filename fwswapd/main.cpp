/*
 * Entry point that hands its arguments to fwswapdMain and returns its exit status.
 */
#include "fwswapd/fwswapd_daemon.h"

int main(int argc, char** argv)
{
    return fwswapdMain(argc, argv);
}
