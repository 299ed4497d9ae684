// indi_qir_dome: the link, the operations and their completion polls, the
// settings dialog runs. Each starts on the event loop, runs its plug-in
// calls as a worker job and comes back as a reply.
#include "qir_dome.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "paths.h"
#include "qir_dome_common.h"
#include "services.h"
#include "settings_store.h"

namespace qirindi {

using namespace detail;


// ---------------------------------------------------------------------------
// Link

std::string QirDome::loadPlugIn(const std::string& path)
{
    std::string error;
    // This driver's own file of earlier versions is taken over once.
    if (m_host.ini.path().empty() &&
        !qirhost::openSettings(m_host.ini, qirhost::chooseSettings(""),
                               qirhost::defaultSettingsFile("indi_qir_dome"), error))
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
        } r;
        r.error = loadPlugIn(path);
        if (r.error.empty()) {
            r.link = m_host.link(port);
            r.name = m_host.plugin->pluginName;
        }
        m_worker.reply([this, port, r] {
            m_connecting = false;
            if (!r.error.empty()) {
                qirhost::logLinkFailed(port, r.error);
                setConnected(false, IPS_ALERT);
                return;
            }
            if (r.link.rc) {
                // The runtime's link also fails (and closes the port again)
                // when the controller gives no status after it.
                qirhost::logLinkFailed(port, r.link.failureText());
                setConnected(false, IPS_ALERT);
                return;
            }
            m_linked = true;
            m_watch.reset();
            m_haveView = true;
            m_view = qirhost::viewOf(r.link.status);
            m_safety.linked(true);
            m_safety.observed(&m_view);
            m_story.linked(&m_view);
            m_foreignTurn = false;
            m_shutterShownValid = false;
            m_jog = 0;
            IUSaveText(&m_infoT[0], r.link.firmware.c_str());
            IUSaveText(&m_infoT[1], r.name.c_str());
            m_infoTP.s = IPS_OK;
            // Nothing of an earlier link is running now.
            INumberVectorProperty* position = raw(DomeAbsPosNP);
            if (m_haveView)
                position->np[0].value = m_view.azimuth;
            m_azSent = position->np[0].value;   // defined with it below
            position->s = IPS_IDLE;
            ISwitchVectorProperty* motion = raw(DomeMotionSP);
            IUResetSwitch(motion);
            motion->s = IPS_IDLE;
            raw(DomeSyncNP)->s = IPS_IDLE;
            raw(AbortSP)->s = IPS_IDLE;
            m_DomeState = DOME_IDLE;
            qirhost::logLinkMade(port, r.link.firmware);
            setConnected(true, IPS_OK);
            updateProperties();   // the weather with it, from this status
            showSafety(false);
            applyValues(r.link.values);
            InitPark();
            if (isParked() && !(m_haveView && atHome(m_view.azimuth))) {
                LOGF_WARN("the park data says parked, but the dome is at azimuth %.2f, not at "
                          "home (%.2f): unparked",
                          m_view.azimuth, setting("QIR_ROTATION", "HOME_AZ"));
                SetParked(false);
            }
            // What the controller reports, from the first moment: the
            // shutter, and a dome still turning from before reads moving.
            showView();
        });
    });
}

qirhost::LetGo QirDome::letGoNeeds() const
{
    if (!m_linked)
        return qirhost::LetGo();
    qirhost::LetGo needs = qirhost::letGoNeeds(m_motion.op, m_shutter.op, m_closeOnPark,
                                               m_haveView ? &m_view : nullptr);
    // A turn nobody here started is stopped too.
    if (m_foreignTurn || m_calibrating)
        needs.stop = true;
    return needs;
}

qirhost::LetGoRun QirDome::letGoAndUnlink(const qirhost::LetGo& needs, double timeoutS,
                                          qirhost::DomeView last, std::string& left)
{
    qirhost::LetGoRun r;
    left.clear();
    if (!m_host.plugin || !m_host.plugin->dome)
        return r;
    if (needs.stop || needs.finishClose)
        r = qirhost::letGo(*m_host.plugin->dome, m_host.plugin->status, needs, timeoutS,
                           qirhost::kPollPeriodMs, [](int ms) {
                               std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                           });
    // What stays as it was: the controller read once more, else the last
    // status with what letting go did to it.
    const Reading after = readStatus();
    if (after.rc == 0) {
        last = qirhost::viewOf(after.status);
    } else {
        if (r.stopSent)
            last.turning = false;
        if (r.closeFinished)
            last.shutter = qirhost::ShutterView::Closed;
    }
    left = qirhost::leftAsItWas(last);
    m_host.plugin->dome->terminateLink();
    return r;
}

