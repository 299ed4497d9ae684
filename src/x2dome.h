// X2Dome: the driver object the host creates. It speaks the host's
// interfaces, holds the host's services, and forwards every dome operation
// to the embedded controller object, translating its result codes.
#pragma once

#include "controller_status.h"
#include "mutexguard.h"
#include "qirdome.h"
#include "x2driver.h"
#include "x2services.h"

// Declares the driver as one object with several host interfaces over one embedded controller,
// plus the names and ini keys it uses. Host calls arrive through the overridden methods, which
// share m_mutex and m_linked and pass the work to m_dome. A link has to be established before dome
// operations and status reads do anything. The ini keys carry the settings from one session to the
// next.
#define PLUGIN_NAME "X2Dome QIR Mirovanth Controller"
#define DEVICE_NAME "QIR Mirovanth Controller"
#define DRIVER_INFO "QIR Mirovanth Controller X2 plugin by Tobrenk"
#define DRIVER_VERSION 1.6

// The section for all the keys below. Changing this or a key's text orphans what users have
// already stored: the old entry is no longer found and the default given at the read applies.
#define PARENT_KEY "QIRDome"
#define CHILD_KEY_PORTNAME "PortName"
#define CHILD_KEY_DROPOUT "Dropout"
#define CHILD_KEY_AUTO_SHUTDOWN "AutoShutdown"
#define CHILD_KEY_RAIN_SHUTDOWN "RainShutdown"
#define CHILD_KEY_CLOSE_ON_PARK "CloseOnPark"
#define CHILD_KEY_OPEN_ON_UNPARK "OpenOnUnpark"
// Used until a port name has been stored, and whenever there is no ini service.
#define DEF_PORT_NAME "/dev/cu.KeySerial1"
#define UI_FILE_NAME "QIRDome.ui"
// Size in bytes with the terminator, so a port name has at most 999 characters. establishLink and
// portName each put a buffer of this size on the stack.
#define PORT_NAME_SIZE 1000

// Each base is a separate interface with its own subobject, which is why queryAbstraction casts to
// the wanted base before handing out a pointer.
class X2Dome : public DomeDriverInterface,
               public SerialPortParams2Interface,
               public ModalSettingsDialogInterface,
               public X2GUIEventInterface,
               public ControllerStatusInterface {
public:
    // Takes ownership of the pointers. instanceIndex comes by reference but is copied, so the
    // caller's variable need not outlive the call.
    X2Dome(const char* selection, const int& instanceIndex, SerXInterface* serX,
           TheSkyXFacadeForDriversInterface* theSkyX, SleeperInterface* sleeper,
           BasicIniUtilInterface* iniUtil, LoggerInterface* logger, MutexInterface* ioMutex,
           TickCountInterface* tickCount);
    virtual ~X2Dome();

    // Copying is ruled out because the destructor deletes the services: two copies would delete
    // the same pointers twice.
    X2Dome(const X2Dome&) = delete;
    X2Dome& operator=(const X2Dome&) = delete;

    // DriverRootInterface
    virtual int deviceType() override;
    virtual int queryAbstraction(const char* id, void** answer) override;

    // LinkInterface
    virtual int establishLink() override;
    virtual int terminateLink() override;
    virtual bool isLinked() const override;

    // HardwareInfoInterface
    virtual void deviceInfoNameShort(BasicStringInterface& str) const override;
    virtual void deviceInfoNameLong(BasicStringInterface& str) const override;
    virtual void deviceInfoDetailedDescription(BasicStringInterface& str) const override;
    virtual void deviceInfoFirmwareVersion(BasicStringInterface& str) override;
    virtual void deviceInfoModel(BasicStringInterface& str) override;

    // DriverInfoInterface
    virtual void driverInfoDetailedInfo(BasicStringInterface& str) const override;
    virtual double driverInfoVersion() const override;

    // DomeDriverInterface
    virtual int dapiGetAzEl(double* az, double* el) override;
    virtual int dapiGotoAzEl(double az, double el) override;
    virtual int dapiAbort() override;
    virtual int dapiOpen() override;
    virtual int dapiClose() override;
    virtual int dapiPark() override;
    virtual int dapiUnpark() override;
    virtual int dapiFindHome() override;
    virtual int dapiIsGotoComplete(bool* complete) override;
    virtual int dapiIsOpenComplete(bool* complete) override;
    virtual int dapiIsCloseComplete(bool* complete) override;
    virtual int dapiIsParkComplete(bool* complete) override;
    virtual int dapiIsUnparkComplete(bool* complete) override;
    virtual int dapiIsFindHomeComplete(bool* complete) override;
    virtual int dapiSync(double az, double el) override;

    // SerialPortParams2Interface
    virtual void portName(BasicStringInterface& str) const override;
    virtual void setPortName(const char* name) override;
    virtual unsigned int baudRate() const override;
    virtual void setBaudRate(unsigned int baud) override;
    virtual bool isBaudRateFixed() const override;
    virtual SerXInterface::Parity parity() const override;
    virtual void setParity(const SerXInterface::Parity& parity) override;
    virtual bool isParityFixed() const override;

    // ModalSettingsDialogInterface
    virtual int initModalSettingsDialog() override;
    virtual int execModalSettingsDialog() override;

    // X2GUIEventInterface
    virtual void uiEvent(X2GUIExchangeInterface* uiex, const char* event) override;

    // ControllerStatusInterface: our own hosts' view of the controller.
    virtual int readControllerStatus(ControllerStatus* status) override;
    virtual int readControllerValues(ControllerValues* values) override;
    virtual int lastControllerStatus(ControllerStatus* status) override;
    virtual int lastControllerValues(ControllerValues* values) override;
    virtual int linkFirmware(BasicStringInterface* firmware) override;
    virtual int lastLinkOptions(LinkOptions* options) override;

    // Writes at most size bytes including the terminator, and does nothing for a null buffer or a
    // size below 1.
    void portNameOnToCharPtr(char* buffer, const int& size) const;

private:
    // Collapses a controller code to what the host expects: 0 or 206.
    static int collapse(int result) { return result ? QIR_COMMAND_FAILED : QIR_OK; }

    // The seven service pointers are owned here. m_dome is also given the serial port, logger and
    // sleeper, but does not delete them.
    SerXInterface* m_serX;
    TheSkyXFacadeForDriversInterface* m_theSkyX;
    SleeperInterface* m_sleeper;
    // May be null; each use tests it first and falls back to defaults or skips the storing.
    BasicIniUtilInterface* m_iniUtil;
    LoggerInterface* m_logger;
    MutexInterface* m_mutex;
    TickCountInterface* m_tickCount;
    int m_instanceIndex;
    // True only after a Connect that returned 0, until terminateLink or a failed establishLink
    // clears it.
    bool m_linked;
    CQIRDome m_dome;
    // True from the dialog's calibrate button until on_timer sees an error or the end.
    bool m_calibratingFromDialog;
    LinkOptions m_linkOptions;   // what the last link found and sent
};
