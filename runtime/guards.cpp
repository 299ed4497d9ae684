/*
 * Checks the settings of three guards, decides from polled state whether one must act, and steps
 * the one action they share: close the shutter, then park. Guards::observe applies the latest
 * client request, asks the power, dawn and clients guards, and hands the first verdict that acts
 * to GuardAction::begin. GuardAction::next then names one step per call, judged from the state the
 * caller passes in, until the action is done or gives way. Each guard latches or moves on after a
 * verdict, so one cause does not fire at every poll. Periods run on monotonic seconds, the Sun on
 * Unix seconds.
 */
#include "guards.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "log.h"
#include "sun.h"
#include "ups_client.h"

namespace qirhost {

namespace {

// The character filter comes first because strtod alone would also take leading blanks, hex,
// exponents, "inf" and "nan": "-12.5" passes, "1e3" does not. The end test then refuses leftovers
// as in "1-2". value is written only on success.
bool strictNumber(const std::string& text, double& value)
{
    if (text.empty() || text.size() > 32)
        return false;
    for (char c : text)
        if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '+' || c == '.'))
            return false;
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size() || errno == ERANGE || !std::isfinite(v))
        return false;
    value = v;
    return true;
}

std::string number(double v, const char* format = "%g")
{
    char text[48];
    std::snprintf(text, sizeof text, format, v);
    return text;
}

bool nameChar(char c)
{
    // The cast is needed: isalnum with a negative char is undefined, and a byte above 127 may be
    // one.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
}

}  // namespace

const char* guardName(GuardKind kind)
{
    switch (kind) {
    case GuardKind::Clients:
        return "clients";
    case GuardKind::Dawn:
        return "dawn";
    case GuardKind::Power:
        break;
    }
    return "power";
}

// ---------------------------------------------------------------------------
// The configuration

bool parseSite(const std::string& text, Site& site, std::string& why)
{
    std::string parts[3];
    int count = 0;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        // Tested before the store, so a fourth part cannot run past the array: "1,2,3," comes
        // round again with count 3 and is refused.
        if (count == 3) {
            why = "a site is LAT,LON or LAT,LON,ELEV";
            return false;
        }
        parts[count++] = text.substr(start, comma == std::string::npos ? std::string::npos
                                                                        : comma - start);
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    if (count < 2) {
        why = "a site is LAT,LON or LAT,LON,ELEV (degrees, east positive; metres)";
        return false;
    }
    // Filled apart and copied at the end, so a refused text leaves the caller's site as it was.
    // With two parts the elevation keeps the default of Site; an empty third part, as in "1,2,",
    // is refused as no number.
    Site s;
    if (!strictNumber(parts[0], s.latitude) || s.latitude < -90 || s.latitude > 90) {
        why = "the latitude '" + parts[0] + "' is not a number of degrees from -90 to 90";
        return false;
    }
    if (!strictNumber(parts[1], s.longitude) || s.longitude < -180 || s.longitude > 180) {
        why = "the longitude '" + parts[1] +
              "' is not a number of degrees from -180 to 180 (east positive)";
        return false;
    }
    if (count == 3 && (!strictNumber(parts[2], s.elevation) || s.elevation < -500 ||
                       s.elevation > 9000)) {
        why = "the elevation '" + parts[2] + "' is not a number of metres from -500 to 9000";
        return false;
    }
    site = s;
    return true;
}

std::string siteText(const Site& site)
{
    // Six significant digits: a longitude of -123.456789 reads -123.457, so the text can be
    // coarser than the site in use.
    return number(site.latitude, "%.6g") + "," + number(site.longitude, "%.6g") + "," +
           number(site.elevation, "%.6g");
}

