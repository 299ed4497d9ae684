// qirsim: runs the dome controller model on a pseudo-terminal until SIGINT
// or SIGTERM. The first line on stdout is the device path to open. With
// --control it also takes run-time commands (qirsim::control) from a Unix
// socket or from stdin.
#include "qirsim.h"
#include "qirdome_version.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

// Turns the command line into simulator options, starts a PtyServer with them, and then stays in a
// poll loop until a terminating signal. Options pass through one table that both the parser and
// the help text read, so the two stay in step. Signals reach the loop as bytes in a pipe, and
// control commands arrive through the Control object, whose descriptors are polled beside that
// pipe. The server answers the serial line on its own thread, so this loop handles only signals,
// control peers and the verbose log. Start-up order matters: pipe, handlers, server, control
// interface, and only then the device path on stdout.
const char* const kUsageHead =
    "usage: qirsim [options]\n"
    "Simulates a QIR Mirovanth dome controller on a pseudo-terminal. The first\n"
    "line written to stdout is the device path; runs until SIGINT or SIGTERM.\n"
    "SIGUSR1 toggles the rain sensor. Rain starting while the rain-snow\n"
    "shutdown is enabled closes the shutter (the dropout, then the main one).\n"
    "\n";

const char* const kUsageTail =
    "\n"
    "example: qirsim --link /tmp/qirdome-port --control /tmp/qirsim.sock\n"
    "         then: domehost --port /tmp/qirdome-port status\n"
    "\n"
    "Run-time commands (--control), one a line, each answered \"ok\" or\n"
    "\"error: ...\" (then nothing is done):\n"
    "  rain on|off                 the rain sensor\n"
    "  paddle cw|ccw|off           hold the hand paddle clockwise, counter-\n"
    "                              clockwise, or release it\n"
    "  paddle cw|ccw DEG           turn DEG degrees (0 < DEG <= 3600) and stop\n"
    "  close                       press the controller's close button\n"
    "  silent|garbage|no-prompt|truncate on|off   switch a fault\n"
    "  unplug                      pull the USB serial adapter out\n"
    "  replug                      plug it in again; answers \"ok DEVICE\" (often\n"
    "                              a new device path: see --link)\n"
    "  status                      \"ok az=... rotating=... paddle=... main=...\n"
    "                              dropout=... rain=... plugged=... device=...\"\n";

volatile std::sig_atomic_t g_lastSignal = 0;
// Read end first, write end second. The handler writes to it and the main loop polls it, so a
// signal that arrives just before poll() still wakes the loop.
int g_signalPipe[2] = {-1, -1};

// Runs in signal context, so it sticks to write(), which is async-signal-safe, and leaves the real
// work to the main loop.
void onSignal(int sig)
{
    g_lastSignal = sig;
    // The interrupted code may be about to test errno, which write() can change, so the value is
    // put back before returning.
    const int saved = errno;
    const char c = static_cast<char>(sig);
    // The write end is non-blocking: if the pipe is full the byte is dropped instead of hanging
    // the process inside the handler.
    ssize_t ignored = write(g_signalPipe[1], &c, 1);
    (void)ignored;
    errno = saved;
}

// The result is false in every case, so a converter can print its message and refuse the value in
// one return statement.
bool bad(const std::string& option, const std::string& value, const char* why)
{
    std::fprintf(stderr, "qirsim: bad value \"%s\" for %s: %s\n", value.c_str(),
                 option.c_str(), why);
    return false;
}

// Parses the whole of v and checks it against lo and hi, where loOpen and hiOpen exclude the bound
// itself. With 0, 3600, true, false, "0" is refused and "3600" accepted. On refusal out is
// untouched.
bool toDouble(const std::string& opt, const std::string& v, double lo, double hi, bool loOpen,
              bool hiOpen, const char* why, double& out)
{
    char* end = nullptr;
    // strtod only sets errno on a range error and does not clear it, so an older ERANGE would
    // otherwise be taken for this one.
    errno = 0;
    const double d = std::strtod(v.c_str(), &end);
    // The finite test has to come before the range test: strtod accepts "nan", and every
    // comparison with NaN is false, so it would pass both bounds. An empty string needs its own
    // test because *end is then already the terminator.
    if (v.empty() || *end != '\0' || errno == ERANGE || !std::isfinite(d))
        return bad(opt, v, "not a number");
    if ((loOpen ? d <= lo : d < lo) || (hiOpen ? d >= hi : d > hi))
        return bad(opt, v, why);
    out = d;
    return true;
}

