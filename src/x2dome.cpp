// The driver object: host interfaces, link, dome operation bridge and the
// settings dialog.
#include "x2dome.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "x2ids.h"
#include "x2modaluiutil.h"

// Sits between an X2 host and the controller object m_dome. The constructor takes ownership of the
// host's services and hands the serial port, logger and sleeper on to m_dome; establishLink then
// opens the stored port, sets m_linked and sends the stored shutdown switches. From there each
// dome operation takes the I/O mutex, refuses while m_linked is false and passes the request to
// m_dome. The settings dialog holds the same mutex from filling its widgets until the chosen
// values are stored, and uiEvent runs a calibration meanwhile, tracked by m_calibratingFromDialog.
X2Dome::X2Dome(const char* selection, const int& instanceIndex, SerXInterface* serX,
               TheSkyXFacadeForDriversInterface* theSkyX, SleeperInterface* sleeper,
               BasicIniUtilInterface* iniUtil, LoggerInterface* logger, MutexInterface* ioMutex,
               TickCountInterface* tickCount)
    : m_serX(serX),
      m_theSkyX(theSkyX),
      m_sleeper(sleeper),
      m_iniUtil(iniUtil),
      m_logger(logger),
      m_mutex(ioMutex),
      m_tickCount(tickCount),
      m_instanceIndex(instanceIndex),
      m_linked(false),
      m_calibratingFromDialog(false)
{
    (void)selection;
    m_dome.setSerxPointer(m_serX);
    m_dome.setLogger(m_logger);
    m_dome.setSleeper(m_sleeper);

    // The ini service may be null; then nothing is read and m_dome keeps the dropout setting it
    // was built with.
    if (m_iniUtil) {
        const int dropoutDefault = 0;
        // Any nonzero number counts as true: a stored 2 disables dropout just as 1 does.
        m_dome.setDropoutDisabled(m_iniUtil->readInt(PARENT_KEY, CHILD_KEY_DROPOUT, dropoutDefault) != 0);
    }
}

// The driver owns the seven services it was given, so the host must not delete them after
// construction. Deleting a null pointer does nothing, so a service that was not supplied needs no
// test here.
X2Dome::~X2Dome()
{
    delete m_serX;
    delete m_theSkyX;
    delete m_sleeper;
    delete m_iniUtil;
    delete m_logger;
    delete m_mutex;
    delete m_tickCount;
}

// ---------------------------------------------------------------------------
// Root, identity, link

int X2Dome::deviceType()
{
    return DT_DOME;
}

// Lets the host ask for an optional interface by its text id. The return code is 0 in every case,
// so *answer is what tells: it is null for a null or unknown id. The answer pointer itself must be
// valid, because it is written before id is looked at.
int X2Dome::queryAbstraction(const char* id, void** answer)
{
    *answer = nullptr;
    if (!id)
        return 0;
    // The casts matter. X2Dome inherits several interfaces and each base subobject can lie at its
    // own address, so storing the bare object pointer in a void* could give the host the wrong
    // subobject.
    if (!std::strcmp(id, X2_ID_LOGGER))
        *answer = m_logger;
    else if (!std::strcmp(id, X2_ID_MODAL_SETTINGS_DIALOG))
        *answer = static_cast<ModalSettingsDialogInterface*>(this);
    else if (!std::strcmp(id, X2_ID_GUI_EVENT))
        *answer = static_cast<X2GUIEventInterface*>(this);
    else if (!std::strcmp(id, X2_ID_SERIAL_PORT_PARAMS2))
        *answer = static_cast<SerialPortParams2Interface*>(this);
    else if (!std::strcmp(id, QIRDOME_ID_CONTROLLER_STATUS))
        *answer = static_cast<ControllerStatusInterface*>(this);
    return 0;
}

// ---------------------------------------------------------------------------
// The controller's status for our own hosts, under the dome operations' lock.

