// The Alpaca server's requests, without the network: a verb, a path and the
// parameters already taken apart by the HTTP layer go in; a status, a
// content type and a body come out. The transport (http_server.*), the unit
// tests and the fuzz target all call this one function.
#pragma once

#include <atomic>
#include <cstdint>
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
};

class Handler {
public:
    Handler(Device& device, ServerInfo info) : m_device(device), m_info(std::move(info)) {}

    // Safe to call from several threads at once.
    Response handle(const Request& request);

    const ServerInfo& info() const { return m_info; }

private:
    Response device(const Request& request, const std::string& member, bool put);
    Response management(const Request& request, const std::string& what);
    Response setup(const Request& request, const std::string& what);

    Device& m_device;
    ServerInfo m_info;
    std::atomic<uint32_t> m_serverTransaction{0};
};

// The setup page: the settings dialog's fields as an HTML form, with the
// script that reads and applies them (setup_page.cpp).
std::string setupPage(const ServerInfo& info);

}  // namespace qiralpaca
