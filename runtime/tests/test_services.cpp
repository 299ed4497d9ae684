// The services domehost gives the plug-in: the INI settings file and the
// POSIX serial port, the latter over a pseudo-terminal pair.
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "inifile.h"
#include "services.h"

namespace {

namespace fs = std::filesystem;
using qirhost::IniFile;
using qirhost::IniStore;
using qirhost::PosixSerial;
using qirhost::kSerialErrorBase;

// Binary mode, so line ends compare exactly as written. A file that cannot be opened gives an
// empty string.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class TempDir {
public:
    TempDir()
    {
        std::string templ = (fs::temp_directory_path() / "domehost-test-XXXXXX").string();
        // mkdtemp writes the chosen name over the X's in place, so it needs a writable buffer;
        // path stays empty if it fails.
        if (mkdtemp(&templ[0]))
            path = templ;
    }
    ~TempDir()
    {
        // With an error_code, a failed removal is reported there instead of thrown from the
        // destructor.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    std::string path;
};

TEST(IniFile, RefusesTextThatIsNotIniAndNamesTheLine)
{
    // Each text is paired with the line its error must name. The last one needs the length 6,
    // because a plain literal would end at the NUL and leave only the a=1 line.
    const struct {
        std::string text;
        const char* line;
    } cases[] = {
        {"[QIRDome\nPortName=/dev/x\n", "line 1"},
        {"[QIRDome]\nPortName\n", "line 2"},
        {"[QIRDome]\n=1\n", "line 2"},
        {"[]\n", "line 1"},
        {"[QIRDome]\na=1\nb=\x01\n", "line 3"},
        {std::string("a=1\n\0\n", 6), "line 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        IniFile ini;
        std::string error;
        ASSERT_TRUE(ini.parse("[Keep]\nx=1\n", error));
        EXPECT_FALSE(ini.parse(c.text, error));
        EXPECT_NE(error.find(c.line), std::string::npos) << error;
        // A refused text leaves what was there.
        std::string value;
        EXPECT_TRUE(ini.get("Keep", "x", value));
    }
}

TEST(IniFile, ChangesKeysInPlaceAndKeepsEverythingElse)
{
    IniFile ini;
    std::string error;
    ASSERT_TRUE(ini.parse("; the observatory\r\n[QIRDome]\r\nPortName = /dev/ttyUSB0\r\n"
                          "Dropout=1\r\n\r\n[Other]\r\nkeep=me\r\n",
                          error))
        << error;
    std::string value;
    ASSERT_TRUE(ini.get("QIRDome", "PortName", value));
    EXPECT_EQ(value, "/dev/ttyUSB0");

    TempDir dir;
    // Nothing has made sub/folder yet: the first set must create it on the way to writing the
    // file.
    ini.setPath(dir.path + "/sub/folder/QIRDome.ini");
    EXPECT_EQ(ini.set("QIRDome", "Dropout", "0"), 0);
    EXPECT_EQ(ini.set("QIRDome", "CloseOnPark", "1"), 0);
    EXPECT_EQ(ini.set("Third", "a", "b"), 0);
    EXPECT_EQ(ini.remove("QIRDome", "PortName"), 0);
    // Dropout changes on its own line, CloseOnPark goes in after the section's last key and before
    // the blank line, and the new section Third is appended after a blank line of its own. The
    // CRLF ends of the input come out as plain LF.
    const std::string expected = "; the observatory\n[QIRDome]\nDropout=0\nCloseOnPark=1\n\n"
                                 "[Other]\nkeep=me\n\n[Third]\na=b\n";
    EXPECT_EQ(readFile(ini.path()), expected);

    // Values that would break the line structure are refused, nothing written.
    EXPECT_NE(ini.set("QIRDome", "PortName", "a\nb=c"), 0);
    // Written out, this key would give a=b=1, which reads back as key a with the value b=1.
    EXPECT_NE(ini.set("QIRDome", "a=b", "1"), 0);
    EXPECT_EQ(readFile(ini.path()), expected);

    // What was written reads back the same, and no temporary file is left.
    IniFile again;
    ASSERT_TRUE(again.load(ini.path(), error)) << error;
    EXPECT_EQ(again.text(), expected);
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(dir.path + "/sub/folder"))
        files += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 1u);
}

TEST(IniFile, LoadRefusesAnInvalidFileAndKeepsItsMode)
{
    TempDir dir;
    const std::string path = dir.path + "/QIRDome.ini";
    // The temporary stream closes at the end of the statement, so the text is written out before
    // load reads it.
    std::ofstream(path) << "[QIRDome]\nnot a line\n";
    IniFile ini;
    std::string error;
    EXPECT_FALSE(ini.load(path, error));
    EXPECT_NE(error.find("not a valid INI file"), std::string::npos) << error;

    std::ofstream(path) << "[QIRDome]\nDropout=1\n";
    // Mode 0600 keeps other users out; the rewrite done by set must not widen it.
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    ASSERT_TRUE(ini.load(path, error)) << error;
    ASSERT_EQ(ini.set("QIRDome", "Dropout", "0"), 0);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(IniStore, ReadsWithDefaultsAndCutsToTheBuffer)
{
    IniFile file;
    std::string error;
    ASSERT_TRUE(file.parse("[QIRDome]\nPortName=/dev/ttyUSB0\nDropout=x1\nCloseOnPark=1\n", error));
    IniStore store(file);
    EXPECT_EQ(store.readInt("QIRDome", "CloseOnPark", 0), 1);
    EXPECT_EQ(store.readInt("QIRDome", "Dropout", 7), 7);     // not a number
    EXPECT_EQ(store.readInt("QIRDome", "Missing", -3), -3);

    char buf[8];
    std::strcpy(buf, "/dev/a");
    // Clearing the output before copying would lose the default here.
    store.readString("QIRDome", "Nothing", buf, buf, sizeof buf);   // default lies in buf
    EXPECT_STREQ(buf, "/dev/a");
    store.readString("QIRDome", "PortName", buf, buf, sizeof buf);
    EXPECT_STREQ(buf, "/dev/tt");                                    // cut to 7 + NUL
}

// A pseudo-terminal: the slave is the port under test, the master the far end.
class Pty {
public:
    // slave is set only once the master is granted and unlocked, which must happen before the
    // slave can be opened; an empty slave tells the test that a step failed.
    Pty()
    {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0)
            slave = ptsname(master);
        // The far end raw as well, so bytes pass unchanged.
        struct termios tio;
        if (master >= 0 && tcgetattr(master, &tio) == 0) {
            cfmakeraw(&tio);
            tcsetattr(master, TCSANOW, &tio);
        }
    }
    ~Pty()
    {
        if (master >= 0)
            close(master);
    }
    int master = -1;
    std::string slave;
};

