// Process data through the service: a short analog group frame into four configured inputs
// (dispatch included) and an output value set until its frame is handed to the driver.
#include "liboxcan/stack/can_interface.h"
#include "liboxcan/stack/pdo_io.h"
#include "liboxio/runtime/log.h"

#include <benchmark/benchmark.h>

namespace {

// Own node number written into the settings of the interface under test; SOURCE is the remote node
// whose frames are received and whose node info each Rig prepares.
constexpr unsigned int OWN = 55;
constexpr unsigned int SOURCE = 5;

// Counts what the interface publishes: inputs grows only for calls that carry a value, outputs for
// every call, with or without a value.
class CountingCallback : public ICanInterfaceCallback {
public:
    uint64_t inputs = 0;
    uint64_t outputs = 0;
    void publishInputValue(const CanInputId&, const IoValue* value) override
    {
        // A publish with a null value is not counted, so the equality check in the receive
        // benchmark fails if any input is published without a value.
        inputs += value != nullptr ? 1 : 0;
    }
    void publishOutputValue(const CanOutputId&, const IoValue*) override { ++outputs; }
};

// Replaces the driver with counters: each frame handed to sendCanMsg only increments sent and
// returns 16, and baud rate changes return 0, so no hardware is touched.
class CountingCanInterface : public CanInterface {
public:
    using CanInterface::CanInterface;
    uint64_t sent = 0;
    int sendCanMsg(can_msg*) override
    {
        ++sent;
        return 16;
    }
    int driver_setCanBaudRate(CanBusRate) override { return 0; }
};

// Members are initialised in declaration order, so callback exists before can is built from it;
// pdo is filled in the constructor body once the settings are in place.
struct Rig {
    std::shared_ptr<CountingCallback> callback = std::make_shared<CountingCallback>();
    CountingCanInterface can{callback};
    std::shared_ptr<Pdo_IO> pdo;

