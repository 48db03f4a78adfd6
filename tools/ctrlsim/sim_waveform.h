#pragma once

#include <string>

// How a simulated output changes over time t (seconds since the simulator started):
//   constant: `value`
//   sine:     between `min` and `max`, one cycle per `period` seconds, starting at the middle
//   ramp:     from `min` up to `max` within `period`, then again from `min`
//   square:   `max` for the first half of each period, `min` for the second
// Digital outputs use constant (0/1) or square with min 0 and max 1.
struct SimWaveform {
    enum class Kind { Constant, Sine, Ramp, Square };
    Kind kind = Kind::Constant;
    double value = 0;
    double min = 0;
    double max = 1;
    double period = 60; // seconds, > 0

    double at(double seconds) const;
    // "constant", "sine", "ramp", "square"; false for any other name.
    static bool kindFromName(const std::string& name, Kind& kind);
};
