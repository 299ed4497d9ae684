// The randomized night (tests/night/night.h) through indi_qir_dome under
// INDI's own indiserver on a free loopback port (a preloaded shim keeps it
// off the network, as in tests/indi), HOME and the settings file in a
// scratch folder, driven by a client speaking INDI's XML protocol on that
// port, against qirsim run as a program. indiserver and the driver are
// stopped by their pids.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "night/indi_client.h"
#include "night/night.h"
#include "night/night_run.h"

namespace {

using night::fmt;

// Runs the seeded night through indiserver and the driver it starts, with an INDI client carrying
// the commands. start() tries ports through startOn(), which spawns the server, connects the
// client and notes the driver's pid. connect(), disconnect() and setRainShutdown() send a property
// and then poll the client's view of it until the driver has answered, while read() turns the same
// properties into a Reading. terminate() and the destructor both end in stopServer(), which clears
// the two pids that running() relies on.
const char* const kDevice = "QIR Dome";

// The motion and shutter commands return "sent" as soon as the message is handed over. That says
// nothing about whether the driver accepted it; the effect shows in a later read().
class IndiHost : public night::Host {
public:
    IndiHost(const std::string& dir, const std::string& serial, const std::string& settings)
        : m_dir(dir), m_serial(serial), m_settings(settings)
    {
        // indiserver is given this folder with -l, so it is made before the first start.
        std::filesystem::create_directories(dir + "/log");
    }
    ~IndiHost() override
    {
        // The client goes before the server, so its connection is not left open to a process that
        // is being stopped.
        m_client.reset();
        stopServer();
    }

    std::string name() const override { return "indi"; }

    // A port found free may be taken by another program before indiserver
    // binds it: then it exits, and another port is tried.
    bool start(std::string& error) override
    {
        // startOn() sets m_serverPid to -1 when indiserver has exited, and a failed spawn leaves
        // it at zero or below. Both lead to another port, five attempts at most, and error keeps
        // the reason of the last one.
        for (int attempt = 0; attempt < 5; ++attempt) {
            if (startOn(childprocess::freeLoopbackPort(), error))
                return true;
            if (m_serverPid > 0)
                return false;   // it runs, but the driver did not come up
        }
        return false;
    }

    bool startOn(int port, std::string& error)
    {
        m_port = port;
        m_out = m_dir + "/indiserver" + std::to_string(++m_starts) + ".out";
        // The Unix socket is placed in the scratch folder as well, so this indiserver does not
        // meet another one on the default path.
        std::vector<std::string> args = {INDI_SERVER, "-p", std::to_string(m_port), "-u",
                                         m_dir + "/indi.sock", "-r", "0", "-l", m_dir + "/log",
                                         INDI_DRIVER};
        // The driver is started by indiserver and inherits this environment, which is how the
        // settings path gets to it.
        std::vector<std::string> env = {"HOME=" + m_dir, "LD_PRELOAD=" LOOPBACK_SHIM,
                                        "PATH=/usr/bin:/bin", "QIRDOME_SETTINGS=" + m_settings};
        for (const std::string& e : childprocess::sanitizerEnvironment(m_dir + "/sanitizer"))
            env.push_back(e);
        m_serverPid = childprocess::spawn(args, env, m_out);
        if (m_serverPid <= 0) {
            error = "spawn failed";
            return false;
        }
        const double t0 = night::now();
        while (true) {
            // Each round begins with a new client, since the previous one may have failed to open
            // or been closed by the other side.
            m_client.reset(new indiclient::Client(kDevice));
            if (m_client->open(m_port)) {
                // Up when the driver has defined its properties.
                const double t1 = night::now();
                while (!m_client->has("CONNECTION") && !m_client->closed() &&
                       night::now() - t1 < 10)
                    night::nap(20);
                // Ours, not a server that held the port before it could.
                int status = 0;
                if (m_client->has("CONNECTION") && ::waitpid(m_serverPid, &status, WNOHANG) == 0)
                    break;
            }
            int status = 0;
            // A result other than 0 means that indiserver is gone. Setting the pid to -1 is what
            // tells start() to try another port.
            if (::waitpid(m_serverPid, &status, WNOHANG) != 0) {
                m_serverPid = -1;
                error = "indiserver exited: " + childprocess::readFile(m_out);
                return false;
            }
            // Checked between rounds only. A round that begins at 29 s can still wait 10 s for the
            // properties, so giving up may take about 39 s.
            if (night::now() - t0 > 30) {
                error = "the driver did not come up: " + childprocess::readFile(m_out);
                return false;
            }
            night::nap(100);
        }
        // Read only now: CONNECTION is defined by the driver, so by this point indiserver has it
        // as a child.
        m_driverPid = driverPid();
        return true;
    }

