#include "qir_dome.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "paths.h"
#include "services.h"

namespace qirindi {

namespace {

using Clock = std::chrono::steady_clock;

const char* const kPolicyProperty = "DOME_SHUTTER_PARK_POLICY";
// Longest an operation may take before the dome is told to stop, unless
// the client sets another. The plug-in counts a status query that gets no
// answer as "still moving", so a controller that falls silent mid-slew shows
// only as a slew that never ends: this bound ends it.
const double kDefaultOperationTimeoutS = 180.0;
// Longest a calibration from the dialog may take (its turn plus the home wait).
const double kCalibrationTimeoutS = 240.0;
// Pause between the dialog's timer ticks while a calibration runs.
const int kDialogTimerMs = 250;

std::string envOr(const char* name, const std::string& fallback)
{
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : fallback;
}

std::string codeText(int rc)
{
    return "result code " + qirhost::describeResult(rc);
}

const char* opName(int op)
{
    static const char* const names[] = {"", "goto", "find home", "park", "unpark", "open",
                                        "close"};
    return op >= 0 && op < 7 ? names[op] : "";
}

// The completion query of each operation.
int (DomeDriverInterface::*doneOf(int op))(bool*)
{
    switch (op) {
    case 1: return &DomeDriverInterface::dapiIsGotoComplete;
    case 2: return &DomeDriverInterface::dapiIsFindHomeComplete;
    case 3: return &DomeDriverInterface::dapiIsParkComplete;
    case 4: return &DomeDriverInterface::dapiIsUnparkComplete;
    case 5: return &DomeDriverInterface::dapiIsOpenComplete;
    case 6: return &DomeDriverInterface::dapiIsCloseComplete;
    default: return nullptr;
    }
}

}  // namespace

QirDome::QirDome()
{
    setVersion(1, 0);
    SetDomeCapability(DOME_CAN_ABORT | DOME_CAN_ABS_MOVE | DOME_CAN_PARK | DOME_CAN_SYNC |
                      DOME_HAS_SHUTTER);
    // The plug-in opens the port itself (19200 baud, no search).
    setDomeConnection(CONNECTION_NONE);
    m_settingsPath = envOr("QIRDOME_SETTINGS", qirhost::defaultSettingsFile("indi_qir_dome"));
}

QirDome::~QirDome()
{
    // The driver object and the library go away on the thread that owns them;
    // a calibration in progress is cancelled first.
    m_host.cancelCalibration = 1;
    m_worker.stop([this] {
        if (m_host.plugin && m_host.plugin->dome)
            m_host.plugin->dome->terminateLink();
        m_host.plugin.reset();
    });
}

const char* QirDome::getDefaultName()
{
    return "QIR Dome";
}

bool QirDome::initProperties()
{
    INDI::Dome::initProperties();
    SetParkDataType(PARK_NONE);
    setDefaultPollingPeriod(500);
    addDebugControl();

    IUFillText(&m_portT[0], "PORT", "Port", "/dev/ttyUSB0");
    IUFillTextVector(&m_portTP, m_portT, 1, getDeviceName(), "DEVICE_PORT", "Ports",
                     CONNECTION_TAB, IP_RW, 60, IPS_IDLE);
    IUFillText(&m_pluginT[0], "PATH", "Library",
               envOr("QIRDOME_PLUGIN", qirhost::defaultPluginPath(nullptr)).c_str());
    IUFillTextVector(&m_pluginTP, m_pluginT, 1, getDeviceName(), "QIR_PLUGIN", "Plug-in",
                     CONNECTION_TAB, IP_RW, 60, IPS_IDLE);
    IUFillText(&m_infoT[0], "FIRMWARE", "Firmware", "");
    IUFillText(&m_infoT[1], "PLUGIN_NAME", "Plug-in", "");
    IUFillTextVector(&m_infoTP, m_infoT, 2, getDeviceName(), "QIR_INFO", "Controller", INFO_TAB,
                     IP_RO, 60, IPS_IDLE);
    IUFillNumber(&m_timeoutN[0], "SECONDS", "Longest operation (s)", "%.0f", 5, 3600, 5,
                 kDefaultOperationTimeoutS);
    IUFillNumberVector(&m_timeoutNP, m_timeoutN, 1, getDeviceName(), "QIR_TIMEOUT", "Time-out",
                       OPTIONS_TAB, IP_RW, 60, IPS_IDLE);
    IUFillSwitch(&m_homeS[0], "FIND", "Find home", ISS_OFF);
    IUFillSwitchVector(&m_homeSP, m_homeS, 1, getDeviceName(), "QIR_FIND_HOME", "Home",
                       MAIN_CONTROL_TAB, IP_RW, ISR_ATMOST1, 60, IPS_IDLE);

    // The settings dialog's fields, grouped into vectors as the table says.
    for (const qirhost::DialogField& f : qirhost::dialogFields()) {
        if (f.kind == qirhost::DialogField::Button) {
            IUFillSwitch(&m_calibrateS[0], f.indiElement, f.label, ISS_OFF);
            IUFillSwitchVector(&m_calibrateSP, m_calibrateS, 1, getDeviceName(), f.indiProperty,
                               f.label, f.group, IP_RW, ISR_ATMOST1, 240, IPS_IDLE);
            continue;
        }
        if (std::strcmp(f.indiProperty, kPolicyProperty) == 0)
            continue;   // INDI's own property, kept by the base class
        SettingVector* v = settingVector(f.indiProperty);
        if (!v) {
            m_settings.emplace_back(new SettingVector);
            v = m_settings.back().get();
            v->name = f.indiProperty;
            v->isSwitch = f.kind == qirhost::DialogField::Check;
        }
        v->fields.push_back(&f);
    }
    for (auto& v : m_settings) {
        const qirhost::DialogField& first = *v->fields.front();
        if (v->isSwitch) {
            v->switches.resize(v->fields.size());
            for (size_t i = 0; i < v->fields.size(); ++i)
                IUFillSwitch(&v->switches[i], v->fields[i]->indiElement, v->fields[i]->label,
                             ISS_OFF);
            IUFillSwitchVector(&v->svp, v->switches.data(), static_cast<int>(v->switches.size()),
                               getDeviceName(), v->name.c_str(), first.group, first.group, IP_RW,
                               ISR_NOFMANY, 60, IPS_IDLE);
        } else {
            v->numbers.resize(v->fields.size());
            for (size_t i = 0; i < v->fields.size(); ++i) {
                const qirhost::DialogField& f = *v->fields[i];
                char format[16];
                std::snprintf(format, sizeof format, "%%.%df", f.decimals);
                IUFillNumber(&v->numbers[i], f.indiElement, f.label, format, f.minimum, f.maximum,
                             f.decimals ? 1.0 / std::pow(10.0, f.decimals) : 1.0, 0);
            }
            IUFillNumberVector(&v->nvp, v->numbers.data(), static_cast<int>(v->numbers.size()),
                               getDeviceName(), v->name.c_str(), first.group, first.group, IP_RW,
                               60, IPS_IDLE);
        }
    }
    return true;
}

QirDome::SettingVector* QirDome::settingVector(const std::string& name)
{
    for (auto& v : m_settings)
        if (v->name == name)
            return v.get();
    return nullptr;
}

void QirDome::ISGetProperties(const char* dev)
{
    INDI::Dome::ISGetProperties(dev);
    if (dev && std::strcmp(dev, getDeviceName()) != 0)
        return;
    defineProperty(&m_portTP);
    defineProperty(&m_pluginTP);
    defineProperty(&m_timeoutNP);
    if (!m_configLoaded) {
        m_configLoaded = true;
        loadConfig(true, "DEVICE_PORT");
        loadConfig(true, "QIR_PLUGIN");
        loadConfig(true, "QIR_TIMEOUT");
        std::string error;
        if (!m_worker.start(error))
            LOGF_ERROR("%s", error.c_str());
        else
            IEAddCallback(m_worker.wakeFd(), [](int, void* self) {
                static_cast<QirDome*>(self)->runReplies();
            }, this);
    }
}

bool QirDome::updateProperties()
{
    INDI::Dome::updateProperties();
    // The plug-in moves to azimuths only; no open-ended turning.
    deleteProperty(DomeMotionSP.name);
    if (isConnected()) {
        defineProperty(&m_homeSP);
        defineProperty(&m_calibrateSP);
        for (auto& v : m_settings) {
            if (v->isSwitch)
                defineProperty(&v->svp);
            else
                defineProperty(&v->nvp);
        }
        defineProperty(&m_infoTP);
        if (m_timerId >= 0)
            RemoveTimer(m_timerId);
        m_timerId = SetTimer(getCurrentPollingPeriod());
    } else {
        deleteProperty(m_homeSP.name);
        deleteProperty(m_calibrateSP.name);
        for (auto& v : m_settings)
            deleteProperty(v->name.c_str());
        deleteProperty(m_infoTP.name);
    }
    return true;
}

bool QirDome::saveConfigItems(FILE* fp)
{
    INDI::Dome::saveConfigItems(fp);
    IUSaveConfigText(fp, &m_portTP);
    IUSaveConfigText(fp, &m_pluginTP);
    IUSaveConfigNumber(fp, &m_timeoutNP);
    return true;
}

// ---------------------------------------------------------------------------
// Client requests

bool QirDome::ISNewText(const char* dev, const char* name, char* texts[], char* names[], int n)
{
    if (dev && std::strcmp(dev, getDeviceName()) == 0 &&
        (std::strcmp(name, m_portTP.name) == 0 || std::strcmp(name, m_pluginTP.name) == 0)) {
        ITextVectorProperty* tp = std::strcmp(name, m_portTP.name) == 0 ? &m_portTP : &m_pluginTP;
        if (m_linked || m_connecting) {
            tp->s = IPS_ALERT;
            IDSetText(tp, "disconnect first to change %s", tp->label);
            return true;
        }
        IUUpdateText(tp, texts, names, n);
        tp->s = IPS_OK;
        IDSetText(tp, nullptr);
        return true;
    }
    return INDI::Dome::ISNewText(dev, name, texts, names, n);
}

bool QirDome::checkAzimuth(double value, const char* what, std::string& why) const
{
    if (!std::isfinite(value) || value < 0.0 || value > 360.0) {
        char text[160];
        std::snprintf(text, sizeof text, "%s %g refused: an azimuth lies from 0 to 360 degrees",
                      what, value);
        why = text;
        return false;
    }
    return true;
}

bool QirDome::refuseWhenBusy(IPState& state, const char* what, std::string& why)
{
    if (!m_linked) {
        why = std::string(what) + " refused: not connected";
    } else if (m_calibrating) {
        why = std::string(what) + " refused: a calibration is running";
    } else {
        return false;
    }
    state = IPS_ALERT;
    return true;
}

bool QirDome::ISNewNumber(const char* dev, const char* name, double values[], char* names[],
                          int n)
{
    if (!dev || std::strcmp(dev, getDeviceName()) != 0)
        return INDI::Dome::ISNewNumber(dev, name, values, names, n);

    if (std::strcmp(name, m_timeoutNP.name) == 0) {
        if (n != 1 || !std::isfinite(values[0]) || values[0] < m_timeoutN[0].min ||
            values[0] > m_timeoutN[0].max) {
            m_timeoutNP.s = IPS_ALERT;
            IDSetNumber(&m_timeoutNP, "the time-out lies from %.0f to %.0f s", m_timeoutN[0].min,
                        m_timeoutN[0].max);
            return true;
        }
        m_timeoutN[0].value = values[0];
        m_timeoutNP.s = IPS_OK;
        IDSetNumber(&m_timeoutNP, nullptr);
        return true;
    }

    const bool slew = std::strcmp(name, DomeAbsPosNP.name) == 0;
    const bool sync = std::strcmp(name, DomeSyncNP.name) == 0;
    if (slew || sync) {
        INumberVectorProperty& np = slew ? DomeAbsPosNP : DomeSyncNP;
        std::string why;
        if (n != 1 || !checkAzimuth(values[0], slew ? "goto" : "sync", why) ||
            refuseWhenBusy(np.s, slew ? "goto" : "sync", why)) {
            if (why.empty())
                why = "one azimuth expected";
            np.s = IPS_ALERT;
            IDSetNumber(&np, "%s", why.c_str());
            return true;
        }
        if (slew)
            startGoto(values[0]);
        else
            startSync(values[0]);
        return true;
    }

    if (SettingVector* v = settingVector(name)) {
        if (!v->isSwitch) {
            Values assignments;
            std::string why;
            for (int i = 0; i < n && why.empty(); ++i) {
                const qirhost::DialogField* field = nullptr;
                for (const qirhost::DialogField* f : v->fields)
                    if (std::strcmp(f->indiElement, names[i]) == 0)
                        field = f;
                if (!field)
                    why = std::string("unknown element ") + names[i];
                else if (qirhost::checkFieldValue(*field, values[i], why))
                    assignments.emplace_back(field->widget,
                                             qirhost::formatFieldValue(*field, values[i]));
                else
                    why = std::string(field->indiElement) + " refused: " + why;
            }
            if (why.empty())
                refuseWhenBusy(v->nvp.s, "the change", why);
            if (!why.empty()) {
                v->nvp.s = IPS_ALERT;
                IDSetNumber(&v->nvp, "%s; nothing was sent", why.c_str());
                return true;
            }
            v->nvp.s = IPS_BUSY;
            IDSetNumber(&v->nvp, nullptr);
            startApply(assignments, v->name);
            return true;
        }
    }
    return INDI::Dome::ISNewNumber(dev, name, values, names, n);
}

bool QirDome::ISNewSwitch(const char* dev, const char* name, ISState* states, char* names[],
                          int n)
{
    if (!dev || std::strcmp(dev, getDeviceName()) != 0)
        return INDI::Dome::ISNewSwitch(dev, name, states, names, n);
    auto on = [&](const char* element) {
        for (int i = 0; i < n; ++i)
            if (std::strcmp(names[i], element) == 0)
                return states[i] == ISS_ON;
        return false;
    };
    std::string why;

    if (std::strcmp(name, "CONNECTION") == 0) {
        if (on("CONNECT") && !m_linked && !m_connecting)
            connectDome();
        else if (on("DISCONNECT") && (m_linked || m_connecting))
            disconnectDome();
        return true;
    }
    if (std::strcmp(name, AbortSP.name) == 0) {
        if (!m_linked) {
            AbortSP.s = IPS_ALERT;
            IDSetSwitch(&AbortSP, "abort refused: not connected");
            return true;
        }
        startAbort();
        return true;
    }
    if (std::strcmp(name, DomeShutterSP.name) == 0) {
        const bool open = on("SHUTTER_OPEN");
        if (!open && !on("SHUTTER_CLOSE"))
            return true;
        if (refuseWhenBusy(DomeShutterSP.s, open ? "open" : "close", why)) {
            IDSetSwitch(&DomeShutterSP, "%s", why.c_str());
            return true;
        }
        startShutter(open);
        return true;
    }
    if (std::strcmp(name, ParkSP.name) == 0) {
        const bool park = on("PARK");
        if (!park && !on("UNPARK"))
            return true;
        if (refuseWhenBusy(ParkSP.s, park ? "park" : "unpark", why)) {
            IDSetSwitch(&ParkSP, "%s", why.c_str());
            return true;
        }
        startPark(park);
        return true;
    }
    if (std::strcmp(name, m_homeSP.name) == 0) {
        if (!on("FIND"))
            return true;
        if (refuseWhenBusy(m_homeSP.s, "find home", why)) {
            IDSetSwitch(&m_homeSP, "%s", why.c_str());
            return true;
        }
        startHome();
        return true;
    }
    if (std::strcmp(name, m_calibrateSP.name) == 0) {
        if (!on(m_calibrateS[0].name))
            return true;
        if (!refuseWhenBusy(m_calibrateSP.s, "calibrate", why) && m_motion.op != Op::None)
            why = "calibrate refused: the dome is busy with a " +
                  std::string(opName(static_cast<int>(m_motion.op)));
        if (!why.empty()) {
            m_calibrateSP.s = IPS_ALERT;
            IDSetSwitch(&m_calibrateSP, "%s", why.c_str());
            return true;
        }
        startCalibration();
        return true;
    }

    // The dialog's checkboxes, ours and INDI's shutter park policy.
    const bool policy = std::strcmp(name, kPolicyProperty) == 0;
    SettingVector* v = policy ? nullptr : settingVector(name);
    if (policy || (v && v->isSwitch)) {
        ISwitchVectorProperty* sp = policy ? &ShutterParkPolicySP : &v->svp;
        Values assignments;
        for (int i = 0; i < n; ++i) {
            const qirhost::DialogField* field = nullptr;
            for (const qirhost::DialogField& f : qirhost::dialogFields())
                if (std::strcmp(f.indiProperty, name) == 0 &&
                    std::strcmp(f.indiElement, names[i]) == 0)
                    field = &f;
            if (!field) {
                why = std::string("unknown element ") + names[i];
                break;
            }
            assignments.emplace_back(field->widget, states[i] == ISS_ON ? "1" : "0");
        }
        if (why.empty())
            refuseWhenBusy(sp->s, "the change", why);
        if (!why.empty()) {
            sp->s = IPS_ALERT;
            IDSetSwitch(sp, "%s; nothing was sent", why.c_str());
            return true;
        }
        sp->s = IPS_BUSY;
        IDSetSwitch(sp, nullptr);
        startApply(assignments, name);
        return true;
    }
    return INDI::Dome::ISNewSwitch(dev, name, states, names, n);
}

IPState QirDome::MoveAbs(double az)
{
    std::string why;
    IPState state = IPS_IDLE;
    if (!checkAzimuth(az, "goto", why) || refuseWhenBusy(state, "goto", why)) {
        LOGF_ERROR("%s", why.c_str());
        return IPS_ALERT;
    }
    startGoto(az);
    return IPS_BUSY;
}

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

int QirDome::runDialog(qirhost::DialogSession::Mode mode, const Values& assignments)
{
    const std::string folder = m_host.dialog.folder;
    m_host.dialog = qirhost::DialogSession();
    m_host.dialog.folder = folder;
    m_host.dialog.mode = mode;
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
    slot.op = op;
    slot.serial = ++m_serial;
    slot.started = Clock::now();
    setPropertyState(op, IPS_BUSY, nullptr);
    Running* where = &slot;
    const unsigned serial = slot.serial;
    m_worker.post([this, start, what, where, serial] {
        const int rc = (m_host.plugin->dome->*start)();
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
    m_motion.op = Op::Goto;
    m_motion.serial = ++m_serial;
    m_motion.started = Clock::now();
    DomeAbsPosNP.s = IPS_BUSY;
    IDSetNumber(&DomeAbsPosNP, "%s", what);
    const unsigned serial = m_motion.serial;
    const std::string text = what;
    m_worker.post([this, az, serial, text] {
        const int rc = m_host.plugin->dome->dapiGotoAzEl(az, 0.0);
        if (rc == 0)
            return;
        m_worker.reply([this, rc, serial, text] {
            if (m_motion.serial == serial && m_motion.op == Op::Goto)
                finish(m_motion, IPS_ALERT, text + " failed: " + codeText(rc));
        });
    });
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
        const std::string folder = m_host.dialog.folder;
        m_host.dialog = qirhost::DialogSession();
        m_host.dialog.folder = folder;
        m_host.dialog.mode = qirhost::DialogSession::Calibrate;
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
            ISwitchVectorProperty* sp =
                vector == kPolicyProperty ? &ShutterParkPolicySP
                                          : (settingVector(vector) && settingVector(vector)->isSwitch
                                                 ? &settingVector(vector)->svp
                                                 : nullptr);
            INumberVectorProperty* np =
                !sp && settingVector(vector) ? &settingVector(vector)->nvp : nullptr;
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
