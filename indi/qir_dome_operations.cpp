// indi_qir_dome: the link, the operations and their completion polls, the
// settings dialog runs. Each starts on the event loop, runs its plug-in
// calls as a worker job and comes back as a reply.
#include "qir_dome.h"

#include <algorithm>
#include <cmath>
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
    std::string error;
    if (m_host.ini.path().empty() && !m_host.ini.load(m_settingsPath, error))
        return error;
    return m_host.load(path);
}

void QirDome::connectDome()
{
    m_connecting = true;
    const std::string port = m_portT[0].text ? m_portT[0].text : "";
    const std::string path = m_pluginT[0].text ? m_pluginT[0].text : "";
    ISwitchVectorProperty* sp = raw(getSwitch("CONNECTION"));
    if (sp) {
        sp->s = IPS_BUSY;
        IDSetSwitch(sp, "linking to the controller on %s", port.c_str());
    }
    m_worker.post([this, port, path] {
        struct Result {
            std::string error;
            qirhost::LinkRun link;
            std::string name;
            ShutterReading shutter;
        } r;
        r.error = loadPlugIn(path);
        if (r.error.empty()) {
            r.link = m_host.link(port);
            r.name = m_host.plugin->pluginName;
            if (r.link.rc == 0)
                r.shutter = readShutter(*m_host.plugin->dome);
        }
        m_worker.reply([this, port, r] {
            m_connecting = false;
            if (!r.error.empty()) {
                setConnected(false, IPS_ALERT, r.error.c_str());
                return;
            }
            if (r.link.rc) {
                const std::string message =
                    "cannot link to the controller on " + port + ": " + codeText(r.link.rc);
                setConnected(false, IPS_ALERT, message.c_str());
                return;
            }
            m_linked = true;
            IUSaveText(&m_infoT[0], r.link.firmware.c_str());
            IUSaveText(&m_infoT[1], r.name.c_str());
            m_infoTP.s = IPS_OK;
            // Nothing of an earlier link is running now.
            INumberVectorProperty* position = raw(DomeAbsPosNP);
            if (r.link.azRc == 0)
                position->np[0].value = r.link.az;
            position->s = IPS_IDLE;
            ISwitchVectorProperty* motion = raw(DomeMotionSP);
            IUResetSwitch(motion);
            motion->s = IPS_IDLE;
            raw(DomeSyncNP)->s = IPS_IDLE;
            raw(AbortSP)->s = IPS_IDLE;
            m_DomeState = DOME_IDLE;
            std::string message = "linked to " + r.name + " on " + port;
            if (!r.link.firmware.empty())
                message += ", firmware " + r.link.firmware;
            setConnected(true, IPS_OK, message.c_str());
            updateProperties();
            applyValues(r.link.values);
            // What the controller reports, from the first moment.
            showShutter(r.shutter);
            InitPark();
            if (isParked() && !(r.link.azRc == 0 && atHome(r.link.az))) {
                LOGF_WARN("the park data says parked, but the dome is at azimuth %.2f, not at "
                          "home (%.2f): unparked",
                          r.link.az, setting("QIR_ROTATION", "HOME_AZ"));
                SetParked(false);
            }
        });
    });
}

