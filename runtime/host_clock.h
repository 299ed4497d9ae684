// The clock a host feeds its guards (guards.h): the steady clock for their
// timers and the wall clock for the Sun, as plain seconds.
//
// For the hosts' end-to-end tests only: QIRDOME_TEST_ONLY_GUARD_SPEED=S
// makes the guards' time run S times faster (2 to 3600; 30 turns a minute
// into two seconds), so that a test sees the clients guard act within
// seconds without a fake inside the host. Nothing an owner sets reads it:
// no option, no setting, no page. A value out of range or not a number is
// ignored; a host that runs sped up says so at warning when it starts
// (warning()), so a stray variable in a service's environment shows in the
// first lines of its log. The operations' own time-outs, the polls and the
// log keep the real time. The dawn guard's end-to-end tests need no such
// thing: they put the site where the Sun's real crossing comes seconds
// from now.
#pragma once

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "guards.h"

namespace qirhost {

constexpr const char* kGuardSpeedVariable = "QIRDOME_TEST_ONLY_GUARD_SPEED";

class HostClock {
public:
    HostClock() : m_monotonic0(monotonicSeconds()), m_unix0(unixSeconds())
    {
        const char* text = std::getenv(kGuardSpeedVariable);
        if (text && *text) {
            char* end = nullptr;
            const double v = std::strtod(text, &end);
            if (!*end && std::isfinite(v) && v >= 2 && v <= 3600)
                m_scale = v;
        }
    }

    double monotonic() const { return m_monotonic0 + (monotonicSeconds() - m_monotonic0) * m_scale; }
    double unix() const { return m_unix0 + (unixSeconds() - m_unix0) * m_scale; }
    // "" at the real speed, else the line a host logs at warning.
    std::string warning() const
    {
        if (m_scale == 1)
            return std::string();
        char text[160];
        std::snprintf(text, sizeof text,
                      "guards: their clock runs %g times fast (%s, for tests only)", m_scale,
                      kGuardSpeedVariable);
        return text;
    }

private:
    double m_monotonic0, m_unix0;
    double m_scale = 1;
};

}  // namespace qirhost
