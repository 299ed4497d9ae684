// The rules every host follows from the controller's status, against the
// real driver object and the simulated controller in process: model time
// moves only with the driver's pauses and the test's, so nothing sleeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "dialog_fields.h"
#include "dome_watch.h"
#include "hosted_plugin.h"
#include "inifile.h"
#include "paths.h"
#include "inprocess_serial.h"
#include "services.h"
#include "terminal_dialog.h"
#include "x2dome.h"

namespace {

using qirhost::DomeOp;
using qirhost::ShutterView;
using Strings = std::vector<std::string>;

// Nothing is overridden: the driver gets the bases' own behaviour, which is enough because the
// tests look at commands and results, not at the driver's log or tick counts.
struct NullLogger : LoggerInterface {};
struct NullTicks : TickCountInterface {};

// One dome per test: clock, simulated controller, settings and the real driver, wired together
// without a port or a thread. Members are built in the order of their declaration and destroyed in
// reverse, so the driver goes before the simulator, clock and dialog it works on. Reordering them
// breaks that.
struct Rig {
    // The settings text is appended behind PortName and so lands in the same [QIRDome] section.
    // Give one key per line with its line break, as in "Dropout=0\nCloseOnPark=1\n".
    explicit Rig(const qirsim::Options& o, const std::string& settings = "")
        : sim(o, clock.fn())
    {
        std::string error;
        EXPECT_TRUE(ini.parse("[QIRDome]\nPortName=sim\n" + settings, error)) << error;
        // The plain pointer is kept for the tests, while the driver built next takes ownership.
        // Deleting it here as well would free it twice.
        serial = new qirsim::InProcessSerial(sim, clock.fn());
        driver.reset(new X2Dome("", 0, serial,
                                new qirhost::Facade(qirhost::terminalDialogFactory(dialog)),
                                new qirsim::ClockSleeper(&clock), new qirhost::IniStore(ini),
                                new NullLogger, new qirhost::PthreadMutex, new NullTicks));
        // Starts as null, so status stays null if the driver writes no answer. The tests
        // dereference status without checking it.
        void* answer = nullptr;
        driver->queryAbstraction(QIRDOME_ID_CONTROLLER_STATUS, &answer);
        status = static_cast<ControllerStatusInterface*>(answer);
    }

    // Linking has exchanges of its own. Clearing the record afterwards lets a test compare the
    // complete command list with what it caused itself.
    int link()
    {
        const int rc = driver->establishLink();
        sim.clearCommands();
        return rc;
    }
    // Model time passes as between two host polls.
    void pause(int ms) { clock.advance(ms / 1000.0); }
    double now() const { return clock.now(); }
    std::function<double()> nowFn() const { return clock.fn(); }
    size_t count(const std::string& command) const
    {
        // The local copy gives begin and end from one and the same list. Commands are compared
        // whole, so counting "?" does not match a longer command that contains it.
        const Strings all = sim.commands();
        return static_cast<size_t>(std::count(all.begin(), all.end(), command));
    }
    // The commands that act (the queries left out).
    Strings actions() const
    {
        // Keeps the order of sending, which the tests compare. "?" is the status query and "+" the
        // extended one, and how often they are sent depends on polling, so they would make such a
        // comparison brittle.
        Strings out;
        for (const std::string& c : sim.commands())
            if (c != "?" && c != "+")
                out.push_back(c);
        return out;
    }
    // The waits go to pause() and the time is read from the same clock, so the time-out of 180 s
    // runs in model time. With a real clock beside the model pauses, the time-out would not
    // advance with the waiting.
    qirhost::LetGoRun letGo(const qirhost::LetGo& needs, double timeoutS = 180.0)
    {
        return qirhost::letGo(*driver, status, needs, timeoutS, 500,
                              [this](int ms) { pause(ms); }, nowFn());
    }

