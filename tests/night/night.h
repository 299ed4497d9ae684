// A randomized night through one host: a seeded schedule of client commands
// (gotos, aborts, open, close, park, settings, disconnects, a SIGTERM of the
// host and its restart) and of what the controller and its line do by
// themselves (rain, the hand paddle, the close button, garbled replies,
// silence, the adapter pulled out and plugged in again), against the
// simulator `qirsim` run as a program and driven through its control
// socket. After every step both sides are watched together: what the
// client reads must equal what the controller reports (the simulator's
// `status`) within a bounded window, every way of letting go must leave
// the dome stopped (a close on its way finished), and the settings file
// the host was given must hold what the controller was told.
//
// The host is behind `Host` (tests/night/test_night_alpaca.cpp,
// test_night_indi.cpp); this file holds the simulator, the schedule and the
// checks, which are the same for every host.
//
// Environment: SEED (the schedule; default fixed so CI repeats itself),
// NIGHT_STEPS or NIGHT_MINUTES (a longer night), NIGHT_WINDOW_S (the
// settle window, default 3.5 s).
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"

namespace night {

using Clock = std::chrono::steady_clock;

inline double now()
{
    static const Clock::time_point start = Clock::now();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

inline void nap(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

inline std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
inline std::string fmt(const char* f, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, f);
    std::vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

struct Config {
    uint64_t seed = 11;
    int steps = 0;           // 0: the host's default
    double minutes = 0;      // > 0: run steps until this long has passed
    double window = 3.5;     // a disagreement may last this long
    double lag = 1.5;        // a client's azimuth may be this old (three polls)

    static Config fromEnvironment(int defaultSteps)
    {
        Config c;
        c.steps = defaultSteps;
        if (const char* s = std::getenv("SEED"); s && *s)
            c.seed = std::strtoull(s, nullptr, 0);
        if (const char* s = std::getenv("NIGHT_STEPS"); s && *s)
            c.steps = std::max(1, std::atoi(s));
        if (const char* s = std::getenv("NIGHT_MINUTES"); s && *s)
            c.minutes = std::max(0.0, std::atof(s));
        if (const char* s = std::getenv("NIGHT_WINDOW_S"); s && *s)
            c.window = std::max(1.0, std::atof(s));
        return c;
    }
};

// splitmix64: the same numbers from the same seed on every machine.
class Rng {
public:
    explicit Rng(uint64_t seed) : m_s(seed) {}
    uint64_t next()
    {
        uint64_t z = (m_s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    double unit() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }
    double uniform(double a, double b) { return a + (b - a) * unit(); }
    int below(int n) { return static_cast<int>(next() % static_cast<uint64_t>(n)); }
    bool chance(double p) { return unit() < p; }

private:
    uint64_t m_s;
};

inline double apart(double a, double b)
{
    const double d = std::fabs(std::fmod(a - b, 360.0));
    return std::min(d, 360.0 - d);
}

// The value of key in [section] of an INI file ("" when absent).
inline std::string storedValue(const std::string& path, const std::string& section,
                               const std::string& key)
{
    std::stringstream s(childprocess::readFile(path));
    std::string line, current;
    while (std::getline(s, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
            line.pop_back();
        if (!line.empty() && line[0] == '[') {
            current = line.substr(1, line.find(']') - 1);
        } else if (current == section && line.rfind(key + "=", 0) == 0) {
            return line.substr(key.size() + 1);
        }
    }
    return std::string();
}

// The controller's true state, as the simulator's `status` tells it.
struct SimStatus {
    bool ok = false;
    double t = 0;
    double az = 0;
    bool rotating = false;
    std::string paddle, main, dropout, device, raw;
    bool rain = false, plugged = true;

    bool panelMoving() const
    {
        return main == "OPENING" || main == "CLOSING" || dropout == "OPENING" ||
               dropout == "CLOSING";
    }
    bool opening() const { return main == "OPENING" || dropout == "OPENING"; }
    bool closing() const { return main == "CLOSING" || dropout == "CLOSING"; }
};

// The shutter as a host must show it from the two panels: "open", "closed",
// "opening", "closing" or "unknown" (a panel halted midway, the two
// disagreeing). Without the dropout only the main shutter counts.
inline std::string shutterOf(const SimStatus& s, bool dropoutHandled)
{
    const std::string drop = dropoutHandled ? s.dropout : s.main;
    if (s.main == "CLOSING" || drop == "CLOSING")
        return "closing";
    if (s.main == "OPENING" || drop == "OPENING")
        return "opening";
    if (s.main == "OPEN" && drop == "OPEN")
        return "open";
    if (s.main == "SHUT" && drop == "SHUT")
        return "closed";
    return "unknown";
}

// qirsim as a program: a pseudo-terminal behind a stable link, its control
// socket, and every command it received (its --verbose log) read back.
class Simulator {
public:
    struct Options {
        double speed = 15;         // deg/s
        double shutterS = 4, dropoutS = 3;
        double home = 180, coast = 2;
        bool rainSnow = true;
    };

    ~Simulator() { stop(); }

    bool start(const std::string& dir, const Options& o, std::string& error)
    {
        m_dir = dir;
        m_opt = o;
        m_rainSnow = o.rainSnow;
        m_link = dir + "/dome-serial";
        m_control = dir + "/qirsim.ctl";
        m_log = dir + "/qirsim.err";
        std::vector<std::string> args = {
            QIRSIM_PATH, "--link", m_link, "--control", m_control, "--verbose",
            "--speed", fmt("%g", o.speed), "--shutter-s", fmt("%g", o.shutterS),
            "--dropout-s", fmt("%g", o.dropoutS), "--home", fmt("%g", o.home),
            "--coast", fmt("%g", o.coast), "--rain-snow", o.rainSnow ? "1" : "0"};
        std::vector<std::string> env = {"HOME=" + dir, "PATH=/usr/bin:/bin"};
        for (const std::string& e : childprocess::sanitizerEnvironment(dir + "/qirsim-sanitizer"))
            env.push_back(e);
        m_pid = spawnSplit(args, env, dir + "/qirsim.out", m_log);
        if (m_pid <= 0) {
            error = "qirsim did not start";
            return false;
        }
        const double t0 = now();
        while (m_fd < 0) {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) != 0) {
                m_pid = -1;
                error = "qirsim exited: " + childprocess::readFile(m_log);
                return false;
            }
            if (now() - t0 > 20) {
                error = "qirsim's control socket did not come up";
                return false;
            }
            m_fd = connectUnix(m_control);
            if (m_fd < 0)
                nap(20);
        }
        return true;
    }

    void stop()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            int status = 0;
            childprocess::waitExit(m_pid, 10.0, status);
        }
        m_pid = -1;
    }

    const std::string& link() const { return m_link; }
    const Options& options() const { return m_opt; }
    bool alive() const
    {
        int status = 0;
        return m_pid > 0 && ::waitpid(m_pid, &status, WNOHANG) == 0;
    }

    // One control line; its answer ("" when none came within 5 s).
    std::string control(const std::string& line)
    {
        if (m_fd < 0)
            return std::string();
        const std::string out = line + "\n";
        if (::send(m_fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size()))
            return std::string();
        const double t0 = now();
        size_t end;
        while ((end = m_pending.find('\n')) == std::string::npos) {
            pollfd p = {m_fd, POLLIN, 0};
            if (now() - t0 > 5.0 || ::poll(&p, 1, 200) < 0)
                return std::string();
            if (!(p.revents & POLLIN))
                continue;
            char buf[512];
            const ssize_t n = ::read(m_fd, buf, sizeof buf);
            if (n <= 0)
                return std::string();
            m_pending.append(buf, static_cast<size_t>(n));
        }
        const std::string answer = m_pending.substr(0, end);
        m_pending.erase(0, end + 1);
        return answer;
    }

    SimStatus status()
    {
        SimStatus s;
        s.raw = control("status");
        s.t = now();
        readWire();
        if (s.raw.rfind("ok ", 0) != 0)
            return s;
        std::stringstream words(s.raw.substr(3));
        std::string w;
        std::map<std::string, std::string> kv;
        while (words >> w) {
            const size_t eq = w.find('=');
            if (eq != std::string::npos)
                kv[w.substr(0, eq)] = w.substr(eq + 1);
        }
        s.ok = kv.count("az") && kv.count("rotating") && kv.count("main");
        if (!s.ok)
            return s;
        s.az = std::atof(kv["az"].c_str());
        s.rotating = kv["rotating"] == "1";
        s.paddle = kv["paddle"];
        s.main = kv["main"];
        s.dropout = kv["dropout"];
        s.rain = kv["rain"] == "on";
        s.plugged = kv["plugged"] == "yes";
        s.device = kv["device"];
        return s;
    }

    // Every command the controller took up so far, in order.
    const std::vector<std::string>& wire()
    {
        readWire();
        return m_wire;
    }
    // The controller's rain-snow shutdown (its power-on value, then the last
    // ON/RN or OF/RF it took).
    bool rainSnow()
    {
        readWire();
        return m_rainSnow;
    }
    std::string wireTail(size_t n)
    {
        readWire();
        std::string out;
        for (size_t i = m_wire.size() > n ? m_wire.size() - n : 0; i < m_wire.size(); ++i)
            out += "[" + m_wire[i] + "]";
        return out;
    }
    std::vector<std::string> sanitizerReports() const
    {
        return childprocess::sanitizerReports(m_dir, "qirsim-sanitizer");
    }

private:
    static int connectUnix(const std::string& path)
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
            return fd;
        if (fd >= 0)
            ::close(fd);
        return -1;
    }

