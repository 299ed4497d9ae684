// Holds the host I/O mutex for the lifetime of a scope. A null mutex means
// the host gave none, and the scope runs unlocked.
#pragma once

#include "x2services.h"

class MutexGuard {
public:
    explicit MutexGuard(MutexInterface* mutex) : m_mutex(mutex)
    {
        if (m_mutex)
            m_mutex->lock();
    }
    ~MutexGuard()
    {
        if (m_mutex)
            m_mutex->unlock();
    }
    MutexGuard(const MutexGuard&) = delete;
    MutexGuard& operator=(const MutexGuard&) = delete;

private:
    MutexInterface* m_mutex;
};
