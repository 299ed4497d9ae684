#include "options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "azimuth.h"
#include "client_input.h"
#include "dialog_fields.h"
#include "output.h"

namespace domehost {

extern const char* const kUsage;
const char* const kUsage =
    "usage: domehost [OPTIONS] COMMAND [ARGS]\n"
    "\n"
    "Drives a QIR Mirovanth dome through the dome plug-in, as the observatory\n"
    "application would.\n"
    "\n"
    "options:\n"
    "  --plugin PATH        plug-in library (default: the one built with domehost)\n"
    "  --port DEVICE        serial device, stored as the port name before linking\n"
    "  --settings FILE      settings store (default: $QIRDOME_SETTINGS, else the one\n"
    "                       store of every host here, /var/lib/qirdome/QIRDome.ini,\n"
    "                       else ~/.config/qirdome/QIRDome.ini)\n"
    "  --simulate           run the built-in simulator on a pseudo-terminal and use\n"
    "                       it as the port (the stored port name is left as it is)\n"
    "  --sim-time-scale X   run the simulated dome X times faster (default 1; demo 3)\n"
    "  --timeout SECONDS    longest wait for a started operation (default 300)\n"
    "  --poll-ms MS         pause between completion polls (default 500)\n"
    "  --json               machine-readable output of info and status\n"
    "  --log                also log on stderr what was done and how it ended (the\n"
    "                       link, each operation, refusals), as the servers do\n"
    "  --trace-serial       log every byte written to and read from the controller's\n"
    "                       line on stderr, with the time in milliseconds\n"
    "  --gui                settings: open the settings dialog in a window (needs Qt 6\n"
    "                       and a display; runs until OK or Cancel)\n"
    "  --guard-dawn         watch: close the shutter and park when the Sun's centre\n"
    "                       rises through the dawn altitude (needs --site)\n"
    "  --site LAT,LON[,ELEV]  the site: degrees north, degrees east, metres\n"
    "  --dawn-altitude DEG  the dawn guard's altitude (default -6, civil dawn;\n"
    "                       -18 to 10)\n"
    "  --guard-power UPS    watch: close the shutter and park when the UPS\n"
    "                       (ups[@host[:port]], NUT's upsd, default localhost:3493)\n"
    "                       is on battery for --on-battery seconds, or on low battery\n"
    "  --on-battery S       the power guard's time on battery (default 60; 0 to 3600)\n"
    "  --help               this text\n"
    "\n"
    "commands:\n"
    "  info                 plug-in, device, driver, firmware and port\n"
    "  status               azimuth, elevation, and the controller's own status:\n"
    "                       shutter, turning, at home, rain\n"
    "  goto AZ              slew to an azimuth (degrees, 0 to less than 360) and wait\n"
    "  sync AZ              take AZ (degrees, 0 to less than 360) as the dome's\n"
    "                       current azimuth\n"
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
    "  watch                stay linked, show what the controller reports, and run\n"
    "                       the guards switched on, until interrupted\n"
    "\n"
    "exit status: 0 done; 1 usage or bad input; 2 the link failed;\n"
    "             3 an operation failed; 4 a wait timed out\n";

namespace {

bool parseNumber(const std::string& text, double& value)
{
    if (text.empty())
        return false;
    // The decimals every host takes from a client: no "0x10", no " 12".
    double v = 0;
    if (!qirhost::parseDecimal(text, v) || !std::isfinite(v))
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

}  // namespace

int parseCommandLine(int argc, char** argv, Config& cfg)
{
    const char* const commands[] = {"info",  "status",  "goto",      "sync",     "home",
                                    "park",  "unpark",  "open",      "close",    "abort",
                                    "calibrate", "settings", "simulate", "demo", "watch"};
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
        } else if (arg == "--trace-serial") {
            if (!noValue())
                return badInput("--trace-serial takes no value");
            cfg.traceSerial = true;
        } else if (arg == "--log") {
            if (!noValue())
                return badInput("--log takes no value");
            cfg.log = true;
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
        } else if (arg == "--guard-dawn") {
            if (!noValue())
                return badInput("--guard-dawn takes no value");
            cfg.guards.dawn = true;
        } else if (arg == "--site") {
            std::string why;
            if (!needValue(v) || !qirhost::parseSite(v, cfg.guards.site, why))
                return badInput("--site needs LAT,LON[,ELEV] (got '" + v + "'): " + why);
            cfg.guards.siteSet = true;
        } else if (arg == "--dawn-altitude") {
            double d = 0;
            if (!needValue(v) || !parseNumber(v, d) || d < qirhost::kDawnAltitudeMin ||
                d > qirhost::kDawnAltitudeMax)
                return badInput("--dawn-altitude needs degrees from -18 to 10 (got '" + v + "')");
            cfg.guards.dawnAltitude = d;
        } else if (arg == "--guard-power") {
            std::string why;
            if (!needValue(v) || !qirhost::parseUpsName(v, cfg.guards.ups, why))
                return badInput("--guard-power needs a UPS, ups[@host[:port]] (got '" + v +
                                "'): " + why);
            cfg.guards.power = true;
        } else if (arg == "--on-battery") {
            double d = 0;
            if (!needValue(v) || !parseNumber(v, d) || d < qirhost::kOnBatteryMin ||
                d > qirhost::kOnBatteryMax)
                return badInput("--on-battery needs seconds from 0 to 3600 (got '" + v + "')");
            cfg.guards.onBatterySeconds = d;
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
    const qirhost::GuardConfig& g = cfg.guards;
    const bool guardOptions = g.dawn || g.siteSet || g.power ||
                              g.dawnAltitude != qirhost::kDawnAltitudeDefault ||
                              g.onBatterySeconds != qirhost::kOnBatteryDefault;
    if (guardOptions && c != "watch")
        return badInput("the guards' options apply to watch only");
    if (g.dawn && !g.siteSet)
        return badInput("--guard-dawn needs --site LAT,LON[,ELEV]");
    const std::string problem = qirhost::configProblem(g);
    if (!problem.empty())
        return badInput(problem);
    if (c == "goto" || c == "sync") {
        if (cfg.args.size() != 1)
            return badInput(c + " needs one azimuth, in degrees");
        double az = 0;
        if (!parseNumber(cfg.args[0], az))
            return badInput("'" + cfg.args[0] + "' is not an azimuth (a number of degrees)");
        const std::string problem = qirhost::azimuthProblem(az);
        if (!problem.empty())
            return badInput("azimuth " + cfg.args[0] + " is out of range: " + problem);
        cfg.azimuth = qirhost::azimuthToSend(az);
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
#ifndef QIRHOST_WITH_QT
        say("--gui is not available: this domehost was built without Qt 6 (Widgets and "
            "UiTools); 'domehost settings' shows the dialog's values on the terminal");
        return kExitBadInput;
#endif
    }
    return -1;
}

}  // namespace domehost
