// The Alpaca server's guards as an owner runs them: qirdome-alpaca as a
// child process on a free loopback port (HOME in a scratch folder) with the
// simulated controller on a pseudo-terminal, asked only through libcurl.
// For the clients guard the guards' clock runs fast
// (QIRDOME_TEST_ONLY_GUARD_SPEED), so a minute of theirs passes in two
// seconds; the dawn guard meets the Sun's real crossing (a site where it
// comes seconds from now), the power guard a real upsd with NUT's
// dummy-ups. What reached the controller is read from the simulator's
// command log. The server is stopped by its pid.
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "alpaca_client.h"
#include "child_process.h"
#include "guards.h"
#include "host_clock.h"
#include "nut_fixture.h"
#include "qirsim.h"
#include "sun.h"
#include "sun_crossing.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using alpacaclient::Client;
using alpacaclient::Reply;
using childprocess::readFile;

// A guard's minute in seconds of the test.
const double kScale = 30;
const double kMinuteS = 60 / kScale;

double since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

bool waitFor(const std::function<bool()>& done, double seconds)
{
    const auto start = Clock::now();
    while (!done()) {
        if (since(start) > seconds)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

class AlpacaGuards : public ::testing::Test {
protected:
    static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }

    void SetUp() override
    {
        m_dir = childprocess::scratchFolder("qir-guards");
        ASSERT_FALSE(m_dir.empty());
        qirsim::Options o;
        o.timeScale = 10;
        o.acknowledge = true;
        m_sim.reset(new qirsim::PtyServer(o));
        std::string error;
        ASSERT_TRUE(m_sim->start(error)) << error;
    }

    void TearDown() override
    {
        stopServer();
        m_sim.reset();
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }

    // fast: the guards' clock runs kScale times fast.
    void startServer(std::vector<std::string> extra, bool fast = true)
    {
        std::vector<std::string> env;
        if (fast)
            env.push_back(std::string(qirhost::kGuardSpeedVariable) + "=" +
                          std::to_string(kScale));
        std::vector<std::string> args = {ALPACA_SERVER, "--serial", m_sim->devicePath(),
                                         "--http-port", "0", "--discovery-port", "0"};
        args.insert(args.end(), extra.begin(), extra.end());
        env.insert(env.end(), {"HOME=" + m_dir, "PATH=/usr/bin:/bin",
                               "QIRDOME_PLUGIN=" ALPACA_PLUGIN});
        for (const std::string& e : childprocess::sanitizerEnvironment(m_dir + "/sanitizer"))
            env.push_back(e);
        m_pid = childprocess::spawn(args, env, m_dir + "/server.out");
        ASSERT_GT(m_pid, 0);
        const std::string prefix = "qirdome-alpaca: listening on http://127.0.0.1:";
        std::string line;
        ASSERT_TRUE(waitFor([&] {
            line = readFile(m_dir + "/server.out");
            return line.find(prefix) != std::string::npos;
        }, 20)) << line;
        m_base = "http://127.0.0.1:" +
                 std::to_string(std::atoi(line.c_str() + line.find(prefix) + prefix.size()));
    }

    void stopServer()
    {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGTERM);
        int status = 0;
        EXPECT_TRUE(childprocess::waitExit(m_pid, 30, status)) << "the server did not stop";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << log();
        m_pid = -1;
        for (const std::string& report : childprocess::sanitizerReports(m_dir))
            ADD_FAILURE() << "the server's sanitizer report:\n" << report;
    }

    Reply put(const std::string& member, const std::string& body = "")
    {
        return m_client.request("PUT", m_base + "/api/v1/dome/0/" + member, body);
    }
    json value(const std::string& member)
    {
        const Reply r = m_client.request("GET", m_base + "/api/v1/dome/0/" + member);
        EXPECT_TRUE(r.ok()) << member << ": " << r.body;
        return r.j.is_object() && r.j.contains("Value") ? r.j["Value"] : json();
    }
    // What the setup page reads (which counts as a client only when asked).
    json pageState() { return m_client.request("GET", m_base + "/setup/v1/dome/0/state").j; }

    std::string log() const { return readFile(m_dir + "/server.out"); }
    // The status polls the controller has answered.
    size_t polls() const
    {
        const std::vector<std::string> all = m_sim->controller().commands();
        return static_cast<size_t>(std::count(all.begin(), all.end(), "?"));
    }
    // Calls ask() until the guards have had their chance to act: `seconds`
    // of the test passed since start, and then the server polled the
    // controller three more times (each poll is followed by the guards'
    // step). Bounded; false if the server stopped polling.
    bool askUntilPolledPast(Clock::time_point start, double seconds,
                            const std::function<void()>& ask)
    {
        size_t mark = 0;
        bool due = false;
        return waitFor([&] {
            ask();
            if (!due && since(start) >= seconds) {
                due = true;
                mark = polls();
            }
            return due && polls() >= mark + 3;
        }, seconds + 30);
    }
    std::vector<std::string> actions() const
    {
        std::vector<std::string> out;
        for (const std::string& c : m_sim->controller().commands())
            if (c != "?" && c != "+" && c != "HELP")
                out.push_back(c);
        return out;
    }
    static std::string joined(const std::vector<std::string>& v)
    {
        std::string s;
        for (const std::string& x : v)
            s += x + " | ";
        return s;
    }
    bool shut() const
    {
        return m_sim->controller().mainPanel() == "SHUT" &&
               m_sim->controller().dropoutPanel() == "SHUT";
    }

    // Connected, the dome turned away from home and the shutter open, the
    // commands so far forgotten.
    void openDome()
    {
        ASSERT_TRUE(put("connected", "Connected=True&ClientID=1").ok());
        ASSERT_TRUE(put("slewtoazimuth", "Azimuth=90&ClientID=1").ok());
        ASSERT_TRUE(waitFor([&] { return value("slewing") == false; }, 20)) << log();
        ASSERT_TRUE(put("openshutter", "ClientID=1").ok());
        ASSERT_TRUE(waitFor([&] { return value("shutterstatus") == 0; }, 20)) << log();
        m_sim->controller().clearCommands();
    }

    // The guard's close and then its park on the line, the log's warning
    // with why, and what a client then reads.
    void expectClosedAndParked(const std::string& why)
    {
        ASSERT_TRUE(waitFor([&] { return shut() && m_sim->controller().atHome() &&
                                         !m_sim->controller().rotating() &&
                                         !actions().empty() && actions().back() == "HM"; }, 30))
            << joined(actions()) << log();
        const std::vector<std::string> a = actions();
        const auto close = std::find(a.begin(), a.end(), "CL");
        const auto home = std::find(a.begin(), a.end(), "HM");
        EXPECT_TRUE(close != a.end() && home != a.end() && close < home) << joined(a);
        EXPECT_EQ(std::count(a.begin(), a.end(), "OP"), 0) << joined(a);
        EXPECT_NE(log().find("warning: guard: " + why), std::string::npos) << log();
        ASSERT_TRUE(waitFor([&] { return value("atpark") == true; }, 10)) << log();
        EXPECT_EQ(value("shutterstatus"), 1);
    }

    std::string m_dir;
    std::unique_ptr<qirsim::PtyServer> m_sim;
    pid_t m_pid = -1;
    std::string m_base;
    Client m_client;
};

