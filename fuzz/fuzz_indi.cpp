// The INDI driver's client input on arbitrary values: the driver object
// (indi/qir_dome*.cpp, built here with the fuzzing instrumentation) fed
// property updates directly, as INDI's driver library hands them over
// (ISNewNumber, ISNewSwitch, ISNewText), and snooped mount data
// (ISSnoopDevice with XML a mount would send), with the real plug-in linked
// to the simulated controller on a pseudo-terminal served in this process.
//
// The driver links once for the run (a link takes the better part of a
// second); after every input it is told to abort and brought to rest, so an
// input starts from a linked, still dome, whatever the last one left of the
// settings. No event loop runs: the harness runs the worker's replies and
// the driver's poll timer itself.
//
// Input: up to eight updates, each a kind byte (number, switch, text, snoop),
// then a vector picked by a byte from the driver's vectors (or, with the
// high bit, a name spelled by the input), up to four elements the same way,
// and per element a value: the eight bytes of a double (any bit pattern:
// NaN, infinities, 360.0), a switch state, or a length-prefixed text.
//
// The weather interface's vectors (its update period, refresh, override and,
// in INDI 1.9.9, the rain's range) and INDI's logging switches (the Debug
// switch turns the serial trace on) are among them. The first byte's low
// bit also says whether the simulated controller reports rain for the
// whole input.
//
// Checked: no sanitizer report; every goto and sync that reaches the
// controller names an azimuth in 0 <= az < 360 (to the two decimals the
// plug-in writes); in rain no open ("OP") reaches it, whatever asked (an
// open, an unpark with open on unpark); the driver stays linked.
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

// The vectors a client may write, by kind. The link's own switch and the
// port are left alone: the driver is to stay linked to the simulator.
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
};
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

class Harness {
public:
    Harness()
    {
        // INDI's driver library writes its XML to stdout: away with it. The
        // settings and INDI's own files go to a scratch HOME.
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::close(null);
        char folder[] = "/tmp/qir-fuzz-indi-XXXXXX";
        check(::mkdtemp(folder) != nullptr);
        m_home = folder;
        static std::string scratch = m_home;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(scratch, ec);
        });
        ::setenv("HOME", m_home.c_str(), 1);
        ::setenv("QIRDOME_SETTINGS", (m_home + "/QIRDome.ini").c_str(), 1);
        ::setenv("QIRDOME_PLUGIN", QIRDOME_FUZZ_PLUGIN, 1);

        qirsim::Options o;
        o.timeScale = 100;
        o.pace = false;
        o.latencyMs = 0;
        o.ackLatencyMs = 0;
        m_sim.reset(new qirsim::PtyServer(o));
        std::string error;
        check(m_sim->start(error));

        m_dome.reset(new qirindi::QirDome);
        m_dome->ISGetProperties(nullptr);
        setText("DEVICE_PORT", "PORT", m_sim->devicePath());
        setSwitch("CONNECTION", "CONNECT", ISS_ON);
        const auto start = std::chrono::steady_clock::now();
        while (!m_dome->isConnected()) {
            check(std::chrono::steady_clock::now() - start < std::chrono::seconds(20));
            pump(20);
        }
        rest();
    }

    const char* device() { return m_dome->getDeviceName(); }

    void setText(const std::string& vector, const std::string& element, const std::string& value)
    {
        std::vector<char> n(element.begin(), element.end()), v(value.begin(), value.end());
        n.push_back('\0');
        v.push_back('\0');
        char* names[] = {n.data()};
        char* texts[] = {v.data()};
        m_dome->ISNewText(device(), vector.c_str(), texts, names, 1);
    }
    void setSwitch(const std::string& vector, const std::string& element, ISState state)
    {
        std::vector<char> n(element.begin(), element.end());
        n.push_back('\0');
        char* names[] = {n.data()};
        ISState states[] = {state};
        m_dome->ISNewSwitch(device(), vector.c_str(), states, names, 1);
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

    // Stops whatever runs and lets the replies settle.
    void rest()
    {
        setSwitch("DOME_ABORT_MOTION", "ABORT", ISS_ON);
        pump(150);
    }

    void run(Reader& in)
    {
        // Rain (or none) for the whole input, seen by a poll before it starts.
        const bool rain = in.byte() & 1;
        if (rain != m_rain) {
            m_sim->controller().setRain(rain);
            m_rain = rain;
            pump(250);
        }
        m_sim->controller().clearCommands();
        for (int n = 0; n < 8 && in.more(); ++n) {
            switch (in.byte() % 4) {
            case 0: numbers(in); break;
            case 1: switches(in); break;
            case 2: texts(in); break;
            default: snoop(in); break;
            }
            pump(40);
        }
        rest();
        checkCommands();
        const std::vector<std::string> sent = m_sim->controller().commands();
        check(!rain || std::find(sent.begin(), sent.end(), "OP") == sent.end());
        check(m_dome->isConnected());
    }

private:
    struct Names {
        std::vector<std::string> text;
        std::vector<char*> pointers;
        void add(const std::string& s) { text.push_back(s); }
        char** get()
        {
            pointers.clear();
            for (std::string& s : text)
                pointers.push_back(&s[0]);
            return pointers.data();
        }
    };

    void numbers(Reader& in)
    {
        const Vector& v = in.vector(kNumbers);
        const int count = in.byte() % 4 + 1;
        Names names;
        std::vector<double> values;
        for (int i = 0; i < count; ++i) {
            names.add(in.pick(v.elements));
            values.push_back(in.number());
        }
        m_dome->ISNewNumber(device(), v.name, values.data(), names.get(), count);
    }

    void switches(Reader& in)
    {
        const Vector& v = in.vector(kSwitches);
        const int count = in.byte() % 4 + 1;
        Names names;
        std::vector<ISState> states;
        for (int i = 0; i < count; ++i) {
            names.add(in.pick(v.elements));
            states.push_back(in.byte() % 2 ? ISS_ON : ISS_OFF);
        }
        m_dome->ISNewSwitch(device(), v.name, states.data(), names.get(), count);
    }

    void texts(Reader& in)
    {
        const Vector& v = in.vector(kTexts);
        const int count = in.byte() % 2 + 1;
        Names names, values;
        for (int i = 0; i < count; ++i) {
            names.add(in.pick(v.elements));
            values.add(in.text());
        }
        m_dome->ISNewText(device(), v.name, values.get(), names.get(), count);
    }

    // XML as the mount's driver would send it, through INDI's own parser.
    void snoop(Reader& in)
    {
        const Vector& v = in.vector(kSnooped);
        const bool isSwitch = std::strcmp(v.name, "TELESCOPE_PARK") == 0 ||
                              std::strcmp(v.name, "TELESCOPE_PIER_SIDE") == 0;
        const char* tag = isSwitch ? "Switch" : "Number";
        std::string xml = std::string("<set") + tag + "Vector device='" +
                          (in.byte() % 8 ? std::string("Telescope Simulator") : in.text()) +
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
            xml += std::string("<one") + tag + " name='" + element + "'>" + value + "</one" + tag +
                   ">";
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

    std::string m_home;
    bool m_rain = false;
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
    static Harness* harness = new Harness;   // linked once, for the whole run
    Reader in{data, size};
    harness->run(in);
    return 0;
}
