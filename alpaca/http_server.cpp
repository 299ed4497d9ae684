#include "http_server.h"

#include <arpa/inet.h>
#include <linux/tcp.h>   // struct tcp_info with tcpi_bytes_received
#include <microhttpd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>

#include "log.h"

namespace qiralpaca {

namespace {

using Clock = std::chrono::steady_clock;

// The waiter threads at most: more waiting answers queue for them.
const unsigned kMaxWaiters = 16;
// How often the guard looks at the connections that wait for a request.
const auto kGuardPeriod = std::chrono::milliseconds(250);
// Descriptors kept for everything but the connections (the listening
// socket, epoll, the controller's port, the log, settings files, ...).
const unsigned kSpareDescriptors = 64;

int64_t ticks(Clock::time_point t)
{
    return static_cast<int64_t>(t.time_since_epoch().count());
}

std::string lowerCase(const char* s)
{
    std::string out = s ? s : "";
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Called once per header, repeated ones included, which is what lets checkAccess count the Host
// headers. Names are lowered because it compares them exactly; values stay as sent.
MHD_Result collectHeader(void* cls, MHD_ValueKind, const char* key, const char* value)
{
    static_cast<Values*>(cls)->emplace_back(lowerCase(key), value ? value : "");
    return MHD_YES;
}

// Everything not named here is blocked. A page may use its own inline scripts and styles, but may
// load images from, connect to and send forms to this server only, and no page may frame it.
const char* const kPagePolicy =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
    "connect-src 'self'; img-src 'self'; form-action 'self'; base-uri 'none'; "
    "frame-ancestors 'none'";

// close: the connection ends after this answer (the rest of what the
// client sent is not read as another request).
MHD_Result send(MHD_Connection* connection, const Response& r, bool close = false)
{
    const bool plainText = r.contentType.rfind("text/plain", 0) == 0;
    const std::string body = plainText ? inertText(r.body) : std::string();
    const std::string& out = plainText ? body : r.body;
    MHD_Response* response = MHD_create_response_from_buffer(
        out.size(), const_cast<char*>(out.data()), MHD_RESPMEM_MUST_COPY);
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
    if (close)
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    const MHD_Result ok = MHD_queue_response(connection, static_cast<unsigned>(r.status), response);
    MHD_destroy_response(response);
    return ok;
}

Response plain(int status, const std::string& why)
{
    return Response{status, "text/plain; charset=utf-8", why + "\n"};
}

// What the kernel has received on a TCP socket so far (0 for other sockets).
uint64_t bytesReceived(int fd)
{
    tcp_info ti{};
    socklen_t n = sizeof ti;
    // The kernel sets n to the length it filled in. One that does not know tcpi_bytes_received
    // returns a shorter structure, so the field is used only when it lies wholly within n.
    if (fd < 0 || getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &n) != 0 ||
        n < offsetof(tcp_info, tcpi_bytes_received) + sizeof ti.tcpi_bytes_received)
        return 0;
    return ti.tcpi_bytes_received;
}

std::string addressText(const sockaddr* a)
{
    char text[INET6_ADDRSTRLEN] = "";
    if (a && a->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a)->sin_addr, text, sizeof text);
    else if (a && a->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr, text, sizeof text);
    return text;
}

}  // namespace

// One request on its way in: made when its headers have come (then
// libmicrohttpd reports its end, however it ends; it does not for a request
// that fails between its request line and its headers).
struct HttpServer::Pending {
    Request request;
    std::string body;
    bool form = false;      // the body is a url-encoded form
    bool tooLarge = false;
    bool answered = false;  // a waiter has the answer (the connection resumed)
    Response answer;
};

// One open connection, from its start to its close (libmicrohttpd's socket
// context). The guard reads its times; the rest is its event thread's.
struct HttpServer::Tracked {
    MHD_Connection* connection = nullptr;
    int fd = -1;
    std::string address;
    Tracked* prev = nullptr;
    Tracked* next = nullptr;
    std::string target;                    // from its request line, until the request takes it
    // The request under way: when its first byte came (0: none yet), and
    // whether it is complete (with the handler, or answered).
    std::atomic<int64_t> firstByte{0};
    std::atomic<bool> handling{false};
    // For the guard: what had come before it began to wait for a request;
    // a new connection has received nothing, one that was answered is read
    // at the guard's next look.
    std::atomic<bool> baselineKnown{true};
    uint64_t bytesBefore = 0;
    bool cut = false;
};

