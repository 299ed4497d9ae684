// The dome controller model: rotation, homing, calibration, the two shutter
// panels and the settings, advanced lazily from a clock on every call, and
// the replies in the controller's own line syntax.
#include "qirsim.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <limits>
#include <random>

namespace qirsim {

namespace {

// The default clock. It is monotonic, so setting the system time does not move the model; its zero
// point is arbitrary and only differences are used.
double steadySeconds()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

double wrap360(double az)
{
    // fmod keeps the sign, so -10 stays -10 and becomes 350 below. The last test is for a tiny
    // negative remainder, where adding 360 rounds to exactly 360.0; it becomes 0 and the result
    // stays in [0, 360).
    double a = std::fmod(az, 360.0);
    if (a < 0)
        a += 360.0;
    if (a >= 360.0)
        a -= 360.0;
    return a;
}

// Signed shortest way from one azimuth to another, in (-180, 180].
double shortestDelta(double from, double to)
{
    // From 350 to 10 the difference is -340, which becomes +20, across north. A half turn comes
    // out as +180 either way, so it is always driven in the positive direction.
    double d = wrap360(to) - wrap360(from);
    if (d > 180.0)
        d -= 360.0;
    if (d <= -180.0)
        d += 360.0;
    return d;
}

std::string upper(std::string s)
{
    // toupper is undefined for negative values, which a plain char above 127 can have, hence the
    // cast.
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Accepts the text only if all of it is one finite number: "12x", "nan" and "inf" are refused. On
// failure value is left untouched.
bool parseDouble(const std::string& text, double& value)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || *end != '\0' || !std::isfinite(v))
        return false;
    value = v;
    return true;
}

// Whole decimal integers only, so "12.5" is refused. strtol clamps a number too large for a long
// without this function noticing, so callers must check the range.
bool parseInt(const std::string& text, long& value)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (end == text.c_str() || *end != '\0')
        return false;
    value = v;
    return true;
}

// These replies end in the prompt and CR. respond() compares with kOk and faulted() looks for the
// final ">", so a change of form here must be followed there.
const char* const kPrompt = ">\r";
const char* const kOk = "OK\r>\r";
const char* const kUnknown = "Error: unknown command\r>\r";
const char* const kMissing = "Error: value missing\r>\r";
const char* const kBadValue = "Error: bad value\r>\r";

// A shutter panel travelling between shut (0) and open (1).
struct Panel {
    double pos = 0;      // at t0
    int dir = 0;         // +1 opening, -1 closing, 0 still
    double t0 = 0;
    double travel = 0;   // seconds for a full stroke

    // Brings pos up to now and moves t0 along, so repeated calls do not count the same time twice.
    // With a travel of 20 s, a panel at 0.25 that has been opening for 5 s stands at 0.25 + 5/20 =
    // 0.5.
    void advance(double now)
    {
        if (dir == 0)
            return;
        // Without a travel time the panel jumps to its end, which also avoids dividing by zero.
        double p = travel > 0 ? pos + dir * (now - t0) / travel : (dir > 0 ? 1.0 : 0.0);
        if ((dir > 0 && p >= 1.0) || (dir < 0 && p <= 0.0)) {
            p = std::clamp(p, 0.0, 1.0);
            dir = 0;
        }
        pos = p;
        t0 = now;
    }
    // Advances first, so that a reversal starts from where the panel is now and not from where its
    // last stroke began. Driving towards an end already reached leaves the panel still, so dir
    // tells whether it is really travelling.
    void drive(int direction, double now)
    {
        advance(now);
        if ((direction > 0 && pos >= 1.0) || (direction < 0 && pos <= 0.0)) {
            dir = 0;
            return;
        }
        dir = direction;
        t0 = now;
        advance(now);  // a panel without travel time is there at once
    }
    void stop(double now)
    {
        advance(now);
        dir = 0;
    }
    std::string word() const
    {
        if (dir > 0)
            return "OPENING";
        if (dir < 0)
            return "CLOSING";
        if (pos >= 1.0)
            return "OPEN";
        if (pos <= 0.0)
            return "SHUT";
        return "STOPPED";
    }
};

}  // namespace

