// domehost watch: stays linked, reports what the controller does, and runs
// the guards (runtime/guards.h) until interrupted. A guard's close and park
// go through the same plug-in calls, log lines and endings as domehost's
// own commands.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "dome_story.h"
#include "dome_watch.h"
#include "guards.h"
#include "host_log.h"
#include "output.h"
#include "services.h"
#include "session.h"
#include "signals.h"

namespace domehost {

namespace {

using qirhost::DomeOp;
using qirhost::GuardKind;

// A guard's line without its figures, so a countdown is not printed every
// second.
std::string withoutDigits(const std::string& text)
{
    // Only the digits are dropped, so "in 42 s" and "in 9 s" both give "in  s". A change of
    // wording still gives a different key.
    std::string out;
    for (char c : text)
        if (c < '0' || c > '9')
            out += c;
    return out;
}

std::string viewLine(const qirhost::DomeView& v)
{
    // snprintf cuts a line that is too long instead of overrunning the buffer. The result is also
    // compared with the last line shown, so azimuth changes that vanish at two decimals print
    // nothing new.
    char line[160];
    std::snprintf(line, sizeof line, "shutter %s, azimuth %.2f, %s%s%s",
                  qirhost::shutterWord(v.shutter), v.azimuth, v.turning ? "turning" : "standing",
                  v.atHome ? ", at home" : "", v.raining ? ", rain" : "");
    return line;
}

}  // namespace

// Each round pauses, checks for an interrupt, reads the status, settles the close or park that is
// running, feeds the guards and then lets the guard action take at most one step. Running
// operations are settled first so that the guards and the action see slots and parked flag as this
// poll left them. Only an interrupt (kExitOk) or a lost link (kExitOperationFailed) ends the loop.
int Session::watch()
{
    const qirhost::GuardConfig& config = m_cfg.guards;
    qirhost::Guards guards(config);
    std::printf("watching the dome on %s; Ctrl-C ends\n", port().c_str());
    std::fflush(stdout);

    qirhost::LinkWatch link;
    link.reset();
    qirhost::DomeStory story;
    story.linked(nullptr);
    qirhost::DomeView last;
    bool haveLast = false;
    std::string lastViewLine;
    std::string shownKey[qirhost::kGuardKinds];
    // A time far in the past, so that the 60 second test passes at a guard's first showing.
    double shownAt[qirhost::kGuardKinds] = {-1e9, -1e9, -1e9};
    // What runs: the guard's own close and park (domehost has no clients).
    qirhost::RunningOp motion, shutter;
    // Shared by both slots, so each operation begun gets a number of its own.
    unsigned serial = 0;
    bool parked = false;
    // Indexed by the numeric value of GuardKind, so the order here must follow that enum.
    const char* guardWho[] = {"the clients guard", "the dawn guard", "the power guard"};

    // Ends an operation in one place: log line, console line, then the free slot. The slot is
    // reset last because both lines take their name from it.
    auto endOp = [&](qirhost::RunningOp& slot, qirhost::Ending ending, const std::string& text) {
        qirhost::logEnded(slot.logName(), ending, text);
        std::printf("%s %s%s%s\n", slot.logName().c_str(), qirhost::endingWord(ending),
                    text.empty() ? "" : ": ", text.c_str());
        std::fflush(stdout);
        slot = qirhost::RunningOp();
    };

    for (;;) {
        // The pause stands at the top so that rounds cut short by a continue below also wait
        // before the next poll.
        std::this_thread::sleep_for(std::chrono::milliseconds(m_cfg.pollMs));
        if (g_interrupted) {
            // Until a status has been read there is no view to judge by, and null says so.
            const qirhost::LetGo needs = qirhost::letGoNeeds(motion.op, shutter.op, closeOnPark(),
                                                             haveLast ? &last : nullptr);
            const bool running = motion.op != DomeOp::None || shutter.op != DomeOp::None;
            // With nothing running, letGo is not called and the closing line carries no extra
            // text.
            const std::string done = running ? letGo(needs) : std::string();
            for (qirhost::RunningOp* slot : {&motion, &shutter})
                if (slot->op != DomeOp::None)
                    qirhost::logLetGo(slot->logName(), qirhost::Party::Program, done);
            std::printf("watch ended%s%s\n", done.empty() ? "" : "; ", done.c_str());
            return kExitOk;
        }

        const qirhost::StatusRound r =
            qirhost::statusRound(m_dome, *m_plugin.status, motion.op, shutter.op);
        if (link.observe(r.statusRc)) {
            // The abort has to come before terminateLink, while there is still a link to send it
            // on.
            m_dome.dapiAbort();
            m_dome.terminateLink();
            const std::string why = qirhost::lostLinkText(link);
            qirhost::logLinkLost(why);
            for (qirhost::RunningOp* slot : {&motion, &shutter})
                if (slot->op != DomeOp::None)
                    qirhost::logEnded(slot->logName(), qirhost::Ending::Failed, why);
            say("watch failed: %s", why.c_str());
            return kExitOperationFailed;
        }
        // A round without a status leaves the previous view in last. Code further down that uses
        // last therefore checks r.queried or passes it on.
        if (r.queried) {
            last = qirhost::viewOf(r.status);
            // The dome parks at home: at home at the first look counts as parked.
            if (!haveLast)
                parked = last.atHome && !last.turning;
            haveLast = true;
            // Any turn clears the flag. After the first look only a finished park sets it again,
            // so a dome that merely comes to rest at home does not count as parked.
            if (last.turning)
                parked = false;
            const std::string line = viewLine(last);
            // While the dome turns, nothing is printed and lastViewLine stays as it was. A slew
            // from 10.00 to 90.00 thus gives one line, once the dome stands, and a turn that ends
            // with the same view gives none.
            if (line != lastViewLine && !last.turning) {
                std::printf("%s\n", line.c_str());
                std::fflush(stdout);
            }
            if (!last.turning)
                lastViewLine = line;
        }
        story.observe(r.statusRc, r.queried ? &last : nullptr, motion.op != DomeOp::None,
                      shutter.op != DomeOp::None);

        // The running close and park: done, failed or overdue.
        qirhost::RunningOp* slots[2] = {&motion, &shutter};
        // Index 0 is the motion and 1 the shutter, in the order they were passed to statusRound,
        // so 1 - i is the other slot. Without a status nothing is settled, and the timeout is not
        // tested either.
        for (int i = 0; i < 2 && r.queried; ++i) {
            qirhost::RunningOp& slot = *slots[i];
            if (slot.op == DomeOp::None)
                continue;
            // An error code goes before the done flag, and done goes before the timeout, so an
            // operation that finishes late but is seen finished still ends as Done.
            if (r.rc[i]) {
                const qirhost::AfterFailure after = qirhost::afterFailure(
                    slot.op, slots[1 - i]->op, closeOnPark(), &last);
                std::string done;
                if (after.stop || after.reclose) {
                    qirhost::LetGo needs;
                    needs.stop = after.stop;
                    needs.finishClose = after.reclose;
                    done = "; " + letGo(needs);
                }
                endOp(slot, qirhost::Ending::Failed, qirhost::codeText(r.rc[i]) + done);
                guards.action().failed("the " + std::string(qirhost::domeOpInfo(slot.op).name) +
                                       " failed");
            } else if (r.done[i]) {
                if (slot.op == DomeOp::Park)
                    parked = true;
                endOp(slot, qirhost::Ending::Done, "");
            } else if (slot.seconds() > m_cfg.timeout) {
                // An overdue close is not aborted, only its slot is ended. Any other operation
                // gets an abort, and its text then says that a stop was sent.
                const bool isClose = slot.op == DomeOp::Close;
                if (!isClose)
                    m_dome.dapiAbort();
                endOp(slot, qirhost::Ending::TimedOut,
                      qirhost::overdueText(slot.op, m_cfg.timeout) +
                          (isClose ? "" : std::string("; ") + qirhost::kStopSentText));
            }
        }

        // The guards, from this poll's status.
        qirhost::GuardInputs in;
        in.monotonic = qirhost::monotonicSeconds();
        in.unix = qirhost::unixSeconds();
        // The shutter value below may date from an earlier round; this flag tells the guards
        // whether it is fresh.
        in.statusRead = r.queried;
        in.shutter = last.shutter;
        in.parked = parked;
        guards.observe(in);
        for (int k = 0; k < qirhost::kGuardKinds; ++k) {
            const qirhost::GuardState& s = guards.state(static_cast<GuardKind>(k));
            if (!s.on)
                continue;
            const std::string key = withoutDigits(s.text);
            // New wording is shown at once, while the same wording with other figures waits until
            // 60 seconds have passed since it was last shown.
            if (key != shownKey[k] || in.monotonic - shownAt[k] >= 60) {
                std::printf("guard %s: %s\n", qirhost::guardName(s.kind), s.text.c_str());
                std::fflush(stdout);
                shownKey[k] = key;
                shownAt[k] = in.monotonic;
            }
        }

        qirhost::GuardAction& action = guards.action();
        // The action advances only on a fresh status, so no close or park is started from an old
        // view.
        if (!action.running() || !r.queried)
            continue;
        qirhost::ActionInputs a;
        a.shutter = last.shutter;
        a.parked = parked;
        a.motion = motion.op;
        a.shutterOp = shutter.op;
        // Both slots are filled only by the code below, on a guard's behalf, so both flags hold in
        // every round.
        a.motionIsGuards = a.shutterOpIsGuards = true;
        const qirhost::GuardStep step = action.next(a);
        const char* who = guardWho[static_cast<int>(action.kind())];
        if (step == qirhost::GuardStep::StartClose || step == qirhost::GuardStep::StartPark) {
            const DomeOp op =
                step == qirhost::GuardStep::StartClose ? DomeOp::Close : DomeOp::Park;
            const qirhost::DomeOpInfo& info = qirhost::domeOpInfo(op);
            // Logged before the call, so that a start that fails still reads as started and then
            // failed.
            qirhost::logStarted(info.name, who);
            std::printf("%s started (asked by %s)\n", info.name, who);
            std::fflush(stdout);
            const int rc = (m_dome.*info.start)();
            qirhost::RunningOp& slot = info.shutter ? shutter : motion;
            if (rc) {
                // Filled even though the start failed, because endOp takes the name for its lines
                // from the slot.
                slot.begin(op, ++serial);
                endOp(slot, qirhost::Ending::Failed, qirhost::codeText(rc));
                action.failed("the " + std::string(info.name) + " could not start");
            } else {
                slot.begin(op, ++serial);
            }
        } else if (step == qirhost::GuardStep::Done) {
            std::printf("guard %s: %s\n", qirhost::guardName(action.kind()),
                        action.outcome().c_str());
            std::fflush(stdout);
        }
    }
}

}  // namespace domehost
