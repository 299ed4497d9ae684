// The controller model through an injected clock: motion, panels,
// calibration, settings, faults, and the reply syntax as the plug-in cuts it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "qirdome.h"
#include "qirsim.h"

namespace {

struct Clock {
    double t = 100.0;
    std::function<double()> fn()
    {
        return [this] { return t; };
    }
};

// Cuts replies the way the plug-in does.
struct Reader {
    CQIRDome dome;
    FieldList fields(const std::string& reply, char delimiter = '\r')
    {
        FieldList f;
        dome.parseFields(reply.c_str(), f, delimiter);
        return f;
    }
    std::string field(const std::string& reply, const std::string& key, char delimiter = '\r')
    {
        return dome.findField(fields(reply, delimiter), key);
    }
    // Second space-separated piece of a short-status field.
    std::string value(const std::string& reply, const std::string& key)
    {
        FieldList parts;
        dome.parseFields(field(reply, key).c_str(), parts, ' ');
        return parts.size() >= 2 ? parts[1] : "";
    }
    // Second ':'-separated piece of an extended-status field.
    std::string setting(const std::string& reply, const std::string& key)
    {
        FieldList parts;
        dome.parseFields(field(reply, key).c_str(), parts, ':');
        return parts.size() >= 2 ? dome.trim(parts[1], " ") : "";
    }
};

const std::string kOk = "OK\r>\r";
const std::string kUnknown = "Error: unknown command\r>\r";

TEST(SimModel, SlewsAtSpeedTheShortWayAndStopsPastTheTarget)
{
    struct Case {
        double start, target, speed, overshoot, timeScale;
        double stopAt, seconds;  // where it stops and how long that takes (clock time)
        const char* rotation;    // rotation label of the move
    };
    const Case cases[] = {
        {180, 90, 30, 0, 1, 90, 3.0, "RL"},
        {180, 90, 30, 2, 1, 88, 3.0 + 2 / 30.0, "RL"},
        {180, 90, 30, -2, 1, 92, 3.0 - 2 / 30.0, "RL"},
        {350, 10, 10, 0, 1, 10, 2.0, "RR"},     // across north
        {10, 350, 10, 1, 1, 349, 2.1, "RL"},
        {0, 400, 20, 0, 1, 40, 2.0, "RR"},      // target taken modulo 360
        {180, 90, 30, 0, 10, 90, 0.3, "RL"},    // model ten times faster
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.start << " -> " << c.target << " overshoot "
                                          << c.overshoot << " scale " << c.timeScale);
        Clock clock;
        qirsim::Options o;
        o.startAz = c.start;
        o.rotationDegPerSec = c.speed;
        o.overshootDeg = c.overshoot;
        o.timeScale = c.timeScale;
        o.homeAz = 270;
        qirsim::Controller sim(o, clock.fn());
        Reader r;
        char cmd[64];
        std::snprintf(cmd, sizeof cmd, "%3.2f MV", c.target);
        EXPECT_EQ(sim.handle(cmd), kOk);

        clock.t += c.seconds * 0.5;
        const std::string halfway = sim.handle("?");
        EXPECT_TRUE(sim.rotating());
        EXPECT_EQ(r.value(halfway, c.rotation), "01");

        clock.t += c.seconds * 0.5 - 1e-6;
        EXPECT_TRUE(sim.rotating());
        clock.t += 2e-6;
        EXPECT_FALSE(sim.rotating());
        const std::string stopped = sim.handle("?");
        EXPECT_EQ(r.value(stopped, c.rotation), "00");
        EXPECT_NEAR(std::atof(r.value(stopped, "Posn").c_str()), c.stopAt, 0.051);
        EXPECT_NEAR(sim.azimuth(), std::fmod(c.stopAt + 360, 360), 1e-6);
    }
}

TEST(SimModel, HomeLineOnlyWhileStoppedWithinTheWindow)
{
    struct Case {
        double overshoot;
        bool home;
    };
    for (const Case& c : {Case{0, true}, Case{0.9, true}, Case{1.5, false}}) {
        SCOPED_TRACE(c.overshoot);
        Clock clock;
        qirsim::Options o;
        o.startAz = 100;
        o.homeAz = 180;
        o.homeWindowDeg = 1;
        o.overshootDeg = c.overshoot;
        qirsim::Controller sim(o, clock.fn());
        Reader r;
        EXPECT_EQ(r.field(sim.handle("?"), "Home"), "");
        sim.handle("HM");
        clock.t += 80 / 30.0 - 0.001;  // passing the sensor, still moving
        EXPECT_EQ(r.field(sim.handle("?"), "Home"), "");
        clock.t += 1;
        const std::string s = sim.handle("?");
        EXPECT_EQ(sim.atHome(), c.home);
        EXPECT_EQ(!r.field(s, "Home").empty(), c.home);
        if (c.home) {
            EXPECT_EQ(r.value(s, "Home"), r.value(s, "Posn"));
        }
    }
}