// All of the simulated state, under one mutex. The functions in here do not lock: Controller's
// public methods take the mutex and, where time matters, call advance() before they read or change
// anything.
struct Controller::State {
    mutable std::mutex mutex;
    Options opt;
    std::function<double()> clock;
    double realStart = 0;
    double deafUntil = 0;  // real time until which everything is ignored
    int decimals = 1;

    // Rotation: a move runs from `from` over `dist` degrees in direction `dir`.
    double az = 0;         // where the dome stands (or stood at moveStart)
    bool moving = false;
    double moveFrom = 0, moveDist = 0, moveStart = 0;
    int dir = +1;          // of the current or last move
    bool calibrating = false;
    int paddle = 0;        // the current move is a hand-paddle turn in this direction

    Panel mainPanel, dropout;
    // The controller's own close (rain shutdown, close button): the main
    // shutter waits for the dropout, closing now, to be shut.
    bool mainAfterDropout = false;
    std::deque<Controller::Received> commands;
    std::mt19937 rng;

    double realNow() const { return clock(); }
    // Seconds since construction, stretched by timeScale: at a scale of 10, 6 clock seconds are 60
    // model seconds. Movement runs on this time, while deafness and the reply latencies do not.
    double modelNow() const { return (clock() - realStart) * opt.timeScale; }

    // No thread moves the model; it catches up here in one step, however long ago the last call
    // was. Code that starts or stops something relies on this having run, since it takes az and
    // the panel positions as current.
    void advance()
    {
        const double now = modelNow();
        // This comes before the panels advance, because dropout.advance() would clear its
        // direction and lose the moment it shut. The main shutter then starts from that moment:
        // with the dropout fully open at 100 s and a travel of 10 s, a call at 115 s starts the
        // main shutter at 110 s, so it has already run for 5 s.
        if (mainAfterDropout && dropout.dir < 0) {
            // The dropout's own test for having arrived (a closing panel
            // has a travel time), and the moment it did.
            if (dropout.pos - (now - dropout.t0) / dropout.travel <= 0.0) {
                const double shut = std::min(now, dropout.t0 + dropout.pos * dropout.travel);
                dropout.pos = 0;
                dropout.dir = 0;
                dropout.t0 = shut;
                mainPanel.drive(-1, shut);
                mainAfterDropout = false;
            }
        } else {
            mainAfterDropout = false;  // the dropout is no longer closing
        }
        mainPanel.advance(now);
        dropout.advance(now);
        if (!moving)
            return;
        const double speed = opt.rotationDegPerSec;
        // Without a rotation speed a move is complete at the next call.
        const double done = speed > 0 ? speed * (now - moveStart) : moveDist;
        if (done >= moveDist) {
            // The final azimuth comes from the move's own start and length, not from the time of
            // this call, so a late call does not carry the dome too far.
            az = wrap360(moveFrom + dir * moveDist);
            moving = false;
            paddle = 0;
            // Only a turn that runs to its end takes over the measured count; halt() and new moves
            // clear the flag first.
            if (calibrating) {
                calibrating = false;
                opt.ticksPerRev = opt.measuredTicksPerRev;
            }
        } else {
            az = wrap360(moveFrom + dir * done);
        }
    }

    // Starts from az, so advance() must have run. It leaves calibrating alone, which lets LR set
    // the flag beforehand and obliges other callers to clear it.
    void startMove(int direction, double distance)
    {
        moveFrom = az;
        dir = direction;
        moveDist = std::max(0.0, distance);
        moveStart = modelNow();
        moving = moveDist > 0;
        paddle = 0;
    }

    // Ends whatever rotation runs, where the dome is now (after advance()).
    void halt()
    {
        moving = false;
        calibrating = false;
        paddle = 0;
    }

    // The hand paddle: a turn of `distance` degrees (infinity: held).
    void paddleTurn(int direction, double distance)
    {
        calibrating = false;
        // A held paddle passes infinity, which the dome never reaches at a real speed. At zero
        // speed a move completes at once and would turn az into NaN, so the distance becomes 0 and
        // nothing moves.
        startMove(direction, opt.rotationDegPerSec > 0 ? distance : 0.0);
        // Set after startMove(), which clears it.
        paddle = moving ? direction : 0;
    }