    // As childprocess::spawn, with its errors (the command log) apart.
    static pid_t spawnSplit(std::vector<std::string> args, std::vector<std::string> env,
                            const std::string& out, const std::string& err)
    {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        std::vector<char*> argv, envp;
        for (std::string& a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        for (std::string& e : env)
            envp.push_back(&e[0]);
        envp.push_back(nullptr);
        pid_t pid = -1;
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        return pid;
    }

    void readWire()
    {
        const std::string text = childprocess::readFile(m_log);
        if (text.size() <= m_logAt)
            return;
        size_t at = m_logAt, end;
        while ((end = text.find('\n', at)) != std::string::npos) {
            const std::string line = text.substr(at, end - at);
            at = end + 1;
            const std::string prefix = "qirsim: < ";
            if (line.rfind(prefix, 0) != 0)
                continue;
            std::string cmd = line.substr(prefix.size());
            m_wire.push_back(cmd);
            const std::string verb = cmd.substr(cmd.rfind(' ') == std::string::npos ? 0 : cmd.rfind(' ') + 1);
            if (verb == "ON" || verb == "RN")
                m_rainSnow = true;
            else if (verb == "OF" || verb == "RF")
                m_rainSnow = false;
        }
        m_logAt = at;
    }

    std::string m_dir, m_link, m_control, m_log, m_pending;
    Options m_opt;
    pid_t m_pid = -1;
    int m_fd = -1;
    size_t m_logAt = 0;
    std::vector<std::string> m_wire;
    bool m_rainSnow = true;
};

// What a client of the host reads, in the host-neutral words the checks use.
struct Reading {
    double t = 0;             // when the answer came
    bool connected = false;
    double az = NAN;
    bool moving = false;      // Alpaca: slewing; INDI: DOME_MOTION Busy
    std::string shutter;      // as shutterOf() words
    int park = -1;            // 1 parked, 0 not, -1 not told
    int home = -1;            // 1 at home, 0 not, -1 not told
    std::string litShutter;   // INDI: the lit element of DOME_SHUTTER
    std::string text;         // everything read, for a failure message
};

// One host under test, as its clients drive it. Each method returns what
// the client got back, for the step log.
class Host {
public:
    virtual ~Host() = default;
    virtual std::string name() const = 0;
    virtual bool start(std::string& error) = 0;       // the process(es), not linked
    virtual bool running() = 0;                        // still up
    // SIGTERM of the host; true when it exited as it should (why otherwise).
    virtual bool terminate(std::string& why) = 0;
    virtual bool connect(std::string& error) = 0;      // links, returns once linked
    virtual std::string disconnect() = 0;              // returns once let go
    virtual Reading read() = 0;
    virtual std::string gotoAz(double az) = 0;
    virtual std::string abort() = 0;
    virtual std::string open() = 0;
    virtual std::string close() = 0;
    virtual std::string park() = 0;
    virtual bool canUnpark() const { return false; }
    virtual std::string unpark() { return std::string(); }
    // The rain shutdown options; returns once the host finished the change.
    virtual std::string setRainShutdown(bool on) = 0;
    // A read right after abort(): "" when it agrees with a stopped dome
    // (only hosts that promise so check it).
    virtual std::string afterAbort() { return std::string(); }
    virtual std::string logTail(size_t lines) = 0;
    virtual std::vector<std::string> sanitizerReports() = 0;
};

// The night itself.
class Night {
public:
    Night(Host& host, Simulator& sim, const Config& config, const std::string& settingsPath,
          bool dropoutHandled)
        : m_host(host), m_sim(sim), m_cfg(config), m_rng(config.seed),
          m_settings(settingsPath), m_dropout(dropoutHandled)
    {
    }

