// What the Alpaca request handler needs of the dome: the state the host last
// published and the operations it can start. The server's DomeHost
// implements it on the plug-in; tests and the fuzz target use a stand-in.
//
// The server has two devices on one controller link: the Dome and a
// SafetyMonitor that reads the controller's rain sensor. Each is connected
// on its own; the link is made when the first of them connects and ended
// only when neither is connected any more.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "guards.h"

namespace qiralpaca {

// Alpaca's error numbers.
enum AlpacaError {
    kOk = 0,
    kNotImplemented = 0x400,
    kInvalidValue = 0x401,
    kValueNotSet = 0x402,
    kNotConnected = 0x407,
    kInvalidWhileParked = 0x408,
    kInvalidOperation = 0x40B,
    kActionNotImplemented = 0x40C,
    kDriverErrorBase = 0x500,
    kDriverErrorLast = 0xFFF,
};

// The driver error number of a plug-in result code: 0x500 + the code while
// that stays in the driver range, else 0x500.
inline int driverError(int resultCode)
{
    const long n = static_cast<long>(kDriverErrorBase) + resultCode;
    return resultCode > 0 && n <= kDriverErrorLast ? static_cast<int>(n) : kDriverErrorBase;
}

struct Status {
    int error = kOk;
    std::string message;
    bool ok() const { return error == kOk; }
};

// IDomeV3's shutter states.
enum ShutterStatus { kShutterOpen = 0, kShutterClosed = 1, kShutterOpening = 2,
                     kShutterClosing = 3, kShutterError = 4 };

using Values = std::vector<std::pair<std::string, std::string>>;

// One of the two slots operations run in (the dome's motion: goto, find
// home, park; the shutter: open, close), as a client follows it: what runs
// and how the last one ended. Each operation a client starts has a number
// (ticket) of its own, counted up across both slots; a continuation after a
// stop (a close or park started again) keeps the number of the one it
// continues.
struct OperationSlot {
    unsigned running = 0;          // the running one's number, 0 when none
    std::string runningWhat;       // "goto 90.00"
    unsigned ended = 0;            // the last ended one's number, 0 when none yet
    std::string endedWhat;         // "goto 90.00", "turn at the controller"
    std::string how;               // "done", "failed", "timed out", "stopped", "ended"
    std::string text;              // the reason or result, "" when none
    long long endedAtMs = 0;       // when it ended (milliseconds since 1970, UTC)
};

// The server's two devices.
enum class Unit { Dome = 0, SafetyMonitor = 1 };

struct DomeState {
    bool connected = false;        // the Dome is connected (and the link up)
    bool linked = false;           // the controller link is up, for either device
    bool connecting = false;
    std::string connectError;      // why the last connect failed, until the next one
    double azimuth = 0.0;
    double altitude = 0.0;         // the shutter's elevation as the plug-in reports it
    int shutter = kShutterClosed;
    bool moving = false;           // goto, find home or park running
    bool shutterMoving = false;    // open or close running
    bool atHome = false;
    bool atPark = false;
    bool raining = false;        // the controller's rain sensor, from its last status
    // The SafetyMonitor: connected (and the link up), and the safety signal
    // at the time of the snapshot: safe only while connected, linked and the
    // last status (at most 5 s old) reports no rain; why it reads so.
    bool safetyConnected = false;
    bool safe = false;
    std::string safetyReason;
    bool calibrating = false;
    OperationSlot motionOps, shutterOps;
    std::string firmware;
    std::string pluginName;
    std::string port;
    // The settings dialog's fields as the plug-in last filled them.
    Values settings;
    // The last settings change from the setup page.
    unsigned applySerial = 0;
    std::string applyState;        // "", "running", "saved", "refused", "failed"
    std::string applyMessage;
    // The calibration from the setup page.
    unsigned calibrationSerial = 0;
    std::string calibrationState;  // "", "running", "complete", "failed", "cancelled"
    std::string calibrationMessage;
    double calibrationSeconds = 0.0;
    // The guards (runtime/guards.h): their settings, what each shows
    // (clients, dawn, power), the action when one acts, and the last change
    // of their settings from the setup page.
    qirhost::GuardConfig guardConfig;
    bool guardPageCounts = false;   // the page's own polling counts as a client
    qirhost::GuardState guards[qirhost::kGuardKinds];
    bool guardActing = false;
    std::string guardReason;        // why the running (or last) action began
    std::string guardOutcome;       // how the last one ended ("" while it runs)
    std::string guardSaveState;     // "", "saved", "refused", "not saved"
    std::string guardSaveMessage;

