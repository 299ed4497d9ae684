// The guards in domehost's watch, end to end: the real domehost program
// loads the plug-in and talks to the simulated controller over a
// pseudo-terminal; the dawn guard meets a real crossing of the Sun (a site
// where it rises through the altitude seconds from now), the power guard a
// real upsd with NUT's dummy-ups driver. The simulator's command log shows
// what reached the controller.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "guards.h"
#include "nut_fixture.h"
#include "qirsim.h"
#include "sun.h"
#include "sun_crossing.h"

namespace {

namespace fs = std::filesystem;

// Runs the domehost program as a child process and judges it by two records: the text it prints
// and the commands that reached the simulated controller. Each test starts the simulator first,
// since the host needs its device path, then launches the host and polls until the expected text,
// dome state or exit appears. The fixture keeps one host process at a time, and its process id is
// cleared once the host has been waited for. Settings, output and sanitizer reports share a
// scratch folder that is removed last.
bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// The condition is tested before the clock, so it gets at least one try, and one that comes true
// during the last pause still counts. The steady clock keeps wall-clock changes from altering the
// limit.
template <class F>
bool waitUntil(F ready, double seconds)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!ready()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

using suncrossing::siteWithCrossingIn;

class GuardsE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_dir = childprocess::scratchFolder("domehost-guards");
        ASSERT_FALSE(m_dir.empty());
        m_ini = m_dir + "/QIRDome.ini";
    }
    // The order matters: the host goes first, while its serial device still exists, and the folder
    // last, because the host's output goes there. The error_code overload keeps a failed removal
    // from throwing.
    void TearDown() override
    {
        stopHost();
        m_sim.reset();
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }

    // The returned reference belongs to m_sim and is valid until that is reset. EXPECT is used
    // because ASSERT cannot appear in a function that returns a value.
    qirsim::Controller& serveOpenDome()
    {
        qirsim::Options o;
        o.timeScale = 10.0;
        o.mainOpen = true;
        o.startAz = 90.0;
        m_sim.reset(new qirsim::PtyServer(o));
        std::string error;
        EXPECT_TRUE(m_sim->start(error)) << error;
        return m_sim->controller();
    }

    // Needs serveOpenDome() first, for the device path. The test's own arguments follow the common
    // ones, and HOME points into the scratch folder so that the user's own is not used.
    void startHost(std::vector<std::string> args)
    {
        std::vector<std::string> full = {E2E_DOMEHOST, "--settings", m_ini,  "--poll-ms", "100",
                                         "--log",      "--port",     m_sim->devicePath()};
        full.insert(full.end(), args.begin(), args.end());
        std::vector<std::string> env = {"HOME=" + m_dir, "PATH=/usr/bin:/bin"};
        for (const std::string& e : childprocess::sanitizerEnvironment(m_dir + "/sanitizer"))
            env.push_back(e);
        m_pid = childprocess::spawn(full, env, m_dir + "/output.txt");
        ASSERT_GT(m_pid, 0);
    }

    // Ctrl-C, and the exit status (-1: it had to be killed).
    int stopHost()
    {
        // kill() with 0 or -1 would signal a whole process group or every process it may reach, so
        // this check must come first.
        if (m_pid <= 0)
            return -1;
        ::kill(m_pid, SIGINT);
        int status = 0;
        const bool exited = childprocess::waitExit(m_pid, 20, status);
        // Once waited for, the id may be reused by the system; clearing it makes the second call,
        // from TearDown, do nothing.
        m_pid = -1;
        return exited && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string output() const { return childprocess::readFile(m_dir + "/output.txt"); }

    // Commands other than the status and help queries, in order.
    std::vector<std::string> actions() const
    {
        std::vector<std::string> out;
        // For example "?", "CL", "+", "HM" comes back as "CL", "HM".
        for (const std::string& c : m_sim->controller().commands())
            if (c != "?" && c != "+" && c != "HELP" && c != "2 DP" && c != "ON" && c != "RN")
                out.push_back(c);
        return out;
    }

    // Needs the simulator's state and the host's own report together: the dome can stand at home
    // before the host has noticed, and stopping it then would cut off its last lines.
    bool closedAndParked(qirsim::Controller& box) const
    {
        return box.mainPanel() == "SHUT" && box.atHome() && !box.rotating() &&
               contains(output(), "park done");
    }

    std::string m_dir, m_ini;
    std::unique_ptr<qirsim::PtyServer> m_sim;
    pid_t m_pid = -1;
};

