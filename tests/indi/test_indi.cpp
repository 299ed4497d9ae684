// indi_qir_dome under INDI's own server, driven by INDI's own clients.
//
// Each test serves a simulated controller on a pseudo-terminal from this
// process, starts indiserver with the driver on a free loopback port (a
// preloaded shim keeps it off the network), with HOME in a scratch folder,
// and talks to it only through indi_setprop and indi_getprop. What reached
// the controller is read from the simulator's command log. A recorder reads
// the server's XML stream as any client does, to check at the end of every
// test that no property of the dome is left Busy and that none is sent while
// it is not defined. Where a test follows a mount, INDI's own telescope
// simulator runs on the same server. Every process the test starts is
// stopped by its pid.
#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "guards.h"
#include "host_clock.h"
#include "qirsim.h"
#include "sun.h"
#include "sun_crossing.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const char* const kDevice = "QIR Dome";
const char* const kMount = "Telescope Simulator";
// The base's autosync threshold the tests set, in degrees.
const double kThreshold = 2.0;

using childprocess::readFile;

double since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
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

// The server's XML stream as a client receives it, from connect on.
class Recorder {
public:
    struct Event {
        char kind;   // 'd' defined, 's' set, 'x' deleted
        std::string name, state;
        Clock::time_point at;   // when it arrived
        std::string body;       // what the vector holds, up to its closing tag

        // The value of a number element in body (NaN when none).
        double number(const std::string& element) const
        {
            for (const char* tag : {"<oneNumber name=\"", "<defNumber name=\""}) {
                const size_t at = body.find(tag + element + "\"");
                if (at == std::string::npos)
                    continue;
                const size_t text = body.find('>', at);
                return text == std::string::npos ? NAN : std::strtod(body.c_str() + text + 1, nullptr);
            }
            return NAN;
        }
        // The switch elements body has On, in order: "SHUTTER_CLOSE".
        std::string lit() const
        {
            std::string out;
            for (size_t at = body.find("<"); at != std::string::npos; at = body.find('<', at + 1)) {
                const size_t end = body.find('>', at);
                const size_t close = body.find('<', end);
                if (end == std::string::npos || close == std::string::npos)
                    break;
                const std::string tag = body.substr(at + 1, end - at - 1);
                std::string text = body.substr(end + 1, close - end - 1);
                text.erase(std::remove_if(text.begin(), text.end(), ::isspace), text.end());
                if ((tag.rfind("oneSwitch", 0) == 0 || tag.rfind("defSwitch", 0) == 0) &&
                    text == "On")
                    out += (out.empty() ? "" : " ") + attribute(tag, "name");
            }
            return out;
        }
    };

    bool start(int port)
    {
        m_fd = childprocess::connectLoopback(port);
        if (m_fd < 0)
            return false;
        const char hello[] = "<getProperties version=\"1.7\"/>\n";
        if (::write(m_fd, hello, sizeof hello - 1) != static_cast<ssize_t>(sizeof hello - 1))
            return false;
        m_thread = std::thread([this] {
            char buffer[4096];
            ssize_t n;
            while ((n = ::read(m_fd, buffer, sizeof buffer)) > 0) {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_arrivals.emplace_back(m_stream.size(), Clock::now());
                m_stream.append(buffer, static_cast<size_t>(n));
            }
        });
        return true;
    }

    ~Recorder()
    {
        if (m_fd >= 0)
            ::shutdown(m_fd, SHUT_RDWR);
        if (m_thread.joinable())
            m_thread.join();
        if (m_fd >= 0)
            ::close(m_fd);
    }

    // The device's property messages so far, in order.
    std::vector<Event> events(const std::string& device) const
    {
        std::string stream;
        std::vector<std::pair<size_t, Clock::time_point>> arrivals;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            stream = m_stream;
            arrivals = m_arrivals;
        }
        std::vector<Event> out;
        size_t chunk = 0;
        for (size_t at = stream.find('<'); at != std::string::npos; at = stream.find('<', at + 1)) {
            const size_t end = stream.find('>', at);
            if (end == std::string::npos)
                break;
            const std::string tag = stream.substr(at + 1, end - at - 1);
            const std::string kind = tag.substr(0, tag.find_first_of(" \n\t"));
            const bool vector = kind.size() > 6 && kind.compare(kind.size() - 6, 6, "Vector") == 0;
            char k = 0;
            if (vector && kind.rfind("def", 0) == 0)
                k = 'd';
            else if (vector && kind.rfind("set", 0) == 0)
                k = 's';
            else if (kind == "delProperty")
                k = 'x';
            if (!k || attribute(tag, "device") != device)
                continue;
            // Arrived with the chunk its closing tag came in.
            const size_t closing = k == 'x' ? end : stream.find("</" + kind + ">", end);
            if (closing == std::string::npos)
                break;   // still on its way
            while (chunk + 1 < arrivals.size() && arrivals[chunk + 1].first <= closing)
                ++chunk;
            out.push_back({k, attribute(tag, "name"), attribute(tag, "state"),
                           arrivals.empty() ? Clock::now() : arrivals[chunk].second,
                           k == 'x' ? std::string() : stream.substr(end + 1, closing - end - 1)});
        }
        return out;
    }

    // The states a property was sent with, in order (setOnly: its set
    // messages only, leaving out the definitions a driver sends again to
    // every client that connects).
    std::vector<std::string> states(const std::string& device, const std::string& name,
                                    bool setOnly = false) const
    {
        std::vector<std::string> out;
        for (const Event& e : events(device))
            if (e.kind != 'x' && e.name == name && (!setOnly || e.kind == 's'))
                out.push_back(e.state);
        return out;
    }

    // The name of the element labelled label in the last definition of the
    // device's property ("" when none): INDI's custom debug levels are
    // numbered in the order a process adds them.
    std::string element(const std::string& device, const std::string& property,
                        const std::string& label) const
    {
        std::string stream;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            stream = m_stream;
        }
        std::string found;
        bool inside = false;
        for (size_t at = stream.find('<'); at != std::string::npos; at = stream.find('<', at + 1)) {
            const size_t end = stream.find('>', at);
            if (end == std::string::npos)
                break;
            const std::string tag = stream.substr(at + 1, end - at - 1);
            const std::string kind = tag.substr(0, tag.find_first_of(" \n\t"));
            if (kind.rfind("def", 0) == 0 && kind.size() > 6 &&
                kind.compare(kind.size() - 6, 6, "Vector") == 0)
                inside = attribute(tag, "device") == device && attribute(tag, "name") == property;
            else if (inside && kind.rfind("def", 0) == 0 && attribute(tag, "label") == label)
                found = attribute(tag, "name");
        }
        return found;
    }

    // What is wrong with the stream: a property sent while not defined, or
    // one left Busy. Empty when all is well.
    std::vector<std::string> faults(const std::string& device) const
    {
        std::map<std::string, std::string> defined;
        std::vector<std::string> out;
        for (const Event& e : events(device)) {
            if (e.kind == 'x') {
                if (e.name.empty())
                    defined.clear();
                else
                    defined.erase(e.name);
            } else if (e.kind == 's' && !defined.count(e.name)) {
                out.push_back(e.name + " sent while not defined");
            } else {
                defined[e.name] = e.state;
            }
        }
        for (const auto& d : defined)
            if (d.second == "Busy")
                out.push_back(d.first + " left Busy");
        return out;
    }

    static std::string attribute(const std::string& tag, const std::string& name)
    {
        const std::string key = " " + name + "=\"";
        const size_t at = tag.find(key);
        if (at == std::string::npos)
            return std::string();
        const size_t begin = at + key.size();
        return tag.substr(begin, tag.find('"', begin) - begin);
    }

private:
    int m_fd = -1;
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::string m_stream;
    std::vector<std::pair<size_t, Clock::time_point>> m_arrivals;   // where each read began, when
};

// The simulator's azimuth, sampled every 20 ms from construction on, beside
// what the driver sends: a value a client received follows the controller
// when the controller was there shortly before it arrived.
class AzimuthSampler {
public:
    explicit AzimuthSampler(qirsim::Controller& controller)
        : m_thread([this, &controller] {
              while (m_running) {
                  const double az = controller.azimuth();
                  {
                      std::lock_guard<std::mutex> lock(m_mutex);
                      m_samples.emplace_back(Clock::now(), az);
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(20));
              }
          })
    {
    }
    ~AzimuthSampler()
    {
        m_running = false;
        m_thread.join();
    }
    // Whether the controller stood within 0.15 deg of az (it reports a
    // tenth) at some moment up to lagS before at.
    bool wasAt(double az, Clock::time_point at, double lagS) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto from = at - std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(lagS));
        for (const auto& s : m_samples) {
            const double d = std::fabs(std::remainder(s.second - az, 360.0));
            if (s.first >= from && s.first <= at + std::chrono::milliseconds(50) && d <= 0.15)
                return true;
        }
        return false;
    }

private:
    std::atomic<bool> m_running{true};
    mutable std::mutex m_mutex;
    std::vector<std::pair<Clock::time_point, double>> m_samples;
    std::thread m_thread;
};

struct ClientRun {
    int status = -1;
    std::string out;
    double seconds = 0;
};

