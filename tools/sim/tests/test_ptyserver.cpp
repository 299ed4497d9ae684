// The simulator on a real pseudo-terminal, as a serial client sees it.
#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <termios.h>
#include <unistd.h>

#include "qirsim.h"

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
    void send(const std::string& bytes)
    {
        tcflush(fd, TCIOFLUSH);
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Reads until a prompt or the time-out; then a little longer, to catch
    // anything that should not follow.
    std::string readReply(double timeout = 2.0)
    {
        std::string got;
        const double end = seconds() + timeout;
        double quietUntil = 0;
        while (seconds() < end && (quietUntil == 0 || seconds() < quietUntil)) {
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 5) > 0) {
                char buf[512];
                const ssize_t n = read(fd, buf, sizeof buf);
                if (n > 0)
                    got.append(buf, static_cast<size_t>(n));
            }
            if (quietUntil == 0 && (got.find(">\r") != std::string::npos ||
                                    got.find(">\n") != std::string::npos))
                quietUntil = seconds() + 0.05;
        }
        return got;
    }
    int fd = -1;
};

TEST(SimPty, AnswersARawClientAtLinePace)
{
    qirsim::Options o;
    o.latencyMs = 20;
    qirsim::PtyServer server(o);
    std::string error;
    ASSERT_TRUE(server.start(error)) << error;
    ASSERT_EQ(server.devicePath().compare(0, 5, "/dev/"), 0);

    Client c(server.devicePath());
    ASSERT_GE(c.fd, 0);

    double t0 = seconds();
    c.send("?\r\n");
    std::string reply = c.readReply();
    EXPECT_GE(seconds() - t0, 0.02);
    EXPECT_EQ(reply, "Posn 180.0\rHome 180.0\rRR 00\rD1 SHUT\rD2 SHUT\rRAIN OFF\r>\r");

    // Paced as 19200 baud: about half a millisecond a byte.
    t0 = seconds();
    c.send("HELP\r\n");
    reply = c.readReply();
    const double took = seconds() - t0 - 0.05;
    ASSERT_EQ(reply.substr(reply.size() - 2), ">\n");
    EXPECT_GE(took, 0.9 * reply.size() * 10.0 / 19200.0);

    // A command that comes in while a reply is still due cuts that reply
    // off: the client only ever sees the answer to its last command.
    c.send("90 MV\r\n?\r\n");
    reply = c.readReply();
    EXPECT_EQ(reply.compare(0, 5, "Posn "), 0) << reply;
    EXPECT_NE(reply.find("RL 01"), std::string::npos) << reply;

    // Faults switch while serving.
    qirsim::Options f;
    f.silent = true;
    server.controller().setFaults(f);
    c.send("?\r\n");
    EXPECT_EQ(c.readReply(0.2), "");
    EXPECT_EQ(server.controller().commands().back(), "?");

    server.stop();
    server.stop();  // stopping twice is harmless
}

}  // namespace
