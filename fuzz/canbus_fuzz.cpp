// Random bus traffic into the whole CAN service: frames of every function code the stack
// dispatches (heartbeat, time, SDO requests and responses, connections, PDO and MPDO) and
// random identifiers, from random nodes and of any length, interleaved with millisecond and
// second ticks (so that every timer of the stack fires), node events, send failures and now
// and then an MQTT message on one of the subscribed topics (a log read-out request, a CoE
// value, an output's source...), which sets the services that answer on the bus going.
// Channels are configured from a configuration file, so process data reaches them.

#include "fuzz/support/can_service_rig.h"
#include "fuzz/support/fuzz_clock.h"
#include "fuzz/support/fuzz_env.h"
#include "liboxcan/stack/can_heartbeat.h"
#include "liboxcan/stack/can_time.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <memory>

namespace {

constexpr unsigned char OWN = 32;

oxfuzz::FuzzClock* g_clock = nullptr;

// Inputs of nodes 1 to 3 and outputs fed from topics, in the form the binding reads.
const char* const CONFIGURATION = R"({"version_major":1,"version_minor":0,"configuration":{
"can/config/get/interface":{"bus_rate":250,"can_node":32,"can_title":"Gateway"},
"can/config/get/input/analog/1":{"numb":1,"node_nr":1,"nw_output":1,"timeout":1,"unit":1},
"can/config/get/input/analog/2":{"numb":2,"node_nr":2,"nw_output":5,"timeout":2,"auto_unit":false,"unit":0},
"can/config/get/input/analog/3":{"numb":3,"node_nr":3,"nw_output":17,"timeout":1,"send_value_at_timeout":true},
"can/config/get/input/digital/1":{"numb":1,"node_nr":1,"nw_output":1,"timeout":1},
"can/config/get/input/digital/2":{"numb":2,"node_nr":2,"nw_output":3,"timeout":3},
"can/config/get/output/analog/1":{"numb":1,"source":"src/analog/1","interval":1,"blocking_time":1},
"can/config/get/output/analog/2":{"numb":2,"source":"src/analog/2","transmission_change_cond":"true"},
"can/config/get/output/digital/1":{"numb":1,"source":"src/digital/1","interval":1},
"can/config/get/output/digital/33":{"numb":33,"source":"src/digital/33"}}})";

// Payloads that do something on the topics the service subscribes.
const char* const PAYLOADS[] = {
    R"({"value":21.5,"unit":1})",
    R"({"value":true,"unit":43})",
    R"({"value":1,"unit":43})",
    R"({"can_node":1,"max_size":20})",
    R"([{"can_node":1,"max_size":20},{"can_node":2,"max_size":0}])",
    R"({"valid":true})",
    R"([{"can_node":5,"numb":3,"analog":true,"value":{"value":12.5,"unit":1}}])",
    R"({"can_node":5,"numb":3,"analog":false,"value":{"value":1,"unit":43}})",
    R"({"config-loadable":true})",
    R"({"status":0})",
    "",
};

uint32_t pickIdentifier(FuzzedDataProvider& in)
{
    const uint8_t nodeByte = in.ConsumeIntegral<uint8_t>();
    // The configured input nodes, some others, and the own node.
    const uint32_t node = (nodeByte & 0xC0) == 0 ? 1 + nodeByte % 3 : (nodeByte & 0x80) != 0 ? OWN : nodeByte & 0x3F;
    switch (in.ConsumeIntegralInRange<int>(0, 9)) {
    case 0:
        return CanHeartbeat::FUNCTION_CODE + node;
    case 1:
        return CanTime::FUNCTION_CODE + (nodeByte & 1);
    case 2:
        return oxcan::FC_SDO_RESPONSE + node;
    case 3:
        return oxcan::FC_SDO_RESPONSE_ALT + node;
    case 4:
        return oxcan::FC_SDO_REQUEST + node;
    case 5:
        return oxcan::FC_MPDO + node;
    case 6:
    case 7:
        return oxcan::FC_PDO[in.ConsumeIntegralInRange<size_t>(0, oxcan::FC_PDO.size() - 1)] + node;
    case 8:
        return 0x600 + node;
    default:
        return in.ConsumeIntegral<uint16_t>() & 0x7FF;
    }
}

