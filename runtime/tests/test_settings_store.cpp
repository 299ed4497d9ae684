// The one settings store of a computer: which file a host takes, an earlier
// per-host file taken over, writers that do not lose each other's keys, a
// store used read-only, and what a link's changes to the controller log.
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "inifile.h"
#include "link_options.h"
#include "log.h"
#include "settings_store.h"

namespace {

namespace fs = std::filesystem;
using qirhost::IniFile;
using qirhost::LogLevel;

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

class Scratch : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string templ = (fs::temp_directory_path() / "qirdome-store-XXXXXX").string();
        ASSERT_NE(mkdtemp(&templ[0]), nullptr);
        dir = templ;
        for (const char* name : {"HOME", "XDG_CONFIG_HOME", "QIRDOME_SETTINGS", "QIRDOME_SYSTEM_DIR"}) {
            const char* v = std::getenv(name);
            saved.emplace_back(name, v ? std::string(v) : std::string("\x01"));
        }
        ::setenv("HOME", (dir + "/home").c_str(), 1);
        ::unsetenv("XDG_CONFIG_HOME");
        ::unsetenv("QIRDOME_SETTINGS");
        ::setenv("QIRDOME_SYSTEM_DIR", (dir + "/system").c_str(), 1);
        qirhost::setLogSink([this](LogLevel l, const std::string& t) { log.emplace_back(l, t); });
    }
    void TearDown() override
    {
        qirhost::setLogSink(nullptr);
        for (const auto& s : saved) {
            if (s.second == "\x01")
                ::unsetenv(s.first.c_str());
            else
                ::setenv(s.first.c_str(), s.second.c_str(), 1);
        }
        std::error_code ec;
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(dir, ec);
    }
    std::string logged(LogLevel level) const
    {
        std::string all;
        for (const auto& l : log)
            if (l.first == level)
                all += l.second + "\n";
        return all;
    }

    std::string dir;
    std::vector<std::pair<std::string, std::string>> saved;
    std::vector<std::pair<LogLevel, std::string>> log;
};

using SettingsChoice = Scratch;

TEST_F(SettingsChoice, GivenThenEnvironmentThenSystemFolderThenPerUser)
{
    const std::string system = dir + "/system/QIRDome.ini";
    const std::string perUser = dir + "/home/.config/qirdome/QIRDome.ini";
    const struct {
        const char* given;
        const char* env;       // QIRDOME_SETTINGS
        bool systemFolder;     // the system folder exists
        const char* xdg;       // XDG_CONFIG_HOME below the scratch folder, or null
        std::string path;
        const char* origin;
        bool shared;
    } cases[] = {
        {"/x/given.ini", "/x/env.ini", true, nullptr, "/x/given.ini", "--settings", false},
        {"", "/x/env.ini", true, nullptr, "/x/env.ini", "$QIRDOME_SETTINGS", false},
        {"", "", true, nullptr, system, "the system-wide store", true},
        {"", "", false, nullptr, perUser, "the per-user store", true},
        {"", "", false, "/xdg", dir + "/xdg/qirdome/QIRDome.ini", "the per-user store", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.given) + "|" + c.env + "|" + (c.systemFolder ? "system" : "-"));
        std::error_code ec;
        fs::remove_all(dir + "/system", ec);
        if (c.systemFolder)
            fs::create_directories(dir + "/system");
        ::setenv("QIRDOME_SETTINGS", c.env, 1);
        if (c.xdg)
            ::setenv("XDG_CONFIG_HOME", (dir + c.xdg).c_str(), 1);
        else
            ::unsetenv("XDG_CONFIG_HOME");
        const qirhost::SettingsChoice got = qirhost::chooseSettings(c.given);
        EXPECT_EQ(got.path, c.path);
        EXPECT_EQ(got.origin, c.origin);
        EXPECT_EQ(got.shared, c.shared);
    }
    // Without the variable, the packages' folder.
    ::unsetenv("QIRDOME_SYSTEM_DIR");
    EXPECT_EQ(qirhost::systemSettingsFolder(), "/var/lib/qirdome");
}

