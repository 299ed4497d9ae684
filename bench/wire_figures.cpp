// Wall-time figures over a real pseudo-terminal: the simulator answers after
// a fixed latency and paces its replies at 19200 baud 8N1, the plug-in talks
// to it through the POSIX serial service and really sleeps its 25 ms polls.
// Each figure is set against its wire-time bound: the bytes both ways at ten
// bits a byte, plus the simulator's latency for every reply that is read.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "alloc_count.h"
#include "figures.h"
#include "inifile.h"
#include "qirdome.h"
#include "qirsim.h"
#include "services.h"
#include "x2dome.h"

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string count(int n)
{
    return std::to_string(n);
}

std::string ms(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f ms", seconds * 1000.0);
    return text;
}

// Bytes of each query's reply as the plug-in received them.
using ReplySizes = std::map<std::string, std::uint64_t>;

// Wire-time bound of the commands the simulator received: every command
// line with its CR LF, and for each query its reply and the latency.
double boundOf(const std::vector<std::string>& commands, const ReplySizes& replies,
               double latency)
{
    double bound = 0;
    for (const std::string& line : commands) {
        bound += wireSeconds(line.size() + 2);
        const auto reply = replies.find(line);
        if (reply != replies.end())
            bound += wireSeconds(reply->second) + latency;
    }
    return bound;
}

// A driver object wired to the host services domehost uses, with the
// simulator's pty as its port.
std::unique_ptr<X2Dome> makeDriver(domehost::IniFile& ini)
{
    return std::unique_ptr<X2Dome>(new X2Dome(
        "", 0, new domehost::PosixSerial, new domehost::Facade(domehost::DialogFactory()),
        new domehost::RealSleeper, new domehost::IniStore(ini), new domehost::Logger,
        new domehost::PthreadMutex, new domehost::TickCount));
}

struct Samples {
    std::vector<double> seconds;
    std::uint64_t allocations = 0;
    int failures = 0;
};

Row rowOf(const std::string& name, Samples& s, double bound)
{
    Row row;
    row.measurement = name;
    row.n = count(static_cast<int>(s.seconds.size()));
    percentiles(s.seconds, row.median, row.p95);
    row.bound = bound;
    row.allocations = s.seconds.empty()
                          ? -1
                          : static_cast<double>(s.allocations) / static_cast<double>(s.seconds.size());
    return row;
}

}  // namespace

