// Rotation, homing, parking and calibration: single status readings and
// completion arithmetic on the controller object, and slews, homings and
// parks driven through the driver's dome operations against the model.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>

#include "dome_model.h"

namespace {

// Checks how the dome's rotation is read, judged complete and driven. Tests on ControllerRig call
// the controller object directly and look at its cached values; tests on DomeRig go through the
// driver's dapi calls, and poll() repeats a completion call and returns a trace. In a trace "-"
// stands for pending polls, a command is one sent while polling, and "done" or "rc=206" ends it.
// Landing offsets queued in the model make moves miss by a chosen amount. Moves use them up in
// order, and a move with none left lands on its target.
typedef std::vector<std::string> Strings;

// Used both as an input and as an expected result; it compares unequal even to itself, which is
// why expectSame exists.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Adds the panel, rain and prompt lines, so a row can leave out its position or rotation line and
// still make a reply with several fields. Rows that need a shorter reply spell it out themselves.
std::string status(const std::string& lines)
{
    return lines + "D1 SHUT\rRAIN OFF\r>\r";
}

// Compares doubles, NaN equal to NaN.
void expectSame(double expected, double actual)
{
    // EXPECT_DOUBLE_EQ fails when both sides are NaN, so that case needs its own branch.
    if (std::isnan(expected))
        EXPECT_TRUE(std::isnan(actual)) << actual;
    else
        EXPECT_DOUBLE_EQ(expected, actual);
}

// ---------------------------------------------------------------------------
// One status reading

struct AzReading {
    // Becomes the last part of the test's name, so it has to be unique within its table and made
    // of letters and digits.
    const char* name;
    std::string lines;  // position and rotation lines
    double az;          // getDomeAz; the cached azimuth before is 180 (home)
    double homeCache;   // the cached azimuth after isDomeAtHome
    bool atHome;
};

class AzReadingTest : public ::testing::TestWithParam<AzReading> {};

// Reads the same reply twice, first through getDomeAz and then through isDomeAtHome, because the
// two leave different values in the cache for a negative position.
TEST_P(AzReadingTest, AzimuthAndHome)
{
    const AzReading& c = GetParam();
    ControllerRig rig;
    ASSERT_EQ(0, rig.connect());
    // The rows without a usable position expect this 180 to survive, so the starting point is
    // checked first.
    ASSERT_EQ(180.0, rig.dome.cachedAz());
    rig.model.statusOverride = status(c.lines);

    // A value no row expects, so a call that leaves az untouched fails.
    double az = -1.0;
    EXPECT_EQ(0, rig.dome.getDomeAz(az));
    expectSame(c.az, az);
    expectSame(c.az, rig.dome.cachedAz());

    // Starts as the opposite of the expected answer, so a call that does not write it fails.
    bool atHome = !c.atHome;
    EXPECT_EQ(0, rig.dome.isDomeAtHome(atHome));
    EXPECT_EQ(c.atHome, atHome);
    // For "Posn -10.50" getDomeAz has just cached 10.5; the home check reads the status again and
    // puts -10.5 there.
    expectSame(c.homeCache, rig.dome.cachedAz());
}

// Positions are reduced to the remainder of a turn, so 370.25 gives 10.25. A Home line supplies
// the azimuth and also means at home, even when its value is no number. A missing or empty Posn
// keeps the cached 180 with result 0, whereas "nan" counts as a value and reads as 0.
INSTANTIATE_TEST_SUITE_P(
    Rotation, AzReadingTest,
    ::testing::Values(
        AzReading{"Plain", "Posn 123.45\rRL 00\r", 123.45, 123.45, false},
        // The reading keeps its sign through the remainder; only getDomeAz drops it.
        AzReading{"Negative", "Posn -10.50\rRL 00\r", 10.5, -10.5, false},
        AzReading{"BeyondOneTurn", "Posn 370.25\rRL 00\r", 10.25, 10.25, false},
        AzReading{"HomeLineWins", "Posn 10.00\rHome 20.00\rRL 00\r", 20.0, 20.0, true},
        AzReading{"NoPositionKeepsCache", "RL 00\rD2 SHUT\r", 180.0, 180.0, false},
        AzReading{"PositionWithoutValue", "Posn\rRL 00\r", 180.0, 180.0, false},
        // Not decimal numbers: read as 0 on every C library, never NaN or
        // infinity (whose remainder of a turn would be NaN).
        AzReading{"NotANumberReadsAsZero", "Posn nan\rRL 00\r", 0.0, 0.0, false},
        AzReading{"InfinityReadsAsZero", "Posn -inf\rHome inf\rRL 00\r", 0.0, 0.0, true},
        AzReading{"HugeStaysFinite", "Posn 1e999\rRL 00\r", std::fmod(DBL_MAX, 360.0),
                  std::fmod(DBL_MAX, 360.0), false}),
    [](const ::testing::TestParamInfo<AzReading>& i) { return std::string(i.param.name); });

struct MotionReading {
    const char* name;
    std::string reply;  // whole short status, "" for a silent controller
    bool moving;
};

class MotionReadingTest : public ::testing::TestWithParam<MotionReading> {};

// An unanswered query is not an error here: the call still returns 0 and reports the dome as
// moving, so a caller waiting for a stop goes on waiting.
TEST_P(MotionReadingTest, Moving)
{
    const MotionReading& c = GetParam();
    ControllerRig rig;
    ASSERT_EQ(0, rig.connect());
    // An empty reply in the table means no answer at all, not an empty line.
    if (c.reply.empty())
        rig.model.silent = true;
    else
        rig.model.statusOverride = c.reply;
    bool moving = !c.moving;
    EXPECT_EQ(0, rig.dome.isDomeMoving(moving));
    EXPECT_EQ(c.moving, moving);
}

// The rotation value is not judged as a number: 00 means stopped, but 000 counts as turning. A
// missing rotation line or an empty value counts as stopped, provided the reply has enough fields.
// TwoFields shows the other side: with so little in the reply, the dome counts as moving although
// the field says 00.
INSTANTIATE_TEST_SUITE_P(
    Rotation, MotionReadingTest,
    ::testing::Values(MotionReading{"Stopped", status("Posn 1.00\rRL 00\r"), false},
                      MotionReading{"Turning", status("Posn 1.00\rRL 01\r"), true},
                      MotionReading{"ThreeZeros", status("Posn 1.00\rRL 000\r"), true},
                      MotionReading{"RightField", status("Posn 1.00\rRR 01\r"), true},
                      MotionReading{"RightFieldStopped", status("Posn 1.00\rRR 00\r"), false},
                      MotionReading{"NoRotationLine", status("Posn 1.00\r"), false},
                      MotionReading{"RotationWithoutValue", status("Posn 1.00\rRL\r"), false},
                      MotionReading{"TwoFields", "Posn 1.00\rRL 00\r", true},
                      MotionReading{"SilentController", "", true}),
    [](const ::testing::TestParamInfo<MotionReading>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// Completion arithmetic: slews compare floors, homing compares ceilings.

struct Landing {
    const char* name;
    double target;  // slew target, or home azimuth for the homing cases
    double stops;   // where the dome stops
    // Tolerance in degrees on both sides of the target, both ends included.
    int coast;
    // Whether the first completion check accepts the landing.
    bool onTarget;
};

class SlewLandingTest : public ::testing::TestWithParam<Landing> {};

TEST_P(SlewLandingTest, FloorsWithinTheCoast)
{
    const Landing& c = GetParam();
    ControllerRig rig;
    rig.model.coast = c.coast;
    rig.model.slewSteps = 0;
    rig.model.landingOffsets = {c.stops - c.target};
    ASSERT_EQ(0, rig.connect());

    ASSERT_EQ(0, rig.dome.gotoAzimuth(c.target));
    // Drops the first move from the record; what is counted below can then only be a corrective
    // move.
    rig.forget();
    bool complete = !c.onTarget;
    EXPECT_EQ(0, rig.dome.isGoToComplete(complete));
    EXPECT_EQ(c.onTarget, complete);
    // A miss gets its corrective move at once.
    EXPECT_EQ(c.onTarget ? 0u : 1u, actionsOf(rig.serial.writes).size());
}

// With target 10 and coast 2, a stop at 12.9 has floor 12 and passes, while 13.2 has floor 13 and
// misses. The distance is taken around the circle: 359.6 and 0.3 have floors 359 and 0, one degree
// apart, but 2.1 is three away. The target counts as it was sent, with two decimals: 123.999 goes
// out as 124.00, so a stop at 124.0 fits even with coast 0, and 359.997 goes out as 360.00, which
// is north.
INSTANTIATE_TEST_SUITE_P(
    Rotation, SlewLandingTest,
    ::testing::Values(Landing{"SameFloor", 123.9, 123.1, 0, true},
                      Landing{"FloorBelow", 124.0, 123.9, 0, false},
                      Landing{"CoastUpperBound", 10.0, 12.9, 2, true},
                      Landing{"CoastLowerBound", 10.0, 8.0, 2, true},
                      Landing{"BeyondCoast", 10.0, 13.2, 2, false},
                      Landing{"AcrossNorth", 359.6, 0.3, 2, true},
                      Landing{"AcrossNorthBeyondCoast", 359.6, 2.1, 2, false},
                      Landing{"RoundsUpAsSent", 123.999, 124.0, 0, true},
                      Landing{"NorthSentAs360", 359.997, 0.0, 0, true},
                      Landing{"NotANumber", 90.0, kNaN, 2, false}),
    [](const ::testing::TestParamInfo<Landing>& i) { return std::string(i.param.name); });

class HomeLandingTest : public ::testing::TestWithParam<Landing> {};

// Same set-up as for the slews, with the model's home azimuth as the target. The landing is judged
// by its ceiling, so the accepted range differs from that of a slew with the same coast.
TEST_P(HomeLandingTest, CeilingsWithinTheCoast)
{
    const Landing& c = GetParam();
    ControllerRig rig;
    rig.model.coast = c.coast;
    rig.model.homeAz = c.target;
    rig.model.slewSteps = 0;
    rig.model.landingOffsets = {c.stops - c.target};
    ASSERT_EQ(0, rig.connect());

    ASSERT_EQ(0, rig.dome.goHome());
    rig.forget();
    bool complete = !c.onTarget;
    EXPECT_EQ(0, rig.dome.isFindHomeComplete(complete));
    EXPECT_EQ(c.onTarget, complete);
    // Near home settles with a move to home; outside gets one corrective move.
    char move[64];
    // The same command is expected for a hit and for a miss; what tells them apart is whether the
    // check reports completion.
    std::snprintf(move, sizeof move, "%.2f MV\r\n", c.target);
    EXPECT_EQ(Strings{move}, actionsOf(rig.serial.writes));
}

INSTANTIATE_TEST_SUITE_P(
    Rotation, HomeLandingTest,
    ::testing::Values(Landing{"CeilingNearHome", 180.0, 178.4, 2, true},
                      Landing{"CeilingOnLowerBound", 180.0, 177.01, 2, true},
                      Landing{"BelowLowerBound", 180.0, 177.0, 2, false},
                      Landing{"OnUpperBound", 180.0, 182.0, 2, true},
                      Landing{"CeilingAboveUpperBound", 180.0, 182.01, 2, false},
                      Landing{"HomeAtNorthAcrossIt", 0.0, 359.2, 1, true},
                      Landing{"NotANumber", 180.0, kNaN, 2, false}),
    [](const ::testing::TestParamInfo<Landing>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// Slews through the driver

struct Slew {
    const char* name;
    std::deque<double> offsets;  // landing of the first and second move
    Strings trace;
};

class SlewTest : public ::testing::TestWithParam<Slew> {};

// The first move goes out with the goto call itself. A corrective move can only come from a
// completion poll, so a host that stops polling gets none.
TEST_P(SlewTest, DrivenByThePolls)
{
    const Slew& c = GetParam();
    DomeRig rig;
    ASSERT_EQ(0, rig.link());  // coast 2
    rig.model.landingOffsets = c.offsets;

    ASSERT_EQ(0, rig.dome().dapiGotoAzEl(90.0, 30.0));
    EXPECT_EQ(Strings{"90.00 MV\r\n"}, rig.serial->writes);
    const PollRun run = rig.poll(&X2Dome::dapiIsGotoComplete);
    EXPECT_EQ(c.trace, run.trace);
}

// The coast is 2 around 90. An offset of 1.5 stops at 91.5, floor 91, and is accepted. An offset
// of 5.0 stops at 95 and brings one corrective move; if that one misses too, here at 86, the poll
// returns 206 instead of trying a third time.
INSTANTIATE_TEST_SUITE_P(
    Rotation, SlewTest,
    ::testing::Values(Slew{"Lands", {}, {"-", "done"}},
                      Slew{"LandsWithinCoast", {1.5}, {"-", "done"}},
                      Slew{"MissesOnce", {5.0, 0.0}, {"-", "90.00 MV\r\n", "-", "done"}},
                      Slew{"MissesTwice", {5.0, -4.0}, {"-", "90.00 MV\r\n", "-", "rc=206"}}),
    [](const ::testing::TestParamInfo<Slew>& i) { return std::string(i.param.name); });

TEST(Rotation, AfterAFailedSlewTheNextSlewGetsItsOwnCorrectiveMove)
{
    DomeRig rig;
    ASSERT_EQ(0, rig.link());
    // The first slew uses up two offsets and fails. The second misses with the third and lands
    // with the last. Had the mark of a used correction outlived the failure, the second slew would
    // end with 206 at its first miss.
    rig.model.landingOffsets = {5.0, 5.0, 5.0, 0.0};
    ASSERT_EQ(0, rig.dome().dapiGotoAzEl(90.0, 0.0));
    ASSERT_EQ("rc=206", rig.poll(&X2Dome::dapiIsGotoComplete).trace.back());

    ASSERT_EQ(0, rig.dome().dapiGotoAzEl(90.0, 0.0));
    EXPECT_EQ((Strings{"-", "90.00 MV\r\n", "-", "done"}),
              rig.poll(&X2Dome::dapiIsGotoComplete).trace);
}

// A slew drops the sign, so -90 is sent as 90.00, but it does not reduce to one turn, so 400 stays
// 400.00. The elevation plays no part, even when it is NaN. The goto calls follow one another
// without a completion poll, and each one must still be sent.
TEST(Rotation, SlewSendsTheAbsoluteAzimuthUnreduced)
{
    struct {
        double az;
        const char* sent;
    } const cases[] = {{-90.0, "90.00 MV\r\n"}, {400.0, "400.00 MV\r\n"}, {0.004, "0.00 MV\r\n"}};
    DomeRig rig;
    ASSERT_EQ(0, rig.link());
    for (const auto& c : cases) {
        for (double el : {0.0, -45.0, kNaN}) {
            rig.forget();
            EXPECT_EQ(0, rig.dome().dapiGotoAzEl(c.az, el));
            EXPECT_EQ(Strings{c.sent}, rig.serial->writes) << c.az << " el " << el;
        }
    }
    // The slew to -90 targets 90.
    rig.model.slewSteps = 0;
    // With slewSteps 0 the first poll finds the dome at 90. Completion without a corrective move
    // shows that the stored target lost its sign as well.
    ASSERT_EQ(0, rig.dome().dapiGotoAzEl(-90.0, 0.0));
    EXPECT_EQ(Strings{"done"}, rig.poll(&X2Dome::dapiIsGotoComplete).trace);
}

// Unlike a slew, a sync keeps the sign in what it sends. The cache gets the remainder of a turn
// with the sign kept: 370.5 becomes 10.5 and -90 stays -90. The remainder of an infinite value is
// NaN, hence expectSame. The elevation of 12 does not appear in the command.
TEST(Rotation, SyncSendsTheAzimuthAsGivenAndCachesItsRemainder)
{
    struct {
        double az;
        const char* sent;
        double cached;
    } const cases[] = {{-90.0, "-90.00 RE\r\n", -90.0},
                       {370.5, "370.50 RE\r\n", 10.5},
                       {kNaN, "nan RE\r\n", kNaN},
                       {-kInf, "-inf RE\r\n", kNaN}};
    ControllerRig rig;
    ASSERT_EQ(0, rig.connect());
    for (const auto& c : cases) {
        rig.forget();
        EXPECT_EQ(0, rig.dome.syncDome(c.az, 12.0));
        EXPECT_EQ(Strings{c.sent}, rig.serial.writes);
        expectSame(c.cached, rig.dome.cachedAz());
    }
}

// ---------------------------------------------------------------------------
// Homing and parking through the driver

TEST(Rotation, HomingThatLandsOnHome)
{
    DomeRig rig;
    ASSERT_EQ(0, rig.link());
    ASSERT_EQ(0, rig.dome().dapiFindHome());
    EXPECT_EQ(Strings{"HM\r\n"}, rig.serial->writes);
    EXPECT_EQ((Strings{"-", "done"}), rig.poll(&X2Dome::dapiIsFindHomeComplete).trace);
}

// 178.4 has the ceiling 179, which lies within 178 to 182, so the homing counts as done. The poll
// that finds this sends the move to the exact home azimuth and reports completion at once, without
// waiting for that move to land; the trace shows both in one entry.
TEST(Rotation, HomingThatSettlesNearHome)
{
    DomeRig rig;
    ASSERT_EQ(0, rig.link());
    rig.model.landingOffsets = {-1.6};  // stops at 178.4, no home line
    ASSERT_EQ(0, rig.dome().dapiFindHome());
    EXPECT_EQ((Strings{"-", "180.00 MV\r\n done"}),
              rig.poll(&X2Dome::dapiIsFindHomeComplete).trace);
}

TEST(Rotation, HomingThatFailsLeavesTheRetryMarkClear)
{
    DomeRig rig;
    ASSERT_EQ(0, rig.link());
    bool complete = false;
    // Before any unpark the unpark check leaves the flag alone.
    EXPECT_EQ(0, rig.dome().dapiIsUnparkComplete(&complete));
    EXPECT_FALSE(complete);

    // Three misses for four moves. The first homing and its correction both stop at 150 and end in
    // 206. The second homing misses once more, and its correction, with no offset left, lands on
    // home.
    rig.model.landingOffsets = {-30.0, -30.0, -30.0};
    const Strings failing = {"-", "180.00 MV\r\n", "-", "rc=206"};
    ASSERT_EQ(0, rig.dome().dapiFindHome());
    EXPECT_EQ(failing, rig.poll(&X2Dome::dapiIsFindHomeComplete).trace);

    // A failed homing counts as no longer parked.
    EXPECT_EQ(0, rig.dome().dapiIsUnparkComplete(&complete));
    EXPECT_TRUE(complete);

    // The next homing again gets its one corrective move.
    ASSERT_EQ(0, rig.dome().dapiFindHome());
    EXPECT_EQ((Strings{"-", "180.00 MV\r\n", "-", "done"}),
              rig.poll(&X2Dome::dapiIsFindHomeComplete).trace);
    // The record still covers both homings, so it also shows that neither sent more than one
    // corrective move.
    EXPECT_EQ((Strings{"HM\r\n", "180.00 MV\r\n", "HM\r\n", "180.00 MV\r\n"}),
              actionsOf(rig.serial->writes));
}

struct Park {
    const char* name;
    int panelSteps;
    int slewSteps;
};

class ParkTest : public ::testing::TestWithParam<Park> {};

// With close-on-park the park finishes only once the two-stage close and the
// homing are both done, whichever ends last.
TEST_P(ParkTest, CloseOnParkWaitsForShutterAndHome)
{
    const Park& c = GetParam();
    DomeRig rig;
    // Dropout 0 leaves the dropout in use, which gives the close its two stages: UP first, CL
    // later. Both options must be set before the link, and both panels start open so that there is
    // something to close.
    rig.setOption("CloseOnPark", 1);
    rig.setOption("Dropout", 0);
    rig.model.main.shown = rig.model.dropout.shown = "OPEN";
    rig.model.main.target = rig.model.dropout.target = "OPEN";
    rig.model.panelSteps = c.panelSteps;
    rig.model.slewSteps = c.slewSteps;
    ASSERT_EQ(0, rig.link());

    ASSERT_EQ(0, rig.dome().dapiPark());
    // The first stage of the close and the homing start together in the park call. The second
    // stage, CL, has to come from a later completion poll.
    EXPECT_EQ((Strings{"UP\r\n", "HM\r\n"}), rig.serial->writes);
    const PollRun run = rig.poll(&X2Dome::dapiIsParkComplete);
    EXPECT_EQ((Strings{"-", "CL\r\n", "-", "done"}), run.trace);
    EXPECT_EQ("SHUT", rig.model.main.shown);
    EXPECT_TRUE(rig.model.atHome);

    // Some pending poll already saw one of the two done.
    const PollRecord& last = run.polls.back();
    const PollRecord& beforeLast = run.polls[run.polls.size() - 2];
    EXPECT_FALSE(beforeLast.complete);
    // A poll with the shutter still open asks three times: shutter, motion, home. Once the shutter
    // is confirmed its query is dropped, and a dome still turning ends the poll after the motion
    // query. That leaves one query while pending and two, motion and home, in the poll that
    // completes.
    if (c.slewSteps > c.panelSteps) {
        // Shutter confirmed long before: only the homing is asked.
        EXPECT_EQ(1, beforeLast.statusQueries);
        EXPECT_EQ(2, last.statusQueries);
    } else {
        // Home reached long before: each poll asks shutter, motion and home.
        EXPECT_EQ(3, beforeLast.statusQueries);
    }

    // The next park waits for its own close again.
    rig.model.main.shown = rig.model.main.target = "OPEN";
    rig.model.dropout.shown = rig.model.dropout.target = "OPEN";
    // A confirmation of the closed shutter left over from the first park would let this one finish
    // without CL.
    ASSERT_EQ(0, rig.dome().dapiPark());
    EXPECT_EQ((Strings{"-", "CL\r\n", "-", "done"}), rig.poll(&X2Dome::dapiIsParkComplete).trace);
}

// The first row has the panels finish well ahead of the homing, the second well behind it, so each
// half of the wait is the last to end once.
INSTANTIATE_TEST_SUITE_P(Rotation, ParkTest,
                         ::testing::Values(Park{"ShutterFirst", 2, 12}, Park{"HomeFirst", 8, 1}),
                         [](const ::testing::TestParamInfo<Park>& i) {
                             return std::string(i.param.name);
                         });

// With the dropout in use, opening has two stages as well, in the reverse order of closing: OP
// goes out with the unpark call, after two status queries, and DN from a later poll.
TEST(Rotation, UnparkWithOpenOnUnparkOpensAndNeverRotates)
{
    DomeRig rig;
    rig.setOption("OpenOnUnpark", 1);
    rig.setOption("Dropout", 0);
    ASSERT_EQ(0, rig.link());

    ASSERT_EQ(0, rig.dome().dapiUnpark());
    EXPECT_EQ((Strings{"?\r\n", "?\r\n", "OP\r\n"}), rig.serial->writes);
    EXPECT_EQ((Strings{"-", "DN\r\n", "-", "done"}),
              rig.poll(&X2Dome::dapiIsUnparkComplete).trace);
    // The record covers the whole unpark, so a move or a homing sent at any point would show up
    // here.
    EXPECT_EQ((Strings{"OP\r\n", "DN\r\n"}), actionsOf(rig.serial->writes));
}

// Without a connection the unpark still returns 0 and clears the parked state, because it sends
// nothing when opening on unpark has not been asked for.
TEST(Rotation, UnparkNeedsNoConnection)
{
    ControllerRig rig;
    EXPECT_EQ(0, rig.dome.unparkDome());
    EXPECT_TRUE(rig.serial.writes.empty());
    EXPECT_FALSE(rig.dome.isParked());
}

// ---------------------------------------------------------------------------
// Calibration and abort, on the controller object (the settings dialog
// drives these)

struct Calibration {
    const char* name;
    bool homeSensor;
    // Status queries expected after the homing command.
    int homeChecks;
    // Pauses expected between those queries, in order.
    std::vector<int> pauses;
};

class CalibrationTest : public ::testing::TestWithParam<Calibration> {};

// A check made while the dome turns costs one query and returns without a pause. The check that
// finds the turn over does the rest in one call: it reads the extended status for the new encoder
// count, starts the homing, then asks for home repeatedly with pauses in between. That call can
// therefore take long, and it reports completion whether or not home shows up.
TEST_P(CalibrationTest, WaitsForHomeAfterTheTurn)
{
    const Calibration& c = GetParam();
    ControllerRig rig;
    rig.model.homeSensor = c.homeSensor;
    rig.model.calibrationSteps = 2;
    rig.model.slewSteps = 3;
    ASSERT_EQ(0, rig.connect());

    ASSERT_EQ(0, rig.dome.calibrate());
    EXPECT_TRUE(rig.dome.isCalibrating());
    bool complete = true;
    EXPECT_EQ(0, rig.dome.isCalibratingComplete(complete));  // still turning
    EXPECT_FALSE(complete);
    EXPECT_TRUE(rig.dome.isCalibrating());
    EXPECT_TRUE(rig.sleeper.pauses.empty());

    EXPECT_EQ(0, rig.dome.isCalibratingComplete(complete));
    EXPECT_TRUE(complete);
    EXPECT_FALSE(rig.dome.isCalibrating());
    EXPECT_EQ(5200, rig.dome.cachedTicksPerRev());

    Strings expected = {"LR\r\n", "?\r\n", "?\r\n", "+\r\n", "HM\r\n"};
    expected.insert(expected.end(), static_cast<size_t>(c.homeChecks), "?\r\n");
    EXPECT_EQ(expected, rig.serial.writes);
    EXPECT_EQ(c.pauses, rig.sleeper.pauses);
}

// A pause follows each check that does not see home, and none follows success. Home on the third
// check gives three queries and two pauses; home that never shows gives eleven of each and then
// the wait is given up.
INSTANTIATE_TEST_SUITE_P(
    Rotation, CalibrationTest,
    ::testing::Values(Calibration{"HomeNeverShows", false, 11, std::vector<int>(11, 1000)},
                      Calibration{"HomeOnThirdCheck", true, 3, {1000, 1000}}),
    [](const ::testing::TestParamInfo<Calibration>& i) { return std::string(i.param.name); });

TEST(Rotation, CalibrationReportsAFailedEncoderReadButIsOver)
{
    ControllerRig rig;
    rig.model.calibrationSteps = 0;
    ASSERT_EQ(0, rig.connect());
    ASSERT_EQ(0, rig.dome.calibrate());
    rig.serial.writeResult = 77;
    // LR is the one write recorded so far, so this gives 2. Counted from 0, the status query is
    // write 1 and gets through, and the "+" that reads the encoder count is write 2 and fails with
    // 77.
    rig.serial.failWriteOn = static_cast<int>(rig.serial.writes.size()) + 1;  // "?" then "+"
    bool complete = false;
    // The write error is passed on, yet the calibration ends and the homing is still sent. A
    // caller has to look at both the result and the flag, since a non-zero result here does not
    // mean that the calibration goes on.
    EXPECT_EQ(77, rig.dome.isCalibratingComplete(complete));
    EXPECT_TRUE(complete);
    EXPECT_FALSE(rig.dome.isCalibrating());
    EXPECT_EQ((Strings{"LR\r\n", "HM\r\n"}), actionsOf(rig.serial.writes));
}

// Held-back calls return 0 and send nothing, so their result does not tell a caller that they were
// ignored. A goto and a sync are still sent during a calibration. The azimuth query is answered
// from the cache.
TEST(Rotation, CalibrationHoldsBackWhatWouldDisturbIt)
{
    ControllerRig rig;
    // With these two settings a park would otherwise start a two-stage close, so the unchanged
    // shutter state below covers that path as well.
    rig.dome.setDropoutDisabled(false);
    rig.dome.setCloseOnPark(true);
    ASSERT_EQ(0, rig.connect());
    ASSERT_EQ(0, rig.dome.calibrate());
    // Taken after the calibration has started, to be compared once the calls are through: a
    // held-back open or close must not advance the shutter sequence either.
    const int sequence = rig.dome.shutterSequence();
    const int mainState = rig.dome.mainShutterState();
    const int dropoutState = rig.dome.dropoutState();

    double az = -1.0;
    struct {
        const char* name;
        std::function<int()> call;
        Strings sent;
    } const cases[] = {
        {"goHome", [&] { return rig.dome.goHome(); }, {}},
        {"parkDome", [&] { return rig.dome.parkDome(); }, {}},
        {"calibrate", [&] { return rig.dome.calibrate(); }, {}},
        {"openShutter", [&] { return rig.dome.openShutter(); }, {}},
        {"closeShutter", [&] { return rig.dome.closeShutter(); }, {}},
        {"getDomeAz", [&] { return rig.dome.getDomeAz(az); }, {}},
        {"gotoAzimuth", [&] { return rig.dome.gotoAzimuth(90.0); }, {"90.00 MV\r\n"}},
        {"syncDome", [&] { return rig.dome.syncDome(45.0, 0.0); }, {"45.00 RE\r\n"}},
    };
    for (const auto& c : cases) {
        rig.forget();
        EXPECT_EQ(0, c.call()) << c.name;
        EXPECT_EQ(c.sent, rig.serial.writes) << c.name;
    }
    // getDomeAz runs before the sync in the table, so az holds the azimuth from before the sync to
    // 45.
    EXPECT_EQ(180.0, az);  // the cached azimuth, unqueried
    EXPECT_EQ(sequence, rig.dome.shutterSequence());
    EXPECT_EQ(mainState, rig.dome.mainShutterState());
    EXPECT_EQ(dropoutState, rig.dome.dropoutState());
    EXPECT_TRUE(rig.dome.isCalibrating());
}

// The abort ends the calibration at once, without waiting for a completion check, and puts the
// shutter sequence to Stopped. The homing that follows proves the hold is really lifted: during a
// calibration it would also return 0, but HM would be missing from the writes.
TEST(Rotation, AbortStopsCalibrationAndShutterSequencing)
{
    ControllerRig rig;
    ASSERT_EQ(0, rig.connect());
    ASSERT_EQ(0, rig.dome.calibrate());
    rig.forget();

    EXPECT_EQ(0, rig.dome.abortCurrentCommand());
    EXPECT_EQ(Strings{"ST\r\n"}, rig.serial.writes);
    EXPECT_FALSE(rig.dome.isCalibrating());
    EXPECT_EQ(Stopped, rig.dome.shutterSequence());
    EXPECT_EQ(0, rig.dome.goHome());  // no longer held back
    EXPECT_EQ((Strings{"ST\r\n", "HM\r\n"}), rig.serial.writes);
}

} // namespace