    bool running() override
    {
        // The driver is checked on its own because indiserver can keep running after the driver
        // has ended.
        int status = 0;
        return m_serverPid > 0 && ::waitpid(m_serverPid, &status, WNOHANG) == 0 &&
               alive(m_driverPid) && !m_client->closed();
    }

    // Either the driver alone (it lets go and exits; indiserver with -r 0
    // does not start it again) or indiserver (the driver then sees the end
    // of its input), chosen by the night's own order of restarts.
    bool terminate(std::string& why) override
    {
        // m_starts goes up with each spawn, failed port attempts included. After the first spawn
        // it is 1 and the driver gets the signal; after the second it is 2 and indiserver gets it.
        const bool driverFirst = m_starts % 2 == 1;
        const pid_t driver = m_driverPid;
        ::kill(driverFirst ? driver : m_serverPid, SIGTERM);
        const double t0 = night::now();
        while (alive(driver) && night::now() - t0 < 60)
            night::nap(20);
        // Decided before stopServer(), which ends by killing a driver that is still there and
        // would hide that the SIGTERM had not been enough.
        const bool gone = !alive(driver);
        m_client.reset();
        stopServer();
        if (!gone)
            why = fmt("the driver did not exit within 60 s of SIGTERM of %s",
                      driverFirst ? "the driver" : "indiserver");
        return gone;
    }

    bool connect(std::string& error) override
    {
        // The device path is sent ahead of the switch, so the driver has it when it is told to
        // connect.
        m_client->set("Text", "DEVICE_PORT", {{"PORT", m_serial}});
        // The answer is a CONNECTION message sent after this one (the state
        // before it may be the Alert of a lost link).
        const int before = m_client->get("CONNECTION").sets;
        m_client->set("Switch", "CONNECTION", {{"CONNECT", "On"}, {"DISCONNECT", "Off"}});
        const double t0 = night::now();
        while (night::now() - t0 < 30) {
            indiclient::Property c = m_client->get("CONNECTION");
            // An unchanged count means that the property still shows the state from before the
            // request, which must not be judged.
            if (c.sets == before) {
                night::nap(20);
                continue;
            }
            // An Ok alone is not enough: read() reports a connection only when the position and
            // the shutter have values, so both properties have to be there before the night goes
            // on.
            if (c.values["CONNECT"] == "On" && c.state == "Ok" && m_client->has("DOME_SHUTTER") &&
                m_client->has("ABS_DOME_POSITION"))
                return true;
            if (c.state == "Alert") {
                error = "CONNECTION Alert: " + lastMessages(3);
                return false;
            }
            night::nap(40);
        }
        error = "CONNECTION not Ok within 30 s: " + lastMessages(3);
        return false;
    }

    std::string disconnect() override
    {
        m_client->set("Switch", "CONNECTION", {{"CONNECT", "Off"}, {"DISCONNECT", "On"}});
        const double t0 = night::now();
        while (night::now() - t0 < 40) {
            indiclient::Property c = m_client->get("CONNECTION");
            // Any settled state ends the wait, and the text returned carries it, so an Alert is
            // passed on and not hidden.
            if (c.values["DISCONNECT"] == "On" && c.state != "Busy")
                return "CONNECTION " + c.state;
            night::nap(40);
        }
        return "CONNECTION not Idle within 40 s";
    }

