// qirdome_bench: the plug-in's cost against the physical limit of its
// serial line, in one table.
//
//   qirdome_bench [--quick] [--latency-ms=N] [benchmark library options]
//
// --quick takes a handful of samples of everything (a smoke run of a few
// seconds); the figures are then rough and the latency check is not fatal.
// Where the Alpaca server is built, a second table gives its status
// requests' latency under 50 clients and its CPU and memory.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "figures.h"

namespace bench {

// Picks a real sample and never interpolates. The vector must already be in ascending order and q
// at most 1, or the result is wrong or read past the end. For 50 samples and q 0.95, 47.5 rounds
// up to rank 48, which is index 47.
double nearestRank(const std::vector<double>& sorted, double q)
{
    if (sorted.empty())
        return 0;
    const std::size_t rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(sorted.size())));
    // Ranks count from 1. Rank 0 comes up only for q = 0, where subtracting 1 would wrap the
    // unsigned index.
    return sorted[rank ? rank - 1 : 0];
}

// Sorts the caller's vector in place, so the order of measurement is lost. runServerFigures relies
// on that: it passes the same vector to nearestRank afterwards for its p99. No samples give 0 for
// both figures.
void percentiles(std::vector<double>& samples, double& median, double& p95)
{
    median = p95 = 0;
    if (samples.empty())
        return;
    std::sort(samples.begin(), samples.end());
    const std::size_t n = samples.size();
    // An even count averages the two middle samples (of 4, indexes 1 and 2), so the median, unlike
    // the p95, may be a value that was never measured.
    median = n % 2 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
    p95 = nearestRank(samples, 0.95);
}

namespace {

// Picks the unit by size: 0.0125 becomes "12.5 ms", 0.00025 becomes "250.00 us". A negative value
// would end up in the ns branch, so figures that use a negative as "none" have to be caught before
// the call.
std::string duration(double seconds)
{
    char text[32];
    if (seconds >= 1e-3)
        std::snprintf(text, sizeof text, "%.1f ms", seconds * 1e3);
    else if (seconds >= 1e-6)
        std::snprintf(text, sizeof text, "%.2f us", seconds * 1e6);
    else
        std::snprintf(text, sizeof text, "%.0f ns", seconds * 1e9);
    return text;
}

// The format must take exactly one double; text beyond 31 characters is cut off.
std::string number(double value, const char* format)
{
    char text[32];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// Prints cells under their heads, text left and figures right, each column
// as wide as its widest cell.
void printColumns(const std::vector<std::string>& heads,
                  const std::vector<std::vector<std::string>>& cells)
{
    // The heads set the number of columns. Each row needs at least that many cells, since c[i] is
    // read unchecked.
    std::vector<std::size_t> width;
    for (const std::string& h : heads)
        width.push_back(h.size());
    for (const auto& c : cells)
        for (std::size_t i = 0; i < width.size(); ++i)
            width[i] = std::max(width[i], c[i].size());

    // The padding cannot underflow, because width already covers the heads and all cells. Sizes
    // are in bytes, so a non-ASCII cell would shift its line.
    auto line = [&](const std::vector<std::string>& c) {
        std::string out;
        for (std::size_t i = 0; i < width.size(); ++i) {
            const std::string pad(width[i] - c[i].size(), ' ');
            out += i == 0 ? c[i] + pad : "  " + pad + c[i];
        }
        std::printf("%s\n", out.c_str());
    };
    line(heads);
    // The rule spans the columns plus the two-space gap before each one but the first: widths 5, 3
    // and 4 give 16 dashes.
    std::size_t total = 0;
    for (std::size_t i = 0; i < width.size(); ++i)
        total += width[i] + (i ? 2 : 0);
    std::printf("%s\n", std::string(total, '-').c_str());
    for (const auto& c : cells)
        line(c);
}

void printTable(const Report& report)
{
    std::vector<std::vector<std::string>> cells;
    for (const Row& r : report.rows) {
        std::vector<std::string> c;
        c.push_back(r.measurement);
        c.push_back(r.n);
        c.push_back(duration(r.median));
        c.push_back(duration(r.p95));
        // A bound of zero or less means there is none, as when runIndiFigures finds no handshake
        // row and leaves -1. The same test keeps the ratios from dividing by zero.
        c.push_back(r.bound > 0 ? duration(r.bound) : "-");
        c.push_back(r.bound > 0 ? number(r.median / r.bound, "%.2f") + " / " +
                                      number(r.p95 / r.bound, "%.2f")
                                : "-");
        c.push_back(r.allocations < 0 ? "-" : number(r.allocations, "%.1f"));
        cells.push_back(c);
    }
    printColumns({"measurement", "n", "median", "p95", "wire bound", "ratio med/p95", "allocs/op"},
                 cells);
    for (const std::string& note : report.notes)
        std::printf("  %s\n", note.c_str());
}

// /proc counts in units of 1024 bytes, so 51200 prints as "50.0 MiB". memoryKb leaves -1 for a
// value it did not find, shown as a dash.
std::string megabytes(double kb)
{
    return kb < 0 ? "-" : number(kb / 1024.0, "%.1f MiB");
}

void printServerTable(const Report& report)
{
    std::vector<std::vector<std::string>> cells;
    for (const ServerRow& r : report.serverRows) {
        // Below 1 % the CPU share gets three decimals, so that a small idle cost such as 0.042 %
        // does not print as 0.0.
        cells.push_back({r.measurement, r.n, r.median < 0 ? "-" : duration(r.median),
                         r.p99 < 0 ? "-" : duration(r.p99),
                         r.cpuPercent < 0 ? "-" : number(r.cpuPercent, r.cpuPercent < 1 ? "%.3f %%" : "%.1f %%"),
                         r.cpuPerRequest < 0 ? "-" : duration(r.cpuPerRequest),
                         megabytes(r.rssKb), megabytes(r.hwmKb)});
    }
    printColumns({"measurement", "n", "median", "p99", "CPU (one core)", "CPU/request", "VmRSS",
                  "VmHWM"},
                 cells);
    for (const std::string& note : report.serverNotes)
        std::printf("  %s\n", note.c_str());
}

}  // namespace

}  // namespace bench

