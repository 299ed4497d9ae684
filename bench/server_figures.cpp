// The Alpaca server under its clients' status polls: the latency of a
// status request while 50 clients poll, and what the server process costs
// in CPU and memory while idle and under that load. Also how long a client
// waits for a connect (PUT Connected=True on a freshly started server),
// against the wire bound of the plug-in's own link handshake, and that the
// SafetyMonitor costs the line nothing: idle, with the Dome and the
// SafetyMonitor connected, the server sends no more than the Dome alone
// does, one short status per half-second poll.
//
// The simulator serves the controller on a pseudo-terminal from this
// process; qirdome-alpaca runs as a child on a free loopback port with
// discovery off, HOME and its settings in a scratch folder, and is stopped
// by its pid. The clients are libcurl easy handles, one per thread, each
// keeping its connection alive as a polling client does.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "alpaca/alpaca_client.h"
#include "child_process.h"
#include "figures.h"
#include "qirsim.h"

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kClients = 50;
constexpr auto kPollPeriod = std::chrono::milliseconds(100);  // each client's poll cycle
constexpr long kTimeoutMs = 5000;                              // a request's bound

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The server child, stopped by its pid.
struct Server {
    pid_t pid = -1;

    ~Server() { stop(); }

    // The first line of its output (where it listens), within seconds; ""
    // when none came or it exited first.
    std::string readyLine(const std::string& output, double seconds)
    {
        const Clock::time_point start = Clock::now();
        std::string text;
        while ((text = childprocess::readFile(output)).find('\n') == std::string::npos) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) != 0) {
                pid = -1;
                return std::string();
            }
            if (secondsSince(start) > seconds)
                return std::string();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return text.substr(0, text.find('\n'));
    }

    // SIGTERM, then SIGKILL if it has not ended within five seconds; the
    // exit status (-1 when it had to be killed or was not running).
    int stop()
    {
        if (pid <= 0)
            return -1;
        ::kill(pid, SIGTERM);
        int status = 0;
        const bool exited = childprocess::waitExit(pid, 5.0, status);
        pid = -1;
        return exited && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

// CPU time (user + system) of a process in seconds, from /proc/PID/stat.
double cpuSeconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t paren = text.rfind(')');  // the command name may hold spaces
    if (paren == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(paren + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Fields from the state (field 3) on: utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            utime = std::strtoull(field.c_str(), nullptr, 10);
        else if (i == 15)
            stime = std::strtoull(field.c_str(), nullptr, 10);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// VmRSS and VmHWM of a process, in kB, from /proc/PID/status.
void memoryKb(pid_t pid, double& rss, double& hwm)
{
    rss = hwm = -1;
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 6, "VmRSS:") == 0)
            rss = std::atof(line.c_str() + 6);
        else if (line.compare(0, 6, "VmHWM:") == 0)
            hwm = std::atof(line.c_str() + 6);
    }
}

// What the process used over a window of wall time.
struct Window {
    pid_t pid;
    double cpu0;
    Clock::time_point start = Clock::now();

    explicit Window(pid_t p) : pid(p), cpu0(cpuSeconds(p)) {}

    void finish(ServerRow& row) const
    {
        const double wall = secondsSince(start);
        row.cpuPercent = wall > 0 ? (cpuSeconds(pid) - cpu0) / wall * 100.0 : -1;
        memoryKb(pid, row.rssKb, row.hwmKb);
    }
};

using alpacaclient::Reply;

// What went wrong with the answer to a request of member, for the report.
std::string failure(const std::string& member, const Reply& r)
{
    if (r.status == 0)
        return member + ": " + r.transport;
    return member + ": HTTP " + std::to_string(r.status) + " " + r.body;
}

