/*
 * Turns the controller's status into the view a host shows, and works out from that view and the
 * operations in the host's motion and shutter slots what must be stopped, ended or closed again.
 * The decision functions change nothing: each returns a small struct of flags for the caller to
 * carry out. Only statusRound and letGo talk to the dome, and only LinkWatch remembers anything
 * from one poll to the next. letGo carries out the flags of letGoNeeds itself, with a LinkWatch of
 * its own to end its wait on a silent line.
 */
#include "dome_watch.h"

#include <cstdio>

#include "services.h"

namespace qirhost {

DomeView viewOf(const ControllerStatus& s)
{
    DomeView v;
    v.azimuth = s.azimuth;
    v.atHome = s.atHome;
    v.turning = s.turning;
    v.raining = s.raining;
    // With the dropout the shutter is open only when both panels are, shut
    // only when both are; a panel on its way says which way it goes.
    const PanelReading main = s.main;
    // Without a handled dropout the main panel stands in for both, so the tests need no second
    // case. Motion is tested before rest: main open with the dropout closing reads Closing, main
    // open with the dropout shut reads Unknown.
    const PanelReading drop = s.dropoutHandled ? s.dropout : main;
    if (main == PanelClosing || drop == PanelClosing)
        v.shutter = ShutterView::Closing;
    else if (main == PanelOpening || drop == PanelOpening)
        v.shutter = ShutterView::Opening;
    else if (main == PanelOpen && drop == PanelOpen)
        v.shutter = ShutterView::Open;
    else if (main == PanelShut && drop == PanelShut)
        v.shutter = ShutterView::Closed;
    else
        v.shutter = ShutterView::Unknown;
    v.elevation = v.shutter == ShutterView::Open ? 90.0 : 0.0;
    return v;
}

const char* shutterWord(ShutterView shutter)
{
    switch (shutter) {
    case ShutterView::Open:
        return "open";
    case ShutterView::Closed:
        return "closed";
    case ShutterView::Opening:
        return "opening";
    case ShutterView::Closing:
        return "closing";
    case ShutterView::Unknown:
        break;
    }
    return "unknown";
}

StatusRound statusRound(DomeDriverInterface& dome, ControllerStatusInterface& status,
                        DomeOp first, DomeOp second)
{
    StatusRound r;
    r.statusRc = status.readControllerStatus(&r.status);
    if (r.statusRc)
        return r;   // a silent or garbled line: the queries would only retry
    r.queried = true;
    const DomeOp ops[2] = {first, second};
    // Slot i of rc and done belongs to the i-th operation passed in. A slot with None keeps rc 0
    // and done false, which looks the same as a query that answered "not yet".
    for (int i = 0; i < 2; ++i)
        if (ops[i] != DomeOp::None)
            r.rc[i] = (dome.*domeOpInfo(ops[i]).done)(&r.done[i]);
    return r;
}

// ---------------------------------------------------------------------------
// LinkWatch

void LinkWatch::reset(Clock::time_point now)
{
    // Silence is measured from here, so a new link needs a reset before its first observe;
    // otherwise the count would run from the clock's origin or from the previous link.
    m_lastGood = now;
    m_failures = 0;
    m_lastFailure = 0;
}

bool LinkWatch::observe(int statusRc, Clock::time_point now)
{
    if (statusRc == 0) {
        reset(now);
        return false;
    }
    ++m_failures;
    m_lastFailure = statusRc;
    // Each condition covers the other's gap: one failed read after a long pause between polls
    // passes the time limit alone, two quick failures pass the count alone. Failures 3 s and 6 s
    // after the last good read report the loss at the second.
    return m_failures >= 2 && silentSeconds(now) >= kSilenceLimitS;
}

double LinkWatch::silentSeconds(Clock::time_point now) const
{
    return std::chrono::duration<double>(now - m_lastGood).count();
}

std::string lostLinkText(const LinkWatch& watch)
{
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.0f", watch.silentSeconds());
    std::string text = std::string(kNoResponseText) + " for " + seconds + " s";
    if (watch.lastFailure() && watch.lastFailure() != 209)
        text += " (" + codeText(watch.lastFailure()) + ")";
    return text + "; the link is closed and " + kStopSentText;
}

// ---------------------------------------------------------------------------
// What a host shows

Shown shown(const DomeView& view, DomeOp motion, DomeOp shutter, bool closeOnPark,
            bool openOnUnpark)
{
    Shown s;
    // An unpark is not in this list, so during one the dome shows as moving only while the
    // controller reports a turn.
    const bool turnOfOurs = motion == DomeOp::Goto || motion == DomeOp::Home ||
                            motion == DomeOp::Park;
    s.moving = turnOfOurs || view.turning;
    // The running operation decides before the panels have begun to move: an open over shut panels
    // already reads Opening. A park that closes shows Closed once the panels are shut, though it
    // may still be turning, while a Close of the host's reads Closing for as long as it holds its
    // slot.
    if (shutter == DomeOp::Open || (motion == DomeOp::Unpark && openOnUnpark))
        s.shutter = view.shutter == ShutterView::Closing ? ShutterView::Closing   // its own close
                                                         : ShutterView::Opening;
    else if (shutter == DomeOp::Close || (motion == DomeOp::Park && closeOnPark))
        s.shutter = view.shutter == ShutterView::Closed && shutter != DomeOp::Close
                        ? ShutterView::Closed
                        : ShutterView::Closing;
    else
        s.shutter = view.shutter;
    return s;
}

AfterFailure afterFailure(DomeOp op, DomeOp otherRunning, bool closeOnPark, const DomeView* now)
{
    AfterFailure a;
    if (op == DomeOp::None || op == DomeOp::Close)
        return a;
    a.stop = !now || now->turning || now->shutter == ShutterView::Opening;
    // Without a stop nothing has halted the close, so there is nothing to start again. A goto that
    // fails while the dome turns and a Close runs gives stop and reclose; with the dome standing
    // still and the shutter closing it gives neither.
    a.reclose = a.stop && (otherRunning == DomeOp::Close || (op == DomeOp::Park && closeOnPark) ||
                           (now && now->shutter == ShutterView::Closing));
    return a;
}

Preemption preemption(DomeOp newOp, DomeOp motion, DomeOp shutter)
{
    Preemption p;
    if (newOp == DomeOp::Park) {
        p.endMotion = motion != DomeOp::None && motion != DomeOp::Park;
        p.endShutter = shutter == DomeOp::Open;
    } else if (newOp == DomeOp::Close) {
        p.endShutter = shutter == DomeOp::Open;
    }
    p.stop = p.endMotion || p.endShutter;
    // Only a new park can set this: with a Close in the shutter slot the stop can come from
    // endMotion alone. A park over a running goto and a running Close gives stop, endMotion and
    // reclose.
    p.reclose = p.stop && shutter == DomeOp::Close;
    return p;
}

// ---------------------------------------------------------------------------
// Letting go

LetGo letGoNeeds(DomeOp motion, DomeOp shutter, bool closeOnPark, const DomeView* last)
{
    LetGo g;
    const bool closing = shutter == DomeOp::Close || (motion == DomeOp::Park && closeOnPark) ||
                         (last && last->shutter == ShutterView::Closing);
    // A motion not named here counts only through the last view, while that shows the dome
    // turning. Stop and finishClose may both be set, as for a goto beside a Close.
    g.stop = motion == DomeOp::Goto || motion == DomeOp::Home || motion == DomeOp::Park ||
             shutter == DomeOp::Open || (motion == DomeOp::Unpark) ||
             (last && (last->turning || last->shutter == ShutterView::Opening));
    g.finishClose = closing;
    return g;
}

LetGoRun letGo(DomeDriverInterface& dome, ControllerStatusInterface* status, const LetGo& needs,
               double timeoutS, int pollMs, const std::function<void(int)>& sleepMs,
               const std::function<double()>& nowSeconds)
{
    using Clock = LinkWatch::Clock;
    // Every time in this function must come from here: the caller's clock and the steady clock
    // need not share an origin, so mixing them would spoil the differences.
    auto now = [&nowSeconds] {
        if (!nowSeconds)
            return Clock::now();
        return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(nowSeconds())));
    };
    LetGoRun r;
    std::string done;
    if (needs.stop) {
        // A stop that fails does not keep the close from following; its code stays in r.rc as the
        // first failure.
        r.rc = dome.dapiAbort();
        r.stopSent = r.rc == 0;
        done = kStopSentText;
    }
    if (!needs.finishClose) {
        r.text = done;
        return r;
    }

    // The stop halted the close too: it starts again. With the dropout the
    // main shutter's stage is started by these completion polls.
    int rc = needs.stop ? dome.dapiClose() : 0;
    const Clock::time_point start = now();
    LinkWatch watch;
    watch.reset(start);
    bool complete = false;
    bool lost = false;
    while (rc == 0) {
        if (status) {
            ControllerStatus s;
            const int statusRc = status->readControllerStatus(&s);
            // A failed read goes round again without reaching the timeoutS test below; the watch's
            // silence limit bounds that stretch instead.
            if (watch.observe(statusRc, now())) {
                lost = true;
                break;
            }
            if (statusRc) {
                sleepMs(pollMs);
                continue;
            }
        }
        rc = dome.dapiIsCloseComplete(&complete);
        if (rc || complete)
            break;
        // Tested after the query, so a close that is already complete counts as finished even when
        // the time is used up.
        if (std::chrono::duration<double>(now() - start).count() > timeoutS)
            break;
        sleepMs(pollMs);
    }
    if (rc && !r.rc)
        r.rc = rc;
    // A lost line or a timeout leaves rc at 0, so a caller learns of an unfinished close from this
    // flag and the text, not from r.rc alone.
    r.closeFinished = rc == 0 && complete;
    const std::string closeText = r.closeFinished ? "the shutter closed"
                                  : lost          ? std::string("the close did not finish: ") +
                                                        kNoResponseText
                                  : rc ? "the close did not finish: " + codeText(rc)
                                       : std::string("the close did not finish in time");
    r.text = done.empty() ? closeText : done + "; " + closeText;
    return r;
}

}  // namespace qirhost
