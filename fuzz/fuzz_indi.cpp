// The INDI driver's client input on arbitrary values: the driver object
// (indi/qir_dome*.cpp, built here with the fuzzing instrumentation) fed
// newNumberVector, newSwitchVector and newTextVector XML through INDI's own
// parser and dispatch, as indiserver hands a client's lines over, and
// snooped mount data (ISSnoopDevice with XML a mount would send), with the
// real plug-in linked to the simulated controller on a pseudo-terminal
// served in this process.
//
// Every input gets a fresh controller, a fresh settings file and INDI
// configuration, and a fresh driver object, linked as a client links it
// (DEVICE_PORT, then CONNECTION), so nothing carries over from one input
// to the next. At its end the line is mended and the driver object is
// destroyed, as at exit, which lets go of the dome. No event loop runs: the
// harness runs the worker's replies and the driver's poll timer itself.
//
// Input: a first byte (bit 0: it rains from the start), then up to eight
// steps, each a kind byte (number, switch, text, snoop, a controller or line
// fault, a pause), then for an update a vector picked by a byte from the
// driver's vectors (CONNECTION and DEVICE_PORT among them), up to four
// elements the same way (with the high bit: a name spelled by the input),
// and per element a value: the eight bytes of a double (any bit pattern:
// NaN, infinities, 360.0) or a text for INDI's number parser (sexagesimal
// too), a switch state, or a length-prefixed text (a port: the simulator's,
// a missing one, or the input's). A fault is one of the simulator's
// run-time controls: silent, garbled, no prompt, cut short, the adapter
// pulled out and plugged in again, rain, its close button, its paddle. A
// pause is up to 0.7 s, or (its byte's high bit, once an input) until the
// link counts as lost, 8 s at most (a silent line counts so after 6 s).
//
// The weather interface's vectors (its update period, refresh, override and,
// in INDI 1.9.9, the rain's range) and INDI's logging switches (the Debug
// switch turns the serial trace on) are among them.
//
// Checked: no sanitizer report; every goto and sync that reaches the
// controller names an azimuth in 0 <= az < 360 (to the two decimals the
// plug-in writes); in rain from the start and without faults no open
// ("OP") reaches it, whatever asked (an open, an unpark with open on
// unpark); the link is made in time; letting go at the end ends in time
// and, when linked, leaves the dome not turning. FUZZ_TRACE=1 prints the
// link and the commands sent after each step of an input run by hand.
// The driver takes SIGTERM and SIGINT for its event loop, which does not
// run here: stop a run of this target with SIGKILL.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "indidriver.h"
#include "lilxml.h"
#include "qir_dome.h"
#include "qirsim.h"

