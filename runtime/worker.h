// One thread that runs the plug-in's calls, one at a time, in order, for a
// host whose own loop must never block on them (the INDI driver, the Alpaca
// server).
//
// The plug-in's calls block: a query can retry for seconds, a calibration
// waits up to about 11 s for the home sensor. The host's loop posts them
// here as jobs and never waits for one. A job hands what it learnt back as a
// reply; replies run on the host loop's thread, woken through a pipe the loop
// watches, so only that thread ever touches the host's own state (INDI's
// properties, the state an HTTP server publishes).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace qirhost {

class Worker {
public:
    using Job = std::function<void()>;
    using Reply = std::function<void()>;

    Worker() = default;
    // Runs the jobs still queued, then stops the thread.
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    bool start(std::string& error);
    // Runs the queued jobs, then job (if any), then stops the thread.
    void stop(Job last = Job());

    // From the event loop: queue a job; urgent ones go ahead of the queue
    // (an abort does not wait behind queued moves).
    void post(Job job, bool urgent = false);
    // True while a job is queued or running.
    bool busy() const;

    // From a job: queue a reply for the event loop.
    void reply(Reply reply);
    // The descriptor the event loop watches; readable when replies wait.
    int wakeFd() const { return m_pipe[0]; }
    // On the event loop: run the replies that have arrived.
    void runReplies();

private:
    void run();

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Job> m_jobs;
    std::deque<Reply> m_replies;
    bool m_running = false;
    bool m_stopping = false;
    bool m_inJob = false;
    int m_pipe[2] = {-1, -1};
    std::thread m_thread;
};

}  // namespace qirhost
