// Ctrl-C and SIGTERM set a flag that the waits check; SIGPIPE is ignored.
#pragma once

#include <csignal>

namespace domehost {

extern volatile std::sig_atomic_t g_interrupted;

void installSignals();

}  // namespace domehost