// Takes base 10 only, so "010" is ten, and "1.5" is refused because parsing stops at the point.
// Both bounds are inclusive.
bool toInt(const std::string& opt, const std::string& v, long lo, long hi, const char* why,
           int& out)
{
    char* end = nullptr;
    errno = 0;
    const long n = std::strtol(v.c_str(), &end, 10);
    if (v.empty() || *end != '\0' || errno == ERANGE)
        return bad(opt, v, "not a whole number");
    if (n < lo || n > hi)
        return bad(opt, v, why);
    // The cast loses nothing as long as callers pass bounds that fit an int; the largest used here
    // is 2147483647.
    out = static_cast<int>(n);
    return true;
}

// What parse() fills in. o goes to the server, link to its start(), and control to
// Control::open(); the switches steer this program alone.
struct Cli {
    qirsim::Options o;
    std::string link;
    std::string control;
    bool verbose = false;
    bool help = false;
    bool version = false;
};

// Every option, once: its name, its value's name (null for a switch), the
// group its --help line opens (null within a group), its --help text (lines
// after the first indented), and what it does with the value (false after a
// message when the value is refused).
using Apply = std::function<bool(Cli&, const std::string& option, const std::string& value)>;
struct Option {
    const char* name;
    const char* value;
    const char* group;
    const char* help;
    Apply apply;
};

// Builds a table action that stores a checked double in the given member of Cli::o. The lambda
// copies the why pointer and not its text, so the text must live as long as the table; string
// literals do.
Apply real(double qirsim::Options::*field, double lo, double hi, bool loOpen, bool hiOpen,
           const char* why)
{
    return [=](Cli& c, const std::string& opt, const std::string& v) {
        return toDouble(opt, v, lo, hi, loOpen, hiOpen, why, c.o.*field);
    };
}

Apply whole(int qirsim::Options::*field, long lo, long hi, const char* why)
{
    return [=](Cli& c, const std::string& opt, const std::string& v) {
        return toInt(opt, v, lo, hi, why, c.o.*field);
    };
}

// A switch that sets field to to.
Apply sets(bool qirsim::Options::*field, bool to = true)
{
    // The value is ignored, since parse() has already refused one given to a switch. Options such
    // as --no-ack pass false to turn off a field.
    return [=](Cli& c, const std::string&, const std::string&) {
        c.o.*field = to;
        return true;
    };
}

Apply setsCli(bool Cli::*field)
{
    return [=](Cli& c, const std::string&, const std::string&) {
        c.*field = true;
        return true;
    };
}

