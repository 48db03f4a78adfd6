#pragma once

#include "liboxcan/stack/can_interface_callback.h"
#include "liboxcan/stack/can_io_id.h"
#include "liboxcan/stack/output_pdo.h"

#include <memory>

// One of the gateway's 64 analog (T = double) or 64 digital (T = bool) process-data
// outputs: holds the value to send, decides when it is due and reports what was sent.
template <typename T>
class OutputPdoIo : public OutputPdo<T> {
public:
    using Settings_t = OutputPdoSetting<T>;

    OutputPdoIo(uint16_t channel, std::shared_ptr<ICanInterfaceCallback> callback);

    // Applies new settings and activates the channel; the channel number stays its own.
    void setSettings(const OutputPdoSetting<T>& settings);
    // Default settings, value withdrawn, inactive.
    void reset();
    void resetSettings();
    void resetRuntimeInfo();

    // A new value to send; null means "no value".
    void setReceivedData(const IoValue* value);
    bool checkSendCondition() const { return this->due(hasValidValue()); }
    // Every second: true when the output must be sent now.
    bool decrementTimer() { return this->secondElapsed(hasValidValue()); }
    // Reports the sent value and restarts blocking time and interval.
    void updateValueAfterSent();
    // Makes the channel due at the next second (after a failed send).
    void retryNextSecond() { this->intervalLeft = 0; }

    int32_t serializeToLong() const;
    int16_t serializeToShort() const;
    bool serializeToBool() const;

    CanOutputId getOutputId() const
    {
        return CanOutputId{static_cast<uint8_t>(OutputPdoSetting<T>::Kind::DIGITAL ? 1 : 0),
            static_cast<uint8_t>(this->numb)};
    }
    bool hasValidValue() const { return this->hasData && m_active; }
    bool isActive() const { return m_active; }

private:
    std::shared_ptr<ICanInterfaceCallback> m_callback;
    bool m_active = false;
};

extern template class OutputPdoIo<double>;
extern template class OutputPdoIo<bool>;
