// The one rule for an azimuth a client names (a goto, a sync, a turn's next
// target), the same in every host: 0 <= az < 360 degrees. And the azimuth
// as a host hands it to the plug-in.
#pragma once

#include <string>

namespace qirhost {

// "" when az lies in 0 <= az < 360, else why not ("an azimuth lies in 0 <=
// az < 360"), for the host to put after its own words ("Azimuth 360 is out
// of range: ", "goto 360 refused: ").
std::string azimuthProblem(double az);
inline bool validAzimuth(double az)
{
    return azimuthProblem(az).empty();
}

// A valid azimuth as the plug-in is to be given it. The plug-in sends two
// decimals ("359.99 MV"), so an azimuth that rounds up to 360.00 (from
// 359.995 on) would reach the controller as 360, which its completion check
// never finds the dome at (the controller reads 360 as 0): such an azimuth,
// north within half a hundredth of a degree, goes as 0. Any other goes as it is.
double azimuthToSend(double az);

}  // namespace qirhost
