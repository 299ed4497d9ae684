#include "client_input.h"

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale>
#include <sstream>

namespace qirhost {

bool isDecimalText(const std::string& t)
{
    std::size_t i = 0;
    const std::size_t n = t.size();
    auto digits = [&] {
        const std::size_t from = i;
        while (i < n && t[i] >= '0' && t[i] <= '9')
            ++i;
        return i - from;
    };
    if (i < n && (t[i] == '+' || t[i] == '-'))
        ++i;
    std::size_t mantissa = digits();
    if (i < n && t[i] == '.') {
        ++i;
        mantissa += digits();
    }
    if (mantissa == 0)
        return false;
    if (i < n && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < n && (t[i] == '+' || t[i] == '-'))
            ++i;
        if (digits() == 0)
            return false;
    }
    return i == n;
}

bool parseDecimal(const std::string& text, double& value)
{
    if (!isDecimalText(text))
        return false;
    // strtod reads the host's decimal point; a stream with the classic
    // locale always reads '.'. An out-of-range decimal fails the stream.
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    double v = 0;
    in >> v;
    if (in.fail()) {
        // Beyond the double range (or below it): 1e999 is infinite, 1e-999 zero.
        const std::size_t e = text.find_first_of("eE");
        const bool tiny = e != std::string::npos && text.find('-', e) != std::string::npos;
        const bool negative = text[0] == '-';
        v = tiny ? 0.0 : HUGE_VAL;
        if (negative)
            v = -v;
    }
    value = v;
    return true;
}

}  // namespace qirhost
