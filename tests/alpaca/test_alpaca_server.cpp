// qirdome-alpaca as its users run it: a child process on a free loopback
// port, with HOME in a scratch folder, talking to the simulated controller on
// a pseudo-terminal served from this process (acknowledging every command),
// and driven only through HTTP requests made with libcurl and UDP datagrams.
// What reached the controller is read from the simulator's command log. The
// server is stopped by its pid.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "alpaca_client.h"
#include "child_process.h"
#include "qirsim.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

using alpacaclient::Client;   // one HTTP client: a libcurl handle that keeps its connection
using alpacaclient::Reply;
using childprocess::connectLoopback;   // a connection by hand: what is sent goes out as given
using childprocess::readFile;

double since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void pause(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

class AlpacaServer : public ::testing::Test {
protected:
    static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }

    void SetUp() override
    {
        m_dir = childprocess::scratchFolder("qir-alpaca");
        ASSERT_FALSE(m_dir.empty());
    }

    void TearDown() override
    {
        stopServer();
        m_sim.reset();
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }

    // The simulated controller, quick but with real travel times.
    void startSimulator(double timeScale = 10.0)
    {
        qirsim::Options o;
        o.timeScale = timeScale;
        startSimulatorWith(o);
    }
    // With these options; with link, the server is given that symbolic
    // link to the device (as /dev/serial/by-id names an adapter), which
    // follows the device when it is plugged in again.
    void startSimulatorWith(qirsim::Options o, const std::string& link = std::string())
    {
        o.acknowledge = true;
        m_sim.reset(new qirsim::PtyServer(o));
        std::string error;
        ASSERT_TRUE(m_sim->start(error, link)) << error;
        m_serial = link;
    }
    // The dome at its own pace: a half turn takes 6 s, the main shutter 3 s
    // and the dropout 2 s, so a client can act while something moves.
    void startSlowSimulator(const std::string& link = std::string())
    {
        qirsim::Options o;
        o.timeScale = 1.0;
        o.rotationDegPerSec = 30.0;
        startSimulatorWith(o, link);
    }

    // The server with these arguments, HOME in the scratch folder, its
    // output into out; its pid.
    pid_t spawnServer(std::vector<std::string> args, const std::string& out,
                      const std::string& plugin = ALPACA_PLUGIN)
    {
        args.insert(args.begin(), m_program);
        args.insert(args.begin(), m_asUser.begin(), m_asUser.end());
        std::vector<std::string> env = {"HOME=" + m_dir, "PATH=/usr/bin:/bin",
                                        "QIRDOME_PLUGIN=" + (m_asUser.empty() ? plugin : m_plugin)};
        for (const std::string& e : childprocess::sanitizerEnvironment(m_dir + "/sanitizer"))
            env.push_back(e);
        env.insert(env.end(), m_env.begin(), m_env.end());
        return childprocess::spawn(args, env, out);
    }

    // Waits (bounded) for a server that should exit by itself; its exit code.
    int exitCode(pid_t pid)
    {
        int status = 0;
        if (!childprocess::waitExit(pid, 20.0, status))
            return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    void startServer(std::vector<std::string> extra = {})
    {
        m_udpPort = childprocess::freeLoopbackPort(SOCK_DGRAM);
        ASSERT_GT(m_udpPort, 0);
        std::vector<std::string> args = {"--serial", m_serial.empty() ? m_sim->devicePath() : m_serial,
                                         "--http-port", "0",
                                         "--discovery-port", std::to_string(m_udpPort)};
        args.insert(args.end(), extra.begin(), extra.end());
        const std::string out = m_dir + "/server.out";
        m_pid = spawnServer(args, out);
        ASSERT_GT(m_pid, 0);

        // Ready when it prints where it listens.
        const auto start = Clock::now();
        std::string line;
        while ((line = readFile(out)).find('\n') == std::string::npos) {
            ASSERT_LT(since(start), 20.0) << "the server did not come up:\n" << line;
            int status = 0;
            ASSERT_EQ(::waitpid(m_pid, &status, WNOHANG), 0) << "the server exited:\n" << line;
            pause(20);
        }
        const std::string prefix = "qirdome-alpaca: listening on http://127.0.0.1:";
        ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
        m_port = std::atoi(line.c_str() + prefix.size());
        ASSERT_GT(m_port, 0);
        EXPECT_NE(line.find("(discovery on udp port " + std::to_string(m_udpPort) + ")"),
                  std::string::npos)
            << line;
        m_base = "http://127.0.0.1:" + std::to_string(m_port);
    }

    // Stops the server by its pid; it must exit 0, with no sanitizer report.
    void stopServer()
    {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGTERM);
        awaitExit(30.0, 0);
    }
    // Waits (bounded) for the signalled server to exit with code.
    void awaitExit(double seconds, int code)
    {
        int status = 0;
        if (!childprocess::waitExit(m_pid, seconds, status)) {
            ADD_FAILURE() << "the server did not stop on its signal";
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == code)
                << "status " << status << "\n" << readFile(m_dir + "/server.out");
        }
        m_pid = -1;
        for (const std::string& report : childprocess::sanitizerReports(m_dir))
            ADD_FAILURE() << "the server's sanitizer report:\n" << report;
    }

    Reply get(const std::string& member, const std::string& query = "")
    {
        return m_client.request("GET", m_base + "/api/v1/dome/0/" + member +
                                           (query.empty() ? "" : "?" + query));
    }
    Reply put(const std::string& member, const std::string& body = "")
    {
        return m_client.request("PUT", m_base + "/api/v1/dome/0/" + member, body);
    }
    json value(const std::string& member)
    {
        const Reply r = get(member);
        EXPECT_TRUE(r.ok()) << member << ": " << r.status << " " << r.body;
        return r.j.is_object() && r.j.contains("Value") ? r.j["Value"] : json();
    }
    // The same of the SafetyMonitor.
    Reply sget(const std::string& member)
    {
        return m_client.request("GET", m_base + "/api/v1/safetymonitor/0/" + member);
    }
    Reply sput(const std::string& member, const std::string& body = "")
    {
        return m_client.request("PUT", m_base + "/api/v1/safetymonitor/0/" + member, body);
    }
    json svalue(const std::string& member)
    {
        const Reply r = sget(member);
        EXPECT_TRUE(r.ok()) << member << ": " << r.status << " " << r.body;
        return r.j.is_object() && r.j.contains("Value") ? r.j["Value"] : json();
    }

    // The server's output: its listening line, then its log (stderr).
    std::string log() const { return readFile(m_dir + "/server.out"); }
    bool logged(const std::string& text) const { return log().find(text) != std::string::npos; }
    size_t timesLogged(const std::string& text) const
    {
        const std::string all = log();
        size_t n = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
            ++n;
        return n;
    }

    void connect()
    {
        const Reply r = put("connected", "Connected=True&ClientID=1&ClientTransactionID=1");
        ASSERT_TRUE(r.ok()) << r.body;
        ASSERT_EQ(value("connected"), true);
    }

    void startConnected(double timeScale = 10.0, std::vector<std::string> extra = {})
    {
        startSimulator(timeScale);
        startServer(extra);
        connect();
    }

    // Polls slewing until it reads false; the reads that carry an error are
    // collected in errors.
    bool waitStill(double seconds, std::vector<Reply>* errors = nullptr)
    {
        const auto start = Clock::now();
        while (since(start) < seconds) {
            const Reply r = get("slewing");
            EXPECT_EQ(r.status, 200);
            EXPECT_LT(r.seconds, 2.0) << "a status request waited";
            if (r.error() != 0 && errors)
                errors->push_back(r);
            if (r.j.is_object() && r.j.value("Value", true) == false)
                return true;
            pause(100);
        }
        return false;
    }

    // Waits up to seconds for done to hold, asking every 50 ms.
    template <typename Done>
    bool waitFor(Done done, double seconds)
    {
        const auto start = Clock::now();
        for (;;) {
            if (done())
                return true;
            if (since(start) > seconds)
                return false;
            pause(50);
        }
    }
    bool rotating() { return m_sim->controller().rotating(); }
    // The dome stands still within a moment: a stop just sent may wait in
    // the controller's input while it finishes an answer.
    bool stillSoon() { return waitFor([&] { return !rotating(); }, 2.0); }
    // Whether the server has begun to stop (it refuses a connect then).
    bool stopping()
    {
        return put("connect").message().find("the server is stopping") != std::string::npos;
    }

    std::vector<std::string> commands() const { return m_sim->controller().commands(); }
    // The commands from the index from on (a count of commands() taken earlier).
    std::vector<std::string> commandsFrom(size_t from) const
    {
        const std::vector<std::string> all = commands();
        return std::vector<std::string>(all.begin() + static_cast<long>(std::min(from, all.size())),
                                        all.end());
    }
    static bool holds(const std::vector<std::string>& v, const std::string& command)
    {
        return std::find(v.begin(), v.end(), command) != v.end();
    }
    // The commands that act (all but the three queries).
    std::vector<std::string> actions() const
    {
        std::vector<std::string> out;
        for (const std::string& c : commands())
            if (c != "?" && c != "+" && c != "HELP")
                out.push_back(c);
        return out;
    }
    size_t count(const std::string& suffix) const
    {
        size_t n = 0;
        for (const std::string& c : commands())
            n += c.size() >= suffix.size() && c.compare(c.size() - suffix.size(), suffix.size(),
                                                        suffix) == 0;
        return n;
    }
    static std::string joined(const std::vector<std::string>& v)
    {
        std::string s;
        for (const std::string& x : v)
            s += x + " | ";
        return s;
    }

    // Settings through the setup page's path; the state once the change
    // has ended (or after 10 s).
    json applySettings(const std::string& body)
    {
        const Reply r = m_client.request("PUT", m_base + "/setup/v1/dome/0/settings", body);
        EXPECT_EQ(r.j.value("State", ""), "running") << r.body;
        const unsigned serial = r.j.value("Serial", 0u);
        const auto start = Clock::now();
        json s;
        do {
            pause(100);
            s = m_client.request("GET", m_base + "/setup/v1/dome/0/state").j;
        } while (since(start) < 10 &&
                 !(s["Apply"]["Serial"] == serial && s["Apply"]["State"] != "running"));
        return s;
    }

    json setupState() { return m_client.request("GET", m_base + "/setup/v1/dome/0/state").j; }

    // A discovery datagram to the server's UDP port; the answer, or "".
    std::string discover(const std::string& text)
    {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<uint16_t>(m_udpPort));
        ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        pollfd p{fd, POLLIN, 0};
        std::string answer;
        if (::poll(&p, 1, 1000) == 1) {
            char buf[256];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n > 0)
                answer.assign(buf, static_cast<size_t>(n));
        }
        ::close(fd);
        return answer;
    }

    std::string m_dir;
    std::unique_ptr<qirsim::PtyServer> m_sim;
    std::string m_serial;   // the port the server is given ("" the device itself)
    std::vector<std::string> m_env;   // more of the server's environment
    // The server and plug-in run, and the command that runs them as another
    // user (empty: this one; then the plug-in is the one spawnServer is given).
    std::string m_program = ALPACA_SERVER;
    std::string m_plugin = ALPACA_PLUGIN;
    std::vector<std::string> m_asUser;
    pid_t m_pid = -1;
    int m_port = 0;
    int m_udpPort = 0;
    std::string m_base;
    Client m_client;
};