TEST(SimModel, ShutterPanelsTravelStopAndResume)
{
    Clock clock;
    qirsim::Options o;
    o.shutterSeconds = 4;
    o.dropoutSeconds = 2;
    qirsim::Controller sim(o, clock.fn());
    Reader r;

    sim.handle("OP");
    clock.t += 1;
    EXPECT_EQ(r.value(sim.handle("?"), "D1 "), "OPENING");
    sim.handle("ST");  // a quarter open
    clock.t += 10;
    EXPECT_EQ(sim.mainPanel(), "STOPPED");
    sim.handle("OP");
    clock.t += 2.999;
    EXPECT_EQ(sim.mainPanel(), "OPENING");
    clock.t += 0.002;
    EXPECT_EQ(r.value(sim.handle("?"), "D1 "), "OPEN");

    sim.handle("DN");
    clock.t += 1.999;
    EXPECT_EQ(sim.dropoutPanel(), "OPENING");
    clock.t += 0.002;
    EXPECT_EQ(r.value(sim.handle("?"), "D2 "), "OPEN");

    sim.handle("UP");
    sim.handle("CL");
    clock.t += 1;
    const std::string closing = sim.handle("?");
    EXPECT_EQ(r.value(closing, "D1 "), "CLOSING");
    EXPECT_EQ(r.value(closing, "D2 "), "CLOSING");
    clock.t += 3.01;
    const std::string shut = sim.handle("?");
    EXPECT_EQ(r.value(shut, "D1 "), "SHUT");
    EXPECT_EQ(r.value(shut, "D2 "), "SHUT");

    // Opening an open panel leaves it open; rain does not hold the controller back.
    sim.setRain(true);
    sim.handle("OP");
    clock.t += 5;
    EXPECT_EQ(sim.mainPanel(), "OPEN");
    sim.handle("OP");
    EXPECT_EQ(sim.mainPanel(), "OPEN");
}

TEST(SimModel, CalibrationTurnsOnceThenReportsTheMeasuredCounts)
{
    Clock clock;
    qirsim::Options o;
    o.startAz = 40;
    o.rotationDegPerSec = 36;
    o.ticksPerRev = 5000;
    o.measuredTicksPerRev = 5012;
    qirsim::Controller sim(o, clock.fn());
    Reader r;

    sim.handle("LR");
    clock.t += 5;
    EXPECT_TRUE(sim.calibrating());
    EXPECT_NEAR(sim.azimuth(), 220, 1e-6);
    EXPECT_EQ(r.value(sim.handle("?"), "RR"), "01");
    EXPECT_EQ(r.setting(sim.handle("+"), "Encoder Counts per 360"), "5000");
    clock.t += 5.001;
    EXPECT_FALSE(sim.calibrating());
    EXPECT_FALSE(sim.rotating());
    EXPECT_NEAR(sim.azimuth(), 40, 1e-6);
    EXPECT_EQ(r.setting(sim.handle("+"), "Encoder Counts per 360"), "5012");
    EXPECT_EQ(sim.options().ticksPerRev, 5012);

    // Stopped halfway, a calibration measures nothing.
    qirsim::Controller aborted(o, clock.fn());
    aborted.handle("LR");
    clock.t += 3;
    aborted.handle("ST");
    clock.t += 20;
    EXPECT_FALSE(aborted.calibrating());
    EXPECT_FALSE(aborted.rotating());
    EXPECT_EQ(r.setting(aborted.handle("+"), "Encoder Counts per 360"), "5000");
}

TEST(SimModel, SettingCommandsShowInTheExtendedStatus)
{
    struct Case {
        const char* command;
        const char* key;
        const char* expected;  // value after the command
        bool accepted;
    };
    const Case cases[] = {
        {"7 CS", "Coast", "7.0", true},
        {"-1 CS", "Coast", "2.0", false},
        {"123 HZ", "Home Azimuth", "123.0", true},
        {"4000 LM", "Encoder Counts per 360", "4000", true},
        {"0 LM", "Encoder Counts per 360", "5000", false},
        {"30 WT", "Watchdog Reset Time", "30", true},
        {"x WT", "Watchdog Reset Time", "60", false},
        {"2 RS", "Rain sensors", "2", true},
        {"OF", "Rain-Snow enabled", "0", true},
        {"RF", "Rain-Snow enabled", "0", true},
        {"WT", "Watchdog Reset Time", "60", false},  // value missing
    };
    Reader r;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        Clock clock;
        qirsim::Controller sim(qirsim::Options{}, clock.fn());
        const std::string reply = sim.handle(c.command);
        if (c.accepted)
            EXPECT_EQ(reply, kOk);
        else
            EXPECT_EQ(reply.compare(0, 6, "Error:"), 0) << reply;
        EXPECT_EQ(r.setting(sim.handle("+"), c.key), c.expected);
    }

    // Both switch pairs drive the one rain-snow field.
    Clock clock;
    qirsim::Controller sim(qirsim::Options{}, clock.fn());
    for (const char* cmd : {"OF", "RN", "RF", "ON"}) {
        sim.handle(cmd);
        EXPECT_EQ(r.setting(sim.handle("+"), "Rain-Snow enabled"),
                  (cmd[1] == 'N') ? "1" : "0") << cmd;
    }
    EXPECT_TRUE(sim.options().rainSnowEnabled);

    sim.handle("2 DP");
    EXPECT_EQ(r.value(sim.handle("?"), "Posn"), "180.00");
    EXPECT_EQ(sim.handle("9 DP").compare(0, 6, "Error:"), 0);
    sim.handle("12.5 RE");
    EXPECT_EQ(r.value(sim.handle("?"), "Posn"), "12.50");
}

