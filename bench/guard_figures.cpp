// What the guards cost a host: one poll's decision with all three on, the
// dawn guard's next crossing (computed every ten minutes), the process's CPU
// while a host polls twice a second with the UPS asked on its own thread,
// and the check that they add no exchange on the controller's line: they
// read the poll's own status.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dome_watch.h"
#include "figures.h"
#include "guards.h"
#include "inifile.h"
#include "inprocess_serial.h"
#include "qirdome.h"
#include "qirsim.h"
#include "services.h"
#include "sun.h"
#include "x2dome.h"

namespace bench {

namespace {

double seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

double cpuSeconds()
{
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A stand-in for upsd on loopback: one line in, "VAR dummy ups.status "OL""
// out, then "OK Goodbye" for the LOGOUT, on every connection, until stopped.
class TinyUpsd {
public:
    TinyUpsd()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof in;
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 ||
            ::listen(m_fd, 4) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&in), &len) != 0)
            return;
        m_port = ntohs(in.sin_port);
        m_thread = std::thread([this] { run(); });
    }
    ~TinyUpsd()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int port() const { return m_port; }
    int answered() const { return m_answered; }

private:
    void run()
    {
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            const int c = ::accept(m_fd, nullptr, nullptr);
            if (c < 0)
                continue;
            char buf[256];
            for (const char* reply : {"VAR dummy ups.status \"OL\"\n", "OK Goodbye\n"}) {
                pollfd q{c, POLLIN, 0};
                if (::poll(&q, 1, 1000) <= 0 || ::read(c, buf, sizeof buf) <= 0)
                    break;
                if (::write(c, reply, std::strlen(reply)) < 0)
                    break;
            }
            ++m_answered;
            ::close(c);
        }
    }
    int m_fd = -1;
    int m_port = -1;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_answered{0};
    std::thread m_thread;
};

// Counts the writes a serial service is asked for.
class CountingSerial : public qirsim::InProcessSerial {
public:
    using qirsim::InProcessSerial::InProcessSerial;
    int writeFile(const void* data, const uint64_t& count, uint64_t& written) override
    {
        ++writes;
        return qirsim::InProcessSerial::writeFile(data, count, written);
    }
    int writes = 0;
};

qirhost::GuardConfig allThree(int upsPort)
{
    qirhost::GuardConfig c;
    c.clients = true;
    c.dawn = true;
    c.siteSet = true;
    c.site = {48.14, 11.58, 520};
    c.power = true;
    c.ups.ups = "dummy";
    c.ups.host = "127.0.0.1";
    c.ups.port = upsPort;
    return c;
}

// Host-like poll rounds over the in-process simulator: the writes on the
// line for rounds polls, with the guards deciding after each or not.
int linePolls(int rounds, bool withGuards)
{
    qirsim::Controller sim(qirsim::Options{});
    CountingSerial* serial = new CountingSerial(sim);
    qirhost::IniFile ini;
    std::string error;
    ini.parse("[QIRDome]\nPortName=sim\n", error);
    X2Dome dome("", 0, serial, new qirhost::Facade(qirhost::DialogFactory()),
                new qirsim::ClockSleeper, new qirhost::IniStore(ini), new qirhost::Logger,
                new qirhost::PthreadMutex, new qirhost::TickCount);
    if (dome.establishLink() != 0)
        return -1;
    void* answer = nullptr;
    dome.queryAbstraction(QIRDOME_ID_CONTROLLER_STATUS, &answer);
    auto* status = static_cast<ControllerStatusInterface*>(answer);
    qirhost::GuardConfig config = allThree(1);
    config.power = false;   // no thread here: this counts the line only
    qirhost::Guards guards(config);
    const int before = serial->writes;
    for (int i = 0; i < rounds; ++i) {
        const qirhost::StatusRound r =
            qirhost::statusRound(dome, *status, qirhost::DomeOp::None, qirhost::DomeOp::None);
        if (withGuards) {
            qirhost::GuardInputs in;
            in.monotonic = i * 0.5;
            in.unix = 1.8e9 + i * 0.5;
            in.statusRead = r.queried;
            in.shutter = qirhost::viewOf(r.status).shutter;
            guards.observe(in);
        }
    }
    const int writes = serial->writes - before;
    dome.terminateLink();
    return writes;
}

}  // namespace