    night::Reading read() override
    {
        night::Reading r;
        r.t = night::now();
        indiclient::Property c = m_client->get("CONNECTION");
        indiclient::Property pos = m_client->get("ABS_DOME_POSITION");
        indiclient::Property motion = m_client->get("DOME_MOTION");
        indiclient::Property shutter = m_client->get("DOME_SHUTTER");
        indiclient::Property park = m_client->get("DOME_PARK");
        // Writes a property as its state and its elements, for example
        // "Ok{DOME_ABSOLUTE_POSITION=123.5 }".
        auto values = [](const indiclient::Property& p) {
            std::string out = p.state + "{";
            for (const auto& v : p.values)
                out += v.first + "=" + v.second + " ";
            return out + "}";
        };
        r.text = "CONNECTION " + values(c) + " ABS_DOME_POSITION " + values(pos) +
                 " DOME_MOTION " + values(motion) + " DOME_SHUTTER " + values(shutter) +
                 " DOME_PARK " + values(park);
        // The two empty() tests have to come before the lookups further down, because [] on these
        // local copies adds a missing name with an empty text, after which the property would no
        // longer look empty.
        r.connected = c.values["CONNECT"] == "On" && c.state == "Ok" && !pos.values.empty() &&
                      !shutter.values.empty();
        if (!r.connected)
            return r;
        r.az = std::atof(pos.values["DOME_ABSOLUTE_POSITION"].c_str());
        // Movement is taken from the property's state, not from which direction is lit.
        r.moving = motion.state == "Busy";
        r.litShutter = shutter.values["SHUTTER_OPEN"] == "On"    ? "SHUTTER_OPEN"
                       : shutter.values["SHUTTER_CLOSE"] == "On" ? "SHUTTER_CLOSE"
                                                                 : "";
        // The state says whether it moves, the lit element which way.
        const bool open = r.litShutter == "SHUTTER_OPEN", close = r.litShutter == "SHUTTER_CLOSE";
        // With SHUTTER_CLOSE lit, Ok gives "closed" and Busy gives "closing". A state not named
        // here is passed on as it stands, so Idle with SHUTTER_OPEN lit becomes "Idle
        // SHUTTER_OPEN".
        if (shutter.state == "Ok")
            r.shutter = open ? "open" : close ? "closed" : "none lit, Ok";
        else if (shutter.state == "Busy")
            r.shutter = open ? "opening" : close ? "closing" : "none lit, Busy";
        else if (shutter.state == "Alert")
            // A command that failed (an open refused in rain) leaves Alert
            // with the shutter's state lit; nothing lit: neither open nor shut.
            r.shutter = open ? "open" : close ? "closed" : "unknown";
        else
            r.shutter = shutter.state + " " + r.litShutter;
        // While the property has no values, park keeps its default. Once it has, a dome on its way
        // to park (PARK lit but Busy) counts as 0, not yet parked.
        if (!park.values.empty())
            r.park = park.values["PARK"] == "On" && park.state == "Ok" ? 1 : 0;
        return r;
    }

    std::string gotoAz(double az) override
    {
        // Rounded to one decimal, so 123.46 is sent as 123.5.
        return sent(m_client->set("Number", "ABS_DOME_POSITION",
                                  {{"DOME_ABSOLUTE_POSITION", fmt("%.1f", az)}}));
    }
    std::string abort() override
    {
        return sent(m_client->set("Switch", "DOME_ABORT_MOTION", {{"ABORT", "On"}}));
    }
    std::string open() override
    {
        // Both elements are sent, so the message itself leaves exactly one of them On.
        return sent(m_client->set("Switch", "DOME_SHUTTER",
                                  {{"SHUTTER_OPEN", "On"}, {"SHUTTER_CLOSE", "Off"}}));
    }
    std::string close() override
    {
        return sent(m_client->set("Switch", "DOME_SHUTTER",
                                  {{"SHUTTER_OPEN", "Off"}, {"SHUTTER_CLOSE", "On"}}));
    }
    std::string park() override
    {
        return sent(m_client->set("Switch", "DOME_PARK", {{"PARK", "On"}, {"UNPARK", "Off"}}));
    }
    bool canUnpark() const override { return true; }
    std::string unpark() override
    {
        return sent(m_client->set("Switch", "DOME_PARK", {{"PARK", "Off"}, {"UNPARK", "On"}}));
    }

