// The controller answers every command, also those the driver sends without
// reading a reply: a short text ending in the prompt. Such an answer may
// still be on the line when the next exchange begins, where its purge cannot
// reach it. These tests put answers on a line that takes time (the fakes'
// shared clock advances only with the driver's own pauses) and check that
// every query gets its own reply, never the acknowledgement before it, and
// what that costs.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "dome_model.h"
#include "wired_controller.h"

namespace {

typedef std::vector<std::string> Strings;
typedef std::vector<FakeSerial::Piece> Pieces;

// When the acknowledgement of a command comes, in milliseconds after the
// command was written; the next command follows at once, so the exchange
// that follows polls at 0, 25 and 50 ms. The text is the controller's; the
// driver must not rely on it beyond the prompt.
struct AckTiming {
    const char* name;
    Pieces ack;
    Strings collected;  // what the next exchange does before its purge
};

std::ostream& operator<<(std::ostream& os, const AckTiming& t) { return os << t.name; }

const char* const kAck = "OK\r>\r";

const AckTiming kTimings[] = {
    // Complete before the next exchange begins: the first poll takes it.
    {"AlreadyWaiting", {{0, kAck}}, {"waiting 5", "read 5"}},
    // Arrives just after the next exchange has begun, too late for a purge.
    {"DuringThePurge", {{1, kAck}}, {"waiting 0", "sleep 25", "waiting 5", "read 5"}},
    // Arrives where the next exchange, reading its own reply, would be
    // half-way through.
    {"MidRead",
     {{30, kAck}},
     {"waiting 0", "sleep 25", "waiting 0", "sleep 25", "waiting 5", "read 5"}},
    // Its text and its prompt in different reads.
    {"SplitAcrossReads",
     {{10, "OK"}, {30, "\r>\r"}},
     {"waiting 0", "sleep 25", "waiting 2", "read 2", "waiting 0", "sleep 25", "waiting 3",
      "read 3"}},
    // A controller that acknowledges nothing: one silence window, 50 ms.
    {"NeverArrives", {}, silentCollection(true)},
};

// ---------------------------------------------------------------------------
// One exchange after a command sent without a reply buffer, event by event.

class AckExchange : public ::testing::TestWithParam<AckTiming>, protected WiredController {
protected:
    const std::string kStatus = "Posn 12.00\rRL 00\r>\r";

