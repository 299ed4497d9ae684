// Wall-time figures over a real pseudo-terminal: the simulator answers after
// a fixed latency and paces its replies at 19200 baud 8N1, the plug-in talks
// to it through the POSIX serial service and really sleeps its 25 ms polls.
// Each figure is set against its wire-time bound: the bytes both ways at ten
// bits a byte, plus the simulator's latency for every reply that is read and
// for every acknowledgement the driver waits for (a command followed by
// another within the figure).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "alloc_count.h"
#include "figures.h"
#include "hosted_plugin.h"
#include "inifile.h"
#include "log.h"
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

// The POSIX serial service, metering what crosses the line: the bytes both
// ways, the queries, whose replies each come after the latency, and the
// commands whose acknowledgement the next exchange waits for. It adds
// counters only, no allocation.
class MeteredSerial : public qirhost::PosixSerial {
public:
    std::uint64_t bytesOut = 0, bytesIn = 0, queries = 0, acknowledged = 0;

    int writeFile(const void* data, const uint64_t& count, uint64_t& written) override
    {
        const char* cmd = static_cast<const char*>(data);
        const bool query = (count == 3 && (cmd[0] == '?' || cmd[0] == '+')) ||
                           (count == 6 && std::memcmp(cmd, "HELP", 4) == 0);
        if (query)
            ++queries;
        if (m_lastWasCommand)
            ++acknowledged;
        m_lastWasCommand = !query;
        const int rc = PosixSerial::writeFile(data, count, written);
        bytesOut += written;
        return rc;
    }
    int readFile(void* dest, const uint64_t& count, uint64_t& read,
                 const uint64_t& timeoutMs) override
    {
        const int rc = PosixSerial::readFile(dest, count, read, timeoutMs);
        bytesIn += read;
        return rc;
    }
    void reset()
    {
        bytesOut = bytesIn = queries = acknowledged = 0;
        m_lastWasCommand = false;
    }
    // Wire time of what was metered, plus the latency of every reply and of
    // every acknowledgement waited for (none when the controller sends none).
    double bound(double latency, double ackLatency) const
    {
        return wireSeconds(bytesOut + bytesIn) + static_cast<double>(queries) * latency +
               static_cast<double>(acknowledged) * ackLatency;
    }

private:
    bool m_lastWasCommand = false;
};

double ackLatencyOf(const qirsim::Options& options)
{
    return options.acknowledge ? options.ackLatencyMs / 1000.0 : 0.0;
}

// A driver object wired to the host services domehost uses, with the
// simulator's pty as its port.
std::unique_ptr<X2Dome> makeDriver(qirhost::IniFile& ini, MeteredSerial*& serial)
{
    serial = new MeteredSerial;
    return std::unique_ptr<X2Dome>(new X2Dome(
        "", 0, serial, new qirhost::Facade(qirhost::DialogFactory()),
        new qirhost::RealSleeper, new qirhost::IniStore(ini), new qirhost::Logger,
        new qirhost::PthreadMutex, new qirhost::TickCount));
}

