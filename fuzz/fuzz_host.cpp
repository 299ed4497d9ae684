// The host's view: a fuzzed sequence of link calls, dome operations,
// completion polls and calibration events through X2Dome, against fuzzed
// replies on a hostile line.
//
// Input: a script (the first escaped string), then the reply texts of the
// queries in the order they are sent, then, from the back, the line's control
// bytes (fuzz_serial.h). Script letters:
//   L establishLink  T terminateLink  F firmware revision  N long port name
//   a GetAzEl  g<az> goto  s<az> sync  b abort  O open  C close  P park
//   U unpark  H find home  G o c p u h: the goto, open, close, park, unpark
//   and find-home completion polls
//   K calibrate button  t dialog timer  x dialog cancel
//   S the settings dialog: values typed in, OK or not, and up to three
//     events (calibrate, timer, cancel) while it is open, all from the input
//   D k n A R toggle the stored Dropout, CloseOnPark, OpenOnUnpark,
//   AutoShutdown and RainShutdown options (read at the next link)
// Checked after every call: only the codes the driver can give, 215 and no
// traffic while not linked, the I/O mutex held around all traffic of a host
// call and released after it, the waits within their bound.
// FUZZ_TRACE=1 prints each call when an input is run by hand.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "fuzz_serial.h"
#include "x2dome.h"

using namespace fuzzline;

namespace {

class FuzzIni : public BasicIniUtilInterface {
public:
    std::map<std::string, int> ints;
    std::map<std::string, std::string> texts;

    int readInt(const char* section, const char* key, const int& def) override
    {
        auto it = ints.find(std::string(section) + "/" + key);
        return it == ints.end() ? def : it->second;
    }
    int writeInt(const char* section, const char* key, const int& value) override
    {
        ints[std::string(section) + "/" + key] = value;
        return 0;
    }
    int readString(const char* section, const char* key, const char* def, char* out,
                   int size) override
    {
        if (size <= 0)
            return 0;
        auto it = texts.find(std::string(section) + "/" + key);
        // The default may be the out buffer itself.
        const std::string value = it == texts.end() ? std::string(def) : it->second;
        const size_t n = std::min(value.size(), static_cast<size_t>(size) - 1);
        std::memcpy(out, value.data(), n);
        out[n] = '\0';
        return 0;
    }
    int writeString(const char* section, const char* key, const char* value) override
    {
        texts[std::string(section) + "/" + key] = value;
        return 0;
    }
};

class CountingMutex : public MutexInterface {
public:
    int depth = 0;
    int lock() override
    {
        ++depth;
        return 0;
    }
    int unlock() override
    {
        --depth;
        return 0;
    }
};

// The serial line, also checking that every call runs under the I/O mutex
// whenever the host call made holds it.
class LockedLine : public FuzzSerial {
public:
    LockedLine(FuzzedDataProvider& in, const CountingMutex& mutex) : FuzzSerial(in, false), m_mutex(mutex) {}
    bool expectLocked = true;

    int open(const char* p, const uint64_t& b, const Parity& y, const char* o) override
    {
        held();
        return FuzzSerial::open(p, b, y, o);
    }
    int close() override { return held(), FuzzSerial::close(); }
    int purgeTxRx() override { return held(), FuzzSerial::purgeTxRx(); }
    int writeFile(const void* d, const uint64_t& c, uint64_t& w) override
    {
        held();
        return FuzzSerial::writeFile(d, c, w);
    }
    int flushTx() override { return held(), FuzzSerial::flushTx(); }
    int bytesWaitingRx(int& c) override { return held(), FuzzSerial::bytesWaitingRx(c); }
    int readFile(void* d, const uint64_t& c, uint64_t& r, const uint64_t& t) override
    {
        held();
        return FuzzSerial::readFile(d, c, r, t);
    }

private:
    void held() const
    {
        if (expectLocked)
            FUZZ_CHECK(m_mutex.depth > 0);
    }
    const CountingMutex& m_mutex;
};

class QuietExchange : public X2GUIExchangeInterface {
public:
    void setEnabled(const char*, const bool&) override {}
    void setChecked(const char*, const int&) override {}
    int isChecked(const char*) override { return 0; }
    void messageBox(const char* title, const char* text) override
    {
        FUZZ_CHECK(title && text && std::strlen(text) < SERIAL_BUFFER_SIZE);
    }
    int setPropertyInt(const char*, const char*, const int&) override { return 0; }
    int propertyInt(const char*, const char*, int&) override { return 0; }
    int setPropertyDouble(const char*, const char*, const double&) override { return 0; }
    int propertyDouble(const char*, const char*, double&) override { return 0; }
};

// The settings dialog: every widget value, the OK flag, a failing load or
// missing exchange, and the events delivered while it runs come from the input.
class FuzzDialog : public X2GUIInterface, public QuietExchange {
public:
    explicit FuzzDialog(FuzzedDataProvider& in) : m_in(in) {}
    X2GUIEventInterface* sink = nullptr;
    static const int kLoadFailed = 9100;

