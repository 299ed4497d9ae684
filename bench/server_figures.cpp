// The Alpaca server under its clients' status polls: the latency of a
// status request while 50 clients poll, and what the server process costs
// in CPU and memory while idle and under that load.
//
// The simulator serves the controller on a pseudo-terminal from this
// process; qirdome-alpaca runs as a child on a free loopback port with
// discovery off, HOME and its settings in a scratch folder, and is stopped
// by its pid. The clients are libcurl easy handles, one per thread, each
// keeping its connection alive as a polling client does.
#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "figures.h"
#include "qirsim.h"

extern char** environ;

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kClients = 50;
constexpr auto kPollPeriod = std::chrono::milliseconds(100);  // each client's poll cycle

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The server process: started with its stdout on a pipe, stopped by pid.
class ServerProcess {
public:
    ~ServerProcess() { stop(); }

    bool start(const std::vector<std::string>& args, const std::vector<std::string>& env,
               const std::string& errorLog, std::string& error)
    {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) {
            error = "pipe: " + std::string(std::strerror(errno));
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, errorLog.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<char*> argv, envp;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        for (const std::string& e : env)
            envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        const int rc = posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        m_out = out[0];
        if (rc != 0) {
            m_pid = -1;
            error = "cannot start " + args[0] + ": " + std::strerror(rc);
            return false;
        }
        return true;
    }

    // The first line on its stdout, within the time given.
    bool readyLine(double seconds, std::string& line)
    {
        const Clock::time_point start = Clock::now();
        std::string text;
        while (text.find('\n') == std::string::npos) {
            const int left = static_cast<int>((seconds - secondsSince(start)) * 1000);
            if (left <= 0)
                return false;
            pollfd p = {m_out, POLLIN, 0};
            if (::poll(&p, 1, left) <= 0)
                continue;
            char buf[256];
            const ssize_t n = ::read(m_out, buf, sizeof buf);
            if (n <= 0)
                return false;
            text.append(buf, static_cast<std::size_t>(n));
        }
        line = text.substr(0, text.find('\n'));
        return true;
    }

    pid_t pid() const { return m_pid; }

