/*
 * Out-of-line members of RasValue: construction, scaling that touches only the temperature, and
 * equality on both fields.
 */
#include "liboxio/values/ras_value.h"

RasValue::RasValue(double temperature_, unsigned char mode)
    : temperature(temperature_), operatingMode(mode)
{
}

RasValue& RasValue::operator*=(const double& factor)
{
    temperature *= factor;
    return *this;
}

RasValue& RasValue::operator/=(const double& divisor)
{
    temperature /= divisor;
    return *this;
}

bool RasValue::operator==(const RasValue& other) const
{
    // The temperature is compared exactly as a double, so 0.1 * 3 does not equal 0.3.
    return temperature == other.temperature && operatingMode == other.operatingMode;
}
