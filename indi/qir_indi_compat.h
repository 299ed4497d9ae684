// Where INDI 1.9.9 and INDI 2.x differ for this driver.
//
// INDI::Dome keeps its own properties (DomeAbsPosNP, ParkSP, DomeShutterSP,
// ...) as plain C vectors in 1.9.9 and as INDI::PropertyNumber /
// INDI::PropertySwitch objects in 2.x. Both wrap the same C vector, which
// raw() hands out, so the driver reads and sets them one way under either
// version: raw(DomeAbsPosNP)->np[0].value, IDSetSwitch(raw(ParkSP), ...).
// Overload resolution picks the right one; no version test is needed.
//
// Behaviour that differs (both handled by the base class, nothing to do
// here): a 2.x dome follows the mount only once it has seen the mount report
// TELESCOPE_PARK unparked, where 1.9.9 assumes an unparked mount until told
// otherwise.
#pragma once

#include "indidome.h"

namespace qirindi {

// INDI 1.9.9: the base's properties are the C vectors themselves.
inline INumberVectorProperty* raw(INumberVectorProperty& p)
{
    return &p;
}
inline ISwitchVectorProperty* raw(ISwitchVectorProperty& p)
{
    return &p;
}

// INDI 2.x (and what getSwitch() returns under both): property objects.
inline INumberVectorProperty* raw(const INDI::PropertyNumber& p)
{
    return p.getNumber();
}
inline ISwitchVectorProperty* raw(const INDI::PropertySwitch& p)
{
    return p.getSwitch();
}
inline ITextVectorProperty* raw(const INDI::PropertyText& p)
{
    return p.getText();
}

}  // namespace qirindi
