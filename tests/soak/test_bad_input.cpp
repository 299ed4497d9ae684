// Bad input at domehost's edges: numbers out of any range on the command
// line, settings files that hold unreadable values or an over-long port
// name, and settings files that cannot be read as INI at all. Each is
// refused or handled with a clear message; nothing the user did not ask
// for reaches the controller, and the stored file stays as it was.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "host_run.h"
#include "qirsim.h"

namespace {

class HostEdges : public ::testing::Test {
protected:
    void SetUp() override
    {
        qirsim::Options o;
        o.pace = false;
        o.latencyMs = 1;
        m_sim.reset(new qirsim::PtyServer(o));
        std::string error;
        ASSERT_TRUE(m_sim->start(error)) << error;
        m_file = m_dir.path() + "/QIRDome.ini";
    }

    std::vector<std::string> sent() const { return m_sim->controller().commands(); }
    std::string port() const { return m_sim->devicePath(); }

    hostrun::TempDir m_dir;
    std::unique_ptr<qirsim::PtyServer> m_sim;
    std::string m_file;
};

bool has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

TEST_F(HostEdges, NumbersOutOfAnyRangeAreRefusedBeforeAnythingIsSent)
{
    const std::string stored = "[QIRDome]\nPortName=" + port() + "\nCloseOnPark=0\n";
    hostrun::writeFile(m_file, stored);
    const struct {
        std::vector<std::string> args;
        const char* named;  // the part of the message that names the bad input
    } cases[] = {
        {{"goto", "1e999"}, "1e999"},
        {{"goto", "360.0001"}, "360.0001"},
        {{"sync", "inf"}, "inf"},
        {{"sync", "-0.005"}, "-0.005"},   // reads -0.01 (-0.004 is north)
        {{"--timeout", "1e999", "home"}, "1e999"},
        {{"--poll-ms", "99999999999", "home"}, "99999999999"},
        {{"settings", "ticksPerRev=99999999999"}, "ticksPerRev"},
        {{"settings", "homePosition=1e999"}, "homePosition"},
        {{"settings", "homePosition="}, "homePosition"},
        {{"settings", "azimuthCoast=inf"}, "azimuthCoast"},
        {{"settings", "nbRainSensors=nan"}, "nbRainSensors"},
        {{"settings", "watchdogInterval=-1"}, "watchdogInterval"},
        // A good assignment ahead of a bad one is not applied either.
        {{"settings", "closeOnPark=1", "homePosition=abc"}, "homePosition=abc"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"--port", port(), "--settings", m_file};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.args.back());
        const hostrun::Result r = hostrun::run(args);
        EXPECT_EQ(1, r.status) << r.err;
        EXPECT_EQ(0u, r.err.rfind("domehost: ", 0)) << r.err;
        EXPECT_TRUE(has(r.err, c.named)) << r.err;
    }
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(stored, hostrun::readFile(m_file));
}

TEST_F(HostEdges, UnreadableOptionValuesAreReportedAndTheDefaultsUsed)
{
    const std::string stored = "[QIRDome]\nPortName=" + port() +
                               "\nDropout=abc\nAutoShutdown=99999999999\nCloseOnPark=-\n";
    hostrun::writeFile(m_file, stored);
    const hostrun::Result r = hostrun::run({"--settings", m_file, "info"});
    EXPECT_EQ(0, r.status) << r.err;
    for (const char* line : {"[QIRDome] Dropout=abc is not a whole number",
                             "[QIRDome] AutoShutdown=99999999999 is not a whole number",
                             "[QIRDome] CloseOnPark=- is not a whole number"})
        EXPECT_TRUE(has(r.err, line)) << r.err;
    // Only the link, with both shutdown options at their default (on).
    EXPECT_EQ(std::vector<std::string>({"HELP", "?", "2 DP", "+", "+", "+", "+", "ON", "RN"}),
              sent());
    EXPECT_EQ(stored, hostrun::readFile(m_file));
}

TEST_F(HostEdges, OverLongStoredPortNameFailsTheLinkWithAMessage)
{
    // Longer than the driver's 1000-byte port buffer: it opens the name cut
    // short, which the system refuses.
    const std::string stored = "[QIRDome]\nPortName=/dev/" + std::string(5000, 'x') + "\n";
    hostrun::writeFile(m_file, stored);
    const hostrun::Result r = hostrun::run({"--settings", m_file, "status"});
    EXPECT_EQ(2, r.status) << r.err;
    EXPECT_TRUE(has(r.err, "cannot link")) << r.err;
    EXPECT_TRUE(has(r.err, "File name too long")) << r.err;
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(stored, hostrun::readFile(m_file));
}

TEST_F(HostEdges, SettingsFileThatCannotBeReadIsRefusedAndKept)
{
    const std::string dir = m_dir.path() + "/a-folder.ini";
    ASSERT_EQ(0, ::mkdir(dir.c_str(), 0755));
    const std::string plain = m_dir.path() + "/plain";
    hostrun::writeFile(plain, "not a folder\n");
    const struct {
        const char* name;
        std::string text;  // written to the file first ("" : the path is used as it is)
        std::string path;
        const char* says;
    } cases[] = {
        {"a NUL byte", std::string("[QIRDome]\nPortName=", 19) + std::string(1, '\0') + "\n",
         m_file, "not a valid INI file"},
        {"an unclosed section", "[QIRDome\nPortName=/dev/ttyUSB0\n", m_file, "not a valid INI file"},
        {"a value without a key", "[QIRDome]\n=1\n", m_file, "not a valid INI file"},
        {"more than any settings file holds", std::string(17u << 20, ';'), m_file, "too large"},
        {"a folder", "", dir, "cannot read settings file"},
        {"a path through a plain file", "", plain + "/QIRDome.ini", "cannot read settings file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.text.empty())
            hostrun::writeFile(c.path, c.text);
        const hostrun::Result r =
            hostrun::run({"--port", port(), "--settings", c.path, "settings", "closeOnPark=1"});
        EXPECT_EQ(1, r.status) << r.err;
        EXPECT_TRUE(has(r.err, c.says)) << r.err;
        EXPECT_TRUE(has(r.err, c.path)) << r.err;
        if (!c.text.empty()) {
            EXPECT_TRUE(hostrun::readFile(c.path) == c.text) << "the file was changed";
        }
    }
    EXPECT_TRUE(sent().empty());
}

}  // namespace
