// The guards' decisions and their one action rule, over tables of cases on
// a fake clock (plain seconds): nothing sleeps and no Sun or UPS is needed.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "guards.h"
#include "log.h"

namespace {

using qirhost::ActionInputs;
using qirhost::DomeOp;
using qirhost::GuardConfig;
using qirhost::GuardState;
using qirhost::GuardStep;
using qirhost::GuardVerdict;
using qirhost::ShutterView;
using qirhost::UpsReading;

constexpr ShutterView kOpen = ShutterView::Open;
constexpr ShutterView kClosed = ShutterView::Closed;
constexpr ShutterView kOpening = ShutterView::Opening;
constexpr ShutterView kClosing = ShutterView::Closing;
// Also the reading for a shutter that is half open, so a guard must not take it for closed.
constexpr ShutterView kUnknown = ShutterView::Unknown;

// The log's lines while a test runs.
struct LogCapture {
    // The sink captures this object by address, so a capture must not be copied or moved while it
    // is installed. There is one sink for the process: a second capture alive at the same time
    // would take over the lines of the first.
    LogCapture()
    {
        qirhost::setLogSink([this](qirhost::LogLevel level, const std::string& text) {
            // The level goes in front of the text, so expected lines read "warning: guard: ..."
            // and a wrong level fails the comparison too.
            lines.push_back(std::string(qirhost::levelWord(level)) + ": " + text);
        });
    }
    // Takes the sink away before lines is destroyed. Otherwise the next log call would write into
    // a dead object.
    ~LogCapture() { qirhost::setLogSink(nullptr); }
    std::vector<std::string> lines;
};

TEST(GuardConfigText, SitesAndUpsNamesAreReadStrictly)
{
    struct Case {
        const char* text;
        bool ok;
        double lat, lon, elev;
    } sites[] = {
        {"48.1,11.5", true, 48.1, 11.5, 0},   {"-33.9,151.2,40", true, -33.9, 151.2, 40},
        {"90,-180,9000", true, 90, -180, 9000}, {"90.1,0", false, 0, 0, 0},
        {"0,180.5", false, 0, 0, 0},          {"48.1", false, 0, 0, 0},
        {"48.1,11.5,1,2", false, 0, 0, 0},    {"48.1, 11.5", false, 0, 0, 0},
        {"nan,0", false, 0, 0, 0},            {"1e3,0", false, 0, 0, 0},
        {",", false, 0, 0, 0},                {"0,0,9001", false, 0, 0, 0},
    };
    for (const Case& c : sites) {
        qirhost::Site s;
        std::string why;
        EXPECT_EQ(qirhost::parseSite(c.text, s, why), c.ok) << c.text << ": " << why;
        // The numbers are compared just for accepted text. For refused text the rule is that a
        // reason must be given.
        if (c.ok) {
            EXPECT_DOUBLE_EQ(s.latitude, c.lat) << c.text;
            EXPECT_DOUBLE_EQ(s.longitude, c.lon) << c.text;
            EXPECT_DOUBLE_EQ(s.elevation, c.elev) << c.text;
        } else {
            EXPECT_FALSE(why.empty()) << c.text;
        }
    }

    struct Ups {
        const char* text;
        bool ok;
        const char* shown;
    } names[] = {
        {"myups", true, "myups@localhost:3493"},
        {"myups@nas.local", true, "myups@nas.local:3493"},
        {"ups_1@10.0.0.2:3500", true, "ups_1@10.0.0.2:3500"},
        {"u@[::1]:3493", true, "u@[::1]:3493"},
        {"", false, ""},
        {"@host", false, ""},
        {"my ups", false, ""},
        {"u@", false, ""},
        {"u@host:", false, ""},
        {"u@host:0", false, ""},
        {"u@host:65536", false, ""},
        {"u@host:99999999999", false, ""},
        {"u@ho st", false, ""},
        {"u@host\nGET", false, ""},
        {"u@[::1", false, ""},
    };
    for (const Ups& c : names) {
        qirhost::UpsName n;
        std::string why;
        EXPECT_EQ(qirhost::parseUpsName(c.text, n, why), c.ok) << c.text << ": " << why;
        if (c.ok) {
            // Comparing the text form checks the filled-in defaults and that the name can be
            // written back in full.
            EXPECT_EQ(qirhost::upsText(n), c.shown);
        }
    }

    // One problem is provoked at a time and cured before the next, so a non-empty answer can be
    // put down to the latest change. A new check in configProblem may need its own cure in this
    // sequence.
    GuardConfig config;
    EXPECT_EQ(qirhost::configProblem(config), "");
    config.dawn = true;
    EXPECT_NE(qirhost::configProblem(config), "") << "dawn without a site";
    config.siteSet = true;
    // -20 is refused as a threshold even with a site set, and -6 is accepted.
    config.dawnAltitude = -20;
    EXPECT_NE(qirhost::configProblem(config), "");
    config.dawnAltitude = -6;
    config.power = true;
    EXPECT_NE(qirhost::configProblem(config), "") << "power without a UPS";
    config.ups.ups = "u";
    // A period of zero is refused although this test does not switch the clients guard on.
    config.clientsMinutes = 0;
    EXPECT_NE(qirhost::configProblem(config), "");
    config.clientsMinutes = 10;
    EXPECT_EQ(qirhost::configProblem(config), "");
}

// One step of a clients guard's script.
struct ClientsStep {
    enum What { Observe, Request, On, Off } what;
    double t;
    ShutterView shutter;
    bool acts;
};

void runClients(const char* name, bool needFirst, const std::vector<ClientsStep>& script)
{
    // The guard and the state live through the whole script, because what a step must do depends
    // on the requests, shutter changes and switching before it.
    qirhost::ClientsGuard guard;
    GuardConfig config;
    // Ten minutes are 600 s, the figure behind the times in the scripts.
    config.clientsMinutes = 10;
    config.clientsNeedFirst = needFirst;
    GuardState state;
    for (const ClientsStep& s : script) {
        switch (s.what) {
        case ClientsStep::On:
        case ClientsStep::Off:
            // Switching goes through configure with the step's time, since the guard has to know
            // when its period starts.
            config.clients = s.what == ClientsStep::On;
            guard.configure(config, s.t);
            break;
        case ClientsStep::Request:
            guard.request(s.t);
            break;
        case ClientsStep::Observe: {
            const GuardVerdict v = guard.observe(s.t, s.shutter, state);
            EXPECT_EQ(v.act, s.acts) << name << " at t=" << s.t << ": " << state.text;
            break;
        }
        }
    }
}

TEST(ClientsGuard, ActsAfterTheQuietPeriodWithTheShutterOpenOnly)
{
    using S = ClientsStep;
    // The request at 300 moves the end to 900, so 899 is still quiet. Having acted once, the guard
    // stays quiet until a client comes again: the request at 5001 arms it, and it acts at 5601.
    runClients("a request resets the timer", false,
               {{S::On, 0, kOpen, false},
                {S::Observe, 0, kOpen, false},
                {S::Request, 300, kOpen, false},
                {S::Observe, 899, kOpen, false},
                {S::Observe, 900, kOpen, true},
                {S::Observe, 901, kOpen, false},     // once
                {S::Observe, 5000, kOpen, false},    // still once, no client came
                {S::Request, 5001, kOpen, false},
                {S::Observe, 5600, kOpen, false},
                {S::Observe, 5601, kOpening, true}});
    // Time with the shutter closed or closing does not count. Opening is first seen at 2000, so
    // the period ends at 2600, and reaching Open at 2599 does not start it again.
    runClients("closed, closing: nothing to guard; opening counts from the opening", false,
               {{S::On, 0, kClosed, false},
                {S::Observe, 700, kClosed, false},
                {S::Observe, 800, kClosing, false},
                {S::Observe, 2000, kOpening, false},
                {S::Observe, 2599, kOpen, false},
                {S::Observe, 2600, kOpen, true}});
    runClients("a panel half open counts as open", false,
               {{S::On, 0, kUnknown, false}, {S::Observe, 600, kUnknown, true}});
    // The 500 s counted before switching off are dropped. Observations while off do not act,
    // however late, and the period from 5100 ends at 5700.
    runClients("switched off mid-countdown, then on: the period starts over", false,
               {{S::On, 0, kOpen, false},
                {S::Observe, 500, kOpen, false},
                {S::Off, 550, kOpen, false},
                {S::Observe, 700, kOpen, false},
                {S::Observe, 5000, kOpen, false},
                {S::On, 5100, kOpen, false},
                {S::Observe, 5699, kOpen, false},
                {S::Observe, 5700, kOpen, true}});
    // The close seen at 700 arms the guard again without a request. The shutter is next seen open
    // at 800, so the full 600 s end at 1400.
    runClients("re-armed by a close: an owner who opens by hand gets the full period", false,
               {{S::On, 0, kOpen, false},
                {S::Observe, 600, kOpen, true},
                {S::Observe, 700, kClosed, false},
                {S::Observe, 800, kOpen, false},
                {S::Observe, 1399, kOpen, false},
                {S::Observe, 1400, kOpen, true}});
    // With a first heartbeat required, an open shutter alone starts no countdown, not even after
    // 100000 s.
    runClients("a heartbeat never set never acts", true,
               {{S::On, 0, kOpen, false},
                {S::Observe, 600, kOpen, false},
                {S::Observe, 100000, kOpen, false}});
    // The first heartbeat at 100000 starts the countdown. From then on the usual 600 s apply.
    runClients("a heartbeat set once, then not", true,
               {{S::On, 0, kOpen, false},
                {S::Request, 100000, kOpen, false},
                {S::Observe, 100599, kOpen, false},
                {S::Observe, 100600, kOpen, true}});
}

TEST(ClientsGuard, ShowsTheTimeLeft)
{
    qirhost::ClientsGuard guard;
    GuardConfig config;
    config.clients = true;
    guard.configure(config, 0);
    GuardState state;
    // Written as 600 - 432 to show the expected remainder: at 168 s there are 432 s left, which is
    // 7 min 12 s. The period is the configuration's default here.
    guard.observe(600 - 432, kOpen, state);
    EXPECT_EQ(state.text, "closes itself in 7 min 12 s if no client asks");
    EXPECT_DOUBLE_EQ(state.secondsLeft, 432);
    guard.observe(700, kClosed, state);
    EXPECT_EQ(state.text, "the shutter is closed: nothing to guard");
    // A negative value marks that no countdown runs. Zero would read as a countdown that has just
    // ended.
    EXPECT_LT(state.secondsLeft, 0);

    qirhost::ClientsGuard heartbeat;
    config.clientsNeedFirst = true;
    heartbeat.configure(config, 0);
    heartbeat.observe(1, kOpen, state);
    EXPECT_EQ(state.text, "waits for a first heartbeat");
    heartbeat.request(2);
    // The heartbeat came at 2, so the period ends at 602. The reason speaks of a heartbeat and not
    // of a client's request, following the same setting.
    const GuardVerdict v = heartbeat.observe(602, kOpen, state);
    EXPECT_EQ(v.reason, "no heartbeat came for 10 min with the shutter open");
}

TEST(DawnGuard, OnlyTheRisingCrossingWithTheShutterOpenActs)
{
    struct Sample {
        double altitude;
        ShutterView shutter;
        bool acts;
    };
    struct Case {
        const char* name;
        // A crossing needs two samples: one below the threshold, the next at or above it. From
        // -6.2 to -5.99 acts, the following -5.5 does not, and -6.0 itself counts as reached. The
        // first sample after switching on has no predecessor and cannot act. The threshold of -6
        // is the configuration's default.
        std::vector<Sample> samples;
    } cases[] = {
        {"rises through with the shutter open",
         {{-7, kOpen, false}, {-6.2, kOpen, false}, {-5.99, kOpen, true}, {-5.5, kOpen, false}}},
        {"reaching the threshold exactly is the crossing",
         {{-6.01, kOpening, false}, {-6.0, kOpening, true}}},
        {"sets through it in the evening: nothing",
         {{-5, kOpen, false}, {-5.9, kOpen, false}, {-6.1, kOpen, false}, {-7, kOpen, false}}},
        {"crossed with the shutter closed, opened in daylight afterwards: left alone",
         {{-6.1, kClosed, false}, {-5.9, kClosed, false}, {-5, kOpen, false}, {10, kOpen, false}}},
        {"switched on in daylight with the shutter open: no crossing seen",
         {{-2, kOpen, false}, {-1, kOpen, false}}},
        {"a close on its way at the crossing is left to finish",
         {{-6.1, kClosing, false}, {-5.9, kClosing, false}}},
    };
    for (const Case& c : cases) {
        // A new guard for each case, because it remembers the last altitude. A sample left from
        // the case before could pass for a crossing.
        qirhost::DawnGuard guard;
        GuardConfig config;
        config.dawn = true;
        config.siteSet = true;
        guard.configure(config);
        GuardState state;
        for (const Sample& s : c.samples)
            EXPECT_EQ(guard.observe(s.altitude, s.shutter, state).act, s.acts)
                << c.name << " at " << s.altitude;
    }

    // Switched off between two samples that straddle the threshold.
    qirhost::DawnGuard guard;
    GuardConfig config;
    config.dawn = true;
    config.siteSet = true;
    guard.configure(config);
    GuardState state;
    // Leaves a sample below the threshold behind. If it survived the time switched off, the -5.4
    // at the end would look like a crossing and close the shutter in daylight.
    guard.observe(-6.5, kOpen, state);
    config.dawn = false;
    guard.configure(config);
    EXPECT_FALSE(guard.observe(-5.5, kOpen, state).act);
    EXPECT_EQ(state.text, "off");
    config.dawn = true;
    guard.configure(config);
    EXPECT_FALSE(guard.observe(-5.4, kOpen, state).act) << "switched on above it: no crossing";
}

// A reading as if the UPS had answered with this status text, parsed by the real parser. The asked
// flag sets it apart from a default UpsReading, which means that no question was put yet.
UpsReading ups(const std::string& status)
{
    UpsReading r;
    r.asked = true;
    qirhost::parseUpsStatus(status, r);
    return r;
}

// Asked, but with an error in place of a status. The guard must not confuse this with line power
// or with battery.
UpsReading unreachable()
{
    UpsReading r;
    r.asked = true;
    r.error = "Connection refused";
    return r;
}

TEST(PowerGuard, OnBatteryForTheLimitOrLowBatteryActs)
{
    // closedAndParked is given per step because it can change during an outage.
    struct Step {
        double t;
        UpsReading reading;
        bool closedAndParked;
        bool acts;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"on battery for 60 s",
         {{0, ups("OL"), false, false},
          {10, ups("OB DISCHRG"), false, false},
          {69, ups("OB DISCHRG"), false, false},
          {70, ups("OB DISCHRG"), false, true},
          {75, ups("OB"), false, false},          // once per outage
          {80, ups("OL CHRG"), false, false},
          {90, ups("OB"), false, false},
          {150, ups("OB"), false, true}}},        // a new outage acts again
        {"a UPS that flaps starts the count again each time",
         {{0, ups("OB"), false, false},
          {30, ups("OL"), false, false},
          {40, ups("OB"), false, false},
          {50, ups("OL"), false, false},
          {60, ups("OB"), false, false},
          {119, ups("OB"), false, false},
          {120, ups("OB"), false, true}}},
        {"low battery acts at once",
         {{0, ups("OL"), false, false}, {1, ups("OB LB"), false, true}}},
        {"low battery on line (a battery fault) acts too",
         {{0, ups("OL LB"), false, true}}},
        {"a UPS that cannot be reached does not act, and stops the count",
         {{0, ups("OB"), false, false},
          {30, unreachable(), false, false},
          {100, unreachable(), false, false},
          {101, ups("OB"), false, false},
          {160, ups("OB"), false, false},
          {161, ups("OB"), false, true}}},
        {"closed and parked already: nothing to do",
         {{0, ups("OB LB"), true, false}, {100, ups("OB LB"), true, false},
          {101, ups("OB LB"), false, true}}},
        {"not asked yet",
         {{0, UpsReading(), false, false}}},
    };
    for (const Case& c : cases) {
        // Takes the guard's log lines out of the test output. It is declared before the guard and
        // so outlives it.
        LogCapture log;
        qirhost::PowerGuard guard;
        GuardConfig config;
        config.power = true;
        config.ups.ups = "dummy";
        guard.configure(config);
        GuardState state;
        for (const Step& s : c.steps)
            EXPECT_EQ(guard.observe(s.t, s.reading, s.closedAndParked, state).act, s.acts)
                << c.name << " at t=" << s.t << ": " << state.text;
    }
}

