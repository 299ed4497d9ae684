/*
 * Carries out one command through the plug-in's dome driver and turns the outcome into stdout
 * text, stderr messages, log entries and an exit code. A motion passes from runOperation or gotoAz
 * through started, which logs it, into waitFor, which polls until it completes, fails, times out,
 * loses the link or is interrupted. sync and abort end in started because there is nothing to poll
 * for. The settings and calibration commands fill the shared m_dialog, call runDialog, then read
 * the outcome back from the same object. Both progress displays share m_nextPlainLine, which is
 * set back to 0 before each run.
 */
#include "session.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "dome_story.h"
#include "dome_watch.h"
#include "host_log.h"
#include "link_options.h"
#include "output.h"
#include "safety.h"
#include "serial_ports.h"
#include "services.h"
#include "signals.h"

namespace domehost {

using qirhost::DialogSession;
using qirhost::StdString;

Session::Session(const Config& cfg, qirhost::PlugIn& plugin, DialogSession& dialog)
    : m_cfg(cfg), m_plugin(plugin), m_dome(*plugin.dome), m_dialog(dialog),
      m_tty(isatty(STDOUT_FILENO) == 1)
{
}

// Gives an empty string when the plug-in offers no serial parameters.
std::string Session::port() const
{
    StdString s;
    if (m_plugin.serialParams)
        m_plugin.serialParams->portName(s);
    return s.str();
}

// Clearing the assignments keeps a change requested earlier through the same dialog object out of
// this read. On failure the caller's values stay as they were.
bool Session::dialogValues(std::vector<std::pair<std::string, std::string>>& values)
{
    m_dialog.mode = DialogSession::Show;
    m_dialog.assignments.clear();
    if (runDialog())
        return false;
    values = m_dialog.values;
    return true;
}

bool Session::controllerStatus(ControllerStatus& status)
{
    return m_plugin.status->readControllerStatus(&status) == 0;
}

std::string Session::linkFirmware()
{
    // What the link read: the plug-in's deviceInfoFirmwareVersion would ask
    // the controller again when its help text has no revision line.
    StdString firmware;
    if (m_plugin.status->linkFirmware(&firmware))
        return "N/A";
    return firmware.str();
}

// The failure text is built from the result code, the port and whether any byte came back, so a
// silent port can be told from one that answered. The same text goes to the log and to stderr.
bool Session::link()
{
    const int rc = m_dome.establishLink();
    if (rc) {
        const std::string why = qirhost::linkFailureText(rc, port(), m_plugin.anyByteCame());
        qirhost::logLinkFailed(port(), why);
        say("%s", why.c_str());
        return false;
    }
    qirhost::logLinkMade(port(), linkFirmware());
    // An option the link changed in the controller: the owner hears of it
    // also without the log.
    for (const qirhost::LinkChange& c : qirhost::reportLinkChanges(*m_plugin.status, m_cfg.settings))
        if (!m_cfg.log && c.level == qirhost::LogLevel::Warning)
            say("%s", c.text.c_str());
    return true;
}

void Session::unlink()
{
    m_dome.terminateLink();
    qirhost::logUnlinked("");
}

// Everything is fetched before the first character is printed, which keeps the JSON and plain
// branches working from the same values. The version is formatted with %g, so 1.50 appears as 1.5,
// and it goes into the JSON as a bare number.
int Session::info()
{
    StdString device, description, model, driver;
    m_dome.deviceInfoNameShort(device);
    m_dome.deviceInfoDetailedDescription(description);
    m_dome.deviceInfoModel(model);
    m_dome.driverInfoDetailedInfo(driver);
    const std::string firmware = linkFirmware();
    const double version = m_dome.driverInfoVersion();
    char versionText[32];
    std::snprintf(versionText, sizeof versionText, "%g", version);
    const std::string portName = port();
    if (m_cfg.json) {
        std::printf("{\"name\":%s,\"device\":%s,\"description\":%s,\"model\":%s,\"driver\":%s,"
                    "\"driverVersion\":%s,\"firmware\":%s,\"port\":%s}\n",
                    jsonString(m_plugin.pluginName).c_str(), jsonString(device.str()).c_str(),
                    jsonString(description.str()).c_str(), jsonString(model.str()).c_str(),
                    jsonString(driver.str()).c_str(), versionText,
                    jsonString(firmware).c_str(), jsonString(portName).c_str());
    } else {
        std::printf("plug-in         %s\n", m_plugin.pluginName.c_str());
        std::printf("device          %s\n", device.str().c_str());
        std::printf("description     %s\n", description.str().c_str());
        std::printf("model           %s\n", model.str().c_str());
        std::printf("driver          %s\n", driver.str().c_str());
        std::printf("driver version  %s\n", versionText);
        std::printf("firmware        %s\n", firmware.c_str());
        std::printf("port            %s\n", portName.c_str());
    }
    return kExitOk;
}

// Makes two separate reads. If the first fails, nothing is printed on stdout. If the second fails,
// the position is still printed, but the command returns kExitOperationFailed.
int Session::status()
{
    double az = 0.0, el = 0.0;
    const int rc = m_dome.dapiGetAzEl(&az, &el);
    if (rc) {
        say("reading the azimuth and elevation failed: result code %s", describeResult(rc).c_str());
        return kExitOperationFailed;
    }
    // The controller's own view besides: the panels, the relay, home, rain.
    ControllerStatus status;
    const int statusRc = m_plugin.status->readControllerStatus(&status);
    const qirhost::DomeView view = qirhost::viewOf(status);
    auto yes = [](bool b) { return b ? "yes" : "no"; };
    auto json = [](bool b) { return b ? "true" : "false"; };
    if (m_cfg.json) {
        std::printf("{\"azimuth\":%.2f,\"elevation\":%.2f", az, el);
        // The view means something only when the status read returned 0, so its fields are left
        // out otherwise. The closing brace is printed separately and the JSON stays well formed:
        // azimuth 120.5 alone gives {"azimuth":120.50,"elevation":0.00}.
        if (statusRc == 0)
            std::printf(",\"shutter\":\"%s\",\"turning\":%s,\"atHome\":%s,\"raining\":%s",
                        qirhost::shutterWord(view.shutter), json(view.turning), json(view.atHome),
                        json(view.raining));
        std::printf("}\n");
    } else {
        std::printf("azimuth    %.2f\nelevation  %.2f\n", az, el);
        if (statusRc == 0)
            std::printf("shutter    %s\nturning    %s\nat home    %s\nrain       %s\n",
                        qirhost::shutterWord(view.shutter), yes(view.turning), yes(view.atHome),
                        yes(view.raining));
    }
    if (statusRc) {
        say("reading the controller's status failed: result code %s",
            describeResult(statusRc).c_str());
        return kExitOperationFailed;
    }
    return kExitOk;
}

// On a terminal one line is rewritten in place; elsewhere whole lines are printed, about one a
// second. A nonzero rc replaces the position, so az and el are then ignored.
void Session::progress(const char* what, double elapsed, bool final, int rc, double az,
                       double el)
{
    // Throttles plain output only. With a 500 ms poll the line at about 0.5 s prints and sets the
    // next to 1.5 s, so the one at 1.0 s is dropped. A final line is let through whatever the
    // time.
    if (!final && !m_tty && elapsed < m_nextPlainLine)
        return;
    char line[160];
    if (rc)
        std::snprintf(line, sizeof line, "%s  %6.1f s  (position unreadable: %d)", what, elapsed,
                      rc);
    else
        std::snprintf(line, sizeof line, "%s  %6.1f s  azimuth %7.2f  elevation %5.2f", what,
                      elapsed, az, el);
    if (m_tty) {
        // The carriage return and erase sequence overwrite the previous text. The newline comes
        // with the final line alone, so any other way out of the wait has to end the line itself.
        std::printf("\r\033[K%s%s", line, final ? "\n" : "");
    } else {
        std::printf("%s\n", line);
        m_nextPlainLine = elapsed + 1.0;
    }
    // Without the flush, a terminal line lacking its newline, or output into a pipe, could sit in
    // the buffer until much later.
    std::fflush(stdout);
}

// False also when the controller values are unavailable; a park is then treated as one that leaves
// the shutter alone.
bool Session::closeOnPark() const
{
    ControllerValues values;
    return m_plugin.status->lastControllerValues(&values) == 0 && values.closeOnPark;
}

// Before domehost lets go of the dome with op unfinished: the stop when
// something turns or an open runs, a close on its way driven to its end.
std::string Session::letGo(const qirhost::LetGo& needs)
{
    const qirhost::LetGoRun run = qirhost::letGo(
        m_dome, m_plugin.status, needs, m_cfg.timeout, m_cfg.pollMs,
        [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); });
    return run.text.empty() ? std::string("nothing was moving") : run.text;
}