// Every command but the three queries is acknowledged, after the
// acknowledgement latency; a controller told not to acknowledge stays
// silent after them but still answers the queries and reports errors.
TEST(SimModel, AcknowledgesEveryCommandButTheQueriesUnlessToldNot)
{
    const char* const acknowledged[] = {"2 DP", "123.40 MV", "45.50 RE", "HM", "LR", "ST",
                                        "OP",   "CL",        "UP",       "DN", "3 CS", "190 HZ",
                                        "5000 LM", "60 WT",  "ON",       "OF", "RN", "RF",
                                        "2 RS"};
    for (const bool acknowledge : {true, false}) {
        SCOPED_TRACE(acknowledge ? "acknowledging" : "silent after commands");
        Clock clock;
        qirsim::Options o;
        o.acknowledge = acknowledge;
        o.latencyMs = 7;
        o.ackLatencyMs = 33;
        qirsim::Controller sim(o, clock.fn());
        for (const char* command : acknowledged) {
            const qirsim::Controller::Reply r = sim.respond(command);
            EXPECT_EQ(r.bytes, acknowledge ? kOk : "") << command;
            if (acknowledge) {
                EXPECT_EQ(r.latencyMs, 33) << command;
            }
        }
        for (const char* query : {"?", "+", "HELP"}) {
            const qirsim::Controller::Reply r = sim.respond(query);
            EXPECT_GT(r.bytes.size(), 20u) << query;
            EXPECT_EQ(r.latencyMs, 7) << query;
        }
        EXPECT_EQ(sim.respond("XX").bytes, kUnknown);
        EXPECT_EQ(sim.respond("x WT").bytes.compare(0, 6, "Error:"), 0);
        EXPECT_EQ(sim.respond("XX").latencyMs, 33);
    }
}

// The log keeps the dome's state as each line was taken up.
TEST(SimModel, LogsEachLineWithTheStateItMet)
{
    Clock clock;
    qirsim::Options o;
    o.startAz = 100;
    o.rotationDegPerSec = 10;
    qirsim::Controller sim(o, clock.fn());
    sim.handle("90 MV");
    clock.t += 0.5;
    sim.handle("?");
    clock.t += 1.0;
    sim.setRain(true);
    sim.handle("OP");
    const std::vector<qirsim::Controller::Received> log = sim.received();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].line, "90 MV");
    EXPECT_FALSE(log[0].rotating);
    EXPECT_TRUE(log[1].rotating);
    EXPECT_FALSE(log[1].raining);
    EXPECT_FALSE(log[2].rotating);
    EXPECT_TRUE(log[2].raining);
    EXPECT_DOUBLE_EQ(log[2].modelSeconds - log[0].modelSeconds, 1.5);
}

TEST(SimModel, UnknownCommandsGetTheErrorAnswer)
{
    Clock clock;
    qirsim::Controller sim(qirsim::Options{}, clock.fn());
    for (const char* cmd : {"XX", "12 QQ", "1 2 MV", "5 HM", "MVV"})
        EXPECT_EQ(sim.handle(cmd), kUnknown) << cmd;
    EXPECT_EQ(sim.handle("help").back(), '\n');  // mnemonics in either case
    EXPECT_EQ(sim.commands().size(), 6u);
    EXPECT_EQ(sim.commands()[1], "12 QQ");
}

