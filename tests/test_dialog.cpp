// The settings dialog: filling the widgets, reading them back on OK, the
// failure paths, the dialog events with the calibration they drive, the
// I/O mutex around the modal run, and the utility that obtains and releases
// the dialog object.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "dialog_fakes.h"
#include "fakes.h"
#include "x2dome.h"
#include "x2modaluiutil.h"

namespace {

// A controller that answers the three queries from a little state.
struct DomeModel {
    bool moving = false;
    bool atHome = true;
    // Makes "+" go unanswered while the other queries still work, so a calibration can see the
    // dome stop and then fail to read its counts.
    bool extendedSilent = false;
    int counts = 5000;
    int rainSnow = 1;

    // Builds the reply from the current state, so a test changes a field and the next query sees
    // it. Commands other than the three queries get an empty string, which stands for silence. The
    // state does not follow commands: after LR or ST, moving is still whatever the test last set.
    std::string respond(const std::string& cmd) const
    {
        if (cmd == "HELP\r\n")
            return "QIR Mirovanth\nRevision 3.1\n>\r";
        if (cmd == "?\r\n")
            return std::string(atHome ? "Home 180.25" : "Posn 93.10") + "\rRL " +
                   (moving ? "01" : "00") + "\rD1 SHUT\rD2 SHUT\rRAIN OFF\r>\r";
        if (cmd == "+\r\n" && !extendedSilent)
            return "Coast: 2.50\rHome Azimuth: 180.25\rEncoder Counts per 360: " +
                   std::to_string(counts) +
                   "\rWatchdog Reset Time: 600\rRain-Snow enabled: " + std::to_string(rainSnow) +
                   "\rRain sensors: 2\r>\r";
        return "";
    }
};

// Settings store whose writes also go into the shared event log.
class LoggingIni : public FakeIni {
public:
    explicit LoggingIni(EventLog* log) : m_log(log) {}
    int writeInt(const char* section, const char* key, const int& value) override
    {
        // Logged before the base class writes, so a write that fails leaves its event too. The key
        // goes in without its section, as in "ini write Dropout".
        m_log->add(std::string("ini write ") + key);
        return FakeIni::writeInt(section, key, value);
    }

private:
    EventLog* m_log;
};

const int kInstance = 3;

// One driver object with recording fakes of everything it is given.
// Members are destroyed in reverse: the driver (and the services it owns)
// goes before the dialog and the controller model it refers to.
struct Rig {
    // Must stay the first member: the initialisers below pass its address on, and being destroyed
    // last it is still there for whatever the fakes log while they go.
    EventLog log;
    DomeModel model;
    FakeDialog dialog{&log};
    // The raw pointers from here on are kept for looking at the fakes, while the driver owns the
    // services behind them. Do not delete them here, and do not use them once dome is gone.
    FakeSerial* serial = new FakeSerial(&log);
    FakeSleeper* sleeper = new FakeSleeper();
    LoggingIni* ini = new LoggingIni(&log);
    FakeMutex* mutex = new FakeMutex(&log);
    FakeFacade* facade;
    std::unique_ptr<X2Dome> dome;

    explicit Rig(bool withFacade = true)
    {
        facade = withFacade ? new FakeFacade(&dialog, &log) : nullptr;
        // Holds the address of this Rig, so a Rig must stay where it was built. The model is read
        // at each command, so later changes show in the next answer.
        serial->responder = [this](const std::string& cmd) { return model.respond(cmd); };
        dome.reset(new X2Dome("", kInstance, serial, facade, sleeper, ini, new FakeLogger, mutex,
                              new FakeTickCount));
    }

