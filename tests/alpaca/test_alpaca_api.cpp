// The Alpaca request handling without the network, against a stand-in dome
// that records every operation it is asked for: the HTTP status, the error
// number and the keys of each answer, and which requests reach the dome.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "api.h"

namespace {

using nlohmann::json;
using qiralpaca::Request;
using qiralpaca::Status;

// Takes the place of the real dome behind the handler. Each operation appends a short text to
// calls and succeeds, so a test can compare the list to see what got through, in which order and
// with which values.
class FakeDome : public qiralpaca::Device {
public:
    // Tests set this directly; the next snapshot hands the handler a copy of what it holds at that
    // moment.
    qiralpaca::DomeState state;
    std::vector<std::string> calls;

    qiralpaca::DomeState snapshot() const override { return state; }
    Status takeError(unsigned) override { return Status(); }
    // The unit goes into the text, so a safety monitor's connect cannot pass for the dome's. The
    // other arguments are ignored.
    Status connect(bool, qiralpaca::Unit u, const std::string&) override
    {
        return record(u == qiralpaca::Unit::Dome ? "connect" : "connect safety");
    }
    Status disconnect(bool, qiralpaca::Unit u, const std::string&) override
    {
        return record(u == qiralpaca::Unit::Dome ? "disconnect" : "disconnect safety");
    }
    // std::to_string writes six decimals, so 359.5 is recorded as "slew 359.500000". This is the
    // one operation that keeps who asked, so tests of the caller's description go through a slew.
    Status slewToAzimuth(double az, const std::string& who) override
    {
        lastWho = who;
        return record("slew " + std::to_string(az));
    }
    Status syncToAzimuth(double az, const std::string&) override
    {
        return record("sync " + std::to_string(az));
    }
    Status abortSlew(const std::string&) override { return record("abort"); }
    Status openShutter(const std::string&) override { return record("open"); }
    Status closeShutter(const std::string&) override { return record("close"); }
    Status park(const std::string&) override { return record("park"); }
    Status findHome(const std::string&) override { return record("home"); }
    // Records each setting as name=value in the order given, as in "apply homePosition=190", so a
    // test sees exactly which fields were passed on. The serial is always 1.
    Status applySettings(const qiralpaca::Values& a, unsigned& serial, const std::string&) override
    {
        serial = 1;
        std::string text = "apply";
        for (const auto& v : a)
            text += " " + v.first + "=" + v.second;
        return record(text);
    }
    Status calibrate(unsigned& serial, const std::string&) override
    {
        serial = 1;
        return record("calibrate");
    }
    std::string lastWho;

private:
    // Answers with a default Status, which the handler reports as ErrorNumber 0. Any error a test
    // sees was therefore raised by the handler itself.
    Status record(const std::string& what)
    {
        calls.push_back(what);
        return Status();
    }
};

// GoogleTest builds a new fixture for each test, so recorded calls and changed state never carry
// over from one to the next.
class Api : public ::testing::Test {
protected:
    // Starts with the dome connected, since most requests need that; tests of the unconnected case
    // clear the flag first.
    Api() : handler(dome, info()) { dome.state.connected = true; }

    // Static because the constructor's initializer list calls it before the fixture is complete.
    // The version and the two ids are compared again in later tests, so a change here needs the
    // same change there.
    static qiralpaca::ServerInfo info()
    {
        qiralpaca::ServerInfo i;
        i.version = "1.6";
        i.uniqueId = "0e5c3c4e-1f00-4a6e-9b1e-000000000001";
        i.safetyUniqueId = "0e5c3c4e-1f00-4a6e-9b1e-000000000002";
        return i;
    }

    qiralpaca::Response put(const std::string& path, qiralpaca::Values form)
    {
        return handler.handle(Request{"PUT", path, {}, std::move(form), {}, "127.0.0.1"});
    }
    qiralpaca::Response get(const std::string& path, qiralpaca::Values query = {})
    {
        return handler.handle(Request{"GET", path, std::move(query), {}, {}, "127.0.0.1"});
    }

