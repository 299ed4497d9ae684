// domehost: drives the dome plug-in from the command line, the way the
// observatory application does: it loads the library through its two entry
// points, gives the driver real services, stores the port, links, starts an
// operation and polls it to completion, and unlinks at the end.
#include <limits.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "inifile.h"
#include "plugin.h"
#include "qirsim.h"
#include "services.h"
#include "terminal_dialog.h"
#include "x2driver.h"
#ifdef DOMEHOST_WITH_QT
#include "qt_dialog.h"
#endif

#ifndef DOMEHOST_DEFAULT_PLUGIN
#define DOMEHOST_DEFAULT_PLUGIN ""
#endif
#ifndef DOMEHOST_PLUGIN_FILE_NAME
#define DOMEHOST_PLUGIN_FILE_NAME "libQIRDome.so"
#endif
#ifndef DOMEHOST_PLUGIN_FROM_BINDIR
#define DOMEHOST_PLUGIN_FROM_BINDIR "../lib"
#endif

using namespace domehost;

namespace {

enum ExitCode {
    kExitOk = 0,
    kExitBadInput = 1,
    kExitLinkFailed = 2,
    kExitOperationFailed = 3,
    kExitTimedOut = 4,
    kExitInterrupted = 130,
};

// The description file the plug-in loads, beside the library.
const char* const kDialogFile = "QIRDome.ui";
// Where the plug-in keeps its port name.
const char* const kPluginSection = "QIRDome";
const char* const kPortKey = "PortName";
const size_t kPortNameMax = 999;   // the driver reads the name into 1000 bytes

const char* const kUsage =
    "usage: domehost [OPTIONS] COMMAND [ARGS]\n"
    "\n"
    "Drives a QIR Mirovanth dome through the dome plug-in, as the observatory\n"
    "application would.\n"
    "\n"
    "options:\n"
    "  --plugin PATH        plug-in library (default: the one built with domehost)\n"
    "  --port DEVICE        serial device, stored as the port name before linking\n"
    "  --settings FILE      settings store (default: ~/.config/domehost/QIRDome.ini)\n"
    "  --simulate           run the built-in simulator on a pseudo-terminal and use\n"
    "                       it as the port (the stored port name is put back after)\n"
    "  --sim-time-scale X   run the simulated dome X times faster (default 1; demo 3)\n"
    "  --timeout SECONDS    longest wait for a started operation (default 300)\n"
    "  --poll-ms MS         pause between completion polls (default 500)\n"
    "  --json               machine-readable output of info and status\n"
    "  --gui                settings: open the settings dialog in a window (needs Qt 6\n"
    "                       and a display; runs until OK or Cancel)\n"
    "  --help               this text\n"
    "\n"
    "commands:\n"
    "  info                 plug-in, device, driver, firmware and port\n"
    "  status               azimuth and elevation\n"
    "  goto AZ              slew to an azimuth (degrees, 0 to 360) and wait\n"
    "  sync AZ              take AZ as the dome's current azimuth\n"
    "  home                 find home and wait\n"
    "  park | unpark        park (at home) or unpark, and wait\n"
    "  open | close         open or close the shutter, and wait\n"
    "  abort                stop everything\n"
    "  calibrate            run a rotation calibration from the settings dialog\n"
    "  settings [NAME=VALUE ...]\n"
    "                       show the settings dialog's values, or change them as\n"
    "                       if edited in the dialog and confirmed with OK;\n"
    "                       with --gui, the dialog itself in a window\n"
    "  simulate             serve the simulator until interrupted (prints its device)\n"
    "  demo                 a whole night against the simulator, step by step\n"
    "\n"
    "exit status: 0 done; 1 usage or bad input; 2 the link failed;\n"
    "             3 an operation failed; 4 a wait timed out\n";

volatile std::sig_atomic_t g_interrupted = 0;

void onSignal(int)
{
    g_interrupted = 1;
}

void installSignals()
{
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...)
{
    std::fputs("domehost: ", stderr);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
}

int badInput(const std::string& message)
{
    say("%s", message.c_str());
    std::fputs("Try 'domehost --help'.\n", stderr);
    return kExitBadInput;
}

// "206 (the command failed)" and the like.
std::string describeCode(int code)
{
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

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string jsonString(const std::string& s)
{
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

// ---------------------------------------------------------------------------
// Command line

struct Config {
    std::string plugin;
    std::string port;
    bool portGiven = false;
    std::string settings;
    bool settingsGiven = false;
    bool simulate = false;
    double simTimeScale = 0.0;   // 0: the command's default
    double timeout = 300.0;
    int pollMs = 500;
    bool json = false;
    bool gui = false;
    bool help = false;
    std::string command;
    std::vector<std::string> args;
    double azimuth = 0.0;
    std::vector<std::pair<std::string, std::string>> assignments;
};

bool parseNumber(const std::string& text, double& value)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || *end || errno == ERANGE || !std::isfinite(v))
        return false;
    value = v;
    return true;
}

bool printableText(const std::string& s)
{
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f)
            return false;
    return true;
}