    // The controller's own close: the dropout first, then the main shutter.
    void closeBoth(double now)
    {
        // After drive() the dropout has a closing direction only if it is still on its way. If it
        // was shut already or has no travel time, the main shutter closes at once.
        dropout.drive(-1, now);
        if (dropout.dir < 0) {
            // A main shutter that is opening is held where it is while it waits; one that is
            // closing already carries on.
            if (mainPanel.dir > 0)
                mainPanel.stop(now);
            mainAfterDropout = true;
        } else {
            mainPanel.drive(-1, now);
            mainAfterDropout = false;
        }
    }

    // The rain sensor; rain starting sets off the rain-snow shutdown.
    void setRain(bool on, double now)
    {
        // Only the change from dry to rain closes the shutters. Repeated calls during rain do
        // nothing, and neither does enabling the shutdown while it is already raining.
        if (on && !opt.rain && opt.rainSnowEnabled)
            closeBoth(now);
        opt.rain = on;
    }

    // A move to an azimuth the short way round, ending overshootDeg past it.
    void moveTo(double target)
    {
        calibrating = false;
        const double delta = shortestDelta(az, target);
        // A target this close counts as reached, and a move still running is ended there.
        if (std::fabs(delta) < 0.005) {
            halt();
            return;
        }
        // The overshoot lengthens the move in its own direction: from 350 to 10 with 1 degree of
        // overshoot the dome turns +21 and stops at 11.
        startMove(delta > 0 ? +1 : -1, std::fabs(delta) + opt.overshootDeg);
    }

    bool atHome() const
    {
        // Passing through the window does not count, the dome must stand. The shortest way is
        // measured so that a window across north works: 0.5 is 1 degree from a home at 359.5.
        return !moving && std::fabs(shortestDelta(az, opt.homeAz)) <= opt.homeWindowDeg;
    }

    std::string azText(double value) const
    {
        const double scale = std::pow(10.0, decimals);
        // Rounding can reach 360 again: 359.96 with one decimal becomes 360.0 and is sent as 0.0.
        double v = std::round(wrap360(value) * scale) / scale;
        if (v >= 360.0)
            v -= 360.0;
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
        return buf;
    }

    std::string shortStatus() const
    {
        // The Home line is present only when the dome stands at home, and gives the current
        // azimuth, not the set one. RL or RR keeps the direction of the last move after the dome
        // has stopped; 01 or 00 tells whether it is turning.
        std::string r = "Posn " + azText(az) + "\r";
        if (atHome())
            r += "Home " + azText(az) + "\r";
        r += std::string(dir < 0 ? "RL " : "RR ") + (moving ? "01" : "00") + "\r";
        r += "D1 " + mainPanel.word() + "\r";
        r += "D2 " + dropout.word() + "\r";
        r += opt.rain ? "RAIN ON\r" : "RAIN OFF\r";
        return r + kPrompt;
    }

    std::string extendedStatus() const
    {
        char buf[512];
        // The azimuth expressed in encoder counts: 90 degrees at 400 counts per turn gives 100.
        const long counts = std::lround(wrap360(az) / 360.0 * opt.ticksPerRev);
        std::snprintf(buf, sizeof buf,
                      "Azimuth: %s\r"
                      "Coast: %.1f\r"
                      "Home Azimuth: %s\r"
                      "Encoder Counts per 360: %d\r"
                      "Encoder Position: %ld\r"
                      "Watchdog Reset Time: %d\r"
                      "Rain-Snow enabled: %d\r"
                      "Rain sensors: %d\r"
                      "Decimals: %d\r",
                      azText(az).c_str(), opt.coastDeg, azText(opt.homeAz).c_str(),
                      opt.ticksPerRev, counts, opt.watchdogResetTime,
                      opt.rainSnowEnabled ? 1 : 0, opt.rainSensors, decimals);
        return std::string(buf) + kPrompt;
    }

