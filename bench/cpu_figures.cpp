// CPU figures without I/O, through Google Benchmark: what a completion poll
// costs the host's thread when replies are there at once, and how cutting a
// reply into fields and looking a field up grow with the reply's size.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "alloc_count.h"
#include "figures.h"
#include "inifile.h"
#include "inprocess_serial.h"
#include "qirdome.h"
#include "qirsim.h"
#include "services.h"
#include "x2dome.h"

namespace bench {

namespace {

// Replies in the controller's syntax for a dome standing at its home
// position, handed out the moment they are asked for.
const char kShortStatus[] =
    "Posn 180.00\rHome 180.00\rRR 00\rD1 SHUT\rD2 SHUT\rRAIN OFF\r>\r";
const char kExtendedStatus[] =
    "Azimuth: 180.00\rCoast: 2.0\rHome Azimuth: 180.00\rEncoder Counts per 360: 5000\r"
    "Encoder Position: 2500\rWatchdog Reset Time: 60\rRain-Snow enabled: 1\r"
    "Rain sensors: 1\rDecimals: 2\r>\r";
// Lines end in \n here, while both status texts end theirs in \r.
const char kHelp[] = "QIR Mirovanth dome controller\nRevision 1.42 QIR Mirovanth\n>\n";

// A serial service whose queries are answered from fixed texts, with no
// copying, locking or allocation of its own: what is timed is the driver.
class CannedSerial : public SerXInterface {
public:
    int open(const char*, const uint64_t&, const Parity&, const char*) override { return 0; }
    int close() override { return 0; }
    int purgeTxRx() override
    {
        // Drops what is unread of the current reply, so bytesWaitingRx reports zero until the next
        // recognised command.
        m_left = 0;
        return 0;
    }
    int writeFile(const void* data, const uint64_t& count, uint64_t& written) override
    {
        written = count;
        const char* cmd = static_cast<const char*>(data);
        const char* reply = nullptr;
        // Commands are told apart by length and leading characters: three bytes starting with ? or
        // +, or six starting with HELP. The length is tested first, so memcmp never reads past a
        // short command. Anything else leaves no reply waiting.
        if (count == 3 && cmd[0] == '?')
            reply = kShortStatus;
        else if (count == 3 && cmd[0] == '+')
            reply = kExtendedStatus;
        else if (count == 6 && std::memcmp(cmd, "HELP", 4) == 0)
            reply = kHelp;
        m_reply = reply;
        // Each write replaces the previous reply, including any part of it not yet read.
        m_left = reply ? std::strlen(reply) : 0;
        return 0;
    }
    int flushTx() override { return 0; }
    int bytesWaitingRx(int& n) override
    {
        n = static_cast<int>(m_left);
        return 0;
    }
    int readFile(void* dest, const uint64_t& n, uint64_t& read, const uint64_t&) override
    {
        // A short read succeeds at once with what is left and the timeout is ignored, so no
        // waiting enters the timings.
        read = n < m_left ? n : m_left;
        // The read position is the reply's length less what is left: with 10 bytes in all and 4
        // unread, copying starts at offset 6.
        std::memcpy(dest, m_reply + (std::strlen(m_reply) - m_left), read);
        m_left -= read;
        return 0;
    }

private:
    const char* m_reply = nullptr;
    std::size_t m_left = 0;
};

// Makes the driver's pauses return immediately, so that the figures hold its work and not its
// delays.
class NoSleep : public SleeperInterface {
public:
    int sleep(const int&) override { return 0; }
};

// Serial services the driver does not own, handed to it through a thin
// forwarding object (the driver deletes what it is given).
class ForwardSerial : public SerXInterface {
public:
    // Only a reference is kept, so the target must outlive the driver that owns this object.
    explicit ForwardSerial(SerXInterface& to) : m_to(to) {}
    int open(const char* p, const uint64_t& b, const Parity& par, const char* o) override
    {
        return m_to.open(p, b, par, o);
    }
    int close() override { return m_to.close(); }
    int purgeTxRx() override { return m_to.purgeTxRx(); }
    int writeFile(const void* d, const uint64_t& c, uint64_t& w) override
    {
        return m_to.writeFile(d, c, w);
    }
    int flushTx() override { return m_to.flushTx(); }
    int bytesWaitingRx(int& n) override { return m_to.bytesWaitingRx(n); }
    int readFile(void* d, const uint64_t& c, uint64_t& r, const uint64_t& t) override
    {
        return m_to.readFile(d, c, r, t);
    }

private:
    SerXInterface& m_to;
};

// One store serves every driver made in the process. The benchmark library calls a benchmark
// function several times, and the flag keeps the text from being parsed again on each call.
qirhost::IniFile& settingsStore()
{
    static qirhost::IniFile ini;
    static bool loaded = false;
    if (!loaded) {
        std::string error;
        ini.parse("[QIRDome]\nPortName=in-process\n", error);
        loaded = true;
    }
    return ini;
}

// A linked driver over the given serial service, with a slew to 180 under way.
std::unique_ptr<X2Dome> linkedDriver(SerXInterface* serial, benchmark::State& state)
{
    std::unique_ptr<X2Dome> driver(new X2Dome(
        "", 0, serial, new qirhost::Facade(qirhost::DialogFactory()), new NoSleep,
        new qirhost::IniStore(settingsStore()), new qirhost::Logger, new qirhost::PthreadMutex,
        new qirhost::TickCount));
    // The slew is requested only once the link is up. Its target of 180 is the azimuth in the
    // canned replies, so polls can find it complete. On failure the run is marked as skipped and
    // null is returned, which callers must test before polling.
    if (driver->establishLink() != 0 || driver->dapiGotoAzEl(180.0, 0.0) != 0) {
        state.SkipWithError("the driver did not link");
        return nullptr;
    }
    return driver;
}

void pollLoop(X2Dome& driver, benchmark::State& state)
{
    bool complete = false;
    int failures = 0;
    // Read after linking, so the allocations of setting up the driver stay out of the count.
    const std::uint64_t before = threadAllocations();
    for (auto _ : state) {
        // Failures are only tallied inside the timed loop and reported once after it. A poll that
        // succeeds but finds the slew unfinished counts as one too, as it would have timed a
        // different case.
        if (driver.dapiIsGotoComplete(&complete) != 0 || !complete)
            ++failures;
        benchmark::DoNotOptimize(complete);
    }
    // The mean per poll: 600 allocations over 200 iterations give 3.
    state.counters["allocs"] = static_cast<double>(threadAllocations() - before) /
                               static_cast<double>(state.iterations());
    if (failures)
        state.SkipWithError("a poll did not complete");
}

void pollCanned(benchmark::State& state)
{
    // Declared before the driver so that it is destroyed after it; the driver's forwarding object
    // refers to it to the end.
    CannedSerial serial;
    std::unique_ptr<X2Dome> driver = linkedDriver(new ForwardSerial(serial), state);
    if (driver)
        pollLoop(*driver, state);
}

void pollInProcess(benchmark::State& state)
{
    qirsim::Options options;
    options.commandLogLimit = 16;
    // The controller, the serial service on it and the driver are built in order of dependence,
    // and destroyed in reverse.
    qirsim::Controller controller(options);
    qirsim::InProcessSerial serial(controller);
    std::unique_ptr<X2Dome> driver = linkedDriver(new ForwardSerial(serial), state);
    if (driver)
        pollLoop(*driver, state);
}

// A reply of exactly size bytes: "name: value" lines of 24 bytes like those
// of the extended status (too long for a string's inline storage, so each
// field costs an allocation), a filler line for what is left, and the prompt.
std::string replyOfSize(std::size_t size)
{
    std::string text;
    char line[32];
    // A line is added only while its 24 bytes and the 2 of the prompt still fit. For size 100 that
    // gives four lines, 96 bytes, and leaves 2 for the filler. Size must be at least 2, or the
    // subtraction below wraps around.
    for (int i = 0; text.size() + 24 + 2 <= size; ++i) {
        // The modulo holds the name to four digits, which keeps every line at 24 bytes while i
        // stays below 100000.
        std::snprintf(line, sizeof line, "Field %04d value: %05d\r", i % 10000, i);
        text += line;
    }
    const std::size_t left = size - 2 - text.size();
    // The filler's own \r takes one of the bytes left. Size 10 has no room for a full line, so it
    // becomes seven x, \r and the prompt.
    if (left > 0)
        text += std::string(left - 1, 'x') + "\r";
    return text + ">\r";
}

void parseFieldsOfSize(benchmark::State& state)
{
    const std::string text = replyOfSize(static_cast<std::size_t>(state.range(0)));
    CQIRDome dome;
    const std::uint64_t before = threadAllocations();
    for (auto _ : state) {
        // A new list in each iteration makes every parse pay for growing and freeing it; one kept
        // outside the loop could reuse its storage.
        FieldList fields;
        benchmark::DoNotOptimize(dome.parseFields(text.c_str(), fields, '\r'));
        benchmark::DoNotOptimize(fields.data());
    }
    state.counters["allocs"] = static_cast<double>(threadAllocations() - before) /
                               static_cast<double>(state.iterations());
}

void findFieldOfSize(benchmark::State& state)
{
    const std::string text = replyOfSize(static_cast<std::size_t>(state.range(0)));
    CQIRDome dome;
    FieldList fields;
    dome.parseFields(text.c_str(), fields, '\r');
    const std::string key = "Rain sensors";  // in no line: the whole list is searched
    // Taken after the one parse above, so only the lookups are counted.
    const std::uint64_t before = threadAllocations();
    for (auto _ : state) {
        std::string found = dome.findField(fields, key);
        benchmark::DoNotOptimize(found.data());
    }
    state.counters["allocs"] = static_cast<double>(threadAllocations() - before) /
                               static_cast<double>(state.iterations());
}

// Keeps every run instead of printing it.
class Collector : public benchmark::BenchmarkReporter {
public:
    // Returning true lets the runs go ahead; false would stop them.
    bool ReportContext(const Context&) override { return true; }
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            // With repetitions the library also reports aggregates such as mean and median, which
            // would otherwise be taken for further samples.
            if (run.run_type != Run::RT_Iteration)
                continue;
            // The key leaves out the repetition and time settings, so all repetitions of a
            // benchmark gather in one entry. Without an argument the slash remains, as in
            // "poll_canned/"; with one it reads "parseFields/10".
            Entry& e = m_entries[run.run_name.function_name + "/" + run.run_name.args];
            if (run.error_occurred) {
                e.error = run.error_message;
                continue;
            }
            // The adjusted time is per iteration in the benchmark's own unit. The factor assumes
            // the nanoseconds set in runCpuFigures, so 50 becomes 5e-8 seconds; the two must
            // change together.
            e.seconds.push_back(run.GetAdjustedRealTime() * 1e-9);
            e.iterations += run.iterations;
            const auto allocs = run.counters.find("allocs");
            if (allocs != run.counters.end())
                e.allocations = allocs->second.value;
        }
    }