// Returns -1 when the command line is fine, else the exit code.
int parseCommandLine(int argc, char** argv, Config& cfg)
{
    const char* const commands[] = {"info",  "status",  "goto",      "sync",     "home",
                                    "park",  "unpark",  "open",      "close",    "abort",
                                    "calibrate", "settings", "simulate", "demo"};
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (!optionsEnded && arg == "--") {
            optionsEnded = true;
            continue;
        }
        if (optionsEnded || arg.compare(0, 2, "--") != 0) {
            // Words before the command, or "-90" after it, are not options.
            if (cfg.command.empty()) {
                if (arg.size() > 1 && arg[0] == '-' && !optionsEnded)
                    return badInput("unknown option " + arg);
                cfg.command = arg;
            } else {
                cfg.args.push_back(arg);
            }
            continue;
        }
        std::string value;
        bool hasValue = false;
        const size_t eq = arg.find('=');
        if (eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
            hasValue = true;
        }
        auto needValue = [&](std::string& out) -> bool {
            if (hasValue) {
                out = value;
                return true;
            }
            if (i + 1 >= argc)
                return false;
            out = argv[++i];
            return true;
        };
        auto noValue = [&]() { return !hasValue; };
        std::string v;
        if (arg == "--help") {
            if (!noValue())
                return badInput("--help takes no value");
            cfg.help = true;
        } else if (arg == "--json") {
            if (!noValue())
                return badInput("--json takes no value");
            cfg.json = true;
        } else if (arg == "--gui") {
            if (!noValue())
                return badInput("--gui takes no value");
            cfg.gui = true;
        } else if (arg == "--simulate") {
            if (!noValue())
                return badInput("--simulate takes no value");
            cfg.simulate = true;
        } else if (arg == "--plugin") {
            if (!needValue(cfg.plugin) || cfg.plugin.empty())
                return badInput("--plugin needs a library path");
        } else if (arg == "--port") {
            if (!needValue(cfg.port))
                return badInput("--port needs a serial device");
            cfg.portGiven = true;
        } else if (arg == "--settings") {
            if (!needValue(cfg.settings) || cfg.settings.empty())
                return badInput("--settings needs a file name");
            cfg.settingsGiven = true;
        } else if (arg == "--timeout") {
            double t = 0;
            if (!needValue(v) || !parseNumber(v, t) || t <= 0 || t > 1e6)
                return badInput("--timeout needs a number of seconds above 0 (got '" + v + "')");
            cfg.timeout = t;
        } else if (arg == "--poll-ms") {
            double t = 0;
            if (!needValue(v) || !parseNumber(v, t) || t < 1 || t > 60000 || t != std::floor(t))
                return badInput("--poll-ms needs a whole number of milliseconds from 1 to 60000 "
                                "(got '" + v + "')");
            cfg.pollMs = static_cast<int>(t);
        } else if (arg == "--sim-time-scale") {
            double t = 0;
            if (!needValue(v) || !parseNumber(v, t) || t <= 0 || t > 1000)
                return badInput("--sim-time-scale needs a factor above 0, up to 1000 (got '" + v +
                                "')");
            cfg.simTimeScale = t;
        } else {
            return badInput("unknown option " + arg);
        }
    }
    if (cfg.help)
        return -1;
    if (cfg.command.empty())
        return badInput("no command given");

    bool known = false;
    for (const char* c : commands)
        known = known || cfg.command == c;
    if (!known)
        return badInput("unknown command '" + cfg.command + "'");

    if (cfg.portGiven) {
        if (cfg.port.empty())
            return badInput("--port needs a serial device");
        if (cfg.port.size() > kPortNameMax)
            return badInput("the port name is too long (" + std::to_string(cfg.port.size()) +
                            " bytes; at most " + std::to_string(kPortNameMax) + ")");
        if (!printableText(cfg.port))
            return badInput("the port name holds control characters");
    }
    if (cfg.simulate && cfg.portGiven)
        return badInput("--simulate and --port exclude each other");
    if ((cfg.command == "simulate" || cfg.command == "demo") && (cfg.simulate || cfg.portGiven))
        return badInput(cfg.command + " runs its own simulator; drop --simulate and --port");
    if (cfg.simTimeScale > 0 && !cfg.simulate && cfg.command != "simulate" && cfg.command != "demo")
        return badInput("--sim-time-scale needs --simulate, simulate or demo");

    const std::string& c = cfg.command;
    if (c == "goto" || c == "sync") {
        if (cfg.args.size() != 1)
            return badInput(c + " needs one azimuth, in degrees");
        double az = 0;
        if (!parseNumber(cfg.args[0], az))
            return badInput("'" + cfg.args[0] + "' is not an azimuth (a number of degrees)");
        if (az < 0.0 || az > 360.0)
            return badInput("azimuth " + cfg.args[0] + " is out of range (0 to 360 degrees)");
        cfg.azimuth = az;
    } else if (c == "settings") {
        for (const std::string& a : cfg.args) {
            const size_t eq = a.find('=');
            if (eq == std::string::npos || eq == 0)
                return badInput("'" + a + "' is not a NAME=VALUE assignment");
            cfg.assignments.emplace_back(a.substr(0, eq), a.substr(eq + 1));
        }
    } else if (!cfg.args.empty()) {
        return badInput(c + " takes no arguments (got '" + cfg.args[0] + "')");
    }
    if (cfg.json && c != "info" && c != "status")
        return badInput("--json applies to info and status only");
    if (cfg.gui) {
        if (c != "settings")
            return badInput("--gui applies to settings only");
        if (!cfg.assignments.empty())
            return badInput("settings --gui takes no NAME=VALUE assignments; change the values "
                            "in the window");
#ifndef DOMEHOST_WITH_QT
        say("--gui is not available: this domehost was built without Qt 6 (Widgets and "
            "UiTools); 'domehost settings' shows the dialog's values on the terminal");
        return kExitBadInput;
#endif
    }
    return -1;
}