template <class Samples>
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

    // Two controllers: one that acknowledges every command (as the real one
    // does), one that stays silent after the commands without a reply.
    qirsim::Options options;
    options.latencyMs = settings.latencyMs;
    options.pace = true;
    options.commandLogLimit = 16;
    options.acknowledge = true;
    qirsim::Options silentOptions = options;
    silentOptions.acknowledge = false;
    qirsim::PtyServer server(options);
    qirsim::PtyServer silentServer(silentOptions);
    std::string error;
    if (!server.start(error) || !silentServer.start(error)) {
        report.checks.push_back({"simulator on a pseudo-terminal: " + error, false, true});
        return;
    }
    const std::string port = server.devicePath();
    double ackLatency = ackLatencyOf(options);

    // Times one operation, counting this thread's allocations and metering
    // the line; the row's bound is the largest of the samples' bounds.
    struct Samples {
        std::vector<double> seconds;
        std::uint64_t allocations = 0;
        double bound = 0;
        int failures = 0;
    };
    auto measure = [&](Samples& s, MeteredSerial& line, auto&& operation) {
        line.reset();
        const std::uint64_t before = threadAllocations();
        const Clock::time_point start = Clock::now();
        const bool ok = operation();
        const double took = secondsSince(start);
        s.allocations += threadAllocations() - before;
        s.seconds.push_back(took);
        s.bound = std::max(s.bound, line.bound(latency, ackLatency));
        if (!ok)
            ++s.failures;
    };
    auto failures = [&](const std::string& what, const Samples& s) {
        if (s.failures)
            report.checks.push_back(
                {what + ": " + std::to_string(s.failures) + " of " +
                     std::to_string(s.seconds.size()) + " failed",
                 false, true});
    };

    // 1. The three queries, each a bare domeCommand exchange, and the short
    //    status query with its cutting into fields.
    MeteredSerial serial;
    qirhost::RealSleeper sleeper;
    CQIRDome dome;
    dome.setSerxPointer(&serial);
    dome.setSleeper(&sleeper);
    const int connected = dome.Connect(port.c_str());
    if (connected != 0) {
        report.checks.push_back(
            {"connect to the simulator on " + port + ": result " + std::to_string(connected),
             false, true});
        return;
    }

    struct Query {
        const char* command;
        const char* name;
        const char* label;
    };
    const Query queries[] = {
        {"?\r\n", "?", "exchange \"?\\r\\n\" (short status)"},
        {"+\r\n", "+", "exchange \"+\\r\\n\" (extended status)"},
        {"HELP\r\n", "HELP", "exchange \"HELP\\r\\n\" (help text)"},
    };
    std::uint64_t exchangeAllocations = 0;
    std::size_t exchangeCount = 0;
    double extendedMedian = 0;  // the "+" exchange alone
    std::string replyNote;
    char reply[SERIAL_BUFFER_SIZE];
    for (const Query& q : queries) {
        dome.domeCommand(q.command, reply, sizeof reply);  // warm-up, not counted
        Samples s;
        for (int i = 0; i < exchanges; ++i) {
            measure(s, serial, [&] {
                const int rc = dome.domeCommand(q.command, reply, sizeof reply);
                const std::size_t len = std::strlen(reply);
                return rc == 0 && len >= 2 && reply[len - 2] == '>';
            });
        }
        replyNote += std::string(replyNote.empty() ? "" : ", ") + "\"" + q.name + "\" " +
                     std::to_string(serial.bytesIn) + " B";
        exchangeAllocations += s.allocations;
        exchangeCount += s.seconds.size();
        failures(q.label, s);
        Row row = rowOf(q.label, s, s.bound);
        report.checks.push_back({std::string(q.label) + ": median " + ms(row.median) +
                                     " within the wire bound + one 25 ms poll (" +
                                     ms(row.bound + 0.025) + ")",
                                 row.median <= row.bound + 0.025, !settings.quick});
        if (q.command[0] == '+')
            extendedMedian = row.median;
        report.rows.push_back(row);
    }
    {
        // The same exchange with the serial trace on, its lines formatted as
        // for stderr and written to /dev/null.
        double offMedian = 0;
        for (const Row& row : report.rows)
            if (row.measurement.compare(0, 16, "exchange \"?\\r\\n\"") == 0)
                offMedian = row.median;
        FILE* sinkFile = std::fopen("/dev/null", "w");
        qirhost::setLogSink([sinkFile](qirhost::LogLevel level, const std::string& text) {
            const std::string line = qirhost::stderrLine("bench", level, text, false,
                                                         std::chrono::system_clock::now());
            if (sinkFile)
                std::fprintf(sinkFile, "%s\n", line.c_str());
        });
        qirhost::setSerialTrace(true);
        Samples s;
        for (int i = 0; i < exchanges; ++i)
            measure(s, serial, [&] { return dome.domeCommand("?\r\n", reply, sizeof reply) == 0; });
        qirhost::setSerialTrace(false);
        qirhost::setLogSink(nullptr);
        if (sinkFile)
            std::fclose(sinkFile);
        const char* label = "exchange \"?\\r\\n\" with the serial trace on";
        failures(label, s);
        Row row = rowOf(label, s, s.bound);
        report.checks.push_back({std::string(label) + ": median " + ms(row.median) +
                                     " within 2 % of the trace off (" + ms(offMedian) + ")",
                                 row.median <= offMedian * 1.02, !settings.quick});
        report.rows.push_back(row);
    }
    {
        Samples s;
        dome.getShortStatus();  // warm-up, not counted
        for (int i = 0; i < exchanges; ++i)
            measure(s, serial, [&] { return dome.getShortStatus() == 0; });
        failures("getShortStatus", s);
        report.rows.push_back(rowOf("status poll getShortStatus (\"?\" + fields)", s, s.bound));
    }
    dome.Disconnect();

    // A setter and the extended status exchange after it: the exchange first
    // waits for the setter's acknowledgement, or for the silence that stands
    // for none. Its allocations count with the exchanges'.
    double pairMedian[2] = {0, 0};  // acknowledged, silent
    for (int acked = 1; acked >= 0; --acked) {
        qirsim::PtyServer& sim = acked ? server : silentServer;
        ackLatency = ackLatencyOf(acked ? options : silentOptions);
        CQIRDome setter;
        setter.setSerxPointer(&serial);
        setter.setSleeper(&sleeper);
        if (setter.Connect(sim.devicePath().c_str()) != 0) {
            report.checks.push_back({"connect for the setter figure failed", false, true});
            return;
        }
        Samples s;
        for (int i = 0; i < exchanges; ++i) {
            measure(s, serial, [&] {
                return setter.setAutoShutdown(true) == 0 &&
                       setter.domeCommand("+\r\n", reply, sizeof reply) == 0 &&
                       std::strstr(reply, "Coast") != nullptr;
            });
        }
        setter.Disconnect();
        exchangeAllocations += s.allocations;
        exchangeCount += 2 * s.seconds.size();
        const char* label = acked ? "setter then query (\"ON\" + \"+\")"
                                  : "setter then query, no acknowledgements";
        failures(label, s);
        Row row = rowOf(label, s, s.bound);
        pairMedian[acked ? 0 : 1] = row.median;
        report.rows.push_back(row);
    }
    report.checks.insert(report.checks.begin(),
                         {"domeCommand heap allocations: " + std::to_string(exchangeAllocations) +
                              " in " + std::to_string(exchangeCount) + " exchanges",
                          exchangeAllocations == 0, true});
    const double silentPrice = pairMedian[1] - extendedMedian;
    report.notes.push_back("waiting for the acknowledgement before a query costs " +
                           ms(pairMedian[0] - extendedMedian) + "; without acknowledgements " +
                           ms(silentPrice) + " (one silence window: 50 ms)");
    report.checks.push_back({"a controller that acknowledges nothing costs one silence window: " +
                                 ms(silentPrice) + " within 50 ms + 10 ms",
                             silentPrice <= 0.060, !settings.quick});

    qirhost::IniFile ini, silentIni;
    if (!ini.parse("[QIRDome]\nPortName=" + port + "\n", error) ||
        !silentIni.parse("[QIRDome]\nPortName=" + silentServer.devicePath() + "\n", error)) {
        report.checks.push_back({"settings for the driver: " + error, false, true});
        return;
    }

    // 2. establishLink on a fresh driver object each time, so that every
    //    link makes the whole handshake (a second link on the same object
    //    answers the firmware revision from its cache).
    for (int acked = 1; acked >= 0; --acked) {
        ackLatency = ackLatencyOf(acked ? options : silentOptions);
        Samples s;
        for (int i = 0; i < links; ++i) {
            MeteredSerial* line = nullptr;
            std::unique_ptr<X2Dome> driver = makeDriver(acked ? ini : silentIni, line);
            measure(s, *line, [&] { return driver->establishLink() == 0; });
            driver->terminateLink();
        }
        const char* label = acked ? "establishLink (handshake + status)"
                                  : "establishLink, no acknowledgements";
        failures(label, s);
        report.rows.push_back(rowOf(label, s, s.bound));
    }
    ackLatency = ackLatencyOf(options);

    // 2b. What a host's connect adds to the handshake: the firmware, the
    //     dialog's fields and the controller's status, all taken from what
    //     the link read. Every host (domehost, the INDI driver, the Alpaca
    //     server) links through this one function.
    {
        Samples s;
        for (int i = 0; i < links; ++i) {
            MeteredSerial* line = nullptr;
            std::unique_ptr<X2Dome> driver = makeDriver(ini, line);
            measure(s, *line, [&] {
                const qirhost::LinkRun r =
                    qirhost::linkDriver(*driver, *driver, *driver, "", {});
                return r.rc == 0 && r.azRc == 0 && !r.values.empty();
            });
            driver->terminateLink();
        }
        const char* label = "a host's connect (link, fields and status)";
        failures(label, s);
        Row row = rowOf(label, s, s.bound);
        const double handshake = report.rows[report.rows.size() - 2].bound;
        report.checks.push_back({std::string(label) + ": median " + ms(row.median) +
                                     " within 1.15 x the handshake's wire bound (" +
                                     ms(1.15 * handshake) + ")",
                                 row.median <= 1.15 * handshake, !settings.quick});
        report.rows.push_back(row);
    }

    // 3. A completion poll of a slew that has arrived: the dome stands at
    //    the target, so each poll reads two short statuses and completes.
    {
        MeteredSerial* line = nullptr;
        std::unique_ptr<X2Dome> driver = makeDriver(ini, line);
        if (driver->establishLink() != 0) {
            report.checks.push_back({"establishLink for the poll figure failed", false, true});
            return;
        }
        driver->dapiGotoAzEl(server.controller().azimuth(), 0.0);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        bool complete = false;
        driver->dapiIsGotoComplete(&complete);  // warm-up, not counted
        Samples s;
        for (int i = 0; i < exchanges; ++i) {
            measure(s, *line, [&] {
                complete = false;
                return driver->dapiIsGotoComplete(&complete) == 0 && complete;
            });
        }
        driver->terminateLink();
        failures("dapiIsGotoComplete", s);
        report.rows.push_back(rowOf("poll dapiIsGotoComplete (2 x \"?\")", s, s.bound));
    }

    report.notes.push_back("pty rows: simulator latency " + std::to_string(settings.latencyMs) +
                           " ms, acknowledgements after " + std::to_string(options.ackLatencyMs) +
                           " ms, replies paced at 19200 baud 8N1; replies: " + replyNote);
}

}  // namespace bench
