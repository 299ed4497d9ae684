// indi_qir_dome: its properties, built from the dialog field table, and the
// client requests, checked here before any of them reaches the plug-in.
#include "qir_dome.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <thread>

#include "indilogger.h"
#include "paths.h"
#include "qir_dome_common.h"
#include "qir_input.h"
#include "serial_ports.h"
#include "services.h"
#include "settings_store.h"

namespace qirindi {

using namespace detail;

namespace {

// SIGTERM and SIGINT reach the event loop through this pipe: the handler
// only writes the signal's number, the loop then leaves through exit().
int g_signalPipe[2] = {-1, -1};

extern "C" void onExitSignal(int signal)
{
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signal);
    if (::write(g_signalPipe[1], &byte, 1) < 0) {
    }
    errno = saved;
}

// Installs the handlers once, with the pipe watched by the event loop;
// false (with why) when the pipe cannot be made.
bool watchExitSignals(QirDome* dome, std::string& error)
{
    // A write to a server that has gone fails instead of killing the driver
    // before it can let go of the dome; libindi then exits through exit().
    std::signal(SIGPIPE, SIG_IGN);
    if (::pipe(g_signalPipe) != 0) {
        error = std::string("cannot make the signal pipe: ") + std::strerror(errno);
        return false;
    }
    for (int fd : g_signalPipe) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    IEAddCallback(g_signalPipe[0], [](int fd, void* self) {
        unsigned char byte = 0;
        if (::read(fd, &byte, 1) == 1)
            static_cast<QirDome*>(self)->exitOnSignal(byte);
    }, dome);
    struct sigaction action {};
    action.sa_handler = onExitSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    return true;
}

}  // namespace

QirDome::QirDome() : INDI::WeatherInterface(this)
{
    setVersion(QIRINDI_VERSION_MAJOR, QIRINDI_VERSION_MINOR);
    // The serial trace's own debug level, so that the driver's other debug
    // lines can be had without it (before the base's logger properties are
    // made, which list the levels).
    const int serial = INDI::Logger::getInstance().addDebugLevel("Serial", "SERIAL");
    m_serialLevel = serial > 0 ? static_cast<unsigned>(serial)
                               : static_cast<unsigned>(INDI::Logger::DBG_DEBUG);
    installLogSink();
    SetDomeCapability(DOME_CAN_ABORT | DOME_CAN_ABS_MOVE | DOME_CAN_PARK | DOME_CAN_SYNC |
                      DOME_HAS_SHUTTER);
    // The plug-in opens the port itself (19200 baud, no search).
    setDomeConnection(CONNECTION_NONE);
    // The one store of every host here ($QIRDOME_SETTINGS overrides).
    m_settingsPath = qirhost::chooseSettings("").path;
}

