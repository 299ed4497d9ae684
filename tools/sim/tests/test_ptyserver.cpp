// The simulator on a real pseudo-terminal, as a serial client sees it: the
// controller's latency, the line's pace, answers that are never cut short by
// new input, input queued and answered in order, acknowledgements.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "child_process.h"
#include "qirsim.h"
#include "services.h"

namespace {

double seconds()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

class Client {
public:
    explicit Client(const std::string& path)
    {
        fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd >= 0) {
            termios t;
            tcgetattr(fd, &t);
            cfmakeraw(&t);
            tcsetattr(fd, TCSANOW, &t);
        }
    }
    ~Client()
    {
        if (fd >= 0)
            close(fd);
    }
    // Purges the line, as the plug-in does before each command, and writes.
    void send(const std::string& bytes)
    {
        tcflush(fd, TCIOFLUSH);
        write(bytes);
    }
    void write(const std::string& bytes)
    {
        sentAt = seconds();
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Reads until `prompts` prompts have come or the time-out; then a little
    // longer, to catch anything that should not follow. Keeps the arrival
    // time of each byte.
    std::string readReply(double timeout = 2.0, int prompts = 1)
    {
        std::string got;
        arrivals.clear();
        const double end = seconds() + timeout;
        double quietUntil = 0;
        while (seconds() < end && (quietUntil == 0 || seconds() < quietUntil)) {
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 2) > 0) {
                char buf[512];
                const ssize_t n = read(fd, buf, sizeof buf);
                if (n > 0) {
                    got.append(buf, static_cast<size_t>(n));
                    arrivals.resize(got.size(), seconds());
                }
            }
            if (quietUntil == 0 && countPrompts(got) >= prompts)
                quietUntil = seconds() + 0.05;
        }
        return got;
    }
    // Reads until at least `count` bytes have come.
    std::string readBytes(size_t count, double timeout = 2.0)
    {
        std::string got;
        const double end = seconds() + timeout;
        while (got.size() < count && seconds() < end) {
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 2) > 0) {
                char buf[512];
                const ssize_t n = read(fd, buf, std::min(sizeof buf, count - got.size()));
                if (n > 0)
                    got.append(buf, static_cast<size_t>(n));
            }
        }
        return got;
    }
    static int countPrompts(const std::string& s)
    {
        int n = 0;
        for (size_t i = 0; i + 1 < s.size(); ++i)
            n += s[i] == '>' && (s[i + 1] == '\r' || s[i + 1] == '\n');
        return n;
    }

    int fd = -1;
    double sentAt = 0;
    std::vector<double> arrivals;
};

struct Served {
    explicit Served(const qirsim::Options& o) : server(o)
    {
        std::string error;
        started = server.start(error);
        EXPECT_TRUE(started) << error;
    }
    qirsim::PtyServer server;
    bool started = false;
};

const double kBytes = qirsim::kLineSecondsPerByte;

TEST(SimPty, AnswersAfterTheLatencyAtLinePace)
{
    qirsim::Options o;
    o.latencyMs = 20;
    Served s(o);
    ASSERT_TRUE(s.started);
    ASSERT_EQ(s.server.devicePath().compare(0, 5, "/dev/"), 0);
    Client c(s.server.devicePath());
    ASSERT_GE(c.fd, 0);

    c.send("?\r\n");
    std::string reply = c.readReply();
    EXPECT_EQ(reply, "Posn 180.0\rHome 180.0\rRR 00\rD1 SHUT\rD2 SHUT\rRAIN OFF\r>\r");
    ASSERT_FALSE(c.arrivals.empty());
    EXPECT_GE(c.arrivals.front() - c.sentAt, 0.02);

    // 1920 bytes a second: the help text takes about 0.3 s from its first
    // byte to its last.
    c.send("HELP\r\n");
    reply = c.readReply();
    ASSERT_GT(reply.size(), 400u);
    ASSERT_EQ(reply.substr(reply.size() - 2), ">\n");
    const double span = c.arrivals.back() - c.arrivals.front();
    const double line = (reply.size() - 1) * kBytes;
    EXPECT_GE(span, 0.97 * line);
    EXPECT_LE(span, line + 0.1);
    EXPECT_GE(c.arrivals.front() - c.sentAt, 0.02);

    // Faults switch while serving.
    qirsim::Options f;
    f.silent = true;
    s.server.controller().setFaults(f);
    c.send("?\r\n");
    EXPECT_EQ(c.readReply(0.2), "");
    EXPECT_EQ(s.server.controller().commands().back(), "?");

    s.server.stop();
    s.server.stop();  // stopping twice is harmless
}