struct HttpServer::Waiting {
    MHD_Connection* connection;
    Pending* pending;
};

struct HttpServer::Callbacks {
    using Pending = HttpServer::Pending;
    static Tracked* tracked(MHD_Connection* c)
    {
        const MHD_ConnectionInfo* info =
            MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        return info ? static_cast<Tracked*>(info->socket_context) : nullptr;
    }

    // Before a connection is let in: the limits, in all and per address.
    static MHD_Result admit(void* cls, const sockaddr* addr, socklen_t)
    {
        HttpServer& s = *static_cast<HttpServer*>(cls);
        const std::string address = addressText(addr);
        std::unique_lock<std::mutex> lock(s.m_mutex);
        std::string kind, text;
        if (s.m_open >= s.m_limits.connections) {
            kind = "connection limit";
            text = "a connection from " + address + " turned away: " +
                   std::to_string(s.m_limits.connections) + " are open, the most it serves";
        } else {
            // Counted from here (two event threads may let in two at once),
            // claimed when the connection starts.
            unsigned& open = s.m_perAddress[address];
            if (open < s.m_limits.perAddress) {
                ++open;
                ++s.m_open;
                ++s.m_admitted[address];
                return MHD_YES;
            }
            kind = "address limit";
            text = "a connection from " + address + " turned away: " +
                   std::to_string(s.m_limits.perAddress) +
                   " are open from that address, the most one address may have";
        }
        if (s.m_guardAsleep)
            s.m_wake.notify_one();   // for the summary when the minute is over
        lock.unlock();
        if (s.m_errorLog)
            s.m_summary.note(kind, text);
        return MHD_NO;
    }

    static void connection(void* cls, MHD_Connection* c, void** socketContext,
                           MHD_ConnectionNotificationCode code)
    {
        HttpServer& s = *static_cast<HttpServer*>(cls);
        if (code == MHD_CONNECTION_NOTIFY_STARTED) {
            Tracked* t = new Tracked;
            t->connection = c;
            const MHD_ConnectionInfo* fd = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
            t->fd = fd ? fd->connect_fd : -1;
            const MHD_ConnectionInfo* client =
                MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
            t->address = client ? addressText(client->client_addr) : std::string();
            *socketContext = t;
            std::lock_guard<std::mutex> lock(s.m_mutex);
            s.connectionStarted(t);
        } else if (Tracked* t = static_cast<Tracked*>(*socketContext)) {
            // Told before the socket is closed: the guard never touches a
            // descriptor the system has given to another connection.
            {
                std::lock_guard<std::mutex> lock(s.m_mutex);
                s.connectionClosed(t);
            }
            delete t;
            *socketContext = nullptr;
        }
    }

    // The request line has come.
    static void* requestLine(void*, const char* uri, MHD_Connection* c)
    {
        if (Tracked* t = tracked(c)) {
            t->target = uri ? uri : "";
            int64_t none = 0;
            t->firstByte.compare_exchange_strong(none, ticks(Clock::now()));
        }
        return nullptr;
    }

