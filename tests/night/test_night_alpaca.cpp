// The randomized night (tests/night/night.h) through qirdome-alpaca: the
// server a child process on a free loopback port with HOME and its settings
// file in a scratch folder, driven over HTTP with libcurl, against qirsim
// run as a program. The server is stopped by its pid.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "alpaca/alpaca_client.h"
#include "night/night.h"
#include "night/night_run.h"

namespace {

using alpacaclient::Reply;
using nlohmann::json;
using night::fmt;

// Drives one server process over HTTP for the seeded night. start() spawns the server, waits for
// its first line of output and takes the port from it; the commands then go through put() and
// get() to the base address built there, and brief() turns a reply into a short text for the
// night. start() has to succeed before a command is sent, because it creates both the client and
// that address. m_pid is shared by start(), running(), terminate() and the destructor, and the
// test at the end hands the class to runSeededNight().
class AlpacaHost : public night::Host {
public:
    AlpacaHost(const std::string& dir, const std::string& serial, const std::string& settings)
        : m_dir(dir), m_serial(serial), m_settings(settings)
    {
    }
    ~AlpacaHost() override
    {
        // terminate() sets m_pid to -1, so this acts when the host goes away with a process still
        // recorded, for example after start() gave up at its 30 s limit.
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            int status = 0;
            childprocess::waitExit(m_pid, 60.0, status);
        }
    }

    std::string name() const override { return "alpaca"; }

    bool start(std::string& error) override
    {
        // A restart writes to a new file (server1.out, then server2.out), so the wait below cannot
        // be satisfied by the first line of an earlier run.
        const std::string out = m_dir + "/server" + std::to_string(++m_starts) + ".out";
        m_out = out;
        std::vector<std::string> args = {ALPACA_SERVER, "--serial", m_serial, "--http-port", "0",
                                         "--discovery-port", "0", "--settings", m_settings};
        std::vector<std::string> env = {"HOME=" + m_dir, "PATH=/usr/bin:/bin",
                                        "QIRDOME_PLUGIN=" ALPACA_PLUGIN};
        for (const std::string& e : childprocess::sanitizerEnvironment(m_dir + "/sanitizer"))
            env.push_back(e);
        m_pid = childprocess::spawn(args, env, out);
        if (m_pid <= 0) {
            error = "spawn failed";
            return false;
        }
        const double t0 = night::now();
        std::string text;
        // Waits for a whole line, not just for some output: the newline shows that the port has
        // been written in full. With half of it there, 54321 could be read as 54.
        while ((text = childprocess::readFile(out)).find('\n') == std::string::npos) {
            int status = 0;
            // With WNOHANG, waitpid gives 0 while the child runs. Anything else means it can no
            // longer be waited for, so the pid is forgotten here and the destructor does not
            // signal a number the system may have reused.
            if (::waitpid(m_pid, &status, WNOHANG) != 0) {
                m_pid = -1;
                error = "the server exited: " + text;
                return false;
            }
            // m_pid stays set on this path, which leaves the destructor to stop the process.
            if (night::now() - t0 > 30) {
                error = "the server did not come up: " + text;
                return false;
            }
            night::nap(20);
        }
        const std::string prefix = "qirdome-alpaca: listening on http://127.0.0.1:";
        // rfind from position 0 can match only at the start of the text, which makes it a prefix
        // test.
        if (text.rfind(prefix, 0) != 0) {
            error = "unexpected first line: " + text;
            return false;
        }
        // atoi stops at the first character that is not a digit, so the newline and any later
        // output after the port do no harm.
        m_base = "http://127.0.0.1:" + std::to_string(std::atoi(text.c_str() + prefix.size()));
        m_client.reset(new alpacaclient::Client(40000));
        return true;
    }

    bool running() override
    {
        int status = 0;
        return m_pid > 0 && ::waitpid(m_pid, &status, WNOHANG) == 0;
    }

