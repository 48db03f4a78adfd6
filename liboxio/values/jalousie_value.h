#pragma once

// Shading value: slat angle position and shading (jalousie) position, one byte each.
struct JalousieValue {
    unsigned char slatPosition = 0;
    unsigned char jalousiePosition = 0;

    JalousieValue() = default;
    JalousieValue(unsigned char slatPosition, unsigned char jalousiePosition);
    JalousieValue(const JalousieValue&) = default;
    JalousieValue& operator=(const JalousieValue&) = default;

    // Scale both positions; each result is truncated toward zero and kept in its byte.
    JalousieValue& operator*=(const double& factor);
    JalousieValue& operator/=(const double& divisor);

    explicit operator bool() const { return slatPosition != 0 || jalousiePosition != 0; }

    bool operator==(const JalousieValue& other) const;
    bool operator!=(const JalousieValue& other) const { return !(*this == other); }

    // Comparisons with a plain number look at the jalousie position only.
    bool operator==(double other) const { return jalousiePosition == other; }
    bool operator!=(double other) const { return jalousiePosition != other; }
    bool operator>(double other) const { return jalousiePosition > other; }
    bool operator>=(double other) const { return jalousiePosition >= other; }
    bool operator<(double other) const { return jalousiePosition < other; }
    bool operator<=(double other) const { return jalousiePosition <= other; }
};