int X2Dome::readControllerStatus(ControllerStatus* status)
{
    // The guard is a local, so each return below gives the mutex back. The test of m_linked has to
    // come after it, since establishLink and terminateLink change that flag under the same mutex.
    MutexGuard guard(m_mutex);
    if (!m_linked)
        return QIR_NOT_LINKED;
    // The code goes out as m_dome gave it, not folded to 206 as the dome operations do, so the
    // caller can tell one failure from another.
    return m_dome.readStatus(*status);
}

int X2Dome::readControllerValues(ControllerValues* values)
{
    MutexGuard guard(m_mutex);
    if (!m_linked)
        return QIR_NOT_LINKED;
    return m_dome.readValues(*values);
}

int X2Dome::lastControllerStatus(ControllerStatus* status)
{
    MutexGuard guard(m_mutex);
    if (!m_linked)
        return QIR_NOT_LINKED;
    return m_dome.lastStatus(*status);
}

int X2Dome::lastControllerValues(ControllerValues* values)
{
    MutexGuard guard(m_mutex);
    if (!m_linked)
        return QIR_NOT_LINKED;
    return m_dome.lastValues(*values);
}

// Answers from the version m_dome has cached, where deviceInfoFirmwareVersion calls
// getFirmwareVersion. Without a link *firmware is left untouched.
int X2Dome::linkFirmware(BasicStringInterface* firmware)
{
    MutexGuard guard(m_mutex);
    if (!m_linked)
        return QIR_NOT_LINKED;
    *firmware = m_dome.cachedFirmwareVersion().c_str();
    return QIR_OK;
}

// Copies the record under the lock, so an establishLink on another thread cannot change it halfway
// through the copy.
int X2Dome::lastLinkOptions(LinkOptions* options)
{
    MutexGuard guard(m_mutex);
    if (!m_linked)
        return QIR_NOT_LINKED;
    *options = m_linkOptions;
    return QIR_OK;
}

// Connects to the stored port, then applies the stored settings. The return value is Connect's own
// code: a shutdown switch that cannot be sent does not turn a good link into an error, it only
// leaves m_linkOptions.sent false.
int X2Dome::establishLink()
{
    MutexGuard guard(m_mutex);

    char port[PORT_NAME_SIZE];
    portNameOnToCharPtr(port, PORT_NAME_SIZE);

    const int result = m_dome.Connect(port);
    m_linked = result == 0;
    // Starts from a fresh record, so nothing found on an earlier link survives when this one
    // fails.
    m_linkOptions = LinkOptions();
    if (m_linked)
        m_linkOptions.rainSnowRead = m_dome.lastRainSnowEnabled(m_linkOptions.rainSnowBefore);

    if (m_iniUtil) {
        const int on = 1;
        const int off = 0;
        // A switch that was never stored counts as on, so both shutdowns are requested by default.
        m_linkOptions.autoShutdown =
            m_iniUtil->readInt(PARENT_KEY, CHILD_KEY_AUTO_SHUTDOWN, on) != 0;
        m_linkOptions.rainShutdown =
            m_iniUtil->readInt(PARENT_KEY, CHILD_KEY_RAIN_SHUTDOWN, on) != 0;
        // Both switches are sent before either result is looked at, so a failure of the first does
        // not hold back the second. With codes 0 and 5 on a good link, sent ends up false.
        const int autoSent = m_dome.setAutoShutdown(m_linkOptions.autoShutdown);
        const int rainSent = m_dome.setRainShutdown(m_linkOptions.rainShutdown);
        m_linkOptions.sent = m_linked && autoSent == 0 && rainSent == 0;
        m_dome.setDropoutDisabled(m_iniUtil->readInt(PARENT_KEY, CHILD_KEY_DROPOUT, on) != 0);
        // Unlike the two shutdowns, closing on park and opening on unpark are off until a nonzero
        // value has been stored.
        m_dome.setCloseOnPark(m_iniUtil->readInt(PARENT_KEY, CHILD_KEY_CLOSE_ON_PARK, off) != 0);
        m_dome.setOpenOnUnpark(m_iniUtil->readInt(PARENT_KEY, CHILD_KEY_OPEN_ON_UNPARK, off) != 0);
    }
    return result;
}

