#pragma once

#include <chrono>

namespace oxtest {

// Real-time waits of the tests (for a broker, a child process, a simulated peer's answer)
// are bounds for slow machines, not expectations. Where the tests run under software
// emulation (the armhf machine), everything takes several times longer: OX_TEST_TIME_SCALE
// (a number, at least 1; default 1) stretches those waits. Protocol time passes by calling
// ticks and is never scaled, nor is any value a test asserts.
double timeScale();

// `wait` stretched by timeScale().
std::chrono::milliseconds scaled(std::chrono::milliseconds wait);

} // namespace oxtest
