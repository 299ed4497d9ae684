/*
 * Implements the services a driver is handed: a serial port on termios, a sleep, the settings
 * store, a recursive mutex and the dialog facade, with result codes put into words. Serial
 * failures travel as kSerialErrorBase plus an errno, which the text functions here turn back into
 * a message. The serial port must be open before any transfer, and a single descriptor, -1 when
 * closed, carries that state. Reads and writes wait in poll against a deadline fixed at the start
 * of the call, so signals and partial transfers do not extend the wait in poll.
 */
#include "services.h"

#include "log.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace qirhost {

std::string serviceErrorText(int code)
{
    // Only codes strictly between the base and base + 4096 are taken as an errno; any other gives
    // an empty string, which describeResult uses to print the bare number.
    if (code > kSerialErrorBase && code < kSerialErrorBase + 4096)
        return std::strerror(code - kSerialErrorBase);
    return std::string();
}

std::string describeResult(int code)
{
    // Known codes get fixed words, as in "209 (no response from the controller)"; the others are
    // tried as service errors.
    std::string text = std::to_string(code);
    switch (code) {
    case 1:
        return text + " (the controller is not connected)";
    case 206:
        return text + " (the command failed)";
    case 209:
        return text + " (no response from the controller)";
    case 211:
        return text + " (the settings dialog was unavailable)";
    case 215:
        return text + " (not linked)";
    default:
        break;
    }
    const std::string service = serviceErrorText(code);
    return service.empty() ? text : text + " (" + service + ")";
}

// ---------------------------------------------------------------------------
// Serial port

