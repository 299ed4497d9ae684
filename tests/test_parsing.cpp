// Cutting controller replies into fields, finding and trimming fields, the
// firmware revision query and the decimal format.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes.h"
#include "qirdome.h"

namespace {

typedef std::vector<std::string> Strings;

// A delimiter ends a piece, so text after the last one counts only when there is some: "a\r\rb"
// gives three fields, while "Posn 10\rRL 00\r" gives two, not a third empty one. Pieces left empty
// by trimming are kept, so CR LF lines cut at CR yield a final "" from the lone LF.
TEST(Parsing, ParseFieldsCutsAtEveryDelimiterAndTrimsEachPiece)
{
    const struct {
        const char* name;
        std::string text;
        char delimiter;
        FieldList expected;
        int result;
    } cases[] = {
        {"two lines, both ended", "Posn 10\rRL 00\r", '\r', {"Posn 10", "RL 00"}, 0},
        {"two lines, last not ended", "Posn 10\rRL 00", '\r', {"Posn 10", "RL 00"}, 0},
        {"two delimiters in a row", "a\r\rb", '\r', {"a", "", "b"}, 0},
        {"delimiter at the start", "\ra", '\r', {"", "a"}, 0},
        {"lone delimiter", "\r", '\r', {""}, 0},
        {"empty text", "", '\r', {}, QIR_COMMAND_FAILED},
        {"CR LF lines leave one empty field", "Coast: 2\r\nHome: 1\r\n", '\r',
         {"Coast: 2", "Home: 1", ""}, 0},
        {"trims around, not inside", " \n Posn  10.5 \r\n\r", '\r', {"Posn  10.5", ""}, 0},
        {"prompt stays part of the reply", "RL 00\r>\r", '\r', {"RL 00", ">"}, 0},
        {"help lines at LF", "QIR\r\nRevision 3\r\n>\r", '\n', {"QIR", "Revision 3", ">"}, 0},
        {"at ':'", "Coast: 2: 3", ':', {"Coast", "2", "3"}, 0},
        {"ending with ':'", "Coast:", ':', {"Coast"}, 0},
        {"at spaces", "RL  00", ' ', {"RL", "", "00"}, 0},
    };
    CQIRDome dome;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting from a stale entry shows that the list is replaced, not appended to. For empty
        // text it must come back empty even though the call fails.
        FieldList fields{"left over"};
        EXPECT_EQ(c.result, dome.parseFields(c.text.c_str(), fields, c.delimiter));
        EXPECT_EQ(c.expected, fields);
    }
}

// The key is matched as a plain, case-sensitive substring at any position in a field. An absent
// key gives "", and so does an empty key that matches an empty first field, so the result alone
// does not tell the two apart.
TEST(Parsing, FindFieldReturnsFirstFieldContainingTheKey)
{
    // "Home Azimuth: 180" stands before "Home 180.0" so that the key "Home" hits the longer line
    // first. "D2" has no trailing space, which makes the key "D2 " miss.
    const FieldList status{"Posn 10.0", "Home Azimuth: 180", "Home 180.0", "D1 SHUT", "D2"};
    const struct {
        const char* name;
        FieldList fields;
        std::string key;
        std::string expected;
    } cases[] = {
        {"key inside a longer field", status, "Home", "Home Azimuth: 180"},
        {"first of two matches", {"RL 00", "RL 11"}, "RL", "RL 00"},
        {"trailing space is part of the key", status, "D2 ", ""},
        {"case-sensitive", status, "posn", ""},
        {"absent", status, "RAIN", ""},
        {"empty key: first field, even empty", {"", "Posn 1"}, "", ""},
        {"empty key", status, "", "Posn 10.0"},
        {"empty list", {}, "Posn", ""},
    };
    CQIRDome dome;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expected, dome.findField(c.fields, c.key));
    }
}

TEST(Parsing, TrimFunctionsStripOnlyTheirEndAndReturnTheSameString)
{
    // One member-pointer type lets a single table drive all three functions, which therefore have
    // to keep the same signature.
    typedef std::string& (CQIRDome::*Trim)(std::string&, const std::string&);
    const struct {
        const char* name;
        Trim fn;
        std::string text;
        std::string set;
        std::string expected;
    } cases[] = {
        {"trim", &CQIRDome::trim, " \r\n a b \n\r ", " \r\n", "a b"},
        {"trim of only set characters", &CQIRDome::trim, " \r\n \n", " \r\n", ""},
        {"ltrim", &CQIRDome::ltrim, "  a b  ", " ", "a b  "},
        {"rtrim", &CQIRDome::rtrim, "  a b  ", " ", "  a b"},
        {"ltrim of only set characters", &CQIRDome::ltrim, "   ", " ", ""},
        {"rtrim of only set characters", &CQIRDome::rtrim, "\r\r", "\r", ""},
        {"ltrim, empty set", &CQIRDome::ltrim, "  a  ", "", "  a  "},
        {"rtrim, empty set", &CQIRDome::rtrim, "  a  ", "", "  a  "},
        {"empty text", &CQIRDome::trim, "", " ", ""},
    };
    CQIRDome dome;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = c.text;
        std::string& result = (dome.*c.fn)(text, c.set);
        // Comparing addresses proves that the result refers to the caller's own string, trimmed in
        // place, and not to a copy.
        EXPECT_EQ(&text, &result);
        EXPECT_EQ(c.expected, text);
    }
}

