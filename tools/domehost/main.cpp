// domehost: drives the dome plug-in from the command line, the way the
// observatory application does: it loads the library through its two entry
// points, gives the driver real services, stores the port, links, starts an
// operation and polls it to completion, and unlinks at the end.
//
// This file sets the run up and hands the command over: options.* reads the
// command line, session.* runs one command against the linked dome, demo.*
// the simulated night, simulator.* the built-in simulator, scratch.* the
// demo's scratch settings folder, output.* the messages and exit codes.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>
#include <utility>

#include "demo.h"
#include "dialog_fields.h"
#include "inifile.h"
#include "log.h"
#include "options.h"
#include "output.h"
#include "paths.h"
#include "plugin.h"
#include "qirsim.h"
#include "scratch.h"
#include "serial_ports.h"
#include "services.h"
#include "session.h"
#include "settings_store.h"
#include "signals.h"
#include "simulator.h"
#include "terminal_dialog.h"
#include "x2driver.h"
#ifdef QIRHOST_WITH_QT
#include "qt_dialog.h"
#endif

using namespace domehost;
using namespace qirhost;

namespace {

// Where the plug-in keeps its port name.
const char* const kPluginSection = "QIRDome";
const char* const kPortKey = "PortName";

int listPorts(const Config& cfg)
{
    const std::vector<SerialPortEntry> ports = listSerialPorts();
    const std::string fallback = defaultSerialPort();
    if (cfg.json) {
        std::string out = "{\"ports\":[";
        for (size_t i = 0; i < ports.size(); ++i)
            out += std::string(i ? "," : "") + "{\"path\":" + jsonString(ports[i].path) +
                   ",\"device\":" + jsonString(ports[i].device) +
                   ",\"byId\":" + (ports[i].byId ? "true" : "false") + "}";
        out += "],\"default\":" + jsonString(fallback) + "}";
        std::printf("%s\n", out.c_str());
        return kExitOk;
    }
    if (ports.empty())
        std::printf("no serial ports found (none under /dev/serial/by-id, no /dev/ttyUSB*, "
                    "/dev/ttyACM*, /dev/ttyAMA* or /dev/ttyS* with a driver)\n");
    for (const SerialPortEntry& p : ports) {
        if (p.byId)
            std::printf("%s -> %s\n", p.path.c_str(), p.device.c_str());
        else
            std::printf("%s\n", p.path.c_str());
    }
    if (!fallback.empty())
        std::printf("default when none is stored: %s\n", fallback.c_str());
    std::printf("ask one port for the controller: domehost ports --probe PORT\n");
    return kExitOk;
}

int probePort(const Config& cfg, const IniFile& ini)
{
    const ProbeResult r = probeSerialPort(cfg.plugin, ini, cfg.probe);
    if (r.answers) {
        std::printf("%s\n", r.text.c_str());
        return kExitOk;
    }
    say("%s", r.text.c_str());
    return kExitLinkFailed;
}

}  // namespace

int main(int argc, char** argv)
{
    Config cfg;
    const int parsed = parseCommandLine(argc, argv, cfg);
    if (parsed >= 0)
        return parsed;
    if (cfg.help) {
        std::fputs(usageText().c_str(), stdout);
        return kExitOk;
    }
    if (cfg.version) {
        std::printf("%s\n", versionLine("domehost").c_str());
        return kExitOk;
    }
    installSignals();
    // domehost's own messages report each command; the host log (--log)
    // tells the same story as the servers' logs, the trace comes on its own.
    LogSink sink = stderrSink("domehost");
    if (!cfg.log)
        sink = [sink](LogLevel level, const std::string& text) {
            if (level == LogLevel::Debug)
                sink(level, text);
        };
    setLogSink(std::move(sink));
    if (cfg.traceSerial)
        setSerialTrace(true);

    if (cfg.command == "simulate")
        return serveSimulator(cfg);

    const bool demo = cfg.command == "demo";
    ScratchFolder scratch;
    IniFile ini;
    std::string error;
    if (demo && !cfg.settingsGiven) {
        if (!scratch.make()) {
            say("cannot make a scratch folder for the demo's settings: %s", std::strerror(errno));
            return kExitOperationFailed;
        }
        cfg.settings = scratch.path() + "/QIRDome.ini";
        if (!ini.load(cfg.settings, error)) {
            say("%s", error.c_str());
            return kExitBadInput;
        }
    } else {
        // The one store of every host here (settings_store.h); this
        // program's own file of earlier versions is taken over once.
        const SettingsChoice choice = chooseSettings(cfg.settingsGiven ? cfg.settings : "");
        cfg.settings = choice.path;
        std::vector<std::string> warnings;
        if (!openSettings(ini, choice, defaultSettingsFile("domehost"), error, &warnings)) {
            say("%s", error.c_str());
            return kExitBadInput;
        }
        if (!cfg.log)
            for (const std::string& w : warnings)
                say("%s", w.c_str());
    }
    if (demo && !cfg.settingsGiven) {
        // The demo dome has a dropout, and the plug-in handles it.
        if (ini.set(kPluginSection, "Dropout", "0") != 0) {
            say("cannot write the demo's settings file %s", cfg.settings.c_str());
            return kExitOperationFailed;
        }
    }

    if (cfg.plugin.empty())
        cfg.plugin = defaultPluginPath(argc > 0 ? argv[0] : nullptr);

    if (cfg.command == "ports")
        return cfg.probeGiven ? probePort(cfg, ini) : listPorts(cfg);

    DialogSession dialog;
    dialog.folder = folderOf(cfg.plugin);
    if (cfg.command == "settings" && !cfg.assignments.empty()) {
        // Refuse bad names and values before anything reaches the controller.
        if (!checkAssignments(cfg.assignments, error))
            return badInput(error);
    }

#ifdef QIRHOST_WITH_QT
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
    if (!plugin.status) {
        say("the plug-in %s offers no controller status", cfg.plugin.c_str());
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

    // The simulator's port holds for this run only: no other host sharing
    // the store may link to it meanwhile.
    if (sim)
        ini.keepInMemory(kPluginSection, kPortKey);
    if (sim) {
        cfg.port = sim->devicePath();
        cfg.portGiven = true;
    }
    // None given nor stored: the default port (serial_ports.h). A port
    // named here is stored only once the link on it is made.
    std::string stored;
    if (!cfg.portGiven && !ini.get(kPluginSection, kPortKey, stored)) {
        cfg.port = defaultSerialPort();
        cfg.portGiven = !cfg.port.empty();
    }
    const bool holdPort = cfg.portGiven && !sim;
    if (holdPort)
        ini.keepInMemory(kPluginSection, kPortKey);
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
        const bool linked = session.link();
        if (holdPort)
            ini.releaseFromMemory(kPluginSection, kPortKey, linked);
        if (!linked) {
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
                rc = session.runOperation("home", qirhost::DomeOp::Home);
            else if (c == "park")
                rc = session.runOperation("park", qirhost::DomeOp::Park);
            else if (c == "unpark")
                rc = session.runOperation("unpark", qirhost::DomeOp::Unpark);
            else if (c == "open")
                rc = session.runOperation("open", qirhost::DomeOp::Open);
            else if (c == "close")
                rc = session.runOperation("close", qirhost::DomeOp::Close);
            else if (c == "abort")
                rc = session.abort();
            else if (c == "calibrate")
                rc = session.calibrate();
            else if (c == "settings")
                rc = session.settings();
            else if (c == "watch")
                rc = session.watch();
            session.unlink();
        }
    }
    plugin.dome->terminateLink();
    std::fflush(stdout);
    return rc;
}

