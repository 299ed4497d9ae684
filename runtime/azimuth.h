// The one rule for an azimuth a client names (a goto, a sync, a turn's next
// target) and for the home azimuth, the same in every host, and the azimuth
// as a host hands it to the plug-in.
//
// The plug-in writes a target with two decimals ("359.99 MV") and the
// controller keeps the home azimuth in whole degrees ("123 HZ"). A host
// rounds first, to what goes on the wire, and checks what it rounded:
//   - a target is rounded to hundredths. It is taken when it lies below 360
//     and reads at least 0.00 (so -0 and -0.004 are north); one that rounds
//     up to 360.00 (359.995 and above, below 360) goes as 0.00, and no
//     target ever goes as "-0.00". 360 itself, and above, is refused, as
//     Alpaca's 0 <= az < 360 says: north is 0.
//   - a home azimuth is rounded to whole degrees, from 0 up to 359.99 (the
//     dialog's range); one that rounds up to 360 goes as 0.
#pragma once

#include <string>

namespace qirhost {

// "" when a target az is taken (above), else why not ("an azimuth lies in
// 0 <= az < 360"), for the host to put after its own words ("Azimuth 360 is
// out of range: ", "goto 360 refused: ").
std::string azimuthProblem(double az);
inline bool validAzimuth(double az)
{
    return azimuthProblem(az).empty();
}

// A taken target as the plug-in is to be given it: rounded to hundredths,
// 360.00 as 0, never -0. The hosts compare what the dome reached with this
// value, not with what the client wrote.
double azimuthToSend(double az);

// A home azimuth within the dialog's range as the controller keeps it:
// rounded to whole degrees, 360 as 0.
double homeAzimuthToSend(double az);

}  // namespace qirhost
