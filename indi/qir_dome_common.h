// What the driver's two halves share beyond the runtime's operation table
// (runtime/dome_operations.h): the names they both use.
#pragma once

#include "dome_operations.h"
#include "paths.h"

namespace qirindi {
namespace detail {

using qirhost::codeText;
using qirhost::domeOpInfo;
using qirhost::envOr;

inline const char* const kPolicyProperty = "DOME_SHUTTER_PARK_POLICY";

}  // namespace detail
}  // namespace qirindi