// The table is built on the first call and kept, so parse() can hold a pointer to an entry. Entry
// order is also the order of the help text, and a group name belongs on the first entry of its
// group only.
const std::vector<Option>& options()
{
    using O = qirsim::Options;
    static const char* const kAzimuth = "must lie in 0..360 (360 excluded)";
    static const std::vector<Option> table = {
        {"--speed", "DEG_PER_S", "Dome", "rotation speed (default 30)",
         real(&O::rotationDegPerSec, 0, 3600, true, false, "must be above 0 and at most 3600")},
        {"--overshoot", "DEG", nullptr, "a move stops this far past its target (default 0)",
         real(&O::overshootDeg, -90, 90, false, false, "must lie within -90..90")},
        {"--ticks", "N", nullptr, "encoder counts per 360 (default 5000)",
         whole(&O::ticksPerRev, 1, 10000000, "must be 1..10000000")},
        {"--measured-ticks", "N", nullptr, "counts a calibration turn measures (default 5012)",
         whole(&O::measuredTicksPerRev, 1, 10000000, "must be 1..10000000")},
        {"--home", "AZ", nullptr, "home sensor azimuth (default 180)",
         real(&O::homeAz, 0, 360, false, true, kAzimuth)},
        {"--home-window", "DEG", nullptr, "home sensor width either side (default 1)",
         real(&O::homeWindowDeg, 0, 180, false, true, "must lie in 0..180")},
        {"--start", "AZ", nullptr, "azimuth at power-on (default 180)",
         real(&O::startAz, 0, 360, false, true, kAzimuth)},
        {"--coast", "DEG", nullptr, "azimuth coast (default 2)",
         real(&O::coastDeg, 0, 360, false, true, kAzimuth)},
        {"--shutter-s", "S", nullptr, "main shutter travel time (default 3)",
         real(&O::shutterSeconds, 0, 3600, false, false, "must lie in 0..3600")},
        {"--dropout-s", "S", nullptr, "dropout travel time (default 2)",
         real(&O::dropoutSeconds, 0, 3600, false, false, "must lie in 0..3600")},
        {"--main-open", nullptr, nullptr, "main shutter starts open", sets(&O::mainOpen)},
        {"--dropout-open", nullptr, nullptr, "dropout starts open", sets(&O::dropoutOpen)},
        {"--rain", nullptr, nullptr, "rain sensor reports rain", sets(&O::rain)},
        {"--watchdog", "N", nullptr, "watchdog reset time (default 60)",
         whole(&O::watchdogResetTime, 0, 65535, "must be 0..65535")},
        {"--rain-sensors", "N", nullptr, "number of rain sensors (default 1)",
         whole(&O::rainSensors, 0, 16, "must be 0..16")},
        {"--rain-snow", "0|1", nullptr, "rain-snow shutdown enabled (default 1)",
         [](Cli& c, const std::string& opt, const std::string& v) {
             // Goes through an int because the field is a bool: toInt limits n to 0 or 1, and the
             // comparison then gives the flag.
             int n = 0;
             if (!toInt(opt, v, 0, 1, "must be 0 or 1", n))
                 return false;
             c.o.rainSnowEnabled = n == 1;
             return true;
         }},
        {"--revision", "TEXT", nullptr,
         "revision line of the help text\n(default \"Revision 1.42 QIR Mirovanth\")",
         [](Cli& c, const std::string& opt, const std::string& v) {
             // The text becomes one line of a reply that ends in a ">" prompt, so a line end or a
             // ">" inside it would confuse a reader. Empty is refused here because --no-revision
             // is the way to ask for no line.
             if (v.empty() || v.find_first_of(">\r\n") != std::string::npos)
                 return bad(opt, v, "must be one non-empty line without \">\"");
             c.o.revision = v;
             return true;
         }},
        {"--no-revision", nullptr, nullptr,
         "a help text without a revision line (old firmware)",
         [](Cli& c, const std::string&, const std::string&) {
             c.o.revision.clear();
             return true;
         }},
        {"--latency-ms", "MS", "Line", "pause before the reply to ?, + and HELP (default 5)",
         whole(&O::latencyMs, 0, 60000, "must be 0..60000")},
        {"--ack-latency-ms", "MS", nullptr,
         "pause before the answer to any other command,\n0..40 (default 5)",
         whole(&O::ackLatencyMs, 0, 40, "must be 0..40")},
        {"--no-ack", nullptr, nullptr,
         "stay silent after commands other than ?, + and HELP\n(no \"OK\" and prompt; errors "
         "are still answered)",
         sets(&O::acknowledge, false)},
        {"--no-pace", nullptr, nullptr, "send replies at once instead of at 19200 baud",
         sets(&O::pace, false)},
        {"--time-scale", "X", nullptr, "run the dome faster (>1) or slower than real time",
         real(&O::timeScale, 0, 10000, true, false, "must be above 0 and at most 10000")},
        {"--silent", nullptr, "Faults", "never answer", sets(&O::silent)},
        {"--no-prompt", nullptr, nullptr, "replies lack the \">\" prompt", sets(&O::noPrompt)},
        {"--garbage", nullptr, nullptr, "add random garbage lines to replies", sets(&O::garbage)},
        {"--truncate", nullptr, nullptr, "cut replies short", sets(&O::truncate)},
        {"--slow-start-ms", "MS", nullptr, "ignore everything for this long after start",
         whole(&O::slowStartMs, 0, 3600000, "must be 0..3600000")},
        {"--seed", "N", nullptr, "seed of the garbage generator (default 1)",
         [](Cli& c, const std::string& opt, const std::string& v) {
             int n = 0;
             if (!toInt(opt, v, 0, 2147483647, "must be 0..2147483647", n))
                 return false;
             c.o.seed = static_cast<unsigned>(n);
             return true;
         }},
        {"--link", "PATH", "Other",
         "also make PATH a symbolic link to the device\n(removed while unplugged, made again "
         "on replug)",
         [](Cli& c, const std::string& opt, const std::string& v) {
             if (v.empty())
                 return bad(opt, v, "must be a path");
             c.link = v;
             return true;
         }},
        {"--control", "PATH", nullptr,
         "take run-time commands on a Unix socket made at PATH;\n\"-\" reads them from stdin "
         "and answers on stdout",
         [](Cli& c, const std::string& opt, const std::string& v) {
             if (v.empty())
                 return bad(opt, v, "must be a path or \"-\"");
             // Uses >= to keep one byte for the terminating zero; Control::open() copies at most
             // that many bytes and would otherwise cut the path short.
             if (v != "-" && v.size() >= sizeof(sockaddr_un{}.sun_path))
                 return bad(opt, v, "is too long for a Unix socket");
             c.control = v;
             return true;
         }},
        {"--verbose", nullptr, nullptr, "print every command received on stderr",
         setsCli(&Cli::verbose)},
        {"--help", nullptr, nullptr, "this text (also -h)", setsCli(&Cli::help)},
        {"--version", nullptr, nullptr, "the version of qirsim and of the plug-in's driver",
         setsCli(&Cli::version)},
    };
    return table;
}

