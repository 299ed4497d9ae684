// The clocks a host feeds its guards (guards.h): the steady clock for their
// timers and the wall clock for the Sun, as plain seconds.
//
// For end-to-end tests only, two variables of the environment bend both
// clocks, so that a test sees a guard act within seconds without a fake
// inside the host: QIRDOME_GUARD_TEST_SCALE=S makes the guards' time run S
// times faster (1 to 3600; 60 turns minutes into seconds) and
// QIRDOME_GUARD_TEST_OFFSET=T moves their wall clock by T seconds (within
// a year). A value out of range or not a number is ignored. The operations'
// own time-outs, the polls and the log keep the real time.
#pragma once

#include <cmath>
#include <cstdlib>
#include <string>

#include "guards.h"

namespace qirhost {

class HostClock {
public:
    HostClock() : m_monotonic0(monotonicSeconds()), m_unix0(unixSeconds())
    {
        m_scale = fromEnvironment("QIRDOME_GUARD_TEST_SCALE", 1, 3600, 1);
        m_offset = fromEnvironment("QIRDOME_GUARD_TEST_OFFSET", -366 * 86400.0, 366 * 86400.0, 0);
    }

    double monotonic() const { return m_monotonic0 + (monotonicSeconds() - m_monotonic0) * m_scale; }
    double unix() const { return m_unix0 + m_offset + (unixSeconds() - m_unix0) * m_scale; }
    // Whether a test bent the clocks (the host says so in its log).
    bool bent() const { return m_scale != 1 || m_offset != 0; }
    double scale() const { return m_scale; }
    double offset() const { return m_offset; }

private:
    static double fromEnvironment(const char* name, double low, double high, double fallback)
    {
        const char* text = std::getenv(name);
        if (!text || !*text)
            return fallback;
        char* end = nullptr;
        const double v = std::strtod(text, &end);
        if (*end || !std::isfinite(v) || v < low || v > high)
            return fallback;
        return v;
    }

    double m_monotonic0, m_unix0;
    double m_scale = 1, m_offset = 0;
};

}  // namespace qirhost