bool parseUpsName(const std::string& text, UpsName& name, std::string& why)
{
    if (text.size() > 300) {
        why = "the UPS name is too long";
        return false;
    }
    // Without an '@' the host and port keep the defaults of UpsName, and without a port the
    // default port stays. The caller's name is written only once everything has passed.
    UpsName n;
    const size_t at = text.find('@');
    n.ups = text.substr(0, at);
    if (n.ups.empty() || n.ups.size() > 64) {
        why = "a UPS is named ups[@host[:port]], with a name of 1 to 64 characters";
        return false;
    }
    for (char c : n.ups)
        if (!nameChar(c)) {
            why = "the UPS name '" + n.ups + "' may hold letters, digits, '-', '_' and '.' only";
            return false;
        }
    if (at != std::string::npos) {
        std::string rest = text.substr(at + 1);
        std::string port;
        // Inside brackets colons belong to the address, so a port is looked for only after the
        // ']'.
        if (!rest.empty() && rest[0] == '[') {
            const size_t close = rest.find(']');
            if (close == std::string::npos) {
                why = "the UPS host '" + rest + "' lacks its ']'";
                return false;
            }
            n.host = rest.substr(1, close - 1);
            const std::string after = rest.substr(close + 1);
            if (!after.empty()) {
                if (after[0] != ':') {
                    why = "after the UPS host's ']' only :port may follow";
                    return false;
                }
                port = after.substr(1);
                if (port.empty()) {
                    why = "the UPS port is empty";
                    return false;
                }
            }
            // The loop below would pass an empty host without testing anything; the '?' is no hex
            // digit, colon or dot, so it makes "[]" fail there.
            if (n.host.empty())
                n.host = "?";   // refused below
            for (char c : n.host)
                if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) {
                    why = "the UPS host '[" + n.host + "]' is not an IPv6 address";
                    return false;
                }
        } else {
            // The first colon ends the host. An IPv6 address without brackets therefore fails,
            // since the rest of it, colons included, is taken for the port and is not all digits.
            const size_t colon = rest.find(':');
            n.host = rest.substr(0, colon);
            if (colon != std::string::npos) {
                port = rest.substr(colon + 1);
                if (port.empty()) {
                    why = "the UPS port is empty";
                    return false;
                }
            }
            if (n.host.empty() || n.host.size() > 253) {
                why = "the UPS host is empty or too long";
                return false;
            }
            for (char c : n.host)
                if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.')) {
                    why = "the UPS host '" + n.host + "' is not a host name or address";
                    return false;
                }
        }
        if (!port.empty()) {
            long p = 0;
            for (char c : port) {
                // The size of p is tested before the next digit is added, so a long run of digits
                // cannot overflow it. Leading zeros keep p small, which is why the length is
                // tested too: "000080" gives 80 but is refused for its six characters.
                if (!std::isdigit(static_cast<unsigned char>(c)) || p > 65535) {
                    p = -1;
                    break;
                }
                p = p * 10 + (c - '0');
            }
            if (p < 1 || p > 65535 || port.size() > 5) {
                why = "the UPS port '" + port + "' is not a number from 1 to 65535";
                return false;
            }
            n.port = static_cast<int>(p);
        }
    }
    name = n;
    return true;
}

std::string upsText(const UpsName& name)
{
    // The configure methods compare this text to notice a change of UPS, so it has to hold every
    // part that tells one from another.
    const bool v6 = name.host.find(':') != std::string::npos;
    return name.ups + "@" + (v6 ? "[" + name.host + "]" : name.host) + ":" +
           std::to_string(name.port);
}

std::string configProblem(const GuardConfig& c)
{
    // The ranges are written as "not inside" because comparisons with NaN are false: a NaN is
    // refused here, where "below min or above max" would let it through. They are checked for
    // guards that are switched off as well. An empty result means no problem was found.
    if (!(c.clientsMinutes >= kClientsMinutesMin && c.clientsMinutes <= kClientsMinutesMax))
        return "the clients guard's period must be from " + number(kClientsMinutesMin) + " to " +
               number(kClientsMinutesMax) + " minutes";
    if (!(c.dawnAltitude >= kDawnAltitudeMin && c.dawnAltitude <= kDawnAltitudeMax))
        return "the dawn altitude must be from " + number(kDawnAltitudeMin) + " to " +
               number(kDawnAltitudeMax) + " degrees";
    if (!(c.onBatterySeconds >= kOnBatteryMin && c.onBatterySeconds <= kOnBatteryMax))
        return "the time on battery must be from " + number(kOnBatteryMin) + " to " +
               number(kOnBatteryMax) + " seconds";
    if (c.siteSet && !(c.site.latitude >= -90 && c.site.latitude <= 90 &&
                       c.site.longitude >= -180 && c.site.longitude <= 180 &&
                       c.site.elevation >= -500 && c.site.elevation <= 9000))
        return "the site is out of range";
    if (c.dawn && !c.siteSet)
        return "the dawn guard needs the site (latitude, longitude)";
    if (c.power && c.ups.ups.empty())
        return "the power guard needs a UPS (ups@host[:port])";
    return "";
}