void QirDome::logLetGo(qirhost::Party party, const qirhost::LetGoRun& run,
                       const std::string& left)
{
    for (Running* slot : {&m_motion, &m_shutter})
        if (slot->op != Op::None)
            qirhost::logLetGo(slot->logName(), party, run.text);
    qirhost::logUnlinked(run.text.empty() || left.empty() ? run.text + left
                                                          : run.text + "; " + left);
}

void QirDome::disconnectDome()
{
    yieldGuards("a disconnect");   // a client's command: the guards' action lets go
    m_host.cancelCalibration = true;
    ISwitchVectorProperty* sp = raw(getSwitch("CONNECTION"));
    const qirhost::LetGo needs = letGoNeeds();
    if (sp) {
        sp->s = IPS_BUSY;
        IDSetSwitch(sp, needs.finishClose ? "unlinking once the shutter has closed"
                        : needs.stop      ? "stopping the dome, then unlinking"
                                          : "unlinking");
    }
    // Nothing new starts and no poll applies from here on; a connect asked
    // for meanwhile runs after this on the worker. The weather goes with
    // the dome's properties.
    m_linked = false;
    m_safety.linked(false);
    showSafety(false);
    const double timeout = m_timeoutN[0].value;
    const qirhost::DomeView last = m_view;
    m_worker.post([this, needs, timeout, last] {
        std::string left;
        const qirhost::LetGoRun run = letGoAndUnlink(needs, timeout, last, left);
        m_worker.reply([this, run, left] {
            logLetGo(qirhost::Party::Client, run, left);
            m_calibrating = false;
            m_motion = Running();
            m_shutter = Running();
            m_jog = 0;
            m_foreignTurn = false;
            setConnected(false, IPS_IDLE);
            updateProperties();
        });
    });
}

void QirDome::loseLink(const std::string& why)
{
    qirhost::logLinkLost(why);
    // A guard's action stays: its close and park follow once linked again.
    if (m_guards.action().running())
        m_guards.action().failed("the link is lost");
    for (Running* slot : {&m_motion, &m_shutter})
        if (slot->op != Op::None)
            finish(*slot, IPS_ALERT, qirhost::Ending::Failed, qirhost::kNoResponseText);
    m_jog = 0;
    m_foreignTurn = false;
    m_host.cancelCalibration = true;
    m_linked = false;
    // The weather reads Alert before its properties go with the link's.
    m_safety.linked(false);
    showSafety();
    // The stop goes ahead of anything still queued; what follows it finds
    // the port closed.
    m_worker.post([this] {
        if (m_host.plugin && m_host.plugin->dome) {
            m_host.plugin->dome->dapiAbort();
            m_host.plugin->dome->terminateLink();
        }
    }, true);
    setConnected(false, IPS_ALERT);
    updateProperties();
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
    slot.begin(op, ++m_serial, what);
    qirhost::logStarted(what, "");
    Running* where = &slot;
    const unsigned serial = slot.serial;
    const unsigned aborts = m_aborts;
    m_worker.post([this, start, where, serial, aborts] {
        // An abort posted after this start runs first: the start is dropped.
        if (m_aborts != aborts)
            return;
        const int rc = start(*m_host.plugin->dome);
        if (rc == 0)
            return;
        m_worker.reply([this, rc, where, serial] {
            if (m_linked && where->serial == serial && where->op != Op::None)
                finish(*where, IPS_ALERT, qirhost::Ending::Failed, codeText(rc));
        });
    });
}

