// domehost's command line: the options, the command and its arguments,
// checked before anything is loaded or sent.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "guards.h"

namespace domehost {

// The driver reads the port name into 1000 bytes.
constexpr std::size_t kPortNameMax = 999;

struct Config {
    std::string plugin;
    std::string port;
    bool portGiven = false;
    std::string settings;
    bool settingsGiven = false;
    bool simulate = false;
    double simTimeScale = 0.0;   // 0: the command's default
    double timeout = 300.0;
    int pollMs = 500;
    bool json = false;
    bool traceSerial = false;   // the serial trace on stderr
    bool log = false;           // the host's log on stderr
    bool gui = false;
    bool help = false;
    bool version = false;
    std::string probe;          // ports --probe PORT
    bool probeGiven = false;
    std::string command;
    std::vector<std::string> args;
    double azimuth = 0.0;
    std::vector<std::pair<std::string, std::string>> assignments;
    // The guards of `watch` (--guard-dawn, --site, --dawn-altitude,
    // --guard-power, --on-battery).
    qirhost::GuardConfig guards;
};

// Returns -1 when the command line is fine, else the exit code (the reason
// is reported on stderr).
int parseCommandLine(int argc, char** argv, Config& cfg);

// The --help text, its options from the one table of them.
std::string usageText();

}  // namespace domehost
