/*
 * Keeps one input channel's runtime state consistent with its settings. That state is the
 * remaining time, last raw value, received unit, published value and published mark. Values come
 * in through setReceivedRawValue and setReceivedUnit, time through secondElapsed, and
 * configuration through setSettings. All of them end in publish or withdraw, which store the value
 * and tell the callback. A new value equal to the one already published is not sent again. Only
 * the int and bool forms are instantiated.
 */
#include "liboxcan/stack/input_pdo_io.h"

#include "liboxio/values/marshaller_raw.h"

#include <algorithm>
#include <limits>

template <typename T>
InputPdoIo<T>::InputPdoIo(uint16_t channel, std::shared_ptr<ICanInterfaceCallback> callback)
    : InputPdo<T>(channel), m_callback(std::move(callback))
{
    // This loads remainingTime from the configured time-out, so an active channel starts counting
    // at once.
    resetRuntime();
}

template <typename T>
void InputPdoIo<T>::setSettings(const InputPdoSetting<T>& settings)
{
    // The settings assignment also overwrites numb, so the channel's own number is saved here and
    // restored afterwards.
    const uint16_t channel = this->numb;
    const InputPdoSetting<T> old = this->settings();
    const bool wasActive = isActive();
    static_cast<InputPdoSetting<T>&>(*this) = settings;
    this->numb = channel;

    // Settings that follow no node withdraw the value. With the channel inactive, ipcPublishValue
    // goes to withdraw, which notifies the callback even when nothing was published.
    if (!settings.activeSettings()) {
        resetRuntime();
        ipcPublishValue(nullptr); // withdraws
        return;
    }
    if (!wasActive) {
        // Starts counting with the new time-out: a source that never sends times out.
        resetRuntime();
        return;
    }
    // Same source: the received value is kept. Example: 200 s left and a new time-out of 60 give
    // 60 s left, while a longer time-out waits for the next value to take effect.
    if (old.nodeNr == settings.nodeNr && old.nwOutput == settings.nwOutput) {
        const bool timeoutFieldsChanged = old.timeout != settings.timeout ||
            old.sendValueAtTimeout != settings.sendValueAtTimeout || old.modeAtTimeout != settings.modeAtTimeout ||
            old.valueAtTimeout != settings.valueAtTimeout;
        const bool unitChanged = old.autoUnit != settings.autoUnit || (!settings.autoUnit && old.unit != settings.unit);
        // A shorter time-out applies to the running count as well.
        this->remainingTime = std::min(this->remainingTime, timeoutReload());
        // The value is published again only when what it shows would change: the time-out value's
        // fields changed while timed out, or the unit rule changed while a value stands.
        if ((isTimeout() && timeoutFieldsChanged) || (m_published && unitChanged)) {
            ipcPublishValue(nullptr);
        }
        return;
    }
    // A different source makes the old value meaningless. It is dropped, and the callback hears of
    // it only if something had been published.
    const bool hadValue = m_published;
    resetRuntime();
    if (hadValue) {
        withdraw();
    }
}

template <typename T>
void InputPdoIo<T>::reset()
{
    // A fresh setting has node 0 and is inactive, so this takes the withdraw path of setSettings.
    setSettings(InputPdoSetting<T>(this->numb));
}

template <typename T>
void InputPdoIo<T>::setReceivedRawValue(Raw raw, uint8_t unit)
{
    receive(raw, true, unit);
}

template <typename T>
void InputPdoIo<T>::setReceivedRawValue(Raw raw)
{
    receive(raw, false, 0);
}

template <typename T>
void InputPdoIo<T>::receive(Raw raw, bool withUnit, uint8_t unit)
{
    // Values for an inactive channel are dropped, and they do not reload any time-out.
    if (!isActive()) {
        return;
    }
    // A value after a time-out is published even when it equals the stale one, so that the
    // time-out mark goes away.
    const bool wasTimeoutValue = m_published && this->value.timeout;
    this->remainingTime = timeoutReload();
    this->value.timeout = false;
    this->lastRaw = raw;
    if (withUnit) {
        this->receivedUnit = unit;
    }
    IoValue next = format(raw, this->getActiveUnit());
    // An identical value is not published again, unless the standing value is the time-out value,
    // whose mark must be cleared.
    if (m_published && !wasTimeoutValue && next == this->value) {
        return;
    }
    publish(next);
}