    // Must be declared before handler: members are built in declaration order and the handler is
    // constructed with the dome.
    FakeDome dome;
    qiralpaca::Handler handler;
};

// Ends in a slash so that a member name can be appended directly.
const std::string kDome = "/api/v1/dome/0/";

// The lower-case clienttransactionid in the query is deliberate: names in a GET are matched
// without regard to case, whereas a PUT form with "azimuth" for "Azimuth" is refused in the next
// test.
TEST_F(Api, AnswersCarryExactlyTheAlpacaKeysAndTheTransactionIds)
{
    const qiralpaca::Response r = get(kDome + "azimuth", {{"clienttransactionid", "77"}});
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.contentType, "application/json");
    const json j = json::parse(r.body);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it)
        keys.push_back(it.key());
    // nlohmann's json keeps object keys sorted, so the expected list is alphabetical. Comparing
    // whole lists catches an extra key as well as a missing one.
    EXPECT_EQ(keys, (std::vector<std::string>{"ClientTransactionID", "ErrorMessage", "ErrorNumber",
                                              "ServerTransactionID", "Value"}));
    EXPECT_EQ(j["ClientTransactionID"], 77);
    const uint32_t first = j["ServerTransactionID"];

    // A PUT has no Value; an unusable id reads 0; the server's id counts up.
    for (const char* id : {"-1", "4294967296", "abc", ""}) {
        // 4294967296 is one more than an unsigned 32-bit number can hold, so it counts as unusable
        // just like -1 or abc. The request itself still goes through.
        const json p = json::parse(put(kDome + "abortslew", {{"ClientTransactionID", id}}).body);
        EXPECT_EQ(p["ClientTransactionID"], 0) << id;
        EXPECT_FALSE(p.contains("Value"));
        // Compared with the first id only, so the test asks for a larger number and not for steps
        // of exactly one.
        EXPECT_GT(p["ServerTransactionID"].get<uint32_t>(), first);
    }
    // The largest unsigned 32-bit value still has to come back unchanged.
    const json max = json::parse(put(kDome + "park", {{"ClientTransactionID", "4294967295"}}).body);
    EXPECT_EQ(max["ClientTransactionID"], 4294967295u);
}

