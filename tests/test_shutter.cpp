// Shutter, dropout, rain and elevation: single status readings on the
// controller object, and whole open/close sequences driven through the
// driver's dome operations against the controller model.
#include <gtest/gtest.h>

#include "dome_model.h"

namespace {

typedef std::vector<std::string> Strings;

// Wraps the given lines in a position field, an RL field and the closing prompt. Each line passed
// in must end with \r, because the prompt is appended directly: "D1 SHUT\r" gives "Posn 10.00\rRL
// 00\rD1 SHUT\r>\r".
std::string status(const std::string& lines)
{
    return "Posn 10.00\rRL 00\r" + lines + ">\r";
}

// ---------------------------------------------------------------------------
// One status reading

struct PanelReading {
    const char* name;
    bool dropoutDisabled;
    std::string lines;  // shutter and rain lines of the short status
    int main;
    int dropout;
    double el;
};

class PanelReadingTest : public ::testing::TestWithParam<PanelReading> {};

TEST_P(PanelReadingTest, StatesAndElevation)
{
    const PanelReading& c = GetParam();
    ControllerRig rig;  // both panels show SHUT while connecting
    rig.dome.setDropoutDisabled(c.dropoutDisabled);
    ASSERT_EQ(0, rig.connect());

    // Applied only after connecting. An override in place earlier would remove the SHUT readings
    // that the two rows about keeping state rely on.
    rig.model.statusOverride = status(c.lines);
    // Neither 0 nor 90, so a call that leaves el unwritten fails the comparison.
    double el = -1.0;
    EXPECT_EQ(0, rig.dome.getDomeEl(el));
    EXPECT_EQ(c.main, rig.dome.mainShutterState());
    EXPECT_EQ(c.dropout, rig.dome.dropoutState());
    EXPECT_EQ(c.el, el);
}

const int kDropoutUnread = Undetermined;  // the dropout is never read while disabled

// With the dropout in use, 90 needs both panels open: OPEN with SHUT gives 0, OPEN with OPEN gives
// 90. With it disabled the D2 line has no effect. Case matters, so "open" is not OPEN and reads as
// moving; a D1 with no word after it leaves the Closed state from connecting.
INSTANTIATE_TEST_SUITE_P(
    Shutter, PanelReadingTest,
    ::testing::Values(
        PanelReading{"MainOpenNoDropout", true, "D1 OPEN\rD2 SHUT\rRAIN OFF\r", Open, kDropoutUnread, 90.0},
        PanelReading{"DropoutLineIgnoredWhenDisabled", true, "D1 SHUT\rD2 OPEN\rRAIN OFF\r", Closed, kDropoutUnread, 0.0},
        PanelReading{"MainOpenDropoutShut", false, "D1 OPEN\rD2 SHUT\rRAIN OFF\r", Open, Closed, 0.0},
        PanelReading{"BothOpen", false, "D1 OPEN\rD2 OPEN\rRAIN OFF\r", Open, Open, 90.0},
        PanelReading{"LowerCaseIsMoving", false, "D1 open\rD2 OPEN\rRAIN OFF\r", MainOpening, Open, 0.0},
        PanelReading{"OtherWordsAreMoving", false, "D1 OPENING\rD2 AJAR\rRAIN OFF\r", MainOpening, DropoutOpening, 0.0},
        PanelReading{"NoValueKeepsState", false, "D1\rD2 OPEN\rRAIN OFF\r", Closed, Open, 0.0},
        PanelReading{"NoPanelLinesKeepState", false, "RAIN OFF\r", Closed, Closed, 0.0}),
    [](const ::testing::TestParamInfo<PanelReading>& i) { return std::string(i.param.name); });

// Runs on one connection, and the order of the steps matters: without the dropout, the elevation
// carries over from one step to the next.
TEST(Shutter, ElevationWithoutDropoutFollowsTheCompletionChecks)
{
    ControllerRig rig;
    ASSERT_EQ(0, rig.connect());
    double el = -1.0;

    rig.model.main.shown = "OPEN";
    rig.dome.getDomeEl(el);
    EXPECT_EQ(90.0, el);

    // A status read alone never clears the flag in this mode.
    rig.model.main.shown = "SHUT";
    rig.dome.getDomeEl(el);
    EXPECT_EQ(90.0, el);

    bool complete = false;
    EXPECT_EQ(0, rig.dome.isCloseComplete(complete));
    EXPECT_TRUE(complete);
    rig.dome.getDomeEl(el);
    EXPECT_EQ(0.0, el);

    // A panel between its ends: a pending open poll gives 0, a pending close poll 90.
    rig.model.main.shown = "AJAR";
    EXPECT_EQ(0, rig.dome.isOpenComplete(complete));
    EXPECT_FALSE(complete);
    rig.dome.getDomeEl(el);
    EXPECT_EQ(0.0, el);
    EXPECT_EQ(0, rig.dome.isCloseComplete(complete));
    EXPECT_FALSE(complete);
    rig.dome.getDomeEl(el);
    EXPECT_EQ(90.0, el);
}

struct RainReading {
    const char* name;
    std::string reply;  // whole short status, "" for a silent controller
    bool raining;
};

class RainReadingTest : public ::testing::TestWithParam<RainReading> {};

TEST_P(RainReadingTest, Reported)
{
    const RainReading& c = GetParam();
    ControllerRig rig;
    ASSERT_EQ(0, rig.connect());
    if (c.reply.empty())
        rig.model.silent = true;
    else
        rig.model.statusOverride = c.reply;

    // Starts at the opposite of the expected value, so a call that writes nothing fails the row.
    bool raining = !c.raining;
    EXPECT_EQ(0, rig.dome.getRainState(raining));
    EXPECT_EQ(c.raining, raining);
}

INSTANTIATE_TEST_SUITE_P(
    Shutter, RainReadingTest,
    ::testing::Values(RainReading{"On", status("D1 SHUT\rRAIN ON\r"), true},
                      RainReading{"Off", status("D1 SHUT\rRAIN OFF\r"), false},
                      RainReading{"OnInsideAWord", status("D1 SHUT\rRAIN DONE\r"), true},
                      RainReading{"TwoFieldsOnly", "RAIN ON\r>\r", false},
                      RainReading{"NoRainLine", status("D1 SHUT\r"), false},
                      RainReading{"SilentController", "", false}),
    [](const ::testing::TestParamInfo<RainReading>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// Whole sequences through the driver

struct Sequence {
    const char* name;
    int dropoutOption;  // stored "Dropout": 0 drives the dropout, 1 does not
    bool open;
    const char* mainAtStart;
    const char* dropoutAtStart;
    // One entry per poll: the command that poll sent, "-" when it sent none, "done" when it
    // reported completion.
    Strings trace;
    // Panel commands of the whole run, the starting one included; status queries are left out.
    Strings actions;
    double el;
};

class SequenceTest : public ::testing::TestWithParam<Sequence> {};

// Stores the option and the panel positions before linking, starts the operation, then polls it to
// its end. The second command of a two-stage move is sent from inside a poll, so the sequence
// stops halfway when nobody polls.
TEST_P(SequenceTest, DrivenByThePolls)
{
    const Sequence& c = GetParam();
    DomeRig rig;
    rig.setOption("Dropout", c.dropoutOption);
    rig.model.main.shown = rig.model.main.target = c.mainAtStart;
    rig.model.dropout.shown = rig.model.dropout.target = c.dropoutAtStart;
    ASSERT_EQ(0, rig.link());

    ASSERT_EQ(0, c.open ? rig.dome().dapiOpen() : rig.dome().dapiClose());
    const PollRun run =
        rig.poll(c.open ? &X2Dome::dapiIsOpenComplete : &X2Dome::dapiIsCloseComplete);
    EXPECT_EQ(c.trace, run.trace);
    // The trace covers the polls alone, so the command sent by the start call shows up only here:
    // for example OP from dapiOpen, then DN from a poll.
    EXPECT_EQ(c.actions, actionsOf(rig.serial->writes));

    double az = 0.0, el = -1.0;
    EXPECT_EQ(0, rig.dome().dapiGetAzEl(&az, &el));
    EXPECT_EQ(c.el, el);
}

// Opening with both panels already open still takes two polls: the start sends OP, the first poll
// sees the main shutter open and sends DN, the second sees the dropout open and finishes. Closing
// a shut main shutter without the dropout finishes on the first poll.
INSTANTIATE_TEST_SUITE_P(
    Shutter, SequenceTest,
    ::testing::Values(
        // The poll that first sees the main shutter open sends "DN".
        Sequence{"OpenWithDropout", 0, true, "SHUT", "SHUT", {"-", "DN\r\n", "-", "done"},
                 {"OP\r\n", "DN\r\n"}, 90.0},
        // The poll that sees the dropout closed sends "CL".
        Sequence{"CloseWithDropout", 0, false, "OPEN", "OPEN", {"-", "CL\r\n", "-", "done"},
                 {"UP\r\n", "CL\r\n"}, 0.0},
        Sequence{"OpenWithoutDropout", 1, true, "SHUT", "SHUT", {"-", "done"}, {"OP\r\n"}, 90.0},
        Sequence{"CloseWithoutDropout", 1, false, "OPEN", "OPEN", {"-", "done"}, {"CL\r\n"}, 0.0},
        Sequence{"OpenAlreadyOpenWithDropout", 0, true, "OPEN", "OPEN", {"DN\r\n", "done"},
                 {"OP\r\n", "DN\r\n"}, 90.0},
        Sequence{"CloseAlreadyClosedWithoutDropout", 1, false, "SHUT", "SHUT", {"done"},
                 {"CL\r\n"}, 0.0}),
    [](const ::testing::TestParamInfo<Sequence>& i) { return std::string(i.param.name); });

// Rain is checked at the start of an open and again in an open poll, with 206 as the result; the
// close goes through while it still rains.
TEST(Shutter, RainRefusesAnOpenAndFailsAnOpenPollButNeverAClose)
{
    DomeRig rig;
    ASSERT_EQ(0, rig.link());

    rig.model.raining = true;
    EXPECT_EQ(206, rig.dome().dapiOpen());
    EXPECT_EQ(Strings{"?\r\n"}, rig.serial->writes);  // the rain check only

    rig.model.raining = false;
    ASSERT_EQ(0, rig.dome().dapiOpen());
    rig.model.raining = true;
    bool complete = true;
    EXPECT_EQ(206, rig.dome().dapiIsOpenComplete(&complete));
    EXPECT_FALSE(complete);

    EXPECT_EQ(0, rig.dome().dapiClose());
    EXPECT_EQ((Strings{"OP\r\n", "CL\r\n"}), actionsOf(rig.serial->writes));
}

// Once the sequence has moved on to the main shutter, the close check looks at that panel alone.
// The dropout counts only in the first stage, where SHUT lets CL be sent.
TEST(Shutter, CloseWithDropoutEndsOnTheMainShutterWhateverTheDropoutShows)
{
    ControllerRig rig;
    rig.dome.setDropoutDisabled(false);
    // Lets a commanded panel arrive by the next status, so one poll is enough to see the dropout
    // shut.
    rig.model.panelSteps = 0;
    rig.model.main.shown = rig.model.dropout.shown = "OPEN";
    ASSERT_EQ(0, rig.connect());
    bool complete = true;

    ASSERT_EQ(0, rig.dome.closeShutter());
    EXPECT_EQ(0, rig.dome.isCloseComplete(complete));  // dropout shut: sends "CL"
    EXPECT_FALSE(complete);
    rig.model.dropout.shown = "AJAR";
    EXPECT_EQ(0, rig.dome.isCloseComplete(complete));
    EXPECT_TRUE(complete);
    EXPECT_EQ(Closed, rig.dome.shutterSequence());
    EXPECT_EQ((Strings{"UP\r\n", "CL\r\n"}), actionsOf(rig.serial.writes));
}

// An abort puts the sequence in Stopped, and there the completion checks send no panel command:
// they wait until both panels show the wanted end. Each half moves the main shutter first and
// expects no completion until the dropout follows.
TEST(Shutter, AfterAbortTheChecksOnlyCompareBothPanels)
{
    ControllerRig rig;
    rig.dome.setDropoutDisabled(false);
    ASSERT_EQ(0, rig.connect());
    bool complete = true;

    ASSERT_EQ(0, rig.dome.openShutter());
    ASSERT_EQ(0, rig.dome.abortCurrentCommand());
    EXPECT_EQ(Stopped, rig.dome.shutterSequence());

    rig.model.main.shown = "OPEN";
    EXPECT_EQ(0, rig.dome.isOpenComplete(complete));
    EXPECT_FALSE(complete);
    rig.model.dropout.shown = "OPEN";
    EXPECT_EQ(0, rig.dome.isOpenComplete(complete));
    EXPECT_TRUE(complete);
    EXPECT_EQ(Open, rig.dome.shutterSequence());

    // Stops again, because the finished open left the sequence at Open; the close check below runs
    // without any closeShutter before it.
    ASSERT_EQ(0, rig.dome.abortCurrentCommand());
    rig.model.main.shown = "SHUT";
    EXPECT_EQ(0, rig.dome.isCloseComplete(complete));
    EXPECT_FALSE(complete);
    rig.model.dropout.shown = "SHUT";
    EXPECT_EQ(0, rig.dome.isCloseComplete(complete));
    EXPECT_TRUE(complete);

    EXPECT_EQ((Strings{"OP\r\n", "ST\r\n", "ST\r\n"}), actionsOf(rig.serial.writes));
}

TEST(Shutter, FailedStartSends)
{
    ControllerRig rig;
    ASSERT_EQ(0, rig.connect());
    rig.serial.writeResult = 42;

    // Opening changes nothing when "OP" cannot be sent (the rain check
    // before it is the first write).
    const int sequenceBefore = rig.dome.shutterSequence();
    const int mainBefore = rig.dome.mainShutterState();
    // The index counts from 0 over the writes made so far: with none recorded, the rain check is
    // write 0 and OP is write 1.
    rig.serial.failWriteOn = static_cast<int>(rig.serial.writes.size()) + 1;
    EXPECT_EQ(42, rig.dome.openShutter());
    EXPECT_EQ(sequenceBefore, rig.dome.shutterSequence());
    EXPECT_EQ(mainBefore, rig.dome.mainShutterState());

    // Closing moves the sequence on even when its command fails.
    rig.serial.failWriteOn = static_cast<int>(rig.serial.writes.size());
    // The index above has no +1: a close does no rain check, so its command is the very next
    // write.
    EXPECT_EQ(42, rig.dome.closeShutter());
    EXPECT_EQ(MainClosing, rig.dome.shutterSequence());
    EXPECT_EQ(MainClosing, rig.dome.mainShutterState());

    rig.dome.setDropoutDisabled(false);
    rig.serial.failWriteOn = static_cast<int>(rig.serial.writes.size());
    EXPECT_EQ(42, rig.dome.closeShutter());
    EXPECT_EQ(DropoutClosing, rig.dome.shutterSequence());
    EXPECT_EQ(DropoutClosing, rig.dome.dropoutState());
    // Failed writes are recorded too, which is what keeps the indexes above in step.
    EXPECT_EQ((Strings{"?\r\n", "OP\r\n", "CL\r\n", "UP\r\n"}), rig.serial.writes);
}

// A second-stage command that fails leaves the sequence in its first stage, so the next poll sees
// the same condition and sends the command again.
TEST(Shutter, FailedSecondStageIsSentAgainOnTheNextPoll)
{
    for (bool open : {true, false}) {
        SCOPED_TRACE(open ? "open" : "close");
        ControllerRig rig;
        rig.dome.setDropoutDisabled(false);
        rig.model.panelSteps = 0;
        ASSERT_EQ(0, rig.connect());
        ASSERT_EQ(0, open ? rig.dome.openShutter() : rig.dome.closeShutter());
        const int stage1 = open ? MainOpening : DropoutClosing;
        const int stage2 = open ? DropoutOpening : MainClosing;
        const char* second = open ? "DN\r\n" : "CL\r\n";
        auto poll = [&](bool& c) {
            return open ? rig.dome.isOpenComplete(c) : rig.dome.isCloseComplete(c);
        };

        // The open check reads the status twice before "DN", the close check once before "CL".
        rig.serial.writeResult = 42;
        // Counts from 0, so the offset equals the number of status queries to let through.
        rig.serial.failWriteOn = static_cast<int>(rig.serial.writes.size()) + (open ? 2 : 1);
        bool complete = true;
        EXPECT_EQ(42, poll(complete));
        EXPECT_FALSE(complete);
        EXPECT_EQ(stage1, rig.dome.shutterSequence());

        EXPECT_EQ(0, poll(complete));
        EXPECT_FALSE(complete);
        EXPECT_EQ(stage2, rig.dome.shutterSequence());
        const Strings actions = actionsOf(rig.serial.writes);
        // Stops here when the count is off, since actions[1] and actions[2] could be out of range.
        // The three are the start command, the failed send and its repeat.
        ASSERT_EQ(3u, actions.size());
        EXPECT_EQ(second, actions[1]);
        EXPECT_EQ(second, actions[2]);
    }
}

} // namespace