namespace {

void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

struct Vector {
    const char* name;
    std::vector<const char*> elements;
};

// The vectors a client may write, by kind.
const std::vector<Vector> kNumbers = {
    {"ABS_DOME_POSITION", {"DOME_ABSOLUTE_POSITION"}},
    {"DOME_SYNC", {"DOME_SYNC_VALUE"}},
    {"REL_DOME_POSITION", {"DOME_RELATIVE_POSITION"}},
    {"DOME_PARAMS", {"AUTOSYNC_THRESHOLD"}},
    {"DOME_MEASUREMENTS", {"DM_DOME_RADIUS", "DOME_SHUTTER_WIDTH", "DM_NORTH_DISPLACEMENT",
                           "DM_EAST_DISPLACEMENT", "DM_UP_DISPLACEMENT", "DM_OTA_OFFSET"}},
    {"DOME_PRESET", {"Preset 1", "Preset 2", "Preset 3"}},
    {"QIR_ROTATION", {"HOME_AZ", "COAST", "TICKS_PER_REV"}},
    {"QIR_WEATHER", {"RAIN_SENSORS", "WATCHDOG_S"}},
    {"QIR_TIMEOUT", {"SECONDS"}},
    {"POLLING_PERIOD", {"PERIOD_MS"}},
    {"WEATHER_UPDATE", {"PERIOD"}},
    {"WEATHER_RAIN", {"MIN_OK", "MAX_OK", "PERC_WARN"}},
};
const std::vector<Vector> kSwitches = {
    {"CONNECTION", {"CONNECT", "DISCONNECT"}},
    {"DOME_MOTION", {"DOME_CW", "DOME_CCW"}},
    {"DOME_ABORT_MOTION", {"ABORT"}},
    {"DOME_PARK", {"PARK", "UNPARK"}},
    {"DOME_SHUTTER", {"SHUTTER_OPEN", "SHUTTER_CLOSE"}},
    {"DOME_SHUTTER_PARK_POLICY", {"SHUTTER_CLOSE_ON_PARK", "SHUTTER_OPEN_ON_UNPARK"}},
    {"DOME_AUTOSYNC", {"DOME_AUTOSYNC_ENABLE", "DOME_AUTOSYNC_DISABLE"}},
    {"DOME_GOTO", {"Preset 1", "Preset 2", "Preset 3"}},
    {"MOUNT_POLICY", {"MOUNT_IGNORED", "MOUNT_LOCKS"}},
    {"DOME_PARK_OPTION", {"PARK_CURRENT", "PARK_DEFAULT", "PARK_WRITE_DATA"}},
    {"QIR_FIND_HOME", {"FIND"}},
    {"QIR_CALIBRATE", {"CALIBRATE"}},
    {"QIR_SHUTTER_OPTIONS", {"DISABLE_DROPOUT"}},
    {"QIR_SAFETY", {"AUTO_SHUTDOWN", "RAIN_SHUTDOWN"}},
    {"DEBUG", {"ENABLE", "DISABLE"}},
    {"DEBUG_LEVEL", {"DBG_ERROR", "DBG_WARNING", "DBG_SESSION", "DBG_DEBUG", "DBG_EXTRA_1"}},
    {"WEATHER_REFRESH", {"REFRESH"}},
    {"WEATHER_OVERRIDE", {"OVERRIDE"}},
};
const std::vector<Vector> kTexts = {
    {"ACTIVE_DEVICES", {"ACTIVE_TELESCOPE", "ACTIVE_WEATHER"}},
    {"DEVICE_PORT", {"PORT"}},
};
const char* const kFaults[] = {
    "silent on", "silent off", "garbage on", "garbage off", "no-prompt on", "no-prompt off",
    "truncate on", "truncate off", "unplug", "replug", "rain on", "rain off", "close",
    "paddle cw 30", "paddle ccw 200", "paddle cw", "paddle off"};

// The driver the library's entry points go to (one at a time).
qirindi::QirDome* g_dome = nullptr;

std::string escaped(const std::string& text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        case '\'': out += "&apos;"; break;
        case '"': out += "&quot;"; break;
        default: out += c; break;
        }
    }
    return out;
}
// What a mount sends that the dome snoops.
const std::vector<Vector> kSnooped = {
    {"EQUATORIAL_EOD_COORD", {"RA", "DEC"}},
    {"TARGET_EOD_COORD", {"RA", "DEC"}},
    {"GEOGRAPHIC_COORD", {"LAT", "LONG", "ELEV"}},
    {"TELESCOPE_PARK", {"PARK", "UNPARK"}},
    {"TELESCOPE_PIER_SIDE", {"PIER_EAST", "PIER_WEST"}},
};

struct Reader {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    bool more() const { return at < size; }
    uint8_t byte() { return at < size ? data[at++] : 0; }
    std::string text()
    {
        size_t n = std::min<size_t>(byte(), size - at);
        std::string s(reinterpret_cast<const char*>(data + at), n);
        at += n;
        return s;
    }
    double number()
    {
        uint8_t raw[8] = {};
        for (uint8_t& b : raw)
            b = byte();
        double v = 0;
        std::memcpy(&v, raw, sizeof v);
        return v;
    }
    // A name from the list, or with the high bit one spelled by the input.
    std::string pick(const std::vector<const char*>& names)
    {
        const uint8_t b = byte();
        if (b & 0x80)
            return text();
        return names[b % names.size()];
    }
    const Vector& vector(const std::vector<Vector>& list) { return list[byte() % list.size()]; }
};

