// The controller's status for our own hosts: one short status or one
// extended status per call, under the dome operations' lock, cut the way
// the dome operations read the same fields; nothing of it changes what the
// observatory application sees.
#include <gtest/gtest.h>

#include "controller_status.h"
#include "dome_model.h"
#include "x2ids.h"

namespace {

// Checks what a host gets when it asks the driver for controller status, values and firmware
// through the queried interface. Most tests link a DomeRig, set the model or script a reply, call
// the interface, then compare the result, the recorded serial writes and the lock counts. The
// recorded writes are expected to be empty after a successful link, so what they hold later
// belongs to the call under test. The last tests look the other way: that a calibration keeps
// status reads off the line, and that status reads do not disturb a slew the host is polling.
typedef std::vector<std::string> Strings;

// The void pointer carries the address of the ControllerStatusInterface part of the driver, so the
// cast back must name that same type. With multiple bases, another part of the object may sit at a
// different address.
ControllerStatusInterface& statusOf(DomeRig& rig)
{
    void* answer = nullptr;
    rig.dome().queryAbstraction(QIRDOME_ID_CONTROLLER_STATUS, &answer);
    EXPECT_NE(answer, nullptr);
    return *static_cast<ControllerStatusInterface*>(answer);
}

TEST(ControllerStatus, ShortStatusesAreCutIntoWhatAHostShows)
{
    struct Case {
        const char* name;
        const char* reply;
        int rc;
        double az;
        bool atHome, turning, raining;
        PanelReading main, dropout;
    };
    // Azimuths come back within one turn, so 370.00 gives 10.0, and a Home line beats Posn, so
    // 179.90 with Home 180.00 gives 180.0. An unfamiliar panel word reads as PanelUnknown and a
    // missing RAIN line as dry, both with result 0. A missing relay field or a missing or
    // non-numeric azimuth refuses the whole reply with 206; the values after 206 in those rows are
    // fillers.
    const Case cases[] = {
        {"stopped, open, dry", "Posn 100.25\rRL 00\rD1 OPEN\rD2 OPEN\rRAIN OFF\r>\r", 0, 100.25,
         false, false, false, PanelOpen, PanelOpen},
        {"at home, the home line's azimuth",
         "Posn 179.90\rHome 180.00\rRR 00\rD1 SHUT\rD2 SHUT\rRAIN OFF\r>\r", 0, 180.0, true,
         false, false, PanelShut, PanelShut},
        {"turning, closing in rain", "Posn 12.50\rRR 01\rD1 CLOSING\rD2 SHUT\rRAIN ON\r>\r", 0,
         12.5, false, true, true, PanelClosing, PanelShut},
        {"panels halted and unknown words", "Posn 370.00\rRL 01\rD1 STOPPED\rD2 AJAR\r>\r", 0,
         10.0, false, true, false, PanelStopped, PanelUnknown},
        {"no relay field", "Posn 12.50\rD1 OPEN\rD2 OPEN\rRAIN OFF\r>\r", 206, 0, false, false, false, PanelUnknown, PanelUnknown},
        {"no azimuth", "RL 00\rD1 OPEN\rD2 OPEN\rRAIN OFF\r>\r", 206, 0, false, false, false, PanelUnknown, PanelUnknown},
        {"an azimuth that is no number", "Posn north\rRL 00\rD1 OPEN\r>\r", 206, 0, false, false, false, PanelUnknown, PanelUnknown},
        {"noise", "x#%\r\x01\x02 7\rRL\r>\r", 206, 0, false, false, false, PanelUnknown, PanelUnknown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DomeRig rig;
        ASSERT_EQ(0, rig.link());
        // Set after the link, so that linking runs on the model's own replies and the read under
        // test is what meets this text.
        rig.model.statusOverride = c.reply;
        ControllerStatus s;
        EXPECT_EQ(c.rc, statusOf(rig).readControllerStatus(&s));
        // One query even for the 206 rows: a reply that arrives but cannot be cut is not asked for
        // again, unlike the silence tested below.
        EXPECT_EQ((Strings{"?\r\n"}), rig.serial->writes);
        // The lock has to be the first event and the unlock the last, which puts the serial
        // traffic between them; equal counts show that the 206 path releases it too.
        EXPECT_EQ("lock", rig.log.events.front());
        EXPECT_EQ("unlock", rig.log.events.back());
        EXPECT_EQ(rig.mutex->locks, rig.mutex->unlocks);
        // After a refusal the contents of s are not part of what is checked, and there is no good
        // reading to compare with the last one.
        if (c.rc)
            continue;
        EXPECT_DOUBLE_EQ(c.az, s.azimuth);
        EXPECT_EQ(c.atHome, s.atHome);
        EXPECT_EQ(c.turning, s.turning);
        EXPECT_EQ(c.raining, s.raining);
        EXPECT_EQ(c.main, s.main);
        EXPECT_EQ(c.dropout, s.dropout);
        // The same reply, cut again without traffic.
        rig.forget();
        ControllerStatus again;
        EXPECT_EQ(0, statusOf(rig).lastControllerStatus(&again));
        EXPECT_TRUE(rig.serial->writes.empty());
        EXPECT_DOUBLE_EQ(s.azimuth, again.azimuth);
        EXPECT_EQ(s.main, again.main);
    }
}

TEST(ControllerStatus, AQuietControllerIsAskedFiveTimesAndAnswers209)
{
    DomeRig rig;
    ASSERT_EQ(0, rig.link());
    // Silence starts after the link, which needs answers to succeed. Each of the five attempts is
    // then matched by one pause of 250; pauses of other lengths would not be counted here.
    rig.model.silent = true;
    ControllerStatus s;
    EXPECT_EQ(209, statusOf(rig).readControllerStatus(&s));
    EXPECT_EQ(Strings(5, "?\r\n"), rig.serial->writes);
    EXPECT_EQ(5u, std::count(rig.sleeper->pauses.begin(), rig.sleeper->pauses.end(), 250));
}

TEST(ControllerStatus, ValuesComeFromOneExtendedStatusWithThePlugInsOptions)
{
    DomeRig rig;
    // The three option flags come from the plug-in's settings, not from the extended status.
    // Dropout 0 must come out as dropoutDisabled false, and OpenOnUnpark, left unset, as false.
    rig.setOption("Dropout", 0);
    rig.setOption("CloseOnPark", 1);
    rig.model.coast = 3;
    rig.model.homeAz = 95.5;
    rig.model.ticks = 4321;
    rig.model.watchdog = 90;
    rig.model.rainSnow = 1;
    rig.model.rainSensors = 2;
    ASSERT_EQ(0, rig.link());

    // The link read them already: the last ones cost nothing.
    ControllerValues last;
    EXPECT_EQ(0, statusOf(rig).lastControllerValues(&last));
    EXPECT_TRUE(rig.serial->writes.empty());

    ControllerValues v;
    EXPECT_EQ(0, statusOf(rig).readControllerValues(&v));
    EXPECT_EQ((Strings{"+\r\n"}), rig.serial->writes);
    // Both copies must agree: the one kept from the link and the one just read from the line.
    for (const ControllerValues* x : {&last, &v}) {
        EXPECT_DOUBLE_EQ(95.5, x->homeAz);
        EXPECT_DOUBLE_EQ(3.0, x->azCoast);
        EXPECT_EQ(4321, x->ticksPerRev);
        EXPECT_EQ(90, x->watchdogSeconds);
        EXPECT_EQ(2, x->rainSensors);
        EXPECT_TRUE(x->rainSnowEnabled);
        EXPECT_FALSE(x->dropoutDisabled);
        EXPECT_TRUE(x->closeOnPark);
        EXPECT_FALSE(x->openOnUnpark);
    }
}

TEST(ControllerStatus, AValueTheStatusLacksKeepsTheLastOneKnown)
{
    DomeRig rig;
    rig.model.ticks = 4321;
    ASSERT_EQ(0, rig.link());
    // A reply without the home azimuth and with an empty counts line.
    rig.serial->reply("+\r\n", "Coast: 4\rEncoder Counts per 360:\rRain-Snow enabled: 2\r>\r");
    // A missing line and an empty line differ. Without a home azimuth line the 180.0 from the link
    // stays, but the counts line is there with no value, so ticksPerRev drops from 4321 to 0. The
    // coast is replaced by the 4 in the reply.
    ControllerValues v;
    EXPECT_EQ(0, statusOf(rig).readControllerValues(&v));
    EXPECT_DOUBLE_EQ(180.0, v.homeAz);
    EXPECT_DOUBLE_EQ(4.0, v.azCoast);
    EXPECT_EQ(0, v.ticksPerRev);
    EXPECT_EQ(0, v.watchdogSeconds);   // never read before
    EXPECT_FALSE(v.rainSnowEnabled);   // only 1 means on
}

TEST(ControllerStatus, RefusedWithoutALinkAndQuietDuringACalibration)
{
    DomeRig rig;
    ControllerStatus s;
    ControllerValues v;
    ControllerStatusInterface& status = statusOf(rig);
    EXPECT_EQ(215, status.readControllerStatus(&s));
    EXPECT_EQ(215, status.readControllerValues(&v));
    EXPECT_EQ(215, status.lastControllerStatus(&s));
    EXPECT_EQ(215, status.lastControllerValues(&v));
    FakeString firmware;
    EXPECT_EQ(215, status.linkFirmware(&firmware));
    EXPECT_TRUE(rig.serial->writes.empty());
    EXPECT_EQ(rig.mutex->locks, rig.mutex->unlocks);
    // One lock for each of the five refused calls: the link is checked under the lock, and getting
    // the interface takes none.
    EXPECT_EQ(5, rig.mutex->locks);

}

// The firmware the link read, with no traffic, also when the help text has
// no revision line; the host application's own firmware query still asks
// again then, as it always has.
TEST(ControllerStatus, TheLinksFirmwareComesWithNoTraffic)
{
    for (const std::string revision : {"Revision 3.1 (QIR Mirovanth)", ""}) {
        SCOPED_TRACE(revision);
        DomeRig rig;
        rig.model.revision = revision;
        ASSERT_EQ(0, rig.link());
        FakeString firmware;
        EXPECT_EQ(0, statusOf(rig).linkFirmware(&firmware));
        EXPECT_EQ(revision, firmware.text);
        EXPECT_TRUE(rig.serial->writes.empty());

        FakeString asked;
        rig.dome().deviceInfoFirmwareVersion(asked);
        EXPECT_EQ(revision, asked.text);
        EXPECT_EQ(revision.empty() ? Strings{"HELP\r\n"} : Strings{}, rig.serial->writes);
        EXPECT_EQ(rig.mutex->locks, rig.mutex->unlocks);
    }
}

TEST(ControllerStatus, NothingIsSentWhileACalibrationTurnsTheDome)
{
    // Uses the controller object directly, without the driver around it. The reading taken before
    // the calibration is the one that must come back during it, with result 0 rather than an
    // error.
    ControllerRig rig;
    ASSERT_EQ(0, rig.connect());
    ControllerStatus before;
    ASSERT_EQ(0, rig.dome.readStatus(before));
    ASSERT_EQ(0, rig.dome.calibrate());
    // Drops the recorded calibration command, so that an empty list means the status read sent
    // nothing.
    rig.forget();
    ControllerStatus during;
    EXPECT_EQ(0, rig.dome.readStatus(during));
    EXPECT_TRUE(rig.serial.writes.empty());
    EXPECT_DOUBLE_EQ(before.azimuth, during.azimuth);
}

TEST(ControllerStatus, TheHostsFourInterfacesAnswerAsBefore)
{
    DomeRig rig;
    X2Dome* d = rig.driver.get();
    const struct {
        const char* id;
        void* expected;
    } cases[] = {
        {X2_ID_MODAL_SETTINGS_DIALOG, static_cast<ModalSettingsDialogInterface*>(d)},
        {X2_ID_GUI_EVENT, static_cast<X2GUIEventInterface*>(d)},
        {X2_ID_SERIAL_PORT_PARAMS2, static_cast<SerialPortParams2Interface*>(d)},
        {QIRDOME_ID_CONTROLLER_STATUS, static_cast<ControllerStatusInterface*>(d)},
        {"org.qirdome.ControllerStatusInterface/2.0", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // Starts out non-null, so the unknown id passes only if the call really writes nullptr;
        // its result is 0 as well.
        void* answer = &answer;
        EXPECT_EQ(0, d->queryAbstraction(c.id, &answer));
        EXPECT_EQ(c.expected, answer);
    }

    // Status reads between the host's polls leave its slew as it was: the
    // same commands reach the controller, the slew completes as before.
    for (bool withStatus : {false, true}) {
        SCOPED_TRACE(withStatus);
        DomeRig r;
        ASSERT_EQ(0, r.link());
        ASSERT_EQ(0, r.dome().dapiGotoAzEl(90.0, 0));
        bool complete = false;
        int polls = 0;
        Strings commands;
        // The limit of 20 polls keeps a slew that does not finish from hanging the test; the check
        // after the loop then reports it.
        while (!complete && polls++ < 20) {
            if (withStatus) {
                ControllerStatus s;
                statusOf(r).readControllerStatus(&s);
            }
            ASSERT_EQ(0, r.dome().dapiIsGotoComplete(&complete));
        }
        EXPECT_TRUE(complete);
        for (const std::string& w : r.serial->writes)
            if (w != "?\r\n")
                commands.push_back(w);
        // Status queries are filtered out because their number differs between the two runs. A
        // single move must remain: a status read that upset the slew's state could show up as a
        // second, corrective one.
        EXPECT_EQ((Strings{"90.00 MV\r\n"}), commands);
    }
}

}  // namespace
