// What domehost tells its user: messages on stderr, result codes in words,
// JSON strings, and the exit status of every command.
#pragma once

#include <chrono>
#include <string>

#include "services.h"

namespace domehost {

enum ExitCode {
    kExitOk = 0,
    kExitBadInput = 1,
    kExitLinkFailed = 2,
    kExitOperationFailed = 3,
    kExitTimedOut = 4,
    kExitInterrupted = 130,
};

// "domehost: <message>" on stderr. Whatever progress is pending on stdout
// goes out first, so the two streams keep their order on a shared terminal.
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Reports bad input and a hint; returns kExitBadInput.
int badInput(const std::string& message);


std::string jsonString(const std::string& s);

// Result codes in words come from the runtime.
using qirhost::describeResult;

double secondsSince(std::chrono::steady_clock::time_point start);

}  // namespace domehost