std::string folderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool fileExists(const std::string& path)
{
    struct stat st;
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string executableFolder(const char* argv0)
{
    char buf[PATH_MAX + 1];
    const ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
    if (n > 0) {
        buf[n] = '\0';
        return folderOf(buf);
    }
    if (argv0 && std::strchr(argv0, '/') && ::realpath(argv0, buf))
        return folderOf(buf);
    return std::string();
}

// The plug-in beside the executable, else the installed one (found from the
// executable's folder, as both are installed under one prefix), else the one
// built with domehost. An installed domehost thus never loads a library from
// the build folder it was made in; in a build folder neither of the first
// two exists.
std::string defaultPlugin(const char* argv0)
{
    const std::string exe = executableFolder(argv0);
    if (!exe.empty()) {
        const std::string beside = exe + "/" + DOMEHOST_PLUGIN_FILE_NAME;
        if (fileExists(beside))
            return beside;
        const std::string installed =
            exe + "/" + DOMEHOST_PLUGIN_FROM_BINDIR + "/" + DOMEHOST_PLUGIN_FILE_NAME;
        if (fileExists(installed))
            return installed;
    }
    if (fileExists(DOMEHOST_DEFAULT_PLUGIN))
        return DOMEHOST_DEFAULT_PLUGIN;
    return DOMEHOST_DEFAULT_PLUGIN[0] ? DOMEHOST_DEFAULT_PLUGIN : DOMEHOST_PLUGIN_FILE_NAME;
}

std::string defaultSettingsFile()
{
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    std::string base;
    if (xdg && xdg[0] == '/') {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        if (!home || !*home) {
            const struct passwd* pw = getpwuid(getuid());
            home = pw ? pw->pw_dir : nullptr;
        }
        base = std::string(home && *home ? home : ".") + "/.config";
    }
    return base + "/domehost/QIRDome.ini";
}

// ---------------------------------------------------------------------------
// Running commands

class Session {
public:
    Session(Config& cfg, PlugIn& plugin, DialogSession& dialog)
        : m_cfg(cfg), m_plugin(plugin), m_dome(*plugin.dome), m_dialog(dialog),
          m_tty(isatty(STDOUT_FILENO) == 1)
    {
    }

    int info();
    int status();
    int runOperation(const char* what, int (DomeDriverInterface::*start)(),
                     int (DomeDriverInterface::*done)(bool*));
    int gotoAz(double az);
    int sync(double az);
    int abort();
    int calibrate();
    int settings();
    int settingsWindow();

    std::string port() const
    {
        StdString s;
        if (m_plugin.serialParams)
            m_plugin.serialParams->portName(s);
        return s.str();
    }

private:
    int waitFor(const char* what, int (DomeDriverInterface::*done)(bool*));
    void progress(const char* what, double elapsed, bool final);
    int runDialog();

    Config& m_cfg;
    PlugIn& m_plugin;
    DomeDriverInterface& m_dome;
    DialogSession& m_dialog;
    bool m_tty;
    double m_nextPlainLine = 0.0;
};

int Session::info()
{
    StdString device, description, model, driver, firmware;
    m_dome.deviceInfoNameShort(device);
    m_dome.deviceInfoDetailedDescription(description);
    m_dome.deviceInfoModel(model);
    m_dome.driverInfoDetailedInfo(driver);
    m_dome.deviceInfoFirmwareVersion(firmware);
    const double version = m_dome.driverInfoVersion();
    char versionText[32];
    std::snprintf(versionText, sizeof versionText, "%g", version);
    const std::string portName = port();
    if (m_cfg.json) {
        std::printf("{\"name\":%s,\"device\":%s,\"description\":%s,\"model\":%s,\"driver\":%s,"
                    "\"driverVersion\":%s,\"firmware\":%s,\"port\":%s}\n",
                    jsonString(m_plugin.pluginName).c_str(), jsonString(device.str()).c_str(),
                    jsonString(description.str()).c_str(), jsonString(model.str()).c_str(),
                    jsonString(driver.str()).c_str(), versionText,
                    jsonString(firmware.str()).c_str(), jsonString(portName).c_str());
    } else {
        std::printf("plug-in         %s\n", m_plugin.pluginName.c_str());
        std::printf("device          %s\n", device.str().c_str());
        std::printf("description     %s\n", description.str().c_str());
        std::printf("model           %s\n", model.str().c_str());
        std::printf("driver          %s\n", driver.str().c_str());
        std::printf("driver version  %s\n", versionText);
        std::printf("firmware        %s\n", firmware.str().c_str());
        std::printf("port            %s\n", portName.c_str());
    }
    return kExitOk;
}

int Session::status()
{
    double az = 0.0, el = 0.0;
    const int rc = m_dome.dapiGetAzEl(&az, &el);
    if (rc) {
        say("reading the azimuth and elevation failed: result code %s", describeCode(rc).c_str());
        return kExitOperationFailed;
    }
    if (m_cfg.json)
        std::printf("{\"azimuth\":%.2f,\"elevation\":%.2f}\n", az, el);
    else
        std::printf("azimuth    %.2f\nelevation  %.2f\n", az, el);
    return kExitOk;
}

void Session::progress(const char* what, double elapsed, bool final)
{
    if (!final && !m_tty && elapsed < m_nextPlainLine)
        return;
    double az = 0.0, el = 0.0;
    const int rc = m_dome.dapiGetAzEl(&az, &el);
    char line[160];
    if (rc)
        std::snprintf(line, sizeof line, "%s  %6.1f s  (position unreadable: %d)", what, elapsed,
                      rc);
    else
        std::snprintf(line, sizeof line, "%s  %6.1f s  azimuth %7.2f  elevation %5.2f", what,
                      elapsed, az, el);
    if (m_tty) {
        std::printf("\r\033[K%s%s", line, final ? "\n" : "");
    } else {
        std::printf("%s\n", line);
        m_nextPlainLine = elapsed + 1.0;
    }
    std::fflush(stdout);
}

int Session::waitFor(const char* what, int (DomeDriverInterface::*done)(bool*))
{
    const auto start = std::chrono::steady_clock::now();
    m_nextPlainLine = 0.0;
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(m_cfg.pollMs));
        const double elapsed = secondsSince(start);
        if (g_interrupted) {
            m_dome.dapiAbort();
            if (m_tty)
                std::printf("\n");
            say("%s interrupted; the dome was told to stop", what);
            return kExitInterrupted;
        }
        bool complete = false;
        const int rc = (m_dome.*done)(&complete);
        if (rc) {
            if (m_tty)
                std::printf("\n");
            say("%s failed while waiting for it: result code %s", what,
                describeCode(rc).c_str());
            return kExitOperationFailed;
        }
        if (complete) {
            progress(what, secondsSince(start), true);
            if (!m_tty)
                std::printf("%s complete\n", what);
            return kExitOk;
        }
        if (elapsed > m_cfg.timeout) {
            m_dome.dapiAbort();
            if (m_tty)
                std::printf("\n");
            say("%s did not complete within %g s; the dome was told to stop", what,
                m_cfg.timeout);
            return kExitTimedOut;
        }
        progress(what, elapsed, false);
    }
}