template <typename T>
void InputPdoIo<T>::setReceivedUnit(uint8_t unit)
{
    // The unit is stored even when nothing is published yet, so the first formatted value uses it.
    this->receivedUnit = unit;
    if (!m_published || !this->autoUnit || this->value.unit == unit) {
        return;
    }
    IoValue next = isTimeout() ? timeoutValue() : format(this->lastRaw, this->getActiveUnit());
    // A room-sensor value is published in its own unit while the source announces °C; the
    // same value is not published again for that.
    if (next == this->value && next.timeout == this->value.timeout) {
        return;
    }
    publish(next);
}

template <typename T>
void InputPdoIo<T>::timeout()
{
    ipcPublishValue(nullptr);
}

template <typename T>
bool InputPdoIo<T>::secondElapsed()
{
    // remainingTime 0 means already timed out, so the time-out fires once per silence. Example: a
    // time-out of 2 fires on the second call, and later calls return false until a value arrives.
    if (!isActive() || this->remainingTime == 0) {
        return false;
    }
    if (--this->remainingTime != 0) {
        return false;
    }
    timeout();
    return true;
}

template <typename T>
void InputPdoIo<T>::ipcPublishValue(const IoValue* value)
{
    // Time-out comes first: the value set for the time-out is published, or the value is
    // withdrawn. An active channel gets the given value or its last raw value reformatted, and an
    // inactive one is withdrawn.
    if (isTimeout()) {
        if (this->sendValueAtTimeout) {
            publish(timeoutValue());
        } else {
            withdraw();
        }
    } else if (isActive()) {
        publish(value != nullptr ? *value : format(this->lastRaw, this->getActiveUnit()));
    } else {
        withdraw();
    }
}

template <typename T>
IoValue InputPdoIo<T>::format(Raw raw, UnityIDs unit) const
{
    IoValue formatted(0.0, unit);
    if constexpr (InputPdoSetting<T>::Kind::DIGITAL) {
        bool bit = raw;
        MarshallerRaw::convertFromRaw<bool>(formatted, &bit);
    } else if (raw.longForm) {
        int32_t field = raw.value;
        MarshallerRaw::convertFromRaw<int32_t>(formatted, &field);
    } else {
        // Room-sensor values are told by a raw value of 0x4000 to 0x7FFF in a °C source. A
        // negative temperature (bit 15 set) is an ordinary value, not a room sensor.
        short field = static_cast<short>(raw.value);
        // The room-sensor reading is allowed only when the unit comes from the bus and the short
        // value is not negative.
        MarshallerRaw::convertFromShortRawCan(formatted, &field, this->autoUnit && field >= 0);
    }
    return formatted;
}

template <typename T>
IoValue InputPdoIo<T>::timeoutValue() const
{
    // modeAtTimeout picks the configured substitute; otherwise the last raw value is shown again,
    // marked as timed out.
    IoValue stale = this->modeAtTimeout
        ? IoValue(static_cast<double>(this->valueAtTimeout), this->getActiveUnit())
        : format(this->lastRaw, this->getActiveUnit());
    stale.timeout = true;
    return stale;
}

template <typename T>
void InputPdoIo<T>::publish(const IoValue& value)
{
    this->value = value;
    m_published = true;
    // The local copy of the shared pointer keeps the callback alive for the length of the call.
    std::shared_ptr<ICanInterfaceCallback> callback = m_callback;
    if (callback) {
        callback->publishInputValue(getCanIoId(), &this->value);
    }
}

template <typename T>
void InputPdoIo<T>::withdraw()
{
    m_published = false;
    this->value = IoValue();
    std::shared_ptr<ICanInterfaceCallback> callback = m_callback;
    if (callback) {
        callback->publishInputValue(getCanIoId(), nullptr);
    }
}

template <typename T>
void InputPdoIo<T>::resetRuntime()
{
    this->receivedUnit = InputPdo<T>::NO_UNIT_RECEIVED;
    this->lastRaw = Raw{};
    this->remainingTime = timeoutReload();
    this->value = IoValue();
    m_published = false;
}

template <typename T>
uint16_t InputPdoIo<T>::timeoutReload() const
{
    // A time-out above 65535 s is clamped: 100000 gives 65535. A time-out of 0 gives 0, which
    // makes an active channel count as timed out at once.
    return static_cast<uint16_t>(std::min<uint32_t>(this->InputPdoSetting<T>::timeout, std::numeric_limits<uint16_t>::max()));
}

template class InputPdoIo<int>;
template class InputPdoIo<bool>;
