/*
 * Turns the command line into a filled Config, or into an exit code with a message, and builds the
 * --help text. One table of options serves both jobs: the parser looks a name up there and runs
 * the entry's function on the Config, and the help prints the same entries between a fixed head
 * and tail. Parsing runs in two passes, first the words from left to right, then the checks that
 * need the whole line, such as options that exclude each other or belong to one command. Nothing
 * is opened or sent here, so a refused line leaves the dome untouched.
 */
#include "options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <algorithm>

#include "azimuth.h"
#include "client_input.h"
#include "dialog_fields.h"
#include "output.h"

namespace domehost {

namespace {

const char* const kUsageHead =
    "usage: domehost [OPTIONS] COMMAND [ARGS]\n"
    "\n"
    "Drives a QIR Mirovanth dome through the dome plug-in, as the observatory\n"
    "application would.\n"
    "\n"
    "options:\n";

// Written by hand, unlike the option list: a command added to or dropped from the list in
// parseCommandLine and the dispatch in main has to be changed here too. The same goes for the port
// rules, which main carries out.
const char* const kUsageTail =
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
    "  ports                list the serial ports (/dev/serial/by-id names first);\n"
    "                       with --probe PORT, ask that one port whether the\n"
    "                       controller answers there (nothing else is opened)\n"
    "  simulate             serve the simulator until interrupted (prints its device)\n"
    "  demo                 a whole night against the simulator, step by step\n"
    "  watch                stay linked, show what the controller reports, and run\n"
    "                       the guards switched on, until interrupted\n"
    "\n"
    "The port: --port, else the one stored, else the one /dev/serial/by-id name\n"
    "when there is exactly one, else /dev/ttyUSB0. A port is stored only once the\n"
    "link on it is made.\n"
    "\n"
    "example: domehost ports; domehost --port /dev/serial/by-id/usb-FTDI_... status\n"
    "\n"
    "exit status: 0 done; 1 usage or bad input; 2 the link failed;\n"
    "             3 an operation failed; 4 a wait timed out\n";


// Leaves value as it was when the text is refused, so callers may only use it after a true result.
// The whole-number and range tests are left to them.
bool parseNumber(const std::string& text, double& value)
{
    if (text.empty())
        return false;
    // The decimals every host takes from a client: no "0x10", no " 12".
    double v = 0;
    // Infinity and NaN are stopped here because a NaN would slip through the callers' range tests:
    // t <= 0 and t > 1000 are both false for it.
    if (!qirhost::parseDecimal(text, v) || !std::isfinite(v))
        return false;
    value = v;
    return true;
}

// The loop variable is unsigned so that bytes from 0x80 up, as in UTF-8 names, pass; as a signed
// char they would be negative and count as below 0x20. An empty string passes too, so emptiness
// has to be tested separately.
bool printableText(const std::string& s)
{
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f)
            return false;
    return true;
}

// Every option, once: its name, its value's name (null for a switch), its
// --help text and what it does with the value ("" or why it is refused).
struct Option {
    const char* name;
    const char* value;
    const char* help;
    // Gets an empty string for a switch. A text it returns goes to badInput and ends the parse, so
    // it makes no difference that some entries store the value before refusing it.
    std::function<std::string(Config&, const std::string&)> apply;
};

// The table is built on the first call and then lives until the program ends. parseCommandLine
// keeps a pointer to an entry, which is valid only because a reference to this one table is
// returned and not a copy.
const std::vector<Option>& options()
{
    static const std::vector<Option> table = {
        {"--plugin", "PATH", "plug-in library (default: the one built with domehost)",
         [](Config& c, const std::string& v) {
             c.plugin = v;
             return v.empty() ? std::string("--plugin needs a library path") : std::string();
         }},
        {"--port", "DEVICE",
         "serial device; stored as the port name once the link on it is made\n"
         "(domehost ports lists them)",
         [](Config& c, const std::string& v) {
             c.port = v;
             // An empty name is not refused here but after the loop, together with the length and
             // the control characters. The flag is what tells main to use this port instead of the
             // stored one.
             c.portGiven = true;
             return std::string();
         }},
        {"--settings", "FILE",
         "settings store (default: $QIRDOME_SETTINGS, else the one\n"
         "store of every host here, /var/lib/qirdome/QIRDome.ini,\n"
         "else ~/.config/qirdome/QIRDome.ini)",
         [](Config& c, const std::string& v) {
             c.settings = v;
             c.settingsGiven = true;
             return v.empty() ? std::string("--settings needs a file name") : std::string();
         }},
        {"--simulate", nullptr,
         "run the built-in simulator on a pseudo-terminal and use\n"
         "it as the port (the stored port name is left as it is)",
         [](Config& c, const std::string&) {
             c.simulate = true;
             return std::string();
         }},
        {"--sim-time-scale", "X", "run the simulated dome X times faster (default 1; demo 3)",
         [](Config& c, const std::string& v) {
             double t = 0;
             if (!parseNumber(v, t) || t <= 0 || t > 1000)
                 return "--sim-time-scale needs a factor above 0, up to 1000 (got '" + v + "')";
             c.simTimeScale = t;
             return std::string();
         }},
        {"--timeout", "SECONDS", "longest wait for a started operation (default 300)",
         [](Config& c, const std::string& v) {
             double t = 0;
             if (!parseNumber(v, t) || t <= 0 || t > 1e6)
                 return "--timeout needs a number of seconds above 0 (got '" + v + "')";
             c.timeout = t;
             return std::string();
         }},
        {"--poll-ms", "MS", "pause between completion polls (default 500)",
         [](Config& c, const std::string& v) {
             double t = 0;
             // The floor test refuses fractions such as 500.5, which the cast below would silently
             // cut to 500. The upper bound also keeps the value well inside the range of int.
             if (!parseNumber(v, t) || t < 1 || t > 60000 || t != std::floor(t))
                 return "--poll-ms needs a whole number of milliseconds from 1 to 60000 (got '" +
                        v + "')";
             c.pollMs = static_cast<int>(t);
             return std::string();
         }},
        {"--json", nullptr, "machine-readable output of info, status and ports",
         [](Config& c, const std::string&) {
             c.json = true;
             return std::string();
         }},
        {"--log", nullptr,
         "also log on stderr what was done and how it ended (the\n"
         "link, each operation, refusals), as the servers do",
         [](Config& c, const std::string&) {
             c.log = true;
             return std::string();
         }},
        {"--trace-serial", nullptr,
         "log every byte written to and read from the controller's\n"
         "line on stderr, with the time in milliseconds",
         [](Config& c, const std::string&) {
             c.traceSerial = true;
             return std::string();
         }},
        {"--gui", nullptr,
         "settings: open the settings dialog in a window (needs Qt 6\n"
         "and a display; runs until OK or Cancel)",
         [](Config& c, const std::string&) {
             c.gui = true;
             return std::string();
         }},
        {"--probe", "PORT", "ports: probe this one port for the controller",
         [](Config& c, const std::string& v) {
             c.probe = v;
             c.probeGiven = true;
             return v.empty() ? std::string("--probe needs a serial device") : std::string();
         }},
        {"--guard-dawn", nullptr,
         "watch: close the shutter and park when the Sun's centre\n"
         "rises through the dawn altitude (needs --site)",
         [](Config& c, const std::string&) {
             c.guards.dawn = true;
             return std::string();
         }},
        {"--site", "LAT,LON[,ELEV]", "the site: degrees north, degrees east, metres",
         [](Config& c, const std::string& v) {
             std::string why;
             // The parsed site goes straight into the guards' configuration; siteSet follows only
             // on success, and the check that --guard-dawn has its site relies on that flag.
             if (!qirhost::parseSite(v, c.guards.site, why))
                 return "--site needs LAT,LON[,ELEV] (got '" + v + "'): " + why;
             c.guards.siteSet = true;
             return std::string();
         }},
        {"--dawn-altitude", "DEG",
         "the dawn guard's altitude (default -6, civil dawn;\n"
         "-18 to 10)",
         [](Config& c, const std::string& v) {
             double d = 0;
             // The limits are constants but the message spells them out, as does the help text
             // above, so a changed limit means changing all three.
             if (!parseNumber(v, d) || d < qirhost::kDawnAltitudeMin ||
                 d > qirhost::kDawnAltitudeMax)
                 return "--dawn-altitude needs degrees from -18 to 10 (got '" + v + "')";
             c.guards.dawnAltitude = d;
             return std::string();
         }},
        {"--guard-power", "UPS",
         "watch: close the shutter and park when the UPS\n"
         "(ups[@host[:port]], NUT's upsd, default localhost:3493)\n"
         "is on battery for --on-battery seconds, or on low battery",
         [](Config& c, const std::string& v) {
             std::string why;
             if (!qirhost::parseUpsName(v, c.guards.ups, why))
                 return "--guard-power needs a UPS, ups[@host[:port]] (got '" + v + "'): " + why;
             c.guards.power = true;
             return std::string();
         }},
        {"--on-battery", "S", "the power guard's time on battery (default 60; 0 to 3600)",
         [](Config& c, const std::string& v) {
             double d = 0;
             if (!parseNumber(v, d) || d < qirhost::kOnBatteryMin || d > qirhost::kOnBatteryMax)
                 return "--on-battery needs seconds from 0 to 3600 (got '" + v + "')";
             c.guards.onBatterySeconds = d;
             return std::string();
         }},
        {"--help", nullptr, "this text (also -h)",
         [](Config& c, const std::string&) {
             c.help = true;
             return std::string();
         }},
        {"--version", nullptr, "the version of domehost and of the plug-in's driver",
         [](Config& c, const std::string&) {
             c.version = true;
             return std::string();
         }},
    };
    return table;
}

}  // namespace

