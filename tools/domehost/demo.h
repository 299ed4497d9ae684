// The demo: a whole night against the built-in simulator, step by step,
// with the options the settings file holds.
#pragma once

#include "options.h"
#include "plugin.h"
#include "qirsim.h"
#include "session.h"
#include "terminal_dialog.h"

namespace domehost {

class Demo {
public:
    Demo(const Config& cfg, PlugIn& plugin, DialogSession& dialog, qirsim::PtyServer& sim)
        : m_cfg(cfg), m_session(cfg, plugin, dialog), m_dome(*plugin.dome), m_sim(sim)
    {
    }

    int run();

private:
    // Prints the next step's heading; false once interrupted.
    bool step(const char* text);
    // kExitOk, else reports what went wrong and returns kExitOperationFailed.
    int check(bool ok, const char* what);
    // What the stored options mean for the night; false when the dialog
    // could not be read.
    bool readOptions();
    bool awaitSafety(bool safe);

    const Config& m_cfg;
    Session m_session;
    DomeDriverInterface& m_dome;
    qirsim::PtyServer& m_sim;
    int m_step = 0;
    bool m_dropout = true;       // the plug-in drives the dropout
    bool m_closeOnPark = false;
    bool m_openOnUnpark = false;
};

}  // namespace domehost