// Separates four kinds of refusal. Text that is no number, or a missing parameter, gives 400; a
// wrong method on a known member gives 405; an unknown path gives 404. A well-formed request that
// cannot be carried out gives 200 with an Alpaca error number: azimuth 360 is a number but outside
// the range, hence 0x401, while "1e" is no number, hence 400.
TEST_F(Api, BadRequestsGetTheirStatusAndReachNothing)
{
    // One request per row with the answer it must get. Rows that expect 200 also carry an error
    // number, and none of them may be a request the dome would carry out, because the list of
    // calls is checked once after the loop.
    struct Case {
        const char* method;
        std::string path;
        qiralpaca::Values form;
        int status;
        int error;   // when status is 200
    } cases[] = {
        {"PUT", kDome + "slewtoazimuth", {{"Azimuth", "-10"}}, 200, 0x401},
        {"PUT", kDome + "slewtoazimuth", {{"Azimuth", "370"}}, 200, 0x401},
        {"PUT", kDome + "slewtoazimuth", {{"Azimuth", "360"}}, 200, 0x401},
        {"PUT", kDome + "slewtoazimuth", {{"Azimuth", "NaN"}}, 200, 0x401},
        {"PUT", kDome + "slewtoazimuth", {{"Azimuth", "-inf"}}, 200, 0x401},
        {"PUT", kDome + "synctoazimuth", {{"Azimuth", "1e9"}}, 200, 0x401},
        {"PUT", kDome + "slewtoazimuth", {{"Azimuth", "abc"}}, 400, 0},
        {"PUT", kDome + "slewtoazimuth", {{"Azimuth", "0x10"}}, 400, 0},
        {"PUT", kDome + "slewtoazimuth", {{"Azimuth", ""}}, 400, 0},
        {"PUT", kDome + "slewtoazimuth", {{"Azimuth", " 10"}}, 400, 0},
        {"PUT", kDome + "slewtoazimuth", {{"Azimuth", "10 "}}, 400, 0},
        {"PUT", kDome + "slewtoazimuth", {{"Azimuth", "1,5"}}, 400, 0},
        {"PUT", kDome + "slewtoazimuth", {{"Azimuth", "1e"}}, 400, 0},
        {"PUT", kDome + "slewtoazimuth", {{"Azimuth", "."}}, 400, 0},
        {"PUT", kDome + "slewtoazimuth", {{"Azimuth", "+-1"}}, 400, 0},
        {"PUT", kDome + "slewtoazimuth", {{"Azimuth", std::string("10\0", 3)}}, 400, 0},
        {"PUT", kDome + "slewtoazimuth", {{"Azimuth", "1e400"}}, 200, 0x401},
        {"PUT", kDome + "slewtoazimuth", {}, 400, 0},
        {"PUT", kDome + "slewtoazimuth", {{"azimuth", "10"}}, 400, 0},
        {"PUT", kDome + "synctoazimuth", {{"AZIMUTH", "10"}}, 400, 0},
        {"PUT", kDome + "connected", {{"Connected", "maybe"}}, 400, 0},
        {"PUT", kDome + "connected", {{"connected", "True"}}, 400, 0},
        {"PUT", kDome + "slaved", {{"Slaved", "True"}}, 200, 0x400},
        {"PUT", kDome + "slewtoaltitude", {{"Altitude", "30"}}, 200, 0x400},
        {"PUT", kDome + "slewtoaltitude", {{"Altitude", "high"}}, 400, 0},
        {"PUT", kDome + "setpark", {}, 200, 0x400},
        {"PUT", kDome + "action", {{"Action", "x"}, {"Parameters", ""}}, 200, 0x40C},
        {"PUT", kDome + "action", {{"Action", "x"}}, 400, 0},
        {"PUT", kDome + "commandblind", {{"Command", "OP"}, {"Raw", "True"}}, 200, 0x400},
        {"GET", kDome + "slewtoazimuth", {}, 405, 0},
        {"GET", kDome + "park", {}, 405, 0},
        {"PUT", kDome + "azimuth", {{"Azimuth", "10"}}, 405, 0},
        {"PUT", kDome + "canpark", {}, 405, 0},
        {"DELETE", kDome + "park", {}, 405, 0},
        {"POST", kDome + "slewtoazimuth", {{"Azimuth", "10"}}, 405, 0},
        {"PUT", kDome + "Park", {}, 404, 0},
        {"PUT", kDome + "unpark", {}, 404, 0},
        {"GET", kDome + "nosuchmember", {}, 404, 0},
        {"PUT", "/api/v1/dome/1/park", {}, 404, 0},
        {"GET", "/api/v1/dome/00/azimuth", {}, 404, 0},
        {"GET", "/api/v1/camera/0/azimuth", {}, 404, 0},
        {"GET", "/api/v2/dome/0/azimuth", {}, 404, 0},
        {"GET", "/api/v1/Dome/0/azimuth", {}, 404, 0},
        {"GET", "/api/v1/dome/0/azimuth/", {}, 404, 0},
        {"GET", "/nowhere", {}, 404, 0},
        {"PUT", "/management/apiversions", {}, 405, 0},
        {"GET", "/management/v2/description", {}, 404, 0},
    };
    for (const Case& c : cases) {
        // Adds the method and path to any failure inside the loop, since the line number is the
        // same for all rows.
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        const qiralpaca::Response r = handler.handle(Request{c.method, c.path, {}, c.form, {}, "127.0.0.1"});
        EXPECT_EQ(r.status, c.status) << r.body;
        // The body is JSON only with status 200; for the other statuses it is plain text and must
        // not be parsed.
        if (c.status == 200) {
            const json j = json::parse(r.body);
            EXPECT_EQ(j["ErrorNumber"], c.error) << r.body;
            // The message has to be empty exactly when the error number is 0, so an error without
            // an explanation fails too.
            EXPECT_EQ(j["ErrorMessage"].get<std::string>().empty(), c.error == 0);
        } else {
            // rfind with position 0 tests for a prefix, which lets a charset follow the type.
            EXPECT_EQ(r.contentType.rfind("text/plain", 0), 0u);
            EXPECT_FALSE(r.body.empty());
        }
    }
    // The text after << is evaluated only when the check fails, that is when calls has an element,
    // so front is never called on an empty list.
    EXPECT_TRUE(dome.calls.empty()) << dome.calls.front();
    // The decimals an invariant culture writes all reach the dome.
    for (const char* text : {"10", "+10", "10.", ".5", "1.5e2", "-0", "3E1", "0.25e+1"})
        EXPECT_EQ(json::parse(put(kDome + "synctoazimuth", {{"Azimuth", text}}).body)["ErrorNumber"], 0)
            << text;
    // Eight texts, eight calls: each was accepted and forwarded once. Among them 1.5e2 stands for
    // 150 and 0.25e+1 for 2.5.
    EXPECT_EQ(dome.calls.size(), 8u);
}

