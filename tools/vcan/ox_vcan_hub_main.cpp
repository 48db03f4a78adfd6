// ox-vcan-hub <socket-path>: a virtual CAN bus for machines without SocketCAN. Nodes and
// CAN daemons (OX_VCAN_SOCKET=<socket-path>) connect to the socket; frames travel between
// all of them.
#include "tools/vcan/vcan_hub.h"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    if (argc != 2 || strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0) {
        fprintf(stderr, "usage: %s <socket-path>\n", argv[0]);
        return argc == 2 ? 0 : 2;
    }
    VcanHub hub;
    if (!hub.open(argv[1])) {
        return 1;
    }
    return hub.run() == 0 ? 0 : 1;
}