class IndiDome : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_dir = childprocess::scratchFolder("indi-qir");
        ASSERT_FALSE(m_dir.empty());
        fs::create_directories(m_dir + "/log");
    }

    void TearDown() override
    {
        if (m_recorder) {
            // Whatever the test left running ends, in bounded time, and
            // nothing stays Busy.
            std::vector<std::string> faults;
            const auto start = Clock::now();
            do {
                faults = m_recorder->faults(kDevice);
                if (faults.empty())
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            } while (since(start) < 15.0);
            for (const std::string& f : faults)
                ADD_FAILURE() << f;
        }
        m_recorder.reset();
        stopServer();
        m_sim.reset();
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }

    // The simulated controller, quick but with real travel times, answering
    // every command as the real one does.
    void startSimulator(double timeScale = 10.0, qirsim::Options o = qirsim::Options())
    {
        o.timeScale = timeScale;
        o.acknowledge = true;
        m_sim.reset(new qirsim::PtyServer(o));
        std::string error;
        ASSERT_TRUE(m_sim->start(error)) << error;
    }

    // With mount, INDI's telescope simulator runs on the same server.
    void startServer(bool mount = false)
    {
        m_port = childprocess::freeLoopbackPort();
        ASSERT_GT(m_port, 0);
        std::vector<std::string> args = {INDI_SERVER, "-p", std::to_string(m_port), "-u",
                                         m_dir + "/indi.sock", "-r", "0", "-l",
                                         m_dir + "/log", m_driver};
        if (mount)
            args.push_back(INDI_TELESCOPE);
        std::vector<std::string> env = {"HOME=" + m_dir, "LD_PRELOAD=" LOOPBACK_SHIM,
                                        "PATH=/usr/bin:/bin"};
        env.insert(env.end(), m_env.begin(), m_env.end());
        // A sanitizer build of the driver reports into files the test reads.
        for (const std::string& e : childprocess::sanitizerEnvironment(m_dir + "/sanitizer"))
            env.push_back(e);
        m_serverPid = childprocess::spawn(args, env, m_dir + "/indiserver.out");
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
        m_recorder.reset(new Recorder);
        m_marks.clear();
        ASSERT_TRUE(m_recorder->start(m_port));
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
        int status = 0;
        childprocess::waitExit(m_serverPid, 5.0, status);
        for (pid_t c : children) {
            // Not our child: wait until it is gone, bounded, then insist.
            const auto start = Clock::now();
            while (alive(c) && since(start) < 10.0)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_FALSE(alive(c)) << "the driver did not exit after the server";
            ::kill(c, SIGKILL);
        }
        m_serverPid = -1;
        for (const std::string& report : childprocess::sanitizerReports(m_dir))
            ADD_FAILURE() << "the driver's sanitizer report:\n" << report;
    }

    // Running (a zombie waiting for its parent counts as gone).
    static bool alive(pid_t pid)
    {
        const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
        const size_t paren = stat.rfind(')');
        return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
    }


    // Runs an INDI client to completion (bounded).
    ClientRun client(const char* program, std::vector<std::string> args)
    {
        args.insert(args.begin(), {program, "-p", std::to_string(m_port)});
        const std::string out = m_dir + "/client.out";
        const auto start = Clock::now();
        ClientRun run;
        const pid_t pid = childprocess::spawn(args, {"HOME=" + m_dir, "PATH=/usr/bin:/bin"}, out);
        if (pid <= 0)
            return run;
        int status = 0;
        if (!childprocess::waitExit(pid, 20.0, status)) {
            run.out = "timed out";
            return run;
        }
        run.seconds = since(start);
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.out = readFile(out);
        while (!run.out.empty() && (run.out.back() == '\n' || run.out.back() == '\r'))
            run.out.pop_back();
        return run;
    }

    // "PROPERTY.ELEMENT" of the device (the dome unless told); "" when not
    // there. The client returns as soon as it has the value: the wait only
    // bounds a server slow to answer (a loaded machine).
    std::string getprop(const std::string& what, double waitSeconds = 5,
                        const char* device = kDevice)
    {
        char t[16];
        std::snprintf(t, sizeof t, "%g", waitSeconds);
        const ClientRun r = client(INDI_GETPROP, {"-1", "-t", t, std::string(device) + "." + what});
        return r.status == 0 ? r.out : std::string();
    }
    std::string state(const std::string& property, const char* device = kDevice)
    {
        return getprop(property + "._STATE", 5, device);
    }

    // Sends a new value; the property's messages so far are marked, so that
    // settle() reads only the driver's answers to it.
    int setprop(const std::string& assignment, const char* device = kDevice)
    {
        const std::string property = assignment.substr(0, assignment.find('.'));
        if (m_recorder)
            m_marks[std::string(device) + "." + property] =
                m_recorder->states(device, property, true).size();
        return client(INDI_SETPROP, {std::string(device) + "." + assignment}).status;
    }

    // Waits for a state other than Busy; returns it ("" on time-out). After
    // a setprop of the property, a state the driver set since then:
    // indi_setprop returns before the driver has handled the value, so the
    // state read right away may still be the one before it (as are the
    // definitions every new client's request brings again).
    std::string settle(const std::string& property, double seconds, const char* device = kDevice)
    {
        const auto mark = m_marks.find(std::string(device) + "." + property);
        if (m_recorder && mark != m_marks.end()) {
            const size_t from = mark->second;
            std::string last;
            waitFor([&] {
                const std::vector<std::string> all = m_recorder->states(device, property, true);
                last = all.size() > from ? all.back() : std::string();
                return !last.empty() && last != "Busy";
            }, seconds);
            return last == "Busy" ? std::string() : last;
        }
        const auto start = Clock::now();
        while (since(start) < seconds) {
            const std::string s = state(property, device);
            if (!s.empty() && s != "Busy")
                return s;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return std::string();
    }

    // Waits until done() holds; false on time-out.
    static bool waitFor(const std::function<bool()>& done, double seconds)
    {
        const auto start = Clock::now();
        while (!done()) {
            if (since(start) > seconds)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return true;
    }

    // How many messages of property the stream has carried so far.
    size_t sent(const std::string& property, const char* device = kDevice)
    {
        return m_recorder->states(device, property).size();
    }
    // The states property was sent with after its first `from` messages,
    // from its first Busy on, repeats dropped: "Busy Ok". "" if never Busy.
    std::string run(const std::string& property, size_t from, const char* device = kDevice)
    {
        const std::vector<std::string> all = m_recorder->states(device, property);
        std::string out, last;
        for (size_t i = from; i < all.size(); ++i) {
            if ((out.empty() && all[i] != "Busy") || all[i] == last)
                continue;
            out += (out.empty() ? "" : " ") + all[i];
            last = all[i];
        }
        return out;
    }
    // The last state property was sent with after its first `from` messages
    // ("" when none since).
    std::string lastSent(size_t from, const std::string& property, const char* device = kDevice)
    {
        const std::vector<std::string> all = m_recorder->states(device, property);
        return all.size() > from ? all.back() : std::string();
    }
    // The set messages of property after its first `from` messages (as
    // sent() counts them), leaving out the definitions every client's
    // request brings again.
    std::vector<Recorder::Event> messagesOf(const std::string& property, size_t from = 0,
                                            const char* device = kDevice)
    {
        std::vector<Recorder::Event> out;
        size_t seen = 0;
        for (const Recorder::Event& e : m_recorder->events(device))
            if (e.kind != 'x' && e.name == property && seen++ >= from && e.kind == 's')
                out.push_back(e);
        return out;
    }
    // Waits until that run has ended (not Busy); returns it.
    std::string waitRun(const std::string& property, size_t from, double seconds,
                        const char* device = kDevice)
    {
        std::string r;
        waitFor([&] {
            r = run(property, from, device);
            return !r.empty() && r.substr(r.rfind(' ') + 1) != "Busy";
        }, seconds);
        return r;
    }

    void connect()
    {
        ASSERT_EQ(setprop("DEVICE_PORT.PORT=" + m_sim->devicePath()), 0);
        ASSERT_EQ(setprop("CONNECTION.CONNECT=On"), 0);
        ASSERT_EQ(settle("CONNECTION", 15), "Ok") << messages();
        // Connected means the first poll's and the dialog's queries have run.
        m_sim->controller().clearCommands();
    }

    void disconnect()
    {
        ASSERT_EQ(setprop("CONNECTION.DISCONNECT=On"), 0);
        ASSERT_TRUE(waitFor([&] { return state("CONNECTION") == "Idle"; }, 10));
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

    std::vector<std::string> m_env;   // more of the server's (and the driver's) environment

    // A guard's close and then its park on the line, its warning with why,
    // and what a client then reads.
    void expectGuardClosedAndParked(const std::string& why)
    {
        ASSERT_TRUE(waitFor([&] {
            const std::vector<std::string> a = actions();
            return !a.empty() && a.back() == "HM" && !m_sim->controller().rotating() &&
                   m_sim->controller().atHome();
        }, 30)) << messages();
        const std::vector<std::string> a = actions();
        const auto close = std::find(a.begin(), a.end(), "CL");
        EXPECT_TRUE(close != a.end() && close < std::find(a.begin(), a.end(), "HM"));
        EXPECT_EQ(std::count(a.begin(), a.end(), "OP"), 0);
        ASSERT_TRUE(waitFor([&] { return getprop("DOME_PARK.PARK") == "On"; }, 15)) << messages();
        EXPECT_EQ(getprop("DOME_SHUTTER.SHUTTER_CLOSE"), "On");
        EXPECT_EQ(m_sim->controller().mainPanel(), "SHUT");
        EXPECT_NE(messages().find("[WARNING] guard: " + why), std::string::npos) << messages();
    }

    // INDI's telescope simulator, linked, at latitude 50 N on the prime
    // meridian, and reporting itself unparked (state Ok): INDI 2.x's dome
    // follows only a mount it has seen so.
    void startMount()
    {
        ASSERT_EQ(setprop("CONNECTION.CONNECT=On", kMount), 0);
        ASSERT_EQ(settle("CONNECTION", 15, kMount), "Ok");
        ASSERT_EQ(setprop("GEOGRAPHIC_COORD.LAT;LONG;ELEV=50;0;0", kMount), 0);
        ASSERT_EQ(settle("TELESCOPE_PARK", 10, kMount), "Ok");
        ASSERT_EQ(getprop("TELESCOPE_PARK.UNPARK", 5, kMount), "On");
    }

    // What a user sets for the dome to follow the mount.
    void follow(bool on)
    {
        ASSERT_EQ(setprop("ACTIVE_DEVICES.ACTIVE_TELESCOPE=" + std::string(kMount)), 0);
        ASSERT_EQ(setprop("DOME_MEASUREMENTS.DM_DOME_RADIUS;DM_SHUTTER_WIDTH=3;1"), 0);
        ASSERT_EQ(setprop("DOME_PARAMS.AUTOSYNC_THRESHOLD=" + std::to_string(kThreshold)), 0);
        ASSERT_EQ(setprop(on ? "DOME_AUTOSYNC.DOME_AUTOSYNC_ENABLE=On"
                             : "DOME_AUTOSYNC.DOME_AUTOSYNC_DISABLE=On"),
                  0);
    }

    // Slews the mount to hour angle ha (hours, negative east of the
    // meridian) and declination dec, and (unless told not to) waits until
    // it tracks there; returns the azimuth it then points at.
    double slewMount(double ha, double dec, bool wait = true)
    {
        const double jd = std::chrono::duration<double>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count() / 86400.0 + 2440587.5;
        const double lst = std::fmod(18.697374558 + 24.06570982441908 * (jd - 2451545.0), 24.0);
        const double ra = std::fmod(lst - ha + 48.0, 24.0);
        const size_t n = sent("EQUATORIAL_EOD_COORD", kMount);
        char assignment[96];
        std::snprintf(assignment, sizeof assignment, "EQUATORIAL_EOD_COORD.RA;DEC=%.5f;%.3f", ra,
                      dec);
        EXPECT_EQ(setprop(assignment, kMount), 0);
        if (wait) {
            EXPECT_EQ(waitRun("EQUATORIAL_EOD_COORD", n, 60, kMount), "Busy Ok");
        }
        const double rad = M_PI / 180.0, h = ha * 15.0 * rad, d = dec * rad, lat = 50.0 * rad;
        const double az = std::atan2(std::sin(h), std::cos(h) * std::sin(lat) -
                                                      std::tan(d) * std::cos(lat)) / rad;
        return std::fmod(az + 180.0 + 360.0, 360.0);
    }

    static double apart(double a, double b)
    {
        const double d = std::fabs(std::fmod(a - b, 360.0));
        return std::min(d, 360.0 - d);
    }
    double domeAz() { return std::stod(getprop("ABS_DOME_POSITION.DOME_ABSOLUTE_POSITION")); }

    // The driver's pid (indiserver's child), or -1.
    pid_t driverPid()
    {
        std::stringstream s(readFile("/proc/" + std::to_string(m_serverPid) + "/task/" +
                                     std::to_string(m_serverPid) + "/children"));
        pid_t child = -1;
        s >> child;
        return child;
    }

    // A slow dome (5 deg/s, as a real one), whose slews last long enough to
    // act in the middle of one, with real shutter travel times.
    void startSlowSimulator()
    {
        qirsim::Options o;
        o.rotationDegPerSec = 5.0;
        startSimulator(1.0, o);
    }

    // Whether the commands hold first and, later, second.
    bool inOrder(const std::string& first, const std::string& second)
    {
        const auto all = commands();
        const auto a = std::find(all.begin(), all.end(), first);
        return a != all.end() && std::find(a + 1, all.end(), second) != all.end();
    }

    // Writes a client's raw XML to the server on a connection of its own,
    // held open until the server has read it all and the driver has
    // answered (the refusal message seen) or seconds have passed.
    void sendRaw(const std::string& xml, const std::string& answer, double seconds = 10)
    {
        const int fd = childprocess::connectLoopback(m_port);
        ASSERT_GE(fd, 0);
        size_t done = 0;
        while (done < xml.size()) {
            const ssize_t n = ::write(fd, xml.data() + done, xml.size() - done);
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        EXPECT_EQ(done, xml.size());
        EXPECT_TRUE(waitFor([&] { return messages().find(answer) != std::string::npos; }, seconds))
            << answer << "\n" << messages().substr(0, 4000);
        ::close(fd);
    }
    std::string newText(const std::string& property, const std::string& element,
                        const std::string& text)
    {
        return std::string("<newTextVector device=\"") + kDevice + "\" name=\"" + property +
               "\"><oneText name=\"" + element + "\">" + text + "</oneText></newTextVector>\n";
    }
    std::string newNumber(const std::string& property, const std::string& element,
                          const std::string& text)
    {
        return std::string("<newNumberVector device=\"") + kDevice + "\" name=\"" + property +
               "\"><oneNumber name=\"" + element + "\">" + text +
               "</oneNumber></newNumberVector>\n";
    }

    std::map<std::string, size_t> m_marks;   // "DEVICE.PROPERTY": messages before the last setprop
    std::string m_driver = INDI_DRIVER;   // the driver indiserver starts
    std::string m_dir;
    std::unique_ptr<qirsim::PtyServer> m_sim;
    std::unique_ptr<Recorder> m_recorder;
    pid_t m_serverPid = -1;
    int m_port = -1;
};

std::string qirhostStopText()
{
    return "the dome was told to stop";
}

// How often text holds what.
size_t occurrences(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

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

    // The plug-in sends two decimals: a sync that would read 360.00 goes as
    // north.
    ASSERT_EQ(setprop("DOME_SYNC.DOME_SYNC_VALUE=359.996"), 0);
    EXPECT_EQ(settle("DOME_SYNC", 10), "Ok");
    EXPECT_TRUE(waitFor([&] { return count("0.00 RE") == 1; }, 5)) << joined(commands());
    ASSERT_EQ(setprop("DOME_SYNC.DOME_SYNC_VALUE=200"), 0);
    EXPECT_EQ(settle("DOME_SYNC", 10), "Ok");
    EXPECT_TRUE(waitFor([&] { return count("200.00 RE") == 1; }, 5)) << joined(commands());
    EXPECT_EQ(count("360.00 RE"), 0u) << joined(commands());

    // Refused before anything reaches the controller: "nan", "inf" and "abc"
    // are no decimals, and never reach INDI's own reading.
    m_sim->controller().clearCommands();
    for (const char* bad : {"400", "360", "-5", "nan", "inf", "-inf", "abc"}) {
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
    EXPECT_NE(messages().find("goto 360 refused"), std::string::npos) << messages();
    EXPECT_NE(messages().find("DOME_ABSOLUTE_POSITION refused: not a decimal number"),
              std::string::npos) << messages();
    EXPECT_NE(getprop("ABS_DOME_POSITION.DOME_ABSOLUTE_POSITION"), "nan");

    // The same link still works: a slew stopped halfway, then home.
    m_sim->controller().clearCommands();
    ASSERT_EQ(setprop("ABS_DOME_POSITION.DOME_ABSOLUTE_POSITION=20"), 0);
    ASSERT_EQ(setprop("DOME_ABORT_MOTION.ABORT=On"), 0);
    EXPECT_EQ(settle("DOME_ABORT_MOTION", 10), "Ok");
    EXPECT_EQ(settle("ABS_DOME_POSITION", 10), "Idle");
    EXPECT_TRUE(waitFor([&] { return count("ST") == 1; }, 5)) << joined(commands());
    EXPECT_EQ(count("ST"), 1u) << joined(commands());
    EXPECT_GT(m_sim->controller().azimuth(), 25.0);
    ASSERT_EQ(setprop("QIR_FIND_HOME.FIND=On"), 0);
    EXPECT_EQ(settle("QIR_FIND_HOME", 20), "Ok");
    EXPECT_EQ(count("HM"), 1u) << joined(commands());
    EXPECT_TRUE(m_sim->controller().atHome());
    disconnect();
    EXPECT_EQ(getprop("CONNECTION.CONNECT"), "Off");
}

// What a client sends is bounded and read strictly before INDI's library
// sees it: long texts (its own buffers fail on 64 KiB) are refused whole,
// also the base's own ACTIVE_DEVICES, and a turn in progress goes on; a
// number is a decimal (or D:M:S), never "0x10" or "90abc"; two shutter
// switches On at once send nothing.
TEST_F(IndiDome, LongTextsAndLooseNumbersAreRefusedAndTheDriverGoesOn)
{
    startSlowSimulator();
    startServer();
    const pid_t driver = driverPid();
    ASSERT_GT(driver, 0);
    const std::string port = getprop("DEVICE_PORT.PORT");
    for (size_t size : {size_t(64) << 10, size_t(1) << 20}) {
        SCOPED_TRACE(size);
        sendRaw(newText("DEVICE_PORT", "PORT", std::string(size, 'p')),
                "DEVICE_PORT.PORT refused: a text of " + std::to_string(size) +
                    " bytes, at most 255 taken");
        EXPECT_EQ(getprop("DEVICE_PORT.PORT"), port);
        EXPECT_EQ(state("DEVICE_PORT"), "Alert");
    }
    // The bound itself is taken.
    ASSERT_EQ(setprop("DEVICE_PORT.PORT=/dev/" + std::string(250, 'x')), 0);
    EXPECT_EQ(settle("DEVICE_PORT", 10), "Ok");
    connect();

    // A turn of half a minute, with long texts for the base's own property.
    const std::string mount = getprop("ACTIVE_DEVICES.ACTIVE_TELESCOPE");
    ASSERT_EQ(setprop("ABS_DOME_POSITION.DOME_ABSOLUTE_POSITION=300"), 0);
    EXPECT_TRUE(waitFor([&] { return count("300.00 MV") == 1; }, 5)) << joined(commands());
    for (size_t size : {size_t(64) << 10, size_t(1) << 20}) {
        SCOPED_TRACE(size);
        sendRaw(newText("ACTIVE_DEVICES", "ACTIVE_TELESCOPE", std::string(size, 't')),
                "ACTIVE_DEVICES.ACTIVE_TELESCOPE refused: a text of " + std::to_string(size) +
                    " bytes, at most 64 taken");
        EXPECT_EQ(getprop("ACTIVE_DEVICES.ACTIVE_TELESCOPE"), mount);
        EXPECT_EQ(state("ABS_DOME_POSITION"), "Busy");
    }
    // Any other text: at most 4 KiB.
    sendRaw(newText("ACTIVE_DEVICES", "ACTIVE_TELESCOPE", std::string(40, 'n')) +
                newText("NO_SUCH_TEXT", "X", std::string(4097, 'n')),
            "NO_SUCH_TEXT.X refused: a text of 4097 bytes, at most 4096 taken");
    EXPECT_EQ(getprop("ACTIVE_DEVICES.ACTIVE_TELESCOPE"), std::string(40, 'n'));

    // Numbers as text: refused whole, whatever INDI's own reading would take.
    for (const char* bad : {"0x10", "90abc", "1e999", "nan", "12,5", "1:2:3:4"}) {
        SCOPED_TRACE(bad);
        sendRaw(newNumber("DOME_SYNC", "DOME_SYNC_VALUE", bad),
                "DOME_SYNC.DOME_SYNC_VALUE refused: not a");
        sendRaw(newNumber("QIR_ROTATION", "HOME_AZ", bad), "QIR_ROTATION.HOME_AZ refused: not a");
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(m_dir + "/log"))
            fs::resize_file(e.path(), 0, ec);   // the next answer is a new one
    }
    sendRaw(newNumber("DOME_SYNC", "DOME_SYNC_VALUE", std::string(65, '1')),
            "DOME_SYNC.DOME_SYNC_VALUE refused: a number of 65 bytes, at most 64 taken");
    // Both shutter switches On: nothing sent.
    ASSERT_EQ(setprop("DOME_SHUTTER.SHUTTER_OPEN;SHUTTER_CLOSE=On;On"), 0);
    EXPECT_EQ(settle("DOME_SHUTTER", 10), "Alert");
    EXPECT_NE(messages().find("DOME_SHUTTER refused: 2 switches On at once"), std::string::npos)
        << messages();

    // The turn went on to its end: one move, no stop, nothing else sent.
    EXPECT_EQ(settle("ABS_DOME_POSITION", 60), "Ok");
    EXPECT_EQ(actions(), (std::vector<std::string>{"300.00 MV"})) << joined(commands());
    EXPECT_EQ(driverPid(), driver);
    EXPECT_TRUE(alive(driver));

    // Sexagesimal, as INDI writes it, still reads.
    ASSERT_EQ(setprop("DOME_SYNC.DOME_SYNC_VALUE=12:30"), 0);
    EXPECT_TRUE(waitFor([&] { return count("12.50 RE") == 1; }, 5)) << joined(commands());
}

// The azimuth rule of every host: rounded to the wire's hundredths, north
// within half a hundredth below 360 goes as 0.00 and the goto completes, 360
// is refused, and no "-0.00" reaches the controller. The home azimuth is
// kept in whole degrees.
TEST_F(IndiDome, AzimuthsRoundAsTheyGoOut)
{
    startConnected();
    ASSERT_EQ(setprop("ABS_DOME_POSITION.DOME_ABSOLUTE_POSITION=100"), 0);
    EXPECT_EQ(settle("ABS_DOME_POSITION", 30), "Ok");
    for (const char* north : {"359.995", "359.999"}) {
        SCOPED_TRACE(north);
        m_sim->controller().clearCommands();
        ASSERT_EQ(setprop(std::string("ABS_DOME_POSITION.DOME_ABSOLUTE_POSITION=") + north), 0);
        EXPECT_EQ(settle("ABS_DOME_POSITION", 30), "Ok") << messages();
        EXPECT_EQ(actions(), (std::vector<std::string>{"0.00 MV"})) << joined(commands());
        ASSERT_EQ(setprop("ABS_DOME_POSITION.DOME_ABSOLUTE_POSITION=100"), 0);
        EXPECT_EQ(settle("ABS_DOME_POSITION", 30), "Ok");
    }
    m_sim->controller().clearCommands();
    ASSERT_EQ(setprop("ABS_DOME_POSITION.DOME_ABSOLUTE_POSITION=360"), 0);
    EXPECT_EQ(settle("ABS_DOME_POSITION", 10), "Alert");
    EXPECT_NE(messages().find("goto 360 refused: an azimuth lies in 0 <= az < 360"),
              std::string::npos) << messages();
    for (const char* zero : {"-0", "-0.004"}) {
        SCOPED_TRACE(zero);
        ASSERT_EQ(setprop(std::string("DOME_SYNC.DOME_SYNC_VALUE=") + zero), 0);
        EXPECT_EQ(settle("DOME_SYNC", 10), "Ok");
    }
    ASSERT_EQ(setprop("DOME_SYNC.DOME_SYNC_VALUE=123.456"), 0);
    EXPECT_EQ(settle("DOME_SYNC", 10), "Ok");
    EXPECT_TRUE(waitFor([&] { return count("123.46 RE") == 1; }, 5)) << joined(commands());
    EXPECT_EQ(actions(), (std::vector<std::string>{"0.00 RE", "0.00 RE", "123.46 RE"}))
        << joined(commands());
    ASSERT_EQ(setprop("QIR_ROTATION.HOME_AZ=123.7"), 0);
    EXPECT_EQ(settle("QIR_ROTATION", 10), "Ok");
    EXPECT_EQ(count("124 HZ"), 1u) << joined(commands());
    EXPECT_EQ(getprop("QIR_ROTATION.HOME_AZ"), "124");
}

TEST_F(IndiDome, ShutterWithTheDropoutAndParkClosingOnce)
{
    startConnected();

    // Hand the dropout to the plug-in, from INDI.
    ASSERT_EQ(setprop("QIR_SHUTTER_OPTIONS.DISABLE_DROPOUT=Off"), 0);
    EXPECT_EQ(settle("QIR_SHUTTER_OPTIONS", 10), "Ok");
    EXPECT_EQ(getprop("QIR_SHUTTER_OPTIONS.DISABLE_DROPOUT"), "Off");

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

    // Park with the shutter open: one close, from the plug-in.
    ASSERT_EQ(setprop("QIR_SHUTTER_OPTIONS.DISABLE_DROPOUT=On"), 0);
    EXPECT_EQ(settle("QIR_SHUTTER_OPTIONS", 10), "Ok");
    ASSERT_EQ(setprop("DOME_SHUTTER.SHUTTER_OPEN=On"), 0);
    EXPECT_EQ(settle("DOME_SHUTTER", 20), "Ok");
    ASSERT_EQ(setprop("ABS_DOME_POSITION.DOME_ABSOLUTE_POSITION=30"), 0);
    EXPECT_EQ(settle("ABS_DOME_POSITION", 20), "Ok");
    m_sim->controller().clearCommands();
    // Close on park, and the park asked for before that setting's answer is
    // back: the plug-in applies them in order, and clients see the shutter
    // closing (not opening) while the dome parks.
    ASSERT_EQ(setprop("DOME_SHUTTER_PARK_POLICY.SHUTTER_CLOSE_ON_PARK=On"), 0);
    ASSERT_EQ(setprop("DOME_PARK.PARK=On"), 0);
    EXPECT_TRUE(waitFor([&] {
        return state("DOME_SHUTTER") == "Busy" && getprop("DOME_SHUTTER.SHUTTER_CLOSE") == "On";
    }, 10)) << state("DOME_SHUTTER") << " open " << getprop("DOME_SHUTTER.SHUTTER_OPEN");
    EXPECT_EQ(settle("DOME_PARK", 30), "Ok");
    EXPECT_EQ(settle("DOME_SHUTTER_PARK_POLICY", 10), "Ok");
    EXPECT_EQ(getprop("DOME_SHUTTER_PARK_POLICY.SHUTTER_CLOSE_ON_PARK"), "On");
    // In the per-user store all hosts share (the test's system folder does not exist).
    EXPECT_NE(readFile(m_dir + "/.config/qirdome/QIRDome.ini").find("CloseOnPark=1"),
              std::string::npos);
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

    // An abort from the event loop cancels the next one on the worker: it
    // ends Idle, cancelled, and the dome is told to stop.
    m_sim->controller().clearCommands();
    ASSERT_EQ(setprop("QIR_CALIBRATE.CALIBRATE=On"), 0);
    EXPECT_EQ(state("QIR_CALIBRATE"), "Busy");
    ASSERT_EQ(setprop("DOME_ABORT_MOTION.ABORT=On"), 0);
    EXPECT_EQ(settle("QIR_CALIBRATE", 10), "Idle") << messages();
    EXPECT_NE(messages().find("calibration stopped: cancelled; the dome was told to stop"),
              std::string::npos)
        << messages();
    EXPECT_TRUE(waitFor([&] { return count("ST") >= 1; }, 5)) << joined(commands());
    EXPECT_EQ(getprop("QIR_ROTATION.TICKS_PER_REV"), "5012");
}

// A controller that misbehaves: the link fails with an Alert in bounded time,
// or a slew ends (Ok or Alert) instead of staying Busy; the server answers
// throughout, and once the line is good again the same link works. (A
// controller that falls silent mid-slew: AControllerThatGoesBadMidSlew...)
TEST_F(IndiDome, FaultsEndInAlertsNotInBusyForever)
{
    struct Fault {
        const char* name;
        bool silent, garbage, truncate;
    } faults[] = {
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
    EXPECT_NE(messages().find("nothing answered on " + m_sim->devicePath() +
                              " (is it the controller, at 19200 baud?)"),
              std::string::npos)
        << messages();
    m_sim->controller().setFaults(off);
    connect();
    ASSERT_EQ(setprop("QIR_TIMEOUT.SECONDS=15"), 0);

    double target = 40;
    for (const Fault& f : faults) {
        SCOPED_TRACE(f.name);
        qirsim::Options bad;
        bad.silent = f.silent;
        bad.garbage = f.garbage;
        bad.truncate = f.truncate;
        m_sim->controller().setFaults(bad);
        const size_t from = sent("ABS_DOME_POSITION");
        setprop("ABS_DOME_POSITION.DOME_ABSOLUTE_POSITION=" + std::to_string(target));
        const auto t0 = Clock::now();
        std::string s;
        while (since(t0) < 60) {
            const ClientRun r = client(INDI_GETPROP, {"-1", std::string(kDevice) +
                                                          ".ABS_DOME_POSITION._STATE"});
            EXPECT_LT(r.seconds, 3.0) << "the server stopped answering";
            s = run("ABS_DOME_POSITION", from);
            s = s.substr(s.rfind(' ') + 1);
            if (!s.empty() && s != "Busy")
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        EXPECT_TRUE(s == "Ok" || s == "Alert") << s << "\n" << messages();
        m_sim->controller().setFaults(off);
        target += 60;
        setprop("ABS_DOME_POSITION.DOME_ABSOLUTE_POSITION=" + std::to_string(target));
        EXPECT_EQ(settle("ABS_DOME_POSITION", 30), "Ok") << messages();
        target += 60;
    }
}

// A port that cannot be the controller's says why in words with its path,
// through a connect and through "Test this port" alike: missing, not a
// terminal, nothing answering, no permission (a driver of another user),
// held by another program. The test of a port answers only while unlinked,
// and names the firmware where the controller answers.
TEST_F(IndiDome, BadPortsSayWhyInWordsAtConnectAndInThePortTest)
{
    childprocess::QuietPort quiet, refused;
    ASSERT_FALSE(quiet.path.empty() || refused.path.empty());
    startSimulator();
    const std::string sim = m_sim->devicePath();
    // Another program holds the simulator's port, as a second host would.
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
    bool asOther = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port);
        if (c.otherUser && !asOther) {
            // The driver alone as the other user: indiserver starts it
            // through a script, its plug-in beside it.
            stopServer();
            std::vector<std::string> files = {INDI_DRIVER};
            const fs::path plugin = fs::path(INDI_DRIVER).parent_path().parent_path() / "src";
            for (const char* name : {"libQIRDome.so", "QIRDome.ui"})
                files.push_back((plugin / name).string());
            std::vector<std::string> asUser;
            std::string why;
            if (!childprocess::refuseTheUser(m_dir, c.port, files, asUser, why)) {
                std::cout << "[  SKIPPED ] the no-permission case: " << why << std::endl;
                continue;
            }
            m_driver = files[0];
            if (!asUser.empty()) {
                m_driver = m_dir + "/bin/indi_qir_dome_as_nobody";
                std::string line = "exec";
                for (const std::string& a : asUser)
                    line += " " + a;
                std::ofstream(m_driver) << "#!/bin/sh\n" << line << " " << files[0] << " \"$@\"\n";
                fs::permissions(m_driver, fs::perms::all, fs::perm_options::add);
            }
            asOther = true;
        }
        if (m_serverPid <= 0)
            startServer();
        const size_t before = occurrences(messages(), c.words);
        ASSERT_EQ(setprop("DEVICE_PORT.PORT=" + c.port), 0);
        ASSERT_EQ(setprop("CONNECTION.CONNECT=On"), 0);
        EXPECT_EQ(settle("CONNECTION", 20), "Alert") << messages();
        ASSERT_EQ(setprop("QIR_PORT_TEST.TEST=On"), 0);
        EXPECT_EQ(settle("QIR_PORT_TEST", 20), "Alert") << messages();
        // Once from the connect, once from the test; the log names the port once.
        EXPECT_TRUE(waitFor([&] { return occurrences(messages(), c.words) >= before + 2; }, 5))
            << messages();
        EXPECT_EQ(messages().find("on " + c.port + ": " + c.words), std::string::npos)
            << messages();
        EXPECT_EQ(state("QIR_PORT_TEST"), "Alert");
        EXPECT_EQ(getprop("QIR_PORT_TEST.TEST"), "Off");
    }
    stopServer();
    m_driver = INDI_DRIVER;

    // Let go, the same port links, one host after the other; the test
    // names the firmware, and a linked driver tests no port.
    ::close(holder);
    startServer();
    ASSERT_EQ(setprop("DEVICE_PORT.PORT=" + sim), 0);
    ASSERT_EQ(setprop("QIR_PORT_TEST.TEST=On"), 0);
    EXPECT_EQ(settle("QIR_PORT_TEST", 20), "Ok") << messages();
    EXPECT_NE(messages().find("the controller answers on " + sim + " (firmware Revision 1.42"),
              std::string::npos)
        << messages();
    connect();
    ASSERT_EQ(setprop("QIR_PORT_TEST.TEST=On"), 0);
    EXPECT_EQ(settle("QIR_PORT_TEST", 10), "Alert") << messages();
    EXPECT_NE(messages().find("linked on " + sim + " now; disconnect first to test a port"),
              std::string::npos)
        << messages();
    disconnect();
}

// What the controller reports shows from the first moment after a connect:
// the shutter, and whether the dome is parked (INDI's park data says so and
// the controller reports the dome at home).
TEST_F(IndiDome, ParkAndShutterStatesRightAfterConnect)
{
    struct Case {
        const char* name;
        double startAz;
        bool open, stoppedMidway;
        const char* parkData;   // parkstatus in INDI's park data file, or none
        const char* park;       // DOME_PARK's switch that is On
        const char* shutter;    // DOME_SHUTTER's state and the switch that is On
    } cases[] = {
        {"fresh, at home, shut", 180, false, false, nullptr, "UNPARK", "Ok SHUTTER_CLOSE"},
        {"parked at home, open", 180, true, false, "true", "PARK", "Ok SHUTTER_OPEN"},
        {"parked, moved away since", 90, false, false, "true", "UNPARK", "Ok SHUTTER_CLOSE"},
        {"unparked at home", 180, false, false, "false", "UNPARK", "Ok SHUTTER_CLOSE"},
        {"shutter stopped midway", 180, false, true, nullptr, "UNPARK", "Alert"},
    };
    startServer();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qirsim::Options o;
        o.startAz = c.startAz;
        o.mainOpen = o.dropoutOpen = c.open;
        startSimulator(10.0, o);
        if (c.stoppedMidway) {
            m_sim->controller().handle("OP");
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            m_sim->controller().handle("ST");
        }
        fs::create_directories(m_dir + "/.indi");
        const std::string parkFile = m_dir + "/.indi/ParkData.xml";
        fs::remove(parkFile);
        if (c.parkData)
            std::ofstream(parkFile) << "<parkdata>\n <device name=\"" << kDevice
                                    << "\">\n  <parkstatus>" << c.parkData
                                    << "</parkstatus>\n </device>\n</parkdata>\n";
        connect();
        EXPECT_EQ(state("DOME_PARK"), "Ok");
        EXPECT_EQ(getprop(std::string("DOME_PARK.") + c.park), "On");
        std::string shutter = state("DOME_SHUTTER");
        for (const char* e : {"SHUTTER_OPEN", "SHUTTER_CLOSE"})
            if (getprop(std::string("DOME_SHUTTER.") + e) == "On")
                shutter += std::string(" ") + e;
        EXPECT_EQ(shutter, c.shutter);
        if (c.stoppedMidway) {
            EXPECT_NE(messages().find("neither open nor closed"), std::string::npos);
        }
        EXPECT_EQ(state("DOME_MOTION"), "Idle");
        EXPECT_TRUE(actions().empty()) << joined(actions());
        ASSERT_NO_FATAL_FAILURE(disconnect());
    }
}

// The dome follows INDI's telescope simulator through the base class's
// slaving, on both sides of the meridian, one move per mount slew, and
// stays put with slaving off; a preset goes the same way.
TEST_F(IndiDome, FollowsTheMountAndGoesToAPreset)
{
    startSimulator();
    startServer(true);
    connect();
    ASSERT_NO_FATAL_FAILURE(startMount());
    // Slaving on: the base first turns the dome (at home, 180) to where the
    // mount points now; the slews below start once that move has ended.
    const size_t first = sent("ABS_DOME_POSITION");
    follow(true);
    waitRun("ABS_DOME_POSITION", first, 20);
    const double coast = std::stod(getprop("QIR_ROTATION.COAST"));
    struct {
        double ha, dec;
    } slews[] = {{-1.5, 40.0}, {1.5, 35.0}, {-1.0, 55.0}};   // east, west, east
    for (const auto& slew : slews) {
        SCOPED_TRACE(slew.ha);
        m_sim->controller().clearCommands();
        const size_t position = sent("ABS_DOME_POSITION"), motion = sent("DOME_MOTION");
        const double az = slewMount(slew.ha, slew.dec);
        // The base may first follow where the mount reported itself just
        // before the slew (its coordinates settle once it has its target);
        // the move to where it points then is one, and arrives.
        const auto endsWith = [](const std::string& r, const std::string& end) {
            return r.size() >= end.size() && r.compare(r.size() - end.size(), end.size(), end) == 0;
        };
        const std::string moved = waitRun("ABS_DOME_POSITION", position, 30);
        EXPECT_TRUE(endsWith(moved, "Busy Ok")) << moved << "\n" << messages();
        EXPECT_TRUE(endsWith(run("DOME_MOTION", motion), "Busy Idle")) << run("DOME_MOTION", motion);
        std::this_thread::sleep_for(std::chrono::seconds(2));   // no second move follows
        size_t moves = 0, there = 0;
        for (const std::string& c : actions())
            if (c.find(" MV") != std::string::npos) {
                ++moves;
                there += apart(std::stod(c), az) <= kThreshold + coast + 1;
            }
        // The base may also anticipate the mount's target (from its
        // TARGET_EOD_COORD, with the hour angle of that moment) before the
        // mount's settled coordinates: both moves then land near it.
        EXPECT_GE(there, 1u) << joined(commands());
        EXPECT_LE(moves, 2u) << joined(commands());
        EXPECT_LE(apart(domeAz(), az), kThreshold + coast) << domeAz() << " for " << az;
    }

    // Slaving off: the mount slews, the dome stays.
    follow(false);
    m_sim->controller().clearCommands();
    const size_t position = sent("ABS_DOME_POSITION");
    slewMount(0.5, 45.0);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_TRUE(actions().empty()) << joined(actions());
    EXPECT_EQ(run("ABS_DOME_POSITION", position), "");

    // The base's presets.
    ASSERT_EQ(setprop("Presets.Preset 1;Preset 2;Preset 3=200;10;20"), 0);
    const size_t before = sent("ABS_DOME_POSITION");
    ASSERT_EQ(setprop("Goto.Preset 1=On"), 0);
    EXPECT_EQ(waitRun("ABS_DOME_POSITION", before, 30), "Busy Ok") << messages();
    EXPECT_EQ(actions(), (std::vector<std::string>{"200.00 MV"})) << joined(commands());
    EXPECT_NEAR(domeAz(), 200.0, coast);
}

// Under "mount locks" the base refuses to park the dome while the mount is
// unparked; once the mount is parked the dome parks, slaving leaves it
// where it is, and the parked state outlasts a reconnect.
TEST_F(IndiDome, MountPolicyAndAParkedDomeThatStaysParked)
{
    startSimulator();
    startServer(true);
    connect();
    ASSERT_NO_FATAL_FAILURE(startMount());
    ASSERT_EQ(setprop("ABS_DOME_POSITION.DOME_ABSOLUTE_POSITION=90"), 0);
    EXPECT_EQ(settle("ABS_DOME_POSITION", 20), "Ok");
    ASSERT_EQ(setprop("MOUNT_POLICY.MOUNT_LOCKS=On"), 0);
    EXPECT_EQ(settle("MOUNT_POLICY", 10), "Ok");

    m_sim->controller().clearCommands();
    ASSERT_EQ(setprop("DOME_PARK.PARK=On"), 0);
    EXPECT_EQ(settle("DOME_PARK", 10), "Alert");
    EXPECT_EQ(getprop("DOME_PARK.UNPARK"), "On");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(actions().empty()) << joined(actions());

    const size_t mountPark = sent("TELESCOPE_PARK", kMount);
    ASSERT_EQ(setprop("TELESCOPE_PARK.PARK=On", kMount), 0);
    ASSERT_EQ(waitRun("TELESCOPE_PARK", mountPark, 90, kMount), "Busy Ok");
    const size_t park = sent("DOME_PARK"), motion = sent("DOME_MOTION");
    ASSERT_EQ(setprop("DOME_PARK.PARK=On"), 0);
    EXPECT_EQ(waitRun("DOME_PARK", park, 30), "Busy Ok") << messages();
    EXPECT_EQ(run("DOME_MOTION", motion), "Busy Idle");
    EXPECT_EQ(getprop("DOME_PARK.PARK"), "On");
    EXPECT_EQ(count("HM"), 1u) << joined(commands());
    EXPECT_TRUE(m_sim->controller().atHome());
    // An abort does not unpark it: a slew is still refused.
    ASSERT_EQ(setprop("DOME_ABORT_MOTION.ABORT=On"), 0);
    EXPECT_EQ(settle("DOME_ABORT_MOTION", 10), "Ok");
    ASSERT_EQ(setprop("ABS_DOME_POSITION.DOME_ABSOLUTE_POSITION=90"), 0);
    EXPECT_EQ(settle("ABS_DOME_POSITION", 10), "Alert");
    EXPECT_EQ(getprop("DOME_PARK.PARK"), "On");

    // Slaving on, the mount unparked and slewing: a parked dome stays home.
    follow(true);
    ASSERT_EQ(setprop("TELESCOPE_PARK.UNPARK=On", kMount), 0);
    EXPECT_EQ(settle("TELESCOPE_PARK", 30, kMount), "Ok");
    m_sim->controller().clearCommands();
    slewMount(-2.0, 30.0);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_TRUE(actions().empty()) << joined(actions());
    EXPECT_TRUE(m_sim->controller().atHome());
    EXPECT_EQ(getprop("DOME_PARK.PARK"), "On");

    // Parked is remembered: a reconnect finds the dome parked.
    follow(false);
    ASSERT_NO_FATAL_FAILURE(disconnect());
    connect();
    EXPECT_EQ(getprop("DOME_PARK.PARK"), "On");
    EXPECT_EQ(state("DOME_PARK"), "Ok");
    // An unpark turns nothing; the dome follows again.
    m_sim->controller().clearCommands();
    ASSERT_EQ(setprop("DOME_PARK.UNPARK=On"), 0);
    EXPECT_EQ(settle("DOME_PARK", 10), "Ok");
    EXPECT_EQ(getprop("DOME_PARK.UNPARK"), "On");
    EXPECT_TRUE(actions().empty()) << joined(actions());
}

// A mount slew while the dome slews, and a client's abort while the dome
// follows: each ends, and nothing is left Busy (checked after every test).
TEST_F(IndiDome, InterruptedSlewsEndAndLeaveNothingBusy)
{
    startSimulator(1.0);   // the dome turns 30 deg/s: its slews last seconds
    startServer(true);
    connect();
    ASSERT_NO_FATAL_FAILURE(startMount());

    // The dome is sent away, slaving is switched on meanwhile (its own first
    // move waits for this one), and the mount slews.
    const size_t first = sent("ABS_DOME_POSITION");
    ASSERT_EQ(setprop("ABS_DOME_POSITION.DOME_ABSOLUTE_POSITION=300"), 0);
    ASSERT_TRUE(waitFor([&] { return !run("ABS_DOME_POSITION", first).empty(); }, 10));
    follow(true);
    const double az = slewMount(-2.0, 30.0);
    EXPECT_NE(run("ABS_DOME_POSITION", first), "");
    // It ends there, then follows the mount.
    EXPECT_TRUE(waitFor([&] {
        return settle("ABS_DOME_POSITION", 1) == "Ok" && apart(domeAz(), az) <= kThreshold + 2.5;
    }, 40)) << domeAz() << " for " << az << "\n" << messages();
    EXPECT_EQ(count("300.00 MV"), 1u) << joined(commands());

    // A client aborts while the dome follows the next slew.
    m_sim->controller().clearCommands();
    const size_t position = sent("ABS_DOME_POSITION");
    slewMount(2.5, 20.0, false);
    ASSERT_TRUE(waitFor([&] { return run("ABS_DOME_POSITION", position) == "Busy"; }, 40))
        << run("ABS_DOME_POSITION", position) << "\n" << messages();
    ASSERT_EQ(setprop("DOME_ABORT_MOTION.ABORT=On"), 0);
    EXPECT_EQ(settle("DOME_ABORT_MOTION", 10), "Ok");
    EXPECT_EQ(run("ABS_DOME_POSITION", position).rfind("Busy Idle", 0), 0u)
        << run("ABS_DOME_POSITION", position);
    EXPECT_TRUE(waitFor([&] { return count("ST") == 1; }, 5)) << joined(commands());
}

// A controller that goes bad in the middle of a slew of a slow dome. Silent:
// the slew ends in an Alert, the stop reaches the controller, the dome
// stands, and the link is lost within 10 s (CONNECTION Alert with the
// reason); connecting again is answered, Alert while the line is silent, Ok
// once it answers. Noisy (garbage lines, replies cut short, no prompt):
// the slew never stays Busy for good; when it ends in an Alert, the stop
// went out and the dome stands (the plug-in reads through much of such
// noise, so the slew may also arrive).
TEST_F(IndiDome, AControllerThatGoesBadMidSlewIsToldToStop)
{
    using Fault = qirsim::Controller::Fault;
    struct Case {
        const char* name;
        std::vector<Fault> faults;
        bool silent;
    } cases[] = {
        {"silent", {Fault::Silent}, true},
        {"noise", {Fault::Garbage, Fault::Truncate, Fault::NoPrompt}, false},
    };
    startSlowSimulator();
    startServer();
    connect();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const double target = std::fmod(m_sim->controller().azimuth() + 150.0, 360.0);
        char label[32];
        std::snprintf(label, sizeof label, "goto %.2f", target);
        const size_t slew = sent("ABS_DOME_POSITION");
        ASSERT_EQ(setprop("ABS_DOME_POSITION.DOME_ABSOLUTE_POSITION=" + std::to_string(target)),
                  0);
        ASSERT_TRUE(waitFor([&] { return !run("ABS_DOME_POSITION", slew).empty(); }, 10));
        ASSERT_TRUE(waitFor([&] { return m_sim->controller().rotating(); }, 10));
        m_sim->controller().clearCommands();
        const auto bad = Clock::now();
        const size_t position = sent("ABS_DOME_POSITION");
        for (Fault f : c.faults)
            m_sim->controller().setFault(f, true);

        // The slew ends: 150 deg at 5 deg/s take 30 s.
        std::string end;
        EXPECT_TRUE(waitFor([&] {
            end = lastSent(position, "ABS_DOME_POSITION");
            return end == "Alert" || end == "Ok" || end == "Idle";
        }, 45)) << end << "\n" << messages();
        if (c.silent || end == "Alert") {
            EXPECT_EQ(end, "Alert") << messages();
            EXPECT_TRUE(waitFor([&] { return count("ST") >= 1; }, 5)) << joined(commands());
            EXPECT_NE(messages().find(qirhostStopText()), std::string::npos) << messages();
            // The log says which goto ended so, and why.
            EXPECT_NE(messages().find(std::string("[ERROR] ") + label +
                                      (c.silent ? " failed: no response from the controller"
                                                : " failed: ")),
                      std::string::npos)
                << messages();
        }
        EXPECT_TRUE(waitFor([&] { return !m_sim->controller().rotating(); }, 5));
        if (c.silent) {
            EXPECT_TRUE(waitFor([&] { return lastSent(0, "CONNECTION") == "Alert"; }, 12));
            EXPECT_LT(since(bad), 12.0);
            EXPECT_NE(messages().find("[ERROR] the link is lost: no response from the controller"),
                      std::string::npos)
                << messages();
            EXPECT_NE(messages().find("[INFO] the controller's replies are unusable (result code"),
                      std::string::npos)
                << messages();
            // A bare connect on the silent line is answered, with why.
            ASSERT_EQ(setprop("CONNECTION.CONNECT=On"), 0);
            EXPECT_EQ(settle("CONNECTION", 25), "Alert") << messages();
            EXPECT_NE(messages().find("cannot link to the controller"), std::string::npos)
                << messages();
        }
        for (Fault f : c.faults)
            m_sim->controller().setFault(f, false);
        if (lastSent(0, "CONNECTION") != "Ok")
            connect();
        // The same driver works again.
        m_sim->controller().clearCommands();
        const size_t again = sent("ABS_DOME_POSITION");
        ASSERT_EQ(setprop("ABS_DOME_POSITION.DOME_ABSOLUTE_POSITION=" +
                          std::to_string(std::fmod(m_sim->controller().azimuth() + 10, 360.0))),
                  0);
        EXPECT_EQ(waitRun("ABS_DOME_POSITION", again, 30), "Busy Ok") << messages();
    }
}

// What the controller does by itself shows as it reports it: an idle driver
// sends nothing and asks one status a poll; a hand-paddle turn reads Busy
// until the relay shows it stopped, with nothing sent to stop it; a close
// from the controller's own button shows on DOME_SHUTTER; a dome still
// turning when the driver starts reads Busy until it stops.
TEST_F(IndiDome, WhatTheControllerDoesByItselfShows)
{
    startSlowSimulator();
    startServer();
    connect();

    // Idle: no position messages, and one "?" a poll (500 ms), nothing else.
    ASSERT_TRUE(waitFor([&] { return state("ABS_DOME_POSITION") == "Idle"; }, 5));
    std::this_thread::sleep_for(std::chrono::milliseconds(600));   // a poll in flight lands
    m_sim->controller().clearCommands();
    const size_t idle = sent("ABS_DOME_POSITION"), shutterIdle = sent("DOME_SHUTTER");
    const size_t logged = messages().size();
    const auto idleStart = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(4));   // the span counted, not a wait for a state
    const double idleSeconds = since(idleStart);
    EXPECT_EQ(sent("ABS_DOME_POSITION"), idle);
    EXPECT_EQ(sent("DOME_SHUTTER"), shutterIdle);
    EXPECT_EQ(messages().substr(logged), "");   // idle polls log nothing
    EXPECT_EQ(count("?"), commands().size()) << joined(commands());
    EXPECT_LE(count("?"), static_cast<size_t>(idleSeconds / 0.5) + 1) << joined(commands());
    EXPECT_GE(count("?"), 2u) << joined(commands());

    // The hand paddle: Busy while it turns, Idle once released, no command.
    m_sim->controller().clearCommands();
    const size_t position = sent("ABS_DOME_POSITION"), motion = sent("DOME_MOTION");
    m_sim->controller().handPaddle(+1);
    EXPECT_TRUE(waitFor([&] {
        return lastSent(position, "ABS_DOME_POSITION") == "Busy" &&
               lastSent(motion, "DOME_MOTION") == "Busy";
    }, 3)) << messages();
    m_sim->controller().handPaddle(0);
    EXPECT_EQ(waitRun("ABS_DOME_POSITION", position, 5), "Busy Idle");
    EXPECT_EQ(waitRun("DOME_MOTION", motion, 5), "Busy Idle");
    EXPECT_TRUE(actions().empty()) << joined(actions());
    EXPECT_NEAR(std::stod(getprop("ABS_DOME_POSITION.DOME_ABSOLUTE_POSITION")),
                m_sim->controller().azimuth(), 0.6);
    // The log tells the owner, once each.
    for (const char* said : {"[INFO] the dome turns without a command from here (at azimuth ",
                             "[INFO] the dome stopped at azimuth "})
        EXPECT_EQ(occurrences(messages(), said), 1u) << said << "\n" << messages();

    // The controller's own close while an open of ours runs: the open ends
    // in an Alert saying why, the shutter shows as the controller reports
    // it, and nothing is sent to stop the close.
    m_sim->controller().clearCommands();
    ASSERT_EQ(setprop("DOME_SHUTTER.SHUTTER_OPEN=On"), 0);
    // Once the driver has read the panels opening (two polls after the open).
    ASSERT_TRUE(waitFor([&] {
        const auto all = commands();
        const auto open = std::find(all.begin(), all.end(), "OP");
        return open != all.end() && std::count(open, all.end(), "?") >= 2;
    }, 5)) << joined(commands());
    ASSERT_EQ(m_sim->controller().mainPanel(), "OPENING");
    const size_t opening = sent("DOME_SHUTTER");
    m_sim->controller().closeLocally();
    EXPECT_TRUE(waitFor([&] {
        const auto shutter = messagesOf("DOME_SHUTTER", opening);
        return !shutter.empty() && shutter.back().lit() == "SHUTTER_CLOSE";
    }, 3)) << messages();
    EXPECT_TRUE(waitFor([&] { return m_sim->controller().mainPanel() == "SHUT"; }, 10));
    EXPECT_TRUE(waitFor([&] {
        const auto shutter = messagesOf("DOME_SHUTTER", opening);
        return shutter.back().state == "Ok" && shutter.back().lit() == "SHUTTER_CLOSE";
    }, 3)) << messages();
    // From the first message that shows the close on (the open's own Busy
    // may still be on its way before it).
    std::string states, last;
    for (const Recorder::Event& e : messagesOf("DOME_SHUTTER", opening))
        if (e.state != last && !(states.empty() && e.lit() == "SHUTTER_OPEN"))
            states += (states.empty() ? "" : " ") + (last = e.state);
    EXPECT_EQ(states.rfind("Alert", 0), 0u) << states;
    EXPECT_EQ(states.substr(states.size() - 2), "Ok") << states;
    EXPECT_NE(messages().find("[WARNING] open stopped: the controller is closing the shutter by itself"),
              std::string::npos)
        << messages();
    EXPECT_EQ(actions(), (std::vector<std::string>{"OP"})) << joined(commands());

    // The controller's own close: Busy closing, then closed.
    ASSERT_EQ(setprop("DOME_SHUTTER.SHUTTER_OPEN=On"), 0);
    ASSERT_EQ(settle("DOME_SHUTTER", 20), "Ok");
    ASSERT_EQ(m_sim->controller().mainPanel(), "OPEN");
    m_sim->controller().clearCommands();
    const size_t shutter = sent("DOME_SHUTTER");
    m_sim->controller().closeLocally();
    EXPECT_TRUE(waitFor([&] {
        return lastSent(shutter, "DOME_SHUTTER") == "Busy" &&
               getprop("DOME_SHUTTER.SHUTTER_CLOSE") == "On";
    }, 3)) << messages();
    EXPECT_EQ(waitRun("DOME_SHUTTER", shutter, 15), "Busy Ok");
    EXPECT_EQ(getprop("DOME_SHUTTER.SHUTTER_CLOSE"), "On");
    EXPECT_EQ(m_sim->controller().mainPanel(), "SHUT");
    EXPECT_TRUE(actions().empty()) << joined(actions());
    EXPECT_EQ(occurrences(messages(), "[INFO] the controller is closing the shutter by itself "
                                      "(its rain shutdown or its close button)"),
              1u)
        << messages();

    // A move begun before the driver started.
    stopServer();
    m_recorder.reset();
    m_sim->controller().handle(std::to_string(std::fmod(m_sim->controller().azimuth() + 60, 360.0)) +
                               " MV");
    ASSERT_TRUE(m_sim->controller().rotating());
    startServer();
    connect();
    EXPECT_EQ(state("ABS_DOME_POSITION"), "Busy");
    EXPECT_EQ(state("DOME_MOTION"), "Busy");
    EXPECT_NE(messages().find("[INFO] the dome turns without a command from here"),
              std::string::npos)
        << messages();
    EXPECT_TRUE(waitFor([&] { return state("ABS_DOME_POSITION") == "Idle"; }, 20));
    EXPECT_EQ(state("DOME_MOTION"), "Idle");
    EXPECT_FALSE(m_sim->controller().rotating());
}

