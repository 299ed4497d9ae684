// indi_qir_dome: the link, the operations and their completion polls, the
// settings dialog runs. Each starts on the event loop, runs its plug-in
// calls as a worker job and comes back as a reply.
#include "qir_dome.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "paths.h"
#include "qir_dome_common.h"
#include "services.h"

namespace qirindi {

using namespace detail;


// ---------------------------------------------------------------------------
// Link

std::string QirDome::loadPlugIn(const std::string& path)
{
    if (m_host.plugin && m_host.pluginPath == path)
        return std::string();
    m_host.plugin.reset();
    std::string error;
    if (m_host.ini.path().empty() && !m_host.ini.load(m_settingsPath, error))
        return error;
    std::unique_ptr<qirhost::PlugIn> plugin(new qirhost::PlugIn);
    m_host.dialog.folder = qirhost::folderOf(path);
    if (!plugin->load(path, error) ||
        !plugin->create(m_host.ini, qirhost::terminalDialogFactory(m_host.dialog), error))
        return error;
    if (!plugin->serialParams || !plugin->settingsDialog)
        return "the plug-in " + path + " offers no serial port settings or no settings dialog";
    m_host.plugin = std::move(plugin);
    m_host.pluginPath = path;
    return std::string();
}

void QirDome::resetDialog(qirhost::DialogSession::Mode mode)
{
    const std::string folder = m_host.dialog.folder;
    m_host.dialog = qirhost::DialogSession();
    m_host.dialog.folder = folder;
    m_host.dialog.mode = mode;
}

int QirDome::runDialog(qirhost::DialogSession::Mode mode, const Values& assignments)
{
    resetDialog(mode);
    m_host.dialog.assignments = assignments;
    return m_host.plugin->settingsDialog->execModalSettingsDialog();
}

void QirDome::connectDome()
{
    m_connecting = true;
    const std::string port = m_portT[0].text ? m_portT[0].text : "";
    const std::string path = m_pluginT[0].text ? m_pluginT[0].text : "";
    ISwitchVectorProperty* sp = getSwitch("CONNECTION");
    if (sp) {
        sp->s = IPS_BUSY;
        IDSetSwitch(sp, "linking to the controller on %s", port.c_str());
    }
    m_worker.post([this, port, path] {
        struct Result {
            std::string error;
            int rc = 0;
            std::string firmware, name;
            Values values;
            double az = 0, el = 0;
            int azRc = 0;
        } r;
        r.error = loadPlugIn(path);
        if (r.error.empty()) {
            qirhost::PlugIn& p = *m_host.plugin;
            p.serialParams->setPortName(port.c_str());
            r.rc = p.dome->establishLink();
            if (r.rc == 0) {
                qirhost::StdString firmware;
                p.dome->deviceInfoFirmwareVersion(firmware);
                r.firmware = firmware.str();
                r.name = p.pluginName;
                if (runDialog(qirhost::DialogSession::Show, {}) == 0)
                    r.values = m_host.dialog.values;
                r.azRc = p.dome->dapiGetAzEl(&r.az, &r.el);
            }
        }
        m_worker.reply([this, port, r] {
            m_connecting = false;
            if (!r.error.empty()) {
                setConnected(false, IPS_ALERT, r.error.c_str());
                return;
            }
            if (r.rc) {
                const std::string message =
                    "cannot link to the controller on " + port + ": " + codeText(r.rc);
                setConnected(false, IPS_ALERT, message.c_str());
                return;
            }
            m_linked = true;
            IUSaveText(&m_infoT[0], r.firmware.c_str());
            IUSaveText(&m_infoT[1], r.name.c_str());
            m_infoTP.s = IPS_OK;
            if (r.azRc == 0)
                DomeAbsPosN[0].value = r.az;
            DomeAbsPosNP.s = IPS_IDLE;
            IUResetSwitch(&ParkSP);
            ParkSP.s = IPS_IDLE;
            IUResetSwitch(&DomeShutterSP);
            DomeShutterSP.s = IPS_IDLE;
            std::string message = "linked to " + r.name + " on " + port;
            if (!r.firmware.empty())
                message += ", firmware " + r.firmware;
            setConnected(true, IPS_OK, message.c_str());
            updateProperties();
            applyValues(r.values);
        });
    });
}

void QirDome::disconnectDome()
{
    m_host.cancelCalibration = 1;
    m_worker.post([this] {
        if (m_host.plugin)
            m_host.plugin->dome->terminateLink();
        m_worker.reply([this] {
            m_linked = false;
            m_calibrating = false;
            m_motion = Running();
            m_shutter = Running();
            setConnected(false, IPS_IDLE, "unlinked");
            updateProperties();
        });
    });
}

// ---------------------------------------------------------------------------
// Operations

void QirDome::setPropertyState(Op op, IPState state, const char* message)
{
    switch (op) {
    case Op::Goto:
        DomeAbsPosNP.s = state;
        IDSetNumber(&DomeAbsPosNP, message ? "%s" : nullptr, message);
        break;
    case Op::Home:
        m_homeSP.s = state;
        if (state != IPS_BUSY)
            IUResetSwitch(&m_homeSP);
        IDSetSwitch(&m_homeSP, message ? "%s" : nullptr, message);
        break;
    case Op::Park:
    case Op::Unpark:
        ParkSP.s = state;
        IDSetSwitch(&ParkSP, message ? "%s" : nullptr, message);
        break;
    case Op::Open:
    case Op::Close:
        DomeShutterSP.s = state;
        IDSetSwitch(&DomeShutterSP, message ? "%s" : nullptr, message);
        break;
    case Op::None:
        break;
    }
}

void QirDome::begin(Running& slot, Op op, int (DomeDriverInterface::*start)(),
                    const std::string& what)
{
    if (slot.op != Op::None && slot.op != op)
        setPropertyState(slot.op, IPS_IDLE, (std::string(opName(static_cast<int>(slot.op))) +
                                             " superseded by " + what).c_str());
    setPropertyState(op, IPS_BUSY, nullptr);
    launch(slot, op, [start](DomeDriverInterface& dome) { return (dome.*start)(); }, what);
}

void QirDome::launch(Running& slot, Op op, std::function<int(DomeDriverInterface&)> start,
                     const std::string& what)
{
    slot.op = op;
    slot.serial = ++m_serial;
    slot.started = Clock::now();
    Running* where = &slot;
    const unsigned serial = slot.serial;
    m_worker.post([this, start, what, where, serial] {
        const int rc = start(*m_host.plugin->dome);
        if (rc == 0)
            return;
        m_worker.reply([this, rc, what, where, serial] {
            if (where->serial == serial && where->op != Op::None)
                finish(*where, IPS_ALERT, what + " failed: " + codeText(rc));
        });
    });
}

void QirDome::finish(Running& slot, IPState state, const std::string& message)
{
    const Op op = slot.op;
    slot.op = Op::None;
    if (state == IPS_ALERT)
        LOGF_ERROR("%s", message.c_str());
    setPropertyState(op, state, message.c_str());
}

void QirDome::startGoto(double az)
{
    char what[48];
    std::snprintf(what, sizeof what, "goto %.2f", az);
    if (m_motion.op != Op::None && m_motion.op != Op::Goto)
        setPropertyState(m_motion.op, IPS_IDLE, "superseded by a goto");
    setPropertyState(Op::Goto, IPS_BUSY, what);
    launch(m_motion, Op::Goto,
           [az](DomeDriverInterface& dome) { return dome.dapiGotoAzEl(az, 0.0); }, what);
}

void QirDome::startSync(double az)
{
    DomeSyncNP.s = IPS_BUSY;
    IDSetNumber(&DomeSyncNP, nullptr);
    m_worker.post([this, az] {
        const int rc = m_host.plugin->dome->dapiSync(az, 0.0);
        m_worker.reply([this, rc, az] {
            if (rc) {
                DomeSyncNP.s = IPS_ALERT;
                IDSetNumber(&DomeSyncNP, "sync %.2f failed: %s", az, codeText(rc).c_str());
                return;
            }
            DomeSyncN[0].value = az;
            DomeSyncNP.s = IPS_OK;
            IDSetNumber(&DomeSyncNP, "synced: the dome counts as at azimuth %.2f", az);
        });
    });
}

void QirDome::startAbort()
{
    m_host.cancelCalibration = 1;
    AbortSP.s = IPS_BUSY;
    IDSetSwitch(&AbortSP, nullptr);
    // Ahead of whatever is queued.
    m_worker.post([this] {
        const int rc = m_host.plugin->dome->dapiAbort();
        m_worker.reply([this, rc] {
            for (Running* slot : {&m_motion, &m_shutter})
                if (slot->op != Op::None)
                    finish(*slot, IPS_IDLE, std::string(opName(static_cast<int>(slot->op))) +
                                                " aborted");
            IUResetSwitch(&AbortSP);
            AbortSP.s = rc ? IPS_ALERT : IPS_OK;
            const std::string message =
                rc ? "abort failed: " + codeText(rc) : std::string("the dome was told to stop");
            IDSetSwitch(&AbortSP, "%s", message.c_str());
        });
    }, true);
}

void QirDome::startShutter(bool open)
{
    IUResetSwitch(&DomeShutterSP);
    DomeShutterS[open ? 0 : 1].s = ISS_ON;
    begin(m_shutter, open ? Op::Open : Op::Close,
          open ? &DomeDriverInterface::dapiOpen : &DomeDriverInterface::dapiClose,
          open ? "open" : "close");
}

void QirDome::startPark(bool park)
{
    IUResetSwitch(&ParkSP);
    ParkS[park ? 0 : 1].s = ISS_ON;
    begin(m_motion, park ? Op::Park : Op::Unpark,
          park ? &DomeDriverInterface::dapiPark : &DomeDriverInterface::dapiUnpark,
          park ? "park" : "unpark");
}

void QirDome::startHome()
{
    m_homeS[0].s = ISS_ON;
    begin(m_motion, Op::Home, &DomeDriverInterface::dapiFindHome, "find home");
}

void QirDome::startCalibration()
{
    m_calibrating = true;
    m_host.cancelCalibration = 0;
    m_calibrateS[0].s = ISS_ON;
    m_calibrateSP.s = IPS_BUSY;
    IDSetSwitch(&m_calibrateSP, "calibrating: one full turn, then home");
    m_worker.post([this] {
        resetDialog(qirhost::DialogSession::Calibrate);
        m_host.dialog.timerMs = kDialogTimerMs;
        m_host.dialog.timeoutSeconds = kCalibrationTimeoutS;
        m_host.dialog.interrupted = &m_host.cancelCalibration;
        m_host.dialog.onTick = [this](double) {
            m_worker.reply([this] {
                if (m_calibrating)
                    IDSetSwitch(&m_calibrateSP, nullptr);
            });
        };
        const int rc = m_host.plugin->settingsDialog->execModalSettingsDialog();
        const qirhost::DialogSession outcome = m_host.dialog;
        Values values;
        if (rc == 0 && outcome.calibrationEnded && outcome.messages.empty() &&
            runDialog(qirhost::DialogSession::Show, {}) == 0)
            values = m_host.dialog.values;
        m_worker.reply([this, rc, outcome, values] {
            m_calibrating = false;
            IUResetSwitch(&m_calibrateSP);
            std::string message;
            IPState state = IPS_OK;
            if (rc) {
                state = IPS_ALERT;
                message = "the calibration could not start: " + codeText(rc);
            } else if (!outcome.calibrationStarted) {
                state = IPS_ALERT;
                message = "the calibration did not start";
            } else if (outcome.wasInterrupted) {
                state = IPS_IDLE;
                message = "calibration cancelled; the dome was told to stop";
            } else if (outcome.timedOut) {
                state = IPS_ALERT;
                message = "the calibration did not complete in time; the dome was told to stop";
            } else if (!outcome.messages.empty()) {
                state = IPS_ALERT;
                message = outcome.messages.front().second;
            } else {
                message = "calibration complete";
                for (const auto& v : values)
                    if (v.first == "ticksPerRev")
                        message += ": " + v.second + " encoder counts per turn";
            }
            m_calibrateSP.s = state;
            if (state == IPS_ALERT)
                LOGF_ERROR("%s", message.c_str());
            IDSetSwitch(&m_calibrateSP, "%s", message.c_str());
            applyValues(values);
        });
    });
}

void QirDome::startApply(const Values& assignments, const std::string& vector)
{
    m_worker.post([this, assignments, vector] {
        const int rc = runDialog(qirhost::DialogSession::Apply, assignments);
        const std::string error = m_host.dialog.error;
        const Values values = m_host.dialog.values;
        m_worker.reply([this, rc, error, values, vector] {
            SettingVector* v = settingVector(vector);   // none for the park policy
            ISwitchVectorProperty* sp = vector == kPolicyProperty ? &ShutterParkPolicySP
                                        : v && v->isSwitch        ? &v->svp
                                                                  : nullptr;
            INumberVectorProperty* np = v && !v->isSwitch ? &v->nvp : nullptr;
            std::string message;
            IPState state = IPS_OK;
            if (!error.empty()) {
                state = IPS_ALERT;
                message = error + "; nothing was changed";
            } else if (rc) {
                state = IPS_ALERT;
                message = "the settings dialog failed: " + codeText(rc);
            }
            if (state == IPS_OK)
                applyValues(values);
            if (sp) {
                sp->s = state;
                IDSetSwitch(sp, message.empty() ? nullptr : "%s", message.c_str());
            } else if (np) {
                np->s = state;
                IDSetNumber(np, message.empty() ? nullptr : "%s", message.c_str());
            }
        });
    });
}

void QirDome::applyValues(const Values& values)
{
    std::vector<std::string> touched;
    for (const auto& v : values) {
        const qirhost::DialogField* f = qirhost::findDialogField(v.first);
        if (!f || !qirhost::holdsValue(*f))
            continue;
        const double value = std::strtod(v.second.c_str(), nullptr);
        if (std::strcmp(f->indiProperty, kPolicyProperty) == 0) {
            ISwitch* s = IUFindSwitch(&ShutterParkPolicySP, f->indiElement);
            if (s)
                s->s = value != 0 ? ISS_ON : ISS_OFF;
            if (std::strcmp(f->widget, "closeOnPark") == 0)
                m_closeOnPark = value != 0;
            else if (std::strcmp(f->widget, "openOnUnpark") == 0)
                m_openOnUnpark = value != 0;
        } else if (SettingVector* vec = settingVector(f->indiProperty)) {
            if (vec->isSwitch) {
                if (ISwitch* s = IUFindSwitch(&vec->svp, f->indiElement))
                    s->s = value != 0 ? ISS_ON : ISS_OFF;
            } else if (INumber* num = IUFindNumber(&vec->nvp, f->indiElement)) {
                num->value = value;
            }
        } else {
            continue;
        }
        if (std::find(touched.begin(), touched.end(), f->indiProperty) == touched.end())
            touched.push_back(f->indiProperty);
    }
    for (const std::string& name : touched) {
        if (name == kPolicyProperty) {
            if (ShutterParkPolicySP.s == IPS_IDLE)
                ShutterParkPolicySP.s = IPS_OK;
            IDSetSwitch(&ShutterParkPolicySP, nullptr);
        } else if (SettingVector* vec = settingVector(name)) {
            if (vec->isSwitch) {
                if (vec->svp.s == IPS_IDLE)
                    vec->svp.s = IPS_OK;
                IDSetSwitch(&vec->svp, nullptr);
            } else {
                if (vec->nvp.s == IPS_IDLE)
                    vec->nvp.s = IPS_OK;
                IDSetNumber(&vec->nvp, nullptr);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Polling

void QirDome::TimerHit()
{
    m_timerId = -1;
    if (!m_linked)
        return;
    if (!m_pollInFlight && !m_worker.busy()) {
        postPoll();
    } else {
        // The plug-in is busy (a calibration's home wait, a query retrying):
        // clients keep getting the last known position meanwhile.
        IDSetNumber(&DomeAbsPosNP, nullptr);
    }
    for (Running* slot : {&m_motion, &m_shutter}) {
        if (slot->op == Op::None)
            continue;
        const double elapsed = std::chrono::duration<double>(Clock::now() - slot->started).count();
        if (elapsed > m_timeoutN[0].value) {
            char message[120];
            std::snprintf(message, sizeof message,
                          "%s did not complete within %.0f s; the dome was told to stop",
                          opName(static_cast<int>(slot->op)), m_timeoutN[0].value);
            finish(*slot, IPS_ALERT, message);
            m_worker.post([this] { m_host.plugin->dome->dapiAbort(); }, true);
        }
    }
    m_timerId = SetTimer(getCurrentPollingPeriod());
}

void QirDome::postPoll()
{
    m_pollInFlight = true;
    const Running motion = m_motion, shutter = m_shutter;
    m_worker.post([this, motion, shutter] {
        struct Poll {
            int azRc = 0;
            double az = 0, el = 0;
            int rc[2] = {0, 0};
            bool done[2] = {false, false};
        } p;
        DomeDriverInterface& dome = *m_host.plugin->dome;
        const Running ops[2] = {motion, shutter};
        for (int i = 0; i < 2; ++i)
            if (ops[i].op != Op::None)
                p.rc[i] = (dome.*doneOf(static_cast<int>(ops[i].op)))(&p.done[i]);
        p.azRc = dome.dapiGetAzEl(&p.az, &p.el);
        m_worker.reply([this, motion, shutter, p] {
            m_pollInFlight = false;
            if (!m_linked)
                return;
            if (p.azRc == 0)
                DomeAbsPosN[0].value = p.az;
            IDSetNumber(&DomeAbsPosNP, nullptr);
            Running* slots[2] = {&m_motion, &m_shutter};
            const Running ops[2] = {motion, shutter};
            for (int i = 0; i < 2; ++i) {
                Running& slot = *slots[i];
                if (ops[i].op == Op::None || slot.op != ops[i].op || slot.serial != ops[i].serial)
                    continue;   // finished or replaced meanwhile
                const std::string what = opName(static_cast<int>(slot.op));
                if (p.rc[i]) {
                    finish(slot, IPS_ALERT, what + " failed while waiting for it: " +
                                                codeText(p.rc[i]));
                    continue;
                }
                if (!p.done[i])
                    continue;
                const Op op = slot.op;
                finish(slot, IPS_OK, what + " complete");
                if ((op == Op::Park && m_closeOnPark) || op == Op::Close) {
                    IUResetSwitch(&DomeShutterSP);
                    DomeShutterS[1].s = ISS_ON;
                    if (op == Op::Park) {
                        DomeShutterSP.s = IPS_OK;
                        IDSetSwitch(&DomeShutterSP, "the shutter closed with the park");
                    }
                } else if (op == Op::Unpark && m_openOnUnpark) {
                    IUResetSwitch(&DomeShutterSP);
                    DomeShutterS[0].s = ISS_ON;
                    DomeShutterSP.s = IPS_OK;
                    IDSetSwitch(&DomeShutterSP, "the shutter opened with the unpark");
                }
            }
        });
    });
}

}  // namespace qirindi
