// The dome behind the Alpaca server: the plug-in, owned by one worker
// thread, and the state the server publishes.
//
// HTTP threads never call the plug-in. A request checks the published state,
// publishes what it starts (a slew reads as slewing the moment it is
// accepted) and posts the plug-in calls to the worker. A loop thread of the
// host runs the replies the worker hands back and every half second polls
// the controller's short status, then the completion queries of the running
// operations. What it publishes follows the rules every host of ours
// follows (runtime/dome_watch.h): the controller's status over our own
// bookkeeping, the stop after a failure, a silent controller counted as
// gone, park and close that stop what is in their way, and letting go of
// the dome (disconnect, exit) only once it is stopped and a close on its
// way has finished. Everything published lives under one mutex.
//
// The same polls feed the SafetyMonitor's signal (runtime/safety.h): the
// rain sensor costs no exchange of its own. The Dome and the SafetyMonitor
// share the link; each has its own connected flag, and the link ends when
// neither is connected. What happens is logged (runtime/host_log.h): the
// link, each operation with who asked and how it ended, the signal's
// changes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "device.h"
#include "dome_operations.h"
#include "dome_story.h"
#include "dome_watch.h"
#include "guards.h"
#include "host_clock.h"
#include "host_log.h"
#include "hosted_plugin.h"
#include "safety.h"
#include "settings_store.h"
#include "worker.h"

namespace qiralpaca {

class DomeHost : public Device {
public:
    struct Config {
        std::string pluginPath;
        // The settings store (settings_store.h) and this server's per-host
        // file of earlier versions, taken over once into a shared store.
        qirhost::SettingsChoice settings;
        std::string earlierSettingsPath;
        // Where the devices' UniqueIDs are kept ("": in the settings store).
        std::string identityPath;
        std::string serialPort;          // "" : the plug-in reads "PortName" itself
        double timeoutSeconds = qirhost::kDefaultOperationTimeoutS;
        int pollMs = qirhost::kPollPeriodMs;
        // The guards' settings the command line gives (by the names
        // parseGuardSettings takes); the others come from the settings store.
        Values guardSettings;
    };

    explicit DomeHost(Config config);
    ~DomeHost() override;

    // Reads the settings file, loads the plug-in on the worker and starts the
    // loop. False with a message when any of it fails.
    bool start(std::string& error);
    // The server is stopping: releases the requests that wait for a link to
    // be made or ended, refuses new operations and links, and lets go of
    // the dome on the worker (the stop when it turns or an open runs, a
    // close on its way driven to its end, bounded by the operation
    // time-out), then unlinks. Returns at once; HTTP goes on being answered
    // meanwhile. exitDone() tells when it has ended, exitText() what it did.
    void beginExit();
    bool exitDone() const;
    std::string exitText() const;
    // Unlinks, unloads the plug-in and stops both threads.
    void stop();

    // The devices' identities stored in the settings file (made on first use).
    const std::string& uniqueId() const { return m_uniqueId; }
    const std::string& safetyUniqueId() const { return m_safetyUniqueId; }

    DomeState snapshot() const override;
    Status takeError(unsigned parts) override;
    Status connect(bool wait, Unit unit, const std::string& who) override;
    Status disconnect(bool wait, Unit unit, const std::string& who) override;
    Status slewToAzimuth(double azimuth, const std::string& who) override;
    Status syncToAzimuth(double azimuth, const std::string& who) override;
    Status abortSlew(const std::string& who) override;
    Status openShutter(const std::string& who) override;
    Status closeShutter(const std::string& who) override;
    Status park(const std::string& who) override;
    Status findHome(const std::string& who) override;
    Status applySettings(const Values& assignments, unsigned& serial,
                         const std::string& who) override;
    Status calibrate(unsigned& serial, const std::string& who) override;
    void clientRequest(bool page) override;
    Status setGuards(const qirhost::GuardConfig& config, bool pageCounts,
                     const std::string& who) override;
    std::string serialPort() const override;
    Status setSerialPort(const std::string& port, const std::string& who) override;
    Status probeSerialPort(const std::string& port, bool& answers, std::string& message,
                           const std::string& who) override;

private:
    using Clock = std::chrono::steady_clock;
    using Op = qirhost::DomeOp;
    using Running = qirhost::RunningOp;
    // A running operation with the number clients know it by (published
    // with its ending): a continuation after a stop (the close or the park
    // started again) keeps the number of the operation it continues.
    struct Slot : Running {
        unsigned ticket = 0;
        bool guard = false;   // started by the guards' action
    };
    // What a stop's job came back with, for a request that waits for it.
    struct StopResult {
        bool done = false;
        int rc = 0;
    };

