// The Alpaca server's dome: the real DomeHost (alpaca/dome_host.cpp, built
// here with the fuzzing instrumentation) behind the real request handler,
// the real plug-in loaded as the server loads it, linked to the simulated
// controller on a pseudo-terminal. Every input gets a fresh controller, a
// fresh settings file and a fresh DomeHost, so nothing carries over from
// one input to the next and a finding replays by itself.
//
// Input: a first byte (bit 0: it rains from the start), then up to 24
// steps, each a kind byte and its operands:
//   the Dome's and the SafetyMonitor's Connected (PUT, waits for the link)
//   and their Connect/Disconnect methods (PUT, return at once);
//   SlewToAzimuth and SyncToAzimuth with an azimuth written from eight
//   bytes of a double, from a small table of edges, or as text from the
//   input; AbortSlew, OpenShutter, CloseShutter, Park, FindHome;
//   a GET of any member of either device;
//   the setup page's settings (up to three fields, values from the input),
//   its calibration and its state reads;
//   a fault of the controller or of the line (silent, garbled, no prompt,
//   cut short, the adapter pulled out and plugged in again, rain, the
//   controller's close button, its hand paddle);
//   a wait of up to a few poll periods, or (its byte's high bit, once an
//   input) until the link counts as lost, 8 s at most (a silent line
//   counts so after 6 s).
// Then the line is mended (faults off, the adapter back), the host gets two
// poll periods to see it, and the server exits as on SIGTERM.
//
// Checked: no sanitizer report; every answer is a 2xx/4xx, every JSON
// answer of a member parses with ErrorMessage empty exactly when
// ErrorNumber is 0; the published state holds an azimuth in 0..360 and a
// known shutter state; every goto and sync that reaches the controller
// names an azimuth in 0 <= az < 360; with rain from the start and no fault,
// no open reaches the controller; the exit ends within its bound and, when
// the dome was linked, leaves it not turning.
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
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "api.h"
#include "dome_host.h"
#include "log.h"
#include "qirsim.h"

namespace {

void check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "check failed: %s\n", what);
        std::abort();
    }
}

const int kPollMs = 40;

struct Reader {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    bool more() const { return at < size; }
    uint8_t byte() { return at < size ? data[at++] : 0; }
    std::string text(size_t most = 255)
    {
        size_t n = std::min<size_t>({byte(), size - at, most});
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
};

const char* const kDomeGets[] = {
    "altitude", "athome", "atpark", "azimuth", "canfindhome", "canpark", "cansetazimuth",
    "cansetshutter", "connected", "connecting", "description", "devicestate", "driverinfo",
    "name", "shutterstatus", "slaved", "slewing", "supportedactions", "interfaceversion"};
const char* const kSafetyGets[] = {"connected", "connecting", "devicestate", "issafe", "name",
                                   "description"};
const char* const kFields[] = {"homePosition", "azimuthCoast", "ticksPerRev", "disableDropout",
                               "closeOnPark", "openOnUnpark", "autoShutdown", "rainShutdown",
                               "nbRainSensors", "watchdogInterval"};
const char* const kFaults[] = {
    "silent on", "silent off", "garbage on", "garbage off", "no-prompt on", "no-prompt off",
    "truncate on", "truncate off", "unplug", "replug", "rain on", "rain off", "close",
    "paddle cw 30", "paddle ccw 200", "paddle cw", "paddle off"};
const double kEdges[] = {0.0, 359.99, 359.996, 360.0, -0.001, 180.0, 1e308, -1e-300};

template <size_t N>
const char* pick(Reader& in, const char* const (&list)[N])
{
    return list[in.byte() % N];
}

class Run {
public:
    explicit Run(const std::string& home) : m_home(home)
    {
        qirsim::Options o;
        o.timeScale = 20;
        o.pace = false;
        o.latencyMs = 0;
        o.ackLatencyMs = 0;
        m_sim.reset(new qirsim::PtyServer(o));
        std::string error;
        check(m_sim->start(error, m_home + "/ttyQIR"), "the simulator starts");

        std::error_code ec;
        std::filesystem::remove(m_home + "/QIRDome.ini", ec);
        std::filesystem::remove(m_home + "/identity.ini", ec);
        qiralpaca::DomeHost::Config c;
        c.pluginPath = QIRDOME_FUZZ_PLUGIN;
        c.settings.path = m_home + "/QIRDome.ini";
        c.settings.origin = "--settings";
        c.earlierSettingsPath = m_home + "/earlier.ini";
        c.identityPath = m_home + "/identity.ini";
        c.serialPort = m_home + "/ttyQIR";
        c.timeoutSeconds = 3;
        c.pollMs = kPollMs;
        m_host.reset(new qiralpaca::DomeHost(c));
        check(m_host->start(error), "the host starts");
        m_handler.reset(new qiralpaca::Handler(*m_host, qiralpaca::ServerInfo()));
    }

