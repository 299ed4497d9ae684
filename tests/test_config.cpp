// The controller's configuration values: read from the extended status,
// written with one command each, and the three options of the object.
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "wired_controller.h"
#include "qirdome.h"

namespace {

typedef std::vector<std::string> Strings;

// Connect takes coast, home azimuth and encoder counts from this reply into the cached members.
// The watchdog time 30 and the 2 rain sensors are in the text too, yet their members stay 0 until
// something else fills them.
const char* const kExtendedStatus =
    "Coast: 3.5\r\nHome Azimuth: 170.25\r\nEncoder Counts per 360: 4000\r\n"
    "Watchdog Reset Time: 30\r\nRain sensors: 2\r\nRain-Snow enabled: 1\r\n>\r";

class Config : public ::testing::Test, protected WiredController {
protected:
    // A test starts connected, with three values cached and the traffic of Connect forgotten. A
    // failed ASSERT here makes gtest skip the test body, so nothing runs against a half connected
    // object.
    void SetUp() override
    {
        serial.reply("HELP\r\n", "Revision 1\n>\r");
        serial.responder = [](const std::string& cmd) {
            return std::string(cmd == "+\r\n" ? kExtendedStatus : "");
        };
        ASSERT_EQ(0, dome.Connect("port"));
        // From here on the controller answers just what a test queues with reply(). A responder
        // left in place would also answer the queries that are meant to meet silence.
        serial.responder = nullptr;
        reset();
    }
};

TEST_F(Config, ConnectRefreshesCoastHomeAndEncoderCounts)
{
    EXPECT_DOUBLE_EQ(3.5, dome.cachedAzCoast());
    EXPECT_DOUBLE_EQ(170.25, dome.cachedHomeAz());
    EXPECT_EQ(4000, dome.cachedTicksPerRev());
    EXPECT_DOUBLE_EQ(170.25, dome.cachedAz());  // last known azimuth starts at home
    EXPECT_EQ(0, dome.cachedWatchdogResetTime());
    EXPECT_EQ(0, dome.cachedRainSensorCount());
}

// One value query, seen as a double: its field, how it converts and which
// member (if any) follows the value read.
enum Kind { Real, Whole, Flag };
struct Query {
    const char* name;
    const char* field;
    Kind kind;
    // The double is both input and output: its value on entry is the out-parameter's starting
    // value, so a getter that leaves its out-parameter alone hands the same number back.
    std::function<int(CQIRDome&, double&)> read;
    std::function<double(const CQIRDome&)> member;  // null: no member follows
};

// Gives getters with double, int and bool out-parameters one signature, so that one table can hold
// them. The double passes through T both ways: an int getter that writes nothing returns 77 as 77,
// but bool would turn it into 1, so the flag tests start from 0 or 1.
template <class T, int (CQIRDome::*Get)(T&)>
int readAs(CQIRDome& dome, double& value)
{
    T v = static_cast<T>(value);
    const int result = (dome.*Get)(v);
    value = static_cast<double>(v);
    return result;
}

// The two shutdown queries read the same field, so one status line decides both. Coast lists no
// member because reading it leaves cachedAzCoast alone, which the numeric test checks separately.
const Query kQueries[] = {
    {"getDomeAzCoast", "Coast", Real, readAs<double, &CQIRDome::getDomeAzCoast>, nullptr},
    {"getDomeHomeAz", "Home Azimuth", Real, readAs<double, &CQIRDome::getDomeHomeAz>,
     [](const CQIRDome& d) { return d.cachedHomeAz(); }},
    {"getDomeStepPerRev", "Encoder Counts per 360", Whole,
     readAs<int, &CQIRDome::getDomeStepPerRev>,
     [](const CQIRDome& d) { return double(d.cachedTicksPerRev()); }},
    {"getWatchdogResetTimer", "Watchdog Reset Time", Whole,
     readAs<int, &CQIRDome::getWatchdogResetTimer>,
     [](const CQIRDome& d) { return double(d.cachedWatchdogResetTime()); }},
    {"getNbRainSensors", "Rain sensors", Whole, readAs<int, &CQIRDome::getNbRainSensors>,
     [](const CQIRDome& d) { return double(d.cachedRainSensorCount()); }},
    {"getAutoShutdown", "Rain-Snow enabled", Flag, readAs<bool, &CQIRDome::getAutoShutdown>,
     nullptr},
    {"getRainShutdown", "Rain-Snow enabled", Flag, readAs<bool, &CQIRDome::getRainShutdown>,
     nullptr},
};

// NaN can stand for "kept" because no line in the table yields it; even ": nan" reads as 0. It
// equals nothing, itself included, so look for it with std::isnan and not with ==.
const double kUnchanged = std::numeric_limits<double>::quiet_NaN();

// Each numeric query against one field line; the expected value is the
// out-parameter and the member, or kUnchanged when both keep their values.
TEST_F(Config, NumericQueriesReadTheSecondColonPart)
{
    const struct {
        const char* name;
        bool named;          // false: the line names another field
        std::string rest;    // what follows the field name
        double real;
        // Expected for the int fields: the number is cut where it stops being a whole one (12.75
        // gives 12, 1e999 gives 1), clamped to the int range, and 0 when the line is there without
        // a value part. For double fields that last case keeps the old value instead.
        double whole;
    } cases[] = {
        {"present", true, ": 12.75", 12.75, 12},
        {"spaces around the value", true, ":   42  ", 42, 42},
        {"absent", false, ": 12", kUnchanged, kUnchanged},
        {"no ':' part", true, " 12", kUnchanged, 0},
        {"nothing after ':'", true, ":", kUnchanged, 0},
        {"not a number", true, ": abc", 0, 0},
        {"more than one ':'", true, ": 7: 9", 7, 7},
        {"negative", true, ": -5", -5, -5},
        {"overflow saturates", true, ": 99999999999", 99999999999.0, INT_MAX},
        {"underflow saturates", true, ": -99999999999", -99999999999.0, INT_MIN},
        // Only decimal numbers, with a '.' point, and never an infinity.
        {"nan", true, ": nan", 0, 0},
        {"infinity", true, ": -inf", 0, 0},
        {"hexadecimal", true, ": 0x1A", 0, 0},
        {"decimal comma", true, ": 12,5", 12, 12},
        {"beyond the double range", true, ": 1e999", DBL_MAX, 1},
    };
    for (const Query& q : kQueries) {
        if (q.kind == Flag)
            continue;
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(q.name) + ": " + c.name);
            const double coastBefore = dome.cachedAzCoast();
            // A first read sets the member to 33, so a kept value shows.
            const std::string other = q.kind == Real ? "Watchdog Reset Time" : "Coast";
            serial.reply("+\r\n", std::string(q.field) + ": 33\r\n>\r");
            // In the absent case the line names a field that was not asked for. Queries for whole
            // numbers get a Coast line there, so the check on cachedAzCoast below also sees that a
            // coast value passing by is not picked up.
            serial.reply("+\r\n", (c.named ? q.field : other) + c.rest + "\r\n>\r");
            double value = 0;
            ASSERT_EQ(0, q.read(dome, value));
            // 77 and 33 differ so that a kept out-parameter and a kept member can be told apart:
            // with no value to read, value must still be 77 and the member 33.
            value = 77;
            reset();
            EXPECT_EQ(0, q.read(dome, value));
            EXPECT_EQ((Strings{"+\r\n"}), serial.writes);
            const double expected = q.kind == Real ? c.real : c.whole;
            EXPECT_DOUBLE_EQ(std::isnan(expected) ? 77 : expected, value);
            if (q.member) {
                EXPECT_DOUBLE_EQ(std::isnan(expected) ? 33 : expected, q.member(dome));
            }
            EXPECT_DOUBLE_EQ(coastBefore, dome.cachedAzCoast());  // coast is never cached by a read
        }
    }
}

