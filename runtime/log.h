// The one log of a host program: what it did and why, for the owner who
// reads it the morning after. Every host writes through it; each sets its
// own sink (stderr for qirdome-alpaca and domehost, INDI's own logging for
// the driver). The plug-in itself logs nothing.
//
// A line is one event. Lines longer than kMaxLogLine are cut; nothing is
// kept in memory, so the log costs no more than the sink does.
//
// The serial trace, off by default, logs every write and read on the
// controller's line as the runtime's serial port sees them: the direction,
// the bytes with CR, LF and other control bytes escaped, and the reads that
// timed out. Off, it costs one test per call.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace qirhost {

enum class LogLevel { Error = 0, Warning = 1, Info = 2, Debug = 3 };

// "error", "warning", "info", "debug".
const char* levelWord(LogLevel level);

// Longest line a sink is handed (longer ones end in "...").
constexpr std::size_t kMaxLogLine = 2048;

using LogSink = std::function<void(LogLevel level, const std::string& text)>;

// The host's sink (null: stderr as plain lines, see stderrSink).
void setLogSink(LogSink sink);
// The most detailed level that is logged (default Info).
void setLogLevel(LogLevel level);
LogLevel logLevel();
bool logEnabled(LogLevel level);

void logLine(LogLevel level, const std::string& text);
void logf(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));

inline void logError(const std::string& text) { logLine(LogLevel::Error, text); }
inline void logWarning(const std::string& text) { logLine(LogLevel::Warning, text); }
inline void logInfo(const std::string& text) { logLine(LogLevel::Info, text); }
inline void logDebug(const std::string& text) { logLine(LogLevel::Debug, text); }

// A program's sink on stderr, one line per event: "2026-12-25T21:04:05.123Z
// qirdome-alpaca info: text" (ISO 8601, UTC), or, when stderr is the
// systemd journal (JOURNAL_STREAM names it), "<6>text": the journal keeps
// its own time and reads the priority from the prefix.
LogSink stderrSink(const std::string& program);
// One such line (without its newline).
std::string stderrLine(const std::string& program, LogLevel level, const std::string& text,
                       bool journal, std::chrono::system_clock::time_point when);
// Whether stderr is the journal's stream.
bool stderrIsJournal();

// The serial trace. Its lines go to the sink at debug level whatever the
// log level, prefixed "serial".
void setSerialTrace(bool on);
inline std::atomic<bool>& serialTraceFlag()
{
    static std::atomic<bool> on{false};
    return on;
}
inline bool serialTraceOn()
{
    return serialTraceFlag().load(std::memory_order_relaxed);
}
// "?\\r\\n": printable ASCII as it is, a backslash doubled, CR, LF and tab
// as \r \n \t, every other byte as \xHH.
std::string escapeBytes(const void* data, std::size_t count);
// Called by the serial port while the trace is on.
void traceSerialWrite(const void* data, std::size_t count, int rc);
void traceSerialRead(const void* data, std::size_t count, std::uint64_t wanted,
                     std::uint64_t timeoutMs, int rc);

}  // namespace qirhost
