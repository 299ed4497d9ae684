// The story of what the controller did by itself: a run of views as the
// polls read them, and the lines the log gets.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "dome_story.h"
#include "log.h"

namespace {

using qirhost::DomeStory;
using qirhost::DomeView;
using qirhost::LogLevel;
using qirhost::ShutterView;
using Clock = DomeStory::Clock;

// Plays scripted polls to a DomeStory and compares the log lines that come out with the expected
// ones. tell() links the story with a first view, feeds it the polls on a made-up clock and
// returns what Capture collected from the log sink. The last test calls leftAsItWas and logLetGo
// directly, without a story.
DomeView view(double az, bool turning, ShutterView shutter)
{
    DomeView v;
    v.azimuth = az;
    v.turning = turning;
    v.shutter = shutter;
    return v;
}

// An rc of 0 means the view was read; with any other code tell() passes no view. The two flags say
// whether a turn or a shutter movement was commanded from here.
struct Poll {
    int rc;
    DomeView view;
    bool ourTurn, ourShutter;
};

// The sink holds a pointer to this object, so the destructor must remove it before the lines go
// away. Levels are dropped; only the text is kept.
struct Capture {
    std::vector<std::string> lines;
    Capture()
    {
        qirhost::setLogSink([this](LogLevel, const std::string& t) { lines.push_back(t); });
    }
    ~Capture() { qirhost::setLogSink(nullptr); }
};

std::vector<std::string> tell(const DomeView& first, const std::vector<Poll>& polls)
{
    Capture log;
    DomeStory story;
    // Time starts at the clock's zero and moves 500 ms a poll, so durations in the log don't
    // depend on how fast the test runs: the fourth poll is at 2 s.
    Clock::time_point t{};
    story.linked(&first, t);
    for (const Poll& p : polls) {
        t += std::chrono::milliseconds(500);
        story.observe(p.rc, p.rc ? nullptr : &p.view, p.ourTurn, p.ourShutter, t);
    }
    return log.lines;
}

const ShutterView Open = ShutterView::Open, Closed = ShutterView::Closed,
                  Closing = ShutterView::Closing, Opening = ShutterView::Opening,
                  Unknown = ShutterView::Unknown;

}  // namespace

TEST(DomeStory, TellsWhatTheControllerDidByItselfOnce)
{
    struct Case {
        const char* name;
        DomeView first;
        std::vector<Poll> polls;
        std::vector<std::string> lines;
    };
    // Silence is checked as much as speech. Two Closing polls and then Closed give one line, not
    // three. With our own goto the flag is still set on the first poll at rest, at 20, and nothing
    // is told. A turn already under way at the link is reported with the linked view's azimuth,
    // 100.00, not the next poll's 110. Among the failed polls only the first code, 206, is named,
    // and Closed, Unknown, Closed isn't told as a movement.
    const std::vector<Case> cases = {
        {"our own open and goto tell nothing",
         view(10, false, Closed),
         {{0, view(10, false, Opening), false, true},
          {0, view(10, false, Open), false, true},
          {0, view(10, false, Open), false, false},
          {0, view(15, true, Open), true, false},
          {0, view(20, false, Open), true, false},
          {0, view(20, false, Open), false, false}},
         {}},
        {"a close in rain, then the panels shut",
         view(10, false, Open),
         {{0, view(10, false, Closing), false, false},
          {0, view(10, false, Closing), false, false},
          {0, view(10, false, Closed), false, false}},
         {"the controller is closing the shutter by itself (its rain shutdown or its close "
          "button)"}},
        {"a close seen only when done, and an open of its own",
         view(10, false, Open),
         {{0, view(10, false, Closed), false, false},
          {0, view(10, false, Open), false, false}},
         {"the controller closed the shutter by itself (its rain shutdown or its close button)",
          "the controller opened the shutter by itself"}},
        {"the hand paddle, and where it stopped",
         view(100, false, Closed),
         {{0, view(101, true, Closed), false, false},
          {0, view(120, true, Closed), false, false},
          {0, view(130.5, false, Closed), false, false}},
         {"the dome turns without a command from here (at azimuth 101.00): the hand paddle, or "
          "a move begun elsewhere",
          "the dome stopped at azimuth 130.50"}},
        {"a turn under way at the link",
         view(100, true, Closed),
         {{0, view(110, false, Closed), false, false}},
         {"the dome turns without a command from here (at azimuth 100.00): the hand paddle, or "
          "a move begun elsewhere",
          "the dome stopped at azimuth 110.00"}},
        {"garbled replies for a while, a shutter unknown among them",
         view(10, false, Closed),
         {{206, {}, false, false},
          {209, {}, false, false},
          {206, {}, false, false},
          {0, view(10, false, Unknown), false, false},
          {0, view(10, false, Closed), false, false}},
         {"the controller's replies are unusable (result code 206 (the command failed))",
          "the controller's replies are usable again after 2 s"}},
    };
    // Whole lists are compared, so an extra, missing or reordered line fails; the case name shows
    // which one.
    for (const Case& c : cases)
        EXPECT_EQ(c.lines, tell(c.first, c.polls)) << c.name;
}

TEST(DomeStory, WhatALetGoLeavesAndHowItEnded)
{
    // A closed shutter and a dome at rest leave nothing to mention, hence the empty text; when
    // both apply, the shutter comes first.
    EXPECT_EQ("", qirhost::leftAsItWas(view(0, false, Closed)));
    EXPECT_EQ("the shutter was left open; the dome was left turning",
              qirhost::leftAsItWas(view(0, true, Open)));
    EXPECT_EQ("the dome was left turning", qirhost::leftAsItWas(view(0, true, Closed)));

    std::vector<std::pair<LogLevel, std::string>> got;
    // Capture would lose the level, which is checked here, so this test sets its own sink. It
    // refers to the local list and is removed before the test ends.
    qirhost::setLogSink([&got](LogLevel l, const std::string& t) { got.emplace_back(l, t); });
    qirhost::logLetGo("close", qirhost::Party::Program, "the shutter closed");
    qirhost::logLetGo("goto 120.00", qirhost::Party::Client, "the dome was told to stop");
    qirhost::setLogSink(nullptr);
    // The party decides both level and reason: Program gives Info and "the program is stopping",
    // Client gives Warning and "a client disconnected".
    const std::vector<std::pair<LogLevel, std::string>> expected = {
        {LogLevel::Info, "close ended: the program is stopping; the shutter closed"},
        {LogLevel::Warning,
         "goto 120.00 ended: a client disconnected; the dome was told to stop"},
    };
    EXPECT_EQ(expected, got);
}
