// The hosts' log: its lines on stderr and in the journal, the levels, the
// cut of an overlong line, and the serial trace's escaping.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "host_log.h"
#include "log.h"

namespace {

using qirhost::LogLevel;

// The time is passed in, so the expected text can be exact. With the journal flag set, the time
// and the host's name are left out and a <n> prefix carries the level: 3 for Error, 4 for Warning,
// 6 for Info, 7 for Debug.
TEST(Log, LinesOnStderrAndInTheJournal)
{
    // 2026-12-25 21:04:05.123 UTC.
    const auto when = std::chrono::system_clock::time_point(std::chrono::milliseconds(1798232645123));
    const struct {
        LogLevel level;
        bool journal;
        const char* line;
    } cases[] = {
        {LogLevel::Info, false, "2026-12-25T21:04:05.123Z qirdome-alpaca info: linked"},
        {LogLevel::Warning, false, "2026-12-25T21:04:05.123Z qirdome-alpaca warning: linked"},
        {LogLevel::Error, true, "<3>linked"},
        {LogLevel::Warning, true, "<4>linked"},
        {LogLevel::Info, true, "<6>linked"},
        {LogLevel::Debug, true, "<7>linked"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.line, qirhost::stderrLine("qirdome-alpaca", c.level, "linked", c.journal, when));
}

TEST(Log, LevelsOneLinePerEventAndABoundedLength)
{
    std::vector<std::pair<LogLevel, std::string>> got;
    // The sink holds a reference to the local vector, so it must be taken out again before this
    // test returns.
    qirhost::setLogSink([&got](LogLevel l, const std::string& t) { got.emplace_back(l, t); });
    qirhost::setLogLevel(LogLevel::Info);
    qirhost::logDebug("idle poll");
    qirhost::logInfo("goto 120.00 started");
    // The newline from the format must come out as a space, so that one event stays one line.
    qirhost::logf(LogLevel::Error, "goto failed: %s\nsecond line", "result code 206");
    qirhost::logInfo(std::string(5000, 'x'));
    // The trace is its own switch, whatever the level.
    qirhost::setSerialTrace(true);
    qirhost::traceSerialWrite("?\r\n", 3, 0);
    qirhost::traceSerialRead("Posn 1\r>", 8, 100, 500, 0);
    qirhost::setSerialTrace(false);
    qirhost::setLogSink(nullptr);

    // Six calls, five entries: the Debug line is dropped at level Info, while the two trace lines
    // get through, the first of them marked Debug.
    ASSERT_EQ(5u, got.size());
    EXPECT_EQ("goto 120.00 started", got[0].second);
    EXPECT_EQ(LogLevel::Error, got[1].first);
    EXPECT_EQ("goto failed: result code 206 second line", got[1].second);
    // The dots count towards the limit: 5000 characters become kMaxLogLine in all, the last three
    // of them dots.
    EXPECT_EQ(qirhost::kMaxLogLine, got[2].second.size());
    EXPECT_EQ("...", got[2].second.substr(got[2].second.size() - 3));
    EXPECT_EQ(LogLevel::Debug, got[3].first);
    EXPECT_EQ("serial > \"?\\r\\n\"", got[3].second);
    EXPECT_EQ("serial < \"Posn 1\\r>\" (timed out after 500 ms: 8 of 100 bytes)", got[4].second);
}

TEST(Log, EveryHostTellsTheDomesStoryInTheSameWords)
{
    std::vector<std::pair<LogLevel, std::string>> got;
    qirhost::setLogSink([&got](LogLevel l, const std::string& t) { got.emplace_back(l, t); });
    qirhost::logLinkMade("/dev/ttyUSB0", "Revision 1.42");
    qirhost::logStarted("goto 120.00", "127.0.0.1, ClientID 7, ClientTransactionID 12");
    qirhost::logEnded("goto 120.00", qirhost::Ending::Failed, "result code 206 (the command failed)");
    qirhost::logEnded("close", qirhost::Ending::LetGo, "the shutter closed");
    // With the last argument empty, the line ends at the reason.
    qirhost::logRefused("openshutter", "the controller reports rain or snow", "");
    qirhost::logSafety(false, "the controller reports rain or snow");
    qirhost::setLogSink(nullptr);
    const std::vector<std::pair<LogLevel, std::string>> expected = {
        {LogLevel::Info, "linked to the controller on /dev/ttyUSB0, firmware Revision 1.42"},
        {LogLevel::Info,
         "goto 120.00 started (asked by 127.0.0.1, ClientID 7, ClientTransactionID 12)"},
        {LogLevel::Error, "goto 120.00 failed: result code 206 (the command failed)"},
        {LogLevel::Warning,
         "close ended unfinished: the host let go of the dome: the shutter closed"},
        {LogLevel::Warning, "openshutter refused: the controller reports rain or snow"},
        {LogLevel::Info, "safety: unsafe (the controller reports rain or snow)"},
    };
    // Comparing the whole vector also fails on an extra, missing or reordered line, and on a wrong
    // level.
    EXPECT_EQ(expected, got);
}

TEST(Log, TheTraceEscapesEveryByteThatIsNotPrintable)
{
    // The length is given because of the NUL: without it the string would end after the seven
    // bytes up to '>'.
    const std::string bytes("a\\b\r\n\t>\x00\x7f\xff", 10);
    // The backslash is doubled too, so an escaped byte cannot be mistaken for the same characters
    // sent as text.
    EXPECT_EQ("a\\\\b\\r\\n\\t>\\x00\\x7F\\xFF", qirhost::escapeBytes(bytes.data(), bytes.size()));
}

}  // namespace