// With the dome not connected, members that read or move the hardware answer 0x407, NotConnected
// in Alpaca. Capabilities, names and the connection flags themselves must still answer without an
// error.
TEST_F(Api, HardwareMembersNeedTheLinkAndCapabilitiesDoNot)
{
    dome.state.connected = false;
    for (const char* m : {"azimuth", "altitude", "athome", "atpark", "shutterstatus", "slewing",
                          "slaved", "devicestate"}) {
        const json j = json::parse(get(kDome + m).body);
        EXPECT_EQ(j["ErrorNumber"], 0x407) << m;
    }
    // Operations are checked as well as reads, and the empty call list afterwards shows that the
    // handler stopped them before the dome.
    for (const char* m : {"abortslew", "openshutter", "closeshutter", "findhome", "park"})
        EXPECT_EQ(json::parse(put(kDome + m, {}).body)["ErrorNumber"], 0x407) << m;
    EXPECT_EQ(json::parse(put(kDome + "slewtoazimuth", {{"Azimuth", "10"}}).body)["ErrorNumber"],
              0x407);
    EXPECT_TRUE(dome.calls.empty());

    // The expected values are json, so the type is compared too: true does not equal 1, and "1.6"
    // does not equal 1.6.
    const std::pair<const char*, json> values[] = {
        {"canfindhome", true},     {"canpark", true},      {"cansetaltitude", false},
        {"cansetazimuth", true},   {"cansetpark", false},  {"cansetshutter", true},
        {"canslave", false},       {"cansyncazimuth", true}, {"interfaceversion", 3},
        {"connected", false},      {"connecting", false},  {"name", "QIR Dome"},
        {"driverversion", "1.6"},  {"supportedactions", json::array()},
    };
    for (const auto& v : values) {
        const json j = json::parse(get(kDome + v.first).body);
        EXPECT_EQ(j["ErrorNumber"], 0) << v.first;
        EXPECT_EQ(j["Value"], v.second) << v.first;
    }
}

// Sends seven requests and expects six calls in exactly this order. The missing one is
// Slaved=False, which changes nothing and so is not forwarded.
TEST_F(Api, ValidRequestsReachTheDomeOnce)
{
    // ClientID travels with the form and must not get in the way of the azimuth; 359.5 is passed
    // on unrounded.
    EXPECT_EQ(json::parse(put(kDome + "slewtoazimuth", {{"ClientID", "3"}, {"Azimuth", "359.5"}})
                              .body)["ErrorNumber"], 0);
    put(kDome + "synctoazimuth", {{"Azimuth", "0"}});
    put(kDome + "connected", {{"Connected", "false"}});
    put(kDome + "slaved", {{"Slaved", "False"}});
    // Short of 360 by less than the plug-in's two decimals show: north.
    put(kDome + "slewtoazimuth", {{"Azimuth", "359.996"}});
    // Rounding to two decimals gives 360.00, which is outside the range, so it must arrive as 0.
    // The slew to 359.994 below rounds to 359.99 and stays as it is.
    put(kDome + "synctoazimuth", {{"Azimuth", "359.9999"}});
    put(kDome + "slewtoazimuth", {{"Azimuth", "359.994"}});
    EXPECT_EQ(dome.calls, (std::vector<std::string>{"slew 359.500000", "sync 0.000000", "disconnect",
                                                    "slew 0.000000", "sync 0.000000",
                                                    "slew 359.990000"}));
}

