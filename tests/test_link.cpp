// The driver object: construction and destruction, interface query,
// identity and serial parameters, the port name, and the link to the
// controller under the host's I/O mutex.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fakes.h"
#include "x2dome.h"
#include "x2ids.h"

namespace {

typedef std::vector<std::string> Strings;
// Key and default value of each integer read from the settings, in the order of the calls.
typedef std::vector<std::pair<std::string, int>> IntReads;

// A controller that answers its three queries.
std::string controller(const std::string& cmd)
{
    // Each answer ends in the prompt ">\r", which lets the driver stop reading at once. The other
    // commands get an empty string, that is silence, so a driver that waited for their answer
    // would run into its polling limit.
    if (cmd == "HELP\r\n")
        return "QIR Mirovanth dome controller\r\nRevision 4.2 2021-03\r\nCommands:\r\n>\r";
    if (cmd == "?\r\n")
        return "Posn 123.40\rRL 00\rD1 SHUT\rD2 SHUT\rRAIN OFF\r>\r";
    if (cmd == "+\r\n")
        return "Coast: 2\rHome Azimuth: 180.00\rEncoder Counts per 360: 5000\r>\r";
    return "";
}

// What a link sends after the help text. "2 DP" gets no answer from this controller, so the first
// "+" behind it has to wait out the silence.
const Strings kRefresh = {"?\r\n", "2 DP\r\n", "+\r\n", "+\r\n", "+\r\n", "+\r\n"};

// Purge, write, drain for each command, between the lock and the unlock. A
// command that follows one sent without reading its answer first waits out
// the silence of this controller, which answers only its queries.
Strings exchanges(const Strings& before, const Strings& cmds, const Strings& after)
{
    Strings out = concat({"lock"}, before);
    // The first command has none before it and never waits. In the list HELP, ?, 2 DP, four times
    // +, ON, RN the wait falls before the first "+" and before "RN". The silence after the last
    // command is not part of the result; it shows up in whatever the driver does next.
    for (size_t i = 0; i < cmds.size(); ++i)
        out = concat(out, exchangeEvents(cmds[i], i > 0 && !isQuery(cmds[i - 1])));
    return concat(concat(out, after), {"unlock"});
}

class Link : public ::testing::Test {
protected:
    // Declared before the driver and so destroyed after it: the services keep a pointer to this
    // log and are deleted together with the driver.
    EventLog log;
    // These pointers belong to the fixture until make() hands the objects to the driver, which
    // deletes them in its destructor. From then on they serve only for looking at the fakes and
    // are valid as long as the driver lives.
    FakeSerial* serial = nullptr;
    FakeSleeper* sleeper = nullptr;
    FakeIni* ini = nullptr;
    FakeLogger* logger = nullptr;
    FakeMutex* mutex = nullptr;
    std::unique_ptr<X2Dome> driver;

    void SetUp() override { fresh(); }
    void TearDown() override { dropServices(); }

