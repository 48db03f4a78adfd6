// Random process-data traffic into the process-data service: PDO and MPDO frames from random
// nodes (also of wrong length and unknown kinds), random ticks, randomly configured input
// and output channels, node tables, represented-node values and send failures. A frame
// shorter than 8 bytes must never produce a report: the service reads nothing beyond a
// frame's length.

#include "liboxcan/stack/can_interface.h"
#include "liboxcan/stack/pdo_io.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace {

// Aborts on any report whose node number lies outside 1–64, or whose value variant is valueless by
// exception. A null value is allowed and is not inspected.
class CountingCallback : public ICanInterfaceCallback {
public:
    // Compared before and after each received frame in `LLVMFuzzerTestOneInput`.
    uint64_t inputReports = 0;
    // Counted as the output reports arrive; the run itself never reads this count.
    uint64_t outputReports = 0;
    void publishInputValue(const CanInputId& id, const IoValue* value) override
    {
        if (id.numb < 1 || id.numb > 64 || (value != nullptr && value->value.valueless_by_exception())) {
            abort();
        }
        ++inputReports;
    }
    void publishOutputValue(const CanOutputId& id, const IoValue*) override
    {
        if (id.numb < 1 || id.numb > 64) {
            abort();
        }
        ++outputReports;
    }
};

// Nothing reaches a bus. Every frame the service sends passes through `sendCanMsg`, which aborts
// on a length above 8.
class FuzzCanInterface : public CanInterface {
public:
    using CanInterface::CanInterface;
    // The value every send returns. The default case switches it between 16 and -1, so later sends
    // see one outcome or the other.
    int sendResult = 16;
    uint64_t sent = 0;
    int sendCanMsg(can_msg* msg) override
    {
        if (msg->frame > 8) {
            abort();
        }
        ++sent;
        return sendResult;
    }
    // Baud-rate changes are accepted and ignored.
    int driver_setCanBaudRate(CanBusRate) override { return 0; }
};

// Eleven bases, chosen by indices 0–10 below. A node number 0–63 is ORed into the low six bits.
const uint32_t FUNCTION_CODES[] = {0x180, 0x1C0, 0x200, 0x240, 0x280, 0x2C0, 0x300, 0x340, 0x380, 0x3C0, 0x480};

// One of four value shapes, each with fuzzed contents. Units run 0–90 as raw `UnityIDs` numbers.
IoValue randomValue(FuzzedDataProvider& in)
{
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
        return IoValue(RasValue(in.ConsumeFloatingPoint<double>(), in.ConsumeIntegral<uint8_t>()));
    case 1:
        return IoValue(JalousieValue(in.ConsumeIntegral<uint8_t>(), in.ConsumeIntegral<uint8_t>()));
    case 2:
        return IoValue(in.ConsumeFloatingPoint<double>(), static_cast<UnityIDs>(in.ConsumeIntegralInRange<uint32_t>(0, 90)));
    default:
        // Whole tenths. For example, 12345 becomes 1234.5, and the range spans −4000.0 to 4000.0.
        return IoValue(in.ConsumeIntegralInRange<int>(-40000, 40000) / 10.0,
            static_cast<UnityIDs>(in.ConsumeIntegralInRange<uint32_t>(0, 90)));
    }
}

// Builds an input channel's settings for the given channel with node, remote output, timeout, unit
// and timeout behaviour all drawn from the input.
template <typename T>
InputPdoSetting<T> randomInput(FuzzedDataProvider& in, uint16_t channel)
{
    InputPdoSetting<T> setting(channel);
    setting.nodeNr = in.ConsumeIntegralInRange<uint16_t>(0, 64);
    setting.nwOutput = in.ConsumeIntegralInRange<uint16_t>(0, 70);
    setting.timeout = in.ConsumeIntegralInRange<uint32_t>(0, 30);
    setting.autoUnit = in.ConsumeBool();
    setting.unit = static_cast<UnityIDs>(in.ConsumeIntegralInRange<uint32_t>(0, 90));
    setting.sendValueAtTimeout = in.ConsumeBool();
    setting.modeAtTimeout = in.ConsumeBool();
    // The type of `valueAtTimeout` follows `T`: `bool` for digital channels, a double for analog
    // ones.
    if constexpr (std::is_same_v<T, bool>) {
        setting.valueAtTimeout = in.ConsumeBool();
    } else {
        setting.valueAtTimeout = in.ConsumeFloatingPoint<double>();
    }
    return setting;
}