    explicit Rig(bool longFormatSource)
    {
        // Logging is switched off so log writes do not add to the measured cost.
        oxio::Log::setLogNone();
        can.setCanSettings(CanSettings(oxio::DeviceCode::RVK, "RVK", OWN, CAN_BUS_RATE_50K));
        // The returned shared pointer is kept in the rig, so the service stays alive as long as
        // the rig.
        pdo = Pdo_IO::install(can);
        // The node table entry for SOURCE is edited in place through the returned pointer, making
        // the source look operational to the service.
        CanNodeInfo* info = can.getCanNodeInfo(SOURCE);
        info->state = DEVICE_CAN_STATE_OPERATIONAL;
        info->remainingTime = 22;
        info->deviceId = 140;
        info->subGeneration = 1;
        // With longFormatSource set, the source advertises the long analog feature, which
        // analogOutputPath uses to select the long frame.
        info->features = longFormatSource ? CAN_FEATURE_LONG_ANALOG : 0;
    }
};

// Every frame carries new values, so each one publishes four inputs.
void BM_ReceiveShortGroupFourInputs(benchmark::State& state)
{
    Rig rig(false);
    // Configures analog inputs 1 to 4 from SOURCE; k = 0 to 3 gives network outputs 17 to 20.
    for (uint16_t k = 0; k < 4; ++k) {
        InputPdoSetting<int> setting(k + 1);
        setting.nodeNr = SOURCE;
        setting.nwOutput = 17 + k;
        // Unit fixed to Celsius instead of taken automatically.
        setting.autoUnit = false;
        setting.unit = UNIT_CELSIUS;
        rig.pdo->setAnalogInputSettings(static_cast<unsigned char>(k + 1), setting);
    }
    int16_t base = 0;
    for (auto _ : state) {
        // base changes on each pass, so all four values differ from the last frame: base 1 gives
        // {1, 2, -1, 2}, base 2 gives {2, 3, -2, 4}.
        ++base;
        can_msg frame = pdo::buildShortGroup(SOURCE, 4,
            {base, static_cast<int16_t>(base + 1), static_cast<int16_t>(-base), static_cast<int16_t>(base * 2)});
        frame.setController(1);
        // Runs the whole receive path, dispatch into the PDO service included.
        rig.can.driver_handleRecvCanMsg(frame);
    }
    // Four inputs must publish per frame; 1000 iterations must leave inputs at 4000.
    if (rig.callback->inputs != 4 * static_cast<uint64_t>(state.iterations())) {
        state.SkipWithError("not every value was published");
    }
    state.SetItemsProcessed(state.iterations());
    // kIsRate divides the iteration count by elapsed time, giving frames per second.
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReceiveShortGroupFourInputs);

// The same frame again: the inputs only reload their time-outs.
void BM_ReceiveShortGroupFourInputsUnchanged(benchmark::State& state)
{
    Rig rig(false);
    for (uint16_t k = 0; k < 4; ++k) {
        InputPdoSetting<int> setting(k + 1);
        setting.nodeNr = SOURCE;
        setting.nwOutput = 17 + k;
        rig.pdo->setAnalogInputSettings(static_cast<unsigned char>(k + 1), setting);
    }
    // Built once outside the loop, so from the second iteration on the values repeat.
    can_msg frame = pdo::buildShortGroup(SOURCE, 4, {215, 0, -50, 1000});
    for (auto _ : state) {
        rig.can.driver_handleRecvCanMsg(frame);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReceiveShortGroupFourInputsUnchanged);

// An analog output value that is due at once (no blocking time), sent as short group frame
// or, with a long-format node on the bus, as long frame.
void analogOutputPath(benchmark::State& state, bool longFormat)
{
    Rig rig(longFormat);
    // With no blocking time and a change condition of 0.5, the alternating values 20.0 and 21.0
    // differ by 1.0, so each set is expected to produce one send.
    OutputPdoSetting<double> setting(1);
    setting.blockingTime = 0;
    setting.transmissionChangeCond = 0.5;
    rig.pdo->setAnalogOutputSettings(1, setting);
    const IoValue values[2] = {IoValue(20.0, UNIT_CELSIUS), IoValue(21.0, UNIT_CELSIUS)};
    unsigned int i = 0;
    for (auto _ : state) {
        // ++i & 1 alternates the index: i = 1 picks 21.0, i = 2 picks 20.0, and so on.
        rig.pdo->setAnalogOutputData(1, &values[++i & 1]);
    }
    // Each set must have reached sendCanMsg exactly once.
    if (rig.can.sent != static_cast<uint64_t>(state.iterations())) {
        state.SkipWithError("not every value was sent");
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(rig.can.sent), benchmark::Counter::kIsRate);
}
void BM_AnalogOutputShortGroup(benchmark::State& state)
{
    analogOutputPath(state, false);
}
void BM_AnalogOutputLong(benchmark::State& state)
{
    analogOutputPath(state, true);
}
BENCHMARK(BM_AnalogOutputShortGroup);
BENCHMARK(BM_AnalogOutputLong);

void BM_DigitalOutput(benchmark::State& state)
{
    Rig rig(false);
    OutputPdoSetting<bool> setting(1);
    setting.blockingTime = 0;
    rig.pdo->setDigitalOutputSettings(1, setting);
    // Alternating 0.0 and 1.0 makes each set a change of the digital value.
    const IoValue values[2] = {IoValue(0.0, UNIT_DIGITAL_43), IoValue(1.0, UNIT_DIGITAL_43)};
    unsigned int i = 0;
    for (auto _ : state) {
        rig.pdo->setDigitalOutputData(1, &values[++i & 1]);
    }
    if (rig.can.sent != static_cast<uint64_t>(state.iterations())) {
        state.SkipWithError("not every value was sent");
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(rig.can.sent), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DigitalOutput);

} // namespace
