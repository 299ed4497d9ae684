// qirdome-alpaca's doors as a hostile page or client meets them: the server
// as a child process on a free loopback port (HOME in a scratch folder)
// against the simulator on a pseudo-terminal, asked with requests written
// byte for byte on a socket, so every header is the one the test means.
// What reached the controller is read from the simulator's command log.
// Hostile connections come from other loopback addresses (127.0.0.2, .3),
// as they would from another computer; the normal client from 127.0.0.1.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <algorithm>
#include <chrono>
#include <functional>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "alpaca_client.h"
#include "child_process.h"
#include "qirsim.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

double since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// An answer read off the socket: status, headers (as sent) and body.
struct Answer {
    int status = 0;
    std::string head;
    std::string body;
    bool has(const std::string& header) const { return head.find(header) != std::string::npos; }
};

// A connection from the given loopback address to the port, not yet
// connected when nonBlocking (the connect is under way).
int connectFrom(const char* from, int port, bool nonBlocking = false)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0)
        return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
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

class AlpacaDoors : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        // The flood opens four thousand sockets.
        rlimit r{};
        if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < 8192) {
            r.rlim_cur = r.rlim_max < 8192 ? r.rlim_max : 8192;
            setrlimit(RLIMIT_NOFILE, &r);
        }
    }

    void SetUp() override
    {
        m_dir = childprocess::scratchFolder("qir-doors");
        ASSERT_FALSE(m_dir.empty());
        qirsim::Options o;
        o.timeScale = 10.0;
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
        std::filesystem::remove_all(m_dir, ec);
    }

    void startServer(std::vector<std::string> extra = {})
    {
        std::vector<std::string> args = {ALPACA_SERVER, "--serial", m_sim->devicePath(),
                                         "--http-port", "0", "--discovery-port", "0"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<std::string> env = {"HOME=" + m_dir, "PATH=/usr/bin:/bin",
                                        "QIRDOME_PLUGIN=" ALPACA_PLUGIN};
        for (const std::string& e : childprocess::sanitizerEnvironment(m_dir + "/sanitizer"))
            env.push_back(e);
        const std::string out = m_dir + "/server.out";
        m_pid = childprocess::spawn(args, env, out);
        ASSERT_GT(m_pid, 0);
        const auto start = Clock::now();
        std::string line;
        while ((line = childprocess::readFile(out)).find('\n') == std::string::npos) {
            ASSERT_LT(since(start), 20.0) << "the server did not come up:\n" << line;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        const std::string prefix = "qirdome-alpaca: listening on http://127.0.0.1:";
        ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
        m_port = std::atoi(line.c_str() + prefix.size());
        m_host = "127.0.0.1:" + std::to_string(m_port);
        m_base = "http://" + m_host;
    }

    void stopServer()
    {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGTERM);
        int status = 0;
        if (!childprocess::waitExit(m_pid, 30.0, status))
            ADD_FAILURE() << "the server did not stop on SIGTERM";
        else
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        m_pid = -1;
        for (const std::string& report : childprocess::sanitizerReports(m_dir))
            ADD_FAILURE() << "the server's sanitizer report:\n" << report;
    }

    // One request exactly as given (the test writes every header), on a
    // connection of its own; the answer, read until the server closes.
    Answer raw(const std::string& method, const std::string& target,
               const std::vector<std::string>& headers, const std::string& body = "")
    {
        std::string text = method + " " + target + " HTTP/1.1\r\n";
        for (const std::string& h : headers)
            text += h + "\r\n";
        if (!body.empty() || method == "PUT")
            text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        text += "Connection: close\r\n\r\n" + body;
        Answer a;
        const int fd = childprocess::connectLoopback(m_port);
        if (fd < 0)
            return a;
        ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        std::string got;
        const auto start = Clock::now();
        char buf[4096];
        while (since(start) < 10) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 200) != 1)
                continue;
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            got.append(buf, static_cast<size_t>(n));
        }
        ::close(fd);
        const size_t end = got.find("\r\n\r\n");
        if (got.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos)
            return a;
        a.status = std::atoi(got.c_str() + 9);
        a.head = got.substr(0, end);
        a.body = got.substr(end + 4);
        return a;
    }
    Answer put(const std::string& target, const std::string& body,
               std::vector<std::string> headers = {})
    {
        headers.insert(headers.begin(), "Host: " + m_host);
        headers.push_back("Content-Type: application/x-www-form-urlencoded");
        return raw("PUT", target, headers, body);
    }

    // The commands that act (all but the three queries).
    std::vector<std::string> actions() const
    {
        std::vector<std::string> out;
        for (const std::string& c : m_sim->controller().commands())
            if (c != "?" && c != "+" && c != "HELP")
                out.push_back(c);
        return out;
    }

    std::string m_dir;
    std::unique_ptr<qirsim::PtyServer> m_sim;
    pid_t m_pid = -1;
    int m_port = 0;
    std::string m_host, m_base;
};

