// indi_qir_dome: an INDI dome driver that hosts the QIRDome plug-in.
//
// The driver loads the plug-in library through its two exported functions,
// as domehost does, creates one driver object with the host runtime's
// services, and maps INDI's dome properties onto the plug-in's dome
// operations and its settings dialog. Every call into the plug-in runs on
// one worker thread, which owns the loaded library and the driver object;
// the INDI event loop only posts jobs and applies their replies, so it stays
// responsive while the plug-in waits on the serial line.
//
// INDI::Dome drives the standard properties: its ISNewNumber/ISNewSwitch
// check a request (parked, mount policy, another motion running) and call
// the hooks below, which start the plug-in's operation on the worker and
// answer Busy. The completion polls end every operation through the base's
// own setters (setDomeState, SetParked, setShutterState), so the base's
// state is the one clients see and the one slaving, presets and the mount
// policy read. The driver keeps only which completion query to poll.
//
// Parked means: the last park ended at the home azimuth and nothing has
// moved the dome since. INDI's park data file remembers it across restarts;
// at connect it is believed only if the controller reports the dome at home.
//
// What clients read follows the controller's own short status, read first
// in every poll (runtime/dome_watch.h holds the rules every host follows): a
// turn nobody here started (the hand paddle, a move begun before the driver
// started) shows ABS_DOME_POSITION and DOME_MOTION Busy until the relay
// field reads stopped; panels the controller moves by itself show on
// DOME_SHUTTER within one poll, lit as the controller reports them. What the
// controller did by itself goes on the log through the runtime's story of
// the polls (runtime/dome_story.h), which also tells the driver a turn
// nobody here started. ABS_DOME_POSITION goes out when its value or its
// state changes, during every move too. An answer to a command that changes
// the motion (an abort, DOME_MOTION off) goes out once the controller has
// been read after the stop, and a poll's reading from before a stop shows
// no turn. A controller silent for kSilenceLimitS loses the link:
// what runs ends in an Alert, the stop is attempted, the port is closed and
// CONNECTION turns Alert with the reason.
//
// Letting go (a disconnect, SIGTERM or SIGINT, indiserver going away) stops
// a turning dome and an open on the way, and drives a close on its way to
// its end first, on the worker, before the port closes; the log says who let
// go, how what ran ended and what was left as it was.
//
// Park and close get through: a park stops a running goto (also a slaving
// move) or open, a close stops a running open, and then runs. DOME_MOTION's
// CW and CCW turn the dome by gotos kept ahead of it until switched off.
//
// Who acts on park: the plug-in. Its "close on park" and "open on unpark"
// options close the shutter as part of a park (the park completes when the
// dome is home and the shutter shut) and open it on unpark. INDI's standard
// DOME_SHUTTER_PARK_POLICY property shows and sets those two options through
// the plug-in's dialog; this driver never sends a shutter command of its own
// on park or unpark, so a park closes the shutter once.
//
// The driver is also a weather device (INDI::WeatherInterface beside
// INDI::Dome): one critical parameter, WEATHER_RAIN, 0 while the runtime's
// safety signal reads safe (linked, a dry status at most 5 s old) and 1
// otherwise, so WEATHER_STATUS goes Alert in rain, with a stale status and
// when the link is lost. It is fed by the polls the dome makes anyway: the
// interface's own update period and refresh answer from the last status and
// never reach the controller. An open in rain is refused at the call, before
// anything is sent; so is the open part of an unpark with open on unpark.
//
// The runtime's log goes to INDI's logger for this device (its messages and
// log file); lines from the worker thread reach it through the worker's
// replies, so INDI's logger is only ever called on the event loop. INDI's
// Debug switch turns the runtime's serial trace on, at the "Serial" debug
// level.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dialog_fields.h"
#include "hosted_plugin.h"
#include "dome_operations.h"
#include "dome_story.h"
#include "dome_watch.h"
#include "guards.h"
#include "host_clock.h"
#include "host_log.h"
#include "qir_indi_compat.h"
#include "indidome.h"
#include "indiweatherinterface.h"
#include "safety.h"
#include "worker.h"

namespace qirindi {

class QirDome : public INDI::Dome, public INDI::WeatherInterface {
public:
    QirDome();
    ~QirDome() override;