// Hosts writing the same file at once, each its own keys through its own
// IniFile loaded before the others wrote: every key of every writer is in
// the file afterwards, and the file keeps its group-writable mode.
TEST_F(SettingsChoice, ConcurrentWritersKeepEachOthersKeys)
{
    const std::string path = dir + "/QIRDome.ini";
    writeFile(path, "; shared\n[QIRDome]\nPortName=/dev/ttyUSB0\n");
    ASSERT_EQ(::chmod(path.c_str(), 0664), 0);
    const mode_t oldMask = ::umask(022);
    const int writers = 6, keys = 25;
    std::vector<std::thread> threads;
    std::vector<int> failures(writers, 0);
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            IniFile ini;
            std::string error;
            if (!ini.load(path, error)) {
                ++failures[w];
                return;
            }
            for (int k = 0; k < keys; ++k)
                if (ini.set(w % 2 ? "QIRDome" : "Other", "w" + std::to_string(w) + "k" + std::to_string(k),
                            std::to_string(k)) != 0)
                    ++failures[w];
        });
    }
    for (auto& t : threads)
        t.join();
    ::umask(oldMask);
    for (int w = 0; w < writers; ++w)
        EXPECT_EQ(failures[w], 0) << "writer " << w;

    IniFile after;
    std::string error;
    ASSERT_TRUE(after.load(path, error)) << error;
    std::string value;
    EXPECT_TRUE(after.get("QIRDome", "PortName", value));
    int found = 0;
    for (int w = 0; w < writers; ++w)
        for (int k = 0; k < keys; ++k)
            found += after.get(w % 2 ? "QIRDome" : "Other",
                               "w" + std::to_string(w) + "k" + std::to_string(k), value) &&
                     value == std::to_string(k);
    EXPECT_EQ(found, writers * keys);
    EXPECT_EQ(readFile(path).rfind("; shared\n", 0), 0u);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0664u);

    // One that loaded long ago changes a key another changed since: only
    // its own key is its.
    IniFile early, late;
    ASSERT_TRUE(early.load(path, error));
    ASSERT_TRUE(late.load(path, error));
    ASSERT_EQ(late.set("QIRDome", "RainShutdown", "1"), 0);
    ASSERT_EQ(early.set("QIRDome", "AutoShutdown", "0"), 0);
    ASSERT_TRUE(after.load(path, error));
    EXPECT_TRUE(after.get("QIRDome", "RainShutdown", value) && value == "1");
    EXPECT_TRUE(after.get("QIRDome", "AutoShutdown", value) && value == "0");
    // A reload brings what another wrote.
    ASSERT_EQ(late.set("QIRDome", "RainShutdown", "0"), 0);
    ASSERT_TRUE(early.reload(error)) << error;
    EXPECT_TRUE(early.get("QIRDome", "RainShutdown", value) && value == "0");
}

