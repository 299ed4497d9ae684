// What the driver's two halves share: names, bounds and small helpers.
#pragma once

#include <chrono>
#include <cstdlib>
#include <string>

#include "services.h"
#include "x2driver.h"

namespace qirindi {
namespace detail {

using Clock = std::chrono::steady_clock;

inline const char* const kPolicyProperty = "DOME_SHUTTER_PARK_POLICY";
// Longest an operation may take before the dome is told to stop, unless
// the client sets another. The plug-in counts a status query that gets no
// answer as "still moving", so a controller that falls silent mid-slew shows
// only as a slew that never ends: this bound ends it.
inline const double kDefaultOperationTimeoutS = 180.0;
// Longest a calibration from the dialog may take (its turn plus the home wait).
inline const double kCalibrationTimeoutS = 240.0;
// Pause between the dialog's timer ticks while a calibration runs.
inline const int kDialogTimerMs = 250;

inline std::string envOr(const char* name, const std::string& fallback)
{
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : fallback;
}

inline std::string codeText(int rc)
{
    return "result code " + qirhost::describeResult(rc);
}

inline const char* opName(int op)
{
    static const char* const names[] = {"", "goto", "find home", "park", "unpark", "open",
                                        "close"};
    return op >= 0 && op < 7 ? names[op] : "";
}

// The completion query of each operation.
inline int (DomeDriverInterface::*doneOf(int op))(bool*)
{
    switch (op) {
    case 1: return &DomeDriverInterface::dapiIsGotoComplete;
    case 2: return &DomeDriverInterface::dapiIsFindHomeComplete;
    case 3: return &DomeDriverInterface::dapiIsParkComplete;
    case 4: return &DomeDriverInterface::dapiIsUnparkComplete;
    case 5: return &DomeDriverInterface::dapiIsOpenComplete;
    case 6: return &DomeDriverInterface::dapiIsCloseComplete;
    default: return nullptr;
    }
}


}  // namespace detail
}  // namespace qirindi
