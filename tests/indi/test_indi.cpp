// indi_qir_dome under INDI's own server, driven by INDI's own clients.
//
// Each test serves a simulated controller on a pseudo-terminal from this
// process, starts indiserver with the driver on a free loopback port (a
// preloaded shim keeps it off the network), with HOME in a scratch folder,
// and talks to it only through indi_setprop and indi_getprop. What reached
// the controller is read from the simulator's command log. Every process the
// test starts is stopped by its pid.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qirsim.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const char* const kDevice = "QIR Dome";

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

double since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A port nobody listens on right now.
int freeLoopbackPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in.sin_port = 0;
    socklen_t len = sizeof in;
    int port = -1;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&in), &len) == 0)
        port = ntohs(in.sin_port);
    if (fd >= 0)
        ::close(fd);
    return port;
}

// The addresses listening on a TCP port, from /proc/net/tcp and tcp6, as
// "ADDR" hex strings.
std::vector<std::string> listeners(int port)
{
    std::vector<std::string> out;
    char portHex[8];
    std::snprintf(portHex, sizeof portHex, "%04X", port);
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::stringstream s(readFile(table));
        std::string line;
        std::getline(s, line);
        while (std::getline(s, line)) {
            std::stringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            const size_t colon = local.find(':');
            if (state == "0A" && colon != std::string::npos && local.substr(colon + 1) == portHex)
                out.push_back(local.substr(0, colon));
        }
    }
    return out;
}

struct ClientRun {
    int status = -1;
    std::string out;
    double seconds = 0;
};

