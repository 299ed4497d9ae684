/*
 * Answers Alpaca discovery datagrams on a UDP socket, from a thread of its own. start() makes the
 * socket and the stop pipe, binds, and only then starts the thread, so run() finds its descriptors
 * and the HTTP port settled. stop() writes a byte to the pipe to wake the poll in run(), joins the
 * thread, and closes the descriptors after that. The reply text comes from answer(), which uses no
 * member and so works without a socket.
 */
#include "discovery.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qiralpaca {

std::string Discovery::answer(const char* data, std::size_t size, int httpPort)
{
    // The literal ends in a null that the datagram lacks, hence the minus one: exactly 16 bytes
    // match, and a query with a trailing newline (17 bytes) gets no answer.
    static const char kQuery[] = "alpacadiscovery1";
    if (size != sizeof kQuery - 1 || std::memcmp(data, kQuery, size) != 0)
        return std::string();
    return "{\"AlpacaPort\":" + std::to_string(httpPort) + "}";
}

bool Discovery::start(const sockaddr_in& address, const std::string& device, int httpPort,
                      std::string& error)
{
    m_httpPort = httpPort;
    m_socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (m_socket < 0 || ::pipe(m_stop) != 0) {
        error = std::string("cannot make the discovery socket: ") + std::strerror(errno);
        // The error text is built first, because the closes in stop() can change errno.
        stop();
        return false;
    }
    const int on = 1;
    ::setsockopt(m_socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in where = address;
    if (!device.empty()) {
        // On the interface, broadcasts included; without the right to bind to
        // a device, on its address (directed queries only).
        if (::setsockopt(m_socket, SOL_SOCKET, SO_BINDTODEVICE, device.c_str(),
                         static_cast<socklen_t>(device.size())) == 0)
            where.sin_addr.s_addr = htonl(INADDR_ANY);
    }
    if (::bind(m_socket, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
        error = "cannot listen for discovery on udp port " + std::to_string(ntohs(where.sin_port)) +
                ": " + std::strerror(errno);
        stop();
        return false;
    }
    // If port 0 was asked for, the system chose one; this reads back the port really bound.
    socklen_t len = sizeof where;
    ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&where), &len);
    m_port = ntohs(where.sin_port);
    m_thread = std::thread([this] { run(); });
    return true;
}

void Discovery::stop()
{
    if (m_thread.joinable()) {
        const char byte = 1;
        if (::write(m_stop[1], &byte, 1) < 0) {
        }
        m_thread.join();
    }
    // Descriptors go back to -1, so a second stop(), such as the destructor's, closes nothing
    // twice.
    for (int* fd : {&m_socket, &m_stop[0], &m_stop[1]}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
}

void Discovery::run()
{
    pollfd fds[2] = {{m_socket, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Looked at before the socket, so waiting queries do not delay the end.
        if (fds[1].revents)
            return;
        if (!(fds[0].revents & POLLIN))
            continue;
        char buf[512];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(m_socket, buf, sizeof buf, 0,
                                     reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0)
            continue;
        const std::string reply = answer(buf, static_cast<std::size_t>(n), m_httpPort);
        if (!reply.empty())
            ::sendto(m_socket, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from),
                     len);
    }
}

}  // namespace qiralpaca
