/*
 * Runs queued jobs one after another on a thread of its own and hands their results back through a
 * second queue. A job calls reply, which queues a function and writes a byte to a pipe; the loop
 * sees the pipe readable and calls runReplies. m_mutex guards both queues and is not held while a
 * job or reply runs, so these may post or reply themselves.
 */
#include "worker.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace qirhost {

Worker::~Worker()
{
    // The thread must be gone before the pipe closes, as a job may still write to it.
    stop();
    for (int& fd : m_pipe) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}

bool Worker::start(std::string& error)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_running)
            return true;
    }
    // The pipe outlives a stop: the loop may still watch it.
    if (m_pipe[0] < 0) {
        if (::pipe(m_pipe) != 0) {
            error = std::string("cannot make the worker's pipe: ") + std::strerror(errno);
            return false;
        }
        for (int fd : m_pipe) {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
    }
    m_running = true;
    m_thread = std::thread([this] { run(); });
    return true;
}

void Worker::stop(Job last)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_running)
            return;
        if (last)
            m_jobs.push_back(std::move(last));
        // The thread leaves only when the queue is empty, so the jobs already queued still run.
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
    // Ready for another start(), whose thread must not see this stop.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_running = false;
    m_stopping = false;
}

void Worker::post(Job job, bool urgent)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (urgent)
            m_jobs.push_front(std::move(job));
        else
            m_jobs.push_back(std::move(job));
    }
    m_wake.notify_all();
}

bool Worker::busy() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_inJob || !m_jobs.empty();
}

void Worker::reply(Reply reply)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_replies.push_back(std::move(reply));
    }
    const char byte = 1;
    // A full pipe already wakes the loop.
    if (::write(m_pipe[1], &byte, 1) < 0 && errno != EAGAIN) {
    }
}

void Worker::runReplies()
{
    char buf[256];
    // The pipe is emptied before the queue: a reply added later writes a new byte, so its wake-up
    // is not lost.
    while (::read(m_pipe[0], buf, sizeof buf) > 0) {
    }
    for (;;) {
        Reply next;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_replies.empty())
                return;
            next = std::move(m_replies.front());
            m_replies.pop_front();
        }
        next();
    }
}

void Worker::run()
{
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
            if (m_jobs.empty())
                return;
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
            // Set under the same lock as the pop, so busy() cannot see an empty queue and no
            // running job in between.
            m_inJob = true;
        }
        job();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_inJob = false;
    }
}

}  // namespace qirhost
