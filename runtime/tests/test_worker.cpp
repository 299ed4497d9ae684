// The driver's worker thread on its own: jobs run in order on one thread
// (urgent ones first), replies come back only when the event loop asks, and
// stopping runs what is queued and a last job.
#include <poll.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "worker.h"

namespace {

TEST(Worker, RunsJobsInOrderOnOneThreadAndRepliesOnTheLoop)
{
    qirhost::Worker worker;
    std::string error;
    ASSERT_TRUE(worker.start(error)) << error;

    std::mutex m;
    std::vector<std::string> ran;
    std::vector<std::thread::id> threads;
    std::atomic<bool> release{false};
    auto record = [&](const std::string& name) {
        std::lock_guard<std::mutex> lock(m);
        ran.push_back(name);
        threads.push_back(std::this_thread::get_id());
    };
    // The first job holds the thread while the others queue up.
    worker.post([&] {
        record("first");
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    for (;;) {
        std::lock_guard<std::mutex> lock(m);
        if (!ran.empty())
            break;
    }
    worker.post([&] { record("move"); });
    worker.post([&] { record("abort"); }, true);
    worker.post([&] {
        record("last");
        worker.reply([&] { record("reply"); });
    });
    EXPECT_TRUE(worker.busy());
    release = true;

    pollfd pfd{worker.wakeFd(), POLLIN, 0};
    ASSERT_EQ(::poll(&pfd, 1, 5000), 1);
    while (worker.busy())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    {
        std::lock_guard<std::mutex> lock(m);
        EXPECT_EQ(ran, (std::vector<std::string>{"first", "abort", "move", "last"}));
    }
    worker.runReplies();   // the reply runs here, on this thread
    EXPECT_EQ(ran.back(), "reply");
    EXPECT_EQ(threads.back(), std::this_thread::get_id());
    for (size_t i = 1; i + 1 < threads.size(); ++i)
        EXPECT_EQ(threads[i], threads[0]);
    EXPECT_NE(threads[0], std::this_thread::get_id());

    bool lastRan = false;
    worker.post([&] { record("queued"); });
    worker.stop([&] { lastRan = true; });
    EXPECT_TRUE(lastRan);
    EXPECT_EQ(ran.back(), "queued");
}

TEST(Worker, StartsAgainAfterAStopWithTheSamePipe)
{
    qirhost::Worker worker;
    std::string error;
    ASSERT_TRUE(worker.start(error)) << error;
    const int fd = worker.wakeFd();
    worker.stop();

    ASSERT_TRUE(worker.start(error)) << error;
    EXPECT_EQ(worker.wakeFd(), fd);
    std::atomic<bool> ran{false};
    worker.post([&] {
        ran = true;
        worker.reply([] {});
    });
    pollfd pfd{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&pfd, 1, 5000), 1);   // the new thread ran the job
    EXPECT_TRUE(ran);
    worker.stop();
}

}  // namespace
