// domehost, the plug-in and the simulator together, over a pseudo-terminal.
//
// Each test serves a simulated controller from this process and runs the
// real domehost program against its device, so the plug-in is loaded with
// dlopen and talks through the POSIX serial service, exactly as in use. The
// simulator's command log shows what reached the controller.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qirsim.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct HostRun {
    int status = -1;   // exit status, -1 when killed or not run
    std::string out;
    std::string err;
};

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

std::vector<char*> argvOf(std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    return argv;
}

// Runs domehost with args; its output goes to files in dir. interruptWhen,
// if given, is asked while it runs: once it answers true, domehost gets
// SIGINT (Ctrl-C).
// before: a command that runs it (setpriv ... as another user); program:
// the domehost to run.
HostRun runHost(const std::string& dir, std::vector<std::string> args, double timeoutSeconds = 60,
                const std::function<bool()>& interruptWhen = {},
                const std::vector<std::string>& before = {},
                const std::string& program = E2E_DOMEHOST)
{
    args.insert(args.begin(), program);
    args.insert(args.begin(), before.begin(), before.end());
    const std::string outPath = dir + "/stdout.txt", errPath = dir + "/stderr.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    std::vector<char*> argv = argvOf(args);
    pid_t pid = 0;
    HostRun run;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        run.err = "cannot start domehost";
        return run;
    }
    const auto start = std::chrono::steady_clock::now();
    int wstatus = 0;
    bool interrupted = false;
    for (;;) {
        const pid_t done = waitpid(pid, &wstatus, WNOHANG);
        if (done == pid)
            break;
        if (interruptWhen && !interrupted && interruptWhen()) {
            kill(pid, SIGINT);
            interrupted = true;
        }
        if (std::chrono::steady_clock::now() - start > std::chrono::duration<double>(timeoutSeconds)) {
            kill(pid, SIGKILL);
            waitpid(pid, &wstatus, 0);
            run.err = "domehost did not finish in time\n";
            return run;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    run.out = readFile(outPath);
    run.err = readFile(errPath);
    return run;
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::stringstream s(text);
    std::string line;
    while (std::getline(s, line))
        out.push_back(line);
    return out;
}

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// The group runs twice: against a controller that answers every command,
// also those whose answer the plug-in does not read (the default), and,
// with E2E_ACKNOWLEDGE=0, against one that stays silent after them.
bool acknowledging()
{
    const char* mode = std::getenv("E2E_ACKNOWLEDGE");
    return !mode || std::string(mode) != "0";
}

// Acknowledgements start this long after their command: later than the
// 20 ms domehost pauses between its polls, so an unread one is still on
// the line when the next exchange begins.
const int kAckLatencyMs = 30;

const std::vector<std::string> kNone;

// A dome that moves fast enough for tests but still takes real time.
qirsim::Options fastDome()
{
    qirsim::Options o;
    o.timeScale = 10.0;
    return o;
}

class E2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string templ = (fs::temp_directory_path() / "domehost-e2e-XXXXXX").string();
        ASSERT_NE(mkdtemp(&templ[0]), nullptr);
        m_dir = templ;
        m_ini = m_dir + "/QIRDome.ini";
    }
    void TearDown() override
    {
        m_sim.reset();
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }

    qirsim::Controller& serve(qirsim::Options options = fastDome())
    {
        options.acknowledge = acknowledging();
        options.ackLatencyMs = kAckLatencyMs;
        m_sim.reset(new qirsim::PtyServer(options));
        std::string error;
        EXPECT_TRUE(m_sim->start(error)) << error;
        return m_sim->controller();
    }

    // domehost against the simulator, with this test's settings file.
    HostRun host(std::vector<std::string> args, bool withPort = true,
                 const std::function<bool()>& interruptWhen = {})
    {
        std::vector<std::string> full = {"--settings", m_ini, "--poll-ms", "20"};
        if (withPort && m_sim)
            full.insert(full.end(), {"--port", m_sim->devicePath()});
        full.insert(full.end(), args.begin(), args.end());
        return runHost(m_dir, full, 60, interruptWhen);
    }

    // Commands other than the status and help queries, in order.
    std::vector<std::string> actions() const
    {
        std::vector<std::string> out;
        for (const std::string& c : m_sim->controller().commands())
            if (c != "?" && c != "+" && c != "HELP" && c != "2 DP" && c != "ON" && c != "RN")
                out.push_back(c);
        return out;
    }

    // Lines ending in `mnemonic` that the controller took up while the dome
    // was turning (rotating) or while it reported rain (raining).
    std::vector<std::string> takenWhile(const std::string& mnemonic,
                                        bool qirsim::Controller::Received::*state) const
    {
        std::vector<std::string> out;
        for (const auto& r : m_sim->controller().received()) {
            const bool matches = r.line.size() >= mnemonic.size() &&
                                 r.line.compare(r.line.size() - mnemonic.size(), mnemonic.size(),
                                                mnemonic) == 0;
            if (matches && r.*state)
                out.push_back(r.line + " at " + std::to_string(r.modelSeconds) + " s");
        }
        return out;
    }

    size_t count(const std::string& command) const
    {
        const auto all = m_sim->controller().commands();
        return static_cast<size_t>(std::count(all.begin(), all.end(), command));
    }

    std::string m_dir;
    std::string m_ini;
    std::unique_ptr<qirsim::PtyServer> m_sim;
};