    // Must stand before sim, whose constructor is handed clock.fn().
    qirsim::ManualClock clock{1000.0};
    qirsim::Controller sim;
    qirhost::IniFile ini;
    // The tests set its mode and folder after the driver is built and read its values after the
    // dialog ran, so the dialog factory has to work on this very object. It must outlive the
    // driver.
    qirhost::DialogSession dialog;
    qirsim::InProcessSerial* serial;   // owned by the driver
    std::unique_ptr<X2Dome> driver;
    ControllerStatusInterface* status = nullptr;
};

// Replies without latency or pacing, so the positions in a test follow from its own pauses. A test
// changes single fields on the returned copy before it builds its Rig.
qirsim::Options quickDome()
{
    qirsim::Options o;
    o.latencyMs = 0;
    o.ackLatencyMs = 0;
    o.pace = false;
    return o;
}

// Three rounds on one link: nothing running, a goto on its way, and a silent line. The record is
// cleared between them so that the commands belong to the round under test.
TEST(DomeWatch, ARoundReadsTheStatusFirstAndQueriesOnlyWhenItAnswered)
{
    Rig rig(quickDome());
    ASSERT_EQ(0, rig.link());

    // Idle: one exchange.
    qirhost::StatusRound idle = qirhost::statusRound(*rig.driver, *rig.status, DomeOp::None,
                                                     DomeOp::None);
    EXPECT_EQ(0, idle.statusRc);
    EXPECT_EQ((Strings{"?"}), rig.sim.commands());
    // The simulated dome stands at 180 degrees unless told otherwise. The goto below therefore has
    // 20 degrees to turn.
    EXPECT_DOUBLE_EQ(180.0, qirhost::viewOf(idle.status).azimuth);

    // A goto on its way: the status shows the turn, the query follows.
    ASSERT_EQ(0, rig.driver->dapiGotoAzEl(200.0, 0));
    rig.sim.clearCommands();
    // 200 ms is enough for the turn to show in the status and too short to cover the 20 degrees.
    rig.pause(200);
    qirhost::StatusRound moving = qirhost::statusRound(*rig.driver, *rig.status, DomeOp::Goto,
                                                       DomeOp::None);
    EXPECT_TRUE(moving.queried);
    EXPECT_TRUE(moving.status.turning);
    EXPECT_FALSE(moving.done[0]);
    // One "?" is the status read of the round itself. A second one or more shows that the
    // completion query went out too.
    EXPECT_GT(rig.count("?"), 1u);

    // A silent line: the completion query, which would count silence as
    // "still moving", is not asked.
    qirsim::Options silent;
    silent.silent = true;
    rig.sim.setFaults(silent);
    rig.sim.clearCommands();
    qirhost::StatusRound quiet = qirhost::statusRound(*rig.driver, *rig.status, DomeOp::Goto,
                                                      DomeOp::None);
    EXPECT_EQ(209, quiet.statusRc);
    EXPECT_FALSE(quiet.queried);
    // The status read tries five times before it gives up with 209. A completion query would have
    // added further commands behind these five.
    EXPECT_EQ(Strings(5, "?"), rig.sim.commands());
}

TEST(DomeWatch, TheShutterAsTheControllerReportsIt)
{
    struct Case {
        PanelReading main, dropout;
        bool handled;
        ShutterView shown;
    };
    // A moving main shutter decides first: closing beside an opening dropout shows Closing. With
    // the main shutter at rest, a moving dropout decides: open and closing shows Closing. At rest,
    // both must agree for Open or Closed, unless the dropout is not handled, when it is ignored.
    const Case cases[] = {
        {PanelOpen, PanelOpen, true, ShutterView::Open},
        {PanelOpen, PanelShut, true, ShutterView::Unknown},   // half open
        {PanelOpen, PanelShut, false, ShutterView::Open},     // the dropout is not ours
        {PanelShut, PanelShut, true, ShutterView::Closed},
        {PanelOpen, PanelClosing, true, ShutterView::Closing},
        {PanelOpening, PanelShut, true, ShutterView::Opening},
        {PanelClosing, PanelOpening, true, ShutterView::Closing},
        {PanelStopped, PanelShut, false, ShutterView::Unknown},
        {PanelUnknown, PanelUnknown, false, ShutterView::Unknown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.main) + "/" + std::to_string(c.dropout));
        ControllerStatus s;
        s.main = c.main;
        s.dropout = c.dropout;
        s.dropoutHandled = c.handled;
        const qirhost::DomeView v = qirhost::viewOf(s);
        EXPECT_EQ(c.shown, v.shutter);
        // Elevation has just two values here: 90 for a shutter shown as Open, 0 for the rest. Half
        // open, opening and unknown therefore read 0 as well.
        EXPECT_EQ(c.shown == ShutterView::Open ? 90.0 : 0.0, v.elevation);
    }
}

