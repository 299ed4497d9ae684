// A small stateful QIR Mirovanth controller for tests.
//
// DomeModel answers the three queries from its current state and changes
// that state on the commands it receives. Time only passes on a short status
// query ("?"): each one first advances every motion by one step and then
// reports, so a panel with panelSteps = 3 shows its new position on the
// third query after its command. That makes the driver's start-then-poll
// loop, not the model, decide when an operation finishes.
//
// DomeRig and ControllerRig wire the model into a driver object or a bare
// controller object with the recording fakes.
#pragma once

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fakes.h"
#include "qirdome.h"
#include "wired_controller.h"
#include "x2dome.h"

class DomeModel {
public:
    struct Panel {
        std::string shown = "SHUT";  // what the status line shows
        std::string target = "SHUT";
        int stepsLeft = 0;
    };

    // Rotation.
    double az = 180.0;
    double homeAz = 180.0;
    bool atHome = true;         // the status holds a "Home" line
    bool homeSensor = true;     // a dome that stops on home shows the "Home" line
    double homeSensorWidth = 0.5;  // degrees either side of home the sensor sees
    int slewSteps = 2;          // status queries a move or a homing takes
    int calibrationSteps = 3;   // status queries a calibration turn takes
    // Where each rotation (move or homing) lands, relative to where it was
    // sent, one entry per rotation in order; no entry means on the spot.
    std::deque<double> landingOffsets;

    // Extended status values.
    int coast = 2;
    int ticks = 5000;
    int calibratedTicks = 5200;  // what a finished calibration measured
    int watchdog = 60;
    int rainSnow = 1;
    int rainSensors = 1;

    std::string revision = "Revision 3.1 (QIR Mirovanth)";

    // Shutter.
    Panel main;
    Panel dropout;
    int panelSteps = 3;
    bool raining = false;

    // Short status answered verbatim instead of the state (still advances).
    std::string statusOverride;
    bool silent = false;

    int statusQueries = 0;

    bool rotating() const { return m_rotStepsLeft > 0; }

    std::function<std::string(const std::string&)> responder()
    {
        return [this](const std::string& cmd) { return respond(cmd); };
    }

    std::string respond(const std::string& wire)
    {
        if (silent)
            return "";
        std::string cmd = wire;
        while (!cmd.empty() && (cmd.back() == '\n' || cmd.back() == '\r'))
            cmd.pop_back();

        if (cmd == "?") {
            step();
            return statusOverride.empty() ? shortStatus() : statusOverride;
        }
        if (cmd == "+")
            return extendedStatus();
        if (cmd == "HELP")
            return "QIR Mirovanth dome controller\n" + revision +
                   "\n? + HELP MV HM LR ST OP CL UP DN RE\n>\r";

        std::string mnemonic = cmd;
        double value = 0.0;
        const size_t space = cmd.rfind(' ');
        if (space != std::string::npos) {
            mnemonic = cmd.substr(space + 1);
            value = std::strtod(cmd.c_str(), nullptr);
        }
        const bool finite = std::isfinite(value);

        if (mnemonic == "OP")
            start(main, "OPEN", "OPENING");
        else if (mnemonic == "CL")
            start(main, "SHUT", "CLOSING");
        else if (mnemonic == "DN")
            start(dropout, "OPEN", "OPENING");
        else if (mnemonic == "UP")
            start(dropout, "SHUT", "CLOSING");
        else if (mnemonic == "MV" && finite)
            rotate(value);
        else if (mnemonic == "HM")
            rotate(homeAz);
        else if (mnemonic == "LR") {
            atHome = false;
            m_calibration = true;
            m_landing = az;
            m_rotStepsLeft = calibrationSteps;
            if (m_rotStepsLeft <= 0)
                land();
        } else if (mnemonic == "ST")
            stop();
        else if (mnemonic == "RE" && finite)
            az = value;
        else if (mnemonic == "CS")
            coast = static_cast<int>(value);
        else if (mnemonic == "HZ")
            homeAz = value;
        else if (mnemonic == "LM")
            ticks = static_cast<int>(value);
        else if (mnemonic == "WT")
            watchdog = static_cast<int>(value);
        else if (mnemonic == "RS")
            rainSensors = static_cast<int>(value);
        else if (mnemonic == "ON" || mnemonic == "RN")
            rainSnow = 1;
        else if (mnemonic == "OF" || mnemonic == "RF")
            rainSnow = 0;
        // Every other command ("DP", a move to nowhere) is taken and ignored.
        // The controller acknowledges with a prompt, which the driver collects
        // and drops before its next exchange.
        return ">\r";
    }

    std::string shortStatus() const
    {
        char line[512];
        std::string s;
        std::snprintf(line, sizeof line, "Posn %.2f\r", az);
        s += line;
        if (atHome) {
            std::snprintf(line, sizeof line, "Home %.2f\r", az);
            s += line;
        }
        s += rotating() ? "RL 01\r" : "RL 00\r";
        s += "D1 " + main.shown + "\r";
        s += "D2 " + dropout.shown + "\r";
        s += raining ? "RAIN ON\r" : "RAIN OFF\r";
        s += ">\r";
        return s;
    }

    std::string extendedStatus() const
    {
        char text[512];
        std::snprintf(text, sizeof text,
                      "Coast: %d\rHome Azimuth: %.2f\rEncoder Counts per 360: %d\r"
                      "Watchdog Reset Time: %d\rRain-Snow enabled: %d\rRain sensors: %d\r>\r",
                      coast, homeAz, ticks, watchdog, rainSnow, rainSensors);
        return text;
    }

private:
    void start(Panel& p, const char* target, const char* moving)
    {
        if (p.shown == target && p.stepsLeft == 0)
            return;
        p.target = target;
        p.shown = moving;
        p.stepsLeft = panelSteps;
        if (p.stepsLeft <= 0)
            p.shown = p.target;
    }

