// The Alpaca server's requests, without the network: a verb, a path and the
// parameters already taken apart by the HTTP layer go in; a status, a
// content type and a body come out. The transport (http_server.*), the unit
// tests and the fuzz target all call this one function.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "device.h"

namespace qiralpaca {

struct Request {
    std::string method;   // "GET", "PUT", ...
    std::string path;     // without the query string
    Values query;         // the query string's parameters, in order
    Values form;          // a PUT's url-encoded body, in order
    Values headers;       // the request's headers, names in lower case
    std::string peer;     // the client's address ("127.0.0.1"), "" when not known
};

struct Response {
    int status = 200;
    std::string contentType;
    std::string body;
};

struct ServerInfo {
    std::string serverName = "qirdome-alpaca";
    std::string manufacturer = "QIRDome";
    std::string version;
    std::string location;
    std::string uniqueId;
    std::string deviceName = "QIR Dome";
    // The SafetyMonitor's own identity, kept beside the Dome's.
    std::string safetyUniqueId;
    std::string safetyName = "QIR Dome rain sensor";
};

// The guards' settings by name, as the setup page sends them and the
// settings store keeps them: Clients, PageCounts, Dawn, Power (0 or 1),
// ClientsMinutes, DawnAltitude, OnBattery (decimals), Site
// ("LAT,LON[,ELEV]", "" none) and Ups ("ups[@host[:port]]", "" none).
// Each one given replaces its setting in config; false with why for a
// value that does not parse or a name that is none of these. The bounds
// are qirhost::configProblem's to check.
bool parseGuardSettings(const Values& values, qirhost::GuardConfig& config, bool& pageCounts,
                        std::string& why);
// All of them, as they are stored.
Values guardSettingValues(const qirhost::GuardConfig& config, bool pageCounts);

// Who asked, as the log names them: the client's address, and its ClientID
// and ClientTransactionID when it sent them as numbers ("127.0.0.1,
// ClientID 7, ClientTransactionID 12"). Nothing else of the client's text
// goes into it.
std::string callerOf(const Request& request);

// Where refused requests are told (the server logs them as warnings): what
// was asked ("PUT slewtoazimuth"), why it was refused, who asked.
using RefusalLog =
    std::function<void(const std::string& what, const std::string& why, const std::string& who)>;

class Handler {
public:
    Handler(Device& device, ServerInfo info) : m_device(device), m_info(std::move(info)) {}

    // Safe to call from several threads at once.
    Response handle(const Request& request);
    // Whether handle() may wait for the controller before it answers (a
    // stop, a park or close that stops what runs first, a link made or
    // ended): the server answers such requests off its event threads.
    static bool mayWait(const Request& request);

    const ServerInfo& info() const { return m_info; }

    // Set before serving. The HTTP side tells its own refusals here too.
    void setRefusalLog(RefusalLog log) { m_refusals = std::move(log); }
    // Tells a refusal; the client's texts in it are cut short and their
    // control bytes replaced.
    void refused(const std::string& what, const std::string& why, const std::string& who) const;

private:
    Response route(const Request& request);
    Response device(const Request& request, bool safety, const std::string& member, bool put);
    Response management(const Request& request, const std::string& what);
    Response setup(const Request& request, const std::string& what);

    Device& m_device;
    ServerInfo m_info;
    RefusalLog m_refusals;
    std::atomic<uint32_t> m_serverTransaction{0};
};

// The setup page: the settings dialog's fields as an HTML form, with the
// script that reads and applies them (setup_page.cpp).
std::string setupPage(const ServerInfo& info);
// The SafetyMonitor's page: safe or not and why, with its Connect.
std::string safetyPage(const ServerInfo& info);

}  // namespace qiralpaca