// Lays the table out in two columns, with help text starting at column 24. Further lines of a help
// text get 24 blanks in place of the option name.
std::string usageText()
{
    std::string text = kUsageHead;
    for (const Option& o : options()) {
        if (o.group)
            text += std::string(o.group) + ":\n";
        std::string head = std::string("  ") + o.name + (o.value ? std::string(" ") + o.value : "");
        // Pads to 24 but leaves at least one blank: "  --speed DEG_PER_S" is 19 characters and
        // grows to 24, while a head of 30 would become 31 and push its text right.
        head.resize(std::max<size_t>(head.size() + 1, 24), ' ');
        const std::string help = o.help;
        // Has no loop condition because the last piece, the one without a line end after it, must
        // be added before the loop stops.
        for (size_t from = 0, line = 0;; ++line) {
            const size_t nl = help.find('\n', from);
            text += (line ? std::string(24, ' ') : head) +
                    help.substr(from, nl == std::string::npos ? std::string::npos : nl - from) +
                    "\n";
            if (nl == std::string::npos)
                break;
            from = nl + 1;
        }
    }
    return text + kUsageTail;
}

// Returns false (after a message) when the command line is refused.
bool parse(int argc, char** argv, Cli& cli)
{
    // Works left to right, so a repeated option overwrites the earlier value. The whole line is
    // checked before main() looks at help or version, so --help beside a bad option still ends in
    // an error.
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        bool hasValue = false;
        const size_t eq = arg.find('=');
        // Splits at the first "=" only, so "--link=/tmp/a=b" gives the value "/tmp/a=b".
        // "--speed=" counts as having a value, an empty one, which the action then refuses.
        if (arg.compare(0, 2, "--") == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
            hasValue = true;
        }
        if (arg == "-h")
            arg = "--help";
        const Option* option = nullptr;
        for (const Option& o : options())
            if (arg == o.name)
                option = &o;
        if (!option) {
            std::fprintf(stderr, "qirsim: %s %s (try --help)\n",
                         arg.compare(0, 1, "-") == 0 ? "unknown option" : "unexpected word",
                         arg.c_str());
            return false;
        }
        if (!option->value && hasValue) {
            std::fprintf(stderr, "qirsim: %s takes no value\n", arg.c_str());
            return false;
        }
        if (option->value && !hasValue) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "qirsim: %s needs a value\n", arg.c_str());
                return false;
            }
            // An option where the value belongs is a mistake, not a value.
            if (std::strncmp(argv[i + 1], "--", 2) == 0) {
                std::fprintf(stderr, "qirsim: %s needs a value, not the option %s\n",
                             arg.c_str(), argv[i + 1]);
                return false;
            }
            // Steps past the value so that the loop does not take it for an option.
            value = argv[++i];
        }
        if (!option->apply(cli, arg, value))
            return false;
    }
    return true;
}

