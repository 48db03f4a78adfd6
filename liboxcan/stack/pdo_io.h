#pragma once

#include "liboxcan/stack/can_service.h"
#include "liboxcan/stack/input_pdo_io.h"
#include "liboxcan/stack/output_pdo_io.h"
#include "liboxcan/stack/pdo_frames.h"
#include "liboxcan/stack/pdo_output_values.h"
#include "liboxio/marshal/marshaller_coe.h"

#include <array>
#include <memory>
#include <optional>
#include <set>
#include <vector>

class CanInterface;

// The process-data service of the stack: the gateway's 64 + 64 inputs follow outputs of
// other nodes, its 64 + 64 outputs go to the bus under its own node number (and under the
// numbers of the CAN-over-Ethernet nodes it represents). Runs on the CAN thread, driven by
// received frames and the millisecond and second ticks.
class Pdo_IO : public CanService {
public:
    static constexpr unsigned int CHANNELS = 64;
    static constexpr unsigned int UNIT_PERIOD_S = 10;       // countdown between two unit frames
    static constexpr unsigned int UNIT_REQUEST_PERIOD_S = 10;
    static constexpr unsigned int INFO_PACE_MS = 10;
    static constexpr unsigned int INFO_OUTPUTS = 2 * CHANNELS; // analog 1-64, then digital 1-64
    // Device codes of the controllers that answer unit requests.
    static constexpr uint8_t UNIT_REQUEST_FIRST_DEVICE = 135;
    static constexpr uint8_t UNIT_REQUEST_LAST_DEVICE = 146;

    explicit Pdo_IO(CanInterface& canInterface);
    // Creates the service and puts it into the interface's process-data slot.
    static std::shared_ptr<Pdo_IO> install(CanInterface& canInterface);
    // The service in the interface's process-data slot, or null.
    static std::shared_ptr<Pdo_IO> of(const CanInterface& canInterface);

    void handleRecvCanMsg(can_msg* msg) override;
    void time_highResTick() override;
    // Only the pacing of an information reply counts milliseconds.
    bool needsHighResTick() const override { return m_infoNode != 0; }
    void time_lowResTick() override;

    // Channels 1 to 64; other numbers are ignored.
    void setAnalogInputSettings(unsigned char channel, const InputPdoSetting<int>& setting);
    void setDigitalInputSettings(unsigned char channel, const InputPdoSetting<bool>& setting);
    void setAnalogOutputSettings(unsigned char channel, const OutputPdoSetting<double>& setting);
    void setDigitalOutputSettings(unsigned char channel, const OutputPdoSetting<bool>& setting);
    void resetAnalogInputSettings(unsigned char channel);
    void resetDigitalInputSettings(unsigned char channel);
    // Deliberately nothing: an output is taken out of service through its channel's reset().
    void resetAnalogOutputSettings(unsigned char channel);
    void resetDigitalOutputSettings(unsigned char channel);

    // A new value for an output; null = no value. Sent at once when it is due.
    void setAnalogOutputData(unsigned char channel, const IoValue* value);
    void setDigitalOutputData(unsigned char channel, const IoValue* value);

    // The channel object, or null outside 1 to 64.
    InputPdoIo<int>* get_analogInput(unsigned char channel);
    InputPdoIo<bool>* get_digitalInput(unsigned char channel);
    OutputPdoIo<double>* get_analogOutput(unsigned char channel);
    OutputPdoIo<bool>* get_digitalOutput(unsigned char channel);

    // Output values of represented CAN-over-Ethernet nodes.
    void coeSetOutputValue(const oxio::CoeIoValue& value);
    void coeSendOutputValues(const std::set<oxio::CoeIoValue>& values);
    void coeRertryOutputValues();
    const std::set<oxio::CoeIoValue>& coeOutputValues() const { return m_coeValues; }
    const std::set<oxio::CoeIoValue>& coeRetryValues() const { return m_coeRetry; }