void QirDome::finish(Running& slot, IPState state, qirhost::Ending ending,
                     const std::string& text)
{
    const Op op = slot.op;
    qirhost::logEnded(slot.logName(), ending, text);
    slot.op = Op::None;
    slot.what.clear();
    if (&slot == &m_motion)
        m_jog = 0;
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
            const bool busy = raw(DomeAbsPosNP)->s == IPS_BUSY;
            SetParked(true);   // also ends the motion state Idle
            noteAzimuthSent(busy);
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
    case Op::Close: {
        // Done: open or closed, and a reading that differs shows at the
        // next poll. Failed: an Alert, lit as the panels read, that stays
        // until they change.
        const qirhost::ShutterView now =
            m_haveView ? qirhost::shown(m_view, m_motion.op, m_shutter.op, m_closeOnPark,
                                        m_openOnUnpark)
                             .shutter
                       : qirhost::ShutterView::Unknown;
        const qirhost::ShutterView ended = state != IPS_OK    ? now
                                           : op == Op::Open ? qirhost::ShutterView::Open
                                                            : qirhost::ShutterView::Closed;
        lightShutter(ended);
        setShutterState(state != IPS_OK ? SHUTTER_ERROR
                        : op == Op::Open ? SHUTTER_OPENED
                                         : SHUTTER_CLOSED);
        m_shutterShown = ended;
        m_shutterShownValid = m_haveView;
        break;
    }
    case Op::None:
        break;
    }
    // After a park or unpark the next reading shows.
    if (op == Op::Park || op == Op::Unpark)
        m_shutterShownValid = false;
}

void QirDome::failed(Running& slot, qirhost::Ending ending, const std::string& text,
                     const qirhost::DomeView* now)
{
    const Op op = slot.op;
    const Running* other = &slot == &m_motion ? &m_shutter : &m_motion;
    const qirhost::AfterFailure after = qirhost::afterFailure(op, other->op, m_closeOnPark, now);
    finish(slot, IPS_ALERT, ending, after.stop ? text + "; " + qirhost::kStopSentText : text);
    if (after.stop)
        postStop(after.reclose);
}

QirDome::Reading QirDome::readStatus()
{
    Reading r;
    if (m_host.plugin && m_host.plugin->status)
        r.rc = m_host.plugin->status->readControllerStatus(&r.status);
    return r;
}

void QirDome::takeReading(const Reading& reading)
{
    if (reading.rc != 0)
        return;   // the polls judge a silent line
    m_watch.observe(0);
    m_view = qirhost::viewOf(reading.status);
    m_haveView = true;
    raw(DomeAbsPosNP)->np[0].value = m_view.azimuth;
    m_safety.observed(&m_view);
    showSafety();
}

void QirDome::postStop(bool reclose)
{
    ++m_stops;
    m_worker.post([this, reclose] {
        DomeDriverInterface& dome = *m_host.plugin->dome;
        dome.dapiAbort();
        if (reclose)
            dome.dapiClose();
        const Reading after = readStatus();
        m_worker.reply([this, after] {
            if (!m_linked)
                return;
            takeReading(after);
            if (after.rc == 0)
                tellStory(0, Op::None, Op::None, true);
            showView();
        });
    });
}

void QirDome::preempt(Op op)
{
    const qirhost::Preemption p = qirhost::preemption(op, m_motion.op, m_shutter.op);
    if (!p.stop)
        return;
    std::string what;
    const std::string why = std::string("the ") + domeOpInfo(op).name + " goes first";
    if (p.endMotion) {
        what = domeOpInfo(m_motion.op).name;
        qirhost::logEnded(m_motion.logName(), qirhost::Ending::Stopped, why);
        if (m_motion.op == Op::Home) {
            m_homeSP.s = IPS_IDLE;
            IUResetSwitch(&m_homeSP);
            IDSetSwitch(&m_homeSP, "find home stopped: a park goes first");
        }
        m_motion = Running();
        m_jog = 0;
    }
    if (p.endShutter) {
        what += std::string(what.empty() ? "" : " and ") + domeOpInfo(m_shutter.op).name;
        qirhost::logEnded(m_shutter.logName(), qirhost::Ending::Stopped, why);
        m_shutter = Running();
        m_shutterShownValid = false;   // the next reading shows where it stopped
    }
    postStop(p.reclose);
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
    noteAzimuthSent(true);
}

void QirDome::noteAzimuthSent(bool wasBusy)
{
    if (wasBusy)
        m_azSent = raw(DomeAbsPosNP)->np[0].value;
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
    const bool busy = position->s == IPS_BUSY;
    if (state != IPS_OK && busy) {
        position->s = state;
        IDSetNumber(position, nullptr);
    }
    setDomeState(state == IPS_OK ? DOME_SYNCED : DOME_IDLE);
    noteAzimuthSent(busy);
}

namespace {

bool turnOfOurs(qirhost::DomeOp motion)
{
    return motion == qirhost::DomeOp::Goto || motion == qirhost::DomeOp::Home ||
           motion == qirhost::DomeOp::Park || motion == qirhost::DomeOp::Unpark;
}

}  // namespace