// During a move of ours clients read the controller's azimuth at every
// poll: a goto of 30 deg sends it on its way, each value one the controller
// stood at moments before it arrived. An abort mid-goto is answered once the
// controller has been read after the stop: from that answer on nothing reads
// Busy, and the azimuth is where the dome stopped.
TEST_F(IndiDome, OurMovesShowTheAzimuthOnItsWayAndAnAbortWhereTheDomeStopped)
{
    startSlowSimulator();   // 5 deg/s: the goto takes 6 s
    startServer();
    connect();
    AzimuthSampler controller(m_sim->controller());
    const double start = m_sim->controller().azimuth();
    const double target = std::fmod(start + 30.0, 360.0);
    const size_t from = sent("ABS_DOME_POSITION");
    ASSERT_EQ(setprop("ABS_DOME_POSITION.DOME_ABSOLUTE_POSITION=" + std::to_string(target)), 0);
    ASSERT_EQ(waitRun("ABS_DOME_POSITION", from, 30), "Busy Ok") << messages();
    std::vector<double> between;
    double last = start;
    for (const Recorder::Event& e : messagesOf("ABS_DOME_POSITION", from)) {
        const double az = e.number("DOME_ABSOLUTE_POSITION");
        EXPECT_TRUE(controller.wasAt(az, e.at, 3.0)) << az << " (" << e.state << ")";
        EXPECT_GE(std::remainder(az - last, 360.0), -0.01) << az << " after " << last;
        last = az;
        if (apart(az, start) > 0.5 && apart(az, target) > 0.5 &&
            (between.empty() || between.back() != az))
            between.push_back(az);
    }
    EXPECT_GE(between.size(), 4u) << "the azimuth froze during the goto";
    EXPECT_NEAR(last, m_sim->controller().azimuth(), 0.15);

    // An abort, well into the next goto.
    ASSERT_EQ(setprop("ABS_DOME_POSITION.DOME_ABSOLUTE_POSITION=" +
                      std::to_string(std::fmod(target + 90.0, 360.0))),
              0);
    ASSERT_TRUE(waitFor([&] { return apart(m_sim->controller().azimuth(), target) > 5; }, 15));
    m_sim->controller().clearCommands();
    const size_t before = m_recorder->events(kDevice).size();
    ASSERT_EQ(setprop("DOME_ABORT_MOTION.ABORT=On"), 0);
    ASSERT_EQ(settle("DOME_ABORT_MOTION", 10), "Ok") << messages();
    EXPECT_FALSE(m_sim->controller().rotating());
    const double stopped = m_sim->controller().azimuth();
    // A few polls after the stop.
    EXPECT_TRUE(waitFor([&] {
        const auto all = commands();
        const auto stop = std::find(all.begin(), all.end(), "ST");
        return stop != all.end() && std::count(stop, all.end(), "?") >= 3;
    }, 10)) << joined(commands());
    const std::vector<Recorder::Event> events = m_recorder->events(kDevice);
    size_t answer = before;
    while (answer < events.size() &&
           !(events[answer].name == "DOME_ABORT_MOTION" && events[answer].kind == 's' &&
             events[answer].state != "Busy"))
        ++answer;
    ASSERT_LT(answer, events.size());
    std::map<std::string, Recorder::Event> shown;   // what a client reads at the answer
    for (size_t i = 0; i < answer; ++i)
        shown[events[i].name] = events[i];
    EXPECT_EQ(shown["ABS_DOME_POSITION"].state, "Idle");
    EXPECT_NEAR(shown["ABS_DOME_POSITION"].number("DOME_ABSOLUTE_POSITION"), stopped, 0.15);
    EXPECT_NE(shown["DOME_MOTION"].state, "Busy");
    for (size_t i = answer; i < events.size(); ++i) {
        if (events[i].name == "ABS_DOME_POSITION" || events[i].name == "DOME_MOTION") {
            EXPECT_NE(events[i].state, "Busy") << events[i].name << " after the abort's answer";
        }
    }
    EXPECT_NEAR(domeAz(), stopped, 0.15);
}

