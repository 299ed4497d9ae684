// The rain sensor as a safety signal: safe only while linked with a fresh,
// dry status; and the open refused at the request in rain.
#include <gtest/gtest.h>

#include "safety.h"

namespace {

using Clock = qirhost::SafetySignal::Clock;

Clock::time_point at(double seconds)
{
    return Clock::time_point() + std::chrono::hours(1) +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

TEST(Safety, SafeOnlyWhileLinkedWithAFreshDryStatus)
{
    qirhost::DomeView dry, wet;
    wet.raining = true;
    qirhost::SafetySignal s;
    EXPECT_FALSE(s.safe(at(0)));
    EXPECT_EQ("not connected", s.reason(at(0)));

    s.linked(true);
    EXPECT_FALSE(s.safe(at(0)));   // no status yet
    s.observed(&dry, at(1));
    EXPECT_TRUE(s.safe(at(1)));
    EXPECT_EQ("dry", s.reason(at(1)));
    EXPECT_TRUE(s.safe(at(6)));            // 5 s old: still fresh
    s.observed(nullptr, at(6.5));          // a failed read does not refresh it
    EXPECT_FALSE(s.safe(at(6.5)));
    EXPECT_EQ("no status from the controller for 6 s", s.reason(at(6.5)));
    s.observed(&wet, at(7));
    EXPECT_FALSE(s.safe(at(7)));
    EXPECT_EQ("the controller reports rain or snow", s.reason(at(7)));
    s.observed(&dry, at(8));
    EXPECT_TRUE(s.safe(at(8)));
    s.linked(false);
    EXPECT_FALSE(s.safe(at(8)));
    s.linked(true);
    EXPECT_FALSE(s.safe(at(8)));   // a new link waits for its own status
}

TEST(Safety, AnOpenInRainIsRefusedAtTheRequest)
{
    qirhost::DomeView v;
    EXPECT_EQ("", qirhost::openRefusal(v));
    v.raining = true;
    const std::string why = qirhost::openRefusal(v);
    EXPECT_NE(why.find("rain"), std::string::npos);
    EXPECT_NE(why.find("nothing was sent"), std::string::npos);
    EXPECT_EQ(why, "open refused: " + qirhost::openRefusalReason(v));
}

}  // namespace
