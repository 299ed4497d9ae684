// Where a host program finds the plug-in library and its settings file.
#pragma once

#include <string>

namespace qirhost {

// The folder of path ("." for a bare name).
std::string folderOf(const std::string& path);

bool fileExists(const std::string& path);

// The folder of the running program, or "" when it cannot be told.
std::string executableFolder(const char* argv0);

// The plug-in library to load when none is named: one beside the program,
// else the installed one relative to the program's folder, else the one
// this tree built (while it exists); else the build's path or the bare file
// name, which then fails to load with a clear message.
std::string defaultPluginPath(const char* argv0);

// The settings file of a host program: $XDG_CONFIG_HOME/<program>/QIRDome.ini,
// else ~/.config/<program>/QIRDome.ini.
std::string defaultSettingsFile(const std::string& program);

// The value of the environment variable name, or fallback when it is unset
// or empty.
std::string envOr(const char* name, const std::string& fallback);

}  // namespace qirhost
