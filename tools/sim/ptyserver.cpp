// Serves the controller model on a pseudo-terminal: one background thread
// reads command lines from the master side and writes the replies back,
// after the controller's latency and at the pace of a 19200-baud line.
#include "qirsim.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace qirsim {

namespace {

// 8N1 at 19200 baud: ten bits a byte.
const double kSecondsPerByte = 10.0 / 19200.0;

double now()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

bool hasCommand(const std::string& pending)
{
    return pending.find_first_not_of("\r\n") != std::string::npos;
}

void setFlags(int fd, int fdFlags, int flFlags)
{
    if (fdFlags)
        fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | fdFlags);
    if (flFlags)
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | flFlags);
}

}  // namespace

PtyServer::PtyServer(const Options& options) : options_(options), controller_(options) {}

PtyServer::~PtyServer()
{
    stop();
}

Controller& PtyServer::controller()
{
    return controller_;
}

std::string PtyServer::devicePath() const
{
    return path_;
}

bool PtyServer::start(std::string& error)
{
    std::lock_guard<std::mutex> lock(stopMutex_);
    if (thread_.joinable()) {
        error = "the simulator is already serving on " + path_;
        return false;
    }
    auto fail = [&](const char* what) {
        error = std::string(what) + ": " + std::strerror(errno);
        closeAll();
        return false;
    };

    masterFd_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (masterFd_ < 0)
        return fail("cannot open a pseudo-terminal");
    if (grantpt(masterFd_) != 0 || unlockpt(masterFd_) != 0)
        return fail("cannot unlock the pseudo-terminal");
    char name[256] = {0};
#if defined(__linux__)
    if (ptsname_r(masterFd_, name, sizeof name) != 0)
        return fail("cannot name the pseudo-terminal");
#else
    const char* n = ptsname(masterFd_);
    if (!n)
        return fail("cannot name the pseudo-terminal");
    std::strncpy(name, n, sizeof name - 1);
#endif
    slaveFd_ = open(name, O_RDWR | O_NOCTTY);
    if (slaveFd_ < 0)
        return fail("cannot open the terminal side");

    // Raw, so CR and LF pass unchanged and nothing is echoed.
    termios tio;
    if (tcgetattr(slaveFd_, &tio) != 0)
        return fail("cannot read the terminal settings");
    cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    cfsetispeed(&tio, B19200);
    cfsetospeed(&tio, B19200);
    if (tcsetattr(slaveFd_, TCSANOW, &tio) != 0)
        return fail("cannot set the terminal to raw mode");

    if (pipe(wakePipe_) != 0)
        return fail("cannot create the wake-up pipe");
    setFlags(masterFd_, FD_CLOEXEC, O_NONBLOCK);
    setFlags(slaveFd_, FD_CLOEXEC, 0);
    setFlags(wakePipe_[0], FD_CLOEXEC, O_NONBLOCK);
    setFlags(wakePipe_[1], FD_CLOEXEC, O_NONBLOCK);

    path_ = name;
    running_ = true;
    thread_ = std::thread(&PtyServer::run, this);
    return true;
}

void PtyServer::stop()
{
    std::lock_guard<std::mutex> lock(stopMutex_);
    if (thread_.joinable()) {
        running_ = false;
        const char wake = 'x';
        ssize_t ignored = write(wakePipe_[1], &wake, 1);
        (void)ignored;
        thread_.join();
    }
    closeAll();
}

void PtyServer::closeAll()
{
    for (int* fd : {&masterFd_, &slaveFd_, &wakePipe_[0], &wakePipe_[1]}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
}

// Waits, collecting what the host sends meanwhile. False when the server
// stops or a new command has come in (the host has moved on: the reply
// still to be sent would only be dropped by the purge that opened its
// next exchange).
bool PtyServer::waitFor(double seconds, std::string& pending)
{
    const double deadline = now() + seconds;
    for (;;) {
        if (!running_ || hasCommand(pending))
            return false;
        const double left = deadline - now();
        if (left <= 0)
            return true;
        pollfd fds[2] = {{masterFd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
        const int ms = static_cast<int>(std::ceil(left * 1000.0));
        if (poll(fds, 2, ms) < 0 && errno != EINTR)
            return false;
        if (fds[1].revents)
            return false;
        if (fds[0].revents & POLLIN) {
            char buf[256];
            ssize_t n;
            while ((n = read(masterFd_, buf, sizeof buf)) > 0)
                pending.append(buf, static_cast<size_t>(n));
        } else if (fds[0].revents & (POLLHUP | POLLERR)) {
            return false;
        }
    }
}

bool PtyServer::writeReply(const std::string& reply, bool pace, std::string& pending)
{
    const double start = now();
    double lastProgress = start;
    size_t sent = 0;
    while (sent < reply.size()) {
        if (!running_ || hasCommand(pending))
            return false;
        const double t = now();
        size_t due = reply.size();
        if (pace)
            due = std::min(reply.size(), static_cast<size_t>((t - start) / kSecondsPerByte) + 1);
        if (due > sent) {
            const ssize_t n = write(masterFd_, reply.data() + sent, due - sent);
            if (n > 0) {
                sent += static_cast<size_t>(n);
                lastProgress = t;
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                return false;
            // Nobody reads the terminal side and its buffer is full: give the
            // reply up after a second rather than stall the controller.
            if (t - lastProgress > 1.0)
                return false;
            if (!waitFor(0.005, pending))
                return false;
            continue;
        }
        if (!waitFor(start + static_cast<double>(due) * kSecondsPerByte - t, pending))
            return false;
    }
    return true;
}

void PtyServer::run()
{
    std::string pending;
    while (running_) {
        size_t end;
        while (running_ && (end = pending.find_first_of("\r\n")) != std::string::npos) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (line.empty())
                continue;
            const std::string reply = controller_.handle(line);
            if (reply.empty())
                continue;
            const Options o = controller_.options();
            if (waitFor(o.latencyMs / 1000.0, pending))
                writeReply(reply, o.pace, pending);
        }
        if (!running_)
            break;
        // A line that never ends overflows the controller's input buffer.
        if (pending.size() > 4096)
            pending.clear();

        pollfd fds[2] = {{masterFd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[1].revents)
            break;
        if (fds[0].revents & POLLIN) {
            char buf[256];
            ssize_t n;
            while ((n = read(masterFd_, buf, sizeof buf)) > 0)
                pending.append(buf, static_cast<size_t>(n));
        } else if (fds[0].revents & (POLLHUP | POLLERR)) {
            // Cannot happen while the terminal side is held open; do not spin.
            pollfd wake = {wakePipe_[0], POLLIN, 0};
            poll(&wake, 1, 20);
        }
    }
}

}  // namespace qirsim