    std::string help() const
    {
        // This reply ends its lines with LF where the others use CR; faulted() tells the two apart
        // by the final ">\n".
        return "QIR Mirovanth dome controller\n" +
               (opt.revision.empty() ? std::string() : opt.revision + "\n") +
               "?        short status\n"
               "+        extended status\n"
               "HELP     this text\n"
               "nnn MV   move to azimuth\n"
               "nnn RE   take azimuth as current\n"
               "HM       find home\n"
               "LR       calibrate: one full turn\n"
               "ST       stop everything\n"
               "OP CL    open, close main shutter\n"
               "DN UP    open, close dropout\n"
               "nn CS    set coast\n"
               "nnn HZ   set home azimuth\n"
               "nnnn LM  set encoder counts per 360\n"
               "nn WT    set watchdog reset time\n"
               "n RS     set number of rain sensors\n"
               "ON OF    rain-snow shutdown on, off\n"
               "RN RF    rain shutdown on, off\n"
               "n DP     set azimuth decimals\n"
               ">\n";
    }

    // The three queries answer with text, after the reply latency; every
    // other command is acted on and answered with an acknowledgement (or an
    // error), after the acknowledgement latency.
    using Text = std::string (State::*)() const;
    // Returns null for anything that is not a query, which sends respond() on to command(). The
    // functions in the table are const, so asking does not change the model. The mnemonic must
    // already be in upper case.
    static Text query(const std::string& mnemonic)
    {
        static const struct {
            const char* mnemonic;
            Text text;
        } kQueries[] = {
            {"?", &State::shortStatus},
            {"+", &State::extendedStatus},
            {"HELP", &State::help},
        };
        for (const auto& q : kQueries)
            if (mnemonic == q.mnemonic)
                return q.text;
        return nullptr;
    }

    std::string command(const std::string& mnemonic);
    std::string command(const std::string& mnemonic, const std::string& value);
    std::string faulted(std::string reply);
};

// Commands without a value. The caller has run advance() and put the mnemonic in upper case.
std::string Controller::State::command(const std::string& m)
{
    const double now = modelNow();
    if (m == "HM") {
        moveTo(opt.homeAz);
    } else if (m == "LR") {
        // The flag is only a promise here: the new count is taken over in advance(), once the full
        // turn is complete.
        calibrating = true;
        startMove(+1, 360.0);
    } else if (m == "ST") {
        halt();
        mainPanel.stop(now);
        dropout.stop(now);
        // Without this the main shutter would lose track of the stop only at the next advance(),
        // when the dropout is found not closing.
        mainAfterDropout = false;
    } else if (m == "OP") {
        // Opening either panel calls off the controller's own close. CL and UP leave it in place,
        // since they drive the same way.
        mainAfterDropout = false;
        mainPanel.drive(+1, now);
    } else if (m == "CL") {
        mainPanel.drive(-1, now);
    } else if (m == "DN") {
        mainAfterDropout = false;
        dropout.drive(+1, now);
    } else if (m == "UP") {
        dropout.drive(-1, now);
    } else if (m == "ON" || m == "RN") {
        opt.rainSnowEnabled = true;
    } else if (m == "OF" || m == "RF") {
        opt.rainSnowEnabled = false;
    } else if (m == "MV" || m == "RE" || m == "CS" || m == "HZ" || m == "LM" || m == "WT" ||
               m == "RS" || m == "DP") {
        // Known commands that need a value are told apart from unknown ones.
        return kMissing;
    } else {
        return kUnknown;
    }
    return kOk;
}