// The checks in the loop run in a fixed order: interrupt, lost link, failed operation, completion,
// timeout. Every exit writes a closing log entry for the start that started() logged, so a new
// exit needs one as well.
int Session::waitFor(const char* what, qirhost::DomeOp op, const std::string& logged)
{
    using qirhost::DomeOp;
    using qirhost::Ending;
    const bool shutterOp = qirhost::domeOpInfo(op).shutter;
    // op goes into one of two roles, the other staying None, because letGoNeeds weighs a turning
    // motion and a shutter motion separately. An open gives motion None and shutter Open; a goto
    // gives the reverse.
    const DomeOp motion = shutterOp ? DomeOp::None : op;
    const DomeOp shutter = shutterOp ? op : DomeOp::None;
    const auto start = std::chrono::steady_clock::now();
    qirhost::LinkWatch watch;
    watch.reset();
    qirhost::DomeView last;
    bool haveLast = false;
    // What the controller does by itself meanwhile goes on the log too.
    qirhost::DomeStory story;
    story.linked(nullptr);
    // Tells the story which shutter movement belongs to this command. Unpark counts as moving the
    // shutter, and park does when close-on-park is set; otherwise a shutter movement is the
    // controller's own doing.
    const bool ourShutter = shutterOp || op == DomeOp::Unpark || (op == DomeOp::Park && closeOnPark());
    m_nextPlainLine = 0.0;
    auto endLine = [this] {
        if (m_tty)
            std::printf("\n");
    };
    for (;;) {
        // Sleeping first puts one poll interval between the start command and the first status
        // read. It also means Ctrl-C is noticed at the end of the current sleep, so a large pollMs
        // delays the response.
        std::this_thread::sleep_for(std::chrono::milliseconds(m_cfg.pollMs));
        const double elapsed = secondsSince(start);
        if (g_interrupted) {
            endLine();
            const std::string done =
                letGo(qirhost::letGoNeeds(motion, shutter, closeOnPark(), haveLast ? &last : nullptr));
            qirhost::logLetGo(logged, qirhost::Party::Program, done);
            say("%s interrupted; %s", what, done.c_str());
            return kExitInterrupted;
        }
        // op takes the first slot and None the second, so rc[0] and done[0] below are the ones
        // that belong to op.
        const qirhost::StatusRound r = qirhost::statusRound(m_dome, *m_plugin.status, op, DomeOp::None);
        // A single failed read need not end the wait: unless the watch reports the link as lost,
        // the loop goes on and the progress line shows the position as unreadable.
        if (watch.observe(r.statusRc)) {
            endLine();
            m_dome.dapiAbort();
            m_dome.terminateLink();
            const std::string why = qirhost::lostLinkText(watch);
            qirhost::logLinkLost(why);
            qirhost::logEnded(logged, Ending::Failed, why);
            say("%s failed: %s", what, why.c_str());
            return kExitOperationFailed;
        }
        if (r.queried) {
            last = qirhost::viewOf(r.status);
            haveLast = true;
        }
        story.observe(r.statusRc, r.queried ? &last : nullptr, !shutterOp, ourShutter);
        if (r.queried && r.rc[0]) {
            endLine();
            // What to do after a failure depends on the operation and the last view: a stop,
            // finishing a close, or nothing. Whatever was done is appended to the reason, so the
            // log and the message both tell it.
            const qirhost::AfterFailure after =
                qirhost::afterFailure(op, DomeOp::None, closeOnPark(), &last);
            std::string done;
            if (after.stop || after.reclose) {
                qirhost::LetGo needs;
                needs.stop = after.stop;
                needs.finishClose = after.reclose;
                done = "; " + letGo(needs);
            }
            const std::string why = "result code " + describeResult(r.rc[0]) + done;
            qirhost::logEnded(logged, Ending::Failed, why);
            say("%s failed while waiting for it: %s", what, why.c_str());
            return kExitOperationFailed;
        }
        // Tested before the timeout, so an operation found complete in the last round counts as
        // done even when the limit has just passed.
        if (r.queried && r.done[0]) {
            progress(what, secondsSince(start), true, 0, last.azimuth, last.elevation);
            if (!m_tty)
                std::printf("%s complete\n", what);
            qirhost::logEnded(logged, Ending::Done, "");
            return kExitOk;
        }
        if (elapsed > m_cfg.timeout) {
            m_dome.dapiAbort();
            endLine();
            char why[96];
            std::snprintf(why, sizeof why, "not complete within %g s; the dome was told to stop",
                          m_cfg.timeout);
            qirhost::logEnded(logged, Ending::TimedOut, why);
            say("%s did not complete within %g s; the dome was told to stop", what,
                m_cfg.timeout);
            return kExitTimedOut;
        }
        progress(what, elapsed, false, r.statusRc, last.azimuth, last.elevation);
    }
}