void QirDome::disconnectDome()
{
    m_host.cancelCalibration = true;
    ISwitchVectorProperty* sp = raw(getSwitch("CONNECTION"));
    if (sp) {
        sp->s = IPS_BUSY;
        IDSetSwitch(sp, "unlinking");
    }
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

void QirDome::launch(Running& slot, Op op, std::function<int(DomeDriverInterface&)> start,
                     std::string what)
{
    if (!start) {
        int (DomeDriverInterface::*call)() = domeOpInfo(op).start;
        start = [call](DomeDriverInterface& dome) { return (dome.*call)(); };
    }
    if (what.empty())
        what = domeOpInfo(op).name;
    slot.begin(op, ++m_serial);
    Running* where = &slot;
    const unsigned serial = slot.serial;
    const unsigned aborts = m_aborts;
    m_worker.post([this, start, what, where, serial, aborts] {
        // An abort posted after this start runs first: the start is dropped.
        if (m_aborts != aborts)
            return;
        const int rc = start(*m_host.plugin->dome);
        if (rc == 0)
            return;
        m_worker.reply([this, rc, what, where, serial] {
            if (m_linked && where->serial == serial && where->op != Op::None)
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
    else if (!message.empty())
        LOGF_INFO("%s", message.c_str());
    switch (op) {
    case Op::Goto:
        endMotion(state);
        break;
    case Op::Home:
        m_homeSP.s = state;
        IUResetSwitch(&m_homeSP);
        IDSetSwitch(&m_homeSP, nullptr);
        endMotion(state);
        break;
    case Op::Park:
        if (state == IPS_OK) {
            SetParked(true);   // also ends the motion state Idle
        } else {
            endMotion(state);
            setDomeState(DOME_ERROR);
        }
        break;
    case Op::Unpark:
        // An unpark turns nothing: what fails is the shutter opening with it,
        // which the shutter shows. The dome counts as unparked either way.
        SetParked(false);
        break;
    case Op::Open:
    case Op::Close:
        setShutterState(state != IPS_OK ? SHUTTER_ERROR
                        : op == Op::Open ? SHUTTER_OPENED
                                         : SHUTTER_CLOSED);
        break;
    case Op::None:
        break;
    }
}

void QirDome::showMotion()
{
    // The way the controller turns to home is its own: neither switch is set.
    ISwitchVectorProperty* motion = raw(DomeMotionSP);
    IUResetSwitch(motion);
    motion->s = IPS_BUSY;
    IDSetSwitch(motion, nullptr);
    INumberVectorProperty* position = raw(DomeAbsPosNP);
    position->s = IPS_BUSY;
    IDSetNumber(position, nullptr);
}

void QirDome::endMotion(IPState state)
{
    // Ok leaves the motion Idle (no turn is going on) and the position Ok;
    // the base's setter ends the rest. An Alert shows on both.
    ISwitchVectorProperty* motion = raw(DomeMotionSP);
    if (motion->s == IPS_BUSY) {
        IUResetSwitch(motion);
        motion->s = state == IPS_OK ? IPS_IDLE : state;
        IDSetSwitch(motion, nullptr);
    }
    INumberVectorProperty* position = raw(DomeAbsPosNP);
    if (state != IPS_OK && position->s == IPS_BUSY) {
        position->s = state;
        IDSetNumber(position, nullptr);
    }
    setDomeState(state == IPS_OK ? DOME_SYNCED : DOME_IDLE);
}

void QirDome::showShutter(const ShutterReading& reading)
{
    if (!reading.why.empty())
        LOGF_ERROR("%s", reading.why.c_str());
    if (reading.state == SHUTTER_ERROR)
        IUResetSwitch(raw(DomeShutterSP));   // neither open nor closed
    setShutterState(reading.state);
}

QirDome::ShutterReading QirDome::readShutter(DomeDriverInterface& dome)
{
    // With no open or close running, the completion queries only read the
    // panels (both of them when the plug-in drives the dropout).
    ShutterReading r;
    bool closed = false, open = false;
    int rc = dome.dapiIsCloseComplete(&closed);
    if (rc == 0 && closed) {
        r.state = SHUTTER_CLOSED;
        return r;
    }
    if (rc == 0)
        rc = dome.dapiIsOpenComplete(&open);
    if (rc == 0 && open) {
        r.state = SHUTTER_OPENED;
        return r;
    }
    r.state = SHUTTER_ERROR;
    r.why = rc ? "the shutter's state cannot be read: " + codeText(rc)
               : std::string("the controller reports the shutter neither open nor closed");
    return r;
}

double QirDome::setting(const char* vector, const char* element) const
{
    for (const auto& v : m_settings)
        if (v->name == vector && !v->isSwitch)
            for (const INumber& n : v->numbers)
                if (std::strcmp(n.name, element) == 0)
                    return n.value;
    return 0;
}

bool QirDome::atHome(double az) const
{
    // As the plug-in judges "near home": within the coast, whole degrees.
    double off = std::fabs(std::fmod(az - setting("QIR_ROTATION", "HOME_AZ"), 360.0));
    off = std::min(off, 360.0 - off);
    return off <= setting("QIR_ROTATION", "COAST") + 1.0;
}

void QirDome::startHome()
{
    m_homeS[0].s = ISS_ON;
    m_homeSP.s = IPS_BUSY;
    IDSetSwitch(&m_homeSP, nullptr);
    showMotion();
    setDomeState(DOME_MOVING);
    launch(m_motion, Op::Home);
}

void QirDome::startCalibration()
{
    m_calibrating = true;
    m_host.cancelCalibration = false;
    m_calibrateS[0].s = ISS_ON;
    m_calibrateSP.s = IPS_BUSY;
    IDSetSwitch(&m_calibrateSP, "calibrating: one full turn, then home");
    // The dome turns: the base's motion state says so, and it does not try
    // to follow the mount meanwhile.
    showMotion();
    m_worker.post([this] {
        const qirhost::CalibrationRun run = m_host.calibrate([this](double) {
            m_worker.reply([this] {
                if (m_calibrating)
                    IDSetSwitch(&m_calibrateSP, nullptr);
            });
        });
        m_worker.reply([this, run] {
            m_calibrating = false;
            IUResetSwitch(&m_calibrateSP);
            const std::string detail = run.detail();
            std::string message;
            IPState state = IPS_OK;
            switch (run.result()) {
            case qirhost::CalibrationRun::Complete:
                message = "calibration complete" + (detail.empty() ? "" : ": " + detail);
                break;
            case qirhost::CalibrationRun::Cancelled:
                state = IPS_IDLE;
                message = "calibration cancelled; the dome was told to stop";
                break;
            case qirhost::CalibrationRun::Failed:
                state = IPS_ALERT;
                message = "the calibration failed: " + detail;
                break;
            }
            m_calibrateSP.s = state;
            if (state == IPS_ALERT)
                LOGF_ERROR("%s", message.c_str());
            IDSetSwitch(&m_calibrateSP, "%s", message.c_str());
            endMotion(state);
            applyValues(run.values);
        });
    });
}

void QirDome::startApply(const Values& assignments, const std::string& vector)
{
    m_worker.post([this, assignments, vector] {
        const qirhost::SettingsRun run = m_host.applySettings(assignments);
        m_worker.reply([this, run, vector] {
            SettingVector* v = settingVector(vector);   // none for the park policy
            ISwitchVectorProperty* sp = vector == kPolicyProperty ? raw(ShutterParkPolicySP)
                                        : v && v->isSwitch        ? &v->svp
                                                                  : nullptr;
            INumberVectorProperty* np = v && !v->isSwitch ? &v->nvp : nullptr;
            const std::string message = run.problem();
            const IPState state = message.empty() ? IPS_OK : IPS_ALERT;
            if (state == IPS_OK)
                applyValues(run.values);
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
            ISwitch* s = IUFindSwitch(raw(ShutterParkPolicySP), f->indiElement);
            if (s)
                s->s = value != 0 ? ISS_ON : ISS_OFF;
            if (std::strcmp(f->widget, "closeOnPark") == 0)
                m_closeOnPark = value != 0;
            else if (std::strcmp(f->widget, "openOnUnpark") == 0)
                m_openOnUnpark = value != 0;
            // A park asked for while this setting was on its way runs with it.
            showParkShutter();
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
            ISwitchVectorProperty* policy = raw(ShutterParkPolicySP);
            if (policy->s == IPS_IDLE)
                policy->s = IPS_OK;
            IDSetSwitch(policy, nullptr);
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
        IDSetNumber(raw(DomeAbsPosNP), nullptr);
    }
    for (Running* slot : {&m_motion, &m_shutter}) {
        if (slot->op == Op::None)
            continue;
        if (slot->seconds() > m_timeoutN[0].value) {
            finish(*slot, IPS_ALERT, qirhost::overdueText(slot->op, m_timeoutN[0].value));
            m_worker.post([this] { m_host.plugin->dome->dapiAbort(); }, true);
        }
    }
    m_timerId = SetTimer(getCurrentPollingPeriod());
}

void QirDome::postPoll()
{
    m_pollInFlight = true;
    const Running motion = m_motion, shutter = m_shutter;
    // A park or unpark that moves the shutter shows it afterwards, as does
    // one that showed it moving under an option changed since.
    const bool parking = motion.op == Op::Park || motion.op == Op::Unpark;
    const bool parkShutter = (motion.op == Op::Park && m_closeOnPark) ||
                             (motion.op == Op::Unpark && m_openOnUnpark) ||
                             (parking && shutter.op == Op::None &&
                              m_ShutterState == SHUTTER_MOVING);
    m_worker.post([this, motion, shutter, parkShutter] {
        DomeDriverInterface& dome = *m_host.plugin->dome;
        const qirhost::PollRound p = qirhost::pollRound(dome, motion.op, shutter.op);
        ShutterReading reading;
        if (parkShutter && (p.done[0] || p.rc[0]))
            reading = readShutter(dome);
        m_worker.reply([this, motion, shutter, parkShutter, p, reading] {
            m_pollInFlight = false;
            if (!m_linked)
                return;
            INumberVectorProperty* position = raw(DomeAbsPosNP);
            if (p.azRc == 0)
                position->np[0].value = p.az;
            IDSetNumber(position, nullptr);
            Running* slots[2] = {&m_motion, &m_shutter};
            const Running ops[2] = {motion, shutter};
            for (int i = 0; i < 2; ++i) {
                Running& slot = *slots[i];
                if (!slot.runs(ops[i]))
                    continue;   // finished or replaced meanwhile
                const std::string what = domeOpInfo(slot.op).name;
                if (p.rc[i]) {
                    finish(slot, IPS_ALERT, what + " failed while waiting for it: " +
                                                codeText(p.rc[i]));
                } else if (p.done[i] && slot.op == Op::Park && !(p.azRc == 0 && atHome(p.az))) {
                    char why[160];
                    std::snprintf(why, sizeof why,
                                  "park failed: the dome stopped at azimuth %.2f, away from "
                                  "home (%.2f)",
                                  p.az, setting("QIR_ROTATION", "HOME_AZ"));
                    finish(slot, IPS_ALERT, why);
                } else if (p.done[i]) {
                    finish(slot, IPS_OK, what + " complete");
                } else {
                    continue;
                }
                if (i == 0 && parkShutter)
                    showShutter(reading);
            }
        });
    });
}

}  // namespace qirindi