    ~Run()
    {
        m_handler.reset();
        m_host->stop();
        m_host.reset();
        m_sim->stop();
    }

    void run(Reader& in)
    {
        const bool rain = in.byte() & 1;
        if (rain)
            qirsim::control(*m_sim, "rain on");
        bool faults = false;
        bool waitedForLoss = false;
        for (int n = 0; n < 24 && in.more(); ++n) {
            const uint8_t kind = in.byte() % 16;
            switch (kind) {
            case 0: {
                const bool safety = in.byte() & 1;
                put(safety, "connected", {{"Connected", in.byte() & 1 ? "True" : "False"}});
                break;
            }
            case 1: {
                const uint8_t b = in.byte();
                put(b & 1, b & 2 ? "connect" : "disconnect", {});
                break;
            }
            case 2:
            case 3:
                put(false, kind == 2 ? "slewtoazimuth" : "synctoazimuth",
                    {{"Azimuth", azimuth(in)}});
                break;
            case 4: put(false, "abortslew", {}); break;
            case 5: put(false, "openshutter", {}); break;
            case 6: put(false, "closeshutter", {}); break;
            case 7: put(false, "park", {}); break;
            case 8: put(false, "findhome", {}); break;
            case 9: {
                const bool safety = in.byte() & 1;
                get(safety, safety ? pick(in, kSafetyGets) : pick(in, kDomeGets));
                break;
            }
            case 10: {
                qiralpaca::Values form;
                const int count = in.byte() % 3 + 1;
                for (int i = 0; i < count; ++i) {
                    const char* field = pick(in, kFields);
                    const uint8_t how = in.byte();
                    form.emplace_back(field, how & 1 ? in.text(16) : std::to_string(how / 2));
                }
                setup("PUT", "settings", form);
                break;
            }
            case 11: setup("PUT", "calibrate", {}); break;
            case 12: setup("GET", in.byte() & 1 ? "safetystate" : "state", {}); break;
            case 13:
            case 14: {
                const std::string fault = pick(in, kFaults);
                faults = true;
                qirsim::control(*m_sim, fault);
                break;
            }
            default: {
                const uint8_t b = in.byte();
                if (b & 0x80 && !waitedForLoss) {
                    // Long enough for a silent line to count as a lost link
                    // (6 s), once an input.
                    waitedForLoss = true;
                    const auto start = std::chrono::steady_clock::now();
                    while (m_host->snapshot().linked &&
                           std::chrono::steady_clock::now() - start < std::chrono::seconds(8))
                        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
                } else {
                    std::this_thread::sleep_for(std::chrono::milliseconds(b % 8 * kPollMs / 2));
                }
                break;
            }
            }
            checkState();
        }

        // The line mended, seen by the polls, then the exit.
        for (const char* mend : {"silent off", "garbage off", "no-prompt off", "truncate off",
                                 "paddle off"})
            qirsim::control(*m_sim, mend);
        if (!m_sim->plugged())
            qirsim::control(*m_sim, "replug");
        std::this_thread::sleep_for(std::chrono::milliseconds(3 * kPollMs));
        const bool linked = m_host->snapshot().linked;
        m_host->beginExit();
        const auto start = std::chrono::steady_clock::now();
        while (!m_host->exitDone()) {
            // The stop, a close driven to its end (3 s of time-out), reads.
            check(std::chrono::steady_clock::now() - start < std::chrono::seconds(25),
                  "the exit ends in time");
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (linked) {
            // The stop has gone out; the dome coasts to rest at once in the model.
            const auto stopped = std::chrono::steady_clock::now();
            while (m_sim->controller().rotating())
                check(std::chrono::steady_clock::now() - stopped < std::chrono::seconds(2),
                      "the exit leaves the dome turning");
        }
        checkCommands();
        if (rain && !faults) {
            const std::vector<std::string> sent = m_sim->controller().commands();
            check(std::find(sent.begin(), sent.end(), "OP") == sent.end(),
                  "an open reaches the controller in rain");
        }
    }

private:
    static std::string azimuth(Reader& in)
    {
        const uint8_t how = in.byte() % 3;
        char text[64];
        if (how == 0)
            std::snprintf(text, sizeof text, "%.17g", in.number());
        else if (how == 1)
            std::snprintf(text, sizeof text, "%.17g", kEdges[in.byte() % 8]);
        else
            return in.text(32);
        return text;
    }

    void get(bool safety, const char* member)
    {
        qiralpaca::Request r;
        r.method = "GET";
        r.path = std::string("/api/v1/") + (safety ? "safetymonitor" : "dome") + "/0/" + member;
        r.query = {{"ClientID", "3"}, {"ClientTransactionID", "9"}};
        r.peer = "127.0.0.1";
        checkMember(m_handler->handle(r));
    }

    void put(bool safety, const char* member, qiralpaca::Values form)
    {
        qiralpaca::Request r;
        r.method = "PUT";
        r.path = std::string("/api/v1/") + (safety ? "safetymonitor" : "dome") + "/0/" + member;
        form.emplace_back("ClientID", "3");
        r.form = std::move(form);
        r.peer = "127.0.0.1";
        checkMember(m_handler->handle(r));
    }

    void setup(const char* method, const std::string& what, qiralpaca::Values form)
    {
        qiralpaca::Request r;
        r.method = method;
        r.path = "/setup/v1/dome/0/" + what;
        r.form = std::move(form);
        r.peer = "127.0.0.1";
        r.headers = {{"host", "127.0.0.1:11111"}};
        const qiralpaca::Response a = m_handler->handle(r);
        check(a.status < 500, "no server fault on the setup page");
        if (a.status == 200 && a.contentType.find("json") != std::string::npos)
            check(nlohmann::json::accept(a.body), "the setup page's JSON parses");
    }

    static void checkMember(const qiralpaca::Response& a)
    {
        check(a.status < 500, "no server fault");
        if (a.status != 200)
            return;
        const nlohmann::json j = nlohmann::json::parse(a.body, nullptr, false);
        check(!j.is_discarded() && j.is_object(), "a member's answer is a JSON object");
        check(j.contains("ErrorNumber") && j["ErrorNumber"].is_number_integer() &&
                  j.contains("ErrorMessage") && j["ErrorMessage"].is_string(),
              "a member's answer has its error fields");
        check((j["ErrorNumber"] == 0) == j["ErrorMessage"].get<std::string>().empty(),
              "ErrorMessage is empty exactly when ErrorNumber is 0");
    }

    void checkState()
    {
        const qiralpaca::DomeState s = m_host->snapshot();
        check(std::isfinite(s.azimuth) && s.azimuth >= 0.0 && s.azimuth <= 360.0,
              "the published azimuth is in 0..360");
        check(std::isfinite(s.altitude), "the published altitude is a number");
        check(s.shutter >= qiralpaca::kShutterOpen && s.shutter <= qiralpaca::kShutterError,
              "the published shutter state is known");
        check(!s.connected || s.linked, "connected only while linked");
    }

    // A goto ("N MV") or a sync ("N RE") names an azimuth in 0 <= az < 360
    // (to the two decimals the plug-in writes: 359.996 goes out as "360.00").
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
            check(end != c.c_str() && std::isfinite(az) && az >= 0.0 && az <= 360.0,
                  "a goto or sync names an azimuth in 0..360");
        }
    }

    std::string m_home;
    std::unique_ptr<qirsim::PtyServer> m_sim;
    std::unique_ptr<qiralpaca::DomeHost> m_host;
    std::unique_ptr<qiralpaca::Handler> m_handler;
};

std::string scratch()
{
    char folder[] = "/tmp/qir-fuzz-domehost-XXXXXX";
    check(::mkdtemp(folder) != nullptr, "a scratch folder");
    static std::string made = folder;
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(made, ec);
    });
    ::setenv("HOME", made.c_str(), 1);
    // The log's lines are made (their code runs) and dropped; FUZZ_LOG=1
    // shows them when an input is run by hand.
    if (!std::getenv("FUZZ_LOG"))
        qirhost::setLogSink([](qirhost::LogLevel, const std::string&) {});
    qirhost::setLogLevel(qirhost::LogLevel::Debug);
    return made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string home = scratch();
    Reader in{data, size};
    Run run(home);
    run.run(in);
    return 0;
}