    // Runs the whole night; "" when every check held, else what failed.
    std::string run()
    {
        std::printf("[night] %s: SEED=%llu steps=%d minutes=%g (replay with SEED=%llu)\n",
                    m_host.name().c_str(), static_cast<unsigned long long>(m_cfg.seed),
                    m_cfg.steps, m_cfg.minutes, static_cast<unsigned long long>(m_cfg.seed));
        std::fflush(stdout);
        const double t0 = now();
        note("connect");
        if (!connectHost())
            return m_failure;
        if (!observe(1.0))
            return m_failure;
        for (m_step = 1;; ++m_step) {
            if (m_cfg.minutes > 0 ? now() - t0 > m_cfg.minutes * 60 : m_step > m_cfg.steps)
                break;
            if (!step())
                return m_failure;
        }
        // The night ends with everything come to rest and still agreeing.
        note("final rest");
        if (!waitRest(60) || !observe(1.0))
            return m_failure;
        std::printf("[night] %s: %d steps in %.0f s, all checks held\n",
                    m_host.name().c_str(), m_step - 1, now() - t0);
        std::fflush(stdout);
        return std::string();
    }

private:
    struct Field {
        explicit Field(const char* n) : name(n) {}
        const char* name;
        double lastAgree = 0;
        std::string why;
    };

