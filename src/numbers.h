// Numbers in controller replies, read the same way on every platform and
// in every locale.
//
// Both readers skip leading white space (space, tab, CR, LF, VT, FF),
// convert the longest prefix that is a plain decimal number and give 0
// where there is none, like atof and atoi, but with one defined result
// where C libraries and locales differ:
//   - only decimal numbers count: "nan", "inf", "infinity" and hexadecimal
//     forms ("0x1A", "0x1p4") have no numeric prefix beyond a leading "0",
//     so they read as 0;
//   - the decimal point is always '.', whatever LC_NUMERIC the host set;
//   - results are always finite: a real number beyond the double range
//     saturates at +-DBL_MAX, an integer beyond the int range at INT_MIN or
//     INT_MAX.
// A real number is <sign><digits>[.<digits>][e<sign><digits>] with at least
// one digit before or after the point; an exponent without digits is not
// part of the number.
#pragma once

#include <cstddef>

namespace qirnumbers {

double toDouble(const char* text);
int toInt(const char* text);

// Formats a command that starts with one number ("%3.2f MV\r\n") with the
// C library's formatted print, bounded by size, and puts back the '.' that
// a host locale may have replaced in that number: the controller reads
// "123.40", never "123,40". Returns what snprintf returned.
int formatCommand(char* buffer, std::size_t size, const char* format, double value);

}  // namespace qirnumbers
