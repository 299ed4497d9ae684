// Interfaces a dome driver implements for the host.
//
// The host calls through these tables, so the order of the virtual
// operations in each class is part of the contract and must not change.
#pragma once

#include "x2services.h"

// Device type numbers of the host.
enum DeviceType { DT_DOME = 5 };

class DriverRootInterface {
public:
    virtual ~DriverRootInterface() {}
    virtual int deviceType() = 0;
    // Sets *answer to the interface named by id, or null; returns 0.
    virtual int queryAbstraction(const char* id, void** answer) = 0;
};

class LinkInterface {
public:
    virtual ~LinkInterface() {}
    virtual int establishLink() = 0;
    virtual int terminateLink() = 0;
    virtual bool isLinked() const = 0;
    virtual bool isEstablishLinkAbortable() const { return false; }
};

class HardwareInfoInterface {
public:
    virtual ~HardwareInfoInterface() {}
    virtual void deviceInfoNameShort(BasicStringInterface& str) const = 0;
    virtual void deviceInfoNameLong(BasicStringInterface& str) const = 0;
    virtual void deviceInfoDetailedDescription(BasicStringInterface& str) const = 0;
    virtual void deviceInfoFirmwareVersion(BasicStringInterface& str) = 0;
    virtual void deviceInfoModel(BasicStringInterface& str) = 0;
};

class DriverInfoInterface {
public:
    virtual ~DriverInfoInterface() {}
    virtual double driverInfoVersion() const = 0;
    virtual void driverInfoDetailedInfo(BasicStringInterface& str) const = 0;
};

// The table through which the host drives a dome. It repeats the link and
// information operations so that they sit in this primary table too.
class DomeDriverInterface : public DriverRootInterface,
                            public LinkInterface,
                            public HardwareInfoInterface,
                            public DriverInfoInterface {
public:
    virtual ~DomeDriverInterface() {}

    virtual int establishLink() = 0;
    virtual int terminateLink() = 0;
    virtual bool isLinked() const = 0;

    virtual void deviceInfoNameShort(BasicStringInterface& str) const = 0;
    virtual void deviceInfoNameLong(BasicStringInterface& str) const = 0;
    virtual void deviceInfoDetailedDescription(BasicStringInterface& str) const = 0;
    virtual void deviceInfoFirmwareVersion(BasicStringInterface& str) = 0;
    virtual void deviceInfoModel(BasicStringInterface& str) = 0;

    virtual void driverInfoDetailedInfo(BasicStringInterface& str) const = 0;
    virtual double driverInfoVersion() const = 0;

    virtual int dapiGetAzEl(double* az, double* el) = 0;
    virtual int dapiGotoAzEl(double az, double el) = 0;
    virtual int dapiAbort() = 0;
    virtual int dapiOpen() = 0;
    virtual int dapiClose() = 0;
    virtual int dapiPark() = 0;
    virtual int dapiUnpark() = 0;
    virtual int dapiFindHome() = 0;
    virtual int dapiIsGotoComplete(bool* complete) = 0;
    virtual int dapiIsOpenComplete(bool* complete) = 0;
    virtual int dapiIsCloseComplete(bool* complete) = 0;
    virtual int dapiIsParkComplete(bool* complete) = 0;
    virtual int dapiIsUnparkComplete(bool* complete) = 0;
    virtual int dapiIsFindHomeComplete(bool* complete) = 0;
    virtual int dapiSync(double az, double el) = 0;
};

class SerialPortParams2Interface {
public:
    virtual ~SerialPortParams2Interface() {}

    virtual void portName(BasicStringInterface& str) const = 0;
    virtual void setPortName(const char* name) = 0;
    virtual unsigned int baudRate() const = 0;
    virtual void setBaudRate(unsigned int baud) = 0;
    virtual bool isBaudRateFixed() const = 0;
    virtual SerXInterface::Parity parity() const = 0;
    virtual void setParity(const SerXInterface::Parity& parity) = 0;
    virtual bool isParityFixed() const = 0;

    virtual int dataBits() const { return 8; }
    virtual void setDataBits(const int& bits) { (void)bits; }
    virtual bool isDataBitsFixed() { return true; }
    virtual int stopBits() const { return 1; }
    virtual void setStopBits(const int& bits) { (void)bits; }
    virtual bool isStopBitsFixed() { return true; }
    virtual int flowControl() const { return 0; }
    virtual void setFlowControl(const int& flow) { (void)flow; }
    virtual bool isFlowControlFixed() { return true; }
};

class ModalSettingsDialogInterface {
public:
    virtual ~ModalSettingsDialogInterface() {}
    virtual int initModalSettingsDialog() = 0;
    virtual int execModalSettingsDialog() = 0;
};

// Receives the named events of an open dialog.
class X2GUIEventInterface {
public:
    virtual void uiEvent(X2GUIExchangeInterface* uiex, const char* event) = 0;
};
