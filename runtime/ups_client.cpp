/*
 * Asks upsd for one status over a non-blocking TCP socket and repeats the question on a background
 * thread. askUps makes one Deadline and hands it from connecting through sending to reading, so
 * the waits on the socket draw on a single time budget. The helpers connectTo, sendAll and
 * readLine return an empty string for success and otherwise the reason, and the first reason stops
 * the chain and becomes the reading's error. UpsWatch stores each result under a mutex, held only
 * to copy the reading and to wait, so a caller of latest() does not sit through a network
 * exchange.
 */
#include "ups_client.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace qirhost {

namespace {

// The longest line upsd's answers take here.
constexpr size_t kMaxLine = 512;

// A fixed end point on the steady clock, so setting the system's wall clock neither shortens nor
// stretches a wait.
class Deadline {
public:
    explicit Deadline(double seconds)
        : m_end(std::chrono::steady_clock::now() +
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                    std::chrono::duration<double>(seconds)))
    {
    }
    // Whole milliseconds left, rounded down and held at 0 once the end has passed. A negative
    // number must not reach poll(), which would take it as "wait without limit".
    int msLeft() const
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              m_end - std::chrono::steady_clock::now())
                              .count();
        return left > 0 ? static_cast<int>(left) : 0;
    }

private:
    std::chrono::steady_clock::time_point m_end;
};

// Owns one descriptor and closes it when the scope ends; -1 means it holds none. This is what lets
// connectTo leave a failed attempt with a plain continue and askUps return early without leaking
// the socket.
struct Fd {
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// True as soon as poll() reports anything for the descriptor, an error or hang-up included; the
// caller's next socket call then finds out which. A signal restarts the wait with the time left
// computed afresh, so interruptions don't extend the deadline.
bool waitFor(int fd, short events, const Deadline& deadline)
{
    for (;;) {
        pollfd p{fd, events, 0};
        const int ms = deadline.msLeft();
        if (ms <= 0)
            return false;
        const int n = ::poll(&p, 1, ms);
        if (n > 0)
            return true;
        if (n == 0)
            return false;
        if (errno != EINTR)
            return false;
    }
}

// Connects to one of the host's addresses; "" or why not.
std::string connectTo(const UpsName& name, const Deadline& deadline, Fd& out)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(name.port);
    const int rc = ::getaddrinfo(name.host.c_str(), port.c_str(), &hints, &found);
    if (rc)
        return std::string("cannot resolve ") + name.host + ": " + ::gai_strerror(rc);
    // Holds the reason of the last address that failed; the initial text survives only if the
    // resolver's list is empty.
    std::string why = "no address";
    for (addrinfo* a = found; a; a = a->ai_next) {
        Fd fd;
        fd.fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                         a->ai_protocol);
        if (fd.fd < 0) {
            why = std::strerror(errno);
            continue;
        }
        if (::connect(fd.fd, a->ai_addr, a->ai_addrlen) != 0) {
            if (errno != EINPROGRESS) {
                why = std::strerror(errno);
                continue;
            }
            if (!waitFor(fd.fd, POLLOUT, deadline)) {
                why = "no answer in time";
                continue;
            }
            // Writable only means that the connection attempt has ended. Its outcome has to be
            // fetched from SO_ERROR: a refused connection also wakes the poll and shows up here as
            // ECONNREFUSED.
            int error = 0;
            socklen_t len = sizeof error;
            if (::getsockopt(fd.fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error) {
                why = std::strerror(error ? error : errno);
                continue;
            }
        }
        // Hands the connected socket to the caller. The local Fd takes over what out held, -1 in
        // askUps, so its destructor closes nothing.
        std::swap(out.fd, fd.fd);
        ::freeaddrinfo(found);
        return "";
    }
    ::freeaddrinfo(found);
    return why;
}

// The socket is non-blocking and may take only part of the text, so sent marks where the next send
// resumes. MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
// SIGPIPE that would end the process.
std::string sendAll(int fd, const std::string& text, const Deadline& deadline)
{
    size_t sent = 0;
    while (sent < text.size()) {
        const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitFor(fd, POLLOUT, deadline))
                return "no answer in time";
            continue;
        }
        return n < 0 ? std::strerror(errno) : "the connection closed";
    }
    return "";
}