TEST(PosixSerial, OpensRaw8N1AtTheBaudAndMovesBytesBothWays)
{
    Pty pty;
    ASSERT_FALSE(pty.slave.empty());
    PosixSerial port;
    const uint64_t baud = 19200;
    const SerXInterface::Parity parity = SerXInterface::B_NOPARITY;
    ASSERT_EQ(port.open(pty.slave.c_str(), baud, parity, "-DTR_CONTROL 1"), 0);

    struct termios tio;
    // The settings belong to the terminal and not to one descriptor, so a second one shows what
    // the port set.
    const int fd = ::open(pty.slave.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(tcgetattr(fd, &tio), 0);
    close(fd);
    EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B19200));
    // The mask covers character size, parity and stop bits; CS8 alone left over means 8 data bits,
    // no parity and one stop bit.
    EXPECT_EQ(tio.c_cflag & (CSIZE | PARENB | CSTOPB), static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);

    uint64_t written = 0;
    const uint64_t count = 3;
    EXPECT_EQ(port.writeFile("?\r\n", count, written), 0);
    EXPECT_EQ(written, 3u);
    EXPECT_EQ(port.flushTx(), 0);
    char far[8] = {0};
    ASSERT_EQ(read(pty.master, far, sizeof far), 3);
    EXPECT_STREQ(far, "?\r\n");

    ASSERT_EQ(write(pty.master, "Posn 1\r>\r", 9), 9);
    int waiting = 0;
    // The bytes may take a moment to cross the pair, so this asks up to 100 times, a millisecond
    // apart, and stops at nine.
    for (int i = 0; i < 100 && waiting < 9; ++i) {
        EXPECT_EQ(port.bytesWaitingRx(waiting), 0);
        usleep(1000);
    }
    EXPECT_EQ(waiting, 9);
    char reply[16] = {0};
    uint64_t got = 0;
    EXPECT_EQ(port.readFile(reply, 9, got, 500), 0);
    EXPECT_EQ(got, 9u);
    EXPECT_STREQ(reply, "Posn 1\r>\r");

    // Purging drops what has arrived and not been read.
    ASSERT_EQ(write(pty.master, "stale", 5), 5);
    // Gives the bytes time to arrive; otherwise the purge might find nothing to drop.
    usleep(20000);
    EXPECT_EQ(port.purgeTxRx(), 0);
    EXPECT_EQ(port.bytesWaitingRx(waiting), 0);
    EXPECT_EQ(waiting, 0);
}

TEST(PosixSerial, ReadHonoursItsTimeOutAndFailuresCarryTheirCause)
{
    Pty pty;
    ASSERT_FALSE(pty.slave.empty());
    PosixSerial port;
    const SerXInterface::Parity parity = SerXInterface::B_NOPARITY;
    uint64_t baud = 19200;
    ASSERT_EQ(port.open(pty.slave.c_str(), baud, parity, ""), 0);

    // Fewer bytes than asked for: what came, after the time-out, no error.
    ASSERT_EQ(write(pty.master, "ab", 2), 2);
    char buf[16];
    uint64_t got = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(port.readFile(buf, 10, got, 120), 0);
    const double waited =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(got, 2u);
    // The lower bound leaves 10 ms of slack below the 120 ms time-out; the upper one catches a
    // read that goes on waiting for the eight missing bytes.
    EXPECT_GE(waited, 0.11);
    EXPECT_LT(waited, 1.0);
    port.close();

    // The cause is the errno added to the base. /dev/null does open but is no terminal, hence
    // ENOTTY; 12345 is no standard rate, hence EINVAL.
    EXPECT_EQ(port.open("/nonexistent/port", baud, parity, ""), kSerialErrorBase + ENOENT);
    EXPECT_EQ(port.open("/dev/null", baud, parity, ""), kSerialErrorBase + ENOTTY);
    baud = 12345;
    EXPECT_EQ(port.open(pty.slave.c_str(), baud, parity, ""), kSerialErrorBase + EINVAL);
    // A failed open leaves the port closed, and writing or asking for waiting bytes must then
    // return an error.
    EXPECT_FALSE(port.isOpen());
    uint64_t written = 0;
    const uint64_t one = 1;
    EXPECT_NE(port.writeFile("x", one, written), 0);
    int waiting = 0;
    EXPECT_NE(port.bytesWaitingRx(waiting), 0);
}

}  // namespace