TEST_F(GuardsE2E, DawnClosesTheShutterThenParksAtTheCrossing)
{
    qirsim::Controller& box = serveOpenDome();
    double at = 0;
    const qirhost::Site site = siteWithCrossingIn(-3, 10, at);
    ASSERT_NEAR(at, qirhost::unixSeconds() + 10, 3);
    startHost({"watch", "--guard-dawn", "--site", qirhost::siteText(site), "--dawn-altitude", "-3"});
    ASSERT_TRUE(waitUntil([&] { return closedAndParked(box); }, 60)) << output();
    EXPECT_GE(qirhost::unixSeconds(), at - 1) << "acted before the crossing";
    EXPECT_EQ(stopHost(), 0) << output();
    // Comparing the whole list checks the order, shutter before park, and also fails on a repeated
    // or extra command.
    EXPECT_EQ(actions(), (std::vector<std::string>{"CL", "HM"}));
    const std::string out = output();
    // domehost's own computation may fall a second away, over a minute's edge.
    const std::string shown = "guard dawn: next crossing of -3.0 deg at ";
    EXPECT_TRUE(contains(out, shown + qirhost::utcMinuteText(at - 1)) ||
                contains(out, shown + qirhost::utcMinuteText(at + 1)))
        << out;
    EXPECT_TRUE(contains(out, "warning: guard: the Sun rose through -3.0 deg with the shutter "
                              "open: closing the shutter, then parking"))
        << out;
    EXPECT_TRUE(contains(out, "close started (asked by the dawn guard)")) << out;
    EXPECT_TRUE(contains(out, "park started (asked by the dawn guard)")) << out;
    EXPECT_TRUE(contains(out, "guard: the shutter is closed and the dome parked")) << out;
    EXPECT_TRUE(childprocess::sanitizerReports(m_dir).empty());
}

TEST_F(GuardsE2E, SwitchedOffTheCrossingPassesAndNothingMoves)
{
    serveOpenDome();
    double at = 0;
    const qirhost::Site site = siteWithCrossingIn(-3, 4, at);
    // Same altitude and a real crossing as in the dawn test, but without --guard-dawn.
    startHost({"watch", "--site", qirhost::siteText(site), "--dawn-altitude", "-3"});
    // Shows that the host has seen the open shutter; without this, a host that never got going
    // could pass.
    ASSERT_TRUE(waitUntil([&] { return contains(output(), "shutter open"); }, 30)) << output();
    // The crossing, and a few of domehost's polls after it.
    ASSERT_TRUE(waitUntil([&] { return qirhost::unixSeconds() > at + 2; }, 30));
    // Queries count here, so more than five further commands prove the host was still polling
    // after the crossing.
    const size_t before = m_sim->controller().commands().size();
    ASSERT_TRUE(waitUntil([&] { return m_sim->controller().commands().size() > before + 5; }, 30));
    EXPECT_EQ(stopHost(), 0) << output();
    EXPECT_EQ(actions(), std::vector<std::string>()) << output();
    EXPECT_FALSE(contains(output(), "guard")) << output();
}

TEST_F(GuardsE2E, OnBatteryClosesTheShutterThenParks)
{
    if (!nutfixture::Upsd::available()) {
        // Where NUT is required, a missing install must fail, since a skip could go unnoticed.
        if (nutfixture::required())
            FAIL() << "QIRDOME_REQUIRE_NUT=1 but NUT's upsd and dummy-ups are not installed";
        GTEST_SKIP() << "NUT's upsd and dummy-ups are not installed (nut-server)";
    }
    nutfixture::Upsd upsd;
    std::string why;
    ASSERT_TRUE(upsd.start("OL", why)) << why;
    qirsim::Controller& box = serveOpenDome();
    startHost({"watch", "--guard-power", upsd.name(), "--on-battery", "1"});
    // The host must have seen the UPS on line before the status changes; otherwise the check that
    // nothing moves would prove nothing.
    ASSERT_TRUE(waitUntil([&] { return contains(output(), upsd.name() + " online (OL)"); }, 30))
        << output() << upsd.logs();
    EXPECT_EQ(actions(), std::vector<std::string>()) << "on line: nothing moves";
    upsd.setStatus("OB DISCHRG");
    ASSERT_TRUE(waitUntil([&] { return closedAndParked(box); }, 60)) << output();
    EXPECT_EQ(stopHost(), 0) << output();
    EXPECT_EQ(actions(), (std::vector<std::string>{"CL", "HM"}));
    const std::string out = output();
    EXPECT_TRUE(contains(out, "warning: guard: the UPS " + upsd.name() +
                                  " has been on battery for 1 s (OB DISCHRG): closing the "
                                  "shutter, then parking"))
        << out;
    EXPECT_TRUE(contains(out, "close started (asked by the power guard)")) << out;
}

TEST_F(GuardsE2E, GuardOptionsAreCheckedBeforeAnythingIsSent)
{
    serveOpenDome();
    // In turn: no site, latitude above 90, altitude out of range even with the guard off, port
    // above 65535, negative delay, and a guard on a command other than watch.
    const std::vector<std::vector<std::string>> bad = {
        {"watch", "--guard-dawn"},
        {"watch", "--guard-dawn", "--site", "91,0"},
        {"watch", "--site", "48,11", "--dawn-altitude", "-30"},
        {"watch", "--guard-power", "ups@host:70000"},
        {"watch", "--guard-power", "u", "--on-battery", "-1"},
        {"open", "--guard-power", "u"},
    };
    for (const auto& args : bad) {
        startHost(args);
        int status = 0;
        // No signal is sent: the host has to exit by itself.
        ASSERT_TRUE(childprocess::waitExit(m_pid, 20, status));
        m_pid = -1;
        EXPECT_EQ(WEXITSTATUS(status), 1) << args.back() << "\n" << output();
    }
    // One simulator serves all the runs, and the unfiltered list is checked, so even a single
    // status query would fail.
    EXPECT_TRUE(m_sim->controller().commands().empty());
}

}  // namespace
