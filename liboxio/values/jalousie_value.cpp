#include "liboxio/values/jalousie_value.h"

#include "liboxio/values/truncate.h"

namespace {

// Out-of-range results (negative, huge, NaN) saturate in 32 bits before the byte is taken,
// so they stay well defined instead of depending on the compiler.
unsigned char toPosition(double scaled)
{
    return static_cast<unsigned char>(oxio::internal::truncateSaturated<uint32_t>(scaled));
}

} // namespace

JalousieValue::JalousieValue(unsigned char slat, unsigned char jalousie)
    : slatPosition(slat), jalousiePosition(jalousie)
{
}

JalousieValue& JalousieValue::operator*=(const double& factor)
{
    slatPosition = toPosition(static_cast<double>(slatPosition) * factor);
    jalousiePosition = toPosition(static_cast<double>(jalousiePosition) * factor);
    return *this;
}

JalousieValue& JalousieValue::operator/=(const double& divisor)
{
    slatPosition = toPosition(static_cast<double>(slatPosition) / divisor);
    jalousiePosition = toPosition(static_cast<double>(jalousiePosition) / divisor);
    return *this;
}

bool JalousieValue::operator==(const JalousieValue& other) const
{
    return slatPosition == other.slatPosition && jalousiePosition == other.jalousiePosition;
}