// ---------------------------------------------------------------------------
// The decisions

bool shutterCountsOpen(ShutterView shutter)
{
    // Opening and Unknown count as open, so a shutter that cannot be read is guarded too. One on
    // its way shut does not, as the close wanted is already running.
    return shutter != ShutterView::Closed && shutter != ShutterView::Closing;
}

void ClientsGuard::configure(const GuardConfig& c, double now)
{
    const bool changed = c.clients != m_on || c.clientsMinutes != m_minutes ||
                         c.clientsNeedFirst != m_needFirst;
    m_on = c.clients;
    m_minutes = c.clientsMinutes;
    m_periodS = c.clientsMinutes * 60;
    m_needFirst = c.clientsNeedFirst;
    // Configuring again with the same values keeps the count and the latch, so it does not put off
    // a close that is due.
    if (!changed)
        return;
    // Without the need for a first heartbeat the guard counts from now as if one had come. The -1
    // means the shutter has not been looked at since.
    m_heard = !m_needFirst;
    m_last = now;
    m_acted = false;
    m_wasOpen = -1;
}

void ClientsGuard::request(double now)
{
    m_heard = true;
    m_last = now;
    // A request arms the guard again after it has acted, with a full period from the request.
    m_acted = false;
}

GuardVerdict ClientsGuard::observe(double now, ShutterView shutter, GuardState& state)
{
    GuardVerdict v;
    v.kind = GuardKind::Clients;
    state = GuardState();
    state.kind = GuardKind::Clients;
    state.on = m_on;
    if (!m_on) {
        state.text = "off";
        return v;
    }
    // Open at the first look since it was switched on: open since then.
    const bool open = shutterCountsOpen(shutter);
    // A shutter seen to open starts the period then, so one opened after hours of quiet still gets
    // its full time.
    if (open && m_wasOpen == 0)
        m_openSince = now;
    else if (open && m_wasOpen < 0)
        m_openSince = m_last;
    m_wasOpen = open ? 1 : 0;
    // Seeing the shutter closed or closing arms the guard again, so this has to come before the
    // latch is tested.
    if (!open)
        m_acted = false;
    const char* who = m_needFirst ? "no heartbeat" : "no client asked";
    if (m_acted) {
        state.acted = true;
        state.text = std::string("acted: waits for ") + (m_needFirst ? "a heartbeat" : "a client") +
                     " or the shutter closed";
        return v;
    }
    if (!m_heard) {
        state.text = "waits for a first heartbeat";
        return v;
    }
    if (!open) {
        state.text = "the shutter is closed: nothing to guard";
        return v;
    }
    // The period runs from the later of the last request and the opening. With a request at 100 s,
    // the shutter opened at 400 s and a period of 10 min, 300 s are left at 700 s and the guard
    // acts at 1000 s.
    const double left = std::max(m_last, m_openSince) + m_periodS - now;
    if (left <= 0) {
        // Latched before the verdict goes out: the next polls still find the time used up and
        // would otherwise ask for the close again.
        m_acted = true;
        state.acted = true;
        state.secondsLeft = 0;
        v.act = true;
        v.reason = std::string(who) + (m_needFirst ? " came" : "") + " for " + number(m_minutes) +
                   " min with the shutter " + shutterWord(shutter);
        state.text = "acts now: " + v.reason;
        return v;
    }
    state.secondsLeft = left;
    state.text = "closes itself in " + durationText(left) +
                 (m_needFirst ? " if no heartbeat comes" : " if no client asks");
    return v;
}