TEST_F(AlpacaServer, ManagementDiscoveryAndAStableUniqueId)
{
    startSimulator();
    startServer();
    Reply r = m_client.request("GET", m_base + "/management/apiversions?ClientTransactionID=4");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.j["Value"], json::array({1}));
    EXPECT_EQ(r.j["ClientTransactionID"], 4);
    r = m_client.request("GET", m_base + "/management/v1/description");
    EXPECT_EQ(r.j["Value"]["ServerName"], "qirdome-alpaca");
    r = m_client.request("GET", m_base + "/management/v1/configureddevices");
    ASSERT_EQ(r.j["Value"].size(), 2u) << r.body;
    const std::string id = r.j["Value"][0]["UniqueID"];
    const std::string safetyId = r.j["Value"][1]["UniqueID"];
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(safetyId.size(), 36u);
    EXPECT_NE(id, safetyId);
    EXPECT_EQ(r.j["Value"][0]["DeviceType"], "Dome");
    EXPECT_EQ(r.j["Value"][1]["DeviceType"], "SafetyMonitor");
    EXPECT_EQ(r.j["Value"][1]["DeviceNumber"], 0);
    r = m_client.request("GET", m_base + "/setup");
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("<form id=\"settings\""), std::string::npos);

    // Discovery answers its query only.
    const json answer = json::parse(discover("alpacadiscovery1"), nullptr, false);
    EXPECT_EQ(answer, (json{{"AlpacaPort", m_port}}));
    EXPECT_EQ(discover("alpacadiscovery2"), "");
    EXPECT_EQ(discover("hello"), "");

    // Both UniqueIDs survive a restart (kept in the server's own file, not
    // in the store all hosts share); named by its interface, loopback
    // serves and discovers as before.
    stopServer();
    const std::string ini = readFile(m_dir + "/.config/qirdome-alpaca/identity.ini");
    EXPECT_NE(ini.find("\nUniqueID=" + id), std::string::npos) << ini;
    EXPECT_NE(ini.find("SafetyMonitorUniqueID=" + safetyId), std::string::npos) << ini;
    startServer({"--listen", "lo"});
    r = m_client.request("GET", m_base + "/management/v1/configureddevices");
    EXPECT_EQ(r.j["Value"][0]["UniqueID"], id);
    EXPECT_EQ(r.j["Value"][1]["UniqueID"], safetyId);
    EXPECT_EQ(json::parse(discover("alpacadiscovery1"), nullptr, false),
              (json{{"AlpacaPort", m_port}}));
}

TEST_F(AlpacaServer, BadValuesAndRequestsSendNothing)
{
    startSimulator();
    startServer();
    // Before the link the descriptive members and the flags answer, the
    // hardware members are NotConnected, and nothing is sent.
    for (const char* m : {"description", "driverinfo", "driverversion", "interfaceversion", "name",
                          "supportedactions", "canfindhome", "canpark", "cansetaltitude",
                          "cansetazimuth", "cansetpark", "cansetshutter", "canslave",
                          "cansyncazimuth", "connected", "connecting"})
        EXPECT_TRUE(get(m).ok()) << m;
    EXPECT_EQ(value("interfaceversion"), 3);
    EXPECT_EQ(get("azimuth").error(), 0x407);
    EXPECT_EQ(get("devicestate").error(), 0x407);
    EXPECT_EQ(put("slewtoazimuth", "Azimuth=10").error(), 0x407);
    EXPECT_EQ(put("openshutter").error(), 0x407);
    EXPECT_TRUE(commands().empty()) << joined(commands());

    connect();
    m_sim->controller().clearCommands();
    struct Case {
        const char* method;
        const char* member;
        const char* body;
        long status;
        int error;
    } cases[] = {
        {"PUT", "slewtoazimuth", "Azimuth=-10", 200, 0x401},
        {"PUT", "slewtoazimuth", "Azimuth=370", 200, 0x401},
        {"PUT", "slewtoazimuth", "Azimuth=NaN", 200, 0x401},
        {"PUT", "synctoazimuth", "Azimuth=inf", 200, 0x401},
        {"PUT", "slewtoazimuth", "Azimuth=abc", 400, 0},
        {"PUT", "slewtoazimuth", "", 400, 0},
        {"PUT", "slewtoazimuth", "azimuth=10", 400, 0},
        {"PUT", "slewtoazimuth", "ClientID=1&AZIMUTH=10", 400, 0},
        {"PUT", "nosuchmember", "", 404, 0},
        {"GET", "slewtoazimuth", "", 405, 0},
        {"PUT", "azimuth", "Azimuth=10", 405, 0},
        {"DELETE", "park", "", 405, 0},
        {"PUT", "slewtoaltitude", "Altitude=45", 200, 0x400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.member + " " + c.body);
        const std::string url = m_base + "/api/v1/dome/0/" + c.member;
        const Reply r = m_client.request(c.method, url, c.body);
        EXPECT_EQ(r.status, c.status) << r.body;
        if (c.status == 200) {
            EXPECT_EQ(r.error(), c.error) << r.body;
        }
    }
    const Reply other = m_client.request("PUT", m_base + "/api/v1/dome/1/slewtoazimuth", "Azimuth=10");
    EXPECT_EQ(other.status, 404);
    // A query's parameter names in any case; an unknown one is ignored.
    const Reply r = get("azimuth", "clienttransactionid=12&Whatever=1");
    EXPECT_EQ(r.j["ClientTransactionID"], 12);
    EXPECT_TRUE(actions().empty()) << joined(commands());
}

// A connect reads the firmware from one help text, also when the text has
// no revision line (old firmware), where the plug-in's own firmware query
// would ask again; driverinfo tells the firmware the link read.
TEST_F(AlpacaServer, EachConnectAsksTheFirmwareOnce)
{
    for (const std::string revision : {"Revision 1.42 QIR Mirovanth", ""}) {
        SCOPED_TRACE(revision);
        qirsim::Options o;
        o.timeScale = 10.0;
        o.revision = revision;
        ASSERT_NO_FATAL_FAILURE(startSimulatorWith(o));
        ASSERT_NO_FATAL_FAILURE(startServer());
        ASSERT_NO_FATAL_FAILURE(connect());
        EXPECT_EQ(count("HELP"), 1u) << joined(commands());
        const std::string info = value("driverinfo");
        const std::string told = "; controller firmware " + revision;
        if (revision.empty()) {
            EXPECT_EQ(info.find("firmware"), std::string::npos) << info;
        } else {
            EXPECT_EQ(info.substr(info.size() - std::min(info.size(), told.size())), told) << info;
        }
        stopServer();
    }
}

TEST_F(AlpacaServer, SlewSyncAbortHomeAndPark)
{
    startConnected();
    m_sim->controller().clearCommands();
    // Slewing reads true as soon as the call returns.
    ASSERT_TRUE(put("slewtoazimuth", "Azimuth=90").ok());
    EXPECT_EQ(value("slewing"), true);
    const json state = value("devicestate");
    ASSERT_TRUE(state.is_array());
    std::vector<std::string> names;
    for (const json& e : state)
        names.push_back(e["Name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"Altitude", "AtHome", "AtPark", "Azimuth",
                                               "ShutterStatus", "Slewing", "TimeStamp"}));
    EXPECT_EQ(state[5]["Value"], true);
    ASSERT_TRUE(waitStill(30));
    EXPECT_NEAR(value("azimuth").get<double>(), 90.0, 2.0);
    EXPECT_NEAR(m_sim->controller().azimuth(), 90.0, 2.0);
    EXPECT_EQ(count("90.00 MV"), 1u) << joined(commands());

    ASSERT_TRUE(put("synctoazimuth", "Azimuth=100").ok());
    EXPECT_DOUBLE_EQ(value("azimuth").get<double>(), 100.0);
    pause(300);
    EXPECT_EQ(count("100.00 RE"), 1u) << joined(commands());

    // Abort ends the slew at once.
    ASSERT_TRUE(put("slewtoazimuth", "Azimuth=300").ok());
    pause(400);
    ASSERT_TRUE(put("abortslew").ok());
    ASSERT_TRUE(waitFor([&] { return value("slewing") == false; }, 2));
    EXPECT_TRUE(stillSoon());
    EXPECT_EQ(count("ST"), 1u) << joined(commands());

    ASSERT_TRUE(put("findhome").ok());
    EXPECT_EQ(value("athome"), false);
    ASSERT_TRUE(waitStill(30));
    EXPECT_EQ(value("athome"), true);
    EXPECT_TRUE(m_sim->controller().atHome());
    EXPECT_EQ(count("HM"), 1u) << joined(commands());

    ASSERT_TRUE(put("slewtoazimuth", "Azimuth=30").ok());
    EXPECT_EQ(value("athome"), false);
    ASSERT_TRUE(waitStill(30));
    ASSERT_TRUE(put("park").ok());
    EXPECT_EQ(value("slewing"), true);
    ASSERT_TRUE(waitStill(30));
    EXPECT_EQ(value("atpark"), true);
    EXPECT_TRUE(m_sim->controller().atHome());
    ASSERT_TRUE(put("slewtoazimuth", "Azimuth=200").ok());
    EXPECT_EQ(value("atpark"), false);
    ASSERT_TRUE(waitStill(30));

    EXPECT_EQ(value("slaved"), false);
    EXPECT_TRUE(put("slaved", "Slaved=False").ok());
    EXPECT_EQ(put("slaved", "Slaved=True").error(), 0x400);

    // Disconnect: hardware members are NotConnected again.
    ASSERT_TRUE(put("connected", "Connected=False").ok());
    EXPECT_EQ(value("connected"), false);
    EXPECT_EQ(get("azimuth").error(), 0x407);

    // The asynchronous pair: connecting reads true until the link is made.
    const auto linked = [this](bool want) {
        const auto t0 = Clock::now();
        while (since(t0) < 20 && value("connecting") == true)
            pause(50);
        return value("connecting") == false && value("connected") == want;
    };
    ASSERT_TRUE(put("connect").ok());
    EXPECT_TRUE(linked(true));
    EXPECT_TRUE(get("azimuth").ok());
    ASSERT_TRUE(put("disconnect").ok());
    EXPECT_TRUE(linked(false));
}