    std::string setRainShutdown(bool on) override
    {
        // Counted before the request goes out. Counted afterwards, a quick answer could already be
        // included, and the loop would wait for one that never comes.
        const int before = m_client->get("QIR_SAFETY").sets;
        const char* v = on ? "On" : "Off";
        m_client->set("Switch", "QIR_SAFETY", {{"AUTO_SHUTDOWN", v}, {"RAIN_SHUTDOWN", v}});
        const double t0 = night::now();
        while (night::now() - t0 < 30) {
            const indiclient::Property p = m_client->get("QIR_SAFETY");
            // A newer update that is still Busy only shows that the driver has begun, so the wait
            // goes on until it settles.
            if (p.sets > before && p.state != "Busy")
                return "QIR_SAFETY " + p.state;
            night::nap(40);
        }
        return "QIR_SAFETY still Busy after 30 s";
    }

    std::string logTail(size_t lines) override
    {
        // The argument limits the driver's messages only. From indiserver's own output the loop
        // below takes a fixed amount: it stops at the ninth newline from the end, which gives the
        // last eight lines when the text ends with a newline.
        std::string out = lastMessages(lines);
        const std::string text = childprocess::readFile(m_out);
        size_t at = text.size(), n = 0;
        while (at > 0 && n <= 8)
            if (text[--at] == '\n')
                ++n;
        return out + "  indiserver: " + text.substr(at);
    }
    std::vector<std::string> sanitizerReports() override
    {
        return childprocess::sanitizerReports(m_dir);
    }

private:
    static std::string sent(bool ok) { return ok ? "sent" : "could not send"; }

    std::string lastMessages(size_t n) const
    {
        // There is no client before the first start or after terminate(), and logTail() can be
        // called then too.
        if (!m_client)
            return std::string();
        const std::vector<std::string> all = m_client->messages();
        std::string out;
        // The sizes are unsigned, so they are compared before subtracting: 10 messages and n = 3
        // start at index 7, while 2 messages start at 0 and do not wrap round to a huge index.
        for (size_t i = all.size() > n ? all.size() - n : 0; i < all.size(); ++i)
            out += "    " + all[i] + "\n";
        return out;
    }

    // Linux lists a thread's child pids in this file, separated by spaces. indiserver is given a
    // single driver, so the first pid is taken. With nothing listed, the result is one that
    // alive() counts as not running.
    pid_t driverPid() const
    {
        std::stringstream s(childprocess::readFile("/proc/" + std::to_string(m_serverPid) +
                                                   "/task/" + std::to_string(m_serverPid) +
                                                   "/children"));
        pid_t child = -1;
        s >> child;
        return child;
    }

    // Running (a zombie waiting for its parent counts as gone).
    static bool alive(pid_t pid)
    {
        if (pid <= 0)
            return false;
        // The line reads like "812 (indi_qir_dome) S 811", with the state two characters after the
        // closing parenthesis. The last ')' is searched for because the program name may itself
        // contain parentheses or spaces. An empty text has none and counts as gone.
        const std::string stat = childprocess::readFile("/proc/" + std::to_string(pid) + "/stat");
        const size_t paren = stat.rfind(')');
        return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
    }

    void stopServer()
    {
        // Makes a second call harmless: after terminate() the destructor comes here and finds
        // nothing left to stop.
        if (m_serverPid <= 0)
            return;
        const pid_t driver = m_driverPid;
        ::kill(m_serverPid, SIGTERM);
        int status = 0;
        childprocess::waitExit(m_serverPid, 10.0, status);
        m_serverPid = -1;
        // The driver is indiserver's child: it exits on the end of its input.
        const double t0 = night::now();
        // The driver is not a child of this process, so waitpid cannot be used on it and its state
        // is polled instead.
        while (alive(driver) && night::now() - t0 < 60)
            night::nap(20);
        // The last resort after 60 s, so that a driver that hangs does not outlive the test.
        if (alive(driver))
            ::kill(driver, SIGKILL);
        m_driverPid = -1;
    }

    std::string m_dir, m_serial, m_settings, m_out;
    int m_port = -1, m_starts = 0;
    // -1 stands for no process. The server is this process's own child and is reaped with waitpid;
    // the driver is a grandchild, watched through /proc.
    pid_t m_serverPid = -1, m_driverPid = -1;
    std::unique_ptr<indiclient::Client> m_client;
};

TEST(Night, IndiThroughASeededNight)
{
    night::runSeededNight<IndiHost>("night-indi", 0x1ED1ull);
}

}  // namespace
