/*
 * Evaluates a SimWaveform at a given time and maps kind names to kinds.
 */
#include "tools/ctrlsim/sim_waveform.h"

#include <cmath>

double SimWaveform::at(double seconds) const
{
    // Phase is the fraction of the current period in [0, 1): 90 s with period 60 gives 0.5; a
    // period of 0 or less keeps phase at 0.
    double phase = period > 0 ? seconds / period - std::floor(seconds / period) : 0;
    switch (kind) {
    case Kind::Constant:
        return value;
    case Kind::Sine:
        // Phase 0 gives the midpoint (min + max) / 2, and phase 0.25 gives max.
        return min + (max - min) * (1 + std::sin(2 * M_PI * phase)) / 2;
    case Kind::Ramp:
        return min + (max - min) * phase;
    case Kind::Square:
        return phase < 0.5 ? max : min;
    }
    return value;
}

bool SimWaveform::kindFromName(const std::string& name, Kind& kind)
{
    if (name == "constant") {
        kind = Kind::Constant;
    } else if (name == "sine") {
        kind = Kind::Sine;
    } else if (name == "ramp") {
        kind = Kind::Ramp;
    } else if (name == "square") {
        kind = Kind::Square;
    } else {
        return false;
    }
    return true;
}