TEST(SimPty, AnAnswerOnceStartedIsSentWholeAndLinesAreAnsweredInOrder)
{
    qirsim::Options o;
    o.latencyMs = 5;
    Served s(o);
    ASSERT_TRUE(s.started);
    Client c(s.server.devicePath());
    ASSERT_GE(c.fd, 0);
    qirsim::Controller same(o);
    const std::string help = same.handle("HELP"), status = same.handle("?"),
                      extended = same.handle("+");

    // New lines while the help text goes out: it is finished first, then
    // the new lines are answered one after the other.
    c.send("HELP\r\n");
    std::string got = c.readBytes(100);
    c.write("?\r\n+\r\n");
    got += c.readReply(3.0, 3);
    EXPECT_EQ(got, help + status + extended);

    // Lines written at once are taken up one by one, each after the answer
    // to the one before: the move is under way when the status is taken.
    c.send("90 MV\r\n?\r\nST\r\n");
    got = c.readReply(2.0, 3);
    ASSERT_EQ(got.compare(0, 5, "OK\r>\r"), 0) << got;
    EXPECT_NE(got.find("RL 01"), std::string::npos) << got;
    EXPECT_EQ(got.substr(got.size() - 5), "OK\r>\r");
    const std::vector<std::string> sent = s.server.controller().commands();
    EXPECT_EQ(std::vector<std::string>(sent.end() - 3, sent.end()),
              std::vector<std::string>({"90 MV", "?", "ST"}));

    // A purge on the client's side drops only what has arrived: the rest of
    // the answer keeps coming.
    c.send("HELP\r\n");
    const std::string head = c.readBytes(100);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // about 38 more bytes
    tcflush(c.fd, TCIFLUSH);
    const std::string tail = c.readReply();
    ASSERT_GT(tail.size(), 100u);
    ASSERT_LT(tail.size(), help.size() - head.size() - 10);
    EXPECT_EQ(tail, help.substr(help.size() - tail.size()));
}

TEST(SimPty, AcknowledgesAfterItsOwnLatencyOrStaysSilent)
{
    struct Case {
        bool acknowledge;
        int ackLatencyMs;
    };
    for (const Case& k : {Case{true, 0}, Case{true, 40}, Case{false, 40}}) {
        SCOPED_TRACE(::testing::Message() << "acknowledge " << k.acknowledge << ", latency "
                                          << k.ackLatencyMs);
        qirsim::Options o;
        o.latencyMs = 0;
        o.acknowledge = k.acknowledge;
        o.ackLatencyMs = k.ackLatencyMs;
        Served s(o);
        ASSERT_TRUE(s.started);
        Client c(s.server.devicePath());
        ASSERT_GE(c.fd, 0);

        c.send("ST\r\n?\r\n");
        const std::string got = c.readReply(2.0, k.acknowledge ? 2 : 1);
        const std::string ack = k.acknowledge ? "OK\r>\r" : "";
        EXPECT_EQ(got.substr(0, ack.size()), ack);
        EXPECT_EQ(got.compare(ack.size(), 5, "Posn "), 0) << got;
        ASSERT_FALSE(c.arrivals.empty());
        const double first = c.arrivals.front() - c.sentAt;
        if (k.acknowledge) {
            EXPECT_GE(first, k.ackLatencyMs / 1000.0);
            EXPECT_LT(first, k.ackLatencyMs / 1000.0 + 0.03);
        } else {
            EXPECT_LT(first, 0.03);  // the status does not wait for an acknowledgement
        }
    }
}