// Commands with a value. A mnemonic that takes none, as in "5 OP", falls through to the unknown
// command reply, and a refused value changes nothing.
std::string Controller::State::command(const std::string& m, const std::string& text)
{
    double v = 0;
    long n = 0;
    if (m == "MV" || m == "RE" || m == "HZ" || m == "CS") {
        if (!parseDouble(text, v))
            return kBadValue;
        if (m == "MV") {
            // Any finite azimuth will do, since the way is worked out on wrapped values: 370 goes
            // to 10 and -10 to 350.
            moveTo(v);
        } else if (m == "RE") {
            // The dome does not turn, only its reading changes. A running move has to end first,
            // or the next advance() would compute az from the old start again.
            halt();
            az = wrap360(v);
        } else if (m == "HZ") {
            opt.homeAz = wrap360(v);
        } else {
            // The coast is a width and not a direction, so it is refused outside its range instead
            // of wrapped.
            if (v < 0 || v >= 360)
                return kBadValue;
            opt.coastDeg = v;
        }
        return kOk;
    }
    if (m == "LM" || m == "WT" || m == "RS" || m == "DP") {
        if (!parseInt(text, n))
            return kBadValue;
        if (m == "LM") {
            // The limit also keeps the value within an int before the cast.
            if (n <= 0 || n > 10000000)
                return kBadValue;
            opt.ticksPerRev = static_cast<int>(n);
        } else if (m == "WT") {
            if (n < 0 || n > 65535)
                return kBadValue;
            opt.watchdogResetTime = static_cast<int>(n);
        } else if (m == "RS") {
            if (n < 0 || n > 16)
                return kBadValue;
            opt.rainSensors = static_cast<int>(n);
        } else {
            if (n < 0 || n > 3)
                return kBadValue;
            decimals = static_cast<int>(n);
        }
        return kOk;
    }
    return kUnknown;
}

std::string Controller::State::faulted(std::string reply)
{
    // The line end is taken from the reply itself, so that noise put into the help text breaks
    // lines as that text does. The faults then apply in a fixed order: noise, cutting short,
    // missing prompt.
    const bool lf = reply.size() >= 2 && reply.compare(reply.size() - 2, 2, ">\n") == 0;
    const char eol = lf ? '\n' : '\r';
    if (opt.garbage) {
        // Lines of printable noise at random line boundaries; never a ">".
        std::uniform_int_distribution<int> count(1, 3), length(3, 24), ch(33, 126);
        const int lines = count(rng);
        for (int i = 0; i < lines; ++i) {
            std::string noise;
            const int len = length(rng);
            // A ">" is drawn again instead of kept, so the noise cannot pass for a prompt.
            while (static_cast<int>(noise.size()) < len) {
                const char c = static_cast<char>(ch(rng));
                if (c != '>')
                    noise += c;
            }
            noise += eol;
            // The places are collected anew for each noise line, because the reply has grown. The
            // loop stops short of the last line end, so in "OK\r>\r" noise can go to the front or
            // before the ">", but not after the prompt.
            std::vector<size_t> cuts{0};
            for (size_t p = 0; p + 2 < reply.size(); ++p)
                if (reply[p] == eol)
                    cuts.push_back(p + 1);
            std::uniform_int_distribution<size_t> pick(0, cuts.size() - 1);
            reply.insert(cuts[pick(rng)], noise);
        }
    }
    // Keeps about half of what precedes the prompt, and at least one byte: "OK\r>\r" has 5 bytes,
    // (5 - 2) / 2 is 1, and "O" is left. A bare prompt is not cut.
    if (opt.truncate && reply.size() > 2)
        reply.resize(std::max<size_t>(1, (reply.size() - 2) / 2));
    // A reply that is only the prompt becomes empty here, which is the same as no answer.
    if (opt.noPrompt && reply.size() >= 2 && reply[reply.size() - 2] == '>')
        reply.resize(reply.size() - 2);
    return reply;
}

Controller::Controller(const Options& options, std::function<double()> clockSeconds)
    : s_(new State)
{
    s_->opt = options;
    s_->clock = clockSeconds ? std::move(clockSeconds) : std::function<double()>(steadySeconds);
    // Model time starts at zero here, so this must be set before modelNow() is first used.
    s_->realStart = s_->clock();
    s_->deafUntil = s_->realStart + options.slowStartMs / 1000.0;
    s_->az = wrap360(options.startAz);
    s_->opt.homeAz = wrap360(options.homeAz);
    s_->mainPanel.pos = options.mainOpen ? 1.0 : 0.0;
    s_->mainPanel.travel = options.shutterSeconds;
    s_->dropout.pos = options.dropoutOpen ? 1.0 : 0.0;
    s_->dropout.travel = options.dropoutSeconds;
    // The same seed gives the same sequence of noise, so a run with garbage can be repeated.
    s_->rng.seed(options.seed);
    // Powered up in rain: the rain-snow shutdown closes what is open.
    s_->opt.rain = false;
    // Comes last because it may start the close, which needs the panels' positions and travel
    // times.
    s_->setRain(options.rain, s_->modelNow());
}