    // The log of steps, the last of them printed with a failure.
    void note(const std::string& what)
    {
        const std::string line = fmt("#%d t=%.1f %s", m_step, now(), what.c_str());
        m_steps.push_back(line);
        if (m_steps.size() > 10)
            m_steps.pop_front();
        if (std::getenv("NIGHT_VERBOSE"))
            std::printf("[night] %s\n", line.c_str()), std::fflush(stdout);
    }
    void noteResult(const std::string& result)
    {
        if (!result.empty() && !m_steps.empty())
            m_steps.back() += " -> " + result;
    }

    bool fail(const std::string& what)
    {
        std::ostringstream m;
        m << m_host.name() << " night, SEED=" << m_cfg.seed << ", step " << m_step << ": " << what
          << "\n  client reads: " << m_lastReading.text
          << "\n  controller:   " << m_lastSim.raw
          << "\n  last commands on the wire: " << m_sim.wireTail(16)
          << "\n  settings file " << m_settings << ": RainShutdown="
          << storedValue(m_settings, "QIRDome", "RainShutdown")
          << " AutoShutdown=" << storedValue(m_settings, "QIRDome", "AutoShutdown")
          << "; the controller's rain-snow shutdown " << (m_sim.rainSnow() ? 1 : 0)
          << "\n  last steps:\n";
        for (const std::string& s : m_steps)
            m << "    " << s << "\n";
        m << "  the host's log:\n" << m_host.logTail(25)
          << "\n  replay with SEED=" << m_cfg.seed
          << (m_cfg.minutes > 0 ? " NIGHT_MINUTES=" + fmt("%g", m_cfg.minutes)
                                : " NIGHT_STEPS=" + std::to_string(m_cfg.steps));
        m_failure = m.str();
        std::printf("[night] FAILED: replay with SEED=%llu\n",
                    static_cast<unsigned long long>(m_cfg.seed));
        std::fflush(stdout);
        return false;
    }


