// A real upsd with NUT's dummy-ups driver on loopback, for the tests of the
// power guard: a scratch folder holds the configuration, the state and the
// dummy's status file; both programs run in the foreground as the current
// user, on a free port, and are stopped by their process ids.
//
// Absent NUT (nut-server), available() is false and the tests skip, unless
// QIRDOME_REQUIRE_NUT=1 (as in the test script) makes that a failure.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace nutfixture {

// Runs a private upsd and its dummy driver as child processes, steered through files in one
// scratch folder. start() writes the configuration, launches the driver, waits for its socket,
// then launches upsd and waits until the port accepts a connection. Afterwards a test changes the
// reported status with setStatus(), or cuts the connection with stopUpsd(). When start() fails it
// returns at once and leaves whatever it had begun to stop(), which the destructor also calls.
inline const char* upsdProgram()
{
    for (const char* p : {"/lib/nut/upsd", "/usr/lib/nut/upsd"})
        if (::access(p, X_OK) == 0)
            return p;
    return nullptr;
}

inline const char* dummyProgram()
{
    // X_OK asks whether the current user may execute the file, so one that exists but can't be run
    // counts as absent.
    for (const char* p : {"/lib/nut/dummy-ups", "/usr/lib/nut/dummy-ups"})
        if (::access(p, X_OK) == 0)
            return p;
    return nullptr;
}

inline bool required()
{
    const char* v = std::getenv("QIRDOME_REQUIRE_NUT");
    // Only the exact text 1 counts; an unset variable, an empty one or "true" gives false.
    return v && std::string(v) == "1";
}

class Upsd {
public:
    // Check this before start(), which builds strings from both program paths and so needs them
    // not to be null.
    static bool available() { return upsdProgram() && dummyProgram(); }

    ~Upsd() { stop(); }

