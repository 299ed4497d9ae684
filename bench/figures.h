// The figures the benchmark program gathers, one row of the closing table
// each, and the pass/fail checks printed under it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

struct Row {
    std::string measurement;
    std::string n;               // samples (or repetitions x iterations)
    double median = 0;           // seconds
    double p95 = 0;              // seconds
    double bound = -1;           // wire-time bound in seconds; < 0: none
    double allocations = -1;     // heap allocations per operation; < 0: not counted
};

struct Check {
    std::string text;
    bool ok = true;
    bool fatal = true;           // a failed fatal check makes the program exit non-zero
};

// A row of the Alpaca server's table: request latency and the server
// process's CPU and memory over a window.
struct ServerRow {
    std::string measurement;
    std::string n;               // requests, or the window's length
    double median = -1;          // seconds; < 0: no latency in this row
    double p99 = -1;             // seconds
    double cpuPercent = -1;      // utime+stime over the window, % of one core; < 0: not measured
    double rssKb = -1;           // VmRSS at the window's end
    double hwmKb = -1;           // VmHWM (the peak resident set) at the window's end
    double cpuPerRequest = -1;   // CPU seconds per answer; < 0: not measured
};

struct Report {
    std::vector<Row> rows;
    std::vector<Check> checks;
    std::vector<std::string> notes;
    std::vector<ServerRow> serverRows;
    std::vector<std::string> serverNotes;
};

struct Settings {
    bool quick = false;
    bool httpOnly = false;       // only the Alpaca server's HTTP rows
    int latencyMs = 5;           // the simulator's pause before each reply
};

// Serial-line figures against the simulator on a pseudo-terminal.
void runWireFigures(const Settings& settings, Report& report);

// CPU figures without I/O, through Google Benchmark. argc/argv carry the
// benchmark library's own options.
void runCpuFigures(const Settings& settings, int argc, char** argv, Report& report);

// The Alpaca server as a child process under 50 polling clients, idle and
// loaded. Built only when the server is.
void runServerFigures(const Settings& settings, Report& report);

// The server's HTTP side beside nginx, idle, and under a flood of
// connections. Built only when the server is.
void runHttpFigures(const Settings& settings, Report& report);

// The INDI driver under indiserver: connect and the idle stream. Built only
// when the driver and indiserver are.
void runIndiFigures(const Settings& settings, Report& report);

// What the guards (runtime/guards.h) cost a host: their decision per poll,
// the idle CPU with the UPS watch, and no exchange of their own.
void runGuardFigures(const Settings& settings, Report& report);

// Median and 95th percentile (nearest rank) of samples; sorts them.
void percentiles(std::vector<double>& samples, double& median, double& p95);

// The q-quantile (0 < q <= 1) of sorted samples by nearest rank; 0 when empty.
double nearestRank(const std::vector<double>& sorted, double q);

// Seconds the 19200-baud 8N1 line needs for this many bytes.
inline double wireSeconds(std::uint64_t bytes)
{
    return static_cast<double>(bytes) * 10.0 / 19200.0;
}

}  // namespace bench
