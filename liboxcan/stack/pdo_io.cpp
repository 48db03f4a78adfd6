/*
 * Serves process data for one `CanInterface` through `CHANNELS` analog and digital inputs and
 * outputs. Received frames go from `handleRecvCanMsg`, through the parsers in `pdo_frames`, into
 * the receive and `setInput*` helpers, which update every input following that node's output. Own
 * outputs and the values of represented nodes (`m_coeValues`) leave through the `sendAnalog` and
 * `sendDigital` templates, which are parameterized on their value source. Every frame then passes
 * through `send()`, which builds, transmits and logs it. `time_lowResTick` drives the per-second
 * work: resends, unit frames, unit requests and retries. `time_highResTick` paces the replies to
 * information requests.
 */
#include "liboxcan/stack/pdo_io.h"

#include "liboxcan/stack/can_interface.h"
#include "liboxcan/stack/marshall_output.h"

#include <ios>

using oxio::CoeIoValue;

namespace {

// Only nodes 1-62 are accepted, although `NODE_MASK` admits 0-63.
constexpr unsigned int MAX_NODE = 62;

bool validNode(unsigned int node)
{
    return node >= 1 && node <= MAX_NODE;
}

bool validCoeValue(const CoeIoValue& value)
{
    // A value outside node 1-62 or output 1-64 is never stored, sent or retried.
    return validNode(value.canNode) && value.ioNumb >= 1 && value.ioNumb <= pdo::MAX_OUTPUT;
}

template <typename Channel>
Channel* channelAt(std::vector<Channel>& channels, unsigned char channel)
{
    // Channels are 1-based: channel 0 or any channel beyond the vector gives nullptr, and every
    // channel method then does nothing.
    return channel >= 1 && channel <= channels.size() ? &channels[channel - 1] : nullptr;
}

template <typename Channel, typename Setting>
void applySettings(std::vector<Channel>& channels, unsigned char channel, const Setting& setting)
{
    if (Channel* found = channelAt(channels, channel)) {
        found->setSettings(setting);
    }
}

// The short group frame of `group` (outputs 4 * group + 1 to 4 * group + 4): 0 where an
// output has no value.
template <OutputValues Outputs>
pdo::ShortGroup shortGroupOf(const Outputs& outputs, unsigned int group)
{
    pdo::ShortGroup frame{outputs.node(), group, {}};
    for (unsigned int k = 0; k < 4; ++k) {
        // The first argument is the analog flag, as `sendInformation` shows. Group 2 reads outputs
        // 9 to 12.
        if (const IoValue* value = outputs.value(true, 4 * group + k + 1)) {
            frame.values[k] = MarshallOutput::serializeToShort(*value);
        }
    }
    return frame;
}

} // namespace

Pdo_IO::Pdo_IO(CanInterface& canInterface) : CanService(canInterface)
{
    // All 4 * `CHANNELS` channels share this one callback. The vectors never grow after this loop,
    // so the pointers handed out by the getters stay valid.
    std::shared_ptr<ICanInterfaceCallback> callback = canInterface.ipc();
    m_analogInputs.reserve(CHANNELS);
    m_digitalInputs.reserve(CHANNELS);
    m_analogOutputs.reserve(CHANNELS);
    m_digitalOutputs.reserve(CHANNELS);
    for (uint16_t channel = 1; channel <= CHANNELS; ++channel) {
        m_analogInputs.emplace_back(channel, callback);
        m_digitalInputs.emplace_back(channel, callback);
        m_analogOutputs.emplace_back(channel, callback);
        m_digitalOutputs.emplace_back(channel, callback);
    }
}

std::shared_ptr<Pdo_IO> Pdo_IO::install(CanInterface& canInterface)
{
    // Once registered, the service can be found again through `of()`.
    auto service = std::make_shared<Pdo_IO>(canInterface);
    canInterface.setService(CanInterface::Service::PdoIo, service);
    return service;
}

std::shared_ptr<Pdo_IO> Pdo_IO::of(const CanInterface& canInterface)
{
    // Gives an empty pointer when no service is registered or when the registered one is not a
    // `Pdo_IO`.
    return std::dynamic_pointer_cast<Pdo_IO>(canInterface.service(CanInterface::Service::PdoIo));
}

// ---------------------------------------------------------------------------------------
// Channels

InputPdoIo<int>* Pdo_IO::get_analogInput(unsigned char channel)
{
    return channelAt(m_analogInputs, channel);
}

