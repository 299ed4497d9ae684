// The controller's own status, for our hosts.
//
// Not one of the host application's interfaces: our plug-in answers this
// identifier in queryAbstraction besides the four the host knows, so that a
// host of ours (domehost, the INDI driver, the Alpaca server) can read what
// the controller itself reports, each in one exchange, under the same lock
// as the dome operations. The observatory application never asks for it.
//
// The order of the virtual operations is part of the contract between the
// plug-in and its hosts and must not change; new operations go at the end.
#pragma once

#define QIRDOME_ID_CONTROLLER_STATUS "org.qirdome.ControllerStatusInterface/1.0"

class BasicStringInterface;

// A panel as the controller's short status reports it.
enum PanelReading {
    PanelUnknown = 0,   // no such field, or a word the controller does not use
    PanelOpen = 1,
    PanelShut = 2,
    PanelOpening = 3,
    PanelClosing = 4,
    PanelStopped = 5,   // halted midway
};

// One short status, cut into what a host shows.
struct ControllerStatus {
    double azimuth = 0;       // the "Home" field, else "Posn"
    bool atHome = false;      // the "Home" field is present
    bool turning = false;     // the relay field ("RL", else "RR") is not "00"
    PanelReading main = PanelUnknown;      // "D1"
    PanelReading dropout = PanelUnknown;   // "D2"
    bool dropoutHandled = false;   // the plug-in drives the dropout (its option)
    bool raining = false;     // "RAIN" reads "ON"
};

// The controller's values from one extended status, with the plug-in's own
// options, as the settings dialog shows them. A value the status lacks
// keeps the last one known, as the dialog does.
struct ControllerValues {
    double homeAz = 0;
    double azCoast = 0;
    int ticksPerRev = 0;
    int watchdogSeconds = 0;
    int rainSensors = 0;
    bool rainSnowEnabled = false;   // the dialog's "autoShutdown" and "rainShutdown"
    bool dropoutDisabled = true;
    bool closeOnPark = false;
    bool openOnUnpark = false;
};

// What the last link did to the controller's own options: the value it
// read before setting them (from the link's extended status) and the values
// it sent from the plug-in's settings store. The controller keeps one
// rain-snow option: auto shutdown ("ON"/"OF") is sent first, rain shutdown
// ("RN"/"RF") last, so the controller holds the rain shutdown's value after
// the link.
struct LinkOptions {
    bool rainSnowRead = false;     // the link's extended status held "Rain-Snow enabled"
    bool rainSnowBefore = false;   // its value then
    bool sent = false;             // both options were sent from the store
    bool autoShutdown = false;     // what was sent
    bool rainShutdown = false;
};

class ControllerStatusInterface {
public:
    virtual ~ControllerStatusInterface() {}

    // One short status ("?"). 0, else 215 (not linked), 209 (no answer) or
    // 206 (an answer without the azimuth and relay fields). While a
    // calibration runs nothing is sent and the last short status is cut.
    virtual int readControllerStatus(ControllerStatus* status) = 0;
    // One extended status ("+"). 0, else 215, 209 or 206 (no fields).
    virtual int readControllerValues(ControllerValues* values) = 0;
    // The same, cut from the last short or extended status the plug-in read
    // (the link reads both), with no traffic. 206 when it holds none usable.
    virtual int lastControllerStatus(ControllerStatus* status) = 0;
    virtual int lastControllerValues(ControllerValues* values) = 0;
    // The firmware the link holds: the revision line of the help text it
    // read ("" when the text has none), or the one an earlier link read, as
    // the driver's deviceInfoFirmwareVersion answers it; with no traffic
    // (deviceInfoFirmwareVersion asks the controller again while it holds
    // no revision). 0, else 215.
    virtual int linkFirmware(BasicStringInterface* firmware) = 0;
    // What the last successful link found and sent (LinkOptions), with no
    // traffic. 215 while not linked.
    virtual int lastLinkOptions(LinkOptions* options) = 0;
};
