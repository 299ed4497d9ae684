// The HTTP side of the Alpaca server, on libmicrohttpd, event driven: a
// few threads each wait on epoll for many connections, so an idle or
// trickling connection costs memory, bounded, and no thread. Connections
// are bounded in number (in all, sized to the descriptors the process may
// open, and per client address), in memory (request line, headers and a
// PUT's body) and in time: one that sends nothing for the idle time is
// closed, and one whose request has not come in full within a deadline of
// its first byte, however it trickles in. Each complete request is framed
// and taken apart strictly (http_rules.*), checked against the names and
// origins the server answers, and goes to the handler. A request whose
// answer waits for the controller (a stop, a link) is handed to a waiter
// thread with its connection suspended, so the event threads never block.
// libmicrohttpd's own messages and the connections turned away go to the
// log, repeated ones summarised.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api.h"
#include "http_rules.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace qiralpaca {

// What a server's log messages are summarised by: per kind (key), the
// first few in a minute are written, the rest counted and told as one line
// when the minute is over ("... 412 more like this in the last minute").
class LogSummary {
public:
    // Every line it writes begins with prefix ("HTTP: ").
    explicit LogSummary(std::string prefix = std::string(), unsigned firstFew = 3,
                        std::chrono::seconds window = std::chrono::seconds(60))
        : m_prefix(std::move(prefix)), m_firstFew(firstFew), m_window(window) {}
    // Writes text (a warning) unless it is one too many of its kind.
    void note(const std::string& key, const std::string& text);
    // Tells the counts of windows that are over (all of them with all):
    // called now and then, and at the end.
    void flush(bool all = false);
    // When the next count falls due; max() when none is pending.
    std::chrono::steady_clock::time_point nextDue();

private:
    struct Kind {
        std::chrono::steady_clock::time_point since;
        unsigned written = 0;
        unsigned long more = 0;
        std::string text;
    };
    const std::string m_prefix;
    const unsigned m_firstFew;
    const std::chrono::seconds m_window;
    std::mutex m_mutex;
    std::map<std::string, Kind> m_kinds;
};

struct HttpLimits {
    unsigned connections = 4096;       // open at once (fewer when descriptors do not allow it)
    unsigned perAddress = 64;          // open at once from one client address
    unsigned idleSeconds = 10;         // a connection that sends nothing for this long is closed
    double requestSeconds = 5;         // a request's line, headers and body, from its first byte
    std::size_t connectionMemory = 16 * 1024;   // request line + headers, per connection
    std::size_t bodyBytes = 16 * 1024; // a PUT's body
    unsigned threads = 2;              // event threads
};

class HttpServer {
public:
    HttpServer(Handler& handler, HttpLimits limits = HttpLimits());
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Opens the listening socket on address (its port 0: a free one), so
    // that port() is known before anything is served. False with a message.
    bool open(const sockaddr_in& address, std::string& error);
    // Serves on the socket open() made; with no socket, serves only the
    // connections handed over with addConnection.
    bool start(std::string& error);
    // open() and start() in one.
    bool start(const sockaddr_in& address, std::string& error);
    void stop();
    // The port it listens on.
    int port() const { return m_port; }

    // Serves a connected socket (taken over, closed by the server) as a
    // client at the given address.
    bool addConnection(int fd, const sockaddr_in& peer);

    // libmicrohttpd's own messages and the connections turned away, in the
    // log (on unless turned off before start()).
    void setErrorLog(bool on) { m_errorLog = on; }

    // The names and origins answered; set before start().
    void setAccess(AccessRules rules) { m_access = std::move(rules); }
    const AccessRules& access() const { return m_access; }

    Handler& handler() { return m_handler; }
    // The limits served with: after start(), the connection limit is the
    // one the descriptors allowed.
    const HttpLimits& limits() const { return m_limits; }
    // After start(): the limits it serves with, for the log; fewer when the
    // descriptors allowed fewer connections than asked for.
    std::string describeLimits(bool& fewer) const;

    struct Tracked;
    struct Pending;
    struct Waiting;
    struct Callbacks;

private:
    using Clock = std::chrono::steady_clock;
    friend struct Callbacks;

    // With m_mutex held.
    void connectionStarted(Tracked* t);
    void connectionClosed(Tracked* t);
    void guard();
    void wait();
    // A request whose answer may wait: its connection suspended and the
    // request queued for a waiter thread, which resumes it with the answer.
    // False when stopping (the caller answers it then).
    bool handOver(MHD_Connection* connection, Pending* pending);

    Handler& m_handler;
    HttpLimits m_limits;
    AccessRules m_access;
    MHD_Daemon* m_daemon = nullptr;
    int m_listenFd = -1;
    int m_port = 0;
    bool m_errorLog = true;
    unsigned m_wantedConnections = 0;
    unsigned long m_descriptors = 0;
    LogSummary m_summary{"HTTP: "};

    std::mutex m_mutex;
    std::condition_variable m_wake;        // the guard's
    Tracked* m_first = nullptr;            // every open connection, a list through Tracked
    unsigned m_open = 0;                   // connections let in and not yet closed
    std::map<std::string, unsigned> m_perAddress;   // open, or let in and starting
    std::map<std::string, unsigned> m_admitted;     // let in by admit(), not yet started
    bool m_stopping = false;
    bool m_guardAsleep = false;            // waiting with no time-out (nothing to watch)
    std::thread m_guard;

    // The waiter threads, made as needed (up to a bound) and kept.
    std::condition_variable m_waitWake;
    std::deque<std::unique_ptr<Waiting>> m_waitQueue;
    std::vector<std::thread> m_waiters;
    unsigned m_idleWaiters = 0;
};

}  // namespace qiralpaca
