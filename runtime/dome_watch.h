// What every host with a loop of its own shows and does from the
// controller's own status, in one place: the INDI driver and the Alpaca
// server follow the same rules.
//
// - A host polls the controller's short status first in every round; the
//   completion queries of the running operations follow only when it
//   answered. A dome turning for any reason (a host's slew, the hand paddle,
//   a move begun before the host started) reads as moving until the relay
//   field shows it stopped; a shutter moved by the controller itself reads
//   so within one poll.
// - A controller that gives no usable status for kSilenceLimitS counts as
//   gone: the running operations end with "no response from the
//   controller", the stop is attempted and the port is closed.
// - An operation that ends in an error while the dome may still move is
//   followed by the stop; a close is never stopped for it.
// - Park and close get through: they stop a running goto or open first.
// - Letting go (disconnect, exit) stops a turning dome and drives a close on
//   its way to its end first.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "controller_status.h"
#include "dome_operations.h"
#include "x2driver.h"

namespace qirhost {

// The shutter as a host shows it.
enum class ShutterView { Open, Closed, Opening, Closing, Unknown };

// One short status as every host reads it.
struct DomeView {
    double azimuth = 0;
    double elevation = 0;   // 90 with the shutter open, else 0 (as the plug-in reports it)
    bool atHome = false;
    bool turning = false;
    bool raining = false;
    ShutterView shutter = ShutterView::Unknown;
};

DomeView viewOf(const ControllerStatus& status);
// "open", "closed", "opening", "closing", "unknown".
const char* shutterWord(ShutterView shutter);

// A controller that answers no usable status for this long counts as gone
// (a silent status query takes about 1.6 s with its retries).
constexpr double kSilenceLimitS = 6.0;
// How a host names a controller that stopped answering.
constexpr const char* kNoResponseText = "no response from the controller";
// What a host adds to a message when it sent the stop.
constexpr const char* kStopSentText = "the dome was told to stop";

// One round of a host's polls: the short status, then (only when it
// answered) the completion query of each of two running operations
// (DomeOp::None: none asked).
struct StatusRound {
    int statusRc = 0;
    ControllerStatus status;
    int rc[2] = {0, 0};
    bool done[2] = {false, false};
    bool queried = false;   // the completion queries ran
};

StatusRound statusRound(DomeDriverInterface& dome, ControllerStatusInterface& status,
                        DomeOp first, DomeOp second);

// The link's health, from the status reads of the polls.
class LinkWatch {
public:
    using Clock = std::chrono::steady_clock;

    // The link was made (or a status answered) at now.
    void reset(Clock::time_point now = Clock::now());
    // After each status read: true when the link must now count as lost
    // (no usable status for kSilenceLimitS and at least two failed reads in
    // a row).
    bool observe(int statusRc, Clock::time_point now = Clock::now());
    double silentSeconds(Clock::time_point now = Clock::now()) const;
    int lastFailure() const { return m_lastFailure; }

private:
    Clock::time_point m_lastGood{};
    int m_failures = 0;
    int m_lastFailure = 0;
};

// "no response from the controller for 6 s (result code 209 (...)); the
// link is closed and the dome was told to stop".
std::string lostLinkText(const LinkWatch& watch);

// What a host shows while its own operations run over what the controller
// reports: moving while a turn of its own runs or the controller turns; the
// shutter moving the way a running open or close (or a park that closes
// it) goes (but closing when the controller closes it by itself during an
// open), else as the panels read.
struct Shown {
    bool moving = false;
    ShutterView shutter = ShutterView::Unknown;
};
Shown shown(const DomeView& view, DomeOp motion, DomeOp shutter, bool closeOnPark,
            bool openOnUnpark);

// Whether the controller has taken the shutter out of an open of ours (the
// shutter op of the host, or an unpark that opens): it closes it by itself
// (its rain shutdown, its close button). The open cannot complete any more;
// the host ends it as stopped with kControllerClosesText and shows what the
// controller reports.
bool controllerCloses(const DomeView& view, DomeOp motion, DomeOp shutter, bool openOnUnpark);
constexpr const char* kControllerClosesText =
    "the controller is closing the shutter by itself (its rain shutdown or its close button)";

// What a host does after op ended in an error. now: the status read in the
// same round, or null when none could be read. The stop goes out while the
// dome may still move (it turns or opens, or nobody knows) for every
// operation but a close, which the stop would leave half open; when that
// stop also halts a close on its way (one the host follows, the park's own,
// the controller's own), the close starts again.
struct AfterFailure {
    bool stop = false;
    bool reclose = false;
};
AfterFailure afterFailure(DomeOp op, DomeOp otherRunning, bool closeOnPark,
                          const DomeView* now = nullptr);

// What a new park or close does to what runs: a park stops a running goto,
// home or unpark and a running open; a close stops a running open. stop:
// the stop goes first; reclose: the stop halts a close that must go on.
struct Preemption {
    bool stop = false;
    bool endMotion = false;    // the motion slot's operation ends (stopped)
    bool endShutter = false;   // the shutter slot's operation ends (stopped)
    bool reclose = false;
};
Preemption preemption(DomeOp newOp, DomeOp motion, DomeOp shutter);

// What letting go of the dome (disconnect, exit) must do first.
struct LetGo {
    bool stop = false;          // something turns, or an open runs
    bool finishClose = false;   // a close is on its way
};
LetGo letGoNeeds(DomeOp motion, DomeOp shutter, bool closeOnPark, const DomeView* last);

struct LetGoRun {
    bool stopSent = false;
    bool closeFinished = false;
    int rc = 0;            // the first failure, if any
    std::string text;      // what was done, for a host's message ("" when nothing)
};
// On the thread that owns the plug-in: the stop, then the close (started
// again when the stop halted it) polled every pollMs until it completes,
// timeoutS passes or the controller stays silent for kSilenceLimitS.
// sleepMs pauses the calling thread; nowSeconds (a monotonic clock in
// seconds) defaults to the steady clock.
LetGoRun letGo(DomeDriverInterface& dome, ControllerStatusInterface* status, const LetGo& needs,
               double timeoutS, int pollMs, const std::function<void(int)>& sleepMs,
               const std::function<double()>& nowSeconds = {});

}  // namespace qirhost
