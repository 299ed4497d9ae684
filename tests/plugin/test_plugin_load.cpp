// Loads the built plug-in the way the host does: dlopen, then only the two
// exported entry points. The driver is then used and destroyed through the
// host's interface pointers.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>
#include <vector>

#include "fakes.h"
#include "x2driver.h"
#include "x2ids.h"

namespace {

// dlsym returns a bare address, so the compiler cannot check these signatures against the plug-in.
// If either entry point changes its parameters, repeat the change here or the call is undefined
// behaviour.
typedef int (*NameFn)(BasicStringInterface&);
typedef int (*FactoryFn)(const char*, const int&, SerXInterface*,
                         TheSkyXFacadeForDriversInterface*, SleeperInterface*,
                         BasicIniUtilInterface*, LoggerInterface*, MutexInterface*,
                         TickCountInterface*, void**);

class PluginLoad : public ::testing::Test {
protected:
    void* library = nullptr;
    NameFn name = nullptr;
    FactoryFn factory = nullptr;

    void SetUp() override
    {
        // RTLD_NOW resolves every undefined function at load, so a missing symbol fails here with
        // a dlerror text instead of in the middle of the test.
        library = dlopen(QIRDOME_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(nullptr, library) << dlerror();
        name = reinterpret_cast<NameFn>(dlsym(library, "sbPlugInName2"));
        factory = reinterpret_cast<FactoryFn>(dlsym(library, "sbPlugInFactory2"));
        ASSERT_NE(nullptr, name);
        ASSERT_NE(nullptr, factory);
    }
    void TearDown() override
    {
        // TearDown also runs after a fatal failure in SetUp, when library may still be null.
        if (library)
            dlclose(library);
    }
};

struct SleeperGone : FakeSleeper {
    // Must be set before the object is destroyed, because the destructor writes through it
    // unchecked.
    bool* gone = nullptr;
    ~SleeperGone() override { *gone = true; }
};

TEST_F(PluginLoad, NamesItselfCreatesLinksAndDestroysADriver)
{
    FakeString pluginName;
    EXPECT_EQ(0, name(pluginName));
    EXPECT_EQ("X2Dome QIR Mirovanth Controller", pluginName.text);

    auto* serial = new FakeSerial;
    serial->responder = [](const std::string& cmd) -> std::string {
        if (cmd == "HELP\r\n")
            return "QIR Mirovanth\r\nRevision 5.0\r\n>\r";
        if (cmd == "?\r\n")
            return "Posn 10.00\rRL 00\rD1 SHUT\rD2 SHUT\rRAIN OFF\r>\r";
        if (cmd == "+\r\n")
            return "Coast: 2\rHome Azimuth: 180.00\rEncoder Counts per 360: 5000\r>\r";
        return "";
    };
    bool sleeperGone = false;
    auto* sleeper = new SleeperGone;
    sleeper->gone = &sleeperGone;
    auto* logger = new FakeLogger;
    auto* mutex = new FakeMutex;

    // Starts non-null, unlike other below, so the factory gets an out slot that already holds an
    // address.
    void* object = &object;
    const int index = 0;
    EXPECT_EQ(0, factory("QIR Mirovanth", index, serial, nullptr, sleeper, new FakeIni, logger,
                         mutex, new FakeTickCount, &object));
    ASSERT_NE(nullptr, object);

    // The address handed back is that of the primary table.
    auto* root = static_cast<DriverRootInterface*>(object);
    // A static_cast from void* adjusts nothing, so both casts hold only while the root and dome
    // interfaces share one address.
    auto* dome = static_cast<DomeDriverInterface*>(object);
    EXPECT_EQ(5, root->deviceType());
    void* answer = nullptr;
    EXPECT_EQ(0, root->queryAbstraction(X2_ID_LOGGER, &answer));
    EXPECT_EQ(static_cast<void*>(logger), answer);
    EXPECT_EQ(0, root->queryAbstraction(X2_ID_SERIAL_PORT_PARAMS2, &answer));
    ASSERT_NE(nullptr, answer);
    EXPECT_EQ(115200u, static_cast<SerialPortParams2Interface*>(answer)->baudRate());

    EXPECT_EQ(0, dome->establishLink());
    EXPECT_TRUE(dome->isLinked());
    // The port is opened at 19200 although the parameters interface reported 115200 above; the
    // test pins both numbers.
    EXPECT_EQ(19200u, serial->openedBaud);
    FakeString firmware;
    dome->deviceInfoFirmwareVersion(firmware);
    // This is the second line of the HELP reply, without its line ending.
    EXPECT_EQ("Revision 5.0", firmware.text);
    EXPECT_EQ(0, dome->terminateLink());
    EXPECT_EQ(mutex->locks, mutex->unlocks);

    // A second call makes an independent object.
    void* other = nullptr;
    // Here the name is empty and the ini, logger, mutex and tick count services are null, yet
    // creation must still succeed.
    EXPECT_EQ(0, factory("", index, new FakeSerial, nullptr, new FakeSleeper, nullptr, nullptr,
                         nullptr, nullptr, &other));
    ASSERT_NE(nullptr, other);
    EXPECT_NE(object, other);
    EXPECT_FALSE(static_cast<DomeDriverInterface*>(other)->isLinked());
    delete static_cast<DriverRootInterface*>(other);

    // Has to come before TearDown, since the destructor's code lives in the library that dlclose
    // may unmap.
    delete root;
    EXPECT_TRUE(sleeperGone);
}

} // namespace
