/*
 * Turns SIGINT and SIGTERM into a flag: the handler does nothing but store to a sig_atomic_t,
 * leaving the shutdown to loops that poll it.
 */
#include "signals.h"

#include <signal.h>

#include <cstring>

namespace domehost {

volatile std::sig_atomic_t g_interrupted = 0;

namespace {

void onSignal(int)
{
    g_interrupted = 1;
}

}  // namespace

void installSignals()
{
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace domehost