    // Links with stored options that differ from one another, then forgets
    // the link's own traffic.
    void link()
    {
        // Stored before establishLink, so that the link works with these values. Both shutdown
        // keys are 1, so a test that sets rainSnow to 0 can see that the two boxes follow the
        // controller and not the store.
        ini->ints["QIRDome/AutoShutdown"] = 1;
        ini->ints["QIRDome/RainShutdown"] = 1;
        ini->ints["QIRDome/Dropout"] = 0;
        ini->ints["QIRDome/CloseOnPark"] = 1;
        ini->ints["QIRDome/OpenOnUnpark"] = 0;
        // ASSERT leaves only this function, not the calling test, which goes on after a failed
        // link.
        ASSERT_EQ(0, dome->establishLink());
        forget();
    }
    // Clears what was recorded, not the state: widget values, stored settings and the model stay.
    // Facade requests stay too, so counts of request 102 run from the start of the test. Call it
    // with no lock held, as an unlock afterwards would leave the two mutex counters unequal.
    void forget()
    {
        serial->writes.clear();
        ini->writes.clear();
        sleeper->pauses.clear();
        dialog.exchange.clearCalls();
        log.clear();
        mutex->locks = mutex->unlocks = 0;
    }

    // The states the description file gives the widgets the driver leaves alone.
    void fileDefaults()
    {
        FakeExchange& ex = dialog.exchange;
        ex.checks = {{"autoShutdown", 1}, {"rainShutdown", 0}, {"disableDropout", 1},
                     {"closeOnPark", 1}, {"openOnUnpark", 0}};
        ex.ints["nbRainSensors/value"] = 1;
    }

