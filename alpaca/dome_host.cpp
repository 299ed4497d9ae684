#include "dome_host.h"

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <random>
#include <utility>

#include "services.h"

namespace qiralpaca {

namespace {

using qirhost::codeText;
using qirhost::domeOpInfo;

const char* const kIdentitySection = "Alpaca";
const char* const kUniqueIdKey = "UniqueID";
// Longest a Connected=True or False waits for the link to be made or ended.
const auto kLinkWait = std::chrono::seconds(30);

std::string newUuid()
{
    std::random_device random;
    unsigned char b[16];
    for (unsigned char& c : b)
        c = static_cast<unsigned char>(random() & 0xFF);
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);   // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);   // RFC 4122 variant
    char text[40];
    std::snprintf(text, sizeof text,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return text;
}

Status driverFailure(int rc, const std::string& what)
{
    return Status{driverError(rc), what + ": " + codeText(rc)};
}

}  // namespace

DomeHost::DomeHost(Config config) : m_config(std::move(config)) {}

DomeHost::~DomeHost()
{
    stop();
}

bool DomeHost::start(std::string& error)
{
    if (!m_host.ini.load(m_config.settingsPath, error))
        return false;
    if (!m_host.ini.get(kIdentitySection, kUniqueIdKey, m_uniqueId) || m_uniqueId.empty()) {
        m_uniqueId = newUuid();
        const int rc = m_host.ini.set(kIdentitySection, kUniqueIdKey, m_uniqueId);
        if (rc) {
            error = "cannot store the server's UniqueID in " + m_config.settingsPath + ": " +
                    qirhost::describeResult(rc);
            return false;
        }
    }
    if (::pipe(m_stopPipe) != 0) {
        error = "cannot make the loop's pipe";
        return false;
    }
    if (!m_worker.start(error))
        return false;

    // The plug-in is loaded on the thread that will own it.
    std::promise<std::string> loaded;
    m_worker.post([this, &loaded] { loaded.set_value(m_host.load(m_config.pluginPath)); });
    error = loaded.get_future().get();
    if (!error.empty()) {
        m_worker.stop();
        return false;
    }
    m_state.pluginName = m_host.plugin->pluginName;   // the worker is idle now
    m_started = true;
    m_loop = std::thread([this] { loop(); });
    return true;
}

void DomeHost::interrupt()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_interrupted = true;
    m_changed.notify_all();
}

void DomeHost::stop()
{
    if (!m_started)
        return;
    m_started = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        cancelCalibration();
    }
    const char byte = 1;
    if (::write(m_stopPipe[1], &byte, 1) < 0) {
    }
    m_loop.join();
    // The driver object and the library go away on the thread that owns them.
    m_worker.stop([this] {
        if (m_host.plugin && m_host.plugin->dome)
            m_host.plugin->dome->terminateLink();
        m_host.plugin.reset();
    });
    for (int& fd : m_stopPipe) {
        ::close(fd);
        fd = -1;
    }
}

// ---------------------------------------------------------------------------
// The loop thread: replies, polls, time-outs.

void DomeHost::loop()
{
    pollfd fds[2] = {{m_worker.wakeFd(), POLLIN, 0}, {m_stopPipe[0], POLLIN, 0}};
    const auto period = std::chrono::milliseconds(m_config.pollMs);
    auto next = Clock::now() + period;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
        const int n = ::poll(fds, 2, left > 0 ? static_cast<int>(left) : 0);
        if (n > 0 && (fds[1].revents & POLLIN))
            return;
        if (n > 0 && (fds[0].revents & POLLIN))
            m_worker.runReplies();
        if (Clock::now() >= next) {
            next = Clock::now() + period;
            std::lock_guard<std::mutex> lock(m_mutex);
            tick();
        }
    }
}

void DomeHost::tick()
{
    if (!m_state.connected)
        return;
    for (Running* slot : {&m_motion, &m_shutter}) {
        if (slot->op == Op::None)
            continue;
        if (slot->seconds() > m_config.timeoutSeconds) {
            fail(*slot, Status{kDriverErrorBase,
                               qirhost::overdueText(slot->op, m_config.timeoutSeconds)});
            m_worker.post([this] { m_host.plugin->dome->dapiAbort(); }, true);
        }
    }
    if (!m_pollInFlight && !m_worker.busy())
        postPoll();
}

