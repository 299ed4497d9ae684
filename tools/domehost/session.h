// One command against a linked dome: the queries, the start-then-poll
// operations with their progress lines, and the settings dialog runs.
#pragma once

#include <string>
#include <utility>
#include <vector>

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

    std::string port() const;
    // The dialog's fields as the plug-in fills them, NAME=VALUE; false with
    // the reason reported when the dialog could not be run.
    bool dialogValues(std::vector<std::pair<std::string, std::string>>& values);

private:
    int waitFor(const char* what, int (DomeDriverInterface::*done)(bool*));
    void progress(const char* what, double elapsed, bool final);
    int runDialog();

    const Config& m_cfg;
    qirhost::PlugIn& m_plugin;
    DomeDriverInterface& m_dome;
    qirhost::DialogSession& m_dialog;
    bool m_tty;
    double m_nextPlainLine = 0.0;
};

}  // namespace domehost
