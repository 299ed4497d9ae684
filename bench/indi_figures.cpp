// The INDI driver under indiserver: how long a client's CONNECT takes until
// CONNECTION reads Ok (set against the link handshake's wire bound), and
// what an idle, connected driver sends while nothing changes: no position,
// and one status query a poll, also while its weather interface refreshes
// every second (the weather answers from the polls' last status).
//
// The simulator serves the controller on a pseudo-terminal from this
// process; indiserver runs the driver as a child on a free loopback port
// (the tests' preloaded shim keeps it off the network), with HOME in a
// scratch folder, and is stopped by its pid. This program is the client: it
// speaks INDI's XML on one socket.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "child_process.h"
#include "dome_operations.h"
#include "figures.h"
#include "qirsim.h"

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

const char* const kDevice = "QIR Dome";

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// One client connection and the stream it has read so far.
class Client {
public:
    ~Client()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool open(int port)
    {
        m_fd = childprocess::connectLoopback(port);
        return m_fd >= 0 && send("<getProperties version=\"1.7\"/>\n");
    }
    bool send(const std::string& xml)
    {
        return ::write(m_fd, xml.data(), xml.size()) == static_cast<ssize_t>(xml.size());
    }
    // Reads until the stream holds what (after from) or seconds pass.
    bool waitFor(const std::string& what, double seconds, size_t from = 0)
    {
        const Clock::time_point start = Clock::now();
        while (m_stream.find(what, from) == std::string::npos) {
            const double left = seconds - secondsSince(start);
            if (left <= 0)
                return false;
            pollOnce(static_cast<int>(std::min(left, 0.05) * 1000) + 1);
        }
        return true;
    }
    // Reads whatever arrives for seconds.
    void drain(double seconds)
    {
        const Clock::time_point start = Clock::now();
        while (secondsSince(start) < seconds)
            pollOnce(20);
    }
    const std::string& stream() const { return m_stream; }
    size_t size() const { return m_stream.size(); }

private:
    void pollOnce(int ms)
    {
        pollfd p = {m_fd, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0)
            return;
        char buffer[8192];
        const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
        if (n > 0)
            m_stream.append(buffer, static_cast<size_t>(n));
    }

    int m_fd = -1;
    std::string m_stream;
};

