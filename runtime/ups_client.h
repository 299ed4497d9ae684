// A small client of Network UPS Tools' upsd over its network protocol:
// "GET VAR <ups> ups.status", then "LOGOUT", every exchange bounded in
// time. UpsWatch asks on its own thread every few seconds, so a host's poll
// only reads the latest answer and never waits for the network.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "guards.h"

namespace qirhost {

// One exchange: connects to name.host:name.port, asks for ups.status and
// logs out, within timeoutS in all. reading.reachable false with error
// when any step failed or upsd answered ERR.
UpsReading askUps(const UpsName& name, double timeoutS = kUpsExchangeS);

class UpsWatch {
public:
    UpsWatch(const UpsName& name, double periodS = kUpsPollS, double timeoutS = kUpsExchangeS);
    ~UpsWatch();   // stops the thread (at most one exchange's time)
    UpsWatch(const UpsWatch&) = delete;
    UpsWatch& operator=(const UpsWatch&) = delete;

    UpsReading latest() const;
    const UpsName& name() const { return m_name; }

private:
    void run();
    const UpsName m_name;
    const double m_periodS;
    const double m_timeoutS;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    UpsReading m_latest;
    std::thread m_thread;
};

}  // namespace qirhost