const std::string kDome = "/api/v1/dome/0/";

// A page loaded under another name that then points at this computer
// (rebinding), and pages of other origins, read nothing and change nothing;
// Alpaca clients (no Origin) and the page's own requests work.
TEST_F(AlpacaDoors, ForeignNamesAndPagesReadAndChangeNothing)
{
    startServer({"--allow-host", "dome.example"});
    const std::string evil = "Host: evil.example:" + std::to_string(m_port);
    for (const std::string& target :
         {std::string("/setup"), std::string("/setup/v1/dome/0/state"),
          std::string("/management/v1/configureddevices"), kDome + "name",
          std::string("/api/v1/safetymonitor/0/issafe"),
          std::string("/setup/v1/safetymonitor/0/setup")}) {
        const Answer a = raw("GET", target, {evil});
        EXPECT_EQ(a.status, 403) << target << "\n" << a.head;
        EXPECT_EQ(a.body.find("UniqueID"), std::string::npos);
        EXPECT_EQ(a.body.find("<form"), std::string::npos);
    }

    // Each would connect the dome or the safety monitor, switch the rain
    // shutdown off or open it.
    const std::string origin = "Origin: " + m_base;
    struct Attempt {
        std::string target, body;
        std::vector<std::string> headers;
    } attempts[] = {
        {kDome + "connected", "Connected=True", {}},
        {"/api/v1/safetymonitor/0/connected", "Connected=True", {}},
        {kDome + "openshutter", "", {}},
        {"/setup/v1/dome/0/settings", "rainShutdown=0&autoShutdown=0", {}},
    };
    for (const Attempt& at : attempts) {
        for (const std::vector<std::string>& hostile :
             {std::vector<std::string>{evil}, {"Origin: http://evil.example"}, {"Origin: null"},
              {"Sec-Fetch-Site: cross-site"}, {"Sec-Fetch-Site: same-site"},
              {"Origin: http://127.0.0.1:1"}}) {
            std::vector<std::string> headers = hostile;
            const bool ownHost = hostile[0].rfind("Host:", 0) != 0;
            if (ownHost)
                headers.insert(headers.begin(), "Host: " + m_host);
            headers.push_back("Content-Type: application/x-www-form-urlencoded");
            const Answer a = raw("PUT", at.target, headers, at.body);
            EXPECT_EQ(a.status, 403) << at.target << " with " << hostile[0] << "\n" << a.head;
        }
    }
    EXPECT_TRUE(actions().empty());
    alpacaclient::Client client;
    EXPECT_EQ(client.request("GET", m_base + kDome + "connected").j["Value"], false);
    EXPECT_EQ(client.request("GET", m_base + "/api/v1/safetymonitor/0/connected").j["Value"], false);
    // Each refusal is in the log, at warning, with where it came from.
    const std::string log = childprocess::readFile(m_dir + "/server.out");
    for (const char* line :
         {"warning: GET /setup refused (asked by 127.0.0.1): 403 ",
          "warning: PUT /api/v1/safetymonitor/0/connected refused (asked by 127.0.0.1): 403 ",
          "warning: PUT /setup/v1/dome/0/settings refused (asked by 127.0.0.1): 403 "})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;

    // The page's own request (same origin), an added name, and a plain
    // Alpaca client.
    Answer a = put(kDome + "connected", "Connected=True",
                   {origin, "Sec-Fetch-Site: same-origin"});
    ASSERT_EQ(a.status, 200) << a.head << a.body;
    EXPECT_EQ(json::parse(a.body)["ErrorNumber"], 0) << a.body;
    a = raw("GET", kDome + "azimuth", {"Host: DOME.example:" + std::to_string(m_port)});
    EXPECT_EQ(a.status, 200) << a.body;
    a = raw("GET", kDome + "azimuth", {"Host: localhost:" + std::to_string(m_port)});
    EXPECT_EQ(a.status, 200) << a.body;
    const alpacaclient::Reply r = client.request("PUT", m_base + kDome + "openshutter", "");
    EXPECT_TRUE(r.ok()) << r.body;
}

