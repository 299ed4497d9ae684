// A serial service that wraps a real one and makes it misbehave on demand:
// reads, writes, bytes-waiting queries, purges and drains that fail at a
// chosen rate, and a device that is gone altogether (every call fails, as
// after the USB adapter was pulled). Failures carry the codes the real
// service gives for them, so the driver cannot tell them from the real thing.
#pragma once

#include <cerrno>
#include <cstdint>
#include <memory>
#include <random>

#include "services.h"
#include "x2services.h"

struct SerialFaults {
    double read = 0.0;     // chance that a read fails
    double write = 0.0;
    double waiting = 0.0;  // chance that bytes waiting fails (and reports none)
    double purge = 0.0;    // a failed purge leaves the stale bytes in place
    double drain = 0.0;
    bool vanished = false; // every call fails; open finds no device
};

struct InjectedCounts {
    uint64_t read = 0, write = 0, waiting = 0, purge = 0, drain = 0, vanished = 0;
    uint64_t total() const { return read + write + waiting + purge + drain + vanished; }
};

class FaultySerial : public SerXInterface {
public:
    static const int kIoError = qirhost::kSerialErrorBase + EIO;
    static const int kNoDevice = qirhost::kSerialErrorBase + ENOENT;

    FaultySerial(std::unique_ptr<SerXInterface> inner, unsigned seed)
        : m_inner(std::move(inner)), m_rng(seed)
    {
    }

    void setFaults(const SerialFaults& faults) { m_faults = faults; }
    const InjectedCounts& injected() const { return m_injected; }

    int open(const char* portName, const uint64_t& baudRate, const Parity& parity,
             const char* options) override
    {
        if (m_faults.vanished) {
            ++m_injected.vanished;
            return kNoDevice;
        }
        return m_inner->open(portName, baudRate, parity, options);
    }
    int close() override { return m_inner->close(); }
    int purgeTxRx() override
    {
        if (gone() || fails(m_faults.purge, m_injected.purge))
            return kIoError;
        return m_inner->purgeTxRx();
    }
    int writeFile(const void* data, const uint64_t& count, uint64_t& written) override
    {
        written = 0;
        if (gone() || fails(m_faults.write, m_injected.write))
            return kIoError;
        return m_inner->writeFile(data, count, written);
    }
    int flushTx() override
    {
        if (gone() || fails(m_faults.drain, m_injected.drain))
            return kIoError;
        return m_inner->flushTx();
    }
    int bytesWaitingRx(int& count) override
    {
        count = 0;
        if (gone() || fails(m_faults.waiting, m_injected.waiting))
            return kIoError;
        return m_inner->bytesWaitingRx(count);
    }
    int readFile(void* dest, const uint64_t& count, uint64_t& read,
                 const uint64_t& timeoutMs) override
    {
        read = 0;
        if (gone() || fails(m_faults.read, m_injected.read))
            return kIoError;
        return m_inner->readFile(dest, count, read, timeoutMs);
    }

private:
    bool gone()
    {
        if (!m_faults.vanished)
            return false;
        ++m_injected.vanished;
        return true;
    }
    bool fails(double chance, uint64_t& counter)
    {
        if (chance <= 0.0 || std::uniform_real_distribution<double>(0.0, 1.0)(m_rng) >= chance)
            return false;
        ++counter;
        return true;
    }

    std::unique_ptr<SerXInterface> m_inner;
    std::mt19937 m_rng;
    SerialFaults m_faults;
    InjectedCounts m_injected;
};
