// qirsim's run-time control: one line of words ("rain on", "paddle cw 30",
// "unplug", ...) applied to a served controller, answered "ok" or with an
// error. Strict: a line that is not exactly one of the words does nothing.
#include "qirsim.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace qirsim {

namespace {

// Splits at spaces and tabs. Runs of them give no empty words, so "  rain   on " becomes {"rain",
// "on"} and a blank line an empty list.
std::vector<std::string> words(const std::string& line)
{
    std::vector<std::string> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '\t')
            ++j;
        if (j > i)
            out.push_back(line.substr(i, j - i));
        i = j;
    }
    return out;
}

// "on" or "off"; anything else is refused.
bool onOff(const std::string& word, bool& on)
{
    if (word == "on" || word == "off") {
        on = word == "on";
        return true;
    }
    return false;
}

// A plain decimal number of degrees, 0 < d <= 3600.
bool degrees(const std::string& text, double& value)
{
    // The character test keeps out what strtod would accept by itself: signs, exponents, hex,
    // "inf" and leading blanks. "1.2.3" and "." pass it and fail the end test below.
    if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos)
        return false;
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    if (*end != '\0' || errno == ERANGE || !std::isfinite(v) || !(v > 0 && v <= 3600))
        return false;
    value = v;
    return true;
}

// Uses the sign convention of handPaddle: positive is clockwise, negative counter-clockwise, 0 no
// paddle turn.
const char* paddleWord(int direction)
{
    return direction > 0 ? "cw" : direction < 0 ? "ccw" : "off";
}

}  // namespace

// The first word picks the branch, and each branch checks its word count and arguments before it
// touches the controller or the server, so a refused line leaves both as they were.
std::string control(PtyServer& server, const std::string& text)
{
    std::string line = text;
    // One trailing CR is the rest of a CRLF line end and is dropped; a CR or LF still left means
    // that several lines came at once.
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    if (line.find_first_of("\r\n") != std::string::npos)
        return "error: one command a line";
    const std::vector<std::string> w = words(line);
    if (w.empty())
        return "error: empty line";
    Controller& c = server.controller();
    const std::string& verb = w[0];
    bool on = false;

    if (verb == "rain") {
        if (w.size() != 2 || !onOff(w[1], on))
            return "error: rain on|off";
        c.setRain(on);
        return "ok";
    }
    if (verb == "paddle") {
        const bool cw = w.size() >= 2 && w[1] == "cw", ccw = w.size() >= 2 && w[1] == "ccw";
        if (w.size() == 2 && w[1] == "off") {
            c.handPaddle(0);
            return "ok";
        }
        if (w.size() == 2 && (cw || ccw)) {
            c.handPaddle(cw ? +1 : -1);
            return "ok";
        }
        // "paddle cw 30" ends up as handPaddleTurn(+1, 30). degrees() enforces the same bounds as
        // that call, so its result needs no test here.
        double d = 0;
        if (w.size() == 3 && (cw || ccw)) {
            if (!degrees(w[2], d))
                return "error: degrees must be a number above 0 and at most 3600";
            c.handPaddleTurn(cw ? +1 : -1, d);
            return "ok";
        }
        return "error: paddle cw|ccw|off, or paddle cw|ccw DEGREES";
    }
    if (verb == "close") {
        if (w.size() != 1)
            return "error: close takes nothing more";
        c.closeLocally();
        return "ok";
    }
    // Each fault is a separate switch, so several can be on together. A new entry here needs a
    // matching case in Controller::setFault.
    static const struct {
        const char* word;
        Controller::Fault fault;
    } kFaults[] = {{"silent", Controller::Fault::Silent},
                   {"garbage", Controller::Fault::Garbage},
                   {"no-prompt", Controller::Fault::NoPrompt},
                   {"truncate", Controller::Fault::Truncate}};
    for (const auto& f : kFaults) {
        if (verb == f.word) {
            if (w.size() != 2 || !onOff(w[1], on))
                return "error: " + verb + " on|off";
            c.setFault(f.fault, on);
            return "ok";
        }
    }
    if (verb == "unplug") {
        if (w.size() != 1)
            return "error: unplug takes nothing more";
        return server.unplug() ? "ok" : "error: the line is not plugged in";
    }
    if (verb == "replug") {
        if (w.size() != 1)
            return "error: replug takes nothing more";
        std::string error;
        if (!server.replug(error))
            return "error: " + error;
        return "ok " + server.devicePath();
    }
    if (verb == "status") {
        if (w.size() != 1)
            return "error: status takes nothing more";
        // A copy taken under the controller's lock. The other getters lock and advance the model
        // one by one, so on a moving dome the fields may lie moments apart.
        const Options o = c.options();
        char az[32];
        std::snprintf(az, sizeof az, "%.2f", c.azimuth());
        return std::string("ok az=") + az + " rotating=" + (c.rotating() ? "1" : "0") +
               " paddle=" + paddleWord(c.paddleTurn()) + " main=" + c.mainPanel() +
               " dropout=" + c.dropoutPanel() + " rain=" + (o.rain ? "on" : "off") +
               " plugged=" + (server.plugged() ? "yes" : "no") + " device=" +
               server.devicePath();
    }
    return "error: unknown command";
}

}  // namespace qirsim