// A name to add must be one a Host header can carry.
TEST_F(AlpacaDoors, AnAddedNameIsAHostName)
{
    for (const char* bad : {"", "evil host", "a/b", "x:80", "[::1"}) {
        const std::string out = m_dir + "/bad.out";
        const pid_t pid = childprocess::spawn(
            {ALPACA_SERVER, "--serial", m_sim->devicePath(), "--http-port", "0",
             "--discovery-port", "0", "--allow-host", bad},
            {"HOME=" + m_dir, "PATH=/usr/bin:/bin", "QIRDOME_PLUGIN=" ALPACA_PLUGIN}, out);
        ASSERT_GT(pid, 0);
        int status = 0;
        if (!childprocess::waitExit(pid, 20.0, status)) {
            ::kill(pid, SIGTERM);   // it took the name and went on serving
            childprocess::waitExit(pid, 20.0, status);
            ADD_FAILURE() << "'" << bad << "' was taken as a name";
            continue;
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2)
            << "'" << bad << "': " << childprocess::readFile(out);
    }
}

// The request line, the body and the numbers are taken strictly; every
// answer says nosniff; nothing of a refused request reaches the controller.
TEST_F(AlpacaDoors, StrictParsingAndNoSniffing)
{
    startServer();
    ASSERT_EQ(put(kDome + "connected", "Connected=True").status, 200);
    m_sim->controller().clearCommands();
    const std::string host = "Host: " + m_host;
    struct Case {
        std::string method, target, body, type;
        int status;
    } cases[] = {
        {"GET", kDome + "azimuth%00x", "", "", 400},
        {"PUT", kDome + "synctoazimuth%00x", "Azimuth=10", "form", 400},
        {"GET", kDome + "azimuth%4", "", "", 400},
        {"GET", kDome + "azimuth?ClientID=%zz", "", "", 400},
        {"PUT", kDome + "action", "Action=foo&Parameters=", "form", 200},
        {"PUT", kDome + "action", "Parameters=&Action=foo", "form", 200},
        {"PUT", kDome + "action", "Action=foo&Parameters=",
         "Application/X-WWW-Form-URLEncoded; Charset=UTF-8", 200},
        {"PUT", kDome + "slewtoazimuth", "=5", "form", 400},
        {"PUT", kDome + "slewtoazimuth", "Azimuth==6", "form", 400},
        {"PUT", kDome + "slewtoazimuth", std::string(1100, 'k') + "=1&Azimuth=6", "form", 400},
        {"PUT", kDome + "slewtoazimuth", "Azimuth=%4", "form", 400},
        {"PUT", kDome + "slewtoazimuth", "Azimuth=0x10", "form", 400},
        {"PUT", kDome + "slewtoazimuth", "Azimuth=%2B10", "form", 200},
        {"PUT", kDome + "slewtoazimuth", "Azimuth=%2010", "form", 400},
        {"PUT", "/setup/v1/dome/0/settings", "homePosition=0x10", "form", 400},
        {"PUT", "/setup/v1/dome/0/settings", "homePosition=%2B10", "form", 200},
        {"PUT", "/setup/v1/dome/0/settings", "homePosition=%2010", "form", 400},
        {"PUT", "/setup/v1/dome/0/settings", "ticksPerRev=1e3x", "form", 400},
        {"GET", "/setup", "", "", 200},
        {"GET", "/nowhere", "", "", 404},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target.substr(0, 60) + " " + c.body.substr(0, 60));
        std::vector<std::string> headers = {host};
        if (!c.type.empty())
            headers.push_back("Content-Type: " +
                              (c.type == "form" ? "application/x-www-form-urlencoded" : c.type));
        const Answer a = raw(c.method, c.target, headers, c.body);
        EXPECT_EQ(a.status, c.status) << a.head << "\n" << a.body;
        EXPECT_TRUE(a.has("X-Content-Type-Options: nosniff")) << a.head;
        if (c.status == 200 && c.target.find("/action") != std::string::npos) {
            EXPECT_EQ(json::parse(a.body)["ErrorNumber"], 0x40C) << a.body;
        }
        if (c.status == 400) {
            EXPECT_TRUE(a.has("Content-Type: text/plain")) << a.head;
        }
    }
    EXPECT_TRUE(raw("GET", "/setup", {host}).has("frame-ancestors 'none'"));
    // Only the two good ones acted: the slew to 10 and the home azimuth.
    const std::vector<std::string> acted = actions();
    for (const std::string& c : acted)
        EXPECT_TRUE(c.find("10") != std::string::npos || c == "ST") << c;
}