namespace {

// Longest a write or a drain may wait for the line to take its bytes.
const int64_t kLineDeadlineMs = 2000;

int fail(int err)
{
    // An errno of 0 becomes EIO, because the bare base would fall outside the range that
    // serviceErrorText and portProblemOf accept.
    return kSerialErrorBase + (err ? err : EIO);
}

// termios takes its own speed constants, not the number itself, so a rate outside this table is
// refused and speed is left unset.
bool speedFor(uint64_t baud, speed_t& speed)
{
    static const struct {
        uint64_t baud;
        speed_t speed;
    } table[] = {
        {1200, B1200},     {2400, B2400},     {4800, B4800},   {9600, B9600},
        {19200, B19200},   {38400, B38400},   {57600, B57600}, {115200, B115200},
        {230400, B230400},
#ifdef B460800
        {460800, B460800},
#endif
#ifdef B921600
        {921600, B921600},
#endif
    };
    for (const auto& entry : table) {
        if (entry.baud == baud) {
            speed = entry.speed;
            return true;
        }
    }
    return false;
}

int64_t nowMs()
{
    // The monotonic clock does not jump when the system time is set, so deadlines keep their
    // length.
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// "-DTR_CONTROL 1" raises DTR, "-DTR_CONTROL 0" lowers it. Devices that have
// no modem lines (pseudo-terminals) refuse this, which does not matter.
void applyOptions(int fd, const char* options)
{
    if (!options)
        return;
    const char* dtr = std::strstr(options, "-DTR_CONTROL");
    if (!dtr)
        return;
    // atoi skips the space before the digit. An option without a number reads as 0 and lowers DTR.
    const int value = std::atoi(dtr + std::strlen("-DTR_CONTROL"));
    int bits = TIOCM_DTR;
    ioctl(fd, value ? TIOCMBIS : TIOCMBIC, &bits);
}

// A pseudo-terminal passes what one side writes straight into the other
// side's queue, where an output flush would still destroy it until the other
// side has read it; a real line has sent it by the time tcdrain returns.
bool isPseudoTerminal(const char* portName)
{
    // Links are resolved first, so a link in another folder that leads to /dev/pts/3 is recognised
    // too.
    char resolved[PATH_MAX + 1];
    const char* path = ::realpath(portName, resolved) ? resolved : portName;
#if defined(__APPLE__)
    return std::strncmp(path, "/dev/ttys", 9) == 0;
#else
    return std::strncmp(path, "/dev/pts/", 9) == 0;
#endif
}

}  // namespace

PosixSerial::~PosixSerial()
{
    // Frees the descriptor and, with it, the lock on the port.
    close();
}

int PosixSerial::open(const char* portName, const uint64_t& baudRate, const Parity& parity,
                      const char* options)
{
    // The name and the rate are checked before the old port is closed, so a call refused for
    // either leaves the current port open. A failure after that leaves the object closed.
    if (!portName || !*portName)
        return fail(ENOENT);
    speed_t speed;
    if (!speedFor(baudRate, speed))
        return fail(EINVAL);
    // The old port must go first: flock treats a second open of the same device as a rival even
    // within one process, so reopening the same port would otherwise report it as in use.
    close();
    if (m_activity)
        m_activity->bytesRead = 0;

    const int fd = ::open(portName, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return fail(errno);
    // One host at a time on a port: the lock every host takes, held until close.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // errno is saved because the close that follows may change it. A held lock is reported as
        // EBUSY, the value the hosts' table words as in use.
        const int err = errno == EWOULDBLOCK ? EBUSY : errno;
        ::close(fd);
        return fail(err);
    }

    struct termios tio;
    if (tcgetattr(fd, &tio) != 0) {
        const int err = errno;
        ::close(fd);
        return fail(err);
    }
    // Raw mode turns off echo, line editing and CR/LF translation, so the bytes reach the plug-in
    // as sent.
    cfmakeraw(&tio);
    // Size, stop and parity bits are cleared whatever the port was left with, so the switch below
    // only has to add flags; no parity adds none.
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | PARODD);
#ifdef CRTSCTS
    tio.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
#endif
#ifdef CMSPAR
    tio.c_cflag &= ~static_cast<tcflag_t>(CMSPAR);
#endif
    // Eight data bits, modem control lines ignored, receiver on.
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK);
    switch (parity) {
    case B_NOPARITY:
        break;
    case B_ODDPARITY:
        tio.c_cflag |= PARENB | PARODD;
        break;
    case B_EVENPARITY:
        tio.c_cflag |= PARENB;
        break;
#ifdef CMSPAR
    case B_MARKPARITY:
        // With CMSPAR set, PARODD selects mark parity, and its absence selects space.
        tio.c_cflag |= PARENB | PARODD | CMSPAR;
        break;
    case B_SPACEPARITY:
        tio.c_cflag |= PARENB | CMSPAR;
        break;
#endif
    // Where CMSPAR does not exist, mark and space parity also end here and are refused.
    default:
        ::close(fd);
        return fail(EINVAL);
    }
    // With both at zero a read returns at once with whatever is queued; the waiting is done by
    // poll in readBytes.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (cfsetispeed(&tio, speed) != 0 || cfsetospeed(&tio, speed) != 0 ||
        tcsetattr(fd, TCSANOW, &tio) != 0) {
        const int err = errno;
        ::close(fd);
        return fail(err);
    }

    // From here on reads wait in poll() with their own time-out and writes block.
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const int err = errno;
        ::close(fd);
        return fail(err);
    }
    applyOptions(fd, options);
    // Stored only now that every step that can fail has passed, so m_fd never holds a
    // half-configured port.
    m_fd = fd;
    m_pseudoTerminal = isPseudoTerminal(portName);
    return 0;
}

int PosixSerial::close()
{
    if (m_fd < 0)
        return 0;
    const int fd = m_fd;
    // Cleared before the close, so the object counts as closed even if the system reports an
    // error, and a second call returns 0 without touching a descriptor number that may have been
    // reused.
    m_fd = -1;
    return ::close(fd) == 0 ? 0 : fail(errno);
}

int PosixSerial::purgeTxRx()
{
    if (m_fd < 0)
        return fail(EBADF);
    // Written bytes have been drained already; on a pseudo-terminal flushing
    // them would drop a command the other side has not read yet.
    return tcflush(m_fd, m_pseudoTerminal ? TCIFLUSH : TCIOFLUSH) == 0 ? 0 : fail(errno);
}

int PosixSerial::writeFile(const void* data, const uint64_t& count, uint64_t& written)
{
    const int rc = writeBytes(data, count, written);
    // Traced after the transfer, with the bytes that really went out, also when the write failed
    // part way.
    if (serialTraceOn())
        traceSerialWrite(data, static_cast<size_t>(written), rc);
    return rc;
}