// A new file in a folder shared by a group is group-writable whatever the
// umask (the Alpaca service runs with 0027).
TEST_F(SettingsChoice, NewFileInAGroupFolderIsGroupWritable)
{
    const std::string folder = dir + "/system";
    fs::create_directories(folder);
    ASSERT_EQ(::chmod(folder.c_str(), 02775), 0);
    const mode_t oldMask = ::umask(027);
    IniFile ini;
    std::string error;
    ASSERT_TRUE(ini.load(folder + "/QIRDome.ini", error));
    EXPECT_EQ(ini.set("QIRDome", "RainShutdown", "1"), 0);
    ::umask(oldMask);
    struct stat st;
    ASSERT_EQ(::stat((folder + "/QIRDome.ini").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0664u);
}

TEST_F(SettingsChoice, EarlierPerHostFileIsTakenOverOnce)
{
    const std::string earlier = dir + "/home/.config/domehost/QIRDome.ini";
    fs::create_directories(dir + "/home/.config/domehost");
    writeFile(earlier, "[QIRDome]\nPortName=/dev/ttyACM0\nRainShutdown=0\n[Alpaca]\nUniqueID=x\n");
    fs::create_directories(dir + "/system");
    const qirhost::SettingsChoice choice = qirhost::chooseSettings("");
    IniFile ini;
    std::string error;
    ASSERT_TRUE(qirhost::openSettings(ini, choice, earlier, error)) << error;
    std::string value;
    EXPECT_TRUE(ini.get("QIRDome", "RainShutdown", value) && value == "0");
    EXPECT_TRUE(ini.get("QIRDome", "PortName", value) && value == "/dev/ttyACM0");
    EXPECT_FALSE(ini.get("Alpaca", "UniqueID", value));
    EXPECT_NE(logged(LogLevel::Info).find("took the values of " + earlier + " into " + choice.path),
              std::string::npos)
        << logged(LogLevel::Info);

    // Once the store exists, an earlier file is no longer read.
    writeFile(earlier, "[QIRDome]\nRainShutdown=1\n");
    IniFile again;
    ASSERT_TRUE(qirhost::openSettings(again, choice, earlier, error)) << error;
    EXPECT_TRUE(again.get("QIRDome", "RainShutdown", value) && value == "0");
    // The per-user store, whose folder does not exist yet, likewise.
    fs::remove_all(dir + "/system");
    writeFile(earlier, "[QIRDome]\nCloseOnPark=1\n");
    const qirhost::SettingsChoice perUser = qirhost::chooseSettings("");
    ASSERT_EQ(perUser.path, dir + "/home/.config/qirdome/QIRDome.ini");
    IniFile mine;
    ASSERT_TRUE(qirhost::openSettings(mine, perUser, earlier, error)) << error;
    EXPECT_TRUE(mine.get("QIRDome", "CloseOnPark", value) && value == "1");
    EXPECT_EQ(readFile(perUser.path), "[QIRDome]\nCloseOnPark=1\n");
    // Nor for a file named on purpose.
    IniFile named;
    const qirhost::SettingsChoice given = qirhost::chooseSettings(dir + "/named.ini");
    ASSERT_TRUE(qirhost::openSettings(named, given, earlier, error)) << error;
    EXPECT_FALSE(named.get("QIRDome", "RainShutdown", value));
}

// Runs body in a child process as nobody when the test runs as root (who
// may write any file), else here; body answers "" or what went wrong.
std::string asUnprivileged(const std::function<std::string()>& body)
{
    if (::geteuid() != 0)
        return body();
    int fds[2];
    if (::pipe(fds) != 0)
        return "no pipe";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        // "done" tells a body that ran from a child that died on its way.
        std::string out = ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0
                              ? "done" + body()
                              : std::string("cannot become nobody");
        if (::write(fds[1], out.data(), out.size()) < 0) {
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buf[512];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return out.rfind("done", 0) == 0 ? out.substr(4) : "the child ended early: " + out;
}

// A store that may not be written: the host says which and why, and goes
// on with it; a change holds for the run (also over a fresh read) and the
// file stays as it is; the warning that it is not kept comes once a key.
TEST_F(SettingsChoice, StoreThatCannotBeWrittenIsUsedReadOnly)
{
    const std::string locked = dir + "/locked";
    const std::string path = locked + "/QIRDome.ini";
    fs::create_directories(locked);
    writeFile(path, "[QIRDome]\nRainShutdown=0\n");
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(locked.c_str(), 0555), 0);
    const std::string failures = asUnprivileged([&]() -> std::string {
        std::string bad;
        auto check = [&bad](bool ok, const std::string& what) {
            if (!ok)
                bad += what + "\n";
        };
        IniFile ini;
        std::string error;
        std::vector<std::string> warnings;
        if (!qirhost::openSettings(ini, qirhost::chooseSettings(path), "", error, &warnings))
            return "not opened: " + error;
        check(ini.readOnly(), "not read-only");
        check(warnings.size() == 1, "warnings: " + std::to_string(warnings.size()));
        const std::string w = warnings.empty() ? std::string() : warnings[0];
        check(w.find("settings file " + path + " cannot be written") != std::string::npos, w);
        check(w.find("Permission denied") != std::string::npos, w);
        check(logged(LogLevel::Warning).find(w) != std::string::npos, "not logged: " + w);
        check(ini.set("QIRDome", "RainShutdown", "1") == 0, "set failed");
        check(ini.set("QIRDome", "RainShutdown", "0") == 0, "set failed");
        check(ini.set("QIRDome", "RainShutdown", "1") == 0, "set failed");
        std::string value;
        check(ini.reload(error), "reload: " + error);
        check(ini.get("QIRDome", "RainShutdown", value) && value == "1", "not held: " + value);
        check(readFile(path) == "[QIRDome]\nRainShutdown=0\n", "file changed: " + readFile(path));
        const std::string said = logged(LogLevel::Warning);
        check(said.find("[QIRDome] RainShutdown=1 holds for this run only") != std::string::npos,
              said);
        check(said.find("holds for this run only") == said.rfind("holds for this run only"),
              "said twice: " + said);
        return bad;
    });
    EXPECT_EQ(failures, "");
    ::chmod(locked.c_str(), 0755);
}

// A key kept in memory (domehost's simulator port) never reaches the file,
// while the other keys are written as usual.
TEST_F(SettingsChoice, KeyKeptInMemoryIsNotWritten)
{
    const std::string path = dir + "/QIRDome.ini";
    writeFile(path, "[QIRDome]\nPortName=/dev/ttyUSB0\n");
    IniFile ini;
    std::string error;
    ASSERT_TRUE(ini.load(path, error));
    ini.keepInMemory("QIRDome", "PortName");
    ASSERT_EQ(ini.set("QIRDome", "PortName", "/dev/pts/9"), 0);
    ASSERT_EQ(ini.set("QIRDome", "CloseOnPark", "1"), 0);
    ASSERT_TRUE(ini.reload(error));
    std::string value;
    EXPECT_TRUE(ini.get("QIRDome", "PortName", value) && value == "/dev/pts/9");
    EXPECT_EQ(readFile(path), "[QIRDome]\nPortName=/dev/ttyUSB0\nCloseOnPark=1\n");
}


TEST(LinkChanges, OnlyAChangedControllerValueWarnsWithBothValues)
{
    const std::string store = "/var/lib/qirdome/QIRDome.ini";
    const struct {
        bool read, before, sent, rain;
        LogLevel level;
        const char* text;   // "" : nothing
    } cases[] = {
        {true, false, true, true, LogLevel::Warning,
         "the link set the controller's rain shutdown to on (it was off), from "
         "/var/lib/qirdome/QIRDome.ini"},
        {true, true, true, false, LogLevel::Warning,
         "the link set the controller's rain shutdown to off (it was on), from "
         "/var/lib/qirdome/QIRDome.ini"},
        {true, true, true, true, LogLevel::Warning, ""},
        {true, false, false, true, LogLevel::Warning, ""},   // nothing was sent
        {false, false, true, true, LogLevel::Info,
         "the link set the controller's rain shutdown to on, from /var/lib/qirdome/QIRDome.ini "
         "(the controller did not report it before)"},
    };
    for (const auto& c : cases) {
        LinkOptions o;
        o.rainSnowRead = c.read;
        o.rainSnowBefore = c.before;
        o.sent = c.sent;
        o.autoShutdown = !c.rain;   // sent first: the controller holds the rain shutdown
        o.rainShutdown = c.rain;
        const std::vector<qirhost::LinkChange> got = qirhost::linkChanges(o, store);
        SCOPED_TRACE(c.text);
        if (!*c.text) {
            EXPECT_TRUE(got.empty());
            continue;
        }
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].level, c.level);
        EXPECT_EQ(got[0].text, c.text);

        // The fields shown after the link are what the controller now holds.
        std::vector<std::pair<std::string, std::string>> fields = {
            {"autoShutdown", c.before ? "1" : "0"}, {"rainShutdown", c.before ? "1" : "0"},
            {"closeOnPark", "1"}};
        qirhost::showSentOptions(fields, o);
        EXPECT_EQ(fields[0].second, c.rain ? "1" : "0");
        EXPECT_EQ(fields[1].second, c.rain ? "1" : "0");
        EXPECT_EQ(fields[2].second, "1");
    }
}

}  // namespace
