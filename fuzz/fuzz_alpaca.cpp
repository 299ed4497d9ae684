// The Alpaca server's request handling on arbitrary requests, without the
// network: the verb, the path and the parameters as the HTTP layer hands
// them over.
//
// Input: lines. The first is the verb, the second the path; each further
// line is a parameter, "?name=value" for the query string, anything else
// "name=value" for the body. The stand-in dome links and unlinks as asked.
// Checked on every answer: never a server fault; JSON answers parse and
// carry exactly the Alpaca keys (ErrorMessage empty exactly when
// ErrorNumber is 0, Value only on a read); plain-text answers only with a
// 4xx; and no azimuth outside 0 <= az < 360 ever reaches the dome.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "api.h"

namespace {

using qiralpaca::Status;

void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

class StandIn : public qiralpaca::Device {
public:
    qiralpaca::DomeState state;
    qiralpaca::DomeState snapshot() const override { return state; }
    Status takeError(unsigned parts) override
    {
        return parts & kMotion ? Status{0x5CE, "goto failed: result code 206"} : Status();
    }
    Status connect(bool) override
    {
        state.connected = true;
        return Status();
    }
    Status disconnect(bool) override
    {
        state.connected = false;
        return Status();
    }
    Status slewToAzimuth(double az) override { return azimuth(az); }
    Status syncToAzimuth(double az) override { return azimuth(az); }
    Status abortSlew() override { return Status(); }
    Status openShutter() override { return Status{0x5CE, "open failed"}; }
    Status closeShutter() override { return Status(); }
    Status park() override { return Status(); }
    Status findHome() override { return Status(); }
    Status applySettings(const qiralpaca::Values& a, unsigned& serial) override
    {
        check(!a.empty());
        serial = 1;
        return Status();
    }
    Status calibrate(unsigned& serial) override
    {
        serial = 2;
        return Status{0x40B, "busy"};
    }

private:
    Status azimuth(double az)
    {
        check(state.connected);
        check(std::isfinite(az) && az >= 0.0 && az < 360.0);
        return Status();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    qiralpaca::Request request;
    size_t start = 0;
    for (int line = 0; start <= input.size(); ++line) {
        size_t end = input.find('\n', start);
        if (end == std::string::npos)
            end = input.size();
        std::string text = input.substr(start, end - start);
        start = end + 1;
        if (line == 0) {
            request.method = text;
        } else if (line == 1) {
            request.path = text;
        } else {
            const bool query = !text.empty() && text[0] == '?';
            if (query)
                text.erase(0, 1);
            const size_t eq = text.find('=');
            auto& list = query ? request.query : request.form;
            list.emplace_back(text.substr(0, eq), eq == std::string::npos ? "" : text.substr(eq + 1));
        }
    }

    static StandIn dome;
    static qiralpaca::Handler handler(dome, qiralpaca::ServerInfo());
    const qiralpaca::Response r = handler.handle(request);
    check(r.status == 200 || (r.status >= 400 && r.status < 500));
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
    return 0;
}
