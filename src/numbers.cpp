#include "numbers.h"

#include <cfloat>
#include <climits>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace qirnumbers {

namespace {

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Skips white space and an optional sign; true for a minus.
bool leadIn(const char*& p)
{
    while (isSpace(*p))
        ++p;
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+')
        ++p;
    return negative;
}

// Powers of ten that a double holds exactly.
const double kExactPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                               1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                               1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
const int kMaxExactPower = 22;
// Up to 19 significant digits fit a 64-bit integer.
const int kMaxDigits = 19;
// Beyond these decimal exponents every value overflows or is zero.
const int kExponentCap = 100000;

}  // namespace

double toDouble(const char* text)
{
    const char* p = text;
    const bool negative = leadIn(p);

    uint64_t mantissa = 0;
    int digits = 0;        // significant digits kept in mantissa
    int exponent = 0;      // decimal exponent of mantissa's last digit
    bool any = false;
    // Keeps a digit while the mantissa has room (leading zeros cost none);
    // false once the digit is dropped.
    auto keep = [&](char c) {
        any = true;
        if (digits >= kMaxDigits)
            return false;
        if (mantissa != 0 || c != '0') {
            mantissa = mantissa * 10 + static_cast<unsigned>(c - '0');
            ++digits;
        }
        return true;
    };
    for (; isDigit(*p); ++p) {
        if (!keep(*p))
            ++exponent;  // a dropped digit before the point
    }
    if (*p == '.') {
        ++p;
        for (; isDigit(*p); ++p) {
            if (keep(*p))
                --exponent;
        }
    }
    if (!any)
        return 0.0;

    if (*p == 'e' || *p == 'E') {
        const char* q = p + 1;
        const bool expNegative = *q == '-';
        if (*q == '-' || *q == '+')
            ++q;
        if (isDigit(*q)) {
            int e = 0;
            for (; isDigit(*q); ++q) {
                if (e < kExponentCap)
                    e = e * 10 + (*q - '0');
            }
            exponent += expNegative ? -e : e;
        }
    }

    double value = static_cast<double>(mantissa);
    if (mantissa == 0) {
        value = 0.0;
    } else if (exponent + digits > DBL_MAX_10_EXP + 1) {
        value = DBL_MAX;
    } else if (exponent + digits < DBL_MIN_10_EXP - DBL_DIG - 2) {
        value = 0.0;
    } else if (exponent >= 0) {
        // Exact, and correctly rounded while both factors are exact.
        while (exponent > kMaxExactPower) {
            value *= kExactPowers[kMaxExactPower];
            exponent -= kMaxExactPower;
        }
        value *= kExactPowers[exponent];
        if (value > DBL_MAX)
            value = DBL_MAX;
    } else {
        while (exponent < -kMaxExactPower) {
            value /= kExactPowers[kMaxExactPower];
            exponent += kMaxExactPower;
        }
        value /= kExactPowers[-exponent];
    }
    return negative ? -value : value;
}

int toInt(const char* text)
{
    const char* p = text;
    const bool negative = leadIn(p);
    // Accumulated as a negative number, which reaches INT_MIN.
    long long value = 0;
    for (; isDigit(*p); ++p) {
        value = value * 10 - (*p - '0');
        if (value < INT_MIN) {
            value = INT_MIN - 1LL;  // saturated; keep reading the digits
        }
    }
    if (!negative)
        return value < -static_cast<long long>(INT_MAX) ? INT_MAX : static_cast<int>(-value);
    return value < INT_MIN ? INT_MIN : static_cast<int>(value);
}

int formatCommand(char* buffer, std::size_t size, const char* format, double value)
{
    const int n = std::snprintf(buffer, size, format, value);
    if (size == 0)
        return n;
    const char* point = std::localeconv()->decimal_point;
    if (!point || point[0] == '\0' || std::strcmp(point, ".") == 0)
        return n;
    // The number is the first word; only there may the point stand.
    const std::size_t pointLength = std::strlen(point);
    char* const end = buffer + std::strcspn(buffer, " ");
    for (char* at = buffer; at + pointLength <= end; ++at) {
        if (std::strncmp(at, point, pointLength) == 0) {
            *at = '.';
            std::memmove(at + 1, at + pointLength, std::strlen(at + pointLength) + 1);
            break;
        }
    }
    return n;
}

}  // namespace qirnumbers
