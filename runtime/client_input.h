// What every host takes from a client as text: numbers in one strict form,
// and texts of bounded length. The Alpaca server, the INDI driver and
// domehost read a client's numbers with these, so that "0x10", "90abc",
// " 12" or "1,5" is refused the same everywhere rather than read as some
// number.
#pragma once

#include <cstddef>
#include <string>

namespace qirhost {

// A decimal as an invariant culture writes it: an optional sign, digits
// with an optional point (or a point and digits), an optional exponent with
// digits. No blanks, no hexadecimal, no names (nan, inf), no digit grouping,
// nothing after it.
bool isDecimalText(const std::string& text);

// The value of such a text, whatever the locale (a decimal too large for a
// double is +-infinity, which the ranges then refuse). False when text is
// not a decimal.
bool parseDecimal(const std::string& text, double& value);

// The longest text a client may set, in bytes: a serial port's path, a
// device's name (an INDI device to follow: INDI's own names are shorter),
// any other text.
constexpr std::size_t kPortPathMax = 255;
constexpr std::size_t kDeviceNameMax = 64;
constexpr std::size_t kTextMax = 4096;
// The longest number text: digits enough for any double, written out.
constexpr std::size_t kNumberTextMax = 64;

}  // namespace qirhost