// Used like kDome, so the same member names can be tried on the other device.
const std::string kSafety = "/api/v1/safetymonitor/0/";

// The SafetyMonitor: its members and their errors, issafe never an error and
// true only while connected and safe, and its connect reaching the dome as
// its own.
TEST_F(Api, SafetyMonitorMembersAndErrors)
{
    // Only the dome's flag is cleared here; the safety monitor has its own, safetyConnected, which
    // is set further down.
    dome.state.connected = false;
    struct Case {
        const char* method;
        // The member alone; the loop puts kSafety in front of it.
        std::string member;
        qiralpaca::Values form;
        int status;
        int error;
        json value;   // null: not looked at
    } cases[] = {
        {"GET", "issafe", {}, 200, 0, false},
        {"GET", "connected", {}, 200, 0, false},
        {"GET", "connecting", {}, 200, 0, false},
        {"GET", "interfaceversion", {}, 200, 0, 3},
        {"GET", "name", {}, 200, 0, "QIR Dome rain sensor"},
        {"GET", "driverversion", {}, 200, 0, "1.6"},
        {"GET", "supportedactions", {}, 200, 0, json::array()},
        {"GET", "description", {}, 200, 0, json()},
        {"GET", "driverinfo", {}, 200, 0, json()},
        {"GET", "devicestate", {}, 200, 0x407, json()},
        {"PUT", "action", {{"Action", "x"}, {"Parameters", ""}}, 200, 0x40C, json()},
        {"PUT", "action", {{"Action", "x"}}, 400, 0, json()},
        {"PUT", "commandblind", {{"Command", "?"}, {"Raw", "True"}}, 200, 0x400, json()},
        {"PUT", "commandbool", {{"Command", "?"}, {"Raw", "True"}}, 200, 0x400, json()},
        {"PUT", "commandstring", {{"Command", "?"}, {"Raw", "True"}}, 200, 0x400, json()},
        {"PUT", "commandstring", {{"Command", "?"}}, 400, 0, json()},
        {"PUT", "connected", {{"Connected", "maybe"}}, 400, 0, json()},
        {"PUT", "connected", {{"connected", "True"}}, 400, 0, json()},
        {"PUT", "connected", {}, 400, 0, json()},
        {"PUT", "issafe", {}, 405, 0, json()},
        {"GET", "connect", {}, 405, 0, json()},
        {"DELETE", "issafe", {}, 405, 0, json()},
        {"GET", "IsSafe", {}, 404, 0, json()},
        {"GET", "azimuth", {}, 404, 0, json()},
        {"PUT", "openshutter", {}, 404, 0, json()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.member);
        const qiralpaca::Response r =
            handler.handle(Request{c.method, kSafety + c.member, {}, c.form, {}, "127.0.0.1"});
        EXPECT_EQ(r.status, c.status) << r.body;
        // The remaining checks read JSON, which only a 200 answer has.
        if (c.status != 200)
            continue;
        const json j = json::parse(r.body);
        EXPECT_EQ(j["ErrorNumber"], c.error) << r.body;
        // Rows with a null value check the error number alone, for texts that are not pinned down
        // and for answers that are errors.
        if (!c.value.is_null()) {
            EXPECT_EQ(j["Value"], c.value) << r.body;
        }
    }
    // Only device number 0 exists, and the device type in the path is matched with its case.
    EXPECT_EQ(get("/api/v1/safetymonitor/1/issafe").status, 404);
    EXPECT_EQ(get("/api/v1/SafetyMonitor/0/issafe").status, 404);
    EXPECT_TRUE(dome.calls.empty()) << dome.calls.front();

    // Safe only while connected, linked and safe; devicestate says the same.
    const struct {
        // reads is the expected issafe. The first row is safe without a connection and the second
        // connected without being safe; both must read false, so neither condition is enough by
        // itself.
        bool connected, safe, reads;
    } states[] = {{false, true, false}, {true, false, false}, {true, true, true}};
    for (const auto& st : states) {
        dome.state.linked = dome.state.safetyConnected = st.connected;
        dome.state.safe = st.safe;
        EXPECT_EQ(json::parse(get(kSafety + "issafe").body)["Value"], st.reads);
    }
    // The state left by the last row still holds, connected and safe, so IsSafe is expected to be
    // true.
    const json ds = json::parse(get(kSafety + "devicestate").body)["Value"];
    ASSERT_EQ(ds.size(), 2u) << ds;
    EXPECT_EQ(ds[0], (json{{"Name", "IsSafe"}, {"Value", true}}));
    // Only the name is compared, because the time differs on each run.
    EXPECT_EQ(ds[1]["Name"], "TimeStamp");
    // The Dome is not connected meanwhile: its hardware reads NotConnected.
    EXPECT_EQ(json::parse(get(kDome + "azimuth").body)["ErrorNumber"], 0x407);

    // Connecting and disconnecting name the device; the Dome's stay its own.
    put(kSafety + "connected", {{"Connected", "True"}});
    // Two ways of asking are mixed on purpose: writing the connected member and calling connect or
    // disconnect. They must lead to the same calls on the dome.
    put(kSafety + "disconnect", {});
    put(kDome + "connect", {});
    EXPECT_EQ(dome.calls,
              (std::vector<std::string>{"connect safety", "disconnect safety", "connect"}));
}

