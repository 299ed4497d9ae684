/*
 * Turns a client's raw XML message into either an empty string or the reason it is refused.
 * clientMessageProblem walks the vector's elements and hands each to textProblem, which weighs
 * only its byte count, or to numberTextProblem, which tries a plain decimal first and the
 * sexagesimal form second. The functions share no state, and the first bad element ends the walk.
 */
#include "qir_input.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "client_input.h"

namespace qirindi {

namespace {

bool allDigits(const std::string& t)
{
    // An empty string also yields npos, so without the first test the part "5." would count as
    // having a fraction.
    return !t.empty() && t.find_first_not_of("0123456789") == std::string::npos;
}

// D:M or D:M:S, each part digits with an optional fraction, the whole with
// an optional sign.
bool parseSexagesimal(const std::string& t, double& value)
{
    std::size_t i = !t.empty() && (t[0] == '-' || t[0] == '+') ? 1 : 0;
    double parts[3] = {0, 0, 0};
    int n = 0;
    for (;;) {
        if (n == 3)
            return false;
        // After the last colon find gives npos, the largest value, and min turns that into the end
        // of the text.
        const std::size_t end = std::min(t.find(':', i), t.size());
        const std::string part = t.substr(i, end - i);
        const std::size_t point = part.find('.');
        if (!allDigits(part.substr(0, point)) ||
            (point != std::string::npos && !allDigits(part.substr(point + 1))))
            return false;
        if (!qirhost::parseDecimal(part, parts[n++]))
            return false;
        if (end == t.size())
            break;
        i = end + 1;
    }
    if (n < 2)
        return false;
    // 12:30:36 gives 12 + 0.5 + 0.01 = 12.51.
    value = parts[0] + parts[1] / 60.0 + parts[2] / 3600.0;
    // The sign comes from the text because the parts are unsigned: -0:30 must become -0.5, and a
    // zero degree part could not carry the minus.
    if (t[0] == '-')
        value = -value;
    return true;
}

std::string trimmed(const char* text, std::size_t length)
{
    std::size_t from = 0, to = length;
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (from < to && blank(text[from]))
        ++from;
    while (to > from && blank(text[to - 1]))
        --to;
    return std::string(text + from, to - from);
}

}  // namespace

std::size_t textBound(const std::string& property, const std::string& element)
{
    (void)element;
    if (property == "DEVICE_PORT")
        return qirhost::kPortPathMax;
    if (property == "ACTIVE_DEVICES")
        return qirhost::kDeviceNameMax;
    return qirhost::kTextMax;
}

std::string textProblem(const std::string& property, const std::string& element,
                        std::size_t length)
{
    const std::size_t bound = textBound(property, element);
    // The bound itself still fits: 255 bytes pass for DEVICE_PORT, 256 do not.
    if (length <= bound)
        return std::string();
    return property + "." + element + " refused: a text of " + std::to_string(length) +
           " bytes, at most " + std::to_string(bound) + " taken; nothing changed";
}

std::string numberTextProblem(const std::string& property, const std::string& element,
                              const std::string& text)
{
    const std::string what = property + "." + element + " refused: ";
    if (text.size() > qirhost::kNumberTextMax)
        return what + "a number of " + std::to_string(text.size()) + " bytes, at most " +
               std::to_string(qirhost::kNumberTextMax) + " taken; nothing changed";
    double value = 0;
    if (text.empty() || !(qirhost::parseDecimal(text, value) || parseSexagesimal(text, value)))
        return what + "not a decimal number (nor D:M:S); nothing changed";
    // parseDecimal succeeds on 1e999 and gives infinity, so an overflow has to be caught here.
    if (!std::isfinite(value))
        return what + "not a finite number; nothing changed";
    return std::string();
}

std::string clientMessageProblem(XMLEle* root, std::string& property)
{
    const char* tag = tagXMLEle(root);
    const bool text = std::strcmp(tag, "newTextVector") == 0;
    const bool number = std::strcmp(tag, "newNumberVector") == 0;
    if (!text && !number)
        return std::string();
    // Set only for the two vector kinds judged here; for other messages the caller's string stays
    // as it was.
    property = findXMLAttValu(root, "name");
    for (XMLEle* e = nextXMLEle(root, 1); e; e = nextXMLEle(root, 0)) {
        if (std::strcmp(tagXMLEle(e), text ? "oneText" : "oneNumber") != 0)
            continue;
        const std::string element = findXMLAttValu(e, "name");
        const char* data = pcdataXMLEle(e);
        const int length = pcdatalenXMLEle(e);
        const std::size_t n = length > 0 ? static_cast<std::size_t>(length) : 0;
        // A text is measured with its surrounding blanks. A number is trimmed first, since the
        // strict parsers would refuse the line breaks XML may put around it.
        const std::string why = text ? textProblem(property, element, n)
                                     : numberTextProblem(property, element, trimmed(data, n));
        if (!why.empty())
            return why;
    }
    return std::string();
}

}  // namespace qirindi