    // SIGTERM, then SIGKILL if it has not ended within five seconds; the
    // exit status (-1 when it had to be killed or was never started).
    int stop()
    {
        if (m_out >= 0)
            ::close(m_out);
        m_out = -1;
        if (m_pid <= 0)
            return -1;
        ::kill(m_pid, SIGTERM);
        int status = 0;
        const Clock::time_point start = Clock::now();
        while (::waitpid(m_pid, &status, WNOHANG) == 0) {
            if (secondsSince(start) > 5) {
                ::kill(m_pid, SIGKILL);
                ::waitpid(m_pid, &status, 0);
                m_pid = -1;
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t m_pid = -1;
    int m_out = -1;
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

std::size_t collect(char* data, std::size_t size, std::size_t count, void* target)
{
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

// One client's connection: its requests go through one easy handle, which
// keeps the connection open between them (HTTP/1.1 keep-alive).
class Client {
public:
    explicit Client(const std::string& base) : m_base(base), m_curl(curl_easy_init())
    {
        curl_easy_setopt(m_curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(m_curl, CURLOPT_PROXY, "");   // loopback, whatever the environment says
        curl_easy_setopt(m_curl, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(m_curl, CURLOPT_TIMEOUT_MS, 5000L);
        curl_easy_setopt(m_curl, CURLOPT_CONNECTTIMEOUT_MS, 2000L);
        curl_easy_setopt(m_curl, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(m_curl, CURLOPT_WRITEDATA, &m_body);
    }
    ~Client() { curl_easy_cleanup(m_curl); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // A GET of the member (with the query given); true when it answered
    // HTTP 200 with ErrorNumber 0. The answer's JSON is in json().
    bool get(const std::string& member, const std::string& query)
    {
        curl_easy_setopt(m_curl, CURLOPT_HTTPGET, 1L);
        return perform(member + "?" + query);
    }
    bool put(const std::string& member, const std::string& body)
    {
        curl_easy_setopt(m_curl, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(m_curl, CURLOPT_CUSTOMREQUEST, "PUT");
        const bool ok = perform(member);
        curl_easy_setopt(m_curl, CURLOPT_CUSTOMREQUEST, nullptr);
        return ok;
    }
    const nlohmann::json& json() const { return m_json; }
    const std::string& error() const { return m_error; }
    long connects() const { return m_connects; }  // connections opened so far

private:
    bool perform(const std::string& path)
    {
        m_body.clear();
        curl_easy_setopt(m_curl, CURLOPT_URL, (m_base + path).c_str());
        const CURLcode rc = curl_easy_perform(m_curl);
        long status = 0, connects = 0;
        curl_easy_getinfo(m_curl, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_getinfo(m_curl, CURLINFO_NUM_CONNECTS, &connects);
        m_connects += connects;
        if (rc != CURLE_OK) {
            m_error = path + ": " + curl_easy_strerror(rc);
            return false;
        }
        if (status != 200) {
            m_error = path + ": HTTP " + std::to_string(status) + " " + m_body;
            return false;
        }
        m_json = nlohmann::json::parse(m_body, nullptr, false);
        if (m_json.is_discarded() || !m_json.contains("ErrorNumber") ||
            m_json["ErrorNumber"] != 0) {
            m_error = path + ": " + m_body;
            return false;
        }
        return true;
    }

    std::string m_base;
    CURL* m_curl;
    std::string m_body;
    nlohmann::json m_json;
    std::string m_error;
    long m_connects = 0;
};

// Connects the dome through the device API and waits until it is linked.
bool connectDome(const std::string& base, std::string& error)
{
    Client client(base);
    if (!client.put("connected", "Connected=True&ClientID=1&ClientTransactionID=1")) {
        error = client.error();
        return false;
    }
    const Clock::time_point start = Clock::now();
    while (secondsSince(start) < 20) {
        if (client.get("connected", "ClientID=1") && client.json()["Value"] == true)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    error = "the dome was not connected within 20 s: " + client.error();
    return false;
}

std::string number(double value, const char* format)
{
    char text[48];
    std::snprintf(text, sizeof text, format, value);
    return text;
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

    char scratchTemplate[] = "/tmp/qirdome-bench-XXXXXX";
    if (!::mkdtemp(scratchTemplate)) {
        report.checks.push_back({"scratch folder: " + std::string(std::strerror(errno)), false, true});
        return;
    }
    const std::string scratch = scratchTemplate;
    struct RemoveScratch {
        std::string path;
        ~RemoveScratch() { std::filesystem::remove_all(path); }
    } removeScratch{scratch};

    std::vector<std::string> env = {"HOME=" + scratch, "XDG_CONFIG_HOME=" + scratch + "/.config",
                                    "PATH=/usr/bin:/bin",
                                    std::string("QIRDOME_PLUGIN=") + QIRDOME_BENCH_PLUGIN};
    ServerProcess server;
    if (!server.start({QIRDOME_BENCH_SERVER, "--serial", sim.devicePath(), "--http-port", "0",
                       "--discovery-port", "0", "--settings", scratch + "/QIRDome.ini"},
                      env, scratch + "/server.log", error)) {
        report.checks.push_back({"qirdome-alpaca: " + error, false, true});
        return;
    }
    std::string ready;
    std::smatch found;
    if (!server.readyLine(20, ready) ||
        !std::regex_search(ready, found, std::regex("listening on (http://[0-9.]+:[0-9]+/)"))) {
        report.checks.push_back({"qirdome-alpaca did not report itself listening (\"" + ready +
                                     "\"); see its log in the run's scratch folder",
                                 false, true});
        return;
    }
    const std::string base = found[1].str() + "api/v1/dome/0/";
    if (!connectDome(base, error)) {
        report.checks.push_back({"connect the dome through the server: " + error, false, true});
        return;
    }

    // Idle: connected, nobody asking.
    {
        ServerRow row;
        row.measurement = "idle, dome connected, no clients";
        row.n = number(idleSeconds, "%.0f s");
        const Window window(server.pid());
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
    const Window window(server.pid());
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; ++c) {
        threads.emplace_back([&, c] {
            Tally& tally = tallies[static_cast<std::size_t>(c)];
            Client client(base);
            unsigned transaction = 0;
            Clock::time_point next = Clock::now() + kPollPeriod * c / kClients;  // spread out
            while (running) {
                std::this_thread::sleep_until(next);
                next += kPollPeriod;
                for (int member = 0; member < 2 && running; ++member) {
                    const std::string query = "ClientID=" + std::to_string(c + 2) +
                                              "&ClientTransactionID=" + std::to_string(++transaction);
                    const Clock::time_point start = Clock::now();
                    const bool ok = client.get(member ? "azimuth" : "devicestate", query);
                    const double took = secondsSince(start);
                    (member ? tally.azimuth : tally.devicestate).push_back(took);
                    if (!ok && tally.failures++ == 0)
                        tally.firstError = client.error();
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
