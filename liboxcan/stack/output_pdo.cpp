#include "liboxcan/stack/output_pdo.h"

template <typename T>
bool OutputPdo<T>::due(bool valid) const
{
    if (!valid || blockingLeft != 0) {
        return false;
    }
    return !sent || IoValue::checkTransmissionSendCondition(lastSent, current, this->transmissionChangeCond);
}

template <typename T>
bool OutputPdo<T>::secondElapsed(bool valid)
{
    if (!valid) {
        return false;
    }
    if (intervalLeft != 0) {
        --intervalLeft;
    } else if (blockingLeft == 0) {
        return true; // the interval has run out
    }
    if (blockingLeft != 0) {
        --blockingLeft;
        if (blockingLeft == 0) {
            return due(valid); // a change held back by the blocking time
        }
    }
    return false;
}

template <typename T>
void OutputPdo<T>::markSent()
{
    if constexpr (OutputPdoSetting<T>::Kind::DIGITAL) {
        // One frame carries all digital outputs: only those that changed are blocked.
        if (lastSent != current) {
            lastSent = current;
            blockingLeft = this->blockingTime;
        }
    } else {
        lastSent = current;
        blockingLeft = this->blockingTime;
    }
    intervalLeft = this->interval;
    sent = true;
}

template <typename T>
void OutputPdo<T>::applySettings(const OutputPdoSetting<T>& settings, bool valid)
{
    const uint16_t channel = this->numb;
    static_cast<OutputPdoSetting<T>&>(*this) = settings;
    this->numb = channel;
    if (intervalLeft > this->interval) {
        intervalLeft = this->interval;
    }
    if (blockingLeft > this->blockingTime) {
        blockingLeft = this->blockingTime;
    }
    // Checked again at the next second: a changed threshold for a value that was sent, and
    // a value that was never sent (it arrived before the channel was configured), which
    // would otherwise wait for the whole interval.
    if (valid && blockingLeft == 0) {
        blockingLeft = 1;
    }
}

template <typename T>
void OutputPdo<T>::resetRuntime()
{
    hasData = false;
    sent = false;
    blockingLeft = 0;
    intervalLeft = this->interval;
    lastSent = IoValue();
    current = IoValue();
}

template struct OutputPdo<double>;
template struct OutputPdo<bool>;
