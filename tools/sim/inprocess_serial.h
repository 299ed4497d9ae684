// Connects the plug-in straight to a simulated controller, without a pty:
// a serial service whose writes go to the Controller and whose reads
// return the replies. With a ManualClock and a ClockSleeper the dome model
// only moves when the plug-in pauses or the test says so, so whole slews
// and calibrations run in microseconds and repeat exactly.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "qirsim.h"
#include "x2services.h"

namespace qirsim {

// Model time that moves only when advanced.
class ManualClock {
public:
    explicit ManualClock(double start = 0.0) : m_now(start) {}
    double now() const { return m_now.load(); }
    void advance(double seconds) { m_now.store(m_now.load() + seconds); }
    // The clock function to hand to Controller.
    std::function<double()> fn() const
    {
        return [this] { return m_now.load(); };
    }

private:
    std::atomic<double> m_now;
};

// A host sleep service that does not sleep: each pause advances a
// ManualClock instead (when one is given) and is recorded.
class ClockSleeper : public SleeperInterface {
public:
    explicit ClockSleeper(ManualClock* clock = nullptr) : m_clock(clock) {}
    std::vector<int> pauses;
    int sleep(const int& milliseconds) override
    {
        pauses.push_back(milliseconds);
        if (m_clock && milliseconds > 0)
            m_clock->advance(milliseconds / 1000.0);
        return 0;
    }

private:
    ManualClock* m_clock;
};

// The host serial service, answered in-process by a Controller. Lines are
// split at CR or LF as on the pty (empty ones ignored).
//
// Without a line clock every answer can be read at once (a line without
// latency: what the CPU figures measure). With one (a ManualClock's fn(),
// moved by a ClockSleeper) the line behaves as the pty does: each answer
// starts after its latency, and only once the previous answer is out whole;
// its bytes come at 19200 baud (when the controller paces); a purge drops
// only the bytes that have arrived, and an answer still on its way keeps
// coming. The controller acts on a command when it is written.
class InProcessSerial : public SerXInterface {
public:
    explicit InProcessSerial(Controller& controller, std::function<double()> lineClock = {})
        : m_controller(controller), m_clock(std::move(lineClock))
    {
    }

    int openResult = 0;        // open fails with this code when non-zero
    size_t chunkSize = 0;      // bytes offered per bytes-waiting poll (0: all)
    std::string openedPort;
    bool isOpen = false;
    int opens = 0, purges = 0;

    int open(const char* portName, const uint64_t&, const Parity&, const char*) override
    {
        ++opens;
        openedPort = portName ? portName : "";
        if (openResult)
            return openResult;
        isOpen = true;
        m_rx.clear();
        m_tx.clear();
        m_line.clear();
        m_busyUntil = 0;
        return 0;
    }
    int close() override
    {
        isOpen = false;
        return 0;
    }
    int purgeTxRx() override
    {
        ++purges;
        arrive();
        m_rx.clear();
        m_tx.clear();
        return 0;
    }
    int writeFile(const void* data, const uint64_t& count, uint64_t& written) override
    {
        m_tx.append(static_cast<const char*>(data), static_cast<size_t>(count));
        written = count;
        size_t end;
        while ((end = m_tx.find_first_of("\r\n")) != std::string::npos) {
            const std::string line = m_tx.substr(0, end);
            m_tx.erase(0, end + 1);
            if (line.empty())
                continue;
            if (!m_clock) {
                m_rx += m_controller.handle(line);
                continue;
            }
            Controller::Reply r = m_controller.respond(line);
            if (r.bytes.empty())
                continue;
            const double start = std::max(m_clock(), m_busyUntil) + r.latencyMs / 1000.0;
            m_busyUntil = start + lineSeconds(r.bytes.size(), r.pace);
            m_line.push_back(Answer{std::move(r.bytes), start, r.pace});
        }
        return 0;
    }
    int flushTx() override { return 0; }
    int bytesWaitingRx(int& count) override
    {
        arrive();
        size_t n = m_rx.size();
        if (chunkSize)
            n = std::min(n, chunkSize);
        count = static_cast<int>(n);
        return 0;
    }
    int readFile(void* dest, const uint64_t& count, uint64_t& read, const uint64_t&) override
    {
        arrive();
        const size_t n = std::min<size_t>(static_cast<size_t>(count), m_rx.size());
        if (n)
            std::memcpy(dest, m_rx.data(), n);
        m_rx.erase(0, n);
        read = n;
        return 0;
    }

    // Bytes sent by the controller that have arrived and are not yet read.
    const std::string& pendingRx() const { return m_rx; }
    // Bytes of answers still on their way (only with a line clock).
    size_t onTheLine() const
    {
        size_t n = 0;
        for (const Answer& a : m_line)
            n += a.bytes.size() - a.arrived;
        return n;
    }

private:
    struct Answer {
        std::string bytes;
        double start;        // when its first byte has arrived
        bool pace;
        size_t arrived = 0;
    };

    // Moves the bytes whose time has come from the line to the receive buffer.
    void arrive()
    {
        if (!m_clock)
            return;
        const double now = m_clock();
        while (!m_line.empty()) {
            Answer& a = m_line.front();
            const size_t due = pacedBytes(a.bytes.size(), now - a.start, a.pace);
            if (due > a.arrived) {
                m_rx.append(a.bytes, a.arrived, due - a.arrived);
                a.arrived = due;
            }
            if (a.arrived < a.bytes.size())
                return;
            m_line.pop_front();
        }
    }

    Controller& m_controller;
    std::function<double()> m_clock;
    std::string m_tx;
    std::string m_rx;
    std::deque<Answer> m_line;
    double m_busyUntil = 0;
};

}  // namespace qirsim