void QirDome::tellStory(int rc, Op motionThen, Op shutterThen, bool fresh)
{
    const auto shutterOfOurs = [this](Op motion, Op shutter) {
        return shutter != Op::None || (motion == Op::Park && m_closeOnPark) ||
               (motion == Op::Unpark && m_openOnUnpark);
    };
    const bool ourTurn =
        !fresh || m_calibrating || turnOfOurs(m_motion.op) || turnOfOurs(motionThen);
    const bool ourShutter =
        shutterOfOurs(m_motion.op, m_shutter.op) || shutterOfOurs(motionThen, shutterThen);
    m_story.observe(rc, rc == 0 ? &m_view : nullptr, ourTurn, ourShutter);
}

void QirDome::showView()
{
    if (!m_linked || !m_haveView)
        return;
    const qirhost::Shown s =
        qirhost::shown(m_view, m_motion.op, m_shutter.op, m_closeOnPark, m_openOnUnpark);
    INumberVectorProperty* position = raw(DomeAbsPosNP);
    position->np[0].value = m_view.azimuth;

    // A turn nobody here started (the hand paddle, a move begun before this
    // driver linked), as the story tells it: moving until the relay reads
    // stopped.
    const bool ours = m_motion.op == Op::Goto || m_motion.op == Op::Home ||
                      m_motion.op == Op::Park || m_calibrating;
    if (ours) {
        m_foreignTurn = false;
    } else if (m_story.foreignTurn() && !m_foreignTurn) {
        m_foreignTurn = true;
        if (isParked()) {
            LOG_WARN("the parked dome turns: unparked");
            SetParked(false);
        }
        showMotion();   // sends the azimuth too
        setDomeState(DOME_MOVING);
    } else if (!m_story.foreignTurn() && m_foreignTurn) {
        m_foreignTurn = false;
        const bool busy = position->s == IPS_BUSY;
        setDomeState(DOME_IDLE);   // motion and position Idle, the azimuth with them
        noteAzimuthSent(busy);
    }
    // Every change of the azimuth goes out, during a move (ours or not) as
    // when the dome stands.
    if (std::fabs(m_view.azimuth - m_azSent) >= 0.01 - 1e-9) {
        IDSetNumber(position, nullptr);
        m_azSent = m_view.azimuth;
    }

    if (!m_shutterShownValid || s.shutter != m_shutterShown)
        showShutterView(s.shutter);
}

void QirDome::lightShutter(qirhost::ShutterView view)
{
    ISwitchVectorProperty* sp = raw(DomeShutterSP);
    IUResetSwitch(sp);
    const char* lit = nullptr;
    switch (view) {
    case qirhost::ShutterView::Open:
    case qirhost::ShutterView::Opening:
        lit = "SHUTTER_OPEN";
        break;
    case qirhost::ShutterView::Closed:
    case qirhost::ShutterView::Closing:
        lit = "SHUTTER_CLOSE";
        break;
    case qirhost::ShutterView::Unknown:
        break;
    }
    if (ISwitch* e = lit ? IUFindSwitch(sp, lit) : nullptr)
        e->s = ISS_ON;
}

