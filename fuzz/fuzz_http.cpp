// The Alpaca server's HTTP glue on arbitrary clients: the real HttpServer
// (libmicrohttpd, the request-line and header callbacks, the body
// collection, the strict target and form parsing, the Host and Origin
// rules, the limits in number, memory and time) and the real handler,
// against a stand-in dome whose counts are reset for every input. The
// server listens on a free port of 127.0.0.1 with small limits (eight
// connections, two per client address, a 1 s idle time-out, a request
// deadline of 50 ms, 4 KiB of head and 1 KiB of body), so that an input
// reaches every limit quickly.
//
// Input: a list of steps, each a byte (low three bits: what; the next three:
// which connection, or which client address, or how long) and its operands:
//   0 open a connection from 127.0.0.1..4 (bound before connect; at most
//     eight open in an input's hands at once)
//   1, 7 a chunk: a length byte, then that many bytes
//   2 a long chunk: two length bytes (little-endian), then those bytes
//   3 a filler: a byte n, then n * 64 bytes of 'a' (a head or body over
//     its limit)
//   4 a pause of 4..32 ms (at most 200 ms an input), the answers read
//   5 the end of a connection's sending (half close)
//   6 a connection dropped (closed with a reset)
// A chunk for no open connection opens one from 127.0.0.1 first. At the
// end every connection still open ends its sending and is read to its
// end.
//
// Checked on each connection: the server answers with HTTP responses only
// and then closes, within a bound; every answer of ours carries nosniff;
// no 5xx; a first request with a foreign Host or Origin or a state change
// from another site is refused. Across the input: nothing reaches the dome
// unless a request was answered 200; no azimuth outside 0 <= az < 360 ever
// reaches it. FUZZ_HTTP_SHOW=1 prints what each connection sent and got.
#include <fcntl.h>
#include <netinet/in.h>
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
#include <cstring>
#include <algorithm>
#include <string>
#include <thread>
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
        l.connections = 8;
        l.perAddress = 2;
        l.idleSeconds = 1;        // an input that leaves a request unfinished costs this
        l.requestSeconds = 0.05;  // a few pauses in one request pass it
        l.connectionMemory = 4096;
        l.bodyBytes = 1024;
        return l;
    }
    Server()
    {
        // The names answered as the server on port 11111 answers them
        // (the seeds name that port); it listens on a free one.
        qiralpaca::AccessRules rules;
        for (const char* name : {"127.0.0.1", "[::1]", "localhost"})
            rules.allow(name, 11111);
        http.setAccess(rules);
        http.setErrorLog(false);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        std::string error;
        check(http.start(address, error));
        check(http.port() > 0);
    }
};

// One client connection: what it sent and what came back.
struct Client {
    int fd = -1;
    std::string sent, answer;
    bool sending = true;   // has not ended its sending
    bool closed = false;   // the server closed it (or it was dropped)
    bool reset = false;    // it ended in a reset: the last answer may be cut
    bool dropped = false;  // we dropped it: judged on what it got until then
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


class Clients {
public:
    explicit Clients(int port) : m_port(port) {}
    ~Clients()
    {
        // Closed with a reset (each was read to its end): no TIME_WAIT left
        // behind for a long run to pile up.
        const linger reset{1, 0};
        for (Client& c : m_all)
            if (c.fd >= 0) {
                ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                ::close(c.fd);
            }
    }

    std::vector<Client>& all() { return m_all; }