// Refused requests are told to the log with who asked; reads and accepted
// operations are not refusals.
TEST_F(Api, RefusalsAreLoggedWithWhoAsked)
{
    // Declared before the callback that captures it by reference, and filled as "what | why | who"
    // so that one comparison covers all three parts.
    std::vector<std::string> told;
    handler.setRefusalLog([&told](const std::string& what, const std::string& why,
                                  const std::string& who) {
        told.push_back(what + " | " + why + " | " + who);
    });
    get(kDome + "azimuth", {{"ClientID", "7"}});
    get(kSafety + "issafe");
    // An accepted slew with both ids set. It must leave the log empty, and it shows the full form
    // of the caller's description in lastWho.
    put(kDome + "slewtoazimuth", {{"Azimuth", "10"}, {"ClientID", "7"}, {"ClientTransactionID", "12"}});
    EXPECT_TRUE(told.empty()) << told.front();
    EXPECT_EQ(dome.lastWho, "127.0.0.1, ClientID 7, ClientTransactionID 12");

    // This request and the next are refused at different stages: 370 parses but is out of range,
    // abc does not parse at all.
    put(kDome + "slewtoazimuth", {{"Azimuth", "370"}, {"ClientID", "7"}});
    put(kDome + "slewtoazimuth", {{"Azimuth", "abc"}, {"ClientTransactionID", "3"}});
    // A client's text is no way into the log: not as a ClientID, and its
    // control bytes go.
    put(kDome + "slewtoazimuth", {{"Azimuth", "1\x1b[2J"}, {"ClientID", "x\nforged line"}});
    get("/api/v1/dome/9/azimuth");
    // An assertion that ends the test, since the lines below index into the list.
    ASSERT_EQ(told.size(), 4u);
    // A request that was understood is logged under its member name, while one answered with an
    // HTTP error is logged with method, path and status, as in the next entry.
    EXPECT_EQ(told[0], "slewtoazimuth | Azimuth 370 is out of range: an azimuth lies in 0 <= az "
                       "< 360 | 127.0.0.1, ClientID 7");
    EXPECT_EQ(told[1], "PUT /api/v1/dome/0/slewtoazimuth | 400 Azimuth=abc is not a number | "
                       "127.0.0.1, ClientTransactionID 3");
    // The escape byte has become a question mark and the rest of the text is kept. The ClientID
    // was no number, so it is left out and only the address remains.
    EXPECT_EQ(told[2], "PUT /api/v1/dome/0/slewtoazimuth | 400 Azimuth=1?[2J is not a number | "
                       "127.0.0.1");
    // Only the beginning is compared, which leaves the wording after the status free.
    EXPECT_EQ(told[3].rfind("GET /api/v1/dome/9/azimuth | 404 ", 0), 0u) << told[3];
    // What a browser asks for by itself is answered and told nowhere.
    EXPECT_EQ(get("/favicon.ico").status, 204);
    EXPECT_EQ(told.size(), 4u);
}

