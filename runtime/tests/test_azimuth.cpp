// The azimuth rule every host applies to a goto or a sync, the azimuth it
// then hands the plug-in (whose two decimals must never read 360.00 nor
// -0.00), and the home azimuth the controller keeps in whole degrees.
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
        const char* wire;   // when valid
    } cases[] = {
        {-0.01, false, ""},      {-0.005, false, ""},          {-0.004, true, "0.00"},
        {-0.0, true, "0.00"},    {0, true, "0.00"},            {0.004, true, "0.00"},
        {0.005, true, "0.01"},   {123.4, true, "123.40"},      {123.456, true, "123.46"},
        {359.99, true, "359.99"}, {359.994, true, "359.99"},   {359.995, true, "0.00"},
        {359.996, true, "0.00"}, {359.9999999, true, "0.00"},
        {std::nextafter(360.0, 0.0), true, "0.00"},
        {360, false, ""},        {360.004, false, ""},         {nan, false, ""},
        {inf, false, ""},        {-inf, false, ""},            {1e9, false, ""},
        {-1e300, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.az);
        const std::string problem = qirhost::azimuthProblem(c.az);
        EXPECT_EQ(qirhost::validAzimuth(c.az), c.valid);
        EXPECT_EQ(problem, c.valid ? "" : "an azimuth lies in 0 <= az < 360");
        if (c.valid) {
            EXPECT_EQ(twoDecimals(qirhost::azimuthToSend(c.az)), c.wire);
            EXPECT_FALSE(std::signbit(qirhost::azimuthToSend(c.az)));
        }
    }

    // Across the whole range and to the last bit around both ends: what is
    // sent is its own two decimals (so the reached azimuth is compared with
    // what went out), never reads 360.00 or -0.00, and lies within half a
    // hundredth of the client's azimuth, or of north.
    auto check = [](double az) {
        const double sent = qirhost::azimuthToSend(az);
        const std::string wire = twoDecimals(sent);
        ASSERT_NE(wire, "360.00") << az;
        ASSERT_NE(wire[0], '-') << az;
        ASSERT_EQ(std::stod(wire), sent) << az;
        const double off = std::fabs(std::remainder(sent - az, 360.0));
        ASSERT_LE(off, 0.005 + 1e-9) << az;
    };
    for (double a = -0.0049; a < 360.0; a += 0.0007)
        check(a);
    for (double edge : {359.995, -0.005, 0.0}) {
        double az = edge - 1e-9;
        for (int i = 0; i < 100000; ++i, az = std::nextafter(az, 400.0))
            if (qirhost::validAzimuth(az))
                check(az);
    }
}

TEST(Azimuth, HomeInWholeDegrees)
{
    const struct {
        double az, sent;
    } cases[] = {
        {0, 0},     {-0.0, 0},    {0.49, 0},      {0.5, 1},      {12.345, 12},
        {123.5, 124}, {200, 200}, {359.49, 359},  {359.5, 0},    {359.99, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.az);
        EXPECT_EQ(qirhost::homeAzimuthToSend(c.az), c.sent);
        EXPECT_FALSE(std::signbit(qirhost::homeAzimuthToSend(c.az)));
    }
}

}  // namespace

#include "client_input.h"

namespace {

// The one form every host takes a client's number in.
TEST(ClientNumbers, DecimalsOnly)
{
    const struct {
        const char* text;
        bool ok;
        double value;
    } cases[] = {
        {"90", true, 90},        {"-0", true, -0.0},     {"+12.5", true, 12.5},
        {".5", true, 0.5},       {"5.", true, 5},        {"1e2", true, 100},
        {"1E-2", true, 0.01},    {"1e999", true, HUGE_VAL}, {"-1e999", true, -HUGE_VAL},
        {"1e-999", true, 0},     {"0x10", false, 0},     {"90abc", false, 0},
        {" 12", false, 0},       {"12 ", false, 0},      {"1,5", false, 0},
        {"", false, 0},          {"-", false, 0},        {".", false, 0},
        {"1e", false, 0},        {"nan", false, 0},      {"inf", false, 0},
        {"1_000", false, 0},     {"0x1p4", false, 0},    {"12:30", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        double v = -7;
        EXPECT_EQ(qirhost::isDecimalText(c.text), c.ok);
        EXPECT_EQ(qirhost::parseDecimal(c.text, v), c.ok);
        if (c.ok) {
            EXPECT_EQ(v, c.value);
        }
    }
}

}  // namespace