int PosixSerial::writeBytes(const void* data, const uint64_t& count, uint64_t& written)
{
    // Set to zero first and raised as bytes go, so after an error the caller can tell how much was
    // taken.
    written = 0;
    if (m_fd < 0)
        return fail(EBADF);
    // A line whose other end has stopped reading (a wedged serial bridge)
    // must not hold the plug-in forever: give up when no room comes free
    // within the deadline.
    const int64_t deadline = nowMs() + kLineDeadlineMs;
    const char* bytes = static_cast<const char*>(data);
    while (written < count) {
        // Worked out anew on each pass: the 2000 ms cover the whole call, not each chunk or each
        // retry after a signal.
        const int64_t left = deadline - nowMs();
        if (left <= 0)
            return fail(ETIMEDOUT);
        struct pollfd p = {m_fd, POLLOUT, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left));
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return fail(errno);
        }
        if (ready == 0)
            return fail(ETIMEDOUT);
        if (p.revents & (POLLERR | POLLNVAL))
            return fail(EIO);
        const ssize_t n = ::write(m_fd, bytes + written, static_cast<size_t>(count - written));
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            return fail(errno);
        }
        written += static_cast<uint64_t>(n);
    }
    return 0;
}

int PosixSerial::flushTx()
{
    if (m_fd < 0)
        return fail(EBADF);
    // Wait, within the deadline, until the driver has taken every byte, so
    // that tcdrain below cannot block on a line nobody reads.
    const int64_t deadline = nowMs() + kLineDeadlineMs;
    for (;;) {
        int pending = 0;
        // A device that cannot report its queue is treated as having nothing pending and goes
        // straight to tcdrain.
        if (ioctl(m_fd, TIOCOUTQ, &pending) != 0 || pending <= 0)
            break;
        if (nowMs() >= deadline)
            return fail(ETIMEDOUT);
        // Two milliseconds between looks at the queue, to avoid a busy loop.
        struct timespec pause = {0, 2 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    while (tcdrain(m_fd) != 0) {
        // A signal only interrupts the wait, so it is taken up again.
        if (errno != EINTR)
            return fail(errno);
    }
    return 0;
}

int PosixSerial::bytesWaitingRx(int& count)
{
    count = 0;
    if (m_fd < 0)
        return fail(EBADF);
    int n = 0;
    if (ioctl(m_fd, FIONREAD, &n) != 0)
        return fail(errno);
    count = n < 0 ? 0 : n;
    return 0;
}

int PosixSerial::readFile(void* dest, const uint64_t& count, uint64_t& read,
                          const uint64_t& timeoutMs)
{
    const int rc = readBytes(dest, count, read, timeoutMs);
    // read is passed beside the wanted count, so the trace can show a read that came up short.
    if (serialTraceOn())
        traceSerialRead(dest, static_cast<size_t>(read), count, timeoutMs, rc);
    return rc;
}

int PosixSerial::readBytes(void* dest, const uint64_t& count, uint64_t& read,
                           const uint64_t& timeoutMs)
{
    // A time-out is not an error: the call returns 0 with read below count. If 10 bytes are asked
    // for and 4 arrive in time, the result is 0 and read is 4, so callers must compare the two.
    read = 0;
    if (m_fd < 0)
        return fail(EBADF);
    if (!dest)
        return count ? fail(EINVAL) : 0;
    char* bytes = static_cast<char*>(dest);
    // Capped at 24 hours, 86,400,000 ms, which still fits the int that poll takes.
    const uint64_t limit = timeoutMs > 24ull * 3600 * 1000 ? 24ull * 3600 * 1000 : timeoutMs;
    const int64_t deadline = nowMs() + static_cast<int64_t>(limit);
    while (read < count) {
        const int64_t left = deadline - nowMs();
        // Zero is let through, unlike in writeBytes, so that a time-out of 0 can still collect
        // bytes that are already queued.
        if (left < 0)
            break;
        struct pollfd p = {m_fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left));
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return fail(errno);
        }
        if (ready == 0)
            break;
        if (!(p.revents & POLLIN)) {
            // Hang-up or error without data: the device went away.
            return fail((p.revents & POLLNVAL) ? EBADF : EIO);
        }
        const ssize_t n = ::read(m_fd, bytes + read, static_cast<size_t>(count - read));
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return fail(errno);
        }
        // Readable yet empty means the other end has gone. Bytes already gathered are still handed
        // over as a success; with none, it is an error.
        if (n == 0)
            return read ? 0 : fail(EIO);
        read += static_cast<uint64_t>(n);
        // Feeds PlugIn::anyByteCame, which separates a silent line from a controller that answered
        // badly.
        if (m_activity)
            m_activity->bytesRead += static_cast<uint64_t>(n);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Sleep

int RealSleeper::sleep(const int& milliseconds)
{
    if (milliseconds <= 0)
        return 0;
    struct timespec ts;
    // Split into seconds and the rest: 1500 ms becomes 1 s and 500,000,000 ns.
    ts.tv_sec = milliseconds / 1000;
    ts.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    // nanosleep writes the time still left back into ts, so a signal does not shorten the sleep.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Settings store

int IniStore::readInt(const char* section, const char* key, const int& defaultValue)
{
    std::string text;
    if (!section || !key || !m_file.get(section, key, text))
        return defaultValue;
    // strtol sets errno on overflow but does not clear it, so a stale value would reject a good
    // number.
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    // The whole text must be a number that fits 32 bits: an empty value, 12x and 3000000000 all
    // fall back to the default.
    if (errno || end == text.c_str() || *end || value < INT32_MIN || value > INT32_MAX) {
        // Said once per key: the driver may ask again, with another default.
        if (m_warned.insert(std::string(section) + "/" + key).second)
            std::fprintf(stderr,
                         "domehost: settings file %s: [%s] %s=%s is not a whole number; the "
                         "plug-in uses its default instead\n",
                         m_file.path().c_str(), section, key, text.c_str());
        return defaultValue;
    }
    return static_cast<int>(value);
}

int IniStore::writeInt(const char* section, const char* key, const int& value)
{
    if (!section || !key)
        return IniFile::kErrorBase + EINVAL;
    // The store's own result code goes back to the driver unchanged.
    return m_file.set(section, key, std::to_string(value));
}

int IniStore::readString(const char* section, const char* key, const char* defaultValue,
                         char* out, int size)
{
    if (!out || size <= 0)
        return 0;
    std::string text;
    // The default may lie in out itself, so take a copy before writing.
    if (!section || !key || !m_file.get(section, key, text))
        text = defaultValue ? defaultValue : "";
    // One byte is kept for the terminator, so a long value is cut without an error: with size 4,
    // COM12 becomes COM.
    const size_t n = text.size() < static_cast<size_t>(size - 1) ? text.size()
                                                                  : static_cast<size_t>(size - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
    return 0;
}

int IniStore::writeString(const char* section, const char* key, const char* value)
{
    if (!section || !key)
        return IniFile::kErrorBase + EINVAL;
    // A null value is stored as empty text.
    return m_file.set(section, key, value ? value : "");
}

// ---------------------------------------------------------------------------
// Mutex

PthreadMutex::PthreadMutex()
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // Recursive, so a thread that already holds the mutex can lock it again without blocking
    // itself; it must unlock as many times as it locked.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&m_mutex, &attr);
    pthread_mutexattr_destroy(&attr);
}

PthreadMutex::~PthreadMutex()
{
    // No thread may hold the mutex at this point, as destroying a locked one is undefined.
    pthread_mutex_destroy(&m_mutex);
}

int PthreadMutex::lock()
{
    // Returns the plain pthread error number, without the base that the serial codes carry.
    return pthread_mutex_lock(&m_mutex);
}

int PthreadMutex::unlock()
{
    return pthread_mutex_unlock(&m_mutex);
}

// ---------------------------------------------------------------------------
// Facade

int Facade::doDialogRequest(const int& code, X2GUIEventInterface* eventSink,
                            X2GUIInterface** dialog)
{
    if (!dialog)
        return kSerialErrorBase + EINVAL;
    switch (code) {
    case DIALOG_CREATE_MODAL:
        *dialog = m_factory ? m_factory(eventSink) : nullptr;
        // No factory, as in a port probe, and a factory that returns null look the same to the
        // plug-in: the dialog is not supported.
        return *dialog ? 0 : kSerialErrorBase + ENOTSUP;
    case DIALOG_RELEASE:
        // Deleting null does nothing, and the caller's pointer is cleared afterwards, so releasing
        // through it twice is harmless.
        delete *dialog;
        *dialog = nullptr;
        return 0;
    default:
        return kSerialErrorBase + EINVAL;
    }
}

}  // namespace qirhost