TEST(SimPty, NothingWaitsForTheReader)
{
    qirsim::Options o;
    o.latencyMs = 0;
    o.pace = false;
    Served s(o);
    ASSERT_TRUE(s.started);
    Client c(s.server.devicePath());
    ASSERT_GE(c.fd, 0);
    qirsim::Controller same(o);

    // A hundred help texts nobody reads, far more than the terminal holds: what
    // finds no room is lost, and the controller is free again at once.
    const int kHelps = 100;
    std::string many;
    for (int i = 0; i < kHelps; ++i)
        many += "HELP\r\n";
    c.send(many);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string held = c.readReply(0.2, 1000);
    EXPECT_LT(held.size(), kHelps * same.handle("HELP").size());

    c.write("?\r\n");
    EXPECT_EQ(c.readReply(1.0), same.handle("?"));
    EXPECT_EQ(s.server.controller().commands().size(), kHelps + 1u);
}

// Pulled out, the line fails the way a removed USB serial adapter's does
// on Linux: reads see end of file, writes and the terminal calls EIO, the
// device is gone; the host runtime's serial port reports errors, not
// silence. Plugged in again it is a new device, and the dome went on.
TEST(SimPty, UnplugFailsTheClientsReadsAndWritesAndReplugServesAgain)
{
    qirsim::Options o;
    o.latencyMs = 0;
    o.rotationDegPerSec = 10;
    o.startAz = 100;
    o.homeAz = 270;
    Served s(o);
    ASSERT_TRUE(s.started);
    const std::string before = s.server.devicePath();
    Client c(before);
    ASSERT_GE(c.fd, 0);
    qirhost::PosixSerial port;
    ASSERT_EQ(port.open(before.c_str(), 19200, SerXInterface::B_NOPARITY, nullptr), 0);
    c.send("?\r\n");
    ASSERT_EQ(c.readReply().compare(0, 10, "Posn 100.0"), 0);

    // Pulled out while the help text is on its way: the rest never comes.
    c.send("HELP\r\n");
    ASSERT_EQ(c.readBytes(20).size(), 20u);
    EXPECT_TRUE(s.server.plugged());
    ASSERT_TRUE(s.server.unplug());
    EXPECT_FALSE(s.server.plugged());
    EXPECT_FALSE(s.server.unplug());  // once is enough

    pollfd p = {c.fd, POLLIN | POLLOUT, 0};
    ASSERT_EQ(poll(&p, 1, 1000), 1);
    EXPECT_TRUE(p.revents & POLLHUP) << p.revents;
    EXPECT_TRUE(p.revents & POLLERR) << p.revents;
    char buf[64];
    EXPECT_EQ(read(c.fd, buf, sizeof buf), 0);  // end of file: what was left is lost
    errno = 0;
    EXPECT_EQ(::write(c.fd, "?\r\n", 3), -1);
    EXPECT_EQ(errno, EIO);
    int waiting = 0;
    EXPECT_EQ(ioctl(c.fd, FIONREAD, &waiting), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(tcflush(c.fd, TCIOFLUSH), -1);
    EXPECT_EQ(errno, EIO);
    termios t;
    EXPECT_EQ(tcgetattr(c.fd, &t), -1);
    EXPECT_EQ(open(before.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK), -1);
    EXPECT_EQ(errno, ENOENT);

    // What the hosts' serial port makes of it.
    const int eio = qirhost::kSerialErrorBase + EIO;
    uint64_t n = 99;
    EXPECT_EQ(port.writeFile("?\r\n", 3, n), eio);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(port.readFile(buf, sizeof buf, n, 500), eio);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(port.bytesWaitingRx(waiting), eio);
    EXPECT_EQ(port.purgeTxRx(), eio);
    EXPECT_EQ(port.flushTx(), eio);
    qirhost::PosixSerial again;
    EXPECT_EQ(again.open(before.c_str(), 19200, SerXInterface::B_NOPARITY, nullptr),
              qirhost::kSerialErrorBase + ENOENT);

    // The controller does not care: someone turns the dome meanwhile.
    ASSERT_TRUE(s.server.controller().handPaddleTurn(+1, 0.5));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    std::string error;
    ASSERT_TRUE(s.server.replug(error)) << error;
    EXPECT_TRUE(s.server.plugged());
    const std::string after = s.server.devicePath();
    EXPECT_NE(after, before);  // the old one is still held open by the clients
    EXPECT_FALSE(s.server.replug(error));
    EXPECT_NE(error.find("plugged in"), std::string::npos) << error;
    EXPECT_EQ(read(c.fd, buf, sizeof buf), 0);  // the old fd stays dead

    qirhost::PosixSerial fresh;
    ASSERT_EQ(fresh.open(after.c_str(), 19200, SerXInterface::B_NOPARITY, nullptr), 0);
    ASSERT_EQ(fresh.writeFile("?\r\n", 3, n), 0);
    ASSERT_EQ(fresh.flushTx(), 0);
    std::string reply;
    for (int i = 0; i < 50 && reply.find(">\r") == std::string::npos; ++i) {
        ASSERT_EQ(fresh.readFile(buf, sizeof buf, n, 100), 0);
        reply.append(buf, n);
    }
    EXPECT_EQ(reply.compare(0, 10, "Posn 100.5"), 0) << reply;
}

// A link made by start() names the device across an unplug and a replug,
// and is gone while unplugged; start() leaves alone what is not a link.
TEST(SimPty, TheLinkFollowsTheDeviceAndGoesWhileUnplugged)
{
    const std::string dir = childprocess::scratchFolder("qirsim-link");
    ASSERT_FALSE(dir.empty());
    const std::string link = dir + "/dome";
    auto target = [](const std::string& path) {
        char buf[512];
        const ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
        return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
    };
    ASSERT_EQ(symlink("/nowhere", link.c_str()), 0);  // a stale one is replaced

    qirsim::Options o;
    o.latencyMs = 0;
    qirsim::PtyServer server(o);
    std::string error;
    ASSERT_TRUE(server.start(error, link)) << error;
    EXPECT_EQ(target(link), server.devicePath());
    Client held(link);  // keeps the old device number taken
    ASSERT_GE(held.fd, 0);

    ASSERT_TRUE(server.unplug());
    struct stat st;
    EXPECT_NE(lstat(link.c_str(), &st), 0);
    ASSERT_TRUE(server.replug(error)) << error;
    EXPECT_EQ(target(link), server.devicePath());
    {
        Client c(link);
        ASSERT_GE(c.fd, 0);
        c.send("?\r\n");
        EXPECT_EQ(c.readReply().compare(0, 5, "Posn "), 0);
    }
    server.stop();
    EXPECT_NE(lstat(link.c_str(), &st), 0);
    EXPECT_FALSE(server.replug(error));  // stopped is not unplugged

    // Something else at the path: refused, and kept.
    const std::string file = dir + "/file";
    { std::ofstream(file) << "keep"; }
    qirsim::PtyServer other(o);
    EXPECT_FALSE(other.start(error, file));
    EXPECT_NE(error.find("not a symbolic link"), std::string::npos) << error;
    EXPECT_FALSE(other.plugged());
    EXPECT_EQ(childprocess::readFile(file), "keep");
    unlink(file.c_str());
    rmdir(dir.c_str());
}

// Unplugging and plugging in again from one thread while others use the
// server and its controller (ThreadSanitizer's case).
TEST(SimPty, UnplugAndReplugWhileOthersLook)
{
    qirsim::Options o;
    o.latencyMs = 0;
    o.pace = false;
    qirsim::PtyServer server(o);
    std::string error;
    ASSERT_TRUE(server.start(error)) << error;
    std::atomic<bool> done{false};
    std::thread looker([&] {
        int i = 0;
        while (!done) {
            const std::string path = server.devicePath();
            EXPECT_EQ(path.compare(0, 5, "/dev/"), 0);
            server.plugged();
            server.controller().handPaddle(++i % 3 - 1);
            qirsim::control(server, "status");
            const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
            if (fd >= 0) {
                ssize_t ignored = ::write(fd, "?\r\n", 3);
                (void)ignored;
                close(fd);
            }
        }
    });
    for (int i = 0; i < 20; ++i) {
        EXPECT_TRUE(server.unplug());
        EXPECT_TRUE(server.replug(error)) << error;
    }
    done = true;
    looker.join();
    server.stop();
    EXPECT_FALSE(server.plugged());
}

}  // namespace