// In every state the plug-in can meet, each key it looks up matches exactly
// the line meant for it, and ">" stands only in the prompt.
TEST(SimModel, ReplyFieldsNeverCollide)
{
    Clock clock;
    qirsim::Options o;
    o.startAz = 170;
    o.homeAz = 180;
    o.rotationDegPerSec = 10;
    qirsim::Controller sim(o, clock.fn());
    Reader r;
    struct Step {
        const char* command;
        double seconds;
        bool rain;
    };
    const Step steps[] = {{"?", 0, false},    {"HM", 0.5, true},  {"OP", 0.5, false},
                          {"DN", 0.5, true},  {"?", 20, false},   {"200 MV", 0.2, true},
                          {"ST", 0.1, false}, {"UP", 0.5, true},  {"CL", 10, false},
                          {"2 DP", 0, true},  {"HM", 30, false},  {"LR", 1, true}};
    auto count = [](const FieldList& f, const std::string& key) {
        int n = 0;
        for (const std::string& s : f)
            n += s.find(key) != std::string::npos;
        return n;
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.command);
        sim.handle(s.command);
        sim.setRain(s.rain);
        clock.t += s.seconds;

        const std::string status = sim.handle("?");
        const FieldList f = r.fields(status);
        EXPECT_EQ(status.find('>'), status.size() - 2);
        EXPECT_EQ(status.substr(status.size() - 2), ">\r");
        EXPECT_GE(f.size(), 3u);
        EXPECT_EQ(count(f, "Posn"), 1);
        EXPECT_EQ(count(f, "Home"), sim.atHome() ? 1 : 0);
        EXPECT_EQ(count(f, "RL") + count(f, "RR"), 1);
        EXPECT_EQ(r.value(status, "RL") + r.value(status, "RR"), sim.rotating() ? "01" : "00");
        EXPECT_EQ(count(f, "D1 "), 1);
        EXPECT_EQ(count(f, "D2 "), 1);
        EXPECT_EQ(count(f, "RAIN"), 1);
        EXPECT_EQ(r.field(status, "RAIN").find("ON") != std::string::npos, s.rain);
        EXPECT_EQ(r.value(status, "D1 "), sim.mainPanel());
        EXPECT_EQ(r.value(status, "D2 "), sim.dropoutPanel());
        const double posn = std::atof(r.value(status, "Posn").c_str());
        EXPECT_LE(std::fabs(posn - sim.azimuth()), 0.051);

        const std::string ext = sim.handle("+");
        const FieldList e = r.fields(ext);
        EXPECT_EQ(ext.find('>'), ext.size() - 2);
        for (const char* key : {"Coast", "Home Azimuth", "Encoder Counts per 360",
                                "Watchdog Reset Time", "Rain-Snow enabled", "Rain sensors"})
            EXPECT_EQ(count(e, key), 1) << key;
    }

    const std::string help = sim.handle("HELP");
    EXPECT_EQ(count(r.fields(help, '\n'), "Revision"), 1);
    EXPECT_EQ(r.field(help, "Revision", '\n'), o.revision);
    EXPECT_EQ(help.find('>'), help.size() - 2);
    EXPECT_EQ(help.substr(help.size() - 2), ">\n");

    // Old firmware's help text: the same without its revision line.
    qirsim::Options old = o;
    old.revision.clear();
    const std::string oldHelp = qirsim::Controller(old, clock.fn()).handle("HELP");
    EXPECT_EQ(count(r.fields(oldHelp, '\n'), "Revision"), 0);
    EXPECT_EQ(oldHelp, help.substr(0, help.find(o.revision)) +
                           help.substr(help.find(o.revision) + o.revision.size() + 1));
}

TEST(SimModel, FaultsShapeTheRepliesAndSwitchAtRunTime)
{
    Clock clock;
    qirsim::Options o;
    o.slowStartMs = 1500;
    qirsim::Controller sim(o, clock.fn());
    EXPECT_EQ(sim.handle("?"), "");
    EXPECT_EQ(sim.handle("90 MV"), "");  // ignored, not acted on
    clock.t += 1.6;
    EXPECT_FALSE(sim.rotating());
    const std::string normal = sim.handle("?");
    EXPECT_EQ(normal.substr(0, 5), "Posn ");

    qirsim::Options f;
    f.silent = true;
    sim.setFaults(f);
    EXPECT_EQ(sim.handle("?"), "");
    EXPECT_EQ(sim.handle("HELP"), "");

    f = qirsim::Options{};
    f.noPrompt = true;
    sim.setFaults(f);
    EXPECT_EQ(sim.handle("?"), normal.substr(0, normal.size() - 2));
    EXPECT_EQ(sim.handle("XX"), "Error: unknown command\r");

    f = qirsim::Options{};
    f.truncate = true;
    sim.setFaults(f);
    const std::string cut = sim.handle("+");
    EXPECT_FALSE(cut.empty());
    EXPECT_EQ(cut.find('>'), std::string::npos);

    f = qirsim::Options{};
    f.garbage = true;
    sim.setFaults(f);
    for (int i = 0; i < 20; ++i) {
        const std::string g = sim.handle("?");
        EXPECT_GT(g.size(), normal.size());
        EXPECT_EQ(g.find('>'), g.size() - 2);
        EXPECT_NE(g.find("D1 SHUT\r"), std::string::npos);
    }

    f = qirsim::Options{};
    f.rain = true;
    f.slowStartMs = 500;  // as after a restart
    sim.setFaults(f);
    EXPECT_EQ(sim.handle("?"), "");
    clock.t += 0.6;
    EXPECT_NE(sim.handle("?").find("RAIN ON"), std::string::npos);
    EXPECT_EQ(sim.commands().size(), 30u);
}