    // --- the checks -------------------------------------------------------

    // Whether the client's azimuth is one the controller had within the last
    // `lag` seconds (between two samples counts: the dome turned through it).
    bool azimuthSeen(const Reading& r) const
    {
        const double from = r.t - m_cfg.lag;
        const double tol = 0.6;
        for (size_t i = 0; i < m_history.size(); ++i) {
            const SimStatus& a = m_history[i];
            const bool inWindow = a.t >= from ||
                                  (i + 1 < m_history.size() && m_history[i + 1].t >= from);
            if (!inWindow || a.t > r.t + 0.2)
                continue;
            if (apart(a.az, r.az) <= tol)
                return true;
            if (i + 1 < m_history.size()) {
                const SimStatus& b = m_history[i + 1];
                if (apart(a.az, r.az) + apart(r.az, b.az) <= apart(a.az, b.az) + tol)
                    return true;
            }
        }
        return false;
    }

    // One look at both sides; false once a disagreement has lasted longer
    // than the window.
    bool sample()
    {
        const SimStatus s = m_sim.status();
        if (!s.ok)
            return fail("the simulator did not answer its status: \"" + s.raw + "\"");
        m_lastSim = s;
        m_history.push_back(s);
        while (m_history.size() > 2 && m_history[1].t < s.t - m_cfg.lag - 1.0)
            m_history.pop_front();
        if (!m_host.running())
            return fail("the host is no longer running");
        const Reading r = m_host.read();
        m_lastReading = r;
        const double t = now();
        if (!r.connected || m_suspended) {
            for (Field& f : m_fields)
                f.lastAgree = t;
            return true;
        }
        const std::string shutter = shutterOf(s, m_dropout);
        const bool moving = s.rotating || (m_host.name() == "alpaca" && s.panelMoving());
        auto check = [&](Field& f, bool agree, const std::string& why) {
            if (agree) {
                f.lastAgree = t;
                return true;
            }
            f.why = why;
            return t - f.lastAgree <= m_cfg.window;
        };
        bool ok = true;
        // The azimuth.
        ok = check(m_fields[0], std::isfinite(r.az) && azimuthSeen(r),
                   fmt("the client reads azimuth %.2f, the controller was at %.2f", r.az, s.az)) &&
             ok;
        // Turning (and, for Alpaca, a panel moving) shows as moving.
        ok = check(m_fields[1], r.moving == moving,
                   fmt("the client reads %s, the controller %s", r.moving ? "moving" : "still",
                       moving ? "moves" : "stands still")) && ok;
        // The shutter.
        ok = check(m_fields[2], r.shutter == shutter,
                   "the client reads the shutter " + r.shutter + ", the controller's panels say " +
                       shutter) && ok;
        // Parked only where the park put it, standing still.
        const double fromHome = apart(s.az, m_sim.options().home);
        ok = check(m_fields[3],
                   r.park != 1 || (!s.rotating && fromHome <= m_sim.options().coast + 1.5),
                   fmt("the client reads parked, the controller is %s at %.2f",
                       s.rotating ? "turning" : "still", s.az)) && ok;
        // At home: the controller's home sensor while the dome stands still
        // (its window is 1 degree either side).
        const bool edge = std::fabs(fromHome - 1.0) < 0.05;
        ok = check(m_fields[4],
                   r.home < 0 || s.rotating || edge || (r.home == 1) == (fromHome <= 1.0),
                   fmt("the client reads athome %d, the controller is at %.2f", r.home, s.az)) &&
             ok;
        // The settings file holds what the controller was told.
        if (m_linkedOnce && !m_settingsChanging) {
            const std::string stored = storedValue(m_settings, "QIRDome", "RainShutdown");
            const bool controller = m_sim.rainSnow();
            ok = check(m_fields[5], stored == (controller ? "1" : "0"),
                       "the settings file holds RainShutdown=" + stored +
                           ", the controller's rain-snow shutdown is " +
                           (controller ? "1" : "0")) && ok;
        }
        if (!ok) {
            std::string why;
            for (const Field& f : m_fields)
                if (t - f.lastAgree > m_cfg.window)
                    why += fmt("%s for %.1f s: %s; ", f.name, t - f.lastAgree, f.why.c_str());
            return fail("client and controller disagree: " + why);
        }
        return true;
    }