// A failed status read does not block an open; the request then goes to the plug-in, which gives
// its own answer. A refusal here is logged as refused, with no start entry, since nothing was
// sent.
int Session::runOperation(const char* what, qirhost::DomeOp op)
{
    if (op == qirhost::DomeOp::Open) {
        // Refused here, before the plug-in is asked, so the reason is rain.
        ControllerStatus status;
        if (m_plugin.status->readControllerStatus(&status) == 0) {
            const qirhost::DomeView view = qirhost::viewOf(status);
            const std::string why = qirhost::openRefusal(view);
            if (!why.empty()) {
                qirhost::logRefused(what, qirhost::openRefusalReason(view), "");
                say("%s", why.c_str());
                return kExitOperationFailed;
            }
        }
    }
    // The operation table holds a pointer to a driver method, called here on m_dome. op must
    // therefore be one with a start method.
    return started(what, (m_dome.*qirhost::domeOpInfo(op).start)(), what, op);
}

// The driver call is made while the arguments are evaluated, so the command has already been
// issued when this logs the start. A nonzero rc is logged as a start followed at once by a
// failure, which keeps the entries paired.
int Session::started(const char* what, int rc, const std::string& logged, qirhost::DomeOp op)
{
    qirhost::logStarted(logged, "");
    if (rc) {
        const std::string why = "result code " + describeResult(rc);
        qirhost::logEnded(logged, qirhost::Ending::Failed, why);
        say("%s failed: %s", logged.c_str(), why.c_str());
        return kExitOperationFailed;
    }
    if (op == qirhost::DomeOp::None) {
        qirhost::logEnded(logged, qirhost::Ending::Done, "");
        return kExitOk;
    }
    return waitFor(what, op, logged);
}