// DOME_SHUTTER's lit element is what the controller reports, also when the
// controller moves the panels by itself after an open of ours, quicker than
// a poll (the close button, the rain shutdown).
TEST_F(IndiDome, TheShutterShowsWhatTheControllerDidByItself)
{
    startSimulator(30.0);   // the panels take 0.1 s: a poll may see them only shut
    startServer();
    connect();
    struct Case {
        const char* name;
        bool rain, dropout;
    } cases[] = {
        {"the close button", false, false},
        {"the rain shutdown", true, false},
        {"the close button, with the dropout", false, true},
        {"the rain shutdown, with the dropout", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(setprop(std::string("QIR_SHUTTER_OPTIONS.DISABLE_DROPOUT=") +
                          (c.dropout ? "Off" : "On")),
                  0);
        ASSERT_EQ(settle("QIR_SHUTTER_OPTIONS", 10), "Ok");
        ASSERT_EQ(setprop("DOME_SHUTTER.SHUTTER_OPEN=On"), 0);
        ASSERT_EQ(settle("DOME_SHUTTER", 20), "Ok") << messages();
        ASSERT_EQ(getprop("DOME_SHUTTER.SHUTTER_OPEN"), "On");
        ASSERT_EQ(m_sim->controller().mainPanel(), "OPEN");
        const size_t from = sent("DOME_SHUTTER");
        const std::string itself = " the shutter by itself (its rain shutdown or its close button)";
        const size_t told = occurrences(messages(), itself);
        if (c.rain)
            m_sim->controller().setRain(true);
        else
            m_sim->controller().closeLocally();
        EXPECT_TRUE(waitFor([&] {
            const auto shutter = messagesOf("DOME_SHUTTER", from);
            return !shutter.empty() && shutter.back().state == "Ok" &&
                   shutter.back().lit() == "SHUTTER_CLOSE";
        }, 5)) << messages();
        EXPECT_EQ(m_sim->controller().mainPanel(), "SHUT");
        EXPECT_EQ(getprop("DOME_SHUTTER.SHUTTER_CLOSE"), "On");
        EXPECT_EQ(getprop("DOME_SHUTTER.SHUTTER_OPEN"), "Off");
        for (const Recorder::Event& e : messagesOf("DOME_SHUTTER", from))
            EXPECT_EQ(e.lit(), "SHUTTER_CLOSE") << e.state;
        EXPECT_EQ(occurrences(messages(), itself), told + 1) << messages();
        if (c.rain) {
            m_sim->controller().setRain(false);
            ASSERT_TRUE(waitFor([&] { return state("WEATHER_STATUS") == "Ok"; }, 5));
        }
    }
}

// One getProperties, one definition of each property, linked or not.
TEST_F(IndiDome, EachPropertyIsDefinedOncePerGetProperties)
{
    startSimulator();
    startServer();
    for (bool linked : {false, true}) {
        SCOPED_TRACE(linked ? "linked" : "not linked");
        if (linked)
            connect();
        // The server passes every answer to every client: the answers to
        // the clients before this one are in once nothing more comes for a
        // second (bounded), and so is this one's.
        const auto quiet = [](const Recorder& r) {
            size_t n = 0;
            auto since = Clock::now();
            return waitFor([&] {
                const size_t now = r.events(kDevice).size();
                if (now != n) {
                    n = now;
                    since = Clock::now();
                }
                return n > 0 && std::chrono::duration<double>(Clock::now() - since).count() > 1.0;
            }, 15);
        };
        ASSERT_TRUE(quiet(*m_recorder));
        Recorder client;
        ASSERT_TRUE(client.start(m_port));
        EXPECT_TRUE(quiet(client));
        std::map<std::string, int> defined;
        for (const Recorder::Event& e : client.events(kDevice))
            defined[e.name] += e.kind == 'd';
        EXPECT_GE(defined.size(), linked ? 20u : 5u);
        for (const auto& d : defined)
            EXPECT_EQ(d.second, 1) << d.first;
        EXPECT_EQ(defined.count("ABS_DOME_POSITION"), linked ? 1u : 0u);
    }
}

// Letting go of the dome: a disconnect, SIGTERM to the driver, or indiserver
// going away (the driver's input ends) while the dome turns sends the stop
// before the port closes; an open on its way is stopped; a close on its way
// with the dropout is driven to its end, the main shutter's "CL" after the
// dropout's "UP"; an open shutter with nothing running is left alone. The
// log says who let go, how what ran ended and what was left as it was (on
// SIGTERM on the driver's stderr, which indiserver keeps).
TEST_F(IndiDome, LettingGoStopsTheDomeAndFinishesAClose)
{
    enum How { Disconnect, Terminate, ServerGone };
    enum What { Turning, Opening, Closing, Open };
    struct Case {
        const char* name;
        How how;
        What what;
    } cases[] = {
        {"disconnect while turning", Disconnect, Turning},
        {"disconnect while closing", Disconnect, Closing},
        {"disconnect with the shutter open", Disconnect, Open},
        {"SIGTERM with the shutter open", Terminate, Open},
        {"SIGTERM while turning", Terminate, Turning},
        {"SIGTERM while opening", Terminate, Opening},
        {"SIGTERM while closing", Terminate, Closing},
        {"indiserver gone while turning", ServerGone, Turning},
        {"indiserver gone while closing", ServerGone, Closing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startSlowSimulator();
        startServer();
        connect();
        // The log of this case from here on.
        const size_t logged = messages().size();
        const size_t written = readFile(m_dir + "/indiserver.out").size();
        if (c.what == Closing) {
            ASSERT_EQ(setprop("QIR_SHUTTER_OPTIONS.DISABLE_DROPOUT=Off"), 0);
            ASSERT_EQ(settle("QIR_SHUTTER_OPTIONS", 10), "Ok");
            ASSERT_EQ(setprop("DOME_SHUTTER.SHUTTER_OPEN=On"), 0);
            ASSERT_EQ(settle("DOME_SHUTTER", 30), "Ok") << messages();
            ASSERT_EQ(m_sim->controller().dropoutPanel(), "OPEN");
            m_sim->controller().clearCommands();
            ASSERT_EQ(setprop("DOME_SHUTTER.SHUTTER_CLOSE=On"), 0);
            ASSERT_TRUE(waitFor([&] { return m_sim->controller().dropoutPanel() == "CLOSING"; },
                                5));
        } else if (c.what == Opening) {
            ASSERT_EQ(setprop("DOME_SHUTTER.SHUTTER_OPEN=On"), 0);
            ASSERT_TRUE(waitFor([&] { return m_sim->controller().mainPanel() == "OPENING"; }, 5));
        } else if (c.what == Open) {
            ASSERT_EQ(setprop("DOME_SHUTTER.SHUTTER_OPEN=On"), 0);
            ASSERT_EQ(settle("DOME_SHUTTER", 30), "Ok") << messages();
            m_sim->controller().clearCommands();
        } else {
            ASSERT_EQ(setprop("ABS_DOME_POSITION.DOME_ABSOLUTE_POSITION=" +
                              std::to_string(std::fmod(m_sim->controller().azimuth() + 150,
                                                       360.0))),
                      0);
            ASSERT_TRUE(waitFor([&] { return m_sim->controller().rotating(); }, 5));
        }

        const pid_t driver = driverPid();
        ASSERT_GT(driver, 0);
        if (c.how == Disconnect) {
            ASSERT_EQ(setprop("CONNECTION.DISCONNECT=On"), 0);
            EXPECT_TRUE(waitFor([&] { return state("CONNECTION") == "Idle"; }, 20)) << messages();
        } else {
            if (c.how == Terminate) {
                ::kill(driver, SIGTERM);
            } else {
                ::kill(m_serverPid, SIGKILL);
                int status = 0;
                childprocess::waitExit(m_serverPid, 5.0, status);
                m_serverPid = -1;
            }
            // It exits once it has let go (a close takes the panels' travel).
            EXPECT_TRUE(waitFor([&] { return !alive(driver); }, 20));
            if (alive(driver))
                ::kill(driver, SIGKILL);
        }
        if (c.what == Closing) {
            EXPECT_TRUE(inOrder("UP", "CL")) << joined(commands());
            EXPECT_EQ(m_sim->controller().mainPanel(), "SHUT") << joined(commands());
            EXPECT_EQ(m_sim->controller().dropoutPanel(), "SHUT");
        } else if (c.what == Open) {
            EXPECT_TRUE(actions().empty()) << joined(commands());
            EXPECT_EQ(m_sim->controller().mainPanel(), "OPEN");
        } else {
            EXPECT_EQ(count("ST"), 1u) << joined(commands());
            EXPECT_FALSE(m_sim->controller().rotating());
            if (c.what == Opening) {
                EXPECT_EQ(m_sim->controller().mainPanel(), "STOPPED");
            }
        }
        // How what ran ended, who let go, and what was left as it was: the
        // clients read it; on exit the driver's stderr has it.
        if (c.how != ServerGone) {
            const std::string log = c.how == Disconnect
                                        ? messages().substr(logged)
                                        : readFile(m_dir + "/indiserver.out").substr(written);
            const std::string who =
                c.how == Disconnect ? "a client disconnected" : "the program is stopping";
            const std::string stop = qirhostStopText();
            std::string ended, unlinked;
            switch (c.what) {
            case Turning:
                ended = "goto ";
                unlinked = "unlinked; " + stop;
                break;
            case Opening:
                ended = "open ended: " + who + "; " + stop;
                unlinked = "unlinked; " + stop + "; the shutter was left neither open nor closed";
                break;
            case Closing:
                ended = "close ended: " + who + "; the shutter closed";
                unlinked = "unlinked; the shutter closed";
                break;
            case Open:
                unlinked = "unlinked; the shutter was left open";
                break;
            }
            EXPECT_NE(log.find(unlinked + "\n"), std::string::npos) << unlinked << "\n" << log;
            if (c.what == Turning) {
                EXPECT_NE(log.find(" ended: " + who + "; " + stop), std::string::npos) << log;
                EXPECT_NE(log.find("goto "), std::string::npos) << log;
            } else if (!ended.empty()) {
                EXPECT_NE(log.find(ended), std::string::npos) << ended << "\n" << log;
            } else {
                EXPECT_EQ(log.find(" ended: " + who), std::string::npos) << log;
            }
            if (c.how == Disconnect && c.what == Turning) {
                // A warning, naming the goto (a close that finished is info).
                const size_t at = log.rfind(" ended: " + who);
                const size_t line = log.rfind("[WARNING] ", at);
                ASSERT_NE(line, std::string::npos) << log;
                EXPECT_EQ(log.substr(line + 10, 5), "goto ") << log;
            }
        }
        m_recorder.reset();   // the stream ended with the driver
        stopServer();
        m_sim.reset();
    }
}

// Safety gets through: a park while the dome follows the mount (a slaving
// move runs) stops that move and parks; a close while the shutter opens
// stops the open and closes. An abort still stops everything.
TEST_F(IndiDome, ParkAndCloseGetThroughWhatRuns)
{
    startSlowSimulator();
    startServer(true);
    connect();
    ASSERT_NO_FATAL_FAILURE(startMount());
    ASSERT_EQ(setprop("ABS_DOME_POSITION.DOME_ABSOLUTE_POSITION=180"), 0);
    ASSERT_EQ(settle("ABS_DOME_POSITION", 10), "Ok");
    follow(true);

    // The mount slews east: the dome follows, a slow slaving move.
    m_sim->controller().clearCommands();
    const size_t position = sent("ABS_DOME_POSITION");
    slewMount(-3.0, 20.0, false);
    ASSERT_TRUE(waitFor([&] { return run("ABS_DOME_POSITION", position) == "Busy"; }, 40))
        << messages();
    // Well on its way (20 deg from home, 4 s at its speed; the base may
    // first take a shorter move toward where the mount is on its way, and
    // a loaded machine is slow to start the next).
    ASSERT_TRUE(waitFor([&] {
        return m_sim->controller().rotating() && apart(m_sim->controller().azimuth(), 180) > 20;
    }, 40)) << joined(commands());
    const size_t park = sent("DOME_PARK");
    ASSERT_EQ(setprop("DOME_PARK.PARK=On"), 0);
    EXPECT_EQ(waitRun("DOME_PARK", park, 60), "Busy Ok") << messages();
    EXPECT_EQ(getprop("DOME_PARK.PARK"), "On");
    EXPECT_TRUE(m_sim->controller().atHome());
    EXPECT_TRUE(inOrder("ST", "HM")) << joined(commands());
    EXPECT_EQ(messages().find("park refused"), std::string::npos) << messages();
    follow(false);
    ASSERT_EQ(setprop("DOME_PARK.UNPARK=On"), 0);
    ASSERT_EQ(settle("DOME_PARK", 10), "Ok");

    // A close while the shutter opens.
    ASSERT_EQ(setprop("DOME_SHUTTER.SHUTTER_OPEN=On"), 0);
    ASSERT_TRUE(waitFor([&] { return m_sim->controller().mainPanel() == "OPENING"; }, 5));
    m_sim->controller().clearCommands();
    const size_t shutter = sent("DOME_SHUTTER");
    ASSERT_EQ(setprop("DOME_SHUTTER.SHUTTER_CLOSE=On"), 0);
    EXPECT_EQ(waitRun("DOME_SHUTTER", shutter, 20), "Busy Ok") << messages();
    EXPECT_EQ(getprop("DOME_SHUTTER.SHUTTER_CLOSE"), "On");
    EXPECT_EQ(m_sim->controller().mainPanel(), "SHUT");
    EXPECT_TRUE(inOrder("ST", "CL")) << joined(commands());
}

// DOME_MOTION CW and CCW turn the dome that way, past where one goto would
// take it, with no Alert, until switched off (or aborted): the stop, Idle.
TEST_F(IndiDome, TurnsClockwiseAndCounterClockwiseUntilSwitchedOff)
{
    startSimulator(1.0);   // 30 deg/s
    startServer();
    connect();
    struct Case {
        const char* name;
        const char* element;
        int sign;
        bool abort;
    } cases[] = {
        {"clockwise, switched off", "DOME_CW", +1, false},
        {"counter-clockwise, aborted", "DOME_CCW", -1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_sim->controller().clearCommands();
        const size_t motion = sent("DOME_MOTION"), position = sent("ABS_DOME_POSITION");
        ASSERT_EQ(setprop(std::string("DOME_MOTION.") + c.element + "=On"), 0);
        // Follow the dome for 7 s (210 deg at its speed): it turns only that way.
        double turned = 0, last = m_sim->controller().azimuth();
        const auto start = Clock::now();
        while (since(start) < 7.0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const double az = m_sim->controller().azimuth();
            const double step = std::remainder(az - last, 360.0);
            EXPECT_GE(c.sign * step, -0.01) << az << " after " << last;
            turned += c.sign * step;
            last = az;
        }
        EXPECT_GT(turned, 150.0);
        EXPECT_TRUE(m_sim->controller().rotating());
        EXPECT_EQ(state("DOME_MOTION"), "Busy");
        EXPECT_EQ(getprop(std::string("DOME_MOTION.") + c.element), "On");
        size_t moves = 0;
        for (const std::string& a : actions())
            moves += a.find(" MV") != std::string::npos;
        EXPECT_GE(moves, 2u) << joined(commands());
        // The azimuth came at every poll on the way (15 deg apart), Busy.
        std::vector<double> shown;
        for (const Recorder::Event& e : messagesOf("ABS_DOME_POSITION", position)) {
            EXPECT_EQ(e.state, "Busy");
            const double az = e.number("DOME_ABSOLUTE_POSITION");
            if (!shown.empty()) {
                EXPECT_GE(c.sign * std::remainder(az - shown.back(), 360.0), -0.01) << az;
            }
            shown.push_back(az);
        }
        EXPECT_GE(shown.size(), 7u) << "the azimuth froze during the turn";
        EXPECT_LE(apart(shown.back(), m_sim->controller().azimuth()), 20.0);

        if (c.abort)
            ASSERT_EQ(setprop("DOME_ABORT_MOTION.ABORT=On"), 0);
        else
            ASSERT_EQ(setprop(std::string("DOME_MOTION.") + c.element + "=Off"), 0);
        EXPECT_TRUE(waitFor([&] { return state("DOME_MOTION") == "Idle"; }, 5));
        EXPECT_TRUE(waitFor([&] { return count("ST") == 1; }, 5)) << joined(commands());
        EXPECT_TRUE(waitFor([&] { return !m_sim->controller().rotating(); }, 5));
        EXPECT_EQ(run("DOME_MOTION", motion).find("Alert"), std::string::npos)
            << run("DOME_MOTION", motion) << "\n" << messages();
        EXPECT_NE(state("ABS_DOME_POSITION"), "Busy");
        // It stays stopped: no goto of the turn comes after the stop.
        const size_t after = commands().size();
        std::this_thread::sleep_for(std::chrono::seconds(1));   // polls that must not renew it
        EXPECT_FALSE(m_sim->controller().rotating());
        for (size_t i = after; i < commands().size(); ++i)
            EXPECT_EQ(commands()[i], "?");
    }
}

// The commands the serial trace among the driver's messages shows written
// ("serial > \"123.40 MV\\r\\n\"" is "123.40 MV").
std::vector<std::string> tracedCommands(const std::string& log)
{
    std::vector<std::string> out;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        const size_t at = line.find("serial > \"");
        if (at == std::string::npos)
            continue;
        std::string bytes = line.substr(at + 10, line.rfind('"') - at - 10);
        if (bytes.size() >= 4 && bytes.compare(bytes.size() - 4, 4, "\\r\\n") == 0)
            bytes.resize(bytes.size() - 4);
        out.push_back(bytes);
    }
    return out;
}

// The driver's version is the project's, in DRIVER_INFO and in the drivers
// catalogue beside it. Each CONNECT reads the firmware from one help text,
// also when the text has no revision line (old firmware), where the
// plug-in's own firmware query would ask again. (Without a revision first:
// a plug-in that has read one answers a later link from it.)
TEST_F(IndiDome, TheDriversVersionAndOneHelpAConnect)
{
    for (const std::string revision : {"", "Revision 1.42 QIR Mirovanth"}) {
        SCOPED_TRACE(revision);
        qirsim::Options o;
        o.revision = revision;
        if (m_serverPid > 0) {
            ASSERT_NO_FATAL_FAILURE(disconnect());
        }
        ASSERT_NO_FATAL_FAILURE(startSimulator(10.0, o));
        if (m_serverPid <= 0) {
            ASSERT_NO_FATAL_FAILURE(startServer());
            EXPECT_EQ(getprop("DRIVER_INFO.DRIVER_VERSION"), QIRDOME_VERSION);
            const std::string xml =
                readFile((fs::path(INDI_DRIVER).parent_path() / "indi_qir_dome.xml").string());
            EXPECT_NE(xml.find("<version>" QIRDOME_VERSION "</version>"), std::string::npos) << xml;
        }
        ASSERT_EQ(setprop("DEVICE_PORT.PORT=" + m_sim->devicePath()), 0);
        ASSERT_EQ(setprop("CONNECTION.CONNECT=On"), 0);
        ASSERT_EQ(settle("CONNECTION", 15), "Ok") << messages();
        EXPECT_EQ(count("HELP"), 1u) << joined(commands());
        EXPECT_EQ(getprop("QIR_INFO.FIRMWARE"), revision);
    }
}

// The driver is a weather device too. WEATHER_STATUS follows the
// controller's rain sensor through the polls the dome makes anyway: Ok when
// dry, Alert in rain, Ok again, the rain parameter with it; the weather's
// own refresh and update period add no exchange. An open in rain is refused
// at the call with nothing sent, and so is the open part of an unpark with
// open on unpark (the dome unparks). A lost link turns the weather Alert
// within the link's bound, before its properties go with the link's.
TEST_F(IndiDome, TheWeatherFollowsTheRainSensorAndTheLink)
{
    startConnected();
    const int interfaces = std::atoi(getprop("DRIVER_INFO.DRIVER_INTERFACE").c_str());
    EXPECT_EQ(interfaces & (1 << 5), 1 << 5) << interfaces;   // a dome
    EXPECT_EQ(interfaces & (1 << 7), 1 << 7) << interfaces;   // and a weather device
    EXPECT_EQ(state("WEATHER_STATUS"), "Ok");
    EXPECT_EQ(getprop("WEATHER_STATUS.WEATHER_RAIN"), "Ok");
    EXPECT_EQ(getprop("WEATHER_PARAMETERS.WEATHER_RAIN"), "0");

    // Refreshes and a one-second update period: one "?" a poll, nothing else.
    ASSERT_EQ(setprop("WEATHER_UPDATE.PERIOD=1"), 0);
    m_sim->controller().clearCommands();
    const auto start = Clock::now();
    const size_t updates = m_recorder->states(kDevice, "WEATHER_PARAMETERS", true).size();
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(setprop("WEATHER_REFRESH.REFRESH=On"), 0);
    EXPECT_TRUE(waitFor([&] {
        return m_recorder->states(kDevice, "WEATHER_PARAMETERS", true).size() >= updates + 7;
    }, 15)) << "the weather was not updated";
    const double seconds = since(start);
    EXPECT_EQ(count("?"), commands().size()) << joined(commands());
    EXPECT_LE(count("?"), static_cast<size_t>(seconds / 0.5) + 2) << joined(commands());
    ASSERT_EQ(setprop("WEATHER_UPDATE.PERIOD=60"), 0);

    // Rain: Alert within a few polls.
    const auto wet = Clock::now();
    m_sim->controller().setRain(true);
    EXPECT_TRUE(waitFor([&] { return state("WEATHER_STATUS") == "Alert"; }, 5)) << messages();
    EXPECT_LT(since(wet), 5.0);
    EXPECT_EQ(getprop("WEATHER_STATUS.WEATHER_RAIN"), "Alert");
    EXPECT_EQ(getprop("WEATHER_PARAMETERS.WEATHER_RAIN"), "1");
    EXPECT_NE(messages().find("[INFO] safety: unsafe (the controller reports rain or snow)"),
              std::string::npos)
        << messages();

    // An open: refused at once, naming rain; nothing reaches the controller.
    const std::string refused = "open refused: the controller reports rain or snow; nothing was sent";
    m_sim->controller().clearCommands();
    ASSERT_EQ(setprop("DOME_SHUTTER.SHUTTER_OPEN=On"), 0);
    EXPECT_EQ(settle("DOME_SHUTTER", 5), "Alert");
    EXPECT_NE(messages().find("[WARNING] " + refused), std::string::npos) << messages();

    // Parked with open on unpark, an unpark in rain unparks and refuses the open.
    ASSERT_EQ(setprop("DOME_SHUTTER_PARK_POLICY.SHUTTER_OPEN_ON_UNPARK=On"), 0);
    ASSERT_EQ(settle("DOME_SHUTTER_PARK_POLICY", 10), "Ok");
    ASSERT_EQ(setprop("DOME_PARK.PARK=On"), 0);
    ASSERT_EQ(settle("DOME_PARK", 30), "Ok") << messages();
    ASSERT_EQ(getprop("DOME_PARK.PARK"), "On");
    const size_t before = occurrences(messages(), refused);
    ASSERT_EQ(setprop("DOME_PARK.UNPARK=On"), 0);
    EXPECT_EQ(settle("DOME_PARK", 10), "Ok") << messages();
    EXPECT_EQ(getprop("DOME_PARK.UNPARK"), "On");
    EXPECT_TRUE(waitFor([&] { return occurrences(messages(), refused) > before; }, 5))
        << messages();
    EXPECT_EQ(state("DOME_SHUTTER"), "Alert");
    EXPECT_EQ(count("OP"), 0u) << joined(commands());
    EXPECT_EQ(m_sim->controller().mainPanel(), "SHUT");

    // Dry again: Ok, and the open goes out.
    m_sim->controller().setRain(false);
    EXPECT_TRUE(waitFor([&] { return state("WEATHER_STATUS") == "Ok"; }, 5)) << messages();
    EXPECT_EQ(getprop("WEATHER_PARAMETERS.WEATHER_RAIN"), "0");
    ASSERT_EQ(setprop("DOME_SHUTTER.SHUTTER_OPEN=On"), 0);
    EXPECT_EQ(settle("DOME_SHUTTER", 20), "Ok") << messages();
    EXPECT_EQ(count("OP"), 1u) << joined(commands());

    // The controller unplugged: Alert before the link counts as lost.
    const size_t weather = sent("WEATHER_STATUS");
    const auto gone = Clock::now();
    ASSERT_TRUE(m_sim->unplug());
    EXPECT_TRUE(waitFor([&] { return lastSent(weather, "WEATHER_STATUS") == "Alert"; }, 10))
        << messages();
    EXPECT_LT(since(gone), 10.0);
    EXPECT_TRUE(waitFor([&] { return lastSent(0, "CONNECTION") == "Alert"; }, 12));
    EXPECT_NE(messages().find("[INFO] safety: unsafe (no status from the controller for"),
              std::string::npos)
        << messages();
    EXPECT_NE(messages().find("[ERROR] the link is lost: no response from the controller"),
              std::string::npos)
        << messages();
    std::string error;
    EXPECT_TRUE(m_sim->replug(error)) << error;
}

// The driver's log is INDI's. With INDI's Debug switch and its Serial level
// on, the serial trace among the driver's messages is the controller's
// command log, command for command (the link, the polls, a goto); with
// Debug off there is none. The link and each operation's start and end are
// messages at the session level.
TEST_F(IndiDome, TheLogCarriesTheSerialTraceAndEachOperation)
{
    startSimulator();
    startServer();
    ASSERT_EQ(setprop("DEBUG.ENABLE=On"), 0);
    // The driver's "Serial" level (INDI 2.x's own library adds one first).
    std::string serial;
    ASSERT_TRUE(waitFor([&] {
        serial = m_recorder->element(kDevice, "DEBUG_LEVEL", "Serial");
        return !serial.empty();
    }, 10));
    ASSERT_EQ(setprop("DEBUG_LEVEL." + serial + "=On"), 0);
    ASSERT_TRUE(waitFor([&] { return getprop("DEBUG_LEVEL." + serial) == "On"; }, 5));

    // Unlinked nothing is sent: the trace and the controller's log start together.
    m_sim->controller().clearCommands();
    ASSERT_EQ(setprop("DEVICE_PORT.PORT=" + m_sim->devicePath()), 0);
    ASSERT_EQ(setprop("CONNECTION.CONNECT=On"), 0);
    ASSERT_EQ(settle("CONNECTION", 15), "Ok") << messages();
    ASSERT_EQ(setprop("ABS_DOME_POSITION.DOME_ABSOLUTE_POSITION=123.4"), 0);
    EXPECT_EQ(settle("ABS_DOME_POSITION", 20), "Ok");
    ASSERT_NO_FATAL_FAILURE(disconnect());
    std::string log = messages();
    const std::vector<std::string> traced = tracedCommands(log);
    EXPECT_EQ(joined(traced), joined(commands()));
    EXPECT_GE(count("123.40 MV"), 1u) << joined(commands());
    EXPECT_NE(log.find("[SERIAL] serial < \"Posn "), std::string::npos) << log;
    for (const std::string& said :
         {"[INFO] linked to the controller on " + m_sim->devicePath() +
              ", firmware Revision 1.42 QIR Mirovanth",
          std::string("[INFO] safety: safe (dry)"), std::string("[INFO] goto 123.40 started"),
          std::string("[INFO] goto 123.40 done"), std::string("[INFO] unlinked")})
        EXPECT_NE(log.find(said), std::string::npos) << said << "\n" << log;

    // Debug off: the same story at the session level, no trace.
    ASSERT_EQ(setprop("DEBUG.DISABLE=On"), 0);
    ASSERT_TRUE(waitFor([&] { return getprop("DEBUG.DISABLE") == "On"; }, 5));
    const size_t mark = messages().size();
    connect();
    ASSERT_EQ(setprop("ABS_DOME_POSITION.DOME_ABSOLUTE_POSITION=200"), 0);
    EXPECT_EQ(settle("ABS_DOME_POSITION", 20), "Ok");
    ASSERT_NO_FATAL_FAILURE(disconnect());
    log = messages().substr(mark);
    EXPECT_EQ(log.find("serial"), std::string::npos) << log;
    EXPECT_NE(log.find("[INFO] goto 200.00 started"), std::string::npos) << log;
    EXPECT_NE(log.find("[INFO] goto 200.00 done"), std::string::npos) << log;
}

// The clients guard on INDI's heartbeat, with the guards' clock 30 times
// fast (a minute in two seconds): never beaten, it waits; beaten once and
// then not, it closes the shutter and parks through the base's own paths.
TEST_F(IndiDome, HeartbeatGuardClosesThenParks)
{
    const double minute = 2.0;
    m_env = {std::string(qirhost::kGuardSpeedVariable) + "=30"};
    startSimulator();
    startServer();
    ASSERT_EQ(setprop("QIR_GUARD_VALUES.CLIENTS_MINUTES=1"), 0);
    ASSERT_EQ(setprop("QIR_GUARDS.CLIENTS=On"), 0);
    ASSERT_EQ(settle("QIR_GUARDS", 5), "Ok");
    connect();
    ASSERT_EQ(setprop("ABS_DOME_POSITION.DOME_ABSOLUTE_POSITION=90"), 0);
    ASSERT_EQ(settle("ABS_DOME_POSITION", 20), "Ok");
    ASSERT_EQ(setprop("DOME_SHUTTER.SHUTTER_OPEN=On"), 0);
    ASSERT_EQ(settle("DOME_SHUTTER", 20), "Ok");
    m_sim->controller().clearCommands();

    // No heartbeat yet: three of the guard's minutes pass, and the driver
    // polls the controller three more times after them (each poll is
    // followed by the guards' step), and nothing happens.
    const auto quiet = Clock::now();
    size_t mark = 0;
    bool due = false;
    ASSERT_TRUE(waitFor([&] {
        if (!due && since(quiet) >= 3 * minute) {
            due = true;
            mark = count("?");
        }
        return due && count("?") >= mark + 3;
    }, 3 * minute + 30));
    EXPECT_TRUE(actions().empty());
    EXPECT_EQ(getprop("QIR_GUARD_STATUS.CLIENTS"), "waits for a first heartbeat");

    const auto start = Clock::now();
    ASSERT_EQ(setprop("DOME_HEARTBEAT.VALUE=1"), 0);
    expectGuardClosedAndParked("no heartbeat came for 1 min with the shutter open");
    EXPECT_GE(since(start), 0.8 * minute);
}

// Day comes: the site set in QIR_GUARD_SITE (no mount) on the equator where
// the Sun's centre rises through -3 deg half a minute from now, the guards'
// clock at its real speed. The next crossing shows before it comes.
TEST_F(IndiDome, DawnGuardClosesThenParksAtTheCrossing)
{
    double at = 0;
    const qirhost::Site site = suncrossing::siteWithCrossingIn(-3, 30, at);
    startSimulator();
    startServer();
    char assignment[160];
    std::snprintf(assignment, sizeof assignment, "QIR_GUARD_SITE.LAT;LONG;ELEV=%.6f;%.6f;0",
                  site.latitude, site.longitude);
    ASSERT_EQ(setprop(assignment), 0);
    ASSERT_EQ(settle("QIR_GUARD_SITE", 5), "Ok");
    ASSERT_EQ(setprop("QIR_GUARD_VALUES.DAWN_ALTITUDE=-3"), 0);
    ASSERT_EQ(settle("QIR_GUARD_VALUES", 5), "Ok");
    ASSERT_EQ(setprop("QIR_GUARDS.DAWN=On"), 0);
    ASSERT_EQ(settle("QIR_GUARDS", 5), "Ok");
    connect();
    ASSERT_EQ(setprop("ABS_DOME_POSITION.DOME_ABSOLUTE_POSITION=90"), 0);
    ASSERT_EQ(settle("ABS_DOME_POSITION", 20), "Ok");
    ASSERT_EQ(setprop("DOME_SHUTTER.SHUTTER_OPEN=On"), 0);
    ASSERT_EQ(settle("DOME_SHUTTER", 20), "Ok");
    m_sim->controller().clearCommands();
    ASSERT_LT(qirhost::unixSeconds(), at - 2) << "the dome opened too late for the crossing";
    const std::string shown = getprop("QIR_GUARD_STATUS.DAWN");
    EXPECT_NE(shown.find("next crossing of -3.0 deg at " + qirhost::utcMinuteText(at)),
              std::string::npos)
        << shown;
    EXPECT_TRUE(actions().empty());

    ASSERT_TRUE(waitFor([&] { return !actions().empty(); }, 90)) << messages();
    EXPECT_GE(qirhost::unixSeconds(), at - 1) << "acted before the crossing";
    expectGuardClosedAndParked("the Sun rose through -3.0 deg with the shutter open");
}

}  // namespace