// Waits for the mutex, so an operation already running finishes first and the next one finds
// m_linked false.
int X2Dome::terminateLink()
{
    MutexGuard guard(m_mutex);
    m_dome.Disconnect();
    m_linked = false;
    return 0;
}

bool X2Dome::isLinked() const
{
    return m_linked;
}

void X2Dome::deviceInfoNameShort(BasicStringInterface& str) const
{
    str = DEVICE_NAME;
}

void X2Dome::deviceInfoNameLong(BasicStringInterface& str) const
{
    str = DEVICE_NAME;
}

void X2Dome::deviceInfoDetailedDescription(BasicStringInterface& str) const
{
    str = DEVICE_NAME;
}

void X2Dome::deviceInfoFirmwareVersion(BasicStringInterface& str)
{
    MutexGuard guard(m_mutex);
    if (m_linked) {
        std::string version;
        m_dome.getFirmwareVersion(version);
        str = version.c_str();
    } else {
        str = "N/A";
    }
}

void X2Dome::deviceInfoModel(BasicStringInterface& str)
{
    str = DEVICE_NAME;
}

void X2Dome::driverInfoDetailedInfo(BasicStringInterface& str) const
{
    str = DRIVER_INFO;
}

double X2Dome::driverInfoVersion() const
{
    return DRIVER_VERSION;
}

// ---------------------------------------------------------------------------
// Dome operations. Each holds the I/O mutex for its whole run and answers
// 215 without touching the controller while not linked.

int X2Dome::dapiGetAzEl(double* az, double* el)
{
    MutexGuard guard(m_mutex);
    if (!m_linked)
        return QIR_NOT_LINKED;
    // An azimuth failure returns at once with *el unwritten. Both codes go out as they are, not
    // collapsed to 206 as in the operations below.
    int err = m_dome.getDomeAz(*az);
    if (err)
        return err;
    return m_dome.getDomeEl(*el);
}

// Turns to az alone; the elevation is ignored. Whether the move has ended is asked separately
// through dapiIsGotoComplete.
int X2Dome::dapiGotoAzEl(double az, double el)
{
    (void)el;
    MutexGuard guard(m_mutex);
    if (!m_linked)
        return QIR_NOT_LINKED;
    // Only success or failure survives collapse: a 3 and a 7 from gotoAzimuth both reach the host
    // as 206.
    return collapse(m_dome.gotoAzimuth(az));
}

int X2Dome::dapiAbort()
{
    MutexGuard guard(m_mutex);
    if (!m_linked)
        return QIR_NOT_LINKED;
    m_dome.abortCurrentCommand();
    return QIR_OK;
}

int X2Dome::dapiOpen()
{
    MutexGuard guard(m_mutex);
    if (!m_linked)
        return QIR_NOT_LINKED;
    return collapse(m_dome.openShutter());
}

int X2Dome::dapiClose()
{
    MutexGuard guard(m_mutex);
    if (!m_linked)
        return QIR_NOT_LINKED;
    return collapse(m_dome.closeShutter());
}

int X2Dome::dapiPark()
{
    MutexGuard guard(m_mutex);
    if (!m_linked)
        return QIR_NOT_LINKED;
    return collapse(m_dome.parkDome());
}

int X2Dome::dapiUnpark()
{
    MutexGuard guard(m_mutex);
    if (!m_linked)
        return QIR_NOT_LINKED;
    return collapse(m_dome.unparkDome());
}

int X2Dome::dapiFindHome()
{
    MutexGuard guard(m_mutex);
    if (!m_linked)
        return QIR_NOT_LINKED;
    return collapse(m_dome.goHome());
}

// The completion calls answer in two ways: the return code says whether the question could be
// answered, *complete whether the operation has ended. Without a link *complete is not written, so
// the host must look at the code first.
int X2Dome::dapiIsGotoComplete(bool* complete)
{
    MutexGuard guard(m_mutex);
    if (!m_linked)
        return QIR_NOT_LINKED;
    return collapse(m_dome.isGoToComplete(*complete));
}

