// Every reader of the short and extended status, and the firmware query, on
// fuzzed replies over a hostile line.
//
// Input: a script (the first escaped string) of one letter per call, then the
// reply texts for the queries in the order they are sent, then, from the
// back, the line's control bytes (fuzz_serial.h). Script letters:
//   L connect  X disconnect  D toggle the dropout option  K start calibrating
//   S short status  E extended status  V firmware revision
//   a azimuth  m moving  h at home  z panel states  e elevation  r rain
//   k park azimuth  1..7 the seven configuration values
//   s t the status and values for the hosts (one query each)
//   l u the same cut from the last replies (no traffic)
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_serial.h"
#include "qirdome.h"

using namespace fuzzline;

namespace {

bool queryCode(int r)
{
    return r == QIR_OK || r == QIR_COMMAND_FAILED || r == QIR_NO_RESPONSE || r == kWriteFailed ||
           r == kReadFailed;
}

bool validState(int s)
{
    return s >= Open && s <= Undetermined;
}

struct Checker {
    CQIRDome& dome;
    FuzzSerial& serial;
    FuzzSleeper& sleeper;
    bool sawConnected = false;

    // Calls a reader; checks the common rules: not connected means 1 and no
    // traffic, the waits stay within their bound, the codes are the ones the
    // exchange can give.
    template <typename F>
    int call(int queries, bool alwaysZero, F f)
    {
        const bool connected = dome.IsConnected();
        const uint64_t calls = serial.calls;
        const uint64_t slept = sleeper.totalMs;
        const uint64_t commands = serial.commandWrites;
        const int r = f();
        if (!connected) {
            FUZZ_CHECK(r == QIR_NOT_CONNECTED);
            FUZZ_CHECK(serial.calls == calls);
            return r;
        }
        FUZZ_CHECK(alwaysZero ? r == QIR_OK : queryCode(r));
        FUZZ_CHECK(sleeper.totalMs - slept <= static_cast<uint64_t>(queries) * kMaxQuerySleepMs +
                                                  (serial.commandWrites - commands) * kMaxCollectSleepMs);
        FUZZ_CHECK(validState(dome.shutterSequence()));
        FUZZ_CHECK(validState(dome.mainShutterState()));
        FUZZ_CHECK(validState(dome.dropoutState()));
        return r;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider in(data, size);
    const std::string script = in.ConsumeRandomLengthString(256);
    FuzzSerial serial(in, false);
    FuzzSleeper sleeper;
    CQIRDome dome;
    dome.setSerxPointer(&serial);
    dome.setSleeper(&sleeper);
    Checker check{dome, serial, sleeper};

    for (char op : script) {
        switch (op) {
        case 'L': {
            const uint64_t slept = sleeper.totalMs;
            const int r = dome.Connect("/dev/fuzz");
            FUZZ_CHECK(r == QIR_OK || r == QIR_COMMAND_FAILED || r == kOpenFailed);
            FUZZ_CHECK((r == QIR_OK) == dome.IsConnected());
            // The handshake, the panel read and the four value reads after
            // it, one query each, and the decimal format.
            FUZZ_CHECK(sleeper.totalMs - slept <= 6 * kMaxQuerySleepMs + kMaxCollectSleepMs);
            if (r != QIR_OK)
                FUZZ_CHECK(!serial.isOpen || r == kOpenFailed);
            break;
        }
        case 'X': {
            const uint64_t slept = sleeper.totalMs;
            dome.Disconnect();
            FUZZ_CHECK(!dome.IsConnected());
            // At most the collection of an answer left unread.
            FUZZ_CHECK(sleeper.totalMs - slept <= kMaxCollectSleepMs);
            break;
        }
        case 'D': {
            bool disabled = false;
            dome.getDropoutDisabled(disabled);
            dome.setDropoutDisabled(!disabled);
            break;
        }
        case 'K':
            check.call(0, false, [&] { return dome.calibrate(); });
            break;
        case 'S':
        case 'E': {
            const FieldList before = op == 'S' ? dome.shortStatusFields() : dome.extendedStatusFields();
            const int r = check.call(1, false, [&] {
                return op == 'S' ? dome.getShortStatus() : dome.getExtendedStatus();
            });
            const FieldList& after = op == 'S' ? dome.shortStatusFields() : dome.extendedStatusFields();
            if (r == QIR_OK)
                FUZZ_CHECK(!after.empty());
            else if (r != QIR_COMMAND_FAILED)
                FUZZ_CHECK(after == before);  // a failed query keeps the old snapshot
            break;
        }
        case 'V': {
            std::string version = "unchanged";
            const int r = check.call(1, false, [&] { return dome.getFirmwareVersion(version); });
            if (r == QIR_OK && version != "unchanged")
                FUZZ_CHECK(version.find("Revision") != std::string::npos);
            break;
        }
        case 'a': {
            double az = -1.0;
            const int r = check.call(1, true, [&] { return dome.getDomeAz(az); });
            // What is reported is what is kept as the last known azimuth.
            if (r == QIR_OK)
                FUZZ_CHECK(az == dome.cachedAz() || (std::isnan(az) && std::isnan(dome.cachedAz())));
            break;
        }
        case 'm': {
            bool moving = false;
            check.call(1, true, [&] { return dome.isDomeMoving(moving); });
            break;
        }
        case 'h': {
            bool atHome = false;
            check.call(1, true, [&] { return dome.isDomeAtHome(atHome); });
            break;
        }
        case 'z':
            check.call(1, true, [&] { return dome.getShutterState(); });
            break;
        case 'e': {
            double el = -1.0;
            const int r = check.call(1, true, [&] { return dome.getDomeEl(el); });
            if (r == QIR_OK)
                FUZZ_CHECK(el == 0.0 || el == 90.0);
            break;
        }
        case 'r': {
            bool raining = true;
            check.call(1, true, [&] { return dome.getRainState(raining); });
            break;
        }
        case 'k': {
            double az = 0.0;
            check.call(1, true, [&] { return dome.getDomeParkAz(az); });
            break;
        }
        case '1': {
            double coast = 0.0;
            check.call(1, false, [&] { return dome.getDomeAzCoast(coast); });
            break;
        }
        case '2': {
            double home = 0.0;
            check.call(1, false, [&] { return dome.getDomeHomeAz(home); });
            break;
        }
        case '3': {
            int counts = -12345;
            const int r = check.call(1, false, [&] { return dome.getDomeStepPerRev(counts); });
            // Read (or read as 0) means also kept; an absent field touches neither.
            if (r == QIR_OK && counts != -12345)
                FUZZ_CHECK(counts == dome.cachedTicksPerRev());
            break;
        }
        case '4': {
            int t = 0;
            check.call(1, false, [&] { return dome.getWatchdogResetTimer(t); });
            break;
        }
        case '5':
        case '6': {
            bool on = true;
            const int r = check.call(1, false, [&] {
                return op == '5' ? dome.getAutoShutdown(on) : dome.getRainShutdown(on);
            });
            if (r != QIR_OK && r != QIR_NOT_CONNECTED)
                FUZZ_CHECK(!on);
            break;
        }
        case '7': {
            int n = 0;
            check.call(1, false, [&] { return dome.getNbRainSensors(n); });
            break;
        }
        case 's':
        case 'l': {
            ControllerStatus st;
            const uint64_t calls = serial.calls;
            const int r = check.call(1, false, [&] {
                return op == 's' ? dome.readStatus(st) : dome.lastStatus(st);
            });
            if (op == 'l')
                FUZZ_CHECK(serial.calls == calls);
            if (r == QIR_OK) {
                // What a host shows is always a real azimuth and a known word.
                FUZZ_CHECK(std::isfinite(st.azimuth) && st.azimuth >= 0.0 && st.azimuth < 360.0);
                FUZZ_CHECK(st.main >= PanelUnknown && st.main <= PanelStopped);
                FUZZ_CHECK(st.dropout >= PanelUnknown && st.dropout <= PanelStopped);
            }
            break;
        }
        case 't':
        case 'u': {
            ControllerValues v;
            const uint64_t calls = serial.calls;
            const int r = check.call(1, false, [&] {
                return op == 't' ? dome.readValues(v) : dome.lastValues(v);
            });
            if (op == 'u')
                FUZZ_CHECK(serial.calls == calls);
            if (r == QIR_OK)
                FUZZ_CHECK(std::isfinite(v.homeAz) && std::isfinite(v.azCoast));
            break;
        }
        default:
            break;
        }
        FUZZ_CHECK(!sleeper.oddPause);
    }
    return 0;
}
