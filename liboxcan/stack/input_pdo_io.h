#pragma once

#include "liboxcan/stack/can_interface_callback.h"
#include "liboxcan/stack/can_io_id.h"
#include "liboxcan/stack/input_pdo.h"

#include <memory>

// One of the gateway's 64 analog (T = int) or 64 digital (T = bool) process-data inputs:
// follows one output of another node, formats what arrives with the active unit, times out
// when its source falls silent and reports every change of its published value.
template <typename T>
class InputPdoIo : public InputPdo<T> {
public:
    using Settings_t = InputPdoSetting<T>;
    using Raw = typename InputPdo<T>::Raw;

    InputPdoIo(uint16_t channel, std::shared_ptr<ICanInterfaceCallback> callback);

    // Applies new settings; the channel number stays the channel's own.
    void setSettings(const InputPdoSetting<T>& settings);
    // Back to the settings of a fresh channel.
    void reset();

    // A value with the unit it came with (long values, MPDO values).
    void setReceivedRawValue(Raw raw, uint8_t unit);
    // A value without a unit (short group values, the digital bits).
    void setReceivedRawValue(Raw raw);
    void setReceivedUnit(uint8_t unit);
    // Called once when remainingTime runs out. (Hides the setting field of the same name:
    // reach that through settings().timeout.)
    void timeout();
    // One second passed: counts the time-out down and fires it. True when it fired.
    bool secondElapsed();

    // Publishes `value` (or the last received value formatted), the time-out value, or
    // withdraws, whichever the channel's state asks for.
    void ipcPublishValue(const IoValue* value);
    void clearPublishValue() { m_published = false; }

    bool isActive() const { return this->activeSettings(); }
    bool isTimeout() const { return isActive() && this->remainingTime == 0; }
    bool isPublished() const { return m_published; }
    bool follows(unsigned int node, unsigned int output) const
    {
        return this->nodeNr == node && this->nwOutput == output && isActive();
    }
    CanInputId getCanIoId() const
    {
        return CanInputId{static_cast<uint8_t>(InputPdoSetting<T>::Kind::DIGITAL ? 1 : 0),
            static_cast<uint8_t>(this->numb)};
    }

private:
    void receive(Raw raw, bool withUnit, uint8_t unit);
    IoValue format(Raw raw, UnityIDs unit) const;
    IoValue timeoutValue() const;
    void publish(const IoValue& value);
    void withdraw();
    void resetRuntime();
    uint16_t timeoutReload() const;

    std::shared_ptr<ICanInterfaceCallback> m_callback;
    bool m_published = false;
};

extern template class InputPdoIo<int>;
extern template class InputPdoIo<bool>;