int Session::runOperation(const char* what, int (DomeDriverInterface::*start)(),
                          int (DomeDriverInterface::*done)(bool*))
{
    const int rc = (m_dome.*start)();
    if (rc) {
        say("%s failed: result code %s", what, describeCode(rc).c_str());
        return kExitOperationFailed;
    }
    return waitFor(what, done);
}

int Session::gotoAz(double az)
{
    const int rc = m_dome.dapiGotoAzEl(az, 0.0);
    if (rc) {
        say("goto %.2f failed: result code %s", az, describeCode(rc).c_str());
        return kExitOperationFailed;
    }
    return waitFor("goto", &DomeDriverInterface::dapiIsGotoComplete);
}

int Session::sync(double az)
{
    const int rc = m_dome.dapiSync(az, 0.0);
    if (rc) {
        say("sync %.2f failed: result code %s", az, describeCode(rc).c_str());
        return kExitOperationFailed;
    }
    std::printf("synced: the dome now counts as at azimuth %.2f\n", az);
    return kExitOk;
}

int Session::abort()
{
    const int rc = m_dome.dapiAbort();
    if (rc) {
        say("abort failed: result code %s", describeCode(rc).c_str());
        return kExitOperationFailed;
    }
    std::printf("stopped\n");
    return kExitOk;
}

