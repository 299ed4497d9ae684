// Finding the port: the list against a fake /dev tree, the default, the
// problems in words, the lock two hosts cannot share, and a name a client
// may give.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "inifile.h"
#include "serial_ports.h"
#include "services.h"

namespace {

namespace fs = std::filesystem;
using namespace qirhost;

// A scratch directory that plays the root of the file system. It starts with an empty
// /dev/serial/by-id and is deleted with the object. The names given to file and link begin with a
// slash, because they are appended to path as they are.
struct Root {
    std::string path;
    Root()
    {
        // mkdtemp writes the name it chose over the X's, so this has to be a writable array and
        // not a pointer to a literal.
        char name[] = "/tmp/qirports-XXXXXX";
        path = ::mkdtemp(name);
        fs::create_directories(path + "/dev/serial/by-id");
    }
    ~Root() { fs::remove_all(path); }
    // The temporary stream is closed at the end of the statement, so the file is complete on
    // return. The parent folder must exist already: ofstream creates none, and a failure would
    // pass unnoticed.
    void file(const std::string& rel) { std::ofstream(path + rel).put('\n'); }
    // The target is stored as text and need not exist yet, so a link may be made before its file.
    // A relative target counts from the link's own folder: ../../ttyUSB1 in /dev/serial/by-id
    // leads to /dev/ttyUSB1 inside the scratch root.
    void link(const std::string& rel, const std::string& target)
    {
        fs::create_directories(fs::path(path + rel).parent_path());
        fs::create_symlink(target, path + rel);
    }
};

// A pseudo-terminal pair gives the tests a real terminal to open without hardware. The object must
// outlive every use of slave, whose device goes away once the master is closed.
struct Pty {
    int master = -1;
    std::string slave;
    Pty()
    {
        master = ::posix_openpt(O_RDWR | O_NOCTTY);
        ::grantpt(master);
        ::unlockpt(master);
        // ptsname answers from a static buffer that the next call may overwrite, hence the copy
        // into a string.
        slave = ::ptsname(master);
    }
    ~Pty() { ::close(master); }
};

TEST(SerialPorts, ListsByIdNamesFirstThenRealDevicesInNumberOrder)
{
    Root root;
    Pty pty;
    // An absolute target leaves the scratch root, so this entry's device is expected to be the
    // real pty path, unchanged.
    root.link("/dev/serial/by-id/usb-B_Controller-if00", pty.slave);
    root.link("/dev/serial/by-id/usb-A_Adapter-if00-port0", "../../ttyUSB1");
    for (const char* d : {"/dev/ttyUSB1", "/dev/ttyUSB10", "/dev/ttyUSB2", "/dev/ttyACM0",
                          "/dev/ttyUSBx", "/dev/ttyS0", "/dev/ttyS1", "/dev/ttyS2", "/dev/null"})
        root.file(d);
    // A COM port the 8250 driver only holds a place for, a real one, and a
    // ttyS with no driver at all.
    root.link("/sys/class/tty/ttyS0/device/driver", "../../../bus/platform/drivers/serial8250");
    // Both driver targets are dangling here, so only the link text can tell the two ports apart:
    // it ends in serial8250 for ttyS0 and in serial for ttyS1.
    root.link("/sys/class/tty/ttyS1/device/driver", "../../../bus/pnp/drivers/serial");

    const std::vector<SerialPortEntry> ports = listSerialPorts(root.path);
    std::vector<std::string> paths, devices;
    for (const SerialPortEntry& p : ports) {
        paths.push_back(p.path);
        devices.push_back(p.device);
    }
    // Names come back without the scratch root in front. ttyUSB1 appears twice, by its stable name
    // and by its own, and 10 sorts after 2 because the numbers are compared, not the characters.
    EXPECT_EQ(paths, (std::vector<std::string>{
                         "/dev/serial/by-id/usb-A_Adapter-if00-port0",
                         "/dev/serial/by-id/usb-B_Controller-if00", "/dev/ttyUSB1", "/dev/ttyUSB2",
                         "/dev/ttyUSB10", "/dev/ttyACM0", "/dev/ttyS1"}));
    EXPECT_EQ(devices[0], "/dev/ttyUSB1");
    EXPECT_EQ(devices[1], pty.slave);
    EXPECT_TRUE(ports[0].byId && ports[1].byId && !ports[2].byId);
    // Two stable names: no guess between them.
    EXPECT_EQ(defaultSerialPort(root.path), "/dev/ttyUSB0");
}

TEST(SerialPorts, DefaultIsTheOneByIdNameElseTtyUSB0)
{
    Root none;
    EXPECT_EQ(defaultSerialPort(none.path), "/dev/ttyUSB0");
    Root one;
    one.file("/dev/ttyACM3");
    one.link("/dev/serial/by-id/usb-QIR_Mirovanth-if00", "../../ttyACM3");
    EXPECT_EQ(defaultSerialPort(one.path), "/dev/serial/by-id/usb-QIR_Mirovanth-if00");
    Root gone;
    // A missing by-id folder must give an empty list, not an exception.
    fs::remove_all(gone.path + "/dev/serial");
    EXPECT_TRUE(listSerialPorts(gone.path).empty());
}

TEST(SerialPorts, LinkFailuresInWordsWithThePath)
{
    // A code from kSerialErrorBase up carries an errno: EIO is 5 and shows as 1005. The bytes flag
    // says whether anything came back, which decides between the two wordings for 206.
    struct Case {
        int rc;
        bool bytes;
        const char* port;
        std::string expected;
    } cases[] = {
        {kSerialErrorBase + ENOENT, false, "/dev/ttyUSB9", "no such port /dev/ttyUSB9"},
        {kSerialErrorBase + ENOTTY, false, "/dev/null", "/dev/null is not a serial port"},
        {kSerialErrorBase + EACCES, false, "/dev/ttyUSB0",
         "no permission for /dev/ttyUSB0: add the user to the dialout group (`sudo usermod -aG "
         "dialout "},
        {kSerialErrorBase + EBUSY, false, "/dev/ttyUSB0", "/dev/ttyUSB0 is in use by another program"},
        {206, false, "/dev/pts/3",
         "nothing answered on /dev/pts/3 (is it the controller, at 19200 baud?)"},
        {209, false, "/dev/pts/3", "nothing answered on /dev/pts/3"},
        // Something answered, but not as the controller does: the code stands.
        {206, true, "/dev/pts/3",
         "cannot link to the controller on /dev/pts/3: result code 206 (the command failed)"},
        {kSerialErrorBase + EIO, false, "/dev/ttyUSB0",
         "cannot link to the controller on /dev/ttyUSB0: result code 1005 (Input/output error)"},
    };
    for (const Case& c : cases) {
        const std::string text = linkFailureText(c.rc, c.port, c.bytes);
        // Only the beginning is compared, since the permission text runs on after "dialout ".
        EXPECT_EQ(text.compare(0, c.expected.size(), c.expected), 0)
            << c.rc << ": " << text;
    }
}

TEST(SerialPorts, APortHeldByOneHostIsInUseForTheNext)
{
    Pty pty;
    const uint64_t baud = 19200;
    PosixSerial first, second;
    ASSERT_EQ(first.open(pty.slave.c_str(), baud, SerXInterface::B_NOPARITY, nullptr), 0);
    // Both ports live in one process, so the lock has to hold between two opens; an fcntl record
    // lock, owned by the process, would let the second one in.
    EXPECT_EQ(second.open(pty.slave.c_str(), baud, SerXInterface::B_NOPARITY, nullptr),
              kSerialErrorBase + EBUSY);
    EXPECT_EQ(checkSerialPort(pty.slave), PortProblem::InUse);
    first.close();
    // The check must also let go of the port again, or the open that follows would fail.
    EXPECT_EQ(checkSerialPort(pty.slave), PortProblem::None);
    EXPECT_EQ(second.open(pty.slave.c_str(), baud, SerXInterface::B_NOPARITY, nullptr), 0);

    EXPECT_EQ(checkSerialPort("/dev/null"), PortProblem::NotSerial);
    EXPECT_EQ(checkSerialPort("/dev/ttyUSB-not-here"), PortProblem::NoSuchPort);
    EXPECT_EQ(checkSerialPort("/dev"), PortProblem::NotSerial);
}

TEST(SerialPorts, LineActivityCountsWhatCameBackSinceTheOpen)
{
    Pty pty;
    auto line = std::make_shared<LineActivity>();
    PosixSerial serial(line);
    const uint64_t baud = 19200;
    ASSERT_EQ(serial.open(pty.slave.c_str(), baud, SerXInterface::B_NOPARITY, nullptr), 0);
    ASSERT_EQ(::write(pty.master, "ok\r\n", 4), 4);
    char buffer[8];
    uint64_t read = 0;
    ASSERT_EQ(serial.readFile(buffer, 4, read, 1000), 0);
    EXPECT_EQ(line->bytesRead, 4u);
    serial.close();
    ASSERT_EQ(serial.open(pty.slave.c_str(), baud, SerXInterface::B_NOPARITY, nullptr), 0);
    // The same LineActivity goes from 4 back to 0, so bytes from an earlier open cannot pass for
    // an answer on this one.
    EXPECT_EQ(line->bytesRead, 0u);
}

TEST(SerialPorts, AClientNamesOnlyTerminals)
{
    Pty pty;
    Root root;
    root.link("/dev/serial/by-id/usb-X", pty.slave);
    EXPECT_EQ(checkClientPortName(pty.slave), PortProblem::None);
    // The link lies outside /dev and still passes: what it leads to counts, not where it is.
    EXPECT_EQ(checkClientPortName(root.path + "/dev/serial/by-id/usb-X"), PortProblem::None);
    for (const char* name : {"/dev/null", "/etc/passwd", "/dev/tty", "/dev"})
        EXPECT_EQ(checkClientPortName(name), PortProblem::NotSerial) << name;
    // Malformed names get the same answer as absent ones: empty, relative, with a line break, or
    // 1005 characters long.
    for (const std::string& name : {std::string(""), std::string("ttyUSB0"),
                                   std::string("/dev/ttyUSB-not-here"), std::string("/dev/pts/\n1"),
                                   "/dev/" + std::string(1000, 'x')})
        EXPECT_EQ(checkClientPortName(name), PortProblem::NoSuchPort) << name;
}

TEST(SerialPorts, APortHeldInMemoryIsStoredOnlyWhenTold)
{
    Root root;
    const std::string path = root.path + "/QIRDome.ini";
    std::ofstream(path) << "[QIRDome]\nPortName=/dev/ttyUSB0\n";
    IniFile ini;
    std::string error;
    ASSERT_TRUE(ini.load(path, error)) << error;
    // Loads the file anew on each call, so it shows what is stored and not what ini holds in
    // memory.
    auto onFile = [&] {
        IniFile fresh;
        std::string value, e;
        fresh.load(path, e);
        fresh.get("QIRDome", "PortName", value);
        return value;
    };
    std::string value;
    ini.keepInMemory("QIRDome", "PortName");
    ASSERT_EQ(ini.set("QIRDome", "PortName", "/dev/ttyUSB9"), 0);
    EXPECT_EQ(onFile(), "/dev/ttyUSB0");
    // With false the held value is dropped and get answers from the file again; with true, below,
    // the held value is written out.
    ASSERT_EQ(ini.releaseFromMemory("QIRDome", "PortName", false), 0);
    ASSERT_TRUE(ini.get("QIRDome", "PortName", value));
    EXPECT_EQ(value, "/dev/ttyUSB0");

    ini.keepInMemory("QIRDome", "PortName");
    ASSERT_EQ(ini.set("QIRDome", "PortName", "/dev/ttyACM0"), 0);
    ASSERT_EQ(ini.releaseFromMemory("QIRDome", "PortName", true), 0);
    EXPECT_EQ(onFile(), "/dev/ttyACM0");
    // Released: later changes reach the file again.
    ASSERT_EQ(ini.set("QIRDome", "PortName", "/dev/ttyACM1"), 0);
    EXPECT_EQ(onFile(), "/dev/ttyACM1");
}

}  // namespace