void DawnGuard::configure(const GuardConfig& c)
{
    const bool on = c.dawn && c.siteSet;
    // An altitude taken for another site or threshold must not be compared with a new one: -20 at
    // the old site and 5 at the new would look like a sunrise.
    if (on != m_on || c.dawnAltitude != m_threshold || c.site.latitude != m_site.latitude ||
        c.site.longitude != m_site.longitude)
        m_havePrevious = false;
    m_on = on;
    m_threshold = c.dawnAltitude;
    m_site = c.site;
}

GuardVerdict DawnGuard::observe(double sunAltitude, ShutterView shutter, GuardState& state)
{
    GuardVerdict v;
    v.kind = GuardKind::Dawn;
    const double crossing = state.nextCrossing;   // kept from the caller's last computation
    state = GuardState();
    state.kind = GuardKind::Dawn;
    state.on = m_on;
    state.nextCrossing = crossing;
    if (!m_on) {
        // Forgotten while off, so a sunrise that passed meanwhile does not count when the guard is
        // switched on again.
        m_havePrevious = false;
        state.nextCrossing = -1;
        state.text = "off";
        return v;
    }
    state.sunAltitude = sunAltitude;
    // Needs one look below the threshold and the next at or above it: with -6, the pair -6.1 and
    // -6.0 crosses. A guard started in daylight has no earlier look and waits for the next dawn.
    const bool crossed = m_havePrevious && m_previous < m_threshold && sunAltitude >= m_threshold;
    m_havePrevious = true;
    m_previous = sunAltitude;
    const std::string sun = "the Sun at " + number(sunAltitude, "%.1f") + " deg";
    // The crossing is used up whether or not the shutter is open, as m_previous has already moved
    // on. A shutter opened later in the day is left alone by this guard.
    if (crossed && shutterCountsOpen(shutter)) {
        v.act = true;
        state.acted = true;
        v.reason = "the Sun rose through " + number(m_threshold, "%.1f") + " deg with the shutter " +
                   shutterWord(shutter);
        state.text = "acts now: " + v.reason;
        return v;
    }
    state.text = (crossing >= 0 ? "next crossing of " + number(m_threshold, "%.1f") + " deg at " +
                                      utcMinuteText(crossing)
                                : "no crossing of " + number(m_threshold, "%.1f") +
                                      " deg within 2 days") +
                 " (" + sun + ")";
    return v;
}

// Flags are set from whole words between blanks, so "OB LB" sets both and a longer word that
// merely contains "OB" sets none. reading.asked is not touched; PowerGuard::observe ignores the
// reading unless that is set elsewhere.
void parseUpsStatus(const std::string& status, UpsReading& reading)
{
    reading.reachable = true;
    reading.status = status;
    reading.error.clear();
    reading.onBattery = reading.lowBattery = false;
    size_t i = 0;
    while (i < status.size()) {
        while (i < status.size() && status[i] == ' ')
            ++i;
        size_t j = i;
        while (j < status.size() && status[j] != ' ')
            ++j;
        const std::string word = status.substr(i, j - i);
        if (word == "OB")
            reading.onBattery = true;
        else if (word == "LB")
            reading.lowBattery = true;
        i = j;
    }
}

void PowerGuard::configure(const GuardConfig& c)
{
    const bool on = c.power && !c.ups.ups.empty();
    const std::string name = on ? upsText(c.ups) : std::string();
    // Another UPS or limit starts the guard afresh; the same settings keep the time on battery and
    // the latch. A reach of 0 means no answer or failure has been seen yet.
    if (on != m_on || name != m_name || c.onBatterySeconds != m_limitS) {
        m_onBattery = false;
        m_acted = false;
        m_reach = 0;
    }
    m_on = on;
    m_name = name;
    m_limitS = c.onBatterySeconds;
}