int Session::runDialog()
{
    if (!m_plugin.settingsDialog) {
        say("the plug-in has no settings dialog");
        return kExitOperationFailed;
    }
    const int rc = m_plugin.settingsDialog->execModalSettingsDialog();
    if (!m_dialog.error.empty() && m_dialog.mode == DialogSession::Apply) {
        say("%s; nothing was changed", m_dialog.error.c_str());
        return kExitBadInput;
    }
    if (rc) {
        say("the settings dialog failed: result code %s%s%s", describeCode(rc).c_str(),
            m_dialog.error.empty() ? "" : ": ", m_dialog.error.c_str());
        return kExitOperationFailed;
    }
    if (!m_dialog.ran) {
        say("the settings dialog was not shown");
        return kExitOperationFailed;
    }
    return kExitOk;
}

int Session::settings()
{
    if (m_cfg.gui)
        return settingsWindow();
    m_dialog.mode = m_cfg.assignments.empty() ? DialogSession::Show : DialogSession::Apply;
    m_dialog.assignments = m_cfg.assignments;
    const int rc = runDialog();
    if (rc)
        return rc;
    for (const auto& v : m_dialog.values)
        std::printf("%s=%s\n", v.first.c_str(), v.second.c_str());
    return kExitOk;
}

// The dialog in a window, run until the user leaves it.
int Session::settingsWindow()
{
    m_dialog.interrupted = &g_interrupted;
    std::fprintf(stderr, "domehost: the settings dialog is open; OK sends and stores the "
                         "values, Cancel leaves them\n");
    const int rc = runDialog();
    if (rc)
        return rc;
    for (const auto& m : m_dialog.messages)
        say("%s: %s", m.first.c_str(), m.second.c_str());
    if (m_dialog.wasInterrupted) {
        say("interrupted; the dialog was cancelled and the dome told to stop");
        return kExitInterrupted;
    }
    if (!m_dialog.accepted) {
        std::printf("closed without OK: nothing was changed\n");
        return kExitOk;
    }
    for (const auto& v : m_dialog.values)
        std::printf("%s=%s\n", v.first.c_str(), v.second.c_str());
    return kExitOk;
}