// Lays each option out in two columns, with the help starting at column 23. A newline in an
// entry's help starts a new line that is indented to the same column.
std::string usageText()
{
    std::string text = kUsageHead;
    for (const Option& o : options()) {
        std::string head = std::string("  ") + o.name + (o.value ? std::string(" ") + o.value : "");
        // Pads to 23 characters but keeps at least one space before the help. "  --json" has 8
        // characters and grows to 23; "  --site LAT,LON[,ELEV]" already has 23, so it becomes 24
        // and its help begins one column further right.
        head.resize(std::max<size_t>(head.size() + 1, 23), ' ');
        const std::string help = o.help;
        size_t from = 0;
        bool first = true;
        // With <= an empty help text still passes through once, so the option's name is printed
        // anyway. The loop ends at the break, after the piece that has no newline behind it.
        while (from <= help.size()) {
            const size_t nl = help.find('\n', from);
            const std::string line = help.substr(from, nl == std::string::npos ? std::string::npos
                                                                                : nl - from);
            text += (first ? head : std::string(23, ' ')) + line + "\n";
            first = false;
            if (nl == std::string::npos)
                break;
            from = nl + 1;
        }
    }
    return text + kUsageTail;
}

// Returns -1 when main should go on with cfg, otherwise the exit code to leave with; main tests
// for >= 0. After a refusal cfg may be half filled and must not be used.
int parseCommandLine(int argc, char** argv, Config& cfg)
{
    const char* const commands[] = {"info",  "status",  "goto",      "sync",     "home",
                                    "park",  "unpark",  "open",      "close",    "abort",
                                    "calibrate", "settings", "ports", "simulate", "demo",
                                    "watch"};
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Only the first "--" is swallowed. What follows counts as plain words, even if it begins
        // with dashes, and a second "--" is a word as well.
        if (!optionsEnded && arg == "--") {
            optionsEnded = true;
            continue;
        }
        if (!optionsEnded && arg == "-h")
            arg = "--help";
        if (optionsEnded || arg.compare(0, 2, "--") != 0) {
            // Words before the command, or "-90" after it, are not options.
            if (cfg.command.empty()) {
                // Before the command a word like "-x" is taken for a mistyped option. After it the
                // same form is kept as an argument, so "goto -90" gets as far as the azimuth check
                // and is judged there as a number.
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
        // Splits at the first '=' only, so "--port=a=b" gives the value "a=b". "--port=" counts as
        // having a value, an empty one, and does not take the next word.
        const size_t eq = arg.find('=');
        if (eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
            hasValue = true;
        }
        const Option* option = nullptr;
        // Names must match in full; shortened forms are not recognised.
        for (const Option& o : options())
            if (arg == o.name)
                option = &o;
        if (!option)
            return badInput("unknown option " + arg);
        if (!option->value && hasValue)
            return badInput(arg + " takes no value");
        if (option->value && !hasValue) {
            // An option where the value belongs is a mistake, not a value.
            if (i + 1 >= argc || std::strncmp(argv[i + 1], "--", 2) == 0)
                return badInput(arg + " needs a value (" + option->value + ")" +
                                (i + 1 < argc ? std::string(", not the option ") + argv[i + 1]
                                              : std::string()));
            // Moving i on keeps the loop from reading the value again as a command or argument.
            value = argv[++i];
        }
        // Options are applied in the order given, so when one is repeated the last value stands.
        const std::string why = option->apply(cfg, value);
        if (!why.empty())
            return badInput(why);
    }
    // Comes before the command checks so that "domehost --help" works without a command. Mistakes
    // found in the loop above are still reported first.
    if (cfg.help || cfg.version)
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
    // A scale above 0 doubles as the sign that the option was given, since the option itself
    // refuses 0 and below. main reads it the same way and otherwise picks 3 for the demo and 1
    // elsewhere.
    if (cfg.simTimeScale > 0 && !cfg.simulate && cfg.command != "simulate" && cfg.command != "demo")
        return badInput("--sim-time-scale needs --simulate, simulate or demo");

    const std::string& c = cfg.command;
    const qirhost::GuardConfig& g = cfg.guards;
    // The altitude and the battery time have no flag of their own, so they count as given when
    // they differ from their defaults. Naming the default value explicitly therefore looks the
    // same as leaving the option out.
    const bool guardOptions = g.dawn || g.siteSet || g.power ||
                              g.dawnAltitude != qirhost::kDawnAltitudeDefault ||
                              g.onBatterySeconds != qirhost::kOnBatteryDefault;
    if (guardOptions && c != "watch")
        return badInput("the guards' options apply to watch only");
    if (g.dawn && !g.siteSet)
        return badInput("--guard-dawn needs --site LAT,LON[,ELEV]");
    // Runs for all commands, not just watch, so an untouched guard configuration has to yield an
    // empty text or no command would get past this point.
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
        // Set only once the number has been read and its range accepted; main hands it to gotoAz
        // or sync as it is.
        cfg.azimuth = qirhost::azimuthToSend(az);
    } else if (c == "settings") {
        for (const std::string& a : cfg.args) {
            const size_t eq = a.find('=');
            // A name is required, a value is not: "=5" is refused, "A=" assigns an empty text, and
            // "A=b=c" assigns "b=c" to A. Whether the name exists and the value fits is checked
            // later, by checkAssignments in main.
            if (eq == std::string::npos || eq == 0)
                return badInput("'" + a + "' is not a NAME=VALUE assignment");
            cfg.assignments.emplace_back(a.substr(0, eq), a.substr(eq + 1));
        }
    } else if (!cfg.args.empty()) {
        return badInput(c + " takes no arguments (got '" + cfg.args[0] + "')");
    }
    if (cfg.json && c != "info" && c != "status" && c != "ports")
        return badInput("--json applies to info, status and ports only");
    if (cfg.probeGiven && c != "ports")
        return badInput("--probe applies to ports only");
    if (c == "ports" && (cfg.simulate || cfg.portGiven))
        return badInput("ports takes the port to probe with --probe PORT; drop --simulate and "
                        "--port");
    if (cfg.probeGiven) {
        // An empty name needs no test here, because the option's own function has already refused
        // it.
        if (cfg.probe.size() > kPortNameMax || !printableText(cfg.probe))
            return badInput("--probe needs a serial device name (printable, at most " +
                            std::to_string(kPortNameMax) + " bytes)");
    }
    if (cfg.gui) {
        if (c != "settings")
            return badInput("--gui applies to settings only");
        // Relies on the settings branch above having filled the assignments, so this check has to
        // stay after it.
        if (!cfg.assignments.empty())
            return badInput("settings --gui takes no NAME=VALUE assignments; change the values "
                            "in the window");
#ifndef QIRHOST_WITH_QT
        // Reached only when --gui was used correctly, so a wrong command or stray assignments are
        // reported before the missing Qt support.
        say("--gui is not available: this domehost was built without Qt 6 (Widgets and "
            "UiTools); 'domehost settings' shows the dialog's values on the terminal");
        return kExitBadInput;
#endif
    }
    return -1;
}

}  // namespace domehost