// What the process keeps for the whole run: the scratch HOME and INDI's
// stdout sent away.
std::string scratch()
{
    // INDI's driver library writes its XML to stdout: away with it.
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
    char folder[] = "/tmp/qir-fuzz-indi-XXXXXX";
    check(::mkdtemp(folder) != nullptr);
    static std::string made = folder;
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(made, ec);
    });
    ::setenv("HOME", made.c_str(), 1);
    ::setenv("QIRDOME_SETTINGS", (made + "/QIRDome.ini").c_str(), 1);
    ::setenv("QIRDOME_PLUGIN", QIRDOME_FUZZ_PLUGIN, 1);
    return made;
}

class Harness {
public:
    explicit Harness(const std::string& home) : m_home(home), m_port(home + "/ttyQIR")
    {
        std::error_code ec;
        std::filesystem::remove_all(m_home + "/.indi", ec);
        std::filesystem::remove(m_home + "/QIRDome.ini", ec);

        qirsim::Options o;
        o.timeScale = 100;
        o.pace = false;
        o.latencyMs = 0;
        o.ackLatencyMs = 0;
        m_sim.reset(new qirsim::PtyServer(o));
        std::string error;
        check(m_sim->start(error, m_port));

        m_dome.reset(new qirindi::QirDome);
        g_dome = m_dome.get();
        feed("<getProperties version='1.7'/>");
        feed(std::string("<newTextVector device='") + device() +
             "' name='DEVICE_PORT'><oneText name='PORT'>" + escaped(m_port) +
             "</oneText></newTextVector>");
        feed(std::string("<newSwitchVector device='") + device() +
             "' name='CONNECTION'><oneSwitch name='CONNECT'>On</oneSwitch></newSwitchVector>");
        const auto start = std::chrono::steady_clock::now();
        while (!m_dome->isConnected()) {
            check(std::chrono::steady_clock::now() - start < std::chrono::seconds(20));
            pump(20);
        }
    }

    ~Harness()
    {
        // The line mended, then the driver goes as at exit: it lets go of
        // the dome (bounded by its operation time-out).
        for (const char* mend : {"silent off", "garbage off", "no-prompt off", "truncate off",
                                 "paddle off"})
            qirsim::control(*m_sim, mend);
        if (!m_sim->plugged())
            qirsim::control(*m_sim, "replug");
        pump(150);
        const bool linked = m_dome->isConnected();
        const auto start = std::chrono::steady_clock::now();
        m_dome.reset();
        g_dome = nullptr;
        check(std::chrono::steady_clock::now() - start < std::chrono::seconds(40));
        if (linked) {
            const auto stopped = std::chrono::steady_clock::now();
            while (m_sim->controller().rotating())
                check(std::chrono::steady_clock::now() - stopped < std::chrono::seconds(2));
        }
        m_sim->stop();
    }

    const char* device() { return m_dome->getDeviceName(); }

    // XML as a client's line, through INDI's parser and dispatch.
    void feed(const std::string& xml)
    {
        LilXML* parser = newLilXML();
        char error[1024] = "";
        for (char c : xml) {
            XMLEle* root = readXMLEle(parser, c, error);
            if (root) {
                char message[1024] = "";
                dispatch(root, message);
                delXMLEle(root);
            }
            if (error[0])
                break;
        }
        delLilXML(parser);
    }

    // Runs the worker's replies and the driver's poll for about ms.
    void pump(int ms)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        auto nextPoll = std::chrono::steady_clock::now();
        do {
            m_dome->runReplies();
            if (std::chrono::steady_clock::now() >= nextPoll) {
                m_dome->TimerHit();
                nextPoll += std::chrono::milliseconds(100);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        } while (std::chrono::steady_clock::now() < end);
        m_dome->runReplies();
    }

