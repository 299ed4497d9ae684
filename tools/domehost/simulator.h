// The built-in simulator: its options for domehost, and the "simulate"
// command that serves it until interrupted.
#pragma once

#include "options.h"
#include "qirsim.h"

namespace domehost {

qirsim::Options simulatorOptions(double timeScale);

int serveSimulator(const Config& cfg);

}  // namespace domehost