// A missing field or value part is written as off with result 0, whereas a numeric query may keep
// its out-parameter. Text after a second colon is ignored, so "1: 0" is on. 4294967297 is 2^32 +
// 1, whose low 32 bits are 1, so a conversion that wrapped would report on.
TEST_F(Config, ShutdownFlagsAreOnExactlyForOne)
{
    const struct {
        const char* line;
        bool on;
    } cases[] = {
        {"Rain-Snow enabled: 1", true},
        {"Rain-Snow enabled:1: 0", true},
        {"Rain-Snow enabled: 0", false},
        {"Rain-Snow enabled: 2", false},
        {"Rain-Snow enabled: yes", false},
        {"Rain-Snow enabled: 4294967297", false},  // must not wrap round to 1
        {"Rain-Snow enabled 1", false},
        {"Coast: 1", false},
    };
    for (const Query& q : kQueries) {
        if (q.kind != Flag)
            continue;
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(q.name) + ": " + c.line);
            serial.reply("+\r\n", std::string(c.line) + "\r>\r");
            double value = c.on ? 0 : 1;
            EXPECT_EQ(0, q.read(dome, value));
            EXPECT_EQ(c.on ? 1 : 0, value);
        }
    }
}

TEST_F(Config, QueriesFailWithTheStatusCodeOrNotConnected)
{
    for (const Query& q : kQueries) {
        SCOPED_TRACE(q.name);
        // A silent controller: the out-parameter stays, except that the
        // shutdown queries have already reported off.
        const double memberBefore = q.member ? q.member(dome) : 0;
        // 1 survives the trip through double, int and bool, so "kept" reads as 1 for every query,
        // and a shutdown flag that was switched off reads as 0.
        double value = 1;
        EXPECT_EQ(QIR_NO_RESPONSE, q.read(dome, value));
        EXPECT_EQ(q.kind == Flag ? 0 : 1, value);
        if (q.member) {
            EXPECT_DOUBLE_EQ(memberBefore, q.member(dome));
        }
    }
    // Without a connection the refusal comes before anything else: even the shutdown flags keep
    // their 1 here, and no event is logged.
    dome.Disconnect();
    for (const Query& q : kQueries) {
        SCOPED_TRACE(q.name);
        reset();
        double value = 1;
        EXPECT_EQ(QIR_NOT_CONNECTED, q.read(dome, value));
        EXPECT_EQ(1, value);
        EXPECT_TRUE(log.events.empty());
    }
}

