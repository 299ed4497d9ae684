// The plug-in's start-then-poll operations, in one table, for every host
// that follows them on its own loop: the name a user reads, the call that
// starts each and the completion query the host then polls. Also the bounds
// such a host applies, and the slot in which it follows a started operation.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <utility>

#include "services.h"
#include "x2driver.h"

namespace qirhost {

enum class DomeOp { None, Goto, Home, Park, Unpark, Open, Close };

struct DomeOpInfo {
    DomeOp op;
    const char* name;                        // "goto", "find home", ...
    int (DomeDriverInterface::*start)();     // nullptr for goto (it takes an azimuth)
    int (DomeDriverInterface::*done)(bool*);
    bool shutter;                            // moves the shutter rather than the dome
};

inline const DomeOpInfo& domeOpInfo(DomeOp op)
{
    static const DomeOpInfo table[] = {
        {DomeOp::None, "", nullptr, nullptr, false},
        {DomeOp::Goto, "goto", nullptr, &DomeDriverInterface::dapiIsGotoComplete, false},
        {DomeOp::Home, "find home", &DomeDriverInterface::dapiFindHome,
         &DomeDriverInterface::dapiIsFindHomeComplete, false},
        {DomeOp::Park, "park", &DomeDriverInterface::dapiPark,
         &DomeDriverInterface::dapiIsParkComplete, false},
        {DomeOp::Unpark, "unpark", &DomeDriverInterface::dapiUnpark,
         &DomeDriverInterface::dapiIsUnparkComplete, false},
        {DomeOp::Open, "open", &DomeDriverInterface::dapiOpen,
         &DomeDriverInterface::dapiIsOpenComplete, true},
        {DomeOp::Close, "close", &DomeDriverInterface::dapiClose,
         &DomeDriverInterface::dapiIsCloseComplete, true},
    };
    return table[static_cast<int>(op)];
}

// Longest an operation may take before the dome is told to stop. The
// plug-in counts a status query that gets no answer as "still moving", so a
// controller that falls silent mid-slew shows only as a slew that never
// ends: this bound ends it.
constexpr double kDefaultOperationTimeoutS = 180.0;
// Longest a calibration from the dialog may take (its turn plus the home wait).
constexpr double kCalibrationTimeoutS = 240.0;
// Pause between the dialog's timer ticks while a calibration runs.
constexpr int kDialogTimerMs = 250;
// How often a host polls the running operations and the azimuth.
constexpr int kPollPeriodMs = 500;

// A started operation a host's polls follow. serial tells one start from a
// later one of the same operation; a host numbers its starts.
struct RunningOp {
    using Clock = std::chrono::steady_clock;
    DomeOp op = DomeOp::None;
    unsigned serial = 0;
    Clock::time_point started;
    std::string what;   // its name in the log ("goto 120.00"); "" : the operation's

    void begin(DomeOp which, unsigned number, std::string name = std::string())
    {
        op = which;
        serial = number;
        started = Clock::now();
        what = std::move(name);
    }
    std::string logName() const { return what.empty() ? domeOpInfo(op).name : what; }
    double seconds() const { return std::chrono::duration<double>(Clock::now() - started).count(); }
    // Whether this slot still runs the start that snapshot copied (a poll's
    // answer applies only then).
    bool runs(const RunningOp& snapshot) const
    {
        return snapshot.op != DomeOp::None && op == snapshot.op && serial == snapshot.serial;
    }
};

// What a host says when op outran limitSeconds; the host adds that the
// dome was told to stop when it sent the stop (never for a close).
inline std::string overdueText(DomeOp op, double limitSeconds)
{
    char limit[32];
    std::snprintf(limit, sizeof limit, "%.0f", limitSeconds);
    return std::string(domeOpInfo(op).name) + " did not complete within " + limit + " s";
}

inline std::string codeText(int rc)
{
    return "result code " + describeResult(rc);
}

}  // namespace qirhost