    int loadUserInterface(const char* file, const int&, const int&) override
    {
        FUZZ_CHECK(file && std::strcmp(file, "QIRDome.ui") == 0);
        return m_in.ConsumeIntegral<uint8_t>() >= 250 ? kLoadFailed : 0;
    }
    X2GUIExchangeInterface* X2DX() override
    {
        return m_in.ConsumeIntegral<uint8_t>() >= 250 ? nullptr : this;
    }
    int exec(bool& pressedOK) override
    {
        static const char* const events[] = {"on_pushButton_clicked", "on_timer",
                                             "on_pushButtonCancel_clicked", "on_unknown"};
        const int n = m_in.ConsumeIntegralInRange<int>(0, 3);
        for (int i = 0; i < n && sink; ++i)
            sink->uiEvent(this, events[m_in.ConsumeIntegralInRange<int>(0, 3)]);
        pressedOK = m_in.ConsumeBool();
        return 0;
    }

    int isChecked(const char*) override { return m_in.ConsumeBool() ? 1 : 0; }
    int propertyInt(const char*, const char*, int& value) override
    {
        value = m_in.ConsumeIntegral<int>();
        return 0;
    }
    int propertyDouble(const char*, const char*, double& value) override
    {
        value = m_in.ConsumeFloatingPoint<double>();  // NaN and infinities included
        return 0;
    }

private:
    FuzzedDataProvider& m_in;
};

class FuzzFacade : public TheSkyXFacadeForDriversInterface {
public:
    explicit FuzzFacade(FuzzedDataProvider& in) : dialog(in), m_in(in) {}
    FuzzDialog dialog;
    int handedOut = 0;

