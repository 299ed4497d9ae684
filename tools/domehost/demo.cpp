/*
 * Plays a night against the simulated controller: link, open, slew, sync, close, rain, park,
 * unpark, unlink. Commands go through the session, while panel and slew results are compared with
 * the simulator's own state, so the driver is not judged by its own reports. The stored options
 * are read soon after the link, because they choose the texts and decide whether the dropout must
 * open. A failing step ends the night at once with its exit code, so later steps can rely on the
 * state left by earlier ones.
 */
#include "demo.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>

#include "dome_watch.h"
#include "output.h"
#include "safety.h"
#include "signals.h"

namespace domehost {

// The heading is printed before the interruption is looked at, so an interrupted night still shows
// the step it stopped at. Flushing makes the heading appear before the operation starts to wait.
bool Demo::step(const char* text)
{
    std::printf("\n[%d] %s\n", ++m_step, text);
    std::fflush(stdout);
    return !g_interrupted;
}

int Demo::check(bool ok, const char* what)
{
    if (ok)
        return kExitOk;
    say("demo: %s", what);
    return kExitOperationFailed;
}

// The night runs with the options the settings file holds, as the plug-in
// applied them at the link; the dialog shows them.
bool Demo::readOptions()
{
    std::vector<std::pair<std::string, std::string>> values;
    if (!m_session.dialogValues(values))
        return false;
    // A field the dialog does not list keeps the default from the class: dropout handled, nothing
    // on park or unpark.
    for (const auto& v : values) {
        // The dialog field says the opposite of the member: "0" means the dropout is handled, any
        // other value means it is not.
        if (v.first == "disableDropout")
            m_dropout = v.second == "0";
        else if (v.first == "closeOnPark")
            m_closeOnPark = v.second == "1";
        else if (v.first == "openOnUnpark")
            m_openOnUnpark = v.second == "1";
    }
    std::printf("options in %s:\n", m_cfg.settings.c_str());
    std::printf("  %s\n", m_dropout ? "dropout handled (Dropout=0): the main shutter, then the dropout"
                                    : "dropout not handled (Dropout=1, or not stored): the main "
                                      "shutter only");
    std::printf("  %s\n", m_closeOnPark ? "close on park: parking also closes the shutter"
                                        : "no close on park: parking leaves the shutter as it is");
    std::printf("  %s\n", m_openOnUnpark ? "open on unpark: unparking opens the shutter again"
                                         : "no open on unpark: unparking leaves the shutter shut");
    std::fflush(stdout);
    return true;
}

// Follows the controller's status, as a safety monitor reads it, until the
// signal reads safe (or unsafe); false after 10 s.
bool Demo::awaitSafety(bool safe)
{
    // A new signal per call, so it starts without the readings of an earlier wait.
    qirhost::SafetySignal signal;
    signal.linked(true);
    const auto start = std::chrono::steady_clock::now();
    while (secondsSince(start) < 10.0 && !g_interrupted) {
        ControllerStatus status;
        const bool read = m_session.controllerStatus(status);
        const qirhost::DomeView view = qirhost::viewOf(status);
        // A failed read is passed on as null instead of the view, which then holds no reading.
        signal.observed(read ? &view : nullptr);
        if (signal.safe() == safe) {
            std::printf("safety: %s (%s)\n", safe ? "safe" : "unsafe", signal.reason().c_str());
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(m_cfg.pollMs));
    }
    return false;
}

int Demo::run()
{
    const auto start = std::chrono::steady_clock::now();
    qirsim::Controller& box = m_sim.controller();
    std::printf("A night at the observatory, against the simulated controller on %s\n"
                "(the dome runs %g times faster than real time)\n",
                m_sim.devicePath().c_str(), box.options().timeScale);

    step("Link to the controller");
    if (!m_session.link())
        return kExitLinkFailed;
    std::printf("linked\n");

    int rc = kExitOk;
    if (!step("Identify the plug-in and the controller"))
        return kExitInterrupted;
    m_session.info();
    if (!readOptions())
        return kExitOperationFailed;

    if (!step(m_dropout ? "Open the shutter: the main shutter first, then the dropout"
                        : "Open the shutter: the main shutter only"))
        return kExitInterrupted;
    rc = m_session.runOperation("open", qirhost::DomeOp::Open);
    if (rc)
        return rc;
    std::printf("main shutter %s, dropout %s\n", box.mainPanel().c_str(),
                box.dropoutPanel().c_str());
    // The dropout counts only when the plug-in handles it; otherwise an open main shutter is
    // enough.
    if ((rc = check(box.mainPanel() == "OPEN" && (!m_dropout || box.dropoutPanel() == "OPEN"),
                    m_dropout ? "the shutter did not open fully" : "the main shutter did not open")))
        return rc;

    const double targets[] = {95.5, 270.25, 12.0};
    for (double target : targets) {
        char text[64];
        std::snprintf(text, sizeof text, "Slew to azimuth %.2f", target);
        if (!step(text))
            return kExitInterrupted;
        if ((rc = m_session.gotoAz(target)))
            return rc;
        // A plain difference with no wrap at 360, which fits these targets: 12.00 accepts 9.50 to
        // 14.50, ends excluded. A target near 0 would need the wrap, since 359.5 and 0.5 differ by
        // 359 here.
        if ((rc = check(std::fabs(box.azimuth() - target) < 2.5, "the dome missed its target")))
            return rc;
    }

    if (!step("Sync: the dome counts as at azimuth 12.50 from now on"))
        return kExitInterrupted;
    // Half a degree away from the last target, so the status that follows can show the new
    // position.
    if ((rc = m_session.sync(12.5)))
        return rc;
    if ((rc = m_session.status()))
        return rc;

    if (!step(m_dropout ? "Close the shutter: the dropout first, then the main shutter"
                        : "Close the shutter: the main shutter only"))
        return kExitInterrupted;
    rc = m_session.runOperation("close", qirhost::DomeOp::Close);
    if (rc)
        return rc;
    std::printf("main shutter %s, dropout %s\n", box.mainPanel().c_str(),
                box.dropoutPanel().c_str());
    // Stricter than after the open: both panels must show SHUT, whatever m_dropout says.
    if ((rc = check(box.mainPanel() == "SHUT" && box.dropoutPanel() == "SHUT",
                    "the shutter did not close fully")))
        return rc;

    if (!step("Rain: the controller's sensor reports it, and the safety signal turns unsafe"))
        return kExitInterrupted;
    box.setRain(true);
    // Setting the rain does not change the signal by itself; it turns once a polled status carries
    // the rain.
    if ((rc = check(awaitSafety(false), "the safety signal did not turn unsafe in the rain")))
        return rc;

    if (!step("Open in the rain: refused before anything is sent"))
        return kExitInterrupted;
    rc = m_session.runOperation("open", qirhost::DomeOp::Open);
    // The one command it took is the status that showed the rain.
    if ((rc = check(rc != kExitOk && box.commands().back() == "?" && box.mainPanel() == "SHUT",
                    "the open in the rain was not refused")))
        return rc;
    std::printf("refused; the shutter stays shut\n");

    if (!step("The rain stops: the safety signal turns safe again"))
        return kExitInterrupted;
    box.setRain(false);
    if ((rc = check(awaitSafety(true), "the safety signal did not turn safe after the rain")))
        return rc;

    if (!step("Park the dome (at home)"))
        return kExitInterrupted;
    rc = m_session.runOperation("park", qirhost::DomeOp::Park);
    if (rc)
        return rc;

    if (!step(m_openOnUnpark ? "Unpark for the next night (the shutter opens)"
                             : "Unpark for the next night"))
        return kExitInterrupted;
    rc = m_session.runOperation("unpark", qirhost::DomeOp::Unpark);
    if (rc)
        return rc;

    if (!step("Unlink"))
        return kExitInterrupted;
    // An early return above skips this, and main() then ends the link with terminateLink().
    m_session.unlink();
    std::printf("unlinked\n\nThe whole night completed in %.1f s.\n", secondsSince(start));
    return kExitOk;
}

}  // namespace domehost
