// For the hosts' end-to-end tests of the dawn guard: a site where the Sun's
// real crossing comes seconds from now, so the host runs on its own clocks.
#pragma once

#include <cmath>

#include "guards.h"
#include "sun.h"

namespace suncrossing {

// A site on the equator where the Sun's centre rises through altitude
// `inSeconds` from now (to about a second), and that moment in `at`.
inline qirhost::Site siteWithCrossingIn(double altitude, double inSeconds, double& at)
{
    const double target = qirhost::unixSeconds() + inSeconds;
    qirhost::Site site{0, 0, 0};
    for (int i = 0; i < 4; ++i) {
        // Events come 240 s earlier for each degree east.
        const double t = qirhost::nextSunRise(site, altitude, target - 43200);
        double lon = site.longitude + (t - target) / 240.0;
        lon = std::fmod(lon + 540.0, 360.0) - 180.0;
        site.longitude = lon;
    }
    at = qirhost::nextSunRise(site, altitude, target - 43200);
    return site;
}

}  // namespace suncrossing
