/*
 * Runs the simulated controller on a pseudo-terminal: starts the server, announces its device
 * path, then idles until the interrupt flag is set and stops it.
 */
#include "simulator.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "output.h"
#include "signals.h"

namespace domehost {

qirsim::Options simulatorOptions(double timeScale)
{
    qirsim::Options o;
    o.timeScale = timeScale > 0 ? timeScale : 1.0;
    // A long-running simulator keeps a bounded command log.
    o.commandLogLimit = 1000;
    return o;
}

int serveSimulator(const Config& cfg)
{
    qirsim::PtyServer server(simulatorOptions(cfg.simTimeScale));
    std::string error;
    if (!server.start(error)) {
        say("cannot start the simulator: %s", error.c_str());
        return kExitOperationFailed;
    }
    // Only the path goes to stdout, flushed at once so that a script reading a pipe gets it while
    // the server still runs.
    std::printf("%s\n", server.devicePath().c_str());
    std::fflush(stdout);
    std::fprintf(stderr, "domehost: simulator serving on %s; stop it with Ctrl-C\n",
                 server.devicePath().c_str());
    while (!g_interrupted)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    server.stop();
    return kExitOk;
}

}  // namespace domehost
