// The guards: a host that polls the controller closes the dome by itself
// when its clients are gone, when day comes, or when the power fails. Each
// guard is off until the owner switches it on. All three act through one
// rule: close the shutter, then park. A close already on its way is left
// to finish, an abort and a client's own commands come first, and a guard
// never opens anything.
//
// Host-neutral: a host feeds the guards what its polls read (the shutter as
// the controller reports it, whether the dome is parked) and what its
// clients did, and follows what they answer with its own operations, so its
// clients see the close and the park as they see their own.
//
//   Guards guards(config);                         // starts the UPS watch
//   on any client request / heartbeat:  guards.clientRequest(now);
//   after each status read of a poll:
//     guards.observe(inputs);                      // a guard that acts begins the action
//     switch (guards.action().next(actionInputs))  // the one action rule:
//         { ... }                                  // start close / park, wait, hold, done
//
// Time: "monotonic" seconds (a steady clock, for timers) and "unix" seconds
// (the wall clock, for the Sun) are plain doubles, so tests drive both.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "dome_operations.h"
#include "dome_watch.h"

namespace qirhost {

class UpsWatch;

// ---------------------------------------------------------------------------
// The configuration

enum class GuardKind { Clients, Dawn, Power };
constexpr int kGuardKinds = 3;
// "clients", "dawn", "power": the guard's name in options, logs and pages.
const char* guardName(GuardKind kind);

struct Site {
    double latitude = 0;    // degrees, north positive, -90..90
    double longitude = 0;   // degrees, east positive, -180..180
    double elevation = 0;   // metres above sea level, -500..9000
};

// "LAT,LON[,ELEV]" (degrees, east positive; metres), strict: false with why.
bool parseSite(const std::string& text, Site& site, std::string& why);
// "48.1234,11.5678,520".
std::string siteText(const Site& site);

struct UpsName {
    std::string ups;            // the UPS's name on its upsd
    std::string host = "localhost";
    int port = 3493;
};
// "ups[@host[:port]]": a name of letters, digits and "-_.", a host name or
// IPv4 address (or [IPv6]), a port 1..65535. false with why.
bool parseUpsName(const std::string& text, UpsName& name, std::string& why);
// "ups@localhost:3493".
std::string upsText(const UpsName& name);

// Bounds the hosts check every value against.
constexpr double kClientsMinutesMin = 1, kClientsMinutesMax = 720, kClientsMinutesDefault = 10;
constexpr double kDawnAltitudeMin = -18, kDawnAltitudeMax = 10, kDawnAltitudeDefault = -6;
constexpr double kOnBatteryMin = 0, kOnBatteryMax = 3600, kOnBatteryDefault = 60;
// How often the UPS is asked, and the longest one exchange with upsd may take.
constexpr double kUpsPollS = 5;
constexpr double kUpsExchangeS = 2;

struct GuardConfig {
    // Clients gone: no client request (or heartbeat) for clientsMinutes
    // while the shutter is open.
    bool clients = false;
    double clientsMinutes = kClientsMinutesDefault;
    // The INDI heartbeat: the guard counts only once a heartbeat came.
    bool clientsNeedFirst = false;
    // Day comes: the Sun's centre rises through dawnAltitude with the
    // shutter open. Needs the site.
    bool dawn = false;
    bool siteSet = false;
    Site site;
    double dawnAltitude = kDawnAltitudeDefault;
    // The power fails: the UPS on battery (OB) for onBatterySeconds, or on
    // low battery (LB) at once.
    bool power = false;
    UpsName ups;   // ups.ups empty: none configured
    double onBatterySeconds = kOnBatteryDefault;
};

// "" when every value is within its bounds and each guard that is on has
// what it needs (the dawn guard a site, the power guard a UPS), else why.
std::string configProblem(const GuardConfig& config);

// ---------------------------------------------------------------------------
// The decisions, one pure step per guard and poll

// The shutter counts as open for the guards while it is open, opening or
// anything but closed or closing (a panel half open).
bool shutterCountsOpen(ShutterView shutter);

// What a guard shows (and logs when it acts).
struct GuardState {
    GuardKind kind = GuardKind::Clients;
    bool on = false;
    bool acted = false;         // it acted and waits to be re-armed
    double secondsLeft = -1;    // clients / power: until it acts; -1: not counting
    double nextCrossing = -1;   // dawn: unix time of the next crossing; -1: none within 2 days
    double sunAltitude = 0;     // dawn: the Sun's centre now, degrees
    std::string ups;            // power: "online", "on battery", "low battery", "unreachable: ..."
    // The line a client reads, e.g.
    //   clients: "off"; "closes itself in 7 min 12 s if no client asks";
    //            "the shutter is closed: nothing to guard";
    //            "waits for a first heartbeat"; "acted: waits for a client"
    //   dawn:    "next crossing of -6.0 deg at 2027-01-03 06:41 UTC (the Sun
    //            at -23.4 deg)"
    //   power:   "ups@localhost:3493 online (OL)"; "ups@localhost:3493 on
    //            battery (OB): closes itself in 42 s"; "ups@localhost:3493
    //            unreachable: connection refused"
    std::string text;
};

struct GuardVerdict {
    bool act = false;
    GuardKind kind = GuardKind::Clients;
    std::string reason;   // "no client asked for 10 min with the shutter open"
};

// Clients gone. The quiet time counts from the later of the last request
// and the moment the shutter was last seen not open, so an owner who opens
// by hand gets the full period too. After acting it waits for a request.
class ClientsGuard {
public:
    // Switched on (or its period changed) at now: that counts as a request
    // unless the config wants a first heartbeat.
    void configure(const GuardConfig& config, double now);
    void request(double now);
    // Re-arms after acting when a request comes or the shutter is seen
    // closed (an owner who opens by hand later gets the full period).
    GuardVerdict observe(double now, ShutterView shutter, GuardState& state);

private:
    bool m_on = false;
    bool m_needFirst = false;
    double m_minutes = kClientsMinutesDefault;
    double m_periodS = kClientsMinutesDefault * 60;
    bool m_heard = false;
    double m_last = 0;
    int m_wasOpen = -1;   // -1: not observed since configured
    double m_openSince = 0;
    bool m_acted = false;
};

// Day comes. Only the crossing acts: the altitude of one poll below the
// threshold, the next at or above it, with the shutter open. sunAltitude
// is the Sun's centre at now (sun.h).
class DawnGuard {
public:
    void configure(const GuardConfig& config);
    GuardVerdict observe(double sunAltitude, ShutterView shutter, GuardState& state);
    double threshold() const { return m_threshold; }

private:
    bool m_on = false;
    double m_threshold = kDawnAltitudeDefault;
    Site m_site;
    bool m_havePrevious = false;
    double m_previous = 0;
};

// What the UPS reports, as the watch last read it.
struct UpsReading {
    bool asked = false;      // no exchange has finished yet
    bool reachable = false;
    bool onBattery = false;  // OB
    bool lowBattery = false; // LB
    std::string status;      // the status words as upsd sent them ("OB LB")
    std::string error;       // why it cannot be reached
};
// Reads "OL", "OB DISCHRG", "OB LB" into reading (reachable, the flags).
void parseUpsStatus(const std::string& status, UpsReading& reading);

// The power fails. On battery counts from the first poll that read OB; a
// UPS back on line, or one that cannot be reached, stops the count. After
// acting it waits for the UPS to be back on line. Its changes of
// reachability are logged (once each way).
class PowerGuard {
public:
    void configure(const GuardConfig& config);
    // Acts unless the shutter is closed and the dome parked already.
    GuardVerdict observe(double now, const UpsReading& ups, bool closedAndParked,
                         GuardState& state);

private:
    bool m_on = false;
    double m_limitS = kOnBatteryDefault;
    std::string m_name;   // upsText of the configured UPS
    bool m_onBattery = false;
    double m_since = 0;
    bool m_acted = false;
    int m_reach = 0;   // 0 not known, 1 reachable, -1 not
};

// ---------------------------------------------------------------------------
// The one action rule

enum class GuardStep {
    None,        // nothing to do (no action runs)
    StartClose,  // start the host's close (mark it as the guard's)
    WaitClose,   // a close runs (ours or the controller's own): let it finish
    StartPark,   // the shutter is closed: start the host's park
    WaitPark,    // the guard's park runs
    Hold,        // a client's command runs: it comes first, ask again next poll
    Done,        // closed and parked, or given up (see GuardAction::outcome)
};
// "start close", "wait for the close", ...
const char* guardStepWord(GuardStep step);

struct ActionInputs {
    ShutterView shutter = ShutterView::Unknown;   // as the controller reports it
    bool parked = false;                          // the host's parked state
    DomeOp motion = DomeOp::None;                 // what runs in the host's slots
    DomeOp shutterOp = DomeOp::None;
    bool motionIsGuards = false;                  // the running op was started for the guard
    bool shutterOpIsGuards = false;
};

// The most starts of the close, or of the park, before the guard gives up.
constexpr int kGuardMaxStarts = 3;

class GuardAction {
public:
    // A guard decided to act: logs "guard: <reason>: closing the shutter,
    // then parking" at warning. Ignored while an action runs.
    void begin(const GuardVerdict& verdict);
    bool running() const { return m_running; }
    // Each poll while it runs: what the host does now. A StartClose or
    // StartPark counts as started; the host calls failed() if its start
    // was refused.
    GuardStep next(const ActionInputs& in);
    // An abort, or a client's command that stopped the guard's: the guard
    // lets go (logged) and its guard re-arms as it would.
    void yieldTo(const std::string& who);
    // The host could not start what next() asked for.
    void failed(const std::string& why);
    // How it ended ("closed and parked", "stopped by an abort", ...).
    const std::string& outcome() const { return m_outcome; }
    GuardKind kind() const { return m_kind; }
    const std::string& reason() const { return m_reason; }

private:
    void finish(const std::string& outcome, bool ok);
    bool m_running = false;
    bool m_parkPhase = false;
    int m_closeStarts = 0;
    int m_parkStarts = 0;
    GuardKind m_kind = GuardKind::Clients;
    std::string m_reason;
    std::string m_outcome;
};

// ---------------------------------------------------------------------------
// The texts

// "7 min 12 s", "42 s", "1 h 05 min" (whole seconds, rounded up).
std::string durationText(double seconds);

// ---------------------------------------------------------------------------
// All three, as a host holds them

struct GuardInputs {
    double monotonic = 0;   // a steady clock, seconds
    double unix = 0;        // the wall clock, seconds since 1970
    bool statusRead = false;   // the poll read the controller's status
    ShutterView shutter = ShutterView::Unknown;
    bool parked = false;       // the host's parked state
};

double monotonicSeconds();
double unixSeconds();

class Guards {
public:
    // The UPS watch (its own thread) runs while the power guard is on.
    explicit Guards(const GuardConfig& config = GuardConfig(), double now = monotonicSeconds());
    ~Guards();
    Guards(const Guards&) = delete;
    Guards& operator=(const Guards&) = delete;