int main(int argc, char** argv)
{
    bench::Settings settings;
    // Arguments not recognised here are kept in order behind the program name and handed to
    // runCpuFigures as an argv of their own.
    std::vector<char*> rest;
    rest.push_back(argv[0]);
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--quick")) {
            settings.quick = true;
        } else if (!std::strcmp(argv[i], "--http-only")) {
            settings.httpOnly = true;
        } else if (!std::strncmp(argv[i], "--latency-ms=", 13)) {
            // 13 is the length of "--latency-ms=", so the number starts right behind it.
            settings.latencyMs = std::atoi(argv[i] + 13);
            if (settings.latencyMs < 0 || settings.latencyMs > 1000) {
                std::fprintf(stderr, "qirdome_bench: --latency-ms takes 0 to 1000\n");
                return 2;
            }
        } else if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
            std::printf("usage: %s [--quick] [--http-only] [--latency-ms=N] "
                        "[--benchmark_filter=REGEX ...]\n",
                        argv[0]);
            return 0;
        } else {
            rest.push_back(argv[i]);
        }
    }
    // Counted before the null is added, so the pair keeps main's convention that argv[argc] is
    // null.
    int restCount = static_cast<int>(rest.size());
    rest.push_back(nullptr);

    bench::Report report;
    if (!settings.httpOnly) {
        // Progress goes to stderr, which leaves only the tables and checks on stdout.
        std::fprintf(stderr, "qirdome_bench: serial-line figures (pty, real time)...\n");
        // Must run before the INDI and server figures: both look up the establishLink row in
        // report.rows for their bound. Without it the INDI connect check is dropped and the
        // server's reports that it has no bound.
        bench::runWireFigures(settings, report);
        std::fprintf(stderr, "qirdome_bench: CPU figures (no I/O)...\n");
        bench::runCpuFigures(settings, restCount, rest.data(), report);
        std::fprintf(stderr, "qirdome_bench: the guards' figures...\n");
        bench::runGuardFigures(settings, report);
    }

#ifdef QIRDOME_BENCH_INDISERVER
    if (!settings.httpOnly) {
        std::fprintf(stderr, "qirdome_bench: INDI driver figures (under indiserver)...\n");
        bench::runIndiFigures(settings, report);
    }
#endif
#ifdef QIRDOME_BENCH_SERVER
    if (!settings.httpOnly) {
        std::fprintf(stderr, "qirdome_bench: Alpaca server figures (50 clients on loopback)...\n");
        bench::runServerFigures(settings, report);
    }
    std::fprintf(stderr, "qirdome_bench: HTTP figures (beside nginx, idle, a flood)...\n");
    // The one group that --http-only still runs.
    bench::runHttpFigures(settings, report);
#endif

    if (!settings.httpOnly) {
        std::printf("\nQIR dome driver: cost against the 19200 baud line%s\n\n",
                    settings.quick ? " (quick run: few samples)" : "");
        bench::printTable(report);
    }
    // Depends on the rows, not on the options: if the server figures gave up early and nothing
    // else added a row, the table and its notes are left out and the reason shows among the
    // checks.
    if (!report.serverRows.empty()) {
        std::printf("\nAlpaca server qirdome-alpaca: status requests and the process's cost%s\n\n",
                    settings.quick ? " (quick run: a few seconds)" : "");
        bench::printServerTable(report);
    }

    // All checks are printed before the exit code is settled. Only a failed fatal one makes it 1;
    // 2 is kept for a bad option.
    bool failed = false;
    std::printf("\n");
    for (const bench::Check& check : report.checks) {
        const char* verdict = check.ok ? "ok" : (check.fatal ? "FAIL" : "over (not fatal in a quick run)");
        std::printf("check: %s: %s\n", check.text.c_str(), verdict);
        if (!check.ok && check.fatal)
            failed = true;
    }
    return failed ? 1 : 0;
}