// A flood from twenty other addresses (127.0.0.2 to .21), 4,000
// connections: half of the addresses hold theirs silent and open again at
// once what the server closes, the other half trickle a header byte a
// second into theirs. Each address keeps no more than its share open; a
// trickling connection is cut within the request deadline of its first
// byte (not by the idle time, which bytes keep away); and a client on
// 127.0.0.1 asking on a new connection every 50 ms gets every answer
// within a second.
TEST_F(AlpacaDoors, AFloodFromManyAddressesDoesNotLockItOut)
{
    startServer();
    const int kAddresses = 20, kEach = 200, kShare = 64;
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < kAddresses * kEach + 256)
        GTEST_SKIP() << "this process may open only " << files.rlim_cur << " files";
    struct Conn {
        int fd = -1;
        int address = 0;
        bool trickles = false;
        bool held = false;           // still open once the refused ones were closed
        Clock::time_point firstByte;
        bool sent = false;
        double closedAfter = -1;     // from the first byte, for a held one
    };
    std::vector<Conn> conns;
    std::vector<std::string> from;
    for (int a = 0; a < kAddresses; ++a)
        from.push_back("127.0.0." + std::to_string(a + 2));
    const auto open = [&](Conn& c) {
        c.fd = connectFrom(from[c.address].c_str(), m_port, true);
        c.held = c.sent = false;
        c.closedAfter = -1;
        return c.fd >= 0;
    };
    for (int a = 0; a < kAddresses; ++a)
        for (int i = 0; i < kEach; ++i) {
            Conn c;
            c.address = a;
            c.trickles = a % 2 == 1;
            ASSERT_TRUE(open(c)) << from[a] << ": " << std::strerror(errno);
            conns.push_back(c);
        }
    // Which were closed: looks at every connection at once.
    std::vector<pollfd> polled(conns.size());
    const auto look = [&](const std::function<void(Conn&)>& closed) {
        for (size_t i = 0; i < conns.size(); ++i)
            polled[i] = pollfd{conns[i].fd, POLLIN, 0};
        ::poll(polled.data(), polled.size(), 0);
        for (size_t i = 0; i < conns.size(); ++i) {
            Conn& c = conns[i];
            if (c.fd < 0 || !(polled[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[512];
            const ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                ::close(c.fd);
                c.fd = -1;
                closed(c);
            }
        }
    };
    const auto openFrom = [&](int address) {
        int n = 0;
        for (const Conn& c : conns)
            n += c.address == address && c.fd >= 0;
        return n;
    };
    // The server turns away what is over each address's share.
    const auto settle = Clock::now();
    bool settled = false;
    while (!settled && since(settle) < 30) {
        look([](Conn&) {});
        settled = true;
        for (int a = 0; a < kAddresses; ++a)
            settled = settled && openFrom(a) <= kShare;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(settled) << "an address kept more than its share open";
    int held = 0;
    for (Conn& c : conns)
        held += c.held = c.fd >= 0;
    EXPECT_GT(held, kAddresses * kShare / 2) << "the server served too few of them";

    std::atomic<bool> stop{false};
    std::vector<double> probes;
    std::vector<std::string> failures;
    std::thread probe([&] {
        while (!stop) {
            alpacaclient::Client fresh(1500);
            const alpacaclient::Reply r = fresh.request("GET", m_base + "/api/v1/dome/0/name");
            probes.push_back(r.seconds);
            if (!r.ok() || r.seconds > 1.0)
                failures.push_back(std::to_string(r.seconds) + " s: " + std::to_string(r.status) +
                                   " " + r.transport);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    const std::string request =
        "GET /api/v1/dome/0/name HTTP/1.1\r\nHost: " + m_host + "\r\nX-Slow: ";
    const auto begin = Clock::now();
    auto nextByte = begin;
    size_t at = 0;
    int reopened = 0;
    while (since(begin) < 8.0) {
        look([&](Conn& c) {
            if (c.held && c.sent)
                c.closedAfter = since(c.firstByte);
        });
        int budget = 100;   // reopened per look, 2,000 a second at most
        for (Conn& c : conns)
            if (!c.trickles && c.fd < 0 && budget > 0 && open(c)) {
                --budget;
                ++reopened;
            }
        if (Clock::now() >= nextByte) {
            const char byte = at < request.size() ? request[at] : 'x';
            for (Conn& c : conns) {
                if (!c.trickles || !c.held || c.fd < 0)
                    continue;
                if (!c.sent)
                    c.firstByte = Clock::now();
                c.sent = true;
                ::send(c.fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            }
            ++at;
            nextByte += std::chrono::seconds(1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    stop = true;
    probe.join();
    std::sort(probes.begin(), probes.end());
    ASSERT_FALSE(probes.empty());
    std::printf("%zu probes during the flood: median %.1f ms, p99 %.1f ms, max %.1f ms; "
                "%d connections reopened\n",
                probes.size(), probes[probes.size() / 2] * 1000,
                probes[std::min(probes.size() - 1, probes.size() * 99 / 100)] * 1000,
                probes.back() * 1000, reopened);
    EXPECT_TRUE(failures.empty()) << failures.size() << " of " << probes.size()
                                  << " probes failed, the first: " << failures.front();
    EXPECT_GT(reopened, 0);
    int cut = 0;
    for (const Conn& c : conns) {
        if (!c.trickles || !c.held || !c.sent)
            continue;
        // Cut by the deadline, 5 s from the first byte (the server sees it
        // a little after it went out, and this test the close a little after).
        EXPECT_GE(c.closedAfter, 4.9) << "a trickling connection cut early, or not at all";
        EXPECT_LT(c.closedAfter, 8.0);
        cut += c.closedAfter >= 0;
    }
    EXPECT_GT(cut, 0);
    for (Conn& c : conns)
        if (c.fd >= 0)
            ::close(c.fd);
    // The flood is in the log in a bounded number of lines, with addresses.
    const std::string log = childprocess::readFile(m_dir + "/server.out");
    size_t lines = 0;
    for (char ch : log)
        lines += ch == '\n';
    EXPECT_LT(lines, 60u) << log;
    EXPECT_NE(log.find("turned away: 64 are open from that address"), std::string::npos) << log;
}

}  // namespace