    bool allAgreeNow() const
    {
        const double t = now();
        for (const Field& f : m_fields)
            if (f.lastAgree < t - 0.15)
                return false;
        return true;
    }

    // Watches both sides for this long.
    bool observe(double seconds)
    {
        const double end = now() + seconds;
        do {
            if (!sample())
                return false;
            nap(40);
        } while (now() < end);
        return true;
    }

    // Watches until both sides agree on everything (bounded by the window).
    bool settle()
    {
        const double end = now() + m_cfg.window + 1.0;
        while (true) {
            if (!sample())
                return false;
            if (allAgreeNow() || !m_lastReading.connected)
                return true;
            if (now() > end)
                return fail("no agreement within the window");
            nap(40);
        }
    }

    // Watches until the controller stands still with nothing moving and the
    // client agrees, bounded.
    bool waitRest(double seconds)
    {
        const double end = now() + seconds;
        while (true) {
            if (!sample())
                return false;
            if (!m_lastSim.rotating && !m_lastSim.panelMoving() && !m_lastReading.moving &&
                allAgreeNow())
                return true;
            if (now() > end)
                return fail(fmt("the dome did not come to rest within %.0f s", seconds));
            nap(60);
        }
    }

    // After the host let go of the dome (a disconnect, an exit, a lost link
    // whose line still carries commands): within a bound the dome stands
    // still, no panel opens, and a close that was on its way has finished.
    bool checkLetGo(const std::string& how, bool closeOnItsWay)
    {
        const auto& o = m_sim.options();
        const double bound = o.shutterS + o.dropoutS + 10.0;
        const double end = now() + bound;
        SimStatus s;
        while (true) {
            s = m_sim.status();
            m_lastSim = s;
            const bool closed = s.main == "SHUT" && (!m_dropout || s.dropout == "SHUT");
            if (s.ok && !s.rotating && !s.opening() && !s.closing() &&
                (!closeOnItsWay || closed))
                return true;
            if (now() > end)
                return fail(fmt("after %s the dome is not at rest with %s within %.0f s",
                                how.c_str(),
                                closeOnItsWay ? "the close on its way finished" : "nothing moving",
                                bound));
            nap(100);
        }
    }

    // A close is on its way: the controller closes, or the client's last
    // reading says so.
    bool closeUnderWay()
    {
        const SimStatus s = m_sim.status();
        return s.closing() || m_lastReading.shutter == "closing";
    }

    bool connectHost()
    {
        std::string error;
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (m_host.connect(error)) {
                m_linkedOnce = true;
                m_connected = true;
                return true;
            }
            note("connect failed: " + error + "; again");
            nap(500);
        }
        return fail("the host did not link to the controller: " + error);
    }