    static MHD_Result request(void* cls, MHD_Connection* connection, const char*,
                              const char* method, const char*, const char* upload,
                              size_t* uploadSize, void** context)
    {
        HttpServer& server = *static_cast<HttpServer*>(cls);
        Pending* p = static_cast<Pending*>(*context);
        if (!p) {
            p = new Pending;
            *context = p;
            Tracked* t = tracked(connection);
            p->request.method = method ? method : "";
            p->request.path.swap(t ? t->target : p->request.path);
            p->request.peer = t ? t->address : std::string();
            MHD_get_connection_values(connection, MHD_HEADER_KIND, collectHeader,
                                      &p->request.headers);
            for (const auto& h : p->request.headers)
                if (h.first == "content-type")
                    p->form = isFormType(h.second);
            // A body framed twice is not read at all: the connection ends
            // with the refusal (a foreign name's or page's as always).
            std::string why;
            if (!framedOnce(p->request.headers, why)) {
                if (t)
                    t->handling = true;
                Request r = p->request;
                Values query;
                if (!parseTarget(p->request.path, r.path, query, why))
                    r.path.clear();
                std::string denied;
                int status = checkAccess(server.access(), r, denied);
                if (status == 0) {
                    framedOnce(p->request.headers, why);
                    status = 400;
                    denied = "bad request: " + why;
                }
                server.handler().refused(p->request.method + " " + targetPath(p->request.path),
                                         std::to_string(status) + " " + denied, p->request.peer);
                return send(connection, plain(status, denied), true);
            }
            return MHD_YES;
        }
        if (p->answered)
            return send(connection, p->answer);   // resumed with the waiter's answer
        if (*uploadSize) {
            if (p->body.size() + *uploadSize > server.limits().bodyBytes)
                p->tooLarge = true;
            else
                p->body.append(upload, *uploadSize);
            *uploadSize = 0;
            return MHD_YES;
        }
        if (Tracked* t = tracked(connection))
            t->handling = true;

        // The target, as sent, is in path until it is taken apart.
        Request& r = p->request;
        std::string target;
        target.swap(r.path);
        std::string why;
        const bool parsed = parseTarget(target, r.path, r.query, why);
        if (!parsed)
            r.path.clear();   // not a page, for the access rules
        // A foreign name or page reads nothing, not even why its request is
        // bad. Each refusal here is logged with what was asked and from
        // where; none reaches the handler, so none takes an error a client
        // should read.
        const auto refuse = [&](int status, const std::string& text) {
            server.handler().refused(r.method + " " + targetPath(target),
                                     std::to_string(status) + " " + text, r.peer);
            return send(connection, plain(status, text));
        };
        std::string denied;
        if (const int refused = checkAccess(server.access(), r, denied))
            return refuse(refused, denied);
        if (p->tooLarge)
            return refuse(413, "the request body is larger than " +
                                   std::to_string(server.limits().bodyBytes) + " bytes");
        if (!parsed)
            return refuse(400, "bad request: " + why);
        if (p->form && !parseForm(p->body, r.form, why))
            return refuse(400, "bad request body: " + why);
        if (server.handler().mayWait(r) && server.handOver(connection, p))
            return MHD_YES;
        return send(connection, server.handler().handle(r));
    }

    static std::string targetPath(const std::string& target)
    {
        return target.substr(0, target.find('?'));
    }

    static void completed(void*, MHD_Connection* connection, void** context,
                          MHD_RequestTerminationCode)
    {
        delete static_cast<Pending*>(*context);
        *context = nullptr;
        if (Tracked* t = tracked(connection)) {
            t->baselineKnown = false;
            t->firstByte = 0;
            t->handling = false;
        }
    }

    static void log(void* cls, const char* format, va_list ap)
    {
        HttpServer& s = *static_cast<HttpServer*>(cls);
        if (!s.m_errorLog)
            return;
        char text[512];
        std::vsnprintf(text, sizeof text, format, ap);
        std::string line = text;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        // Summarised by the message's kind (its format), counted per minute.
        s.m_summary.note(std::string("mhd ") + format, line);
    }
};

HttpServer::HttpServer(Handler& handler, HttpLimits limits) : m_handler(handler), m_limits(limits) {}

HttpServer::~HttpServer()
{
    stop();
}

