// What the HTTP side checks before the handler: the request target and a
// url-encoded body taken apart strictly, and the names and origins the
// server answers (rebinding names and other pages refused).
#include <gtest/gtest.h>

#include <string>

#include "http_rules.h"

namespace {

using qiralpaca::Request;
using qiralpaca::Values;

// Each row is one call of parseForm. A raw '=' may stand once in a field and needs a name before
// it, so "=5" and "Azimuth==6" are refused, while a field with no '=' at all, such as "Raw", is a
// name with an empty value. Empty pieces between '&' are dropped: "a=1&&b=2&" gives two fields.
TEST(HttpRules, FormFieldsAreAllKeptAndBadOnesRefused)
{
    struct Case {
        std::string body;
        bool ok;
        // Escapes are decoded in names as well as values, so "%41=x" must give the field A. The
        // last rows pin a length limit that counts for names alone: 1024 bytes pass, 1025 are
        // refused, and a value of 4000 bytes passes.
        Values fields;
    } cases[] = {
        // Empty fields are kept wherever they stand.
        {"Action=foo&Parameters=", true, {{"Action", "foo"}, {"Parameters", ""}}},
        {"Parameters=&Action=foo", true, {{"Parameters", ""}, {"Action", "foo"}}},
        {"Raw", true, {{"Raw", ""}}},
        {"a=1&&b=2&", true, {{"a", "1"}, {"b", "2"}}},
        {"", true, {}},
        // Decoding: escapes, '+' as a blank, a decoded newline passes through.
        {"Azimuth=%31%30&Text=a+b%0Ac&%41=x", true, {{"Azimuth", "10"}, {"Text", "a b\nc"}, {"A", "x"}}},
        {"k=%00", true, {{"k", std::string(1, '\0')}}},
        // Refused.
        {"=5", false, {}},
        {"Azimuth==6", false, {}},
        {"Azimuth=1=2", false, {}},
        {"Azimuth=%4", false, {}},
        {"Azimuth=%", false, {}},
        {"Azimuth=%zz", false, {}},
        {"%4=1", false, {}},
        {std::string(1025, 'k') + "=1", false, {}},
        {"x=" + std::string(4000, 'v'), true, {{"x", std::string(4000, 'v')}}},
        {std::string(1024, 'k') + "=1", true, {{std::string(1024, 'k'), "1"}}},
    };
    for (const Case& c : cases) {
        // Cut to 60 characters because some bodies run to thousands. An empty body is fine here,
        // since substr may start at the very end of a string.
        SCOPED_TRACE(c.body.substr(0, 60));
        // Both are new for each row, so a reason left by an earlier refusal can't satisfy the
        // check of a later one.
        Values out;
        std::string why;
        EXPECT_EQ(qiralpaca::parseForm(c.body, out, why), c.ok) << why;
        // After a refusal only a reason is required. What out then holds is not checked, so a
        // caller should not rely on it.
        if (c.ok)
            EXPECT_EQ(out, c.fields);
        else
            EXPECT_FALSE(why.empty());
    }
}

// Unlike a form value, where "%00" is kept, a path with a decoded zero byte is refused. Otherwise
// "azimuth%00x" could pass for "azimuth" wherever the path is read as a C string.
TEST(HttpRules, TargetsDecodeStrictly)
{
    struct Case {
        std::string target;
        bool ok;
        // The path is expected decoded and without the query: "%61zimuth" becomes "azimuth", and
        // "/setup?" gives "/setup" with no query fields.
        std::string path;
        Values query;
    } cases[] = {
        {"/api/v1/dome/0/azimuth", true, "/api/v1/dome/0/azimuth", {}},
        {"/api/v1/dome/0/azimuth?ClientID=1&ClientTransactionID=", true, "/api/v1/dome/0/azimuth",
         {{"ClientID", "1"}, {"ClientTransactionID", ""}}},
        {"/api/v1/dome/0/%61zimuth", true, "/api/v1/dome/0/azimuth", {}},
        {"/setup?", true, "/setup", {}},
        {"/api/v1/dome/0/azimuth%00x", false, "", {}},
        {"/api/v1/dome/0/synctoazimuth%00x", false, "", {}},
        {"/api/v1/dome/0/azimuth%4", false, "", {}},
        {"/api/v1/dome/0/azimuth%g0", false, "", {}},
        {"/api/v1/dome/0/azimuth?x=%4", false, "", {}},
        {"/api/v1/dome/0/azimuth?=1", false, "", {}},
        {"*", false, "", {}},
        {"http://evil.example/api/v1/dome/0/azimuth", false, "", {}},
        {"", false, "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        std::string path, why;
        Values query;
        EXPECT_EQ(qiralpaca::parseTarget(c.target, path, query, why), c.ok) << why;
        // In refused rows the empty path and query only fill the row and are not compared.
        if (c.ok) {
            EXPECT_EQ(path, c.path);
            EXPECT_EQ(query, c.query);
        }
    }
}

TEST(HttpRules, FormTypeInAnyCase)
{
    // Letter case, blanks around the type and anything after the ';' must not matter.
    for (const char* t : {"application/x-www-form-urlencoded", "Application/X-WWW-Form-URLEncoded",
                          "application/x-www-form-urlencoded; charset=UTF-8",
                          " application/x-www-form-urlencoded ;charset=utf-8"})
        EXPECT_TRUE(qiralpaca::isFormType(t)) << t;
    // The row ending in "urlencodedx" fails a check that only compares the start of the type.
    for (const char* t : {"", "text/plain", "multipart/form-data; boundary=x",
                          "application/x-www-form-urlencodedx", "application/json"})
        EXPECT_FALSE(qiralpaca::isFormType(t)) << t;
}

// The rules of a server on loopback port 11111, and one listening on a
// network address with a name added.
TEST(HttpRules, OnlyItsOwnNamesAndOwnPagesAreAnswered)
{
    qiralpaca::AccessRules loopback;
    // The IPv6 address is given in brackets, as it stands in a Host header. Each name is allowed
    // together with the port, so the same name on 8080 is refused.
    for (const char* n : {"127.0.0.1", "[::1]", "localhost"})
        loopback.allow(n, 11111);
    qiralpaca::AccessRules lan;
    lan.allow("192.168.1.20", 80);
    // Added with capitals and asked for in small letters below, so case must be ignored on the
    // side of the rules too, not just in the header.
    lan.allow("Observatory.Local", 80);

    const char* const member = "/api/v1/dome/0/slewing";
    struct Case {
        // A reference, not a copy: both sets of rules must be filled before the loop and outlive
        // the table.
        const qiralpaca::AccessRules& rules;
        const char* method;
        // Names are in lower case, and a name may come twice. The rows with two hosts, origins or
        // sites depend on both entries being kept.
        Values headers;
        // 0 lets the request through. 400 is for a Host that is absent or repeated, 403 for a
        // name, origin or site that is refused.
        int status;
        // Rows that leave the path out get this one, a device's member and not a page, so they
        // can't pass by the exception for navigations to pages.
        const char* path = "/api/v1/dome/0/openshutter";
    } cases[] = {
        // Alpaca clients and curl: a Host, nothing else.
        {loopback, "GET", {{"host", "127.0.0.1:11111"}}, 0},
        {loopback, "PUT", {{"host", "localhost:11111"}}, 0},
        {loopback, "PUT", {{"host", "[::1]:11111"}}, 0},
        {loopback, "GET", {{"host", "LOCALHOST:11111"}}, 0},
        // The page's own requests.
        {loopback, "PUT", {{"host", "127.0.0.1:11111"}, {"origin", "http://127.0.0.1:11111"},
                           {"sec-fetch-site", "same-origin"}}, 0},
        {loopback, "GET", {{"host", "127.0.0.1:11111"}, {"sec-fetch-site", "none"},
                           {"sec-fetch-mode", "navigate"}}, 0},
        // A link from another site may open a page, but nothing more: not
        // a device's member (its read would take a one-time error), not a
        // path that did not parse.
        {loopback, "GET", {{"host", "127.0.0.1:11111"}, {"sec-fetch-site", "cross-site"},
                           {"sec-fetch-mode", "navigate"}}, 0, "/setup"},
        {loopback, "GET", {{"host", "127.0.0.1:11111"}, {"sec-fetch-site", "same-site"},
                           {"sec-fetch-mode", "navigate"}}, 0, "/setup/v1/safetymonitor/0/setup"},
        {loopback, "GET", {{"host", "127.0.0.1:11111"}, {"sec-fetch-site", "cross-site"},
                           {"sec-fetch-mode", "navigate"}}, 403, member},
        {loopback, "GET", {{"host", "127.0.0.1:11111"}, {"sec-fetch-site", "cross-site"},
                           {"sec-fetch-mode", "navigate"}}, 403, "/setup/v1/dome/0/state"},
        {loopback, "GET", {{"host", "127.0.0.1:11111"}, {"sec-fetch-site", "cross-site"},
                           {"sec-fetch-mode", "navigate"}}, 403, ""},
        {loopback, "GET", {{"host", "127.0.0.1:11111"}, {"sec-fetch-site", "cross-site"},
                           {"sec-fetch-mode", "no-cors"}}, 403, "/setup"},
        {loopback, "GET", {{"host", "127.0.0.1:11111"}, {"sec-fetch-site", "none"},
                           {"sec-fetch-mode", "navigate"}}, 0, member},
        // Rebinding: another name for this address.
        {loopback, "GET", {{"host", "evil.example:11111"}}, 403},
        {loopback, "PUT", {{"host", "evil.example:11111"}}, 403},
        {loopback, "GET", {{"host", "127.0.0.1"}}, 403},
        {loopback, "GET", {{"host", "127.0.0.1:8080"}}, 403},
        {loopback, "GET", {{"host", "127.0.0.1:11111.evil.example"}}, 403},
        {loopback, "GET", {}, 400},
        {loopback, "GET", {{"host", "127.0.0.1:11111"}, {"host", "evil.example:11111"}}, 400},
        {loopback, "PUT", {{"host", "127.0.0.1:11111"}, {"origin", "http://127.0.0.1:11111"},
                           {"origin", "http://evil.example"}}, 403},
        {loopback, "PUT", {{"host", "127.0.0.1:11111"}, {"sec-fetch-site", "same-origin"},
                           {"sec-fetch-site", "cross-site"}}, 403},
        // Other pages.
        {loopback, "PUT", {{"host", "127.0.0.1:11111"}, {"origin", "http://evil.example"}}, 403},
        {loopback, "PUT", {{"host", "127.0.0.1:11111"}, {"origin", "null"}}, 403},
        {loopback, "PUT", {{"host", "127.0.0.1:11111"}, {"origin", "http://127.0.0.1:8080"}}, 403},
        {loopback, "PUT", {{"host", "127.0.0.1:11111"}, {"origin", "https://127.0.0.1:11111"}}, 403},
        {loopback, "PUT", {{"host", "127.0.0.1:11111"}, {"sec-fetch-site", "cross-site"}}, 403},
        {loopback, "PUT", {{"host", "127.0.0.1:11111"}, {"sec-fetch-site", "same-site"}}, 403},
        {loopback, "GET", {{"host", "127.0.0.1:11111"}, {"origin", "http://evil.example"}}, 403},
        // On port 80 a browser leaves the port out.
        {lan, "PUT", {{"host", "192.168.1.20"}, {"origin", "http://observatory.local"}}, 0},
        {lan, "GET", {{"host", "observatory.local:80"}}, 0},
        {lan, "GET", {{"host", "localhost"}}, 403},
        {lan, "GET", {{"host", "192.168.1.21"}}, 403},
    };
    for (const Case& c : cases) {
        Request r;
        r.method = c.method;
        r.path = c.path;
        r.headers = c.headers;
        std::string why;
        // The rows have no names, so the method, path and headers are joined to tell which one
        // failed.
        std::string shown = std::string(c.method) + " " + c.path;
        for (const auto& h : c.headers)
            shown += " " + h.first + ": " + h.second;
        EXPECT_EQ(qiralpaca::checkAccess(c.rules, r, why), c.status) << shown;
        // The reason must be there exactly when the request is refused, so neither a silent
        // refusal nor a stray reason passes.
        EXPECT_EQ(why.empty(), c.status == 0) << shown;
    }
}

// A body framed once only; a proxy in front could read a second length,
// or the chunks, otherwise than this server does.
TEST(HttpRules, ABodyIsFramedOnce)
{
    // The number of framing headers decides, not their values: two equal lengths of 5 are refused
    // even with another header between them, and so is a length of 0 beside chunks.
    struct Case {
        Values headers;
        bool ok;
    } cases[] = {
        {{}, true},
        {{{"content-length", "5"}}, true},
        {{{"transfer-encoding", "chunked"}}, true},
        {{{"content-length", "5"}, {"content-length", "7"}}, false},
        {{{"content-length", "5"}, {"host", "x"}, {"content-length", "5"}}, false},
        {{{"content-length", "5"}, {"transfer-encoding", "chunked"}}, false},
        {{{"transfer-encoding", "chunked"}, {"content-length", "0"}}, false},
    };
    for (const Case& c : cases) {
        std::string why;
        EXPECT_EQ(qiralpaca::framedOnce(c.headers, why), c.ok) << c.headers.size();
        EXPECT_EQ(why.empty(), c.ok);
    }
}

TEST(HttpRules, PlainTextIsInert)
{
    EXPECT_EQ(qiralpaca::inertText("not found: /a\x1b[2J\r\nX-Evil: 1\x7f\n"),
              "not found: /a?[2J??X-Evil: 1?\n");
    // The length is given because a string built from the bare literal would stop at the zero byte
    // and test only "a".
    EXPECT_EQ(qiralpaca::inertText(std::string("a\0b", 3)), "a?b");
    // Where char is signed these two bytes are negative, so a plain comparison with 0x20 would
    // wrongly replace them.
    EXPECT_EQ(qiralpaca::inertText("caf\xc3\xa9\n"), "caf\xc3\xa9\n");   // UTF-8 stays
}

}  // namespace
