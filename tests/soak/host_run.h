// Runs domehost as a child process, the way a user or a script would, for
// the tests that look at it from the outside.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace hostrun {

struct Result {
    int status = -1;  // exit status, or -1 when it did not exit by itself
    std::string out, err;
};

// Starts domehost with args, and NAME=VALUE settings added to its
// environment; its output goes to the two descriptors given (or nowhere).
// Returns the child's pid, or -1.
inline pid_t start(const std::vector<std::string>& args, int outFd = -1, int errFd = -1,
                   const std::vector<std::string>& env = {})
{
    std::vector<std::string> vars;
    for (char** e = environ; *e; ++e) {
        bool replaced = false;
        for (const std::string& v : env)
            replaced = replaced || std::strncmp(*e, v.c_str(), v.find('=') + 1) == 0;
        if (!replaced)
            vars.push_back(*e);
    }
    vars.insert(vars.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (std::string& v : vars)
        envp.push_back(&v[0]);
    envp.push_back(nullptr);

    // DOMEHOST names another build of it to test instead.
    const char* other = std::getenv("DOMEHOST");
    std::vector<std::string> all{other && *other ? other : DOMEHOST_PATH};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (outFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (errFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, errFd, 2);
    else
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Waits for the child; kills it after timeoutS. Exit status or -1.
inline int wait(pid_t pid, double timeoutS = 60.0)
{
    const auto t0 = std::chrono::steady_clock::now();
    for (;;) {
        int st = 0;
        const pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid)
            return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        if (r < 0)
            return -1;
        if (std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() > timeoutS) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

inline std::string slurp(int fd)
{
    std::string text;
    char buf[4096];
    lseek(fd, 0, SEEK_SET);
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    return text;
}

// Runs domehost to the end and collects what it printed.
inline Result run(const std::vector<std::string>& args, double timeoutS = 60.0)
{
    Result res;
    FILE* out = std::tmpfile();
    FILE* err = std::tmpfile();
    if (!out || !err) {
        if (out)
            std::fclose(out);
        if (err)
            std::fclose(err);
        return res;
    }
    const pid_t pid = start(args, fileno(out), fileno(err));
    if (pid > 0)
        res.status = wait(pid, timeoutS);
    res.out = slurp(fileno(out));
    res.err = slurp(fileno(err));
    std::fclose(out);
    std::fclose(err);
    return res;
}

inline std::string readFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

inline void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

// A scratch folder, removed with what it holds.
class TempDir {
public:
    TempDir()
    {
        char templ[] = "/tmp/qirdome-edge-XXXXXX";
        if (mkdtemp(templ))
            m_path = templ;
    }
    ~TempDir()
    {
        if (!m_path.empty())
            std::system(("rm -rf '" + m_path + "'").c_str());
    }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

}  // namespace hostrun