size_t occurrences(const std::string& text, const std::string& what, size_t from)
{
    size_t n = 0;
    for (size_t at = text.find(what, from); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

}  // namespace

void runIndiFigures(const Settings& settings, Report& report)
{
    const int links = settings.quick ? 1 : 5;
    const double idleSeconds = settings.quick ? 2.0 : 10.0;

    double handshake = -1;
    for (const Row& row : report.rows)
        if (row.measurement == "establishLink (handshake + status)")
            handshake = row.bound;

    qirsim::Options options;
    options.latencyMs = settings.latencyMs;
    options.acknowledge = true;
    qirsim::PtyServer sim(options);
    std::string error;
    if (!sim.start(error)) {
        report.checks.push_back({"simulator for the INDI figures: " + error, false, true});
        return;
    }
    const std::string dir = childprocess::scratchFolder("qir-bench-indi");
    if (dir.empty()) {
        report.checks.push_back({"no scratch folder for the INDI figures", false, true});
        return;
    }
    const int port = childprocess::freeLoopbackPort();
    std::vector<std::string> args = {QIRDOME_BENCH_INDISERVER, "-p", std::to_string(port), "-r",
                                     "0", QIRDOME_BENCH_INDI_DRIVER};
    std::vector<std::string> env = {"HOME=" + dir, "PATH=/usr/bin:/bin",
                                    "LD_PRELOAD=" QIRDOME_BENCH_LOOPBACK_SHIM,
                                    "QIRDOME_PLUGIN=" QIRDOME_BENCH_PLUGIN};
    const pid_t pid = childprocess::spawn(args, env, dir + "/indiserver.out");
    struct Stop {
        pid_t pid;
        std::string dir;
        ~Stop()
        {
            int status = 0;
            if (pid > 0) {
                ::kill(pid, SIGTERM);
                childprocess::waitExit(pid, 20.0, status);
            }
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    } stop{pid, dir};

    Client client;
    const Clock::time_point up = Clock::now();
    bool connected = false;
    while (secondsSince(up) < 15.0 && !(connected = client.open(port)))
        ::usleep(100 * 1000);
    if (!connected || !client.waitFor("name=\"CONNECTION\"", 15.0)) {
        report.checks.push_back({"indiserver with indi_qir_dome did not come up; its output:\n" +
                                     childprocess::readFile(dir + "/indiserver.out"),
                                 false, true});
        return;
    }
    const std::string device = "device=\"" + std::string(kDevice) + "\"";
    client.send("<newTextVector " + device + " name=\"DEVICE_PORT\"><oneText name=\"PORT\">" +
                sim.devicePath() + "</oneText></newTextVector>\n");
    client.waitFor("name=\"DEVICE_PORT\" state=\"Ok\"", 5.0);

    std::vector<double> seconds;
    for (int i = 0; i < links; ++i) {
        const size_t mark = client.size();
        const Clock::time_point start = Clock::now();
        client.send("<newSwitchVector " + device + " name=\"CONNECTION\"><oneSwitch "
                    "name=\"CONNECT\">On</oneSwitch></newSwitchVector>\n");
        if (!client.waitFor("name=\"CONNECTION\" state=\"Ok\"", 20.0, mark)) {
            report.checks.push_back({"INDI: CONNECTION did not read Ok within 20 s", false, true});
            return;
        }
        seconds.push_back(secondsSince(start));
        if (i + 1 == links)
            break;
        const size_t before = client.size();
        client.send("<newSwitchVector " + device + " name=\"CONNECTION\"><oneSwitch "
                    "name=\"DISCONNECT\">On</oneSwitch></newSwitchVector>\n");
        client.waitFor("name=\"CONNECTION\" state=\"Idle\"", 20.0, before);
        client.drain(0.3);
    }
    Row row;
    row.measurement = "INDI: CONNECT until CONNECTION Ok";
    row.n = std::to_string(seconds.size());
    percentiles(seconds, row.median, row.p95);
    row.bound = handshake;
    report.rows.push_back(row);
    if (handshake > 0) {
        char text[160];
        std::snprintf(text, sizeof text,
                      "INDI connect: median %.1f ms within 1.15 x the handshake's wire bound "
                      "(%.1f ms)",
                      row.median * 1000, 1.15 * handshake * 1000);
        report.checks.push_back({text, row.median <= 1.15 * handshake, !settings.quick});
    }

    // Idle: nothing moves, so nothing about the position needs sending. The
    // weather sends itself every second and is refreshed once: no exchange.
    client.send("<newNumberVector " + device + " name=\"WEATHER_UPDATE\"><oneNumber "
                "name=\"PERIOD\">1</oneNumber></newNumberVector>\n");
    client.drain(1.5);
    const size_t mark = client.size();
    const std::vector<std::string> commandsBefore = sim.controller().commands();
    client.send("<newSwitchVector " + device + " name=\"WEATHER_REFRESH\"><oneSwitch "
                "name=\"REFRESH\">On</oneSwitch></newSwitchVector>\n");
    client.drain(idleSeconds);
    const std::vector<std::string> commands = sim.controller().commands();
    const size_t positions = occurrences(client.stream(), "name=\"ABS_DOME_POSITION\"", mark);
    const size_t weather = occurrences(client.stream(), "name=\"WEATHER_PARAMETERS\"", mark);
    const size_t messages = occurrences(client.stream(), "<set", mark);
    const size_t exchanges = commands.size() - std::min(commands.size(), commandsBefore.size());
    size_t others = 0;
    for (size_t i = commandsBefore.size(); i < commands.size(); ++i)
        others += commands[i] != "?";
    char note[256];
    std::snprintf(note, sizeof note,
                  "INDI idle for %.0f s: %zu property messages (%zu of ABS_DOME_POSITION, %zu of "
                  "WEATHER_PARAMETERS), %zu controller exchanges (%.1f per s)",
                  idleSeconds, messages, positions, weather, exchanges,
                  static_cast<double>(exchanges) / idleSeconds);
    report.notes.push_back(note);
    report.checks.push_back({std::string("INDI idle: no ABS_DOME_POSITION while nothing moves (") +
                                 std::to_string(positions) + " sent)",
                             positions == 0, true});
    // One "?" a poll period, nothing else, whatever the weather asks.
    const double polls = idleSeconds * 1000.0 / qirhost::kPollPeriodMs;
    char text[200];
    std::snprintf(text, sizeof text,
                  "INDI idle: at most one status query a poll (%zu exchanges in %.0f s, %zu of "
                  "them not \"?\"; %zu weather updates sent)",
                  exchanges, idleSeconds, others, weather);
    report.checks.push_back({text, others == 0 && exchanges <= polls + 1 && weather >= 1, true});
}

}  // namespace bench