GuardVerdict PowerGuard::observe(double now, const UpsReading& ups, bool closedAndParked,
                                 GuardState& state)
{
    GuardVerdict v;
    v.kind = GuardKind::Power;
    state = GuardState();
    state.kind = GuardKind::Power;
    state.on = m_on;
    if (!m_on) {
        state.text = "off";
        return v;
    }
    if (ups.asked) {
        const int reach = ups.reachable ? 1 : -1;
        // Logged on a change only. A first failure warns, a first answer is silent, and an answer
        // after a failure is reported once.
        if (reach != m_reach) {
            if (reach < 0)
                logWarning("guard: cannot reach the UPS " + m_name + ": " + ups.error +
                           "; the power guard cannot act until it answers");
            else if (m_reach < 0)
                logInfo("guard: the UPS " + m_name + " answers again (" + ups.status + ")");
            m_reach = reach;
        }
    }
    if (!ups.asked || !ups.reachable) {
        // The time on battery is dropped and counts anew from the next answer that shows it.
        // m_acted stays, so losing the UPS for a while does not make the guard act twice in one
        // outage.
        m_onBattery = false;
        state.ups = ups.asked ? "unreachable: " + ups.error : "not asked yet";
        state.text = m_name + " " + state.ups;
        return v;
    }
    const std::string words = " (" + ups.status + ")";
    // Neither flag set ends the outage for this guard: the count and the latch are both cleared,
    // whether or not the status says OL.
    if (!ups.onBattery && !ups.lowBattery) {
        m_onBattery = false;
        m_acted = false;
        // The added blanks let OL match as a whole word at either end of the status too.
        const bool online = (" " + ups.status + " ").find(" OL ") != std::string::npos;
        state.ups = online ? "online" : "reports " + ups.status;
        state.text = m_name + " " + (online ? "online" + words : state.ups);
        return v;
    }
    // The start is taken once, at the first look that shows the battery; setting it at every look
    // would keep the time at zero.
    if (ups.onBattery && !m_onBattery) {
        m_onBattery = true;
        m_since = now;
    }
    state.ups = ups.lowBattery ? "low battery" : "on battery";
    if (m_acted) {
        state.acted = true;
        state.text = m_name + " " + state.ups + words + ": acted, waits for the UPS back on line";
        return v;
    }
    const double onFor = m_onBattery ? now - m_since : 0;
    // Low battery acts at once, whatever the time. Otherwise, with a limit of 120 s and the
    // battery first seen at 1000 s, 90 s are left at 1030 s and the guard acts at 1120 s.
    if (ups.lowBattery || onFor >= m_limitS) {
        // Returns without setting the latch, so a shutter opened later in the same outage makes
        // the guard act at the next look.
        if (closedAndParked) {
            state.text = m_name + " " + state.ups + words + ": the dome is closed and parked";
            return v;
        }
        m_acted = true;
        state.acted = true;
        state.secondsLeft = 0;
        v.act = true;
        v.reason = ups.lowBattery ? "the UPS " + m_name + " reports low battery" + words
                                  : "the UPS " + m_name + " has been on battery for " +
                                        number(m_limitS) + " s" + words;
        state.text = "acts now: " + v.reason;
        return v;
    }
    state.secondsLeft = m_limitS - onFor;
    state.text = m_name + " on battery" + words + ": closes itself in " +
                 durationText(state.secondsLeft);
    return v;
}

// ---------------------------------------------------------------------------
// The one action rule

const char* guardStepWord(GuardStep step)
{
    switch (step) {
    case GuardStep::None:
        return "none";
    case GuardStep::StartClose:
        return "start the close";
    case GuardStep::WaitClose:
        return "wait for the close";
    case GuardStep::StartPark:
        return "start the park";
    case GuardStep::WaitPark:
        return "wait for the park";
    case GuardStep::Hold:
        return "hold for a client's command";
    case GuardStep::Done:
        break;
    }
    return "done";
}

void GuardAction::begin(const GuardVerdict& verdict)
{
    // One action at a time: a verdict that comes while one runs is dropped here, and the first
    // reason stays in the log lines.
    if (m_running || !verdict.act)
        return;
    m_running = true;
    m_parkPhase = false;
    m_closeStarts = m_parkStarts = 0;
    m_kind = verdict.kind;
    m_reason = verdict.reason;
    m_outcome.clear();
    logWarning("guard: " + m_reason + ": closing the shutter, then parking");
}

void GuardAction::finish(const std::string& outcome, bool ok)
{
    m_running = false;
    m_outcome = outcome;
    const std::string line = "guard: " + outcome + " (" + m_reason + ")";
    if (ok)
        logInfo(line);
    else
        logError(line);
}

