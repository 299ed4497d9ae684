// Recording fakes of the host services, for unit tests.
//
// Every call is appended to one shared event log in order, so a test can
// assert the purge before each exchange, the drain after each write and the
// exact pauses. Nothing here really sleeps or touches a device.
#pragma once

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "x2services.h"

struct EventLog {
    std::vector<std::string> events;
    int nowMs = 0;  // the services' shared clock: FakeSleeper advances it
    void add(const std::string& e) { events.push_back(e); }
    void clear() { events.clear(); }
};

inline std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The three queries, whose reply the driver reads; it sends every other
// command without reading its answer.
inline bool isQuery(const std::string& cmd)
{
    return cmd == "?\r\n" || cmd == "+\r\n" || cmd == "HELP\r\n";
}

// What an exchange does first after one that left the controller's answer
// unread (a command sent without a reply buffer), when nothing more comes:
// it waits out the silence that ends a reply, three empty polls with two
// 25 ms pauses. Without FakeSerial::logRx only the pauses show.
inline std::vector<std::string> silentCollection(bool withPolls = false)
{
    if (withPolls)
        return {"waiting 0", "sleep 25", "waiting 0", "sleep 25", "waiting 0"};
    return {"sleep 25", "sleep 25"};
}

// One exchange as the log shows it without FakeSerial::logRx: purge, write
// and drain, after the silent collection when the exchange before left its
// answer unread.
inline std::vector<std::string> exchangeEvents(const std::string& sent, bool afterUnread)
{
    return concat(afterUnread ? silentCollection() : std::vector<std::string>{},
                  {"purge", "write " + sent, "drain"});
}

// Serial port that answers each written command from a script.
//
// A responder maps a written command to the bytes the controller sends back
// (empty: silence). The reply is offered in chunks of chunkSize bytes, one
// chunk per bytes-waiting poll. Any operation can be made to fail.
class FakeSerial : public SerXInterface {
public:
    explicit FakeSerial(EventLog* log = nullptr) : m_log(log ? log : &m_ownLog) {}

    // Answers that take time. Each written command's answer is a list of
    // pieces; a piece becomes waiting once the shared clock (EventLog::nowMs)
    // has reached afterMs past the answer's start. An answer starts at its
    // command's write, or when the answer before it is complete, whichever
    // is later: the controller answers in order and never drops an answer.
    // Takes the place of the immediate answers below when set.
    struct Piece {
        int afterMs;
        std::string bytes;
    };
    std::function<std::vector<Piece>(const std::string&)> timedResponder;

    // Scripting.
    std::function<std::string(const std::string&)> responder;
    std::map<std::string, std::deque<std::string>> queued;  // per command, used before responder
    size_t chunkSize = 4096;
    int openResult = 0;
    int writeResult = 0;
    int readResult = 0;
    int bytesWaitingResult = 0;
    int failWriteOn = -1;  // zero-based index of the write that fails with writeResult
    int failReadOn = -1;   // zero-based index of the read that fails with readResult
    bool logRx = false;    // also log "waiting <n>" and "read <n>" for each poll and read

    // Observations.
    std::vector<std::string> writes;
    std::string openedPort;
    uint64_t openedBaud = 0;
    int openedParity = -1;
    std::string openedOptions;
    bool isOpen = false;
    std::vector<uint64_t> readTimeouts;
    int polls = 0;  // bytes-waiting calls

    EventLog& log() { return *m_log; }

    void reply(const std::string& cmd, const std::string& bytes) { queued[cmd].push_back(bytes); }
    void pushRx(const std::string& bytes) { m_rx += bytes; }
    const std::string& pendingRx() const { return m_rx; }

    int open(const char* portName, const uint64_t& baudRate, const Parity& parity,
             const char* options) override
    {
        m_log->add(std::string("open ") + portName);
        openedPort = portName;
        openedBaud = baudRate;
        openedParity = parity;
        openedOptions = options ? options : "";
        if (openResult)
            return openResult;
        isOpen = true;
        return 0;
    }
    int close() override
    {
        m_log->add("close");
        isOpen = false;
        return 0;
    }
    int purgeTxRx() override
    {
        m_log->add("purge");
        arrive();
        m_rx.clear();
        return 0;
    }
    int writeFile(const void* data, const uint64_t& count, uint64_t& written) override
    {
        std::string cmd(static_cast<const char*>(data), static_cast<size_t>(count));
        m_log->add("write " + cmd);
        writes.push_back(cmd);
        const int index = static_cast<int>(writes.size()) - 1;
        if (writeResult && (failWriteOn < 0 || failWriteOn == index)) {
            written = 0;
            return writeResult;
        }
        written = count;
        if (timedResponder) {
            const int start = std::max(m_log->nowMs, m_lineFreeAt);
            for (Piece& piece : timedResponder(cmd)) {
                const int due = std::max(start + piece.afterMs, m_lineFreeAt);
                m_inFlight.push_back({due, std::move(piece.bytes)});
                m_lineFreeAt = due;
            }
            return 0;
        }
        auto q = queued.find(cmd);
        if (q != queued.end() && !q->second.empty()) {
            m_rx += q->second.front();
            q->second.pop_front();
        } else if (responder) {
            m_rx += responder(cmd);
        }
        return 0;
    }
    int flushTx() override
    {
        m_log->add("drain");
        return 0;
    }
    int bytesWaitingRx(int& count) override
    {
        arrive();
        count = static_cast<int>(std::min(m_rx.size(), chunkSize));
        ++polls;
        if (logRx)
            m_log->add("waiting " + std::to_string(count));
        return bytesWaitingResult;
    }
    int readFile(void* dest, const uint64_t& count, uint64_t& read,
                 const uint64_t& timeoutMs) override
    {
        arrive();
        const int index = static_cast<int>(readTimeouts.size());
        readTimeouts.push_back(timeoutMs);
        if (logRx)
            m_log->add("read " + std::to_string(count));
        if (readResult && (failReadOn < 0 || failReadOn == index)) {
            read = 0;
            return readResult;
        }
        const size_t n = std::min<size_t>(static_cast<size_t>(count), m_rx.size());
        std::memcpy(dest, m_rx.data(), n);
        m_rx.erase(0, n);
        read = n;
        return 0;
    }