// Output settings vary only blocking time, interval and the change condition. The condition is
// typed like `valueAtTimeout` in `randomInput`.
template <typename T>
OutputPdoSetting<T> randomOutput(FuzzedDataProvider& in, uint16_t channel)
{
    OutputPdoSetting<T> setting(channel);
    setting.blockingTime = in.ConsumeIntegralInRange<uint16_t>(0, 20);
    setting.interval = in.ConsumeIntegralInRange<uint16_t>(0, 40);
    if constexpr (std::is_same_v<T, bool>) {
        setting.transmissionChangeCond = in.ConsumeBool();
    } else {
        setting.transmissionChangeCond = in.ConsumeFloatingPoint<double>();
    }
    return setting;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider in(data, size);
    auto callback = std::make_shared<CountingCallback>();
    FuzzCanInterface can(callback);
    // The own node number is drawn from 1–63, so own-node and foreign-node frames both come up.
    can.setCanSettings(CanSettings(oxio::DeviceCode::RVK, "RVK", in.ConsumeIntegralInRange<unsigned>(1, 63),
        CAN_BUS_RATE_50K));
    // `Pdo_IO` is installed on this interface, so frames and ticks handed to `can` reach it.
    std::shared_ptr<Pdo_IO> pdo = Pdo_IO::install(can);
    can.setLoggingLvl(in.ConsumeIntegralInRange<uint16_t>(0, 3), oxcan::ID_MAPPING_ALL);

    while (in.remaining_bytes() > 0) {
        switch (in.ConsumeIntegralInRange<int>(0, 11)) {
        case 0:
        case 1:
        case 2: { // a process-data frame
            // The masked arbitrary code keeps only bits 6–10, leaving the low six bits for the
            // node number. For example, 0xFFFFFFFF gives 0x7C0, and node 5 makes 0x7C5.
            uint32_t function = in.ConsumeBool() ? FUNCTION_CODES[in.ConsumeIntegralInRange<size_t>(0, 10)]
                                                 : (in.ConsumeIntegral<uint32_t>() & 0x7C0);
            // The frame is full length half the time. Otherwise any length from 0 to 8 is chosen,
            // which feeds the short-frame check below.
            can_msg msg(in.ConsumeBool() ? 8 : in.ConsumeIntegralInRange<uint8_t>(0, 8),
                function | in.ConsumeIntegralInRange<uint32_t>(0, 63), in.ConsumeIntegral<uint32_t>(),
                in.ConsumeIntegral<uint32_t>());
            const uint64_t before = callback->inputReports;
            can.driver_handleRecvCanMsg(msg);
            // A frame shorter than 8 bytes that still raised `inputReports` aborts the run.
            if (msg.frame < 8 && callback->inputReports != before) {
                abort(); // something was read beyond the frame's length
            }
            break;
        }
        case 3: { // an MPDO request, well formed
            // Node numbers 0–63 include 0 and this interface's own node.
            can_msg request = pdo::buildMpdoRequest(in.ConsumeIntegralInRange<unsigned>(0, 63));
            can.driver_handleRecvCanMsg(request);
            break;
        }
        case 4: {
            // Channels run 0–66, and `randomInput` receives the same number as the setter.
            auto channel = in.ConsumeIntegralInRange<uint16_t>(0, 66);
            if (in.ConsumeBool()) {
                pdo->setAnalogInputSettings(static_cast<unsigned char>(channel), randomInput<int>(in, channel));
            } else {
                pdo->setDigitalInputSettings(static_cast<unsigned char>(channel), randomInput<bool>(in, channel));
            }
            break;
        }
        case 5: {
            auto channel = in.ConsumeIntegralInRange<uint16_t>(0, 66);
            if (in.ConsumeBool()) {
                pdo->setAnalogOutputSettings(static_cast<unsigned char>(channel), randomOutput<double>(in, channel));
            } else {
                pdo->setDigitalOutputSettings(static_cast<unsigned char>(channel), randomOutput<bool>(in, channel));
            }
            break;
        }
        case 6: {
            // Channels 0–66 again, so the setters also see channel numbers beyond 64.
            auto channel = static_cast<unsigned char>(in.ConsumeIntegralInRange<unsigned>(0, 66));
            IoValue value = randomValue(in);
            // Half the time a null value is set instead of a fuzzed one.
            const IoValue* given = in.ConsumeBool() ? &value : nullptr;
            if (in.ConsumeBool()) {
                pdo->setAnalogOutputData(channel, given);
            } else {
                pdo->setDigitalOutputData(channel, given);
            }
            break;
        }
        case 7: {
            // Seconds and milliseconds are ticked in separate cases, so their relative order
            // varies from run to run.
            for (unsigned int n = in.ConsumeIntegralInRange<unsigned>(1, 30); n > 0; --n) {
                can.driver_handleSecTimer();
            }
            break;
        }
        case 8: {
            for (unsigned int n = in.ConsumeIntegralInRange<unsigned>(1, 60); n > 0; --n) {
                can.driver_handleMsTimer();
            }
            break;
        }
        case 9: { // a node appears, changes or goes
            // `getCanNodeInfo` may return null for a node number, hence the check.
            CanNodeInfo* info = can.getCanNodeInfo(in.ConsumeIntegralInRange<unsigned char>(0, 63));
            if (info != nullptr) {
                info->state = in.ConsumeBool() ? DEVICE_CAN_STATE_OPERATIONAL : DEVICE_CAN_STATE_UNKNOWN;
                info->remainingTime = in.ConsumeIntegralInRange<uint16_t>(0, 30);
                info->deviceId = in.ConsumeIntegral<uint8_t>();
                info->subGeneration = in.ConsumeIntegralInRange<uint8_t>(0, 2);
                info->features = in.ConsumeIntegral<uint8_t>();
            }
            break;
        }
        case 10: { // represented nodes
            // A set: equal entries collapse into one, so fewer than the drawn count may be sent.
            std::set<oxio::CoeIoValue> values;
            for (unsigned int n = in.ConsumeIntegralInRange<unsigned>(0, 6); n > 0; --n) {
                values.insert(oxio::CoeIoValue(in.ConsumeIntegralInRange<uint16_t>(0, 64),
                    in.ConsumeIntegralInRange<uint16_t>(0, 66), in.ConsumeBool(), randomValue(in), 0));
            }
            // Either the first entry alone or the whole set. An empty set always takes the second
            // path.
            if (in.ConsumeBool() && !values.empty()) {
                pdo->coeSetOutputValue(*values.begin());
            } else {
                pdo->coeSendOutputValues(values);
            }
            break;
        }
        default: {
            // The send outcome is changed before the reset, so sends caused by later operations
            // see the new value.
            can.sendResult = in.ConsumeBool() ? 16 : -1;
            auto channel = static_cast<unsigned char>(in.ConsumeIntegralInRange<unsigned>(0, 66));
            switch (in.ConsumeIntegralInRange<int>(0, 3)) {
            case 0:
                pdo->resetAnalogInputSettings(channel);
                break;
            case 1:
                pdo->resetDigitalInputSettings(channel);
                break;
            case 2:
                // A missing output for the channel is skipped.
                if (auto* output = pdo->get_analogOutput(channel)) {
                    output->reset();
                }
                break;
            default:
                if (auto* output = pdo->get_digitalOutput(channel)) {
                    output->resetRuntimeInfo();
                }
                break;
            }
            break;
        }
        }
    }
    // Services are removed from the interface explicitly before it and `pdo` go out of scope.
    can.delServices();
    return 0;
}