void runWireFigures(const Settings& settings, Report& report)
{
    const int exchanges = settings.quick ? 3 : 50;
    const int links = settings.quick ? 1 : 10;
    const double latency = settings.latencyMs / 1000.0;

    qirsim::Options options;
    options.latencyMs = settings.latencyMs;
    options.pace = true;
    options.commandLogLimit = 256;
    qirsim::PtyServer server(options);
    std::string error;
    if (!server.start(error)) {
        report.checks.push_back({"simulator on a pseudo-terminal: " + error, false, true});
        return;
    }
    const std::string port = server.devicePath();
    qirsim::Controller& sim = server.controller();

    // 1. The three queries, each a bare domeCommand exchange.
    domehost::PosixSerial serial;
    domehost::RealSleeper sleeper;
    CQIRDome dome;
    dome.setSerxPointer(&serial);
    dome.setSleeper(&sleeper);
    const int connected = dome.Connect(port.c_str());
    if (connected != 0) {
        report.checks.push_back({"connect to the simulator on " + port + ": result " +
                                     std::to_string(connected),
                                 false, true});
        return;
    }

    struct Query {
        const char* command;
        const char* line;    // as the simulator logs it
        const char* label;
    };
    const Query queries[] = {
        {"?\r\n", "?", "exchange \"?\\r\\n\" (short status)"},
        {"+\r\n", "+", "exchange \"+\\r\\n\" (extended status)"},
        {"HELP\r\n", "HELP", "exchange \"HELP\\r\\n\" (help text)"},
    };
    ReplySizes replySizes;
    std::uint64_t exchangeAllocations = 0;
    int exchangeCount = 0;
    bool exchangesOk = true;
    char reply[SERIAL_BUFFER_SIZE];
    for (const Query& q : queries) {
        dome.domeCommand(q.command, reply, sizeof reply);  // warm-up, not counted
        Samples s;
        std::uint64_t replyBytes = 0;
        for (int i = 0; i < exchanges; ++i) {
            const std::uint64_t before = threadAllocations();
            const Clock::time_point start = Clock::now();
            const int rc = dome.domeCommand(q.command, reply, sizeof reply);
            const double took = secondsSince(start);
            s.allocations += threadAllocations() - before;
            const std::size_t len = std::strlen(reply);
            if (rc != 0 || len < 2 || reply[len - 2] != '>')
                ++s.failures;
            s.seconds.push_back(took);
            if (len > replyBytes)
                replyBytes = len;
        }
        replySizes[q.line] = replyBytes;
        exchangeAllocations += s.allocations;
        exchangeCount += exchanges;
        const double bound = wireSeconds(std::strlen(q.command) + replyBytes) + latency;
        Row row = rowOf(q.label, s, bound);
        report.checks.push_back(
            {std::string(q.label) + ": median " + ms(row.median) +
                 " within the wire bound + one 25 ms poll (" + ms(bound + 0.025) + ")",
             row.median <= bound + 0.025, !settings.quick});
        if (s.failures) {
            exchangesOk = false;
            report.checks.push_back({std::string(q.label) + ": " + std::to_string(s.failures) +
                                         " exchanges without a complete reply",
                                     false, true});
        }
        report.rows.push_back(row);
    }
    report.checks.insert(report.checks.begin(),
                         {"domeCommand heap allocations: " + std::to_string(exchangeAllocations) +
                              " in " + std::to_string(exchangeCount) + " exchanges",
                          exchangeAllocations == 0 && exchangesOk, true});

    // 2. A status poll: the short status query with its cutting into fields.
    {
        Samples s;
        dome.getShortStatus();  // warm-up, not counted
        for (int i = 0; i < exchanges; ++i) {
            const std::uint64_t before = threadAllocations();
            const Clock::time_point start = Clock::now();
            const int rc = dome.getShortStatus();
            const double took = secondsSince(start);
            s.allocations += threadAllocations() - before;
            s.seconds.push_back(took);
            if (rc != 0)
                ++s.failures;
        }
        if (s.failures)
            report.checks.push_back({"getShortStatus failed " + std::to_string(s.failures) + " times",
                                     false, true});
        report.rows.push_back(rowOf("status poll getShortStatus (\"?\" + fields)", s,
                                    wireSeconds(3 + replySizes["?"]) + latency));
    }
    dome.Disconnect();

    domehost::IniFile ini;
    if (!ini.parse("[QIRDome]\nPortName=" + port + "\n", error)) {
        report.checks.push_back({"settings for the driver: " + error, false, true});
        return;
    }

    // 3. establishLink on a fresh driver object each time, so every link
    //    makes the whole handshake (a second link would answer the firmware
    //    revision from its cache).
    {
        Samples s;
        double bound = 0;
        for (int i = 0; i < links; ++i) {
            std::unique_ptr<X2Dome> driver = makeDriver(ini);
            sim.clearCommands();
            const std::uint64_t before = threadAllocations();
            const Clock::time_point start = Clock::now();
            const int rc = driver->establishLink();
            const double took = secondsSince(start);
            s.allocations += threadAllocations() - before;
            s.seconds.push_back(took);
            if (rc != 0)
                ++s.failures;
            // The commands sent without a reply may still be on their way to
            // the simulator; give it a moment before reading its log.
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            bound = std::max(bound, boundOf(sim.commands(), replySizes, latency));
            driver->terminateLink();
        }
        if (s.failures)
            report.checks.push_back({"establishLink failed " + std::to_string(s.failures) + " times",
                                     false, true});
        report.rows.push_back(rowOf("establishLink (handshake + status)", s, bound));
    }

    // 4. One completion poll of a slew that has arrived: the dome stands at
    //    the target, so every poll reads two short statuses and completes.
    {
        std::unique_ptr<X2Dome> driver = makeDriver(ini);
        Samples s;
        double bound = 0;
        if (driver->establishLink() != 0) {
            report.checks.push_back({"establishLink for the poll figure failed", false, true});
            return;
        }
        driver->dapiGotoAzEl(sim.azimuth(), 0.0);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        bool complete = false;
        driver->dapiIsGotoComplete(&complete);  // warm-up, not counted
        for (int i = 0; i < exchanges; ++i) {
            sim.clearCommands();
            complete = false;
            const std::uint64_t before = threadAllocations();
            const Clock::time_point start = Clock::now();
            const int rc = driver->dapiIsGotoComplete(&complete);
            const double took = secondsSince(start);
            s.allocations += threadAllocations() - before;
            s.seconds.push_back(took);
            if (rc != 0 || !complete)
                ++s.failures;
            bound = std::max(bound, boundOf(sim.commands(), replySizes, latency));
        }
        driver->terminateLink();
        if (s.failures)
            report.checks.push_back({"dapiIsGotoComplete did not complete " +
                                         std::to_string(s.failures) + " times",
                                     false, true});
        report.rows.push_back(rowOf("poll dapiIsGotoComplete (2 x \"?\")", s, bound));
    }

    report.notes.push_back("pty rows: simulator latency " + std::to_string(settings.latencyMs) +
                           " ms, replies paced at 19200 baud 8N1; \"?\" " +
                           std::to_string(replySizes["?"]) + " B, \"+\" " +
                           std::to_string(replySizes["+"]) + " B, \"HELP\" " +
                           std::to_string(replySizes["HELP"]) + " B of reply");
}

}  // namespace bench