void runOne(FuzzedDataProvider& in)
{
    g_clock->restart();
    auto binding = std::make_shared<oxfuzz::RigBinding>();
    binding->configuration = CONFIGURATION;
    oxfuzz::CanServiceRig rig(binding);
    const auto code = static_cast<oxio::DeviceCode>(in.ConsumeBool() ? 164 : 165);
    if (!rig.start(code) || rig.getCanSettings().nodeNumber != OWN) {
        std::abort(); // the service must come up, with the file's settings, on a client that accepts everything
    }
    binding.reset(); // the rig holds the last reference, as the facade does

    while (in.remaining_bytes() > 0) {
        switch (in.ConsumeIntegralInRange<int>(0, 15)) {
        case 0:
        case 1:
        case 2:
        case 3:
        case 4:
        case 5:
        case 6: {
            const uint32_t id = pickIdentifier(in);
            // Mostly 8 bytes; now and then a short frame or a length no frame has.
            uint8_t length = in.ConsumeIntegral<uint8_t>();
            length = length < 160 ? 8 : length % 16;
            const uint32_t a = in.ConsumeIntegral<uint32_t>();
            const uint32_t b = in.ConsumeIntegral<uint32_t>();
            can_msg msg(length, id, a, b);
            msg.setController(1);
            rig.driver_handleRecvCanMsg(msg);
            break;
        }
        case 7:
        case 8: {
            const unsigned count = in.ConsumeIntegralInRange<unsigned>(1, 300);
            for (unsigned i = 0; i < count; ++i) {
                rig.driver_handleMsTimer();
            }
            break;
        }
        case 9: {
            const unsigned count = in.ConsumeIntegralInRange<unsigned>(1, 70);
            for (unsigned i = 0; i < count; ++i) {
                rig.driver_handleSecTimer();
            }
            break;
        }
        case 10: {
            // A heartbeat of a known kind of controller, operational, so that the node is
            // monitored and its features are asked for.
            const auto node = static_cast<unsigned char>(in.ConsumeIntegralInRange<int>(1, 62));
            const auto device = static_cast<oxio::DeviceCode>(in.ConsumeIntegral<uint8_t>());
            can_msg beat = CanHeartbeat::buildHeartbeatV2(node, DEVICE_CAN_STATE_OPERATIONAL, device,
                in.ConsumeIntegral<uint8_t>(), in.ConsumeIntegral<uint8_t>());
            rig.driver_handleRecvCanMsg(beat);
            break;
        }
        case 11: {
            switch (in.ConsumeIntegralInRange<int>(0, 5)) {
            case 5:
                g_clock->advance(in); // the binding's own time-outs and ticks
                break;
            case 0:
                rig.nodeBootUpEvent(in.ConsumeIntegralInRange<unsigned>(0, 70));
                break;
            case 1:
                rig.nodeTimeoutEvent(in.ConsumeIntegralInRange<unsigned>(0, 70));
                break;
            case 2:
                rig.systemTimeValidEvent(in.ConsumeBool());
                break;
            case 3:
                rig.sendFails = !rig.sendFails;
                break;
            default:
                rig.client->failPublish = !rig.client->failPublish;
                break;
            }
            break;
        }
        case 12:
        case 13: {
            const std::string topic = rig.client->pickTopic(in);
            std::string payload = in.ConsumeBool()
                ? std::string(PAYLOADS[in.ConsumeIntegralInRange<size_t>(0, std::size(PAYLOADS) - 1)])
                : in.ConsumeRandomLengthString(256);
            const bool withResponse = in.ConsumeBool();
            rig.client->deliver(topic, payload, withResponse ? "fuzz/response" : nullptr);
            break;
        }
        default: {
            // A client node asks for an SDO connection to this node, or lets it go.
            const auto client = static_cast<uint32_t>(in.ConsumeIntegralInRange<int>(1, 62));
            const uint32_t index = in.ConsumeBool() ? 0x1F01u : 0x1F00u;
            can_msg msg(8, oxcan::FC_MPDO + client, (0x80u + OWN) | (index << 8), OWN | (client << 8) | 0x12800000u);
            rig.driver_handleRecvCanMsg(msg);
            break;
        }
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    oxfuzz::quietEnvironment();
    g_clock = new oxfuzz::FuzzClock;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    oxfuzz::Digest::instance().run([data, size] {
        FuzzedDataProvider in(data, size);
        runOne(in);
    });
    return 0;
}
