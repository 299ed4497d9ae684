// The controller's rain sensor as a safety signal, the same for every host:
// safe only while the link is up and the last short status, at most
// kSafetyStatusMaxAgeS old, reports no rain. Anything else (not linked, a
// lost link, a stale or missing status, rain) is unsafe: a safety device
// errs on the unsafe side.
//
// Also the refusal of an open while the controller reports rain, which a
// host answers at the request itself, before anything is sent.
#pragma once

#include <chrono>
#include <string>

#include "dome_watch.h"

namespace qirhost {

// Oldest a status may be for the signal to read safe.
constexpr double kSafetyStatusMaxAgeS = 5.0;

// "open refused: the controller reports rain or snow; nothing was sent", or
// "" when view reports none.
std::string openRefusal(const DomeView& view);
// The same without its "open refused: ", for the log's refusal line.
std::string openRefusalReason(const DomeView& view);

class SafetySignal {
public:
    using Clock = std::chrono::steady_clock;

    // The link was made (up) or ended or lost.
    void linked(bool up);
    // After each status read of a poll; view is null when it failed.
    void observed(const DomeView* view, Clock::time_point now = Clock::now());

    bool safe(Clock::time_point now = Clock::now()) const;
    // Why it reads as it does: "dry", "the controller reports rain or snow",
    // "not connected", "no status from the controller for 7 s".
    std::string reason(Clock::time_point now = Clock::now()) const;

private:
    bool m_linked = false;
    bool m_haveStatus = false;
    bool m_raining = false;
    Clock::time_point m_lastStatus{};
};

}  // namespace qirhost