    void SetUp() override
    {
        connectWithoutRevision();
        serial.logRx = true;
        serial.timedResponder = [this](const std::string& cmd) {
            return cmd == "?\r\n" ? Pieces{{0, kStatus}} : GetParam().ack;
        };
    }
};

TEST_P(AckExchange, QueryAfterACommandCollectsTheAcknowledgementFirst)
{
    ASSERT_EQ(0, dome.domeCommand("HM\r\n", nullptr, 0));
    char reply[64];
    ASSERT_EQ(0, dome.domeCommand("?\r\n", reply, sizeof reply));
    EXPECT_STREQ(kStatus.c_str(), reply);
    const Strings query = {"purge", "write ?\r\n", "drain", "waiting 19", "read 19"};
    EXPECT_EQ(concat(concat({"purge", "write HM\r\n", "drain"}, GetParam().collected), query),
              log.events);

    // Nothing is left to collect: the next query goes straight to its purge.
    log.clear();
    ASSERT_EQ(0, dome.domeCommand("?\r\n", reply, sizeof reply));
    EXPECT_EQ(query, log.events);
    EXPECT_EQ(0u, serial.inFlight());
}

INSTANTIATE_TEST_SUITE_P(Timings, AckExchange, ::testing::ValuesIn(kTimings),
                         [](const ::testing::TestParamInfo<AckTiming>& info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------
// Which exchanges leave something to collect: whatever may still send bytes
// the driver has not read up to a prompt.

class AnswerLeftUnread : public ::testing::Test, protected WiredController {
protected:
    void SetUp() override
    {
        connectWithoutRevision();
        serial.logRx = true;
    }
    // The events of a query answered at once, after what went before.
    Strings nextQuery()
    {
        serial.readResult = 0;
        serial.writeResult = 0;
        serial.timedResponder = nullptr;
        serial.reply("?\r\n", "RL 00\r>\r");
        log.clear();
        char reply[64];
        EXPECT_EQ(0, dome.domeCommand("?\r\n", reply, sizeof reply));
        EXPECT_STREQ("RL 00\r>\r", reply);
        return log.events;
    }
};

TEST_F(AnswerLeftUnread, CommandsFailuresAndCutRepliesAreCollectedAtTheNextExchange)
{
    const Strings query = {"purge", "write ?\r\n", "drain", "waiting 8", "read 8"};
    char reply[64];
    const struct {
        const char* name;
        std::function<void()> exchange;
        Strings collected;  // before the next query's purge
    } cases[] = {
        {"query answered up to its prompt",
         [&] {
             serial.reply("?\r\n", "RL 00\r>\r");
             dome.domeCommand("?\r\n", reply, sizeof reply);
         },
         {}},
        // A no-response is followed by the queries' 250 ms pause anyway.
        {"query unanswered", [&] { dome.domeCommand("?\r\n", reply, sizeof reply); }, {}},
        {"command without reply buffer", [&] { dome.domeCommand("ST\r\n", nullptr, 0); },
         silentCollection(true)},
        {"query cut short: the rest may still come",
         [&] {
             serial.reply("?\r\n", "RL 0");
             dome.domeCommand("?\r\n", reply, sizeof reply);
         },
         silentCollection(true)},
        {"write failed: the controller may have taken it",
         [&] {
             serial.writeResult = 7;
             dome.domeCommand("?\r\n", reply, sizeof reply);
         },
         silentCollection(true)},
        // The reply the failed read did not take is collected and dropped.
        {"read failed",
         [&] {
             serial.readResult = 42;
             serial.reply("?\r\n", "RL 00\r>\r");
             dome.domeCommand("?\r\n", reply, sizeof reply);
         },
         {"waiting 8", "read 8"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.exchange();
        EXPECT_EQ(concat(c.collected, query), nextQuery());
    }
}

// The tail of a reply cut short by a pause is dropped, not read as the next
// reply.
TEST_F(AnswerLeftUnread, TailOfACutReplyIsNotTheNextReply)
{
    serial.timedResponder = [](const std::string& cmd) {
        return cmd == "?\r\n" ? Pieces{{0, "Posn 1"}, {60, "0.00\r>\r"}} : Pieces{{0, "Coast: 2\r>\r"}};
    };
    char reply[64];
    ASSERT_EQ(0, dome.domeCommand("?\r\n", reply, sizeof reply));
    EXPECT_STREQ("Posn 1", reply);
    ASSERT_EQ(0, dome.domeCommand("+\r\n", reply, sizeof reply));
    EXPECT_STREQ("Coast: 2\r>\r", reply);
}

// A failing read while collecting neither ends the exchange nor loses the
// command: it is sent and its reply read as usual.
TEST_F(AnswerLeftUnread, FailingReadWhileCollectingStillSendsTheCommand)
{
    serial.timedResponder = [](const std::string& cmd) {
        return cmd == "?\r\n" ? Pieces{{0, "RL 00\r>\r"}} : Pieces{{0, kAck}};
    };
    ASSERT_EQ(0, dome.domeCommand("HM\r\n", nullptr, 0));
    serial.readResult = 42;
    serial.failReadOn = 0;  // the collection's read
    char reply[64];
    ASSERT_EQ(0, dome.domeCommand("?\r\n", reply, sizeof reply));
    EXPECT_STREQ("RL 00\r>\r", reply);
    EXPECT_EQ((Strings{"purge", "write HM\r\n", "drain", "waiting 5", "read 5", "purge",
                       "write ?\r\n", "drain", "waiting 8", "read 8"}),
              log.events);
}

// ---------------------------------------------------------------------------
// The sequences that matter, against the dome model on a line that takes
// time, with every acknowledgement timing.

// A status reply takes its latency and its time on the wire (57 bytes at
// 1920 B/s): about 35 ms.
const int kReplyMs = 35;

void onTheLine(FakeSerial& serial, DomeModel& model, const Pieces& ack)
{
    serial.timedResponder = [&model, ack](const std::string& cmd) {
        const std::string answer = model.respond(cmd);
        return isQuery(cmd) ? Pieces{{kReplyMs, answer}} : ack;
    };
}

struct Sequence {
    const char* name;
    std::function<void(const Pieces& ack)> run;
};

std::ostream& operator<<(std::ostream& os, const Sequence& s) { return os << s.name; }

bool sent(const FakeSerial& serial, const std::string& cmd)
{
    return std::find(serial.writes.begin(), serial.writes.end(), cmd) != serial.writes.end();
}

const Sequence kSequences[] = {
    // Connect: the decimal format, then the extended status for the coast.
    {"DecimalFormatThenExtendedStatus",
     [](const Pieces& ack) {
         ControllerRig rig;
         rig.model.coast = 3;
         rig.model.homeAz = 100.0;
         rig.model.ticks = 5100;
         onTheLine(rig.serial, rig.model, ack);
         ASSERT_EQ(0, rig.dome.Connect("port"));
         EXPECT_DOUBLE_EQ(3.0, rig.dome.cachedAzCoast());
         EXPECT_DOUBLE_EQ(100.0, rig.dome.cachedHomeAz());
         EXPECT_EQ(5100, rig.dome.cachedTicksPerRev());
         EXPECT_DOUBLE_EQ(100.0, rig.dome.cachedAz());
     }},
    // The link ends with "ON" and "RN"; the status asked right after it.
    {"LinkThenStatus",
     [](const Pieces& ack) {
         DomeRig rig;
         rig.model.az = 100.25;
         rig.model.atHome = false;
         onTheLine(*rig.serial, rig.model, ack);
         ASSERT_EQ(0, rig.link());
         double az = -1, el = -1;
         ASSERT_EQ(0, rig.dome().dapiGetAzEl(&az, &el));
         EXPECT_DOUBLE_EQ(100.25, az);
     }},
    // A slew and its completion polls: no corrective move while it turns.
    {"SlewThenCompletionPolls",
     [](const Pieces& ack) {
         DomeRig rig;
         rig.model.az = 10.0;
         rig.model.atHome = false;
         rig.model.slewSteps = 3;
         onTheLine(*rig.serial, rig.model, ack);
         ASSERT_EQ(0, rig.link());
         ASSERT_EQ(0, rig.dome().dapiGotoAzEl(123.4, 0));
         const PollRun run = rig.poll(&X2Dome::dapiIsGotoComplete);
         EXPECT_EQ((Strings{"-", "done"}), run.trace);
         EXPECT_EQ(1, std::count(rig.serial->writes.begin(), rig.serial->writes.end(),
                                 "123.40 MV\r\n"));
     }},
    // "RN" ends the link; an open in the rain must send no "OP".
    {"RainShutdownThenOpenInTheRain",
     [](const Pieces& ack) {
         DomeRig rig;
         rig.model.raining = true;
         onTheLine(*rig.serial, rig.model, ack);
         ASSERT_EQ(0, rig.link());
         EXPECT_NE(0, rig.dome().dapiOpen());
         EXPECT_FALSE(sent(*rig.serial, "OP\r\n"));
     }},
    // Any other command before the rain check, here a stop.
    {"AbortThenOpenInTheRain",
     [](const Pieces& ack) {
         DomeRig rig;
         onTheLine(*rig.serial, rig.model, ack);
         ASSERT_EQ(0, rig.link());
         rig.model.raining = true;
         ASSERT_EQ(0, rig.dome().dapiAbort());
         EXPECT_NE(0, rig.dome().dapiOpen());
         EXPECT_FALSE(sent(*rig.serial, "OP\r\n"));
     }},
    // An unlink right after a command, and the next program to open the
    // port links: its handshake must read the help text.
    {"UnlinkThenTheNextLink",
     [](const Pieces& ack) {
         ControllerRig rig;
         onTheLine(rig.serial, rig.model, ack);
         ASSERT_EQ(0, rig.dome.Connect("port"));
         ASSERT_EQ(0, rig.dome.setRainShutdown(true));
         rig.dome.Disconnect();
         CQIRDome next;
         next.setSerxPointer(&rig.serial);
         next.setSleeper(&rig.sleeper);
         ASSERT_EQ(0, next.Connect("port"));
         const size_t writes = rig.serial.writes.size();
         std::string revision;
         EXPECT_EQ(0, next.getFirmwareVersion(revision));
         EXPECT_EQ(rig.model.revision, revision);
         EXPECT_EQ(writes, rig.serial.writes.size());  // cached by the handshake
     }},
    // The settings dialog's OK sends seven values in a row; opening it again
    // reads each back from the extended status.
    {"DialogSettersThenReads",
     [](const Pieces& ack) {
         ControllerRig rig;
         onTheLine(rig.serial, rig.model, ack);
         ASSERT_EQ(0, rig.connect());
         rig.dome.setHomeAz(190);
         rig.dome.setDomeStepPerRev(5100);
         rig.dome.setDomeAzCoast(4);
         rig.dome.setWatchdogResetTimer(30);
         rig.dome.setAutoShutdown(false);
         rig.dome.setRainShutdown(false);
         rig.dome.setNbRainSensors(2);
         double home = -1, coast = -1;
         int ticks = -1, watchdog = -1, sensors = -1;
         bool autoShutdown = true, rainShutdown = true;
         EXPECT_EQ(0, rig.dome.getDomeHomeAz(home));
         EXPECT_EQ(0, rig.dome.getDomeStepPerRev(ticks));
         EXPECT_EQ(0, rig.dome.getDomeAzCoast(coast));
         EXPECT_EQ(0, rig.dome.getAutoShutdown(autoShutdown));
         EXPECT_EQ(0, rig.dome.getRainShutdown(rainShutdown));
         EXPECT_EQ(0, rig.dome.getNbRainSensors(sensors));
         EXPECT_EQ(0, rig.dome.getWatchdogResetTimer(watchdog));
         EXPECT_DOUBLE_EQ(190.0, home);
         EXPECT_EQ(5100, ticks);
         EXPECT_DOUBLE_EQ(4.0, coast);
         EXPECT_FALSE(autoShutdown);
         EXPECT_FALSE(rainShutdown);
         EXPECT_EQ(2, sensors);
         EXPECT_EQ(30, watchdog);
     }},
};

class LateAcknowledgement
    : public ::testing::TestWithParam<std::tuple<AckTiming, Sequence>> {};

TEST_P(LateAcknowledgement, EveryQueryGetsItsOwnReply)
{
    std::get<1>(GetParam()).run(std::get<0>(GetParam()).ack);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, LateAcknowledgement,
    ::testing::Combine(::testing::ValuesIn(kTimings), ::testing::ValuesIn(kSequences)),
    [](const ::testing::TestParamInfo<std::tuple<AckTiming, Sequence>>& info) {
        return std::string(std::get<1>(info.param).name) + "_" + std::get<0>(info.param).name;
    });

} // namespace
