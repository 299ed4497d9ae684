// The one settings store of a computer: every host on it (domehost, the
// INDI driver, the Alpaca server, also as the system service) reads and
// writes the same file, so that an option changed in one is the option
// every later link of any host sends to the controller.
//
// Which file: --settings FILE (a host's own option), else $QIRDOME_SETTINGS,
// else the system-wide store <system folder>/QIRDome.ini while the system
// folder exists (/var/lib/qirdome, made by the packages: root:dialout, mode
// 2775, so that whoever may open the serial port may write it), else one
// per-user file shared by the hosts: $XDG_CONFIG_HOME/qirdome/QIRDome.ini,
// else ~/.config/qirdome/QIRDome.ini. $QIRDOME_SYSTEM_DIR names another
// system folder (tests point it into their scratch folder).
#pragma once

#include <string>
#include <vector>

#include "inifile.h"

namespace qirhost {

// The system folder the packages make.
constexpr const char* kSystemSettingsFolder = "/var/lib/qirdome";

// $QIRDOME_SYSTEM_DIR, else /var/lib/qirdome.
std::string systemSettingsFolder();

struct SettingsChoice {
    std::string path;
    // How it was chosen, for the log: "--settings", "$QIRDOME_SETTINGS",
    // "the system-wide store", "the per-user store".
    std::string origin;
    // One of the two default stores every host shares (a host's earlier
    // per-host file is taken over only into one of these).
    bool shared = false;
};

// given: the host's --settings FILE ("" when none).
SettingsChoice chooseSettings(const std::string& given);

// Why this program may not write path ("" when it may): the file, or the
// folder it is (or would be) in, refuses it, or lies on a read-only system.
std::string whyNotWritable(const std::string& path);

// Loads the store a host chose into ini. When it is a shared store that
// does not exist yet and earlierFile (the host's per-host file of earlier
// versions) does, the store starts with that file's values (all but the
// Alpaca server's identities, section [Alpaca]) and the log says so. A
// store this program may not write is used read-only (IniFile::setReadOnly)
// with a warning that names the file and why. Notes go to the log at info,
// warnings at warning, and the warnings also into *warnings (domehost shows
// them when it keeps no log). False with a message when the file cannot be
// read or is not valid INI.
bool openSettings(IniFile& ini, const SettingsChoice& choice, const std::string& earlierFile,
                  std::string& error, std::vector<std::string>* warnings = nullptr);

}  // namespace qirhost
