// The Sun for the dawn guard, from libnova: the altitude of its centre
// (geometric, without refraction, as the almanacs define twilight) for a
// site and a time, and the next time it rises through a given altitude.
#pragma once

#include "guards.h"

namespace qirhost {

// The Sun's centre above the horizon at unix time t, degrees.
double sunAltitude(const Site& site, double unixTime);
// The first time after `from` (unix seconds) at which the Sun's centre
// rises through altitude, to the second; -1 when it does not within
// withinHours (a polar day or night).
double nextSunRise(const Site& site, double altitude, double from, double withinHours = 48);
// "2027-01-03 06:41 UTC".
std::string utcMinuteText(double unixTime);

}  // namespace qirhost
