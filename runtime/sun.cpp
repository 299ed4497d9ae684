#include "sun.h"

#include <libnova/precession.h>
#include <libnova/solar.h>
#include <libnova/transform.h>

#include <cmath>
#include <ctime>

namespace qirhost {

namespace {

constexpr double kJ2000 = 2451545.0;

double julianDay(double unixTime)
{
    return unixTime / 86400.0 + 2440587.5;
}

}  // namespace

double sunAltitude(const Site& site, double unixTime)
{
    const double jd = julianDay(unixTime);
    // libnova gives the Sun against the equinox of J2000; the hour angle
    // needs it against the equinox of the date (a third of a degree apart
    // by now, over a minute at dawn).
    ln_equ_posn j2000{};
    ln_get_solar_equ_coords(jd, &j2000);
    ln_equ_posn sun{};
    ln_get_equ_prec2(&j2000, kJ2000, jd, &sun);
    ln_lnlat_posn observer{};
    observer.lng = site.longitude;
    observer.lat = site.latitude;
    ln_hrz_posn horizontal{};
    ln_get_hrz_from_equ(&sun, &observer, jd, &horizontal);
    return horizontal.alt;
}

double nextSunRise(const Site& site, double altitude, double from, double withinHours)
{
    // The Sun moves at most a quarter of a degree a minute: ten-minute steps
    // cannot step over a rise and the set that follows it.
    const double step = 600.0;
    const double end = from + withinHours * 3600.0;
    double t0 = from;
    double a0 = sunAltitude(site, t0);
    while (t0 < end) {
        const double t1 = t0 + step;
        const double a1 = sunAltitude(site, t1);
        if (a0 < altitude && a1 >= altitude) {
            double lo = t0, hi = t1;
            while (hi - lo > 0.5) {
                const double mid = (lo + hi) / 2;
                if (sunAltitude(site, mid) < altitude)
                    lo = mid;
                else
                    hi = mid;
            }
            return std::round(hi);
        }
        t0 = t1;
        a0 = a1;
    }
    return -1;
}

std::string utcMinuteText(double unixTime)
{
    const std::time_t t = static_cast<std::time_t>(std::floor(unixTime));
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &tm);
    return text;
}

}  // namespace qirhost