Controller::~Controller() = default;

// For callers that want the answer at once; latency and pacing are dropped.
std::string Controller::handle(const std::string& line)
{
    return respond(line).bytes;
}

Controller::Reply Controller::respond(const std::string& line)
{
    std::lock_guard<std::mutex> lock(s_->mutex);
    State& s = *s_;
    s.advance();
    // Recorded before the deaf check, so the log also holds lines the controller ignored. Movement
    // and rain are noted as they were before the command acted.
    s.commands.push_back(Received{line, s.modelNow(), s.moving, s.opt.rain});
    // A limit of 0 keeps everything; otherwise the oldest line makes room for the new one.
    if (s.opt.commandLogLimit && s.commands.size() > s.opt.commandLogLimit)
        s.commands.pop_front();
    // While deaf the command is not carried out at all, unlike with the silent fault below, which
    // only withholds the answer.
    if (s.realNow() < s.deafUntil)
        return Reply{};

    std::vector<std::string> tokens;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i])))
            ++i;
        size_t j = i;
        while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j])))
            ++j;
        if (j > i)
            tokens.push_back(line.substr(i, j - i));
        i = j;
    }

    Reply r;
    r.latencyMs = s.opt.ackLatencyMs;
    r.pace = s.opt.pace;
    std::string reply;
    if (tokens.empty()) {
        // A blank line is answered with the prompt alone.
        reply = kPrompt;
    } else if (tokens.size() == 1) {
        const std::string m = upper(tokens[0]);
        if (const State::Text text = State::query(m)) {
            reply = (s.*text)();
            // Queries have a latency of their own, which replaces the acknowledgement latency set
            // above.
            r.latencyMs = s.opt.latencyMs;
        } else {
            reply = s.command(m);
        }
    } else if (tokens.size() == 2) {
        // The value comes first on the line, as in "90 MV".
        reply = s.command(upper(tokens[1]), tokens[0]);
    } else {
        reply = kUnknown;
    }

    // The command has already taken effect by now. With acknowledgements off only the plain OK is
    // dropped; errors and query texts are still sent.
    if (s.opt.silent || (!s.opt.acknowledge && reply == kOk))
        return Reply{};
    r.bytes = s.faulted(reply);
    return r;
}

double Controller::azimuth() const
{
    std::lock_guard<std::mutex> lock(s_->mutex);
    // Even this const getter moves the model on, or it would give the azimuth as of the last call.
    s_->advance();
    return s_->az;
}

bool Controller::rotating() const
{
    std::lock_guard<std::mutex> lock(s_->mutex);
    s_->advance();
    return s_->moving;
}

bool Controller::atHome() const
{
    std::lock_guard<std::mutex> lock(s_->mutex);
    s_->advance();
    return s_->atHome();
}

std::string Controller::mainPanel() const
{
    std::lock_guard<std::mutex> lock(s_->mutex);
    s_->advance();
    return s_->mainPanel.word();
}

std::string Controller::dropoutPanel() const
{
    std::lock_guard<std::mutex> lock(s_->mutex);
    s_->advance();
    return s_->dropout.word();
}

bool Controller::calibrating() const
{
    std::lock_guard<std::mutex> lock(s_->mutex);
    s_->advance();
    return s_->calibrating;
}

void Controller::setRain(bool on)
{
    std::lock_guard<std::mutex> lock(s_->mutex);
    s_->advance();
    s_->setRain(on, s_->modelNow());
}

Options Controller::options() const
{
    std::lock_guard<std::mutex> lock(s_->mutex);
    // Needed here too, since a calibration that has just finished changes the encoder count in the
    // options.
    s_->advance();
    return s_->opt;
}