// The --control interface: a listening Unix socket and its connections, or
// stdin; each line read is handed to qirsim::control and its answer sent
// back with a line end.
class Control {
public:
    // Keeps a reference, so the server must outlive this object; main() declares the server first
    // for that reason to hold.
    Control(qirsim::PtyServer& server, bool verbose) : server_(server), verbose_(verbose) {}
    ~Control() { close(); }

    // Returns false after a message, with listen_ left at -1, so that a later close() removes no
    // path.
    bool open(const std::string& path)
    {
        if (path == "-") {
            // The stdin peer is an ordinary entry in peers_, so it is polled and read by the same
            // code as a socket connection.
            peers_.push_back(Peer{0, 1, {}, false});
            return true;
        }
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        struct stat st;
        // lstat does not follow a symbolic link, so a link at this path counts as "not a socket"
        // and is left alone, even if it leads to one.
        if (lstat(path.c_str(), &st) == 0) {
            if (!S_ISSOCK(st.st_mode)) {
                std::fprintf(stderr, "qirsim: %s exists and is not a socket\n", path.c_str());
                return false;
            }
            // A socket somebody still listens on is theirs; a stale one goes.
            const int probe = socket(AF_UNIX, SOCK_STREAM, 0);
            // A connection succeeds only if some process is listening; a socket file left behind
            // by a dead one refuses it.
            const bool live = probe >= 0 &&
                              connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
            if (probe >= 0)
                ::close(probe);
            if (live) {
                std::fprintf(stderr, "qirsim: %s is in use by another program\n", path.c_str());
                return false;
            }
            // bind() fails on a path that already exists, so the stale file has to go first.
            unlink(path.c_str());
        }
        listen_ = socket(AF_UNIX, SOCK_STREAM, 0);
        if (listen_ >= 0)
            closeOnExecNonBlocking(listen_);
        if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            listen(listen_, 8) != 0) {
            // Printed before the descriptor is closed, since close() could change errno.
            std::fprintf(stderr, "qirsim: cannot make the control socket %s: %s\n", path.c_str(),
                         std::strerror(errno));
            if (listen_ >= 0)
                ::close(listen_);
            listen_ = -1;
            return false;
        }
        // Set only once the socket is listening, as it names the file that close() will unlink.
        path_ = path;
        return true;
    }

    // May be called twice, as main() and the destructor do: the second call finds no peers and
    // listen_ at -1. Descriptor 0 is skipped so that stdin stays open.
    void close()
    {
        for (Peer& p : peers_)
            if (p.in > 0)
                ::close(p.in);
        peers_.clear();
        if (listen_ >= 0) {
            ::close(listen_);
            listen_ = -1;
            unlink(path_.c_str());
        }
    }

    // Adds what to wait for after fds[0] (the signal pipe).
    void addTo(std::vector<pollfd>& fds) const
    {
        // serve() finds entries by position, so this order, the listener first and then the peers
        // in sequence, must match the one it assumes.
        if (listen_ >= 0)
            fds.push_back({listen_, POLLIN, 0});
        for (const Peer& p : peers_)
            fds.push_back({p.in, POLLIN, 0});
    }

    // Takes what the fds from addTo have for us: new connections, lines.
    void serve(const std::vector<pollfd>& fds)
    {
        // Index of the next entry to look at. With a listener the peers start at 2, so peers_[1]
        // is fds[3]; with stdin alone its entry is fds[1].
        size_t k = 1;
        if (listen_ >= 0) {
            if (fds[k].revents & POLLIN) {
                // Takes all waiting connections in one go; the listener is non-blocking, so
                // accept() fails once none is left and ends the loop.
                for (;;) {
                    const int fd = accept(listen_, nullptr, nullptr);
                    if (fd < 0)
                        break;
                    closeOnExecNonBlocking(fd);
                    // Over the limit, a connection is accepted and closed at once. Left in the
                    // queue, it would keep the listener readable and the main loop spinning.
                    if (peers_.size() >= kMaxPeers) {
                        ::close(fd);
                        continue;
                    }
                    peers_.push_back(Peer{fd, fd, {}, false});
                }
            }
            ++k;
        }
        // fds holds the peers as they were when addTo ran, in order.
        std::vector<Peer> kept;
        for (size_t i = 0; i < peers_.size(); ++i) {
            Peer& p = peers_[i];
            const size_t at = k + i;
            // Peers accepted just above have no entry in fds, so the size test leaves them for the
            // next round. Any event counts, not just POLLIN, so that a hang-up or error also leads
            // to a read that notices it.
            const bool ready = at < fds.size() && fds[at].fd == p.in && fds[at].revents;
            if (!ready || take(p))
                kept.push_back(std::move(p));
            else if (p.in > 0)
                ::close(p.in);
        }
        peers_ = std::move(kept);
    }