// The azimuth rule of every host, over HTTP: rounded to the wire's
// hundredths, north within half a hundredth below 360 goes as 0.00 and the
// slew completes, 360 is InvalidValue, and no "-0.00" reaches the controller.
TEST_F(AlpacaServer, AzimuthsRoundAsTheyGoOut)
{
    startConnected();
    ASSERT_TRUE(put("slewtoazimuth", "Azimuth=100").ok());
    ASSERT_TRUE(waitStill(30));
    for (const char* north : {"359.995", "359.999"}) {
        SCOPED_TRACE(north);
        m_sim->controller().clearCommands();
        ASSERT_TRUE(put("slewtoazimuth", std::string("Azimuth=") + north).ok());
        ASSERT_TRUE(waitStill(30));
        EXPECT_EQ(count("0.00 MV"), 1u) << joined(commands());
        EXPECT_EQ(count("ST"), 0u) << joined(commands());
        const double az = value("azimuth").get<double>();
        EXPECT_LT(std::min(az, 360.0 - az), 2.0) << az;
        ASSERT_TRUE(put("slewtoazimuth", "Azimuth=100").ok());
        ASSERT_TRUE(waitStill(30));
    }
    m_sim->controller().clearCommands();
    EXPECT_EQ(put("slewtoazimuth", "Azimuth=360").error(), 0x401);
    EXPECT_EQ(put("synctoazimuth", "Azimuth=360").error(), 0x401);
    ASSERT_TRUE(put("synctoazimuth", "Azimuth=-0").ok());
    ASSERT_TRUE(put("synctoazimuth", "Azimuth=-0.004").ok());
    ASSERT_TRUE(put("synctoazimuth", "Azimuth=123.456").ok());
    EXPECT_TRUE(waitFor([&] { return count("123.46 RE") == 1; }, 5)) << joined(commands());
    EXPECT_EQ(count("0.00 RE"), 2u) << joined(commands());
    for (const std::string& c : commands())
        EXPECT_EQ(c.find('-'), std::string::npos) << c;
}

TEST_F(AlpacaServer, ShutterWithTheDropoutAndTheRainRefusal)
{
    startConnected();
    // Hand the dropout to the plug-in, through the setup page's path.
    json s = applySettings("disableDropout=0");
    ASSERT_EQ(s["Apply"]["State"], "saved") << s.dump();
    EXPECT_EQ(s["Values"]["disableDropout"], "0");
    EXPECT_NE(readFile(m_dir + "/.config/qirdome/QIRDome.ini").find("Dropout=0"),
              std::string::npos);

    m_sim->controller().clearCommands();
    ASSERT_TRUE(put("openshutter").ok());
    EXPECT_EQ(value("shutterstatus"), 2);
    EXPECT_EQ(value("slewing"), true);
    ASSERT_TRUE(waitStill(30));
    EXPECT_EQ(value("shutterstatus"), 0);
    EXPECT_EQ(value("altitude"), 90.0);
    EXPECT_EQ(m_sim->controller().mainPanel(), "OPEN");
    EXPECT_EQ(m_sim->controller().dropoutPanel(), "OPEN");
    EXPECT_EQ(actions(), (std::vector<std::string>{"OP", "DN"})) << joined(commands());

    m_sim->controller().clearCommands();
    ASSERT_TRUE(put("closeshutter").ok());
    EXPECT_EQ(value("shutterstatus"), 3);
    ASSERT_TRUE(waitStill(30));
    EXPECT_EQ(value("shutterstatus"), 1);
    EXPECT_EQ(actions(), (std::vector<std::string>{"UP", "CL"})) << joined(commands());
    EXPECT_EQ(m_sim->controller().mainPanel(), "SHUT");

    // In rain, once a status has reported it: the open is refused at the
    // call with the reason, and no "OP" goes out.
    m_sim->controller().setRain(true);
    ASSERT_TRUE(waitFor([&] { return setupState()["Dome"]["Raining"] == true; }, 5));
    m_sim->controller().clearCommands();
    const Reply refused = put("openshutter", "ClientID=3");
    EXPECT_EQ(refused.error(), 0x40B) << refused.body;
    EXPECT_EQ(refused.message(),
              "open refused: the controller reports rain or snow; nothing was sent");
    EXPECT_EQ(value("slewing"), false);
    // Polls went on after it, and none of it was an open.
    ASSERT_TRUE(waitFor([&] { return count("?") >= 2; }, 5));
    EXPECT_EQ(value("shutterstatus"), 1);
    EXPECT_EQ(count("OP"), 0u) << joined(commands());
    EXPECT_NE(readFile(m_dir + "/server.out")
                  .find("warning: openshutter refused (asked by 127.0.0.1, ClientID 3): the "
                        "controller reports rain or snow; nothing was sent"),
              std::string::npos)
        << readFile(m_dir + "/server.out");
    m_sim->controller().setRain(false);
    ASSERT_TRUE(waitFor([&] { return setupState()["Dome"]["Raining"] == false; }, 5));

    // A park with "close on park" closes the shutter, once, as part of it.
    s = applySettings("closeOnPark=1&disableDropout=1");
    ASSERT_EQ(s["Apply"]["State"], "saved") << s.dump();
    ASSERT_TRUE(put("openshutter").ok());
    ASSERT_TRUE(waitStill(30));
    ASSERT_EQ(value("shutterstatus"), 0);
    m_sim->controller().clearCommands();
    ASSERT_TRUE(put("park").ok());
    EXPECT_EQ(value("shutterstatus"), 3);
    ASSERT_TRUE(waitStill(30));
    EXPECT_EQ(value("atpark"), true);
    EXPECT_EQ(value("shutterstatus"), 1);
    EXPECT_EQ(count("CL"), 1u) << joined(commands());
    EXPECT_EQ(m_sim->controller().mainPanel(), "SHUT");
}

// SafetyMonitor 0 reads the controller's rain sensor from the Dome's own
// polls: unsafe (and no error) until connected, safe while dry, unsafe
// within 5 s of rain and safe again when dry, unsafe once no fresh status
// comes. Either device links the controller, and either keeps the link for
// the other when it disconnects.
TEST_F(AlpacaServer, TheSafetyMonitorFollowsTheRainAndSharesTheDomesLink)
{
    const std::string link = m_dir + "/ttyQIR0";
    startSlowSimulator(link);
    startServer();
    Reply r = sget("issafe");
    EXPECT_TRUE(r.ok()) << r.body;
    EXPECT_EQ(r.j["Value"], false);
    EXPECT_EQ(sget("devicestate").error(), 0x407);
    EXPECT_TRUE(commands().empty()) << joined(commands());

    // The SafetyMonitor alone links the controller; the Dome stays disconnected.
    r = sput("connected", "Connected=True&ClientID=5");
    ASSERT_TRUE(r.ok()) << r.body;
    EXPECT_EQ(svalue("connected"), true);
    EXPECT_EQ(value("connected"), false);
    EXPECT_EQ(get("azimuth").error(), 0x407);
    ASSERT_TRUE(waitFor([&] { return svalue("issafe") == true; }, 5));
    EXPECT_EQ(svalue("devicestate")[0], (json{{"Name", "IsSafe"}, {"Value", true}}));
    EXPECT_TRUE(logged("info: connect of the safety monitor started (asked by 127.0.0.1, ClientID 5)"))
        << log();
    EXPECT_TRUE(logged("info: linked to the controller on " + link)) << log();
    EXPECT_TRUE(logged("info: safety: safe (dry)")) << log();

    // Rain: unsafe within 5 s, with the reason; dry: safe again.
    for (bool rain : {true, false}) {
        SCOPED_TRACE(rain ? "rain" : "dry");
        m_sim->controller().setRain(rain);
        const auto t0 = Clock::now();
        ASSERT_TRUE(waitFor([&] { return svalue("issafe") == !rain; }, 5.0));
        EXPECT_LT(since(t0), 5.0);
        const json st = m_client.request("GET", m_base + "/setup/v1/safetymonitor/0/state").j;
        EXPECT_EQ(st["Reason"], rain ? "the controller reports rain or snow" : "dry") << st;
        EXPECT_EQ(st["IsSafe"], !rain) << st;
    }
    EXPECT_TRUE(logged("info: safety: unsafe (the controller reports rain or snow)")) << log();

    // The Dome joins the link that is up; disconnecting it mid-slew stops
    // the dome as ever but leaves the link to the SafetyMonitor: still
    // safe, the controller still polled.
    const size_t linksBefore = timesLogged("linked to the controller");
    connect();
    EXPECT_EQ(timesLogged("linked to the controller"), linksBefore);
    ASSERT_TRUE(put("slewtoazimuth", "Azimuth=20").ok());
    ASSERT_TRUE(waitFor([&] { return rotating(); }, 5));
    const size_t from = commands().size();
    ASSERT_TRUE(put("connected", "Connected=False").ok());
    EXPECT_TRUE(stillSoon());
    EXPECT_TRUE(holds(commandsFrom(from), "ST")) << joined(commandsFrom(from));
    EXPECT_TRUE(logged("warning: goto 20.00 ended: a client disconnected; the dome was told to stop"))
        << log();
    EXPECT_EQ(value("connected"), false);
    EXPECT_EQ(get("azimuth").error(), 0x407);
    const size_t polled = count("?");
    ASSERT_TRUE(waitFor([&] { return count("?") >= polled + 3; }, 5));
    EXPECT_EQ(svalue("issafe"), true);
    EXPECT_EQ(svalue("connected"), true);
    EXPECT_TRUE(logged("the link stays up for the safety monitor")) << log();
    EXPECT_FALSE(logged("unlinked")) << log();

    // The other way round: the Dome keeps the link, the SafetyMonitor reads
    // unsafe once it is not connected.
    connect();
    ASSERT_TRUE(sput("disconnect").ok());
    EXPECT_EQ(svalue("connected"), false);
    EXPECT_EQ(svalue("issafe"), false);
    EXPECT_TRUE(get("azimuth").ok());

    // The controller unplugged: unsafe within 5 s of its last status, then
    // the link reads lost with its reason, for both devices.
    ASSERT_TRUE(sput("connected", "Connected=True").ok());
    ASSERT_TRUE(waitFor([&] { return svalue("issafe") == true; }, 5));
    ASSERT_TRUE(m_sim->unplug());
    ASSERT_TRUE(waitFor([&] { return svalue("issafe") == false; }, 7.0));
    ASSERT_TRUE(waitFor([&] { return svalue("connected") == false; }, 12.0));
    EXPECT_EQ(value("connected"), false);
    EXPECT_TRUE(logged("error: the link is lost: no response from the controller")) << log();
    EXPECT_EQ(svalue("issafe"), false);

    // Plugged in again, the SafetyMonitor links on its own once more.
    std::string error;
    ASSERT_TRUE(m_sim->replug(error)) << error;
    ASSERT_TRUE(sput("connected", "Connected=True").ok());
    ASSERT_TRUE(waitFor([&] { return svalue("issafe") == true; }, 5));
    EXPECT_EQ(value("connected"), false);
}