// The log name carries the target, 120 giving "goto 120.00", while progress lines use the plain
// "goto". Elevation is passed as 0.
int Session::gotoAz(double az)
{
    char logged[32];
    std::snprintf(logged, sizeof logged, "goto %.2f", az);
    return started("goto", m_dome.dapiGotoAzEl(az, 0.0), logged, qirhost::DomeOp::Goto);
}

// With op None, started returns either kExitOk or kExitOperationFailed, so returning the constant
// loses no information.
int Session::sync(double az)
{
    char logged[32];
    std::snprintf(logged, sizeof logged, "sync %.2f", az);
    if (started("sync", m_dome.dapiSync(az, 0.0), logged, qirhost::DomeOp::None))
        return kExitOperationFailed;
    std::printf("synced: the dome now counts as at azimuth %.2f\n", az);
    return kExitOk;
}

// Reports "stopped" as soon as the driver accepts the abort, without polling the dome afterwards.
int Session::abort()
{
    if (started("abort", m_dome.dapiAbort(), "abort", qirhost::DomeOp::None))
        return kExitOperationFailed;
    std::printf("stopped\n");
    return kExitOk;
}

// The caller prepares m_dialog beforehand; this maps the run to an exit code and reports any
// failure, so callers just pass the code on.
int Session::runDialog()
{
    if (!m_plugin.settingsDialog) {
        say("the plug-in has no settings dialog");
        return kExitOperationFailed;
    }
    const int rc = m_plugin.settingsDialog->execModalSettingsDialog();
    // Comes before the rc test because a rejected assignment is the user's input error and must
    // return kExitBadInput, even if the dialog call failed as well.
    if (!m_dialog.error.empty() && m_dialog.mode == DialogSession::Apply) {
        say("%s; nothing was changed", m_dialog.error.c_str());
        return kExitBadInput;
    }
    if (rc) {
        say("the settings dialog failed: result code %s%s%s", describeResult(rc).c_str(),
            m_dialog.error.empty() ? "" : ": ", m_dialog.error.c_str());
        return kExitOperationFailed;
    }
    // A result of 0 does not prove the dialog ran; without this test, values that were never
    // filled in would pass for an answer.
    if (!m_dialog.ran) {
        say("the settings dialog was not shown");
        return kExitOperationFailed;
    }
    return kExitOk;
}

int Session::settings()
{
    if (m_cfg.gui)
        return settingsWindow();
    m_dialog.mode = m_cfg.assignments.empty() ? DialogSession::Show : DialogSession::Apply;
    m_dialog.assignments = m_cfg.assignments;
    std::string change;
    // Builds one log name for the whole change: a=1 and b=2 become "settings change a=1 b=2". It
    // stays empty when nothing is assigned, and a plain listing then leaves no log entries.
    for (const auto& a : m_cfg.assignments)
        change += (change.empty() ? "settings change " : " ") + a.first + "=" + a.second;
    if (!change.empty())
        qirhost::logStarted(change, "");
    const int rc = runDialog();
    if (!change.empty())
        qirhost::logEnded(change, rc ? qirhost::Ending::Failed : qirhost::Ending::Done,
                          rc ? m_dialog.error : std::string());
    if (rc)
        return rc;
    for (const auto& v : m_dialog.values)
        std::printf("%s=%s\n", v.first.c_str(), v.second.c_str());
    return kExitOk;
}

