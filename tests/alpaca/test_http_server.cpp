// The HTTP side of the Alpaca server in this process, over real loopback
// TCP against a stand-in dome, with short time limits: what a connection
// that waits, trickles or sends nothing gets; bodies framed twice;
// navigations from other sites; answers that wait for the controller; and
// the log's summary of a flood. Requests are written byte for byte on
// sockets, the normal client is libcurl.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "alpaca_client.h"
#include "http_server.h"
#include "log.h"

namespace {

using Clock = std::chrono::steady_clock;
using qiralpaca::Status;

double since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A dome whose stop waits until the test lets it go, and whose last
// operation failed with an error a read of slewing takes once.
class WaitingDome : public qiralpaca::Device {
public:
    qiralpaca::DomeState snapshot() const override
    {
        qiralpaca::DomeState s;
        s.connected = true;
        return s;
    }
    Status takeError(unsigned) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        Status s = m_pending;
        m_pending = Status();
        return s;
    }
    void failLater(const std::string& why)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pending = Status{qiralpaca::kDriverErrorBase + 1, why};
    }
    Status abortSlew(const std::string&) override
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        ++m_waiting;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_released; });
        --m_waiting;
        return Status();
    }
    int waiting()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_waiting;
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }
    Status slewToAzimuth(double, const std::string&) override { return act(); }
    Status connect(bool, qiralpaca::Unit, const std::string&) override { return Status(); }
    Status disconnect(bool, qiralpaca::Unit, const std::string&) override { return Status(); }
    Status syncToAzimuth(double, const std::string&) override { return act(); }
    Status openShutter(const std::string&) override { return act(); }
    Status closeShutter(const std::string&) override { return act(); }
    Status park(const std::string&) override { return act(); }
    Status findHome(const std::string&) override { return act(); }
    Status applySettings(const qiralpaca::Values&, unsigned&, const std::string&) override
    {
        return act();
    }
    Status calibrate(unsigned&, const std::string&) override { return act(); }
    std::atomic<int> acted{0};

private:
    Status act()
    {
        ++acted;
        return Status();
    }
    std::mutex m_mutex;
    std::condition_variable m_changed;
    Status m_pending;
    int m_waiting = 0;
    bool m_released = false;
};

int connectTo(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port));
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void sendText(int fd, const std::string& text)
{
    ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
}

// What came on fd until the peer closed it (true) or seconds passed.
bool readToClose(int fd, std::string& got, double seconds)
{
    const auto start = Clock::now();
    char buf[4096];
    while (since(start) < seconds) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) != 1)
            continue;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return true;
        got.append(buf, static_cast<size_t>(n));
    }
    return false;
}

class HttpServerTest : public ::testing::Test {
protected:
    HttpServerTest() : handler(dome, qiralpaca::ServerInfo()) {}

    void start(qiralpaca::HttpLimits limits = qiralpaca::HttpLimits())
    {
        server.reset(new qiralpaca::HttpServer(handler, limits));
        server->setErrorLog(false);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::string error;
        ASSERT_TRUE(server->open(a, error)) << error;
        qiralpaca::AccessRules rules;
        rules.allow("127.0.0.1", server->port());
        server->setAccess(rules);
        ASSERT_TRUE(server->start(error)) << error;
        host = "127.0.0.1:" + std::to_string(server->port());
        base = "http://" + host;
    }

    // One request written as given on a connection of its own; all that
    // came back until the server closed it.
    std::string exchange(const std::string& text)
    {
        const int fd = connectTo(server->port());
        if (fd < 0)
            return std::string();
        sendText(fd, text);
        std::string got;
        EXPECT_TRUE(readToClose(fd, got, 10)) << "the server did not close after:\n" << text;
        ::close(fd);
        return got;
    }

    WaitingDome dome;
    qiralpaca::Handler handler;
    std::unique_ptr<qiralpaca::HttpServer> server;
    std::string host, base;
};

const std::string kDome = "/api/v1/dome/0/";

int statusOf(const std::string& answer)
{
    return answer.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(answer.c_str() + 9) : 0;
}

size_t answersIn(const std::string& got)
{
    size_t n = 0;
    for (size_t at = got.find("HTTP/1.1 "); at != std::string::npos; at = got.find("HTTP/1.1 ", at + 1))
        ++n;
    return n;
}