    // A new config (the owner switched a guard or changed a value): a guard
    // whose settings changed starts over.
    void configure(const GuardConfig& config, double now = monotonicSeconds());
    const GuardConfig& config() const { return m_config; }
    // Any client request (Alpaca) or heartbeat (INDI). The one call that
    // may come from any thread (a server's request threads); it takes effect
    // at the next observe. Everything else belongs to the host's poll thread.
    void clientRequest(double now = monotonicSeconds());
    // After each poll: the first guard that acts (none while the status
    // could not be read); its action begins at once (action()), logged.
    // The host then follows action().next() in the same poll. The UPS
    // reading is the watch's latest; tests pass their own through
    // observeWith.
    GuardVerdict observe(const GuardInputs& in);
    GuardVerdict observeWith(const GuardInputs& in, const UpsReading& ups);
    // What each guard shows, from the last observe (Clients, Dawn, Power).
    const GuardState& state(GuardKind kind) const { return m_states[static_cast<int>(kind)]; }
    // The one action rule, shared by the three.
    GuardAction& action() { return m_action; }

private:
    GuardConfig m_config;
    ClientsGuard m_clients;
    DawnGuard m_dawn;
    PowerGuard m_power;
    GuardState m_states[kGuardKinds];
    GuardAction m_action;
    std::unique_ptr<UpsWatch> m_ups;
    std::atomic<double> m_lastRequest{-1};   // the latest clientRequest's time
    double m_appliedRequest = -1;
    double m_crossingFrom = -1;    // unix time the shown crossing was computed at
    double m_crossing = -1;        // the shown next crossing
};

}  // namespace qirhost
