/*
 * Turns the controller's rain flag into a refusal text for an open request and into a safe or
 * unsafe reading with its reason. Link changes and status reads feed the signal, and its age is
 * judged at query time.
 */
#include "safety.h"

#include <cstdio>

namespace qirhost {

namespace {

const char* const kRainText = "the controller reports rain or snow";

}  // namespace

std::string openRefusalReason(const DomeView& view)
{
    if (!view.raining)
        return std::string();
    return std::string(kRainText) + "; nothing was sent";
}

std::string openRefusal(const DomeView& view)
{
    const std::string why = openRefusalReason(view);
    return why.empty() ? why : "open refused: " + why;
}

void SafetySignal::linked(bool up)
{
    m_linked = up;
    // A status from an earlier link must not vouch for a new one, so the signal stays unsafe until
    // the next good read.
    m_haveStatus = false;
    m_raining = false;
}

void SafetySignal::observed(const DomeView* view, Clock::time_point now)
{
    if (!view)
        return;   // the last good status ages
    m_haveStatus = true;
    m_raining = view->raining;
    m_lastStatus = now;
}

bool SafetySignal::safe(Clock::time_point now) const
{
    return m_linked && m_haveStatus && !m_raining &&
           std::chrono::duration<double>(now - m_lastStatus).count() <= kSafetyStatusMaxAgeS;
}

std::string SafetySignal::reason(Clock::time_point now) const
{
    // Same order as in safe, so the text names the first condition that fails.
    if (!m_linked)
        return "not connected";
    if (!m_haveStatus)
        return "no status from the controller yet";
    const double age = std::chrono::duration<double>(now - m_lastStatus).count();
    if (age > kSafetyStatusMaxAgeS) {
        char text[80];
        std::snprintf(text, sizeof text, "no status from the controller for %.0f s", age);
        return text;
    }
    return m_raining ? kRainText : "dry";
}

}  // namespace qirhost
