// What the Alpaca request handler needs of the dome: the state the host last
// published and the operations it can start. The server's DomeHost
// implements it on the plug-in; tests and the fuzz target use a stand-in.
#pragma once

#include <string>
#include <utility>
#include <vector>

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

struct DomeState {
    bool connected = false;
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
    bool calibrating = false;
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

    bool slewing() const { return moving || shutterMoving || calibrating; }
};

class Device {
public:
    virtual ~Device() = default;

    virtual DomeState snapshot() const = 0;
    // The error of the last failed operation of the parts asked for, once:
    // the read that takes it reports it.
    enum Part { kMotion = 1, kShutter = 2, kLink = 4 };
    virtual Status takeError(unsigned parts) = 0;

    // Starts linking (or unlinking); with wait, returns when that has ended.
    virtual Status connect(bool wait) = 0;
    virtual Status disconnect(bool wait) = 0;

    // Each checks the state, publishes the started operation and queues it
    // for the plug-in; none waits for the line.
    virtual Status slewToAzimuth(double azimuth) = 0;
    virtual Status syncToAzimuth(double azimuth) = 0;
    virtual Status abortSlew() = 0;
    virtual Status openShutter() = 0;
    virtual Status closeShutter() = 0;
    virtual Status park() = 0;
    virtual Status findHome() = 0;

    // The setup page: NAME=VALUE settings through the plug-in's dialog
    // (already checked against the field table), and the calibration. Each
    // returns at once with the serial number the state then reports on.
    virtual Status applySettings(const Values& assignments, unsigned& serial) = 0;
    virtual Status calibrate(unsigned& serial) = 0;
};

}  // namespace qiralpaca