    // With m_mutex held (but startPlain).
    Status refuse(const char* what) const;
    // Starts op in slot; what names it in the log ("goto 120.00"), who asked;
    // ticket: the operation it continues (0: a new one).
    void launch(Slot& slot, Op op, std::function<int(DomeDriverInterface&)> start,
                const std::string& what, const std::string& who, unsigned ticket = 0);
    // Takes m_mutex: an operation that takes no argument, started in slot.
    Status startPlain(const char* what, Slot& slot, Op op, const std::string& who);
    // The same with m_mutex held; *stop: the stop it sent first, if any,
    // for a request that waits for it.
    Status startLocked(const char* what, Slot& slot, Op op, const std::string& who,
                       std::shared_ptr<StopResult>* stop);
    // The guards, after each poll (statusRead: it read the controller's
    // status): what they decide, the action's next step, what they show.
    void runGuards(bool statusRead);
    void showGuards();
    // A client's command (or an abort) goes first: the guards' action lets go.
    void yieldGuards(const std::string& to);
    // The guards' settings: the store's, then the command line's over them.
    bool loadGuards(std::string& error);
    // The operation in slot ended in an error: the stop follows when the
    // dome may still move (and the error says so).
    void fail(Slot& slot, Status why, qirhost::Ending ending = qirhost::Ending::Failed);
    // Logs how the operation in slot ended and publishes it as its slot's
    // last ending (it is ended by the caller).
    void logEnd(const Slot& slot, qirhost::Ending ending, const std::string& text);
    // Logs the safety signal when it changed.
    void checkSafety();
    void finish(Slot& slot);
    // The stop, ahead of what is queued (what: the name its failure
    // gives), and a status read right after it; the close started again
    // after it. result, when given, is filled in when its reply has been
    // applied (m_changed is notified).
    void postStop(bool reclose, const char* what = "the stop",
                  std::shared_ptr<StopResult> result = nullptr);
    // With the lock held by lock: waits (bounded) for result to be filled in.
    void awaitStop(std::unique_lock<std::mutex>& lock, const std::shared_ptr<StopResult>& result);
    // What is shown once the stop has gone out, until a status says more.
    void stopped();
    // A short status the worker read: the view, the safety signal. False
    // when it lacked the panels (the shutter and the rain stay as they were).
    bool applyStatus(const ControllerStatus& status);
    // After each status read (a poll's, the one after a stop): the view,
    // the safety signal, the log's story of what the controller did by
    // itself and the turns and shutter moves it made published in their
    // slots. status is null when statusRc is not 0. turnOfOurs,
    // shutterOfOurs: an operation of ours that ran when the status was read
    // has ended since (a status read before an abort, or right after the stop).
    void observe(int statusRc, const ControllerStatus* status, bool turnOfOurs = false,
                 bool shutterOfOurs = false);
    // What the controller does by itself, published as its slot's running
    // operation and then its ending (the story logs it).
    void startForeign(int slot, const std::string& what);
    void endForeign(int slot, qirhost::Ending ending, const std::string& text);
    void endForeignOps(const std::string& why);
    // Publishes an ending in its slot.
    void published(OperationSlot& slot, unsigned ticket, const std::string& what,
                   qirhost::Ending ending, const std::string& text);
    // Logs and publishes how the operation in slot ended when the host let
    // go of the dome before its end.
    void letGoEnd(const Slot& slot, qirhost::Party party, const std::string& outcome);
    // What the server publishes, from the controller's last status and the
    // running operations.
    void publish();
    void tick();
    void postPoll();
    // The controller stopped answering: ends what runs, attempts the stop
    // and closes the port.
    void loseLink();
    // Disconnect or exit: letting go of the dome, then terminateLink.
    // With unlink false, only the letting go: the link stays up for the
    // SafetyMonitor.
    void postUnlink(bool forExit, bool unlink = true);
    // After the count of unlinks changed: m_unlinking, and the end of an exit.
    void unlinked();
    bool closeOnPark() const;
    void cancelCalibration();

    // The loop thread.
    void loop();

    Config m_config;
    std::string m_uniqueId, m_safetyUniqueId;
    qirhost::IniFile m_identity;   // with identityPath
    qirhost::Worker m_worker;
    qirhost::HostedPlugIn m_host;   // touched by worker jobs only (but its cancel flag)

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    DomeState m_state;
    Slot m_motion;    // goto, find home, park
    Slot m_shutter;   // open, close
    unsigned m_tickets = 0;   // the last ticket given
    Status m_motionError, m_shutterError, m_linkError, m_safetyLinkError;
    bool m_on[2] = {false, false};   // per Unit: a client connected it (shown once linked)
    qirhost::SafetySignal m_safety;
    bool m_loggedSafe = false;       // what the log last said of the signal
    qirhost::DomeView m_view;      // the controller's last short status
    qirhost::DomeStory m_story;    // what the controller did by itself, for the log
    // What the controller does by itself in each slot (motion, shutter):
    // its number and name while it runs, 0 when nothing.
    unsigned m_foreignTicket[2] = {0, 0};
    std::string m_foreignWhat[2];
    qirhost::LinkWatch m_watch;    // fed by the polls' status reads
    bool m_parked = false;         // a park completed and nothing has turned since
    bool m_staleTurn = false;      // the last status read before an operation completed
    unsigned m_serial = 0;
    unsigned m_link = 0;           // counts the links made; a poll applies to its own
    int m_stopsPending = 0;        // stops posted whose reply has not come back
    // Meanwhile what showed moving when they were posted stays shown.
    bool m_holdTurning = false;
    qirhost::ShutterView m_holdShutter = qirhost::ShutterView::Unknown;   // Unknown: none
    bool m_pollInFlight = false;
    bool m_linking = false;        // a link job is queued or running
    int m_unlinks = 0;             // unlinks (letting go, a lost link) queued or running
    bool m_unlinking = false;      // m_unlinks > 0
    int m_lettingGo = 0;           // lettings go without an unlink, queued or running
    bool m_interrupted = false;
    bool m_exiting = false;
    bool m_exitDone = false;
    std::string m_exitText;

    qirhost::HostClock m_clock;
    qirhost::Guards m_guards;
    bool m_guardPageCounts = false;

    std::thread m_loop;
    int m_stopPipe[2] = {-1, -1};
    bool m_started = false;
};

}  // namespace qiralpaca
