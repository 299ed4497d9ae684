// Serves the controller model on a pseudo-terminal: one background thread
// reads command lines from the master side and writes the replies back,
// after the controller's latency and at the pace of a 19200-baud line.
//
// It behaves as the controller's serial port does: input is taken into the
// controller's input buffer whenever it arrives, also while a reply goes
// out; the controller takes up one line at a time, and only once the answer
// to the previous one has gone out whole; an answer once started is sent to
// its end whatever arrives meanwhile. The line never waits for its reader:
// bytes the terminal side has no room for are lost, as on a UART whose
// receiver overruns.
#include "qirsim.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace qirsim {

namespace {

double now()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// The controller's input buffer: a line longer than this is thrown away,
// and bytes that come while it is full of waiting lines are lost.
const size_t kInputBuffer = 4096;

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
    std::lock_guard<std::mutex> lock(stopMutex_);
    return path_;
}

bool PtyServer::plugged() const
{
    std::lock_guard<std::mutex> lock(stopMutex_);
    return thread_.joinable();
}

bool PtyServer::start(std::string& error, const std::string& linkPath)
{
    std::lock_guard<std::mutex> lock(stopMutex_);
    if (thread_.joinable()) {
        error = "the simulator is already serving on " + path_;
        return false;
    }
    unlinkLocked();
    unplugged_ = false;
    linkPath_ = linkPath;
    if (!openLocked(error))
        return false;
    if (!linkLocked(error)) {
        stopLocked();
        linkPath_.clear();
        return false;
    }
    return true;
}

bool PtyServer::replug(std::string& error)
{
    std::lock_guard<std::mutex> lock(stopMutex_);
    if (!unplugged_) {
        error = thread_.joinable() ? "the line is plugged in (" + path_ + ")"
                                   : "the simulator is not serving";
        return false;
    }
    if (!openLocked(error))
        return false;
    unplugged_ = false;
    if (!linkLocked(error)) {
        // Served, but without its name: say so, and keep serving.
        return false;
    }
    return true;
}

// Opens a new pty and starts serving it (the thread is not running).
bool PtyServer::openLocked(std::string& error)
{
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

// Makes linkPath_ (when there is one) a symbolic link to the device.
bool PtyServer::linkLocked(std::string& error)
{
    if (linkPath_.empty())
        return true;
    struct stat st;
    if (lstat(linkPath_.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
            error = linkPath_ + " exists and is not a symbolic link";
            return false;
        }
        unlink(linkPath_.c_str());
    }
    if (symlink(path_.c_str(), linkPath_.c_str()) != 0) {
        error = "cannot link " + linkPath_ + ": " + std::strerror(errno);
        return false;
    }
    linked_ = true;
    return true;
}

// Removes the link made, if it still points at the device.
void PtyServer::unlinkLocked()
{
    if (!linked_)
        return;
    linked_ = false;
    char target[512];
    const ssize_t n = readlink(linkPath_.c_str(), target, sizeof target - 1);
    if (n >= 0 && std::string(target, static_cast<size_t>(n)) == path_)
        unlink(linkPath_.c_str());
}

void PtyServer::stop()
{
    std::lock_guard<std::mutex> lock(stopMutex_);
    stopLocked();
    unlinkLocked();
    linkPath_.clear();
    unplugged_ = false;
}

bool PtyServer::unplug()
{
    std::lock_guard<std::mutex> lock(stopMutex_);
    if (!thread_.joinable())
        return false;
    // The link goes first, so nobody follows it to the vanishing device.
    unlinkLocked();
    stopLocked();
    unplugged_ = true;
    return true;
}

// Ends the thread and closes the pty. Closing the controlling side hangs
// up the terminal side for every client that has it open.
void PtyServer::stopLocked()
{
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

// Takes what the host has sent into the controller's input buffer.
void PtyServer::takeInput(std::string& pending)
{
    char buf[256];
    ssize_t n;
    while ((n = read(masterFd_, buf, sizeof buf)) > 0) {
        pending.append(buf, static_cast<size_t>(n));
        if (pending.size() > kInputBuffer) {
            if (pending.find_first_of("\r\n") == std::string::npos)
                pending.clear();
            else
                pending.resize(kInputBuffer);
        }
    }
}

void PtyServer::run()
{
    std::string pending;    // received, not yet taken up
    std::string reply;      // the answer going out
    size_t sent = 0;        // of its bytes, on the line (or lost)
    double replyStart = 0;  // when its first byte goes out
    double busyUntil = 0;   // when its last byte has gone out
    bool pace = true;
    while (running_) {
        double t = now();
        if (sent >= reply.size() && t >= busyUntil) {
            reply.clear();
            sent = 0;
            size_t end;
            while (reply.empty() && (end = pending.find_first_of("\r\n")) != std::string::npos) {
                const std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                if (line.empty())
                    continue;
                Controller::Reply r = controller_.respond(line);
                if (r.bytes.empty())
                    continue;
                pace = r.pace;
                t = now();
                reply = std::move(r.bytes);
                replyStart = t + r.latencyMs / 1000.0;
                busyUntil = replyStart + lineSeconds(reply.size(), pace);
            }
        }

        // Until the next byte is due, or the controller may take up the next
        // line; with nothing to send, until input comes.
        double wake = -1;
        if (sent < reply.size()) {
            const size_t due = pacedBytes(reply.size(), t - replyStart, pace);
            if (due > sent) {
                // What the terminal side has no room for is lost.
                const ssize_t n = write(masterFd_, reply.data() + sent, due - sent);
                if (n < 0 && errno == EINTR)
                    continue;
                sent = due;
                continue;
            }
            wake = replyStart + static_cast<double>(sent) * kLineSecondsPerByte;
        } else if (!reply.empty() || t < busyUntil) {
            wake = busyUntil;
        }
        int timeoutMs = -1;
        if (wake >= 0)
            timeoutMs = std::max(0, static_cast<int>(std::ceil((wake - now()) * 1000.0)));

        pollfd fds[2] = {{masterFd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
        if (poll(fds, 2, timeoutMs) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[1].revents)
            break;
        if (fds[0].revents & POLLIN) {
            takeInput(pending);
        } else if (fds[0].revents & (POLLHUP | POLLERR)) {
            // Cannot happen while the terminal side is held open; do not spin.
            pollfd wakeOnly = {wakePipe_[0], POLLIN, 0};
            poll(&wakeOnly, 1, timeoutMs < 0 || timeoutMs > 20 ? 20 : timeoutMs);
        }
    }
}

}  // namespace qirsim