int Session::calibrate()
{
    m_dialog.mode = DialogSession::Calibrate;
    m_dialog.timerMs = m_cfg.pollMs;
    m_dialog.timeoutSeconds = m_cfg.timeout;
    m_dialog.interrupted = &g_interrupted;
    m_dialog.onTick = [this](double elapsed) {
        if (m_tty) {
            std::printf("\r\033[Kcalibrate  %6.1f s", elapsed);
            std::fflush(stdout);
        } else if (elapsed >= m_nextPlainLine) {
            std::printf("calibrate  %6.1f s\n", elapsed);
            std::fflush(stdout);
            m_nextPlainLine = elapsed + 1.0;
        }
    };
    m_nextPlainLine = 0.0;
    const int rc = runDialog();
    if (m_tty && m_dialog.calibrationStarted)
        std::printf("\n");
    if (rc)
        return rc;
    if (!m_dialog.calibrationStarted) {
        say("the calibration did not start (the dialog kept its calibrate button enabled)");
        return kExitOperationFailed;
    }
    if (m_dialog.wasInterrupted) {
        say("calibration interrupted; the dome was told to stop");
        return kExitInterrupted;
    }
    if (m_dialog.timedOut) {
        say("the calibration did not complete within %g s; the dome was told to stop",
            m_cfg.timeout);
        return kExitTimedOut;
    }
    if (!m_dialog.messages.empty()) {
        for (const auto& m : m_dialog.messages)
            say("%s: %s", m.first.c_str(), m.second.c_str());
        return kExitOperationFailed;
    }
    std::string ticks;
    for (const auto& v : m_dialog.values)
        if (v.first == "ticksPerRev")
            ticks = v.second;
    std::printf("calibration complete%s%s\n", ticks.empty() ? "" : ": ticksPerRev=",
                ticks.c_str());
    return kExitOk;
}

// ---------------------------------------------------------------------------
// The simulator

qirsim::Options simulatorOptions(double timeScale)
{
    qirsim::Options o;
    o.timeScale = timeScale > 0 ? timeScale : 1.0;
    // A long-running simulator keeps a bounded command log.
    o.commandLogLimit = 1000;
    return o;
}

int serveSimulator(const Config& cfg)
{
    qirsim::PtyServer server(simulatorOptions(cfg.simTimeScale));
    std::string error;
    if (!server.start(error)) {
        say("cannot start the simulator: %s", error.c_str());
        return kExitOperationFailed;
    }
    std::printf("%s\n", server.devicePath().c_str());
    std::fflush(stdout);
    std::fprintf(stderr, "domehost: simulator serving on %s; stop it with Ctrl-C\n",
                 server.devicePath().c_str());
    while (!g_interrupted)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    server.stop();
    return kExitOk;
}

// ---------------------------------------------------------------------------
// The demo

class Demo {
public:
    Demo(Config& cfg, PlugIn& plugin, DialogSession& dialog, qirsim::PtyServer& sim)
        : m_cfg(cfg), m_session(cfg, plugin, dialog), m_dome(*plugin.dome), m_sim(sim)
    {
    }

    int run();

private:
    bool step(const char* text)
    {
        std::printf("\n[%d] %s\n", ++m_step, text);
        std::fflush(stdout);
        return !g_interrupted;
    }
    int check(bool ok, const char* what)
    {
        if (ok)
            return kExitOk;
        say("demo: %s", what);
        return kExitOperationFailed;
    }

    Config& m_cfg;
    Session m_session;
    DomeDriverInterface& m_dome;
    qirsim::PtyServer& m_sim;
    int m_step = 0;
};

