// The azimuth rule every host applies to a goto or a sync, and the azimuth
// it then hands the plug-in, whose two decimals must never read 360.00.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "azimuth.h"

namespace {

std::string twoDecimals(double az)
{
    char text[64];
    std::snprintf(text, sizeof text, "%3.2f", az);   // as the plug-in sends it
    return text;
}

TEST(Azimuth, OneRuleAndWhatGoesToThePlugIn)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double az;
        bool valid;
        double sent;   // when valid
    } cases[] = {
        {-0.01, false, 0},   {0, true, 0},           {-0.0, true, 0},
        {123.4, true, 123.4}, {359.99, true, 359.99}, {359.994, true, 359.994},
        {359.996, true, 0},  {359.9999999, true, 0}, {std::nextafter(360.0, 0.0), true, 0},
        {360, false, 0},     {360.004, false, 0},    {nan, false, 0},
        {inf, false, 0},     {-inf, false, 0},       {1e9, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.az);
        const std::string problem = qirhost::azimuthProblem(c.az);
        EXPECT_EQ(qirhost::validAzimuth(c.az), c.valid);
        EXPECT_EQ(problem, c.valid ? "" : "an azimuth lies in 0 <= az < 360");
        if (c.valid) {
            EXPECT_EQ(qirhost::azimuthToSend(c.az), c.sent);
        }
    }

    // Around the edge, to the last bit: what is sent never reads 360.00, and
    // an azimuth that reads below it goes as it is (but for the last ulps
    // below the rounding point, which go as north too).
    const double edge = 359.995;
    double az = edge - 2e-9;
    for (int i = 0; i < 200000 && az < 360.0; ++i, az = std::nextafter(az, 400.0)) {
        const double sent = qirhost::azimuthToSend(az);
        ASSERT_NE(twoDecimals(sent), "360.00") << twoDecimals(az) << " from " << az;
        if (twoDecimals(az) == "360.00") {
            ASSERT_EQ(sent, 0.0);
        } else if (az < edge - 1e-9) {
            ASSERT_EQ(sent, az);
        }
    }
    for (double a = 359.9; a < 360.0; a += 0.0001)
        ASSERT_NE(twoDecimals(qirhost::azimuthToSend(a)), "360.00") << a;
}

}  // namespace