    const char* getDefaultName() override;
    bool initProperties() override;
    void ISGetProperties(const char* dev) override;
    bool updateProperties() override;
    bool ISNewNumber(const char* dev, const char* name, double values[], char* names[],
                     int n) override;
    bool ISNewSwitch(const char* dev, const char* name, ISState* states, char* names[],
                     int n) override;
    bool ISNewText(const char* dev, const char* name, char* texts[], char* names[],
                   int n) override;
    void TimerHit() override;

    // Called by the event loop when replies are waiting.
    void runReplies() { m_worker.runReplies(); }
    // SIGTERM and SIGINT: tell the clients, then leave through exit(), whose
    // destructors let go of the dome (see ~QirDome).
    void exitOnSignal(int signal);
    // A client's message refused before INDI's library read it (qir_input.h):
    // the property turns Alert with why, or the device tells why when it has
    // no such property. Nothing else changes.
    void refuseInput(const std::string& property, const std::string& why);

protected:
    // INDI::Dome's hooks. A slew from a client, a preset or the mount
    // follower all come through MoveAbs.
    IPState MoveAbs(double az) override;
    IPState Move(DomeDirection dir, DomeMotionCommand operation) override;
    IPState Park() override;
    IPState UnPark() override;
    IPState ControlShutter(ShutterOperation operation) override;
    bool Abort() override;
    bool Sync(double az) override;
    // Both bases': the dome's options and the weather interface's ranges.
    bool saveConfigItems(FILE* fp) override;
    // INDI's Debug switch: the serial trace with it.
    void debugTriggered(bool enable) override;
    // The weather interface asks: answered from the last status, no traffic.
    IPState updateWeather() override;

private:
    // A started operation that completion polls follow.
    using Op = qirhost::DomeOp;
    using Running = qirhost::RunningOp;
    // One of our settings vectors, built from the dialog field table.
    struct SettingVector {
        std::string name;
        bool isSwitch = false;
        std::vector<const qirhost::DialogField*> fields;
        std::vector<INumber> numbers;
        std::vector<ISwitch> switches;
        INumberVectorProperty nvp{};
        ISwitchVectorProperty svp{};
    };
    using Values = qirhost::FieldValues;