void runGuardFigures(const Settings& settings, Report& report)
{
    using Clock = std::chrono::steady_clock;
    TinyUpsd upsd;

    // One poll's decision, all three on (the UPS reading as the watch hands
    // it over).
    {
        qirhost::GuardConfig config = allThree(upsd.port());
        qirhost::Guards guards(config, 0);
        qirhost::UpsReading ups;
        ups.asked = true;
        qirhost::parseUpsStatus("OL", ups);
        qirhost::GuardInputs in;
        in.statusRead = true;
        in.shutter = qirhost::ShutterView::Open;
        const int batch = 200;
        const int samples = settings.quick ? 20 : 200;
        std::vector<double> per;
        double t = 1.8e9;
        for (int s = 0; s < samples; ++s) {
            const auto a = Clock::now();
            for (int i = 0; i < batch; ++i) {
                in.monotonic = (t - 1.8e9);
                in.unix = t;
                t += 0.5;
                guards.observeWith(in, ups);
                guards.clientRequest(in.monotonic);
            }
            per.push_back(seconds(a, Clock::now()) / batch);
        }
        Row row;
        row.measurement = "guards: one poll's decision, all three on";
        row.n = std::to_string(samples) + " x " + std::to_string(batch);
        percentiles(per, row.median, row.p95);
        report.rows.push_back(row);

        std::vector<double> crossing;
        for (int s = 0; s < (settings.quick ? 5 : 50); ++s) {
            const auto a = Clock::now();
            qirhost::nextSunRise(config.site, -6, 1.8e9 + s * 3600.0);
            crossing.push_back(seconds(a, Clock::now()));
        }
        Row c;
        c.measurement = "guards: the next dawn crossing (every 10 min)";
        c.n = std::to_string(crossing.size());
        percentiles(crossing, c.median, c.p95);
        report.rows.push_back(c);
    }

    // Idle: a host's two polls a second, the UPS asked every 5 s on the
    // watch's thread.
    {
        qirhost::Guards guards(allThree(upsd.port()));
        const double window = settings.quick ? 3.0 : 20.0;
        const double cpu0 = cpuSeconds();
        const auto start = Clock::now();
        qirhost::GuardInputs in;
        in.statusRead = true;
        in.shutter = qirhost::ShutterView::Open;
        while (seconds(start, Clock::now()) < window) {
            in.monotonic = qirhost::monotonicSeconds();
            in.unix = qirhost::unixSeconds();
            guards.observe(in);
            guards.clientRequest(in.monotonic);
            std::this_thread::sleep_for(std::chrono::milliseconds(qirhost::kPollPeriodMs));
        }
        const double used = cpuSeconds() - cpu0;
        const double percent = 100.0 * used / seconds(start, Clock::now());
        char text[200];
        std::snprintf(text, sizeof text,
                      "guards idle, all three on, two polls a second and the UPS asked every "
                      "%.0f s (%d answers in %.0f s): %.3f %% of one core <= 1 %%",
                      qirhost::kUpsPollS, upsd.answered(), window, percent);
        Check check;
        check.text = text;
        check.ok = percent <= 1.0 && upsd.answered() >= 1;
        report.checks.push_back(check);
    }

    // The line: the same writes with the guards as without.
    {
        const int rounds = settings.quick ? 20 : 200;
        const int without = linePolls(rounds, false);
        const int with = linePolls(rounds, true);
        Check check;
        check.text = "guards add no exchange on the line (" + std::to_string(rounds) +
                     " polls: " + std::to_string(with) + " writes with them, " +
                     std::to_string(without) + " without)";
        check.ok = without > 0 && with == without;
        report.checks.push_back(check);
    }
}

}  // namespace bench