QirDome::~QirDome()
{
    // On exit (SIGTERM, SIGINT, indiserver gone: libindi's main calls
    // exit() when its input ends). The driver object and the library go away
    // on the thread that owns them, after what runs there: a calibration in
    // progress is cancelled, a turning dome and an open are stopped, and a
    // close on its way is driven to its end (with the dropout, these polls
    // start the main shutter's stage), bounded by the operation time-out.
    //
    // No event loop runs any more: the log goes to stderr (which indiserver
    // keeps in its own log).
    qirhost::setLogSink(qirhost::stderrSink("indi_qir_dome"));
    m_host.cancelCalibration = true;
    const qirhost::LetGo needs = letGoNeeds();
    const double timeout = m_timeoutN[0].value;
    const bool linked = m_linked;
    const qirhost::DomeView last = m_view;
    m_worker.stop([this, needs, timeout, linked, last] {
        std::string left;
        const qirhost::LetGoRun run = letGoAndUnlink(needs, timeout, last, left);
        if (linked)
            logLetGo(qirhost::Party::Program, run, left);
        m_host.plugin.reset();
    });
    qirhost::setLogSink(nullptr);
    // indiserver reads this driver's stderr apart from its stdout and stops
    // reading it once stdout ends, which exit() brings about: the last lines
    // (how letting go ended, what was left as it was) wait until it has
    // taken them from the pipe, for a second at most.
    for (int waited = 0; waited < 1000; waited += 10) {
        int pending = 0;
        if (::ioctl(STDERR_FILENO, FIONREAD, &pending) != 0 || pending <= 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

const char* QirDome::getDefaultName()
{
    return "QIR Dome";
}

bool QirDome::initProperties()
{
    INDI::Dome::initProperties();
    // Parking is homing here: the park position is the controller's home
    // azimuth, kept in its own settings, so INDI keeps only the parked state.
    SetParkDataType(PARK_NONE);
    // That type labels the motion switches for a roll-off roof; this is a dome.
    ISwitchVectorProperty* motion = raw(DomeMotionSP);
    IUFillSwitch(&motion->sp[DOME_CW], "DOME_CW", "Dome CW", ISS_OFF);
    IUFillSwitch(&motion->sp[DOME_CCW], "DOME_CCW", "Dome CCW", ISS_OFF);
    motion->s = IPS_IDLE;
    setDefaultPollingPeriod(qirhost::kPollPeriodMs);
    addDebugControl();

    // A weather device too: the controller's rain sensor as one critical
    // parameter, Ok only at 0 (dry, linked, a fresh status).
    setDriverInterface(DOME_INTERFACE | WEATHER_INTERFACE);
    INDI::WeatherInterface::initProperties(kWeatherGroup, kWeatherGroup);
    addParameter(kRainParameter, "Rain", 0, 0, 0);
    setCriticalParameter(kRainParameter);

    const std::string defaultPort = qirhost::defaultSerialPort();
    IUFillText(&m_portT[0], "PORT", "Port", defaultPort.empty() ? "/dev/ttyUSB0" : defaultPort.c_str());
    IUFillTextVector(&m_portTP, m_portT, 1, getDeviceName(), "DEVICE_PORT", "Ports",
                     CONNECTION_TAB, IP_RW, 60, IPS_IDLE);
    IUFillSwitch(&m_portTestS[0], "TEST", "Test this port", ISS_OFF);
    IUFillSwitchVector(&m_portTestSP, m_portTestS, 1, getDeviceName(), "QIR_PORT_TEST", "Port test",
                       CONNECTION_TAB, IP_RW, ISR_ATMOST1, 60, IPS_IDLE);
    IUFillText(&m_pluginT[0], "PATH", "Library",
               envOr("QIRDOME_PLUGIN", qirhost::defaultPluginPath(nullptr)).c_str());
    // Read-only: the library is chosen on this computer (QIRDOME_PLUGIN), never
    // by a client, since loading it runs its code inside the driver.
    IUFillTextVector(&m_pluginTP, m_pluginT, 1, getDeviceName(), "QIR_PLUGIN", "Plug-in",
                     CONNECTION_TAB, IP_RO, 60, IPS_IDLE);
    IUFillText(&m_infoT[0], "FIRMWARE", "Firmware", "");
    IUFillText(&m_infoT[1], "PLUGIN_NAME", "Plug-in", "");
    IUFillTextVector(&m_infoTP, m_infoT, 2, getDeviceName(), "QIR_INFO", "Controller", INFO_TAB,
                     IP_RO, 60, IPS_IDLE);
    IUFillNumber(&m_timeoutN[0], "SECONDS", "Longest operation (s)", "%.0f", 5, 3600, 5,
                 qirhost::kDefaultOperationTimeoutS);
    IUFillNumberVector(&m_timeoutNP, m_timeoutN, 1, getDeviceName(), "QIR_TIMEOUT", "Time-out",
                       OPTIONS_TAB, IP_RW, 60, IPS_IDLE);
    initGuardProperties();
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
                // In the steps the controller keeps (the home azimuth: whole degrees).
                const int decimals = qirhost::heldDecimals(f);
                std::snprintf(format, sizeof format, "%%.%df", decimals);
                IUFillNumber(&v->numbers[i], f.indiElement, f.label, format, f.minimum, f.maximum,
                             1.0 / std::pow(10.0, decimals), 0);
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
    if (m_configLoaded) {
        // Every property defined so far is in the base's list, which
        // DefaultDevice sends again; INDI::Dome's own defines (ACTIVE_DEVICES,
        // MOUNT_POLICY, the joystick's) and ours below would send theirs a
        // second time.
        INDI::DefaultDevice::ISGetProperties(dev);
        return;
    }
    INDI::Dome::ISGetProperties(dev);
    if (dev && std::strcmp(dev, getDeviceName()) != 0)
        return;
    defineProperty(&m_portTP);
    listSystemPorts();
    if (!m_systemPortS.empty())
        defineProperty(&m_systemPortSP);
    defineProperty(&m_portTestSP);
    defineProperty(&m_pluginTP);
    defineProperty(&m_timeoutNP);
    defineGuardProperties();
    if (!m_configLoaded) {
        m_configLoaded = true;
        loadConfig(true, "DEVICE_PORT");
        loadConfig(true, "QIR_TIMEOUT");
        // The guards' values first, then which are on.
        for (const char* p : {"QIR_GUARD_VALUES", "QIR_GUARD_SITE", "QIR_GUARD_UPS", "QIR_GUARDS"})
            loadConfig(true, p);
        std::string error;
        if (!m_worker.start(error))
            LOGF_ERROR("%s", error.c_str());
        else
            IEAddCallback(m_worker.wakeFd(), [](int, void* self) {
                static_cast<QirDome*>(self)->runReplies();
            }, this);
        if (!watchExitSignals(this, error))
            LOGF_ERROR("%s", error.c_str());
    }
}

bool QirDome::updateProperties()
{
    INDI::Dome::updateProperties();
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
        // Defines the weather properties and reads the signal once; the
        // update period is the one saved last.
        INDI::WeatherInterface::updateProperties();
        loadConfig(true, "WEATHER_UPDATE");
        syncDriverInfo();
        if (m_timerId >= 0)
            RemoveTimer(m_timerId);
        m_timerId = SetTimer(getCurrentPollingPeriod());
    } else {
        deleteProperty(m_homeSP.name);
        deleteProperty(m_calibrateSP.name);
        for (auto& v : m_settings)
            deleteProperty(v->name.c_str());
        deleteProperty(m_infoTP.name);
        INDI::WeatherInterface::updateProperties();
    }
    return true;
}

bool QirDome::saveConfigItems(FILE* fp)
{
    INDI::Dome::saveConfigItems(fp);
    INDI::WeatherInterface::saveConfigItems(fp);
    IUSaveConfigText(fp, &m_portTP);
    IUSaveConfigNumber(fp, &m_timeoutNP);
    saveGuardConfig(fp);
    return true;
}

// ---------------------------------------------------------------------------
// Client requests

void QirDome::refuseInput(const std::string& property, const std::string& why)
{
    logRefusal(why);
    const char* name = property.c_str();
    if (ITextVectorProperty* tp = raw(getText(name))) {
        tp->s = IPS_ALERT;
        IDSetText(tp, "%s", why.c_str());
    } else if (INumberVectorProperty* np = raw(getNumber(name))) {
        np->s = IPS_ALERT;
        IDSetNumber(np, "%s", why.c_str());
    } else {
        IDMessage(getDeviceName(), "%s", why.c_str());
    }
}

void QirDome::listSystemPorts()
{
    if (!m_systemPortS.empty())
        deleteProperty(m_systemPortSP.name);
    m_systemPorts.clear();
    for (const qirhost::SerialPortEntry& p : qirhost::listSerialPorts())
        if (m_systemPorts.size() < 32)
            m_systemPorts.push_back(p.path);
    m_systemPortS.assign(m_systemPorts.size(), ISwitch{});
    const char* current = m_portT[0].text ? m_portT[0].text : "";
    for (size_t i = 0; i < m_systemPorts.size(); ++i) {
        const std::string& path = m_systemPorts[i];
        const size_t slash = path.rfind('/');
        const std::string label = path.compare(0, 18, "/dev/serial/by-id/") == 0
                                      ? path.substr(slash + 1)
                                      : path;
        IUFillSwitch(&m_systemPortS[i], path.c_str(), label.c_str(),
                     path == current ? ISS_ON : ISS_OFF);
    }
    IUFillSwitchVector(&m_systemPortSP, m_systemPortS.data(), static_cast<int>(m_systemPortS.size()),
                       getDeviceName(), "SYSTEM_PORTS", "System Ports", CONNECTION_TAB, IP_RW,
                       ISR_ATMOST1, 60, IPS_IDLE);
}

void QirDome::testPort()
{
    const std::string port = m_portT[0].text ? m_portT[0].text : "";
    const std::string path = m_pluginT[0].text ? m_pluginT[0].text : "";
    IUResetSwitch(&m_portTestSP);
    if (m_linked || m_connecting || m_probing) {
        m_portTestSP.s = IPS_ALERT;
        IDSetSwitch(&m_portTestSP, "%s",
                    m_probing ? "a test of the port is running already"
                    : m_linked ? ("linked on " + port + " now; disconnect first to test a port")
                                     .c_str()
                               : "still linking; disconnect first to test a port");
        return;
    }
    // As a client over the network names it: only a terminal is opened.
    const qirhost::PortProblem problem = qirhost::checkClientPortName(port);
    if (problem != qirhost::PortProblem::None) {
        m_portTestSP.s = IPS_ALERT;
        IDSetSwitch(&m_portTestSP, "%s", qirhost::portProblemText(problem, port).c_str());
        return;
    }
    m_probing = true;
    m_portTestS[0].s = ISS_ON;
    m_portTestSP.s = IPS_BUSY;
    IDSetSwitch(&m_portTestSP, "testing %s", port.c_str());
    m_worker.post([this, port, path] {
        std::string error;
        // The settings as stored (opened as a link opens them); the probe
        // stores nothing.
        if (m_host.ini.path().empty() &&
            !qirhost::openSettings(m_host.ini, qirhost::chooseSettings(""),
                                   qirhost::defaultSettingsFile("indi_qir_dome"), error)) {
            m_worker.reply([this, error] {
                m_probing = false;
                IUResetSwitch(&m_portTestSP);
                m_portTestSP.s = IPS_ALERT;
                IDSetSwitch(&m_portTestSP, "%s", error.c_str());
            });
            return;
        }
        const qirhost::ProbeResult r = qirhost::probeSerialPort(path, m_host.ini, port);
        m_worker.reply([this, r] {
            m_probing = false;
            IUResetSwitch(&m_portTestSP);
            m_portTestSP.s = r.answers ? IPS_OK : IPS_ALERT;
            IDSetSwitch(&m_portTestSP, "%s", r.text.c_str());
        });
    });
}

bool QirDome::ISNewText(const char* dev, const char* name, char* texts[], char* names[], int n)
{
    // Checked on the raw message already (main.cpp); again here, before the
    // base or anything else echoes a text, for one that came another way.
    for (int i = 0; i < n; ++i) {
        const std::string why = textProblem(name, names[i], std::strlen(texts[i]));
        if (!why.empty()) {
            refuseInput(name, why);
            return true;
        }
    }
    if (dev && std::strcmp(dev, getDeviceName()) == 0 && newGuardText(name, texts, names, n))
        return true;
    if (dev && std::strcmp(dev, getDeviceName()) == 0 && std::strcmp(name, m_portTP.name) == 0) {
        ITextVectorProperty* tp = &m_portTP;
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
    const std::string problem = qirhost::azimuthProblem(value);
    if (!problem.empty()) {
        char text[64];
        std::snprintf(text, sizeof text, "%s %g refused: ", what, value);
        why = text + problem;
        return false;
    }
    return true;
}

std::string QirDome::refusal(const char* what, bool motion) const
{
    if (!m_linked)
        return std::string(what) + " refused: not connected";
    if (m_calibrating)
        return std::string(what) + " refused: a calibration is running";
    if (motion && m_motion.op != Op::None)
        return std::string(what) + " refused: the dome is busy with a " +
               domeOpInfo(m_motion.op).name;
    return std::string();
}

bool QirDome::ISNewNumber(const char* dev, const char* name, double values[], char* names[],
                          int n)
{
    if (!dev || std::strcmp(dev, getDeviceName()) != 0)
        return INDI::Dome::ISNewNumber(dev, name, values, names, n);
    if (newGuardNumber(name, values, names, n))
        return true;

    // A goto or a sync follows the azimuth rule of every host (azimuth.h)
    // before the base's own range: refused with why, or handed on as it
    // goes out (359.996 as 0, -0 as 0).
    const bool toGo = std::strcmp(name, raw(DomeAbsPosNP)->name) == 0;
    if (toGo || std::strcmp(name, raw(DomeSyncNP)->name) == 0) {
        for (int i = 0; i < n; ++i) {
            std::string why;
            if (!checkAzimuth(values[i], toGo ? "goto" : "sync", why)) {
                INumberVectorProperty* np = raw(toGo ? DomeAbsPosNP : DomeSyncNP);
                logRefusal(why);
                np->s = IPS_ALERT;
                IDSetNumber(np, "%s; nothing was sent", why.c_str());
                return true;
            }
            values[i] = qirhost::azimuthToSend(values[i]);
        }
    }

    if (std::strncmp(name, "WEATHER_", 8) == 0) {
        // The weather interface's update period and the rain's range. INDI's
        // own range check lets NaN through; none reaches the interface.
        for (int i = 0; i < n; ++i) {
            if (std::isfinite(values[i]))
                continue;
            if (INumberVectorProperty* np = raw(getNumber(name))) {
                np->s = IPS_ALERT;
                IDSetNumber(np, "%s refused: %s is not a number", name, names[i]);
            }
            return true;
        }
        if (INDI::WeatherInterface::processNumber(dev, name, values, names, n))
            return true;
    }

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

    if (SettingVector* v = settingVector(name)) {
        if (!v->isSwitch) {
            Values assignments;
            std::string why;
            for (int i = 0; i < n && why.empty(); ++i) {
                const qirhost::DialogField* field = qirhost::findIndiField(name, names[i]);
                if (!field)
                    why = std::string("unknown element ") + names[i];
                else if (qirhost::checkFieldValue(*field, values[i], why))
                    assignments.emplace_back(field->widget,
                                             qirhost::formatFieldValue(*field, values[i]));
                else
                    why = std::string(field->indiElement) + " refused: " + why;
            }
            if (why.empty())
                why = refusal("the change", false);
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
    if (newGuardSwitch(name, states, names, n))
        return true;
    if (!m_systemPortS.empty() && std::strcmp(name, m_systemPortSP.name) == 0) {
        // A suggestion taken: it becomes the port, as if typed into DEVICE_PORT.
        if (m_linked || m_connecting) {
            m_systemPortSP.s = IPS_ALERT;
            IDSetSwitch(&m_systemPortSP, "disconnect first to change %s", m_portTP.label);
            return true;
        }
        IUUpdateSwitch(&m_systemPortSP, states, names, n);
        if (const ISwitch* chosen = IUFindOnSwitch(&m_systemPortSP)) {
            IUSaveText(&m_portT[0], chosen->name);
            m_portTP.s = IPS_OK;
            IDSetText(&m_portTP, nullptr);
        }
        m_systemPortSP.s = IPS_OK;
        IDSetSwitch(&m_systemPortSP, nullptr);
        return true;
    }
    auto on = [&](const char* element) {
        for (int i = 0; i < n; ++i)
            if (std::strcmp(names[i], element) == 0)
                return states[i] == ISS_ON;
        return false;
    };
    std::string why;

    // A vector that holds one switch On at most (the shutter's open and
    // close, park and unpark, the motion's two ways): two On at once is
    // refused, and nothing is sent.
    if (ISwitchVectorProperty* sp = raw(getSwitch(name))) {
        int lit = 0;
        for (int i = 0; i < n; ++i)
            lit += states[i] == ISS_ON ? 1 : 0;
        if (sp->r != ISR_NOFMANY && lit > 1) {
            why = std::string(name) + " refused: " + std::to_string(lit) +
                  " switches On at once, one at most";
            logRefusal(why);
            sp->s = IPS_ALERT;
            IDSetSwitch(sp, "%s; nothing was sent", why.c_str());
            return true;
        }
    }

    if (std::strcmp(name, m_portTestSP.name) == 0) {
        if (on("TEST"))
            testPort();
        else
            IDSetSwitch(&m_portTestSP, nullptr);
        return true;
    }

    // The weather interface's refresh (from the last status) and override.
    if (std::strncmp(name, "WEATHER_", 8) == 0 &&
        INDI::WeatherInterface::processSwitch(dev, name, states, names, n))
        return true;

    if (std::strcmp(name, "CONNECTION") == 0) {
        // Every request gets an answer, also one that changes nothing.
        ISwitchVectorProperty* sp = raw(getSwitch("CONNECTION"));
        if (on("CONNECT") && !m_linked && !m_connecting)
            connectDome();
        else if (on("DISCONNECT") && m_linked)
            disconnectDome();
        else if (sp && m_connecting)
            IDSetSwitch(sp, "still linking");
        else if (sp && m_linked)
            IDSetSwitch(sp, "already linked");
        else if (sp)
            IDSetSwitch(sp, "not linked");
        return true;
    }
    if (std::strcmp(name, raw(AbortSP)->name) == 0) {
        // Answered once the controller has been read after the stop (the
        // base's own answer, refusing it, when not linked).
        if (!m_linked)
            return INDI::Dome::ISNewSwitch(dev, name, states, names, n);
        startAbort(AbortAnswer::Switch);
        return true;
    }
    if (std::strcmp(name, m_homeSP.name) == 0) {
        if (!on("FIND"))
            return true;
        why = turnRefusal("find home");
        if (!why.empty()) {
            m_homeSP.s = IPS_ALERT;
            IDSetSwitch(&m_homeSP, "%s", why.c_str());
            return true;
        }
        startHome();
        return true;
    }
    if (std::strcmp(name, m_calibrateSP.name) == 0) {
        if (!on(m_calibrateS[0].name))
            return true;
        why = turnRefusal("calibrate");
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
        ISwitchVectorProperty* sp = policy ? raw(ShutterParkPolicySP) : &v->svp;
        Values assignments;
        for (int i = 0; i < n; ++i) {
            const qirhost::DialogField* field = qirhost::findIndiField(name, names[i]);
            if (!field) {
                why = std::string("unknown element ") + names[i];
                break;
            }
            assignments.emplace_back(field->widget, states[i] == ISS_ON ? "1" : "0");
        }
        if (why.empty())
            why = refusal("the change", false);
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

// ---------------------------------------------------------------------------
// INDI::Dome's hooks: the base has checked the request against its own state
// (parked, mount policy, another motion) before it calls them.

std::string QirDome::turnRefusal(const char* what)
{
    // The base refuses its own motions while parked; ours follow suit.
    const std::string why = refusal(what, true);
    if (why.empty() && isParked())
        return std::string(what) + " refused: the dome is parked; unpark first";
    return why;
}

bool QirDome::ready(const char* what, bool motion, const double* az)
{
    std::string why;
    if (!az || checkAzimuth(*az, what, why))
        why = refusal(what, motion);
    if (why.empty())
        return true;
    logRefusal(why);
    return false;
}

std::string QirDome::rainRefusal() const
{
    return m_haveView ? qirhost::openRefusal(m_view) : std::string();
}

void QirDome::refuseOpen(const std::string& why, bool show)
{
    logRefusal(why);
    if (!show)
        return;   // the base turns DOME_SHUTTER Alert for its own request
    ISwitchVectorProperty* sp = raw(DomeShutterSP);
    sp->s = IPS_ALERT;
    IDSetSwitch(sp, nullptr);
}

IPState QirDome::MoveAbs(double az)
{
    if (!ready("goto", true, &az))
        return IPS_ALERT;
    yieldGuards("a goto");
    az = qirhost::azimuthToSend(az);
    char what[48];
    std::snprintf(what, sizeof what, "goto %.2f", az);
    launch(m_motion, Op::Goto,
           [az](DomeDriverInterface& dome) { return dome.dapiGotoAzEl(az, 0.0); }, what);
    return IPS_BUSY;
}

IPState QirDome::Move(DomeDirection dir, DomeMotionCommand operation)
{
    if (operation == MOTION_STOP) {
        // Turning DOME_MOTION off stops whatever turns the dome; it reads
        // Busy until the controller has been read after the stop.
        if (!m_linked) {
            INDI::Dome::Abort();   // refused, with why
            return IPS_IDLE;
        }
        startAbort(AbortAnswer::Motion);
        return IPS_BUSY;
    }
    // The controller turns only to an azimuth: the dome turns by a goto kept
    // ahead of it, renewed by the polls, until switched off or aborted. It
    // takes over from a goto or a turn the other way.
    const char* what = dir == DOME_CW ? "turn clockwise" : "turn counter-clockwise";
    yieldGuards(what);
    std::string why = refusal(what, false);
    if (why.empty() && m_motion.op != Op::None && m_motion.op != Op::Goto)
        why = std::string(what) + " refused: the dome is busy with a " +
              domeOpInfo(m_motion.op).name;
    if (why.empty() && isParked())
        why = std::string(what) + " refused: the dome is parked; unpark first";
    if (!why.empty()) {
        logRefusal(why);
        return IPS_ALERT;
    }
    m_jog = dir == DOME_CW ? 1 : -1;
    const double from = m_haveView ? m_view.azimuth : raw(DomeAbsPosNP)->np[0].value;
    const double target = jogTarget(from);
    m_jogTarget = target;
    launch(m_motion, Op::Goto,
           [target](DomeDriverInterface& dome) { return dome.dapiGotoAzEl(target, 0.0); }, what);
    INumberVectorProperty* position = raw(DomeAbsPosNP);
    if (position->s != IPS_BUSY) {
        position->s = IPS_BUSY;
        IDSetNumber(position, nullptr);
    }
    return IPS_BUSY;
}

IPState QirDome::Park()
{
    if (!m_linked) {
        logRefusal("park refused: not connected");
        return IPS_ALERT;
    }
    yieldGuards("a client's park");
    // Safety first: a park stops a running goto (a slaving move too), home,
    // unpark or open, and a calibration, and then runs.
    if (m_calibrating) {
        m_host.cancelCalibration = true;
        LOG_INFO("the calibration is cancelled: the park goes first");
    }
    preempt(Op::Park);
    showMotion();
    launch(m_motion, Op::Park);
    showParkShutter();
    return IPS_BUSY;
}

IPState QirDome::UnPark()
{
    if (!ready("unpark", true))
        return IPS_ALERT;
    yieldGuards("an unpark");
    const std::string rain = m_openOnUnpark ? rainRefusal() : std::string();
    if (!rain.empty()) {
        // In rain the open part is refused and nothing is sent: what is left
        // of the plug-in's unpark turns nothing, so the base unparks the dome
        // itself and the shutter stays shut.
        qirhost::logStarted("unpark", "");
        refuseOpen(rain, true);
        qirhost::logEnded("unpark", qirhost::Ending::Done, "the shutter stays shut");
        return IPS_OK;
    }
    launch(m_motion, Op::Unpark);
    showParkShutter();
    return IPS_BUSY;
}

void QirDome::showParkShutter()
{
    const bool park = m_motion.op == Op::Park;
    if (!(park ? m_closeOnPark : m_motion.op == Op::Unpark && m_openOnUnpark) ||
        m_ShutterState == SHUTTER_MOVING)
        return;
    // The base marks only the state Busy; the lit element says which way.
    lightShutter(park ? qirhost::ShutterView::Closing : qirhost::ShutterView::Opening);
    setShutterState(SHUTTER_MOVING);
}

IPState QirDome::ControlShutter(ShutterOperation operation)
{
    const bool open = operation == SHUTTER_OPEN;
    if (!ready(open ? "open" : "close", false))
        return IPS_ALERT;
    yieldGuards(open ? "a client's open" : "a client's close");
    // In rain an open is refused here, before anything goes out.
    const std::string rain = open ? rainRefusal() : std::string();
    if (!rain.empty()) {
        refuseOpen(rain, false);
        return IPS_ALERT;
    }
    // A close stops a running open first.
    if (!open)
        preempt(Op::Close);
    m_openLeftClosed = false;
    launch(m_shutter, open ? Op::Open : Op::Close);
    return IPS_BUSY;
}

bool QirDome::Sync(double az)
{
    if (!ready("sync", true, &az))
        return false;
    az = qirhost::azimuthToSend(az);
    m_azSent = az;   // the base shows it
    // The base shows the new azimuth at once; a sync the plug-in refuses
    // turns DOME_SYNC Alert, and the next poll shows the azimuth it kept.
    char what[48];
    std::snprintf(what, sizeof what, "sync %.2f", az);
    const std::string label = what;
    qirhost::logStarted(label, "");
    m_worker.post([this, az, label] {
        const int rc = m_host.plugin->dome->dapiSync(az, 0.0);
        m_worker.reply([this, rc, label] {
            qirhost::logEnded(label, rc ? qirhost::Ending::Failed : qirhost::Ending::Done,
                              rc ? codeText(rc) : std::string());
            if (!m_linked || rc == 0)
                return;
            INumberVectorProperty* sync = raw(DomeSyncNP);
            sync->s = IPS_ALERT;
            IDSetNumber(sync, nullptr);
        });
    });
    return true;
}

bool QirDome::Abort()
{
    // The base's own abort ends its states as this answers: right away when
    // the base calls it itself (slaving switched off mid-move, a joystick's
    // button), after the stop and a status read when startAbort calls it.
    if (m_abortAnswering)
        return m_abortRc == 0;
    if (!m_linked) {
        logRefusal("abort refused: not connected");
        return false;
    }
    startAbort(AbortAnswer::Base);
    return true;
}

void QirDome::startAbort(AbortAnswer answer)
{
    qirhost::logStarted("abort", "");
    yieldGuards("an abort");
    m_host.cancelCalibration = true;
    for (Running* slot : {&m_motion, &m_shutter})
        if (slot->op != Op::None)
            qirhost::logEnded(slot->logName(), qirhost::Ending::Stopped, "aborted");
    if (m_motion.op == Op::Home) {
        m_homeSP.s = IPS_IDLE;
        IUResetSwitch(&m_homeSP);
        IDSetSwitch(&m_homeSP, "find home aborted");
    }
    // The shutter, if it was moving, shows where the controller stopped it.
    if (m_shutter.op != Op::None || m_ShutterState == SHUTTER_MOVING)
        m_shutterShownValid = false;
    m_motion = Running();
    m_shutter = Running();
    m_jog = 0;
    m_foreignTurn = false;
    ++m_aborts;
    ++m_stops;
    ISwitchVectorProperty* abort = raw(AbortSP);
    if (answer == AbortAnswer::Switch) {
        IUResetSwitch(abort);
        abort->sp[0].s = ISS_ON;
        abort->s = IPS_BUSY;
        IDSetSwitch(abort, nullptr);
    }
    const unsigned serial = m_serial;
    m_worker.post([this, answer, serial] {
        const int rc = m_host.plugin->dome->dapiAbort();
        const Reading after = readStatus();
        m_worker.reply([this, answer, serial, rc, after] {
            qirhost::logEnded("abort", rc ? qirhost::Ending::Failed : qirhost::Ending::Done,
                              rc ? codeText(rc) : std::string(qirhost::kStopSentText));
            ISwitchVectorProperty* abort = raw(AbortSP);
            if (!m_linked) {
                if (abort->s == IPS_BUSY) {
                    IUResetSwitch(abort);
                    abort->s = IPS_IDLE;
                }
                return;
            }
            takeReading(after);
            if (after.rc == 0)
                tellStory(0, Op::None, Op::None, true);
            if (answer == AbortAnswer::Base) {
                showView();
                return;
            }
            if (m_serial != serial) {
                // Something started since owns the motion state now.
                IUResetSwitch(abort);
                abort->s = rc ? IPS_ALERT : IPS_OK;
                IDSetSwitch(abort, nullptr);
                showView();
                return;
            }
            // The base ends the motion and park states (the position with
            // the azimuth just read). It ends them idle, which would leave
            // a parked dome counting as unparked for its motion checks.
            const bool parked = isParked();
            const bool busy = raw(DomeAbsPosNP)->s == IPS_BUSY;
            m_abortAnswering = true;
            m_abortRc = rc;
            INDI::Dome::Abort();
            m_abortAnswering = false;
            if (busy)
                m_azSent = raw(DomeAbsPosNP)->np[0].value;
            if (parked && m_DomeState == DOME_IDLE)
                m_DomeState = DOME_PARKED;
            showView();
        });
    }, true);
}

void QirDome::debugTriggered(bool enable)
{
    INDI::Dome::debugTriggered(enable);
    qirhost::setLogLevel(enable ? qirhost::LogLevel::Debug : qirhost::LogLevel::Info);
    qirhost::setSerialTrace(enable);
}

IPState QirDome::updateWeather()
{
    // What the last polls read; nothing is asked of the controller here.
    setParameterValue(kRainParameter, m_safety.safe() ? 0 : 1);
    return IPS_OK;
}

void QirDome::showSafety(bool publish)
{
    const auto now = qirhost::SafetySignal::Clock::now();
    const bool safe = m_safety.safe(now);
    if (m_safetyLogged && safe == m_safeShown)
        return;
    m_safetyLogged = true;
    m_safeShown = safe;
    qirhost::logSafety(safe, m_safety.reason(now));
    if (publish)
        checkWeatherUpdate();
}

void QirDome::installLogSink()
{
    m_loopThread = std::this_thread::get_id();
    // INDI's logger writes to the server's stream and keeps state of its
    // own: only the event loop calls it. A line from the worker (the serial
    // trace) follows as a reply, in order with the job's own replies.
    qirhost::setLogSink([this](qirhost::LogLevel level, const std::string& text) {
        if (std::this_thread::get_id() == m_loopThread)
            emitLog(level, text);
        else
            m_worker.reply([this, level, text] { emitLog(level, text); });
    });
}

void QirDome::emitLog(qirhost::LogLevel level, const std::string& text)
{
    unsigned verbosity = INDI::Logger::DBG_DEBUG;
    switch (level) {
    case qirhost::LogLevel::Error:
        verbosity = INDI::Logger::DBG_ERROR;
        break;
    case qirhost::LogLevel::Warning:
        verbosity = INDI::Logger::DBG_WARNING;
        break;
    case qirhost::LogLevel::Info:
        verbosity = INDI::Logger::DBG_SESSION;
        break;
    case qirhost::LogLevel::Debug:
        if (text.compare(0, 7, "serial ") == 0)
            verbosity = m_serialLevel;
        break;
    }
    // INDI's logger cuts a line at 256 characters: a longer one goes in pieces.
    constexpr size_t kPiece = 240;
    for (size_t at = 0; at == 0 || at < text.size(); at += kPiece) {
        const std::string piece = (at ? "... " : "") + text.substr(at, kPiece);
        INDI::Logger::getInstance().print(getDeviceName(), verbosity, __FILE__, __LINE__, "%s",
                                          piece.c_str());
    }
}

void QirDome::exitOnSignal(int signal)
{
    const qirhost::LetGo needs = letGoNeeds();
    LOGF_INFO("%s: %s, then the driver exits", signal == SIGINT ? "SIGINT" : "SIGTERM",
              needs.finishClose ? "the close on its way finishes first"
              : needs.stop      ? "the dome is told to stop"
                                : "nothing turns");
    std::exit(0);
}

}  // namespace qirindi
