/*
 * Filters messages by level and hands them, one line each, to the installed sink or to a fallback
 * on stderr. logLine and logf test the level first; the serial trace functions skip that test and
 * call deliver directly. deliver cuts the text and flattens line breaks, then runs the sink under
 * the mutex, so lines from several threads do not mix. The level is atomic and is read without the
 * mutex, which keeps a suppressed message cheap.
 */
#include "log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace qirhost {

namespace {

struct LogState {
    std::mutex mutex;
    LogSink sink;
    std::atomic<int> level{static_cast<int>(LogLevel::Info)};
};

LogState& state()
{
    static LogState* s = new LogState;   // lives through static destruction
    return *s;
}

void deliver(LogLevel level, std::string text)
{
    if (text.size() > kMaxLogLine) {
        // Three bytes are left for the dots: a text of 3000 bytes becomes 2045 bytes plus "...",
        // exactly kMaxLogLine.
        text.resize(kMaxLogLine - 3);
        text += "...";
    }
    for (char& c : text)
        if (c == '\n' || c == '\r')
            c = ' ';   // one event, one line
    LogState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // The sink runs with the mutex held, so it must not log or call setLogSink itself: the mutex
    // is not recursive.
    if (s.sink) {
        s.sink(level, text);
        return;
    }
    // Built on first use, so stderr is tested for the journal once, not per line.
    static const LogSink fallback = stderrSink("");
    fallback(level, text);
}

// Syslog priorities, where a lower number is more serious. A value outside the enum falls through
// to 7 like Debug.
int journalPriority(LogLevel level)
{
    switch (level) {
    case LogLevel::Error:
        return 3;
    case LogLevel::Warning:
        return 4;
    case LogLevel::Info:
        return 6;
    case LogLevel::Debug:
        break;
    }
    return 7;
}

}  // namespace

const char* levelWord(LogLevel level)
{
    switch (level) {
    case LogLevel::Error:
        return "error";
    case LogLevel::Warning:
        return "warning";
    case LogLevel::Info:
        return "info";
    case LogLevel::Debug:
        break;
    }
    return "debug";
}

void setLogSink(LogSink sink)
{
    LogState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.sink = std::move(sink);
}

void setLogLevel(LogLevel level)
{
    state().level = static_cast<int>(level);
}

LogLevel logLevel()
{
    return static_cast<LogLevel>(state().level.load());
}

bool logEnabled(LogLevel level)
{
    // Numbers grow with detail: at Info (2) a Warning (1) passes and a Debug (3) does not. Relaxed
    // order is enough because the level guards no other data.
    return static_cast<int>(level) <= state().level.load(std::memory_order_relaxed);
}

void logLine(LogLevel level, const std::string& text)
{
    if (logEnabled(level))
        deliver(level, text);
}

void logf(LogLevel level, const char* format, ...)
{
    if (!logEnabled(level))
        return;
    // One byte more than kMaxLogLine for the terminating NUL; vsnprintf never writes past the
    // buffer.
    char buffer[kMaxLogLine + 1];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    deliver(level, buffer);
}

bool stderrIsJournal()
{
    // systemd sets JOURNAL_STREAM to "device:inode" of the stream it gave.
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (!stream || !*stream)
        return false;
    unsigned long long dev = 0, ino = 0;
    if (std::sscanf(stream, "%llu:%llu", &dev, &ino) != 2)
        return false;
    struct stat st;
    if (fstat(STDERR_FILENO, &st) != 0)
        return false;
    // The variable is inherited by child processes, so it may be set though stderr has been
    // redirected; only matching device and inode numbers show that the stream is the journal.
    return static_cast<unsigned long long>(st.st_dev) == dev &&
           static_cast<unsigned long long>(st.st_ino) == ino;
}

std::string stderrLine(const std::string& program, LogLevel level, const std::string& text,
                       bool journal, std::chrono::system_clock::time_point when)
{
    if (journal)
        return "<" + std::to_string(journalPriority(level)) + ">" + text;
    using namespace std::chrono;
    const auto since = when.time_since_epoch();
    const std::time_t seconds = static_cast<std::time_t>(duration_cast<std::chrono::seconds>(since).count());
    // The remainder is the part below a second: 5123 ms since the epoch gives 5 in seconds and 123
    // here.
    const int millis = static_cast<int>(duration_cast<milliseconds>(since).count() % 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char stamp[96];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
    std::string line = stamp;
    if (!program.empty())
        line += " " + program;
    line += " ";
    line += levelWord(level);
    line += ": ";
    line += text;
    return line;
}

LogSink stderrSink(const std::string& program)
{
    const bool journal = stderrIsJournal();
    return [program, journal](LogLevel level, const std::string& text) {
        const std::string line =
            stderrLine(program, level, text, journal, std::chrono::system_clock::now()) + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    };
}

// ---------------------------------------------------------------------------
// The serial trace

void setSerialTrace(bool on)
{
    serialTraceFlag() = on;
}

std::string escapeBytes(const void* data, std::size_t count)
{
    static const char hex[] = "0123456789ABCDEF";
    // Unsigned bytes keep c >> 4 within 0 to 15; a signed byte above 0x7F would give a negative
    // index.
    const unsigned char* p = static_cast<const unsigned char*>(data);
    std::string out;
    out.reserve(count + 8);
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned char c = p[i];
        switch (c) {
        case '\r':
            out += "\\r";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\\':
            out += "\\\\";
            break;
        default:
            if (c >= 0x20 && c < 0x7F) {
                out += static_cast<char>(c);
            } else {
                out += "\\x";
                out += hex[c >> 4];
                out += hex[c & 0xF];
            }
        }
    }
    return out;
}

void traceSerialWrite(const void* data, std::size_t count, int rc)
{
    std::string line = "serial > \"" + escapeBytes(data, count) + "\"";
    if (rc)
        line += " (write failed: " + std::to_string(rc) + ")";
    deliver(LogLevel::Debug, line);
}

void traceSerialRead(const void* data, std::size_t count, std::uint64_t wanted,
                     std::uint64_t timeoutMs, int rc)
{
    std::string line = "serial < \"" + escapeBytes(data, count) + "\"";
    // A failure wins over a short count. Without one, fewer bytes than wanted means a timeout, as
    // in "(timed out after 500 ms: 3 of 5 bytes)".
    if (rc)
        line += " (read failed: " + std::to_string(rc) + ")";
    else if (count < wanted)
        line += " (timed out after " + std::to_string(timeoutMs) + " ms: " +
                std::to_string(count) + " of " + std::to_string(wanted) + " bytes)";
    deliver(LogLevel::Debug, line);
}

}  // namespace qirhost
