// The Alpaca server's HTTP glue on arbitrary bytes from a client: the real
// HttpServer (libmicrohttpd, the request-line and header callbacks, the
// body collection, the strict target and form parsing, the Host and Origin
// rules, the limits) and the real handler, against a stand-in dome made
// afresh for every input. No network: each input is written into one end of
// a socket pair whose other end the server serves as a client on
// 127.0.0.1, as the server on loopback port 11111 would.
//
// Input: the bytes the client sends (one request or several), then the end
// of its sending. Checked: the server answers with HTTP responses only and
// then closes; every answer of ours carries nosniff; no 5xx; nothing reaches
// the dome for a request with a foreign Host or Origin or from another
// site; no azimuth outside 0 <= az < 360 ever reaches it.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <string>
#include <vector>

#include "api.h"
#include "http_server.h"

namespace {

using qiralpaca::Status;

void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

// The stand-in counts what reached it; the server's threads call it.
class StandIn : public qiralpaca::Device {
public:
    std::atomic<int> acted{0};
    std::atomic<bool> linked{false};

    qiralpaca::DomeState snapshot() const override
    {
        qiralpaca::DomeState s;
        s.connected = s.linked = linked;
        s.settings = {{"homePosition", "180.00"}};
        return s;
    }
    Status takeError(unsigned) override { return Status(); }
    Status connect(bool, qiralpaca::Unit, const std::string&) override
    {
        ++acted;
        linked = true;
        return Status();
    }
    Status disconnect(bool, qiralpaca::Unit, const std::string&) override
    {
        ++acted;
        linked = false;
        return Status();
    }
    Status slewToAzimuth(double az, const std::string&) override { return azimuth(az); }
    Status syncToAzimuth(double az, const std::string&) override { return azimuth(az); }
    Status abortSlew(const std::string&) override { return act(); }
    Status openShutter(const std::string&) override { return act(); }
    Status closeShutter(const std::string&) override { return act(); }
    Status park(const std::string&) override { return act(); }
    Status findHome(const std::string&) override { return act(); }
    Status applySettings(const qiralpaca::Values& a, unsigned& serial, const std::string&) override
    {
        check(!a.empty());
        serial = 1;
        return act();
    }
    Status calibrate(unsigned& serial, const std::string&) override
    {
        serial = 2;
        return act();
    }

private:
    Status act()
    {
        ++acted;
        return Status();
    }
    Status azimuth(double az)
    {
        check(std::isfinite(az) && az >= 0.0 && az < 360.0);
        return act();
    }
};

struct Server {
    StandIn dome;
    qiralpaca::Handler handler{dome, qiralpaca::ServerInfo()};
    qiralpaca::HttpServer http{handler, limits()};

    static qiralpaca::HttpLimits limits()
    {
        qiralpaca::HttpLimits l;
        l.idleSeconds = 2;   // an input that stops mid-request costs this much
        l.requestSeconds = 2;
        return l;
    }
    Server()
    {
        qiralpaca::AccessRules rules;
        for (const char* name : {"127.0.0.1", "[::1]", "localhost"})
            rules.allow(name, 11111);
        http.setAccess(rules);
        http.setErrorLog(false);
        std::string error;
        check(http.start(error));
    }
};

// Any case: the header's name as it stands in an answer's head.
bool holds(const std::string& text, const std::string& what)
{
    return text.find(what) != std::string::npos;
}

bool lowerHolds(std::string text, const std::string& what)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return holds(text, what);
}

