// Fault-injection soak: the driver against the simulated controller over a
// real pseudo-terminal and the POSIX serial service, while the line and the
// controller misbehave at random.
//
// Several workers run side by side, each with its own simulator and driver.
// Each runs episodes: one fault class switched on for a few random host
// calls, then off again. Checked on every call: it returns within the time
// the protocol's waits allow, and only with a code the driver can give for
// it. After every episode the same link must answer correctly again (the
// azimuth and elevation it reports agree with the simulator), and a fresh
// link must come up. At the end, with all faults off, a slew must complete.
// No file descriptor may be left behind; the sanitizer build also checks
// memory.
//
//   SOAK_SECONDS  wall-clock budget (default 30)
//   SOAK_OPS      host calls in all (default 4000)
//   SOAK_WORKERS  drivers side by side (default 8)
//   SOAK_SEED     first random seed (default 1)
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fakes.h"
#include "faulty_serial.h"
#include "qirsim.h"
#include "services.h"
#include "x2dome.h"

namespace {

// ---------------------------------------------------------------------------
// How long one host call may take, from the waits the protocol allows.
//
// One exchange: a full 2048-byte reply at 19200 baud (10 bits a byte), the
// three empty polls 25 ms apart that end a read, and one read that runs into
// its 500 ms time-out: 1.07 + 0.08 + 0.5 = 1.64 s. (A controller that
// trickled its reply a byte every 49 ms could stretch one exchange to about
// 100 s, every byte resetting the empty polls; none of the faults here does.)
const double kExchangeS = 2048 * 10.0 / 19200.0 + 3 * 0.025 + 0.5;
// Before its purge, an exchange that follows one which left the controller's
// answer unread (a command sent without a reply, a reply cut short, a failed
// read or write) first collects what is still arriving: one more read of at
// most a whole buffer, ended like any other: 1.64 s. It happens at most once
// per exchange, and in a query only before the first attempt, since an
// attempt that gets no answer leaves nothing behind.
const double kCollectS = kExchangeS;
// One query: the collection, then five attempts, each followed by a 250 ms
// pause when unanswered: 1.64 + 9.46 = 11.1 s.
const double kQueryS = kCollectS + 5 * (kExchangeS + 0.25);
// A command sent without a reply: the collection, then a write and a drain on
// a local line.
const double kCommandS = kCollectS + 0.1;
// Thread scheduling on a busy machine.
const double kSlackS = 0.5;

enum Op {
    GetAzEl, Goto, Sync, Abort, Open, Close, Park, Unpark, FindHome,
    IsGoto, IsOpen, IsClose, IsPark, IsUnpark, IsFindHome, Firmware, Relink, kOps
};
const char* const kOpNames[kOps] = {
    "GetAzEl", "Goto", "Sync", "Abort", "Open", "Close", "Park", "Unpark", "FindHome",
    "IsGotoComplete", "IsOpenComplete", "IsCloseComplete", "IsParkComplete",
    "IsUnparkComplete", "IsFindHomeComplete", "FirmwareVersion", "Relink"};
// Status queries and commands each call sends at most.
const struct {
    int queries, commands, weight;
} kOpCost[kOps] = {
    {2, 0, 6}, {0, 1, 4}, {0, 1, 1}, {0, 1, 1}, {1, 1, 2}, {0, 1, 2}, {0, 2, 2}, {2, 1, 2},
    {0, 1, 2}, {2, 1, 6}, {2, 1, 4}, {1, 1, 4}, {3, 2, 4}, {2, 1, 2}, {2, 1, 4}, {1, 0, 1},
    // terminateLink, then establishLink: the handshake, the panel read, four
    // value reads, the decimal format and the two shutdown options.
    {6, 4, 1},
};

double boundOf(Op op)
{
    return kOpCost[op].queries * kQueryS + (kOpCost[op].commands + 1) * kCommandS + kSlackS;
}

enum Fault {
    Healthy, Silent, NoPrompt, Truncated, Garbage, SlowReplies, ReadFails, WriteFails,
    WaitingFails, PurgeDrainFails, Unplugged, DeviceGone, kFaults
};
const struct {
    const char* name;
    int weight, minOps, maxOps;
} kFault[kFaults] = {
    {"healthy", 4, 10, 30},
    {"controller silent", 1, 1, 2},            // costs 1.5 s per query
    {"replies without the prompt", 2, 3, 10},
    {"truncated replies", 2, 3, 10},
    {"garbage lines", 2, 5, 20},
    {"replies 20-45 ms late", 1, 2, 6},
    {"serial read fails", 2, 5, 20},
    {"serial write fails", 2, 5, 20},
    {"bytes waiting fails", 1, 2, 6},           // looks like silence
    {"purge and drain fail", 2, 5, 20},
    {"device unplugged (every call fails)", 2, 3, 10},
    {"device gone (simulator stopped, back on a new port)", 1, 3, 8},
};

struct Stats {
    uint64_t episodes = 0, ops = 0, sameLinkOk = 0, relinkOk = 0;
    double maxCallS = 0;
    std::map<int, uint64_t> codes;
    InjectedCounts injected;
};

uint64_t envNumber(const char* name, uint64_t fallback)
{
    const char* v = std::getenv(name);
    if (!v || !*v)
        return fallback;
    char* end = nullptr;
    const unsigned long long n = std::strtoull(v, &end, 10);
    return end && !*end ? n : fallback;
}

size_t openDescriptors()
{
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d))
            ++n;
        closedir(d);
    }
    return n;
}

