#pragma once

#include "liboxio/values/jalousie_value.h"
#include "liboxio/values/ras_value.h"
#include "liboxio/values/unity_ids.h"

#include <string>
#include <variant>

// A process value of the controller network: a number with a unit, or a room-sensor or
// shading value, plus the flag that its source has timed out.
class IoValue {
public:
    // The alternative index is part of the value's identity: 0 number, 1 room sensor, 2 shading.
    using Value = std::variant<double, RasValue, JalousieValue>;

    Value value;
    UnityIDs unit;
    bool timeout;

    IoValue();
    IoValue(const RasValue& ras);
    IoValue(const JalousieValue& jalousie);
    IoValue(double number, UnityIDs unit);
    IoValue(const IoValue& other);
    IoValue& operator=(const IoValue& other);

    // Same alternative, same unit, equal values; the timeout flag is not compared.
    bool operator==(const IoValue& other) const;
    bool operator!=(const IoValue& other) const { return !(*this == other); }

    // Comparisons with a plain number use the value's main number: the number itself, the
    // room temperature or the jalousie position.
    bool operator==(double other) const { return mainNumber() == other; }
    bool operator!=(double other) const { return mainNumber() != other; }
    bool operator>(double other) const { return mainNumber() > other; }
    bool operator>=(double other) const { return mainNumber() >= other; }
    bool operator<(double other) const { return mainNumber() < other; }
    bool operator<=(double other) const { return mainNumber() <= other; }

    explicit operator bool() const;

    // Scale the held alternative; unit and timeout stay as they are.
    IoValue& operator*=(const double& factor);
    IoValue& operator/=(const double& divisor);

    // Text for log lines, e.g. "unit: 1 value: 21.500000".
    std::string stringify() const;

    // Analog outputs: send when the values differ by more than the threshold, or on any
    // change of a composite value.
    static bool checkTransmissionSendCondition(const IoValue& a, const IoValue& b, double threshold);
    // Digital outputs: send when enabled and the held values differ (units ignored).
    static bool checkTransmissionSendCondition(const IoValue& a, const IoValue& b, bool enabled);

private:
    double mainNumber() const;
    bool sameHeldValue(const IoValue& other) const;
};

IoValue operator*(IoValue value, double factor);
