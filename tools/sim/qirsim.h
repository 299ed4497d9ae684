// qirsim: a software model of the QIR Mirovanth dome controller, served on a
// pseudo-terminal so the plug-in and the command-line tools can talk to it as
// if it were the real box on a serial line.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qirsim {

// The controller's line: 19200 baud, 8N1, ten bits a byte.
constexpr double kLineSecondsPerByte = 10.0 / 19200.0;

// Bytes of an answer of `size` bytes that are out `elapsed` seconds after
// its first byte went (all at once when it is not paced).
inline std::size_t pacedBytes(std::size_t size, double elapsed, bool pace)
{
    if (elapsed < 0)
        return 0;
    if (!pace)
        return size;
    return std::min(size, static_cast<std::size_t>(elapsed / kLineSecondsPerByte) + 1);
}

// Seconds an answer of `size` bytes holds the line after its first byte
// went (none when it is not paced).
inline double lineSeconds(std::size_t size, bool pace)
{
    return pace ? static_cast<double>(size) * kLineSecondsPerByte : 0.0;
}

struct Options {
    double rotationDegPerSec = 30.0;   // slew speed
    double overshootDeg = 0.0;         // a move stops this far past its target (signed, in the direction of travel)
    int ticksPerRev = 5000;            // encoder counts per 360
    int measuredTicksPerRev = 5012;    // counts reported after an "LR" calibration turn
    double homeAz = 180.0;             // home sensor azimuth
    double homeWindowDeg = 1.0;        // "Home" line shown while |az - homeAz| <= window (and stopped)
    double startAz = 180.0;
    double coastDeg = 2.0;             // reported as "Coast"
    double shutterSeconds = 3.0;       // main shutter travel time
    double dropoutSeconds = 2.0;       // dropout travel time
    bool mainOpen = false, dropoutOpen = false;   // starting panel states
    bool rain = false;
    int watchdogResetTime = 60, rainSensors = 1; bool rainSnowEnabled = true;
    // The whole help line holding "Revision"; empty: the help text has no
    // such line, as old firmware's has not.
    std::string revision = "Revision 1.42 QIR Mirovanth";
    int latencyMs = 5;                 // pause before the reply to a query ("?", "+", "HELP") starts
    bool acknowledge = true;           // answer every other command ("OK" and the prompt); false: silent after them
    int ackLatencyMs = 5;              // pause before such an answer starts
    bool pace = true;                  // pace reply bytes as 19200 baud 8N1 (10 bits/byte)
    double timeScale = 1.0;            // >1 runs the dome model faster than real time
    // faults
    bool silent = false;               // never answers
    bool noPrompt = false;             // replies without the ">" prompt
    bool garbage = false;              // adds random garbage lines to replies
    bool truncate = false;             // cuts replies short (no prompt)
    int slowStartMs = 0;               // ignores everything for this long after start
    // Additions beyond the agreed fields.
    unsigned seed = 1;                 // seeds the garbage generator (replies are reproducible)
    std::size_t commandLogLimit = 0;   // keep at most this many lines in commands() (0: all)
};

// The controller model; thread-safe; time comes from a clock you can replace.
class Controller {
public:
    explicit Controller(const Options& options, std::function<double()> clockSeconds = {} /* default: steady clock */);
    ~Controller();
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    // Handles one command line *without* its CR LF ("?", "+", "HELP", "123.40 MV", ...).
    // Returns the reply bytes (including the closing ">" prompt and line ends), or "" when the
    // controller sends nothing (faults). Commands other than the three queries get a short
    // acknowledgement ending with the prompt; unknown commands get the controller's error answer
    // ("Error: unknown command\r>\r").
    std::string handle(const std::string& line);

    // What the controller sends for one command line, after how long
    // (milliseconds from the moment it takes the line up): queries after
    // latencyMs, every other answer after ackLatencyMs; and whether its
    // bytes go at the line's pace.
    struct Reply {
        std::string bytes;
        int latencyMs = 0;
        bool pace = true;
    };
    Reply respond(const std::string& line);

    // A command line as the controller took it up, with the dome's state just
    // before it acted on it.
    struct Received {
        std::string line;
        double modelSeconds = 0;       // model time (see modelSeconds())
        bool rotating = false;
        bool raining = false;
    };

    // State, for tests and tools.
    double azimuth() const;
    bool rotating() const;
    bool atHome() const;
    std::string mainPanel() const;    // "OPEN", "SHUT", "OPENING", "CLOSING"; "STOPPED" when "ST" halted it midway
    std::string dropoutPanel() const;
    bool calibrating() const;
    // The rain sensor. Rain starting (off -> on) while "Rain-Snow enabled"
    // is 1 makes the controller close the shutter by itself, as
    // closeLocally() does; with it 0, rain closes nothing. Rain at power-on
    // (Options::rain) and rain switched on by setFaults() start it too.
    // Switching the option on while it rains waits for the next shower. An
    // "OP" in rain is obeyed: refusing it is the plug-in's business.
    void setRain(bool on);
    Options options() const;          // current settings incl. values changed by commands (HZ, CS, LM, WT, RS, ON/OF, RN/RF)
    std::vector<std::string> commands() const;  // every command line received, in order
    void setFaults(const Options& faultsOnly);  // switch fault flags at run time

    // Additions beyond the agreed API.
    int decimals() const;             // azimuth decimals set by "DP" (default 1)
    double modelSeconds() const;      // model time (clock * timeScale) since construction
    void clearCommands();
    void setTiming(int latencyMs, bool pace);   // reply latency and pacing, used by PtyServer
    std::vector<Received> received() const;    // the command log with the state at each line