// Clients gone: the page's own polling does not hold it off (unless the
// owner says it counts), a silent server acts after its minutes, and with
// the guard off nothing happens however long nobody asks.
TEST_F(AlpacaGuards, ClientsGoneClosesThenParks)
{
    startServer({"--guard-clients", "1"});
    openDome();
    // The page reads the time left while it counts down.
    const json g = pageState()["Guards"]["State"]["clients"];
    EXPECT_EQ(g["On"], true);
    EXPECT_NE(g["Text"].get<std::string>().find("closes itself in"), std::string::npos) << g;
    const auto start = Clock::now();
    ASSERT_TRUE(waitFor([&] {
        pageState();
        return !actions().empty();
    }, 10 * kMinuteS)) << log();
    EXPECT_GE(since(start), 0.8 * kMinuteS) << "the guard acted before its minute";
    expectClosedAndParked("no client asked");
    EXPECT_EQ(pageState()["Guards"]["Acting"], false);
}

// The line is lost while the guard's close runs: the guard's action is not
// forgotten, and once a client connects again the close (if the shutter
// did not get shut) and the park follow.
TEST_F(AlpacaGuards, AGuardsActionGoesOnOnceTheLinkIsBack)
{
    startServer({"--guard-clients", "1"});
    openDome();
    ASSERT_TRUE(waitFor([&] { return !actions().empty(); }, 10 * kMinuteS)) << log();
    ASSERT_EQ(actions().front(), "CL") << joined(actions());
    m_sim->controller().setFault(qirsim::Controller::Fault::Silent, true);
    ASSERT_TRUE(waitFor([&] {
        return log().find("error: guard: the link is lost") != std::string::npos;
    }, 30)) << log();
    EXPECT_EQ(pageState()["Guards"]["Acting"], true);
    EXPECT_EQ(value("connected"), false);
    m_sim->controller().setFault(qirsim::Controller::Fault::Silent, false);
    // The lost link's stop may have halted the shutter on its way.
    const bool wasShut = shut();
    m_sim->controller().clearCommands();
    ASSERT_TRUE(put("connected", "Connected=True&ClientID=1").ok()) << log();
    ASSERT_TRUE(waitFor([&] { return shut() && m_sim->controller().atHome() &&
                                     !m_sim->controller().rotating() &&
                                     !actions().empty() && actions().back() == "HM"; }, 30))
        << joined(actions()) << log();
    const std::vector<std::string> a = actions();
    EXPECT_EQ(std::count(a.begin(), a.end(), "OP"), 0) << joined(a);
    EXPECT_EQ(std::count(a.begin(), a.end(), "CL"), wasShut ? 0 : 1) << joined(a);
    ASSERT_TRUE(waitFor([&] { return value("atpark") == true; }, 10)) << log();
    EXPECT_EQ(value("shutterstatus"), 1);
    EXPECT_NE(log().find("park started (asked by the clients guard)"), std::string::npos) << log();
    EXPECT_EQ(pageState()["Guards"]["Acting"], false);
}