void DomeHost::postPoll()
{
    m_pollInFlight = true;
    const Running motion = m_motion, shutter = m_shutter;
    m_worker.post([this, motion, shutter] {
        const qirhost::PollRound p = qirhost::pollRound(*m_host.plugin->dome, motion.op, shutter.op);
        m_worker.reply([this, motion, shutter, p] {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_pollInFlight = false;
            if (!m_state.connected)
                return;
            if (p.azRc == 0) {
                m_state.azimuth = p.az;
                m_state.altitude = p.el;
                // The plug-in sees the shutter open; a close is only ever
                // known from its own completion.
                if (m_shutter.op == Op::None && m_motion.op != Op::Park && p.el >= 90.0 &&
                    m_state.shutter == kShutterClosed)
                    m_state.shutter = kShutterOpen;
            }
            Running* slots[2] = {&m_motion, &m_shutter};
            const Running ops[2] = {motion, shutter};
            for (int i = 0; i < 2; ++i) {
                Running& slot = *slots[i];
                if (!slot.runs(ops[i]))
                    continue;   // finished or replaced meanwhile
                if (p.rc[i])
                    fail(slot, driverFailure(p.rc[i], std::string(domeOpInfo(slot.op).name) +
                                                          " failed while waiting for it"));
                else if (p.done[i])
                    finish(slot);
            }
        });
    });
}

// ---------------------------------------------------------------------------
// Operations (with m_mutex held)

Status DomeHost::refuse(const char* what) const
{
    if (!m_state.connected)
        return Status{kNotConnected, std::string(what) + " refused: the dome is not connected"};
    if (m_state.calibrating)
        return Status{kInvalidOperation, std::string(what) + " refused: a calibration is running"};
    return Status();
}

void DomeHost::cancelCalibration()
{
    // The dialog's timer loop on the worker reads the flag between ticks.
    if (m_state.calibrating)
        m_host.cancelCalibration = true;
}

bool DomeHost::closeOnPark() const
{
    for (const auto& v : m_state.settings)
        if (v.first == "closeOnPark")
            return v.second == "1";
    return false;
}

void DomeHost::launch(Running& slot, Op op, std::function<int(DomeDriverInterface&)> start)
{
    slot.begin(op, ++m_serial);
    if (domeOpInfo(op).shutter) {
        m_state.shutterMoving = true;
        m_state.shutter = op == Op::Open ? kShutterOpening : kShutterClosing;
        m_shutterError = Status();
    } else {
        m_state.moving = true;
        m_state.atHome = false;
        m_state.atPark = false;
        m_motionError = Status();
        if (op == Op::Park && closeOnPark() && m_state.shutter != kShutterClosed)
            m_state.shutter = kShutterClosing;
    }
    Running* where = &slot;
    const unsigned serial = slot.serial;
    m_worker.post([this, start, op, where, serial] {
        const int rc = start(*m_host.plugin->dome);
        if (rc == 0)
            return;
        m_worker.reply([this, rc, op, where, serial] {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (where->serial != serial || where->op != op)
                return;
            Status why = driverFailure(rc, std::string(domeOpInfo(op).name) + " failed");
            if (op == Op::Open)
                why.message += "; the plug-in refuses to open the shutter while the controller "
                               "reports rain or snow, and then sends nothing";
            fail(*where, why);
        });
    });
}

void DomeHost::fail(Running& slot, Status why)
{
    const Op op = slot.op;
    slot.op = Op::None;
    if (domeOpInfo(op).shutter) {
        m_state.shutterMoving = false;
        m_state.shutter = kShutterError;
        m_shutterError = std::move(why);
    } else {
        m_state.moving = false;
        // A park that was to close the shutter left it unknown.
        if (op == Op::Park && m_shutter.op == Op::None && m_state.shutter == kShutterClosing)
            m_state.shutter = kShutterError;
        m_motionError = std::move(why);
    }
}

