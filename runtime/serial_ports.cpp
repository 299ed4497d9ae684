/*
 * Lists the computer's serial ports, picks a default, and turns a failed link into words that name
 * the port. One table ties errno values to problems and problems to sentences, so a check made
 * here and a result code from a link end in the same wording. The probe builds on the rest: it
 * checks the port first, then loads the plug-in on a private copy of the settings, links, reads
 * the firmware and unlinks.
 */
#include "serial_ports.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "dome_operations.h"
#include "plugin.h"
#include "qirdome_version.h"
#include "services.h"

namespace qirhost {

namespace {

// The one table of a port's problems: the serial service's errno values
// that name each, and the words every host says.
struct ProblemRow {
    PortProblem problem;
    // portProblemOf looks at all four slots and skips the zeros, so an errno may stand in any of
    // them.
    int errors[4];   // errno values, 0-terminated
    const char* before;
    const char* after;
};

// The path goes between before and after. NothingAnswered has no errno values because
// portProblemOf chooses it from the result code and the byte count. EBUSY is also what
// PosixSerial::open reports when another host holds the lock.
const ProblemRow kProblems[] = {
    {PortProblem::NoSuchPort, {ENOENT, ENODEV, ENXIO, 0}, "no such port ", ""},
    {PortProblem::NotSerial, {ENOTTY, 0, 0, 0}, "", " is not a serial port"},
    {PortProblem::NoPermission, {EACCES, EPERM, 0, 0}, "no permission for ",
     ": add the user to the dialout group (`sudo usermod -aG dialout %USER%`, then log in "
     "again)"},
    {PortProblem::InUse, {EBUSY, 0, 0, 0}, "",
     " is in use by another program (another host linked to it, or a serial terminal); "
     "disconnect that first"},
    {PortProblem::NothingAnswered, {0, 0, 0, 0}, "nothing answered on ",
     " (is it the controller, at 19200 baud?)"},
};

// The name for the dialout advice: the account of the effective user id, else $USER, else the
// literal word USER so the command still reads as a pattern.
std::string userName()
{
    if (const passwd* pw = ::getpwuid(::geteuid()))
        if (pw->pw_name && *pw->pw_name)
            return pw->pw_name;
    const char* env = std::getenv("USER");
    return env && *env ? env : "USER";
}

bool isDirectory(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path)
{
    // lstat does not follow links, so a dangling link counts as existing here; checkSerialPort
    // then gets ENOENT from open, which is the same problem in the end.
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> namesIn(const std::string& folder)
{
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    // A folder that is absent or cannot be read gives an empty list, so a computer without
    // /dev/serial/by-id needs no special case.
    if (!dir)
        return names;
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// ttyUSB10 after ttyUSB9.
bool numberOrder(const std::string& a, const std::string& b)
{
    // Both names share one family prefix, so the shorter one has the smaller number: ttyUSB9 (7
    // characters) sorts before ttyUSB10 (8), where a plain comparison would put ttyUSB10 first.
    if (a.size() != b.size())
        return a.size() < b.size();
    return a < b;
}

// A ttyS with a driver of its own; the 8250 driver's placeholders (COM ports
// the computer does not have) are left out.
bool realTtyS(const std::string& root, const std::string& name)
{
    char target[PATH_MAX];
    const std::string link = root + "/sys/class/tty/" + name + "/device/driver";
    // readlink does not terminate what it writes; the byte held back here is for the terminator
    // set below.
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0)
        return false;
    target[n] = '\0';
    const char* slash = std::strrchr(target, '/');
    const std::string driver = slash ? slash + 1 : target;
    return driver != "serial8250";
}

std::string withoutRoot(const std::string& root, const std::string& path)
{
    // The character after the prefix must be a slash or the end, so root /tmp/a is not cut from
    // /tmp/ab/dev/ttyUSB0.
    if (!root.empty() && path.compare(0, root.size(), root) == 0 &&
        (path.size() == root.size() || path[root.size()] == '/'))
        return path.substr(root.size());
    return path;
}

}  // namespace

std::vector<SerialPortEntry> listSerialPorts(const std::string& root)
{
    std::vector<SerialPortEntry> out;
    const std::string byId = "/dev/serial/by-id";
    for (const std::string& name : namesIn(root + byId)) {
        SerialPortEntry e;
        e.path = byId + "/" + name;
        e.byId = true;
        char resolved[PATH_MAX];
        const std::string full = root + e.path;
        // A by-id link that does not resolve keeps its own path as the device and stays in the
        // list.
        e.device = ::realpath(full.c_str(), resolved) ? withoutRoot(root, resolved) : e.path;
        out.push_back(e);
    }
    static const char* const kFamilies[] = {"ttyUSB", "ttyACM", "ttyAMA", "ttyS"};
    const std::vector<std::string> devices = namesIn(root + "/dev");
    for (const char* family : kFamilies) {
        std::vector<std::string> found;
        const size_t len = std::strlen(family);
        // Only the family name followed by digits alone counts: ttyS0 passes, while ttyS and
        // ttySAC0 do not.
        for (const std::string& name : devices)
            if (name.size() > len && name.compare(0, len, family) == 0 &&
                name.find_first_not_of("0123456789", len) == std::string::npos)
                found.push_back(name);
        std::sort(found.begin(), found.end(), numberOrder);
        for (const std::string& name : found) {
            const std::string path = "/dev/" + name;
            // A by-id name that points at this device proves something is there, so a ttyS with
            // such a name is kept even on the 8250 driver. This needs the by-id entries to be in
            // out already.
            bool named = false;
            for (const SerialPortEntry& e : out)
                named = named || (e.byId && e.device == path);
            if (std::strcmp(family, "ttyS") == 0 && !named && !realTtyS(root, name))
                continue;
            // A device with a by-id name is listed again under its plain path.
            out.push_back(SerialPortEntry{path, path, false});
        }
    }
    return out;
}

std::string defaultSerialPort(const std::string& root)
{
#if defined(__APPLE__)
    (void)root;
    return std::string();
#else
    int byId = 0;
    std::string first;
    for (const SerialPortEntry& e : listSerialPorts(root)) {
        if (!e.byId)
            continue;
        // The first name is remembered and the counting goes on, since two or more by-id names
        // make the choice ambiguous and fall back to /dev/ttyUSB0.
        if (!byId++)
            first = e.path;
    }
    return byId == 1 ? first : std::string("/dev/ttyUSB0");
#endif
}

std::string portProblemText(PortProblem problem, const std::string& path)
{
    for (const ProblemRow& row : kProblems) {
        if (row.problem != problem)
            continue;
        std::string after = row.after;
        const size_t at = after.find("%USER%");
        // 6 is the length of %USER%.
        if (at != std::string::npos)
            after.replace(at, 6, userName());
        return row.before + path + after;
    }
    return std::string();
}

PortProblem portProblemOf(int rc, bool anyByteCame)
{
    // These two codes mean silence only if the line was silent. Once a byte has come back,
    // something is there, and the code goes on to the errno test below.
    if ((rc == 206 || rc == 209) && !anyByteCame)
        return PortProblem::NothingAnswered;
    if (rc <= kSerialErrorBase || rc >= kSerialErrorBase + 4096)
        return PortProblem::None;
    // A service code is the base plus an errno, so taking the base off gives the value the table
    // lists; one in no row ends as None.
    const int err = rc - kSerialErrorBase;
    for (const ProblemRow& row : kProblems)
        for (int e : row.errors)
            if (e && e == err)
                return row.problem;
    return PortProblem::None;
}

std::string linkFailureText(int rc, const std::string& path, bool anyByteCame)
{
    const PortProblem problem = portProblemOf(rc, anyByteCame);
    if (problem != PortProblem::None)
        return portProblemText(problem, path);
    return "cannot link to the controller on " + path + ": " + codeText(rc);
}

PortProblem checkClientPortName(const std::string& path)
{
    if (path.empty() || path[0] != '/' || path.size() > 999)
        return PortProblem::NoSuchPort;
    for (unsigned char c : path)
        if (c < 0x20 || c == 0x7f)
            return PortProblem::NoSuchPort;
    // The name is judged by what it resolves to, so a by-id link passes when it leads to a
    // terminal, and a link that merely looks like a port does not. Nothing is opened here.
    char resolved[PATH_MAX];
    if (!::realpath(path.c_str(), resolved))
        return PortProblem::NoSuchPort;
    struct stat st;
    if (::stat(resolved, &st) != 0)
        return PortProblem::NoSuchPort;
    static const char* const kTerminals[] = {"/dev/tty", "/dev/pts/", "/dev/cu.", "/dev/rfcomm"};
    bool terminal = false;
    for (const char* prefix : kTerminals)
        terminal = terminal || std::strncmp(resolved, prefix, std::strlen(prefix)) == 0;
    // /dev/tty itself is whatever terminal the server was started from.
    if (!S_ISCHR(st.st_mode) || !terminal || std::strcmp(resolved, "/dev/tty") == 0)
        return PortProblem::NotSerial;
    return PortProblem::None;
}

PortProblem checkSerialPort(const std::string& path)
{
    if (path.empty() || !exists(path))
        return PortProblem::NoSuchPort;
    if (isDirectory(path))
        return PortProblem::NotSerial;
    // O_NONBLOCK keeps open from waiting for a carrier, and O_NOCTTY keeps the port from becoming
    // the program's controlling terminal.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    // The true passed for anyByteCame only rules out the no-answer wording; an errno code does not
    // depend on it.
    if (fd < 0)
        return portProblemOf(kSerialErrorBase + errno, true);
    PortProblem problem = PortProblem::None;
    struct termios tio;
    // This is the terminal test: a device such as /dev/null opens but fails here with ENOTTY,
    // which the table calls NotSerial.
    if (::tcgetattr(fd, &tio) != 0)
        problem = portProblemOf(kSerialErrorBase + errno, true);
    else if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        problem = errno == EWOULDBLOCK ? PortProblem::InUse
                                       : portProblemOf(kSerialErrorBase + errno, true);
    ::close(fd);   // also lets go of the lock
    return problem;
}

ProbeResult probeSerialPort(const std::string& pluginPath, const IniFile& settings,
                            const std::string& port)
{
    ProbeResult r;
    // The check has closed the port and dropped its lock by the time it returns, so the plug-in's
    // own open below can take the lock.
    const PortProblem problem = checkSerialPort(port);
    if (problem != PortProblem::None) {
        r.text = portProblemText(problem, port);
        return r;
    }
    // The settings as they are, in memory only: the probe stores nothing.
    IniFile copy;
    std::string error;
    if (!copy.parse(settings.text(), error)) {
        r.text = error;
        return r;
    }
    copy.keepInMemory("QIRDome", "PortName");
    copy.setReadOnly("a port probe");
    // Declared after copy and so destroyed before it: the driver and its settings store go while
    // the settings they work on still exist.
    PlugIn plugin;
    if (!plugin.load(pluginPath, error) || !plugin.create(copy, nullptr, error)) {
        r.text = error;
        return r;
    }
    if (!plugin.serialParams || !plugin.status) {
        r.text = "the plug-in " + pluginPath + " offers no serial port settings";
        return r;
    }
    plugin.serialParams->setPortName(port.c_str());
    const int rc = plugin.dome->establishLink();
    if (rc) {
        // The byte count belongs to the open that has just failed, since PosixSerial::open sets it
        // to zero each time.
        r.text = linkFailureText(rc, port, plugin.anyByteCame());
        return r;
    }
    // Read while the link is still up; an empty answer only drops the firmware part from the text.
    StdString firmware;
    plugin.status->linkFirmware(&firmware);
    r.firmware = firmware.str();
    plugin.dome->terminateLink();
    r.answers = true;
    r.text = "the controller answers on " + port +
             (r.firmware.empty() ? std::string() : " (firmware " + r.firmware + ")");
    return r;
}

std::string versionLine(const char* program)
{
    return std::string(program) + " " + QIRDOME_VERSION + " (QIRDome plug-in driver version " +
           QIRDOME_DRIVER_VERSION + ")";
}

}  // namespace qirhost