void QirDome::showShutterView(qirhost::ShutterView view)
{
    m_shutterShown = view;
    m_shutterShownValid = true;
    // The base's setter sets the state; the lit element says what the
    // controller reports (and which way the panels move).
    lightShutter(view);
    switch (view) {
    case qirhost::ShutterView::Open:
        setShutterState(SHUTTER_OPENED);
        break;
    case qirhost::ShutterView::Closed:
        setShutterState(SHUTTER_CLOSED);
        break;
    case qirhost::ShutterView::Opening:
    case qirhost::ShutterView::Closing:
        setShutterState(SHUTTER_MOVING);
        break;
    case qirhost::ShutterView::Unknown:
        LOG_ERROR("the controller reports the shutter neither open nor closed");
        setShutterState(SHUTTER_ERROR);
        break;
    }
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
    qirhost::logStarted("calibration", "");
    // The dome turns: the base's motion state says so, and it does not try
    // to follow the mount meanwhile.
    showMotion();
    m_worker.post([this] {
        const qirhost::CalibrationRun run = m_host.calibrate([this](double) {
            // The calibration reads the status itself: its azimuth, no traffic.
            ControllerStatus status;
            const bool read = m_host.plugin->status->lastControllerStatus(&status) == 0;
            m_worker.reply([this, read, status] {
                if (!m_calibrating || !m_linked)
                    return;
                IDSetSwitch(&m_calibrateSP, nullptr);
                if (read) {
                    m_view.azimuth = status.azimuth;
                    INumberVectorProperty* position = raw(DomeAbsPosNP);
                    if (std::fabs(m_azSent - status.azimuth) >= 0.01 - 1e-9) {
                        position->np[0].value = status.azimuth;
                        IDSetNumber(position, nullptr);
                        m_azSent = status.azimuth;
                    }
                }
            });
        });
        m_worker.reply([this, run] {
            m_calibrating = false;
            IUResetSwitch(&m_calibrateSP);
            const std::string detail = run.detail();
            IPState state = IPS_OK;
            switch (run.result()) {
            case qirhost::CalibrationRun::Complete:
                qirhost::logEnded("calibration", qirhost::Ending::Done, detail);
                break;
            case qirhost::CalibrationRun::Cancelled:
                state = IPS_IDLE;
                qirhost::logEnded("calibration", qirhost::Ending::Stopped,
                                  std::string("cancelled; ") + qirhost::kStopSentText);
                break;
            case qirhost::CalibrationRun::Failed:
                state = IPS_ALERT;
                qirhost::logEnded("calibration", qirhost::Ending::Failed, detail);
                break;
            }
            m_calibrateSP.s = state;
            IDSetSwitch(&m_calibrateSP, nullptr);
            // A park that cancelled it has the motion state now.
            if (m_motion.op == Op::None)
                endMotion(state);
            applyValues(run.values);
        });
    });
}

