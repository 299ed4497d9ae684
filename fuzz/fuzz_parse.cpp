// Reply cutting, field lookup and trimming on arbitrary bytes.
//
// Input: the text to cut, the key to look up and a trimming set, as escaped
// strings from the front; the delimiter from the last byte (0 CR, 1 LF,
// 2 space, 3 ':', anything else that byte itself).
// Each result is checked against a plain reading of the rules: pieces cut at
// every delimiter, no empty piece after a final delimiter, each piece trimmed
// of spaces, CRs and LFs; the first field holding the key; trimming removes
// exactly the run of set characters at each end. The number readers give a
// finite value for every text, and for a text that is only a short decimal
// number the value strtod gives.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_serial.h"
#include "numbers.h"
#include "qirdome.h"

namespace {

std::string plainTrim(const std::string& s, const std::string& set, bool left, bool right)
{
    if (set.empty())
        return s;
    size_t b = 0;
    size_t e = s.size();
    if (left)
        while (b < e && set.find(s[b]) != std::string::npos)
            ++b;
    if (right)
        while (e > b && set.find(s[e - 1]) != std::string::npos)
            --e;
    return s.substr(b, e - b);
}

FieldList plainCut(const std::string& text, char delimiter)
{
    const std::string set(" \r\n");
    FieldList out;
    std::string piece;
    bool open = false;
    for (char ch : text) {
        if (ch == delimiter) {
            out.push_back(plainTrim(piece, set, true, true));
            piece.clear();
            open = false;
        } else {
            piece += ch;
            open = true;
        }
    }
    if (open)
        out.push_back(plainTrim(piece, set, true, true));
    return out;
}

char delimiterFor(uint8_t c)
{
    switch (c) {
    case 0: return '\r';
    case 1: return '\n';
    case 2: return ' ';
    case 3: return ':';
    default: return static_cast<char>(c);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider in(data, size);
    const char delimiter = delimiterFor(in.ConsumeIntegral<uint8_t>());
    const std::string raw = in.ConsumeRandomLengthString(8192);
    const std::string key = in.ConsumeRandomLengthString(64);
    const std::string set = in.ConsumeRandomLengthString(16);

    CQIRDome dome;

    // The plug-in sees replies as zero-terminated text.
    const std::string text(raw.c_str());
    FieldList fields{"stale"};
    const int result = dome.parseFields(raw.c_str(), fields, delimiter);
    // A NUL delimiter never occurs inside zero-terminated text.
    const FieldList expected = delimiter != '\0' ? plainCut(text, delimiter)
                               : text.empty()     ? FieldList()
                                                  : FieldList{plainTrim(text, " \r\n", true, true)};
    FUZZ_CHECK(fields == expected);
    FUZZ_CHECK((result == QIR_COMMAND_FAILED) == fields.empty());
    FUZZ_CHECK(result == QIR_OK || result == QIR_COMMAND_FAILED);
    FUZZ_CHECK(fields.empty() == text.empty());
    for (const std::string& f : fields) {
        if (delimiter != '\0' && delimiter != ' ' && delimiter != '\r' && delimiter != '\n')
            FUZZ_CHECK(f.find(delimiter) == std::string::npos);
        if (!f.empty()) {
            FUZZ_CHECK(f.front() != ' ' && f.front() != '\r' && f.front() != '\n');
            FUZZ_CHECK(f.back() != ' ' && f.back() != '\r' && f.back() != '\n');
        }
    }

    // Lookup: the first field that holds the key, else empty.
    const std::string found = dome.findField(fields, key);
    std::string first;
    for (const std::string& f : fields) {
        if (f.find(key) != std::string::npos) {
            first = f;
            break;
        }
    }
    FUZZ_CHECK(found == first);
    FUZZ_CHECK(dome.findField(FieldList(), key).empty());

    // Trimming, with any set (NUL bytes included), on the raw bytes.
    std::string l = raw, r = raw, both = raw;
    std::string& lref = dome.ltrim(l, set);
    std::string& rref = dome.rtrim(r, set);
    std::string& bref = dome.trim(both, set);
    FUZZ_CHECK(&lref == &l && &rref == &r && &bref == &both);
    FUZZ_CHECK(l == plainTrim(raw, set, true, false));
    FUZZ_CHECK(r == plainTrim(raw, set, false, true));
    FUZZ_CHECK(both == plainTrim(raw, set, true, true));

    // Numbers: finite for every text; a text of up to 15 digits with an
    // optional sign and point (no exponent) reads as strtod reads it.
    const double real = qirnumbers::toDouble(text.c_str());
    FUZZ_CHECK(std::isfinite(real));
    (void)qirnumbers::toInt(text.c_str());
    const size_t lead = text.find_first_not_of("+-") == 1 ? 1 : 0;
    const std::string body = text.substr(lead);
    if (!body.empty() && body.size() <= 15 && body != "." &&
        body.find_first_not_of("0123456789.") == std::string::npos &&
        std::count(body.begin(), body.end(), '.') <= 1)
        FUZZ_CHECK(real == std::strtod(text.c_str(), nullptr));
    return 0;
}
