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
    std::string revision = "Revision 1.42 QIR Mirovanth";  // whole help line holding "Revision"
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

    bool start(std::string& error);    // opens the pty, starts the thread
    std::string devicePath() const;    // e.g. /dev/pts/7 — what the plug-in opens
    void stop();
    Controller& controller();

private:
    void run();
    void takeInput(std::string& pending);
    void closeAll();

    Options options_;
    Controller controller_;
    int masterFd_ = -1;
    int slaveFd_ = -1;                 // held open so the pty survives clients coming and going
    int wakePipe_[2] = {-1, -1};
    std::string path_;
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::mutex stopMutex_;
};

}  // namespace qirsim