    // Holds one mean time per successful repetition, but the sum of their iterations. Allocations
    // come from the last such run, and -1 means that no count was reported.
    struct Entry {
        std::vector<double> seconds;
        long long iterations = 0;
        double allocations = -1;
        std::string error;
    };
    std::map<std::string, Entry> m_entries;
};

}  // namespace

void runCpuFigures(const Settings& settings, int argc, char** argv, Report& report)
{
    // The key must equal the one Collector builds, or the figure is silently left out. The vector
    // also fixes the order of the report, since the collector's map is sorted by key.
    struct Figure {
        std::string key;
        std::string label;
    };
    std::vector<Figure> figures;
    auto configure = [&](benchmark::internal::Benchmark* b) {
        b->Unit(benchmark::kNanosecond);
        // A quick run does a fixed 200 iterations once; otherwise each of five repetitions runs
        // for at least 0.05 seconds.
        if (settings.quick) {
            b->Iterations(200)->Repetitions(1);
        } else {
            b->MinTime(0.05)->Repetitions(5);
        }
    };

    configure(benchmark::RegisterBenchmark("poll_canned", pollCanned));
    figures.push_back({"poll_canned/", "CPU poll dapiIsGotoComplete (canned replies)"});
    configure(benchmark::RegisterBenchmark("poll_inprocess", pollInProcess));
    figures.push_back({"poll_inprocess/", "CPU poll dapiIsGotoComplete (in-process sim)"});

    const int sizes[] = {10, 100, 500, 1000, 2000};
    auto* parse = benchmark::RegisterBenchmark("parseFields", parseFieldsOfSize);
    auto* find = benchmark::RegisterBenchmark("findField", findFieldOfSize);
    for (int size : sizes) {
        // Each Arg adds one more run to the same registered benchmark, so a single configure call
        // afterwards covers all sizes.
        parse->Arg(size);
        find->Arg(size);
    }
    configure(parse);
    configure(find);
    for (int size : sizes) {
        figures.push_back({"parseFields/" + std::to_string(size),
                           "CPU parseFields, " + std::to_string(size) + " B reply"});
    }
    for (int size : sizes) {
        figures.push_back({"findField/" + std::to_string(size),
                           "CPU findField, " + std::to_string(size) + " B reply"});
    }

    // Takes the library's own flags out of the arguments, among them the filter that decides which
    // benchmarks run, so it must precede the run. The count changed is this function's copy.
    benchmark::Initialize(&argc, argv);
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();

    for (const Figure& f : figures) {
        const auto it = collector.m_entries.find(f.key);
        if (it == collector.m_entries.end())
            continue;  // filtered out on the command line
        Collector::Entry& e = it->second;
        // One failed repetition is enough to turn the whole figure into a check entry instead of a
        // row, even if others gave times.
        if (!e.error.empty()) {
            report.checks.push_back({f.label + ": " + e.error, false, true});
            continue;
        }
        Row row;
        row.measurement = f.label;
        // Iterations are averaged over the repetitions: 1000 in all over 5 gives "5x200". The
        // empty test avoids dividing by zero.
        row.n = std::to_string(e.seconds.size()) + "x" +
                std::to_string(e.seconds.empty() ? 0 : e.iterations / static_cast<long long>(e.seconds.size()));
        percentiles(e.seconds, row.median, row.p95);
        row.allocations = e.allocations;
        report.rows.push_back(row);
    }
    report.notes.push_back(
        "CPU rows: n = repetitions x iterations; median and p95 over the repetitions' mean "
        "times; findField looks up a key that no line holds, so the whole list is searched");
}

}  // namespace bench
