// Alpaca discovery: a UDP responder that answers the datagram
// "alpacadiscovery1" with {"AlpacaPort": <the HTTP port>} to its sender and
// ignores anything else. It listens where the HTTP server listens: on that
// address, or on one interface (bound to the device, so it also hears the
// interface's broadcasts), or on all of them.
#pragma once

#include <netinet/in.h>

#include <string>
#include <thread>

namespace qiralpaca {

class Discovery {
public:
    Discovery() = default;
    ~Discovery() { stop(); }
    Discovery(const Discovery&) = delete;
    Discovery& operator=(const Discovery&) = delete;

    // address: the HTTP server's address with the discovery port; device:
    // the interface to hear on ("" for the address alone).
    bool start(const sockaddr_in& address, const std::string& device, int httpPort,
               std::string& error);
    void stop();
    int port() const { return m_port; }

    // The answer to one datagram, or "" for none.
    static std::string answer(const char* data, std::size_t size, int httpPort);

private:
    void run();

    int m_socket = -1;
    int m_stop[2] = {-1, -1};
    int m_httpPort = 0;
    int m_port = 0;
    std::thread m_thread;
};

}  // namespace qiralpaca