int X2Dome::dapiIsOpenComplete(bool* complete)
{
    MutexGuard guard(m_mutex);
    if (!m_linked)
        return QIR_NOT_LINKED;
    return collapse(m_dome.isOpenComplete(*complete));
}

int X2Dome::dapiIsCloseComplete(bool* complete)
{
    MutexGuard guard(m_mutex);
    if (!m_linked)
        return QIR_NOT_LINKED;
    return collapse(m_dome.isCloseComplete(*complete));
}

int X2Dome::dapiIsParkComplete(bool* complete)
{
    MutexGuard guard(m_mutex);
    if (!m_linked)
        return QIR_NOT_LINKED;
    return collapse(m_dome.isParkComplete(*complete));
}

int X2Dome::dapiIsUnparkComplete(bool* complete)
{
    MutexGuard guard(m_mutex);
    if (!m_linked)
        return QIR_NOT_LINKED;
    return collapse(m_dome.isUnparkComplete(*complete));
}

int X2Dome::dapiIsFindHomeComplete(bool* complete)
{
    MutexGuard guard(m_mutex);
    if (!m_linked)
        return QIR_NOT_LINKED;
    return collapse(m_dome.isFindHomeComplete(*complete));
}

int X2Dome::dapiSync(double az, double el)
{
    MutexGuard guard(m_mutex);
    if (!m_linked)
        return QIR_NOT_LINKED;
    return collapse(m_dome.syncDome(az, el));
}

// ---------------------------------------------------------------------------
// Serial port parameters. The controller link always opens at 19200 baud;
// what is reported here is what the host shows.

void X2Dome::portName(BasicStringInterface& str) const
{
    char port[PORT_NAME_SIZE];
    portNameOnToCharPtr(port, PORT_NAME_SIZE);
    str = port;
}

// Only stores the name. A link that is already open stays on its port, and the next establishLink
// picks up the new one.
void X2Dome::setPortName(const char* name)
{
    if (m_iniUtil)
        m_iniUtil->writeString(PARENT_KEY, CHILD_KEY_PORTNAME, name);
}

unsigned int X2Dome::baudRate() const
{
    return 115200;
}

// The value is ignored, in line with isBaudRateFixed answering true; setParity and isParityFixed
// work the same way.
void X2Dome::setBaudRate(unsigned int baud)
{
    (void)baud;
}

bool X2Dome::isBaudRateFixed() const
{
    return true;
}

SerXInterface::Parity X2Dome::parity() const
{
    return SerXInterface::B_NOPARITY;
}

void X2Dome::setParity(const SerXInterface::Parity& parity)
{
    (void)parity;
}

bool X2Dome::isParityFixed() const
{
    return true;
}

// Shared by establishLink and portName, so the port shown to the host and the port opened come
// from the same lookup. A null buffer or a size below 1 is left alone, which also keeps the last
// index used below valid.
void X2Dome::portNameOnToCharPtr(char* buffer, const int& size) const
{
    if (!buffer || size <= 0)
        return;
    // The default goes in first, and the same buffer then serves readString as both default and
    // destination. Without an ini service DEF_PORT_NAME simply remains.
    std::snprintf(buffer, static_cast<size_t>(size), "%s", DEF_PORT_NAME);
    if (m_iniUtil)
        m_iniUtil->readString(PARENT_KEY, CHILD_KEY_PORTNAME, buffer, buffer, size);
    // Guarantees a terminator whatever readString wrote: with size 1000, index 999 is cleared and
    // at most 999 characters remain.
    buffer[size - 1] = '\0';
}

// ---------------------------------------------------------------------------
// Settings dialog

int X2Dome::initModalSettingsDialog()
{
    return 0;
}

