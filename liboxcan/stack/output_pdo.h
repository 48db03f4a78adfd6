#pragma once

#include "liboxcan/stack/output_pdo_setting.h"
#include "liboxio/values/io_value.h"

#include <cstdint>

// An output's settings plus its send state. The send rules live here, apart from the bus
// and the reports: a change goes out when it exceeds the change condition and the blocking
// time has passed; without a change the value is repeated when the interval has run out.
// Time passes in whole seconds through secondElapsed().
template <typename T>
struct OutputPdo : OutputPdoSetting<T> {
    bool hasData = false;
    bool sent = false;          // sent at least once
    uint16_t blockingLeft = 0;  // seconds until the next send may go out
    uint16_t intervalLeft = OutputPdoSetting<T>::DEFAULT_INTERVAL_S;
    IoValue lastSent;
    IoValue current;

    OutputPdo() = default;
    explicit OutputPdo(uint16_t channel) : OutputPdoSetting<T>(channel) {}

    const OutputPdoSetting<T>& settings() const { return *this; }

    // Whether `current` must go out now, for a channel whose value is valid: not blocked, and
    // never sent before or changed beyond the change condition since the last send.
    bool due(bool valid) const;
    // One second passed. True when the output must be sent now: the interval ran out, or the
    // blocking time has just ended with a change pending.
    bool secondElapsed(bool valid);
    // Bookkeeping of a send of `current`: blocking time and interval start again.
    void markSent();
    // Takes new send settings, shortening running counters to them.
    void applySettings(const OutputPdoSetting<T>& settings, bool valid);
    // Forgets values and send state.
    void resetRuntime();
};

extern template struct OutputPdo<double>;
extern template struct OutputPdo<bool>;
