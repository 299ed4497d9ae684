// The driver object against the simulated controller, in-process: link,
// identity and whole slews, with model time moved by the driver's own pauses
// and the host's polling; and the adapter's line, whose answers come after
// their latency and at the line's pace on the same clock.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "fakes.h"
#include "inprocess_serial.h"
#include "x2dome.h"

namespace {

struct Rig {
    explicit Rig(const qirsim::Options& o) : sim(o, clock.fn())
    {
        serial = new qirsim::InProcessSerial(sim, clock.fn());
        sleeper = new qirsim::ClockSleeper(&clock);
        ini = new FakeIni;
        driver.reset(new X2Dome("", 0, serial, nullptr, sleeper, ini, new FakeLogger,
                                new FakeMutex, new FakeTickCount));
    }
    int countMoves() const
    {
        int n = 0;
        for (const std::string& c : sim.commands())
            n += c.size() > 3 && c.compare(c.size() - 3, 3, " MV") == 0;
        return n;
    }

    qirsim::ManualClock clock{1000.0};
    qirsim::Controller sim;
    qirsim::InProcessSerial* serial;  // owned by the driver
    qirsim::ClockSleeper* sleeper;    // owned by the driver
    FakeIni* ini;                     // owned by the driver
    std::unique_ptr<X2Dome> driver;
};

TEST(SimInProcess, LinksAndReadsTheControllerIdentity)
{
    qirsim::Options o;
    o.homeAz = 200;
    o.startAz = 215.5;
    o.coastDeg = 3;
    Rig rig(o);
    ASSERT_EQ(rig.driver->establishLink(), 0);
    EXPECT_TRUE(rig.driver->isLinked());
    EXPECT_EQ(rig.sim.commands().front(), "HELP");
    EXPECT_EQ(rig.sim.decimals(), 2);

    FakeString fw;
    rig.driver->deviceInfoFirmwareVersion(fw);
    EXPECT_EQ(fw.text, o.revision);

    double az = -1, el = -1;
    ASSERT_EQ(rig.driver->dapiGetAzEl(&az, &el), 0);
    EXPECT_DOUBLE_EQ(az, 215.5);
    EXPECT_DOUBLE_EQ(el, 0.0);
}

TEST(SimInProcess, SlewRunsToCompletionOrFailsAfterItsCorrection)
{
    struct Case {
        double overshoot;
        int result;   // of the last completion poll
        int moves;    // "MV" commands the controller received
        double stopAt;
    };
    // From 180 to 90 with a coast of 2: 1.5 past the target is on target;
    // 3 past misses, and the correction then misses the other way.
    for (const Case& c : {Case{0, 0, 1, 90}, Case{1.5, 0, 1, 88.5}, Case{3, 206, 2, 93}}) {
        SCOPED_TRACE(c.overshoot);
        qirsim::Options o;
        o.overshootDeg = c.overshoot;
        o.rotationDegPerSec = 10;
        Rig rig(o);
        ASSERT_EQ(rig.driver->establishLink(), 0);

        ASSERT_EQ(rig.driver->dapiGotoAzEl(90.0, 0.0), 0);
        bool complete = false;
        int result = 0, polls = 0;
        while (!complete && result == 0 && polls < 100) {
            rig.clock.advance(1.0);  // the host polls once a second
            result = rig.driver->dapiIsGotoComplete(&complete);
            ++polls;
        }
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(complete, c.result == 0);
        EXPECT_EQ(rig.countMoves(), c.moves);
        EXPECT_NEAR(rig.sim.azimuth(), c.stopAt, 1e-6);
        EXPECT_LT(polls, 30);
        if (c.result == 0) {
            double az = 0, el = 0;
            rig.driver->dapiGetAzEl(&az, &el);
            EXPECT_NEAR(az, c.stopAt, 0.005);
        }
    }
}

// With a line clock an answer arrives after its latency, byte by byte at
// 19200 baud, and only after the answer before it; a purge drops only the
// bytes that have arrived.
TEST(SimInProcess, AnswersComeAfterTheirLatencyAtLinePace)
{
    const double spb = qirsim::kLineSecondsPerByte;
    for (const bool acknowledge : {true, false}) {
        SCOPED_TRACE(acknowledge ? "acknowledging" : "silent after commands");
        qirsim::ManualClock clock(50.0);
        qirsim::Options o;
        o.latencyMs = 5;
        o.ackLatencyMs = 20;
        o.acknowledge = acknowledge;
        qirsim::Controller sim(o, clock.fn());
        const std::string status = qirsim::Controller(o).handle("?");
        qirsim::InProcessSerial serial(sim, clock.fn());
        uint64_t n = 0;
        int waiting = -1;
        for (const std::string command : {"ST\r\n", "?\r\n"})
            serial.writeFile(command.data(), command.size(), n);

        // The status waits for the acknowledgement, when there is one.
        const double statusStart = acknowledge ? 0.020 + 5 * spb + 0.005 : 0.005;
        if (acknowledge) {
            clock.advance(0.019);
            serial.purgeTxRx();  // before the acknowledgement: nothing to drop
            EXPECT_EQ(serial.onTheLine(), 5 + status.size());
            clock.advance(0.001 + 2.5 * spb);
            serial.bytesWaitingRx(waiting);
            EXPECT_EQ(waiting, 3);
            EXPECT_EQ(serial.pendingRx(), "OK\r");
        } else {
            EXPECT_EQ(serial.onTheLine(), status.size());
        }
        clock.advance(statusStart + 9.5 * spb - (clock.now() - 50.0));
        serial.bytesWaitingRx(waiting);
        EXPECT_EQ(serial.pendingRx(), (acknowledge ? "OK\r>\r" : "") + status.substr(0, 10));

        serial.purgeTxRx();
        clock.advance(1.0);
        serial.bytesWaitingRx(waiting);
        EXPECT_EQ(serial.pendingRx(), status.substr(10));
        EXPECT_EQ(serial.onTheLine(), 0u);
    }
}

}  // namespace
