// qirdome-alpaca: the QIRDome plug-in as an ASCOM Alpaca Dome server.
//
// Loads the plug-in through its two entry points (as domehost and the INDI
// driver do), serves Dome 0 and SafetyMonitor 0 (the controller's rain
// sensor) of the Alpaca device API, the management API and the setup pages
// over HTTP, and answers Alpaca discovery. It logs on stderr. Alpaca has no
// authentication, so it listens on loopback unless told otherwise.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "api.h"
#include "discovery.h"
#include "dome_host.h"
#include "host_log.h"
#include "http_server.h"
#include "log.h"
#include "paths.h"
#include "serial_ports.h"
#include "settings_store.h"

#ifndef QIRALPACA_VERSION
// Turns the command line into a running server and, on a signal, into an orderly exit. parse()
// fills Options, resolveListen() makes the address to bind, and main starts the plug-in host, the
// HTTP server and discovery in that order, as the server information needs the host's identities
// and discovery announces the HTTP port. The main thread then waits in sigwait until SIGTERM or
// SIGINT, stops discovery, lets the host finish with the dome, and stops HTTP and the host. The
// exit status is 2 for a bad command line and 1 for a failed start or a second signal.
#define QIRALPACA_VERSION "0"
#endif

namespace {

// Besides prefixing messages, this name goes to defaultSettingsFile(), whose folder holds the
// server's state when $STATE_DIRECTORY is unset, so a new name would also move identity.ini.
const char* const kProgram = "qirdome-alpaca";

// Printed on stdout for --help and on stderr after an error by usageError(). The defaults and
// limits are written out by hand, so they have to be changed together with Options and the checks
// in parse().
const char* const kUsage =
    "usage: qirdome-alpaca [--serial PATH] [--http-port N] [--discovery-port N]\n"
    "                      [--listen WHERE] [--allow-host NAME]... [--settings FILE]\n"
    "                      [--timeout SECONDS] [--log-level LEVEL] [--trace-serial]\n"
    "                      [--guard-clients MIN] [--guard-clients-page] [--guard-dawn]\n"
    "                      [--site LAT,LON[,ELEV]] [--dawn-altitude DEG]\n"
    "                      [--guard-power UPS] [--on-battery SECONDS] [--help] [--version]\n"
    "\n"
    "Serves the QIRDome plug-in as Alpaca Dome 0 and the controller's rain sensor as\n"
    "SafetyMonitor 0, with the dome's page at /setup.\n"
    "\n"
    "  --serial PATH        the controller's serial port (default: PortName in the settings,\n"
    "                       else the one /dev/serial/by-id name when there is exactly one,\n"
    "                       else /dev/ttyUSB0); the page lists the ports and tests one\n"
    "  --http-port N        HTTP port, default 11111; 0 picks a free one\n"
    "  --discovery-port N   UDP discovery port, default 32227; 0 turns discovery off\n"
    "  --listen WHERE       loopback (default), all, an interface name or an IPv4 address.\n"
    "                       Alpaca has no authentication: whoever reaches the port can\n"
    "                       move the dome and open the shutter.\n"
    "  --allow-host NAME    also answer requests for this host name (repeatable); it\n"
    "                       answers its listening address and this computer's names\n"
    "  --settings FILE      settings file (default $QIRDOME_SETTINGS, else the one store\n"
    "                       of every host here, /var/lib/qirdome/QIRDome.ini, else\n"
    "                       ~/.config/qirdome/QIRDome.ini)\n"
    "  --timeout SECONDS    longest operation before the dome is told to stop, default 180\n"
    "  --log-level LEVEL    error, warning, info (default) or debug; the log goes to stderr\n"
    "  --trace-serial       log every write and read on the controller's line\n"
    "  --help               this text (also -h)\n"
    "  --version            the version of the server and of the plug-in's driver\n"
    "\n"
    "Guards: the dome closes its shutter, then parks, by itself (each off unless\n"
    "switched on here or on the setup page, which saves it in the settings file;\n"
    "an option given here wins at each start):\n"
    "  --guard-clients MIN  when no client has asked anything for MIN minutes (1 to\n"
    "                       720) while the shutter is open\n"
    "  --guard-clients-page the setup page's own polling counts as a client\n"
    "  --guard-dawn         when the Sun rises through --dawn-altitude (default -6)\n"
    "                       with the shutter open; needs --site\n"
    "  --site LAT,LON[,ELEV] the site: degrees north, degrees east, metres\n"
    "  --dawn-altitude DEG  the Sun's altitude the dawn guard acts at, -18 to 10\n"
    "  --guard-power UPS    when NUT's UPS ups[@host[:port]] is on battery for\n"
    "                       --on-battery seconds (default 60), or at once on low battery\n"
    "  --on-battery SECONDS 0 to 3600\n"
    "\n"
        "The plug-in library: $QIRDOME_PLUGIN, else the installed one.\n"
    "\n"
    "example: qirdome-alpaca --serial /dev/serial/by-id/usb-FTDI_... --http-port 11111\n"
    "         then open http://127.0.0.1:11111/setup\n";

// What parse() does not set keeps the default given here. An empty serial means that --serial was
// not given, since parse() refuses an empty path.
struct Options {
    std::string serial;
    int httpPort = 11111;
    int discoveryPort = 32227;
    std::string listen = "loopback";
    std::vector<std::string> allowHosts;
    std::string settings;
    double timeout = qirhost::kDefaultOperationTimeoutS;
    qirhost::LogLevel logLevel = qirhost::LogLevel::Info;
    bool traceSerial = false;
    // The guards' settings given, by the names the settings store keeps.
    qiralpaca::Values guards;
};

// Hands back parse()'s code for a bad command line, so that each check there can print its message
// and leave in one return statement.
int usageError(const std::string& why)
{
    std::fprintf(stderr, "%s: %s\n%s", kProgram, why.c_str(), kUsage);
    return 2;
}

// Leaves port untouched on failure. 0 passes, as both port options give it a meaning of their own:
// a free port for HTTP, no discovery for UDP.
bool parsePort(const std::string& text, int& port)
{
    char* end = nullptr;
    // strtol reports overflow through errno but does not reset it on success, so an earlier error
    // would otherwise look like one of this call.
    errno = 0;
    const long n = std::strtol(text.c_str(), &end, 10);
    // The test of *end catches trailing text: 80x stops at the x. An empty string is tested apart,
    // because strtol returns 0 for it with end at the terminating zero, which looks like a valid
    // 0.
    if (text.empty() || *end || errno || n < 0 || n > 65535)
        return false;
    port = static_cast<int>(n);
    return true;
}

// A name a Host header can carry: letters, digits, '-', '.', or an IPv6
// address in brackets.
bool validHostName(const std::string& name)
{
    // Tested first because front() and back() need a string that is not empty.
    if (name.empty() || name.size() > 253)
        return false;
    // The search starts after the opening bracket, and the first character outside the set has to
    // be the closing one at the very end. For [::1] it is found at index 4, which is size 5 minus
    // 1; a second bracket further in would be found earlier and fail.
    if (name.front() == '[')
        return name.size() > 2 && name.back() == ']' &&
               name.find_first_not_of("0123456789abcdefABCDEF:.", 1) == name.size() - 1;
    return name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-.") ==
           std::string::npos;
}

// 0 parsed, 1 --help or --version shown, 2 a bad command line (message printed).
int parse(int argc, char** argv, Options& o)
{
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        bool hasValue = false;
        const size_t eq = arg.find('=');
        // Splits at the first equals sign, so a value may hold more of them: --settings=/tmp/a=b
        // gives --settings and /tmp/a=b. hasValue records the split even when the value is empty,
        // and --help=x therefore ends as an unknown option.
        if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
            hasValue = true;
        }
        if ((arg == "--help" || arg == "-h") && !hasValue) {
            std::fputs(kUsage, stdout);
            return 1;
        }
        if (arg == "--version" && !hasValue) {
            std::printf("%s\n", qirhost::versionLine(kProgram).c_str());
            return 1;
        }
        if (arg == "--trace-serial" && !hasValue) {
            o.traceSerial = true;
            continue;
        }
        if ((arg == "--guard-dawn" || arg == "--guard-clients-page") && !hasValue) {
            o.guards.emplace_back(arg == "--guard-dawn" ? "Dawn" : "PageCounts", "1");
            continue;
        }
        // A new option with a value needs its name here and a branch below. With the name alone it
        // would fall into the last branch, which has no test of its own and reads the value as the
        // timeout.
        static const char* const withValue[] = {"--serial", "--http-port", "--discovery-port",
                                                "--listen", "--settings", "--timeout",
                                                "--allow-host", "--log-level",
                                                "--guard-clients", "--site", "--dawn-altitude",
                                                "--guard-power", "--on-battery"};
        bool known = false;
        for (const char* name : withValue)
            known = known || arg == name;
        if (!known)
            return usageError(arg.rfind("-", 0) == 0 ? "unknown option " + arg
                                                      : "unexpected word " + arg +
                                                            " (every setting is an option)");
        if (!hasValue) {
            // An option where the value belongs is a mistake, not a value.
            if (i + 1 >= argc)
                return usageError(arg + " needs a value");
            // Two dashes are tested, not one, so that negative numbers can stand as values:
            // --dawn-altitude -6 passes, --serial --trace-serial does not. The equals form skips
            // this test.
            if (std::strncmp(argv[i + 1], "--", 2) == 0)
                return usageError(arg + " needs a value, not the option " + argv[i + 1]);
            value = argv[++i];
        }
        if (arg == "--serial") {
            if (value.empty() || value.size() > 999)
                return usageError("--serial takes a device path of 1 to 999 bytes");
            o.serial = value;
        } else if (arg == "--http-port") {
            if (!parsePort(value, o.httpPort))
                return usageError("--http-port takes a port number from 0 to 65535");
        } else if (arg == "--discovery-port") {
            if (!parsePort(value, o.discoveryPort))
                return usageError("--discovery-port takes a port number from 0 to 65535");
        } else if (arg == "--listen") {
            if (value.empty())
                return usageError("--listen needs loopback, all, an interface or an address");
            o.listen = value;
        } else if (arg == "--allow-host") {
            if (!validHostName(value))
                return usageError("--allow-host takes a host name or an address, not '" + value +
                                  "'");
            o.allowHosts.push_back(value);
        } else if (arg == "--guard-clients" || arg == "--site" || arg == "--dawn-altitude" ||
                   arg == "--guard-power" || arg == "--on-battery") {
            // Each is checked here as the page's values are; the guards
            // they switch on are checked as a whole at the start.
            const char* key = arg == "--guard-clients"   ? "ClientsMinutes"
                              : arg == "--site"          ? "Site"
                              : arg == "--dawn-altitude" ? "DawnAltitude"
                              : arg == "--guard-power"   ? "Ups"
                                                         : "OnBattery";
            // A fresh configuration takes this one value alone, so a message concerns the option
            // being read, and --guard-dawn may come before --site on the command line.
            qirhost::GuardConfig check;
            bool pageCounts = false;
            std::string why;
            const qiralpaca::Values one = {{key, value}};
            // For an empty value parseGuardSettings() is not called, so why is still empty and the
            // message becomes "needs a value".
            if (value.empty() || !qiralpaca::parseGuardSettings(one, check, pageCounts, why))
                return usageError(arg + ": " + (why.empty() ? "needs a value" : why));
            why = qirhost::configProblem(check);
            if (!why.empty())
                return usageError(arg + ": " + why);
            // Naming a limit or a UPS also switches its guard on: --guard-clients 30 adds
            // ClientsMinutes 30 and Clients 1. --site, --dawn-altitude and --on-battery add their
            // value and switch nothing on.
            o.guards.emplace_back(key, value);
            if (arg == "--guard-clients")
                o.guards.emplace_back("Clients", "1");
            else if (arg == "--guard-power")
                o.guards.emplace_back("Power", "1");
        } else if (arg == "--settings") {
            o.settings = value;
        } else if (arg == "--log-level") {
            bool found = false;
            for (qirhost::LogLevel l : {qirhost::LogLevel::Error, qirhost::LogLevel::Warning,
                                        qirhost::LogLevel::Info, qirhost::LogLevel::Debug})
                if (value == qirhost::levelWord(l)) {
                    o.logLevel = l;
                    found = true;
                }
            if (!found)
                return usageError("--log-level takes error, warning, info or debug");
        } else {
            char* end = nullptr;
            o.timeout = std::strtod(value.c_str(), &end);
            // strtod also reads nan and inf. A NaN would slip through both range comparisons, as
            // each is false for it, so isfinite() has to reject it. Text after the number, as in
            // 30s, fails on *end.
            if (value.empty() || *end || !std::isfinite(o.timeout) || o.timeout < 1 ||
                o.timeout > 3600)
                return usageError("--timeout takes seconds from 1 to 3600");
        }
    }
    return 0;
}

