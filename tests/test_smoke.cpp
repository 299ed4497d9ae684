/*
 * Links the driver to a scripted serial fake, which answers by exact command, and checks that the
 * link succeeds and the firmware version is taken from a reply.
 */
#include <gtest/gtest.h>

#include "fakes.h"
#include "x2dome.h"

TEST(Smoke, LinkSendsHandshake)
{
    EventLog log;
    auto* serial = new FakeSerial(&log);
    serial->responder = [](const std::string& cmd) -> std::string {
        // The second line of this reply is the text the version check expects back.
        if (cmd == "HELP\r\n")
            return "QIR\nRevision 3.1\n>\r";
        if (cmd == "?\r\n")
            return "Posn 10.00\rRL 00\rD1 SHUT\rD2 SHUT\rRAIN OFF\r>\r";
        if (cmd == "+\r\n")
            return "Coast: 2\rHome Azimuth: 180.00\rEncoder Counts per 360: 5000\r>\r";
        return "";
    };
    auto* sleeper = new FakeSleeper(&log);
    X2Dome dome("", 0, serial, nullptr, sleeper, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(0, dome.establishLink());
    EXPECT_TRUE(dome.isLinked());
    FakeString s;
    dome.deviceInfoFirmwareVersion(s);
    EXPECT_EQ("Revision 3.1", s.text);
}
