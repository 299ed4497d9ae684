// Connects the plug-in straight to a simulated controller, without a pty:
// a serial service whose writes go to Controller::handle and whose reads
// return the replies. With a ManualClock and a ClockSleeper the dome model
// only moves when the plug-in pauses or the test says so, so whole slews
// and calibrations run in microseconds and repeat exactly.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstring>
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
// split at CR or LF as on the pty (empty ones ignored); each reply is
// queued for reading at once, without latency or pacing.
class InProcessSerial : public SerXInterface {
public:
    explicit InProcessSerial(Controller& controller) : m_controller(controller) {}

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
            if (!line.empty())
                m_rx += m_controller.handle(line);
        }
        return 0;
    }
    int flushTx() override { return 0; }
    int bytesWaitingRx(int& count) override
    {
        size_t n = m_rx.size();
        if (chunkSize)
            n = std::min(n, chunkSize);
        count = static_cast<int>(n);
        return 0;
    }
    int readFile(void* dest, const uint64_t& count, uint64_t& read, const uint64_t&) override
    {
        const size_t n = std::min<size_t>(static_cast<size_t>(count), m_rx.size());
        if (n)
            std::memcpy(dest, m_rx.data(), n);
        m_rx.erase(0, n);
        read = n;
        return 0;
    }

    // Bytes sent by the controller and not yet read.
    const std::string& pendingRx() const { return m_rx; }

private:
    Controller& m_controller;
    std::string m_tx;
    std::string m_rx;
};

}  // namespace qirsim
