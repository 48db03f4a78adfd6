#pragma once

#include "support/time_scale.h"
#include "tools/ctrlsim/sim_sdo_client.h"

#include <chrono>

namespace oxtest {

// A simulated SDO client that talks to the gateway in real time waits as much longer for
// its answers as the test's other real-time waits (OX_TEST_TIME_SCALE): under emulation
// the gateway answers several times slower than on the device.
inline void allowForSlowGateway(SimSdoClient& client)
{
    auto stretched = [](unsigned int ms) {
        return static_cast<unsigned int>(scaled(std::chrono::milliseconds(ms)).count());
    };
    client.setAnswerTimeoutsMs(stretched(SimSdoClient::RESPONSE_TIMEOUT_MS), stretched(SimSdoClient::HANDSHAKE_TIMEOUT_MS));
}

} // namespace oxtest