// A connected controller, its handshake answered by the given help text.
class Identity : public ::testing::Test {
protected:
    // Both fakes hold the address of this log, so it is declared before them and outlives them.
    // The dome comes last and is destroyed first, while its port and sleeper still exist.
    EventLog log;
    FakeSerial serial{&log};
    FakeSleeper sleeper{&log};
    CQIRDome dome;

    // The port, the sleeper and the HELP reply have to be in place before Connect, which runs the
    // handshake over them. Clearing the log and the writes afterwards leaves each test with its
    // own traffic only.
    void connect(const std::string& help)
    {
        dome.setSerxPointer(&serial);
        dome.setSleeper(&sleeper);
        serial.reply("HELP\r\n", help);
        ASSERT_EQ(0, dome.Connect("port"));
        log.clear();
        serial.writes.clear();
    }
};

TEST_F(Identity, RevisionCachedByTheHandshakeIsAnsweredWithoutTraffic)
{
    connect("QIR Mirovanth\r\nRevision 3.1 (2019)\r\nCommands:\r\n>\r");
    std::string version = "old";
    EXPECT_EQ(0, dome.getFirmwareVersion(version));
    EXPECT_EQ("Revision 3.1 (2019)", version);
    EXPECT_TRUE(log.events.empty());

    // The connection is checked before the cached revision: after a disconnect the same call fails
    // instead of repeating the old answer.
    dome.Disconnect();
    log.clear();
    EXPECT_EQ(QIR_NOT_CONNECTED, dome.getFirmwareVersion(version));
    EXPECT_TRUE(log.events.empty());
}

// Without a cached revision every call asks again, and a caller's call
// fills only the caller's string.
TEST_F(Identity, UncachedQueryFillsOnlyTheCallersString)
{
    connect("QIR Mirovanth\n>\r");
    // A result of 0 does not promise a filled string: without a revision line the caller's text
    // stays as it was. The last text is given an explicit length of 3 to keep its leading NUL;
    // read as a C string it is empty, the input that parseFields rejects with the same code.
    const struct {
        const char* name;
        std::string help;
        int result;
        std::string version;
    } cases[] = {
        {"revision line", "QIR\r\nRevision 3.2\r\n>\r", 0, "Revision 3.2"},
        {"no revision line", "QIR\r\nCommands\r\n>\r", 0, "keep"},
        {"text without fields", std::string("\0>\r", 3), QIR_COMMAND_FAILED, "keep"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serial.writes.clear();
        serial.reply("HELP\r\n", c.help);
        std::string version = "keep";
        EXPECT_EQ(c.result, dome.getFirmwareVersion(version));
        EXPECT_EQ(c.version, version);
        EXPECT_EQ((Strings{"HELP\r\n"}), serial.writes);
    }
    // The revision read in the first case was not cached.
    serial.writes.clear();
    // The number differs from the 3.2 read earlier, so an answer taken from a cache would show.
    serial.reply("HELP\r\n", "Revision 9\n>\r");
    std::string version;
    EXPECT_EQ(0, dome.getFirmwareVersion(version));
    EXPECT_EQ("Revision 9", version);
    EXPECT_EQ((Strings{"HELP\r\n"}), serial.writes);
}

// During calibration the query returns 0 and leaves the string untouched, so a caller has to set
// its own default beforehand.
TEST_F(Identity, QueryDuringCalibrationSucceedsWithoutTraffic)
{
    connect("QIR Mirovanth\n>\r");
    ASSERT_EQ(0, dome.calibrate());
    serial.writes.clear();
    std::string version = "keep";
    EXPECT_EQ(0, dome.getFirmwareVersion(version));
    EXPECT_EQ("keep", version);
    EXPECT_TRUE(serial.writes.empty());
}

// The cap works upwards only: 5 and 3 become 2, while -1 is sent as it stands. Without a
// connection nothing is sent.
TEST_F(Identity, DecimalFormatIsCappedAtTwo)
{
    connect("QIR Mirovanth\n>\r");
    const struct {
        int decimals;
        const char* sent;
    } cases[] = {{5, "2 DP\r\n"}, {3, "2 DP\r\n"}, {2, "2 DP\r\n"}, {0, "0 DP\r\n"}, {-1, "-1 DP\r\n"}};
    // The order of the rows matters: 5 comes first and is the only row with no earlier format
    // command whose answer is still outstanding.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.decimals);
        log.clear();
        dome.setDecimalFormat(c.decimals);
        // The answer of the one before is waited for (none comes).
        EXPECT_EQ(exchangeEvents(c.sent, c.decimals != 5), log.events);
    }
    dome.Disconnect();
    log.clear();
    dome.setDecimalFormat(2);
    EXPECT_TRUE(log.events.empty());
}

} // namespace