GuardStep GuardAction::next(const ActionInputs& in)
{
    if (!m_running)
        return GuardStep::None;
    // Somebody else's operation is not stopped by the guard. The action holds, without using up a
    // start, until the slots are free or yieldTo ends it.
    const bool foreign = (in.motion != DomeOp::None && !in.motionIsGuards) ||
                         (in.shutterOp != DomeOp::None && !in.shutterOpIsGuards);
    if (foreign)
        return GuardStep::Hold;
    if (!m_parkPhase) {
        // A close already under way is waited for, the controller's own included, and does not
        // count as a start.
        if (in.shutterOp == DomeOp::Close || in.shutter == ShutterView::Closing)
            return GuardStep::WaitClose;
        if (in.shutter == ShutterView::Closed) {
            // The same call goes on to the park checks below, so no poll is lost between the two
            // phases.
            m_parkPhase = true;
        } else {
            if (m_closeStarts >= kGuardMaxStarts) {
                finish("the shutter did not close after " + std::to_string(m_closeStarts) +
                           " starts of the close; the guard gives up",
                       false);
                return GuardStep::Done;
            }
            // Counted when the step is handed out, not when the close succeeds, so a start that
            // fails uses one up too. Once kGuardMaxStarts are spent, a shutter neither closed nor
            // closing ends the action.
            ++m_closeStarts;
            return GuardStep::StartClose;
        }
    }
    // A park of anybody else was held above, so this one is the guard's own. It is tested before
    // in.parked, so the action does not finish while the park still runs.
    if (in.motion == DomeOp::Park)
        return GuardStep::WaitPark;
    if (in.parked) {
        finish("the shutter is closed and the dome parked", true);
        return GuardStep::Done;
    }
    // The same limit as for the close, with a count of its own. Giving up here is logged as an
    // error although the shutter is closed.
    if (m_parkStarts >= kGuardMaxStarts) {
        finish("the dome did not park after " + std::to_string(m_parkStarts) +
                   " starts of the park; the shutter is closed",
               false);
        return GuardStep::Done;
    }
    ++m_parkStarts;
    return GuardStep::StartPark;
}

void GuardAction::yieldTo(const std::string& who)
{
    // Nothing to give way when no action runs, so a caller may call this for any command without
    // asking first. The counts need no clearing, as begin does that.
    if (!m_running)
        return;
    m_running = false;
    m_outcome = "gave way to " + who;
    logWarning("guard: gave way to " + who + " (" + m_reason + ")");
}

void GuardAction::failed(const std::string& why)
{
    if (!m_running)
        return;
    // Only logs. The action goes on, and next decides from the state whether to start again or
    // give up.
    logError("guard: " + why + " (" + m_reason + ")");
}

// ---------------------------------------------------------------------------
// The texts