bool HttpServer::open(const sockaddr_in& address, std::string& error)
{
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    const std::string where = std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
    m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int on = 1;
    if (m_listenFd >= 0)
        ::setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (m_listenFd < 0 ||
        ::bind(m_listenFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_listenFd, 4096) != 0) {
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
    // As many connections as descriptors allow, up to the limit.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
        getrlimit(RLIMIT_NOFILE, &files);
    }
    const unsigned long descriptors = files.rlim_cur > 0 ? files.rlim_cur : 1024;
    const unsigned long room = descriptors > 2 * kSpareDescriptors ? descriptors - kSpareDescriptors
                                                                    : descriptors / 2;
    const unsigned wanted = m_limits.connections;
    if (room < m_limits.connections)
        m_limits.connections = static_cast<unsigned>(room);
    if (m_limits.threads == 0)
        m_limits.threads = 1;
    m_wantedConnections = wanted;
    m_descriptors = descriptors;
    unsigned flags = MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG |
                     MHD_USE_TURBO;
    if (m_listenFd < 0)
        flags |= MHD_USE_NO_LISTEN_SOCKET;
    m_stopping = false;
    m_guard = std::thread([this] { guard(); });
    // The listening socket when there is one; the rest always.
    MHD_OptionItem listen[] = {
        {m_listenFd >= 0 ? MHD_OPTION_LISTEN_SOCKET : MHD_OPTION_END, m_listenFd, nullptr},
        {MHD_OPTION_END, 0, nullptr}};
    // libmicrohttpd's own count stays above ours (admit() turns away, with
    // the address in the log); it only guards the descriptors.
    const unsigned backstop = static_cast<unsigned>(room) > m_limits.connections
                                  ? static_cast<unsigned>(room)
                                  : m_limits.connections + m_limits.threads;
    m_daemon = MHD_start_daemon(
        flags, 0, &Callbacks::admit, this, &Callbacks::request, this,
        MHD_OPTION_EXTERNAL_LOGGER, &Callbacks::log, this,   // first, for every message
        MHD_OPTION_THREAD_POOL_SIZE, m_limits.threads,
        MHD_OPTION_CONNECTION_LIMIT, backstop,
        MHD_OPTION_CONNECTION_TIMEOUT, m_limits.idleSeconds,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, m_limits.connectionMemory,
        MHD_OPTION_URI_LOG_CALLBACK, &Callbacks::requestLine, this,
        MHD_OPTION_NOTIFY_COMPLETED, &Callbacks::completed, this,
        MHD_OPTION_NOTIFY_CONNECTION, &Callbacks::connection, this,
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
    // The waiting answers are given first (the device bounds their waits):
    // libmicrohttpd stops with no connection suspended.
    m_waitWake.notify_all();
    for (std::thread& w : m_waiters)
        w.join();
    m_waiters.clear();
    if (m_daemon)
        MHD_stop_daemon(m_daemon);
    m_daemon = nullptr;
    if (m_listenFd >= 0)
        ::close(m_listenFd);
    m_listenFd = -1;
    if (m_errorLog)
        m_summary.flush(true);
}

std::string HttpServer::describeLimits(bool& fewer) const
{
    fewer = m_limits.connections < m_wantedConnections;
    std::string text = "HTTP: at most " + std::to_string(m_limits.connections) +
                       " connections at once, " + std::to_string(m_limits.perAddress) +
                       " from one address (" + std::to_string(m_descriptors) +
                       " descriptors), each silent one closed after " +
                       std::to_string(m_limits.idleSeconds) + " s";
    if (fewer)
        text += "; fewer than " + std::to_string(m_wantedConnections) +
                ": raise the limit of open files (LimitNOFILE) for more";
    return text;
}

// Hands an already connected socket to the running daemon, with peer as the client's address;
// false when the daemon is not running or does not take it.
bool HttpServer::addConnection(int fd, const sockaddr_in& peer)
{
    return m_daemon && MHD_add_connection(m_daemon, fd, reinterpret_cast<const sockaddr*>(&peer),
                                          sizeof peer) == MHD_YES;
}

void HttpServer::connectionStarted(Tracked* t)
{
    t->next = m_first;
    if (m_first)
        m_first->prev = t;
    m_first = t;
    // Counted when admit() let it in; one handed over is counted here.
    auto admitted = m_admitted.find(t->address);
    if (admitted != m_admitted.end()) {
        if (--admitted->second == 0)
            m_admitted.erase(admitted);
    } else {
        ++m_open;
        ++m_perAddress[t->address];
    }
    if (m_guardAsleep)
        m_wake.notify_one();
}

void HttpServer::connectionClosed(Tracked* t)
{
    if (t->prev)
        t->prev->next = t->next;
    else
        m_first = t->next;
    if (t->next)
        t->next->prev = t->prev;
    --m_open;
    auto it = m_perAddress.find(t->address);
    if (it != m_perAddress.end() && --it->second == 0)
        m_perAddress.erase(it);
}

bool HttpServer::handOver(MHD_Connection* connection, Pending* pending)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stopping)
        return false;   // answered on the event thread: nothing waits for long now
    // Suspended before a waiter can take it, so its resume comes after.
    MHD_suspend_connection(connection);
    m_waitQueue.push_back(std::unique_ptr<Waiting>(new Waiting{connection, pending}));
    if (m_idleWaiters == 0 && m_waiters.size() < kMaxWaiters)
        m_waiters.emplace_back([this] { wait(); });
    else
        m_waitWake.notify_one();
    return true;
}

