// What the controller did by itself, for the log: the owner who reads it the
// morning after learns of a close in rain, a turn of the hand paddle or a
// line that went bad as well as of what the clients asked for.
//
// A host feeds it every status read of its polls and says which of its own
// operations run; it logs one info line each time something changes that no
// operation of the host's explains:
// - "the controller is closing the shutter by itself (its rain shutdown or
//   its close button)", and the same for an open;
// - "the dome turns without a command from here (at azimuth 120.00): the
//   hand paddle, or a move begun elsewhere", then "the dome stopped at
//   azimuth 150.00";
// - "the controller's replies are unusable (result code 206 (...))", then
//   "the controller's replies are usable again after 4 s".
// Idle polls log nothing.
#pragma once

#include <chrono>
#include <string>

#include "dome_watch.h"

namespace qirhost {

// Who let go of the dome before an operation ended.
enum class Party {
    Client,    // a client disconnected
    Program,   // the program is stopping (a signal, its input closed)
};

class DomeStory {
public:
    using Clock = std::chrono::steady_clock;

    // The link was made; first: the status it read (null: none). Nothing is
    // logged for what the dome does at that moment but a turn.
    void linked(const DomeView* first, Clock::time_point now = Clock::now());
    // After each status read of a poll: its result code and, when that is 0,
    // the view cut from it. ourTurn: a turn of the host's runs (goto, home,
    // park, unpark, a jog, a calibration); ourShutter: an open or close of
    // the host's runs (a park that closes, an unpark that opens included).
    void observe(int statusRc, const DomeView* view, bool ourTurn, bool ourShutter,
                 Clock::time_point now = Clock::now());

    bool foreignTurn() const { return m_foreignTurn; }
    bool haveView() const { return m_haveView; }
    const DomeView& last() const { return m_last; }

private:
    DomeView m_last;
    bool m_haveView = false;
    bool m_foreignTurn = false;
    bool m_unusable = false;
    Clock::time_point m_badSince{};
};

// What a host that let go of the dome leaves as it was, from its last view:
// "the shutter was left open", "the dome was left turning", both joined by
// "; ", or "" when the shutter is closed and the dome stands still.
std::string leftAsItWas(const DomeView& last);

// How an operation ended when the host let go of the dome before its end:
// "close ended: the program is stopping; the shutter closed",
// "goto 120.00 ended: a client disconnected; the dome was told to stop".
// A warning, but for a close that finished.
void logLetGo(const std::string& what, Party party, const std::string& outcome);
// The words for a party: "a client disconnected", "the program is stopping".
const char* partyWords(Party party);

}  // namespace qirhost
