// One seeded night through a host, from its scratch folder to its clean-up:
// the settings file the night starts with (drawn from the seed), the
// simulator, the host, the night, and what the sanitizers reported. Each
// host's test is this with its own Host (constructed from the scratch
// folder, the simulator's device and the settings file).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "night/night.h"

namespace night {

template <class HostType>
void runSeededNight(const char* folderPrefix, uint64_t setupSalt)
{
    const Config config = Config::fromEnvironment(20);
    const std::string dir = childprocess::scratchFolder(folderPrefix);
    ASSERT_FALSE(dir.empty());
    Rng setup(config.seed ^ setupSalt);
    // The options the settings file starts with, from the seed.
    const bool rainShutdown = setup.chance(0.7);
    const bool dropout = setup.chance(0.5);
    const std::string settings = dir + "/QIRDome.ini";
    {
        std::ofstream f(settings);
        f << "[QIRDome]\nRainShutdown=" << rainShutdown << "\nAutoShutdown=" << rainShutdown
          << "\nDropout=" << (dropout ? 0 : 1) << "\nCloseOnPark=0\nOpenOnUnpark=0\n";
    }
    Simulator sim;
    Simulator::Options so;
    so.rainSnow = !rainShutdown;   // the link must set it from the file
    std::string error;
    ASSERT_TRUE(sim.start(dir, so, error)) << error;
    {
        HostType host(dir, sim.link(), settings);
        ASSERT_TRUE(host.start(error)) << error;
        Night n(host, sim, config, settings, dropout);
        const std::string failure = n.run();
        EXPECT_EQ(failure, "") << failure;
        std::string why;
        if (host.running()) {
            EXPECT_TRUE(host.terminate(why)) << why;
        }
        for (const std::string& report : host.sanitizerReports())
            ADD_FAILURE() << "a sanitizer report:\n" << report;
    }
    sim.stop();
    for (const std::string& report : sim.sanitizerReports())
        ADD_FAILURE() << "the simulator's sanitizer report:\n" << report;
    if (::testing::Test::HasFailure()) {
        std::printf("[night] its files are kept in %s\n", dir.c_str());
    } else {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
}

}  // namespace night
