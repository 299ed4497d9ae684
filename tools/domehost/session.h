// One command against a linked dome: the queries, the start-then-poll
// operations with their progress lines, and the settings dialog runs.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "dome_operations.h"
#include "dome_watch.h"
#include "options.h"
#include "plugin.h"
#include "terminal_dialog.h"
#include "x2driver.h"

namespace domehost {

using qirhost::DialogSession;
using qirhost::PlugIn;

class Session {
public:
    Session(const Config& cfg, qirhost::PlugIn& plugin, qirhost::DialogSession& dialog);

    // Links to the controller; false with the reason reported.
    bool link();
    void unlink();

    int info();
    int status();
    // Starts op and follows it to its end.
    int runOperation(const char* what, qirhost::DomeOp op);
    int gotoAz(double az);
    int sync(double az);
    int abort();
    int calibrate();
    int settings();
    int settingsWindow();
    // Stays linked and polls until interrupted: prints what the controller
    // reports when it changes and the guards' state, and runs the guards
    // switched on (close the shutter, then park).
    int watch();

    std::string port() const;
    // The firmware the link read, with no traffic ("N/A" while not linked).
    std::string linkFirmware();
    // One read of the controller's short status; false when it failed.
    bool controllerStatus(ControllerStatus& status);
    // The dialog's fields as the plug-in fills them, NAME=VALUE; false with
    // the reason reported when the dialog could not be run.
    bool dialogValues(std::vector<std::pair<std::string, std::string>>& values);

private:
    // Polls op until it completes, fails, times out, the controller falls
    // silent or Ctrl-C; each of those but completion leaves the dome stopped
    // (a close finished).
    int waitFor(const char* what, qirhost::DomeOp op, const std::string& logged);
    // After op was started (rc its start's answer): logs it, and follows it
    // to its end unless it ends at once (op None). logged names it in the
    // log ("goto 120.00").
    int started(const char* what, int rc, const std::string& logged, qirhost::DomeOp op);
    void progress(const char* what, double elapsed, bool final, int rc, double az, double el);
    bool closeOnPark() const;
    std::string letGo(const qirhost::LetGo& needs);
    int runDialog();

    const Config& m_cfg;
    qirhost::PlugIn& m_plugin;
    DomeDriverInterface& m_dome;
    qirhost::DialogSession& m_dialog;
    bool m_tty;
    double m_nextPlainLine = 0.0;
};

}  // namespace domehost