private:
    static void closeOnExecNonBlocking(int fd)
    {
        fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    }

    // For a connection both descriptors are the same socket; for the stdin peer they are 0 and 1.
    struct Peer {
        int in, out;
        std::string pending;
        bool skipping = false;  // the rest of a line too long to take
    };
    static constexpr size_t kMaxPeers = 16;
    // Counts the bytes before the line end. It also bounds what a peer that sends no line end can
    // make us store.
    static constexpr size_t kMaxLine = 1024;

    // Reads what poll() said is there (one read, so stdin need not be made
    // non-blocking) and answers each whole line; false when the peer has gone.
    bool take(Peer& p)
    {
        char buf[512];
        ssize_t n;
        // A signal such as SIGUSR1 can interrupt the read before it has any data; that is no sign
        // that the peer has gone.
        do {
            n = read(p.in, buf, sizeof buf);
        } while (n < 0 && errno == EINTR);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        if (n <= 0)
            return false;  // end of file or an error: stdin stops here, the rest runs on
        p.pending.append(buf, static_cast<size_t>(n));
        size_t end;
        // One read may hold several lines or part of one: "rain on\nsta" answers the first and
        // keeps "sta" until the rest arrives.
        while ((end = p.pending.find('\n')) != std::string::npos) {
            const std::string line = p.pending.substr(0, end);
            p.pending.erase(0, end + 1);
            if (p.skipping) {
                p.skipping = false;  // its error has been answered
                continue;
            }
            // A line can pass the limit and end within the same read: 1000 bytes pending plus 100
            // more and a line end make 1100, which is refused here without reaching the simulator.
            if (!answer(p, line.size() > kMaxLine ? "error: line too long"
                                                  : qirsim::control(server_, line), line))
                return false;
        }
        if (p.pending.size() > kMaxLine) {
            // Not a command line: nothing is done with it, up to its end.
            p.pending.clear();
            // An overlong line gets one error, however many reads it spans. Sent as 3000 bytes in
            // reads of 512, it fails at 1536; the remaining bytes are dropped as they come, and
            // the loop above clears skipping at the line end.
            if (!p.skipping && !answer(p, "error: line too long", "(too long)"))
                return false;
            p.skipping = true;
        }
        return true;
    }

    // Returns false when the reply could not be sent whole; the caller then drops the peer.
    bool answer(Peer& p, const std::string& reply, const std::string& line)
    {
        if (verbose_)
            std::fprintf(stderr, "qirsim: control: %s: %s\n", line.c_str(), reply.c_str());
        const std::string out = reply + "\n";
        // Goes through stdio like the device path line, so the two cannot get out of order, and is
        // flushed because a piped stdout is buffered.
        if (p.out == 1) {
            std::fputs(out.c_str(), stdout);
            std::fflush(stdout);
            return true;
        }
        size_t done = 0;
        // send() may take only part of the reply, so done tracks how far it got.
        while (done < out.size()) {
            // SIGPIPE is ignored: a peer gone is an EPIPE here.
            const ssize_t n = send(p.out, out.data() + done, out.size() - done, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                pollfd w = {p.out, POLLOUT, 0};
                // Waits up to a second for a full socket to drain. If it doesn't, n is still
                // negative and the peer is given up, so a client that stops reading cannot hold up
                // the loop for good.
                if (poll(&w, 1, 1000) > 0)
                    continue;
            }
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    qirsim::PtyServer& server_;
    bool verbose_;
    int listen_ = -1;
    std::string path_;
    std::vector<Peer> peers_;
};

}  // namespace

