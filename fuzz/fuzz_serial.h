// A hostile serial line and sleep service for the fuzz targets.
//
// Everything the line does comes from the fuzz input. Reply texts are taken
// from the front of the input (FuzzedDataProvider's escaped strings: a
// backslash followed by any other character ends one), the line's behaviour
// from the back: one control byte per serial call. A control byte of 0, which
// is also what an exhausted input gives, means "behave": no failure, every
// pending byte offered at once. Other values inject the faults below.
//
// What the line can do:
//   open, write, read, bytes waiting, purge, drain fail with their own codes;
//   a purge that fails keeps the stale bytes; a write can be partial;
//   bytes waiting can report part of what is pending, nothing yet, more than
//   is pending, a huge count or a negative one; a read can come up short or
//   claim more bytes than were asked for.
// The sleeper never sleeps; it adds up what it was asked for so a target can
// check the waits against their bound.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "x2services.h"

namespace fuzzline {

// Failure codes of this serial service; the plug-in must pass the open,
// write and read codes up unchanged and never invent others.
const int kOpenFailed = 9001;
const int kWriteFailed = 9002;
const int kReadFailed = 9003;
const int kWaitingFailed = 9004;
const int kPurgeFailed = 9005;
const int kDrainFailed = 9006;

// The waits a single exchange may ask for: a read ends after three empty
// polls in a row, two of them followed by a 25 ms pause, and every poll that
// brings bytes brings at least one of the 2048 the reply buffer holds.
const uint64_t kPollPauseMs = 25;
const uint64_t kReplyBytes = 2048;
const uint64_t kMaxReadSleepMs = 2 * kPollPauseMs * (kReplyBytes + 1);
// An exchange that follows one which left the controller's answer unread
// first collects what is still arriving: one more such read, at most.
const uint64_t kMaxCollectSleepMs = kMaxReadSleepMs;
// A query: that collection (only its first attempt can need one), then five
// attempts, each followed by a 250 ms pause when silent. Each command sent
// without a reply may add one collection of its own.
const uint64_t kMaxQuerySleepMs = kMaxCollectSleepMs + 5 * (kMaxReadSleepMs + 250);

inline bool isQuery(const std::string& cmd)
{
    return cmd == "?\r\n" || cmd == "+\r\n" || cmd == "HELP\r\n";
}

class FuzzSerial : public SerXInterface {
public:
    // repliesToEveryCommand: every written command takes a reply from the
    // input (the controller acknowledges the commands sent without a reply
    // buffer, too); otherwise only the three queries do, and the controller
    // is silent after the other commands.
    FuzzSerial(FuzzedDataProvider& input, bool repliesToEveryCommand)
        : m_in(input), m_everyCommand(repliesToEveryCommand)
    {
    }

    // Observations.
    uint64_t calls = 0;        // serial operations made
    uint64_t writes = 0;
    uint64_t commandWrites = 0;  // writes of commands other than the queries
    uint64_t waitingCalls = 0;   // bytes-waiting calls
    uint64_t waitingCallsAtPurge = 0;  // waitingCalls at the last purge
    bool isOpen = false;
    std::string lastCommand;
    std::string delivered;     // bytes copied out by reads since the last write
    bool writeFailed = false;  // the last write failed
    uint64_t readsAfterWrite = 0;

    int open(const char* portName, const uint64_t& baudRate, const Parity& parity,
             const char* options) override
    {
        ++calls;
        (void)baudRate;
        (void)parity;
        touch(portName);
        touch(options);
        if (control() >= 240)
            return kOpenFailed;
        isOpen = true;
        m_rx.clear();
        return 0;
    }

    int close() override
    {
        ++calls;
        isOpen = false;
        return 0;
    }

    int purgeTxRx() override
    {
        ++calls;
        waitingCallsAtPurge = waitingCalls;
        if (control() >= 248)
            return kPurgeFailed;  // and the stale bytes stay
        m_rx.clear();
        return 0;
    }

    int writeFile(const void* data, const uint64_t& count, uint64_t& written) override
    {
        ++calls;
        ++writes;
        lastCommand.assign(static_cast<const char*>(data), static_cast<size_t>(count));
        if (!isQuery(lastCommand))
            ++commandWrites;
        delivered.clear();
        readsAfterWrite = 0;
        const uint8_t c = control();
        if (c >= 248) {
            written = 0;
            writeFailed = true;
            return kWriteFailed;
        }
        writeFailed = false;
        written = c >= 240 ? count / 2 : count;
        if (m_everyCommand || isQuery(lastCommand))
            m_rx += m_in.ConsumeRandomLengthString(4 * kReplyBytes);
        return 0;
    }

    int flushTx() override
    {
        ++calls;
        return control() >= 250 ? kDrainFailed : 0;
    }

    int bytesWaitingRx(int& count) override
    {
        ++calls;
        ++waitingCalls;
        const uint8_t c = control();
        const int pending = static_cast<int>(std::min<size_t>(m_rx.size(), INT_MAX / 2));
        if (c == 0)
            count = pending;
        else if (c < 200)
            count = std::min<int>(c, pending);
        else if (c < 220)
            count = 0;                    // not arrived yet
        else if (c < 235)
            count = pending + (c - 219);  // claims bytes that never come
        else if (c < 245)
            count = 4096;                 // more than any reply buffer
        else if (c < 250)
            count = -1;
        else
            return kWaitingFailed;
        return 0;
    }

    int readFile(void* dest, const uint64_t& count, uint64_t& read,
                 const uint64_t& timeoutMs) override
    {
        ++calls;
        ++readsAfterWrite;
        (void)timeoutMs;
        const uint8_t c = control();
        if (c >= 248) {
            read = 0;
            return kReadFailed;
        }
        size_t n = std::min<size_t>(static_cast<size_t>(count), m_rx.size());
        if (c >= 230 && c < 240)
            n /= 2;  // short read
        std::memcpy(dest, m_rx.data(), n);
        delivered.append(m_rx, 0, n);
        m_rx.erase(0, n);
        read = n;
        if (c >= 240)
            read = count + 5;  // claims more than it was asked for
        return 0;
    }

private:
    uint8_t control() { return m_in.ConsumeIntegral<uint8_t>(); }

    // Reads a text the plug-in handed over, so a bad pointer shows up here.
    static void touch(const char* text)
    {
        if (text) {
            volatile size_t n = std::strlen(text);
            (void)n;
        }
    }

    FuzzedDataProvider& m_in;
    bool m_everyCommand;
    std::string m_rx;
};

class FuzzSleeper : public SleeperInterface {
public:
    uint64_t totalMs = 0;
    uint64_t calls = 0;
    bool oddPause = false;  // a pause of a length the protocol never uses

    int sleep(const int& ms) override
    {
        ++calls;
        if (ms != 25 && ms != 250 && ms != 1000)
            oddPause = true;
        if (ms > 0)
            totalMs += static_cast<uint64_t>(ms);
        return 0;
    }
};

}  // namespace fuzzline

// A finding that the sanitizers would not see by themselves: print it and
// abort so libFuzzer keeps the input.
#define FUZZ_CHECK(cond)                                                            \
    do {                                                                            \
        if (!(cond)) {                                                              \
            std::fprintf(stderr, "check failed: %s (%s:%d)\n", #cond, __FILE__,     \
                         __LINE__);                                                 \
            std::abort();                                                           \
        }                                                                           \
    } while (0)
