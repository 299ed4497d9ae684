// The dome behind the Alpaca server: the plug-in, owned by one worker
// thread, and the state the server publishes.
//
// HTTP threads never call the plug-in. A request checks the published state,
// publishes what it starts (a slew reads as slewing the moment it is
// accepted) and posts the plug-in calls to the worker. A loop thread of the
// host runs the replies the worker hands back, polls the running operations
// every half second, and ends any that outlasts the operation time-out by
// telling the dome to stop. Everything published lives under one mutex.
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
    // Releases the requests that wait for a link to be made or ended (the
    // server is stopping).
    void interrupt();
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
    void fail(Running& slot, Status why);
    void finish(Running& slot);
    void tick();
    void postPoll();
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
    unsigned m_serial = 0;
    bool m_pollInFlight = false;
    bool m_interrupted = false;

    std::thread m_loop;
    int m_stopPipe[2] = {-1, -1};
    bool m_started = false;
};

}  // namespace qiralpaca