    void open(int address)
    {
        if (live() >= 8)
            return;
        // A long run can leave the loopback short of ports for a while (the
        // connections the server closed first wait out TIME_WAIT): a client
        // that still cannot connect after three attempts is left out. A
        // server that no longer listens is a finding.
        int why = 0;
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (attempt)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            Client c;
            c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            check(c.fd >= 0);
            sockaddr_in from{};
            from.sin_family = AF_INET;
            from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + static_cast<uint32_t>(address % 4));
            // The port is picked at connect (unique per server), so a long
            // run does not run out of ports for one client address.
            const int yes = 1;
            ::setsockopt(c.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &yes, sizeof yes);
            check(::bind(c.fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            to.sin_port = htons(static_cast<uint16_t>(m_port));
            if (::connect(c.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
                ::fcntl(c.fd, F_SETFL, ::fcntl(c.fd, F_GETFL) | O_NONBLOCK);
                m_all.push_back(std::move(c));
                return;
            }
            why = errno;
            if (std::getenv("FUZZ_HTTP_SHOW"))
                std::fprintf(stderr, "connect from 127.0.0.%d: %s\n", address % 4 + 1,
                             std::strerror(why));
            ::close(c.fd);
        }
        check(why != ECONNREFUSED);
    }

    // The which-th connection still sending (opening one when none is).
    Client* sender(int which)
    {
        std::vector<Client*> open;
        for (Client& c : m_all)
            if (c.fd >= 0 && c.sending && !c.closed)
                open.push_back(&c);
        if (open.empty()) {
            this->open(0);
            if (m_all.empty() || m_all.back().fd < 0)
                return nullptr;
            return &m_all.back();
        }
        return open[static_cast<size_t>(which) % open.size()];
    }

    // Writes what the server takes within a short while; the rest is lost
    // (the server stopped reading: it closed, or it is at its limit).
    void send(Client& c, const std::string& bytes)
    {
        size_t at = 0;
        const auto start = std::chrono::steady_clock::now();
        while (at < bytes.size() && !c.closed) {
            const ssize_t n = ::send(c.fd, bytes.data() + at, bytes.size() - at,
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                c.sent.append(bytes, at, static_cast<size_t>(n));
                at += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                break;
            if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(50))
                break;
            readAll(2);
        }
    }

    void endSending(Client& c)
    {
        if (c.fd >= 0 && c.sending)
            ::shutdown(c.fd, SHUT_WR);
        c.sending = false;
    }

    void drop(Client& c)
    {
        if (c.fd < 0)
            return;
        const linger l{1, 0};
        ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        readOne(c);
        ::close(c.fd);
        c.fd = -1;
        c.closed = c.dropped = true;
        c.sending = false;
    }

    // Reads what has arrived on every connection, waiting up to ms.
    void readAll(int ms)
    {
        std::vector<pollfd> fds;
        std::vector<Client*> of;
        for (Client& c : m_all)
            if (c.fd >= 0 && !c.closed) {
                fds.push_back({c.fd, POLLIN, 0});
                of.push_back(&c);
            }
        if (fds.empty())
            return;
        if (::poll(fds.data(), fds.size(), ms) <= 0)
            return;
        for (size_t i = 0; i < fds.size(); ++i)
            if (fds[i].revents)
                readOne(*of[i]);
    }

    // Ends every connection's sending and reads each to its end.
    void finish()
    {
        for (Client& c : m_all)
            endSending(c);
        const auto start = std::chrono::steady_clock::now();
        for (;;) {
            bool open = false;
            for (Client& c : m_all)
                open = open || (c.fd >= 0 && !c.closed);
            if (!open)
                break;
            // Past its idle time-out (1 s) and its deadline every
            // connection is closed by the server.
            check(std::chrono::steady_clock::now() - start < std::chrono::seconds(6));
            readAll(20);
        }
    }

private:
    size_t live() const
    {
        size_t n = 0;
        for (const Client& c : m_all)
            n += c.fd >= 0 && !c.closed;
        return n;
    }

    static void readOne(Client& c)
    {
        for (;;) {
            char buf[8192];
            const ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                c.answer.append(buf, static_cast<size_t>(n));
                continue;
            }
            if (n == 0) {
                c.closed = true;
            } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
                c.closed = true;
                c.reset = true;
            }
            return;
        }
    }

    int m_port;
    std::vector<Client> m_all;
};

