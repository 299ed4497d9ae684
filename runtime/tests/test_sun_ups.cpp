// The Sun against published almanac times, and the UPS client against a
// real upsd with NUT's dummy-ups driver on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <string>

#include "guards.h"
#include "nut_fixture.h"
#include "sun.h"
#include "ups_client.h"

namespace {

double utc(int y, int mo, int d, int h, int mi)
{
    std::tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    return static_cast<double>(timegm(&t));
}

// Sunrise (the Sun's centre at -0.8333 deg: refraction and the half
// diameter) and the start of civil twilight (-6 deg), as the almanac
// offices publish them to the minute: New York from the US Naval
// Observatory's rise/set and twilight tables, London from HM Nautical
// Almanac Office's. Local times, converted to UTC here. Ours must fall
// within a minute of the published minute.
TEST(Sun, RisesWhenTheAlmanacsSay)
{
    const qirhost::Site london{51.5074, -0.1278, 0};
    const qirhost::Site newYork{40.7128, -74.0060, 0};
    struct Case {
        const char* what;
        qirhost::Site site;
        double altitude;
        double publishedUtc;
    } cases[] = {
        {"London sunrise 2024-06-20, 04:43 BST", london, -0.8333, utc(2024, 6, 20, 3, 43)},
        {"London sunrise 2024-12-21, 08:04 GMT", london, -0.8333, utc(2024, 12, 21, 8, 4)},
        {"London civil dawn 2024-12-21, 07:24 GMT", london, -6, utc(2024, 12, 21, 7, 24)},
        {"New York sunrise 2024-06-20, 05:25 EDT", newYork, -0.8333, utc(2024, 6, 20, 9, 25)},
        {"New York sunrise 2024-12-21, 07:17 EST", newYork, -0.8333, utc(2024, 12, 21, 12, 17)},
        {"New York civil dawn 2024-12-21, 06:46 EST", newYork, -6, utc(2024, 12, 21, 11, 46)},
    };
    for (const Case& c : cases) {
        // From the local midnight before.
        const double found = qirhost::nextSunRise(c.site, c.altitude, c.publishedUtc - 4 * 3600);
        EXPECT_NEAR(found, c.publishedUtc, 60) << c.what << ": ours " << qirhost::utcMinuteText(found);
        // The altitude at the found time is the one asked for, and it rises.
        EXPECT_NEAR(qirhost::sunAltitude(c.site, found), c.altitude, 0.01) << c.what;
        EXPECT_GT(qirhost::sunAltitude(c.site, found + 60), c.altitude) << c.what;
    }
    // A polar night: no rise through -6 deg within two days at 89 deg north
    // in December.
    EXPECT_EQ(qirhost::nextSunRise({89, 0, 0}, -6, utc(2024, 12, 21, 0, 0)), -1);
    EXPECT_EQ(qirhost::utcMinuteText(utc(2027, 1, 3, 6, 41) + 59), "2027-01-03 06:41 UTC");
}

class Ups : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!nutfixture::Upsd::available()) {
            if (nutfixture::required())
                FAIL() << "QIRDOME_REQUIRE_NUT=1 but NUT's upsd and dummy-ups are not installed";
            GTEST_SKIP() << "NUT's upsd and dummy-ups are not installed (nut-server)";
        }
        std::string why;
        ASSERT_TRUE(m_upsd.start("OL", why)) << why;
        std::string error;
        ASSERT_TRUE(qirhost::parseUpsName(m_upsd.name(), m_name, error)) << error;
    }

    // Asks until the reading's status is `status` (the dummy reads its file
    // about once a second).
    qirhost::UpsReading askUntil(const std::string& status)
    {
        qirhost::UpsReading r;
        nutfixture::Upsd::waitUntil(
            [&] {
                r = qirhost::askUps(m_name);
                return r.reachable && r.status == status;
            },
            10);
        return r;
    }

    nutfixture::Upsd m_upsd;
    qirhost::UpsName m_name;
};

TEST_F(Ups, ReadsOnLineOnBatteryAndLowBatteryFromUpsd)
{
    struct Case {
        const char* status;
        bool onBattery, lowBattery;
    } cases[] = {{"OL", false, false}, {"OB", true, false}, {"OB LB", true, true},
                 {"OL CHRG", false, false}};
    for (const Case& c : cases) {
        m_upsd.setStatus(c.status);
        const qirhost::UpsReading r = askUntil(c.status);
        EXPECT_TRUE(r.reachable) << c.status << ": " << r.error << "\n" << m_upsd.logs();
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.onBattery, c.onBattery) << c.status;
        EXPECT_EQ(r.lowBattery, c.lowBattery) << c.status;
    }

    // A name upsd does not know, then upsd gone: unreachable, with why.
    qirhost::UpsName other = m_name;
    other.ups = "nosuch";
    qirhost::UpsReading r = qirhost::askUps(other);
    EXPECT_FALSE(r.reachable);
    EXPECT_EQ(r.error, "upsd answered ERR UNKNOWN-UPS");
    m_upsd.stopUpsd();
    r = qirhost::askUps(m_name);
    EXPECT_FALSE(r.reachable);
    EXPECT_EQ(r.error, "Connection refused");
}

TEST_F(Ups, TheWatchFollowsTheUpsOnItsOwnThreadAndThePowerGuardActs)
{
    qirhost::GuardConfig config;
    config.power = true;
    config.ups = m_name;
    config.onBatterySeconds = 0;
    qirhost::Guards guards(config);
    qirhost::GuardInputs in;
    in.statusRead = true;
    in.shutter = qirhost::ShutterView::Open;
    auto observe = [&] {
        in.monotonic = qirhost::monotonicSeconds();
        in.unix = qirhost::unixSeconds();
        return guards.observe(in);
    };
    ASSERT_TRUE(nutfixture::Upsd::waitUntil(
        [&] {
            observe();
            return guards.state(qirhost::GuardKind::Power).ups == "online";
        },
        20))
        << guards.state(qirhost::GuardKind::Power).text;
    m_upsd.setStatus("OB");
    bool acted = false;
    ASSERT_TRUE(nutfixture::Upsd::waitUntil([&] { return acted = acted || observe().act; }, 20))
        << guards.state(qirhost::GuardKind::Power).text;
    EXPECT_TRUE(guards.action().running());
}

// An upsd that accepts the connection and never answers: the exchange ends
// within its bound.
TEST(UpsClient, ASilentServerCostsOneExchangesBoundAtMost)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof in;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&in), &len), 0);
    qirhost::UpsName name;
    name.ups = "dummy";
    name.host = "127.0.0.1";
    name.port = ntohs(in.sin_port);
    const auto start = std::chrono::steady_clock::now();
    const qirhost::UpsReading r = qirhost::askUps(name, 0.3);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::close(fd);
    EXPECT_FALSE(r.reachable);
    EXPECT_EQ(r.error, "no answer in time");
    EXPECT_LT(took, 1.0);
    EXPECT_GE(took, 0.25);
}

}  // namespace
