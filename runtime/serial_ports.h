// Finding the controller's serial port: the ports this computer has, the
// default a host links on when none was chosen, why a port failed in words
// with its path, and a probe of one port the owner picked.
//
// Listing never opens a port. A probe opens only the port it is given, and
// not at all while another program holds it: every host takes an exclusive
// advisory lock (flock) on the port it opens (PosixSerial), and a port whose
// lock is held reads "in use".
#pragma once

#include <string>
#include <vector>

#include "inifile.h"

namespace qirhost {

struct SerialPortEntry {
    std::string path;     // the name to give a host: /dev/serial/by-id/usb-FTDI_..., /dev/ttyUSB0
    std::string device;   // what it points to (realpath), the same as path for a plain device
    bool byId = false;    // a stable name under /dev/serial/by-id
};

// The ports, in the order a host shows them: the /dev/serial/by-id names
// (sorted) with what they point to, then /dev/ttyUSB*, /dev/ttyACM*,
// /dev/ttyAMA* and the /dev/ttyS* with a driver of their own (the 8250
// driver's placeholders for absent COM ports are left out), in number order.
// root prefixes every path looked at (a scratch folder in tests; "" for the
// computer itself); the paths returned are without it.
std::vector<SerialPortEntry> listSerialPorts(const std::string& root = std::string());

// The port a host links on when the settings name none. Linux: the one
// /dev/serial/by-id name when there is exactly one, else /dev/ttyUSB0.
// macOS: "" (the plug-in's own default stands).
std::string defaultSerialPort(const std::string& root = std::string());

// Why a port failed, as every host says it.
enum class PortProblem {
    None,
    NoSuchPort,       // "no such port /dev/ttyUSB9"
    NotSerial,        // "/dev/null is not a serial port"
    NoPermission,     // "no permission for /dev/ttyUSB0: add the user to the dialout group ..."
    InUse,            // "/dev/ttyUSB0 is in use by another program ..."
    NothingAnswered,  // "nothing answered on /dev/pts/3 (is it the controller, at 19200 baud?)"
};

std::string portProblemText(PortProblem problem, const std::string& path);

// The problem a link's result code names: a failure of the serial service
// (its errno), or the plug-in's "no answer" codes when no byte came back on
// the line since the port was opened. None for every other code.
PortProblem portProblemOf(int rc, bool anyByteCame);

// What a host says when a link on path failed with rc: the words of the
// problem, else "cannot link to the controller on PATH: result code ...".
std::string linkFailureText(int rc, const std::string& path, bool anyByteCame);

// Opens path as a host would (without taking it) to tell the problems that
// need no controller: missing, no permission, not a terminal, held by
// another program. None when the port could be opened and locked.
PortProblem checkSerialPort(const std::string& path);

// A port name a client over the network may give (the Alpaca page, an INDI
// client's probe): an absolute path that resolves to a terminal device
// (/dev/tty*, /dev/pts/*, /dev/cu.*, /dev/rfcomm*), so that no other device
// or file of the computer is ever opened on a client's word. None, or
// NoSuchPort / NotSerial.
PortProblem checkClientPortName(const std::string& path);

// A probe of one port: links the plug-in at pluginPath on port, with the
// settings as settings holds them (nothing is stored: the probe's port and
// whatever the link would write stay in memory), and unlinks again.
struct ProbeResult {
    bool answers = false;
    std::string firmware;
    std::string text;     // "the controller answers on PORT (firmware ...)" or why not
};
ProbeResult probeSerialPort(const std::string& pluginPath, const IniFile& settings,
                            const std::string& port);

// "domehost 1.6 (QIRDome plug-in driver version 1.6)".
std::string versionLine(const char* program);

}  // namespace qirhost