// A dome at 100 degrees turning 10 degrees a second, home at 270, on a
// clock the test moves.
class SimPaddle : public ::testing::Test {
protected:
    static qirsim::Options paddleDome()
    {
        qirsim::Options o;
        o.startAz = 100;
        o.homeAz = 270;
        o.rotationDegPerSec = 10;
        return o;
    }
    Clock clock;
    qirsim::Controller sim{paddleDome(), clock.fn()};
    Reader r;
};

// The hand paddle: held, the dome turns at its speed with the relay on;
// released, it stops where it is.
TEST_F(SimPaddle, TurnsWhileHeldAndStopsOnRelease)
{

    sim.handPaddle(+1);
    clock.t += 2;
    std::string s = sim.handle("?");
    EXPECT_EQ(r.value(s, "RR"), "01");
    EXPECT_EQ(r.field(s, "RL"), "");
    EXPECT_TRUE(sim.rotating());
    EXPECT_EQ(sim.paddleTurn(), +1);
    EXPECT_NEAR(sim.azimuth(), 120, 1e-6);
    EXPECT_EQ(r.value(s, "Posn"), "120.0");

    sim.handPaddle(0);
    s = sim.handle("?");
    EXPECT_EQ(r.value(s, "RR"), "00");
    EXPECT_FALSE(sim.rotating());
    EXPECT_EQ(sim.paddleTurn(), 0);
    clock.t += 5;
    EXPECT_NEAR(sim.azimuth(), 120, 1e-6);

    // Counter-clockwise, across north, for as long as it is held.
    sim.handPaddle(-7);  // only the sign counts
    clock.t += 13;
    s = sim.handle("?");
    EXPECT_EQ(r.value(s, "RL"), "01");
    EXPECT_EQ(sim.paddleTurn(), -1);
    EXPECT_NEAR(sim.azimuth(), 350, 1e-6);
    clock.t += 10;
    EXPECT_NEAR(sim.azimuth(), 250, 1e-6);
    sim.handPaddle(0);
    EXPECT_EQ(r.value(sim.handle("?"), "RL"), "00");
    clock.t += 1;
    EXPECT_NEAR(sim.azimuth(), 250, 1e-6);
    sim.handPaddle(0);  // releasing a released paddle does nothing
    EXPECT_FALSE(sim.rotating());

    // None of it went through the line.
    EXPECT_EQ(sim.commands(), std::vector<std::string>(4, "?"));
}

TEST_F(SimPaddle, TurnOfSomeDegreesStopsByItself)
{

    ASSERT_TRUE(sim.handPaddleTurn(+1, 30));
    clock.t += 1.5;
    EXPECT_EQ(r.value(sim.handle("?"), "RR"), "01");
    EXPECT_NEAR(sim.azimuth(), 115, 1e-6);
    clock.t += 1.5 - 1e-6;
    EXPECT_TRUE(sim.rotating());
    clock.t += 2e-6;
    EXPECT_FALSE(sim.rotating());
    EXPECT_EQ(sim.paddleTurn(), 0);
    const std::string s = sim.handle("?");
    EXPECT_EQ(r.value(s, "RR"), "00");
    EXPECT_EQ(r.value(s, "Posn"), "130.0");

    ASSERT_TRUE(sim.handPaddleTurn(-1, 140));  // across north
    clock.t += 20;
    EXPECT_EQ(r.value(sim.handle("?"), "RL"), "00");
    EXPECT_NEAR(sim.azimuth(), 350, 1e-6);

    // Refused, and nothing moves.
    for (const auto& bad : std::vector<std::pair<int, double>>{
             {0, 10}, {+1, 0}, {+1, -5}, {-1, 3600.5}, {+1, std::nan("")},
             {+1, HUGE_VAL}}) {
        SCOPED_TRACE(::testing::Message() << bad.first << " " << bad.second);
        EXPECT_FALSE(sim.handPaddleTurn(bad.first, bad.second));
        EXPECT_FALSE(sim.rotating());
    }
    EXPECT_TRUE(sim.handPaddleTurn(+1, 3600));
    clock.t += 360;
    EXPECT_FALSE(sim.rotating());
    EXPECT_NEAR(sim.azimuth(), 350, 1e-6);
}

