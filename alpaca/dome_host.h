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
#include "dome_watch.h"
#include "hosted_plugin.h"
#include "worker.h"

namespace qiralpaca {

class DomeHost : public Device {
public:
    struct Config {
        std::string pluginPath;
        std::string settingsPath;
        std::string serialPort;          // "" : the plug-in reads "PortName" itself
        double timeoutSeconds = qirhost::kDefaultOperationTimeoutS;
        int pollMs = qirhost::kPollPeriodMs;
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

    // The server's identity stored in the settings file (made on first use).
    const std::string& uniqueId() const { return m_uniqueId; }

    DomeState snapshot() const override;
    Status takeError(unsigned parts) override;
    Status connect(bool wait) override;
    Status disconnect(bool wait) override;
    Status slewToAzimuth(double azimuth) override;
    Status syncToAzimuth(double azimuth) override;
    Status abortSlew() override;
    Status openShutter() override;
    Status closeShutter() override;
    Status park() override;
    Status findHome() override;
    Status applySettings(const Values& assignments, unsigned& serial) override;
    Status calibrate(unsigned& serial) override;

private:
    using Clock = std::chrono::steady_clock;
    using Op = qirhost::DomeOp;
    using Running = qirhost::RunningOp;

    // With m_mutex held (but startPlain).
    Status refuse(const char* what) const;
    void launch(Running& slot, Op op, std::function<int(DomeDriverInterface&)> start);
    // Takes m_mutex: an operation that takes no argument, started in slot.
    Status startPlain(const char* what, Running& slot, Op op);
    // The operation in slot ended in an error: the stop follows when the
    // dome may still move (and the error says so).
    void fail(Running& slot, Status why);
    void finish(Running& slot);
    // The stop, ahead of what is queued (what: the name its failure
    // gives); the close started again after it.
    void postStop(bool reclose, const char* what = "the stop");
    // What is shown once the stop has gone out.
    void stopped();
    // What the server publishes, from the controller's last status and the
    // running operations.
    void publish();
    void tick();
    void postPoll();
    // The controller stopped answering: ends what runs, attempts the stop
    // and closes the port.
    void loseLink();
    // Disconnect or exit: letting go of the dome, then terminateLink.
    void postUnlink(bool forExit);
    // After the count of unlinks changed: m_unlinking, and the end of an exit.
    void unlinked();
    bool closeOnPark() const;
    void cancelCalibration();

    // The loop thread.
    void loop();

    Config m_config;
    std::string m_uniqueId;
    qirhost::Worker m_worker;
    qirhost::HostedPlugIn m_host;   // touched by worker jobs only (but its cancel flag)

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    DomeState m_state;
    Running m_motion;    // goto, find home, park
    Running m_shutter;   // open, close
    Status m_motionError, m_shutterError, m_linkError;
    qirhost::DomeView m_view;      // the controller's last short status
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
    bool m_interrupted = false;
    bool m_exiting = false;
    bool m_exitDone = false;
    std::string m_exitText;

    std::thread m_loop;
    int m_stopPipe[2] = {-1, -1};
    bool m_started = false;
};

}  // namespace qiralpaca
