/*
 * Answers the HTTP requests of an Alpaca server for one dome and one safety monitor, and those of
 * its setup pages. handle() passes a request to route(), which splits the path and picks device(),
 * management() or setup(); device() then looks the member up in one of two tables and runs its
 * function. Members read a snapshot of the shared Device or ask it to start an operation, and hand
 * back a Reply. A failure of the device travels as HTTP 200 with an error number in the JSON body,
 * while a request that cannot be understood gets a 4xx status with plain text. Both units share
 * the one Device and the one counter of server transactions.
 */
#include "api.h"

#include "serial_ports.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <nlohmann/json.hpp>

#include "azimuth.h"
#include "client_input.h"
#include "dialog_fields.h"

namespace qiralpaca {

using nlohmann::json;

namespace {

// Alpaca's interface version of IDomeV3.
const int kInterfaceVersion = 3;

// Changes ASCII letters alone and does not depend on the locale; other bytes, such as those of
// UTF-8 text, pass through as they are.
std::string lower(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// With the JSON library's default handler, dump() throws on a string that is not valid UTF-8. The
// replace handler writes the replacement character for the bad bytes instead, so a client's odd
// bytes cannot make an answer fail. The indent of -1 keeps the output on one line.
std::string dump(const json& j)
{
    // Texts that came from a client may hold any bytes.
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The line end added here is taken off again by handle() before the body goes into the log.
Response text(int status, const std::string& body)
{
    return Response{status, "text/plain; charset=utf-8", body + "\n"};
}

// The status is 200 even when the body tells of a refusal: the setup page reads the outcome from
// the State field.
Response jsonResponse(const json& j)
{
    return Response{200, "application/json", dump(j)};
}

// An unsigned 32-bit number written in decimal, or 0.
uint32_t transactionId(const std::string& text)
{
    // Ten digits are enough for the largest 32-bit number, 4294967295. The cap also means that n
    // cannot exceed 9999999999 below, far within 64 bits.
    if (text.empty() || text.size() > 10)
        return 0;
    uint64_t n = 0;
    for (char c : text) {
        // A sign, a space or a hex digit makes the whole text count as 0, not just the part after
        // it.
        if (c < '0' || c > '9')
            return 0;
        n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    // Ten digits can still be too large: 4294967296 gets this far and gives 0 instead of wrapping
    // round. So 0 stands both for "0" and for an unusable text, and callerOf() has to look at the
    // text to tell them apart.
    return n <= 0xFFFFFFFFull ? static_cast<uint32_t>(n) : 0;
}

// The value of the first parameter named name: exactly so, or in any case.
const std::string* findParam(const Values& values, const std::string& name, bool anyCase)
{
    // When a name is given twice, the first one wins. The pointer returned points into values, so
    // it holds only as long as that list lives unchanged.
    const std::string wanted = lower(name);
    for (const auto& v : values)
        if (anyCase ? lower(v.first) == wanted : v.first == name)
            return &v.second;
    return nullptr;
}

// A decimal as an invariant culture writes it (the rule every host reads
// a client's numbers by).
bool isDecimal(const std::string& t)
{
    return qirhost::isDecimalText(t);
}

// A number as Alpaca clients write it: a decimal (above), or NaN and the
// infinities by name, which parse and are then refused as values, not as
// syntax.
bool parseNumber(const std::string& text, double& value)
{
    // Lower case first, so that "NaN", "INF" and "Infinity" are recognised however the client
    // spells them.
    const std::string t = lower(text);
    if (t == "nan" || t == "+nan" || t == "-nan") {
        value = std::nan("");
        return true;
    }
    if (t == "inf" || t == "+inf" || t == "infinity" || t == "+infinity") {
        value = HUGE_VAL;
        return true;
    }
    if (t == "-inf" || t == "-infinity") {
        value = -HUGE_VAL;
        return true;
    }
    // The syntax is checked before strtod() because strtod() would read "12abc" as 12 and take
    // hexadecimal too.
    if (!isDecimal(t))
        return false;
    value = std::strtod(t.c_str(), nullptr);
    return true;
}

bool parseBool(const std::string& text, bool& value)
{
    // True, true and TRUE are equal here, but 1 and 0 are not accepted. On failure value keeps
    // what it held.
    const std::string t = lower(text);
    if (t == "true" || t == "false") {
        value = t == "true";
        return true;
    }
    return false;
}

// What a member answers: a status, and for a read the value; or an HTTP
// error for a request that cannot be understood.
struct Reply {
    // As it stands after construction, a Reply means success without a value; started() and the
    // Slaved write rely on that.
    Status status;
    json value;
    // device() writes a Value field to the body of a read when this is set, even if status holds
    // an error.
    bool hasValue = false;
    // 200 lets device() build the JSON answer, 400 sends httpText instead, and 0 is used between
    // need() and its callers to say that parsing went well.
    int http = 200;
    std::string httpText;
};

Reply value(json v)
{
    Reply r;
    r.value = std::move(v);
    r.hasValue = true;
    return r;
}

// http stays 200, since Alpaca reports a device's failure inside the JSON body and not by the HTTP
// status.
Reply failed(Status s)
{
    Reply r;
    r.status = std::move(s);
    return r;
}

Reply failed(int error, const std::string& message)
{
    return failed(Status{error, message});
}

// The text is sent plain, without the transaction numbers of a JSON answer.
Reply badRequest(const std::string& why)
{
    Reply r;
    r.http = 400;
    r.httpText = why;
    return r;
}

// why: what ended the last link or made the last connect fail, if anything.
Reply notConnected(const std::string& why = std::string(), Unit unit = Unit::Dome)
{
    // With a reason the text reads, for example, "the dome is not connected: no reply; connect
    // first"; without one the colon and the reason are left out.
    return failed(kNotConnected,
                  std::string(unit == Unit::Dome ? "the dome" : "the safety monitor") +
                      " is not connected" + (why.empty() ? "" : ": " + why) + "; connect first");
}

// Built by device() on its stack for one request. It holds references to the request and the
// device, so a member must not keep it beyond its own call.
struct Context {
    Device& device;
    const Request& request;
    const ServerInfo& info;
    Unit unit;
    // Filled for a PUT and empty for a read, so a member that serves both must not count on it
    // when reading.
    std::string who;   // for the log
    // A PUT's own parameter, spelled exactly as documented.
    const std::string* param(const char* name) const
    {
        // The match is exact and looks in the body alone: "azimuth=10", or Azimuth in the query
        // string of a PUT, counts as a missing Azimuth.
        return findParam(request.form, name, false);
    }
};

// A PUT's own parameter, parsed; a reply with http 0 when it is there and
// parses, else the 400 that says why not.
template <typename T>
Reply need(const Context& c, const char* name, bool (*parse)(const std::string&, T&), T& v,
           const char* what)
{
    // A missing parameter and one that does not parse get different messages, both with status
    // 400. On either, v must not be relied on.
    const std::string* text = c.param(name);
    if (!text)
        return badRequest(std::string("missing parameter ") + name);
    if (!parse(*text, v))
        return badRequest(std::string(name) + "=" + *text + " is not " + what);
    // A fresh Reply has http 200, which callers would take for an answer to send. Setting it to 0
    // is what lets them write "if (r.http) return r;" and otherwise go on with the parsed value.
    Reply ok;
    ok.http = 0;
    return ok;
}

Reply needNumber(const Context& c, const char* name, double& v)
{
    // NaN and the infinities pass here as numbers, so a caller that uses the value has to check
    // its range.
    return need(c, name, parseNumber, v, "a number");
}

Reply needBool(const Context& c, const char* name, bool& v)
{
    return need(c, name, parseBool, v, "True or False");
}

// Starts an operation, or answers why not.
Reply started(const Status& s)
{
    // Success means that the device accepted the operation. How an operation that runs on ends is
    // learned later, from reads such as slewing, shutterstatus and connecting.
    return s.ok() ? Reply() : failed(s);
}

// Shared by slewtoazimuth and synctoazimuth, which differ in the last call alone. A text such as
// "abc" ends as HTTP 400 from needNumber(), whereas a number out of range ends as HTTP 200 with
// kInvalidValue.
Reply azimuthMethod(const Context& c, bool sync)
{
    double az = 0;
    Reply r = needNumber(c, "Azimuth", az);
    if (r.http)
        return r;
    const std::string problem = qirhost::azimuthProblem(az);
    if (!problem.empty()) {
        // The message quotes the text as the client wrote it, not the parsed double, so the user
        // recognises the value.
        const std::string shown = c.param("Azimuth") ? *c.param("Azimuth") : "";
        return failed(kInvalidValue, "Azimuth " + shown + " is out of range: " + problem);
    }
    // Converted after the range check, so that azimuthProblem() judges the client's own number and
    // not the converted one.
    az = qirhost::azimuthToSend(az);
    return started(sync ? c.device.syncToAzimuth(az, c.who) : c.device.slewToAzimuth(az, c.who));
}

// The values are separate bits: kGet | kPut is 3, and device() tests one bit of it with &.
enum Verb { kGet = 1, kPut = 2 };

// One row of a device's member table. run is a plain function pointer, so the lambdas in the
// tables cannot capture anything; what they need reaches them through the Context. device() checks
// verbs and hardware before it calls run.
struct Member {
    const char* name;
    int verbs;
    bool hardware;   // needs the link (for a read: checked here)
    Reply (*run)(const Context& c, bool put);
};

Reply notImplemented(const char* what)
{
    return failed(kNotImplemented, what);
}

std::string timeStamp()
{
    using namespace std::chrono;
    // The clock is read once, so the seconds and the milliseconds belong to the same moment. A
    // clock at 1000.250 seconds after the epoch gives "1970-01-01T00:16:40.250Z".
    const auto now = system_clock::now();
    const std::time_t t = system_clock::to_time_t(now);
    // gmtime_r() fills this local struct, where gmtime() would use a static one that threads
    // share. The result is UTC, which the Z at the end of the stamp states.
    std::tm utc{};
    gmtime_r(&t, &utc);
    char stamp[48];
    const long ms = static_cast<long>(
        duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, ms);
    return stamp;
}

json deviceState(const DomeState& s)
{
    const std::string stamp = timeStamp();
    // The JSON library turns a braced list of string and value pairs into an object, so each row
    // becomes an object with Name and Value. The outer json::array makes the result a list of
    // them.
    return json::array({
        {{"Name", "Altitude"}, {"Value", s.altitude}},
        {{"Name", "AtHome"}, {"Value", s.atHome}},
        {{"Name", "AtPark"}, {"Value", s.atPark}},
        {{"Name", "Azimuth"}, {"Value", s.azimuth}},
        {{"Name", "ShutterStatus"}, {"Value", s.shutter}},
        {{"Name", "Slewing"}, {"Value", s.slewing()}},
        {{"Name", "TimeStamp"}, {"Value", stamp}},
    });
}

// The members every device has, for the device c names.
Reply action(const Context& c, bool)
{
    // Both parameters are demanded although no action exists: a malformed call gets HTTP 400, and
    // a well-formed one the Alpaca error for an unsupported action.
    if (!c.param("Action"))
        return badRequest("missing parameter Action");
    if (!c.param("Parameters"))
        return badRequest("missing parameter Parameters");
    return failed(kActionNotImplemented,
                  "action " + *c.param("Action") + " is not supported: this " +
                      (c.unit == Unit::Dome ? "dome" : "safety monitor") + " has no actions");
}

Reply command(const Context& c, const char* what)
{
    // As with action, the parameters are checked first, so that "not implemented" answers
    // well-formed calls alone.
    if (!c.param("Command") || !c.param("Raw"))
        return badRequest("missing parameter Command or Raw");
    return notImplemented(what);
}

// The raw commands, the same on both devices: the plug-in owns the line.
Reply commandBlind(const Context& c, bool)
{
    return command(c, "commandblind is not implemented: the plug-in owns the line");
}

Reply commandBool(const Context& c, bool)
{
    return command(c, "commandbool is not implemented: the plug-in owns the line");
}

Reply commandString(const Context& c, bool)
{
    return command(c, "commandstring is not implemented: the plug-in owns the line");
}

// Each unit has its own connected flag, so a client may have one connected and the other not. The
// connecting flag in the state is a single one for both.
bool connectedOf(const DomeState& s, Unit unit)
{
    return unit == Unit::Dome ? s.connected : s.safetyConnected;
}

Reply connected(const Context& c, bool put)
{
    if (!put)
        return value(connectedOf(c.device.snapshot(), c.unit));
    bool on = false;
    Reply r = needBool(c, "Connected", on);
    if (r.http)
        return r;
    // The first argument is what sets this write apart from the connect and disconnect methods:
    // with true the call waits until the link is made or ended, with false it returns at once and
    // the client polls connecting.
    return started(on ? c.device.connect(true, c.unit, c.who)
                      : c.device.disconnect(true, c.unit, c.who));
}

Reply connecting(const Context& c, bool)
{
    const DomeState s = c.device.snapshot();
    Reply r = value(s.connecting);
    // A connect that was started without waiting can fail after its PUT was answered. Its error is
    // handed out here once connecting has gone false; while it still runs, the read carries no
    // error. The mask picks the error slot of the unit that was asked.
    if (!s.connecting)
        r.status = c.device.takeError(c.unit == Unit::Dome ? Device::kLink : Device::kSafetyLink);
    return r;
}

Reply connectMethod(const Context& c, bool)
{
    // Returns as soon as the device has taken the request; success here does not mean that the
    // link stands.
    return started(c.device.connect(false, c.unit, c.who));
}

Reply disconnectMethod(const Context& c, bool)
{
    return started(c.device.disconnect(false, c.unit, c.who));
}

// Every member of the device API, with its verbs. Alphabetical.
const Member kMembers[] = {
    {"abortslew", kPut, true,
     [](const Context& c, bool) { return started(c.device.abortSlew(c.who)); }},
    {"action", kPut, false, action},
    {"altitude", kGet, true,
     [](const Context& c, bool) { return value(c.device.snapshot().altitude); }},
    {"athome", kGet, true, [](const Context& c, bool) { return value(c.device.snapshot().atHome); }},
    {"atpark", kGet, true, [](const Context& c, bool) { return value(c.device.snapshot().atPark); }},
    {"azimuth", kGet, true, [](const Context& c, bool) { return value(c.device.snapshot().azimuth); }},
    {"canfindhome", kGet, false, [](const Context&, bool) { return value(true); }},
    {"canpark", kGet, false, [](const Context&, bool) { return value(true); }},
    {"cansetaltitude", kGet, false, [](const Context&, bool) { return value(false); }},
    {"cansetazimuth", kGet, false, [](const Context&, bool) { return value(true); }},
    {"cansetpark", kGet, false, [](const Context&, bool) { return value(false); }},
    {"cansetshutter", kGet, false, [](const Context&, bool) { return value(true); }},
    {"canslave", kGet, false, [](const Context&, bool) { return value(false); }},
    {"cansyncazimuth", kGet, false, [](const Context&, bool) { return value(true); }},
    {"closeshutter", kPut, true,
     [](const Context& c, bool) { return started(c.device.closeShutter(c.who)); }},
    {"commandblind", kPut, false, commandBlind},
    {"commandbool", kPut, false, commandBool},
    {"commandstring", kPut, false, commandString},
    {"connect", kPut, false, connectMethod},
    {"connected", kGet | kPut, false, connected},
    {"connecting", kGet, false, connecting},
    {"description", kGet, false,
     [](const Context&, bool) {
         return value("QIR Mirovanth dome controller, driven by the QIRDome plug-in");
     }},
    {"devicestate", kGet, true,
     [](const Context& c, bool) { return value(deviceState(c.device.snapshot())); }},
    {"disconnect", kPut, false, disconnectMethod},
    {"driverinfo", kGet, false,
     [](const Context& c, bool) {
         // One snapshot serves both the plug-in name and the firmware, so the two belong to the
         // same moment. Either may be empty, and its part of the text is then left out.
         const DomeState s = c.device.snapshot();
         std::string text = "qirdome-alpaca " + c.info.version +
                            ": the QIRDome dome plug-in hosted as an Alpaca Dome";
         if (!s.pluginName.empty())
             text += " (plug-in " + s.pluginName + ")";
         if (!s.firmware.empty())
             text += "; controller firmware " + s.firmware;
         return value(text);
     }},
    {"driverversion", kGet, false, [](const Context& c, bool) { return value(c.info.version); }},
    {"findhome", kPut, true,
     [](const Context& c, bool) { return started(c.device.findHome(c.who)); }},
    {"interfaceversion", kGet, false, [](const Context&, bool) { return value(kInterfaceVersion); }},
    {"name", kGet, false, [](const Context& c, bool) { return value(c.info.deviceName); }},
    {"openshutter", kPut, true,
     [](const Context& c, bool) { return started(c.device.openShutter(c.who)); }},
    {"park", kPut, true, [](const Context& c, bool) { return started(c.device.park(c.who)); }},
    {"setpark", kPut, false,
     [](const Context&, bool) {
         // The row is not marked as hardware, so this answer comes whether or not the dome is
         // connected.
         return notImplemented("setpark is not implemented: the dome parks at its home sensor "
                               "(set the home azimuth on the setup page)");
     }},
    {"shutterstatus", kGet, true,
     [](const Context& c, bool) {
         // The PUT that started a shutter move was answered before the move ended, so a later
         // failure is reported by this read. The Value is still sent next to the error.
         Status error = c.device.takeError(Device::kShutter);
         Reply r = value(c.device.snapshot().shutter);
         r.status = error;
         return r;
     }},
    {"slaved", kGet | kPut, false,
     [](const Context& c, bool put) {
         // The row is not marked as hardware because a write needs no link, so the read has to
         // check the link itself.
         if (!put)
             return c.device.snapshot().connected ? value(false) : notConnected();
         bool on = false;
         Reply r = needBool(c, "Slaved", on);
         if (r.http)
             return r;
         // Slaved=False asks for what is already the case and succeeds; True is refused, as the
         // dome cannot follow the telescope by itself.
         if (on)
             return notImplemented("slaving is not implemented: the client slaves the dome");
         return Reply();
     }},
    {"slewing", kGet, true,
     [](const Context& c, bool) {
         // The two bits together cover rotation and shutter, so a client that polls slewing alone
         // still learns that either has failed.
         Status error = c.device.takeError(Device::kMotion | Device::kShutter);
         Reply r = value(c.device.snapshot().slewing());
         r.status = error;
         return r;
     }},
    {"slewtoaltitude", kPut, false,
     [](const Context& c, bool) {
         // The number is parsed only to tell a malformed call, which gets HTTP 400, from a proper
         // one, which gets "not implemented". Its value is not used.
         double alt = 0;
         Reply r = needNumber(c, "Altitude", alt);
         if (r.http)
             return r;
         return notImplemented("slewtoaltitude is not implemented: the shutter only opens and closes");
     }},
    {"slewtoazimuth", kPut, true, [](const Context& c, bool) { return azimuthMethod(c, false); }},
    {"supportedactions", kGet, false, [](const Context&, bool) { return value(json::array()); }},
    {"synctoazimuth", kPut, true, [](const Context& c, bool) { return azimuthMethod(c, true); }},
};

// The SafetyMonitor's members: IsSafe, and the common ones. Alphabetical.
const Member kSafetyMembers[] = {
    {"action", kPut, false, action},
    {"commandblind", kPut, false, commandBlind},
    {"commandbool", kPut, false, commandBool},
    {"commandstring", kPut, false, commandString},
    {"connect", kPut, false, connectMethod},
    {"connected", kGet | kPut, false, connected},
    {"connecting", kGet, false, connecting},
    {"description", kGet, false,
     [](const Context&, bool) {
         return value("The rain sensor of the QIR Mirovanth dome controller: safe while the "
                      "controller answers and reports no rain or snow");
     }},
    {"devicestate", kGet, true,
     [](const Context& c, bool) {
         // device() checked the connection on an earlier snapshot, and the unit may have been
         // disconnected since. Testing safetyConnected again makes such a case read as unsafe.
         const DomeState s = c.device.snapshot();
         return value(json::array({{{"Name", "IsSafe"}, {"Value", s.safetyConnected && s.safe}},
                                   {{"Name", "TimeStamp"}, {"Value", timeStamp()}}}));
     }},
    {"disconnect", kPut, false, disconnectMethod},
    {"driverinfo", kGet, false,
     [](const Context& c, bool) {
         const DomeState s = c.device.snapshot();
         std::string text = "qirdome-alpaca " + c.info.version +
                            ": the dome controller's rain sensor as an Alpaca SafetyMonitor";
         if (!s.firmware.empty())
             text += "; controller firmware " + s.firmware;
         return value(text);
     }},
    {"driverversion", kGet, false, [](const Context& c, bool) { return value(c.info.version); }},
    {"interfaceversion", kGet, false, [](const Context&, bool) { return value(kInterfaceVersion); }},
    // Not connected reads unsafe, without an error: clients poll it before
    // and after they connect.
    {"issafe", kGet, false,
     [](const Context& c, bool) {
         // Both flags come from the same snapshot, so a safe reading is not paired with a
         // connection from another moment.
         const DomeState s = c.device.snapshot();
         return value(s.safetyConnected && s.safe);
     }},
    {"name", kGet, false, [](const Context& c, bool) { return value(c.info.safetyName); }},
    {"supportedactions", kGet, false, [](const Context&, bool) { return value(json::array()); }},
};

// Names are compared exactly, so "Azimuth" with a capital finds nothing and ends as a 404. The
// pointer returned leads into a static table and stays valid.
const Member* findMember(const std::string& name, bool safety = false)
{
    if (safety) {
        for (const Member& m : kSafetyMembers)
            if (name == m.name)
                return &m;
        return nullptr;
    }
    for (const Member& m : kMembers)
        if (name == m.name)
            return &m;
    return nullptr;
}

// A client's text as it goes into the log: at most limit bytes, control
// bytes and bytes beyond ASCII as '?'.
std::string loggable(const std::string& text, std::size_t limit = 200)
{
    std::string out = text.substr(0, limit);
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F)
            c = '?';
    // The length of the original text is tested, since out has already been cut. The dots come on
    // top of the limit: with the default of 200, a longer text gives 203 bytes.
    if (text.size() > limit)
        out += "...";
    return out;
}

// Splits a path at its slashes; empty pieces (a doubled or trailing slash)
// are kept, so such a path matches nothing.
std::vector<std::string> pieces(const std::string& path)
{
    std::vector<std::string> out;
    // Starts after the leading slash: "/api/v1/dome/0/azimuth" gives five pieces, and "/" alone
    // gives one empty piece.
    size_t start = 1;
    // A path without a leading slash gives an empty list, so a caller must check the size before
    // it looks at the first piece.
    if (path.empty() || path[0] != '/')
        return out;
    // The comparison has to include the end of the path. For "/setup/" start reaches 7, the
    // length, and one more round adds the empty last piece; with < the path would pass for
    // "/setup".
    while (start <= path.size()) {
        const size_t slash = path.find('/', start);
        const size_t end = slash == std::string::npos ? path.size() : slash;
        out.push_back(path.substr(start, end - start));
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    return out;
}

// The page is no place for the server's device paths: a message that names
// the serial port says "the serial port" instead.
std::string withoutPath(std::string text, const std::string& path)
{
    // An empty path would be found at every position, and the loop below would insert the
    // replacement without end.
    if (path.empty())
        return text;
    const std::string shown = "the serial port";
    // The search goes on behind the inserted words, so they are not searched again and the loop
    // ends even if the path were part of them.
    for (std::size_t at = text.find(path); at != std::string::npos;
         at = text.find(path, at + shown.size()))
        text.replace(at, path.size(), shown);
    return text;
}

// The SafetyMonitor as its page shows it. Not connected, it reads unsafe
// for that reason alone, whatever the dome's link does.
json safetyState(const DomeState& s)
{
    return {{"Connected", s.safetyConnected},
            {"Connecting", s.connecting},
            {"Linked", s.linked},
            {"IsSafe", s.safetyConnected && s.safe},
            {"Reason", s.safetyConnected ? s.safetyReason
                                         : std::string("no client has the safety monitor connected")}};
}

// A slot's running operation and the last one's ending, as the page follows them.
json operationSlot(const OperationSlot& o, const std::string& port)
{
    // Running and Ended carry separate serials, so the result of one operation can still be shown
    // while the next one is under way.
    return {{"Running", {{"Serial", o.running}, {"What", o.runningWhat}}},
            {"Ended", {{"Serial", o.ended},
                       {"What", o.endedWhat},
                       {"How", o.how},
                       {"Text", withoutPath(o.text, port)},
                       {"At", o.endedAtMs}}}};
}

// The guards as the page shows them: each one's settings and state, and
// the action when one acts.
json guardsState(const DomeState& s)
{
    const qirhost::GuardConfig& c = s.guardConfig;
    // An object keyed by guard name, so the page does not depend on the order of the guard kinds.
    json each = json::object();
    for (int i = 0; i < qirhost::kGuardKinds; ++i) {
        // The kind's number is the index, so the values of GuardKind must run from 0 to
        // kGuardKinds - 1 without gaps.
        const qirhost::GuardState& g = s.guards[i];
        json one = {{"On", g.on},
                    {"Acted", g.acted},
                    {"SecondsLeft", g.secondsLeft},
                    {"Text", g.text}};
        // The next crossing and the sun's altitude are added for the dawn guard alone, as ups is
        // for the power guard below.
        if (i == static_cast<int>(qirhost::GuardKind::Dawn)) {
            one["NextCrossing"] = g.nextCrossing;
            one["SunAltitude"] = g.sunAltitude;
        }
        if (i == static_cast<int>(qirhost::GuardKind::Power))
            one["Ups"] = g.ups;
        each[qirhost::guardName(static_cast<qirhost::GuardKind>(i))] = one;
    }
    // The Config names are those that parseGuardSettings() accepts, but flags and numbers are sent
    // as JSON values, not as text. An empty Site or Ups means that none is set.
    return {{"Config", {{"Clients", c.clients},
                        {"ClientsMinutes", c.clientsMinutes},
                        {"PageCounts", s.guardPageCounts},
                        {"Dawn", c.dawn},
                        {"Site", c.siteSet ? qirhost::siteText(c.site) : std::string()},
                        {"DawnAltitude", c.dawnAltitude},
                        {"Power", c.power},
                        {"Ups", c.ups.ups.empty() ? std::string() : qirhost::upsText(c.ups)},
                        {"OnBattery", c.onBatterySeconds}}},
            {"State", each},
            {"Acting", s.guardActing},
            {"Reason", s.guardReason},
            {"Outcome", s.guardOutcome},
            {"Save", {{"State", s.guardSaveState}, {"Message", s.guardSaveMessage}}}};
}

}  // namespace

// Changes only the settings named in form and leaves the others as they came in. On failure the
// fields before the bad one have already been written to c and pageCounts, so the caller must pass
// copies and drop them, as setup() does. When a name is repeated, the last one wins.
bool parseGuardSettings(const Values& form, qirhost::GuardConfig& c, bool& pageCounts,
                    std::string& why)
{
    const std::size_t kLongest = 256;
    for (const auto& f : form) {
        const std::string& name = f.first;
        const std::string& v = f.second;
        // Checked before the messages below quote the value, which keeps that quote short. 256
        // bytes pass, 257 do not.
        if (v.size() > kLongest) {
            why = name + " is too long";
            return false;
        }
        // A name sets at most one of flag and number. When both are null, it is Site, Ups or
        // unknown, which the chain below tells apart.
        bool* flag = name == "Clients"      ? &c.clients
                     : name == "PageCounts" ? &pageCounts
                     : name == "Dawn"       ? &c.dawn
                     : name == "Power"      ? &c.power
                                            : nullptr;
        double* number = name == "ClientsMinutes" ? &c.clientsMinutes
                         : name == "DawnAltitude" ? &c.dawnAltitude
                         : name == "OnBattery"    ? &c.onBatterySeconds
                                                  : nullptr;
        if (flag) {
            // Stricter than an Alpaca boolean: "true" is refused here.
            if (v != "0" && v != "1") {
                why = name + "=" + v + " is not 0 or 1";
                return false;
            }
            *flag = v == "1";
        } else if (number) {
            // Only the form is checked here. Whether the number makes sense is left to
            // configProblem(), which setup() calls once the whole form is read, so settings can be
            // judged together.
            if (!isDecimal(v)) {
                why = name + "=" + v + " is not a decimal number";
                return false;
            }
            *number = std::strtod(v.c_str(), nullptr);
        } else if (name == "Site") {
            // An empty text clears the site. c.site then keeps its old content, so readers must
            // look at siteSet first, as guardsState() does.
            c.siteSet = !v.empty();
            if (c.siteSet && !qirhost::parseSite(v, c.site, why)) {
                why = "Site: " + why;
                return false;
            }
        } else if (name == "Ups") {
            // Reset before parsing, so that an empty text means no UPS and nothing of a former
            // name is left behind.
            c.ups = qirhost::UpsName();
            if (!v.empty() && !qirhost::parseUpsName(v, c.ups, why)) {
                why = "Ups: " + why;
                return false;
            }
        } else {
            why = "unknown guard setting " + name;
            return false;
        }
    }
    return true;
}

// The reverse of parseGuardSettings(): the same names, with flags as 0 or 1 and an empty text for
// a site or UPS that is not set. A setting added to one function has to be added to the other.
Values guardSettingValues(const qirhost::GuardConfig& c, bool pageCounts)
{
    char text[3][32];
    // %.10g drops trailing zeros and keeps up to ten significant digits: 15.0 becomes "15" and
    // -0.5 stays "-0.5".
    std::snprintf(text[0], sizeof text[0], "%.10g", c.clientsMinutes);
    std::snprintf(text[1], sizeof text[1], "%.10g", c.dawnAltitude);
    std::snprintf(text[2], sizeof text[2], "%.10g", c.onBatterySeconds);
    return {{"Clients", c.clients ? "1" : "0"},
            {"ClientsMinutes", text[0]},
            {"PageCounts", pageCounts ? "1" : "0"},
            {"Dawn", c.dawn ? "1" : "0"},
            {"Site", c.siteSet ? qirhost::siteText(c.site) : std::string()},
            {"DawnAltitude", text[1]},
            {"Power", c.power ? "1" : "0"},
            {"Ups", c.ups.ups.empty() ? std::string() : qirhost::upsText(c.ups)},
            {"OnBattery", text[2]}};
}

std::string callerOf(const Request& request)
{
    std::string who = request.peer.empty() ? std::string("a client") : loggable(request.peer, 64);
    // Alpaca clients send their ids in the body of a PUT and in the query of a GET. Other verbs
    // are treated like a GET.
    const Values& params = request.method == "PUT" ? request.form : request.query;
    const std::string* id = findParam(params, "ClientID", true);
    // transactionId() gives 0 for an unusable text as well, so a zero is believed only when the
    // text is exactly "0"; an id of "abc" is left out. The number is printed from the parsed
    // value, so "007" is logged as 7.
    if (id && (transactionId(*id) != 0 || *id == "0"))
        who += ", ClientID " + std::to_string(transactionId(*id));
    const std::string* tx = findParam(params, "ClientTransactionID", true);
    if (tx && (transactionId(*tx) != 0 || *tx == "0"))
        who += ", ClientTransactionID " + std::to_string(transactionId(*tx));
    return who;
}

void Handler::refused(const std::string& what, const std::string& why, const std::string& who) const
{
    // The callback is optional, and without one nothing is reported. who is passed on unfiltered
    // because callerOf() has already put the peer's name through loggable() and adds only numbers
    // to it.
    if (m_refusals)
        m_refusals(loggable(what), loggable(why, 400), who);
}

bool Handler::mayWait(const Request& request)
{
    // The members whose PUT waits (see Device): abortslew for its stop's
    // reply, closeshutter and park when they stop a running move first,
    // connected while the link is made or ended.
    static const char* const kWaiting[] = {"abortslew", "closeshutter", "park", "connected"};
    if (request.method != "PUT")
        return false;
    const std::string& path = request.path;
    // The lengths 15 and 24 below are those of the two prefixes, slash at the end included, and
    // must change along with them. A path shorter than a prefix simply compares as different.
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos ||
        (path.compare(0, 15, "/api/v1/dome/0/") != 0 &&
         path.compare(0, 24, "/api/v1/safetymonitor/0/") != 0))
        return false;
    // The whole text after the last slash must match, so "connect", which does not wait, is not
    // taken for "connected".
    for (const char* member : kWaiting)
        if (path.compare(slash + 1, std::string::npos, member) == 0)
            return true;
    return false;
}

Response Handler::handle(const Request& request)
{
    const Response r = route(request);
    // Logs the refusals that show in the HTTP status. Those sent with status 200 are logged in
    // device() and setup(), so a refusal is not logged twice.
    if (r.status >= 400) {
        refused(request.method + " " + request.path,
                std::to_string(r.status) + " " +
                    (r.body.empty() || r.body.back() != '\n' ? r.body
                                                             : r.body.substr(0, r.body.size() - 1)),
                callerOf(request));
    }
    return r;
}

Response Handler::route(const Request& request)
{
    const std::vector<std::string> p = pieces(request.path);
    const bool get = request.method == "GET";
    const bool put = request.method == "PUT";
    if (p.size() == 5 && p[0] == "api" && p[1] == "v1" &&
        (p[2] == "dome" || p[2] == "safetymonitor")) {
        const bool safety = p[2] == "safetymonitor";
        // The text is compared, not a number, so "00" is refused as well.
        if (p[3] != "0")
            return text(404, "no " + p[2] + " number " + p[3] + " here: this server has " + p[2] +
                                 " 0 only");
        // For verbs other than GET and PUT, an unknown member gives 404 before a known one gives
        // 405. With GET and PUT, device() does the lookup itself.
        if (!get && !put && !findMember(p[4], safety))
            return text(404, "unknown member " + p[4]);
        if (!get && !put)
            return text(405, request.method + " is not an Alpaca verb: use GET or PUT");
        return device(request, safety, p[4], put);
    }
    // Catches what the test above let through: a path under /api with another shape, version or
    // device type.
    if (!p.empty() && p[0] == "api")
        return text(404, "unknown device API path " + request.path +
                             " (this server has /api/v1/dome/0/<member> and "
                             "/api/v1/safetymonitor/0/<member>)");
    if (p.size() >= 2 && p[0] == "management") {
        // Empty for a shape that fits neither form, which the test below then refuses. apiversions
        // stands directly under /management, the other two under /management/v1, so
        // "/management/v1/apiversions" is a 404.
        const std::string what = p.size() == 2 ? p[1] : p.size() == 3 && p[1] == "v1" ? p[2] : "";
        if (!(p.size() == 2 && p[1] == "apiversions") &&
            !(p.size() == 3 && p[1] == "v1" &&
              (what == "description" || what == "configureddevices")))
            return text(404, "unknown management path " + request.path);
        if (!get)
            return text(405, "the management API is read with GET");
        return management(request, what);
    }
    if (p.size() == 1 && p[0] == "setup")
        return setup(request, "setup");
    // Asked by every browser by itself: answered with no icon and no refusal.
    if (p.size() == 1 && p[0] == "favicon.ico" && get)
        return Response{204, "", ""};
    if (p.size() == 5 && p[0] == "setup" && p[1] == "v1" && p[2] == "dome" && p[3] == "0")
        return setup(request, p[4]);
    // The prefix gives the monitor's pages names of their own in setup(): "setup" becomes
    // "safetysetup" and "state" becomes "safetystate". Something like "safetyports" matches
    // nothing there, so the dome's settings do not answer under the monitor's path.
    if (p.size() == 5 && p[0] == "setup" && p[1] == "v1" && p[2] == "safetymonitor" && p[3] == "0")
        return setup(request, "safety" + p[4]);
    return text(404, "not found: " + request.path);
}

Response Handler::device(const Request& request, bool safety, const std::string& name, bool put)
{
    // Counted before the member is looked up, so a request that ends as 404 or 405 also uses up a
    // number.
    const uint32_t server = ++m_serverTransaction;
    const Member* m = findMember(name, safety);
    if (!m)
        return text(404, "unknown member " + name + (safety ? " of a safety monitor" : " of a dome"));
    if (put && !(m->verbs & kPut))
        return text(405, name + " is read with GET");
    if (!put && !(m->verbs & kGet))
        return text(405, name + " is a method: call it with PUT");

    // ClientTransactionID: any case in a query; in a body too, leniently.
    const Values& params = put ? request.form : request.query;
    const std::string* id = findParam(params, "ClientTransactionID", true);
    // A missing id and an unusable one are both echoed as 0, and the request is still served.
    const uint32_t client = id ? transactionId(*id) : 0;

    // Any member asked by any client: the clients guard hears a client.
    m_device.clientRequest(false);
    const Unit unit = safety ? Unit::SafetyMonitor : Unit::Dome;
    // Who asked matters to what a PUT starts (the log names them); a read
    // needs the state only when it needs the link.
    Context context{m_device, request, m_info, unit, put ? callerOf(request) : std::string()};
    Reply r;
    // Applies to PUTs as well as reads, and comes before the parameters are looked at:
    // slewtoazimuth with a bad Azimuth on an unconnected dome answers "not connected", not HTTP
    // 400. The member takes its own snapshot or calls the device afterwards, so the link may still
    // change in between.
    if (m->hardware) {
        const DomeState state = m_device.snapshot();
        if (!connectedOf(state, unit))
            r = notConnected(state.connectError, unit);
        else
            r = m->run(context, put);
    } else {
        r = m->run(context, put);
    }
    // The 0 that need() returns does not get here: members test it and go on to a Reply of their
    // own.
    if (r.http >= 400)
        return text(r.http, r.httpText);
    // A method or a write that was refused (reads report, they refuse nothing).
    if (put && !r.status.ok()) {
        // "open refused: it rains" is logged as "openshutter refused: it rains".
        std::string why = r.status.message;
        // In "open refused: it rains" both searches give 4, so the first 14 characters go and "it
        // rains" is left. The second test demands that a single word stands in front; "the dome
        // refused: no reply" stays whole. Only the log's copy is cut, and the client gets the full
        // message.
        const size_t said = why.find(" refused: ");
        if (said != std::string::npos && said == why.find(' '))
            why.erase(0, said + 10);
        refused(std::string(safety ? "safetymonitor " : "") + name, why, context.who);
    }

    // Written as the JSON library writes such an object (its keys in
    // order), without building one: every answer of a poll goes this way.
    std::string body = "{\"ClientTransactionID\":" + std::to_string(client) +
                       ",\"ErrorMessage\":" +
                       (r.status.ok() ? std::string("\"\"") : dump(json(r.status.message))) +
                       ",\"ErrorNumber\":" + std::to_string(r.status.error) +
                       ",\"ServerTransactionID\":" + std::to_string(server);
    // A read that reports an error still carries its Value, as slewing and shutterstatus do. Value
    // sorts after the other keys, so adding it last keeps their order.
    if (!put && r.hasValue)
        body += ",\"Value\":" + dump(r.value);
    body += '}';
    return Response{200, "application/json", std::move(body)};
}

Response Handler::management(const Request& request, const std::string& what)
{
    // The same counter as in device(), so the numbers run on across both APIs.
    const uint32_t server = ++m_serverTransaction;
    const std::string* id = findParam(request.query, "ClientTransactionID", true);
    json j = {{"ClientTransactionID", id ? transactionId(*id) : 0},
              {"ServerTransactionID", server},
              {"ErrorNumber", 0},
              {"ErrorMessage", ""}};
    // route() lets three names through, so the last branch is configureddevices. Both entries
    // there have number 0, because Alpaca counts devices separately for each type.
    if (what == "apiversions")
        j["Value"] = json::array({1});
    else if (what == "description")
        j["Value"] = {{"ServerName", m_info.serverName},
                      {"Manufacturer", m_info.manufacturer},
                      {"ManufacturerVersion", m_info.version},
                      {"Location", m_info.location}};
    else
        j["Value"] = json::array({{{"DeviceName", m_info.deviceName},
                                   {"DeviceType", "Dome"},
                                   {"DeviceNumber", 0},
                                   {"UniqueID", m_info.uniqueId}},
                                  {{"DeviceName", m_info.safetyName},
                                   {"DeviceType", "SafetyMonitor"},
                                   {"DeviceNumber", 0},
                                   {"UniqueID", m_info.safetyUniqueId}}});
    return jsonResponse(j);
}

Response Handler::setup(const Request& request, const std::string& what)
{
    const bool get = request.method == "GET";
    const bool put = request.method == "PUT";
    if (what == "setup") {
        if (!get)
            return text(405, "the setup page is read with GET");
        return Response{200, "text/html; charset=utf-8", setupPage(m_info)};
    }
    if (what == "safetysetup") {
        if (!get)
            return text(405, "the setup page is read with GET");
        return Response{200, "text/html; charset=utf-8", safetyPage(m_info)};
    }
    if (what == "safetystate") {
        if (!get)
            return text(405, "the state is read with GET");
        const DomeState s = m_device.snapshot();
        return jsonResponse(safetyState(s));
    }
    if (what == "state") {
        if (!get)
            return text(405, "the state is read with GET");
        // true says that the page is asking, where device() passes false for an Alpaca client. The
        // call comes before the snapshot, so that the guard state shown can take this request into
        // account.
        m_device.clientRequest(true);
        const DomeState s = m_device.snapshot();
        // Made an object from the start, because a default json value would be sent as null when
        // there are no settings.
        json values = json::object();
        for (const auto& v : s.settings)
            values[v.first] = v.second;
        json j = {{"Connected", s.connected},
                  {"Connecting", s.connecting},
                  {"Dome", {{"Azimuth", s.azimuth},
                            {"Altitude", s.altitude},
                            {"Shutter", s.shutter},
                            {"Slewing", s.slewing()},
                            {"Moving", s.moving},
                            {"ShutterMoving", s.shutterMoving},
                            {"AtHome", s.atHome},
                            {"AtPark", s.atPark},
                            {"Raining", s.raining},
                            {"Calibrating", s.calibrating}}},
                  {"Safety", safetyState(s)},
                  {"Operations", {{"Motion", operationSlot(s.motionOps, s.port)},
                                  {"Shutter", operationSlot(s.shutterOps, s.port)}}},
                  {"ConnectError", s.connectError},
                  {"Firmware", s.firmware},
                  {"Values", values},
                  {"Apply", {{"Serial", s.applySerial},
                             {"State", s.applyState},
                             {"Message", s.applyMessage}}},
                  {"Calibration", {{"Serial", s.calibrationSerial},
                                   {"State", s.calibrationState},
                                   {"Message", s.calibrationMessage},
                                   {"Seconds", s.calibrationSeconds}}},
                  {"Guards", guardsState(s)}};
        return jsonResponse(j);
    }
    if (what == "guards") {
        if (!put)
            return text(405, "guards takes a PUT");
        // A copy of the settings in force. The form is laid over it, so settings it does not name
        // stay as they are, and a form that fails halfway leaves the device untouched.
        qirhost::GuardConfig config = m_device.snapshot().guardConfig;
        bool pageCounts = m_device.snapshot().guardPageCounts;
        std::string why;
        if (!parseGuardSettings(request.form, config, pageCounts, why))
            return text(400, why);
        // A form that cannot be read was answered with 400 above. Settings that were read but do
        // not hold together end as "refused" with status 200, and setGuards() is not called.
        const std::string problem = qirhost::configProblem(config);
        const Status s = problem.empty()
                             ? m_device.setGuards(config, pageCounts, callerOf(request))
                             : Status{kInvalidValue, problem + "; nothing was changed"};
        if (!s.ok())
            refused("PUT " + request.path, s.message, callerOf(request));
        // Taken after setGuards(), so the page gets the settings now in force, which after a
        // refusal may differ from what it sent.
        const DomeState after = m_device.snapshot();
        json j = {{"State", s.ok() ? after.guardSaveState : std::string("refused")},
                  {"Message", s.ok() ? after.guardSaveMessage : s.message},
                  {"Guards", guardsState(after)}};
        return jsonResponse(j);
    }
    if (what == "ports") {
        if (!get)
            return text(405, "the ports are read with GET");
        // Starts as an array, so that a host without serial ports answers [] and not null.
        json ports = json::array();
        for (const qirhost::SerialPortEntry& p : qirhost::listSerialPorts())
            ports.push_back({{"Path", p.path}, {"Device", p.device}, {"ById", p.byId}});
        return jsonResponse(json{{"Ports", ports},
                                 {"Default", qirhost::defaultSerialPort()},
                                 {"Port", m_device.serialPort()}});
    }
    if (what == "port" || what == "probe") {
        if (!put)
            return text(405, what + " takes a PUT");
        const std::string* port = findParam(request.form, "Port", false);
        if (!port)
            return text(400, "Port is missing");
        const std::string who = callerOf(request);
        if (what == "port") {
            const Status s = m_device.setSerialPort(*port, who);
            if (!s.ok())
                refused("PUT " + request.path, s.message, who);
            // The port is asked from the device again, so after a refusal the page sees the one in
            // use and not the one it sent.
            return jsonResponse(json{{"State", s.ok() ? "done" : "refused"},
                                     {"Port", m_device.serialPort()},
                                     {"Message", s.message}});
        }
        // Stays false when the probe is refused. State "done" says that the probe was carried out;
        // whether something replied is told by Answers.
        bool answers = false;
        std::string message;
        const Status s = m_device.probeSerialPort(*port, answers, message, who);
        if (!s.ok())
            refused("PUT " + request.path, s.message, who);
        return jsonResponse(json{{"State", s.ok() ? "done" : "refused"},
                                 {"Answers", answers},
                                 {"Message", s.ok() ? message : s.message}});
    }
    if (what == "settings" || what == "calibrate") {
        if (!put)
            return text(405, what + " takes a PUT");
        // Filled by calibrate() or applySettings(). The page can find the same serial under
        // Calibration or Apply in the state answer and follow the operation there, since "running"
        // below means accepted, not finished.
        unsigned serial = 0;
        Status s;
        if (what == "calibrate") {
            s = m_device.calibrate(serial, callerOf(request));
        } else {
            // The dialog's value fields, by widget name; anything else is ignored.
            // A number field's text must be a decimal; its range and kind are
            // the field table's to check.
            Values assignments;
            for (const auto& f : request.form) {
                const qirhost::DialogField* field = qirhost::findDialogField(f.first);
                if (!field || !qirhost::holdsValue(*field))
                    continue;
                // One bad number refuses the whole request, including fields that were fine,
                // because nothing is sent before the loop has ended. Check fields skip this test
                // and are left to checkAssignments().
                if (field->kind != qirhost::DialogField::Check && !isDecimal(f.second))
                    return text(400, f.first + "=" + f.second + " is not a decimal number");
                assignments.push_back(f);
            }
            std::string error;
            // A form that holds only unknown names ends here too, as the loop has dropped them.
            // Otherwise the settings are checked together before the first is sent, so a bad one
            // does not leave the controller half changed.
            if (assignments.empty())
                s = Status{kInvalidValue, "no setting given"};
            else if (!qirhost::checkAssignments(assignments, error))
                s = Status{kInvalidValue, error + "; nothing was sent"};
            else
                s = m_device.applySettings(assignments, serial, callerOf(request));
        }
        if (!s.ok())
            refused("PUT " + request.path, s.message, callerOf(request));
        json j = {{"Serial", serial},
                  {"State", s.ok() ? "running" : "refused"},
                  {"Message", s.ok() ? std::string() : s.message}};
        return jsonResponse(j);
    }
    // rfind() with position 0 tests whether the name starts with "safety". It comes after the two
    // pages that exist, so what is left is unknown, and the message points to the monitor's own
    // page.
    if (what.rfind("safety", 0) == 0)
        return text(404, "unknown setup path " + request.path +
                             " (the safety monitor's page is /setup/v1/safetymonitor/0/setup)");
    return text(404, "unknown setup path " + request.path);
}

}  // namespace qiralpaca