// Where to listen: the address, and the interface name when one was named.
bool resolveListen(const std::string& where, sockaddr_in& address, std::string& device,
                   std::string& error)
{
    // Zeroing leaves the port at 0; main fills it in separately for HTTP and UDP. The two words
    // are tried before addresses and interface names, so an interface called "all" could not be
    // chosen by name.
    address = sockaddr_in{};
    address.sin_family = AF_INET;
    if (where == "loopback") {
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return true;
    }
    if (where == "all") {
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        return true;
    }
    if (inet_pton(AF_INET, where.c_str(), &address.sin_addr) == 1)
        return true;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (ifaddrs* a = list; a; a = a->ifa_next) {
            // getifaddrs gives one entry per address, and ifa_addr may be null for an interface
            // without one. Where an interface has several IPv4 addresses, the first one listed is
            // taken.
            if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET && a->ifa_name &&
                where == a->ifa_name) {
                // The address is copied out before freeifaddrs() releases the list it lies in.
                // device is set on this path alone and is handed to discovery; a literal address
                // leaves it empty.
                address.sin_addr = reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr;
                device = where;
                freeifaddrs(list);
                return true;
            }
        }
        freeifaddrs(list);
    }
    error = "--listen " + where + ": no such interface with an IPv4 address, and not an address";
    return false;
}

