/*
 * Reads OX_TEST_TIME_SCALE once and stretches waits by it, rounding up.
 */
#include "support/time_scale.h"

#include <cmath>
#include <cstdlib>

namespace oxtest {

namespace {

double readScale()
{
    const char* text = std::getenv("OX_TEST_TIME_SCALE");
    if (text == nullptr || *text == '\0') {
        return 1.0;
    }
    char* end = nullptr;
    // end must reach the terminator, so "2x" is rejected.
    const double value = std::strtod(text, &end);
    // Nonsense or a value below 1 never shortens a wait.
    if (end == text || *end != '\0' || !std::isfinite(value) || value < 1.0 || value > 1000.0) {
        return 1.0;
    }
    return value;
}

} // namespace

double timeScale()
{
    // Read on first use only; later changes to the environment are ignored.
    static const double scale = readScale();
    return scale;
}

std::chrono::milliseconds scaled(std::chrono::milliseconds wait)
{
    // Rounds up: 20000 ms at 1.5 gives 30000, and 3 ms at 1.5 gives 5.
    return std::chrono::milliseconds(static_cast<long long>(std::ceil(static_cast<double>(wait.count()) * timeScale())));
}

} // namespace oxtest
