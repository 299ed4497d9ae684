// The HTTP side of the Alpaca server, on libmicrohttpd: one thread per
// connection, bounded in number (in all and per client address), in memory
// (request line, headers and a PUT's body) and in time. libmicrohttpd's own
// time-out only closes a connection that stays silent; a guard thread of
// ours closes one whose request has not arrived in full within a deadline
// of its first byte, however it trickles in. Each complete request is taken
// apart strictly (http_rules.*), checked against the names and origins the
// server answers, and goes to the handler.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "api.h"
#include "http_rules.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace qiralpaca {

struct HttpLimits {
    unsigned connections = 256;        // open at once
    unsigned perAddress = 64;          // open at once from one client address
    unsigned idleSeconds = 10;         // a connection that sends nothing for this long is closed
    double requestSeconds = 5;         // a request's line, headers and body, from its first byte
    std::size_t connectionMemory = 32 * 1024;   // request line + headers, per connection
    std::size_t bodyBytes = 16 * 1024; // a PUT's body
};

class HttpServer {
public:
    HttpServer(Handler& handler, HttpLimits limits = HttpLimits())
        : m_handler(handler), m_limits(limits) {}
    ~HttpServer() { stop(); }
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

    // libmicrohttpd's own messages on stderr (on unless turned off before
    // start()).
    void setErrorLog(bool on) { m_errorLog = on; }

    // The names and origins answered; set before start().
    void setAccess(AccessRules rules) { m_access = std::move(rules); }
    const AccessRules& access() const { return m_access; }

    Handler& handler() { return m_handler; }
    const HttpLimits& limits() const { return m_limits; }

    // Called by the connection callbacks (http_server.cpp).
    void connectionStarted(MHD_Connection* c);
    void connectionClosed(MHD_Connection* c);
    void requestArriving(MHD_Connection* c, const std::string& target);
    std::string takeTarget(MHD_Connection* c);   // the target requestArriving kept
    void requestComplete(MHD_Connection* c);
    void requestDone(MHD_Connection* c);

private:
    using Clock = std::chrono::steady_clock;
    struct Tracked {
        int fd = -1;
        uint64_t bytesBefore = 0;      // received when it began waiting for a request
        bool arriving = false;         // a request's first byte has come
        bool handling = false;         // the request is complete (the handler has it)
        bool cut = false;
        std::string target;            // the request target, as sent, until the handler takes it
        Clock::time_point firstByte;
    };
    void guard();

    Handler& m_handler;
    HttpLimits m_limits;
    AccessRules m_access;
    MHD_Daemon* m_daemon = nullptr;
    int m_listenFd = -1;
    int m_port = 0;
    bool m_errorLog = true;

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::map<MHD_Connection*, Tracked> m_tracked;
    bool m_stopping = false;
    std::thread m_guard;
};

}  // namespace qiralpaca