// The names requests may carry in their Host header: the address it listens
// on (every interface's with --listen all), the loopback names where it
// listens on loopback, this computer's host name, and the names added.
qiralpaca::AccessRules accessRules(const Options& o, const sockaddr_in& address, int port)
{
    qiralpaca::AccessRules rules;
    const bool all = address.sin_addr.s_addr == htonl(INADDR_ANY);
    const bool loopback = (ntohl(address.sin_addr.s_addr) >> 24) == 127;
    char text[INET_ADDRSTRLEN] = "";
    if (all) {
        ifaddrs* list = nullptr;
        if (getifaddrs(&list) == 0) {
            for (ifaddrs* a = list; a; a = a->ifa_next)
                if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET &&
                    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr,
                              text, sizeof text))
                    rules.allow(text, port);
            freeifaddrs(list);
        }
    } else if (inet_ntop(AF_INET, &address.sin_addr, text, sizeof text)) {
        rules.allow(text, port);
    }
    if (all || loopback) {
        rules.allow("127.0.0.1", port);
        rules.allow("[::1]", port);
        rules.allow("localhost", port);
    }
    if (!loopback) {
        // The buffer starts zeroed and gethostname gets one byte less than its size, so a name
        // that is cut short still ends in a zero.
        char hostname[256] = "";
        if (gethostname(hostname, sizeof hostname - 1) == 0 && hostname[0]) {
            rules.allow(hostname, port);
            // A bare name such as dome is also allowed as dome.local, the form multicast DNS uses;
            // a name that already has a dot is added as it stands.
            if (!std::strchr(hostname, '.'))
                rules.allow(std::string(hostname) + ".local", port);
        }
    }
    for (const std::string& name : o.allowHosts)
        rules.allow(name, port);
    return rules;
}

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    const int parsed = parse(argc, argv, o);
    if (parsed)
        return parsed == 1 ? 0 : 2;

    qirhost::setLogSink(qirhost::stderrSink(kProgram));
    qirhost::setLogLevel(o.logLevel);
    if (o.traceSerial)
        qirhost::setSerialTrace(true);

    sockaddr_in address{};
    std::string device, error;
    // Settled before the plug-in host is created, so a mistyped --listen ends the program without
    // reaching the dome.
    if (!resolveListen(o.listen, address, device, error)) {
        std::fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
        return 1;
    }

    // SIGTERM and SIGINT are taken by sigwait below, in no other thread.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    // New threads inherit this mask, so it has to be set before the host, HTTP and discovery
    // start. A thread that left these signals unblocked could take one with its default action,
    // which ends the process at once and skips the exit sequence below.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // Without this, writing to a connection the client has closed could end the whole process;
    // ignored, the write fails with EPIPE instead.
    signal(SIGPIPE, SIG_IGN);

    qiralpaca::DomeHost::Config config;
    config.pluginPath = qirhost::envOr("QIRDOME_PLUGIN", qirhost::defaultPluginPath(argv[0]));
    // The one store of every host here; the server's own state (its
    // identities, and its settings file of earlier versions) lies in the
    // service's state folder ($STATE_DIRECTORY, set by systemd), else in
    // ~/.config/qirdome-alpaca. With a store named by --settings or
    // $QIRDOME_SETTINGS the identities are kept in it.
    config.settings = qirhost::chooseSettings(o.settings);
    const std::string state = qirhost::envOr(
        "STATE_DIRECTORY", qirhost::folderOf(qirhost::defaultSettingsFile(kProgram)));
    config.earlierSettingsPath = state + "/QIRDome.ini";
    if (config.settings.shared)
        config.identityPath = state + "/identity.ini";
    config.serialPort = o.serial;
    config.timeoutSeconds = o.timeout;
    config.guardSettings = o.guards;

    // Declared before handler, http and discovery, so on every return from main it is destroyed
    // after them; the handler is built on it.
    qiralpaca::DomeHost host(config);
    if (!host.start(error)) {
        std::fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
        return 1;
    }

    qiralpaca::ServerInfo info;
    info.version = QIRALPACA_VERSION;
    info.uniqueId = host.uniqueId();
    info.safetyUniqueId = host.safetyUniqueId();
    char hostname[256] = "";
    if (gethostname(hostname, sizeof hostname - 1) == 0)
        info.location = hostname;
    qiralpaca::Handler handler(host, info);
    handler.setRefusalLog(qirhost::logRefused);
    qiralpaca::HttpServer http(handler);
    address.sin_port = htons(static_cast<uint16_t>(o.httpPort));
    // open() comes before accessRules() because with --http-port 0 the real port is known only
    // from http.port() afterwards, and the rules have to be in place before start(). A failed open
    // is noticed below through the text in error.
    if (http.open(address, error))
        http.setAccess(accessRules(o, address, http.port()));
    if (!error.empty() || !http.start(error)) {
        std::fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
        host.stop();
        return 1;
    }
    qiralpaca::Discovery discovery;
    if (o.discoveryPort) {
        // Discovery uses the same address as HTTP with its own port, and announces http.port()
        // rather than the option, which may be 0.
        sockaddr_in udp = address;
        udp.sin_port = htons(static_cast<uint16_t>(o.discoveryPort));
        if (!discovery.start(udp, device, http.port(), error)) {
            std::fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
            http.stop();
            host.stop();
            return 1;
        }
    }

    char addr[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &address.sin_addr, addr, sizeof addr);
    const std::string disc = o.discoveryPort
                                 ? "discovery on udp port " + std::to_string(discovery.port())
                                 : std::string("discovery off");
    std::printf("%s: listening on http://%s:%d/ (%s)\n", kProgram, addr, http.port(), disc.c_str());
    // Into a pipe or a file stdout is buffered in full, and the main thread is about to block, so
    // without the flush a program waiting for this line might not see it.
    std::fflush(stdout);
    bool fewer = false;
    const std::string limits = http.describeLimits(fewer);
    qirhost::logLine(fewer ? qirhost::LogLevel::Warning : qirhost::LogLevel::Info, limits);

    int sig = 0;
    sigwait(&stopSignals, &sig);

    // Letting go of the dome first: a turning dome is told to stop, an open
    // is stopped and a close on its way is driven to its end (with the
    // dropout the main shutter's stage is started by the completion polls),
    // bounded by --timeout. HTTP goes on answering meanwhile, refusing new
    // work. A second signal stops waiting: the stop has gone already, the
    // close is left where it is.
    discovery.stop();
    host.beginExit();
    const timespec tick{0, 100 * 1000 * 1000};
    while (!host.exitDone()) {
        // sigtimedwait serves as the pause between polls: it returns -1 when the 100 ms run out,
        // and a signal number as soon as a second signal comes.
        if (sigtimedwait(&stopSignals, nullptr, &tick) > 0) {
            std::fprintf(stderr, "%s: a second signal: exiting without waiting for the dome\n",
                         kProgram);
            std::fflush(stderr);
            // _Exit runs no destructors or exit handlers, so nothing there can hold up the exit;
            // it need not flush streams either, hence the flush above.
            std::_Exit(1);
        }
    }
    const std::string done = host.exitText();
    if (!done.empty())
        std::fprintf(stderr, "%s: on exit: %s\n", kProgram, done.c_str());
    // HTTP stops before the host, because its handler passes requests to the host.
    http.stop();
    host.stop();
    return 0;
}