    // Frame builders (see pdo_frames.h for the layouts).
    static can_msg buildOutputAnalogShortIoGroup(unsigned int node, unsigned int group,
        const std::array<int16_t, 4>& values);
    static can_msg buildOutputAnalogShortIoGroupCoe(unsigned int node, unsigned int group,
        const std::set<oxio::CoeIoValue>& values);
    static can_msg buildOutputAnalogLongIo(unsigned int node, unsigned int index, int value, unsigned char unit);
    static can_msg buildOutputShortIoMPDO(unsigned char node, unsigned char subindex, short value, unsigned char unit);
    static can_msg buildOutputUnit(unsigned int node, unsigned int group, const std::array<uint8_t, 6>& units);
    static can_msg buildAskUnitInfoMpdo(unsigned int node);
    static can_msg buildOutputDigital(unsigned int node, unsigned long long bits);

    // The node whose output information is being sent (0 = none).
    unsigned int infoNode() const { return m_infoNode; }

private:
    enum class Format { Auto, Off, On };

    // Receiving.
    bool nodeHasLongFormat(unsigned int node);
    void receiveShortGroup(const pdo::ShortGroup& group);
    void receiveDigital(const pdo::DigitalFrame& frame);
    void receiveUnits(const pdo::UnitFrame& frame);
    void receiveMpdoRequest(unsigned int node);
    void setInputAnalogValueShort(unsigned int node, unsigned int output, int16_t value);
    void setInputAnalogValueShort(unsigned int node, unsigned int output, int16_t value, uint8_t unit);
    void setInputAnalogValueLong(unsigned int node, unsigned int output, int32_t value, uint8_t unit);
    void setInputAnalogUnitShort(unsigned int node, unsigned int output, uint8_t unit);
    void setInputDigitalValue(unsigned int node, unsigned int output, bool value);
    void setInputDigitalValue(unsigned int node, unsigned int output, bool value, uint8_t unit);
    void setInputDigitalUnit(unsigned int node, unsigned int output, uint8_t unit);
    template <typename Fn>
    void forAnalogInputs(unsigned int node, unsigned int output, Fn fn);
    template <typename Fn>
    void forDigitalInputs(unsigned int node, unsigned int output, Fn fn);

    // Sending. The operations below are the named entry points; each hands the own channels
    // (no represented value given) or one represented node's values to the one send path of
    // its kind. `index` is the channel or output number - 1.
    unsigned int ownNode() const;
    OwnOutputValues ownOutputs();
    RepresentedOutputValues representedOutputs(unsigned int node) const;
    int sendAnalogOutput(unsigned int index, Format shortForm, Format longForm, const oxio::CoeIoValue* coeValue);
    int sendDigitalOutputs(const oxio::CoeIoValue* coeValue);
    void sendOutputInfoTotal();
    void sendOutputInfoTotalCoe();
    template <OutputValues Outputs>
    int sendAnalog(Outputs outputs, unsigned int number, Format shortForm, Format longForm);
    template <OutputValues Outputs>
    int sendDigital(Outputs outputs);
    template <OutputValues Outputs>
    void sendInformation(Outputs outputs);
    template <typename Frame>
    int send(Frame frame);
    void handleAnalogOutputTimeTick();
    void handleDigitalOutputTimeTick();
    void sendUnits();
    void askForUnits();
    bool coeSendOne(const oxio::CoeIoValue& value, std::optional<std::pair<unsigned int, unsigned int>>& lastGroup,
        std::optional<unsigned int>& lastDigitalNode);
    bool nodeIsRepresented(unsigned int node) const;

    // Logging: the frame's text form and what it carries, from the frame as it was parsed
    // or built.
    template <typename Frame>
    void logFrame(const can_msg& msg, const Frame& frame);

    std::vector<InputPdoIo<int>> m_analogInputs;
    std::vector<InputPdoIo<bool>> m_digitalInputs;
    std::vector<OutputPdoIo<double>> m_analogOutputs;
    std::vector<OutputPdoIo<bool>> m_digitalOutputs;

    unsigned int m_unitCountdown = UNIT_PERIOD_S;
    unsigned int m_nextUnitGroup = 0;
    unsigned int m_unitRequestCountdown = UNIT_REQUEST_PERIOD_S;
    unsigned int m_infoNode = 0;
    unsigned int m_nextInfoOutput = 0;
    unsigned int m_infoPaceMs = INFO_PACE_MS;

    std::set<oxio::CoeIoValue> m_coeValues;
    std::set<oxio::CoeIoValue> m_coeRetry;
};