    // New services for the next make(); the old ones go with their driver.
    void fresh()
    {
        // Must come before driver.reset(), because dropServices tells by the driver who owns the
        // services. The other way round the driver would delete them first and dropServices would
        // then delete them a second time. On the first call all pointers are null and nothing
        // happens.
        dropServices();
        driver.reset();
        log.clear();
        serial = new FakeSerial(&log);
        serial->responder = controller;
        sleeper = new FakeSleeper(&log);
        ini = new FakeIni;
        logger = new FakeLogger;
        mutex = new FakeMutex(&log);
    }
    void dropServices()
    {
        // With a driver in place the services are its property and go with it.
        if (driver)
            return;
        delete serial;
        delete sleeper;
        delete ini;
        delete logger;
        delete mutex;
    }
    X2Dome& make()
    {
        // May run only once after each fresh(): a second call would build the new driver on the
        // same services and then delete the old driver, which takes them along.
        driver.reset(new X2Dome("any selection", 0, serial, nullptr, sleeper, ini, logger, mutex,
                                new FakeTickCount));
        return *driver;
    }
    // Forgets the recorded traffic but keeps the link, the responder and the settings; the reads
    // recorded by the settings store stay too, so a test that needs them empty clears them itself.
    void reset()
    {
        log.clear();
        serial->writes.clear();
        sleeper->pauses.clear();
    }
    std::string firmware()
    {
        // The text comes from the driver call, which takes the mutex, so using this helper adds
        // "lock" and "unlock" to the log.
        FakeString s;
        driver->deviceInfoFirmwareVersion(s);
        return s.text;
    }
    // Runs one driver operation through a member pointer and returns a copy of just the commands
    // it wrote. Commands recorded earlier are lost.
    Strings writesOf(int (X2Dome::*op)())
    {
        serial->writes.clear();
        EXPECT_EQ(0, ((*driver).*op)());
        return serial->writes;
    }
};

TEST_F(Link, EstablishLinkHandshakesRefreshesAndPushesTheOptions)
{
    make();
    // The constructor asks for this option with default 0, while the link asks again with default
    // 1, so with nothing stored the value changes at link time.
    EXPECT_EQ((IntReads{{"QIRDome/Dropout", 0}}), ini->intReads);
    EXPECT_TRUE(log.events.empty());  // construction does not touch the port

    EXPECT_EQ(0, driver->establishLink());
    EXPECT_TRUE(driver->isLinked());
    EXPECT_EQ(exchanges({"open /dev/cu.KeySerial1", "purge"},
                        concat(concat({"HELP\r\n"}, kRefresh), {"ON\r\n", "RN\r\n"}), {}),
              log.events);
    EXPECT_EQ(19200u, serial->openedBaud);
    EXPECT_EQ(0, serial->openedParity);
    EXPECT_EQ("-DTR_CONTROL 1", serial->openedOptions);
    // This list holds text and integer reads together, which is why the port name appears here but
    // not among the integer reads.
    EXPECT_EQ((Strings{"QIRDome/Dropout", "QIRDome/PortName", "QIRDome/AutoShutdown",
                       "QIRDome/RainShutdown", "QIRDome/Dropout", "QIRDome/CloseOnPark",
                       "QIRDome/OpenOnUnpark"}),
              ini->reads);
    EXPECT_EQ((IntReads{{"QIRDome/Dropout", 0},
                        {"QIRDome/AutoShutdown", 1},
                        {"QIRDome/RainShutdown", 1},
                        {"QIRDome/Dropout", 1},
                        {"QIRDome/CloseOnPark", 0},
                        {"QIRDome/OpenOnUnpark", 0}}),
              ini->intReads);

    reset();
    EXPECT_EQ("Revision 4.2 2021-03", firmware());
    EXPECT_EQ((Strings{"lock", "unlock"}), log.events);  // cached: no traffic

    // The answer of "RN" is waited for before the port is closed.
    reset();
    EXPECT_EQ(0, driver->terminateLink());
    EXPECT_FALSE(driver->isLinked());
    // "RN" was the last command and its answer was never read, so the silence is collected first.
    // Purge and close then follow, still inside the lock.
    EXPECT_EQ(concat(concat({"lock"}, silentCollection()), {"purge", "close", "unlock"}),
              log.events);
    EXPECT_EQ("N/A", firmware());

    // The revision is cached: a second link asks no help text.
    reset();
    EXPECT_EQ(0, driver->establishLink());
    // Compared with the first link only "HELP" is missing; the refresh and the options are sent
    // again each time.
    EXPECT_EQ(concat(kRefresh, {"ON\r\n", "RN\r\n"}), serial->writes);
    EXPECT_EQ("Revision 4.2 2021-03", firmware());
}

// The stored options reach the controller object: seen through the
// commands that closing, parking and unparking send.
TEST_F(Link, StoredOptionsAreReadAsFlagsAtLink)
{
    const struct {
        const char* name;
        std::map<std::string, int> stored;
        // Commands expected from the link and from each operation. Dropout decides how the shutter
        // is closed, "CL" for 1 and "UP" for 0, and CloseOnPark puts that same command in front of
        // "HM". OpenOnUnpark adds a second "?" and "OP" to the single "?" of unparking.
        Strings pushed, close, park, unpark;
    } cases[] = {
        {"nothing stored", {}, {"ON\r\n", "RN\r\n"}, {"CL\r\n"}, {"HM\r\n"}, {"?\r\n"}},
        {"all flipped, any nonzero is true",
         {{"QIRDome/AutoShutdown", 0},
          {"QIRDome/RainShutdown", 0},
          {"QIRDome/Dropout", 0},
          {"QIRDome/CloseOnPark", 5},
          {"QIRDome/OpenOnUnpark", -1}},
         {"OF\r\n", "RF\r\n"},
         {"UP\r\n"},
         {"UP\r\n", "HM\r\n"},
         {"?\r\n", "?\r\n", "OP\r\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The services of the previous case belong to its driver, so each case needs a new set
        // before its settings are stored.
        fresh();
        ini->ints = c.stored;
        make();
        ASSERT_EQ(0, driver->establishLink());
        // A reference to the live list, which writesOf clears. The pushed options must therefore
        // be compared before the first operation runs; they are the last two commands of the link.
        const Strings& w = serial->writes;
        EXPECT_EQ(c.pushed, Strings(w.end() - 2, w.end()));
        EXPECT_EQ(c.close, writesOf(&X2Dome::dapiClose));
        EXPECT_EQ(c.park, writesOf(&X2Dome::dapiPark));
        EXPECT_EQ(c.unpark, writesOf(&X2Dome::dapiUnpark));
    }
}

TEST_F(Link, SilentControllerFailsTheLinkAndClosesThePort)
{
    // Without a responder no command is answered, so the link fails at its first query.
    serial->responder = nullptr;
    make();
    EXPECT_EQ(QIR_COMMAND_FAILED, driver->establishLink());
    EXPECT_FALSE(driver->isLinked());
    EXPECT_FALSE(serial->isOpen);
    EXPECT_EQ(Strings(5, "HELP\r\n"), serial->writes);
    EXPECT_EQ((std::vector<int>{25, 25, 250, 25, 25, 250, 25, 25, 250, 25, 25, 250, 25, 25, 250}),
              sleeper->pauses);
    // The entry before the final "unlock": the port is closed while the mutex is still held.
    EXPECT_EQ("close", log.events[log.events.size() - 2]);
    EXPECT_EQ(1, mutex->locks);
    EXPECT_EQ(1, mutex->unlocks);
    EXPECT_EQ("unlock", log.events.back());
    // One read by the constructor and five by establishLink, so a failed handshake does not skip
    // them.
    EXPECT_EQ(6u, ini->intReads.size());  // the options are still read
    EXPECT_EQ("N/A", firmware());
}

TEST_F(Link, PortThatCannotBeOpenedReturnsItsCodeAndSendsNothing)
{
    make();
    ASSERT_EQ(0, driver->establishLink());
    reset();
    // reset() leaves this list alone, and the first link has already filled it.
    ini->intReads.clear();

    // A failed attempt also ends an earlier link.
    serial->openResult = 33;
    EXPECT_EQ(33, driver->establishLink());
    EXPECT_FALSE(driver->isLinked());
    EXPECT_EQ((Strings{"lock", "open /dev/cu.KeySerial1", "unlock"}), log.events);
    // All five options are read although the port never opened. The constructor's read with
    // default 0 is absent, since the driver is not built anew.
    EXPECT_EQ((IntReads{{"QIRDome/AutoShutdown", 1},
                        {"QIRDome/RainShutdown", 1},
                        {"QIRDome/Dropout", 1},
                        {"QIRDome/CloseOnPark", 0},
                        {"QIRDome/OpenOnUnpark", 0}}),
              ini->intReads);

    reset();
    EXPECT_EQ(0, driver->terminateLink());  // not connected: no serial call
    EXPECT_EQ((Strings{"lock", "unlock"}), log.events);
    EXPECT_EQ(QIR_NOT_LINKED, driver->dapiClose());
}

TEST_F(Link, WorksWithoutSettingsStoreAndMutex)
{
    // The driver built below receives null for these three and so will not delete them, and
    // dropServices does nothing once a driver exists. They have to be freed here.
    delete ini;
    delete logger;
    delete mutex;
    ini = nullptr;
    logger = nullptr;
    mutex = nullptr;
    driver.reset(new X2Dome("", 0, serial, nullptr, sleeper, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(0, driver->establishLink());
    EXPECT_EQ("/dev/cu.KeySerial1", serial->openedPort);
    EXPECT_EQ(concat({"HELP\r\n"}, kRefresh), serial->writes);  // no option pushed
    EXPECT_EQ((Strings{"CL\r\n"}), writesOf(&X2Dome::dapiClose));  // dropout stays disabled
    // The name lives only in the settings store. Without one the call has no effect, and reading
    // the name back gives the default.
    driver->setPortName("/dev/other");
    FakeString port;
    driver->portName(port);
    EXPECT_EQ("/dev/cu.KeySerial1", port.text);
    EXPECT_EQ("Revision 4.2 2021-03", firmware());
}

TEST_F(Link, PortNameIsStoredButAnOpenLinkKeepsItsPort)
{
    make();
    FakeString port;
    driver->portName(port);
    EXPECT_EQ("/dev/cu.KeySerial1", port.text);

    // Stored after the driver was built, and still used: the name is looked up when the link is
    // made, not in the constructor.
    ini->texts["QIRDome/PortName"] = "/dev/ttyA";
    ASSERT_EQ(0, driver->establishLink());
    EXPECT_EQ("/dev/ttyA", serial->openedPort);

    reset();
    driver->setPortName("/dev/ttyB");
    EXPECT_EQ("QIRDome/PortName=/dev/ttyB", ini->writes.back());
    driver->portName(port);
    EXPECT_EQ("/dev/ttyB", port.text);
    EXPECT_TRUE(log.events.empty());  // no lock, no port traffic
    EXPECT_TRUE(driver->isLinked());
    EXPECT_EQ("/dev/ttyA", serial->openedPort);

    // Only a new link picks up the changed name.
    driver->terminateLink();
    ASSERT_EQ(0, driver->establishLink());
    EXPECT_EQ("/dev/ttyB", serial->openedPort);

    // Room for four characters and the terminator, so "/dev/ttyB" is cut to "/dev".
    char small[5];
    driver->portNameOnToCharPtr(small, sizeof small);
    EXPECT_STREQ("/dev", small);
    // A null target must be tolerated whatever size is passed. There is no result to compare; the
    // call only has to return.
    driver->portNameOnToCharPtr(nullptr, 1000);
}

TEST_F(Link, IdentityVersionAndSerialParametersTakeNoLock)
{
    make();
    DomeDriverInterface& dome = *driver;
    const struct {
        const char* name;
        // A plain function pointer is enough, because the lambdas below capture nothing and
        // convert to it.
        void (*get)(X2Dome&, BasicStringInterface&);
        const char* text;
    } texts[] = {
        {"name short", [](X2Dome& d, BasicStringInterface& s) { d.deviceInfoNameShort(s); },
         "QIR Mirovanth Controller"},
        {"name long", [](X2Dome& d, BasicStringInterface& s) { d.deviceInfoNameLong(s); },
         "QIR Mirovanth Controller"},
        {"description",
         [](X2Dome& d, BasicStringInterface& s) { d.deviceInfoDetailedDescription(s); },
         "QIR Mirovanth Controller"},
        {"model", [](X2Dome& d, BasicStringInterface& s) { d.deviceInfoModel(s); },
         "QIR Mirovanth Controller"},
        {"driver info", [](X2Dome& d, BasicStringInterface& s) { d.driverInfoDetailedInfo(s); },
         "QIR Mirovanth Controller X2 plugin by Tobrenk"},
    };
    for (const auto& t : texts) {
        SCOPED_TRACE(t.name);
        FakeString s;
        t.get(*driver, s);
        EXPECT_EQ(t.text, s.text);
    }
    EXPECT_EQ(5, dome.deviceType());
    EXPECT_DOUBLE_EQ(1.6, dome.driverInfoVersion());
    EXPECT_FALSE(dome.isEstablishLinkAbortable());
    EXPECT_FALSE(dome.isLinked());

    // The setters can be called but change nothing: after 9600 the rate still reads 115200, and
    // even parity reads back as none. That matches the "fixed" answers.
    SerialPortParams2Interface& params = *driver;
    params.setBaudRate(9600);
    EXPECT_EQ(115200u, params.baudRate());
    EXPECT_TRUE(params.isBaudRateFixed());
    params.setParity(SerXInterface::B_EVENPARITY);
    EXPECT_EQ(SerXInterface::B_NOPARITY, params.parity());
    EXPECT_TRUE(params.isParityFixed());
    EXPECT_EQ(8, params.dataBits());
    EXPECT_EQ(1, params.stopBits());
    EXPECT_EQ(0, params.flowControl());
    EXPECT_TRUE(params.isDataBitsFixed() && params.isStopBitsFixed() &&
                params.isFlowControlFixed());
    EXPECT_EQ(0, driver->initModalSettingsDialog());

    void* answer = nullptr;
    driver->queryAbstraction(X2_ID_LOGGER, &answer);
    EXPECT_EQ(0, mutex->locks);
    EXPECT_TRUE(log.events.empty());

    // The contrast to the calls above: the firmware version takes the mutex even when there is no
    // link and the answer is just "N/A".
    EXPECT_EQ("N/A", firmware());
    EXPECT_EQ((Strings{"lock", "unlock"}), log.events);
}

TEST_F(Link, QueryAbstractionAnswersItsFourInterfaces)
{
    make();
    X2Dome* d = driver.get();
    const struct {
        const char* id;
        // The casts matter because a base class part may lie at another address than the object.
        // The caller gets a bare void*, so the driver must hand out the address of the requested
        // interface itself, and the comparison would fail for a plain pointer to the driver.
        void* expected;
    } cases[] = {
        {X2_ID_LOGGER, logger},
        {X2_ID_MODAL_SETTINGS_DIALOG, static_cast<ModalSettingsDialogInterface*>(d)},
        {X2_ID_GUI_EVENT, static_cast<X2GUIEventInterface*>(d)},
        {X2_ID_SERIAL_PORT_PARAMS2, static_cast<SerialPortParams2Interface*>(d)},
        {"TheSkyX.SerialPortParams2Interface/1.0", nullptr},  // tail alone
        {X2_INTERFACE_PREFIX ".TheSkyX.serialportparams2interface/1.0", nullptr},
        {X2_INTERFACE_PREFIX ".TheSkyX.FocuserGotoInterface2/1.0", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // Starts as a non-null address, so a null result shows that the driver cleared it. An
        // unknown name is still answered with 0, which means callers have to look at the pointer
        // and not at the return code. Case and prefix must match exactly.
        void* answer = &answer;
        EXPECT_EQ(0, d->queryAbstraction(c.id, &answer));
        EXPECT_EQ(c.expected, answer);
    }
}

// Each service records its destruction in one shared list.
template <class Base>
struct Recorded : Base {
    // Has to be set before the object dies, since the destructor uses it unchecked; recorded()
    // takes care of that.
    Strings* order = nullptr;
    const char* name = "";
    ~Recorded() override { order->push_back(name); }
};
// Exists only so that the facade slot is not null and its deletion can be recorded.
struct NullFacade : TheSkyXFacadeForDriversInterface {
    int doDialogRequest(const int&, X2GUIEventInterface*, X2GUIInterface**) override { return 1; }
};

// Creates the service with new because the driver will delete it; the caller must pass it on or
// free it.
template <class T>
T* recorded(Strings& order, const char* name)
{
    T* service = new T;
    service->order = &order;
    service->name = name;
    return service;
}

TEST(LinkDestruction, DeletesTheSevenServicesInOrder)
{
    // Declared outside the inner block, so it is still there when the driver's destruction fills
    // it and when the result is compared.
    Strings order;
    auto* serial = recorded<Recorded<FakeSerial>>(order, "serial");
    serial->responder = controller;
    auto* mutex = recorded<Recorded<FakeMutex>>(order, "mutex");
    {
        X2Dome driver("", 3, serial, recorded<Recorded<NullFacade>>(order, "facade"),
                      recorded<Recorded<FakeSleeper>>(order, "sleeper"),
                      recorded<Recorded<FakeIni>>(order, "settings"),
                      recorded<Recorded<FakeLogger>>(order, "logger"), mutex,
                      recorded<Recorded<FakeTickCount>>(order, "tick counter"));
        ASSERT_EQ(0, driver.establishLink());
        // Has to be read inside the block, because the mutex is deleted along with the driver at
        // its end.
        EXPECT_EQ(1, mutex->unlocks);
    }
    // The same order as the constructor's parameters.
    EXPECT_EQ((Strings{"serial", "facade", "sleeper", "settings", "logger", "mutex",
                       "tick counter"}),
              order);
}

TEST(LinkDestruction, DestroysInEitherStateWithOnlyTheRequiredServices)
{
    // Outlives the driver and the serial object, so it can still be read after both are gone.
    EventLog log;
    auto* serial = new FakeSerial(&log);
    serial->responder = controller;
    std::unique_ptr<X2Dome> driver(
        new X2Dome("", 0, serial, nullptr, new FakeSleeper, nullptr, nullptr, nullptr, nullptr));
    ASSERT_EQ(0, driver->establishLink());
    // Removes the traffic of the link, so that what is checked comes from the destructor alone,
    // run here while the link is still up.
    log.clear();
    driver.reset();
    EXPECT_TRUE(log.events.empty());  // neither purged nor closed
}

} // namespace