int Demo::run()
{
    const auto start = std::chrono::steady_clock::now();
    qirsim::Controller& box = m_sim.controller();
    std::printf("A night at the observatory, against the simulated controller on %s\n"
                "(the dome runs %g times faster than real time)\n",
                m_sim.devicePath().c_str(), box.options().timeScale);

    step("Link to the controller");
    const int link = m_dome.establishLink();
    if (link) {
        say("the link failed: result code %s", describeCode(link).c_str());
        return kExitLinkFailed;
    }
    std::printf("linked\n");

    int rc = kExitOk;
    if (!step("Identify the plug-in and the controller"))
        return kExitInterrupted;
    m_session.info();

    if (!step("Open the shutter: the main shutter first, then the dropout"))
        return kExitInterrupted;
    rc = m_session.runOperation("open", &DomeDriverInterface::dapiOpen,
                                &DomeDriverInterface::dapiIsOpenComplete);
    if (rc)
        return rc;
    std::printf("main shutter %s, dropout %s\n", box.mainPanel().c_str(),
                box.dropoutPanel().c_str());
    if ((rc = check(box.mainPanel() == "OPEN" && box.dropoutPanel() == "OPEN",
                    "the shutter did not open fully")))
        return rc;

    const double targets[] = {95.5, 270.25, 12.0};
    for (double target : targets) {
        char text[64];
        std::snprintf(text, sizeof text, "Slew to azimuth %.2f", target);
        if (!step(text))
            return kExitInterrupted;
        if ((rc = m_session.gotoAz(target)))
            return rc;
        if ((rc = check(std::fabs(box.azimuth() - target) < 2.5, "the dome missed its target")))
            return rc;
    }

    if (!step("Sync: the dome counts as at azimuth 12.50 from now on"))
        return kExitInterrupted;
    if ((rc = m_session.sync(12.5)))
        return rc;
    if ((rc = m_session.status()))
        return rc;

    if (!step("Close the shutter: the dropout first, then the main shutter"))
        return kExitInterrupted;
    rc = m_session.runOperation("close", &DomeDriverInterface::dapiClose,
                                &DomeDriverInterface::dapiIsCloseComplete);
    if (rc)
        return rc;
    std::printf("main shutter %s, dropout %s\n", box.mainPanel().c_str(),
                box.dropoutPanel().c_str());
    if ((rc = check(box.mainPanel() == "SHUT" && box.dropoutPanel() == "SHUT",
                    "the shutter did not close fully")))
        return rc;

    if (!step("Park the dome (at home)"))
        return kExitInterrupted;
    rc = m_session.runOperation("park", &DomeDriverInterface::dapiPark,
                                &DomeDriverInterface::dapiIsParkComplete);
    if (rc)
        return rc;

    if (!step("Unpark for the next night"))
        return kExitInterrupted;
    rc = m_session.runOperation("unpark", &DomeDriverInterface::dapiUnpark,
                                &DomeDriverInterface::dapiIsUnparkComplete);
    if (rc)
        return rc;

    if (!step("Unlink"))
        return kExitInterrupted;
    m_dome.terminateLink();
    std::printf("unlinked\n\nThe whole night completed in %.1f s.\n", secondsSince(start));
    return kExitOk;
}

// A scratch settings file for the demo, so the user's own stays untouched.
class ScratchFolder {
public:
    bool make()
    {
        const char* tmp = std::getenv("TMPDIR");
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/domehost-demo-XXXXXX";
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data()))
            return false;
        m_path = buf.data();
        return true;
    }
    ~ScratchFolder()
    {
        if (m_path.empty())
            return;
        for (const char* name : {"/QIRDome.ini"})
            ::unlink((m_path + name).c_str());
        ::rmdir(m_path.c_str());
    }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

}  // namespace