double since(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

class Worker {
public:
    Worker(int index, unsigned seed, std::chrono::steady_clock::time_point deadline,
           std::atomic<int64_t>& opsLeft)
        : m_index(index), m_seed(seed), m_rng(seed), m_deadline(deadline), m_opsLeft(opsLeft)
    {
    }

    std::vector<std::string> violations;
    Stats stats[kFaults];
    double maxOpS[kOps] = {};
    uint64_t ops = 0;

    void run()
    {
        qirsim::Options o;
        o.pace = false;
        o.latencyMs = 1;
        o.timeScale = 20.0;
        o.seed = m_seed;
        o.commandLogLimit = 256;
        m_server.reset(new qirsim::PtyServer(o));
        std::string error;
        if (!m_server->start(error)) {
            fail("the simulator did not start: " + error);
            return;
        }
        m_serial = new FaultySerial(std::unique_ptr<SerXInterface>(new qirhost::PosixSerial), m_seed);
        auto* ini = new FakeIni;
        ini->texts["QIRDome/PortName"] = m_server->devicePath();
        ini->ints["QIRDome/Dropout"] = 0;  // the dome has a dropout, and it is handled
        ini->ints["QIRDome/CloseOnPark"] = coin();
        ini->ints["QIRDome/OpenOnUnpark"] = coin();
        m_dome.reset(new X2Dome("", 0, m_serial, nullptr, new qirhost::RealSleeper, ini,
                                new FakeLogger, new qirhost::PthreadMutex, new FakeTickCount));

        if (m_dome->establishLink() != 0)
            fail("the first link failed");
        while (!done())
            episode();
        finalSlew();
        m_dome.reset();
        m_server->stop();
    }

private:
    bool done() const
    {
        return std::chrono::steady_clock::now() >= m_deadline || m_opsLeft.load() <= 0;
    }
    int coin() { return static_cast<int>(m_rng() & 1u); }
    int between(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(m_rng); }
    double uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(m_rng); }

    void fail(const std::string& what)
    {
        std::ostringstream s;
        s << "worker " << m_index << " (seed " << m_seed << "): " << what;
        violations.push_back(s.str());
    }

    template <size_t N, typename T>
    int pick(const T (&table)[N])
    {
        int total = 0;
        for (const T& t : table)
            total += t.weight;
        int r = between(0, total - 1);
        for (size_t i = 0; i < N; ++i) {
            if (r < table[i].weight)
                return static_cast<int>(i);
            r -= table[i].weight;
        }
        return 0;
    }

    void episode()
    {
        const Fault f = static_cast<Fault>(pick(kFault));
        Stats& st = stats[f];
        ++st.episodes;
        const InjectedCounts before = m_serial->injected();
        apply(f, true);
        const int n = between(kFault[f].minOps, kFault[f].maxOps);
        for (int i = 0; i < n && !done(); ++i)
            hostCall(f);
        apply(f, false);
        const InjectedCounts after = m_serial->injected();
        st.injected.read += after.read - before.read;
        st.injected.write += after.write - before.write;
        st.injected.waiting += after.waiting - before.waiting;
        st.injected.purge += after.purge - before.purge;
        st.injected.drain += after.drain - before.drain;
        st.injected.vanished += after.vanished - before.vanished;

        // The link the host holds answers correctly again, unless the
        // device itself went away.
        const std::string where = std::string("after '") + kFault[f].name + "'";
        if (f != DeviceGone && m_dome->isLinked()) {
            if (agrees(where + ", on the same link"))
                ++st.sameLinkOk;
        }
        // And a fresh link comes up and answers correctly.
        m_dome->terminateLink();
        const int r = m_dome->establishLink();
        if (r != 0)
            fail(where + " the next link failed with " + std::to_string(r));
        else if (agrees(where + ", on a new link"))
            ++st.relinkOk;
    }

    void apply(Fault f, bool on)
    {
        qirsim::Controller& sim = m_server->controller();
        qirsim::Options faults = sim.options();
        faults.silent = faults.noPrompt = faults.garbage = faults.truncate = false;
        SerialFaults serial;
        switch (f) {
        case Silent: faults.silent = on; break;
        case NoPrompt: faults.noPrompt = on; break;
        case Truncated: faults.truncate = on; break;
        case Garbage: faults.garbage = on; break;
        case SlowReplies: sim.setTiming(on ? between(20, 45) : 1, false); break;
        case ReadFails: serial.read = uniform(0.05, 0.5); break;
        case WriteFails: serial.write = uniform(0.05, 0.5); break;
        case WaitingFails: serial.waiting = uniform(0.05, 0.3); break;
        case PurgeDrainFails: serial.purge = serial.drain = uniform(0.1, 0.6); break;
        case Unplugged: serial.vanished = true; break;
        case DeviceGone:
            if (on) {
                m_server->stop();
            } else {
                std::string error;
                if (!m_server->start(error))
                    fail("the simulator did not come back: " + error);
                // The host is told the device's new name.
                m_dome->terminateLink();
                m_dome->setPortName(m_server->devicePath().c_str());
            }
            break;
        default: break;
        }
        sim.setFaults(faults);
        m_serial->setFaults(on ? serial : SerialFaults());
    }

    // The azimuth and elevation the driver reports are the simulator's,
    // whenever the dome held still around the call. The commands the driver
    // sent last (a sync, a homing) may still be on their way to the
    // simulator, so they are given a moment to arrive first.
    bool agrees(const std::string& where)
    {
        qirsim::Controller& sim = m_server->controller();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        for (int attempt = 0; attempt < 50; ++attempt) {
            const double az0 = sim.azimuth();
            const bool still0 = !sim.rotating();
            const std::string panels0 = sim.mainPanel() + sim.dropoutPanel();
            double az = -1, el = -1;
            const int r = m_dome->dapiGetAzEl(&az, &el);
            const bool still = still0 && !sim.rotating() && sim.azimuth() == az0 &&
                               panels0 == sim.mainPanel() + sim.dropoutPanel();
            if (r != 0) {
                fail(where + ": GetAzEl gave " + std::to_string(r));
                return false;
            }
            if (!still) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            const double wantEl = sim.mainPanel() == "OPEN" && sim.dropoutPanel() == "OPEN" ? 90.0 : 0.0;
            if (std::fabs(az - std::fabs(std::fmod(az0, 360.0))) > 0.011 || el != wantEl) {
                std::ostringstream s;
                s << where << " (the last call was " << kOpNames[m_lastOp] << "): the driver reports az "
                  << az << " el " << el << ", the controller az " << az0 << " panels " << panels0;
                fail(s.str());
                return false;
            }
            return true;
        }
        fail(where + ": the dome never held still");
        return false;
    }

    void hostCall(Fault f)
    {
        const Op op = static_cast<Op>(pick(kOpCost));
        m_lastOp = op;
        const bool linked = m_dome->isLinked();
        bool flag = false;
        double az = 0, el = 0;
        FakeString text;
        const auto t0 = std::chrono::steady_clock::now();
        int r = 0;
        switch (op) {
        case GetAzEl: r = m_dome->dapiGetAzEl(&az, &el); break;
        case Goto: r = m_dome->dapiGotoAzEl(uniform(0.0, 360.0), 0.0); break;
        case Sync: r = m_dome->dapiSync(uniform(0.0, 360.0), 0.0); break;
        case Abort: r = m_dome->dapiAbort(); break;
        case Open: r = m_dome->dapiOpen(); break;
        case Close: r = m_dome->dapiClose(); break;
        case Park: r = m_dome->dapiPark(); break;
        case Unpark: r = m_dome->dapiUnpark(); break;
        case FindHome: r = m_dome->dapiFindHome(); break;
        case IsGoto: r = m_dome->dapiIsGotoComplete(&flag); break;
        case IsOpen: r = m_dome->dapiIsOpenComplete(&flag); break;
        case IsClose: r = m_dome->dapiIsCloseComplete(&flag); break;
        case IsPark: r = m_dome->dapiIsParkComplete(&flag); break;
        case IsUnpark: r = m_dome->dapiIsUnparkComplete(&flag); break;
        case IsFindHome: r = m_dome->dapiIsFindHomeComplete(&flag); break;
        case Firmware: m_dome->deviceInfoFirmwareVersion(text); break;
        case Relink:
            r = m_dome->terminateLink();
            if (r != 0)
                break;
            r = m_dome->establishLink();
            break;
        default: break;
        }
        const double dt = since(t0);
        ++ops;
        --m_opsLeft;
        Stats& st = stats[f];
        ++st.ops;
        ++st.codes[r];
        st.maxCallS = std::max(st.maxCallS, dt);
        maxOpS[op] = std::max(maxOpS[op], dt);

        std::ostringstream s;
        s << kOpNames[op] << " during '" << kFault[f].name << "' ";
        if (dt > boundOf(op)) {
            s << "took " << dt << " s, above its bound of " << boundOf(op) << " s";
            fail(s.str());
        }
        if (!codeAllowed(op, linked, r, text.text)) {
            s << "returned " << r << (linked ? " while linked" : " while not linked")
              << (op == Firmware ? " and the text '" + text.text + "'" : std::string());
            fail(s.str());
        }
    }

    // The codes each call can give.
    static bool codeAllowed(Op op, bool linked, int r, const std::string& text)
    {
        switch (op) {
        case Relink:
            // The handshake failed, or the serial service's own open failure.
            return r == 0 || r == QIR_COMMAND_FAILED ||
                   (r > qirhost::kSerialErrorBase && r < qirhost::kSerialErrorBase + 4096);
        case Firmware:
            // Cached at the link; a truncated help text can cut the line short.
            return linked ? text.empty() || text.compare(0, 8, "Revision") == 0 : text == "N/A";
        default:
            break;
        }
        if (!linked)
            return r == QIR_NOT_LINKED;
        if (op == GetAzEl || op == Abort)
            return r == 0;  // their controller calls cannot fail once linked
        return r == 0 || r == QIR_COMMAND_FAILED;
    }

    // Faults off, a fresh link, and a slew that lands.
    void finalSlew()
    {
        m_dome->terminateLink();
        if (m_dome->establishLink() != 0) {
            fail("with the faults off the final link failed");
            return;
        }
        const double target = uniform(10.0, 350.0);
        if (m_dome->dapiGotoAzEl(target, 0.0) != 0) {
            fail("the final slew did not start");
            return;
        }
        const auto t0 = std::chrono::steady_clock::now();
        bool complete = false;
        while (!complete && since(t0) < 20.0) {
            const int r = m_dome->dapiIsGotoComplete(&complete);
            if (r != 0) {
                fail("the final slew failed with " + std::to_string(r));
                return;
            }
            if (!complete)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        double az = -1, el = -1;
        m_dome->dapiGetAzEl(&az, &el);
        if (!complete || std::fabs(az - target) > 2.5) {
            std::ostringstream s;
            s << "the final slew to " << target << " ended at " << az
              << (complete ? "" : " without completing");
            fail(s.str());
        }
        m_dome->terminateLink();
    }

    int m_index;
    unsigned m_seed;
    std::mt19937 m_rng;
    std::chrono::steady_clock::time_point m_deadline;
    std::atomic<int64_t>& m_opsLeft;
    std::unique_ptr<qirsim::PtyServer> m_server;
    std::unique_ptr<X2Dome> m_dome;
    FaultySerial* m_serial = nullptr;  // owned by m_dome
    Op m_lastOp = GetAzEl;
};

std::string codesText(const std::map<int, uint64_t>& codes)
{
    std::ostringstream s;
    const char* sep = "";
    for (const auto& c : codes) {
        s << sep << c.first << "x" << c.second;
        sep = " ";
    }
    return s.str();
}

}  // namespace

