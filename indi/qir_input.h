// What the driver takes from a client, checked on the raw XML before INDI's
// library reads it: every client message reaches the driver through the
// library's dispatch(), which main.cpp takes over, so a text or a number is
// judged on what the client wrote.
//
//   - a text longer than its bound is refused whole: a serial port's path
//     (DEVICE_PORT) at most 255 bytes, a device to follow (ACTIVE_DEVICES)
//     64, any other text 4 KiB. INDI's library echoes a text it takes in
//     messages of its own, and fails on very long ones (64 KiB and more);
//     no such text gets that far. ISNewText checks the same bounds again for
//     what arrives another way.
//   - a number is a decimal as every host takes it (client_input.h in the
//     runtime), or INDI's sexagesimal D:M or D:M:S in the same digits, at
//     most 64 bytes, and finite. INDI's own reading takes "0x10" as 16 and
//     "90abc" as 90; here they are refused. The values' ranges are the
//     properties' own checks (ISNewNumber and the base's hooks).
//
// A refusal names the property, the element and the bound, never the text.
#pragma once

#include <cstddef>
#include <string>

#include "lilxml.h"

namespace qirindi {

// The longest text the element of the text vector property takes.
std::size_t textBound(const std::string& property, const std::string& element);
// "" when a text of length bytes fits, else why not.
std::string textProblem(const std::string& property, const std::string& element,
                        std::size_t length);
// "" when text is a number (as above), else why not.
std::string numberTextProblem(const std::string& property, const std::string& element,
                              const std::string& text);

// What is wrong with a client's message (a new text or number vector), or
// "" (also for every other message); property gets the vector's name.
std::string clientMessageProblem(XMLEle* root, std::string& property);

}  // namespace qirindi
