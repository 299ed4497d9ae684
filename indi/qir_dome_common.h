// What the driver's two halves share beyond the runtime's operation table
// (runtime/dome_operations.h): the names they both use.
#pragma once

#include <string>

#include "azimuth.h"
#include "dome_operations.h"
#include "host_log.h"
#include "paths.h"

namespace qirindi {
namespace detail {

using qirhost::codeText;
using qirhost::domeOpInfo;
using qirhost::envOr;

inline const char* const kPolicyProperty = "DOME_SHUTTER_PARK_POLICY";
// The weather interface's one parameter: 0 dry, 1 rain (or no fresh status).
inline const char* const kRainParameter = "WEATHER_RAIN";
inline const char* const kWeatherGroup = "Weather";

// Logs "goto refused: not connected" as the runtime's refusal (what, why).
inline void logRefusal(const std::string& text)
{
    const std::string key = " refused: ";
    const size_t at = text.find(key);
    if (at == std::string::npos)
        qirhost::logWarning(text);
    else
        qirhost::logRefused(text.substr(0, at), text.substr(at + key.size()), "");
}

}  // namespace detail
}  // namespace qirindi