TEST(DomeWatch, ATurnOfTheControllersOwnShowsAsMoving)
{
    qirhost::DomeView v;
    v.turning = true;
    v.shutter = ShutterView::Closing;   // its own rain shutdown
    // No operation of the host's runs, yet the dome shows as moving, since the status reports a
    // turn. The last two flags are whether a park closes the shutter and whether an unpark opens
    // it.
    const qirhost::Shown idle = qirhost::shown(v, DomeOp::None, DomeOp::None, false, false);
    EXPECT_TRUE(idle.moving);
    EXPECT_EQ(ShutterView::Closing, idle.shutter);

    v.turning = false;
    v.shutter = ShutterView::Open;
    // A park that closes the shutter shows it closing before the panels move.
    const qirhost::Shown park = qirhost::shown(v, DomeOp::Park, DomeOp::None, true, false);
    EXPECT_TRUE(park.moving);
    EXPECT_EQ(ShutterView::Closing, park.shutter);
    // A running unpark does not count as moving when the status shows no turn, unlike the park
    // above. Without the open-on-unpark flag the shutter also stays as reported.
    const qirhost::Shown unpark = qirhost::shown(v, DomeOp::Unpark, DomeOp::None, false, false);
    EXPECT_FALSE(unpark.moving);
    EXPECT_EQ(ShutterView::Open, unpark.shutter);

    // An open shows opening before the panels move, but the controller's
    // own close (its button, its rain shutdown) shows as it reports it.
    v.shutter = ShutterView::Closed;
    EXPECT_EQ(ShutterView::Opening,
              qirhost::shown(v, DomeOp::None, DomeOp::Open, false, false).shutter);
    v.shutter = ShutterView::Closing;
    EXPECT_EQ(ShutterView::Closing,
              qirhost::shown(v, DomeOp::None, DomeOp::Open, false, false).shutter);
    // An unpark that opens behaves like an open here: a reported close takes precedence over the
    // expected opening.
    EXPECT_EQ(ShutterView::Closing,
              qirhost::shown(v, DomeOp::Unpark, DomeOp::None, false, true).shutter);
}

TEST(DomeWatch, TheControllersOwnCloseTakesTheShutterOutOfAnOpenOfOurs)
{
    struct Case {
        DomeOp motion, shutter;
        bool openOnUnpark;
        ShutterView reads;
        bool closes;
        ShutterView shown;
    };
    // The close counts as the controller's own when two things meet: the status reads Closing, and
    // what runs is an open or an unpark that opens. The last two rows each lack the second: that
    // unpark leaves the shutter alone, and a close of ours is expected to read Closing.
    const Case cases[] = {
        {DomeOp::None, DomeOp::Open, false, ShutterView::Closing, true, ShutterView::Closing},
        {DomeOp::Unpark, DomeOp::None, true, ShutterView::Closing, true, ShutterView::Closing},
        // Before the panels move an open still shows opening.
        {DomeOp::None, DomeOp::Open, false, ShutterView::Closed, false, ShutterView::Opening},
        {DomeOp::None, DomeOp::Open, false, ShutterView::Opening, false, ShutterView::Opening},
        {DomeOp::Unpark, DomeOp::None, false, ShutterView::Closing, false, ShutterView::Closing},
        {DomeOp::None, DomeOp::Close, false, ShutterView::Closing, false, ShutterView::Closing},
    };
    for (const Case& c : cases) {
        qirhost::DomeView v;
        v.shutter = c.reads;
        // Both functions are fed the same case, so what ends an open and what the user sees cannot
        // drift apart.
        EXPECT_EQ(c.closes, qirhost::controllerCloses(v, c.motion, c.shutter, c.openOnUnpark));
        EXPECT_EQ(c.shown, qirhost::shown(v, c.motion, c.shutter, false, c.openOnUnpark).shutter);
    }
}

TEST(DomeWatch, ALinkCountsAsLostAfterSilenceNotAfterOneBadReply)
{
    using Clock = qirhost::LinkWatch::Clock;
    const Clock::time_point t0 = Clock::time_point() + std::chrono::hours(1);
    // The cast is needed where the clock counts whole ticks, because fractional seconds do not
    // convert to such a duration implicitly.
    auto at = [t0](double s) {
        return t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
    };
    // Time without an answer runs from the reset or the last result 0. At 7.0 s one failure is too
    // few. After the answer at 7.5, the failures at 9.0 and 13.0 leave a gap of 5.5 s, still
    // accepted, while 13.6 makes it 6.1 s and the link counts as lost.
    qirhost::LinkWatch w;
    w.reset(t0);
    EXPECT_FALSE(w.observe(209, at(7.0)));   // one failure, however late
    EXPECT_FALSE(w.observe(0, at(7.5)));     // an answer starts the count again
    EXPECT_FALSE(w.observe(206, at(9.0)));
    EXPECT_FALSE(w.observe(206, at(13.0)));  // two failures, 5.5 s without an answer
    EXPECT_TRUE(w.observe(209, at(13.6)));
    EXPECT_NE(qirhost::lostLinkText(w).find("no response from the controller"),
              std::string::npos);
}

