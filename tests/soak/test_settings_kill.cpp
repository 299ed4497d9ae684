// The settings file survives domehost being killed at any moment.
//
// domehost applies new option values through the settings dialog; the
// driver then stores the five options one key at a time, and every store
// rewrites the file. Here domehost is killed with SIGKILL over and over,
// at random moments and while it stores (a preloaded shim, slow_writes.c,
// stretches its file writes so a kill lands inside one), and after every kill the
// file must be one of the states the writer passes through: the file as it
// was with the first k of the five updates applied, byte for byte, and it
// must load. Lines the driver does not own (a comment, another section)
// always survive.
//
//   SETTINGS_KILLS  how many runs end in a kill (default 200)
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host_run.h"
#include "inifile.h"
#include "qirsim.h"

namespace {

// The dialog's checkboxes and the keys the driver stores them under, in the
// order it stores them.
const char* const kWidgets[5] = {"autoShutdown", "rainShutdown", "disableDropout", "closeOnPark",
                                 "openOnUnpark"};
const char* const kKeys[5] = {"AutoShutdown", "RainShutdown", "Dropout", "CloseOnPark",
                              "OpenOnUnpark"};
const int kSetA[5] = {1, 1, 1, 0, 0};
const int kSetB[5] = {0, 0, 0, 1, 1};

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream s(text);
    std::string l;
    while (std::getline(s, l))
        out.push_back(l);
    return out;
}

std::string join(const std::vector<std::string>& ls)
{
    std::string t;
    for (const std::string& l : ls)
        t += l + "\n";
    return t;
}

// before with the first k updates toward target applied, as the writer
// rewrites a key's line in place.
std::string stateAfter(const std::string& before, const int* target, int k)
{
    std::vector<std::string> ls = lines(before);
    for (int i = 0; i < k; ++i) {
        const std::string prefix = std::string(kKeys[i]) + "=";
        for (std::string& l : ls)
            if (l.compare(0, prefix.size(), prefix) == 0)
                l = prefix + std::to_string(target[i]);
    }
    return join(ls);
}

bool exists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

