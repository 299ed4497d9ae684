/*
 * Turns successive views of the dome into log lines about what happened without a command from the
 * host. DomeStory compares each view with the last one it kept: linked starts afresh for a new
 * connection, then observe is fed every poll's result and logs changes only, not states. The free
 * functions word how things stand when a party lets go of the dome.
 */
#include "dome_story.h"

#include <cstdio>

#include "dome_operations.h"
#include "host_log.h"
#include "log.h"

namespace qirhost {

namespace {

// Moving toward an end and being there count as one, so Closing followed by Closed is not a second
// event. Unknown belongs to neither side.
bool opening(ShutterView s) { return s == ShutterView::Opening || s == ShutterView::Open; }
bool closing(ShutterView s) { return s == ShutterView::Closing || s == ShutterView::Closed; }

}  // namespace

void DomeStory::linked(const DomeView* first, Clock::time_point now)
{
    m_haveView = false;
    m_foreignTurn = false;
    m_unusable = false;
    m_badSince = now;
    // A dome already turning is reported at once, since no turn is ours yet. The shutter only gets
    // its starting point, as there is no earlier view to compare.
    if (first)
        observe(0, first, false, false, now);
}

void DomeStory::observe(int statusRc, const DomeView* view, bool ourTurn, bool ourShutter,
                        Clock::time_point now)
{
    if (statusRc || !view) {
        // Only the first bad poll logs and sets the time. The last view stays untouched, so a
        // shutter that moved during the outage is still noticed on the first good view.
        if (!m_unusable) {
            m_unusable = true;
            m_badSince = now;
            logInfo("the controller's replies are unusable (" +
                    codeText(statusRc ? statusRc : 206) + ")");
        }
        return;
    }
    if (m_unusable) {
        m_unusable = false;
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.0f",
                      std::chrono::duration<double>(now - m_badSince).count());
        logInfo(std::string("the controller's replies are usable again after ") + seconds + " s");
    }

    if (ourTurn) {
        // Our own command takes over the turn, so no stop is logged for the foreign one.
        m_foreignTurn = false;
    } else if (view->turning && !m_foreignTurn) {
        m_foreignTurn = true;
        logf(LogLevel::Info,
             "the dome turns without a command from here (at azimuth %.2f): the hand paddle, "
             "or a move begun elsewhere",
             view->azimuth);
    } else if (!view->turning && m_foreignTurn) {
        m_foreignTurn = false;
        logf(LogLevel::Info, "the dome stopped at azimuth %.2f", view->azimuth);
    }

    // A shutter that leaves where it was, toward the other end, with no
    // open or close of ours running: the controller moved it.
    if (m_haveView && !ourShutter) {
        // Open to Closing logs "is closing"; if polls miss the movement, Open to Closed logs
        // "closed".
        const ShutterView was = m_last.shutter;
        const ShutterView is = view->shutter;
        if (closing(is) && !closing(was))
            logInfo(std::string("the controller ") +
                    (is == ShutterView::Closed ? "closed" : "is closing") +
                    " the shutter by itself (its rain shutdown or its close button)");
        else if (opening(is) && !opening(was))
            logInfo(std::string("the controller ") +
                    (is == ShutterView::Open ? "opened" : "is opening") +
                    " the shutter by itself");
    }
    // A shutter of unknown state tells nothing; keep what it was before.
    const ShutterView keep = m_last.shutter;
    // Runs during our own shutter moves too, so their result is not later taken for the
    // controller's doing. With Open, Unknown, Closed the kept Open lets the closing be noticed.
    m_last = *view;
    if (m_haveView && view->shutter == ShutterView::Unknown)
        m_last.shutter = keep;
    m_haveView = true;
}

// Empty when the shutter is closed and the dome still; otherwise the parts are joined, as in "the
// shutter was left open; the dome was left turning".
std::string leftAsItWas(const DomeView& last)
{
    std::string text;
    auto add = [&text](const char* part) {
        if (!text.empty())
            text += "; ";
        text += part;
    };
    switch (last.shutter) {
    case ShutterView::Open:
        add("the shutter was left open");
        break;
    case ShutterView::Opening:
        add("the shutter was left opening");
        break;
    case ShutterView::Closing:
        add("the shutter was left closing");
        break;
    case ShutterView::Unknown:
        add("the shutter was left neither open nor closed");
        break;
    case ShutterView::Closed:
        break;
    }
    if (last.turning)
        add("the dome was left turning");
    return text;
}

const char* partyWords(Party party)
{
    return party == Party::Client ? "a client disconnected" : "the program is stopping";
}

void logLetGo(const std::string& what, Party party, const std::string& outcome)
{
    const std::string text = what + " ended: " + partyWords(party) +
                             (outcome.empty() ? std::string() : "; " + outcome);
    // The level hangs on this exact wording: any other outcome, an empty one included, is logged
    // as a warning, so a caller's text must change together with this one.
    if (outcome == "the shutter closed")
        logInfo(text);
    else
        logWarning(text);
}

}  // namespace qirhost
