// The controller model through an injected clock: motion, panels,
// calibration, settings, faults, and the reply syntax as the plug-in cuts it.
#include <gtest/gtest.h>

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

}  // namespace