// The answers on one connection, one after the other: each a status line,
// headers and a body of its Content-Length; ours carry nosniff and are
// never 5xx. Returns the statuses of the server's own answers.
std::vector<int> answersOf(const Client& c, bool& firstIsOurs)
{
    const std::string& answer = c.answer;
    const bool cut = c.reset || c.dropped;
    std::vector<int> ours;
    firstIsOurs = false;
    size_t at = 0;
    while (at < answer.size()) {
        if (cut && answer.size() - at < 9)
            break;
        check(answer.compare(at, 9, "HTTP/1.1 ") == 0);
        const size_t headEnd = answer.find("\r\n\r\n", at);
        if (cut && headEnd == std::string::npos)
            break;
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
        if (status == 204) {
            // No content, and so no length: the next answer follows its head.
            at = headEnd + 4;
            continue;
        }
        const size_t cl = head.find("Content-Length: ");
        check(cl != std::string::npos);
        const size_t bodyStart = headEnd + 4;
        at = bodyStart + std::strtoul(head.c_str() + cl + 16, nullptr, 10);
        // The answer to a HEAD has no body: the next answer (or the end)
        // follows its head at once.
        const auto startsAnswer = [&](size_t i) {
            return i == answer.size() || answer.compare(i, 9, "HTTP/1.1 ") == 0;
        };
        if (at > answer.size() && cut)
            break;
        if (at > answer.size() || !startsAnswer(at)) {
            check(startsAnswer(bodyStart));
            at = bodyStart;
        }
    }
    return ours;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Server* server = new Server;   // the daemon lives for the whole run
    server->dome.acted = 0;
    server->dome.linked = false;

    Clients clients(server->http.port());
    size_t at = 0;
    const auto byte = [&]() -> uint8_t { return at < size ? data[at++] : 0; };
    const auto bytes = [&](size_t n) {
        n = std::min(n, size - at);
        std::string s(reinterpret_cast<const char*>(data + at), n);
        at += n;
        return s;
    };
    int paused = 0;
    for (int steps = 0; at < size && steps < 64; ++steps) {
        const uint8_t b = byte();
        const int what = b & 7, arg = (b >> 3) & 7;
        Client* c = nullptr;
        switch (what) {
        case 0: clients.open(arg); break;
        case 1:
        case 7: {
            const size_t n = byte();
            const std::string chunk = bytes(n);
            if ((c = clients.sender(arg)))
                clients.send(*c, chunk);
            break;
        }
        case 2: {
            size_t n = byte();
            n |= static_cast<size_t>(byte()) << 8;
            const std::string chunk = bytes(n);
            if ((c = clients.sender(arg)))
                clients.send(*c, chunk);
            break;
        }
        case 3: {
            const std::string chunk(64u * byte(), 'a');
            if ((c = clients.sender(arg)))
                clients.send(*c, chunk);
            break;
        }
        case 4: {
            const int ms = std::min(4 * (arg + 1), 200 - paused);
            if (ms > 0) {
                paused += ms;
                std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            }
            clients.readAll(0);
            break;
        }
        case 5:
            if ((c = clients.sender(arg)))
                clients.endSending(*c);
            break;
        default:
            if ((c = clients.sender(arg)))
                clients.drop(*c);
            break;
        }
        clients.readAll(0);
    }
    clients.finish();

    bool answered = false;
    for (const Client& c : clients.all()) {
        if (std::getenv("FUZZ_HTTP_SHOW"))
            std::fprintf(stderr, "---- sent:\n%s\n---- answered:\n%s\n----\n", c.sent.c_str(),
                         c.answer.c_str());
        bool firstIsOurs = false;
        const std::vector<int> ours = answersOf(c, firstIsOurs);
        for (int status : ours)
            answered = answered || status == 200;
        // A connection dropped or reset may have lost the answer to a
        // request the server carried out.
        answered = answered || c.dropped || c.reset;
        // A first request with a foreign name or a null origin, or a state
        // change from another site, is refused. Judged when its head is one
        // a browser could send: lines ending in CRLF, each header a token, a
        // colon and printable text (libmicrohttpd reads other heads its own
        // way, a NUL ending what it sees).
        const std::string& input = c.sent;
        const size_t headEnd = input.find("\r\n\r\n");
        const std::string firstHead = input.substr(0, headEnd);
        const bool foreign = headEnd != std::string::npos && wellFormed(firstHead) &&
                             (lowerHolds(firstHead, "\nhost: evil") ||
                              lowerHolds(firstHead, "\norigin: null") ||
                              (lowerHolds(firstHead, "\nsec-fetch-site: cross-site") &&
                               input.compare(0, 4, "PUT ") == 0));
        if (foreign && firstIsOurs)
            check(ours.front() == 400 || ours.front() == 403);
    }
    // Nothing reaches the dome unless a request of the input was answered.
    check(server->dome.acted == 0 || answered);
    return 0;
}
