// What the HTTP side of the Alpaca server checks before a request reaches
// the handler, without the network: the request target and a url-encoded
// body taken apart strictly, and which names and origins it answers.
// The transport (http_server.cpp), the unit tests and the fuzz targets all
// use these functions.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "api.h"

namespace qiralpaca {

// The longest name a query or body field may have.
const std::size_t kMaxFieldName = 1024;

// Percent-decoding: "%41" is "A" and, in a form, "+" a blank. False on an
// escape that is not "%" and two hexadecimal digits.
bool urlDecode(const std::string& text, bool plusIsBlank, std::string& out);

// "a=1&b=&c" as fields in order, each kept, empty or not, wherever it
// stands ("c" alone is an empty value). Refused, with the reason: a field
// with no name ("=5"), a second "=" in one field ("Azimuth==6"), a name over
// kMaxFieldName bytes, a bad escape ("Azimuth=%4").
bool parseForm(const std::string& text, Values& out, std::string& why);

// A request target as the client sent it ("/api/v1/dome/0/azimuth?x=1"):
// the decoded path and the query's fields. Refused: a bad escape anywhere, a
// NUL in the path, a target that is not a path.
bool parseTarget(const std::string& target, std::string& path, Values& query, std::string& why);

// True when a Content-Type names a url-encoded form, in any case, with or
// without parameters ("application/x-www-form-urlencoded; charset=UTF-8").
bool isFormType(const std::string& contentType);

// The names a Host header may carry, as "name:port" in lower case (and the
// bare name too when the port is 80, which a browser leaves out).
struct AccessRules {
    std::vector<std::string> hosts;

    // Adds name (a host name, an IPv4 address, or an IPv6 one in brackets)
    // with the port.
    void allow(const std::string& name, int port);
    bool allowsHost(const std::string& host) const;
    bool allowsOrigin(const std::string& origin) const;
};

// The pages a browser opens (the setup pages): the only paths a link
// followed from another site may open.
bool isPagePath(const std::string& path);

// 0 when the request may go to the handler; else the HTTP status that
// refuses it (400 without a Host, 403 for a foreign Host or Origin, a
// state change from another page, a navigation from another site to
// anything but a page) and the reason. Header names in request.headers are
// in lower case; request.path is the decoded path ("" when the target did
// not parse).
int checkAccess(const AccessRules& rules, const Request& request, std::string& why);

// Whether a request's body is framed beyond doubt: refused (with the
// reason) when it has more than one Content-Length, or a Content-Length and
// a Transfer-Encoding, which a proxy in front may read otherwise than this
// server does. Header names in lower case.
bool framedOnce(const Values& headers, std::string& why);

// A plain-text body with its control bytes (all but a last line feed)
// replaced by '?', so a client's bytes echoed in it stay inert.
std::string inertText(std::string text);

}  // namespace qiralpaca
