#include "http_server.h"

#include <arpa/inet.h>
#include <linux/tcp.h>   // struct tcp_info with tcpi_bytes_received
#include <microhttpd.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <memory>

namespace qiralpaca {

namespace {

// One request on its way in: made when its headers have come (then
// libmicrohttpd reports its end, however it ends; it does not for a request
// that fails between its request line and its headers).
struct Pending {
    std::string target;     // as the client sent it, escapes and all
    Request request;
    std::string body;
    bool form = false;      // the body is a url-encoded form
    bool tooLarge = false;
};

std::string lowerCase(const char* s)
{
    std::string out = s ? s : "";
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

MHD_Result collectHeader(void* cls, MHD_ValueKind, const char* key, const char* value)
{
    static_cast<Values*>(cls)->emplace_back(lowerCase(key), value ? value : "");
    return MHD_YES;
}

const char* const kPagePolicy =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
    "connect-src 'self'; img-src 'self'; form-action 'self'; base-uri 'none'; "
    "frame-ancestors 'none'";

MHD_Result send(MHD_Connection* connection, const Response& r)
{
    MHD_Response* response = MHD_create_response_from_buffer(
        r.body.size(), const_cast<char*>(r.body.data()), MHD_RESPMEM_MUST_COPY);
    if (!response)
        return MHD_NO;
    if (!r.contentType.empty())
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, r.contentType.c_str());
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(response, "X-Frame-Options", "DENY");
    MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
    if (r.contentType.rfind("text/html", 0) == 0)
        MHD_add_response_header(response, "Content-Security-Policy", kPagePolicy);
    const MHD_Result ok = MHD_queue_response(connection, static_cast<unsigned>(r.status), response);
    MHD_destroy_response(response);
    return ok;
}

Response plain(int status, const std::string& why)
{
    return Response{status, "text/plain; charset=utf-8", why + "\n"};
}

int fdOf(MHD_Connection* c)
{
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
    return info ? info->connect_fd : -1;
}

// What the kernel has received on a TCP socket so far (0 for other sockets).
uint64_t bytesReceived(int fd)
{
    tcp_info ti{};
    socklen_t n = sizeof ti;
    if (fd < 0 || getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &n) != 0 ||
        n < offsetof(tcp_info, tcpi_bytes_received) + sizeof ti.tcpi_bytes_received)
        return 0;
    return ti.tcpi_bytes_received;
}

void* onRequestLine(void* cls, const char* uri, MHD_Connection* connection)
{
    static_cast<HttpServer*>(cls)->requestArriving(connection, uri ? uri : "");
    return nullptr;
}

MHD_Result onRequest(void* cls, MHD_Connection* connection, const char*, const char* method,
                     const char*, const char* upload, size_t* uploadSize, void** context)
{
    HttpServer& server = *static_cast<HttpServer*>(cls);
    Pending* p = static_cast<Pending*>(*context);
    if (!p) {
        p = new Pending;
        *context = p;
        p->target = server.takeTarget(connection);
        p->request.method = method ? method : "";
        const MHD_ConnectionInfo* client =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
        char address[INET6_ADDRSTRLEN] = "";
        if (client && client->client_addr && client->client_addr->sa_family == AF_INET)
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(client->client_addr)->sin_addr,
                      address, sizeof address);
        else if (client && client->client_addr && client->client_addr->sa_family == AF_INET6)
            inet_ntop(AF_INET6,
                      &reinterpret_cast<const sockaddr_in6*>(client->client_addr)->sin6_addr,
                      address, sizeof address);
        p->request.peer = address;
        MHD_get_connection_values(connection, MHD_HEADER_KIND, collectHeader, &p->request.headers);
        const char* type =
            MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_TYPE);
        p->form = type && isFormType(type);
        return MHD_YES;
    }
    if (*uploadSize) {
        if (p->body.size() + *uploadSize > server.limits().bodyBytes)
            p->tooLarge = true;
        else
            p->body.append(upload, *uploadSize);
        *uploadSize = 0;
        return MHD_YES;
    }
    server.requestComplete(connection);

    // A foreign name or page reads nothing, not even why its request is bad.
    // Each refusal here is logged with what was asked and from where.
    std::string why;
    const auto refuse = [&](int status, const std::string& text) {
        const std::string path = p->target.substr(0, p->target.find('?'));
        server.handler().refused(p->request.method + " " + path,
                                 std::to_string(status) + " " + text, p->request.peer);
        return send(connection, plain(status, text));
    };
    if (const int refused = checkAccess(server.access(), p->request, why))
        return refuse(refused, why);
    if (p->tooLarge)
        return refuse(413, "the request body is larger than " +
                               std::to_string(server.limits().bodyBytes) + " bytes");
    if (!parseTarget(p->target, p->request.path, p->request.query, why))
        return refuse(400, "bad request: " + why);
    if (p->form && !parseForm(p->body, p->request.form, why))
        return refuse(400, "bad request body: " + why);
    return send(connection, server.handler().handle(p->request));
}

void onCompleted(void* cls, MHD_Connection* connection, void** context, MHD_RequestTerminationCode)
{
    delete static_cast<Pending*>(*context);
    *context = nullptr;
    static_cast<HttpServer*>(cls)->requestDone(connection);
}

