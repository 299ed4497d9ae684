// The command exchange on a hostile line: domeCommand and readResponse fed
// fuzzed reply bytes in fuzzed chunks, with NUL bytes, no prompt, more than a
// reply buffer holds, the prompt anywhere, and any serial call failing. The
// controller answers every command, also those sent without a reply buffer,
// and a fuzzed sequence of both kinds checks when an exchange first collects
// an answer left unread.
//
// Input: reply texts from the front (one per command written); from the back
// one byte choosing the command and the caller's buffer for each exchange,
// then the line's control bytes (see fuzz_serial.h).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz_serial.h"
#include "qirdome.h"

using namespace fuzzline;

namespace {

const char* const kCommands[] = {"?\r\n", "+\r\n", "HELP\r\n", "123.40 MV\r\n", "HM\r\n", "2 DP\r\n"};

// Iterations of one read loop: at most 2048 polls that bring bytes, two empty
// polls before each and after the last, and the poll that ends it.
const uint64_t kMaxPolls = kReplyBytes + 2 * (kReplyBytes + 1) + 1;
// The purge, write and drain, the read of the reply and, before them, the
// collection of an answer left unread.
const uint64_t kMaxCallsPerExchange = 3 + 2 * 2 * kMaxPolls;

// Whether the exchange before left an answer to collect.
enum Left { Nothing, Answer, Unknown };

bool hasPrompt(const char* buf, uint64_t n)
{
    for (uint64_t i = 0; i + 1 < n; ++i)
        if (buf[i] == '>' && (buf[i + 1] == '\r' || buf[i + 1] == '\n'))
            return true;
    return false;
}

bool codeOfExchange(int r)
{
    return r == QIR_OK || r == QIR_NO_RESPONSE || r == kWriteFailed || r == kReadFailed;
}

// One domeCommand with a caller buffer of the chosen shape.
void exchange(CQIRDome& dome, FuzzSerial& serial, FuzzSleeper& sleeper, uint8_t shape,
              FuzzedDataProvider& in, Left& left)
{
    const char* cmd = kCommands[shape % 6];
    int replySize = 0;
    bool withBuffer = true;
    switch ((shape / 6) % 6) {
    case 0: replySize = SERIAL_BUFFER_SIZE; break;
    case 1: withBuffer = false; break;
    case 2: replySize = 0; break;
    case 3: replySize = -1; break;
    case 4: replySize = 1; break;
    default: replySize = static_cast<int>(in.ConsumeIntegralInRange<uint16_t>(0, 4100)); break;
    }
    // Exactly the bytes promised, so a write past them is caught.
    const size_t alloc = replySize > 0 ? static_cast<size_t>(replySize) : 0;
    std::unique_ptr<char[]> reply(new char[alloc]);
    std::memset(reply.get(), 0x5a, alloc);

    const uint64_t sleptBefore = sleeper.totalMs;
    const uint64_t callsBefore = serial.calls;
    const uint64_t pollsBefore = serial.waitingCalls;
    const int r = dome.domeCommand(cmd, withBuffer ? reply.get() : nullptr, replySize);

    FUZZ_CHECK(codeOfExchange(r));
    FUZZ_CHECK(r != QIR_INCOMPLETE_REPLY);
    FUZZ_CHECK(serial.lastCommand == cmd);
    FUZZ_CHECK(sleeper.totalMs - sleptBefore <= kMaxCollectSleepMs + kMaxReadSleepMs);
    FUZZ_CHECK(serial.calls - callsBefore <= kMaxCallsPerExchange);
    // The collection polls before the purge, and only when something was
    // left unread.
    const uint64_t collectionPolls = serial.waitingCallsAtPurge - pollsBefore;
    if (left == Answer)
        FUZZ_CHECK(collectionPolls > 0);
    if (left == Nothing)
        FUZZ_CHECK(collectionPolls == 0);
    // What this one leaves: a command without a reply buffer, a failed write
    // or read leave an answer; silence leaves nothing; a reply taken may
    // have been cut short.
    left = !withBuffer || r == kWriteFailed || r == kReadFailed ? Answer
           : r == QIR_NO_RESPONSE                               ? Nothing
                                                                : Unknown;
    if (r == kWriteFailed)
        FUZZ_CHECK(serial.writeFailed && serial.readsAfterWrite == 0);
    if (!withBuffer) {
        // Nothing is read for a command sent without a reply buffer.
        FUZZ_CHECK(serial.readsAfterWrite == 0);
        FUZZ_CHECK(r == QIR_OK || r == kWriteFailed);
        return;
    }
    if (r == QIR_NO_RESPONSE)
        FUZZ_CHECK(serial.delivered.empty());
    if (r != QIR_OK) {
        for (size_t i = 0; i < alloc; ++i)
            FUZZ_CHECK(reply[i] == 0x5a);  // caller's buffer untouched
        return;
    }
    if (alloc == 0)
        return;
    // Terminated inside the buffer, zero-filled behind the text, and the
    // text is what the line delivered.
    const size_t len = strnlen(reply.get(), alloc);
    FUZZ_CHECK(len < alloc);
    FUZZ_CHECK(len <= kReplyBytes);
    for (size_t i = len; i < alloc; ++i)
        FUZZ_CHECK(reply[i] == '\0');
    FUZZ_CHECK(serial.delivered.compare(0, len, reply.get(), len) == 0);
}

// readResponse straight, with a buffer of any size.
void readStraight(CQIRDome& dome, FuzzSerial& serial, FuzzSleeper& sleeper, FuzzedDataProvider& in)
{
    // Mostly small buffers, where a reply and the room left meet often.
    const uint8_t sizeClass = in.ConsumeIntegral<uint8_t>();
    const int bufSize = sizeClass < 128 ? static_cast<int>(sizeClass % 34) - 1
                        : sizeClass < 192 ? SERIAL_BUFFER_SIZE
                                          : static_cast<int>(in.ConsumeIntegralInRange<int16_t>(-2, 4100));
    // The reply the line will offer, as if a query had just been written.
    uint64_t written = 0;
    serial.writeFile("?\r\n", 3, written);
    const size_t alloc = bufSize > 0 ? static_cast<size_t>(bufSize) : 0;
    std::unique_ptr<char[]> buf(new char[alloc]);
    uint64_t received = 12345;
    const uint64_t sleptBefore = sleeper.totalMs;
    const int r = dome.readResponse(buf.get(), bufSize, received);

    FUZZ_CHECK(r == QIR_OK || r == QIR_INCOMPLETE_REPLY || r == QIR_NO_RESPONSE ||
               r == kReadFailed);
    FUZZ_CHECK(sleeper.totalMs - sleptBefore <= kMaxReadSleepMs);
    if (r == kReadFailed)
        return;
    FUZZ_CHECK(received <= alloc);
    FUZZ_CHECK((r == QIR_NO_RESPONSE) == (received == 0));
    if (r == QIR_OK)
        FUZZ_CHECK(hasPrompt(buf.get(), received) || received == alloc);
    if (r == QIR_INCOMPLETE_REPLY)
        FUZZ_CHECK(!hasPrompt(buf.get(), received));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider in(data, size);
    FuzzSerial serial(in, true);
    FuzzSleeper sleeper;
    CQIRDome dome;
    dome.setSerxPointer(&serial);
    dome.setSleeper(&sleeper);

    Left left = Nothing;
    for (int i = 0; i < 16 && in.remaining_bytes() > 0; ++i) {
        const uint8_t shape = in.ConsumeIntegral<uint8_t>();
        if (shape >= 216)
            readStraight(dome, serial, sleeper, in);
        else
            exchange(dome, serial, sleeper, shape, in, left);
        FUZZ_CHECK(!sleeper.oddPause);
    }
    return 0;
}