TEST(PowerGuard, ShowsTheUpsAndLogsItsReachOnceEachWay)
{
    LogCapture log;
    qirhost::PowerGuard guard;
    GuardConfig config;
    config.power = true;
    config.ups.ups = "dummy";
    guard.configure(config);
    GuardState state;
    guard.observe(0, ups("OL"), false, state);
    EXPECT_EQ(state.text, "dummy@localhost:3493 online (OL)");
    // Three failed readings in a row have to give one warning, which the comparison of the log
    // below checks.
    for (double t : {1, 2, 3})
        guard.observe(t, unreachable(), false, state);
    EXPECT_EQ(state.text, "dummy@localhost:3493 unreachable: Connection refused");
    guard.observe(4, ups("OB"), false, state);
    // Battery is first seen at 4, so the whole limit of 60 s is still left.
    EXPECT_EQ(state.text, "dummy@localhost:3493 on battery (OB): closes itself in 1 min 0 s");
    guard.observe(5, ups("OB"), false, state);
    // The list is compared whole: the first good reading at 0 and the repeated one at 5 must not
    // log anything either.
    EXPECT_EQ(log.lines,
              (std::vector<std::string>{
                  "warning: guard: cannot reach the UPS dummy@localhost:3493: Connection refused; "
                  "the power guard cannot act until it answers",
                  "info: guard: the UPS dummy@localhost:3493 answers again (OB)"}));
    // At 64 the 60 s since 4 are over and the battery is low too. Both would act, and the reason
    // given is the low battery.
    const GuardVerdict v = guard.observe(64, ups("OB LB"), false, state);
    EXPECT_EQ(v.reason, "the UPS dummy@localhost:3493 reports low battery (OB LB)");
}