std::string durationText(double seconds)
{
    // Rounds up, so 0.2 s left reads "1 s" and not "0 s". The tiny amount taken off first keeps
    // rounding noise from adding a second: 60.0000000001 still reads "1 min 0 s". Hours drop the
    // seconds: 3725.2 becomes 3726 and reads "1 h 02 min".
    long s = static_cast<long>(std::ceil(seconds > 0 ? seconds - 1e-9 : 0));
    char text[48];
    if (s >= 3600)
        std::snprintf(text, sizeof text, "%ld h %02ld min", s / 3600, (s % 3600) / 60);
    else if (s >= 60)
        std::snprintf(text, sizeof text, "%ld min %ld s", s / 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%ld s", s);
    return text;
}

// ---------------------------------------------------------------------------
// All three

double monotonicSeconds()
{
    // For periods only: it does not jump when the system time is set, but its origin is no
    // calendar date.
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double unixSeconds()
{
    // For the Sun's position, which needs the real date. It can jump either way when the system
    // time is set; observeWith allows for a step back.
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

Guards::Guards(const GuardConfig& config, double now)
{
    for (int i = 0; i < kGuardKinds; ++i) {
        // The kind doubles as the index into m_states, here and in observeWith, so the values of
        // GuardKind must stay 0 to kGuardKinds - 1.
        m_states[i].kind = static_cast<GuardKind>(i);
        m_states[i].text = "off";
    }
    configure(config, now);
}

Guards::~Guards() = default;

void Guards::configure(const GuardConfig& config, double now)
{
    // Also true when there is no watch or none is wanted. The same UPS keeps its running watch, so
    // a change to another guard does not throw away its latest reading.
    const bool upsChanged = !m_ups || !config.power || config.ups.ups.empty() ||
                            upsText(config.ups) != upsText(m_ups->name());
    const bool dawnChanged = config.dawn != m_config.dawn || config.siteSet != m_config.siteSet ||
                             config.dawnAltitude != m_config.dawnAltitude ||
                             config.site.latitude != m_config.site.latitude ||
                             config.site.longitude != m_config.site.longitude;
    // Only after the comparison above, which needs the old settings.
    m_config = config;
    m_clients.configure(config, now);
    m_dawn.configure(config);
    m_power.configure(config);
    if (dawnChanged) {
        // Makes observeWith compute the crossing again at its next look instead of showing the one
        // for the old site or altitude.
        m_crossingFrom = -1;
        m_crossing = -1;
    }
    if (upsChanged) {
        // The old watch is destroyed before a new one is made, so two do not run side by side.
        m_ups.reset();
        if (config.power && !config.ups.ups.empty())
            m_ups.reset(new UpsWatch(config.ups));
    }
}

void Guards::clientRequest(double now)
{
    double seen = m_lastRequest.load(std::memory_order_relaxed);
    // Keeps the latest time when several threads call at once. A failed exchange reloads seen, so
    // the loop ends as soon as this time is stored or a later one is found. Relaxed order is
    // enough, as no other data is handed over with the number.
    while (now > seen && !m_lastRequest.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
    }
}

GuardVerdict Guards::observe(const GuardInputs& in)
{
    // Without a watch an empty reading goes in; the power guard is off then and does not look at
    // it.
    return observeWith(in, m_ups ? m_ups->latest() : UpsReading());
}

GuardVerdict Guards::observeWith(const GuardInputs& in, const UpsReading& ups)
{
    const double request = m_lastRequest.load(std::memory_order_relaxed);
    // Handed on with the time the request was made, not the time of this poll, so a slow poll does
    // not lengthen the period. The clients guard itself is touched only here and in configure.
    if (request > m_appliedRequest) {
        m_appliedRequest = request;
        m_clients.request(request);
    }
    // Without a status the shutter is not known, so no guard is asked. Their periods are measured
    // by time and go on, so a verdict may come with the first good read after a gap.
    if (!in.statusRead)
        return GuardVerdict();
    GuardState& dawn = m_states[static_cast<int>(GuardKind::Dawn)];
    double altitude = 0;
    if (m_config.dawn && m_config.siteSet) {
        altitude = sunAltitude(m_config.site, in.unix);
        // The next crossing again when the shown one has passed, every ten
        // minutes, and when the clock went back.
        if (m_crossingFrom < 0 || in.unix < m_crossingFrom || in.unix >= m_crossingFrom + 600 ||
            (m_crossing >= 0 && in.unix >= m_crossing)) {
            m_crossing = nextSunRise(m_config.site, m_config.dawnAltitude, in.unix);
            m_crossingFrom = in.unix;
        }
        // Set before the dawn guard is asked, which carries this one value over when it clears the
        // rest of its state.
        dawn.nextCrossing = m_crossing;
    }
    // All three are asked even when the first one acts, so that their states stay current and the
    // dawn guard misses no look at the Sun. The list is evaluated in the order written.
    const GuardVerdict verdicts[] = {
        m_power.observe(in.monotonic, ups, in.shutter == ShutterView::Closed && in.parked,
                        m_states[static_cast<int>(GuardKind::Power)]),
        m_dawn.observe(altitude, in.shutter, dawn),
        m_clients.observe(in.monotonic, in.shutter, m_states[static_cast<int>(GuardKind::Clients)]),
    };
    // The first verdict that acts wins: power, then dawn, then clients. It is returned even when
    // begin drops it because an action already runs, so a returned verdict does not prove that a
    // new action started.
    for (const GuardVerdict& v : verdicts)
        if (v.act) {
            m_action.begin(v);
            return v;
        }
    return GuardVerdict();
}

}  // namespace qirhost
