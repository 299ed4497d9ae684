// The Alpaca server's request handling on arbitrary requests, without the
// network: the verb, the path and the parameters as the HTTP layer hands
// them over, against a stand-in dome made afresh for every input.
//
// Input: one byte that sets the stand-in's state (linked, linking, a
// calibration running, the shutter, home and park, which operations fail),
// then up to eight requests, each made of length-prefixed fields (two bytes,
// little-endian, then that many bytes, so a field holds any byte, a newline
// or a NUL too): the verb, the path, a count, and per parameter a byte
// (even: query string, odd: body), its name and its value. The stand-in
// links and unlinks as asked, so later requests of one input see what
// earlier ones did.
//
// Checked on every answer: never a server fault; JSON answers parse and
// carry exactly the Alpaca keys (ErrorMessage empty exactly when
// ErrorNumber is 0, Value only on a read); plain-text answers only with a
// 4xx; no azimuth outside 0 <= az < 360 and no operation while unlinked
// ever reaches the dome; a settings change reaches it only with values the
// field table accepts, numbers written as decimals. The SafetyMonitor's
// issafe never answers an error and reads true only while it is connected
// and safe. Every refusal handed to the log is bounded and printable.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "api.h"
#include "dialog_fields.h"

namespace {

using qiralpaca::Status;

void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

class StandIn : public qiralpaca::Device {
public:
    explicit StandIn(uint8_t setup)
    {
        state.connected = setup & 1;
        state.connecting = setup & 2;
        state.calibrating = setup & 4;
        state.shutter = (setup >> 3) % 5;
        state.atHome = setup & 0x40;
        state.atPark = state.atHome && (setup & 0x80);
        m_failing = setup & 0x80;
        state.linked = state.connected || (setup & 0x20);
        state.safetyConnected = setup & 0x20;
        state.safe = setup & 0x10;
        state.safetyReason = state.safe ? "dry" : "the controller reports rain or snow";
        state.settings = {{"homePosition", "180.00"}, {"azimuthCoast", "2.00"}};
    }
    qiralpaca::DomeState state;

    qiralpaca::DomeState snapshot() const override { return state; }
    Status takeError(unsigned parts) override
    {
        return m_failing && (parts & kMotion) ? Status{0x5CE, "goto failed: result code 206"}
                                              : Status();
    }
    Status connect(bool, qiralpaca::Unit unit, const std::string& who) override
    {
        checkWho(who);
        state.linked = true;
        (unit == qiralpaca::Unit::Dome ? state.connected : state.safetyConnected) = true;
        return Status();
    }
    Status disconnect(bool, qiralpaca::Unit unit, const std::string& who) override
    {
        checkWho(who);
        (unit == qiralpaca::Unit::Dome ? state.connected : state.safetyConnected) = false;
        state.linked = state.connected || state.safetyConnected;
        return Status();
    }
    Status slewToAzimuth(double az, const std::string& who) override { return azimuth(az, who); }
    Status syncToAzimuth(double az, const std::string& who) override { return azimuth(az, who); }
    Status abortSlew(const std::string& who) override { return linked(who); }
    Status openShutter(const std::string& who) override
    {
        check(state.connected);
        checkWho(who);
        return m_failing ? Status{0x5CE, "open failed"} : Status();
    }
    Status closeShutter(const std::string& who) override { return linked(who); }
    Status park(const std::string& who) override { return linked(who); }
    Status findHome(const std::string& who) override { return linked(who); }
    Status applySettings(const qiralpaca::Values& a, unsigned& serial, const std::string& who) override
    {
        checkWho(who);
        check(!a.empty());
        std::string error;
        check(qirhost::checkAssignments(a, error));
        for (const auto& v : a) {
            const qirhost::DialogField* f = qirhost::findDialogField(v.first);
            check(f && (f->kind == qirhost::DialogField::Check ||
                        v.second.find_first_not_of("0123456789+-.eE") == std::string::npos));
        }
        serial = 1;
        return state.connected ? Status() : Status{0x407, "not connected"};
    }
    Status calibrate(unsigned& serial, const std::string& who) override
    {
        checkWho(who);
        serial = 2;
        return Status{0x40B, "busy"};
    }

