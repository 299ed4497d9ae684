/*
 * Turns what happens to a host's dome link and operations into one log line per call. Each
 * function builds its sentence from the caller's texts, leaves out a part whose text is empty
 * where it is optional, and picks the level: information for normal progress, warning for stops
 * and refusals, error for failures. Nothing is kept between calls.
 */
#include "host_log.h"

namespace qirhost {

namespace {

// The leading space belongs to the clause, so an empty who leaves no gap: "park started" against
// "park started (asked by X)".
std::string by(const std::string& who)
{
    return who.empty() ? std::string() : " (asked by " + who + ")";
}

}  // namespace

const char* endingWord(Ending ending)
{
    switch (ending) {
    case Ending::Done:
        return "done";
    case Ending::Failed:
        return "failed";
    case Ending::TimedOut:
        return "timed out";
    case Ending::Stopped:
        return "stopped";
    case Ending::LetGo:
        break;
    }
    return "ended";
}

void logLinkMade(const std::string& port, const std::string& firmware)
{
    logInfo("linked to the controller on " + port +
            (firmware.empty() ? std::string() : ", firmware " + firmware));
}

void logLinkFailed(const std::string& port, const std::string& why)
{
    // The port once: why may name it already (serial_ports.h's words).
    static const std::string lead = "cannot link to the controller";
    // Tested first because a why that is already the whole sentence may also contain the port, and
    // the second branch would then put the lead in twice.
    if (why.compare(0, lead.size(), lead) == 0)
        logError(why);
    else if (!port.empty() && why.find(port) != std::string::npos)
        logError(lead + ": " + why);
    else
        logError(lead + " on " + port + ": " + why);
}

void logLinkLost(const std::string& why)
{
    logError("the link is lost: " + why);
}

void logUnlinked(const std::string& done)
{
    logInfo(done.empty() ? std::string("unlinked") : "unlinked; " + done);
}

void logStarted(const std::string& what, const std::string& who)
{
    logInfo(what + " started" + by(who));
}

void logEnded(const std::string& what, Ending ending, const std::string& text)
{
    const std::string detail = text.empty() ? std::string() : ": " + text;
    const std::string line = what + " " + endingWord(ending) + detail;
    switch (ending) {
    case Ending::Done:
        logInfo(line);
        return;
    case Ending::Failed:
    case Ending::TimedOut:
        logError(line);
        return;
    case Ending::Stopped:
        logWarning(line);
        return;
    // The only ending that does not use line, since endingWord's bare "ended" would not say that
    // the operation was left unfinished.
    case Ending::LetGo:
        logWarning(what + " ended unfinished: the host let go of the dome" + detail);
        return;
    }
}

void logRefused(const std::string& what, const std::string& why, const std::string& who)
{
    logWarning(what + " refused" + by(who) + ": " + why);
}

void logSafety(bool safe, const std::string& reason)
{
    logInfo(std::string("safety: ") + (safe ? "safe" : "unsafe") + " (" + reason + ")");
}

}  // namespace qirhost