// A request head as a browser writes one: a request line of printable text,
// then header lines "token: printable text", each ending in CRLF.
bool wellFormed(const std::string& head)
{
    const std::string token = "!#$%&'*+-.^_`|~0123456789"
                              "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    size_t start = 0;
    for (bool first = true; start <= head.size(); first = false) {
        size_t end = head.find("\r\n", start);
        if (end == std::string::npos)
            end = head.size();
        const std::string line = head.substr(start, end - start);
        for (char c : line)
            if ((c < 0x20 && c != '\t') || c == 0x7f)
                return false;
        if (!first) {
            const size_t colon = line.find(':');
            if (colon == 0 || colon == std::string::npos ||
                line.find_first_not_of(token) != colon)
                return false;
        }
        start = end + 2;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Server* server = new Server;   // the daemon lives for the whole run
    server->dome.acted = 0;
    server->dome.linked = false;

    int pair[2];
    check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    peer.sin_port = htons(40000);
    if (!server->http.addConnection(pair[1], peer)) {
        ::close(pair[0]);
        return 0;
    }
    // Write what fits (the server reads meanwhile), then end the sending.
    size_t sent = 0;
    std::string answer;
    const auto start = std::chrono::steady_clock::now();
    bool closed = false;
    while (!closed) {
        check(std::chrono::steady_clock::now() - start < std::chrono::seconds(8));
        pollfd p{pair[0], static_cast<short>(POLLIN | (sent < size ? POLLOUT : 0)), 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        if ((p.revents & POLLOUT) && sent < size) {
            const ssize_t n = ::send(pair[0], data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0)
                sent += static_cast<size_t>(n);
            if (n < 0 || sent == size)
                ::shutdown(pair[0], SHUT_WR);
            if (n < 0)
                sent = size;
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            char buf[8192];
            const ssize_t n = ::recv(pair[0], buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0)
                answer.append(buf, static_cast<size_t>(n));
            else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                closed = true;
        }
        if (sent == size && size == 0) {
            ::shutdown(pair[0], SHUT_WR);
            sent = 1;   // nothing to send: just the end
        }
    }
    ::close(pair[0]);

    // The answers, one after the other: each a status line, headers and a
    // body of its Content-Length; ours carry nosniff and are never 5xx.
    const std::string input(reinterpret_cast<const char*>(data), size);
    if (std::getenv("FUZZ_HTTP_SHOW"))
        std::fprintf(stderr, "---- sent:\n%s\n---- answered:\n%s\n----\n", input.c_str(),
                     answer.c_str());
    std::vector<int> ours;   // the statuses of the server's own answers, in order
    bool firstIsOurs = false;
    size_t at = 0;
    while (at < answer.size()) {
        check(answer.compare(at, 9, "HTTP/1.1 ") == 0);
        const size_t headEnd = answer.find("\r\n\r\n", at);
        check(headEnd != std::string::npos);
        const std::string head = answer.substr(at, headEnd - at);
        const int status = std::atoi(head.c_str() + 9);
        check(status >= 100 && status < 600);
        if (!holds(head, "Cache-Control: no-store")) {
            // libmicrohttpd's own refusal of broken HTTP (for a bad
            // Content-Length, 0.9.75 sends its head twice): a fixed page,
            // after which it closes.
            at = answer.find("HTTP/1.1 ", headEnd);
            if (at == std::string::npos)
                break;
            continue;
        }
        firstIsOurs = firstIsOurs || at == 0;
        ours.push_back(status);
        check(holds(head, "X-Content-Type-Options: nosniff"));
        check(status < 500);
        const size_t cl = head.find("Content-Length: ");
        check(cl != std::string::npos);
        const size_t bodyStart = headEnd + 4;
        at = bodyStart + std::strtoul(head.c_str() + cl + 16, nullptr, 10);
        // The answer to a HEAD has no body: the next answer (or the end)
        // follows its head at once.
        const auto startsAnswer = [&](size_t i) {
            return i == answer.size() || answer.compare(i, 9, "HTTP/1.1 ") == 0;
        };
        if (at > answer.size() || !startsAnswer(at)) {
            check(startsAnswer(bodyStart));
            at = bodyStart;
        }
    }
    // Nothing reaches the dome unless a request of the input was answered.
    bool answered = false;
    for (int status : ours)
        answered = answered || status == 200;
    check(server->dome.acted == 0 || answered);
    // A first request with a foreign name or a null origin, or a state change
    // from another site, is refused. Judged when its head is one a browser
    // could send: lines ending in CRLF, each header a token, a colon and
    // printable text (libmicrohttpd reads other heads its own way, a NUL
    // ending what it sees).
    const size_t headEnd = input.find("\r\n\r\n");
    const std::string firstHead = input.substr(0, headEnd);
    const bool foreign = headEnd != std::string::npos && wellFormed(firstHead) &&
                         (lowerHolds(firstHead, "\nhost: evil") ||
                          lowerHolds(firstHead, "\norigin: null") ||
                          (lowerHolds(firstHead, "\nsec-fetch-site: cross-site") &&
                           input.compare(0, 4, "PUT ") == 0));
    if (std::getenv("FUZZ_HTTP_SHOW"))
        std::fprintf(stderr, "judged as foreign: %d\n", foreign ? 1 : 0);
    if (foreign && firstIsOurs)
        check(ours.front() == 400 || ours.front() == 403);
    return 0;
}
