/*
 * Implements IoValue: a variant holding a number, a room-sensor value or a jalousie value,
 * together with a unit and a timeout flag. Equality, conversion to bool, scaling and formatting
 * dispatch on the held alternative through std::visit and a small overload set of lambdas. The two
 * send checks decide whether a changed output is transmitted: analog outputs compare plain numbers
 * against a threshold, and digital outputs send on any change of the held value.
 */
#include "liboxio/values/io_value.h"

#include <cmath>
#include <cstdio>

namespace {

// Builds one visitor whose operator() overloads are those of all the given lambdas; the guide
// below lets Overloaded{...} deduce them.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

} // namespace

IoValue::IoValue() : value(0.0), unit(UNIT_NONE), timeout(false) {}

// Room-sensor and jalousie values always get their fixed unit.
IoValue::IoValue(const RasValue& ras) : value(ras), unit(UNIT_ROOM_SENSOR), timeout(false) {}

IoValue::IoValue(const JalousieValue& jalousie) : value(jalousie), unit(UNIT_JALOUSIE), timeout(false) {}

IoValue::IoValue(double number, UnityIDs unit_) : value(number), unit(unit_), timeout(false) {}

// Copying keeps the timeout flag, although operator== ignores it.
IoValue::IoValue(const IoValue& other) : value(other.value), unit(other.unit), timeout(other.timeout) {}

IoValue& IoValue::operator=(const IoValue& other)
{
    if (this != &other) {
        unit = other.unit;
        value = other.value;
        timeout = other.timeout;
    }
    return *this;
}

bool IoValue::sameHeldValue(const IoValue& other) const
{
    // std::variant compares the index first, then the alternatives with their own ==.
    return value == other.value;
}

bool IoValue::operator==(const IoValue& other) const
{
    // Two numbers 21.5 with different units are unequal here, but equal to sameHeldValue.
    return unit == other.unit && sameHeldValue(other);
}

double IoValue::mainNumber() const
{
    return std::visit(Overloaded{
                          [](double number) { return number; },
                          [](const RasValue& ras) { return ras.temperature; },
                          [](const JalousieValue& jal) { return static_cast<double>(jal.jalousiePosition); },
                      },
                      value);
}

IoValue::operator bool() const
{
    return std::visit(Overloaded{
                          [](double number) { return number != 0; },
                          [](const RasValue& ras) { return static_cast<bool>(ras); },
                          [](const JalousieValue& jal) { return static_cast<bool>(jal); },
                      },
                      value);
}

IoValue& IoValue::operator*=(const double& factor)
{
    // Each alternative is scaled with its own *= taking a double.
    std::visit([&factor](auto& held) { held *= factor; }, value);
    return *this;
}

IoValue& IoValue::operator/=(const double& divisor)
{
    std::visit([&divisor](auto& held) { held /= divisor; }, value);
    return *this;
}

// The left side is taken by value, so the caller's IoValue is not changed.
IoValue operator*(IoValue value, double factor)
{
    value *= factor;
    return value;
}

std::string IoValue::stringify() const
{
    // For long text this runs twice: once to measure into the stack buffer, then into a string of
    // exactly that size.
    auto format = [this](char* out, size_t size) {
        return std::visit(
            Overloaded{
                [&](double number) {
                    return snprintf(out, size, "unit: %u value: %f", static_cast<unsigned>(unit), number);
                },
                [&](const RasValue& ras) {
                    return snprintf(out, size, "unit: %u temp: %f operationMode:%u", static_cast<unsigned>(unit),
                                    ras.temperature, static_cast<unsigned>(ras.operatingMode));
                },
                [&](const JalousieValue& jal) {
                    return snprintf(out, size, "unit: %u slatPos: %u jalousiePos:%u", static_cast<unsigned>(unit),
                                    static_cast<unsigned>(jal.slatPosition),
                                    static_cast<unsigned>(jal.jalousiePosition));
                },
            },
            value);
    };
    char buffer[160];
    const int length = format(buffer, sizeof buffer);
    std::string text;
    // snprintf returns the full length it would have written, so 160 or more means the stack
    // buffer cut it short.
    if (length >= static_cast<int>(sizeof buffer)) {
        // Only a number or temperature of enormous magnitude prints this long with "%f".
        text.resize(static_cast<size_t>(length) + 1);
        format(text.data(), text.size());
        text.resize(static_cast<size_t>(length));
    } else if (length > 0) {
        text.assign(buffer, static_cast<size_t>(length));
    }
    if (timeout) {
        text += " (timeout)";
    }
    return text;
}

bool IoValue::checkTransmissionSendCondition(const IoValue& a, const IoValue& b, double threshold)
{
    // Values equal by alternative, unit and value never send.
    if (a == b) {
        return false;
    }
    const double* first = std::get_if<double>(&a.value);
    const double* second = std::get_if<double>(&b.value);
    if (first != nullptr && second != nullptr) {
        // With threshold 0.5: 20.0 against 20.4 differs by 0.4, no send; 21.0 against 20.4 differs
        // by 0.6, send. Equal numbers with different units get past operator== but differ by 0, so
        // with a non-negative threshold they do not send.
        return std::fabs(*first - *second) > threshold;
    }
    // Every other pair, such as two composite values or a number against a composite, sends.
    return true;
}

bool IoValue::checkTransmissionSendCondition(const IoValue& a, const IoValue& b, bool enabled)
{
    // Units are ignored here, so the same number in two units does not send.
    return enabled && !a.sameHeldValue(b);
}
