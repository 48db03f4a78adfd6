#pragma once

// Runs a block client transfer against a block server transfer with driven millisecond
// ticks, as their channels would: every frame sent goes to the peer at once (unless the
// test drops it), then both transfers get one tick.

#include "support/sdo_test_support.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace oxtest {

// Bytes 0, 1, 2, ... with a twist, so that shifted data does not compare equal.
inline std::vector<uint8_t> blockTestData(size_t size)
{
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < size; ++i) {
        data[i] = static_cast<uint8_t>((i * 7 + i / 251) & 0xFF);
    }
    return data;
}

struct BlockTransferPump {
    // Called with every frame and its number in its direction (from 0); true drops it.
    using DropFunction = std::function<bool(const can_msg& msg, unsigned long index)>;

    RecordingAccess clientSide;
    RecordingAccess serverSide;
    DropFunction dropToServer;
    DropFunction dropToClient;
    SdoTransferState serverState = SDO_IN_PROGRESS;
    unsigned long ticks = 0;
    unsigned long toServer = 0;
    unsigned long toClient = 0;
    unsigned long dropped = 0;

    // Returns the client's final state, or SDO_IN_PROGRESS when `maxTicks` ran out.
    SdoTransferState run(SdoClient& client, SdoServer& server, unsigned long maxTicks = 10'000'000)
    {
        SdoTransferState clientState = client.sendInitialMessage();
        while (true) {
            bool moved = true;
            while (moved) {
                moved = deliver(clientSide.sent, server, serverState, dropToServer, toServer);
                moved = deliver(serverSide.sent, client, clientState, dropToClient, toClient) || moved;
            }
            if (clientState != SDO_IN_PROGRESS || ticks >= maxTicks) {
                // The client's last frame (an end response, an abort) still reaches the server.
                deliver(clientSide.sent, server, serverState, dropToServer, toServer);
                return clientState;
            }
            ++ticks;
            clientState = client.timeTick();
            if (serverState == SDO_IN_PROGRESS) {
                serverState = server.timeTick();
            }
        }
    }

private:
    bool deliver(std::vector<can_msg>& queue, SdoTransfer& to, SdoTransferState& state, const DropFunction& drop,
        unsigned long& counter)
    {
        if (queue.empty()) {
            return false;
        }
        std::vector<can_msg> frames;
        frames.swap(queue);
        for (can_msg& msg : frames) {
            unsigned long index = counter++;
            if (drop && drop(msg, index)) {
                ++dropped;
                continue;
            }
            if (state == SDO_IN_PROGRESS) {
                state = to.recvMessage(&msg);
            }
        }
        return true;
    }
};

} // namespace oxtest