    // rfind(prefix, 0) can match at position 0 only, which makes it a starts-with test. With no
    // match the result is npos, the largest size_t, which compares as later than any event, so
    // check for it before using it as the later side of EXPECT_LT.
    size_t firstEvent(const std::string& prefix) const
    {
        for (size_t i = 0; i < log.events.size(); ++i)
            if (log.events[i].rfind(prefix, 0) == 0)
                return i;
        return std::string::npos;
    }
    size_t lastEvent(const std::string& prefix) const
    {
        // The condition compares first and then decrements, so the body sees size - 1 down to 0.
        // An empty log never enters the body, where the unsigned index would have wrapped.
        for (size_t i = log.events.size(); i-- > 0;)
            if (log.events[i].rfind(prefix, 0) == 0)
                return i;
        return std::string::npos;
    }
};

size_t countOf(const std::vector<std::string>& v, const std::string& s)
{
    return static_cast<size_t>(std::count(v.begin(), v.end(), s));
}

// Calls made on the exchange from the start of the run until the dialog opened.
std::vector<std::string> fillCalls(Rig& rig)
{
    // Filled with a copy, since the run may add calls after the dialog has opened. The hook keeps
    // a reference to this local after the return, so give the dialog a new hook before running it
    // again.
    std::vector<std::string> atOpen;
    rig.dialog.duringExec = [&](FakeExchange& ex) { atOpen = ex.calls; };
    rig.dome->execModalSettingsDialog();
    return atOpen;
}

// ---------------------------------------------------------------------------
// Filling the widgets

TEST(DialogFill, NotLinkedZeroesFourFieldsAndDisablesEightInOrder)
{
    Rig rig;
    rig.fileDefaults();
    // The list is compared as a whole, so the order, repeated calls and calls to other widgets
    // count as well. A further widget set by the driver needs its line here at the right place.
    const std::vector<std::string> expected = {
        "setPropertyDouble homePosition value 0",
        "setPropertyInt ticksPerRev value 0",
        "setPropertyDouble azimuthCoast value 0",
        "setPropertyInt watchdogInterval value 0",
        "setEnabled pushButton 0",
        "setEnabled homePosition 0",
        "setEnabled ticksPerRev 0",
        "setEnabled azimuthCoast 0",
        "setEnabled autoShutdown 0",
        "setEnabled rainShutdown 0",
        "setEnabled watchdogInterval 0",
        "setEnabled disableDropout 0",
    };
    EXPECT_EQ(expected, fillCalls(rig));
    EXPECT_TRUE(rig.serial->writes.empty());
    // nbRainSensors, closeOnPark and openOnUnpark keep what the file gave.
    EXPECT_EQ(1, rig.dialog.exchange.intValue("nbRainSensors"));
    EXPECT_EQ(1, rig.dialog.exchange.checks["closeOnPark"]);
    EXPECT_EQ(0, rig.dialog.exchange.checks["openOnUnpark"]);
    EXPECT_EQ(0, rig.dialog.exchange.enabled.count("nbRainSensors"));
}

TEST(DialogFill, LinkedShowsControllerValuesAndOptionsInOrder)
{
    Rig rig;
    rig.link();
    rig.model.rainSnow = 0;  // one field feeds both shutdown boxes
    const std::vector<std::string> expected = {
        "setPropertyDouble homePosition value 180.25",
        "setPropertyInt ticksPerRev value 5000",
        "setEnabled pushButton 1",
        "setPropertyDouble azimuthCoast value 2.5",
        "setChecked autoShutdown 0",
        "setChecked rainShutdown 0",
        "setPropertyInt nbRainSensors value 2",
        "setPropertyInt watchdogInterval value 600",
        "setChecked disableDropout 0",
        "setChecked closeOnPark 1",
        "setChecked openOnUnpark 0",
    };
    EXPECT_EQ(expected, fillCalls(rig));
    // One extended status exchange per controller value, nothing else.
    EXPECT_EQ(std::vector<std::string>(7, "+\r\n"), rig.serial->writes);

    rig.forget();
    rig.model.rainSnow = 1;
    const std::vector<std::string> calls = fillCalls(rig);
    EXPECT_EQ(1u, countOf(calls, "setChecked autoShutdown 1"));
    EXPECT_EQ(1u, countOf(calls, "setChecked rainShutdown 1"));
}

TEST(DialogFill, RunPassesFileNameDeviceTypeAndInstance)
{
    Rig rig;
    EXPECT_EQ(0, rig.dome->execModalSettingsDialog());
    EXPECT_EQ("QIRDome.ui", rig.dialog.loadedFile);
    EXPECT_EQ(5, rig.dialog.loadedType);
    EXPECT_EQ(kInstance, rig.dialog.loadedIndex);
    EXPECT_EQ(1, rig.dialog.execs);
}

// ---------------------------------------------------------------------------
// OK, Cancel and the settings store

TEST(DialogOk, LinkedSendsSevenCommandsAppliesOptionsAndStoresFiveKeys)
{
    Rig rig;
    rig.link();
    // Opening the dialog already sends queries and makes widget calls. These two marks, taken
    // while it is open, let the test cut both lists there, so that what follows is the work of OK
    // alone.
    size_t fillTraffic = 0;
    std::vector<std::string> callsAtOpen;
    rig.dialog.pressOK = true;
    // Runs after the widgets were filled and before they are read back, so the edits override the
    // filled values as a user's would.
    rig.dialog.duringExec = [&](FakeExchange& ex) {
        fillTraffic = rig.serial->writes.size();
        callsAtOpen = ex.calls;
        // The user's edits.
        ex.doubles["homePosition/value"] = 90.7;
        ex.ints["ticksPerRev/value"] = 7000;
        ex.doubles["azimuthCoast/value"] = 3.9;
        ex.ints["watchdogInterval/value"] = 120;
        ex.ints["nbRainSensors/value"] = 3;
        ex.checks = {{"autoShutdown", 0}, {"rainShutdown", 1}, {"disableDropout", 1},
                     {"closeOnPark", 0}, {"openOnUnpark", 2}};
    };
    EXPECT_EQ(0, rig.dome->execModalSettingsDialog());

    const std::vector<std::string> sent(rig.serial->writes.begin() + fillTraffic,
                                        rig.serial->writes.end());
    // Fractions are cut for the wire: 90.7 goes out as 90 and 3.9 as 3. The order is that of the
    // widget reads below, and the three option boxes send nothing.
    const std::vector<std::string> expectedSent = {"90 HZ\r\n", "7000 LM\r\n", "3 CS\r\n",
                                                   "120 WT\r\n", "OF\r\n",     "RN\r\n",
                                                   "3 RS\r\n"};
    EXPECT_EQ(expectedSent, sent);

    const std::vector<std::string> reads(rig.dialog.exchange.calls.begin() + callsAtOpen.size(),
                                         rig.dialog.exchange.calls.end());
    const std::vector<std::string> expectedReads = {
        "propertyDouble homePosition value", "propertyInt ticksPerRev value",
        "propertyDouble azimuthCoast value", "propertyInt watchdogInterval value",
        "isChecked autoShutdown",            "isChecked rainShutdown",
        "propertyInt nbRainSensors value",   "isChecked disableDropout",
        "isChecked closeOnPark",             "isChecked openOnUnpark",
    };
    EXPECT_EQ(expectedReads, reads);

    // The check state 2 of openOnUnpark is stored as 1 and shown again as 1 below, so a partly
    // checked box counts as on. The Dropout key holds the state of the disableDropout box as it
    // is: 1 means disabled.
    const std::vector<std::string> expectedKeys = {
        "QIRDome/AutoShutdown=0", "QIRDome/RainShutdown=1", "QIRDome/Dropout=1",
        "QIRDome/CloseOnPark=0", "QIRDome/OpenOnUnpark=1"};
    EXPECT_EQ(expectedKeys, rig.ini->writes);

    // The three options reached the controller object: the next opening
    // shows them back.
    rig.dialog.pressOK = false;
    rig.forget();
    const std::vector<std::string> calls = fillCalls(rig);
    EXPECT_EQ(1u, countOf(calls, "setChecked disableDropout 1"));
    EXPECT_EQ(1u, countOf(calls, "setChecked closeOnPark 0"));
    EXPECT_EQ(1u, countOf(calls, "setChecked openOnUnpark 1"));
}

TEST(DialogOk, NotLinkedSendsNothingAndStoresTheCheckStates)
{
    Rig rig;
    rig.fileDefaults();
    rig.dialog.pressOK = true;
    // The disabled boxes are read and stored all the same, so without a link OK writes the states
    // that fileDefaults gave them, while the number fields are not sent anywhere.
    EXPECT_EQ(0, rig.dome->execModalSettingsDialog());
    EXPECT_TRUE(rig.serial->writes.empty());
    const std::vector<std::string> expectedKeys = {
        "QIRDome/AutoShutdown=1", "QIRDome/RainShutdown=0", "QIRDome/Dropout=1",
        "QIRDome/CloseOnPark=1", "QIRDome/OpenOnUnpark=0"};
    EXPECT_EQ(expectedKeys, rig.ini->writes);
}

TEST(DialogOk, FailedWritesAreOredIntoTheResultAndAllFiveAttempted)
{
    Rig rig;
    rig.dialog.pressOK = true;
    // The two codes share no bits, so 0x10 | 0x03 = 0x13 shows both. RainShutdown is the second
    // key written, so the count of 5 also proves that a failure does not stop the keys after it.
    rig.ini->failKey["RainShutdown"] = 0x10;
    rig.ini->failKey["OpenOnUnpark"] = 0x03;
    EXPECT_EQ(0x13, rig.dome->execModalSettingsDialog());
    EXPECT_EQ(5u, rig.ini->writes.size());
}

// Leaving without OK, or a run that fails, reads nothing back and changes
// nothing, linked or not.
TEST(DialogOk, WithoutOkOrFailedRunNothingIsReadSentOrStored)
{
    struct Case {
        bool linked;
        int execResult;
        bool pressOK;
        int expected;
    };
    // The third case presses OK in a run that returns 7. The failed run outweighs the button, so
    // nothing is read back and 7 is returned.
    const Case cases[] = {
        {true, 0, false, 0}, {false, 0, false, 0}, {true, 7, true, 7}, {false, 9, false, 9}};
    for (const Case& c : cases) {
        SCOPED_TRACE("linked " + std::to_string(c.linked) + " exec " +
                     std::to_string(c.execResult));
        Rig rig;
        if (c.linked)
            rig.link();
        rig.dialog.execResult = c.execResult;
        rig.dialog.pressOK = c.pressOK;
        size_t callsAtOpen = 0, writesAtOpen = 0;
        // Taken while the dialog is open, because a linked opening has already made calls and sent
        // queries. Equal counts afterwards mean that nothing was added.
        rig.dialog.duringExec = [&](FakeExchange& ex) {
            callsAtOpen = ex.calls.size();
            writesAtOpen = rig.serial->writes.size();
        };
        EXPECT_EQ(c.expected, rig.dome->execModalSettingsDialog());
        EXPECT_EQ(callsAtOpen, rig.dialog.exchange.calls.size());
        EXPECT_EQ(writesAtOpen, rig.serial->writes.size());
        EXPECT_TRUE(rig.ini->writes.empty());
        EXPECT_EQ(0, rig.mutex->depth());
        EXPECT_EQ(1, rig.facade->count(102));
    }
}

// ---------------------------------------------------------------------------
// No dialog, and failures before the dialog opens

TEST(DialogUnavailable, EachEarlyReturnGivesItsCodeUnlockedAndReleasesWhatItGot)
{
    struct Case {
        const char* what;
        bool facade;
        int createResult;
        // With this set the facade reports failure and yet stores a dialog pointer. The driver
        // then answers 211 as for any failed request but still has to release the dialog, hence
        // the one release expected in that case.
        bool handOutOnFailure;
        bool exchange;
        int loadResult;
        int expected;
        int releases;
    };
    const Case cases[] = {
        {"no facade", false, 0, false, true, 0, 211, 0},
        {"request 101 fails", true, 4, false, true, 0, 211, 0},
        {"request 101 fails but stores a dialog", true, 4, true, true, 0, 211, 1},
        {"no exchange", true, 0, false, false, 0, 211, 1},
        {"load fails", true, 0, false, true, 42, 42, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig(c.facade);
        rig.link();
        if (c.facade) {
            rig.facade->createResult = c.createResult;
            rig.facade->handOutOnFailure = c.handOutOnFailure;
        }
        rig.dialog.exchangeAvailable = c.exchange;
        rig.dialog.loadResult = c.loadResult;
        rig.dialog.pressOK = true;

        EXPECT_EQ(c.expected, rig.dome->execModalSettingsDialog());
        // The lock is taken only after the dialog file has loaded, so these early returns have
        // nothing to unlock.
        EXPECT_EQ(0, rig.mutex->locks);
        EXPECT_EQ(0, rig.dialog.execs);
        EXPECT_TRUE(rig.dialog.exchange.calls.empty());
        EXPECT_TRUE(rig.serial->writes.empty());
        EXPECT_TRUE(rig.ini->writes.empty());
        if (c.facade) {
            EXPECT_EQ(c.releases, rig.facade->count(102));
            if (c.releases) {
                EXPECT_EQ(&rig.dialog, rig.facade->requests.back().dialogBefore);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// The I/O mutex

TEST(DialogMutex, HeldOnceFromBeforeFillingUntilAfterStoring)
{
    Rig rig;
    rig.link();
    rig.dialog.pressOK = true;
    int depthWhileOpen = -1;
    rig.dialog.duringExec = [&](FakeExchange&) {
        depthWhileOpen = rig.mutex->depth();
        // Events arrive while the dialog holds the lock and take none of their own.
        rig.dome->uiEvent(&rig.dialog.exchange, "on_pushButton_clicked");
        rig.dome->uiEvent(&rig.dialog.exchange, "on_timer");
        rig.dome->uiEvent(&rig.dialog.exchange, "on_pushButtonCancel_clicked");
        EXPECT_EQ(1, rig.mutex->locks);
        EXPECT_EQ(0, rig.mutex->unlocks);
    };
    EXPECT_EQ(0, rig.dome->execModalSettingsDialog());
    EXPECT_EQ(1, depthWhileOpen);
    EXPECT_EQ(1, rig.mutex->locks);
    EXPECT_EQ(1, rig.mutex->unlocks);

    // The order checked is exchange obtained, lock, widget calls and store writes, unlock, and
    // last the release with request 102. The fakes share one log, so their positions can be
    // compared directly.
    const size_t lock = rig.firstEvent("lock");
    const size_t unlock = rig.firstEvent("unlock");
    ASSERT_NE(std::string::npos, lock);
    ASSERT_NE(std::string::npos, unlock);
    EXPECT_LT(rig.firstEvent("dialog exchange"), lock);
    EXPECT_LT(lock, rig.firstEvent("ui "));
    EXPECT_LT(rig.lastEvent("ui "), unlock);
    EXPECT_LT(rig.lastEvent("ini write"), unlock);
    EXPECT_LT(unlock, rig.firstEvent("facade request 102"));
}

// ---------------------------------------------------------------------------
// Dialog events and the calibration they drive

TEST(DialogEvents, CancelSendsStop)
{
    Rig rig;
    rig.link();
    rig.dome->uiEvent(&rig.dialog.exchange, "on_pushButtonCancel_clicked");
    EXPECT_EQ(std::vector<std::string>{"ST\r\n"}, rig.serial->writes);
    EXPECT_TRUE(rig.dialog.exchange.calls.empty());
}

TEST(DialogEvents, CalibrateClickDisablesBothButtonsAndStartsCalibration)
{
    Rig rig;
    rig.link();
    rig.dome->uiEvent(&rig.dialog.exchange, "on_pushButton_clicked");
    const std::vector<std::string> expected = {"setEnabled pushButton 0",
                                               "setEnabled pushButtonOK 0"};
    EXPECT_EQ(expected, rig.dialog.exchange.calls);
    EXPECT_EQ(std::vector<std::string>{"LR\r\n"}, rig.serial->writes);
    // Disabled before the command goes out.
    EXPECT_LT(rig.lastEvent("ui setEnabled pushButtonOK"), rig.firstEvent("write LR"));
}

TEST(DialogEvents, TickSeeingCompletionRestoresButtonsAndShowsNewCounts)
{
    Rig rig;
    rig.link();
    // Keeps the relay field at 01, so the first tick finds the dome still turning. The model does
    // not start moving by itself when LR arrives.
    rig.model.moving = true;
    rig.dome->uiEvent(&rig.dialog.exchange, "on_pushButton_clicked");

    // Still turning: the tick asks and changes nothing.
    rig.forget();
    rig.dome->uiEvent(&rig.dialog.exchange, "on_timer");
    EXPECT_EQ(std::vector<std::string>{"?\r\n"}, rig.serial->writes);
    EXPECT_TRUE(rig.dialog.exchange.calls.empty());

    rig.forget();
    // The stop and the new count are set together because the tick that sees the stop also reads
    // the counts. 6400 differs from the earlier 5000, so a stale value would be noticed.
    rig.model.moving = false;
    rig.model.counts = 6400;
    rig.dome->uiEvent(&rig.dialog.exchange, "on_timer");
    const std::vector<std::string> expected = {"setEnabled pushButton 1",
                                               "setEnabled pushButtonOK 1",
                                               "setPropertyInt ticksPerRev value 6400"};
    EXPECT_EQ(expected, rig.dialog.exchange.calls);
    EXPECT_TRUE(rig.dialog.exchange.messages.empty());
    // The dialog's own refresh is one more extended status exchange, and the last.
    EXPECT_EQ(2u, countOf(rig.serial->writes, "+\r\n"));
    EXPECT_EQ("+\r\n", rig.serial->writes.back());

    // Polling has stopped.
    rig.forget();
    rig.dome->uiEvent(&rig.dialog.exchange, "on_timer");
    EXPECT_TRUE(rig.serial->writes.empty());
    EXPECT_TRUE(rig.dialog.exchange.calls.empty());
}

TEST(DialogEvents, TickSeeingErrorShowsMessageWithCodeAndStopsPolling)
{
    Rig rig;
    rig.link();
    // No dialog run has filled the widgets here, so the test puts a count in itself to see that
    // the error path leaves it alone.
    rig.dialog.exchange.ints["ticksPerRev/value"] = 5000;
    // The model is not moving, so the first tick finds the dome stopped and goes straight on to
    // read the encoder count, where it meets the silence.
    rig.dome->uiEvent(&rig.dialog.exchange, "on_pushButton_clicked");
    rig.model.extendedSilent = true;  // the encoder count cannot be read: 209

    rig.forget();
    rig.dome->uiEvent(&rig.dialog.exchange, "on_timer");
    const std::vector<std::string> expected = {
        "setEnabled pushButton 1", "setEnabled pushButtonOK 1",
        "messageBox QIRDome Calibrate | Error calibrating dome : Error 209"};
    // The buttons come back before the message box is shown, and no new count is set on this path.
    EXPECT_EQ(expected, rig.dialog.exchange.calls);
    EXPECT_EQ(5000, rig.dialog.exchange.intValue("ticksPerRev"));

    rig.forget();
    rig.dome->uiEvent(&rig.dialog.exchange, "on_timer");
    EXPECT_TRUE(rig.serial->writes.empty());
    EXPECT_TRUE(rig.dialog.exchange.calls.empty());
}

// Ticks and clicks that must do nothing at all.
TEST(DialogEvents, IdleTicksAndUnlinkedClicksDoNothing)
{
    {
        SCOPED_TRACE("linked, no calibration started");
        Rig rig;
        rig.link();
        rig.dome->uiEvent(&rig.dialog.exchange, "on_timer");
        EXPECT_TRUE(rig.serial->writes.empty());
        EXPECT_TRUE(rig.dialog.exchange.calls.empty());
    }
    {
        SCOPED_TRACE("not linked: click and tick");
        Rig rig;
        rig.dome->uiEvent(&rig.dialog.exchange, "on_pushButton_clicked");
        rig.dome->uiEvent(&rig.dialog.exchange, "on_timer");
        EXPECT_TRUE(rig.serial->writes.empty());
        EXPECT_TRUE(rig.dialog.exchange.calls.empty());
    }
    {
        SCOPED_TRACE("calibration started, then the link ended");
        Rig rig;
        rig.link();
        rig.model.moving = true;
        rig.dome->uiEvent(&rig.dialog.exchange, "on_pushButton_clicked");
        rig.dome->terminateLink();
        rig.forget();
        rig.dome->uiEvent(&rig.dialog.exchange, "on_timer");
        EXPECT_TRUE(rig.serial->writes.empty());
        EXPECT_TRUE(rig.dialog.exchange.calls.empty());
    }
    {
        SCOPED_TRACE("opening the dialog again ends the polling");
        Rig rig;
        rig.link();
        rig.model.moving = true;
        // Starts a calibration and leaves the dialog with it still running. The second opening has
        // to end the polling by itself, as no tick has seen the dome stop.
        rig.dialog.duringExec = [&](FakeExchange& ex) {
            rig.dome->uiEvent(&ex, "on_pushButton_clicked");
        };
        rig.dome->execModalSettingsDialog();
        size_t writesAtOpen = 0;
        rig.dialog.duringExec = [&](FakeExchange& ex) {
            writesAtOpen = rig.serial->writes.size();
            ex.clearCalls();
            rig.dome->uiEvent(&ex, "on_timer");
            EXPECT_TRUE(ex.calls.empty());
        };
        rig.dome->execModalSettingsDialog();
        EXPECT_EQ(writesAtOpen, rig.serial->writes.size());
    }
}

// The polling flag belongs to the dialog, not to the controller: a stop
// from Cancel or a start whose command failed leaves it set, and the next
// tick asks the controller.
TEST(DialogEvents, CancelAndFailedStartKeepPolling)
{
    {
        SCOPED_TRACE("Cancel during calibration");
        Rig rig;
        rig.link();
        rig.model.moving = true;
        rig.dome->uiEvent(&rig.dialog.exchange, "on_pushButton_clicked");
        // The model ignores ST, so the dome still counts as turning and the tick below makes one
        // status query with nothing after it.
        rig.dome->uiEvent(&rig.dialog.exchange, "on_pushButtonCancel_clicked");
        rig.forget();
        rig.dome->uiEvent(&rig.dialog.exchange, "on_timer");
        EXPECT_EQ(std::vector<std::string>{"?\r\n"}, rig.serial->writes);
    }
    {
        SCOPED_TRACE("the calibrate command fails to send");
        Rig rig;
        rig.link();
        rig.serial->writeResult = 3;
        rig.serial->failWriteOn = 0;
        rig.dome->uiEvent(&rig.dialog.exchange, "on_pushButton_clicked");
        rig.serial->writeResult = 0;
        rig.forget();
        rig.dome->uiEvent(&rig.dialog.exchange, "on_timer");
        // Stopped at once: the tick ends the calibration and restores the buttons.
        ASSERT_FALSE(rig.serial->writes.empty());
        EXPECT_EQ("?\r\n", rig.serial->writes.front());
        EXPECT_EQ(1u, countOf(rig.dialog.exchange.calls, "setEnabled pushButtonOK 1"));
    }
}

// ---------------------------------------------------------------------------
// Obtaining and releasing the dialog object

TEST(ModalUIUtil, AsksOnceWithTheDriversEventSinkAndReleasesOnDestruction)
{
    // The driver gets no facade of its own, so the requests recorded by the local facade come from
    // the utility.
    Rig rig(false);
    FakeDialog dialog;
    FakeFacade facade(&dialog);
    {
        // Lives in a block of its own so that its destructor, which makes the release request,
        // runs before the checks behind the block.
        X2ModalUIUtil util(rig.dome.get(), &facade);
        EXPECT_EQ(&dialog, util.X2UI());
        EXPECT_EQ(&dialog, util.X2UI());
        ASSERT_EQ(1u, facade.requests.size());
        EXPECT_EQ(101, facade.requests[0].code);
        // The driver is passed as its event interface base, whose address can differ from that of
        // the whole object, hence the cast before comparing.
        EXPECT_EQ(static_cast<X2GUIEventInterface*>(rig.dome.get()), facade.requests[0].sink);
    }
    ASSERT_EQ(2u, facade.requests.size());
    EXPECT_EQ(102, facade.requests[1].code);
    EXPECT_EQ(nullptr, facade.requests[1].sink);
    EXPECT_EQ(&dialog, facade.requests[1].dialogBefore);
}

TEST(ModalUIUtil, NoDialogWithoutFacadeOrWhenTheRequestFails)
{
    Rig rig(false);
    {
        X2ModalUIUtil util(rig.dome.get(), nullptr);
        EXPECT_EQ(nullptr, util.X2UI());
    }
    FakeDialog dialog;
    FakeFacade facade(&dialog);
    facade.createResult = 8;
    {
        X2ModalUIUtil util(rig.dome.get(), &facade);
        EXPECT_EQ(nullptr, util.X2UI());
    }
    // No dialog came back with the failure, so there is nothing to release. A failed request that
    // does hand one out is released, as the DialogUnavailable cases show.
    EXPECT_EQ(0, facade.count(102));
}

}  // namespace