// What the log says of a session: who asked for each change and how it
// ended, the refusals at warning (a foreign Host, a bad value), a failed
// operation with its reason and a lost link; reads and idle polls say
// nothing, and without --trace-serial no serial traffic is logged.
TEST_F(AlpacaServer, TheLogTellsWhoAskedAndHowEachOperationEnded)
{
    startSimulator();
    startServer();
    const int fd = connectLoopback(m_port);
    ASSERT_GE(fd, 0);
    const std::string rebound = "GET /api/v1/dome/0/name HTTP/1.1\r\nHost: evil.example:" +
                                std::to_string(m_port) + "\r\n\r\n";
    ASSERT_EQ(::send(fd, rebound.data(), rebound.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(rebound.size()));
    std::string answer;
    const auto t0 = Clock::now();
    while (answer.find("\r\n\r\n") == std::string::npos && since(t0) < 5) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) != 1)
            continue;
        char buf[1024];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        answer.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    EXPECT_EQ(answer.rfind("HTTP/1.1 403", 0), 0u) << answer;
    // What a browser asks for by itself is answered, and not as a refusal.
    EXPECT_EQ(m_client.request("GET", m_base + "/favicon.ico").status, 204);

    Reply r = put("connected", "Connected=True&ClientID=7&ClientTransactionID=12");
    ASSERT_TRUE(r.ok()) << r.body;
    ASSERT_TRUE(put("slewtoazimuth", "Azimuth=90&ClientID=7&ClientTransactionID=13").ok());
    ASSERT_TRUE(waitStill(30));
    EXPECT_EQ(put("slewtoazimuth", "Azimuth=abc&ClientID=7").status, 400);
    EXPECT_EQ(put("slewtoazimuth", "Azimuth=370&ClientID=7").error(), 0x401);
    ASSERT_TRUE(waitFor([&] { return logged("goto 90.00 done"); }, 5)) << log();

    // Reads and idle polls add nothing.
    const std::string before = log();
    const size_t polled = count("?");
    for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE(get("azimuth", "ClientID=7").ok());
        EXPECT_TRUE(sget("issafe").ok());
        EXPECT_TRUE(get("devicestate").ok());
    }
    ASSERT_TRUE(waitFor([&] { return count("?") >= polled + 3; }, 5));
    EXPECT_EQ(log(), before);

    // The controller falls silent as a slew starts: the slew fails with its
    // reason, the link is lost with its own.
    m_sim->controller().setFault(qirsim::Controller::Fault::Silent, true);
    ASSERT_TRUE(put("slewtoazimuth", "Azimuth=180&ClientID=8").ok());
    ASSERT_TRUE(waitFor([&] { return logged("the link is lost"); }, 20)) << log();
    m_sim->controller().setFault(qirsim::Controller::Fault::Silent, false);

    const std::string all = log();
    for (const std::string& line : {
             std::string("warning: GET /api/v1/dome/0/name refused (asked by 127.0.0.1): 403 "),
             std::string("info: connect of the dome started (asked by 127.0.0.1, ClientID 7, "
                         "ClientTransactionID 12)"),
             "info: linked to the controller on " + m_sim->devicePath() + ", firmware ",
             std::string("info: goto 90.00 started (asked by 127.0.0.1, ClientID 7, "
                         "ClientTransactionID 13)"),
             std::string("info: goto 90.00 done"),
             std::string("warning: PUT /api/v1/dome/0/slewtoazimuth refused (asked by 127.0.0.1, "
                         "ClientID 7): 400 Azimuth=abc is not a number"),
             std::string("warning: slewtoazimuth refused (asked by 127.0.0.1, ClientID 7): "
                         "Azimuth 370 is out of range"),
             std::string("info: goto 180.00 started (asked by 127.0.0.1, ClientID 8)"),
             std::string("error: goto 180.00 failed: "),
             std::string("error: the link is lost: no response from the controller for "),
             std::string("info: safety: unsafe ("),
         })
        EXPECT_NE(all.find(line), std::string::npos) << line << "\n" << all;
    // Each line is one event, stamped in UTC to the millisecond.
    std::istringstream lines(all);
    std::string line;
    std::getline(lines, line);   // the listening line
    while (std::getline(lines, line)) {
        EXPECT_EQ(line.find(" qirdome-alpaca "), 24u) << line;
        EXPECT_EQ(line[19], '.') << line;
        EXPECT_EQ(line[23], 'Z') << line;
    }
    EXPECT_EQ(all.find("serial"), std::string::npos) << all;
    EXPECT_EQ(all.find("favicon"), std::string::npos) << all;
}

// With --trace-serial the log holds every command the controller took up,
// in order, and its replies; without it, none.
TEST_F(AlpacaServer, TheSerialTraceMatchesTheControllersCommandLog)
{
    startSimulator();
    for (bool traced : {true, false}) {
        SCOPED_TRACE(traced);
        m_sim->controller().clearCommands();
        startServer(traced ? std::vector<std::string>{"--trace-serial"} : std::vector<std::string>{});
        connect();
        ASSERT_TRUE(put("slewtoazimuth", "Azimuth=" + std::string(traced ? "40" : "80")).ok());
        ASSERT_TRUE(waitStill(30));
        ASSERT_TRUE(put("connected", "Connected=False").ok());
        stopServer();

        std::vector<std::string> written;
        bool replies = false;
        std::istringstream lines(log());
        for (std::string line; std::getline(lines, line);) {
            const size_t at = line.find(" qirdome-alpaca debug: serial ");
            if (at == std::string::npos)
                continue;
            const std::string rest = line.substr(at + 30);
            if (rest.compare(0, 3, "< \"") == 0)
                replies = true;
            if (rest.compare(0, 3, "> \"") != 0)
                continue;
            const std::string bytes = rest.substr(3, rest.rfind('"') - 3);
            ASSERT_GE(bytes.size(), 4u) << line;
            EXPECT_EQ(bytes.substr(bytes.size() - 4), "\\r\\n") << line;
            written.push_back(bytes.substr(0, bytes.size() - 4));
        }
        if (traced) {
            EXPECT_EQ(written, commands());
            EXPECT_TRUE(holds(written, "40.00 MV")) << joined(written);
            EXPECT_TRUE(replies) << log();
        } else {
            EXPECT_TRUE(written.empty()) << log();
            EXPECT_EQ(log().find("serial"), std::string::npos) << log();
            EXPECT_TRUE(holds(commands(), "80.00 MV")) << joined(commands());
        }
    }
}

TEST_F(AlpacaServer, CalibrationFromTheSetupPath)
{
    startConnected(3.0);
    m_sim->controller().clearCommands();
    Reply r = m_client.request("PUT", m_base + "/setup/v1/dome/0/calibrate", "");
    ASSERT_EQ(r.j.value("State", ""), "running") << r.body;
    // Busy meanwhile: moves are refused, status answers at once.
    EXPECT_EQ(put("slewtoazimuth", "Azimuth=10").error(), 0x40B);
    EXPECT_EQ(value("slewing"), true);
    const auto start = Clock::now();
    json s;
    do {
        pause(200);
        const Reply st = m_client.request("GET", m_base + "/setup/v1/dome/0/state");
        EXPECT_LT(st.seconds, 2.0);
        s = st.j;
    } while (since(start) < 60 && s["Calibration"]["State"] == "running");
    EXPECT_EQ(s["Calibration"]["State"], "complete") << s.dump();
    EXPECT_EQ(s["Calibration"]["Message"], "Calibration complete: 5012 encoder counts per turn");
    EXPECT_EQ(s["Values"]["ticksPerRev"], "5012");
    EXPECT_EQ(count("LR"), 1u) << joined(commands());
    EXPECT_EQ(value("slewing"), false);

    // abortslew cancels a calibration.
    r = m_client.request("PUT", m_base + "/setup/v1/dome/0/calibrate", "");
    ASSERT_EQ(r.j.value("State", ""), "running") << r.body;
    pause(600);
    ASSERT_TRUE(put("abortslew").ok());
    const auto t0 = Clock::now();
    do {
        pause(200);
        s = m_client.request("GET", m_base + "/setup/v1/dome/0/state").j;
    } while (since(t0) < 30 && s["Calibration"]["State"] == "running");
    EXPECT_EQ(s["Calibration"]["State"], "cancelled") << s.dump();
    EXPECT_EQ(s["Calibration"]["Message"].get<std::string>().rfind("Calibration cancelled", 0), 0u);
    EXPECT_EQ(value("slewing"), false);
}

// What the server sends on fd until it closes it, or "" after seconds.
std::string readUntilClosed(int fd, double seconds, bool& closed)
{
    std::string got;
    closed = false;
    const auto start = Clock::now();
    while (since(start) < seconds) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) != 1)
            continue;
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            closed = true;
            break;
        }
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

// An IPv4 address of this computer other than loopback, or "".
std::string otherAddress()
{
    ifaddrs* list = nullptr;
    std::string found;
    if (getifaddrs(&list) != 0)
        return found;
    for (ifaddrs* a = list; a && found.empty(); a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET)
            continue;
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
        if (std::string(text).rfind("127.", 0) != 0)
            found = text;
    }
    freeifaddrs(list);
    return found;
}