    // What a real controller does that no command line does. None of these
    // shows in commands() or received(); each acts at once (model time).

    // The controller's hand paddle: +1 held on clockwise (the short
    // status's relay field reads "RR 01"), -1 counter-clockwise ("RL 01"),
    // 0 released. While held the dome turns at the rotation speed; pressing
    // it ends a move or a calibration under way, releasing it stops a
    // paddle turn ("RR 00"/"RL 00"). A line's "ST" or "RE" also stops a
    // paddle turn; "MV", "HM" and "LR" replace it with their own move, which
    // a later release leaves alone. Only the sign of direction counts.
    void handPaddle(int direction);
    // The paddle held until the dome has turned `degrees` and released: it
    // stops there by itself (or earlier, as above). False, and nothing
    // done, unless direction is non-zero and 0 < degrees <= 3600.
    bool handPaddleTurn(int direction, double degrees);
    int paddleTurn() const;           // +1 or -1 while a paddle turn runs, else 0
    // Someone presses the controller's close button. Both panels close by
    // themselves, the dropout first and then, once it is shut, the main
    // shutter (it closes over the dropout); a main shutter that was opening
    // halts while the dropout closes. Each takes its travel time for the
    // way it has left; panels already shut stay shut. A line's "OP", "DN"
    // or "ST" ends the sequence (the host is in charge again); "CL" and
    // "UP" agree with it and leave it running. The rain shutdown (setRain)
    // is this same sequence.
    void closeLocally();
    // Switches one fault at run time, leaving the other faults, the rain
    // and the slow start as they are (setFaults() sets them all).
    enum class Fault { Silent, NoPrompt, Garbage, Truncate };
    void setFault(Fault fault, bool on);

private:
    struct State;
    std::unique_ptr<State> s_;
};

// Serves a Controller on a pseudo-terminal (posix_openpt) from a background thread.
class PtyServer {
public:
    explicit PtyServer(const Options& options);
    ~PtyServer();                      // stops
    PtyServer(const PtyServer&) = delete;
    PtyServer& operator=(const PtyServer&) = delete;

    // Opens the pty and starts the thread. With a linkPath, also makes that
    // path a symbolic link to the device (refused when something that is
    // not a symbolic link is there); stop() removes it again.
    bool start(std::string& error, const std::string& linkPath = std::string());
    std::string devicePath() const;    // e.g. /dev/pts/7 — what the plug-in opens
    void stop();
    Controller& controller();

    // The USB serial adapter pulled out. The pty's controlling side is
    // closed, so Linux hangs up the terminal side as it does a removed
    // /dev/ttyUSB0: a client's fd stays open but its reads return end of
    // file (0; poll() reports POLLHUP|POLLERR|POLLIN), its writes, tcflush,
    // tcdrain and ioctls (FIONREAD, TIOCOUTQ) fail with EIO, what was on its
    // way is lost, and the device path is gone (opening it: ENOENT). The
    // link start() made is removed, as udev removes /dev/serial/by-id
    // links. The controller model keeps running (the paddle, rain and the
    // close button still act). False when it was not serving.
    bool unplug();
    // Plugs it in again: a new pty, whose path devicePath() then returns.
    // It is a new device path whenever the old one is still held open by a
    // client (Linux reuses a pty's number only once every fd on it has
    // closed), as with an adapter that comes back as /dev/ttyUSB1; the
    // link, when start() made one, points at the new device (until then
    // devicePath() keeps the old path). Clients have to close and open
    // again. False (with error) unless unplugged, and when the link cannot
    // be made again (it serves without it then).
    bool replug(std::string& error);
    bool plugged() const;              // serving, not unplugged

private:
    void run();
    void takeInput(std::string& pending);
    void closeAll();
    bool openLocked(std::string& error);
    bool linkLocked(std::string& error);
    void unlinkLocked();
    void stopLocked();

    Options options_;
    Controller controller_;
    int masterFd_ = -1;
    int slaveFd_ = -1;                 // held open so the pty survives clients coming and going
    int wakePipe_[2] = {-1, -1};
    std::string path_;
    std::string linkPath_;             // the link start() was asked for ("" none)
    bool linked_ = false;              // linkPath_ is there now, pointing at path_
    bool unplugged_ = false;
    std::thread thread_;
    std::atomic<bool> running_{false};
    mutable std::mutex stopMutex_;     // guards everything above but running_
};

// qirsim's run-time control (its --control interface), usable on any
// PtyServer: applies one line and returns the answer, "ok" (or
// "ok DETAILS" for "status" and "replug"), or a line starting with
// "error: " when the line is not exactly one of these (nothing is done):
//   rain on|off                 the rain sensor (Controller::setRain)
//   paddle cw|ccw|off           hold the hand paddle clockwise, counter-
//                               clockwise, release it (handPaddle)
//   paddle cw|ccw DEGREES       turn 0 < DEGREES <= 3600 and stop (handPaddleTurn)
//   close                       the controller's close button (closeLocally)
//   silent|garbage|no-prompt|truncate on|off   a fault (setFault)
//   unplug                      PtyServer::unplug
//   replug                      PtyServer::replug; answers "ok DEVICE"
//   status                      "ok az=A rotating=0|1 paddle=cw|ccw|off
//                               main=WORD dropout=WORD rain=on|off
//                               plugged=yes|no device=PATH"
// Words are lower case and separated by spaces or tabs; a trailing CR is
// ignored. Thread-safe.
std::string control(PtyServer& server, const std::string& line);

}  // namespace qirsim