int main(int argc, char** argv)
{
    Config cfg;
    const int parsed = parseCommandLine(argc, argv, cfg);
    if (parsed >= 0)
        return parsed;
    if (cfg.help) {
        std::fputs(kUsage, stdout);
        return kExitOk;
    }
    installSignals();

    if (cfg.command == "simulate")
        return serveSimulator(cfg);

    const bool demo = cfg.command == "demo";
    ScratchFolder scratch;
    if (demo && !cfg.settingsGiven) {
        if (!scratch.make()) {
            say("cannot make a scratch folder for the demo's settings: %s", std::strerror(errno));
            return kExitOperationFailed;
        }
        cfg.settings = scratch.path() + "/QIRDome.ini";
    } else if (!cfg.settingsGiven) {
        cfg.settings = defaultSettingsFile();
    }

    IniFile ini;
    std::string error;
    if (!ini.load(cfg.settings, error)) {
        say("%s", error.c_str());
        return kExitBadInput;
    }
    if (demo && !cfg.settingsGiven) {
        // The demo dome has a dropout, and the plug-in handles it.
        if (ini.set(kPluginSection, "Dropout", "0") != 0) {
            say("cannot write the demo's settings file %s", cfg.settings.c_str());
            return kExitOperationFailed;
        }
    }

    if (cfg.plugin.empty())
        cfg.plugin = defaultPlugin(argc > 0 ? argv[0] : nullptr);

    DialogSession dialog;
    dialog.folder = folderOf(cfg.plugin);
    if (cfg.command == "settings" && !cfg.assignments.empty()) {
        // Refuse bad names and values before anything reaches the controller.
        std::vector<Widget> widgets;
        if (!readDialogDescription(dialog.folder + "/" + kDialogFile, widgets, error)) {
            say("%s", error.c_str());
            return kExitBadInput;
        }
        if (!checkAssignments(widgets, cfg.assignments, error))
            return badInput(error);
    }

#ifdef DOMEHOST_WITH_QT
    // Made before the plug-in, destroyed after it.
    QtApplication qtApp;
    if (cfg.gui && !qtApp.start(error)) {
        say("cannot open the settings dialog: %s", error.c_str());
        return kExitBadInput;
    }
    DialogFactory dialogFactory = cfg.gui ? qtDialogFactory(dialog) : terminalDialogFactory(dialog);
#else
    DialogFactory dialogFactory = terminalDialogFactory(dialog);
#endif

    PlugIn plugin;
    if (!plugin.load(cfg.plugin, error) || !plugin.create(ini, std::move(dialogFactory), error)) {
        say("%s", error.c_str());
        return kExitLinkFailed;
    }

    std::unique_ptr<qirsim::PtyServer> sim;
    if (cfg.simulate || demo) {
        sim.reset(new qirsim::PtyServer(simulatorOptions(cfg.simTimeScale > 0 ? cfg.simTimeScale
                                                         : demo             ? 3.0
                                                                            : 1.0)));
        if (!sim->start(error)) {
            say("cannot start the simulator: %s", error.c_str());
            return kExitOperationFailed;
        }
    }

    // With the simulator the stored port name is put back afterwards.
    std::string storedPort;
    const bool hadStoredPort = ini.get(kPluginSection, kPortKey, storedPort);
    const bool restorePort = sim && !(demo && !cfg.settingsGiven);
    if (sim) {
        cfg.port = sim->devicePath();
        cfg.portGiven = true;
    }
    if (cfg.portGiven) {
        if (!plugin.serialParams) {
            say("the plug-in offers no serial port settings");
            return kExitLinkFailed;
        }
        plugin.serialParams->setPortName(cfg.port.c_str());
    }

    int rc = kExitOk;
    if (demo) {
        Demo night(cfg, plugin, dialog, *sim);
        rc = night.run();
        if (rc == kExitInterrupted) {
            plugin.dome->dapiAbort();
            say("demo interrupted; the dome was told to stop");
        }
    } else {
        Session session(cfg, plugin, dialog);
        const int link = plugin.dome->establishLink();
        if (link) {
            say("cannot link to the controller on %s: result code %s", session.port().c_str(),
                describeCode(link).c_str());
            rc = kExitLinkFailed;
        } else {
            const std::string& c = cfg.command;
            if (c == "info")
                rc = session.info();
            else if (c == "status")
                rc = session.status();
            else if (c == "goto")
                rc = session.gotoAz(cfg.azimuth);
            else if (c == "sync")
                rc = session.sync(cfg.azimuth);
            else if (c == "home")
                rc = session.runOperation("home", &DomeDriverInterface::dapiFindHome,
                                          &DomeDriverInterface::dapiIsFindHomeComplete);
            else if (c == "park")
                rc = session.runOperation("park", &DomeDriverInterface::dapiPark,
                                          &DomeDriverInterface::dapiIsParkComplete);
            else if (c == "unpark")
                rc = session.runOperation("unpark", &DomeDriverInterface::dapiUnpark,
                                          &DomeDriverInterface::dapiIsUnparkComplete);
            else if (c == "open")
                rc = session.runOperation("open", &DomeDriverInterface::dapiOpen,
                                          &DomeDriverInterface::dapiIsOpenComplete);
            else if (c == "close")
                rc = session.runOperation("close", &DomeDriverInterface::dapiClose,
                                          &DomeDriverInterface::dapiIsCloseComplete);
            else if (c == "abort")
                rc = session.abort();
            else if (c == "calibrate")
                rc = session.calibrate();
            else if (c == "settings")
                rc = session.settings();
        }
    }
    plugin.dome->terminateLink();
    std::fflush(stdout);

    if (restorePort) {
        if (hadStoredPort)
            ini.set(kPluginSection, kPortKey, storedPort);
        else
            ini.remove(kPluginSection, kPortKey);
    }
    return rc;
}
