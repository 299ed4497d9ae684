// A bare controller object wired to the recording fakes.
#pragma once

#include "fakes.h"
#include "qirdome.h"

// A bare controller object wired to the recording fakes, for tests that talk
// to it directly. reset() forgets what the connection sent.
struct WiredController {
    EventLog log;
    FakeSerial serial{&log};
    FakeSleeper sleeper{&log};
    CQIRDome dome;

    WiredController()
    {
        dome.setSerxPointer(&serial);
        dome.setSleeper(&sleeper);
    }

    void reset()
    {
        log.clear();
        serial.writes.clear();
        serial.readTimeouts.clear();
        serial.polls = 0;
        sleeper.pauses.clear();
    }
};
