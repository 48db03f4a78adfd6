/*
 * Connects the send rules of OutputPdo to the stack. Values arrive through setReceivedData, and
 * the stack polls checkSendCondition and decrementTimer, serialises the value and calls
 * updateValueAfterSent, which reports a valid value before the counters restart. A channel's value
 * is valid only while the channel is active and holds data: setSettings activates it and reset
 * withdraws it.
 */
#include "liboxcan/stack/output_pdo_io.h"

#include "liboxcan/stack/marshall_output.h"

template <typename T>
OutputPdoIo<T>::OutputPdoIo(uint16_t channel, std::shared_ptr<ICanInterfaceCallback> callback)
    : OutputPdo<T>(channel), m_callback(std::move(callback))
{
    this->resetRuntime();
}

template <typename T>
void OutputPdoIo<T>::setSettings(const OutputPdoSetting<T>& settings)
{
    // Set first so that a value already held counts as valid when the counters are adjusted.
    m_active = true;
    this->applySettings(settings, hasValidValue());
}

template <typename T>
void OutputPdoIo<T>::resetSettings()
{
    static_cast<OutputPdoSetting<T>&>(*this) = OutputPdoSetting<T>(this->numb);
}

template <typename T>
void OutputPdoIo<T>::reset()
{
    resetSettings();
    // Checked before resetRuntime and deactivation, either of which would make the value invalid
    // and skip the withdrawal.
    if (hasValidValue()) {
        // The local copy keeps the callback alive for the duration of the call.
        std::shared_ptr<ICanInterfaceCallback> callback = m_callback;
        if (callback) {
            callback->publishOutputValue(getOutputId(), nullptr);
        }
    }
    this->resetRuntime();
    m_active = false;
}

template <typename T>
void OutputPdoIo<T>::resetRuntimeInfo()
{
    this->resetRuntime();
}

template <typename T>
void OutputPdoIo<T>::setReceivedData(const IoValue* value)
{
    if (value != nullptr) {
        this->current = *value;
        this->hasData = true;
    } else {
        this->hasData = false;
    }
}

template <typename T>
void OutputPdoIo<T>::updateValueAfterSent()
{
    if (hasValidValue()) {
        std::shared_ptr<ICanInterfaceCallback> callback = m_callback;
        if (callback) {
            callback->publishOutputValue(getOutputId(), &this->current);
        }
    }
    this->markSent();
}

template <typename T>
int32_t OutputPdoIo<T>::serializeToLong() const
{
    return MarshallOutput::serializeToLong(this->current);
}

template <typename T>
int16_t OutputPdoIo<T>::serializeToShort() const
{
    return MarshallOutput::serializeToShort(this->current);
}

template <typename T>
bool OutputPdoIo<T>::serializeToBool() const
{
    return MarshallOutput::serializeToBool(this->current);
}

template class OutputPdoIo<double>;
template class OutputPdoIo<bool>;