void QirDome::startApply(const Values& assignments, const std::string& vector)
{
    std::string what = "settings";
    for (const auto& a : assignments)
        what += " " + a.first + "=" + a.second;
    qirhost::logStarted(what, "");
    m_worker.post([this, assignments, vector, what] {
        const qirhost::SettingsRun run = m_host.applySettings(assignments);
        m_worker.reply([this, run, vector, what] {
            SettingVector* v = settingVector(vector);   // none for the park policy
            ISwitchVectorProperty* sp = vector == kPolicyProperty ? raw(ShutterParkPolicySP)
                                        : v && v->isSwitch        ? &v->svp
                                                                  : nullptr;
            INumberVectorProperty* np = v && !v->isSwitch ? &v->nvp : nullptr;
            const std::string message = run.problem();
            const IPState state = message.empty() ? IPS_OK : IPS_ALERT;
            qirhost::logEnded(what, state == IPS_OK ? qirhost::Ending::Done : qirhost::Ending::Failed,
                              message);
            if (state == IPS_OK)
                applyValues(run.values);
            if (sp) {
                sp->s = state;
                IDSetSwitch(sp, nullptr);
            } else if (np) {
                np->s = state;
                IDSetNumber(np, nullptr);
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

namespace {

// DOME_MOTION's turn: a goto this far ahead of the dome, renewed once less
// than kJogRenewDeg of it is left (the controller takes only azimuths).
constexpr double kJogLeadDeg = 90.0;
constexpr double kJogRenewDeg = 60.0;

double wrap360(double az)
{
    az = std::fmod(az, 360.0);
    return az < 0 ? az + 360.0 : az;
}

}  // namespace

double QirDome::jogTarget(double from) const
{
    return qirhost::azimuthToSend(wrap360(from + m_jog * kJogLeadDeg));
}

void QirDome::TimerHit()
{
    m_timerId = -1;
    if (!m_linked)
        return;
    // A status that has grown old turns the weather Alert even before the
    // link counts as lost.
    showSafety();
    // While the plug-in is busy (a calibration's home wait, a query
    // retrying) the next poll waits; nothing is sent meanwhile.
    if (!m_pollInFlight && !m_worker.busy())
        postPoll();
    for (Running* slot : {&m_motion, &m_shutter}) {
        if (slot->op == Op::None || slot->seconds() <= m_timeoutN[0].value)
            continue;
        failed(*slot, qirhost::Ending::TimedOut, qirhost::overdueText(slot->op, m_timeoutN[0].value));
    }
    m_timerId = SetTimer(getCurrentPollingPeriod());
}

void QirDome::postPoll()
{
    m_pollInFlight = true;
    const Running motion = m_motion, shutter = m_shutter;
    const int jog = m_jog;
    const double target = m_jogTarget;
    const unsigned aborts = m_aborts, stops = m_stops;
    m_worker.post([this, motion, shutter, jog, target, aborts, stops] {
        DomeDriverInterface& dome = *m_host.plugin->dome;
        qirhost::StatusRound p =
            qirhost::statusRound(dome, *m_host.plugin->status, motion.op, shutter.op);
        // The completion queries read the status again: the latest one (no
        // traffic) shows where an operation that just ended left the dome.
        ControllerStatus latest;
        if (p.queried && (motion.op != Op::None || shutter.op != Op::None) &&
            m_host.plugin->status->lastControllerStatus(&latest) == 0)
            p.status = latest;
        // A turn from DOME_MOTION gets its next goto ahead before it arrives
        // (not after an abort posted meanwhile, which has run first).
        double renewed = -1;
        int renewRc = 0;
        if (jog && motion.op == Op::Goto && p.queried && p.rc[0] == 0 && m_aborts == aborts) {
            const double left = wrap360(jog * (target - p.status.azimuth));
            if (p.done[0] || left < kJogRenewDeg || left > 180.0) {
                renewed = qirhost::azimuthToSend(wrap360(p.status.azimuth + jog * kJogLeadDeg));
                renewRc = dome.dapiGotoAzEl(renewed, 0.0);
            }
        }
        m_worker.reply([this, motion, shutter, p, renewed, renewRc, stops] {
            m_pollInFlight = false;
            if (!m_linked)
                return;
            if (p.statusRc)
                tellStory(p.statusRc, motion.op, shutter.op, false);
            if (m_watch.observe(p.statusRc)) {
                loseLink(qirhost::lostLinkText(m_watch));
                return;
            }
            if (p.statusRc == 0) {
                m_view = qirhost::viewOf(p.status);
                m_haveView = true;
                // The position's value before an operation's end is shown.
                raw(DomeAbsPosNP)->np[0].value = m_view.azimuth;
            }
            m_safety.observed(p.statusRc == 0 ? &m_view : nullptr);
            showSafety();
            const bool jogging = m_jog && m_motion.runs(motion) && m_motion.op == Op::Goto;
            if (jogging && renewed >= 0) {
                if (renewRc) {
                    failed(m_motion, qirhost::Ending::Failed, codeText(renewRc));
                } else {
                    m_jogTarget = renewed;
                    m_motion.started = Running::Clock::now();   // the time-out counts per goto
                }
            }
            Running* slots[2] = {&m_motion, &m_shutter};
            const Running ops[2] = {motion, shutter};
            const qirhost::DomeView* now = p.statusRc == 0 ? &m_view : nullptr;
            if (now && m_shutter.runs(shutter) && m_shutter.op == Op::Open &&
                now->shutter != qirhost::ShutterView::Closed)
                m_openLeftClosed = true;
            for (int i = 0; i < 2 && p.queried; ++i) {
                Running& slot = *slots[i];
                if (!slot.runs(ops[i]))
                    continue;   // finished or replaced meanwhile
                if (p.rc[i]) {
                    failed(slot, qirhost::Ending::Failed,
                           codeText(p.rc[i]) + ", while waiting for it to complete", now);
                } else if (i == 0 && m_jog) {
                    continue;   // a turn ends only when switched off or aborted
                } else if (slot.op == Op::Open && now &&
                           (now->shutter == qirhost::ShutterView::Closing ||
                            (now->shutter == qirhost::ShutterView::Closed && m_openLeftClosed))) {
                    // The controller's own close took over (its button, its
                    // rain shutdown): the open ends, the close goes on, and
                    // the shutter shows as it reads.
                    failed(slot, qirhost::Ending::Stopped, qirhost::kControllerClosesText, now);
                    m_shutterShownValid = false;
                } else if (p.done[i] && slot.op == Op::Park && !atHome(m_view.azimuth)) {
                    char why[160];
                    std::snprintf(why, sizeof why,
                                  "the dome stopped at azimuth %.2f, away from home (%.2f)",
                                  m_view.azimuth, setting("QIR_ROTATION", "HOME_AZ"));
                    failed(slot, qirhost::Ending::Failed, why, now);
                } else if (p.done[i]) {
                    finish(slot, IPS_OK, qirhost::Ending::Done, "");
                }
            }
            // The status was read before the completion queries (and before
            // a stop sent meanwhile): a turn of ours that ended since does
            // not read as someone else's.
            if (p.statusRc == 0)
                tellStory(0, motion.op, shutter.op, m_stops == stops);
            showView();
            runGuards(p.statusRc == 0);
        });
    });
}

}  // namespace qirindi