// A body with two lengths, or a length and chunks, is refused and its
// connection ends: what a proxy in front may have read as a second request
// is not answered. Nothing reaches the dome.
TEST_F(HttpServerTest, ABodyFramedTwiceIsRefusedAndEndsTheConnection)
{
    start();
    const std::string head = "PUT " + kDome + "slewtoazimuth HTTP/1.1\r\nHost: " + host +
                             "\r\nContent-Type: application/x-www-form-urlencoded\r\n";
    const std::string smuggled = "GET " + kDome + "name HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
    const std::string body = "Azimuth=10";
    for (const std::string& framing : std::vector<std::string>{
             "Content-Length: 10\r\nContent-Length: " + std::to_string(10 + smuggled.size()) + "\r\n",
          "Content-Length: " + std::to_string(10 + smuggled.size()) + "\r\nContent-Length: 10\r\n",
          std::string("Content-Length: 10\r\nContent-Length: 10\r\n"),
          "Content-Length: 10\r\nTransfer-Encoding: chunked\r\n",
          "Transfer-Encoding: chunked\r\nContent-Length: 10\r\n"}) {
        SCOPED_TRACE(framing);
        const std::string got = exchange(head + framing + "\r\n" + body + smuggled);
        EXPECT_EQ(statusOf(got), 400) << got;
        EXPECT_EQ(answersIn(got), 1u) << got;
    }
    // From a foreign name, the refusal is the name's, and says nothing more.
    std::string got = exchange("PUT " + kDome + "slewtoazimuth HTTP/1.1\r\nHost: evil.example\r\n"
                               "Content-Length: 10\r\nContent-Length: 10\r\n\r\n" + body);
    EXPECT_EQ(statusOf(got), 403) << got;
    EXPECT_EQ(got.find("more than one"), std::string::npos) << got;
    EXPECT_EQ(dome.acted, 0);
    // Framed once, the same request acts.
    got = exchange(head + "Content-Length: 10\r\nConnection: close\r\n\r\n" + body);
    EXPECT_EQ(statusOf(got), 200) << got;
    EXPECT_EQ(dome.acted, 1);
}

// A link followed from another site opens the setup page and nothing else;
// the refused read of slewing leaves its one-time error for the owner's
// client. A client's bytes echoed in an error come back inert.
TEST_F(HttpServerTest, NavigationsFromElsewhereReachOnlyThePages)
{
    start();
    dome.failLater("the close failed: the shutter did not move");
    const auto navigated = [&](const std::string& target) {
        return exchange("GET " + target + " HTTP/1.1\r\nHost: " + host +
                        "\r\nSec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\n"
                        "Sec-Fetch-Dest: document\r\nConnection: close\r\n\r\n");
    };
    for (const std::string& target : {kDome + "slewing", kDome + "slewing?ClientID=1",
                                      std::string("/setup/v1/dome/0/state"),
                                      std::string("/management/v1/configureddevices")})
        EXPECT_EQ(statusOf(navigated(target)), 403) << target;
    EXPECT_EQ(statusOf(navigated("/setup")), 200);
    EXPECT_EQ(statusOf(navigated("/setup/v1/safetymonitor/0/setup")), 200);

    alpacaclient::Client owner;
    alpacaclient::Reply r = owner.request("GET", base + kDome + "slewing");
    EXPECT_EQ(r.error(), qiralpaca::kDriverErrorBase + 1) << r.body;
    EXPECT_NE(r.message().find("the shutter did not move"), std::string::npos) << r.body;
    r = owner.request("GET", base + kDome + "slewing");
    EXPECT_TRUE(r.ok()) << r.body;

    const std::string got = exchange("GET /no%1B%5B2J%0D%0AX-Evil:%201%7F%00 HTTP/1.1\r\nHost: " +
                                     host + "\r\nConnection: close\r\n\r\n");
    const size_t body = got.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos) << got;
    EXPECT_GE(statusOf(got), 400);
    const std::string text = got.substr(body + 4);
    ASSERT_FALSE(text.empty());
    for (size_t i = 0; i + 1 < text.size(); ++i)
        EXPECT_GE(static_cast<unsigned char>(text[i]), 0x20) << "at " << i << " of " << text;
}

// Answers that wait for the controller hold no event thread: while more of
// them wait than there are event threads, every other request is answered
// at once; let go, each gets its answer.
TEST_F(HttpServerTest, WaitingAnswersHoldNoEventThread)
{
    qiralpaca::HttpLimits limits;
    limits.threads = 2;
    start(limits);
    const int kWaiting = 6;
    std::vector<std::thread> aborts;
    std::vector<alpacaclient::Reply> answers(kWaiting);
    for (int i = 0; i < kWaiting; ++i)
        aborts.emplace_back([&, i] {
            alpacaclient::Client c(20000);
            answers[i] = c.request("PUT", base + kDome + "abortslew", "ClientTransactionID=" +
                                                                          std::to_string(i + 1));
        });
    const auto start = Clock::now();
    while (dome.waiting() < kWaiting && since(start) < 20)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(dome.waiting(), kWaiting);
    for (int i = 0; i < 10; ++i) {
        alpacaclient::Client c(5000);
        const alpacaclient::Reply r = c.request("GET", base + kDome + "name");
        EXPECT_TRUE(r.ok()) << r.body << r.transport;
        EXPECT_LT(r.seconds, 1.0);
    }
    dome.release();
    for (std::thread& t : aborts)
        t.join();
    for (int i = 0; i < kWaiting; ++i) {
        EXPECT_TRUE(answers[i].ok()) << answers[i].body << answers[i].transport;
        EXPECT_EQ(answers[i].j.value("ClientTransactionID", 0), i + 1) << answers[i].body;
    }
}