InputPdoIo<bool>* Pdo_IO::get_digitalInput(unsigned char channel)
{
    return channelAt(m_digitalInputs, channel);
}

OutputPdoIo<double>* Pdo_IO::get_analogOutput(unsigned char channel)
{
    return channelAt(m_analogOutputs, channel);
}

OutputPdoIo<bool>* Pdo_IO::get_digitalOutput(unsigned char channel)
{
    return channelAt(m_digitalOutputs, channel);
}

void Pdo_IO::setAnalogInputSettings(unsigned char channel, const InputPdoSetting<int>& setting)
{
    applySettings(m_analogInputs, channel, setting);
}

void Pdo_IO::setDigitalInputSettings(unsigned char channel, const InputPdoSetting<bool>& setting)
{
    applySettings(m_digitalInputs, channel, setting);
}

void Pdo_IO::setAnalogOutputSettings(unsigned char channel, const OutputPdoSetting<double>& setting)
{
    applySettings(m_analogOutputs, channel, setting);
}

void Pdo_IO::setDigitalOutputSettings(unsigned char channel, const OutputPdoSetting<bool>& setting)
{
    applySettings(m_digitalOutputs, channel, setting);
}

void Pdo_IO::resetAnalogInputSettings(unsigned char channel)
{
    if (auto* input = get_analogInput(channel)) {
        input->reset();
    }
}

void Pdo_IO::resetDigitalInputSettings(unsigned char channel)
{
    if (auto* input = get_digitalInput(channel)) {
        input->reset();
    }
}

// Output channels have no reset: these accept any channel and change nothing.
void Pdo_IO::resetAnalogOutputSettings(unsigned char /*channel*/) {}

void Pdo_IO::resetDigitalOutputSettings(unsigned char /*channel*/) {}

// ---------------------------------------------------------------------------------------
// Receiving

bool Pdo_IO::nodeHasLongFormat(unsigned int node)
{
    const CanNodeInfo* info = m_canInterface.getCanNodeInfo(static_cast<unsigned char>(node));
    // An unknown node counts as short-format. This choice decides which frames are accepted: long
    // values only from long-format nodes, and short analog frames only from the others.
    return info != nullptr && info->supports(CAN_FEATURE_LONG_ANALOG);
}

void Pdo_IO::handleRecvCanMsg(can_msg* msg)
{
    if (msg == nullptr) {
        return;
    }
    const unsigned int node = pdo::nodeOf(*msg);
    // Frames from node 0 or 63 are dropped before any parsing or logging.
    if (!validNode(node)) {
        return;
    }
    // The short-group bases have no case of their own and land in `default`, where
    // `parseShortGroup` checks them. A frame matching no parser is not logged.
    switch (pdo::functionOf(*msg)) {
    case pdo::FC_DIGITAL:
        if (auto frame = pdo::parseDigital(*msg)) {
            receiveDigital(*frame);
            logFrame(*msg, *frame);
        }
        break;
    case pdo::FC_UNIT_LONG:
        // The selector byte decides which parser matches, so at most one of the two succeeds.
        if (auto units = pdo::parseUnits(*msg)) {
            receiveUnits(*units);
            logFrame(*msg, *units);
        } else if (auto value = pdo::parseLong(*msg)) {
            // A long value from a short-format node is logged but not applied.
            if (nodeHasLongFormat(node)) {
                setInputAnalogValueLong(node, value->output, value->value, value->unit);
            }
            logFrame(*msg, *value);
        }
        break;
    case pdo::FC_MPDO:
        if (auto info = pdo::parseMpdoInfo(*msg)) {
            // Subindex 1-32 is an analog value, ignored for long-format nodes since their long
            // frames carry it. Subindex 33-96 is digital: 40 means digital output 8. Any other
            // subindex is only logged.
            if (info->subindex >= 1 && info->subindex <= pdo::MPDO_MAX_ANALOG_SUB) {
                if (!nodeHasLongFormat(node)) {
                    setInputAnalogValueShort(node, info->subindex, info->value, info->unit);
                }
            } else if (info->subindex > pdo::MPDO_MAX_ANALOG_SUB && info->subindex <= pdo::MPDO_MAX_DIGITAL_SUB) {
                setInputDigitalValue(node, info->subindex - pdo::MPDO_MAX_ANALOG_SUB, info->value != 0, info->unit);
            }
            logFrame(*msg, *info);
        } else if (auto request = pdo::parseMpdoRequest(*msg)) {
            // The node is the one addressed in the identifier, not the sender.
            receiveMpdoRequest(request->node);
            logFrame(*msg, *request);
        }
        break;
    default:
        if (auto group = pdo::parseShortGroup(*msg)) {
            if (!nodeHasLongFormat(node)) {
                receiveShortGroup(*group);
            }
            logFrame(*msg, *group);
        }
        break;
    }
}