    // Who asked, as the log gets it: short, printable, no client text but numbers.
    static void checkWho(const std::string& who)
    {
        check(!who.empty() && who.size() < 128);
        for (char c : who)
            check(c >= 0x20 && c < 0x7F);
    }

private:
    Status linked(const std::string& who)
    {
        check(state.connected);
        checkWho(who);
        return Status();
    }
    Status azimuth(double az, const std::string& who)
    {
        check(state.connected);
        checkWho(who);
        check(std::isfinite(az) && az >= 0.0 && az < 360.0);
        return Status();
    }
    bool m_failing = false;
};

// Reads the input's fields in turn; past the end every field is empty.
struct Reader {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    bool more() const { return at < size; }
    uint8_t byte() { return at < size ? data[at++] : 0; }
    std::string field()
    {
        size_t n = byte();
        n |= static_cast<size_t>(byte()) << 8;
        n = std::min(n, size - at);
        std::string s(reinterpret_cast<const char*>(data + at), n);
        at += n;
        return s;
    }
};

void checkAnswer(const qiralpaca::Request& request, const qiralpaca::Response& r)
{
    check(r.status == 200 || r.status == 204 || (r.status >= 400 && r.status < 500));
    if (r.status == 204) {
        // No content (the browser's favicon.ico): nothing but the status.
        check(request.method == "GET" && r.body.empty() && r.contentType.empty());
        return;
    }
    if (r.contentType == "application/json") {
        const nlohmann::json j = nlohmann::json::parse(r.body, nullptr, false);
        check(j.is_object());
        if (j.contains("ErrorNumber")) {
            check(j["ErrorNumber"].is_number_integer() && j["ErrorMessage"].is_string() &&
                  j["ClientTransactionID"].is_number_unsigned() &&
                  j["ServerTransactionID"].is_number_unsigned());
            check((j["ErrorNumber"] == 0) == j["ErrorMessage"].get<std::string>().empty());
            check(j.size() == (j.contains("Value") ? 5u : 4u));
            check(!j.contains("Value") || request.method == "GET");
        }
    } else if (r.contentType.rfind("text/plain", 0) == 0) {
        check(r.status >= 400);
    } else {
        check(r.contentType == "text/html; charset=utf-8" && request.method == "GET");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Reader in{data, size};
    StandIn dome(in.byte());
    qiralpaca::Handler handler(dome, qiralpaca::ServerInfo());
    handler.setRefusalLog([](const std::string& what, const std::string& why,
                             const std::string& who) {
        for (const std::string* t : {&what, &why, &who}) {
            check(t->size() <= 410);
            for (char c : *t)
                check(c >= 0x20 && c < 0x7F);
        }
    });
    for (int n = 0; n < 8 && in.more(); ++n) {
        qiralpaca::Request request;
        request.method = in.field();
        request.path = in.field();
        const int params = in.byte() % 16;
        for (int i = 0; i < params; ++i) {
            const bool query = in.byte() % 2 == 0;
            std::string name = in.field();
            std::string value = in.field();
            (query ? request.query : request.form).emplace_back(std::move(name), std::move(value));
        }
        const bool safeBefore = dome.state.safetyConnected && dome.state.safe;
        const qiralpaca::Response r = handler.handle(request);
        checkAnswer(request, r);
        if (request.method == "GET" && request.path == "/api/v1/safetymonitor/0/issafe" &&
            r.status == 200) {
            const nlohmann::json j = nlohmann::json::parse(r.body);
            check(j["ErrorNumber"] == 0 && j["Value"] == safeBefore);
        }
    }
    return 0;
}