TEST(DomeWatch, WhatAFailureParkAndCloseDoToWhatRuns)
{
    qirhost::DomeView turning, still, closing;
    turning.turning = true;
    closing.shutter = ShutterView::Closing;
    struct FailureCase {
        DomeOp op, other;
        bool closeOnPark;
        // Null means that no status could be read. The decision must then assume that the dome may
        // still turn.
        const qirhost::DomeView* now;
        bool stop, reclose;
    };
    // A failed goto or park is stopped if the dome turns or its state is unknown. When a close
    // runs beside it, or the park includes one, the close is given again after the stop. A failed
    // close asks for no stop, even with the dome turning.
    const FailureCase failures[] = {
        {DomeOp::Goto, DomeOp::None, false, &turning, true, false},
        {DomeOp::Goto, DomeOp::None, false, &still, false, false},   // a missed slew, stopped
        {DomeOp::Goto, DomeOp::None, false, nullptr, true, false},   // nobody knows
        {DomeOp::Goto, DomeOp::Close, false, &turning, true, true},
        {DomeOp::Park, DomeOp::None, true, &turning, true, true},
        {DomeOp::Open, DomeOp::None, false, &closing, false, false},  // the controller closes
        {DomeOp::Close, DomeOp::None, false, &turning, false, false},
    };
    for (const FailureCase& c : failures) {
        SCOPED_TRACE(qirhost::domeOpInfo(c.op).name);
        const qirhost::AfterFailure a = qirhost::afterFailure(c.op, c.other, c.closeOnPark, c.now);
        EXPECT_EQ(c.stop, a.stop);
        EXPECT_EQ(c.reclose, a.reclose);
    }

    struct PreemptCase {
        DomeOp newOp, motion, shutter;
        bool stop, endMotion, endShutter, reclose;
    };
    // A new park stops a goto or an open and ends that operation. A close caught by that stop is
    // not ended but sent again, as in row two. A new close stops an open and ends just that, while
    // beside a goto alone it stops nothing. A park over a park changes nothing.
    const PreemptCase preempts[] = {
        {DomeOp::Park, DomeOp::Goto, DomeOp::None, true, true, false, false},
        {DomeOp::Park, DomeOp::Goto, DomeOp::Close, true, true, false, true},
        {DomeOp::Park, DomeOp::None, DomeOp::Open, true, false, true, false},
        {DomeOp::Park, DomeOp::Park, DomeOp::None, false, false, false, false},
        {DomeOp::Close, DomeOp::Goto, DomeOp::Open, true, false, true, false},
        {DomeOp::Close, DomeOp::Goto, DomeOp::None, false, false, false, false},
        {DomeOp::Goto, DomeOp::Goto, DomeOp::Open, false, false, false, false},
    };
    for (const PreemptCase& c : preempts) {
        SCOPED_TRACE(std::string(qirhost::domeOpInfo(c.newOp).name) + " over " +
                     qirhost::domeOpInfo(c.motion).name + "/" + qirhost::domeOpInfo(c.shutter).name);
        const qirhost::Preemption p = qirhost::preemption(c.newOp, c.motion, c.shutter);
        EXPECT_EQ(c.stop, p.stop);
        EXPECT_EQ(c.endMotion, p.endMotion);
        EXPECT_EQ(c.endShutter, p.endShutter);
        EXPECT_EQ(c.reclose, p.reclose);
    }
}

TEST(DomeWatch, LettingGoStopsATurnAndFinishesATwoStageClose)
{
    qirsim::Options o = quickDome();
    o.mainOpen = o.dropoutOpen = true;
    // From 180 to 300 degrees is 120 degrees, or 24 s at this speed. After the pause of 0.5 s the
    // dome is sure to be turning still.
    o.rotationDegPerSec = 5.0;
    Rig rig(o, "Dropout=0\n");   // the plug-in drives the dropout
    ASSERT_EQ(0, rig.link());
    ASSERT_EQ(0, rig.driver->dapiGotoAzEl(300.0, 0));
    ASSERT_EQ(0, rig.driver->dapiClose());
    rig.pause(500);
    ASSERT_TRUE(rig.sim.rotating());
    ASSERT_EQ("CLOSING", rig.sim.dropoutPanel());

    // The null view leaves the turn unknown, so the goto alone is reason enough for a stop. The
    // running close must then be finished.
    const qirhost::LetGo needs = qirhost::letGoNeeds(DomeOp::Goto, DomeOp::Close, false, nullptr);
    EXPECT_TRUE(needs.stop);
    EXPECT_TRUE(needs.finishClose);
    const qirhost::LetGoRun run = rig.letGo(needs);
    EXPECT_TRUE(run.stopSent);
    EXPECT_TRUE(run.closeFinished) << run.text;
    EXPECT_FALSE(rig.sim.rotating());
    EXPECT_EQ("SHUT", rig.sim.mainPanel());
    EXPECT_EQ("SHUT", rig.sim.dropoutPanel());
    // The stop first, the close again from its first stage, the main shutter
    // once the dropout is down.
    EXPECT_EQ((Strings{"300.00 MV", "UP", "ST", "UP", "CL"}), rig.actions());
    EXPECT_EQ("the dome was told to stop; the shutter closed", run.text);
}