// The one action rule, step by step.
TEST(GuardAction, ClosesThenParksAndGivesWayToClients)
{
    // The defaults describe an idle dome. The one flag ours marks the motion and the shutter
    // operation alike as the guard's, and passing false turns them into a client's.
    auto in = [](ShutterView shutter, bool parked = false, DomeOp motion = DomeOp::None,
                 DomeOp shutterOp = DomeOp::None, bool ours = true) {
        ActionInputs a;
        a.shutter = shutter;
        a.parked = parked;
        a.motion = motion;
        a.shutterOp = shutterOp;
        a.motionIsGuards = a.shutterOpIsGuards = ours;
        return a;
    };
    struct Step {
        ActionInputs in;
        GuardStep step;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        // An empty text means that the outcome is not checked, for a case that ends while the
        // action still runs.
        const char* outcome;
    } cases[] = {
        {"open: close, then park",
         {{in(kOpen), GuardStep::StartClose},
          {in(kClosing, false, DomeOp::None, DomeOp::Close), GuardStep::WaitClose},
          {in(kClosed), GuardStep::StartPark},
          {in(kClosed, false, DomeOp::Park), GuardStep::WaitPark},
          {in(kClosed, true), GuardStep::Done},
          {in(kOpen), GuardStep::None}},
         "the shutter is closed and the dome parked"},
        {"a close already on its way (the controller's own) is left to finish",
         {{in(kClosing), GuardStep::WaitClose},
          {in(kClosing), GuardStep::WaitClose},
          {in(kClosed), GuardStep::StartPark},
          {in(kClosed, true), GuardStep::Done}},
         "the shutter is closed and the dome parked"},
        {"closed and parked already",
         {{in(kClosed, true), GuardStep::Done}},
         "the shutter is closed and the dome parked"},
        {"a client's command comes first",
         {{in(kOpen, false, DomeOp::Goto, DomeOp::None, false), GuardStep::Hold},
          {in(kOpen, false, DomeOp::None, DomeOp::Open, false), GuardStep::Hold},
          {in(kOpen), GuardStep::StartClose}},
         ""},
        {"a close that never gets through: the guard gives up",
         {{in(kOpen), GuardStep::StartClose},
          {in(kOpen), GuardStep::StartClose},
          {in(kUnknown), GuardStep::StartClose},
          {in(kOpen), GuardStep::Done}},
         "the shutter did not close after 3 starts of the close; the guard gives up"},
        {"a park that never gets through",
         {{in(kClosed), GuardStep::StartPark},
          {in(kClosed), GuardStep::StartPark},
          {in(kClosed), GuardStep::StartPark},
          {in(kClosed), GuardStep::Done}},
         "the dome did not park after 3 starts of the park; the shutter is closed"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        // The action counts its starts, so a case must not inherit one from the case before.
        qirhost::GuardAction action;
        GuardVerdict v;
        v.act = true;
        v.reason = "test";
        action.begin(v);
        for (const Step& s : c.steps)
            EXPECT_EQ(qirhost::guardStepWord(action.next(s.in)), qirhost::guardStepWord(s.step))
                << c.name;
        if (*c.outcome) {
            EXPECT_EQ(action.outcome(), c.outcome) << c.name;
        }
    }

    // An abort (or a client's command that stopped the guard's close): the
    // guard lets go and does not start again.
    LogCapture log;
    qirhost::GuardAction action;
    GuardVerdict v;
    v.act = true;
    v.reason = "the Sun rose through -6.0 deg with the shutter open";
    action.begin(v);
    EXPECT_EQ(action.next(in(kOpen)), GuardStep::StartClose);
    action.yieldTo("an abort");
    EXPECT_FALSE(action.running());
    // The shutter is still open here, which would call for a close if the action had merely
    // paused.
    EXPECT_EQ(action.next(in(kOpen)), GuardStep::None);
    // One line for the start and one for giving way, both with the reason. Steps in between add no
    // line of their own.
    EXPECT_EQ(log.lines,
              (std::vector<std::string>{
                  "warning: guard: the Sun rose through -6.0 deg with the shutter open: closing "
                  "the shutter, then parking",
                  "warning: guard: gave way to an abort (the Sun rose through -6.0 deg with the "
                  "shutter open)"}));
}

TEST(Guards, AllThreeThroughOneActionAndNothingWithoutAStatus)
{
    LogCapture log;
    GuardConfig config;
    config.clients = true;
    config.clientsMinutes = 10;
    qirhost::Guards guards(config, 0);
    qirhost::GuardInputs in;
    // The clients period of 10 min, counted from the 0 given to the constructor, is just over.
    in.monotonic = 600;
    in.unix = 1.8e9;
    in.shutter = kOpen;
    in.statusRead = false;
    // A refused decision must not use up the guard's one act: the same inputs with the status read
    // have to act right afterwards.
    EXPECT_FALSE(guards.observeWith(in, UpsReading()).act) << "no status read: no decision";
    EXPECT_FALSE(guards.action().running());
    in.statusRead = true;
    const GuardVerdict v = guards.observeWith(in, UpsReading());
    EXPECT_TRUE(v.act);
    EXPECT_EQ(v.kind, qirhost::GuardKind::Clients);
    EXPECT_TRUE(guards.action().running());
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0], "warning: guard: no client asked for 10 min with the shutter open: "
                            "closing the shutter, then parking");
    EXPECT_EQ(guards.state(qirhost::GuardKind::Dawn).text, "off");
    EXPECT_EQ(guards.state(qirhost::GuardKind::Power).text, "off");

    // The power guard too, through the same action, while it already runs:
    // one action, no second log line.
    config.power = true;
    config.ups.ups = "dummy";
    config.ups.host = "127.0.0.1";
    config.ups.port = 1;   // never asked here: observeWith passes its own reading
    // With a limit of zero the first reading on battery acts at once, so a single step at 601 is
    // enough.
    config.onBatterySeconds = 0;
    guards.configure(config, 600);
    in.monotonic = 601;
    // The verdict is still reported while the action runs. What must not happen is a second start,
    // which would show as another log line.
    EXPECT_TRUE(guards.observeWith(in, ups("OB")).act);
    EXPECT_EQ(log.lines.size(), 1u);
}

