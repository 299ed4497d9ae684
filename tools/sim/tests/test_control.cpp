// qirsim's run-time control: each line drives the simulator and is
// answered "ok"; anything else is refused and does nothing; and the qirsim
// program takes the lines on its Unix socket (--control).
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "child_process.h"
#include "qirsim.h"

#ifndef MSG_NOSIGNAL
// Zero adds no flag, so sendAll() still compiles on a platform that does not define this one.
#define MSG_NOSIGNAL 0
#endif

namespace {

// Runs a PtyServer inside the test process. ASSERT macros return from the function and so cannot
// stand in a constructor; a failed start is reported here and kept in started, which the test then
// asserts.
struct Served {
    explicit Served(const qirsim::Options& o) : server(o)
    {
        std::string error;
        started = server.start(error);
        EXPECT_TRUE(started) << error;
    }
    std::string control(const std::string& line) { return qirsim::control(server, line); }
    qirsim::PtyServer server;
    bool started = false;
};

// Slow enough that nothing the lines start ends while the test looks.
qirsim::Options slowDome()
{
    qirsim::Options o;
    // At 1 degree a second a "paddle cw 30" lasts 30 s, and a panel needs 600 s, so a started turn
    // or closing panel is still under way at the next check.
    o.rotationDegPerSec = 1;
    o.startAz = 100;
    o.homeAz = 270;
    o.mainOpen = o.dropoutOpen = true;
    o.shutterSeconds = o.dropoutSeconds = 600;
    return o;
}

bool has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

TEST(SimControl, EachLineDrivesTheSimulator)
{
    Served s(slowDome());
    ASSERT_TRUE(s.started);
    qirsim::Controller& c = s.server.controller();
    const std::string path = s.server.devicePath();

    // The whole line can be compared only while the dome stands still. Once the paddle has turned
    // it, az depends on timing, so the later checks look for fragments.
    EXPECT_EQ(s.control("status"), "ok az=100.00 rotating=0 paddle=off main=OPEN dropout=OPEN "
                                   "rain=off plugged=yes device=" + path);
    EXPECT_EQ(s.control("paddle cw"), "ok");
    EXPECT_EQ(c.paddleTurn(), +1);
    EXPECT_TRUE(has(s.control("status"), " rotating=1 paddle=cw "));
    EXPECT_EQ(s.control("paddle off"), "ok");
    EXPECT_FALSE(c.rotating());
    EXPECT_EQ(s.control("paddle ccw"), "ok");
    EXPECT_EQ(c.paddleTurn(), -1);
    EXPECT_EQ(s.control("paddle off"), "ok");
    EXPECT_EQ(s.control("paddle cw 30"), "ok");
    EXPECT_EQ(c.paddleTurn(), +1);
    // Sent while the 30 degree clockwise turn still runs: the new turn replaces it without a
    // release in between.
    EXPECT_EQ(s.control("paddle ccw 12.5"), "ok");
    EXPECT_EQ(c.paddleTurn(), -1);
    EXPECT_EQ(s.control("paddle off"), "ok");
    EXPECT_FALSE(c.rotating());

    EXPECT_EQ(s.control("rain on"), "ok");
    EXPECT_TRUE(c.options().rain);
    // Rain closes the panels because rainSnowEnabled is on by default. The dropout goes first, so
    // the main shutter still reads OPEN.
    EXPECT_TRUE(has(s.control("status"), " main=OPEN dropout=CLOSING rain=on "));
    EXPECT_EQ(s.control("rain off"), "ok");
    EXPECT_FALSE(c.options().rain);
    EXPECT_EQ(s.control("close"), "ok");  // already closing: the same sequence
    EXPECT_EQ(c.dropoutPanel(), "CLOSING");

    for (const char* fault : {"silent", "garbage", "no-prompt", "truncate"}) {
        SCOPED_TRACE(fault);
        EXPECT_EQ(s.control(std::string(fault) + " on"), "ok");
        const qirsim::Options o = c.options();
        // Some flag is up after "on" and none after "off", so each pass starts with all four
        // clear. The answers come from control() and not over the dome's line, so "silent" does
        // not suppress them.
        EXPECT_TRUE(o.silent || o.garbage || o.noPrompt || o.truncate);
        EXPECT_EQ(s.control(std::string(fault) + "\toff\r"), "ok");  // tabs, a CR at the end
        const qirsim::Options f = c.options();
        EXPECT_FALSE(f.silent || f.garbage || f.noPrompt || f.truncate);
    }

    EXPECT_EQ(s.control("unplug"), "ok");
    EXPECT_FALSE(s.server.plugged());
    // While unplugged, devicePath() keeps the old path.
    EXPECT_TRUE(has(s.control("status"), " plugged=no device=" + path));
    // Stored before the comparison because function arguments have no fixed order of evaluation:
    // within one EXPECT_EQ, devicePath() could be read before the replug changed it.
    const std::string replug = s.control("replug");
    EXPECT_EQ(replug, "ok " + s.server.devicePath());
    EXPECT_TRUE(s.server.plugged());
    EXPECT_TRUE(c.commands().empty());  // none of it went through the line
}

TEST(SimControl, RefusesEveryOtherLineAndDoesNothing)
{
    Served s(slowDome());
    ASSERT_TRUE(s.started);
    // Covers wrong case, missing or extra words, numbers with a sign, exponent or trailing letter,
    // values out of range, and two commands in one line. "rain on\r\r" fails because just one
    // trailing CR is ignored, and "replug" because nothing is unplugged.
    const char* const refused[] = {
        "", " ", "\t", "\r", "help", "Rain on", "RAIN ON", "rain", "rain yes", "rain 1",
        "rain on now", "rain  on  off", "rainon", "paddle", "paddle left", "paddle CW",
        "paddle cw 0", "paddle cw -5", "paddle cw +5", "paddle cw 3600.1", "paddle cw 1e2",
        "paddle cw 30x", "paddle cw nan", "paddle cw inf", "paddle cw .", "paddle cw 30 40",
        "paddle off 3", "paddle 30", "close now", "close 1", "silent", "silent 1",
        "garbage on off", "noprompt on", "truncate maybe", "unplug now", "replug",
        "replug now", "status all", "rain on\nrain off", "rain on\r\r", "stop", "x",
        "paddle ccw 3601", "rain off;unplug"};
    // The dome is at rest, so az does not drift and an identical status line means that nothing it
    // reports has changed.
    const std::string before = s.control("status");
    for (const char* line : refused) {
        SCOPED_TRACE(::testing::Message() << '"' << line << '"');
        EXPECT_EQ(s.control(line).compare(0, 7, "error: "), 0) << s.control(line);
        EXPECT_EQ(s.control("status"), before);
    }
    // The status line does not show the fault flags, so they are checked separately.
    const qirsim::Options o = s.server.controller().options();
    EXPECT_FALSE(o.silent || o.garbage || o.noPrompt || o.truncate || o.rain);
    EXPECT_TRUE(s.server.plugged());
    EXPECT_TRUE(s.server.controller().commands().empty());
    // The edges that are taken.
    EXPECT_EQ(s.control("paddle cw 3600"), "ok");
    // The 3600 above is the upper limit itself; 3600.1 is in the refused list. A turn of 0.01
    // degrees is over in 10 ms, so "paddle off" may find it already ended and must still answer
    // "ok".
    EXPECT_EQ(s.control("paddle ccw 0.01"), "ok");
    EXPECT_EQ(s.control("paddle off"), "ok");
    EXPECT_EQ(s.control("  rain   on  "), "ok");
}

// The program: lines on its socket, answered in order on each connection;
// an unplug the pty's client feels; a replug the link follows; a line too
// long to be a command refused as a whole; its socket and link gone after
// SIGTERM.
class ProgramControl : public ::testing::Test {
protected:
    // A failed ASSERT here skips the test body but not TearDown(), which therefore checks m_pid
    // and m_dir before using them.
    void SetUp() override
    {
        m_dir = childprocess::scratchFolder("qirsim-control");
        ASSERT_FALSE(m_dir.empty());
        m_socket = m_dir + "/control";
        m_link = m_dir + "/dome";
        std::vector<std::string> env = childprocess::sanitizerEnvironment(m_dir + "/sanitizer");
        m_pid = childprocess::spawn({QIRSIM_PROGRAM, "--control", m_socket, "--link", m_link,
                                     "--no-pace", "--latency-ms", "0", "--main-open",
                                     "--dropout-open", "--dropout-s", "0.1", "--shutter-s",
                                     "0.2", "--speed", "100"},
                                    env, m_dir + "/output");
        ASSERT_GT(m_pid, 0);
        // The program is ready once its first output line, the device path, is complete. This
        // waits up to 500 times 10 ms, about 5 s.
        for (int i = 0; i < 500 && device().empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(device().compare(0, 5, "/dev/"), 0) << output();
    }
    void TearDown() override
    {
        for (int fd : m_fds)
            close(fd);
        // With a pid of -1, kill() would signal every process the user may signal, so the guard
        // matters when no child was started.
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            int status = 0;
            EXPECT_TRUE(childprocess::waitExit(m_pid, 10, status));
        }
        if (!m_dir.empty()) {
            // Read after the child has exited, so that reports written at exit are included, and
            // before the folder that holds them is deleted.
            for (const std::string& report : childprocess::sanitizerReports(m_dir))
                ADD_FAILURE() << report;
            std::filesystem::remove_all(m_dir);
        }
    }
    std::string output() const { return childprocess::readFile(m_dir + "/output"); }
    // Empty until the first newline, so a half-written path is never returned. It stays the path
    // printed first, even after a replug.
    std::string device() const
    {
        const std::string out = output();
        const size_t end = out.find('\n');
        return end == std::string::npos ? std::string() : out.substr(0, end);
    }
    int connectControl()
    {
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // sun_path is a small fixed array; snprintf stays within it and ends it with a NUL.
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", m_socket.c_str());
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ADD_FAILURE() << "cannot connect to " << m_socket << ": " << std::strerror(errno);
            if (fd >= 0)
                close(fd);
            return -1;
        }
        // TearDown() closes what is listed here, also when an ASSERT ends the test early.
        m_fds.push_back(fd);
        return fd;
    }
    // Returns void because ASSERT needs it; a failure leaves only this function and the caller
    // goes on. A partial send counts as a failure.
    static void sendAll(int fd, const std::string& bytes)
    {
        ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    // The next `count` answer lines on fd (fewer after a 5 s time-out).
    static std::vector<std::string> answers(int fd, size_t count)
    {
        std::vector<std::string> lines;
        std::string got;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (lines.size() < count && std::chrono::steady_clock::now() < end) {
            // Waits in slices of 50 ms so that the deadline is checked even when nothing arrives.
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            char buf[512];
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0)
                break;
            got.append(buf, static_cast<size_t>(n));
            size_t nl;
            // One read may bring several lines or part of one: "ok\nerr" yields "ok" and keeps
            // "err" for the next read. What is left on return is dropped, so ask for as many
            // answers as lines were sent.
            while ((nl = got.find('\n')) != std::string::npos) {
                lines.push_back(got.substr(0, nl));
                got.erase(0, nl + 1);
            }
        }
        return lines;
    }
    // Expects no earlier answer to be outstanding on fd, or it would return that one.
    std::string ask(int fd, const std::string& line)
    {
        sendAll(fd, line + "\n");
        const std::vector<std::string> a = answers(fd, 1);
        return a.empty() ? "(no answer)" : a[0];
    }
    std::string linkTarget() const
    {
        char buf[512];
        // readlink() adds no terminating NUL, so the string is built from the returned length.
        const ssize_t n = readlink(m_link.c_str(), buf, sizeof buf - 1);
        return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
    }