std::string describe(const HostRun& r)
{
    return "status " + std::to_string(r.status) + "\n--- stdout\n" + r.out + "--- stderr\n" + r.err;
}

// ---------------------------------------------------------------------------

TEST_F(E2E, InfoAsTextAndJson)
{
    serve();
    std::string port = m_sim->devicePath();
    HostRun r = host({"info"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_TRUE(contains(r.out, "X2Dome QIR Mirovanth Controller")) << r.out;
    EXPECT_TRUE(contains(r.out, "Revision 1.42 QIR Mirovanth")) << r.out;
    EXPECT_TRUE(contains(r.out, port)) << r.out;
    // The port was stored as the plug-in's port name.
    EXPECT_TRUE(contains(readFile(m_ini), "PortName=" + port));

    serve();
    port = m_sim->devicePath();
    r = host({"info", "--json"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out, "{\"name\":\"X2Dome QIR Mirovanth Controller\","
                     "\"device\":\"QIR Mirovanth Controller\","
                     "\"description\":\"QIR Mirovanth Controller\","
                     "\"model\":\"QIR Mirovanth Controller\","
                     "\"driver\":\"QIR Mirovanth Controller X2 plugin by Tobrenk\","
                     "\"driverVersion\":1.6,"
                     "\"firmware\":\"Revision 1.42 QIR Mirovanth\","
                     "\"port\":\"" + port + "\"}\n");
}

// Runs that follow each other at once, as in a script: each links right
// after the one before unlinked. `info` unlinks right after its link, whose
// last commands ("ON", "RN") get no reply read, so their answers may still
// be on the line when the next run opens it. Each run must read its own.
TEST_F(E2E, RunsOneRightAfterAnotherReadTheirOwnReplies)
{
    qirsim::Options o = fastDome();
    o.startAz = 100.25;
    serve(o);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const HostRun r = host({"--json", "info"});
        EXPECT_EQ(r.status, 0) << describe(r);
        EXPECT_TRUE(contains(r.out, "\"firmware\":\"Revision 1.42 QIR Mirovanth\"")) << r.out;
    }
    const HostRun r = host({"--json", "status"});
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out, "{\"azimuth\":100.25,\"elevation\":0.00,\"shutter\":\"closed\","
                     "\"turning\":false,\"atHome\":false,\"raining\":false}\n");
}

// The status is the first query after the link, whose last commands ("ON",
// "RN") get no reply read; the dome stands away from home (where the link
// starts the last known azimuth), so an azimuth taken from anything but the
// status reply shows.
TEST_F(E2E, StatusRightAfterTheLinkIsTheDomesOwn)
{
    struct Case {
        std::vector<std::string> args;
        std::string expected;
    };
    const Case cases[] = {
        {{"--json", "status"},
         "{\"azimuth\":100.25,\"elevation\":0.00,\"shutter\":\"closed\",\"turning\":false,"
         "\"atHome\":false,\"raining\":false}\n"},
        {{"status"},
         "azimuth    100.25\nelevation  0.00\nshutter    closed\nturning    no\nat home    no\n"
         "rain       no\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        qirsim::Options o = fastDome();
        o.startAz = 100.25;
        serve(o);
        const HostRun r = host(c.args);
        ASSERT_EQ(r.status, 0) << describe(r);
        EXPECT_EQ(r.out, c.expected);
    }
}

TEST_F(E2E, GotoEndsAtTheTarget)
{
    // A long way round, so the first completion polls meet a turning dome.
    qirsim::Options o = fastDome();
    o.startAz = 10.0;
    qirsim::Controller& box = serve(o);
    const HostRun r = host({"goto", "123.4"});
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_NEAR(box.azimuth(), 123.4, 0.05);
    EXPECT_EQ(actions(), std::vector<std::string>({"123.40 MV"}));
    EXPECT_EQ(takenWhile(" MV", &qirsim::Controller::Received::rotating), kNone);
    EXPECT_TRUE(contains(r.out, "goto complete")) << r.out;
}

// The plug-in sends two decimals: an azimuth is rounded to them first, one
// that would read 360.00 goes as north, where the dome then counts as
// arrived, and -0 goes as 0.00, never "-0.00".
TEST_F(E2E, GotoJustShortOf360GoesToNorth)
{
    for (const char* north : {"359.995", "359.996", "359.9999"}) {
        SCOPED_TRACE(north);
        qirsim::Options o = fastDome();
        o.startAz = 350.0;
        qirsim::Controller& box = serve(o);
        const HostRun r = host({"goto", north});
        EXPECT_EQ(r.status, 0) << describe(r);
        EXPECT_EQ(actions(), std::vector<std::string>({"0.00 MV"}));
        EXPECT_LT(std::min(box.azimuth(), 360.0 - box.azimuth()), 0.05) << box.azimuth();
    }
    const struct {
        std::vector<std::string> args;
        const char* wire;
    } cases[] = {
        {{"sync", "--", "-0"}, "0.00 RE"},
        {{"sync", "--", "-0.004"}, "0.00 RE"},
        {{"sync", "123.456"}, "123.46 RE"},
        {{"goto", "--", "-0"}, "0.00 MV"},
        {{"settings", "homePosition=123.7"}, "124 HZ"},
        {{"settings", "homePosition=359.6"}, "0 HZ"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wire);
        serve(fastDome());
        const HostRun r = host(c.args);
        EXPECT_EQ(r.status, 0) << describe(r);
        const std::vector<std::string> a = actions();
        EXPECT_EQ(std::count(a.begin(), a.end(), c.wire), 1) << describe(r);
        for (const std::string& sent : a)
            EXPECT_EQ(sent.find('-'), std::string::npos) << sent;
    }
}

// The link reads the firmware from the help text once; info and the log
// show what it read, also when the text has no revision line (old
// firmware), where the plug-in's own firmware query would ask again.
TEST_F(E2E, EachLinkAsksTheFirmwareOnce)
{
    for (const std::string revision : {"Revision 1.42 QIR Mirovanth", ""}) {
        SCOPED_TRACE(revision);
        qirsim::Options o = fastDome();
        o.revision = revision;
        serve(o);
        const HostRun r = host({"--log", "info"});
        ASSERT_EQ(r.status, 0) << describe(r);
        EXPECT_EQ(count("HELP"), 1u);
        EXPECT_TRUE(contains(r.out, "firmware        " + revision + "\n")) << r.out;
        EXPECT_TRUE(contains(r.err, "linked to the controller on " + m_sim->devicePath() +
                                        (revision.empty() ? "\n" : ", firmware " + revision)))
            << r.err;
    }
}

// Tests of domehost's own built-in simulator, which always acknowledges:
// they run in the first pass of the group only.
class BuiltInSimulator : public E2E {};

TEST_F(BuiltInSimulator, GotoEndsAtTheTarget)
{
    const HostRun r = runHost(m_dir, {"--settings", m_ini, "--simulate", "--sim-time-scale", "10",
                                  "--poll-ms", "20", "goto", "123.4"});
    ASSERT_EQ(r.status, 0) << describe(r);
    const std::vector<std::string> out = lines(r.out);
    ASSERT_GE(out.size(), 2u);
    EXPECT_TRUE(contains(out[out.size() - 2], "azimuth  123.40")) << r.out;
    // The simulator's device is not left behind as the stored port.
    EXPECT_FALSE(contains(readFile(m_ini), "PortName")) << readFile(m_ini);
}

TEST_F(E2E, EveryDomeCommandReachesTheController)
{
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> sent;
        std::string settings;    // stored before the run
        bool mainOpen;
        std::string mainAfter, dropoutAfter;
    };
    const Case cases[] = {
        {{"sync", "45.5"}, {"45.50 RE"}, "", false, "SHUT", "SHUT"},
        {{"home"}, {"HM"}, "", false, "SHUT", "SHUT"},
        {{"park"}, {"HM"}, "", false, "SHUT", "SHUT"},
        {{"park"}, {"CL", "HM"}, "[QIRDome]\nCloseOnPark=1\n", true, "SHUT", "SHUT"},
        {{"unpark"}, {}, "", false, "SHUT", "SHUT"},
        {{"unpark"}, {"OP"}, "[QIRDome]\nOpenOnUnpark=1\n", false, "OPEN", "SHUT"},
        {{"open"}, {"OP"}, "", false, "OPEN", "SHUT"},
        {{"open"}, {"OP", "DN"}, "[QIRDome]\nDropout=0\n", false, "OPEN", "OPEN"},
        {{"close"}, {"CL"}, "", true, "SHUT", "SHUT"},
        {{"abort"}, {"ST"}, "", false, "SHUT", "SHUT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + (c.settings.empty() ? "" : " with " + c.settings));
        qirsim::Options o = fastDome();
        o.mainOpen = c.mainOpen;
        o.startAz = 100.0;
        qirsim::Controller& box = serve(o);
        fs::remove(m_ini);
        if (!c.settings.empty())
            writeFile(m_ini, c.settings);
        const HostRun r = host(c.args);
        ASSERT_EQ(r.status, 0) << describe(r);
        EXPECT_EQ(actions(), c.sent);
        EXPECT_EQ(box.mainPanel(), c.mainAfter);
        EXPECT_EQ(box.dropoutPanel(), c.dropoutAfter);
        if (c.args[0] == "sync") {
            EXPECT_NEAR(box.azimuth(), 45.5, 0.01);
        }
        if (c.args[0] == "home" || c.args[0] == "park") {
            EXPECT_NEAR(box.azimuth(), 180.0, 1.0);
        }
    }
}

TEST_F(E2E, CloseWithTheDropoutClosesItFirst)
{
    qirsim::Options o = fastDome();
    o.mainOpen = o.dropoutOpen = true;
    qirsim::Controller& box = serve(o);
    writeFile(m_ini, "[QIRDome]\nDropout=0\n");
    const HostRun r = host({"close"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(actions(), std::vector<std::string>({"UP", "CL"}));
    EXPECT_EQ(box.mainPanel(), "SHUT");
    EXPECT_EQ(box.dropoutPanel(), "SHUT");
}

TEST_F(E2E, CalibrateRunsThroughTheDialogAndShowsTheNewCount)
{
    qirsim::Options o = fastDome();
    o.timeScale = 30.0;
    qirsim::Controller& box = serve(o);
    const HostRun r = host({"calibrate"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_TRUE(contains(r.out, "calibration complete: ticksPerRev=5012")) << r.out;
    EXPECT_EQ(actions(), std::vector<std::string>({"LR", "HM"}));
    EXPECT_EQ(box.options().ticksPerRev, 5012);
    EXPECT_FALSE(box.calibrating());
    // Leaving the dialog without OK stores nothing.
    EXPECT_FALSE(contains(readFile(m_ini), "AutoShutdown"));
}

TEST_F(E2E, SettingsShowEveryFieldInTheDialogsOrder)
{
    serve();
    const HostRun r = host({"settings"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(lines(r.out), std::vector<std::string>({
                                "homePosition=180.00", "azimuthCoast=2.00", "ticksPerRev=5000",
                                "disableDropout=1", "closeOnPark=0", "openOnUnpark=0",
                                "autoShutdown=1", "rainShutdown=1", "nbRainSensors=1",
                                "watchdogInterval=60"}));
    // Shown, not confirmed: nothing sent, nothing stored.
    EXPECT_TRUE(actions().empty());
    EXPECT_FALSE(contains(readFile(m_ini), "AutoShutdown"));
}

TEST_F(E2E, SettingsRoundTripReachesTheControllerAndTheFile)
{
    qirsim::Controller& box = serve();
    writeFile(m_ini, "; kept as it is\n[Observatory]\nname=Hill top\n");
    HostRun r = host({"settings", "homePosition=190", "closeOnPark=1", "disableDropout=0",
                  "nbRainSensors=2", "autoShutdown=0", "rainShutdown=0", "watchdogInterval=120"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(box.options().homeAz, 190.0);
    EXPECT_EQ(box.options().rainSensors, 2);
    EXPECT_EQ(box.options().watchdogResetTime, 120);
    EXPECT_FALSE(box.options().rainSnowEnabled);
    // The seven controller values, then the options as the plug-in keeps them.
    EXPECT_EQ(actions(), std::vector<std::string>({"190 HZ", "5000 LM", "2 CS", "120 WT", "OF",
                                                   "RF", "2 RS"}));

    const std::string ini = readFile(m_ini);
    EXPECT_TRUE(contains(ini, "; kept as it is\n[Observatory]\nname=Hill top\n")) << ini;
    for (const char* key : {"AutoShutdown=0", "RainShutdown=0", "Dropout=0", "CloseOnPark=1",
                            "OpenOnUnpark=0"})
        EXPECT_TRUE(contains(ini, std::string("\n") + key + "\n")) << key << "\n" << ini;

    r = host({"settings"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(lines(r.out), std::vector<std::string>({
                                "homePosition=190.00", "azimuthCoast=2.00", "ticksPerRev=5000",
                                "disableDropout=0", "closeOnPark=1", "openOnUnpark=0",
                                "autoShutdown=0", "rainShutdown=0", "nbRainSensors=2",
                                "watchdogInterval=120"}));
}

TEST_F(E2E, SilentControllerFailsTheLinkAfterFiveHelps)
{
    qirsim::Options o = fastDome();
    o.silent = true;
    serve(o);
    const HostRun r = host({"info"});
    EXPECT_EQ(r.status, 2) << describe(r);
    // No byte came back: that, in words, rather than the plug-in's code.
    EXPECT_TRUE(contains(r.err, "nothing answered on ")) << r.err;
    EXPECT_TRUE(contains(r.err, "(is it the controller, at 19200 baud?)")) << r.err;
    EXPECT_EQ(count("HELP"), 5u);
    EXPECT_TRUE(r.out.empty()) << r.out;
}

// The rain check is the first exchange after the link's last commands, which
// get no reply read ("RN" among them): "OP" must never reach a controller
// that reports rain, whatever comes of the acknowledgements.
TEST_F(E2E, RainRefusesToOpen)
{
    struct Case {
        std::vector<std::string> args;
        std::string settings;
        int status;   // -1: not checked
    };
    const Case cases[] = {
        {{"open"}, "", 3},
        {{"open"}, "[QIRDome]\nDropout=0\n", 3},
        {{"--timeout", "3", "unpark"}, "[QIRDome]\nOpenOnUnpark=1\n", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back() + " " + c.settings);
        qirsim::Options o = fastDome();
        o.rain = true;
        qirsim::Controller& box = serve(o);
        fs::remove(m_ini);
        if (!c.settings.empty())
            writeFile(m_ini, c.settings);
        const HostRun r = host(c.args);
        if (c.status >= 0) {
            // Refused at the request, naming the rain, before the plug-in
            // (which would refuse it as well, with 206) is asked.
            EXPECT_EQ(r.status, c.status) << describe(r);
            EXPECT_TRUE(contains(r.err, "open refused: the controller reports rain")) << r.err;
        }
        EXPECT_EQ(takenWhile("OP", &qirsim::Controller::Received::raining), kNone);
        EXPECT_EQ(count("OP"), 0u);
        EXPECT_EQ(box.mainPanel(), "SHUT");
    }
}

TEST_F(E2E, SlewThatMissesGetsOneCorrectiveMove)
{
    // The coast is 2 degrees; each move stops past its target.
    struct Case {
        double overshoot;
        int status;
        double endsAt;
    };
    // 2.5 past: the first move (downwards) stops at 97.5, outside the coast;
    // the corrective move (upwards) stops at 102.5, which the floors accept.
    // 5 past: the corrective move misses as well and the slew fails.
    for (const Case& c : {Case{2.5, 0, 102.5}, Case{5.0, 3, 105.0}}) {
        SCOPED_TRACE(c.overshoot);
        qirsim::Options o = fastDome();
        o.overshootDeg = c.overshoot;
        qirsim::Controller& box = serve(o);
        const HostRun r = host({"goto", "100"});
        EXPECT_EQ(r.status, c.status) << describe(r);
        EXPECT_EQ(actions(), std::vector<std::string>({"100.00 MV", "100.00 MV"}));
        // The corrective move goes out once the dome has stopped.
        EXPECT_EQ(takenWhile(" MV", &qirsim::Controller::Received::rotating), kNone);
        EXPECT_NEAR(box.azimuth(), c.endsAt, 0.05);
        if (c.status) {
            EXPECT_TRUE(contains(r.err, "206")) << r.err;
        }
    }
}

TEST_F(E2E, BadInputIsRefusedBeforeAnythingIsSent)
{
    const std::string longPort = "/dev/" + std::string(996, 'x');
    const std::vector<std::vector<std::string>> cases = {
        {"goto", "abc"},
        {"goto", "nan"},
        {"goto", "1e7"},
        {"goto", "-10"},
        {"goto", "-0.01"},
        {"goto", "360"},
        {"sync", "360"},
        {"goto", "12.5x"},
        {"goto", "0x10"},
        {"goto", "90abc"},
        {"goto", " 12"},
        {"sync", "1e999"},
        {"settings", "homePosition=0x10"},
        {"settings", "ticksPerRev= 12"},
        {"goto"},
        {"goto", "10", "20"},
        {"sync", "north"},
        {"settings", "bogus=1"},
        {"settings", "homePosition=abc"},
        {"settings", "homePosition=400"},
        {"settings", "ticksPerRev=12.5"},
        {"settings", "closeOnPark=2"},
        {"settings", "pushButton=1"},
        {"settings", "closeOnPark"},
        {"frobnicate"},
        {"--bogus", "info"},
        {"--poll-ms", "0", "info"},
        {"--timeout", "-1", "home"},
        {"info", "extra"},
        {},
    };
    qirsim::Controller& box = serve();
    writeFile(m_ini, "[QIRDome]\nCloseOnPark=1\n");
    for (const auto& args : cases) {
        std::string shown;
        for (const auto& a : args)
            shown += a + " ";
        SCOPED_TRACE(shown);
        const HostRun r = host(args);
        EXPECT_EQ(r.status, 1) << describe(r);
        EXPECT_TRUE(contains(r.err, "domehost: ")) << r.err;
    }
    // An over-long port name, in place of the simulator's.
    const HostRun r = host({"--port", longPort, "info"}, false);
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_TRUE(contains(r.err, "too long")) << r.err;

    EXPECT_TRUE(box.commands().empty());
    EXPECT_EQ(readFile(m_ini), "[QIRDome]\nCloseOnPark=1\n");
}

TEST_F(E2E, SettingsFileThatIsNotIniIsRefusedAndKept)
{
    qirsim::Controller& box = serve();
    const std::string broken = "[QIRDome]\nPortName=/dev/ttyUSB0\nthis is not a setting\n";
    writeFile(m_ini, broken);
    const HostRun r = host({"settings", "closeOnPark=1"});
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_TRUE(contains(r.err, "not a valid INI file")) << r.err;
    EXPECT_TRUE(contains(r.err, "line 3")) << r.err;
    EXPECT_EQ(readFile(m_ini), broken);
    EXPECT_TRUE(box.commands().empty());
}

TEST_F(E2E, WaitThatTimesOutStopsTheDome)
{
    qirsim::Options o;
    o.rotationDegPerSec = 1.0;
    qirsim::Controller& box = serve(o);
    const HostRun r = host({"--timeout", "0.3", "goto", "90"});
    EXPECT_EQ(r.status, 4) << describe(r);
    EXPECT_EQ(actions(), std::vector<std::string>({"90.00 MV", "ST"}));
    EXPECT_FALSE(box.rotating());
}

TEST_F(BuiltInSimulator, DemoDrivesAWholeNight)
{
    const HostRun r = runHost(m_dir, {"--sim-time-scale", "20", "--poll-ms", "20", "demo"});
    ASSERT_EQ(r.status, 0) << describe(r);
    for (const char* step : {"Link", "Open the shutter", "Slew to azimuth 95.50",
                             "Slew to azimuth 270.25", "Sync", "Close the shutter",
                             "safety: unsafe (the controller reports rain or snow)",
                             "refused; the shutter stays shut", "safety: safe (dry)", "Park",
                             "Unpark", "Unlink", "The whole night completed"})
        EXPECT_TRUE(contains(r.out, step)) << step << "\n" << r.out;
    EXPECT_TRUE(contains(r.err, "open refused: the controller reports rain")) << r.err;
    EXPECT_TRUE(contains(r.out, "main shutter OPEN, dropout OPEN")) << r.out;
    EXPECT_TRUE(contains(r.out, "main shutter SHUT, dropout SHUT")) << r.out;
}

// The demo runs with the options of the settings file it is given and says
// what they mean; the dome's dropout is driven only when the file hands it
// to the plug-in (Dropout=0). The file keeps its options.
TEST_F(BuiltInSimulator, DemoHonoursTheStoredShutterOptions)
{
    struct Case {
        const char* file;
        bool dropout;
    } cases[] = {
        {"[QIRDome]\nAutoShutdown=1\n", false},   // no "Dropout": the plug-in's default
        {"[QIRDome]\nDropout=1\nCloseOnPark=1\n", false},
        {"[QIRDome]\nDropout=0\nOpenOnUnpark=1\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        writeFile(m_ini, c.file);
        const HostRun r = runHost(m_dir, {"--settings", m_ini, "--sim-time-scale", "20",
                                          "--poll-ms", "20", "demo"});
        ASSERT_EQ(r.status, 0) << describe(r);
        EXPECT_TRUE(contains(r.out, "The whole night completed")) << r.out;
        EXPECT_TRUE(contains(r.out, c.dropout ? "dropout handled (Dropout=0)"
                                              : "dropout not handled"))
            << r.out;
        EXPECT_TRUE(contains(r.out, c.dropout ? "main shutter OPEN, dropout OPEN"
                                              : "main shutter OPEN, dropout SHUT"))
            << r.out;
        EXPECT_TRUE(contains(r.out, "main shutter SHUT, dropout SHUT")) << r.out;
        EXPECT_EQ(readFile(m_ini).find("Dropout=") == std::string::npos,
                  std::string(c.file).find("Dropout=") == std::string::npos);
        EXPECT_FALSE(contains(readFile(m_ini), "PortName")) << readFile(m_ini);
    }
}

TEST_F(BuiltInSimulator, SimulateServesUntilInterrupted)
{
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {E2E_DOMEHOST, "simulate"};
    std::vector<char*> argv = argvOf(args);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);

    std::string first;
    char c = 0;
    while (read(out[0], &c, 1) == 1 && c != '\n')
        first += c;
    close(out[0]);
    EXPECT_EQ(first.compare(0, 5, "/dev/"), 0) << first;

    const HostRun r = runHost(m_dir, {"--settings", m_ini, "--port", first, "info"});
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_TRUE(contains(r.out, "Revision 1.42")) << r.out;

    kill(pid, SIGINT);
    int wstatus = 0;
    ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
    EXPECT_TRUE(WIFEXITED(wstatus));
    EXPECT_EQ(WEXITSTATUS(wstatus), 0);
}

}  // namespace

namespace {

// The serial trace shows exactly what went over the line: every command the
// controller took up, in order, and the replies; without the option, none.
TEST_F(E2E, TheSerialTraceShowsEveryCommandTheControllerTookUp)
{
    for (bool traced : {true, false}) {
        SCOPED_TRACE(traced);
        serve();
        std::vector<std::string> args = {"goto", "190"};
        if (traced)
            args.insert(args.begin(), "--trace-serial");
        const HostRun r = host(args);
        ASSERT_EQ(r.status, 0) << describe(r);

        std::vector<std::string> written;
        bool replies = false;
        std::istringstream lines(r.err);
        for (std::string line; std::getline(lines, line);) {
            // "2026-12-25T21:04:05.123Z domehost debug: serial > "?\r\n""
            const size_t at = line.find(" debug: serial ");
            if (at == std::string::npos)
                continue;
            EXPECT_EQ(line.find("domehost debug: serial"), 25u) << line;
            EXPECT_EQ(line[19], '.') << line;   // milliseconds
            const std::string rest = line.substr(at + 15);
            if (rest.compare(0, 3, "< \"") == 0)
                replies = true;
            if (rest.compare(0, 3, "> \"") != 0)
                continue;
            std::string bytes = rest.substr(3, rest.rfind('"') - 3);
            ASSERT_GE(bytes.size(), 4u) << line;
            EXPECT_EQ(bytes.substr(bytes.size() - 4), "\\r\\n") << line;
            written.push_back(bytes.substr(0, bytes.size() - 4));
        }
        if (traced) {
            EXPECT_EQ(written, m_sim->controller().commands());
            EXPECT_TRUE(replies) << r.err;
            EXPECT_TRUE(contains(r.err, "Posn ")) << r.err;
        } else {
            EXPECT_TRUE(written.empty()) << r.err;
            EXPECT_FALSE(contains(r.err, "serial")) << r.err;
        }
    }
}

}  // namespace

namespace {

// Ctrl-C stops a turn and an open at once, but drives a close on its way to
// its end: with the dropout the main shutter's stage is domehost's to start.
TEST_F(E2E, CtrlCStopsATurnButFinishesAClose)
{
    struct Case {
        const char* name;
        std::vector<std::string> command;
        bool mainOpen;
        std::function<bool(qirsim::Controller&)> midway;
        std::vector<std::string> actions;
        const char* said;
    };
    const Case cases[] = {
        {"goto", {"goto", "300"}, false,
         [](qirsim::Controller& c) { return c.rotating(); }, {"300.00 MV", "ST"},
         "goto interrupted; the dome was told to stop"},
        {"open", {"open"}, false,
         [](qirsim::Controller& c) { return c.mainPanel() == "OPENING"; }, {"OP", "ST"},
         "open interrupted; the dome was told to stop"},
        {"two-stage close", {"close"}, true,
         [](qirsim::Controller& c) { return c.dropoutPanel() == "CLOSING"; }, {"UP", "CL"},
         "close interrupted; the shutter closed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qirsim::Options o = fastDome();
        o.timeScale = 2.0;
        o.mainOpen = o.dropoutOpen = c.mainOpen;
        qirsim::Controller& box = serve(o);
        writeFile(m_ini, "[QIRDome]\nDropout=0\n");   // the plug-in drives the dropout
        const HostRun r = host(c.command, true, [&] { return c.midway(box); });
        EXPECT_EQ(r.status, 130) << describe(r);
        EXPECT_TRUE(contains(r.err, c.said)) << r.err;
        EXPECT_EQ(actions(), c.actions);
        EXPECT_FALSE(box.rotating());
        if (c.mainOpen) {
            EXPECT_EQ(box.mainPanel(), "SHUT");
            EXPECT_EQ(box.dropoutPanel(), "SHUT");
        }
    }
}

// With --log, domehost logs what the servers log: the link, each operation
// and how it ended, with the reason when it failed; without it, none of it.
TEST_F(E2E, TheLogTellsEachStepAndHowItEnded)
{
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::function<void(qirsim::Options&)> dome;
        std::function<bool(qirsim::Controller&)> midway;   // true: Ctrl-C
        std::vector<std::string> logged;
    };
    const Case cases[] = {
        {"goto", {"goto", "190"}, {}, {},
         {" info: linked to the controller on PORT, firmware ", " info: goto 190.00 started",
          " info: goto 190.00 done", " info: unlinked"}},
        {"timed out", {"--timeout", "0.3", "goto", "90"},
         [](qirsim::Options& o) { o.rotationDegPerSec = 1.0; }, {},
         {" error: goto 90.00 timed out: not complete within 0.3 s; the dome was told to stop"}},
        {"rain", {"open"}, [](qirsim::Options& o) { o.rain = true; }, {},
         {" warning: open refused: the controller reports rain or snow; nothing was sent"}},
        {"silent link", {"status"}, [](qirsim::Options& o) { o.silent = true; }, {},
         {" error: cannot link to the controller: nothing answered on PORT (is it the "
          "controller, at 19200 baud?)"}},
        {"lost", {"goto", "300"}, [](qirsim::Options& o) { o.timeScale = 0.5; },
         [](qirsim::Controller& c) {
             if (c.rotating())
                 c.setFault(qirsim::Controller::Fault::Silent, true);
             return false;
         },
         {" error: the link is lost: ", " error: goto 300.00 failed: "}},
        {"let go", {"goto", "300"}, [](qirsim::Options& o) { o.timeScale = 2.0; },
         [](qirsim::Controller& c) { return c.rotating(); },
         {" warning: goto 300.00 ended: the program is stopping; the dome was told to stop"}},
    };
    for (bool logging : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (logging ? " logged" : ""));
            qirsim::Options o = fastDome();
            if (c.dome)
                c.dome(o);
            qirsim::Controller& box = serve(o);
            std::vector<std::string> args = c.args;
            if (logging)
                args.insert(args.begin(), "--log");
            const HostRun r = host(args, true, [&] { return c.midway && c.midway(box); });
            for (std::string want : c.logged) {
                for (size_t port = want.find("PORT"); port != std::string::npos;
                     port = want.find("PORT", port))
                    want.replace(port, 4, m_sim->devicePath());
                EXPECT_EQ(contains(r.err, "domehost" + want), logging) << want << "\n" << r.err;
            }
            if (!logging) {
                EXPECT_FALSE(contains(r.err, " info: ")) << r.err;
                EXPECT_FALSE(contains(r.err, " error: ")) << r.err;
            }
        }
    }
}

// A settings store that domehost may not write: it says which file and
// why, and still links and works; a change holds for its run only and the
// file stays as it was. The file is this user's in a folder it may not
// write; a test run as root runs domehost as nobody on root's file.
TEST_F(BuiltInSimulator, AStoreThatCannotBeWrittenIsUsedReadOnly)
{
    const std::string locked = m_dir + "/locked";
    fs::create_directories(locked);
    writeFile(locked + "/QIRDome.ini", "[QIRDome]\nRainShutdown=0\nAutoShutdown=0\n");
    std::vector<std::string> asOther;   // the command that runs domehost
    std::string program = E2E_DOMEHOST;
    if (::geteuid() == 0) {
        if (::access("/usr/bin/setpriv", X_OK) != 0)
            GTEST_SKIP() << "run as root, and no setpriv to run domehost as another user";
        fs::permissions(m_dir, fs::perms::others_read | fs::perms::others_exec,
                        fs::perm_options::add);
        asOther = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        // The build folder may lie where nobody may look (a clone in a
        // private temporary folder): that user runs a copy of domehost with
        // the plug-in and its dialog file beside it.
        const fs::path build = fs::path(E2E_DOMEHOST).parent_path().parent_path().parent_path();
        const std::string bin = m_dir + "/bin";
        fs::create_directories(bin);
        fs::copy_file(E2E_DOMEHOST, bin + "/domehost");
        for (const char* name : {"libQIRDome.so", "QIRDome.ui"})
            fs::copy_file(build / "src" / name, bin + "/" + name);
        fs::permissions(bin, fs::perms::others_read | fs::perms::others_exec,
                        fs::perm_options::add);
        program = bin + "/domehost";
    } else {
        fs::permissions(locked, fs::perms::owner_write, fs::perm_options::remove);
    }
    {
        const struct {
            std::string path;
            const char* why;
            std::vector<std::string> before;
        } c = {locked + "/QIRDome.ini", "Permission denied", asOther};
        const std::string before = readFile(c.path);
        HostRun r = runHost(m_dir, {"--settings", c.path, "--simulate", "--sim-time-scale", "10",
                                    "status"}, 60, {}, c.before, program);
        ASSERT_EQ(r.status, 0) << describe(r);
        EXPECT_TRUE(contains(r.out, "azimuth")) << r.out;
        EXPECT_TRUE(contains(r.err, "settings file " + c.path + " cannot be written")) << r.err;
        EXPECT_TRUE(contains(r.err, c.why)) << r.err;
        EXPECT_TRUE(contains(r.err, "it is used read-only")) << r.err;

        r = runHost(m_dir, {"--settings", c.path, "--simulate", "--sim-time-scale", "10", "--log",
                            "settings", "closeOnPark=1"}, 60, {}, c.before, program);
        ASSERT_EQ(r.status, 0) << describe(r);
        EXPECT_TRUE(contains(r.err, "[QIRDome] CloseOnPark=1 holds for this run only")) << r.err;
        EXPECT_EQ(readFile(c.path), before);
    }
    fs::permissions(locked, fs::perms::owner_all, fs::perm_options::add);
}

// Without --settings, every host here shares one store: the system-wide
// one where its folder exists, else one per user; a host's own file of
// earlier versions is taken over once. A link that changes the
// controller's rain shutdown says so, with both values, also without --log.
TEST_F(E2E, OneStoreForAllHostsAndTheLinkSaysWhatItChanged)
{
    qirsim::Controller& controller = serve();
    const std::string home = m_dir + "/home";
    fs::create_directories(home + "/.config/domehost");
    writeFile(home + "/.config/domehost/QIRDome.ini", "[QIRDome]\nRainShutdown=0\nAutoShutdown=0\n");
    const std::string system = m_dir + "/system";
    struct Env {
        const char* name;
        std::string value;
    } env[] = {{"HOME", home}, {"QIRDOME_SYSTEM_DIR", system}, {"XDG_CONFIG_HOME", ""},
               {"QIRDOME_SETTINGS", ""}};
    std::vector<std::pair<std::string, const char*>> saved;
    for (const Env& e : env) {
        const char* old = std::getenv(e.name);
        saved.emplace_back(e.name, old ? strdup(old) : nullptr);
        if (e.value.empty())
            ::unsetenv(e.name);
        else
            ::setenv(e.name, e.value.c_str(), 1);
    }
    auto run = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"--port", m_sim->devicePath(), "--poll-ms", "20"});
        return runHost(m_dir, args);
    };

    // No system folder: the per-user store, starting from domehost's own
    // earlier file. The controller's rain shutdown is on: the link turns it
    // off, as stored, and says so.
    const std::string perUser = home + "/.config/qirdome/QIRDome.ini";
    HostRun r = run({"status"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_NE(readFile(perUser).find("RainShutdown=0"), std::string::npos) << readFile(perUser);
    EXPECT_TRUE(contains(r.err, "the link set the controller's rain shutdown to off (it was on), "
                                "from " + perUser))
        << r.err;
    EXPECT_FALSE(controller.options().rainSnowEnabled);

    // With the system folder, the system-wide store (it starts from the
    // same earlier file); set there, the next link sends it; a link that
    // changes nothing says nothing.
    fs::create_directories(system);
    r = run({"settings", "rainShutdown=1", "autoShutdown=1"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_NE(readFile(system + "/QIRDome.ini").find("RainShutdown=1"), std::string::npos);
    controller.handle("RF");
    controller.clearCommands();
    r = run({"--log", "status"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(count("RN"), 1u);
    EXPECT_EQ(count("RF"), 0u);
    EXPECT_TRUE(contains(r.err, "warning: the link set the controller's rain shutdown to on (it "
                                "was off), from " + system + "/QIRDome.ini"))
        << r.err;
    r = run({"--log", "status"});
    EXPECT_FALSE(contains(r.err, "rain shutdown")) << r.err;
    // The per-user store was not touched meanwhile.
    EXPECT_EQ(readFile(perUser).find("RainShutdown=1"), std::string::npos);

    for (const auto& e : saved) {
        if (e.second)
            ::setenv(e.first.c_str(), e.second, 1);
        else
            ::unsetenv(e.first.c_str());
        std::free(const_cast<char*>(e.second));
    }
}

}  // namespace
