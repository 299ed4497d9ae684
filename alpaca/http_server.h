// The HTTP side of the Alpaca server, on libmicrohttpd: one thread per
// connection, bounded in number, in memory (request line, headers and the
// parsing of a body) and in time, and a cap on a PUT's body. Each complete
// request goes to the handler with its parameters already taken apart.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <string>

#include "api.h"

struct MHD_Daemon;

namespace qiralpaca {

struct HttpLimits {
    unsigned connections = 256;        // open at once
    unsigned idleSeconds = 10;         // a connection that sends nothing for this long is closed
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

    // Listens on address (its port 0: a free one). False with a message.
    bool start(const sockaddr_in& address, std::string& error);
    void stop();
    // The port it listens on.
    int port() const { return m_port; }

    Handler& handler() { return m_handler; }
    const HttpLimits& limits() const { return m_limits; }

private:
    Handler& m_handler;
    HttpLimits m_limits;
    MHD_Daemon* m_daemon = nullptr;
    int m_port = 0;
};

}  // namespace qiralpaca