void Pdo_IO::receiveShortGroup(const pdo::ShortGroup& group)
{
    const unsigned int first = 4 * group.group + 1;
    // `parseShortGroup` only yields groups 0-7 (first at most 29), so this check only matters for
    // other callers.
    if (!validNode(group.node) || first > pdo::MAX_SHORT_OUTPUT) {
        return;
    }
    // One walk over the inputs for the whole group (most frames concern few or none of
    // them); the values are then applied output by output, in the order of the frame.
    struct Follower {
        unsigned int index; // in the group
        InputPdoIo<int>* input;
    };
    // Each analog input is added at most once and there are `CHANNELS` of them, so `count` cannot
    // exceed the array.
    Follower followers[CHANNELS];
    size_t count = 0;
    for (auto& input : m_analogInputs) {
        if (input.nodeNr != group.node || !input.isActive()) {
            continue;
        }
        const unsigned int output = input.nwOutput;
        // The slot is `output - first`: in group 2 (first 9), output 11 takes `values[2]`.
        if (output >= first && output < first + 4 && output <= pdo::MAX_SHORT_OUTPUT) {
            followers[count++] = {output - first, &input};
        }
    }
    // The `count > 0` test ends at once when no input follows this group.
    for (unsigned int k = 0; k < 4 && count > 0; ++k) {
        for (size_t i = 0; i < count; ++i) {
            if (followers[i].index == k) {
                followers[i].input->setReceivedRawValue(AnalogPdoRaw::shortForm(group.values[k]));
            }
        }
    }
}

void Pdo_IO::receiveDigital(const pdo::DigitalFrame& frame)
{
    // Computed once per frame rather than once per input.
    const bool longFormat = nodeHasLongFormat(frame.node);
    for (auto& input : m_digitalInputs) {
        if (input.nodeNr != frame.node || !input.isActive()) {
            continue;
        }
        const unsigned int output = input.nwOutput;
        // Outputs 33-64 are taken only from long-format nodes, the same rule `forDigitalInputs`
        // applies.
        if (output <= pdo::MAX_SHORT_OUTPUT || (longFormat && output <= pdo::MAX_OUTPUT)) {
            input.setReceivedRawValue(frame.output(output));
        }
    }
}

void Pdo_IO::receiveUnits(const pdo::UnitFrame& frame)
{
    // Groups of 17 and above are ignored, because `parseUnits` does not range-check the group.
    if (frame.group >= pdo::UNIT_GROUPS) {
        return;
    }
    const unsigned int first = pdo::unitGroupFirstOutput(frame.group);
    const unsigned int last = pdo::unitGroupLastOutput(frame.group);
    for (unsigned int number = first; number <= last; ++number) {
        // Because `last` is clamped, group 5 reads only `units[0]` and `units[1]`.
        const uint8_t unit = frame.units[number - first];
        if (frame.group < pdo::FIRST_DIGITAL_UNIT_GROUP) {
            // Analog units are later dropped for long-format nodes, and digital units above 32 are
            // dropped unless the node is long-format.
            setInputAnalogUnitShort(frame.node, number, unit);
        } else {
            setInputDigitalUnit(frame.node, number, unit);
        }
    }
}

void Pdo_IO::receiveMpdoRequest(unsigned int node)
{
    // A request is answered only for this node or for a node with stored represented values.
    if (node != ownNode() && !nodeIsRepresented(node)) {
        return;
    }
    // A repeated request for the same node keeps its progress. A request for another node restarts
    // at output 0 and abandons the earlier reply. A non-zero `m_infoNode` enables
    // `time_highResTick`.
    if (m_infoNode != node) {
        m_nextInfoOutput = 0;
    }
    m_infoNode = node;
}

template <typename Fn>
void Pdo_IO::forAnalogInputs(unsigned int node, unsigned int output, Fn fn)
{
    // An invalid node or output reaches no input.
    if (!validNode(node) || output < 1 || output > pdo::MAX_OUTPUT) {
        return;
    }
    for (auto& input : m_analogInputs) {
        if (input.follows(node, output)) {
            fn(input);
        }
    }
}