    // Event loop side.
    void connectDome();
    void disconnectDome();
    void startHome();
    void startCalibration();
    void startApply(const Values& assignments, const std::string& vector);
    // Marks op running in slot and makes the plug-in call on the worker
    // (start, else the operation's own call in the runtime's table); a
    // failure ends op with an Alert naming what (else the operation's name),
    // unless it has ended or been replaced.
    void launch(Running& slot, Op op, std::function<int(DomeDriverInterface&)> start = {},
                std::string what = std::string());
    // Ends the operation in slot through the base's setters and logs how
    // (text: the code and message of a failure, what a stop was for).
    void finish(Running& slot, IPState state, qirhost::Ending ending, const std::string& text);
    // What the operation in slot was started as ("goto 120.00", "park").
    // The base's motion state for a turn the base did not start (home, park).
    void showMotion();
    // Ends the motion state and the position: Ok ends Idle, else Alert.
    void endMotion(IPState state);
    // Ends the operation in slot with an Alert and, as the rules say, sends
    // the stop (and restarts a close it halts); the message says so. now:
    // the status read in this round, when there is one.
    void failed(Running& slot, qirhost::Ending ending, const std::string& text,
                const qirhost::DomeView* now = nullptr);
    // A park or close about to start stops what it must first.
    void preempt(Op op);
    // Who answers an abort: startAbort's reply through the base's own abort
    // (DOME_ABORT_MOTION, its switch Busy meanwhile; DOME_MOTION switched
    // off, Busy meanwhile), or the base itself, at once (it called the hook).
    enum class AbortAnswer { Switch, Motion, Base };
    // Everything stops: the stop goes first on the worker, the status is
    // read after it, and then the answer goes out.
    void startAbort(AbortAnswer answer);
    // A status read on the worker, and applying one on the event loop: the
    // view, the position's value, the link's health and the safety signal.
    struct Reading {
        int rc = -1;
        ControllerStatus status{};
    };
    Reading readStatus();
    void takeReading(const Reading& reading);
    // On the worker: the stop (and the close again), then a status read; the
    // reply shows it. Readings of polls posted before it no longer count as
    // a turn of someone else's.
    void postStop(bool reclose);
    // The link counts as lost: what runs ends, the stop is attempted, the
    // port closes, CONNECTION turns Alert with why.
    void loseLink(const std::string& why);
    // What letting go of the dome needs now.
    qirhost::LetGo letGoNeeds() const;
    // Tells the story a status read (m_view when rc is 0). motionThen and
    // shutterThen: what ran when it was read; fresh: it was read after every
    // stop sent so far (a turn an older one shows is one of ours ending).
    void tellStory(int rc, Op motionThen, Op shutterThen, bool fresh);
    // Shows the last status read: the azimuth (when it changed), a turn
    // nobody here started (as the story tells), the shutter (when what it
    // shows changes).
    void showView();
    void showShutterView(qirhost::ShutterView view);
    // Lights DOME_SHUTTER's element for view (none when unknown).
    void lightShutter(qirhost::ShutterView view);
    // The base's motion setters send the position when it was Busy: the
    // azimuth they sent counts as shown.
    void noteAzimuthSent(bool wasBusy);
    // A running park that closes the shutter, or unpark that opens it, shows
    // the shutter moving that way.
    void showParkShutter();
    void postPoll();
    // Where a DOME_MOTION turn's goto goes from azimuth from.
    double jogTarget(double from) const;
    void applyValues(const Values& values);
    // Why what must be refused now ("" when it may go ahead); motion: it
    // turns the dome, so it waits for a running turn too.
    std::string refusal(const char* what, bool motion) const;
    // The same for a turn of our own (home, calibration), also while parked.
    std::string turnRefusal(const char* what);
    // Logs why and answers false when a hook must refuse (also an azimuth
    // out of range, when az is given).
    bool ready(const char* what, bool motion, const double* az = nullptr);
    // Why an open must be refused now: the last status reports rain ("" when not).
    std::string rainRefusal() const;
    // Refuses an open in rain: logged, and DOME_SHUTTER Alert when show.
    void refuseOpen(const std::string& why, bool show);
    // The safety signal as it reads now: logged when it changes and then
    // (when publish) shown on the weather properties.
    void showSafety(bool publish = true);
    // The runtime's log into INDI's logger, on the event loop.
    void installLogSink();
    void emitLog(qirhost::LogLevel level, const std::string& text);
    SettingVector* settingVector(const std::string& name);
    bool checkAzimuth(double value, const char* what, std::string& why) const;
    // Whether az is the home azimuth, within the coast.
    bool atHome(double az) const;
    double setting(const char* vector, const char* element) const;

    // The guards (runtime/guards.h): the settings from their properties
    // (false with why when they do not hold), after each poll what they
    // decide and the action's next step through the base's own park and
    // shutter paths, and what they show.
    bool guardConfig(qirhost::GuardConfig& config, std::string& why) const;
    bool applyGuards(const char* property);
    void runGuards(bool statusRead);
    void showGuards();
    // A client's command or an abort goes first: the action gives way.
    void yieldGuards(const std::string& to);
    void initGuardProperties();
    void defineGuardProperties();
    void saveGuardConfig(FILE* fp);
    // A client's new value of a guard property (false: not one of them).
    bool newGuardNumber(const char* name, double values[], char* names[], int n);
    bool newGuardSwitch(const char* name, ISState* states, char* names[], int n);
    bool newGuardText(const char* name, char* texts[], char* names[], int n);

    // Worker side.
    std::string loadPlugIn(const std::string& path);
    // Lets go of the dome as needs says, then closes the port; what was done,
    // and in left what stays as it was (from a status read after letting
    // go, else from last with what letting go did).
    qirhost::LetGoRun letGoAndUnlink(const qirhost::LetGo& needs, double timeoutS,
                                     qirhost::DomeView last, std::string& left);
    // Logs how what ran ended when party let go, and the unlink.
    void logLetGo(qirhost::Party party, const qirhost::LetGoRun& run, const std::string& left);

    qirhost::Worker m_worker;
    qirhost::HostedPlugIn m_host;   // touched by worker jobs only (but its cancel flag)