TEST(Soak, RandomFaultsNeverBreakTheDriver)
{
    const double seconds = static_cast<double>(envNumber("SOAK_SECONDS", 30));
    const int64_t totalOps = static_cast<int64_t>(envNumber("SOAK_OPS", 4000));
    const int workers = static_cast<int>(std::max<uint64_t>(1, envNumber("SOAK_WORKERS", 8)));
    const unsigned seed = static_cast<unsigned>(envNumber("SOAK_SEED", 1));

    const size_t fdsBefore = openDescriptors();
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
    std::atomic<int64_t> opsLeft(totalOps);
    std::vector<std::unique_ptr<Worker>> pool;
    for (int i = 0; i < workers; ++i)
        pool.emplace_back(new Worker(i, seed + static_cast<unsigned>(i), deadline, opsLeft));
    std::vector<std::thread> threads;
    for (auto& w : pool)
        threads.emplace_back([&w] { w->run(); });
    for (auto& t : threads)
        t.join();

    Stats total[kFaults];
    double maxOp[kOps] = {};
    uint64_t ops = 0;
    for (auto& w : pool) {
        for (const std::string& v : w->violations)
            ADD_FAILURE() << v;
        ops += w->ops;
        for (int f = 0; f < kFaults; ++f) {
            const Stats& s = w->stats[f];
            Stats& t = total[f];
            t.episodes += s.episodes;
            t.ops += s.ops;
            t.sameLinkOk += s.sameLinkOk;
            t.relinkOk += s.relinkOk;
            t.maxCallS = std::max(t.maxCallS, s.maxCallS);
            for (const auto& c : s.codes)
                t.codes[c.first] += c.second;
            t.injected.read += s.injected.read;
            t.injected.write += s.injected.write;
            t.injected.waiting += s.injected.waiting;
            t.injected.purge += s.injected.purge;
            t.injected.drain += s.injected.drain;
            t.injected.vanished += s.injected.vanished;
        }
        for (int o = 0; o < kOps; ++o)
            maxOp[o] = std::max(maxOp[o], w->maxOpS[o]);
    }

    std::printf("soak: %llu host calls by %d drivers in %.1f s (seed %u)\n",
                static_cast<unsigned long long>(ops), workers, since(start), seed);
    std::printf("%-52s %5s %6s %9s %8s %8s  %s\n", "fault", "epis.", "calls", "injected",
                "max s", "link ok", "result codes (code x count)");
    for (int f = 0; f < kFaults; ++f) {
        const Stats& t = total[f];
        std::printf("%-52s %5llu %6llu %9llu %8.3f %3llu/%-4llu  %s\n", kFault[f].name,
                    static_cast<unsigned long long>(t.episodes), static_cast<unsigned long long>(t.ops),
                    static_cast<unsigned long long>(t.injected.total()), t.maxCallS,
                    static_cast<unsigned long long>(t.relinkOk),
                    static_cast<unsigned long long>(t.episodes), codesText(t.codes).c_str());
    }
    std::printf("slowest call of each kind (bound):");
    for (int o = 0; o < kOps; ++o)
        std::printf("%s %s %.3f (%.1f)", o ? "," : "", kOpNames[o], maxOp[o], boundOf(static_cast<Op>(o)));
    std::printf("\n");

    EXPECT_GT(ops, 0u);
    EXPECT_EQ(fdsBefore, openDescriptors()) << "file descriptors were left open";
}