// "ST" from the line stops a paddle turn as it stops a move; the line's own
// moves take over from the paddle, and the paddle from them.
TEST_F(SimPaddle, TheLineStopsOrTakesOverAPaddleTurn)
{

    sim.handPaddle(+1);
    clock.t += 1;
    EXPECT_EQ(sim.handle("ST"), kOk);
    EXPECT_FALSE(sim.rotating());
    EXPECT_EQ(sim.paddleTurn(), 0);
    EXPECT_EQ(r.value(sim.handle("?"), "RR"), "00");
    clock.t += 5;
    EXPECT_NEAR(sim.azimuth(), 110, 1e-6);
    sim.handPaddle(0);  // released later: nothing more happens
    EXPECT_NEAR(sim.azimuth(), 110, 1e-6);

    ASSERT_TRUE(sim.handPaddleTurn(-1, 90));
    clock.t += 2;
    sim.handle("ST");
    clock.t += 20;
    EXPECT_NEAR(sim.azimuth(), 90, 1e-6);
    EXPECT_EQ(r.value(sim.handle("?"), "RL"), "00");

    // A move from the line takes over; releasing the paddle leaves it alone.
    sim.handPaddle(+1);
    clock.t += 1;
    sim.handle("150.0 MV");
    EXPECT_EQ(sim.paddleTurn(), 0);
    sim.handPaddle(0);
    EXPECT_TRUE(sim.rotating());
    clock.t += 5.001;
    EXPECT_FALSE(sim.rotating());
    EXPECT_NEAR(sim.azimuth(), 150, 1e-6);

    // The paddle ends a calibration turn: nothing is measured.
    sim.handle("LR");
    clock.t += 3;
    EXPECT_TRUE(sim.calibrating());
    sim.handPaddle(-1);
    EXPECT_FALSE(sim.calibrating());
    clock.t += 1;
    sim.handPaddle(0);
    clock.t += 60;
    EXPECT_NEAR(sim.azimuth(), 170, 1e-6);
    EXPECT_EQ(r.setting(sim.handle("+"), "Encoder Counts per 360"), "5000");

    // "RE" ends it too, where it is told the dome stands.
    sim.handPaddle(+1);
    clock.t += 1;
    sim.handle("12.5 RE");
    clock.t += 1;
    EXPECT_FALSE(sim.rotating());
    EXPECT_NEAR(sim.azimuth(), 12.5, 1e-6);
}

struct Panels {
    std::string main, dropout;
    bool operator==(const Panels& o) const { return main == o.main && dropout == o.dropout; }
};
std::ostream& operator<<(std::ostream& os, const Panels& p)
{
    return os << "D1 " << p.main << ", D2 " << p.dropout;
}
Panels panels(qirsim::Controller& sim)
{
    Reader r;
    const std::string s = sim.handle("?");
    const Panels p{r.value(s, "D1 "), r.value(s, "D2 ")};
    EXPECT_EQ(p, (Panels{sim.mainPanel(), sim.dropoutPanel()}));
    return p;
}

// The controller's own close, as rain starts with the rain-snow shutdown
// enabled: the dropout first, then the main shutter over it, each at its
// travel time.
TEST(SimRainShutdown, RainClosesTheDropoutThenTheMainShutter)
{
    Clock clock;
    qirsim::Options o;
    o.mainOpen = o.dropoutOpen = true;
    o.shutterSeconds = 4;
    o.dropoutSeconds = 2;
    ASSERT_TRUE(o.rainSnowEnabled);  // the default
    qirsim::Controller sim(o, clock.fn());
    Reader r;
    EXPECT_EQ(panels(sim), (Panels{"OPEN", "OPEN"}));

    sim.setRain(true);
    EXPECT_EQ(panels(sim), (Panels{"OPEN", "CLOSING"}));
    clock.t += 2 - 1e-6;
    EXPECT_EQ(panels(sim), (Panels{"OPEN", "CLOSING"}));
    clock.t += 2e-6;
    EXPECT_EQ(panels(sim), (Panels{"CLOSING", "SHUT"}));
    clock.t += 4 - 2e-6;
    EXPECT_EQ(panels(sim), (Panels{"CLOSING", "SHUT"}));
    clock.t += 2e-6;
    EXPECT_EQ(panels(sim), (Panels{"SHUT", "SHUT"}));
    EXPECT_NE(sim.handle("?").find("RAIN ON"), std::string::npos);

    // Looked at only once, long after: the same end.
    qirsim::Controller late(o, clock.fn());
    late.setRain(true);
    clock.t += 6.001;
    EXPECT_EQ(panels(late), (Panels{"SHUT", "SHUT"}));

    // While it stays wet the controller obeys an "OP" (refusing it is the
    // plug-in's business) and closes nothing more; the next shower does.
    EXPECT_EQ(sim.handle("OP"), kOk);
    EXPECT_EQ(sim.handle("DN"), kOk);
    clock.t += 4.001;
    EXPECT_EQ(panels(sim), (Panels{"OPEN", "OPEN"}));
    sim.setRain(true);  // still raining: not a new shower
    clock.t += 10;
    EXPECT_EQ(panels(sim), (Panels{"OPEN", "OPEN"}));
    sim.setRain(false);
    clock.t += 10;
    EXPECT_EQ(panels(sim), (Panels{"OPEN", "OPEN"}));
    sim.setRain(true);
    EXPECT_EQ(panels(sim), (Panels{"OPEN", "CLOSING"}));
    clock.t += 6.001;
    EXPECT_EQ(panels(sim), (Panels{"SHUT", "SHUT"}));
    // None of it went through the line.
    for (const std::string& c : sim.commands())
        EXPECT_TRUE(c == "?" || c == "OP" || c == "DN") << c;
}