class IndiDome : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string templ = (fs::temp_directory_path() / "indi-qir-XXXXXX").string();
        ASSERT_NE(mkdtemp(&templ[0]), nullptr);
        m_dir = templ;
        fs::create_directories(m_dir + "/log");
    }

    void TearDown() override
    {
        stopServer();
        m_sim.reset();
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }

    // The simulated controller, quick but with real travel times, answering
    // every command as the real one does.
    void startSimulator(double timeScale = 10.0)
    {
        qirsim::Options o;
        o.timeScale = timeScale;
        o.acknowledge = true;
        m_sim.reset(new qirsim::PtyServer(o));
        std::string error;
        ASSERT_TRUE(m_sim->start(error)) << error;
    }

    void startServer()
    {
        m_port = freeLoopbackPort();
        ASSERT_GT(m_port, 0);
        std::vector<std::string> args = {INDI_SERVER, "-p", std::to_string(m_port), "-u",
                                         m_dir + "/indi.sock", "-r", "0", "-l",
                                         m_dir + "/log", INDI_DRIVER};
        std::vector<std::string> env = {"HOME=" + m_dir, "LD_PRELOAD=" LOOPBACK_SHIM,
                                        "PATH=/usr/bin:/bin"};
        // A sanitizer build of the driver reports into files the test reads.
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
            const char* v = std::getenv(name);
            env.push_back(std::string(name) + "=" + (v && *v ? std::string(v) + ":" : "") +
                          "log_path=" + m_dir + "/sanitizer");
        }
        if (const char* v = std::getenv("LSAN_OPTIONS"))
            env.push_back(std::string("LSAN_OPTIONS=") + v);
        m_serverPid = spawn(args, env, m_dir + "/indiserver.out");
        ASSERT_GT(m_serverPid, 0);
        // Up when the driver answers.
        const auto start = Clock::now();
        while (getprop("CONNECTION.CONNECT").empty()) {
            ASSERT_LT(since(start), 15.0) << "indiserver did not come up:\n"
                                          << readFile(m_dir + "/indiserver.out");
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // Only loopback listens.
        const std::vector<std::string> where = listeners(m_port);
        ASSERT_FALSE(where.empty());
        for (const std::string& a : where)
            EXPECT_TRUE(a == "0100007F" || a == "00000000000000000000000001000000")
                << "indiserver listens on " << a;
    }

    void stopServer()
    {
        if (m_serverPid <= 0)
            return;
        // The driver is indiserver's child: stopped by its pid too.
        std::vector<pid_t> children;
        std::stringstream s(readFile("/proc/" + std::to_string(m_serverPid) + "/task/" +
                                     std::to_string(m_serverPid) + "/children"));
        pid_t child = 0;
        while (s >> child)
            children.push_back(child);
        // The server first: the driver then sees the end of its input and
        // exits on its own, as it does in use.
        ::kill(m_serverPid, SIGTERM);
        reap(m_serverPid);
        for (pid_t c : children) {
            // Not our child: wait until it is gone, bounded, then insist.
            const auto start = Clock::now();
            while (alive(c) && since(start) < 10.0)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_FALSE(alive(c)) << "the driver did not exit after the server";
            ::kill(c, SIGKILL);
        }
        m_serverPid = -1;
        for (const auto& e : fs::directory_iterator(m_dir))
            if (e.path().filename().string().rfind("sanitizer", 0) == 0)
                ADD_FAILURE() << "the driver's sanitizer report:\n" << readFile(e.path().string());
    }

    // Running (a zombie waiting for its parent counts as gone).
    static bool alive(pid_t pid)
    {
        const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
        const size_t paren = stat.rfind(')');
        return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
    }

    static void reap(pid_t pid)
    {
        const auto start = Clock::now();
        int status = 0;
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            if (since(start) > 5.0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    pid_t spawn(std::vector<std::string> args, std::vector<std::string> env,
                const std::string& output)
    {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<char*> argv, envp;
        for (std::string& a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        for (std::string& e : env)
            envp.push_back(&e[0]);
        envp.push_back(nullptr);
        pid_t pid = -1;
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        return pid;
    }

    // Runs an INDI client to completion (bounded).
    ClientRun client(const char* program, std::vector<std::string> args)
    {
        args.insert(args.begin(), {program, "-p", std::to_string(m_port)});
        const std::string out = m_dir + "/client.out";
        const auto start = Clock::now();
        ClientRun run;
        const pid_t pid = spawn(args, {"HOME=" + m_dir, "PATH=/usr/bin:/bin"}, out);
        if (pid <= 0)
            return run;
        int status = 0;
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            if (since(start) > 20.0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                run.out = "timed out";
                return run;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        run.seconds = since(start);
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.out = readFile(out);
        while (!run.out.empty() && (run.out.back() == '\n' || run.out.back() == '\r'))
            run.out.pop_back();
        return run;
    }

    // "PROPERTY.ELEMENT" of the device; "" when not there.
    std::string getprop(const std::string& what, double waitSeconds = 1)
    {
        char t[16];
        std::snprintf(t, sizeof t, "%g", waitSeconds);
        const ClientRun r = client(INDI_GETPROP, {"-1", "-t", t, std::string(kDevice) + "." + what});
        return r.status == 0 ? r.out : std::string();
    }
    std::string state(const std::string& property) { return getprop(property + "._STATE"); }

    int setprop(const std::string& assignment)
    {
        return client(INDI_SETPROP, {std::string(kDevice) + "." + assignment}).status;
    }

    // Waits for a state other than Busy; returns it ("" on time-out).
    std::string settle(const std::string& property, double seconds)
    {
        const auto start = Clock::now();
        while (since(start) < seconds) {
            const std::string s = state(property);
            if (!s.empty() && s != "Busy")
                return s;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return std::string();
    }

    void connect()
    {
        ASSERT_EQ(setprop("DEVICE_PORT.PORT=" + m_sim->devicePath()), 0);
        ASSERT_EQ(setprop("CONNECTION.CONNECT=On"), 0);
        ASSERT_EQ(settle("CONNECTION", 15), "Ok") << messages();
        // Connected means the first poll's and the dialog's queries have run.
        m_sim->controller().clearCommands();
    }

    // The simulator, the server, and the driver linked to the simulator.
    void startConnected(double timeScale = 10.0)
    {
        startSimulator(timeScale);
        startServer();
        connect();
    }

    std::vector<std::string> commands() { return m_sim->controller().commands(); }
    // The commands that change something (no status queries).
    std::vector<std::string> actions()
    {
        std::vector<std::string> out;
        for (const std::string& c : commands())
            if (c != "?" && c != "+" && c != "HELP")
                out.push_back(c);
        return out;
    }
    size_t count(const std::string& command)
    {
        const auto all = commands();
        return static_cast<size_t>(std::count(all.begin(), all.end(), command));
    }
    // What the driver told its clients (indiserver's log of driver messages).
    std::string messages()
    {
        std::string all;
        for (const auto& e : fs::directory_iterator(m_dir + "/log"))
            all += readFile(e.path().string());
        return all;
    }

    std::string m_dir;
    std::unique_ptr<qirsim::PtyServer> m_sim;
    pid_t m_serverPid = -1;
    int m_port = -1;
};

std::string joined(const std::vector<std::string>& v)
{
    std::string out;
    for (const auto& s : v)
        out += "[" + s + "]";
    return out;
}

TEST_F(IndiDome, ConnectSlewSyncAndBadValuesRefusedWithNothingSent)
{
    startSimulator(2.0);   // the slew below takes about a second: long enough to see it Busy
    startServer();
    // A client cannot choose the library the driver loads.
    const std::string library = getprop("QIR_PLUGIN.PATH");
    EXPECT_NE(library.find("libQIRDome"), std::string::npos) << library;
    setprop("QIR_PLUGIN.PATH=/nonexistent/libOther.so");
    connect();
    EXPECT_EQ(getprop("QIR_PLUGIN.PATH"), library);
    EXPECT_EQ(getprop("QIR_INFO.FIRMWARE"), "Revision 1.42 QIR Mirovanth");

    // A slew: Busy, then Ok at the target, one move.
    ASSERT_EQ(setprop("ABS_DOME_POSITION.DOME_ABSOLUTE_POSITION=123.4"), 0);
    EXPECT_EQ(state("ABS_DOME_POSITION"), "Busy");
    EXPECT_EQ(settle("ABS_DOME_POSITION", 20), "Ok");
    EXPECT_EQ(count("123.40 MV"), 1u) << joined(commands());
    EXPECT_NEAR(std::stod(getprop("ABS_DOME_POSITION.DOME_ABSOLUTE_POSITION")), 123.4, 2.5);
    EXPECT_NEAR(m_sim->controller().azimuth(), 123.4, 2.5);

    ASSERT_EQ(setprop("DOME_SYNC.DOME_SYNC_VALUE=200"), 0);
    EXPECT_EQ(settle("DOME_SYNC", 10), "Ok");
    EXPECT_EQ(count("200.00 RE"), 1u) << joined(commands());

    // Refused before anything reaches the controller. INDI's own range check
    // lets NaN through; text never reaches the driver as a number.
    m_sim->controller().clearCommands();
    for (const char* bad : {"400", "-5", "nan", "inf", "-inf", "abc"}) {
        SCOPED_TRACE(bad);
        setprop(std::string("ABS_DOME_POSITION.DOME_ABSOLUTE_POSITION=") + bad);
        setprop(std::string("DOME_SYNC.DOME_SYNC_VALUE=") + bad);
        setprop(std::string("QIR_ROTATION.HOME_AZ=") + bad);
        EXPECT_NE(state("ABS_DOME_POSITION"), "Busy");
    }
    setprop("QIR_WEATHER.RAIN_SENSORS=100");
    setprop("QIR_ROTATION.TICKS_PER_REV=12.5");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(actions().empty()) << joined(actions());
    EXPECT_EQ(state("ABS_DOME_POSITION"), "Alert");
    EXPECT_NE(messages().find("goto nan refused"), std::string::npos) << messages();
    EXPECT_NE(getprop("ABS_DOME_POSITION.DOME_ABSOLUTE_POSITION"), "nan");

    // The same link still works: a slew stopped halfway, then home.
    m_sim->controller().clearCommands();
    ASSERT_EQ(setprop("ABS_DOME_POSITION.DOME_ABSOLUTE_POSITION=20"), 0);
    ASSERT_EQ(setprop("DOME_ABORT_MOTION.ABORT=On"), 0);
    EXPECT_EQ(settle("DOME_ABORT_MOTION", 10), "Ok");
    EXPECT_EQ(settle("ABS_DOME_POSITION", 10), "Idle");
    EXPECT_EQ(count("ST"), 1u) << joined(commands());
    EXPECT_GT(m_sim->controller().azimuth(), 25.0);
    ASSERT_EQ(setprop("QIR_FIND_HOME.FIND=On"), 0);
    EXPECT_EQ(settle("QIR_FIND_HOME", 20), "Ok");
    EXPECT_EQ(count("HM"), 1u) << joined(commands());
    EXPECT_TRUE(m_sim->controller().atHome());
    ASSERT_EQ(setprop("CONNECTION.DISCONNECT=On"), 0);
    EXPECT_EQ(settle("CONNECTION", 10), "Idle");
    EXPECT_EQ(getprop("CONNECTION.CONNECT"), "Off");
}

TEST_F(IndiDome, ShutterWithTheDropoutRainAndParkClosingOnce)
{
    startConnected();

    // Hand the dropout to the plug-in and close on park, from INDI.
    ASSERT_EQ(setprop("QIR_SHUTTER_OPTIONS.DISABLE_DROPOUT=Off"), 0);
    EXPECT_EQ(settle("QIR_SHUTTER_OPTIONS", 10), "Ok");
    EXPECT_EQ(getprop("QIR_SHUTTER_OPTIONS.DISABLE_DROPOUT"), "Off");
    ASSERT_EQ(setprop("DOME_SHUTTER_PARK_POLICY.SHUTTER_CLOSE_ON_PARK=On"), 0);
    EXPECT_EQ(settle("DOME_SHUTTER_PARK_POLICY", 10), "Ok");
    EXPECT_EQ(getprop("DOME_SHUTTER_PARK_POLICY.SHUTTER_CLOSE_ON_PARK"), "On");
    EXPECT_NE(readFile(m_dir + "/.config/indi_qir_dome/QIRDome.ini").find("CloseOnPark=1"),
              std::string::npos);

    m_sim->controller().clearCommands();
    ASSERT_EQ(setprop("DOME_SHUTTER.SHUTTER_OPEN=On"), 0);
    EXPECT_EQ(settle("DOME_SHUTTER", 20), "Ok");
    EXPECT_EQ(m_sim->controller().mainPanel(), "OPEN");
    EXPECT_EQ(m_sim->controller().dropoutPanel(), "OPEN");
    std::vector<std::string> a = actions();
    EXPECT_EQ(a, (std::vector<std::string>{"OP", "DN"})) << joined(commands());

    m_sim->controller().clearCommands();
    ASSERT_EQ(setprop("DOME_SHUTTER.SHUTTER_CLOSE=On"), 0);
    EXPECT_EQ(settle("DOME_SHUTTER", 20), "Ok");
    EXPECT_EQ(actions(), (std::vector<std::string>{"UP", "CL"})) << joined(commands());
    EXPECT_EQ(m_sim->controller().mainPanel(), "SHUT");

    // In rain: Alert with the code, and no "OP".
    m_sim->controller().setRain(true);
    m_sim->controller().clearCommands();
    ASSERT_EQ(setprop("DOME_SHUTTER.SHUTTER_OPEN=On"), 0);
    EXPECT_EQ(settle("DOME_SHUTTER", 20), "Alert");
    EXPECT_EQ(count("OP"), 0u) << joined(commands());
    EXPECT_NE(messages().find("open failed: result code 206"), std::string::npos) << messages();
    m_sim->controller().setRain(false);

    // Park with the shutter open: one close, from the plug-in.
    ASSERT_EQ(setprop("QIR_SHUTTER_OPTIONS.DISABLE_DROPOUT=On"), 0);
    EXPECT_EQ(settle("QIR_SHUTTER_OPTIONS", 10), "Ok");
    ASSERT_EQ(setprop("DOME_SHUTTER.SHUTTER_OPEN=On"), 0);
    EXPECT_EQ(settle("DOME_SHUTTER", 20), "Ok");
    ASSERT_EQ(setprop("ABS_DOME_POSITION.DOME_ABSOLUTE_POSITION=30"), 0);
    EXPECT_EQ(settle("ABS_DOME_POSITION", 20), "Ok");
    m_sim->controller().clearCommands();
    ASSERT_EQ(setprop("DOME_PARK.PARK=On"), 0);
    EXPECT_EQ(settle("DOME_PARK", 30), "Ok");
    EXPECT_EQ(getprop("DOME_PARK.PARK"), "On");
    EXPECT_EQ(count("CL"), 1u) << joined(commands());
    EXPECT_EQ(m_sim->controller().mainPanel(), "SHUT");
    EXPECT_TRUE(m_sim->controller().atHome());
    EXPECT_EQ(getprop("DOME_SHUTTER.SHUTTER_CLOSE"), "On");
}

TEST_F(IndiDome, SettingsReachTheControllerAndACalibrationKeepsUpdatesFlowing)
{
    startConnected(3.0);   // a calibration turn of a few seconds
    EXPECT_EQ(getprop("QIR_ROTATION.HOME_AZ"), "180");

    ASSERT_EQ(setprop("QIR_ROTATION.HOME_AZ=190"), 0);
    EXPECT_EQ(settle("QIR_ROTATION", 10), "Ok");
    EXPECT_EQ(count("190 HZ"), 1u) << joined(commands());
    EXPECT_DOUBLE_EQ(m_sim->controller().options().homeAz, 190.0);
    EXPECT_EQ(getprop("QIR_ROTATION.HOME_AZ"), "190");
    ASSERT_EQ(setprop("QIR_WEATHER.WATCHDOG_S=90"), 0);
    EXPECT_EQ(settle("QIR_WEATHER", 10), "Ok");
    EXPECT_EQ(m_sim->controller().options().watchdogResetTime, 90);

    m_sim->controller().clearCommands();
    ASSERT_EQ(setprop("QIR_CALIBRATE.CALIBRATE=On"), 0);
    EXPECT_EQ(state("QIR_CALIBRATE"), "Busy");
    // Meanwhile the position keeps coming, and the server answers at once.
    const ClientRun watch =
        client(INDI_GETPROP, {"-m", "-t", "3", std::string(kDevice) + ".ABS_DOME_POSITION._TS"});
    std::stringstream updates(watch.out);
    std::string line;
    int received = 0;
    while (std::getline(updates, line))
        received += line.find("ABS_DOME_POSITION._TS=") != std::string::npos;
    EXPECT_GE(received, 4) << watch.out;   // one every poll period (500 ms)
    EXPECT_EQ(state("QIR_CALIBRATE"), "Busy") << "the calibration ended before the watch did";
    const ClientRun quick = client(INDI_GETPROP, {"-1", std::string(kDevice) + ".CONNECTION._STATE"});
    EXPECT_LT(quick.seconds, 1.5);
    EXPECT_EQ(settle("QIR_CALIBRATE", 60), "Ok") << messages();
    EXPECT_EQ(count("LR"), 1u) << joined(commands());
    EXPECT_EQ(getprop("QIR_ROTATION.TICKS_PER_REV"), "5012");
}

// A controller that misbehaves: the link fails with an Alert in bounded time,
// or a slew ends (Ok or Alert) instead of staying Busy; the server answers
// throughout, and once the line is good again the same link works.
TEST_F(IndiDome, FaultsEndInAlertsNotInBusyForever)
{
    struct Fault {
        const char* name;
        bool silent, garbage, truncate;
    } faults[] = {
        {"silent", true, false, false},
        {"garbage", false, true, false},
        {"truncated", false, false, true},
    };
    startSimulator();
    startServer();

    // A silent controller at connect: Alert, with the code, within the
    // link's bound (five help queries).
    qirsim::Options off;
    qirsim::Options silent;
    silent.silent = true;
    m_sim->controller().setFaults(silent);
    ASSERT_EQ(setprop("DEVICE_PORT.PORT=" + m_sim->devicePath()), 0);
    const auto start = Clock::now();
    ASSERT_EQ(setprop("CONNECTION.CONNECT=On"), 0);
    EXPECT_EQ(settle("CONNECTION", 20), "Alert");
    EXPECT_LT(since(start), 15.0);
    EXPECT_NE(messages().find("cannot link to the controller on " + m_sim->devicePath() +
                              ": result code"),
              std::string::npos)
        << messages();
    m_sim->controller().setFaults(off);
    connect();
    // The plug-in takes an unanswered status query for "still moving": the
    // driver's time-out ends such a slew.
    ASSERT_EQ(setprop("QIR_TIMEOUT.SECONDS=15"), 0);

    double target = 40;
    for (const Fault& f : faults) {
        SCOPED_TRACE(f.name);
        qirsim::Options bad;
        bad.silent = f.silent;
        bad.garbage = f.garbage;
        bad.truncate = f.truncate;
        m_sim->controller().setFaults(bad);
        setprop("ABS_DOME_POSITION.DOME_ABSOLUTE_POSITION=" + std::to_string(target));
        const auto t0 = Clock::now();
        std::string s;
        while (since(t0) < 60) {
            const ClientRun r = client(INDI_GETPROP, {"-1", std::string(kDevice) +
                                                          ".ABS_DOME_POSITION._STATE"});
            EXPECT_LT(r.seconds, 3.0) << "the server stopped answering";
            s = r.out;
            if (r.status == 0 && s != "Busy")
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        EXPECT_TRUE(s == "Ok" || s == "Alert") << s << "\n" << messages();
        if (f.silent) {
            EXPECT_EQ(s, "Alert");
        }
        m_sim->controller().setFaults(off);
        target += 60;
        setprop("ABS_DOME_POSITION.DOME_ABSOLUTE_POSITION=" + std::to_string(target));
        EXPECT_EQ(settle("ABS_DOME_POSITION", 30), "Ok") << messages();
        target += 60;
    }
}

}  // namespace