void DomeHost::finish(Running& slot)
{
    const Op op = slot.op;
    slot.op = Op::None;
    switch (op) {
    case Op::Open:
    case Op::Close:
        m_state.shutterMoving = false;
        m_state.shutter = op == Op::Open ? kShutterOpen : kShutterClosed;
        break;
    case Op::Park:
        m_state.atPark = true;
        m_state.atHome = true;
        if (m_shutter.op == Op::None && m_state.shutter == kShutterClosing)
            m_state.shutter = kShutterClosed;
        m_state.moving = false;
        break;
    case Op::Home:
        m_state.atHome = true;
        m_state.moving = false;
        break;
    default:
        m_state.moving = false;
        break;
    }
}

// ---------------------------------------------------------------------------
// Device, from the HTTP threads

DomeState DomeHost::snapshot() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_state;
}

Status DomeHost::takeError(unsigned parts)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (Status* s : {(parts & kLink) ? &m_linkError : nullptr,
                      (parts & kMotion) ? &m_motionError : nullptr,
                      (parts & kShutter) ? &m_shutterError : nullptr}) {
        if (s && !s->ok()) {
            Status out = std::move(*s);
            *s = Status();
            return out;
        }
    }
    return Status();
}

Status DomeHost::connect(bool wait)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_state.connected && !m_state.connecting) {
        m_state.connecting = true;
        m_state.connectError.clear();
        m_linkError = Status();
        const std::string port = m_config.serialPort;
        m_worker.post([this, port] {
            const qirhost::LinkRun r = m_host.link(port);
            m_worker.reply([this, r] {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_state.connecting = false;
                m_state.port = r.port;
                if (r.rc) {
                    m_linkError = driverFailure(r.rc, "cannot link to the controller on " + r.port);
                    m_state.connectError = m_linkError.message;
                } else {
                    m_state.connected = true;
                    m_state.firmware = r.firmware;
                    m_state.settings = r.values;
                    if (r.azRc == 0) {
                        m_state.azimuth = r.az;
                        m_state.altitude = r.el;
                    }
                    m_state.shutter = r.azRc == 0 && r.el >= 90.0 ? kShutterOpen : kShutterClosed;
                    m_state.moving = m_state.shutterMoving = m_state.calibrating = false;
                    m_state.atHome = m_state.atPark = false;
                    m_motion = m_shutter = Running();
                    m_motionError = m_shutterError = Status();
                }
                m_changed.notify_all();
            });
        });
    }
    if (!wait)
        return Status();
    m_changed.wait_for(lock, kLinkWait, [this] { return !m_state.connecting || m_interrupted; });
    if (m_state.connected)
        return Status();
    if (m_state.connecting)
        return Status{kDriverErrorBase, "the link is not made yet; read connecting"};
    Status why = m_linkError;
    m_linkError = Status();
    return why.ok() ? Status{kDriverErrorBase, "the link failed"} : why;
}

Status DomeHost::disconnect(bool wait)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_state.connected || m_state.connecting) {
        cancelCalibration();
        m_state.connecting = true;
        m_worker.post([this] {
            m_host.plugin->dome->terminateLink();
            m_worker.reply([this] {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_state.connected = m_state.connecting = false;
                m_state.moving = m_state.shutterMoving = m_state.calibrating = false;
                m_motion = m_shutter = Running();
                m_changed.notify_all();
            });
        });
    }
    if (wait)
        m_changed.wait_for(lock, kLinkWait, [this] { return !m_state.connecting || m_interrupted; });
    return Status();
}

Status DomeHost::slewToAzimuth(double azimuth)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Status s = refuse("slewtoazimuth");
    if (s.ok())
        launch(m_motion, Op::Goto,
               [azimuth](DomeDriverInterface& d) { return d.dapiGotoAzEl(azimuth, 0.0); });
    return s;
}

Status DomeHost::syncToAzimuth(double azimuth)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Status s = refuse("synctoazimuth");
    if (!s.ok())
        return s;
    m_state.azimuth = azimuth;
    m_worker.post([this, azimuth] {
        const int rc = m_host.plugin->dome->dapiSync(azimuth, 0.0);
        if (rc == 0)
            return;
        m_worker.reply([this, rc] {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_motionError = driverFailure(rc, "sync failed");
        });
    });
    return s;
}