TEST(SimRainShutdown, EachPanelTakesTheWayItHasLeft)
{
    struct Case {
        const char* name;
        std::vector<const char*> before;  // commands, a second apart, before the rain
        double dropoutShutAt, mainShutAt; // seconds after the rain starts
        Panels atOnce;                    // just after the rain starts
    };
    // Main 4 s, dropout 2 s.
    const Case cases[] = {
        {"both open", {"OP", "DN"}, 2, 6, {"OPEN", "CLOSING"}},
        {"main open only", {"OP"}, 0, 4, {"CLOSING", "SHUT"}},
        {"main a quarter open", {"OP", "ST"}, 0, 1, {"CLOSING", "SHUT"}},
        {"main opening, halted while the dropout closes", {"DN", "OP"}, 2, 3,
         {"STOPPED", "CLOSING"}},
        {"dropout half open, main shut", {"DN", "ST"}, 1, 0, {"SHUT", "CLOSING"}},
        {"main closing already", {"OP", "DN", "CL"}, 2, 1, {"CLOSING", "CLOSING"}},
        {"both shut", {}, 0, 0, {"SHUT", "SHUT"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Clock clock;
        qirsim::Options o;
        o.shutterSeconds = 4;
        o.dropoutSeconds = 2;
        qirsim::Controller sim(o, clock.fn());
        for (const char* cmd : c.before) {
            sim.handle(cmd);
            clock.t += std::string(cmd) == "ST" ? 0 : 1;
        }
        if (std::string(c.name) == "both open" || std::string(c.name) == "main open only")
            clock.t += 10;  // all the way open
        sim.setRain(true);
        EXPECT_EQ(panels(sim), c.atOnce);
        // Just before and just after each panel's end, in the order they come.
        const double t0 = clock.t;
        struct End {
            double at;
            std::string Panels::*panel;
        };
        std::vector<End> ends{{c.dropoutShutAt, &Panels::dropout}, {c.mainShutAt, &Panels::main}};
        std::sort(ends.begin(), ends.end(), [](const End& a, const End& b) { return a.at < b.at; });
        for (const End& end : ends) {
            SCOPED_TRACE(end.panel == &Panels::main ? "main" : "dropout");
            if (end.at > 0) {
                clock.t = t0 + end.at - 1e-6;
                EXPECT_EQ(panels(sim).*end.panel, "CLOSING");
            }
            clock.t = t0 + end.at + 1e-6;
            EXPECT_EQ(panels(sim).*end.panel, "SHUT");
        }
        EXPECT_EQ(panels(sim), (Panels{"SHUT", "SHUT"}));
    }
}

// With the rain-snow shutdown off (the option, or "OF"/"RF"), rain closes
// nothing; switching it on while it rains waits for the next shower.
TEST(SimRainShutdown, DisabledRainClosesNothing)
{
    for (const char* how : {"option", "OF", "RF"}) {
        SCOPED_TRACE(how);
        Clock clock;
        qirsim::Options o;
        o.mainOpen = o.dropoutOpen = true;
        o.rainSnowEnabled = std::string(how) != "option";
        qirsim::Controller sim(o, clock.fn());
        Reader r;
        if (o.rainSnowEnabled) {
            EXPECT_EQ(sim.handle(how), kOk);
        }
        EXPECT_EQ(r.setting(sim.handle("+"), "Rain-Snow enabled"), "0");
        sim.setRain(true);
        clock.t += 60;
        EXPECT_EQ(panels(sim), (Panels{"OPEN", "OPEN"}));
        EXPECT_NE(sim.handle("?").find("RAIN ON"), std::string::npos);

        sim.handle("ON");
        clock.t += 60;
        EXPECT_EQ(panels(sim), (Panels{"OPEN", "OPEN"}));
        sim.setRain(false);
        sim.setRain(true);
        clock.t += 60;
        EXPECT_EQ(panels(sim), (Panels{"SHUT", "SHUT"}));
    }
}

// Rain at power-on (--rain), or switched on with the faults, is rain
// starting too.
TEST(SimRainShutdown, RainAtPowerOnOrFromSetFaults)
{
    for (const bool enabled : {true, false}) {
        SCOPED_TRACE(enabled ? "enabled" : "disabled");
        Clock clock;
        qirsim::Options o;
        o.mainOpen = o.dropoutOpen = true;
        o.rain = true;
        o.rainSnowEnabled = enabled;
        qirsim::Controller wet(o, clock.fn());
        EXPECT_EQ(panels(wet), enabled ? (Panels{"OPEN", "CLOSING"}) : (Panels{"OPEN", "OPEN"}));
        clock.t += 60;
        EXPECT_EQ(panels(wet), enabled ? (Panels{"SHUT", "SHUT"}) : (Panels{"OPEN", "OPEN"}));

        o.rain = false;
        qirsim::Controller dry(o, clock.fn());
        qirsim::Options f;
        f.rain = true;
        dry.setFaults(f);
        clock.t += 60;
        EXPECT_EQ(panels(dry), enabled ? (Panels{"SHUT", "SHUT"}) : (Panels{"OPEN", "OPEN"}));
    }
}

// The close button: the same sequence, whatever the rain-snow option; the
// line's "OP", "DN" and "ST" take over from it, "CL" and "UP" leave it be.
TEST(SimLocalClose, ClosesBothPanelsAndGivesWayToTheLine)
{
    struct Case {
        const char* command;    // sent a second after the press
        Panels after;           // long after
    };
    const Case cases[] = {
        {nullptr, {"SHUT", "SHUT"}},
        {"CL", {"SHUT", "SHUT"}},
        {"UP", {"SHUT", "SHUT"}},
        {"DN", {"OPEN", "OPEN"}},     // the dropout reopens, the main shutter stays open
        {"OP", {"OPEN", "SHUT"}},     // the dropout finishes closing; the main shutter is left open
        {"ST", {"OPEN", "STOPPED"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command ? c.command : "(none)");
        Clock clock;
        qirsim::Options o;
        o.mainOpen = o.dropoutOpen = true;
        o.rainSnowEnabled = false;
        o.shutterSeconds = 4;
        o.dropoutSeconds = 2;
        qirsim::Controller sim(o, clock.fn());
        sim.closeLocally();
        EXPECT_EQ(panels(sim), (Panels{"OPEN", "CLOSING"}));
        clock.t += 1;
        if (c.command) {
            EXPECT_EQ(sim.handle(c.command), kOk);
        }
        clock.t += 60;
        EXPECT_EQ(panels(sim), c.after);
    }

    // Shut panels stay shut; pressing twice is pressing once.
    Clock clock;
    qirsim::Options o;
    qirsim::Controller sim(o, clock.fn());
    sim.closeLocally();
    EXPECT_EQ(panels(sim), (Panels{"SHUT", "SHUT"}));
    o.mainOpen = o.dropoutOpen = true;
    qirsim::Controller open(o, clock.fn());
    open.closeLocally();
    clock.t += 1;
    open.closeLocally();
    clock.t += 1.001;
    EXPECT_EQ(panels(open), (Panels{"CLOSING", "SHUT"}));
    clock.t += 4;
    EXPECT_EQ(panels(open), (Panels{"SHUT", "SHUT"}));
    EXPECT_EQ(open.commands(), std::vector<std::string>(2, "?"));
}

TEST(SimFaults, OneFaultSwitchesAloneAtRunTime)
{
    Clock clock;
    qirsim::Options o;
    o.slowStartMs = 1000;
    o.rain = true;
    qirsim::Controller sim(o, clock.fn());
    clock.t += 1.1;
    const std::string normal = sim.handle("?");
    ASSERT_NE(normal.find("RAIN ON"), std::string::npos);
    sim.setFault(qirsim::Controller::Fault::NoPrompt, true);
    EXPECT_EQ(sim.handle("?"), normal.substr(0, normal.size() - 2));
    sim.setFault(qirsim::Controller::Fault::Silent, true);
    EXPECT_EQ(sim.handle("?"), "");
    sim.setFault(qirsim::Controller::Fault::Silent, false);
    EXPECT_EQ(sim.handle("?"), normal.substr(0, normal.size() - 2));  // no prompt still
    sim.setFault(qirsim::Controller::Fault::NoPrompt, false);
    sim.setFault(qirsim::Controller::Fault::Truncate, true);
    EXPECT_EQ(sim.handle("?").find('>'), std::string::npos);
    sim.setFault(qirsim::Controller::Fault::Truncate, false);
    sim.setFault(qirsim::Controller::Fault::Garbage, true);
    EXPECT_GT(sim.handle("?").size(), normal.size());
    sim.setFault(qirsim::Controller::Fault::Garbage, false);
    EXPECT_EQ(sim.handle("?"), normal);  // rain kept, no new slow start
    EXPECT_TRUE(sim.options().rain);
}

}  // namespace
