// Starting a program under test as a child process, the way the tests that
// look at a server from the outside (and the benchmark's server figures)
// do: a scratch folder of its own, a free loopback port, its input from
// /dev/null, its output and errors into one file, an environment of its
// own, and in a sanitizer build the reports written into files the test
// then reads.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace childprocess {

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A new empty folder in the temporary folder, named prefix-XXXXXX; "" when
// none can be made.
inline std::string scratchFolder(const std::string& prefix)
{
    std::string templ = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    return mkdtemp(&templ[0]) ? templ : std::string();
}

// A loopback port nobody uses right now, for sockets of type (SOCK_STREAM,
// SOCK_DGRAM); -1 when none is found.
inline int freeLoopbackPort(int type = SOCK_STREAM)
{
    const int fd = ::socket(AF_INET, type, 0);
    sockaddr_in in{};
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

// A TCP connection to a loopback port: its socket, or -1.
inline int connectLoopback(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port));
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

// The sanitizers' options of this process, each told to write its report
// to files starting with prefix (a test fails when one appears); LSan's as
// given.
inline std::vector<std::string> sanitizerEnvironment(const std::string& prefix)
{
    std::vector<std::string> env;
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
        const char* v = std::getenv(name);
        env.push_back(std::string(name) + "=" + (v && *v ? std::string(v) + ":" : "") +
                      "log_path=" + prefix);
    }
    if (const char* v = std::getenv("LSAN_OPTIONS"))
        env.push_back(std::string("LSAN_OPTIONS=") + v);
    return env;
}

// Starts args[0] with args and exactly env; output and errors into output.
// The child's pid, or -1. A host never sees this machine's system-wide
// settings folder: QIRDOME_SYSTEM_DIR names a folder that does not exist,
// unless env names one.
inline pid_t spawn(std::vector<std::string> args, std::vector<std::string> env,
                   const std::string& output)
{
    bool systemDir = false;
    for (const std::string& e : env)
        systemDir = systemDir || e.rfind("QIRDOME_SYSTEM_DIR=", 0) == 0;
    if (!systemDir)
        env.push_back("QIRDOME_SYSTEM_DIR=/nonexistent/qirdome-test-system-folder");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> argv, envp;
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

// Waits up to seconds for our child pid to exit and reaps it; true with its
// status. Past that it is killed (SIGKILL) and reaped, and the answer is false.
inline bool waitExit(pid_t pid, double seconds, int& status)
{
    const auto start = std::chrono::steady_clock::now();
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >
            seconds) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The sanitizer reports in folder (the files sanitizerEnvironment's prefix
// named there), each as its text.
inline std::vector<std::string> sanitizerReports(const std::string& folder,
                                                 const std::string& prefix = "sanitizer")
{
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        if (e.path().filename().string().rfind(prefix, 0) == 0)
            out.push_back(readFile(e.path().string()));
    return out;
}


// A pseudo-terminal whose other end nobody answers on: a port where
// nothing answers. The slave's path is the port; the master is held open
// until the end.
struct QuietPort {
    int master = -1;
    std::string path;
    QuietPort()
    {
        master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master >= 0 && ::grantpt(master) == 0 && ::unlockpt(master) == 0)
            path = ::ptsname(master);
    }
    ~QuietPort()
    {
        if (master >= 0)
            ::close(master);
    }
    QuietPort(const QuietPort&) = delete;
    QuietPort& operator=(const QuietPort&) = delete;
};

// The bad-port cases need a user the port refuses. Run as root (who opens
// every port), the program runs as nobody through setpriv, a copy of it and
// of the files it loads beside it in dir/bin (the build folder may lie
// where nobody may look), and dir is opened to every user; the port, root's
// own, is closed to others. Otherwise the port is closed to its owner too.
// prefix is the command that runs the program (empty for this user);
// programs get the copies' paths. False, with why, when neither can be done.
inline bool refuseTheUser(const std::string& dir, const std::string& port,
                          std::vector<std::string>& programs, std::vector<std::string>& prefix,
                          std::string& why)
{
    namespace fs = std::filesystem;
    prefix.clear();
    if (::geteuid() != 0) {
        if (::chmod(port.c_str(), 0) != 0) {
            why = "cannot take the permissions of " + port + " away";
            return false;
        }
        return true;
    }
    if (::access("/usr/bin/setpriv", X_OK) != 0) {
        why = "run as root, and no setpriv to run the program as another user";
        return false;
    }
    std::error_code ec;
    const std::string bin = dir + "/bin";
    fs::create_directories(bin, ec);
    for (std::string& p : programs) {
        const std::string copy = bin + "/" + fs::path(p).filename().string();
        fs::copy_file(p, copy, fs::copy_options::overwrite_existing, ec);
        if (ec) {
            why = "cannot copy " + p + ": " + ec.message();
            return false;
        }
        p = copy;
    }
    // The libraries the programs load from outside the system's folders
    // (a build of INDI in root's cache, say) go beside them too, found
    // first through LD_LIBRARY_PATH.
    const std::string lib = bin + "/lib";
    bool libraries = false;
    for (const std::string& p : programs) {
        FILE* out = ::popen(("ldd '" + p + "' 2>/dev/null").c_str(), "r");
        if (!out)
            continue;
        char line[1024];
        while (std::fgets(line, sizeof line, out)) {
            std::istringstream words(line);
            std::string name, arrow, path;
            words >> name >> arrow >> path;
            if (arrow != "=>" || path.empty() || path[0] != '/' || path.rfind("/lib", 0) == 0 ||
                path.rfind("/usr/lib", 0) == 0)
                continue;
            fs::create_directories(lib, ec);
            fs::copy_file(path, lib + "/" + name, fs::copy_options::overwrite_existing, ec);
            if (ec) {
                ::pclose(out);
                why = "cannot copy " + path + ": " + ec.message();
                return false;
            }
            libraries = true;
        }
        ::pclose(out);
    }
    fs::permissions(dir, fs::perms::all, fs::perm_options::add, ec);
    fs::permissions(bin, fs::perms::all, fs::perm_options::add, ec);
    if (libraries)
        fs::permissions(lib, fs::perms::all, fs::perm_options::add, ec);
    ::chmod(port.c_str(), 0600);
    prefix = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    if (libraries)
        prefix.insert(prefix.end(), {"/usr/bin/env", "LD_LIBRARY_PATH=" + lib});
    return true;
}

}  // namespace childprocess