template <typename Fn>
void Pdo_IO::forDigitalInputs(unsigned int node, unsigned int output, Fn fn)
{
    if (!validNode(node) || output < 1 || output > pdo::MAX_OUTPUT) {
        return;
    }
    // Outputs above 32 are taken only from long-format nodes, matching `receiveDigital`.
    if (output > pdo::MAX_SHORT_OUTPUT && !nodeHasLongFormat(node)) {
        return;
    }
    for (auto& input : m_digitalInputs) {
        if (input.follows(node, output)) {
            fn(input);
        }
    }
}

void Pdo_IO::setInputAnalogValueShort(unsigned int node, unsigned int output, int16_t value)
{
    // The short form covers only outputs 1-32.
    if (output > pdo::MAX_SHORT_OUTPUT) {
        return;
    }
    forAnalogInputs(node, output, [value](InputPdoIo<int>& input) {
        input.setReceivedRawValue(AnalogPdoRaw::shortForm(value));
    });
}

void Pdo_IO::setInputAnalogValueShort(unsigned int node, unsigned int output, int16_t value, uint8_t unit)
{
    if (output > pdo::MAX_SHORT_OUTPUT) {
        return;
    }
    forAnalogInputs(node, output, [value, unit](InputPdoIo<int>& input) {
        input.setReceivedRawValue(AnalogPdoRaw::shortForm(value), unit);
    });
}

void Pdo_IO::setInputAnalogValueLong(unsigned int node, unsigned int output, int32_t value, uint8_t unit)
{
    forAnalogInputs(node, output, [value, unit](InputPdoIo<int>& input) {
        input.setReceivedRawValue(AnalogPdoRaw::longValue(value), unit);
    });
}

void Pdo_IO::setInputAnalogUnitShort(unsigned int node, unsigned int output, uint8_t unit)
{
    // Long-format nodes send a unit with each long value, so unit frames from them are ignored for
    // analog inputs.
    if (output > pdo::MAX_SHORT_OUTPUT || nodeHasLongFormat(node)) {
        return;
    }
    forAnalogInputs(node, output, [unit](InputPdoIo<int>& input) { input.setReceivedUnit(unit); });
}

void Pdo_IO::setInputDigitalValue(unsigned int node, unsigned int output, bool value)
{
    forDigitalInputs(node, output, [value](InputPdoIo<bool>& input) { input.setReceivedRawValue(value); });
}

void Pdo_IO::setInputDigitalValue(unsigned int node, unsigned int output, bool value, uint8_t unit)
{
    forDigitalInputs(node, output, [value, unit](InputPdoIo<bool>& input) { input.setReceivedRawValue(value, unit); });
}

void Pdo_IO::setInputDigitalUnit(unsigned int node, unsigned int output, uint8_t unit)
{
    forDigitalInputs(node, output, [unit](InputPdoIo<bool>& input) { input.setReceivedUnit(unit); });
}

// ---------------------------------------------------------------------------------------
// Sending

unsigned int Pdo_IO::ownNode() const
{
    return m_canInterface.getCanSettings().nodeNumber;
}

OwnOutputValues Pdo_IO::ownOutputs()
{
    return OwnOutputValues(ownNode(), m_analogOutputs, m_digitalOutputs);
}

RepresentedOutputValues Pdo_IO::representedOutputs(unsigned int node) const
{
    return RepresentedOutputValues(node, m_coeValues);
}

template <typename Frame>
int Pdo_IO::send(Frame frame)
{
    // The `pdo::build` overload is chosen by the struct type.
    can_msg msg = pdo::build(frame);
    // On failure nothing is logged, and -1 tells the caller to retry.
    if (m_canInterface.sendCanMsg(&msg) < 0) {
        return -1;
    }
    frame.node = pdo::nodeOf(msg); // the log names the node as the identifier carries it
    logFrame(msg, frame);
    return 0;
}

int Pdo_IO::sendAnalogOutput(unsigned int index, Format shortForm, Format longForm, const CoeIoValue* coeValue)
{
    // `index` is 0-based. A null `coeValue` sends this node's own outputs; otherwise the
    // represented node's stored values are sent.
    return coeValue == nullptr ? sendAnalog(ownOutputs(), index + 1, shortForm, longForm)
                               : sendAnalog(representedOutputs(coeValue->canNode), index + 1, shortForm, longForm);
}

int Pdo_IO::sendDigitalOutputs(const CoeIoValue* coeValue)
{
    return coeValue == nullptr ? sendDigital(ownOutputs()) : sendDigital(representedOutputs(coeValue->canNode));
}