double secondsSince(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The child has ended (it is not reaped here).
bool exited(pid_t pid)
{
    siginfo_t info;
    info.si_pid = 0;
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
}

struct LaneResult {
    std::vector<std::string> failures;
    std::map<int, int> statesSeen;  // updates stored when killed -> how often
    int kills = 0, killsDuringWrite = 0, finishedFirst = 0;  // during: storing had begun
    size_t staleTempFiles = 0;
};

void lane(int index, int kills, unsigned seed, LaneResult& res)
{
    std::mt19937 rng(seed);
    qirsim::Options o;
    o.pace = false;
    o.latencyMs = 1;
    qirsim::PtyServer sim(o);
    std::string error;
    if (!sim.start(error)) {
        res.failures.push_back("the simulator did not start: " + error);
        return;
    }
    hostrun::TempDir dir;
    const std::string file = dir.path() + "/QIRDome.ini";
    hostrun::writeFile(file, "; dome settings, also edited by hand\n"
                             "[Other]\n"
                             "keep = this line, untouched\n"
                             "\n"
                             "[QIRDome]\n"
                             "PortName=" + sim.devicePath() + "\n"
                             "AutoShutdown=1\nRainShutdown=1\nDropout=1\nCloseOnPark=0\nOpenOnUnpark=0\n");

    auto argsFor = [&](const int* target) {
        std::vector<std::string> a{"--port", sim.devicePath(), "--settings", file, "settings"};
        for (int i = 0; i < 5; ++i)
            a.push_back(std::string(kWidgets[i]) + "=" + std::to_string(target[i]));
        return a;
    };

    const char* asan = std::getenv("ASAN_OPTIONS");
    auto startWithShim = [&](const int* target, const std::string& marker) {
        return hostrun::start(
            argsFor(target), -1, -1,
            {std::string("LD_PRELOAD=") + SLOW_WRITES_PATH, "SLOW_WRITES_MARK=" + marker,
             // The shim comes ahead of the sanitizer runtime in a sanitizer build.
             std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0"});
    };

    // One run to the end (with the shim): it sets the range of the kill
    // moments, the whole run and the stretch from the first store to the end.
    const std::string first = hostrun::readFile(file);
    const std::string firstMarker = dir.path() + "/storing.first";
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t firstPid = startWithShim(kSetB, firstMarker);
    double storeAt = -1;
    while (firstPid > 0 && !exited(firstPid)) {
        if (storeAt < 0 && exists(firstMarker))
            storeAt = secondsSince(t0);
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    const double runS = secondsSince(t0);
    const double storeS = storeAt < 0 ? runS : runS - storeAt;
    const int firstStatus = firstPid > 0 ? hostrun::wait(firstPid) : -1;
    if (firstStatus != 0 || hostrun::readFile(file) != stateAfter(first, kSetB, 5)) {
        res.failures.push_back("an uninterrupted run did not store the values (exit " +
                               std::to_string(firstStatus) + ")");
        return;
    }

    for (int run = 0; run < kills; ++run) {
        // Toward the values the file does not hold yet.
        const std::string before = hostrun::readFile(file);
        const int* target = before.find("\nAutoShutdown=1\n") != std::string::npos ? kSetB : kSetA;
        const std::string marker = dir.path() + "/storing." + std::to_string(run);
        const pid_t pid = startWithShim(target, marker);
        if (pid <= 0) {
            res.failures.push_back("domehost did not start");
            return;
        }
        if (run % 2 == 0) {
            // Any moment of the run.
            const double at = std::uniform_real_distribution<double>(0.0, 1.2 * runS)(rng);
            std::this_thread::sleep_for(std::chrono::duration<double>(at));
        } else {
            // Once storing has begun: somewhere in the five stores.
            const auto start = std::chrono::steady_clock::now();
            while (!exists(marker) && !exited(pid) && secondsSince(start) < 3.0 * runS + 1.0)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            const double at = std::uniform_real_distribution<double>(0.0, 1.1 * storeS)(rng);
            std::this_thread::sleep_for(std::chrono::duration<double>(at));
        }
        const bool duringWrite = exists(marker) && !exited(pid);
        const bool killed = ::kill(pid, SIGKILL) == 0;
        const int status = hostrun::wait(pid, 30.0);
        ++res.kills;
        if (duringWrite)
            ++res.killsDuringWrite;
        if (status == 0)
            ++res.finishedFirst;
        else if (!killed || status != -1)
            res.failures.push_back("a run ended with exit status " + std::to_string(status));

        const std::string after = hostrun::readFile(file);
        int state = -1;
        for (int k = 0; k <= 5 && state < 0; ++k)
            if (after == stateAfter(before, target, k))
                state = k;
        qirhost::IniFile ini;
        std::string why;
        if (state < 0 || !ini.load(file, why)) {
            std::ostringstream s;
            s << "lane " << index << ", run " << run << ": the settings file is neither the old "
              << "nor a state on the way to the new values" << (why.empty() ? "" : " (" + why + ")")
              << ":\n--- before\n" << before << "--- after\n" << after;
            res.failures.push_back(s.str());
            return;
        }
        // -1: the old values were the new ones already; else the updates
        // that had been stored (0 the old file, 5 the new one).
        ++res.statesSeen[before == stateAfter(before, target, 5) ? -1 : state];
    }
    // Temporary files of killed writers are left beside the file; they are
    // never read, but count them.
    if (DIR* d = opendir(dir.path().c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name).rfind(".QIRDome.ini.tmp.", 0) == 0)
                ++res.staleTempFiles;
        closedir(d);
    }
    sim.stop();
}

}  // namespace

TEST(SettingsFile, SurvivesKillsAtAnyMoment)
{
    const char* env = std::getenv("SETTINGS_KILLS");
    const int kills = env && std::atoi(env) > 0 ? std::atoi(env) : 200;
    const int lanes = 8;
    std::vector<LaneResult> results(lanes);
    std::vector<std::thread> threads;
    for (int i = 0; i < lanes; ++i) {
        const int mine = kills / lanes + (i < kills % lanes ? 1 : 0);
        threads.emplace_back(lane, i, mine, 7919u * static_cast<unsigned>(i + 1), std::ref(results[i]));
    }
    for (auto& t : threads)
        t.join();

    std::map<int, int> states;
    int total = 0, duringWrite = 0, finished = 0;
    size_t stale = 0;
    for (const LaneResult& r : results) {
        for (const std::string& f : r.failures)
            ADD_FAILURE() << f;
        for (const auto& s : r.statesSeen)
            states[s.first] += s.second;
        total += r.kills;
        duringWrite += r.killsDuringWrite;
        finished += r.finishedFirst;
        stale += r.staleTempFiles;
    }
    std::printf("settings kill: %d runs killed (%d after storing had begun, %d had finished "
                "first); what the file held afterwards:",
                total, duringWrite, finished);
    for (const auto& s : states) {
        if (s.first < 0)
            std::printf(" already the new values: %d,", s.second);
        else
            std::printf(" %d of 5 updates: %d,", s.first, s.second);
    }
    std::printf(" stale temporary files left: %zu\n", stale);
    EXPECT_EQ(total, kills);
}