int main(int argc, char** argv)
{
    Cli cli;
    if (!parse(argc, argv, cli))
        return 1;
    if (cli.help) {
        std::fputs(usageText().c_str(), stdout);
        return 0;
    }
    if (cli.version) {
        std::printf("qirsim %s (QIRDome plug-in driver version %s)\n", QIRDOME_VERSION,
                    QIRDOME_DRIVER_VERSION);
        return 0;
    }
    // The executable keeps a bounded log; --verbose prints and clears it.
    cli.o.commandLogLimit = 1000;

    // Must exist before the handlers are installed, since they write to it.
    if (pipe(g_signalPipe) != 0) {
        std::perror("qirsim: pipe");
        return 1;
    }
    fcntl(g_signalPipe[1], F_SETFL, fcntl(g_signalPipe[1], F_GETFL) | O_NONBLOCK);
    struct sigaction sa;
    // The zeroed flags leave out SA_RESTART.
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGUSR1, &sa, nullptr);
    // Without this, sending a reply to a control client that has disconnected would end the
    // process; now send() reports EPIPE and only that peer is dropped.
    std::signal(SIGPIPE, SIG_IGN);

    qirsim::PtyServer server(cli.o);
    std::string error;
    if (!server.start(error, cli.link)) {
        std::fprintf(stderr, "qirsim: %s\n", error.c_str());
        return 1;
    }
    Control control(server, cli.verbose);
    // Opened before the device path is printed, so whoever waits for that line can connect to the
    // control socket right away. On failure the server is stopped explicitly, which also removes
    // the link.
    if (!cli.control.empty() && !control.open(cli.control)) {
        server.stop();
        return 1;
    }
    std::printf("%s\n", server.devicePath().c_str());
    // A piped stdout is buffered, and a program waiting for the path would otherwise not see it
    // while the simulator runs.
    std::fflush(stdout);

    for (;;) {
        // Rebuilt each round, because serve() may have added or dropped peers.
        std::vector<pollfd> fds{{g_signalPipe[0], POLLIN, 0}};
        control.addTo(fds);
        // Commands reach the log on the server's thread and do not wake this poll, so verbose mode
        // looks every 100 ms. Otherwise it sleeps until something happens.
        const int r = poll(fds.data(), fds.size(), cli.verbose ? 100 : -1);
        if (cli.verbose) {
            for (const std::string& c : server.controller().commands())
                std::fprintf(stderr, "qirsim: < %s\n", c.c_str());
            server.controller().clearCommands();
        }
        // Covers both a timeout and a poll interrupted by a signal. In the second case the
        // handler's byte is in the pipe, so the next poll returns at once.
        if (r <= 0)
            continue;
        control.serve(fds);
        if (!(fds[0].revents & POLLIN))
            continue;
        char c = 0;
        // Takes one signal per round; further bytes keep the pipe readable and are handled in the
        // next rounds.
        if (read(g_signalPipe[0], &c, 1) != 1)
            continue;
        // Flips whatever the controller holds now, so it also works after a control command has
        // changed the rain sensor.
        if (c == SIGUSR1) {
            const bool rain = !server.controller().options().rain;
            server.controller().setRain(rain);
            std::fprintf(stderr, "qirsim: rain %s\n", rain ? "on" : "off");
            continue;
        }
        // The handler is installed for three signals, so a byte other than SIGUSR1 means SIGINT or
        // SIGTERM.
        break;
    }

    // Control goes first, so its socket file disappears and no further command is taken while the
    // server shuts down.
    control.close();
    server.stop();
    close(g_signalPipe[0]);
    close(g_signalPipe[1]);
    return 0;
}