void onConnection(void* cls, MHD_Connection* connection, void**, MHD_ConnectionNotificationCode code)
{
    HttpServer& server = *static_cast<HttpServer*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED)
        server.connectionStarted(connection);
    else
        server.connectionClosed(connection);
}

}  // namespace

bool HttpServer::open(const sockaddr_in& address, std::string& error)
{
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    const std::string where = std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
    m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    if (m_listenFd >= 0)
        ::setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (m_listenFd < 0 ||
        ::bind(m_listenFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_listenFd, 1024) != 0) {
        error = "cannot listen on " + where + " (in use, or not an address of this computer)";
        if (m_listenFd >= 0)
            ::close(m_listenFd);
        m_listenFd = -1;
        return false;
    }
    sockaddr_in bound{};
    socklen_t n = sizeof bound;
    ::getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&bound), &n);
    m_port = ntohs(bound.sin_port);
    return true;
}

bool HttpServer::start(const sockaddr_in& address, std::string& error)
{
    return open(address, error) && start(error);
}

bool HttpServer::start(std::string& error)
{
    unsigned flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD |
                     MHD_USE_POLL | (m_errorLog ? MHD_USE_ERROR_LOG : 0);
    if (m_listenFd < 0)
        flags |= MHD_USE_NO_LISTEN_SOCKET;
    m_stopping = false;
    m_guard = std::thread([this] { guard(); });
    // The listening socket when there is one; the rest always.
    MHD_OptionItem listen[] = {
        {m_listenFd >= 0 ? MHD_OPTION_LISTEN_SOCKET : MHD_OPTION_END, m_listenFd, nullptr},
        {MHD_OPTION_END, 0, nullptr}};
    m_daemon = MHD_start_daemon(
        flags, 0, nullptr, nullptr, onRequest, this,
        MHD_OPTION_CONNECTION_LIMIT, m_limits.connections,
        MHD_OPTION_PER_IP_CONNECTION_LIMIT, m_limits.perAddress,
        MHD_OPTION_CONNECTION_TIMEOUT, m_limits.idleSeconds,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, m_limits.connectionMemory,
        MHD_OPTION_URI_LOG_CALLBACK, onRequestLine, this,
        MHD_OPTION_NOTIFY_COMPLETED, onCompleted, this,
        MHD_OPTION_NOTIFY_CONNECTION, onConnection, this,
        MHD_OPTION_ARRAY, listen,
        MHD_OPTION_END);
    if (!m_daemon) {
        error = "cannot start the HTTP server";
        stop();
        return false;
    }
    m_listenFd = -1;   // the daemon owns it now
    return true;
}

void HttpServer::stop()
{
    if (m_guard.joinable()) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_all();
        m_guard.join();
    }
    if (m_daemon)
        MHD_stop_daemon(m_daemon);
    m_daemon = nullptr;
    if (m_listenFd >= 0)
        ::close(m_listenFd);
    m_listenFd = -1;
}

bool HttpServer::addConnection(int fd, const sockaddr_in& peer)
{
    return m_daemon && MHD_add_connection(m_daemon, fd, reinterpret_cast<const sockaddr*>(&peer),
                                          sizeof peer) == MHD_YES;
}

void HttpServer::connectionStarted(MHD_Connection* c)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Tracked& t = m_tracked[c];
    t = Tracked();
    t.fd = fdOf(c);
}

void HttpServer::connectionClosed(MHD_Connection* c)
{
    // libmicrohttpd tells before it closes the socket, so the guard never
    // touches a number the system has given to another connection.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_tracked.erase(c);
}

void HttpServer::requestArriving(MHD_Connection* c, const std::string& target)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_tracked.find(c);
    if (it == m_tracked.end())
        return;
    it->second.target = target;
    if (!it->second.arriving) {
        it->second.arriving = true;
        it->second.firstByte = Clock::now();
    }
}

std::string HttpServer::takeTarget(MHD_Connection* c)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_tracked.find(c);
    if (it == m_tracked.end())
        return std::string();
    std::string target;
    target.swap(it->second.target);
    return target;
}

void HttpServer::requestComplete(MHD_Connection* c)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_tracked.find(c);
    if (it != m_tracked.end())
        it->second.handling = true;
}

void HttpServer::requestDone(MHD_Connection* c)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_tracked.find(c);
    if (it == m_tracked.end())
        return;
    Tracked& t = it->second;
    t.arriving = t.handling = false;
    t.bytesBefore = bytesReceived(t.fd);
}

// Every tenth of a second: a connection that was waiting and has received
// bytes since has a request on its way (its first byte came within that
// tenth); one whose request has not come in full within the deadline is shut
// down, and libmicrohttpd's thread for it then closes it.
void HttpServer::guard()
{
    const auto period = std::chrono::milliseconds(100);
    const auto deadline = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(m_limits.requestSeconds));
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stopping) {
        m_wake.wait_for(lock, period, [this] { return m_stopping; });
        const Clock::time_point now = Clock::now();
        for (auto& entry : m_tracked) {
            Tracked& t = entry.second;
            if (t.handling || t.cut)
                continue;
            if (!t.arriving && bytesReceived(t.fd) > t.bytesBefore) {
                t.arriving = true;
                t.firstByte = now;
            }
            if (t.arriving && now - t.firstByte > deadline) {
                ::shutdown(t.fd, SHUT_RDWR);
                t.cut = true;
            }
        }
    }
}

}  // namespace qiralpaca