// Connects the dome through the device API and waits until it is linked.
bool connectDome(const std::string& base, std::string& error)
{
    alpacaclient::Client client(kTimeoutMs);
    Reply r = client.request("PUT", base + "connected",
                             "Connected=True&ClientID=1&ClientTransactionID=1");
    if (!r.ok()) {
        error = failure("connected", r);
        return false;
    }
    const Clock::time_point start = Clock::now();
    while (secondsSince(start) < 20) {
        r = client.request("GET", base + "connected?ClientID=1");
        if (r.ok() && r.j["Value"] == true)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    error = "the dome was not connected within 20 s: " + failure("connected", r);
    return false;
}

// The exchanges the controller took up over a window of seconds (from the
// simulator's command log, which keeps the last 16 lines: the window stays
// under 16 polls); all of them short status queries, or not.
double exchangesPerSecond(qirsim::PtyServer& sim, double seconds, bool& onlyStatus)
{
    sim.controller().clearCommands();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const std::vector<std::string> commands = sim.controller().commands();
    onlyStatus = true;
    for (const std::string& c : commands)
        onlyStatus = onlyStatus && c == "?";
    return static_cast<double>(commands.size()) / seconds;
}

std::string number(double value, const char* format)
{
    char text[48];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// The row the wire figures measured the plug-in's link handshake in.
const char* const kHandshakeRow = "establishLink (handshake + status)";
// How much longer than the handshake's wire bound a connect through the
// server may take.
constexpr double kConnectRatio = 1.15;

// PUT Connected=True on a server started for it, samples times; each
// server is stopped before the next starts, so every link makes the whole
// handshake on a new driver object.
void connectFigure(const Settings& settings, const std::vector<std::string>& env,
                   const std::string& serial, const std::string& scratch, Report& report)
{
    const int samples = settings.quick ? 2 : 10;
    std::vector<double> seconds;
    std::string error;
    for (int i = 0; i < samples && error.empty(); ++i) {
        const std::string output = scratch + "/connect.log";
        Server server;
        server.pid = childprocess::spawn({QIRDOME_BENCH_SERVER, "--serial", serial, "--http-port",
                                          "0", "--discovery-port", "0", "--settings",
                                          scratch + "/QIRDome.ini"},
                                         env, output);
        std::smatch found;
        const std::string ready = server.pid > 0 ? server.readyLine(output, 20) : std::string();
        if (!std::regex_search(ready, found, std::regex("listening on (http://[0-9.]+:[0-9]+/)"))) {
            error = "the server did not come up: " + childprocess::readFile(output);
            break;
        }
        alpacaclient::Client client(kTimeoutMs * 4);
        const Reply r = client.request("PUT", found[1].str() + "api/v1/dome/0/connected",
                                       "Connected=True&ClientID=1&ClientTransactionID=1");
        if (!r.ok())
            error = failure("connected", r);
        else
            seconds.push_back(r.seconds);
        if (server.stop() != 0 && error.empty())
            error = "the server did not stop with exit code 0";
    }
    if (!error.empty()) {
        report.checks.push_back({"connect through the server: " + error, false, true});
        return;
    }
    double bound = -1;
    for (const Row& row : report.rows)
        if (row.measurement == kHandshakeRow)
            bound = row.bound;
    Row row;
    row.measurement = "connect through qirdome-alpaca (PUT Connected=True)";
    row.n = std::to_string(seconds.size());
    percentiles(seconds, row.median, row.p95);
    row.bound = bound;
    report.rows.push_back(row);
    if (bound <= 0) {
        report.checks.push_back({"connect through the server: no handshake bound to hold it "
                                 "against (the wire figures have no row \"" +
                                     std::string(kHandshakeRow) + "\")",
                                 false, false});
        return;
    }
    report.checks.push_back(
        {"connect through the server: median " + number(row.median * 1000, "%.1f") + " ms within " +
             number(kConnectRatio, "%.2f") + " x the handshake's wire bound (" +
             number(bound * kConnectRatio * 1000, "%.1f") + " ms)",
         row.median <= bound * kConnectRatio, !settings.quick});
    report.notes.push_back("connect through qirdome-alpaca: the round trip of PUT Connected=True "
                           "on loopback, on a server started for each sample; its bound is the "
                           "wire bound of the plug-in's link handshake above");
}

}  // namespace

void runServerFigures(const Settings& settings, Report& report)
{
    const double idleSeconds = settings.quick ? 1 : 10;
    const double loadSeconds = settings.quick ? 2 : 30;

    qirsim::Options options;
    options.latencyMs = settings.latencyMs;
    options.pace = true;
    options.acknowledge = true;
    options.commandLogLimit = 16;
    qirsim::PtyServer sim(options);
    std::string error;
    if (!sim.start(error)) {
        report.checks.push_back({"simulator for the server figures: " + error, false, true});
        return;
    }

    const std::string scratch = childprocess::scratchFolder("qirdome-bench");
    if (scratch.empty()) {
        report.checks.push_back({"no scratch folder for the server figures", false, true});
        return;
    }
    struct RemoveScratch {
        std::string path;
        ~RemoveScratch() { std::filesystem::remove_all(path); }
    } removeScratch{scratch};

    const std::vector<std::string> env = {
        "HOME=" + scratch, "XDG_CONFIG_HOME=" + scratch + "/.config", "PATH=/usr/bin:/bin",
        std::string("QIRDOME_PLUGIN=") + QIRDOME_BENCH_PLUGIN};
    connectFigure(settings, env, sim.devicePath(), scratch, report);

    const std::string output = scratch + "/server.log";
    Server server;
    server.pid = childprocess::spawn({QIRDOME_BENCH_SERVER, "--serial", sim.devicePath(),
                                      "--http-port", "0", "--discovery-port", "0", "--settings",
                                      scratch + "/QIRDome.ini"},
                                     env, output);
    if (server.pid <= 0) {
        report.checks.push_back({"cannot start " QIRDOME_BENCH_SERVER, false, true});
        return;
    }
    const std::string ready = server.readyLine(output, 20);
    std::smatch found;
    if (!std::regex_search(ready, found, std::regex("listening on (http://[0-9.]+:[0-9]+/)"))) {
        report.checks.push_back({"qirdome-alpaca did not report itself listening; its output:\n" +
                                     childprocess::readFile(output),
                                 false, true});
        return;
    }
    const std::string base = found[1].str() + "api/v1/dome/0/";
    if (!connectDome(base, error)) {
        report.checks.push_back({"connect the dome through the server: " + error, false, true});
        return;
    }

    // The line while idle: the Dome alone, then with the SafetyMonitor too.
    {
        const double window = settings.quick ? 2.0 : 4.0;
        bool domeOnlyStatus = false, bothOnlyStatus = false;
        const double dome = exchangesPerSecond(sim, window, domeOnlyStatus);
        alpacaclient::Client client(kTimeoutMs);
        const Reply r = client.request("PUT", found[1].str() + "api/v1/safetymonitor/0/connected",
                                       "Connected=True&ClientID=1");
        if (!r.ok()) {
            report.checks.push_back({"connect the safety monitor: " + failure("connected", r), false,
                                     true});
            return;
        }
        const double both = exchangesPerSecond(sim, window, bothOnlyStatus);
        // One poll every 500 ms, give or take the one a window's edge cuts.
        const double polls = 1000.0 / 500.0;
        report.checks.push_back(
            {"idle line: " + number(dome, "%.2f") + " exchanges/s with the dome connected, " +
                 number(both, "%.2f") + " with the dome and the safety monitor (at most " +
                 number(polls + 1.0 / window, "%.2f") + ", short status only)",
             both <= polls + 1.0 / window && both <= dome + 1.0 / window && bothOnlyStatus &&
                 domeOnlyStatus,
             true});
        report.serverNotes.push_back(
            "idle line: the controller's commands counted from the simulator's command log over " +
            number(window, "%.0f") + " s windows, the dome connected, then the safety monitor too");
    }

    // Idle: connected, nobody asking.
    {
        ServerRow row;
        row.measurement = "idle, dome and safety monitor connected, no clients";
        row.n = number(idleSeconds, "%.0f s");
        const Window window(server.pid);
        std::this_thread::sleep_for(std::chrono::duration<double>(idleSeconds));
        window.finish(row);
        report.serverRows.push_back(row);
    }

    // 50 clients, each polling devicestate and azimuth once per period.
    struct Tally {
        std::vector<double> devicestate, azimuth;
        int failures = 0;
        long connects = 0;
        std::string firstError;
    };
    std::vector<Tally> tallies(kClients);
    std::atomic<bool> running{true};
    ServerRow load;
    const Window window(server.pid);
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; ++c) {
        threads.emplace_back([&, c] {
            Tally& tally = tallies[static_cast<std::size_t>(c)];
            alpacaclient::Client client(kTimeoutMs);
            unsigned transaction = 0;
            Clock::time_point next = Clock::now() + kPollPeriod * c / kClients;  // spread out
            while (running) {
                std::this_thread::sleep_until(next);
                next += kPollPeriod;
                for (int member = 0; member < 2 && running; ++member) {
                    const std::string query = "ClientID=" + std::to_string(c + 2) +
                                              "&ClientTransactionID=" + std::to_string(++transaction);
                    const char* name = member ? "azimuth" : "devicestate";
                    const Clock::time_point start = Clock::now();
                    const Reply r = client.request("GET", base + name + "?" + query);
                    const double took = secondsSince(start);
                    (member ? tally.azimuth : tally.devicestate).push_back(took);
                    if (!r.ok() && tally.failures++ == 0)
                        tally.firstError = failure(name, r);
                }
            }
            tally.connects = client.connects();
        });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(loadSeconds));
    running = false;
    for (std::thread& t : threads)
        t.join();
    window.finish(load);

    std::vector<double> devicestate, azimuth;
    int failures = 0;
    long connects = 0;
    std::string firstError;
    for (const Tally& t : tallies) {
        connects += t.connects;
        devicestate.insert(devicestate.end(), t.devicestate.begin(), t.devicestate.end());
        azimuth.insert(azimuth.end(), t.azimuth.begin(), t.azimuth.end());
        failures += t.failures;
        if (firstError.empty())
            firstError = t.firstError;
    }
    std::vector<double> all = devicestate;
    all.insert(all.end(), azimuth.begin(), azimuth.end());

    auto latencyRow = [](const std::string& name, std::vector<double>& samples) {
        ServerRow row;
        row.measurement = name;
        row.n = std::to_string(samples.size());
        double p95 = 0;
        percentiles(samples, row.median, p95);
        row.p99 = nearestRank(samples, 0.99);
        return row;
    };
    ServerRow loaded = latencyRow(std::to_string(kClients) + " clients polling, both members", all);
    loaded.cpuPercent = load.cpuPercent;
    loaded.rssKb = load.rssKb;
    loaded.hwmKb = load.hwmKb;
    report.serverRows.push_back(loaded);
    report.serverRows.push_back(latencyRow("  GET devicestate", devicestate));
    report.serverRows.push_back(latencyRow("  GET azimuth", azimuth));

    report.checks.push_back({"server: " + std::to_string(all.size()) + " status requests from " +
                                 std::to_string(kClients) + " clients, " +
                                 std::to_string(failures) + " failed" +
                                 (firstError.empty() ? "" : " (first: " + firstError + ")"),
                             failures == 0 && !all.empty(), true});
    const int code = server.stop();
    report.checks.push_back({"qirdome-alpaca stops on SIGTERM with exit code 0 (got " +
                                 std::to_string(code) + ")",
                             code == 0, true});
    report.serverNotes.push_back(
        "each client polls devicestate then azimuth every " +
        std::to_string(static_cast<int>(kPollPeriod.count())) + " ms over one kept-alive "
        "connection (libcurl), " + number(kClients * 2 * 1000.0 / kPollPeriod.count(), "%.0f") +
        " requests/s in all, for " + number(loadSeconds, "%.0f") + " s (" +
        std::to_string(connects) + " connections opened); latency is the "
        "request's round trip on loopback; CPU is utime+stime of the server process over the "
        "window as % of one core; memory from /proc/PID/status at the window's end");
}

}  // namespace bench