    // Starts dummy-ups with status (e.g. "OL") and upsd; false with why.
    bool start(const std::string& status, std::string& why)
    {
        // mkdtemp replaces the six X's in place, so it needs this writable string rather than a
        // temporary.
        std::string templ =
            (std::filesystem::temp_directory_path() / "qirdome-nut-XXXXXX").string();
        if (!::mkdtemp(&templ[0])) {
            why = "no scratch folder";
            return false;
        }
        // Set only once the folder exists; an empty m_dir tells stop() that there is nothing to
        // delete.
        m_dir = templ;
        const std::string state = m_dir + "/state";
        ::mkdir(state.c_str(), 0700);
        m_port = freePort();
        if (m_port < 0) {
            why = "no free port";
            return false;
        }
        write("nut.conf", "MODE=standalone\n");
        // For dummy-ups, port names the data file that setStatus() writes. The section name dummy
        // must match the -a argument, the socket name awaited below and name().
        write("ups.conf", "[dummy]\n  driver = dummy-ups\n  port = " + m_dir +
                              "/dummy.dev\n  desc = \"test\"\n  pollinterval = 1\n");
        write("upsd.conf", "LISTEN 127.0.0.1 " + std::to_string(m_port) + "\n");
        write("upsd.users", "");
        ::chmod((m_dir + "/upsd.conf").c_str(), 0600);
        ::chmod((m_dir + "/upsd.users").c_str(), 0600);
        // The data file has to be there before the driver starts, since the driver reads its
        // status from it.
        setStatus(status);
        // Both programs get this user through -u. Started as root they would otherwise switch to
        // NUT's own account, which can't enter the scratch folder, as mkdtemp opens it to its
        // owner alone.
        const passwd* me = ::getpwuid(::getuid());
        const std::string user = me ? me->pw_name : "root";
        // This is the children's whole environment; the two NUT paths keep them off the system's
        // own configuration and state.
        const std::vector<std::string> env = {"NUT_CONFPATH=" + m_dir, "NUT_STATEPATH=" + state,
                                              "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
        // -F keeps the program from going to the background, so the pid stored here stays that of
        // the running driver and stopPid() can wait for it.
        m_driver = spawn({dummyProgram(), "-a", "dummy", "-F", "-u", user}, env,
                         m_dir + "/driver.log");
        // upsd finds the driver by its socket in the state folder.
        if (!waitUntil([&] { return std::filesystem::exists(state + "/dummy-ups-dummy"); }, 10)) {
            why = "dummy-ups did not start: " + read("driver.log");
            return false;
        }
        m_upsd = spawn({upsdProgram(), "-F", "-u", user}, env, m_dir + "/upsd.log");
        if (!waitUntil([&] { return connects(); }, 10)) {
            why = "upsd did not listen: " + read("upsd.log");
            return false;
        }
        return true;
    }

    // What the dummy reports from now on (it reads its file again within a
    // second).
    void setStatus(const std::string& status)
    {
        const std::string tmp = m_dir + "/dummy.tmp";
        // The temporary stream closes at the end of this statement, so the text is complete before
        // the rename puts it in place in one step. The driver never reads a half-written file.
        std::ofstream(tmp) << "ups.status: " << status << "\n";
        std::rename(tmp.c_str(), (m_dir + "/dummy.dev").c_str());
    }

    // Stops upsd only (the UPS can no longer be reached).
    void stopUpsd() { stopPid(m_upsd); }

    void stop()
    {
        // Safe to repeat: stopPid() passes over a pid of -1, and m_dir is cleared below. Both
        // processes end before the folder that holds their logs and socket goes.
        stopPid(m_upsd);
        stopPid(m_driver);
        if (!m_dir.empty()) {
            std::error_code ec;
            // The error_code form reports failure without throwing, which matters because the
            // destructor runs this.
            std::filesystem::remove_all(m_dir, ec);
            m_dir.clear();
        }
    }

    int port() const { return m_port; }
    std::string name() const { return "dummy@127.0.0.1:" + std::to_string(m_port); }
    std::string logs() const { return read("driver.log") + read("upsd.log"); }

    template <class F>
    static bool waitUntil(F ready, double seconds)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        // The condition is tried before the clock is looked at, so it runs at least once even with
        // a wait of zero.
        while (!ready()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

private:
    void write(const std::string& name, const std::string& text) const
    {
        std::ofstream(m_dir + "/" + name) << text;
    }
    std::string read(const std::string& name) const
    {
        std::ifstream in(m_dir + "/" + name);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    static int freePort()
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in in{};
        // The port stays 0 from the initialiser, which makes bind pick a free one; getsockname
        // then reads back which. Any failure leaves -1.
        in.sin_family = AF_INET;
        in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof in;
        int port = -1;
        if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&in), &len) == 0)
            port = ntohs(in.sin_port);
        if (fd >= 0)
            ::close(fd);
        return port;
    }
    bool connects() const
    {
        // Each try takes a new socket, as one whose connect failed can't be relied on for another.
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<uint16_t>(m_port));
        const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
        if (fd >= 0)
            ::close(fd);
        return ok;
    }
    static pid_t spawn(std::vector<std::string> args, std::vector<std::string> env,
                       const std::string& output)
    {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // This must follow the opening of descriptor 1: errors then go to the same log as normal
        // output.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<char*> argv, envp;
        // argv and envp point into the strings of args and env, which are by-value parameters so
        // that they are writable and outlive the call.
        for (std::string& a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        for (std::string& e : env)
            envp.push_back(&e[0]);
        envp.push_back(nullptr);
        pid_t pid = -1;
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        return pid;
    }
    static void stopPid(pid_t& pid)
    {
        // This guard matters: kill with -1 would signal every process the user may signal, and
        // with 0 the test's own group.
        if (pid <= 0)
            return;
        ::kill(pid, SIGTERM);
        int status = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // waitpid gives 0 while the child still runs. An ended child is reaped here; after 5
        // seconds SIGKILL forces the end and the blocking wait reaps it.
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > end) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        pid = -1;
    }

    std::string m_dir;
    int m_port = -1;
    pid_t m_driver = -1;
    pid_t m_upsd = -1;
};

}  // namespace nutfixture