TEST_F(AlpacaServer, CommandLineAndStartUpFailures)
{
    const int busy = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof in;
    ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
    ASSERT_EQ(::listen(busy, 1), 0);
    ::getsockname(busy, reinterpret_cast<sockaddr*>(&in), &len);
    const std::string busyPort = std::to_string(ntohs(in.sin_port));
    struct Case {
        std::vector<std::string> args;
        std::string plugin;
        int code;
    } cases[] = {
        {{"--help"}, ALPACA_PLUGIN, 0},
        {{"--bogus"}, ALPACA_PLUGIN, 2},
        {{"--http-port"}, ALPACA_PLUGIN, 2},
        {{"--http-port", "70000"}, ALPACA_PLUGIN, 2},
        {{"--discovery-port=x"}, ALPACA_PLUGIN, 2},
        {{"--timeout", "0"}, ALPACA_PLUGIN, 2},
        {{"--log-level", "loud"}, ALPACA_PLUGIN, 2},
        {{"--trace-serial=yes"}, ALPACA_PLUGIN, 2},
        {{"--listen", "nosuchif0"}, ALPACA_PLUGIN, 1},
        {{"--http-port", busyPort, "--discovery-port", "0"}, ALPACA_PLUGIN, 1},
        {{"--http-port", "0", "--discovery-port", "0"}, m_dir + "/no/libQIRDome.so", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        const std::string out = m_dir + "/failure.out";
        const pid_t pid = spawnServer(c.args, out, c.plugin);
        ASSERT_GT(pid, 0);
        EXPECT_EQ(exitCode(pid), c.code) << readFile(out);
        if (c.code) {
            EXPECT_NE(readFile(out).find("qirdome-alpaca: "), std::string::npos);
        } else {
            for (const char* option : {"--trace-serial", "--log-level LEVEL"})
                EXPECT_NE(readFile(out).find(option), std::string::npos) << readFile(out);
        }
    }
    ::close(busy);
}

TEST_F(AlpacaServer, ListensOnLoopbackAndBadClientsDoNotHoldIt)
{
    startSimulator();
    startServer();
    // Nothing answers on the computer's other addresses.
    const std::string other = otherAddress();
    if (!other.empty()) {
        const Reply r = m_client.request("GET", "http://" + other + ":" + std::to_string(m_port) +
                                                    "/management/apiversions");
        EXPECT_EQ(r.status, 0) << other << ": " << r.body;
    }

    // Half a request and no request at all hold nothing: others are served,
    // and the server closes both after its idle time.
    const int half = connectLoopback(m_port);
    const int mute = connectLoopback(m_port);
    ASSERT_GE(half, 0);
    ASSERT_GE(mute, 0);
    const std::string partial = "GET /api/v1/dome/0/name HTTP/1.1\r\nHost: x\r\n";
    ASSERT_EQ(::send(half, partial.data(), partial.size(), 0), static_cast<ssize_t>(partial.size()));
    const Reply name = get("name");
    EXPECT_TRUE(name.ok()) << name.body;
    EXPECT_LT(name.seconds, 1.0);
    bool closed = false;
    readUntilClosed(half, 15.0, closed);
    EXPECT_TRUE(closed) << "half a request held its connection";
    readUntilClosed(mute, 12.0, closed);
    EXPECT_TRUE(closed) << "a silent connection was held";
    ::close(half);
    ::close(mute);

    // Too large: a body, and a header.
    const Reply big = put("slewtoazimuth", "Azimuth=10&Pad=" + std::string(20000, 'a'));
    EXPECT_EQ(big.status, 413);
    const int fd = connectLoopback(m_port);
    const std::string huge = "GET /api/v1/dome/0/name HTTP/1.1\r\nHost: x\r\nX-Pad: " +
                             std::string(40000, 'b') + "\r\n\r\n";
    ::send(fd, huge.data(), huge.size(), MSG_NOSIGNAL);
    const std::string answer = readUntilClosed(fd, 5.0, closed);
    EXPECT_TRUE(answer.empty() || answer.rfind("HTTP/1.1 4", 0) == 0) << answer.substr(0, 80);
    ::close(fd);
    EXPECT_TRUE(get("name").ok());
    EXPECT_TRUE(commands().empty()) << joined(commands());
}

// SIGTERM stops the server at once, also while a client waits for a link
// to a controller that does not answer.
TEST_F(AlpacaServer, StopsPromptlyWhileALinkIsPending)
{
    startSimulator();
    qirsim::Options silent;
    silent.silent = true;
    m_sim->controller().setFaults(silent);
    startServer();
    std::thread waiting([this] {
        Client c;
        c.request("PUT", m_base + "/api/v1/dome/0/connected", "Connected=True");
    });
    pause(800);
    const auto start = Clock::now();
    stopServer();
    EXPECT_LT(since(start), 5.0);
    waiting.join();
}

// A controller that misbehaves mid-slew never leaves the dome turning
// unwatched. Garbled replies end the slew with the stop on the wire; a
// silent or unplugged line counts as gone within 10 s: the stop is
// attempted, connected reads false and the next error says why, connecting
// again fails while the line is dead and works once it answers.
TEST_F(AlpacaServer, FaultsOnTheLineStopTheDomeOrEndTheLink)
{
    const std::string link = m_dir + "/ttyQIR0";
    startSlowSimulator(link);
    startServer();
    // A silent controller at connect: an error saying so, in bounded time.
    m_sim->controller().setFault(qirsim::Controller::Fault::Silent, true);
    Reply r = put("connected", "Connected=True");
    EXPECT_GE(r.error(), 0x500) << r.body;
    EXPECT_NE(r.message().find("nothing answered on " + link +
                               " (is it the controller, at 19200 baud?)"),
              std::string::npos)
        << r.body;
    EXPECT_LT(r.seconds, 25.0);
    EXPECT_EQ(value("connected"), false);
    m_sim->controller().setFault(qirsim::Controller::Fault::Silent, false);

    enum How { Garble, Silence, Unplug };
    struct Case {
        const char* name;
        How how;
    } cases[] = {{"garbled", Garble}, {"silent", Silence}, {"unplugged", Unplug}};
    double target = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        connect();
        ASSERT_TRUE(put("slewtoazimuth", "Azimuth=" + std::to_string(target)).ok());
        ASSERT_TRUE(waitFor([&] { return rotating(); }, 5));
        const size_t from = commands().size();
        const size_t lostBefore =
            timesLogged("error: the link is lost: no response from the controller for ");
        const auto t0 = Clock::now();
        if (c.how == Garble) {
            m_sim->controller().setFault(qirsim::Controller::Fault::Garbage, true);
            m_sim->controller().setFault(qirsim::Controller::Fault::Truncate, true);
        } else if (c.how == Silence)
            m_sim->controller().setFault(qirsim::Controller::Fault::Silent, true);
        else
            ASSERT_TRUE(m_sim->unplug());

        // slewing reads false, or the link reads lost; either with the reason.
        std::vector<Reply> errors;
        bool linked = true;
        ASSERT_TRUE(waitFor([&] {
            const Reply s = get("slewing");
            EXPECT_LT(s.seconds, 2.0) << "a status request waited";
            if (s.error() != 0)
                errors.push_back(s);
            linked = s.error() != 0x407;
            return !linked || (s.ok() && s.j["Value"] == false);
        }, 20));
        const double took = since(t0);
        ASSERT_TRUE(c.how == Garble || !errors.empty());
        const std::string why = errors.empty() ? std::string() : errors.back().message();
        std::printf("%s: the slew ended after %.1f s: %s\n", c.name, took,
                    why.empty() ? "at its target" : why.c_str());
        if (c.how == Garble) {
            // slewing reads false only once the dome is still: noise the
            // plug-in reads through ends the slew at its target, noise it
            // cannot read ends it in an error, with the stop.
            EXPECT_TRUE(stillSoon());
            if (errors.empty()) {
                EXPECT_NEAR(m_sim->controller().azimuth(), target, 2.0);
            } else {
                EXPECT_NE(why.find("the dome was told to stop"), std::string::npos) << why;
                EXPECT_TRUE(holds(commandsFrom(from), "ST")) << joined(commandsFrom(from));
            }
        } else {
            EXPECT_FALSE(linked);
            EXPECT_LT(took, 10.0);
            EXPECT_EQ(errors.back().error(), 0x407);
            EXPECT_NE(why.find("no response from the controller"), std::string::npos) << why;
            EXPECT_NE(why.find("the dome was told to stop"), std::string::npos) << why;
            EXPECT_EQ(value("connected"), false);
        }
        if (c.how != Garble) {
            // The log tells the loss with its reason, once per loss.
            EXPECT_EQ(timesLogged("error: the link is lost: no response from the controller for "),
                      lostBefore + 1)
                << log();
            EXPECT_TRUE(logged("error: goto " + std::to_string(static_cast<int>(target)) +
                               ".00 failed: no response from the controller"))
                << log();
        }
        if (c.how == Silence) {
            // The stop went out (the controller took it, answering nothing).
            EXPECT_TRUE(holds(commandsFrom(from), "ST")) << joined(commandsFrom(from));
            EXPECT_TRUE(stillSoon());
        }
        if (c.how != Garble) {
            // Connecting again fails while the line is dead, with the reason.
            r = put("connected", "Connected=True");
            EXPECT_GE(r.error(), 0x500) << r.body;
            // Silent: nothing answered; unplugged: the port is gone.
            EXPECT_TRUE(r.message().find("nothing answered on ") == 0 ||
                        r.message().find("no such port ") == 0)
                << r.body;
            EXPECT_EQ(value("connected"), false);
        }
        if (c.how == Garble) {
            m_sim->controller().setFault(qirsim::Controller::Fault::Garbage, false);
            m_sim->controller().setFault(qirsim::Controller::Fault::Truncate, false);
        } else if (c.how == Silence)
            m_sim->controller().setFault(qirsim::Controller::Fault::Silent, false);
        else {
            std::string error;
            ASSERT_TRUE(m_sim->replug(error)) << error;
        }

        // Once it answers, the dome is driven as before.
        if (value("connected") == false)
            connect();
        target = std::fmod(target + 120, 360);
        r = put("slewtoazimuth", "Azimuth=" + std::to_string(target));
        ASSERT_TRUE(r.ok()) << r.body;
        errors.clear();
        ASSERT_TRUE(waitStill(20, &errors));
        EXPECT_TRUE(errors.empty()) << errors[0].body;
        EXPECT_NEAR(m_sim->controller().azimuth(), target, 2.0);
        ASSERT_TRUE(put("connected", "Connected=False").ok());
        target = std::fmod(target + 120, 360);
    }

    // A slew that outlasts --timeout ends in an error, with the stop.
    stopServer();
    startServer({"--timeout", "2"});
    connect();
    const double away = std::fmod(m_sim->controller().azimuth() + 180, 360);
    ASSERT_TRUE(put("slewtoazimuth", "Azimuth=" + std::to_string(away)).ok());
    const size_t from = commands().size();
    std::vector<Reply> errors;
    ASSERT_TRUE(waitStill(10, &errors));
    EXPECT_TRUE(stillSoon());
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message(), "goto did not complete within 2 s; the dome was told to stop");
    EXPECT_TRUE(holds(commandsFrom(from), "ST")) << joined(commandsFrom(from));
    char name[32];
    std::snprintf(name, sizeof name, "goto %.2f", away);
    EXPECT_TRUE(logged(std::string("error: ") + name +
                       " timed out: goto did not complete within 2 s; the dome was told to stop"))
        << log();
}