// Formats not given are those the nodes on the bus need; outputs above 32 have no short
// form. The short form is the whole group frame, so when it went out alone it carried the
// group's other outputs too.
template <OutputValues Outputs>
int Pdo_IO::sendAnalog(Outputs outputs, unsigned int number, Format shortForm, Format longForm)
{
    if (number < 1 || number > CHANNELS) {
        return -1;
    }
    bool needShort = false;
    bool needLong = false;
    if (shortForm == Format::Auto || longForm == Format::Auto) {
        // The interface is asked only when a format is `Auto`; otherwise both needs stay false and
        // go unused.
        m_canInterface.checkAnalogOutputFormat(needShort, needLong);
    }
    // Outputs above 32 never get a short frame, whatever `shortForm` says.
    const bool sendShort = (shortForm == Format::Auto ? needShort : shortForm == Format::On) &&
        number <= pdo::MAX_SHORT_OUTPUT;
    const bool sendLong = longForm == Format::Auto ? needLong : longForm == Format::On;
    const unsigned int group = (number - 1) / 4;

    bool longSent = false;
    // An output without a value produces no long frame.
    if (const IoValue* value = sendLong ? outputs.value(true, number) : nullptr) {
        if (send(pdo::LongValue{outputs.node(), number, MarshallOutput::serializeToLong(*value),
                static_cast<uint8_t>(value->unit)}) < 0) {
            return -1;
        }
        longSent = true;
    }
    bool shortSent = false;
    if (sendShort) {
        if (send(shortGroupOf(outputs, group)) < 0) {
            // A failed short frame still returns 0 when the long frame went out.
            if (!longSent) {
                return -1;
            }
        } else {
            shortSent = true;
        }
    }
    if (shortSent && !longSent) {
        // A short frame alone marks its whole group as sent: sending output 6 this way marks 5 to
        // 8.
        outputs.sent(true, 4 * group + 1, 4 * group + 4);
    } else if (longSent || (shortForm == Format::Auto && longForm == Format::Auto)) {
        // Without any node to receive it nothing goes out; the value counts as sent so that it
        // is not tried again every second.
        outputs.sent(true, number, number);
    }
    return 0;
}

// One frame carries every digital output of the sender.
template <OutputValues Outputs>
int Pdo_IO::sendDigital(Outputs outputs)
{
    // Outputs without a value, or with a false value, leave their bit at 0.
    uint64_t bits = 0;
    for (unsigned int number = 1; number <= pdo::MAX_OUTPUT; ++number) {
        const IoValue* value = outputs.value(false, number);
        if (value != nullptr && MarshallOutput::serializeToBool(*value)) {
            bits |= uint64_t{1} << (number - 1);
        }
    }
    if (send(pdo::DigitalFrame{outputs.node(), bits}) < 0) {
        return -1;
    }
    // A frame that went out marks all 64 outputs sent.
    outputs.sent(false, 1, pdo::MAX_OUTPUT);
    return 0;
}

void Pdo_IO::setAnalogOutputData(unsigned char channel, const IoValue* value)
{
    OutputPdoIo<double>* output = get_analogOutput(channel);
    if (output == nullptr) {
        return;
    }
    output->setReceivedData(value);
    // The send runs only when the channel's condition allows it. A failed send makes that channel
    // retry on the next second.
    if (output->checkSendCondition() && sendAnalogOutput(channel - 1u, Format::Auto, Format::Auto, nullptr) < 0) {
        output->retryNextSecond();
    }
}

void Pdo_IO::setDigitalOutputData(unsigned char channel, const IoValue* value)
{
    OutputPdoIo<bool>* output = get_digitalOutput(channel);
    if (output == nullptr) {
        return;
    }
    output->setReceivedData(value);
    if (output->checkSendCondition() && sendDigitalOutputs(nullptr) < 0) {
        output->retryNextSecond();
    }
}

void Pdo_IO::handleAnalogOutputTimeTick()
{
    // A group frame carries four channels: once it went out this second, the other due
    // channels of the group only need their long form.
    unsigned int groupSent = pdo::SHORT_GROUPS;
    // `groupSent` starts at group 8 (outputs 33-36), which has no short form anyway, so no channel
    // loses its short frame before one has gone out.
    for (unsigned int index = 0; index < CHANNELS; ++index) {
        OutputPdoIo<double>& output = m_analogOutputs[index];
        if (!output.decrementTimer()) {
            continue;
        }
        const unsigned int group = index / 4;
        // Only the previous group is remembered, so this works because channels are walked in
        // order. If channels 5 and 6 are both due, index 4 sends group 1's frame and index 5 sends
        // only its long form.
        const Format shortForm = group == groupSent ? Format::Off : Format::Auto;
        if (sendAnalogOutput(index, shortForm, Format::Auto, nullptr) < 0) {
            output.retryNextSecond();
        } else if (index < pdo::MAX_SHORT_OUTPUT) {
            groupSent = group;
        }
    }
}

