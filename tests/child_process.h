// Starting a program under test as a child process, the way the tests that
// look at a server from the outside do: its input from /dev/null, its output
// and errors into one file, an environment of its own, and in a sanitizer
// build the reports written into files the test then reads.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace childprocess {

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
// The child's pid, or -1.
inline pid_t spawn(std::vector<std::string> args, std::vector<std::string> env,
                   const std::string& output)
{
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

}  // namespace childprocess
