// A bare controller object wired to the recording fakes.
#pragma once

#include <gtest/gtest.h>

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

    // Connects with a help text that has no revision line, so nothing is
    // cached and every query goes to the wire; then forgets the handshake.
    void connectWithoutRevision()
    {
        serial.reply("HELP\r\n", "QIR help\n>\r");
        ASSERT_EQ(0, dome.Connect("port"));
        reset();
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