void Pdo_IO::handleDigitalOutputTimeTick()
{
    for (auto& output : m_digitalOutputs) {
        if (output.decrementTimer()) {
            // One frame carries every digital output; the rest are not counted this second.
            if (sendDigitalOutputs(nullptr) < 0) {
                // Only the channel that triggered the frame is set to retry.
                output.retryNextSecond();
            }
            return;
        }
    }
}

void Pdo_IO::sendUnits()
{
    bool needShort = false;
    bool needLong = false;
    m_canInterface.checkAnalogOutputFormat(needShort, needLong);
    // When only long frames are needed, the analog groups are skipped.
    const bool onlyLong = needLong && !needShort;
    const OwnOutputValues own = ownOutputs();
    // At most one unit frame goes out per call. Groups are tried round-robin from
    // `m_nextUnitGroup`, and a group with no valued output is skipped.
    for (unsigned int tries = 0; tries < pdo::UNIT_GROUPS; ++tries) {
        const unsigned int group = m_nextUnitGroup;
        m_nextUnitGroup = (group + 1) % pdo::UNIT_GROUPS;
        const bool analog = group < pdo::FIRST_DIGITAL_UNIT_GROUP;
        if (analog && onlyLong) {
            continue; // long frames carry their own unit
        }
        std::array<uint8_t, 6> units{};
        bool any = false;
        const unsigned int first = pdo::unitGroupFirstOutput(group);
        for (unsigned int number = first; number <= pdo::unitGroupLastOutput(group); ++number) {
            if (const IoValue* value = own.value(analog, number)) {
                units[number - first] = static_cast<uint8_t>(value->unit);
                any = true;
            }
        }
        if (!any) {
            continue;
        }
        if (send(pdo::UnitFrame{own.node(), group, units}) < 0) {
            // Rewinding makes a failed group the first one tried next time.
            m_nextUnitGroup = group; // the same group next time
        }
        return;
    }
}

void Pdo_IO::askForUnits()
{
    bool marked[MAX_NODE + 1] = {};
    auto mark = [this, &marked](const auto& input) {
        // A node is asked only for an active input with automatic units, no unit yet received, and
        // an output the node can deliver (up to 32, or any if long-format).
        if (input.isActive() && input.autoUnit && input.receivedUnit == InputPdo<int>::NO_UNIT_RECEIVED &&
            (input.nwOutput <= pdo::MAX_SHORT_OUTPUT || nodeHasLongFormat(input.nodeNr))) {
            marked[input.nodeNr] = true;
        }
    };
    for (const auto& input : m_analogInputs) {
        mark(input);
    }
    for (const auto& input : m_digitalInputs) {
        mark(input);
    }
    for (unsigned int node = 1; node <= MAX_NODE; ++node) {
        if (!marked[node]) {
            continue;
        }
        const CanNodeInfo* info = m_canInterface.getCanNodeInfo(static_cast<unsigned char>(node));
        // The send result is not checked: a node still lacking units is asked again after the next
        // request period.
        if (info != nullptr && info->remainingTime != 0 && info->deviceId >= UNIT_REQUEST_FIRST_DEVICE &&
            info->deviceId <= UNIT_REQUEST_LAST_DEVICE) {
            send(pdo::MpdoRequest{node});
        }
    }
}

void Pdo_IO::time_lowResTick()
{
    for (auto& input : m_analogInputs) {
        input.secondElapsed();
    }
    for (auto& input : m_digitalInputs) {
        input.secondElapsed();
    }
    handleAnalogOutputTimeTick();
    handleDigitalOutputTimeTick();
    // Unit frames go out when the countdown is 0 and then every `UNIT_PERIOD_S + 1` ticks. With a
    // period of 10, they go out on tick 0, then on tick 11.
    if (m_unitCountdown == 0) {
        sendUnits();
        m_unitCountdown = UNIT_PERIOD_S;
    } else {
        --m_unitCountdown;
    }
    // The countdown is decremented before the test, so requests go out every
    // `UNIT_REQUEST_PERIOD_S` ticks.
    if (--m_unitRequestCountdown == 0) {
        askForUnits();
        m_unitRequestCountdown = UNIT_REQUEST_PERIOD_S;
    }
    // Retries of represented values run after this second's regular sends.
    coeRertryOutputValues();
}

