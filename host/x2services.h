// Services the host hands to a driver when it creates it.
//
// These are our own declarations of the host's service objects: the plug-in
// calls them, the host (or our test and command-line hosts) implements them.
// Every operation returns 0 on success unless noted otherwise.
#pragma once

#include <cstdint>

class X2GUIEventInterface;
class X2GUIInterface;

// Serial port.
class SerXInterface {
public:
    enum Parity { B_NOPARITY = 0, B_ODDPARITY, B_EVENPARITY, B_MARKPARITY, B_SPACEPARITY };

    virtual ~SerXInterface() {}

    virtual int open(const char* portName, const uint64_t& baudRate, const Parity& parity,
                     const char* options) = 0;
    virtual int close() = 0;
    // Discards whatever is pending in the receive and transmit buffers.
    virtual int purgeTxRx() = 0;
    virtual int writeFile(const void* data, const uint64_t& count, uint64_t& written) = 0;
    // Pushes out what was written.
    virtual int flushTx() = 0;
    virtual int bytesWaitingRx(int& count) = 0;
    virtual int readFile(void* dest, const uint64_t& count, uint64_t& read,
                         const uint64_t& timeoutMs) = 0;
};

class SleeperInterface {
public:
    virtual ~SleeperInterface() {}
    virtual int sleep(const int& milliseconds) = 0;
};

// Persistent settings store, organised in sections of keys.
class BasicIniUtilInterface {
public:
    virtual ~BasicIniUtilInterface() {}
    // Returns the stored value, else the default.
    virtual int readInt(const char* section, const char* key, const int& defaultValue) = 0;
    virtual int writeInt(const char* section, const char* key, const int& value) = 0;
    // Fills out (cut to size, always terminated) with the stored text, else the
    // default. The default may lie in the out buffer itself.
    virtual int readString(const char* section, const char* key, const char* defaultValue,
                           char* out, int size) = 0;
    virtual int writeString(const char* section, const char* key, const char* value) = 0;
};

class MutexInterface {
public:
    virtual ~MutexInterface() {}
    virtual int lock() = 0;
    virtual int unlock() = 0;
};

// A string the driver hands text out through; the text is copied at once.
class BasicStringInterface {
public:
    virtual ~BasicStringInterface() {}
    virtual BasicStringInterface& operator=(const char* text) = 0;
};

// Held and handed back, never written to.
class LoggerInterface {
public:
    virtual ~LoggerInterface() {}
};

// Held and released, never called.
class TickCountInterface {
public:
    virtual ~TickCountInterface() {}
};

// The host facade. The driver only uses it to obtain and release dialog objects.
class TheSkyXFacadeForDriversInterface {
public:
    enum DialogRequest { DIALOG_CREATE_MODAL = 101, DIALOG_RELEASE = 102 };

    virtual ~TheSkyXFacadeForDriversInterface() {}
    // 101 with an event sink creates a modal dialog object into *dialog;
    // 102 with a null sink releases *dialog.
    virtual int doDialogRequest(const int& code, X2GUIEventInterface* eventSink,
                                X2GUIInterface** dialog) = 0;
};

// Access to the widgets of an open dialog.
class X2GUIExchangeInterface {
public:
    virtual ~X2GUIExchangeInterface() {}
    virtual void setEnabled(const char* widget, const bool& enabled) = 0;
    virtual void setChecked(const char* widget, const int& state) = 0;
    // Nonzero when checked.
    virtual int isChecked(const char* widget) = 0;
    virtual void messageBox(const char* title, const char* text) = 0;
    virtual int setPropertyInt(const char* widget, const char* property, const int& value) = 0;
    virtual int propertyInt(const char* widget, const char* property, int& value) = 0;
    virtual int setPropertyDouble(const char* widget, const char* property,
                                  const double& value) = 0;
    virtual int propertyDouble(const char* widget, const char* property, double& value) = 0;
};

// A dialog object: loads a description file and runs it modally while the
// host delivers its events to the driver's X2GUIEventInterface.
class X2GUIInterface {
public:
    virtual ~X2GUIInterface() {}
    virtual int loadUserInterface(const char* fileName, const int& deviceType,
                                  const int& instanceIndex) = 0;
    virtual X2GUIExchangeInterface* X2DX() = 0;
    // pressedOK is true when the dialog was closed with OK.
    virtual int exec(bool& pressedOK) = 0;
};