// A port that cannot be the controller's says why in words with its path,
// to a client over HTTP, at connect and in the page's test alike: missing,
// not a terminal, nothing answering, no permission (a server of another
// user), held by another program; then, let go, the same port links.
TEST_F(AlpacaServer, BadPortsSayWhyInWordsAtConnectAndInThePortTest)
{
    childprocess::QuietPort quiet, refused;
    ASSERT_FALSE(quiet.path.empty() || refused.path.empty());
    startSimulator();
    const std::string sim = m_sim->devicePath();
    const int holder = ::open(sim.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    const std::string missing = "/dev/ttyUSB-qir-" + std::to_string(::getpid());
    struct Case {
        std::string port;
        std::string words;
        bool otherUser;
    } cases[] = {
        {missing, "no such port " + missing, false},
        {"/dev/null", "/dev/null is not a serial port", false},
        {quiet.path, "nothing answered on " + quiet.path + " (is it the controller, at 19200 baud?)",
         false},
        {sim, sim + " is in use by another program", false},
        {refused.path, "no permission for " + refused.path +
                           ": add the user to the dialout group (`sudo usermod -aG dialout ",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port);
        if (c.otherUser) {
            std::vector<std::string> files = {ALPACA_SERVER, ALPACA_PLUGIN};
            files.push_back((fs::path(ALPACA_PLUGIN).parent_path() / "QIRDome.ui").string());
            std::string why;
            if (!childprocess::refuseTheUser(m_dir, c.port, files, m_asUser, why)) {
                std::cout << "[  SKIPPED ] the no-permission case: " << why << std::endl;
                continue;
            }
            m_program = files[0];
            m_plugin = files[1];
        }
        m_serial = c.port;
        // A store of its own, which the other user may write.
        const std::string store = m_dir + "/" + (c.otherUser ? "other" : "this");
        fs::create_directories(store);
        fs::permissions(store, fs::perms::all, fs::perm_options::add);
        startServer({"--settings", store + "/QIRDome.ini"});
        const Reply r = put("connected", "Connected=True");
        EXPECT_GE(r.error(), 0x500) << r.body;
        EXPECT_EQ(r.message().find(c.words), 0u) << r.body;
        const Reply probe = m_client.request("PUT", m_base + "/setup/v1/dome/0/probe",
                                             "Port=" + c.port);
        ASSERT_EQ(probe.status, 200) << probe.body;
        EXPECT_EQ(probe.j.value("Answers", true), false) << probe.body;
        EXPECT_EQ(probe.j.value("Message", "").find(c.words), 0u) << probe.body;
        EXPECT_EQ(value("connected"), false);
        // The log names the port once.
        EXPECT_TRUE(logged(c.words)) << log();
        EXPECT_FALSE(logged("on " + c.port + ": " + c.words)) << log();
        stopServer();
    }
    m_asUser.clear();
    m_program = ALPACA_SERVER;

    // Let go: the test names the firmware, and the port links.
    ::close(holder);
    m_serial = sim;
    startServer();
    const Reply probe = m_client.request("PUT", m_base + "/setup/v1/dome/0/probe", "Port=" + sim);
    EXPECT_EQ(probe.j.value("Answers", false), true) << probe.body;
    EXPECT_EQ(probe.j.value("Message", "").find("the controller answers on " + sim +
                                                " (firmware Revision 1.42"),
              0u)
        << probe.body;
    connect();
}

#ifdef ALPACA_DOMEHOST
// Two hosts on one port: while the server holds it, domehost is told it is
// in use, in words; once the server let go, domehost links on it, and then
// the server again.
TEST_F(AlpacaServer, TwoHostsOnOnePortOneAfterTheOther)
{
    startSimulator();
    startServer();
    connect();
    const std::string port = m_sim->devicePath();
    auto domehost = [&](std::string& out) {
        const pid_t pid = childprocess::spawn(
            {ALPACA_DOMEHOST, "--settings", m_dir + "/other.ini", "--port", port, "status"},
            {"HOME=" + m_dir, "PATH=/usr/bin:/bin", "QIRDOME_PLUGIN=" ALPACA_PLUGIN},
            m_dir + "/domehost.out");
        int status = 0;
        const bool ended = childprocess::waitExit(pid, 30, status);
        out = readFile(m_dir + "/domehost.out");
        return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    std::string out;
    EXPECT_EQ(domehost(out), 2) << out;
    EXPECT_NE(out.find(port + " is in use by another program"), std::string::npos) << out;
    ASSERT_TRUE(put("connected", "Connected=False").ok());
    EXPECT_EQ(domehost(out), 0) << out;
    connect();
}
#endif

// What the controller does by itself is what clients read, within a poll:
// a turn at the hand paddle reads slewing until the dome stops, a close at
// the controller reads Closing and then Closed, and a move begun before the
// server started reads slewing right after the connect.
TEST_F(AlpacaServer, WhatTheControllerDoesByItselfIsWhatClientsRead)
{
    startSlowSimulator();
    startServer();
    connect();
    EXPECT_EQ(value("slewing"), false);
    EXPECT_EQ(value("athome"), true);
    // Idle, each poll costs one short status.
    m_sim->controller().clearCommands();
    ASSERT_TRUE(waitFor([&] { return commands().size() >= 4; }, 10));
    EXPECT_EQ(count("?"), commands().size()) << joined(commands());
    m_sim->controller().clearCommands();

    ASSERT_TRUE(m_sim->controller().handPaddleTurn(+1, 60));   // 2 s
    ASSERT_TRUE(waitFor([&] { return value("slewing") == true; }, 2.0));
    EXPECT_EQ(value("athome"), false);
    // The page's state shows it as the motion slot's running operation.
    EXPECT_EQ(setupState()["Operations"]["Motion"]["Running"]["What"],
              "turn without a command from here");
    ASSERT_TRUE(waitStill(10));
    EXPECT_FALSE(rotating());
    EXPECT_NEAR(value("azimuth").get<double>(), m_sim->controller().azimuth(), 0.5);
    EXPECT_NEAR(m_sim->controller().azimuth(), 240.0, 2.0);
    // The log tells it, once, with where it stopped; so does the state.
    char stoppedAt[64];
    std::snprintf(stoppedAt, sizeof stoppedAt, "the dome stopped at azimuth %.2f",
                  value("azimuth").get<double>());
    ASSERT_TRUE(waitFor([&] { return logged(stoppedAt); }, 2.0)) << log();
    EXPECT_EQ(timesLogged("the dome turns without a command from here (at azimuth "), 1u) << log();
    json turned = setupState()["Operations"]["Motion"];
    EXPECT_EQ(turned["Running"]["Serial"], 0) << turned;
    EXPECT_EQ(turned["Ended"]["What"], "turn without a command from here") << turned;
    EXPECT_EQ(turned["Ended"]["How"], "done") << turned;
    EXPECT_EQ(turned["Ended"]["Text"], stoppedAt) << turned;

    ASSERT_TRUE(put("openshutter").ok());
    ASSERT_TRUE(waitStill(15));
    ASSERT_EQ(value("shutterstatus"), 0);
    EXPECT_EQ(value("altitude"), 90.0);
    EXPECT_EQ(actions(), std::vector<std::string>{"OP"}) << joined(commands());
    m_sim->controller().closeLocally();
    ASSERT_TRUE(waitFor([&] { return value("shutterstatus") == 3; }, 2.0));
    EXPECT_EQ(value("slewing"), true);
    EXPECT_EQ(value("altitude"), 0.0);
    ASSERT_TRUE(waitFor([&] { return value("shutterstatus") == 1; }, 10));
    EXPECT_EQ(m_sim->controller().mainPanel(), "SHUT");
    EXPECT_EQ(value("slewing"), false);
    EXPECT_EQ(actions(), std::vector<std::string>{"OP"}) << joined(commands());
    EXPECT_EQ(timesLogged("info: the controller is closing the shutter by itself (its rain shutdown "
                          "or its close button)"),
              1u)
        << log();
    const json closed = setupState()["Operations"]["Shutter"];
    EXPECT_EQ(closed["Ended"]["What"], "close by the controller") << closed;
    EXPECT_EQ(closed["Ended"]["How"], "done") << closed;
    EXPECT_EQ(closed["Ended"]["Text"], "the shutter closed") << closed;
    // Nothing of our own open is told as the controller's.
    EXPECT_EQ(timesLogged("by itself"), 1u) << log();

    // A move the server did not start, under way when it comes up.
    stopServer();
    m_sim->controller().handle("60.00 MV");
    ASSERT_TRUE(rotating());
    startServer();
    connect();
    EXPECT_EQ(value("slewing"), true);
    ASSERT_TRUE(waitStill(15));
    EXPECT_FALSE(rotating());
    EXPECT_NEAR(value("azimuth").get<double>(), 60.0, 2.0);
    EXPECT_TRUE(logged("the dome turns without a command from here")) << log();

    // At exit, what letting go leaves as it was is told: the open shutter.
    ASSERT_TRUE(put("openshutter").ok());
    ASSERT_TRUE(waitStill(15));
    ASSERT_EQ(value("shutterstatus"), 0);
    stopServer();
    EXPECT_TRUE(logged("info: unlinked; the shutter was left open")) << log();
    EXPECT_TRUE(logged("qirdome-alpaca: on exit: the shutter was left open")) << log();
}

// Letting go never leaves the dome turning: Connected=False and SIGTERM
// mid-slew send the stop before the port closes, and SIGTERM during a
// two-stage close (the dropout's stage first) finishes it before the
// server exits.
TEST_F(AlpacaServer, LettingGoStopsTheDomeAndFinishesAClose)
{
    startSlowSimulator();
    startServer();
    connect();
    ASSERT_TRUE(put("slewtoazimuth", "Azimuth=0").ok());
    ASSERT_TRUE(waitFor([&] { return rotating(); }, 5));
    size_t from = commands().size();
    Reply r = put("connected", "Connected=False");
    ASSERT_TRUE(r.ok()) << r.body;
    EXPECT_EQ(value("connected"), false);
    EXPECT_TRUE(stillSoon());
    EXPECT_TRUE(holds(commandsFrom(from), "ST")) << joined(commandsFrom(from));
    EXPECT_TRUE(logged("warning: goto 0.00 ended: a client disconnected; the dome was told to stop"))
        << log();
    EXPECT_TRUE(logged("info: unlinked; the dome was told to stop")) << log();

    connect();
    ASSERT_TRUE(put("slewtoazimuth", "Azimuth=300").ok());
    ASSERT_TRUE(waitFor([&] { return rotating(); }, 5));
    from = commands().size();
    stopServer();   // SIGTERM; exits 0
    EXPECT_TRUE(stillSoon());
    EXPECT_TRUE(holds(commandsFrom(from), "ST")) << joined(commandsFrom(from));

    startServer();
    connect();
    json s = applySettings("disableDropout=0");
    ASSERT_EQ(s["Apply"]["State"], "saved") << s.dump();
    ASSERT_TRUE(put("openshutter").ok());
    ASSERT_TRUE(waitStill(20));
    ASSERT_EQ(value("shutterstatus"), 0);
    m_sim->controller().clearCommands();
    ASSERT_TRUE(put("closeshutter").ok());
    ASSERT_TRUE(waitFor([&] { return holds(commands(), "UP"); }, 3));
    ASSERT_EQ(m_sim->controller().mainPanel(), "OPEN");
    const auto t0 = Clock::now();
    ::kill(m_pid, SIGTERM);
    // Meanwhile the server answers, and takes on nothing new.
    ASSERT_TRUE(waitFor([&] { return stopping(); }, 5));
    EXPECT_EQ(value("shutterstatus"), 3);
    r = put("openshutter");
    EXPECT_EQ(r.error(), 0x40B) << r.body;
    EXPECT_NE(r.message().find("the server is stopping"), std::string::npos) << r.body;
    awaitExit(30.0, 0);
    EXPECT_LT(since(t0), 15.0);
    EXPECT_EQ(actions(), (std::vector<std::string>{"UP", "CL"})) << joined(commands());
    EXPECT_EQ(m_sim->controller().mainPanel(), "SHUT");
    EXPECT_EQ(m_sim->controller().dropoutPanel(), "SHUT");
    EXPECT_NE(readFile(m_dir + "/server.out").find("on exit: the shutter closed"),
              std::string::npos)
        << readFile(m_dir + "/server.out");
    EXPECT_TRUE(logged("info: close ended: the program is stopping; the shutter closed")) << log();
    EXPECT_TRUE(logged("warning: openshutter refused (asked by 127.0.0.1): the server is stopping"))
        << log();

    // A second signal cuts the wait short: out at once, the close left.
    startServer();
    connect();
    ASSERT_TRUE(put("openshutter").ok());
    ASSERT_TRUE(waitStill(20));
    m_sim->controller().clearCommands();
    ASSERT_TRUE(put("closeshutter").ok());
    ASSERT_TRUE(waitFor([&] { return holds(commands(), "UP"); }, 3));
    ::kill(m_pid, SIGTERM);
    ASSERT_TRUE(waitFor([&] { return stopping(); }, 5));
    EXPECT_EQ(value("shutterstatus"), 3);
    const auto t1 = Clock::now();
    ::kill(m_pid, SIGTERM);
    awaitExit(5.0, 1);
    EXPECT_LT(since(t1), 2.0);
    EXPECT_EQ(actions(), std::vector<std::string>{"UP"}) << joined(commands());
    EXPECT_NE(readFile(m_dir + "/server.out").find("a second signal"), std::string::npos)
        << readFile(m_dir + "/server.out");
}

// Safety gets through: a park during a goto and a close during an open are
// accepted, the running motion is stopped and the park or close proceeds;
// abortslew still stops everything.
TEST_F(AlpacaServer, ParkAndCloseGetThroughAGotoAndAnOpen)
{
    startSlowSimulator();
    startServer();
    connect();
    struct Case {
        const char* first;
        const char* firstBody;
        const char* then;
        const char* next;   // the command that follows the stop
    } cases[] = {
        {"slewtoazimuth", "Azimuth=0", "park", "HM"},
        {"openshutter", "", "closeshutter", "CL"},
        {"openshutter", "", "park", "HM"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.then) + " during " + c.first);
        if (std::string(c.first) == "openshutter" && value("shutterstatus") != 1) {
            ASSERT_TRUE(put("closeshutter").ok());
            ASSERT_TRUE(waitStill(15));
        }
        if (std::string(c.then) == "park") {
            ASSERT_TRUE(put("slewtoazimuth", "Azimuth=90").ok());
            ASSERT_TRUE(waitStill(15));
        }
        ASSERT_TRUE(put(c.first, c.firstBody).ok());
        ASSERT_TRUE(waitFor([&] {
            return rotating() || m_sim->controller().mainPanel() == "OPENING";
        }, 3));
        const size_t from = commands().size();
        const Reply r = put(c.then);
        ASSERT_TRUE(r.ok()) << r.body;
        std::vector<Reply> errors;
        ASSERT_TRUE(waitStill(20, &errors));
        EXPECT_TRUE(errors.empty()) << errors[0].body;
        std::vector<std::string> acted;
        for (const std::string& a : commandsFrom(from))
            if (a != "?" && a != "+")
                acted.push_back(a);
        ASSERT_GE(acted.size(), 2u) << joined(acted);
        EXPECT_EQ(acted[0], "ST") << joined(acted);
        EXPECT_EQ(acted[1], c.next) << joined(acted);
        if (std::string(c.then) == "park") {
            EXPECT_EQ(value("atpark"), true);
            EXPECT_TRUE(m_sim->controller().atHome());
        } else {
            EXPECT_EQ(value("shutterstatus"), 1);
            EXPECT_EQ(m_sim->controller().mainPanel(), "SHUT");
        }
    }

    // abortslew: a goto and an open at once, both stopped.
    ASSERT_TRUE(put("slewtoazimuth", "Azimuth=0").ok());
    ASSERT_TRUE(put("openshutter").ok());
    ASSERT_TRUE(waitFor([&] {
        return rotating() && m_sim->controller().mainPanel() == "OPENING";
    }, 3));
    const size_t from = commands().size();
    ASSERT_TRUE(put("abortslew").ok());
    ASSERT_TRUE(waitFor([&] { return value("slewing") == false; }, 2));
    EXPECT_TRUE(stillSoon());
    EXPECT_EQ(m_sim->controller().mainPanel(), "STOPPED");
    EXPECT_TRUE(holds(commandsFrom(from), "ST")) << joined(commandsFrom(from));
    EXPECT_TRUE(waitFor([&] { return value("shutterstatus") == 4; }, 2.0));   // halted midway
}

// An answer right after a command that stops the dome reflects a status
// read after the stop, not the last poll's: slew (or open), abort, read
// devicestate, as clients do, round after round.
TEST_F(AlpacaServer, AnAnswerRightAfterAStopReflectsAStatusReadAfterIt)
{
    startSlowSimulator();
    startServer();
    connect();
    const auto stateOf = [](const json& list) {
        std::map<std::string, json> out;
        for (const json& e : list)
            out[e["Name"]] = e["Value"];
        return out;
    };
    double target = 0;
    for (int round = 0; round < 4; ++round) {
        for (const bool shutter : {false, true}) {
            SCOPED_TRACE(std::string(shutter ? "open" : "slew") + ", round " +
                         std::to_string(round));
            if (shutter && m_sim->controller().mainPanel() != "SHUT") {
                ASSERT_TRUE(put("closeshutter").ok());
                ASSERT_TRUE(waitStill(15));
            }
            const Reply started = shutter ? put("openshutter")
                                          : put("slewtoazimuth", "Azimuth=" + std::to_string(target));
            ASSERT_TRUE(started.ok()) << started.body;
            ASSERT_TRUE(waitFor([&] {
                return shutter ? m_sim->controller().mainPanel() == "OPENING" : rotating();
            }, 3));
            const Reply r = put("abortslew");
            ASSERT_TRUE(r.ok()) << r.body;
            auto st = stateOf(value("devicestate"));
            EXPECT_EQ(st["Slewing"], false);
            EXPECT_FALSE(rotating());
            EXPECT_NEAR(st["Azimuth"].get<double>(), m_sim->controller().azimuth(), 0.15);
            if (shutter) {
                EXPECT_EQ(m_sim->controller().mainPanel(), "STOPPED");
                EXPECT_EQ(st["ShutterStatus"], 4);   // halted midway, as the controller says
            }
            target = std::fmod(target + 170, 360);
        }
    }
}

// Each slot (the dome's motion, the shutter) publishes in the page's state
// what runs and how the last operation ended, under the number it ran as:
// done, stopped (by the abort, for the park, for the close), failed with
// the reason, timed out. A continuation keeps its number.
TEST_F(AlpacaServer, EachSlotPublishesHowItsLastOperationEnded)
{
    startSlowSimulator();
    startServer();
    connect();
    const auto slot = [&](const char* which) { return setupState()["Operations"][which]; };
    json m = slot("Motion");
    EXPECT_EQ(m["Running"]["Serial"], 0) << m;
    EXPECT_EQ(m["Ended"]["Serial"], 0) << m;
    // Waits for the slot's last ending to be number serial; that ending.
    const auto endingOf = [&](const char* which, unsigned serial) {
        json e;
        EXPECT_TRUE(waitFor([&] { return (e = slot(which)["Ended"])["Serial"] == serial; }, 20))
            << e;
        return e;
    };
    long long lastAt = 0;
    struct Expect {
        const char* what;
        const char* how;
        const char* text;   // the start of the text
    };
    const auto check = [&](const json& e, const Expect& x) {
        EXPECT_EQ(e["What"], x.what) << e;
        EXPECT_EQ(e["How"], x.how) << e;
        EXPECT_EQ(e["Text"].get<std::string>().rfind(x.text, 0), 0u) << e;
        EXPECT_GE(e["At"].get<long long>(), lastAt) << e;
        lastAt = e["At"].get<long long>();
    };

    // A goto stopped for a park, the park done.
    ASSERT_TRUE(put("slewtoazimuth", "Azimuth=0").ok());
    m = slot("Motion");
    const unsigned gotoSerial = m["Running"]["Serial"];
    EXPECT_GT(gotoSerial, 0u);
    EXPECT_EQ(m["Running"]["What"], "goto 0.00");
    ASSERT_TRUE(waitFor([&] { return rotating(); }, 5));
    ASSERT_TRUE(put("park").ok());
    m = slot("Motion");
    check(m["Ended"], {"goto 0.00", "stopped", "for the park"});
    EXPECT_EQ(m["Ended"]["Serial"], gotoSerial);
    const unsigned parkSerial = m["Running"]["Serial"];
    EXPECT_GT(parkSerial, gotoSerial);
    check(endingOf("Motion", parkSerial), {"park", "done", ""});
    // The ending is published with the completion; until a status shows the
    // dome still, slewing reads true and atpark false, as a client sees it.
    ASSERT_TRUE(waitFor([&] { return value("slewing") == false; }, 5));
    EXPECT_EQ(value("atpark"), true);

    // An open stopped for a close, the close done.
    ASSERT_TRUE(put("openshutter").ok());
    const unsigned openSerial = slot("Shutter")["Running"]["Serial"];
    ASSERT_TRUE(waitFor([&] { return m_sim->controller().mainPanel() == "OPENING"; }, 3));
    ASSERT_TRUE(put("closeshutter").ok());
    json sh = slot("Shutter");
    check(sh["Ended"], {"open", "stopped", "for the close"});
    EXPECT_EQ(sh["Ended"]["Serial"], openSerial);
    check(endingOf("Shutter", sh["Running"]["Serial"]), {"close", "done", ""});

    // A goto stopped by the abort.
    ASSERT_TRUE(put("slewtoazimuth", "Azimuth=90").ok());
    const unsigned abortedSerial = slot("Motion")["Running"]["Serial"];
    ASSERT_TRUE(waitFor([&] { return rotating(); }, 5));
    ASSERT_TRUE(put("abortslew").ok());
    m = slot("Motion");
    EXPECT_EQ(m["Running"]["Serial"], 0) << m;
    check(m["Ended"], {"goto 90.00", "stopped", "by the abort"});
    EXPECT_EQ(m["Ended"]["Serial"], abortedSerial);

    // A goto that fails as the controller falls silent: the reason stays
    // published once the link is gone.
    ASSERT_TRUE(put("slewtoazimuth", "Azimuth=200").ok());
    const unsigned failedSerial = slot("Motion")["Running"]["Serial"];
    ASSERT_TRUE(waitFor([&] { return rotating(); }, 5));
    m_sim->controller().setFault(qirsim::Controller::Fault::Silent, true);
    const json failed = endingOf("Motion", failedSerial);
    check(failed, {"goto 200.00", "failed", "no response from the controller for "});
    EXPECT_NE(failed["Text"].get<std::string>().find("the dome was told to stop"),
              std::string::npos) << failed;
    m_sim->controller().setFault(qirsim::Controller::Fault::Silent, false);
    EXPECT_EQ(setupState()["Connected"], false);

    // A goto that outlasts --timeout.
    stopServer();
    startServer({"--timeout", "1"});
    connect();
    lastAt = 0;
    const double away = std::fmod(m_sim->controller().azimuth() + 180, 360);
    ASSERT_TRUE(put("slewtoazimuth", "Azimuth=" + std::to_string(away)).ok());
    const unsigned lateSerial = slot("Motion")["Running"]["Serial"];
    char name[32];
    std::snprintf(name, sizeof name, "goto %.2f", away);
    check(endingOf("Motion", lateSerial),
          {name, "timed out", "goto did not complete within 1 s; the dome was told to stop"});
    EXPECT_TRUE(stillSoon());
}

// A reply the controller garbles or cuts short may carry the azimuth and
// still lack the panels: a closed shutter then stays Closed (not the error
// state, which stays for a panel the controller reports halted midway).
TEST_F(AlpacaServer, AGarbledReplyKeepsTheShutterAsLastRead)
{
    startSlowSimulator();
    startServer();
    connect();
    ASSERT_EQ(value("shutterstatus"), 1);
    m_sim->controller().setFault(qirsim::Controller::Fault::Garbage, true);
    m_sim->controller().setFault(qirsim::Controller::Fault::Truncate, true);
    const auto t0 = Clock::now();
    int reads = 0;
    while (since(t0) < 4.0) {
        const Reply r = get("shutterstatus");
        if (r.ok()) {
            ++reads;
            EXPECT_EQ(r.j["Value"], 1) << "after " << since(t0) << " s";
        }
        pause(100);
    }
    m_sim->controller().setFault(qirsim::Controller::Fault::Garbage, false);
    m_sim->controller().setFault(qirsim::Controller::Fault::Truncate, false);
    EXPECT_GT(reads, 10);
    EXPECT_EQ(m_sim->controller().mainPanel(), "SHUT");
    // The log tells when the replies turned unusable and usable again.
    ASSERT_TRUE(waitFor([&] { return logged("the controller's replies are usable again after "); },
                        5))
        << log();
    EXPECT_TRUE(logged("info: the controller's replies are unusable (result code ")) << log();
}

// 50 clients poll devicestate and azimuth while the dome slews and the
// shutter moves: every request is answered without an error, and the slews
// end where they should, as quickly as without the load.
TEST_F(AlpacaServer, FiftyClientsPollWhileTheDomeMoves)
{
    const char* env = std::getenv("ALPACA_LOAD_SECONDS");
    const double seconds = env && *env ? std::atof(env) : 30.0;
    startConnected(2.0);
    std::atomic<bool> stop{false};
    std::atomic<long> answered{0}, failures{0};
    std::atomic<double> slowest{0};
    std::vector<std::string> firstFailure(50);
    std::vector<std::thread> clients;
    for (int i = 0; i < 50; ++i) {
        clients.emplace_back([&, i] {
            Client c;
            const std::string base = m_base + "/api/v1/dome/0/";
            for (long n = 0; !stop; ++n) {
                const Reply r = c.request("GET", base + (n % 2 ? "azimuth" : "devicestate") +
                                                     "?ClientID=" + std::to_string(i + 1) +
                                                     "&ClientTransactionID=" + std::to_string(n + 1));
                ++answered;
                double seen = slowest;
                while (r.seconds > seen && !slowest.compare_exchange_weak(seen, r.seconds)) {
                }
                if (!r.ok() || r.j["ClientTransactionID"] != n + 1) {
                    if (failures++ == 0 || firstFailure[i].empty())
                        firstFailure[i] = std::to_string(r.status) + " " + r.body;
                }
                // Faster than any client polls, yet leaving the machine to others.
                pause(5);
            }
        });
    }
    const auto start = Clock::now();
    int slews = 0;
    double target = 90;
    bool open = true;
    while (since(start) < seconds) {
        ASSERT_TRUE(put(open ? "openshutter" : "closeshutter").ok());
        const auto t0 = Clock::now();
        ASSERT_TRUE(put("slewtoazimuth", "Azimuth=" + std::to_string(target)).ok());
        std::vector<Reply> errors;
        ASSERT_TRUE(waitStill(60, &errors));
        EXPECT_TRUE(errors.empty()) << errors[0].body;
        // 90 degrees at 60 degrees a second (model), with the polls' delay.
        EXPECT_LT(since(t0), 8.0);
        EXPECT_NEAR(m_sim->controller().azimuth(), target, 2.0);
        EXPECT_EQ(value("shutterstatus"), open ? 0 : 1);
        ++slews;
        target = std::fmod(target + 90, 360);
        open = !open;
    }
    stop = true;
    for (std::thread& t : clients)
        t.join();
    EXPECT_GE(slews, 2);
    EXPECT_EQ(failures, 0) << [&] {
        for (const std::string& s : firstFailure)
            if (!s.empty())
                return s;
        return std::string();
    }();
    EXPECT_GT(answered, 50 * 20 * seconds);
    EXPECT_LT(slowest, 2.0);
    std::printf("load: %ld requests in %.0f s, slowest %.3f s, %d slews\n", answered.load(),
                seconds, slowest.load(), slews);
}

// One store for every host on the computer: a setting made on the setup
// page is what a later `domehost status` links with (the fault this
// prevents: domehost sent its own file's rain shutdown, and the controller's
// rain shutdown was off when rain came), a setting made by domehost is what
// the server's next link sends, and a link that changes the controller's
// value says so with both values.
TEST_F(AlpacaServer, OneStoreForEveryHostAndALinkThatChangesTheControllerSaysSo)
{
#ifndef ALPACA_DOMEHOST
    GTEST_SKIP() << "domehost is not built";
#else
    const std::string system = m_dir + "/system";
    const std::string store = system + "/QIRDome.ini";
    fs::create_directories(system);
    m_env = {"QIRDOME_SYSTEM_DIR=" + system};
    startConnected();
    json s = applySettings("rainShutdown=0&autoShutdown=0");
    ASSERT_EQ(s["Apply"]["State"], "saved") << s.dump();
    EXPECT_NE(readFile(store).find("RainShutdown=0"), std::string::npos) << readFile(store);
    EXPECT_FALSE(m_sim->controller().options().rainSnowEnabled);
    ASSERT_TRUE(put("connected", "Connected=False").ok());

    // Someone turns it on at the controller; domehost, by hand, with the
    // same store, puts the stored value back and says what it changed.
    m_sim->controller().handle("RN");
    m_sim->controller().clearCommands();
    auto domehost = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {ALPACA_DOMEHOST, "--port", m_sim->devicePath(), "--poll-ms", "20"});
        const std::string out = m_dir + "/domehost.out";
        const pid_t pid = childprocess::spawn(
            args, {"HOME=" + m_dir, "PATH=/usr/bin:/bin", "QIRDOME_SYSTEM_DIR=" + system}, out);
        int status = -1;
        EXPECT_TRUE(pid > 0 && childprocess::waitExit(pid, 60.0, status));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readFile(out);
        return readFile(out);
    };
    std::string out = domehost({"status"});
    const std::string warning = "the link set the controller's rain shutdown to off (it was on), "
                                "from " + store;
    EXPECT_NE(out.find(warning), std::string::npos) << out;
    EXPECT_FALSE(m_sim->controller().options().rainSnowEnabled);
    auto sent = m_sim->controller().commands();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "RN"), 0) << joined(sent);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "RF"), 1) << joined(sent);
    // With its log on, the same line at warning; a link that changes
    // nothing says nothing.
    out = domehost({"--log", "status"});
    EXPECT_EQ(out.find("rain shutdown"), std::string::npos) << out;

    // domehost changes it; the server's next link sends that.
    out = domehost({"settings", "rainShutdown=1", "autoShutdown=1"});
    EXPECT_NE(readFile(store).find("RainShutdown=1"), std::string::npos) << out;
    m_sim->controller().handle("RF");
    m_sim->controller().clearCommands();
    connect();
    sent = m_sim->controller().commands();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "RN"), 1) << joined(sent);
    EXPECT_TRUE(m_sim->controller().options().rainSnowEnabled);
    EXPECT_TRUE(waitFor([&] {
        return timesLogged("warning: the link set the controller's rain shutdown to on (it was "
                           "off), from " + store) == 1;
    }, 10)) << log();
    // And the page shows what the controller holds now.
    EXPECT_EQ(setupState()["Values"]["rainShutdown"], "1") << setupState().dump();
    // The server's identities are its own, not in the shared store.
    EXPECT_EQ(readFile(store).find("UniqueID"), std::string::npos) << readFile(store);
#endif
}

}  // namespace