    // Commands written, without the purge/drain events.
    std::vector<std::string> commands() const { return writes; }

    // Bytes of timed answers that have not arrived yet.
    size_t inFlight() const
    {
        size_t n = 0;
        for (const auto& piece : m_inFlight)
            n += piece.second.size();
        return n;
    }

private:
    void arrive()
    {
        while (!m_inFlight.empty() && m_inFlight.front().first <= m_log->nowMs) {
            m_rx += m_inFlight.front().second;
            m_inFlight.pop_front();
        }
    }

    EventLog m_ownLog;
    EventLog* m_log;
    std::string m_rx;
    std::deque<std::pair<int, std::string>> m_inFlight;  // due time, bytes
    int m_lineFreeAt = 0;
};

class FakeSleeper : public SleeperInterface {
public:
    explicit FakeSleeper(EventLog* log = nullptr) : m_log(log) {}
    std::vector<int> pauses;
    int sleep(const int& ms) override
    {
        pauses.push_back(ms);
        if (m_log) {
            m_log->add("sleep " + std::to_string(ms));
            m_log->nowMs += ms;
        }
        return 0;
    }
    int total() const
    {
        int sum = 0;
        for (int p : pauses)
            sum += p;
        return sum;
    }

private:
    EventLog* m_log;
};

class FakeIni : public BasicIniUtilInterface {
public:
    std::map<std::string, int> ints;          // "Section/Key" -> value
    std::map<std::string, std::string> texts; // "Section/Key" -> text
    std::vector<std::string> reads;           // "Section/Key" in order
    std::vector<std::pair<std::string, int>> intReads;  // "Section/Key" and default, in order
    std::vector<std::string> writes;          // "Section/Key=value" in order
    int writeIntResult = 0;
    std::map<std::string, int> failKey;       // key -> code for writeInt

    static std::string k(const char* s, const char* key) { return std::string(s) + "/" + key; }

    int readInt(const char* section, const char* key, const int& def) override
    {
        reads.push_back(k(section, key));
        intReads.emplace_back(k(section, key), def);
        auto it = ints.find(k(section, key));
        return it == ints.end() ? def : it->second;
    }
    int writeInt(const char* section, const char* key, const int& value) override
    {
        writes.push_back(k(section, key) + "=" + std::to_string(value));
        auto f = failKey.find(key);
        if (f != failKey.end())
            return f->second;
        if (writeIntResult)
            return writeIntResult;
        ints[k(section, key)] = value;
        return 0;
    }
    int readString(const char* section, const char* key, const char* def, char* out,
                   int size) override
    {
        reads.push_back(k(section, key));
        if (size <= 0)
            return 0;
        auto it = texts.find(k(section, key));
        std::string value = it == texts.end() ? std::string(def) : it->second;
        std::strncpy(out, value.c_str(), static_cast<size_t>(size));
        out[size - 1] = '\0';
        return 0;
    }
    int writeString(const char* section, const char* key, const char* value) override
    {
        writes.push_back(k(section, key) + "=" + value);
        texts[k(section, key)] = value;
        return 0;
    }
};

class FakeMutex : public MutexInterface {
public:
    explicit FakeMutex(EventLog* log = nullptr) : m_log(log) {}
    int locks = 0;
    int unlocks = 0;
    int depth() const { return locks - unlocks; }
    int lock() override
    {
        ++locks;
        if (m_log)
            m_log->add("lock");
        return 0;
    }
    int unlock() override
    {
        ++unlocks;
        if (m_log)
            m_log->add("unlock");
        return 0;
    }

private:
    EventLog* m_log;
};

class FakeString : public BasicStringInterface {
public:
    std::string text;
    BasicStringInterface& operator=(const char* t) override
    {
        text = t ? t : "";
        return *this;
    }
};

class FakeLogger : public LoggerInterface {};
class FakeTickCount : public TickCountInterface {};