// Loads the dialog, fills it, runs it and, on OK, applies and stores what it holds. Loading comes
// before the mutex is taken, so a missing dialog never waits for a dome operation. Cancel returns
// 0 and stores nothing.
int X2Dome::execModalSettingsDialog()
{
    X2ModalUIUtil uiutil(this, m_theSkyX);
    X2GUIInterface* ui = uiutil.X2UI();
    if (!ui)
        return QIR_NO_DIALOG;

    const int type = deviceType();
    int err = ui->loadUserInterface(UI_FILE_NAME, type, m_instanceIndex);
    if (err)
        return err;

    X2GUIExchangeInterface* dx = ui->X2DX();
    if (!dx)
        return QIR_NO_DIALOG;

    int result = 0;
    {
        // Held through exec as well, so dome operations from other threads wait until the dialog
        // is closed. The early returns inside the block release it through the guard.
        MutexGuard guard(m_mutex);

        if (m_linked) {
            // A query that cannot be answered leaves the last value known.
            double homeAz = m_dome.cachedHomeAz();
            m_dome.getDomeHomeAz(homeAz);
            dx->setPropertyDouble("homePosition", "value", homeAz);

            int ticks = m_dome.cachedTicksPerRev();
            m_dome.getDomeStepPerRev(ticks);
            dx->setPropertyInt("ticksPerRev", "value", ticks);

            dx->setEnabled("pushButton", true);

            double coast = m_dome.cachedAzCoast();
            m_dome.getDomeAzCoast(coast);
            dx->setPropertyDouble("azimuthCoast", "value", coast);

            bool autoShutdown = false;
            m_dome.getAutoShutdown(autoShutdown);
            dx->setChecked("autoShutdown", autoShutdown ? 1 : 0);

            bool rainShutdown = false;
            m_dome.getRainShutdown(rainShutdown);
            dx->setChecked("rainShutdown", rainShutdown ? 1 : 0);

            int sensors = m_dome.cachedRainSensorCount();
            m_dome.getNbRainSensors(sensors);
            dx->setPropertyInt("nbRainSensors", "value", sensors);

            int watchdog = m_dome.cachedWatchdogResetTime();
            m_dome.getWatchdogResetTimer(watchdog);
            dx->setPropertyInt("watchdogInterval", "value", watchdog);

            // One variable serves three queries, so each answer must be shown before the next
            // query overwrites it.
            bool flag = false;
            m_dome.getDropoutDisabled(flag);
            dx->setChecked("disableDropout", flag ? 1 : 0);
            m_dome.getCloseOnPark(flag);
            dx->setChecked("closeOnPark", flag ? 1 : 0);
            m_dome.getOpenOnUnpark(flag);
            dx->setChecked("openOnUnpark", flag ? 1 : 0);
        } else {
            // With no controller to ask, the four numbers read 0 and the widgets listed below are
            // disabled. closeOnPark and openOnUnpark stay usable, since their values are stored on
            // OK even without a link.
            dx->setPropertyDouble("homePosition", "value", 0.0);
            dx->setPropertyInt("ticksPerRev", "value", 0);
            dx->setPropertyDouble("azimuthCoast", "value", 0.0);
            dx->setPropertyInt("watchdogInterval", "value", 0);

            const char* const disabled[] = {"pushButton",   "homePosition", "ticksPerRev",
                                            "azimuthCoast", "autoShutdown", "rainShutdown",
                                            "watchdogInterval", "disableDropout"};
            for (const char* widget : disabled)
                dx->setEnabled(widget, false);
        }

        // Cleared before the dialog runs, so a calibration left unfinished in an earlier dialog
        // does not make on_timer act in this one.
        m_calibratingFromDialog = false;

        bool pressedOK = false;
        err = ui->exec(pressedOK);
        if (err)
            return err;
        if (!pressedOK)
            return 0;

        // Everything is read into locals first, so m_dome and the ini file are given the same
        // switch values.
        double homeAz = 0.0;
        int ticks = 0;
        double coast = 0.0;
        int watchdog = 0;
        int sensors = 0;
        dx->propertyDouble("homePosition", "value", homeAz);
        dx->propertyInt("ticksPerRev", "value", ticks);
        dx->propertyDouble("azimuthCoast", "value", coast);
        dx->propertyInt("watchdogInterval", "value", watchdog);
        const bool autoShutdown = dx->isChecked("autoShutdown") != 0;
        const bool rainShutdown = dx->isChecked("rainShutdown") != 0;
        dx->propertyInt("nbRainSensors", "value", sensors);
        const bool dropoutDisabled = dx->isChecked("disableDropout") != 0;
        const bool closeOnPark = dx->isChecked("closeOnPark") != 0;
        const bool openOnUnpark = dx->isChecked("openOnUnpark") != 0;

        if (m_linked) {
            m_dome.setHomeAz(homeAz);
            m_dome.setDomeStepPerRev(ticks);
            m_dome.setDomeAzCoast(coast);
            m_dome.setWatchdogResetTimer(watchdog);
            m_dome.setAutoShutdown(autoShutdown);
            m_dome.setRainShutdown(rainShutdown);
            m_dome.setNbRainSensors(sensors);
            m_dome.setDropoutDisabled(dropoutDisabled);
            m_dome.setOpenOnUnpark(openOnUnpark);
            m_dome.setCloseOnPark(closeOnPark);
        }

        // Only these five switches are kept in the ini file; home position, ticks, coast, watchdog
        // and sensor count go to m_dome alone. The two arrays are matched by index, so a new
        // switch needs an entry at the same place in both and a higher loop bound.
        if (m_iniUtil) {
            const int values[] = {autoShutdown, rainShutdown, dropoutDisabled, closeOnPark,
                                  openOnUnpark};
            const char* const keys[] = {CHILD_KEY_AUTO_SHUTDOWN, CHILD_KEY_RAIN_SHUTDOWN,
                                        CHILD_KEY_DROPOUT, CHILD_KEY_CLOSE_ON_PARK,
                                        CHILD_KEY_OPEN_ON_UNPARK};
            for (int i = 0; i < 5; ++i) {
                const int value = values[i] ? 1 : 0;
                // OR-ing lets the remaining writes go on after a failed one. Codes can blend, 1
                // and 4 giving 5, so the result only tells zero from nonzero.
                result |= m_iniUtil->writeInt(PARENT_KEY, keys[i], value);
            }
        }
    }
    return result;
}

