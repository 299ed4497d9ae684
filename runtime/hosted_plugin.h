// The plug-in as a host with a loop of its own keeps it: the settings file,
// the dialog session, the loaded library with its driver object, and the flag
// that cancels a calibration from another thread. Every member but that flag
// belongs to the worker thread that owns the plug-in, and so does every call
// below. The INDI driver and the Alpaca server each hold one; what the jobs
// learn goes back to their loops as the plain results declared here.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "controller_status.h"
#include "inifile.h"
#include "plugin.h"
#include "terminal_dialog.h"

namespace qirhost {

using FieldValues = std::vector<std::pair<std::string, std::string>>;

// What a link learnt.
struct LinkRun {
    int rc = 0;               // establishLink's result
    std::string port;         // the port the plug-in opened (or tried)
    std::string firmware;     // when linked, as the rest below
    FieldValues values;       // the settings dialog's fields
    int azRc = 0;             // the controller's status as the link left it
    double az = 0, el = 0;
    ControllerStatus status;
    bool anyByteCame = false; // whether the controller's line gave anything back
    // Why it failed, in words with the port (serial_ports.h).
    std::string failureText() const;
};

// What applying NAME=VALUE settings through the dialog came to.
struct SettingsRun {
    int rc = 0;
    std::string error;        // the assignments were refused; nothing was sent
    FieldValues values;       // the fields as applied
    // "" when the settings were applied, else why not.
    std::string problem() const;
};

// How a calibration from the dialog ended.
struct CalibrationRun {
    enum Result { Complete, Cancelled, Failed };
    int rc = 0;               // the dialog's own result
    DialogSession outcome;
    FieldValues values;       // the fields afterwards, when it completed
    Result result() const;
    // Complete: the new count ("5012 encoder counts per turn", or "" when the
    // fields could not be read back). Failed: why ("it did not start", "it
    // did not complete in time; the dome was told to stop", the plug-in's
    // own message). Cancelled: "".
    std::string detail() const;
};

// The link every host makes, on a driver object: establishLink on port
// ("" keeps the stored one), then the firmware, the dialog's fields and the
// controller's status from what the link itself read (no second "HELP"). A link after which
// the controller gives no status is ended again and fails with that code
// (the plug-in answers a second link's firmware from its cache, so its
// establishLink alone does not prove the controller answers). dialogValues reads
// the fields through the dialog when the link holds none (false: none).
// A controller option the link changed from the settings store (its path:
// store) is logged at warning with both values (link_options.h).
LinkRun linkDriver(DomeDriverInterface& dome, SerialPortParams2Interface& serial,
                   ControllerStatusInterface& status, const std::string& port,
                   const std::function<bool(FieldValues&)>& dialogValues,
                   const std::string& store = std::string());

struct HostedPlugIn {
    IniFile ini;
    DialogSession dialog;
    std::unique_ptr<PlugIn> plugin;
    std::string pluginPath;
    std::atomic<bool> cancelCalibration{false};

    // Loads the library at path and creates its driver object on the
    // settings already loaded (kept while path stays the same). "" or why not.
    std::string load(const std::string& path);
    // A fresh dialog session for mode, reading the same description file.
    void resetDialog(DialogSession::Mode mode);
    int runDialog(DialogSession::Mode mode, const FieldValues& assignments = FieldValues());

    // Reads the settings file again (what another host stored meanwhile is
    // what this link sends), then links on port ("" keeps the stored one;
    // with none stored, the default port of serial_ports.h, stored only once
    // it linked)
    // and, when linked, takes the
    // firmware, the dialog's fields and the controller's status from what
    // the link itself read (a status query only when that holds none).
    LinkRun link(const std::string& port);
    SettingsRun applySettings(const FieldValues& assignments);
    // Presses the dialog's calibrate button and runs its timer until the
    // calibration ends, times out or cancelCalibration is set; onTick runs
    // on this thread at every tick with the seconds so far.
    CalibrationRun calibrate(std::function<void(double)> onTick);
};

}  // namespace qirhost
