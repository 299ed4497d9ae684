// The Alpaca server's HTTP side against nginx on the same loopback, in one
// run: a request's latency and CPU per request under clients that ask as
// fast as they can over kept-alive connections, nginx answering the same
// body from its configuration; the server's CPU with nothing connected;
// and a flood of idle and trickling connections from many loopback
// addresses: the memory it holds and the latency a client on 127.0.0.1
// sees meanwhile.
//
// Both servers are children on free loopback ports with scratch folders,
// stopped by their pids. nginx is the one scripts/bench.sh unpacks into the
// build folder (QIRDOME_BENCH_NGINX); without it the nginx rows are left out.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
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

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string number(double value, const char* format)
{
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

double cpuOf(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t paren = text.rfind(')');
    if (paren == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(paren + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            utime = std::strtoull(field.c_str(), nullptr, 10);
        else if (i == 15)
            stime = std::strtoull(field.c_str(), nullptr, 10);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The CPU time of all of pid's threads to the nanosecond, from
// /proc/PID/task/*/schedstat (/proc/PID/stat counts in 10 ms ticks, too
// coarse for an idle process).
double preciseCpuOf(pid_t pid)
{
    double total = 0;
    std::error_code ec;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(task.path() / "schedstat");
        double ns = 0;
        if (in >> ns)
            total += ns / 1e9;
    }
    return total;
}

// The CPU of pid and of its children that run (nginx's workers).
double cpuOfTree(pid_t pid)
{
    double total = cpuOf(pid);
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream in(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::size_t paren = text.rfind(')');
        if (paren == std::string::npos)
            continue;
        std::istringstream fields(text.substr(paren + 2));
        std::string state;
        long parent = 0;
        if (fields >> state >> parent && parent == pid)
            total += cpuOf(static_cast<pid_t>(std::atol(name.c_str())));
    }
    return total;
}

void memoryOf(pid_t pid, double& rss, double& hwm)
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

struct Child {
    pid_t pid = -1;
    ~Child() { stop(); }
    int stop()
    {
        if (pid <= 0)
            return -1;
        ::kill(pid, SIGTERM);
        int status = 0;
        const bool exited = childprocess::waitExit(pid, 10.0, status);
        if (!exited) {
            ::kill(pid, SIGKILL);
            childprocess::waitExit(pid, 5.0, status);
        }
        pid = -1;
        return exited && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

// Waits until something answers on url (bounded).
bool answers(const std::string& url, double seconds)
{
    const auto start = Clock::now();
    while (secondsSince(start) < seconds) {
        alpacaclient::Client c(1000);
        if (c.request("GET", url).status == 200)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Clients asking url back to back, each over its own kept-alive connection,
// for a while: the latencies, and the server's CPU per answer.
ServerRow closedLoop(const std::string& name, pid_t pid, const std::string& url, int clients,
                     double seconds, int& failures)
{
    std::vector<std::vector<double>> took(static_cast<std::size_t>(clients));
    std::atomic<int> failed{0};
    std::atomic<bool> running{true};
    const double cpu0 = cpuOfTree(pid);
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&, c] {
            alpacaclient::Client client(5000);
            while (running) {
                const alpacaclient::Reply r = client.request("GET", url);
                took[static_cast<std::size_t>(c)].push_back(r.seconds);
                if (r.status != 200)
                    ++failed;
            }
        });
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    running = false;
    for (std::thread& t : threads)
        t.join();
    const double wall = secondsSince(start);
    const double cpu = cpuOfTree(pid) - cpu0;
    std::vector<double> all;
    for (const auto& t : took)
        all.insert(all.end(), t.begin(), t.end());
    ServerRow row;
    row.measurement = name;
    row.n = std::to_string(all.size());
    double p95 = 0;
    percentiles(all, row.median, p95);
    row.p99 = nearestRank(all, 0.99);
    row.cpuPercent = cpu / wall * 100.0;
    row.cpuPerRequest = all.empty() ? -1 : cpu / static_cast<double>(all.size());
    memoryOf(pid, row.rssKb, row.hwmKb);
    failures += failed;
    return row;
}

int connectFrom(const std::string& from, int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The flood: perAddress connections from each of addresses loopback
// addresses from 127.0.0.2, the odd ones trickling a byte a second, those
// the server closes opened again; meanwhile a client on 127.0.0.1 asks on a
// new connection every 50 ms. The probe's latencies, the server's CPU over
// the flood and its memory at the end; held: the connections open at the end.
ServerRow flood(const std::string& name, pid_t pid, int port, const std::string& url,
                int addresses, int perAddress, double seconds, int& held, int& failures)
{
    struct Conn {
        int fd = -1;
        std::string from;
        bool trickles = false;
    };
    std::vector<Conn> conns;
    for (int a = 0; a < addresses; ++a)
        for (int i = 0; i < perAddress; ++i) {
            Conn c;
            c.from = "127.0.0." + std::to_string(a + 2);
            c.trickles = i % 2 == 1;
            c.fd = connectFrom(c.from, port);
            conns.push_back(c);
        }
    std::atomic<bool> running{true};
    std::vector<double> probes;
    int failed = 0;
    const double cpu0 = cpuOf(pid);
    const auto start = Clock::now();
    std::thread probe([&] {
        while (running) {
            alpacaclient::Client fresh(2000);
            const alpacaclient::Reply r = fresh.request("GET", url);
            probes.push_back(r.seconds);
            failed += r.status != 200 || r.seconds > 1.0;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    const std::string bytes = "GET /api/v1/dome/0/name HTTP/1.1\r\nHost: x\r\nX-Slow: ";
    std::size_t at = 0;
    auto nextByte = start;
    std::vector<pollfd> polled(conns.size());
    while (secondsSince(start) < seconds) {
        for (std::size_t i = 0; i < conns.size(); ++i)
            polled[i] = pollfd{conns[i].fd, POLLIN, 0};
        ::poll(polled.data(), polled.size(), 0);
        int budget = 100;
        for (std::size_t i = 0; i < conns.size(); ++i) {
            Conn& c = conns[i];
            if (c.fd >= 0 && (polled[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                char buf[512];
                const ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                    ::close(c.fd);
                    c.fd = -1;
                }
            }
            if (c.fd < 0 && budget > 0) {
                --budget;
                c.fd = connectFrom(c.from, port);
            }
        }
        if (Clock::now() >= nextByte) {
            const char byte = at < bytes.size() ? bytes[at] : 'x';
            for (const Conn& c : conns)
                if (c.trickles && c.fd >= 0)
                    ::send(c.fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            ++at;
            nextByte += std::chrono::seconds(1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ServerRow row;
    memoryOf(pid, row.rssKb, row.hwmKb);
    running = false;
    probe.join();
    const double wall = secondsSince(start);
    row.cpuPercent = (cpuOf(pid) - cpu0) / wall * 100.0;
    held = 0;
    for (Conn& c : conns) {
        held += c.fd >= 0;
        if (c.fd >= 0)
            ::close(c.fd);
    }
    row.measurement = name;
    row.n = std::to_string(probes.size());
    double p95 = 0;
    percentiles(probes, row.median, p95);
    row.p99 = nearestRank(probes, 0.99);
    failures += failed;
    return row;
}

}  // namespace

void runHttpFigures(const Settings& settings, Report& report)
{
    const double idleSeconds = settings.quick ? 2 : 20;
    const double loadSeconds = settings.quick ? 2 : 10;
    const double floodSeconds = settings.quick ? 3 : 20;
    const int kClients = 4;

    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    const std::string scratch = childprocess::scratchFolder("qirdome-bench-http");
    if (scratch.empty()) {
        report.checks.push_back({"no scratch folder for the HTTP figures", false, true});
        return;
    }
    struct RemoveScratch {
        std::string path;
        ~RemoveScratch() { std::filesystem::remove_all(path); }
    } removeScratch{scratch};

    // The server on a serial port nothing answers on: nobody connects the
    // dome here, the rows are its HTTP side alone.
    Child server;
    const std::string output = scratch + "/server.log";
    server.pid = childprocess::spawn(
        {QIRDOME_BENCH_SERVER, "--serial", scratch + "/no-such-port", "--http-port", "0",
         "--discovery-port", "0", "--settings", scratch + "/QIRDome.ini"},
        {"HOME=" + scratch, "XDG_CONFIG_HOME=" + scratch + "/.config", "PATH=/usr/bin:/bin",
         std::string("QIRDOME_PLUGIN=") + QIRDOME_BENCH_PLUGIN},
        output);
    std::string first;
    const auto start = Clock::now();
    while ((first = childprocess::readFile(output)).find('\n') == std::string::npos &&
           secondsSince(start) < 20)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::smatch found;
    if (server.pid <= 0 ||
        !std::regex_search(first, found, std::regex("listening on http://127.0.0.1:([0-9]+)/"))) {
        report.checks.push_back({"qirdome-alpaca for the HTTP figures did not start: " + first,
                                 false, true});
        return;
    }
    const int port = std::atoi(found[1].str().c_str());
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/v1/dome/0/name";

    // Nothing connected: what the process costs by itself.
    {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        ServerRow row;
        row.measurement = "qirdome-alpaca idle, nothing connected (HTTP or dome)";
        row.n = number(idleSeconds, "%.0f s");
        const double cpu0 = preciseCpuOf(server.pid);
        const double ticks0 = cpuOf(server.pid);
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(idleSeconds));
        row.cpuPercent = (preciseCpuOf(server.pid) - cpu0) / secondsSince(t0) * 100.0;
        report.serverNotes.push_back(
            "idle: CPU from /proc/PID/task/*/schedstat (ns); /proc/PID/stat counted " +
            number((cpuOf(server.pid) - ticks0) * 1000, "%.0f") + " ms of it in its 10 ms ticks");
        memoryOf(server.pid, row.rssKb, row.hwmKb);
        report.serverRows.push_back(row);
        report.checks.push_back({"idle qirdome-alpaca: " + number(row.cpuPercent, "%.4f") +
                                     " % of a core (at most 0.05 %)",
                                 row.cpuPercent <= 0.05, !settings.quick});
    }

    int failures = 0;
    const std::string body = "{\"ClientTransactionID\":0,\"ErrorMessage\":\"\",\"ErrorNumber\":0,"
                             "\"ServerTransactionID\":1,\"Value\":\"QIR Dome\"}";
    const ServerRow ours = closedLoop(std::to_string(kClients) + " clients back to back: qirdome-alpaca",
                                      server.pid, url, kClients, loadSeconds, failures);
    report.serverRows.push_back(ours);

    // nginx answering a body of the same size from its configuration.
    const char* nginx = std::getenv("QIRDOME_BENCH_NGINX");
    if (nginx && *nginx) {
        const std::string prefix = scratch + "/nginx";
        std::filesystem::create_directories(prefix + "/logs");
        const int nginxPort = childprocess::freeLoopbackPort();
        std::ofstream conf(prefix + "/nginx.conf");
        // As many workers as the server has event threads.
        conf << "daemon off;\nworker_processes 2;\npid " << prefix
             << "/nginx.pid;\nerror_log stderr warn;\nevents { worker_connections 1024; }\n"
             << "http {\n  access_log off;\n  client_body_temp_path " << prefix << "/body;\n"
             << "  proxy_temp_path " << prefix << "/proxy;\n  fastcgi_temp_path " << prefix
             << "/fcgi;\n  uwsgi_temp_path " << prefix << "/uwsgi;\n  scgi_temp_path " << prefix
             << "/scgi;\n  keepalive_requests 1000000;\n  server {\n    listen 127.0.0.1:"
             << nginxPort << ";\n    location / {\n      default_type application/json;\n"
             << "      return 200 '" << body << "';\n    }\n  }\n}\n";
        conf.close();
        Child web;
        web.pid = childprocess::spawn({nginx, "-p", prefix, "-c", prefix + "/nginx.conf", "-e",
                                       "stderr"},
                                      {"PATH=/usr/bin:/bin", "HOME=" + scratch}, prefix + "/out.log");
        const std::string nginxUrl = "http://127.0.0.1:" + std::to_string(nginxPort) + "/api/v1/dome/0/name";
        if (web.pid > 0 && answers(nginxUrl, 10)) {
            const ServerRow theirs =
                closedLoop(std::to_string(kClients) + " clients back to back: nginx " +
                               "(2 workers, the same body)",
                           web.pid, nginxUrl, kClients, loadSeconds, failures);
            report.serverRows.push_back(theirs);
            const double ratio = ours.cpuPerRequest / theirs.cpuPerRequest;
            report.checks.push_back(
                {"CPU per request: qirdome-alpaca " + number(ours.cpuPerRequest * 1e6, "%.1f") +
                     " us, nginx " + number(theirs.cpuPerRequest * 1e6, "%.1f") + " us (" +
                     number(ratio, "%.2f") + "x, goal at most 1.1x)",
                 ratio <= 1.1, false});
        } else {
            report.serverNotes.push_back("nginx (" + std::string(nginx) + ") did not answer: " +
                                         childprocess::readFile(prefix + "/out.log"));
        }
        web.stop();
    } else {
        report.serverNotes.push_back(
            "no nginx to compare with (scripts/bench.sh unpacks it; QIRDOME_BENCH_NGINX names it)");
    }

    // The flood: 20 addresses x 200 (1,280 of them held at 64 per
    // address), then 64 x 63 (the connection limit's worth held).
    struct Flood {
        int addresses, each;
    } floods[] = {{20, 200}, {64, 63}};
    for (const Flood& f : floods) {
        int held = 0;
        const int before = failures;
        ServerRow row = flood("probe on 127.0.0.1 during a flood: " + std::to_string(f.addresses) +
                                  " addresses x " + std::to_string(f.each) + ", idle and trickling",
                              server.pid, port, url, f.addresses, f.each, floodSeconds, held,
                              failures);
        report.serverRows.push_back(row);
        report.checks.push_back({"flood from " + std::to_string(f.addresses) + " addresses: " +
                                     std::to_string(held) + " connections open at its end, " +
                                     std::to_string(failures - before) +
                                     " probes not answered within 1 s, p99 " +
                                     number(row.p99 * 1000, "%.1f") + " ms (at most 50 ms), " +
                                     number(row.hwmKb / 1024, "%.1f") + " MiB peak resident",
                                 failures == before && row.p99 <= 0.05, !settings.quick});
    }
    report.serverNotes.push_back(
        "back to back: each client asks GET name over one kept-alive connection (libcurl) as soon "
        "as the last answer came; CPU per request is the server's utime+stime over the window / "
        "the answers (nginx: its master and 2 workers, as the server has 2 event threads). Flood: nonblocking connections from loopback addresses 127.0.0.2 on, the "
        "odd ones sending a header byte a second, the closed ones opened again (100 per 50 ms); "
        "the probe asks on a new connection every 50 ms");
    const int code = server.stop();
    report.checks.push_back({"qirdome-alpaca of the HTTP figures stops on SIGTERM with exit code 0 "
                             "(got " + std::to_string(code) + "); " +
                                 std::to_string(failures) + " requests failed in all",
                             code == 0, true});
}

}  // namespace bench