    bool terminate(std::string& why) override
    {
        ::kill(m_pid, SIGTERM);
        int status = 0;
        const bool exited = childprocess::waitExit(m_pid, 60.0, status);
        m_pid = -1;
        if (!exited) {
            why = "the server did not exit within 60 s";
            return false;
        }
        // Only a normal exit with code 0 passes. A server killed by the SIGTERM itself fails, so
        // it has to catch the signal and finish on its own. The number printed is the raw wait
        // status: exit code 1 shows as 256.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            why = fmt("the server ended with status %d", status);
            return false;
        }
        return true;
    }

    bool connect(std::string& error) override
    {
        const Reply r = put("connected", "Connected=True");
        if (r.ok())
            return true;
        error = r.transport.empty() ? r.body : r.transport;
        return false;
    }
    std::string disconnect() override { return brief(put("connected", "Connected=False")); }

    night::Reading read() override
    {
        night::Reading r;
        const Reply d = get("devicestate");
        // Taken once the reply is in, so the time marks the end of the request.
        r.t = night::now();
        r.text = d.body;
        if (!d.ok() || !d.j.contains("Value") || !d.j["Value"].is_array())
            return r;   // not connected (NotConnected) or not answering
        // The type is checked along with the name: a property that is absent or of another type
        // leaves its field at the default.
        for (const json& e : d.j["Value"]) {
            const std::string n = e.value("Name", "");
            const json& v = e["Value"];
            if (n == "Azimuth" && v.is_number())
                r.az = v.get<double>();
            else if (n == "Slewing" && v.is_boolean())
                r.moving = v.get<bool>();
            else if (n == "AtPark" && v.is_boolean())
                r.park = v.get<bool>() ? 1 : 0;
            else if (n == "AtHome" && v.is_boolean())
                r.home = v.get<bool>() ? 1 : 0;
            else if (n == "ShutterStatus" && v.is_number_integer()) {
                // Indexed by the number in ShutterStatus: 1 gives "closed", 3 gives "closing", and
                // a number outside 0 to 4 gives "bad".
                static const char* const words[] = {"open", "closed", "opening", "closing",
                                                    "unknown"};
                const int k = v.get<int>();
                r.shutter = k >= 0 && k <= 4 ? words[k] : "bad";
            }
        }
        r.connected = true;
        return r;
    }

    std::string gotoAz(double az) override
    {
        return brief(put("slewtoazimuth", fmt("Azimuth=%.1f", az)));
    }
    std::string abort() override { return brief(put("abortslew")); }
    std::string afterAbort() override
    {
        // The stop has gone out when abortslew returns: slewing reads false.
        const Reply r = get("slewing");
        if (r.ok() && r.j.value("Value", false))
            return "slewing reads true";
        return std::string();
    }
    std::string open() override { return brief(put("openshutter")); }
    std::string close() override { return brief(put("closeshutter")); }
    std::string park() override { return brief(put("park")); }

    std::string setRainShutdown(bool on) override
    {
        // Both options get the same value, as they do in the settings file that runSeededNight()
        // writes.
        const char* v = on ? "1" : "0";
        const Reply r = m_client->request("PUT", m_base + "/setup/v1/dome/0/settings",
                                          std::string("autoShutdown=") + v + "&rainShutdown=" + v);
        if (!r.j.is_object() || r.j.value("State", "") != "running")
            return "refused: " + r.body;
        // The change is applied after this reply. The serial ties the polling below to this
        // request, so the finished result of an earlier one is not taken for its outcome.
        const unsigned serial = r.j.value("Serial", 0u);
        const double end = night::now() + 30;
        while (night::now() < end) {
            const Reply s = m_client->request("GET", m_base + "/setup/v1/dome/0/state");
            if (s.j.is_object() && s.j.contains("Apply")) {
                const json& a = s.j["Apply"];
                if (a.value("Serial", 0u) == serial && a.value("State", "") != "running")
                    return a.value("State", "") + " " + a.value("Message", "");
            }
            night::nap(50);
        }
        return "still running after 30 s";
    }

    std::string logTail(size_t lines) override
    {
        const std::string text = childprocess::readFile(m_out);
        // Walks back from the end, counting newlines, and stops at number lines + 1, because the
        // last line normally ends with one too. For "a\nb\n" and lines = 1 it stops at the newline
        // after a, and the result is "\nb\n".
        size_t at = text.size(), n = 0;
        while (at > 0 && n <= lines)
            if (text[--at] == '\n')
                ++n;
        return text.substr(at);
    }
    std::vector<std::string> sanitizerReports() override
    {
        return childprocess::sanitizerReports(m_dir);
    }

private:
    Reply get(const std::string& member)
    {
        return m_client->request("GET", m_base + "/api/v1/dome/0/" + member);
    }
    Reply put(const std::string& member, const std::string& body = "")
    {
        return m_client->request("PUT", m_base + "/api/v1/dome/0/" + member, body);
    }
    static std::string brief(const Reply& r)
    {
        // Status 0 stands for no HTTP answer at all, so there is no error number or message to
        // show, only the transport's text.
        if (r.status == 0)
            return "no answer: " + r.transport;
        if (r.ok())
            return "ok";
        return fmt("%ld error %d %s", r.status, r.error(), r.message().c_str());
    }

    std::string m_dir, m_serial, m_settings, m_base, m_out;
    pid_t m_pid = -1;
    int m_starts = 0;
    std::unique_ptr<alpacaclient::Client> m_client;
};

TEST(Night, AlpacaThroughASeededNight)
{
    // libcurl's global setup belongs before any other use of the library, so it runs before the
    // host creates a client.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // The salt is combined with the night's seed, so the starting options are drawn from a
    // different sequence than in the INDI test with the same seed.
    night::runSeededNight<AlpacaHost>("night-alpaca", 0xA1FACAull);
}

}  // namespace