// With an idle time of 2 s and a deadline of 1.5 s: a connection that
// sends nothing is closed after the idle time; one whose request trickles
// in, on a new connection or on one already answered once, within the
// deadline of its first byte; a request that comes in full late in the
// idle time, and one that trickles but comes in full within the deadline,
// are answered.
TEST_F(HttpServerTest, SilentAndTricklingConnectionsAreClosedInTime)
{
    qiralpaca::HttpLimits limits;
    limits.idleSeconds = 2;
    limits.requestSeconds = 1.5;
    start(limits);
    const std::string request = "GET " + kDome + "name HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
    enum Kind { Silent, Trickle, TrickleAfterAnswer, LateInFull, SlowButInTime };
    struct Conn {
        Conn(const char* n, Kind k, double e, double l) : name(n), kind(k), earliest(e), latest(l) {}
        const char* name;
        Kind kind;
        double earliest, latest;   // the close, from the connect (Silent) or the first byte
        int fd = -1;
        Clock::time_point from;
        size_t sent = 0;
        std::string got;
        double closedAfter = -1;
    } conns[] = {
        {"silent", Silent, 1.9, 4.5},
        {"trickling", Trickle, 1.5, 3.5},
        {"trickling after an answer", TrickleAfterAnswer, 1.5, 3.5},
        {"in full late in the idle time", LateInFull, 0, 99},
        {"slow but in time", SlowButInTime, 0, 99},
    };
    const auto t0 = Clock::now();
    for (Conn& c : conns) {
        c.fd = connectTo(server->port());
        ASSERT_GE(c.fd, 0);
        c.from = Clock::now();
        if (c.kind == TrickleAfterAnswer)
            sendText(c.fd, request);
    }
    while (since(t0) < 8) {
        const double t = since(t0);
        for (Conn& c : conns) {
            if (c.closedAfter >= 0)
                continue;
            pollfd p{c.fd, POLLIN, 0};
            if (::poll(&p, 1, 0) == 1) {
                char buf[4096];
                const ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n > 0) {
                    c.got.append(buf, static_cast<size_t>(n));
                } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                    c.closedAfter = since(c.from);
                    continue;
                }
            }
            // Bytes on their way: one each 100 ms (the slow one: all of
            // the request within 0.4 s), starting after the first answer.
            const bool begun = c.kind != TrickleAfterAnswer || answersIn(c.got) == 1;
            const bool trickles = c.kind == Trickle || c.kind == TrickleAfterAnswer ||
                                  c.kind == SlowButInTime;
            if (trickles && begun && c.sent < request.size()) {
                const size_t step = c.kind == SlowButInTime ? request.size() / 4 + 1 : 1;
                if (c.sent == 0)
                    c.from = Clock::now();
                const auto due = c.from + std::chrono::milliseconds(100 * (c.sent / step));
                if (Clock::now() >= due) {
                    const size_t n = std::min(step, request.size() - c.sent);
                    sendText(c.fd, request.substr(c.sent, n));
                    c.sent += n;
                }
            }
            if (c.kind == LateInFull && c.sent == 0 && t > 1.6) {
                sendText(c.fd, request);
                c.sent = request.size();
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (Conn& c : conns) {
        SCOPED_TRACE(c.name);
        if (c.kind == LateInFull || c.kind == SlowButInTime) {
            EXPECT_EQ(statusOf(c.got), 200) << c.got;
        } else {
            EXPECT_GE(c.closedAfter, c.earliest);
            EXPECT_LE(c.closedAfter, c.latest);
            EXPECT_EQ(answersIn(c.got), c.kind == TrickleAfterAnswer ? 1u : 0u) << c.got;
        }
        ::close(c.fd);
    }
}

// A flood's messages: the first few of each kind, then one line with the
// count of the rest; other kinds are not held back by it.
TEST(LogSummary, AFloodWritesABoundedNumberOfLines)
{
    std::vector<std::string> lines;
    std::mutex m;
    qirhost::setLogSink([&](qirhost::LogLevel, const std::string& text) {
        std::lock_guard<std::mutex> lock(m);
        lines.push_back(text);
    });
    qiralpaca::LogSummary summary("HTTP: ", 3);
    for (int i = 0; i < 5000; ++i)
        summary.note("address limit", "turned away " + std::to_string(i));
    summary.note("other", "something else");
    EXPECT_NE(summary.nextDue(), std::chrono::steady_clock::time_point::max());
    summary.flush(true);
    qirhost::setLogSink(nullptr);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "HTTP: turned away 0");
    EXPECT_EQ(lines[2], "HTTP: turned away 2");
    EXPECT_EQ(lines[3], "HTTP: something else");
    EXPECT_EQ(lines[4], "HTTP: ... 4997 more like this in the last minute: turned away 2");
}

}  // namespace