// Takes no mutex of its own, because execModalSettingsDialog holds it while exec runs the dialog.
// A calibration spans several events: on_pushButton_clicked starts it and sets the flag, then
// on_timer polls until an error or completion clears the flag.
void X2Dome::uiEvent(X2GUIExchangeInterface* uiex, const char* event)
{
    if (!event)
        return;

    if (!std::strcmp(event, "on_pushButtonCancel_clicked")) {
        m_dome.abortCurrentCommand();
    } else if (!std::strcmp(event, "on_timer")) {
        // Ticks are ignored unless a calibration was started from this dialog, so an idle dialog
        // does not keep querying the controller.
        if (!m_linked || !m_calibratingFromDialog || !uiex)
            return;
        bool complete = false;
        const int err = m_dome.isCalibratingComplete(complete);
        if (err) {
            uiex->setEnabled("pushButton", true);
            uiex->setEnabled("pushButtonOK", true);
            char message[SERIAL_BUFFER_SIZE];
            std::snprintf(message, sizeof message, "Error calibrating dome : Error %d", err);
            uiex->messageBox("QIRDome Calibrate", message);
            m_calibratingFromDialog = false;
        } else if (complete) {
            uiex->setEnabled("pushButton", true);
            uiex->setEnabled("pushButtonOK", true);
            // A calibration can change the ticks per revolution, so the field is refreshed here;
            // otherwise pressing OK would send the old number back through setDomeStepPerRev.
            int ticks = m_dome.cachedTicksPerRev();
            m_dome.getDomeStepPerRev(ticks);
            uiex->setPropertyInt("ticksPerRev", "value", ticks);
            m_calibratingFromDialog = false;
        }
    } else if (!std::strcmp(event, "on_pushButton_clicked")) {
        if (!m_linked || !uiex)
            return;
        // Both buttons stay off until on_timer sees the end, so a second calibration cannot be
        // started and OK cannot send settings in the middle of one.
        uiex->setEnabled("pushButton", false);
        uiex->setEnabled("pushButtonOK", false);
        m_dome.calibrate();
        m_calibratingFromDialog = true;
    }
}
