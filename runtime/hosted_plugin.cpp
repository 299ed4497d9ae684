/*
 * Loads a dome plug-in, links it to the controller and drives its settings dialog without a
 * window. Settings and calibration both go through one DialogSession: it is reset and filled in,
 * the plug-in's modal dialog runs, and the results are read back from it. The next run wipes them,
 * so whatever must last is copied out first. load must have succeeded before link, applySettings
 * or calibrate, which use the plug-in without checking for it.
 */
#include "hosted_plugin.h"

#include "dialog_fields.h"
#include "dome_operations.h"
#include "dome_watch.h"
#include "link_options.h"
#include "log.h"
#include "paths.h"
#include "serial_ports.h"
#include "services.h"

namespace qirhost {

// The session's own error goes before the return code, so when both are set the more specific text
// is shown.
std::string SettingsRun::problem() const
{
    if (!error.empty())
        return error + "; nothing was changed";
    if (rc)
        return "the settings dialog failed: " + codeText(rc);
    return std::string();
}

CalibrationRun::Result CalibrationRun::result() const
{
    if (rc || !outcome.calibrationStarted)
        return Failed;
    // Tested before the time-out and the messages, so a cancelled run reads as Cancelled even if
    // the dialog also left a message.
    if (outcome.wasInterrupted)
        return Cancelled;
    if (outcome.timedOut || !outcome.messages.empty())
        return Failed;
    return Complete;
}

// Follows the same order as result(), so the text fits the verdict. Empty for a cancelled run, and
// for a complete one whose values lack ticksPerRev; a value of "8000" gives "8000 encoder counts
// per turn".
std::string CalibrationRun::detail() const
{
    if (rc)
        return "it could not start: " + codeText(rc);
    if (!outcome.calibrationStarted)
        return "it did not start";
    if (outcome.wasInterrupted)
        return std::string();
    if (outcome.timedOut)
        return "it did not complete in time; the dome was told to stop";
    if (!outcome.messages.empty())
        return outcome.messages.front().second;
    for (const auto& v : values)
        if (v.first == "ticksPerRev")
            return v.second + " encoder counts per turn";
    return std::string();
}

std::string HostedPlugIn::load(const std::string& path)
{
    if (plugin && pluginPath == path)
        return std::string();
    // The old plug-in goes before the new one is created. If loading then fails, plugin stays null
    // while pluginPath keeps its old value, which is why the early return above tests both.
    plugin.reset();
    std::string error;
    std::unique_ptr<PlugIn> loaded(new PlugIn);
    dialog.folder = folderOf(path);
    if (!loaded->load(path, error) ||
        !loaded->create(ini, terminalDialogFactory(dialog), error))
        return error;
    // link and the dialog runs dereference these three interfaces unchecked, so a plug-in lacking
    // one is turned away here.
    if (!loaded->serialParams || !loaded->settingsDialog || !loaded->status)
        return "the plug-in " + path +
               " offers no serial port settings, no settings dialog or no controller status";
    plugin = std::move(loaded);
    pluginPath = path;
    return std::string();
}

// Starts a fresh session so that no values, error or cancel pointer leak from the run before. Only
// the folder is carried over, because load alone sets it.
void HostedPlugIn::resetDialog(DialogSession::Mode mode)
{
    const std::string folder = dialog.folder;
    dialog = DialogSession();
    dialog.folder = folder;
    dialog.mode = mode;
}

int HostedPlugIn::runDialog(DialogSession::Mode mode, const FieldValues& assignments)
{
    resetDialog(mode);
    dialog.assignments = assignments;
    return plugin->settingsDialog->execModalSettingsDialog();
}

LinkRun linkDriver(DomeDriverInterface& dome, SerialPortParams2Interface& serial,
                   ControllerStatusInterface& status, const std::string& port,
                   const std::function<bool(FieldValues&)>& dialogValues,
                   const std::string& store)
{
    LinkRun r;
    // An empty port leaves the driver's own setting in place; the name is read back after the
    // attempt, so r.port tells which port was used even when linking failed.
    if (!port.empty())
        serial.setPortName(port.c_str());
    r.rc = dome.establishLink();
    StdString name;
    serial.portName(name);
    r.port = name.str();
    if (r.rc)
        return r;
    StdString firmware;
    status.linkFirmware(&firmware);
    r.firmware = firmware.str();
    ControllerValues values;
    // The driver's last known values are preferred; the settings dialog is run only when there are
    // none. The options actually sent are then laid over either source.
    if (status.lastControllerValues(&values) == 0)
        r.values = fieldValuesOf(values);
    else if (dialogValues)
        dialogValues(r.values);
    LinkOptions sent;
    if (status.lastLinkOptions(&sent) == 0)
        showSentOptions(r.values, sent);
    // The status the driver already holds is enough; the controller is asked only when there is
    // none.
    r.azRc = status.lastControllerStatus(&r.status);
    if (r.azRc)
        r.azRc = status.readControllerStatus(&r.status);
    if (r.azRc) {
        // The firmware may come from an earlier link's cache: a controller
        // that gives no status now is not linked.
        dome.terminateLink();
        // The status error becomes the link's result, so a caller that tests only rc sees a failed
        // link.
        r.rc = r.azRc;
        return r;
    }
    reportLinkChanges(status, store);
    const DomeView view = viewOf(r.status);
    r.az = view.azimuth;
    r.el = view.elevation;
    return r;
}

std::string LinkRun::failureText() const
{
    return linkFailureText(rc, port, anyByteCame);
}

LinkRun HostedPlugIn::link(const std::string& port)
{
    std::string error;
    // A failed reload does not stop the link: it is logged, and the values already in memory are
    // used.
    if (!ini.path().empty() && !ini.reload(error))
        logWarning(error + "; this link sends the values read before");
    std::string chosen = port;
    std::string stored;
    // The default port is looked up, and put in chosen, only when the caller gave none and the
    // settings hold none. guessed is true only if that lookup found one.
    const bool guessed = chosen.empty() && !ini.get("QIRDome", "PortName", stored) &&
                         !(chosen = defaultSerialPort()).empty();
    if (guessed)
        ini.keepInMemory("QIRDome", "PortName");
    LinkRun r = linkDriver(*plugin->dome, *plugin->serialParams, *plugin->status, chosen,
                      [this](FieldValues& values) {
                          if (runDialog(DialogSession::Show) != 0)
                              return false;
                          values = dialog.values;
                          return true;
                      },
                      ini.path());
    r.anyByteCame = plugin->anyByteCame();
    // The key is released on success and failure alike, with the last argument telling whether the
    // guessed port linked.
    if (guessed)
        ini.releaseFromMemory("QIRDome", "PortName", r.rc == 0);
    return r;
}

SettingsRun HostedPlugIn::applySettings(const FieldValues& assignments)
{
    SettingsRun r;
    r.rc = runDialog(DialogSession::Apply, assignments);
    r.error = dialog.error;
    r.values = dialog.values;
    return r;
}

CalibrationRun HostedPlugIn::calibrate(std::function<void(double)> onTick)
{
    resetDialog(DialogSession::Calibrate);
    dialog.timerMs = kDialogTimerMs;
    dialog.timeoutSeconds = kCalibrationTimeoutS;
    dialog.cancelled = &cancelCalibration;
    dialog.onTick = std::move(onTick);
    CalibrationRun r;
    r.rc = plugin->settingsDialog->execModalSettingsDialog();
    // Copied before the Show run below, which resets dialog and would lose how the calibration
    // ended.
    r.outcome = dialog;
    // Values are read back only after a run that ended without messages; otherwise r.values stays
    // empty.
    if (r.rc == 0 && r.outcome.calibrationEnded && r.outcome.messages.empty() &&
        runDialog(DialogSession::Show) == 0)
        r.values = dialog.values;
    return r;
}

}  // namespace qirhost
