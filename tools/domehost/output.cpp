/*
 * Formats what domehost prints: messages for stderr, a usage hint that also yields the exit code,
 * elapsed time and quoted JSON text.
 */
#include "output.h"

#include <cstdarg>
#include <cstdio>

#include "services.h"

namespace domehost {

void say(const char* format, ...)
{
    std::fflush(stdout);
    std::fputs("domehost: ", stderr);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
}

int badInput(const std::string& message)
{
    // The message may quote user input, so it goes through "%s"; a '%' in it would otherwise be
    // read as a format.
    say("%s", message.c_str());
    std::fputs("Try 'domehost --help'.\n", stderr);
    return kExitBadInput;
}

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Returns s with its quotes. Bytes from 0x80 up pass unchanged, so UTF-8 input stays UTF-8.
std::string jsonString(const std::string& s)
{
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

}  // namespace domehost
