// The command exchange with the controller: what goes on the wire, how a
// reply is collected up to its prompt, and how the three queries retry.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "wired_controller.h"
#include "qirdome.h"

namespace {

typedef std::vector<std::string> Strings;

// A connected controller whose help text has no revision line, so nothing
// is cached and every query goes to the wire.
class Exchange : public ::testing::Test, protected WiredController {
protected:
    void SetUp() override { connectWithoutRevision(); }
};

TEST_F(Exchange, CommandWithoutReplyBufferIsPurgedWrittenAndDrainedOnly)
{
    // With this flag the fake port also logs its "waiting" and "read" calls, so the event list
    // proves that nothing was read.
    serial.logRx = true;
    serial.reply("HM\r\n", "stale>\r");
    EXPECT_EQ(0, dome.domeCommand("HM\r\n", nullptr, 0));
    EXPECT_EQ((Strings{"purge", "write HM\r\n", "drain"}), log.events);
    EXPECT_EQ((Strings{"HM\r\n"}), serial.writes);  // no terminating zero on the wire

    // The unread answer is collected up to its prompt and dropped before the
    // next exchange's purge (tests/test_acknowledgements.cpp times it).
    serial.reply("?\r\n", "fresh>\r");
    log.clear();
    char reply[64];
    EXPECT_EQ(0, dome.domeCommand("?\r\n", reply, sizeof reply));
    EXPECT_STREQ("fresh>\r", reply);
    // Both answers are 7 bytes long: the first "waiting 7", "read 7" pair is "stale>\r" being
    // dropped, the pair behind the drain is "fresh>\r". The old answer has to be collected before
    // the new command is written, or its prompt could be taken for the end of the new reply.
    EXPECT_EQ((Strings{"waiting 7", "read 7", "purge", "write ?\r\n", "drain", "waiting 7",
                       "read 7"}),
              log.events);
}

TEST_F(Exchange, FailingWriteIsDrainedAndReturnedWithoutReading)
{
    serial.logRx = true;
    serial.writeResult = 17;
    serial.reply("?\r\n", "RL 00\r>\r");
    char reply[16] = "untouched";
    EXPECT_EQ(17, dome.domeCommand("?\r\n", reply, sizeof reply));
    // The drain follows even a failed write. No "waiting" entry appears although logRx is on, so
    // the error ends the exchange before the first poll.
    EXPECT_EQ((Strings{"purge", "write ?\r\n", "drain"}), log.events);
    EXPECT_STREQ("untouched", reply);
    EXPECT_EQ(17, dome.domeCommand("HM\r\n", nullptr, 0));
}

TEST_F(Exchange, SilentControllerIsGivenUpAfterThreePollsAndTwoPauses)
{
    serial.logRx = true;
    char reply[16] = "untouched";
    EXPECT_EQ(QIR_NO_RESPONSE, dome.domeCommand("?\r\n", reply, sizeof reply));
    // The pauses stand between the polls and none follows the last one, so silence costs 2 x 25 =
    // 50 ms of sleep before the call gives up.
    EXPECT_EQ((Strings{"purge", "write ?\r\n", "drain", "waiting 0", "sleep 25", "waiting 0",
                       "sleep 25", "waiting 0"}),
              log.events);
    EXPECT_STREQ("untouched", reply);
}

TEST_F(Exchange, ReadFailureIsReturnedAtOnceAndBytesWaitingFailureIgnored)
{
    serial.reply("?\r\n", "RL 00\r>\r");
    serial.readResult = 42;
    char reply[16] = "untouched";
    EXPECT_EQ(42, dome.domeCommand("?\r\n", reply, sizeof reply));
    EXPECT_STREQ("untouched", reply);
    // Each read leaves its timeout in this list, so a single entry means that the failing read was
    // not repeated.
    EXPECT_EQ(1u, serial.readTimeouts.size());

    serial.readResult = 0;
    // The bytes-waiting call now reports error 8 but still delivers its count. The exchange goes
    // by the count alone, so the whole reply arrives.
    serial.bytesWaitingResult = 8;
    serial.reply("?\r\n", "RL 00\r>\r");
    EXPECT_EQ(0, dome.domeCommand("?\r\n", reply, sizeof reply));
    EXPECT_STREQ("RL 00\r>\r", reply);
}

// What reaches the caller's buffer: the text, zero-filled behind it, and
// always terminated inside the buffer, also when the reply fills all of it.
TEST_F(Exchange, ReplyIsCopiedTerminatedIntoTheCallersBuffer)
{
    // As long as the reply buffer itself, 2048 characters. The terminator needs the last place, so
    // the caller gets 2047 of them, which is what full.substr(1) stands for; likewise a buffer of
    // 8 takes 7 characters of the 12-byte reply.
    const std::string full(SERIAL_BUFFER_SIZE, 'x');
    const struct {
        const char* name;
        std::string rx;
        int size;
        std::string expected;
    } cases[] = {
        {"prompt", "RL 00\rD1 SHUT\r>\r", 64, "RL 00\rD1 SHUT\r>\r"},
        {"no prompt: partial text", "Posn 12", 64, "Posn 12"},
        {"caller buffer smaller than reply", "0123456789>\r", 8, "0123456"},
        {"reply fills the whole reply buffer", full, SERIAL_BUFFER_SIZE, full.substr(1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serial.reply("?\r\n", c.rx);
        // The '#' fill makes sure that the zeros found afterwards were written by domeCommand and
        // were not there from the start.
        std::vector<char> reply(static_cast<size_t>(c.size), '#');  // exact size for ASan
        // A reply without a prompt still counts as success here: "Posn 12" comes back with 0,
        // while readResponse itself answers such text with 5 (see NoPromptEndsIncomplete).
        ASSERT_EQ(0, dome.domeCommand("?\r\n", reply.data(), c.size));
        const size_t len = std::find(reply.begin(), reply.end(), '\0') - reply.begin();
        // If no zero was written, find returns the end and len equals the size; the case has to
        // stop here, before the text is judged.
        ASSERT_LT(len, reply.size());
        EXPECT_EQ(c.expected, std::string(reply.data(), len));
        EXPECT_TRUE(std::all_of(reply.begin() + len, reply.end(), [](char ch) { return ch == 0; }));
    }
}

// readResponse against a reply already on its way.
struct RxCase {
    const char* name;
    std::string rx;      // bytes the controller sends
    size_t chunk;        // bytes offered per poll
    // The table expects 0 for a reply with a prompt or a buffer filled to its last byte, 5 for
    // text that ended without either, and 209 when nothing was collected.
    int result;
    uint64_t count;
    std::string text;    // what lands in the buffer
    std::string left;    // what stays unread on the port
    int pauses;          // 25 ms sleeps
};

// GoogleTest prints a failing parameter through this operator, found because it shares the
// namespace of the type; without it the struct would be shown as raw bytes.
std::ostream& operator<<(std::ostream& os, const RxCase& c) { return os << c.name; }

class ReadResponse : public Exchange, public ::testing::WithParamInterface<RxCase> {};

TEST_P(ReadResponse, CollectsUpToThePrompt)
{
    const RxCase& c = GetParam();
    serial.chunkSize = c.chunk;
    serial.pushRx(c.rx);
    std::vector<char> buf(SERIAL_BUFFER_SIZE, '#');
    // A value no case expects, so readResponse must set the count itself, also when it fails and
    // the count is 0.
    uint64_t count = 12345;
    EXPECT_EQ(c.result, dome.readResponse(buf.data(), SERIAL_BUFFER_SIZE, count));
    EXPECT_EQ(c.count, count);
    // The text is cut by count and not by a terminator, because a completely full buffer has no
    // room for one: in ExactlyFullWithoutPrompt all 2048 bytes are text.
    EXPECT_EQ(c.text, std::string(buf.data(), static_cast<size_t>(count)));
    EXPECT_TRUE(std::all_of(buf.begin() + static_cast<long>(count), buf.end(),
                            [](char ch) { return ch == 0; }));
    EXPECT_EQ(c.left, serial.pendingRx());
    EXPECT_EQ(std::vector<int>(static_cast<size_t>(c.pauses), 25), sleeper.pauses);
    for (uint64_t t : serial.readTimeouts)
        EXPECT_EQ(500u, t);
}

// Three lengths around the limit. 2048 just fits and ends the read without a prompt. 2049 waiting
// at the first poll is more than fits, so nothing is taken. Of 2100 in chunks of 1000, two reads
// take 2000; the 100 left exceed the remaining room of 48 and stay on the port.
const std::string x2048(SERIAL_BUFFER_SIZE, 'x');
const std::string x2049(SERIAL_BUFFER_SIZE + 1, 'x');
const std::string x2100(2100, 'x');

// A chunk of 4096 offers each of these replies in one poll. Smaller chunks show how the prompt is
// found: "abc>\rxyz" in fours arrives as "abc>" and "\rxyz", so the search must cover the join
// between two reads. With "ab>\rcdef" in sixes the first read already holds the prompt, and "ef"
// is never fetched. A '>' without a line end behind it does not count.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadResponse,
    ::testing::Values(
        RxCase{"PromptCR", "Posn 10\r>\r", 4096, 0, 10, "Posn 10\r>\r", "", 0},
        RxCase{"PromptLFWithoutAnyCR", "Revision 2\n>\n", 4096, 0, 13, "Revision 2\n>\n", "", 0},
        RxCase{"PromptAtStartKeepsRestOfRead", ">\rtail", 4096, 0, 6, ">\rtail", "", 0},
        RxCase{"PromptInMiddleKeepsRestOfRead", "ab>\ncd", 4096, 0, 6, "ab>\ncd", "", 0},
        RxCase{"LaterChunksStayUnread", "ab>\rcdef", 6, 0, 6, "ab>\rcd", "ef", 0},
        RxCase{"ReplyInChunks", "RL 00\rD1 SHUT\r>\r", 3, 0, 16, "RL 00\rD1 SHUT\r>\r", "", 0},
        RxCase{"PromptSplitAcrossChunks", "abc>\rxyz", 4, 0, 8, "abc>\rxyz", "", 0},
        RxCase{"NoPromptEndsIncomplete", "partial", 4096, 5, 7, "partial", "", 2},
        RxCase{"GreaterThanWithoutLineEndIsNoPrompt", "a>b>", 4096, 5, 4, "a>b>", "", 2},
        RxCase{"SilentController", "", 4096, 209, 0, "", "", 2},
        RxCase{"MoreThanBufferAtFirstPoll", x2049, 4096, 209, 0, "", x2049, 0},
        RxCase{"RoomRunsOutMidReply", x2100, 1000, 5, 2000, x2100.substr(0, 2000),
               x2100.substr(2000), 0},
        RxCase{"ExactlyFullWithoutPrompt", x2048, 4096, 0, 2048, x2048, "", 0},
        RxCase{"FullBufferEndsReadInChunks", x2048 + "yy", 1024, 0, 2048, x2048, "yy", 0}),
    [](const ::testing::TestParamInfo<RxCase>& info) { return std::string(info.param.name); });

// A port that keeps claiming bytes but hands none over must not hold the
// caller forever: such polls count as empty ones.
TEST(ExchangeStuckPort, ClaimedBytesThatNeverArriveEndTheRead)
{
    // Reports success with zero bytes, while the count of waiting bytes, inherited from
    // FakeSerial, stays above zero because of the text pushed below.
    struct StuckSerial : FakeSerial {
        int readFile(void*, const uint64_t&, uint64_t& read, const uint64_t&) override
        {
            read = 0;
            return 0;
        }
    } serial;
    FakeSleeper sleeper;
    CQIRDome dome;
    dome.setSerxPointer(&serial);
    dome.setSleeper(&sleeper);
    serial.pushRx("never delivered");
    char buf[SERIAL_BUFFER_SIZE];
    uint64_t count = 0;
    EXPECT_EQ(QIR_NO_RESPONSE, dome.readResponse(buf, sizeof buf, count));
    EXPECT_EQ(0u, count);
    // Same limit as for a silent port: three polls with two pauses between them. Without it the
    // loop would go on for as long as the port claims data.
    EXPECT_EQ(3, serial.polls);
    EXPECT_EQ((std::vector<int>{25, 25}), sleeper.pauses);
}

// The three queries: five attempts, a 250 ms pause after every no-response,
// any other failure returned at once, the old snapshot kept on failure.
struct QueryCase {
    const char* name;
    const char* cmd;
    // Runs the query on the given object and returns its result code, so that one test body serves
    // all three queries.
    std::function<int(CQIRDome&)> call;
    std::function<const FieldList*(CQIRDome&)> snapshot;  // null: no snapshot
};

std::ostream& operator<<(std::ostream& os, const QueryCase& c) { return os << c.name; }

class QueryRetry : public Exchange, public ::testing::WithParamInterface<QueryCase> {
protected:
    // Gives the query one good answer first, so that a later failure has a snapshot to preserve:
    // "old\r>\r" is split into "old" and ">". The reset keeps this exchange out of the writes and
    // pauses the tests count.
    void prime()
    {
        serial.reply(GetParam().cmd, "old\r>\r");
        ASSERT_EQ(0, GetParam().call(dome));
        reset();
    }
    void expectOldSnapshot()
    {
        // The function has to be tested before it is called, since calling an empty std::function
        // throws. For the help query nothing is compared.
        if (const FieldList* s = GetParam().snapshot ? GetParam().snapshot(dome) : nullptr) {
            EXPECT_EQ((FieldList{"old", ">"}), *s);
        }
    }
    // Counts only the 250 ms pauses between attempts; the 25 ms ones belong to the polling inside
    // a single attempt.
    int retryPauses() const
    {
        return static_cast<int>(std::count(sleeper.pauses.begin(), sleeper.pauses.end(), 250));
    }
};

TEST_P(QueryRetry, SilentControllerGetsFiveAttemptsEachFollowedByAPause)
{
    prime();
    EXPECT_EQ(QIR_NO_RESPONSE, GetParam().call(dome));
    EXPECT_EQ(Strings(5, GetParam().cmd), serial.writes);
    // One attempt is 25 + 25 ms of polling plus 250 ms, and the fifth has its pause as well, so a
    // silent controller costs 5 x 300 = 1500 ms of sleep.
    EXPECT_EQ((std::vector<int>{25, 25, 250, 25, 25, 250, 25, 25, 250, 25, 25, 250, 25, 25, 250}),
              sleeper.pauses);
    expectOldSnapshot();
}

TEST_P(QueryRetry, AnswerOnTheThirdAttemptIsTaken)
{
    // One entry is used up per write of the command. The two empty ones are silent attempts, each
    // with its 250 ms pause; the third is answered, so no pause follows it.
    serial.queued[GetParam().cmd] = {"", "", "new\r>\r"};
    EXPECT_EQ(0, GetParam().call(dome));
    EXPECT_EQ(3u, serial.writes.size());
    EXPECT_EQ(2, retryPauses());
    if (GetParam().snapshot) {
        EXPECT_EQ((FieldList{"new", ">"}), *GetParam().snapshot(dome));
    }
}

TEST_P(QueryRetry, SerialFailureIsReturnedAtOnce)
{
    prime();
    serial.readResult = 42;
    serial.reply(GetParam().cmd, "x\r>\r");
    EXPECT_EQ(42, GetParam().call(dome));
    serial.readResult = 0;
    serial.writeResult = 7;
    EXPECT_EQ(7, GetParam().call(dome));
    // One write for the failed read and one for the failed write: neither error code leads to a
    // second attempt.
    EXPECT_EQ(2u, serial.writes.size());
    EXPECT_EQ(0, retryPauses());
    expectOldSnapshot();
}

TEST_P(QueryRetry, NotConnectedAnswersOneWithoutTraffic)
{
    dome.Disconnect();
    // Clears what disconnecting itself may have logged, so that the empty list speaks for the
    // query alone.
    reset();
    EXPECT_EQ(QIR_NOT_CONNECTED, GetParam().call(dome));
    EXPECT_TRUE(log.events.empty());
}

// The name function supplies the suffix of each test name, which GoogleTest requires to be unique
// and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Queries, QueryRetry,
    ::testing::Values(
        QueryCase{"ShortStatus", "?\r\n", [](CQIRDome& d) { return d.getShortStatus(); },
                  [](CQIRDome& d) { return &d.shortStatusFields(); }},
        QueryCase{"ExtendedStatus", "+\r\n", [](CQIRDome& d) { return d.getExtendedStatus(); },
                  [](CQIRDome& d) { return &d.extendedStatusFields(); }},
        QueryCase{"Help", "HELP\r\n",
                  [](CQIRDome& d) {
                      std::string version;
                      return d.getFirmwareVersion(version);
                  },
                  nullptr}),
    [](const ::testing::TestParamInfo<QueryCase>& info) { return std::string(info.param.name); });

} // namespace
