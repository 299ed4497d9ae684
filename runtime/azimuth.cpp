#include "azimuth.h"

#include <cmath>

namespace qirhost {

std::string azimuthProblem(double az)
{
    if (std::isfinite(az) && az >= 0.0 && az < 360.0)
        return std::string();
    return "an azimuth lies in 0 <= az < 360";
}

double azimuthToSend(double az)
{
    // Rounded to hundredths, the way the plug-in's "%3.2f" does. A product
    // rounds monotonically, so every azimuth whose two decimals read 360.00
    // gives at least 35999.5 here.
    return az * 100.0 >= 35999.5 ? 0.0 : az;
}

}  // namespace qirhost
