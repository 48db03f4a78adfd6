/*
 * Builds interface settings from a device code, taking the designation and default node number
 * from it, at 50 kbit/s.
 */
#include "liboxcan/stack/can_settings.h"

CanSettings::CanSettings() : CanSettings(oxio::deviceCodeObtainCurrentSystemId()) {}

CanSettings::CanSettings(oxio::DeviceCode code)
    : deviceCode(code), designation(oxio::deviceCodeToString(code)), nodeNumber(oxio::deviceCodeDefaultNodeNumb(code)),
      busRate(CAN_BUS_RATE_50K)
{
}