    void run(Reader& in)
    {
        // Rain (or none) from the start, seen by a poll before the first step.
        const bool rain = in.byte() & 1;
        if (rain) {
            m_sim->controller().setRain(true);
            pump(250);
        }
        bool faults = false;
        bool waitedForLoss = false;
        for (int n = 0; n < 8 && in.more(); ++n) {
            switch (in.byte() % 6) {
            case 0: numbers(in); break;
            case 1: switches(in); break;
            case 2: texts(in); break;
            case 3: snoop(in); break;
            case 4:
                faults = true;
                qirsim::control(*m_sim, kFaults[in.byte() % (sizeof kFaults / sizeof *kFaults)]);
                break;
            default: {
                const uint8_t b = in.byte();
                if (b & 0x80 && !waitedForLoss) {
                    // Long enough for a silent line to count as a lost
                    // link (6 s), once an input.
                    waitedForLoss = true;
                    const auto start = std::chrono::steady_clock::now();
                    while (m_dome->isConnected() &&
                           std::chrono::steady_clock::now() - start < std::chrono::seconds(8))
                        pump(100);
                } else {
                    pump(b % 8 * 100);
                }
                break;
            }
            }
            pump(40);
            if (std::getenv("FUZZ_TRACE"))
                std::fprintf(stderr, "step %d: connected=%d commands=%zu\n", n,
                             m_dome->isConnected() ? 1 : 0,
                             m_sim->controller().commands().size());
        }
        checkCommands();
        const std::vector<std::string> sent = m_sim->controller().commands();
        check(!rain || faults || std::find(sent.begin(), sent.end(), "OP") == sent.end());
    }

private:
    std::string head(const char* tag, const Vector& v)
    {
        return std::string("<new") + tag + "Vector device='" + device() + "' name='" +
               escaped(v.name) + "'>";
    }
    static std::string one(const char* tag, const std::string& name, const std::string& value)
    {
        return std::string("<one") + tag + " name='" + escaped(name) + "'>" + escaped(value) +
               "</one" + tag + ">";
    }

    void numbers(Reader& in)
    {
        const Vector& v = in.vector(kNumbers);
        const int count = in.byte() % 4 + 1;
        std::string xml = head("Number", v);
        for (int i = 0; i < count; ++i) {
            const std::string name = in.pick(v.elements);
            std::string value;
            if (in.byte() % 4) {
                char text[64];
                std::snprintf(text, sizeof text, "%.17g", in.number());
                value = text;
            } else {
                value = in.text();   // INDI's own number parser: "12:30:00", "-0.5", junk
            }
            xml += one("Number", name, value);
        }
        feed(xml + "</newNumberVector>");
    }

    void switches(Reader& in)
    {
        const Vector& v = in.vector(kSwitches);
        const int count = in.byte() % 4 + 1;
        std::string xml = head("Switch", v);
        for (int i = 0; i < count; ++i) {
            const std::string name = in.pick(v.elements);
            xml += one("Switch", name, in.byte() % 2 ? "On" : "Off");
        }
        feed(xml + "</newSwitchVector>");
    }

    void texts(Reader& in)
    {
        const Vector& v = in.vector(kTexts);
        const int count = in.byte() % 2 + 1;
        std::string xml = head("Text", v);
        for (int i = 0; i < count; ++i) {
            const std::string name = in.pick(v.elements);
            std::string value;
            const uint8_t how = in.byte() % 4;
            if (std::strcmp(v.name, "DEVICE_PORT") == 0 && how == 0)
                value = m_port;
            else if (std::strcmp(v.name, "DEVICE_PORT") == 0 && how == 1)
                value = m_home + "/no-such-port";
            else
                value = in.text();
            xml += one("Text", name, value);
        }
        feed(xml + "</newTextVector>");
    }