TEST(DomeWatch, LettingGoGivesUpOnASilentController)
{
    qirsim::Options o = quickDome();
    o.mainOpen = true;
    Rig rig(o);
    ASSERT_EQ(0, rig.link());
    ASSERT_EQ(0, rig.driver->dapiClose());
    qirsim::Options silent;
    silent.silent = true;
    // The line falls silent after the close was accepted, so there is a real close to finish and
    // no way left to follow it.
    rig.sim.setFaults(silent);
    const double before = rig.now();
    // Asks for no stop, just for the close to be finished.
    const qirhost::LetGoRun run = rig.letGo(qirhost::LetGo{false, true});
    EXPECT_FALSE(run.closeFinished);
    EXPECT_NE(run.text.find("no response from the controller"), std::string::npos) << run.text;
    EXPECT_LT(rig.now() - before, 20.0);   // not the whole operation time-out
}

TEST(DomeWatch, TheLinksFieldsAreTheDialogsWithoutItsExchanges)
{
    qirsim::Options o = quickDome();
    o.homeAz = 95.5;
    o.coastDeg = 3;
    o.watchdogResetTime = 90;
    o.rainSensors = 2;
    Rig rig(o, "Dropout=0\nCloseOnPark=1\n");
    ASSERT_EQ(0, rig.link());
    ControllerValues values;
    ASSERT_EQ(0, rig.status->lastControllerValues(&values));
    // The values were kept from the link's own exchange. An empty record proves that asking for
    // them sent nothing.
    EXPECT_TRUE(rig.sim.commands().empty());

    // The dialog reads each value with its own extended status.
    rig.dialog.mode = qirhost::DialogSession::Show;
    rig.dialog.folder = qirhost::folderOf(RUNTIME_DIALOG_FILE);
    ASSERT_EQ(0, rig.driver->execModalSettingsDialog());
    // Must come before the fresh read below, which may send commands of its own and change the
    // count.
    EXPECT_EQ(7u, rig.count("+"));
    EXPECT_EQ(rig.dialog.values, qirhost::fieldValuesOf(values));
    ControllerValues fresh;
    // Nothing changed in the simulator since the link, so kept, displayed and freshly read values
    // have to agree.
    ASSERT_EQ(0, rig.status->readControllerValues(&fresh));
    EXPECT_EQ(rig.dialog.values, qirhost::fieldValuesOf(fresh));
}

}  // namespace

namespace {

// The plug-in answers a second link's firmware from its cache, so its own
// establishLink succeeds on a silent line; the hosts' link does not.
TEST(DomeWatch, ALinkAgainOnASilentLineFails)
{
    Rig rig(quickDome());
    auto link = [&rig] {
        // The same driver object fills two parameters, as it serves the link in two roles.
        return qirhost::linkDriver(*rig.driver, *rig.driver, *rig.status, "", {});
    };
    qirhost::LinkRun first = link();
    ASSERT_EQ(0, first.rc);
    EXPECT_EQ(0, first.azRc);
    EXPECT_DOUBLE_EQ(180.0, first.az);
    // Without this the second link would start on a driver that is still linked, and the cached
    // firmware would not be put to the test.
    ASSERT_EQ(0, rig.driver->terminateLink());

    qirsim::Options silent;
    silent.silent = true;
    rig.sim.setFaults(silent);
    const qirhost::LinkRun again = link();
    EXPECT_EQ(209, again.rc);
    // The failure must also leave the driver unlinked. Its own establishLink succeeded from the
    // cache, so a return code alone would leave a link that nobody answers on.
    EXPECT_FALSE(rig.driver->isLinked());

    // Default options replace the silent ones. The link that follows shows that the failed attempt
    // left nothing behind that prevents a new one.
    rig.sim.setFaults(qirsim::Options());
    EXPECT_EQ(0, link().rc);
    EXPECT_TRUE(rig.driver->isLinked());
}

}  // namespace