// Follows the management answers and the setup pages in one run. The state set on the dome
// accumulates from step to step, so moving a block can change what a later one sees.
TEST_F(Api, ManagementAndSetup)
{
    json j = json::parse(get("/management/apiversions").body);
    EXPECT_EQ(j["Value"], json::array({1}));
    j = json::parse(get("/management/v1/description").body);
    for (const char* k : {"ServerName", "Manufacturer", "ManufacturerVersion", "Location"})
        EXPECT_TRUE(j["Value"].contains(k)) << k;
    j = json::parse(get("/management/v1/configureddevices").body)["Value"];
    // Must hold before the entries are indexed. The order is fixed as well: dome first, safety
    // monitor second.
    ASSERT_EQ(j.size(), 2u);
    EXPECT_EQ(j[0]["DeviceType"], "Dome");
    EXPECT_EQ(j[0]["DeviceNumber"], 0);
    // Each device must report its own id from info(), so swapping the two would fail here.
    EXPECT_EQ(j[0]["UniqueID"], "0e5c3c4e-1f00-4a6e-9b1e-000000000001");
    EXPECT_EQ(j[1]["DeviceType"], "SafetyMonitor");
    EXPECT_EQ(j[1]["DeviceNumber"], 0);
    EXPECT_EQ(j[1]["UniqueID"], "0e5c3c4e-1f00-4a6e-9b1e-000000000002");

    const qiralpaca::Response safetyPage = get("/setup/v1/safetymonitor/0/setup");
    EXPECT_EQ(safetyPage.contentType, "text/html; charset=utf-8");
    // Looks for single elements and not for the whole page, so the layout can change as long as
    // these ids stay.
    for (const char* id : {"id=\"safe\"", "id=\"reason\"", "id=\"connect\""})
        EXPECT_NE(safetyPage.body.find(id), std::string::npos) << id;
    // Connected but not safe, so the page has to give the dome's own reason.
    dome.state.linked = dome.state.safetyConnected = true;
    dome.state.safetyReason = "the controller reports rain or snow";
    j = json::parse(get("/setup/v1/safetymonitor/0/state").body);
    EXPECT_EQ(j["IsSafe"], false);
    EXPECT_EQ(j["Reason"], "the controller reports rain or snow");
    EXPECT_EQ(get("/setup/v1/safetymonitor/1/setup").status, 404);

    // Both addresses must offer the same controls, so one set of checks covers them.
    for (const char* path : {"/setup", "/setup/v1/dome/0/setup"}) {
        const qiralpaca::Response page = get(path);
        EXPECT_EQ(page.contentType, "text/html; charset=utf-8");
        for (const char* id : {"id=\"settings\"", "id=\"homePosition\"", "id=\"disableDropout\"",
                               "type=\"checkbox\"", "max=\"359.99\"", "id=\"apply\"",
                               "id=\"pushButton\"", "id=\"calibration\"", "id=\"status\"",
                               "id=\"connect\""})
            EXPECT_NE(page.body.find(id), std::string::npos) << path << " " << id;
    }

    // The page's state: the dome as published; why a connect failed names
    // the port (the page chooses it, from the server's list).
    dome.state.port = "/dev/ttyUSB7";
    // Expected back word for word in ConnectError, with the port name left in.
    dome.state.connectError = "cannot link to the controller on /dev/ttyUSB7: result code 209";
    dome.state.azimuth = 123.5;
    dome.state.atPark = true;
    // Settings are kept as text, so "180.00" must come back with its two decimals and not as a
    // number.
    dome.state.settings = {{"homePosition", "180.00"}, {"closeOnPark", "1"}};
    const qiralpaca::Response st = get("/setup/v1/dome/0/state");
    j = json::parse(st.body);
    EXPECT_EQ(j["Dome"]["Azimuth"], 123.5);
    EXPECT_EQ(j["Dome"]["AtPark"], true);
    EXPECT_EQ(j["Values"], (json{{"homePosition", "180.00"}, {"closeOnPark", "1"}}));
    EXPECT_EQ(j["ConnectError"], dome.state.connectError);
    // Each slot's running operation and last ending, the port named so there too.
    dome.state.motionOps.running = 7;
    dome.state.motionOps.runningWhat = "park";
    dome.state.shutterOps.ended = 6;
    dome.state.shutterOps.endedWhat = "open";
    dome.state.shutterOps.how = "failed";
    dome.state.shutterOps.text = "the link is lost on /dev/ttyUSB7";
    // A time in milliseconds that does not fit in 32 bits, so a narrower type on the way to the
    // page would be noticed.
    dome.state.shutterOps.endedAtMs = 1798934400123;
    j = json::parse(get("/setup/v1/dome/0/state").body);
    EXPECT_EQ(j["Operations"]["Motion"]["Running"], (json{{"Serial", 7}, {"What", "park"}}));
    // No motion has ended yet, which the page is told by serial 0. Motion is running while Shutter
    // has ended, so mixing up the two slots would show.
    EXPECT_EQ(j["Operations"]["Motion"]["Ended"]["Serial"], 0);
    // The operation's text loses the device name: "/dev/ttyUSB7" in the state comes out as "the
    // serial port", unlike in ConnectError above.
    EXPECT_EQ(j["Operations"]["Shutter"]["Ended"],
              (json{{"Serial", 6}, {"What", "open"}, {"How", "failed"},
                    {"Text", "the link is lost on the serial port"}, {"At", 1798934400123}}));
    // Not connected, the safety monitor says exactly that.
    dome.state.safetyConnected = false;
    // safetyReason still holds the rain text from before, so this also shows that not being
    // connected takes precedence over it.
    EXPECT_EQ(json::parse(get("/setup/v1/dome/0/state").body)["Safety"]["Reason"],
              "no client has the safety monitor connected");

    // Settings are checked against the field table before anything is sent.
    const std::vector<qiralpaca::Values> bad = {{{"homePosition", "400"}},
                                                {{"ticksPerRev", "12.5"}},
                                                {{"disableDropout", "2"}},
                                                {{"homePosition", "10"}, {"watchdogInterval", "1e9"}},
                                                {{"unknown", "1"}}};
    // Each row breaks one rule: out of range, a fraction for a whole number, a switch that is
    // neither 0 nor 1, a good field beside a bad one, and no known field at all. The fourth row
    // shows that a request is applied as a whole or not at all.
    for (const qiralpaca::Values& b : bad) {
        j = json::parse(put("/setup/v1/dome/0/settings", b).body);
        EXPECT_EQ(j["State"], "refused") << b.front().first;
    }
    // A number field's text that is no decimal is a request not understood.
    for (const char* text : {"x", "0x10", " 10", "10 ", "1,5", "", "+", "1e", "nan", "inf"}) {
        // The valid homePosition goes along each time, so a 400 must come from the watchdog text.
        // "1e9" in the list above is a decimal and is refused as out of range instead.
        const qiralpaca::Response r =
            put("/setup/v1/dome/0/settings", {{"homePosition", "10"}, {"watchdogInterval", text}});
        EXPECT_EQ(r.status, 400) << "'" << text << "': " << r.body;
    }
    // Covers the whole test so far: reading pages and state, and all the refused settings, left
    // the dome alone.
    EXPECT_TRUE(dome.calls.empty());
    // An unknown field beside a known one is dropped, not refused: only homePosition appears in
    // the call. The answer is "running" because applying is started here and its end is reported
    // elsewhere.
    j = json::parse(put("/setup/v1/dome/0/settings", {{"homePosition", "190"}, {"other", "1"}}).body);
    EXPECT_EQ(j["State"], "running");
    EXPECT_EQ(dome.calls, std::vector<std::string>{"apply homePosition=190"});
}

}  // namespace