    int doDialogRequest(const int& code, X2GUIEventInterface* eventSink,
                        X2GUIInterface** out) override
    {
        FUZZ_CHECK(out);
        if (code == DIALOG_CREATE_MODAL) {
            if (m_in.ConsumeIntegral<uint8_t>() >= 250)
                return 1;
            dialog.sink = eventSink;
            *out = &dialog;
            ++handedOut;
            return 0;
        }
        FUZZ_CHECK(code == DIALOG_RELEASE && *out == &dialog);
        --handedOut;
        *out = nullptr;
        return 0;
    }

private:
    FuzzedDataProvider& m_in;
};

// Status queries a host call may make at most (each up to five attempts).
int queriesOf(char op)
{
    switch (op) {
    case 'L': return 6;
    case 'a': case 'U': case 'G': case 'o': case 'u': case 'h': return 2;
    case 'p': return 3;
    case 'O': case 'c': case 'F': return 1;
    case 't': return 13;
    case 'S': return 7 + 3 * 13;  // the seven values shown, three calibration timers
    default: return 0;
    }
}

void toggle(FuzzIni& ini, const char* key, int def)
{
    const std::string k = std::string(PARENT_KEY) + "/" + key;
    const int now = ini.readInt(PARENT_KEY, key, def);
    ini.ints[k] = now ? 0 : 1;
}

// FUZZ_TRACE=1 prints each call of an input run by hand.
bool trace()
{
    static const bool on = std::getenv("FUZZ_TRACE") != nullptr;
    return on;
}

double numberAt(const std::string& script, size_t& i)
{
    const char* start = script.c_str() + i + 1;
    char* end = nullptr;
    const double v = std::strtod(start, &end);
    i += static_cast<size_t>(end - start);
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider in(data, size);
    const std::string script = in.ConsumeRandomLengthString(512);

    auto* mutex = new CountingMutex;
    auto* serial = new LockedLine(in, *mutex);
    auto* sleeper = new FuzzSleeper;
    auto* ini = new FuzzIni;
    auto* facade = new FuzzFacade(in);
    X2Dome dome("", 0, serial, facade, sleeper, ini, nullptr, mutex, nullptr);
    QuietExchange dialog;

    for (size_t i = 0; i < script.size(); ++i) {
        const char op = script[i];
        const bool linked = dome.isLinked();
        const uint64_t calls = serial->calls;
        const uint64_t slept = sleeper->totalMs;
        const uint64_t commands = serial->commandWrites;
        serial->expectLocked = op != 'K' && op != 't' && op != 'x';
        int r = QIR_OK;
        bool bridge = true;  // a dome operation: 215 and no traffic unless linked
        bool collapsed = true;
        bool flag = false;
        double az = -7.0, el = -7.0;

        switch (op) {
        case 'L':
            bridge = false;
            r = dome.establishLink();
            FUZZ_CHECK(r == QIR_OK || r == QIR_COMMAND_FAILED || r == kOpenFailed);
            FUZZ_CHECK(dome.isLinked() == (r == QIR_OK));
            break;
        case 'T':
            bridge = false;
            r = dome.terminateLink();
            FUZZ_CHECK(r == QIR_OK && !dome.isLinked());
            break;
        case 'F': {
            bridge = false;
            struct Text : BasicStringInterface {
                std::string s;
                BasicStringInterface& operator=(const char* t) override
                {
                    s = t;
                    return *this;
                }
            } text;
            dome.deviceInfoFirmwareVersion(text);
            if (!linked)
                FUZZ_CHECK(text.s == "N/A" && serial->calls == calls);
            else
                FUZZ_CHECK(text.s.empty() || text.s.find("Revision") != std::string::npos);
            break;
        }
        case 'N': {
            bridge = false;
            const size_t len = 64u * in.ConsumeIntegral<uint8_t>() + 1;
            std::string name = "/dev/tty";
            name.resize(len, 'Q');
            dome.setPortName(name.c_str());
            break;
        }
        case 'a':
            collapsed = false;
            r = dome.dapiGetAzEl(&az, &el);
            if (linked) {
                // Neither reader fails once linked: the codes cannot get through.
                FUZZ_CHECK(r == QIR_OK);
                FUZZ_CHECK(el == 0.0 || el == 90.0);
            } else {
                FUZZ_CHECK(az == -7.0 && el == -7.0);
            }
            break;
        case 'g': r = dome.dapiGotoAzEl(numberAt(script, i), 0.0); break;
        case 's': r = dome.dapiSync(numberAt(script, i), 0.0); break;
        case 'b':
            collapsed = false;
            r = dome.dapiAbort();
            if (linked)
                FUZZ_CHECK(r == QIR_OK);
            break;
        case 'O': r = dome.dapiOpen(); break;
        case 'C': r = dome.dapiClose(); break;
        case 'P': r = dome.dapiPark(); break;
        case 'U': r = dome.dapiUnpark(); break;
        case 'H': r = dome.dapiFindHome(); break;
        case 'G': r = dome.dapiIsGotoComplete(&flag); break;
        case 'o': r = dome.dapiIsOpenComplete(&flag); break;
        case 'c': r = dome.dapiIsCloseComplete(&flag); break;
        case 'p': r = dome.dapiIsParkComplete(&flag); break;
        case 'u': r = dome.dapiIsUnparkComplete(&flag); break;
        case 'h': r = dome.dapiIsFindHomeComplete(&flag); break;
        case 'K': bridge = false; dome.uiEvent(&dialog, "on_pushButton_clicked"); break;
        case 't': bridge = false; dome.uiEvent(&dialog, "on_timer"); break;
        case 'x': bridge = false; dome.uiEvent(&dialog, "on_pushButtonCancel_clicked"); break;
        case 'S':
            bridge = false;
            r = dome.execModalSettingsDialog();
            FUZZ_CHECK(r == QIR_OK || r == QIR_NO_DIALOG || r == FuzzDialog::kLoadFailed);
            FUZZ_CHECK(facade->handedOut == 0);  // released on every path
            break;
        case 'D': bridge = false; toggle(*ini, CHILD_KEY_DROPOUT, 1); break;
        case 'k': bridge = false; toggle(*ini, CHILD_KEY_CLOSE_ON_PARK, 0); break;
        case 'n': bridge = false; toggle(*ini, CHILD_KEY_OPEN_ON_UNPARK, 0); break;
        case 'A': bridge = false; toggle(*ini, CHILD_KEY_AUTO_SHUTDOWN, 1); break;
        case 'R': bridge = false; toggle(*ini, CHILD_KEY_RAIN_SHUTDOWN, 1); break;
        default: bridge = false; break;
        }

        if (bridge) {
            if (!linked) {
                FUZZ_CHECK(r == QIR_NOT_LINKED);
                FUZZ_CHECK(serial->calls == calls);
            } else if (collapsed) {
                FUZZ_CHECK(r == QIR_OK || r == QIR_COMMAND_FAILED);
            }
        }
        if (trace())
            std::fprintf(stderr, "%c -> %d linked=%d flag=%d az=%g el=%g serial=%llu slept=%llu ms\n", op, r,
                         dome.isLinked(), flag, az, el,
                         static_cast<unsigned long long>(serial->calls - calls),
                         static_cast<unsigned long long>(sleeper->totalMs - slept));
        FUZZ_CHECK(mutex->depth == 0);
        // Each command sent may add the collection of an answer left unread.
        uint64_t bound = static_cast<uint64_t>(queriesOf(op)) * kMaxQuerySleepMs +
                         (serial->commandWrites - commands) * kMaxCollectSleepMs;
        if (op == 'T')
            bound += kMaxCollectSleepMs;  // the unlink collects an answer left unread
        if (op == 't')
            bound += 11 * 1000;
        if (op == 'S')
            bound += 3 * 11 * 1000;
        FUZZ_CHECK(sleeper->totalMs - slept <= bound);
        FUZZ_CHECK(!sleeper->oddPause);
    }
    return 0;
}
