// The services domehost hands the plug-in: a POSIX serial port, a real
// sleep, the INI settings store, a mutex, a string-out object, the logger
// and tick counter the driver only holds, and the host facade that hands out
// dialog objects.
//
// The driver takes ownership of the seven service objects it is given and
// deletes them itself, so each is created with new and handed over.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "inifile.h"
#include "x2services.h"

namespace qirhost {

// Failure codes of the serial service: kErrorBase + errno, clear of the
// driver's own result codes.
constexpr int kSerialErrorBase = 1000;

// Human-readable text for a failure code of these services ("" for others).
std::string serviceErrorText(int code);

// A result code of the driver or of these services with its meaning:
// "206 (the command failed)", "209 (no response from the controller)".
std::string describeResult(int code);

// What came back on a port since it was last opened: a host tells "nothing
// answered" from a controller that answered wrongly by it.
struct LineActivity {
    std::atomic<uint64_t> bytesRead{0};
};

// A serial port through termios: raw 8 data bits, 1 stop bit, no flow
// control, at the requested baud rate. Every write and read goes to the
// serial trace while it is on (log.h). Purging discards the input and output
// queues (the input queue only on a pseudo-terminal, see purgeTxRx). The port
// is held with an exclusive advisory lock (flock) while open, so two hosts
// never share it: a port another holds fails with EBUSY.
class PosixSerial : public SerXInterface {
public:
    explicit PosixSerial(std::shared_ptr<LineActivity> activity = nullptr)
        : m_activity(std::move(activity))
    {
    }
    ~PosixSerial() override;
    PosixSerial(const PosixSerial&) = delete;
    PosixSerial& operator=(const PosixSerial&) = delete;

    int open(const char* portName, const uint64_t& baudRate, const Parity& parity,
             const char* options) override;
    int close() override;
    int purgeTxRx() override;
    int writeFile(const void* data, const uint64_t& count, uint64_t& written) override;
    int flushTx() override;
    int bytesWaitingRx(int& count) override;
    // Waits until count bytes have arrived or timeoutMs has passed; a time-out
    // is not an error, read then tells how many bytes came.
    int readFile(void* dest, const uint64_t& count, uint64_t& read,
                 const uint64_t& timeoutMs) override;

    bool isOpen() const { return m_fd >= 0; }

private:
    int writeBytes(const void* data, const uint64_t& count, uint64_t& written);
    int readBytes(void* dest, const uint64_t& count, uint64_t& read, const uint64_t& timeoutMs);

    int m_fd = -1;
    bool m_pseudoTerminal = false;
    std::shared_ptr<LineActivity> m_activity;
};

class RealSleeper : public SleeperInterface {
public:
    int sleep(const int& milliseconds) override;
};

// The settings store over an IniFile that domehost keeps; the driver's
// object only refers to it.
class IniStore : public BasicIniUtilInterface {
public:
    explicit IniStore(IniFile& file) : m_file(file) {}
    int readInt(const char* section, const char* key, const int& defaultValue) override;
    int writeInt(const char* section, const char* key, const int& value) override;
    int readString(const char* section, const char* key, const char* defaultValue, char* out,
                   int size) override;
    int writeString(const char* section, const char* key, const char* value) override;

private:
    IniFile& m_file;
    std::set<std::string> m_warned;  // keys already reported as unreadable
};

// A recursive mutex, so a host call made while the lock is held by the same
// thread cannot dead-lock.
class PthreadMutex : public MutexInterface {
public:
    PthreadMutex();
    ~PthreadMutex() override;
    PthreadMutex(const PthreadMutex&) = delete;
    PthreadMutex& operator=(const PthreadMutex&) = delete;
    int lock() override;
    int unlock() override;

private:
    pthread_mutex_t m_mutex;
};

class StdString : public BasicStringInterface {
public:
    BasicStringInterface& operator=(const char* text) override
    {
        m_text = text ? text : "";
        return *this;
    }
    const std::string& str() const { return m_text; }

private:
    std::string m_text;
};

class Logger : public LoggerInterface {};
class TickCount : public TickCountInterface {};

// Makes the dialog object for request 101, given the driver's event sink.
using DialogFactory = std::function<X2GUIInterface*(X2GUIEventInterface* eventSink)>;

// The host facade: request 101 creates a dialog object through the factory,
// request 102 deletes it again.
class Facade : public TheSkyXFacadeForDriversInterface {
public:
    explicit Facade(DialogFactory factory) : m_factory(std::move(factory)) {}
    void setDialogFactory(DialogFactory factory) { m_factory = std::move(factory); }
    int doDialogRequest(const int& code, X2GUIEventInterface* eventSink,
                        X2GUIInterface** dialog) override;

private:
    DialogFactory m_factory;
};

}  // namespace qirhost