TEST_F(AlpacaGuards, ClientsGoneWaitsWhileAnyoneAsks)
{
    struct Case {
        std::vector<std::string> args;
        bool page;   // the test polls the page's state, else a device member
    } cases[] = {
        {{"--guard-clients", "1", "--guard-clients-page"}, true},
        {{"--guard-clients", "1"}, false},
        {{}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(joined(c.args));
        startServer(c.args);
        openDome();
        // Three of the guard's minutes, asking all along.
        ASSERT_TRUE(askUntilPolledPast(Clock::now(), 3 * kMinuteS, [&] {
            if (c.page)
                pageState();
            else
                value("azimuth");
        })) << log();
        EXPECT_TRUE(actions().empty()) << joined(actions());
        EXPECT_EQ(value("shutterstatus"), 0);
        EXPECT_EQ(log().find("guard: "), std::string::npos) << log();
        // What the page shows: a countdown the requests keep near full, or off.
        const json g = pageState()["Guards"]["State"]["clients"];
        EXPECT_EQ(g["On"], !c.args.empty()) << g;
        if (c.args.empty())
            EXPECT_EQ(g["Text"], "off") << g;
        else
            EXPECT_GT(g["SecondsLeft"].get<double>(), 30) << g;
        stopServer();
        m_sim->controller().clearCommands();
    }
}

// Day comes: at a site on the equator where the Sun's centre rises through
// -3 deg half a minute from now, the guards' clock at its real speed.
TEST_F(AlpacaGuards, DawnClosesThenParksAtTheCrossing)
{
    double at = 0;
    const qirhost::Site site = suncrossing::siteWithCrossingIn(-3, 30, at);
    ASSERT_NEAR(at, qirhost::unixSeconds() + 30, 3);
    startServer({"--guard-dawn", "--site", qirhost::siteText(site), "--dawn-altitude", "-3"},
                false);
    openDome();
    ASSERT_LT(qirhost::unixSeconds(), at - 2) << "the dome opened too late for the crossing";
    const json g = pageState()["Guards"]["State"]["dawn"];
    EXPECT_NEAR(g["NextCrossing"].get<double>(), at, 60) << g;
    EXPECT_TRUE(actions().empty()) << "before the crossing: " << joined(actions());
    ASSERT_TRUE(waitFor([&] { return !actions().empty(); }, 90)) << log();
    EXPECT_GE(qirhost::unixSeconds(), at - 1) << "acted before the crossing";
    expectClosedAndParked("the Sun rose through -3.0 deg with the shutter open");
}

// The power fails: a real upsd with NUT's dummy-ups. On battery acts after
// its seconds, low battery at once; on line nothing moves.
TEST_F(AlpacaGuards, PowerClosesThenParks)
{
    if (!nutfixture::Upsd::available()) {
        if (nutfixture::required())
            FAIL() << "QIRDOME_REQUIRE_NUT=1 but NUT's upsd and dummy-ups are not installed";
        GTEST_SKIP() << "NUT's upsd and dummy-ups are not installed (nut-server)";
    }
    struct Case {
        const char* status;
        const char* onBattery;
        std::string why;
    } cases[] = {
        {"OB DISCHRG", "1", "has been on battery for 1 s (OB DISCHRG)"},
        {"OB LB", "3600", "reports low battery (OB LB)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        nutfixture::Upsd upsd;
        std::string why;
        ASSERT_TRUE(upsd.start("OL", why)) << why;
        startServer({"--guard-power", upsd.name(), "--on-battery", c.onBattery}, false);
        openDome();
        // The server read the UPS on line, and polled past it: nothing moved.
        const auto online = [&] {
            return pageState()["Guards"]["State"]["power"]["Text"].get<std::string>().find(
                       "online (OL)") != std::string::npos;
        };
        ASSERT_TRUE(waitFor(online, 30)) << pageState()["Guards"] << upsd.logs();
        EXPECT_TRUE(actions().empty()) << joined(actions());
        upsd.setStatus(c.status);
        expectClosedAndParked("the UPS " + upsd.name() + " " + c.why);
        stopServer();
        m_sim->controller().clearCommands();
    }
}

// The page's settings: strict, saved in the settings store, kept at the
// next start; an option on the command line wins over them.
TEST_F(AlpacaGuards, PageSettingsAreCheckedSavedAndKept)
{
    startServer({});
    const std::string path = m_base + "/setup/v1/dome/0/guards";
    struct Bad {
        const char* body;
        long status;
    } bad[] = {
        {"ClientsMinutes=abc", 400}, {"Clients=2", 400},        {"Nonsense=1", 400},
        {"Site=91,0", 400},          {"Ups=a b", 400},           {"Clients=1&ClientsMinutes=0", 200},
        {"Dawn=1&Site=", 200},       {"Power=1&Ups=", 200},
    };
    for (const Bad& b : bad) {
        const Reply r = m_client.request("PUT", path, b.body);
        EXPECT_EQ(r.status, b.status) << b.body << ": " << r.body;
        if (r.status == 200) {
            EXPECT_EQ(r.j.value("State", ""), "refused") << b.body << ": " << r.body;
        }
    }
    EXPECT_EQ(pageState()["Guards"]["Config"]["Clients"], false);

    const Reply r = m_client.request("PUT", path, "Clients=1&ClientsMinutes=7&Site=10,20&Dawn=0");
    ASSERT_EQ(r.j.value("State", ""), "saving") << r.body;
    ASSERT_TRUE(waitFor([&] { return pageState()["Guards"]["Save"]["State"] == "saved"; }, 10));
    stopServer();
    const std::string ini = readFile(m_dir + "/.config/qirdome/QIRDome.ini");
    EXPECT_NE(ini.find("[AlpacaGuards]"), std::string::npos) << ini;
    EXPECT_NE(ini.find("ClientsMinutes=7"), std::string::npos) << ini;

    startServer({"--guard-clients", "3"});
    const json c = pageState()["Guards"]["Config"];
    EXPECT_EQ(c["Clients"], true);
    EXPECT_EQ(c["ClientsMinutes"], 3);
    EXPECT_EQ(c["Site"], "10,20,0") << c;
}

}  // namespace