Status DomeHost::abortSlew()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_state.connected)
        return refuse("abortslew");
    cancelCalibration();
    if (m_state.shutter == kShutterOpening || m_state.shutter == kShutterClosing)
        m_state.shutter = kShutterError;   // stopped midway
    m_motion = m_shutter = Running();
    m_state.moving = m_state.shutterMoving = false;
    // Ahead of whatever is queued.
    m_worker.post([this] {
        const int rc = m_host.plugin->dome->dapiAbort();
        if (rc == 0)
            return;
        m_worker.reply([this, rc] {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_motionError = driverFailure(rc, "abort failed");
        });
    }, true);
    return Status();
}

Status DomeHost::startPlain(const char* what, Running& slot, Op op)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Status s = refuse(what);
    if (s.ok()) {
        int (DomeDriverInterface::*start)() = domeOpInfo(op).start;
        launch(slot, op, [start](DomeDriverInterface& d) { return (d.*start)(); });
    }
    return s;
}

Status DomeHost::openShutter()
{
    return startPlain("openshutter", m_shutter, Op::Open);
}

Status DomeHost::closeShutter()
{
    return startPlain("closeshutter", m_shutter, Op::Close);
}

Status DomeHost::park()
{
    return startPlain("park", m_motion, Op::Park);
}

Status DomeHost::findHome()
{
    return startPlain("findhome", m_motion, Op::Home);
}

// ---------------------------------------------------------------------------
// The settings dialog

// The fields a settings change reports, over the ones published: a change
// of some fields leaves the others as they were.
static void mergeSettings(Values& published, const Values& changed)
{
    for (const auto& c : changed) {
        auto it = published.begin();
        while (it != published.end() && it->first != c.first)
            ++it;
        if (it == published.end())
            published.push_back(c);
        else
            it->second = c.second;
    }
}

Status DomeHost::applySettings(const Values& assignments, unsigned& serial)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Status s = refuse("the change");
    if (!s.ok())
        return s;
    serial = ++m_state.applySerial;
    m_state.applyState = "running";
    m_state.applyMessage.clear();
    m_worker.post([this, assignments, serial] {
        const qirhost::SettingsRun run = m_host.applySettings(assignments);
        m_worker.reply([this, run, serial] {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (serial != m_state.applySerial)
                return;
            m_state.applyMessage = run.problem();
            if (!m_state.applyMessage.empty()) {
                m_state.applyState = run.error.empty() ? "failed" : "refused";
            } else {
                m_state.applyState = "saved";
                m_state.applyMessage =
                    "sent to the controller; the options are stored in the settings file";
                mergeSettings(m_state.settings, run.values);
            }
        });
    });
    return s;
}

Status DomeHost::calibrate(unsigned& serial)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Status s = refuse("calibrate");
    if (!s.ok())
        return s;
    if (m_motion.op != Op::None)
        return Status{kInvalidOperation, std::string("calibrate refused: the dome is busy with a ") +
                                             domeOpInfo(m_motion.op).name};
    serial = ++m_state.calibrationSerial;
    m_state.calibrating = true;
    m_state.atHome = m_state.atPark = false;
    m_state.calibrationState = "running";
    m_state.calibrationMessage.clear();
    m_state.calibrationSeconds = 0;
    m_host.cancelCalibration = false;
    m_worker.post([this, serial] {
        const qirhost::CalibrationRun run = m_host.calibrate([this, serial](double elapsed) {
            m_worker.reply([this, serial, elapsed] {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (serial == m_state.calibrationSerial && m_state.calibrating)
                    m_state.calibrationSeconds = elapsed;
            });
        });
        m_worker.reply([this, run, serial] {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_state.calibrating = false;
            const std::string detail = run.detail();
            std::string state, message;
            switch (run.result()) {
            case qirhost::CalibrationRun::Complete:
                state = "complete";
                message = "Calibration complete" + (detail.empty() ? "" : ": " + detail);
                break;
            case qirhost::CalibrationRun::Cancelled:
                state = "cancelled";
                message = "Calibration cancelled; the dome was told to stop";
                break;
            case qirhost::CalibrationRun::Failed:
                state = "failed";
                message = "Calibration failed: " + detail;
                break;
            }
            if (serial == m_state.calibrationSerial) {
                m_state.calibrationState = state;
                m_state.calibrationMessage = message;
            }
            if (!run.values.empty())
                m_state.settings = run.values;
        });
    });
    return s;
}

}  // namespace qiralpaca