    // XML as the mount's driver would send it, through INDI's own parser.
    void snoop(Reader& in)
    {
        const Vector& v = in.vector(kSnooped);
        const bool isSwitch = std::strcmp(v.name, "TELESCOPE_PARK") == 0 ||
                              std::strcmp(v.name, "TELESCOPE_PIER_SIDE") == 0;
        const char* tag = isSwitch ? "Switch" : "Number";
        std::string xml = std::string("<set") + tag + "Vector device='" +
                          (in.byte() % 8 ? std::string("Telescope Simulator") : escaped(in.text())) +
                          "' name='" + v.name + "' state='" +
                          (in.byte() % 2 ? "Ok" : "Busy") + "'>";
        const int count = in.byte() % 4 + 1;
        for (int i = 0; i < count; ++i) {
            const std::string element = in.pick(v.elements);
            std::string value;
            if (isSwitch) {
                value = in.byte() % 2 ? "On" : "Off";
            } else if (in.byte() % 2) {
                char text[64];
                std::snprintf(text, sizeof text, "%.17g", in.number());
                value = text;
            } else {
                value = in.text();
            }
            xml += one(tag, element, value);
        }
        xml += std::string("</set") + tag + "Vector>";

        LilXML* parser = newLilXML();
        char error[1024] = "";
        for (char c : xml) {
            XMLEle* root = readXMLEle(parser, c, error);
            if (root) {
                m_dome->ISSnoopDevice(root);
                delXMLEle(root);
            }
            if (error[0])
                break;
        }
        delLilXML(parser);
    }

    // A goto ("N MV") or a sync ("N RE") names an azimuth in 0 <= az < 360,
    // as the plug-in writes it with two decimals (359.996 goes out as
    // "360.00").
    void checkCommands()
    {
        for (const std::string& c : m_sim->controller().commands()) {
            const size_t blank = c.rfind(' ');
            if (blank == std::string::npos)
                continue;
            const std::string verb = c.substr(blank + 1);
            if (verb != "MV" && verb != "RE")
                continue;
            char* end = nullptr;
            const double az = std::strtod(c.c_str(), &end);
            check(end != c.c_str() && std::isfinite(az) && az >= 0.0 && az <= 360.0);
        }
    }

    std::string m_home, m_port;
    std::unique_ptr<qirsim::PtyServer> m_sim;
    std::unique_ptr<qirindi::QirDome> m_dome;
};

}  // namespace

// INDI's driver library keeps its parsers and messages (its config readers
// leave their XML parser behind); as in scripts/lsan.supp, not ours.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libindidriver.so\n";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string home = scratch();
    Reader in{data, size};
    Harness harness(home);   // a fresh controller and driver, linked
    harness.run(in);
    return 0;
}

// The entry points INDI's dispatch calls, to the driver of the input.
void ISGetProperties(const char* dev)
{
    if (g_dome)
        g_dome->ISGetProperties(dev);
}
void ISNewSwitch(const char* dev, const char* name, ISState* states, char* names[], int n)
{
    if (g_dome)
        g_dome->ISNewSwitch(dev, name, states, names, n);
}
void ISNewText(const char* dev, const char* name, char* texts[], char* names[], int n)
{
    if (g_dome)
        g_dome->ISNewText(dev, name, texts, names, n);
}
void ISNewNumber(const char* dev, const char* name, double values[], char* names[], int n)
{
    if (g_dome)
        g_dome->ISNewNumber(dev, name, values, names, n);
}
void ISNewBLOB(const char* dev, const char* name, int sizes[], int blobsizes[], char* blobs[],
               char* formats[], char* names[], int n)
{
    if (g_dome)
        g_dome->ISNewBLOB(dev, name, sizes, blobsizes, blobs, formats, names, n);
}
void ISSnoopDevice(XMLEle* root)
{
    if (g_dome)
        g_dome->ISSnoopDevice(root);
}
