#include "azimuth.h"

#include <cmath>

namespace qirhost {

namespace {

// The number of hundredths the plug-in's "%3.2f" writes for az. std::round
// of the product matches the decimal rounding for every azimuth a client can
// name to the last bit but a few right at the halves, where either neighbour
// is equally right; what counts is that the value sent is this one.
double hundredths(double az)
{
    return std::round(az * 100.0);
}

}  // namespace

std::string azimuthProblem(double az)
{
    if (std::isfinite(az) && az < 360.0 && hundredths(az) >= 0.0)
        return std::string();
    return "an azimuth lies in 0 <= az < 360";
}

double azimuthToSend(double az)
{
    // Both ends as 0: 360.00 is north, and so is -0 (never "-0.00").
    const double h = hundredths(az);
    return h >= 36000.0 || h <= 0.0 ? 0.0 : h / 100.0;
}

double homeAzimuthToSend(double az)
{
    const double whole = std::round(az);
    return whole >= 360.0 || whole <= 0.0 ? 0.0 : whole;
}

}  // namespace qirhost
