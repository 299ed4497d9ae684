// The driver's fifteen dome operations: refusal while not linked, the three
// ways a controller result reaches the host, the I/O mutex around every
// exchange, and azimuths from the host that are not ordinary numbers.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>

#include "dome_model.h"

namespace {

// Shortens the expected event and command lists. A braced list inside EXPECT_EQ needs extra
// parentheses, since the macro would otherwise split it at the commas between its elements.
typedef std::vector<std::string> Strings;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Out locations as the host passes them; a refused call must not touch them.
struct Outs {
    // Sentinel values that a refused call must leave as they are. Both numbers are exact in
    // binary, so the tests may compare them with plain EXPECT_EQ.
    double az = 123.0;
    double el = 45.0;
    bool flag = true;
};

// Gives all operations one call signature, so one test body can run any of them. Operations
// without out parameters ignore the Outs argument.
struct DapiOp {
    const char* name;
    std::function<int(X2Dome&, Outs&)> call;
};

// Each row runs through both DapiOpTest bodies, so an operation added here gets the refusal test
// and the locking test at once. The names become test name suffixes and must be unique and
// alphanumeric.
const DapiOp kOps[] = {
    {"GetAzEl", [](X2Dome& d, Outs& o) { return d.dapiGetAzEl(&o.az, &o.el); }},
    {"GotoAzEl", [](X2Dome& d, Outs&) { return d.dapiGotoAzEl(90.0, 10.0); }},
    {"Abort", [](X2Dome& d, Outs&) { return d.dapiAbort(); }},
    {"Open", [](X2Dome& d, Outs&) { return d.dapiOpen(); }},
    {"Close", [](X2Dome& d, Outs&) { return d.dapiClose(); }},
    {"Park", [](X2Dome& d, Outs&) { return d.dapiPark(); }},
    {"Unpark", [](X2Dome& d, Outs&) { return d.dapiUnpark(); }},
    {"FindHome", [](X2Dome& d, Outs&) { return d.dapiFindHome(); }},
    {"IsGotoComplete", [](X2Dome& d, Outs& o) { return d.dapiIsGotoComplete(&o.flag); }},
    {"IsOpenComplete", [](X2Dome& d, Outs& o) { return d.dapiIsOpenComplete(&o.flag); }},
    {"IsCloseComplete", [](X2Dome& d, Outs& o) { return d.dapiIsCloseComplete(&o.flag); }},
    {"IsParkComplete", [](X2Dome& d, Outs& o) { return d.dapiIsParkComplete(&o.flag); }},
    {"IsUnparkComplete", [](X2Dome& d, Outs& o) { return d.dapiIsUnparkComplete(&o.flag); }},
    {"IsFindHomeComplete", [](X2Dome& d, Outs& o) { return d.dapiIsFindHomeComplete(&o.flag); }},
    {"Sync", [](X2Dome& d, Outs&) { return d.dapiSync(45.0, 10.0); }},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// DapiOp. Without it a failure would print the parameter as raw bytes.
void PrintTo(const DapiOp& op, std::ostream* os)
{
    *os << op.name;
}

std::string opName(const ::testing::TestParamInfo<DapiOp>& i)
{
    return i.param.name;
}

// Every serial and sleep event lies inside exactly one lock.
void expectTrafficUnderLock(const EventLog& log)
{
    // Runs through the log with a nesting counter: lock, write, unlock gives 1, 1, 0. Several
    // pairs in a row would pass too, so callers also compare the mutex's lock count.
    int depth = 0;
    for (const std::string& e : log.events) {
        if (e == "lock") {
            ++depth;
            EXPECT_EQ(1, depth) << "nested lock";
        } else if (e == "unlock") {
            --depth;
            EXPECT_EQ(0, depth) << "unlock without lock";
        } else {
            EXPECT_EQ(1, depth) << "outside the lock: " << e;
        }
    }
    // Catches a lock that is still held when the log ends, which no check inside the loop would
    // see.
    EXPECT_EQ(0, depth);
}

class DapiOpTest : public ::testing::TestWithParam<DapiOp> {};

TEST_P(DapiOpTest, RefusedWithoutALink)
{
    const DapiOp& op = GetParam();
    // The ways to be without a link: never tried, tried and failed, and linked then ended.
    // SCOPED_TRACE prints the stage as its number, so 1 means FailedLink.
    enum Stage { Fresh, FailedLink, Terminated };
    for (Stage stage : {Fresh, FailedLink, Terminated}) {
        SCOPED_TRACE(stage);
        DomeRig rig;
        if (stage == FailedLink) {
            // A controller that does not answer makes the link attempt fail with 206.
            rig.model.silent = true;
            ASSERT_EQ(206, rig.dome().establishLink());
        } else if (stage == Terminated) {
            ASSERT_EQ(0, rig.link());
            ASSERT_EQ(0, rig.dome().terminateLink());
        }
        rig.forget();
        // Read after linking and unlinking, so the difference below counts the tested call alone.
        const int locksBefore = rig.mutex->locks;

        Outs outs;
        EXPECT_EQ(215, op.call(rig.dome(), outs));
        EXPECT_TRUE(rig.serial->writes.empty());
        // Even a refusal takes the lock, and nothing is sent or waited for between lock and
        // unlock.
        EXPECT_EQ((Strings{"lock", "unlock"}), rig.log.events);
        EXPECT_EQ(locksBefore + 1, rig.mutex->locks);
        EXPECT_EQ(rig.mutex->locks, rig.mutex->unlocks);
        EXPECT_EQ(123.0, outs.az);
        EXPECT_EQ(45.0, outs.el);
        EXPECT_TRUE(outs.flag);
    }
}

TEST_P(DapiOpTest, LockHeldAroundAllTraffic)
{
    const DapiOp& op = GetParam();
    // Each path leaves the operation at a different point, and each must release the mutex on its
    // way out.
    enum Path { NotLinked, ControllerFails, Succeeds };
    for (Path path : {NotLinked, ControllerFails, Succeeds}) {
        SCOPED_TRACE(path);
        DomeRig rig;
        // With both options every operation talks to the controller.
        rig.setOption("CloseOnPark", 1);
        rig.setOption("OpenOnUnpark", 1);
        if (path != NotLinked) {
            ASSERT_EQ(0, rig.link());
        }
        rig.forget();
        // Set only after linking, because the link itself has to write. The result code is not
        // checked on this path, as dapiAbort returns 0 even when its write fails.
        if (path == ControllerFails)
            rig.serial->writeResult = 209;
        const int locksBefore = rig.mutex->locks;

        Outs outs;
        const int rc = op.call(rig.dome(), outs);
        if (path == Succeeds) {
            EXPECT_EQ(0, rc);
            EXPECT_FALSE(rig.serial->writes.empty());
        }
        EXPECT_EQ(locksBefore + 1, rig.mutex->locks);
        EXPECT_EQ(rig.mutex->locks, rig.mutex->unlocks);
        expectTrafficUnderLock(rig.log);
    }
}

INSTANTIATE_TEST_SUITE_P(Bridge, DapiOpTest, ::testing::ValuesIn(kOps), opName);

// ---------------------------------------------------------------------------
// Result translation

// A collapsing operation whose controller operation fails because one of its
// commands cannot be sent: the serial failure code reaches the controller
// operation unchanged, the host sees 206.
struct Collapse {
    const char* name;
    std::function<void(DomeRig&)> prepare;  // after linking
    // Zero-based position within the call: 1 for Open means that one write goes through and the
    // second, "OP", fails.
    int failingWrite;                       // writes of the call before the failing one
    const char* failingCommand;
    std::function<int(X2Dome&)> call;
};

class CollapseTest : public ::testing::TestWithParam<Collapse> {};

TEST_P(CollapseTest, AnyControllerFailureBecomes206)
{
    const Collapse& c = GetParam();
    // None of these codes is 206, so a code passed through unchanged cannot satisfy the check
    // below.
    for (int code : {1, 209, 7}) {
        SCOPED_TRACE(code);
        DomeRig rig;
        rig.setOption("Dropout", 0);
        rig.setOption("CloseOnPark", 1);
        rig.setOption("OpenOnUnpark", 1);
        ASSERT_EQ(0, rig.link());
        // A row with nullptr holds an empty std::function, and calling that would throw.
        if (c.prepare)
            c.prepare(rig);
        // Turned into an index over all recorded writes, so it must be computed after prepare.
        // With 3 writes recorded and failingWrite 2, the write at index 5 fails.
        const int failAt = static_cast<int>(rig.serial->writes.size()) + c.failingWrite;
        rig.serial->writeResult = code;
        rig.serial->failWriteOn = failAt;

        EXPECT_EQ(206, c.call(rig.dome()));
        // Guards the indexing on the next line, and shows that the call got as far as the write
        // meant to fail.
        ASSERT_GT(rig.serial->writes.size(), static_cast<size_t>(failAt));
        EXPECT_EQ(c.failingCommand, rig.serial->writes[static_cast<size_t>(failAt)]);
    }
}

// Sets the shown and the target state together, so the main shutter already counts as open and the
// completion poll goes on to "DN".
void mainShutterOpen(DomeRig& rig)
{
    rig.model.main.shown = rig.model.main.target = "OPEN";
}

// Out location for the completion polls in the table below. Lambdas at namespace scope have no
// locals to capture, and the value is not checked.
bool g_flag;

// Abort has no row because it does not report controller failures; the next test covers it. The
// ASSERT_EQ calls in prepare need a lambda returning void, and a failure there leaves only that
// lambda.
INSTANTIATE_TEST_SUITE_P(
    Bridge, CollapseTest,
    ::testing::Values(
        Collapse{"GotoAzEl", nullptr, 0, "90.00 MV\r\n",
                 [](X2Dome& d) { return d.dapiGotoAzEl(90.0, 0.0); }},
        Collapse{"Open", nullptr, 1, "OP\r\n", [](X2Dome& d) { return d.dapiOpen(); }},
        Collapse{"Close", nullptr, 0, "UP\r\n", [](X2Dome& d) { return d.dapiClose(); }},
        Collapse{"Park", nullptr, 1, "HM\r\n", [](X2Dome& d) { return d.dapiPark(); }},
        Collapse{"FindHome", nullptr, 0, "HM\r\n", [](X2Dome& d) { return d.dapiFindHome(); }},
        Collapse{"Sync", nullptr, 0, "45.00 RE\r\n",
                 [](X2Dome& d) { return d.dapiSync(45.0, 0.0); }},
        Collapse{"IsOpenComplete",
                 [](DomeRig& r) { mainShutterOpen(r); ASSERT_EQ(0, r.dome().dapiOpen()); }, 2,
                 "DN\r\n", [](X2Dome& d) { return d.dapiIsOpenComplete(&g_flag); }},
        Collapse{"IsCloseComplete", [](DomeRig& r) { ASSERT_EQ(0, r.dome().dapiClose()); }, 1,
                 "CL\r\n", [](X2Dome& d) { return d.dapiIsCloseComplete(&g_flag); }},
        Collapse{"IsParkComplete", [](DomeRig& r) { ASSERT_EQ(0, r.dome().dapiPark()); }, 1,
                 "CL\r\n", [](X2Dome& d) { return d.dapiIsParkComplete(&g_flag); }},
        Collapse{"IsUnparkComplete",
                 [](DomeRig& r) { mainShutterOpen(r); ASSERT_EQ(0, r.dome().dapiUnpark()); }, 2,
                 "DN\r\n", [](X2Dome& d) { return d.dapiIsUnparkComplete(&g_flag); }}),
    [](const ::testing::TestParamInfo<Collapse>& i) { return std::string(i.param.name); });

TEST(Bridge, AbortIgnoresTheControllerResult)
{
    for (int code : {1, 209}) {
        DomeRig rig;
        ASSERT_EQ(0, rig.link());
        rig.serial->writeResult = code;
        EXPECT_EQ(0, rig.dome().dapiAbort());
        // The stop command is still attempted, exactly once, although its failure is not reported.
        EXPECT_EQ(Strings{"ST\r\n"}, rig.serial->writes);
    }
}

TEST(Bridge, GetAzElReadsAzimuthThenElevation)
{
    DomeRig rig;
    ASSERT_EQ(0, rig.link());
    // Two different status replies tell which read came first.
    rig.serial->reply("?\r\n", "Posn 11.00\rRL 00\rD1 SHUT\rRAIN OFF\r>\r");
    // The replies differ in both azimuth and shutter state. Azimuth 11 with elevation 90 is
    // possible only if the azimuth came from the first reply and the elevation from the second,
    // open one.
    rig.serial->reply("?\r\n", "Posn 22.00\rRL 00\rD1 OPEN\rRAIN OFF\r>\r");
    double az = 0.0, el = 0.0;
    EXPECT_EQ(0, rig.dome().dapiGetAzEl(&az, &el));
    EXPECT_EQ(11.0, az);
    EXPECT_EQ(90.0, el);
    EXPECT_EQ((Strings{"?\r\n", "?\r\n"}), rig.serial->writes);
}

// ---------------------------------------------------------------------------
// Azimuths from the host that are not ordinary numbers

struct OddAzimuth {
    const char* name;
    double az;
    // Prefix and total length together pin a command too long to spell out. 1e300 has 301 digits,
    // plus ".00" and the five characters of " MV\r\n": 309. A shortened number would miss the
    // length.
    const char* gotoPrefix;
    size_t gotoLength;
    const char* syncPrefix;
    size_t syncLength;
};

class OddAzimuthTest : public ::testing::TestWithParam<OddAzimuth> {};

// Expects exactly one write since the last forget or link, and checks its start, length and end.
void expectCommand(const Strings& writes, const char* prefix, size_t length, const char* tail)
{
    ASSERT_EQ(1u, writes.size());
    const std::string& cmd = writes[0];
    EXPECT_EQ(length, cmd.size()) << cmd;
    // rfind with position 0 can match only at the start, so this is a starts-with test.
    EXPECT_EQ(0u, cmd.rfind(prefix, 0)) << cmd;
    EXPECT_EQ(tail, cmd.substr(cmd.size() - std::string(tail).size()));
}

TEST_P(OddAzimuthTest, FormattedBoundedAndFollowedThrough)
{
    const OddAzimuth& c = GetParam();
    DomeRig rig;
    ASSERT_EQ(0, rig.link());

    // The NaN elevation, like the infinite one in the sync below, must leave no mark on the
    // command, which carries only the azimuth.
    EXPECT_EQ(0, rig.dome().dapiGotoAzEl(c.az, kNaN));
    expectCommand(rig.serial->writes, c.gotoPrefix, c.gotoLength, " MV\r\n");
    // A copy, because polling adds to the writes and the expected text is needed again afterwards.
    const std::string move = rig.serial->writes[0];

    // No reading can match such a target: one corrective move, then 206.
    const PollRun run = rig.poll(&X2Dome::dapiIsGotoComplete);
    EXPECT_EQ("rc=206", run.trace.back());
    // The writes were not cleared after the goto, so the first entry is the goto itself and the
    // second its one correction.
    EXPECT_EQ((Strings{move, move}), actionsOf(rig.serial->writes));

    // Clears the moves, since expectCommand accepts a single write only.
    rig.forget();
    EXPECT_EQ(0, rig.dome().dapiSync(c.az, -kInf));
    expectCommand(rig.serial->writes, c.syncPrefix, c.syncLength, " RE\r\n");
}

// Goto drops the sign of a negative azimuth while sync keeps it: minus infinity gives "inf MV"
// with 8 characters but "-inf RE" with 9.
INSTANTIATE_TEST_SUITE_P(
    Bridge, OddAzimuthTest,
    ::testing::Values(
        OddAzimuth{"NaN", kNaN, "nan MV", 8, "nan RE", 8},
        OddAzimuth{"MinusInfinity", -kInf, "inf MV", 8, "-inf RE", 9},
        OddAzimuth{"Infinity", kInf, "inf MV", 8, "inf RE", 8},
        OddAzimuth{"Huge", 1e300, "10000000000000000525047602552044202487", 309,
                   "10000000000000000525047602552044202487", 309},
        OddAzimuth{"MinusHuge", -1e300, "10000000000000000525047602552044202487", 309,
                   "-10000000000000000525047602552044202487", 310},
        OddAzimuth{"MinusLargest", -DBL_MAX, "17976931348623157081452742373170435679", 317,
                   "-17976931348623157081452742373170435679", 318}),
    [](const ::testing::TestParamInfo<OddAzimuth>& i) { return std::string(i.param.name); });

} // namespace