// The dialog in a window, run until the user leaves it.
int Session::settingsWindow()
{
    m_dialog.interrupted = &g_interrupted;
    std::fprintf(stderr, "domehost: the settings dialog is open; OK sends and stores the "
                         "values, Cancel leaves them\n");
    const int rc = runDialog();
    if (rc)
        return rc;
    // Messages come before the outcome is examined, so they are shown after an interrupt or a
    // Cancel too.
    for (const auto& m : m_dialog.messages)
        say("%s: %s", m.first.c_str(), m.second.c_str());
    // Has to precede the accepted test, or an interrupted dialog could be reported as simply
    // closed without OK, with exit code 0.
    if (m_dialog.wasInterrupted) {
        say("interrupted; the dialog was cancelled and the dome told to stop");
        return kExitInterrupted;
    }
    if (!m_dialog.accepted) {
        std::printf("closed without OK: nothing was changed\n");
        return kExitOk;
    }
    for (const auto& v : m_dialog.values)
        std::printf("%s=%s\n", v.first.c_str(), v.second.c_str());
    return kExitOk;
}

// The dialog does the waiting, with its timer, limit and interrupt flag set here. Afterwards the
// outcomes are told apart in order: dialog failure, not started, interrupted, timed out, messages,
// success.
int Session::calibrate()
{
    m_dialog.mode = DialogSession::Calibrate;
    m_dialog.timerMs = m_cfg.pollMs;
    m_dialog.timeoutSeconds = m_cfg.timeout;
    m_dialog.interrupted = &g_interrupted;
    // The callback captures this, so the dialog must not tick once this Session is gone. It
    // follows the same one-line-a-second rule as progress().
    m_dialog.onTick = [this](double elapsed) {
        if (m_tty) {
            std::printf("\r\033[Kcalibrate  %6.1f s", elapsed);
            std::fflush(stdout);
        } else if (elapsed >= m_nextPlainLine) {
            std::printf("calibrate  %6.1f s\n", elapsed);
            std::fflush(stdout);
            m_nextPlainLine = elapsed + 1.0;
        }
    };
    m_nextPlainLine = 0.0;
    using qirhost::Ending;
    qirhost::logStarted("calibration", "");
    const int rc = runDialog();
    // Ends the line that the ticks kept rewriting, so the next message starts on its own line.
    if (m_tty && m_dialog.calibrationStarted)
        std::printf("\n");
    if (rc) {
        qirhost::logEnded("calibration", Ending::Failed, "the dialog failed");
        return rc;
    }
    if (!m_dialog.calibrationStarted) {
        qirhost::logEnded("calibration", Ending::Failed, "it did not start");
        say("the calibration did not start (the dialog kept its calibrate button enabled)");
        return kExitOperationFailed;
    }
    if (m_dialog.wasInterrupted) {
        qirhost::logLetGo("calibration", qirhost::Party::Program, qirhost::kStopSentText);
        say("calibration interrupted; the dome was told to stop");
        return kExitInterrupted;
    }
    if (m_dialog.timedOut) {
        qirhost::logEnded("calibration", Ending::TimedOut, "the dome was told to stop");
        say("the calibration did not complete within %g s; the dome was told to stop",
            m_cfg.timeout);
        return kExitTimedOut;
    }
    // Any message left by the dialog counts as failure here, though rc was 0. They are joined with
    // "; " into a single log reason, while stderr gets one line for each.
    if (!m_dialog.messages.empty()) {
        std::string why;
        for (const auto& m : m_dialog.messages) {
            say("%s: %s", m.first.c_str(), m.second.c_str());
            why += (why.empty() ? "" : "; ") + m.first + ": " + m.second;
        }
        qirhost::logEnded("calibration", Ending::Failed, why);
        return kExitOperationFailed;
    }
    // ticksPerRev is optional in the report: if the dialog has no such value, the calibration
    // still succeeds and the message simply omits it.
    std::string ticks;
    for (const auto& v : m_dialog.values)
        if (v.first == "ticksPerRev")
            ticks = v.second;
    qirhost::logEnded("calibration", Ending::Done, ticks.empty() ? "" : "ticksPerRev=" + ticks);
    std::printf("calibration complete%s%s\n", ticks.empty() ? "" : ": ticksPerRev=",
                ticks.c_str());
    return kExitOk;
}

}  // namespace domehost