// A server's request threads report requests while the poll thread
// decides: the latest request counts, from whichever thread.
TEST(Guards, RequestsFromOtherThreadsResetTheClientsTimer)
{
    // The period is left at its default of 10 min.
    GuardConfig config;
    config.clients = true;
    qirhost::Guards guards(config, 0);
    qirhost::GuardInputs in;
    in.statusRead = true;
    in.shutter = kOpen;
    std::vector<std::thread> clients;
    // Four threads report times that interleave, shifted by 0.01 s from one to the next. Their
    // last requests are at 500.00, 500.01, 500.02 and 500.03.
    for (int c = 0; c < 4; ++c)
        clients.emplace_back([&guards, c] {
            for (int i = 0; i <= 1000; ++i)
                guards.clientRequest(i * 0.5 + c * 0.01);
        });
    // Runs beside the requests to exercise both sides at once. Results are not checked, since the
    // order of the threads is open; model time ends at 99.9, far from the 600 s.
    for (int i = 0; i < 1000; ++i) {
        in.monotonic = i * 0.1;
        guards.observeWith(in, UpsReading());
    }
    // The joins put the requests before the last two checks. Without them a late thread could
    // still move the timer.
    for (std::thread& t : clients)
        t.join();
    // The last request was at 500.03: nothing until 1100.03.
    in.monotonic = 1100;
    // 599.97 s after the latest request. The thread that finishes last may be the one that
    // reported 500.00, and if its earlier time replaced 500.03, the guard would act here. So the
    // greatest time has to win, not the last call.
    EXPECT_FALSE(guards.observeWith(in, UpsReading()).act);
    in.monotonic = 1100.04;
    EXPECT_TRUE(guards.observeWith(in, UpsReading()).act);
}

TEST(GuardTexts, Durations)
{
    // Fractions are rounded up, so 0.2 shows 1 s and a running countdown does not show 0 too
    // early. Rounding comes before the split into units: 3599.5 becomes 3600 and shows as 1 h 00
    // min, not as 59 min 60 s. From an hour on, seconds are dropped and minutes take two digits,
    // so 7265 is 2 h 01 min. Negative values show 0 s.
    struct Case {
        double s;
        const char* text;
    } cases[] = {{0, "0 s"},          {0.2, "1 s"},          {59, "59 s"},
                 {60, "1 min 0 s"},   {432, "7 min 12 s"},   {3599.5, "1 h 00 min"},
                 {3600, "1 h 00 min"}, {7265, "2 h 01 min"}, {-5, "0 s"}};
    for (const Case& c : cases)
        EXPECT_EQ(qirhost::durationText(c.s), c.text) << c.s;
}

}  // namespace
