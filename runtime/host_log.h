// What every host logs about the dome, in the same words: the link made,
// failed, lost or ended, each operation started (and who asked) and how it
// ended, refusals, and the safety signal's changes. Idle polls log nothing.
#pragma once

#include <string>

#include "log.h"

namespace qirhost {

// How an operation ended.
enum class Ending {
    Done,       // it completed
    Failed,     // the plug-in answered a failure (text: its code and message)
    TimedOut,   // it outran the operation time-out and the dome was told to stop
    Stopped,    // an abort, or a park or close that needed the dome, stopped it
    LetGo,      // the host let go of the dome (disconnect, exit) before it ended
};

// How an ending reads, in the log and wherever a host publishes it: "done",
// "failed", "timed out", "stopped", "ended".
const char* endingWord(Ending ending);

// "linked to the controller on /dev/ttyUSB0, firmware Revision 1.42".
void logLinkMade(const std::string& port, const std::string& firmware);
// "cannot link to the controller on /dev/ttyUSB0: WHY", naming the port
// once: "cannot link to the controller: nothing answered on /dev/ttyUSB0 (...)"
// when why names it already, why alone when it is the whole sentence.
void logLinkFailed(const std::string& port, const std::string& why);
void logLinkLost(const std::string& why);
// "unlinked" and what letting go did first ("the dome was told to stop").
void logUnlinked(const std::string& done);
// "goto 120.00 started (asked by 127.0.0.1, ClientID 7, ClientTransactionID 12)";
// who may be "".
void logStarted(const std::string& what, const std::string& who);
void logEnded(const std::string& what, Ending ending, const std::string& text);
// A request refused before anything was sent (warning level).
void logRefused(const std::string& what, const std::string& why, const std::string& who);
// "safety: safe (dry)", "safety: unsafe (the controller reports rain or snow)".
void logSafety(bool safe, const std::string& reason);

}  // namespace qirhost