// Each setter: its exact command; the member follows only a good write;
// nothing at all while not connected.
TEST_F(Config, SettersSendTheirCommandAndUpdateAfterAGoodWrite)
{
    struct Setter {
        const char* name;
        std::function<int(CQIRDome&)> set;
        const char* sent;
        std::function<double(const CQIRDome&)> member;  // null: none
        // The member keeps the full value handed to the setter, while the command carries its
        // whole part, cut towards zero: -1.5 goes out as -1 and 2.9 as 2.
        double after;
    };
    auto homeAz = [](const CQIRDome& d) { return d.cachedHomeAz(); };
    auto coast = [](const CQIRDome& d) { return d.cachedAzCoast(); };
    auto ticks = [](const CQIRDome& d) { return double(d.cachedTicksPerRev()); };
    auto sensors = [](const CQIRDome& d) { return double(d.cachedRainSensorCount()); };
    // 2147483647.9 and -2147483648.9 lie outside the int range themselves, but their whole parts
    // are INT_MAX and INT_MIN, so they must be sent. An entry starts from the value that the
    // entries before it left in its member.
    const Setter setters[] = {
        {"coast -1.5", [](CQIRDome& d) { return d.setDomeAzCoast(-1.5); }, "-1 CS\r\n", coast, -1.5},
        {"coast 2.9", [](CQIRDome& d) { return d.setDomeAzCoast(2.9); }, "2 CS\r\n", coast, 2.9},
        {"home 180.7", [](CQIRDome& d) { return d.setHomeAz(180.7); }, "180 HZ\r\n", homeAz, 180.7},
        {"home 359.99", [](CQIRDome& d) { return d.setHomeAz(359.99); }, "359 HZ\r\n", homeAz,
         359.99},
        {"home at the int top", [](CQIRDome& d) { return d.setHomeAz(2147483647.9); },
         "2147483647 HZ\r\n", homeAz, 2147483647.9},
        {"home at the int bottom", [](CQIRDome& d) { return d.setHomeAz(-2147483648.9); },
         "-2147483648 HZ\r\n", homeAz, -2147483648.9},
        {"encoder counts", [](CQIRDome& d) { return d.setDomeStepPerRev(5000); }, "5000 LM\r\n",
         ticks, 5000},
        {"watchdog", [](CQIRDome& d) { return d.setWatchdogResetTimer(60); }, "60 WT\r\n", nullptr,
         0},
        {"auto shutdown on", [](CQIRDome& d) { return d.setAutoShutdown(true); }, "ON\r\n", nullptr,
         0},
        {"auto shutdown off", [](CQIRDome& d) { return d.setAutoShutdown(false); }, "OF\r\n",
         nullptr, 0},
        {"rain shutdown on", [](CQIRDome& d) { return d.setRainShutdown(true); }, "RN\r\n", nullptr,
         0},
        {"rain shutdown off", [](CQIRDome& d) { return d.setRainShutdown(false); }, "RF\r\n",
         nullptr, 0},
        {"rain sensors", [](CQIRDome& d) { return d.setNbRainSensors(2); }, "2 RS\r\n", sensors, 2},
    };
    // Every setter leaves its answer (none here) unread, and so does a failed
    // write: each exchange but the first begins by waiting out the silence.
    bool first = true;
    // Carries state: the first call describes an exchange with nothing unread, the later ones
    // expect the wait. Call it once per setter call and in the same order. EXPECT_EQ evaluates its
    // arguments once, so it can stand there.
    auto exchange = [&first](const char* sent) {
        const bool afterUnread = !first;
        first = false;
        return exchangeEvents(sent, afterUnread);
    };
    for (const Setter& s : setters) {
        SCOPED_TRACE(s.name);
        const double before = s.member ? s.member(dome) : 0;

        // The failing write comes first, while the member still differs from s.after. In the other
        // order a wrongly updated member would already hold the expected value.
        serial.writeResult = 9;
        reset();
        EXPECT_EQ(9, s.set(dome));
        EXPECT_EQ(exchange(s.sent), log.events);
        if (s.member) {
            EXPECT_DOUBLE_EQ(before, s.member(dome));
        }

        serial.writeResult = 0;
        reset();
        EXPECT_EQ(0, s.set(dome));
        EXPECT_EQ(exchange(s.sent), log.events);
        if (s.member) {
            EXPECT_DOUBLE_EQ(s.after, s.member(dome));
        }
    }
    dome.Disconnect();
    for (const Setter& s : setters) {
        SCOPED_TRACE(s.name);
        const double before = s.member ? s.member(dome) : 0;
        reset();
        EXPECT_EQ(QIR_NOT_CONNECTED, s.set(dome));
        EXPECT_TRUE(log.events.empty());
        if (s.member) {
            EXPECT_DOUBLE_EQ(before, s.member(dome));
        }
    }
}