// ---------------------------------------------------------------------------------------
// Information replies

void Pdo_IO::time_highResTick()
{
    // Nothing is due while no information request is pending.
    if (m_infoNode == 0) {
        return;
    }
    if (m_infoPaceMs > 0) {
        --m_infoPaceMs;
    }
    if (m_infoPaceMs != 0) {
        return;
    }
    // At most one output is answered per `INFO_PACE_MS` high-resolution ticks.
    m_infoPaceMs = INFO_PACE_MS;
    // This node is answered from its own outputs, and any other node from its represented values.
    if (m_infoNode == ownNode()) {
        sendOutputInfoTotal();
    } else {
        sendOutputInfoTotalCoe();
    }
}

void Pdo_IO::sendOutputInfoTotal()
{
    sendInformation(ownOutputs());
}

void Pdo_IO::sendOutputInfoTotalCoe()
{
    sendInformation(representedOutputs(m_infoNode));
}

// The next of the 128 outputs (analog 1 to 64, then digital 1 to 64) that has a value: an
// analog one as long frame and, up to output 32, as MPDO information, as the nodes on the
// bus need them; a digital one as MPDO information. A failed send tries the same output
// again after the pause.
template <OutputValues Outputs>
void Pdo_IO::sendInformation(Outputs outputs)
{
    bool needShort = false;
    bool needLong = false;
    m_canInterface.checkAnalogOutputFormat(needShort, needLong);
    const unsigned int node = outputs.node();
    // Outputs without a value, or without a needed format, are passed over in the same call. The
    // loop stops after the first output that sent something.
    while (m_nextInfoOutput < INFO_OUTPUTS) {
        const bool analog = m_nextInfoOutput < CHANNELS;
        // Positions below `CHANNELS` are analog outputs 1 and up. Position `CHANNELS` is digital
        // output 1.
        const unsigned int number = (analog ? m_nextInfoOutput : m_nextInfoOutput - CHANNELS) + 1;
        const IoValue* value = outputs.value(analog, number);
        bool any = false;
        bool ok = true;
        if (value != nullptr) {
            const auto unit = static_cast<uint8_t>(value->unit);
            if (analog) {
                if (needLong) {
                    any = true;
                    ok = send(pdo::LongValue{node, number, MarshallOutput::serializeToLong(*value), unit}) == 0;
                }
                if (needShort && number <= pdo::MAX_SHORT_OUTPUT) {
                    any = true;
                    // `&& ok` keeps an earlier failure of the long frame.
                    ok = send(pdo::MpdoInfo{node, number, MarshallOutput::serializeToShort(*value), unit}) == 0 && ok;
                }
            } else {
                any = true;
                // Digital outputs use subindex `number + 32` with the value 1 or 0.
                ok = send(pdo::MpdoInfo{node, number + pdo::MPDO_MAX_ANALOG_SUB,
                         static_cast<int16_t>(MarshallOutput::serializeToBool(*value) ? 1 : 0), unit}) == 0;
            }
        }
        // On failure the position is not advanced, so the same output is tried again after the
        // pause.
        if (!ok) {
            return;
        }
        ++m_nextInfoOutput;
        if (any) {
            break;
        }
    }
    // After the last output the reply ends. Clearing `m_infoNode` stops `time_highResTick` from
    // sending.
    if (m_nextInfoOutput >= INFO_OUTPUTS) {
        m_infoNode = 0;
        m_nextInfoOutput = 0;
    }
}

// ---------------------------------------------------------------------------------------
// Represented nodes

bool Pdo_IO::nodeIsRepresented(unsigned int node) const
{
    CoeIoValue first;
    first.canNode = static_cast<uint16_t>(node);
    first.ioNumb = 0;
    first.analog = false;
    // The key has ioNumb 0. The node counts as represented when the first stored value at or after
    // the key, in the set's order, belongs to it.
    auto found = m_coeValues.lower_bound(first);
    return found != m_coeValues.end() && found->canNode == node;
}

void Pdo_IO::coeSetOutputValue(const CoeIoValue& value)
{
    if (!validCoeValue(value)) {
        return;
    }
    // `std::set::insert` keeps an existing equal element, so the erase is needed for the new value
    // to replace the old one.
    m_coeValues.erase(value);
    m_coeValues.insert(value);
}