    void rotate(double target)
    {
        double offset = 0.0;
        if (!landingOffsets.empty()) {
            offset = landingOffsets.front();
            landingOffsets.pop_front();
        }
        atHome = false;
        m_calibration = false;
        m_landing = target + offset;
        m_rotStepsLeft = slewSteps;
        if (m_rotStepsLeft <= 0)
            land();
    }

    void land()
    {
        m_rotStepsLeft = 0;
        az = m_landing;
        atHome = homeSensor && std::fabs(az - homeAz) <= homeSensorWidth;
        if (m_calibration)
            ticks = calibratedTicks;
        m_calibration = false;
    }

    void stop()
    {
        m_rotStepsLeft = 0;
        m_calibration = false;
        for (Panel* p : {&main, &dropout}) {
            if (p->stepsLeft > 0) {
                p->stepsLeft = 0;
                p->shown = "AJAR";
            }
        }
    }

    void step()
    {
        ++statusQueries;
        for (Panel* p : {&main, &dropout}) {
            if (p->stepsLeft > 0 && --p->stepsLeft == 0)
                p->shown = p->target;
        }
        if (m_rotStepsLeft > 0 && --m_rotStepsLeft == 0)
            land();
    }

    int m_rotStepsLeft = 0;
    double m_landing = 0.0;
    bool m_calibration = false;
};

// Commands other than the status queries, in order.
inline std::vector<std::string> actionsOf(const std::vector<std::string>& writes)
{
    std::vector<std::string> out;
    for (const std::string& w : writes) {
        if (w != "?\r\n" && w != "+\r\n")
            out.push_back(w);
    }
    return out;
}

// One completion poll as seen on the wire.
struct PollRecord {
    int rc = 0;
    bool complete = false;
    int statusQueries = 0;
    std::vector<std::string> actions;
};

// Calls poll until it reports complete, fails, or maxPolls is reached.
// The trace has one entry per poll: the commands it sent (exact bytes),
// then "done" or "rc=<code>"; a poll that sent nothing and is still pending
// reads "-", and a run of those is kept as one "-".
struct PollRun {
    std::vector<PollRecord> polls;
    std::vector<std::string> trace;
};

inline PollRun runPolls(FakeSerial& serial, const std::function<int(bool&)>& poll,
                        int maxPolls = 60)
{
    PollRun run;
    for (int i = 0; i < maxPolls; ++i) {
        const size_t before = serial.writes.size();
        PollRecord rec;
        rec.rc = poll(rec.complete);
        std::vector<std::string> these(serial.writes.begin() + static_cast<long>(before),
                                       serial.writes.end());
        for (const std::string& w : these)
            rec.statusQueries += w == "?\r\n";
        rec.actions = actionsOf(these);
        run.polls.push_back(rec);

        std::string token;
        for (const std::string& a : rec.actions)
            token += a;
        if (rec.rc)
            token += (token.empty() ? "" : " ") + std::string("rc=") + std::to_string(rec.rc);
        else if (rec.complete)
            token += (token.empty() ? "" : " ") + std::string("done");
        if (token.empty())
            token = "-";
        if (!(token == "-" && !run.trace.empty() && run.trace.back() == "-"))
            run.trace.push_back(token);
        if (rec.rc || rec.complete)
            return run;
    }
    run.trace.push_back("timeout");
    return run;
}

// A driver object with recording services, its serial port answered by a
// DomeModel. The services share one event log.
struct DomeRig {
    EventLog log;
    DomeModel model;
    FakeSerial* serial;
    FakeSleeper* sleeper;
    FakeIni* ini;
    FakeMutex* mutex;
    std::unique_ptr<X2Dome> driver;

    DomeRig()
        : serial(new FakeSerial(&log)),
          sleeper(new FakeSleeper(&log)),
          ini(new FakeIni),
          mutex(new FakeMutex(&log))
    {
        serial->responder = model.responder();
        driver.reset(new X2Dome("", 0, serial, nullptr, sleeper, ini, nullptr, mutex, nullptr));
    }

    X2Dome& dome() { return *driver; }

    void setOption(const char* key, int value) { ini->ints[FakeIni::k("QIRDome", key)] = value; }

    // Links and forgets the traffic of the link itself.
    int link()
    {
        const int rc = driver->establishLink();
        forget();
        return rc;
    }

    void forget()
    {
        serial->writes.clear();
        sleeper->pauses.clear();
        log.clear();
    }

    PollRun poll(int (X2Dome::*query)(bool*), int maxPolls = 60)
    {
        return runPolls(*serial, [this, query](bool& complete) {
            return ((*driver).*query)(&complete);
        }, maxPolls);
    }
};

// A bare controller object with recording services and a DomeModel.
struct ControllerRig : WiredController {
    DomeModel model;

    ControllerRig() { serial.responder = model.responder(); }

    int connect()
    {
        const int rc = dome.Connect("/dev/cu.test");
        forget();
        return rc;
    }

    void forget()
    {
        serial.writes.clear();
        sleeper.pauses.clear();
        log.clear();
    }

    PollRun poll(int (CQIRDome::*query)(bool&), int maxPolls = 60)
    {
        return runPolls(serial, [this, query](bool& complete) { return (dome.*query)(complete); },
                        maxPolls);
    }
};