// One line (without its newline); "" or why not.
std::string readLine(int fd, std::string& line, const Deadline& deadline)
{
    line.clear();
    for (;;) {
        // Reading a byte at a time never takes more than the line from the socket, so the bytes
        // after the newline stay there for the next call and no buffer has to be carried between
        // calls.
        char c = 0;
        const ssize_t n = ::recv(fd, &c, 1, 0);
        if (n == 1) {
            if (c == '\n') {
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                return "";
            }
            // A line of exactly kMaxLine bytes passes if its newline comes next; one more byte is
            // refused, which bounds the memory a server can make this use.
            if (line.size() >= kMaxLine)
                return "an answer longer than " + std::to_string(kMaxLine) + " bytes";
            line += c;
            continue;
        }
        if (n == 0)
            return "the connection closed";
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!waitFor(fd, POLLIN, deadline))
                return "no answer in time";
            continue;
        }
        return std::strerror(errno);
    }
}

// VAR <ups> ups.status "<value>": the value, or "" with why.
bool parseVarLine(const std::string& line, const std::string& ups, std::string& value,
                  std::string& why)
{
    if (line.compare(0, 4, "ERR ") == 0) {
        why = "upsd answered " + line.substr(0, 64);
        return false;
    }
    // The reply must repeat the name that was asked for. The size test makes the closing quote a
    // different character from the opening one: a line that stops right after the opening quote
    // also ends in '"' and would otherwise pass.
    const std::string head = "VAR " + ups + " ups.status \"";
    if (line.compare(0, head.size(), head) != 0 || line.size() < head.size() + 1 ||
        line.back() != '"') {
        why = "an answer upsd does not give: '" + line.substr(0, 64) + "'";
        return false;
    }
    value.clear();
    // Stops before the closing quote. A backslash makes the next character literal, so \" yields a
    // quote, but one standing directly before the closing quote is kept as itself, as the escape
    // may not swallow the end of the value.
    for (size_t i = head.size(); i + 1 < line.size(); ++i) {
        char c = line[i];
        if (c == '\\' && i + 2 < line.size())
            c = line[++i];
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            why = "a status with control characters";
            return false;
        }
        value += c;
    }
    return true;
}

}  // namespace

UpsReading askUps(const UpsName& name, double timeoutS)
{
    UpsReading r;
    r.asked = true;
    const Deadline deadline(timeoutS);
    Fd fd;
    std::string why = connectTo(name, deadline, fd);
    std::string line, value;
    if (why.empty())
        why = sendAll(fd.fd, "GET VAR " + name.ups + " ups.status\n", deadline);
    if (why.empty())
        why = readLine(fd.fd, line, deadline);
    // The body is empty because parseVarLine fills why itself on each failure, which the test
    // below picks up.
    if (why.empty() && !parseVarLine(line, name.ups, value, why)) {
    }
    if (!why.empty()) {
        r.reachable = false;
        r.error = why;
        return r;
    }
    parseUpsStatus(value, r);
    // A polite end; its answer changes nothing.
    if (sendAll(fd.fd, "LOGOUT\n", deadline).empty())
        readLine(fd.fd, line, deadline);
    return r;
}

// The thread starts in the body, once the name, the times and the mutex are initialised, because
// run() uses them at once.
UpsWatch::UpsWatch(const UpsName& name, double periodS, double timeoutS)
    : m_name(name), m_periodS(periodS), m_timeoutS(timeoutS)
{
    m_thread = std::thread([this] { run(); });
}

// The flag is set under the mutex so that run() cannot check it, miss the change and then sleep
// through the notification. The join waits for an exchange in progress to end.
UpsWatch::~UpsWatch()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

UpsReading UpsWatch::latest() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_latest;
}

// The first question goes out at once and the period is counted from the end of each exchange, so
// exchanges never overlap. The network call runs before the lock is taken; wait_for releases the
// lock while it sleeps and returns true only when a stop was asked for.
void UpsWatch::run()
{
    for (;;) {
        const UpsReading r = askUps(m_name, m_timeoutS);
        std::unique_lock<std::mutex> lock(m_mutex);
        m_latest = r;
        if (m_wake.wait_for(lock, std::chrono::duration<double>(m_periodS),
                            [this] { return m_stop; }))
            return;
    }
}

}  // namespace qirhost