bool Pdo_IO::coeSendOne(const CoeIoValue& value, std::optional<std::pair<unsigned int, unsigned int>>& lastGroup,
    std::optional<unsigned int>& lastDigitalNode)
{
    if (!value.analog) {
        // One digital frame carries all of a node's outputs, read from `m_coeValues`, so further
        // digital values of that node in the same round need no frame.
        if (lastDigitalNode == value.canNode) {
            return true; // the node's frame of this round carried it
        }
        if (sendDigitalOutputs(&value) < 0) {
            return false;
        }
        lastDigitalNode = value.canNode;
        return true;
    }
    const unsigned int index = value.ioNumb - 1u;
    const std::pair<unsigned int, unsigned int> group{value.canNode, index / 4};
    // Consecutive analog values in one node's group share a single short frame, as in
    // `handleAnalogOutputTimeTick`.
    const Format shortForm = lastGroup == group ? Format::Off : Format::Auto;
    if (sendAnalogOutput(index, shortForm, Format::Auto, &value) < 0) {
        return false;
    }
    if (index < pdo::MAX_SHORT_OUTPUT) {
        lastGroup = group;
    }
    return true;
}

void Pdo_IO::coeSendOutputValues(const std::set<CoeIoValue>& values)
{
    // Every value is stored first, so each frame built below reads the new values of its whole
    // group or node.
    for (const CoeIoValue& value : values) {
        coeSetOutputValue(value);
    }
    std::optional<std::pair<unsigned int, unsigned int>> lastGroup;
    std::optional<unsigned int> lastDigitalNode;
    for (const CoeIoValue& value : values) {
        if (!validCoeValue(value)) {
            continue;
        }
        // A fresh send drops any pending retry of the same value; a failure puts it back.
        m_coeRetry.erase(value);
        if (!coeSendOne(value, lastGroup, lastDigitalNode)) {
            m_coeRetry.insert(value);
        }
    }
}

void Pdo_IO::coeRertryOutputValues()
{
    if (m_coeRetry.empty()) {
        return;
    }
    std::set<CoeIoValue> pending;
    // After the swap, failures of this pass collect in an empty `m_coeRetry` rather than in the
    // set being walked.
    pending.swap(m_coeRetry);
    std::optional<std::pair<unsigned int, unsigned int>> lastGroup;
    std::optional<unsigned int> lastDigitalNode;
    for (const CoeIoValue& value : pending) {
        if (!coeSendOne(value, lastGroup, lastDigitalNode)) {
            m_coeRetry.insert(value);
        }
    }
}

// ---------------------------------------------------------------------------------------
// Frame builders

can_msg Pdo_IO::buildOutputAnalogShortIoGroup(unsigned int node, unsigned int group,
    const std::array<int16_t, 4>& values)
{
    return pdo::buildShortGroup(node, group, values);
}

can_msg Pdo_IO::buildOutputAnalogShortIoGroupCoe(unsigned int node, unsigned int group,
    const std::set<CoeIoValue>& values)
{
    // Built from the given set, not from `m_coeValues`.
    return pdo::build(shortGroupOf(RepresentedOutputValues(node, values), group));
}

can_msg Pdo_IO::buildOutputAnalogLongIo(unsigned int node, unsigned int index, int value, unsigned char unit)
{
    // `index` is 0-based; the frame takes the output number.
    return pdo::buildLong(node, index + 1, value, unit);
}

can_msg Pdo_IO::buildOutputShortIoMPDO(unsigned char node, unsigned char subindex, short value, unsigned char unit)
{
    return pdo::buildMpdoInfo(node, subindex, value, unit);
}

can_msg Pdo_IO::buildOutputUnit(unsigned int node, unsigned int group, const std::array<uint8_t, 6>& units)
{
    return pdo::buildUnits(node, group, units);
}

can_msg Pdo_IO::buildAskUnitInfoMpdo(unsigned int node)
{
    return pdo::buildMpdoRequest(node);
}

can_msg Pdo_IO::buildOutputDigital(unsigned int node, unsigned long long bits)
{
    return pdo::buildDigital(node, bits);
}

// ---------------------------------------------------------------------------------------
// Logging

template <typename Frame>
void Pdo_IO::logFrame(const can_msg& msg, const Frame& frame)
{
    if (logsFrames()) {
        *m_logStream << msg;
    }
    if (logsDecoded()) {
        // Flags are saved and restored so that `std::dec` does not change the formatting of later
        // log output.
        std::ios_base::fmtflags flags = m_logStream->flags();
        *m_logStream << std::dec;
        pdo::describe(*m_logStream, frame);
        m_logStream->flags(flags);
    }
}