// Degrees that cannot be sent as a whole number are refused unsent.
TEST_F(Config, CoastAndHomeOutsideTheIntRangeAreRefusedUnsent)
{
    const double inf = std::numeric_limits<double>::infinity();
    // 2147483648.0 and -2147483649.0 are the nearest whole numbers outside the int range, one step
    // past limits that the setter test sees accepted. NaN compares false with everything, so a
    // range check must be phrased to refuse it too.
    const double values[] = {1e10, -1e10, 2147483648.0, -2147483649.0,
                             std::numeric_limits<double>::quiet_NaN(), inf, -inf};
    for (double v : values) {
        SCOPED_TRACE(v);
        reset();
        EXPECT_EQ(QIR_COMMAND_FAILED, dome.setDomeAzCoast(v));
        EXPECT_EQ(QIR_COMMAND_FAILED, dome.setHomeAz(v));
        EXPECT_TRUE(log.events.empty());
        EXPECT_DOUBLE_EQ(3.5, dome.cachedAzCoast());
        EXPECT_DOUBLE_EQ(170.25, dome.cachedHomeAz());
    }
}

TEST(ConfigOptions, OptionAccessorsWorkWithoutConnectionAndSendNothing)
{
    FakeSerial serial;
    CQIRDome dome;
    dome.setSerxPointer(&serial);
    // Both start opposite to the defaults of a new object, which are dropout disabled and no
    // closing on park, so the getters have to write them.
    bool dropout = false, closeOnPark = true;
    dome.getDropoutDisabled(dropout);
    dome.getCloseOnPark(closeOnPark);
    EXPECT_TRUE(dropout);
    EXPECT_FALSE(closeOnPark);

    const struct {
        void (CQIRDome::*set)(bool);
        void (CQIRDome::*get)(bool&);
    } options[] = {{&CQIRDome::setDropoutDisabled, &CQIRDome::getDropoutDisabled},
                   {&CQIRDome::setCloseOnPark, &CQIRDome::getCloseOnPark},
                   {&CQIRDome::setOpenOnUnpark, &CQIRDome::getOpenOnUnpark}};
    for (const auto& o : options) {
        for (bool value : {true, false, true}) {
            (dome.*o.set)(value);
            bool read = !value;
            (dome.*o.get)(read);
            EXPECT_EQ(value, read);
        }
    }
    EXPECT_TRUE(serial.log().events.empty());
}

} // namespace