    // After a fault on the line is gone: the host either carries on or has
    // lost the link (then it must have let go, and it is linked again).
    bool recover(bool lineCarried, bool closeWasOnItsWay)
    {
        const double end = now() + 15.0;
        Reading r;
        while (true) {
            if (!sample())
                return false;
            r = m_lastReading;
            if (!r.connected)
                break;
            // Still linked: the host carries on and agrees.
            if (allAgreeNow() && now() > end - 12.0)
                return true;
            if (now() > end)
                return fail("after the fault the client neither agrees nor reads the link lost");
            nap(60);
        }
        note("the host lost the link");
        if (lineCarried && !checkLetGo("the lost link", false))
            return false;
        (void)closeWasOnItsWay;   // a dead link cannot be asked to finish a close
        note("connect again");
        if (!connectHost())
            return false;
        return settle();
    }

    // --- the schedule -------------------------------------------------------

    bool step()
    {
        enum Kind {
            Goto, Abort, Open, Close, Park, Unpark, RainOn, RainOff, Paddle, Button, Garbage,
            SilentShort, SilentLong, Unplug, Restart, Reconnect, Settings, Wait, Rest, kKinds
        };
        // Weights: client commands most often, faults now and then.
        static const int weights[kKinds] = {22, 7, 9, 8, 5, 4, 3, 3, 5, 3, 3,
                                            2,  1, 2, 2, 2, 3, 6, 3};
        // Every kind once first, in a seeded order, so that even a short
        // night goes through each of them; then by weight.
        if (!m_dealt) {
            m_dealt = true;
            for (int k = 0; k < kKinds; ++k)
                m_deck.push_back(k);
            for (int i = kKinds - 1; i > 0; --i)
                std::swap(m_deck[i], m_deck[m_rng.below(i + 1)]);
        }
        int kind = 0;
        if (!m_deck.empty()) {
            kind = m_deck.back();
            m_deck.pop_back();
        } else {
            int total = 0;
            for (int w : weights)
                total += w;
            int pick = m_rng.below(total);
            while (pick >= weights[kind])
                pick -= weights[kind++];
        }

        std::string result;
        switch (kind) {
        case Goto: {
            const double az = std::round(m_rng.uniform(0, 359.9) * 10) / 10;
            note(fmt("goto %.1f", az));
            result = m_host.gotoAz(az);
            break;
        }
        case Abort:
            // Mostly of a slew under way: one is started first when the dome
            // stands still.
            if (!m_lastSim.rotating && m_rng.chance(0.7)) {
                const double az = std::round(m_rng.uniform(0, 359.9) * 10) / 10;
                note(fmt("goto %.1f", az));
                noteResult(m_host.gotoAz(az));
                if (!observe(m_rng.uniform(0.8, 2.5)))
                    return false;
            }
            note("abort");
            result = m_host.abort();
            noteResult(result);
            {
                const std::string after = m_host.afterAbort();
                if (!after.empty())
                    return fail("right after the abort returned: " + after);
            }
            result.clear();
            break;
        case Open:
            note("open");
            result = m_host.open();
            break;
        case Close:
            note("close");
            result = m_host.close();
            break;
        case Park:
            note("park");
            result = m_host.park();
            break;
        case Unpark:
            if (!m_host.canUnpark())
                return step();
            note("unpark");
            result = m_host.unpark();
            break;
        case RainOn:
        case RainOff:
            note(kind == RainOn ? "rain on" : "rain off");
            result = m_sim.control(kind == RainOn ? "rain on" : "rain off");
            break;
        case Paddle: {
            const char* way = m_rng.chance(0.5) ? "cw" : "ccw";
            const double deg = std::round(m_rng.uniform(5, 80));
            note(fmt("hand paddle %s %.0f", way, deg));
            result = m_sim.control(fmt("paddle %s %.0f", way, deg));
            break;
        }
        case Button:
            note("the controller's close button");
            result = m_sim.control("close");
            break;
        case Garbage:
        case SilentShort:
        case SilentLong: {
            const char* fault = kind == Garbage ? "garbage" : "silent";
            const double seconds = kind == SilentLong ? m_rng.uniform(8, 11)
                                                      : m_rng.uniform(0.8, 3.0);
            note(fmt("%s for %.1f s", fault, seconds));
            const bool closing = closeUnderWay();
            m_sim.control(std::string(fault) + " on");
            m_suspended = true;
            const bool ok = observe(seconds);
            m_sim.control(std::string(fault) + " off");
            m_suspended = false;
            return ok && recover(true, closing);
        }
        case Unplug: {
            const double seconds = m_rng.uniform(1, 4);
            note(fmt("unplug for %.1f s", seconds));
            const double t0 = now();
            m_sim.control("unplug");
            m_suspended = true;
            if (!observe(seconds))
                return false;
            result = m_sim.control("replug");
            noteResult(result);
            // The host still holds the hung-up line: it must count the link
            // lost (within 10 s of its last answer) and be linked again.
            while (m_lastReading.connected) {
                if (now() - t0 > 15)
                    return fail("the host did not count the unplugged line as lost within 15 s");
                if (!sample())
                    return false;
                nap(60);
            }
            m_suspended = false;
            note("the host lost the link; connect again");
            return connectHost() && settle();
        }
        case Restart: {
            note("SIGTERM of the host, then a new one");
            const bool closing = closeUnderWay();
            std::string why;
            if (!m_host.terminate(why))
                return fail("SIGTERM: " + why);
            m_connected = false;
            if (!checkLetGo("SIGTERM", closing))
                return false;
            std::string error;
            if (!m_host.start(error))
                return fail("the host did not start again: " + error);
            if (!connectHost())
                return false;
            return settle() && observe(m_rng.uniform(0.3, 1.5));
        }
        case Reconnect: {
            note("disconnect, then connect");
            const bool closing = closeUnderWay();
            result = m_host.disconnect();
            noteResult(result);
            if (!checkLetGo("the disconnect", closing))
                return false;
            if (!connectHost())
                return false;
            return settle() && observe(m_rng.uniform(0.3, 1.5));
        }
        case Settings: {
            const bool on = m_rng.chance(0.5);
            note(fmt("rain shutdown %s", on ? "on" : "off"));
            m_settingsChanging = true;
            result = m_host.setRainShutdown(on);
            m_settingsChanging = false;
            noteResult(result);
            // Both the file and the controller hold the new value.
            const double end = now() + m_cfg.window;
            while (m_sim.rainSnow() != on ||
                   storedValue(m_settings, "QIRDome", "RainShutdown") != (on ? "1" : "0")) {
                if (now() > end)
                    return fail(fmt("after the settings change to %d: the file holds %s, the "
                                    "controller %d",
                                    on ? 1 : 0,
                                    storedValue(m_settings, "QIRDome", "RainShutdown").c_str(),
                                    m_sim.rainSnow() ? 1 : 0));
                nap(50);
            }
            return observe(m_rng.uniform(0.3, 1.0));
        }
        case Wait:
            note("wait");
            return observe(m_rng.uniform(1.5, 4.0));
        case Rest:
            note("wait for rest");
            return waitRest(60);
        }
        noteResult(result);
        return observe(m_rng.uniform(0.4, 2.5));
    }

    Host& m_host;
    Simulator& m_sim;
    Config m_cfg;
    Rng m_rng;
    std::string m_settings;
    bool m_dropout;
    int m_step = 0;
    bool m_suspended = false;
    bool m_linkedOnce = false;
    bool m_connected = false;
    bool m_settingsChanging = false;
    bool m_dealt = false;
    std::vector<int> m_deck;
    std::deque<SimStatus> m_history;
    Field m_fields[6] = {Field("azimuth"), Field("moving"), Field("shutter"),
                         Field("park"),    Field("home"),   Field("settings")};
    std::deque<std::string> m_steps;
    Reading m_lastReading;
    SimStatus m_lastSim;
    std::string m_failure;
};

}  // namespace night
