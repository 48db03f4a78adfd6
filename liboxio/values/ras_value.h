#pragma once

// Room-sensor value: a temperature and the operating mode chosen at the sensor.
struct RasValue {
    double temperature = 0.0;
    unsigned char operatingMode = 0;

    RasValue() = default;
    RasValue(double temperature, unsigned char mode);
    RasValue(const RasValue&) = default;
    RasValue& operator=(const RasValue&) = default;

    // Scaling touches the temperature only.
    RasValue& operator*=(const double& factor);
    RasValue& operator/=(const double& divisor);

    explicit operator bool() const { return temperature != 0; }

    bool operator==(const RasValue& other) const;
    bool operator!=(const RasValue& other) const { return !(*this == other); }

    // Comparisons with a plain number look at the temperature.
    bool operator==(double other) const { return temperature == other; }
    bool operator!=(double other) const { return temperature != other; }
    bool operator>(double other) const { return temperature > other; }
    bool operator>=(double other) const { return temperature >= other; }
    bool operator<(double other) const { return temperature < other; }
    bool operator<=(double other) const { return temperature <= other; }
};
