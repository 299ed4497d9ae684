/*
 * Decodes request targets and form fields, and decides from a request's headers whether it is
 * answered. A target goes through parseTarget, which splits it at the "?", decodes the path and
 * hands the rest to parseForm; both decode through urlDecode. checkAccess weighs Host, Origin and
 * Sec-Fetch-Site against the names that AccessRules::allow has stored, so those names must be
 * added first. Header names are compared exactly with lower-case literals, so the caller must
 * supply them in lower case. A refusal leaves its reason in why.
 */
#include "http_rules.h"

#include <algorithm>

namespace qiralpaca {

namespace {

// ASCII letters only, whatever the locale; other bytes pass unchanged.
std::string lower(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The first match only. The pointer points into r.headers and is good only while they stay
// unchanged.
const std::string* header(const Request& r, const char* name)
{
    for (const auto& h : r.headers)
        if (h.first == name)
            return &h.second;
    return nullptr;
}

}  // namespace

// One pass, so "%2541" becomes "%41" and not "A". On false, out holds what was decoded before the
// bad escape. text and out must be different strings, as out is cleared first.
bool urlDecode(const std::string& text, bool plusIsBlank, std::string& out)
{
    out.clear();
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // An escape cut short by the end of the text, such as "%4", gives -1 here and is
            // refused like a bad digit.
            const int hi = i + 1 < text.size() ? hexDigit(text[i + 1]) : -1;
            const int lo = i + 2 < text.size() ? hexDigit(text[i + 2]) : -1;
            if (hi < 0 || lo < 0)
                return false;
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else if (c == '+' && plusIsBlank) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return true;
}

// Splits on the raw "&" and "=" before decoding, so an escaped "%26" or "%3D" stays part of a
// value. Repeated names are all kept, in their order. On false, out still holds the fields before
// the bad one.
bool parseForm(const std::string& text, Values& out, std::string& why)
{
    out.clear();
    std::size_t start = 0;
    // The last field sets start to size + 1, which ends the loop: for "a=1", end is 3 and start
    // becomes 4.
    while (start <= text.size()) {
        std::size_t end = text.find('&', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string field = text.substr(start, end - start);
        start = end + 1;
        if (field.empty())
            continue;   // "a=1&&b=2", a trailing "&": no field there
        const std::size_t eq = field.find('=');
        // Without an "=", eq is npos: the whole field is the name and its value is empty.
        const std::string rawName = field.substr(0, eq);
        const std::string rawValue = eq == std::string::npos ? std::string() : field.substr(eq + 1);
        if (rawName.empty()) {
            why = "a field without a name";
            return false;
        }
        if (rawValue.find('=') != std::string::npos) {
            why = "the field " + rawName.substr(0, 64) + " holds a second '='";
            return false;
        }
        std::string name, value;
        if (!urlDecode(rawName, true, name) || !urlDecode(rawValue, true, value)) {
            why = "a bad percent-escape in the field " + rawName.substr(0, 64);
            return false;
        }
        // Measured after decoding, so "%41" counts as one byte.
        if (name.size() > kMaxFieldName) {
            why = "a field name longer than " + std::to_string(kMaxFieldName) + " bytes";
            return false;
        }
        out.emplace_back(std::move(name), std::move(value));
    }
    return true;
}

bool parseTarget(const std::string& target, std::string& path, Values& query, std::string& why)
{
    query.clear();
    const std::size_t mark = target.find('?');
    const std::string rawPath = target.substr(0, mark);
    if (rawPath.empty() || rawPath[0] != '/') {
        why = "the request target is not a path";
        return false;
    }
    // A "+" in a path is an ordinary character; it means a blank only in form fields.
    if (!urlDecode(rawPath, false, path)) {
        why = "a bad percent-escape in the path";
        return false;
    }
    // "%00" decodes to a NUL, where code that takes the path as a C string would see it end.
    if (path.find('\0') != std::string::npos) {
        why = "a NUL in the path";
        return false;
    }
    if (mark == std::string::npos)
        return true;
    if (!parseForm(target.substr(mark + 1), query, why)) {
        why = "the query string: " + why;
        return false;
    }
    return true;
}

bool isFormType(const std::string& contentType)
{
    static const std::string kForm = "application/x-www-form-urlencoded";
    const std::string t = lower(contentType);
    std::size_t i = t.find_first_not_of(" \t");
    if (i == std::string::npos || t.compare(i, kForm.size(), kForm) != 0)
        return false;
    i += kForm.size();
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t'))
        ++i;
    // Parameters may follow after ";", but a longer type name that merely begins the same is
    // refused.
    return i == t.size() || t[i] == ';';
}

void AccessRules::allow(const std::string& name, int port)
{
    const std::string n = lower(name);
    if (n.empty())
        return;
    const std::string withPort = n + ":" + std::to_string(port);
    // Clients leave the default port out of Host, so port 80 also stores the bare name: "Dome"
    // gives "dome:80" and "dome", while port 8080 gives only "dome:8080".
    for (const std::string& h : {withPort, port == 80 ? n : std::string()})
        if (!h.empty() && std::find(hosts.begin(), hosts.end(), h) == hosts.end())
            hosts.push_back(h);
}

bool AccessRules::allowsHost(const std::string& host) const
{
    const std::string h = lower(host);
    return std::find(hosts.begin(), hosts.end(), h) != hosts.end();
}

bool AccessRules::allowsOrigin(const std::string& origin) const
{
    const std::string o = lower(origin);
    const std::string scheme = "http://";
    return o.compare(0, scheme.size(), scheme) == 0 && allowsHost(o.substr(scheme.size()));
}

bool isPagePath(const std::string& path)
{
    static const char* const kPages[] = {"/setup", "/setup/v1/dome/0/setup",
                                         "/setup/v1/safetymonitor/0/setup"};
    for (const char* page : kPages)
        if (path == page)
            return true;
    return false;
}

// With two lengths, even equal ones, or a length beside a transfer encoding, it would be unclear
// where the body ends.
bool framedOnce(const Values& headers, std::string& why)
{
    int lengths = 0, encodings = 0;
    for (const auto& h : headers) {
        lengths += h.first == "content-length";
        encodings += h.first == "transfer-encoding";
    }
    if (lengths > 1)
        why = "more than one Content-Length header";
    else if (lengths && encodings)
        why = "both Content-Length and Transfer-Encoding";
    else
        return true;
    return false;
}

// Replaces control characters with "?" but keeps one final newline: "a\r\n" becomes "a?\n". The
// length stays the same.
std::string inertText(std::string text)
{
    const std::size_t keep = !text.empty() && text.back() == '\n' ? text.size() - 1 : text.size();
    for (std::size_t i = 0; i < keep; ++i) {
        // Where char is signed, bytes from 0x80 up would be negative and count as below 0x20; the
        // cast keeps UTF-8 text intact.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F)
            text[i] = '?';
    }
    return text;
}

// Returns 0 when the request may go on, otherwise the HTTP status to answer with.
int checkAccess(const AccessRules& rules, const Request& request, std::string& why)
{
    // Every Host, Origin and Sec-Fetch-Site counts: a second one cannot
    // stand in for the first.
    const std::string* host = nullptr;
    int hosts = 0;
    bool foreignOrigin = false;
    const std::string* site = nullptr;
    for (const auto& h : request.headers) {
        if (h.first == "host") {
            ++hosts;
            host = &h.second;
        } else if (h.first == "origin") {
            foreignOrigin = foreignOrigin || !rules.allowsOrigin(h.second);
        } else if (h.first == "sec-fetch-site") {
            // A foreign value replaces an own one but is never replaced by it: "none" then
            // "cross-site" leaves "cross-site", in either order.
            if (!site || (h.second != "same-origin" && h.second != "none"))
                site = &h.second;
        }
    }
    // Past this check host is not null, which the next one relies on.
    if (hosts != 1) {
        why = hosts ? "a request with more than one Host header" : "a request without a Host header";
        return 400;
    }
    if (!rules.allowsHost(*host)) {
        // Another name for this address, as a page whose name was pointed
        // here after it loaded uses: nothing is read or changed for it.
        why = "this server does not answer to that name (its Host header); "
              "add the name with --allow-host";
        return 403;
    }
    if (foreignOrigin) {
        why = "refused: the request comes from another page (its Origin)";
        return 403;
    }
    const bool reads = request.method == "GET" || request.method == "HEAD";
    // A request without Sec-Fetch-Site passes, since clients other than browsers do not normally
    // send it.
    if (site && *site != "same-origin" && *site != "none") {
        // A link followed from elsewhere may open a page; nothing else
        // from another site is answered (a navigation to a device's member
        // would read, and take, what the owner's client should read).
        const std::string* mode = header(request, "sec-fetch-mode");
        if (!reads || !mode || *mode != "navigate" || !isPagePath(request.path)) {
            why = "refused: the request comes from another site (" + site->substr(0, 32) + ")";
            return 403;
        }
    }
    return 0;
}

}  // namespace qiralpaca