std::vector<std::string> Controller::commands() const
{
    std::lock_guard<std::mutex> lock(s_->mutex);
    // No advance() is needed: time passing does not change the log. The lines are copied under the
    // lock, so the caller's list stays as it is.
    std::vector<std::string> lines;
    for (const Received& r : s_->commands)
        lines.push_back(r.line);
    return lines;
}

std::vector<Controller::Received> Controller::received() const
{
    std::lock_guard<std::mutex> lock(s_->mutex);
    return std::vector<Received>(s_->commands.begin(), s_->commands.end());
}

// Takes over only the reply faults, the rain and the slow start; other fields of f are ignored. A
// slow start of 0 also ends a deafness that is still running.
void Controller::setFaults(const Options& f)
{
    std::lock_guard<std::mutex> lock(s_->mutex);
    Options& o = s_->opt;
    o.silent = f.silent;
    o.noPrompt = f.noPrompt;
    o.garbage = f.garbage;
    o.truncate = f.truncate;
    // Brings the panels up to date before the rain can start closing them.
    s_->advance();
    s_->setRain(f.rain, s_->modelNow());
    o.slowStartMs = f.slowStartMs;
    // A new slow start makes the controller deaf from now on, as after a restart.
    s_->deafUntil = f.slowStartMs > 0 ? s_->realNow() + f.slowStartMs / 1000.0 : 0;
}

int Controller::decimals() const
{
    std::lock_guard<std::mutex> lock(s_->mutex);
    return s_->decimals;
}

double Controller::modelSeconds() const
{
    std::lock_guard<std::mutex> lock(s_->mutex);
    return s_->modelNow();
}

void Controller::clearCommands()
{
    std::lock_guard<std::mutex> lock(s_->mutex);
    s_->commands.clear();
}

void Controller::handPaddle(int direction)
{
    std::lock_guard<std::mutex> lock(s_->mutex);
    State& s = *s_;
    s.advance();
    if (direction == 0) {
        // Letting go ends only a turn the paddle started; a commanded move goes on.
        if (s.paddle != 0)
            s.halt();
        return;
    }
    // Without an end of its own, the turn lasts until the paddle is let go or something else ends
    // or replaces the move.
    s.paddleTurn(direction > 0 ? +1 : -1, std::numeric_limits<double>::infinity());
}

bool Controller::handPaddleTurn(int direction, double degrees)
{
    // Written as a negated range so that NaN is refused as well. The upper limit allows ten full
    // turns.
    if (direction == 0 || !(degrees > 0 && degrees <= 3600))
        return false;
    std::lock_guard<std::mutex> lock(s_->mutex);
    s_->advance();
    s_->paddleTurn(direction > 0 ? +1 : -1, degrees);
    return true;
}

int Controller::paddleTurn() const
{
    std::lock_guard<std::mutex> lock(s_->mutex);
    s_->advance();
    // The direction of the paddle turn now running, +1 or -1, or 0 when the dome stands or a
    // command moves it.
    return s_->paddle;
}

void Controller::closeLocally()
{
    std::lock_guard<std::mutex> lock(s_->mutex);
    s_->advance();
    s_->closeBoth(s_->modelNow());
}

void Controller::setFault(Fault fault, bool on)
{
    std::lock_guard<std::mutex> lock(s_->mutex);
    Options& o = s_->opt;
    // These switches only shape replies to come, so the model needs no advance() first.
    switch (fault) {
    case Fault::Silent: o.silent = on; break;
    case Fault::NoPrompt: o.noPrompt = on; break;
    case Fault::Garbage: o.garbage = on; break;
    case Fault::Truncate: o.truncate = on; break;
    }
}

void Controller::setTiming(int latencyMs, bool pace)
{
    std::lock_guard<std::mutex> lock(s_->mutex);
    // Sets the latency of the queries only; the acknowledgement latency stays as it was.
    s_->opt.latencyMs = latencyMs;
    s_->opt.pace = pace;
}

}  // namespace qirsim