void HttpServer::wait()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        ++m_idleWaiters;
        m_waitWake.wait(lock, [this] { return !m_waitQueue.empty() || m_stopping; });
        --m_idleWaiters;
        if (m_waitQueue.empty())
            return;
        std::unique_ptr<Waiting> w = std::move(m_waitQueue.front());
        m_waitQueue.pop_front();
        lock.unlock();
        w->pending->answer = m_handler.handle(w->pending->request);
        w->pending->answered = true;
        MHD_resume_connection(w->connection);
        lock.lock();
    }
}

// Every quarter second while connections wait for a request: one that has
// received bytes since it began waiting has a request on its way (its
// first byte came within that quarter); one whose request has not come in
// full within the deadline is shut down, and its event thread then closes
// it. With nothing to watch it sleeps until a connection comes (or a
// summary of the log falls due).
void HttpServer::guard()
{
    const auto deadline = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(m_limits.requestSeconds));
    std::unique_lock<std::mutex> lock(m_mutex);
    bool watching = true;
    while (!m_stopping) {
        const Clock::time_point due = m_errorLog ? m_summary.nextDue() : Clock::time_point::max();
        if (watching) {
            m_wake.wait_for(lock, kGuardPeriod, [this] { return m_stopping; });
        } else {
            m_guardAsleep = true;
            if (due == Clock::time_point::max())
                m_wake.wait(lock);
            else
                m_wake.wait_until(lock, due);
            m_guardAsleep = false;
        }
        const Clock::time_point now = Clock::now();
        watching = false;
        std::vector<std::string> cut;   // the addresses of those cut, for the log
        for (Tracked* t = m_first; t; t = t->next) {
            if (t->handling || t->cut)
                continue;
            watching = true;
            int64_t first = t->firstByte;
            if (first == 0) {
                const uint64_t received = bytesReceived(t->fd);
                if (!t->baselineKnown.exchange(true)) {
                    t->bytesBefore = received;
                } else if (received > t->bytesBefore) {
                    first = ticks(now);
                    int64_t none = 0;
                    if (!t->firstByte.compare_exchange_strong(none, first))
                        first = none;
                }
            }
            if (first != 0 && ticks(now) - first > deadline.count()) {
                ::shutdown(t->fd, SHUT_RDWR);
                t->cut = true;
                if (m_errorLog)
                    cut.push_back(t->address);
            }
        }
        if (!cut.empty() || (m_errorLog && now >= due)) {
            lock.unlock();
            char seconds[32];
            std::snprintf(seconds, sizeof seconds, "%g", m_limits.requestSeconds);
            for (const std::string& address : cut)
                m_summary.note("deadline", "a connection from " + address +
                                               " cut: its request had not come in full " +
                                               seconds + " s after its first byte");
            if (now >= due)
                m_summary.flush();
            lock.lock();
        }
    }
}

void LogSummary::note(const std::string& key, const std::string& text)
{
    const auto now = std::chrono::steady_clock::now();
    std::string summary;
    bool write = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        Kind& k = m_kinds[key];
        if (k.written == 0 || now - k.since >= m_window) {
            if (k.more)
                summary = m_prefix + "... " + std::to_string(k.more) +
                          " more like this in the last minute: " + k.text;
            k.since = now;
            k.written = 0;
            k.more = 0;
        }
        if (k.written < m_firstFew) {
            ++k.written;
            k.text = text;
            write = true;
        } else {
            ++k.more;
        }
    }
    if (!summary.empty())
        qirhost::logWarning(summary);
    if (write)
        qirhost::logWarning(m_prefix + text);
}

void LogSummary::flush(bool all)
{
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::string> lines;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& entry : m_kinds) {
            Kind& k = entry.second;
            if (!k.more || (!all && now - k.since < m_window))
                continue;
            lines.push_back(m_prefix + "... " + std::to_string(k.more) +
                            " more like this in the last minute: " + k.text);
            k.more = 0;
            k.written = 0;
        }
    }
    for (const std::string& line : lines)
        qirhost::logWarning(line);
}

std::chrono::steady_clock::time_point LogSummary::nextDue()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto due = std::chrono::steady_clock::time_point::max();
    for (const auto& entry : m_kinds)
        if (entry.second.more && entry.second.since + m_window < due)
            due = entry.second.since + m_window;
    return due;
}

}  // namespace qiralpaca