    bool slewing() const { return moving || shutterMoving || calibrating; }
};

class Device {
public:
    virtual ~Device() = default;

    virtual DomeState snapshot() const = 0;
    // The error of the last failed operation of the parts asked for, once:
    // the read that takes it reports it.
    // kLink: why the Dome's last link failed or ended; kSafetyLink: the same
    // for the SafetyMonitor.
    enum Part { kMotion = 1, kShutter = 2, kLink = 4, kSafetyLink = 8 };
    virtual Status takeError(unsigned parts) = 0;

    // who, in every call below: who asked ("127.0.0.1, ClientID 7,
    // ClientTransactionID 12"), for the log.

    // Connects one device: starts the link when it is not up (with wait,
    // returns when that has ended). Disconnecting one ends the link only
    // when the other is not connected either.
    virtual Status connect(bool wait, Unit unit, const std::string& who) = 0;
    virtual Status disconnect(bool wait, Unit unit, const std::string& who) = 0;

    // Each checks the state, publishes the started operation and queues it
    // for the plug-in; none waits for the line.
    virtual Status slewToAzimuth(double azimuth, const std::string& who) = 0;
    virtual Status syncToAzimuth(double azimuth, const std::string& who) = 0;
    virtual Status abortSlew(const std::string& who) = 0;
    virtual Status openShutter(const std::string& who) = 0;
    virtual Status closeShutter(const std::string& who) = 0;
    virtual Status park(const std::string& who) = 0;
    virtual Status findHome(const std::string& who) = 0;

    // The setup page: NAME=VALUE settings through the plug-in's dialog
    // (already checked against the field table), and the calibration. Each
    // returns at once with the serial number the state then reports on.
    virtual Status applySettings(const Values& assignments, unsigned& serial,
                                 const std::string& who) = 0;
    virtual Status calibrate(unsigned& serial, const std::string& who) = 0;

    // A client's request reached a member (page: it is the setup page's own
    // polling of its state, which counts only when the owner asks for it):
    // the clients guard's timer starts again.
    virtual void clientRequest(bool page) { (void)page; }
    // The setup page's guard settings (already parsed and checked): they
    // apply at once and are saved with the server's other settings.
    virtual Status setGuards(const qirhost::GuardConfig& config, bool pageCounts,
                             const std::string& who)
    {
        (void)config;
        (void)pageCounts;
        (void)who;
        return Status{kNotImplemented, "this dome has no guards"};
    }
    // The setup page's port: the one the next connect links on ("" for the
    // one stored), a new one for it (refused while linked), and a probe of
    // one port the owner typed (answers says whether the controller did,
    // message what came of it). A device without a port of its own has none.
    virtual std::string serialPort() const { return std::string(); }
    virtual Status setSerialPort(const std::string& port, const std::string& who)
    {
        (void)port;
        (void)who;
        return Status{kNotImplemented, "this device has no serial port to choose"};
    }
    virtual Status probeSerialPort(const std::string& port, bool& answers, std::string& message,
                                   const std::string& who)
    {
        (void)port;
        (void)who;
        answers = false;
        message.clear();
        return Status{kNotImplemented, "this device has no serial port to probe"};
    }
};

}  // namespace qiralpaca