    std::string m_dir, m_socket, m_link;
    pid_t m_pid = -1;
    std::vector<int> m_fds;
};

TEST_F(ProgramControl, TakesLinesOnItsSocket)
{
    EXPECT_EQ(linkTarget(), device());
    // Both connections drive the same simulator: rain switched on through a shows in the status
    // asked through b.
    const int a = connectControl(), b = connectControl();
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);

    // Several lines at once are answered one by one, in order.
    sendAll(a, "status\nbogus\nrain on\n");
    const std::vector<std::string> got = answers(a, 3);
    ASSERT_EQ(got.size(), 3u);
    // 46 is the length of the literal, which ends just before the dropout's state.
    EXPECT_EQ(got[0].compare(0, 46, "ok az=180.00 rotating=0 paddle=off main=OPEN d"), 0)
        << got[0];
    EXPECT_EQ(got[1], "error: unknown command");
    EXPECT_EQ(got[2], "ok");
    // The rain shutdown runs: 0.1 s for the dropout, then 0.2 s.
    std::string status;
    // Up to 100 tries with 20 ms pauses allow at least 2 s for 0.3 s of panel travel.
    for (int i = 0; i < 100; ++i) {
        status = ask(b, "status");
        if (has(status, "main=SHUT dropout=SHUT"))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(has(status, "main=SHUT dropout=SHUT rain=on")) << status;

    // A line too long to be a command is refused whole, its tail too.
    EXPECT_EQ(ask(a, std::string(3000, 'x') + " rain off"), "error: line too long");
    EXPECT_EQ(ask(a, "paddle cw 90"), "ok");
    // rain=on shows that the " rain off" at the end of the long line was not carried out. The turn
    // must still be running when this status is taken.
    EXPECT_TRUE(has(ask(a, "status"), "paddle=cw main=SHUT dropout=SHUT rain=on"));

    // Unplugged: the pty's client sees the hang-up, the link goes.
    const int line = open(m_link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(line, 0);
    // Held open until TearDown(), which keeps Linux from giving the old pty's number to the
    // replugged device.
    m_fds.push_back(line);
    EXPECT_EQ(ask(b, "unplug"), "ok");
    pollfd p = {line, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 1000), 1);
    EXPECT_TRUE(p.revents & POLLHUP);
    char c;
    EXPECT_EQ(read(line, &c, 1), 0);
    EXPECT_EQ(::write(line, "?\r\n", 3), -1);
    struct stat st;
    // lstat() looks at the link itself; stat() would also fail on a link left dangling.
    EXPECT_NE(lstat(m_link.c_str(), &st), 0);
    EXPECT_EQ(ask(b, "unplug"), "error: the line is not plugged in");

    const std::string replug = ask(a, "replug");
    ASSERT_EQ(replug.compare(0, 8, "ok /dev/"), 0) << replug;
    EXPECT_NE(replug.substr(3), device());  // the old one is still open here
    EXPECT_EQ(linkTarget(), replug.substr(3));
    EXPECT_TRUE(has(ask(a, "status"), " plugged=yes device=" + replug.substr(3)));

    // Stopped: the socket and the link are gone.
    kill(m_pid, SIGTERM);
    int exitStatus = 0;
    ASSERT_TRUE(childprocess::waitExit(m_pid, 10, exitStatus));
    // The child has been waited for, so TearDown() must not signal a pid that may now belong to
    // another process.
    m_pid = -1;
    // A process killed by SIGTERM's default action would not count as exited, so this shows that
    // the program handled the signal and returned 0.
    EXPECT_TRUE(WIFEXITED(exitStatus) && WEXITSTATUS(exitStatus) == 0) << exitStatus;
    EXPECT_NE(lstat(m_socket.c_str(), &st), 0);
    EXPECT_NE(lstat(m_link.c_str(), &st), 0);
}

}  // namespace