    bool m_linked = false;
    bool m_connecting = false;
    bool m_calibrating = false;
    bool m_pollInFlight = false;
    bool m_closeOnPark = false;
    bool m_openOnUnpark = false;
    bool m_configLoaded = false;
    // The controller's last short status, and the link's health from them.
    qirhost::DomeView m_view;
    bool m_haveView = false;
    qirhost::LinkWatch m_watch;
    // The rain sensor as a safety signal, and what the weather shows of it.
    qirhost::SafetySignal m_safety;
    bool m_safeShown = false;
    bool m_safetyLogged = false;
    // The event loop's thread (log lines from elsewhere go through replies),
    // and INDI's debug level for the serial trace.
    std::thread::id m_loopThread;
    unsigned m_serialLevel = 0;
    // What the controller did by itself, for the log; it tells a turn
    // nobody here started, which is shown (Busy) until the relay reads stopped.
    qirhost::DomeStory m_story;
    bool m_foreignTurn = false;
    // The shutter as the polls last showed it (false: show the next reading).
    qirhost::ShutterView m_shutterShown = qirhost::ShutterView::Unknown;
    bool m_shutterShownValid = false;
    // A running open has read the panels away from closed: closed again, the
    // controller closed them by itself.
    bool m_openLeftClosed = false;
    // DOME_MOTION CW (+1) or CCW (-1): the goto kept ahead of the dome.
    int m_jog = 0;
    double m_jogTarget = 0;
    unsigned m_serial = 0;
    // Counts aborts; a queued start that sees it changed is not made.
    std::atomic<unsigned> m_aborts{0};
    // Counts the stops sent (aborts, failures, a park or close going first):
    // a poll's reading from before one shows no turn of someone else's.
    unsigned m_stops = 0;
    // The abort's answer through the base: what the hook then answers.
    bool m_abortAnswering = false;
    int m_abortRc = 0;
    // ABS_DOME_POSITION's value as clients last received it.
    double m_azSent = 0;
    int m_timerId = -1;
    Running m_motion;   // goto, home, park, unpark
    Running m_shutter;  // open, close
    std::string m_settingsPath;

    IText m_portT[1]{};
    ITextVectorProperty m_portTP{};
    // The ports found (serial_ports.h, by-id names first) as INDI's
    // SYSTEM_PORTS suggestions: one switch per port, choosing one fills
    // DEVICE_PORT. Listed when the driver first defines its properties.
    std::vector<ISwitch> m_systemPortS;
    std::vector<std::string> m_systemPorts;
    ISwitchVectorProperty m_systemPortSP{};
    void listSystemPorts();
    // "Test this port": a probe of the port DEVICE_PORT holds, only while
    // unlinked (serial_ports.h's probeSerialPort, on the worker), its result
    // in words as the switch's message: Ok when the controller answered,
    // Alert with why not.
    ISwitch m_portTestS[1]{};
    ISwitchVectorProperty m_portTestSP{};
    bool m_probing = false;
    void testPort();
    IText m_pluginT[1]{};
    ITextVectorProperty m_pluginTP{};
    IText m_infoT[2]{};
    ITextVectorProperty m_infoTP{};
    INumber m_timeoutN[1]{};
    INumberVectorProperty m_timeoutNP{};
    ISwitch m_homeS[1]{};
    ISwitchVectorProperty m_homeSP{};
    ISwitch m_calibrateS[1]{};
    ISwitchVectorProperty m_calibrateSP{};
    std::vector<std::unique_ptr<SettingVector>> m_settings;

    qirhost::HostClock m_clock;
    qirhost::Guards m_guards;
    bool m_guardCalling = false;          // the guards' action calls the base
    unsigned m_guardShutterSerial = 0;    // the start the action made, per slot
    unsigned m_guardMotionSerial = 0;
    ISwitch m_guardS[3]{};
    ISwitchVectorProperty m_guardSP{};
    INumber m_guardN[3]{};
    INumberVectorProperty m_guardNP{};
    INumber m_siteN[3]{};
    INumberVectorProperty m_siteNP{};
    IText m_upsT[1]{};
    ITextVectorProperty m_upsTP{};
    INumber m_beatN[1]{};
    INumberVectorProperty m_beatNP{};
    IText m_guardStatusT[4]{};
    ITextVectorProperty m_guardStatusTP{};
};

}  // namespace qirindi
