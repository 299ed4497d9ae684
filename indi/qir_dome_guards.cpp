// indi_qir_dome: the guards (runtime/guards.h). The dome closes its shutter,
// then parks, by itself when its clients are gone (the heartbeat
// DOME_HEARTBEAT was set once and then not for the minutes given), when
// day comes, or when the UPS runs on battery. Each is off until switched on
// in QIR_GUARDS; their values are saved in the driver's config. The action
// goes through INDI::Dome's own shutter and park paths, as a client's
// request does, so clients see DOME_SHUTTER and DOME_PARK Busy and then
// their endings. The site is the one the base snoops from the mount
// (ACTIVE_DEVICES' telescope, its GEOGRAPHIC_COORD), else QIR_GUARD_SITE.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "qir_dome.h"
#include "qir_dome_common.h"

namespace qirindi {

using namespace detail;

namespace {

const char* const kGuardTab = "Guards";

}  // namespace

// Builds the guards' vectors, which must exist before the handlers below compare names with them.
// The array order is a contract: guardConfig reads the switches and values by index, and
// showGuards writes the status of GuardKind i into text i, with the action in text 3.
void QirDome::initGuardProperties()
{
    const char* dev = getDeviceName();
    IUFillSwitch(&m_guardS[0], "CLIENTS", "Clients gone (heartbeat)", ISS_OFF);
    IUFillSwitch(&m_guardS[1], "DAWN", "Day comes", ISS_OFF);
    IUFillSwitch(&m_guardS[2], "POWER", "The power fails", ISS_OFF);
    IUFillSwitchVector(&m_guardSP, m_guardS, 3, dev, "QIR_GUARDS", "Guards", kGuardTab, IP_RW,
                       ISR_NOFMANY, 60, IPS_IDLE);
    IUFillNumber(&m_guardN[0], "CLIENTS_MINUTES", "No heartbeat for (min)", "%.0f",
                 qirhost::kClientsMinutesMin, qirhost::kClientsMinutesMax, 1,
                 qirhost::kClientsMinutesDefault);
    IUFillNumber(&m_guardN[1], "DAWN_ALTITUDE", "The Sun rises through (deg)", "%.1f",
                 qirhost::kDawnAltitudeMin, qirhost::kDawnAltitudeMax, 0.5,
                 qirhost::kDawnAltitudeDefault);
    IUFillNumber(&m_guardN[2], "ON_BATTERY", "On battery for (s)", "%.0f", qirhost::kOnBatteryMin,
                 qirhost::kOnBatteryMax, 5, qirhost::kOnBatteryDefault);
    IUFillNumberVector(&m_guardNP, m_guardN, 3, dev, "QIR_GUARD_VALUES", "Guard values", kGuardTab,
                       IP_RW, 60, IPS_IDLE);
    // The zeros are placeholders, not a site. The vector starts Idle, and guardConfig takes these
    // numbers as a site once the state is Ok, which newGuardNumber sets.
    IUFillNumber(&m_siteN[0], "LAT", "Latitude (deg N)", "%.4f", -90, 90, 0, 0);
    IUFillNumber(&m_siteN[1], "LONG", "Longitude (deg E)", "%.4f", -180, 180, 0, 0);
    IUFillNumber(&m_siteN[2], "ELEV", "Elevation (m)", "%.0f", -500, 9000, 0, 0);
    IUFillNumberVector(&m_siteNP, m_siteN, 3, dev, "QIR_GUARD_SITE",
                       "Site (without a mount's)", kGuardTab, IP_RW, 60, IPS_IDLE);
    IUFillText(&m_upsT[0], "UPS", "NUT UPS (ups@host:port)", "");
    IUFillTextVector(&m_upsTP, m_upsT, 1, dev, "QIR_GUARD_UPS", "UPS", kGuardTab, IP_RW, 60,
                     IPS_IDLE);
    IUFillNumber(&m_beatN[0], "VALUE", "Beat (any number)", "%.0f", 0, 1e12, 0, 0);
    IUFillNumberVector(&m_beatNP, m_beatN, 1, dev, "DOME_HEARTBEAT", "Heartbeat", kGuardTab, IP_RW,
                       60, IPS_IDLE);
    IUFillText(&m_guardStatusT[0], "CLIENTS", "Clients gone", "off");
    IUFillText(&m_guardStatusT[1], "DAWN", "Day comes", "off");
    IUFillText(&m_guardStatusT[2], "POWER", "The power fails", "off");
    IUFillText(&m_guardStatusT[3], "ACTION", "Action", "none");
    IUFillTextVector(&m_guardStatusTP, m_guardStatusT, 4, dev, "QIR_GUARD_STATUS", "Guard status",
                     kGuardTab, IP_RO, 60, IPS_IDLE);
    if (!m_clock.warning().empty())
        LOGF_WARN("%s", m_clock.warning().c_str());
}

void QirDome::defineGuardProperties()
{
    defineProperty(&m_guardSP);
    defineProperty(&m_guardNP);
    defineProperty(&m_siteNP);
    defineProperty(&m_upsTP);
    defineProperty(&m_beatNP);
    defineProperty(&m_guardStatusTP);
}

// The heartbeat is left out because a beat loaded from the config would pass through
// newGuardNumber like a client's and start the clients guard's count with no client there.
void QirDome::saveGuardConfig(FILE* fp)
{
    IUSaveConfigSwitch(fp, &m_guardSP);
    IUSaveConfigNumber(fp, &m_guardNP);
    // Without this check the initial 0, 0 would be saved, then come back at the next load as an
    // accepted site on the equator.
    if (m_siteNP.s == IPS_OK)
        IUSaveConfigNumber(fp, &m_siteNP);
    IUSaveConfigText(fp, &m_upsTP);
}

// Gathers the whole configuration from the properties as they stand now, so a caller must write
// its new values into them first. On false, why holds the reason and c may be partly filled.
bool QirDome::guardConfig(qirhost::GuardConfig& c, std::string& why) const
{
    c = qirhost::GuardConfig();
    c.clients = m_guardS[0].s == ISS_ON;
    c.dawn = m_guardS[1].s == ISS_ON;
    c.power = m_guardS[2].s == ISS_ON;
    c.clientsMinutes = m_guardN[0].value;
    c.dawnAltitude = m_guardN[1].value;
    c.onBatterySeconds = m_guardN[2].value;
    // The heartbeat counts only once a client has sent one.
    c.clientsNeedFirst = true;
    if (HaveLatLong) {
        c.siteSet = true;
        c.site.latitude = observer.latitude;
        c.site.longitude = observer.longitude;
        // The elevation comes from QIR_GUARD_SITE even when the mount gives latitude and
        // longitude; it stays 0 until someone sets it.
        c.site.elevation = m_siteN[2].value;
    } else if (m_siteNP.s == IPS_OK) {
        c.siteSet = true;
        c.site.latitude = m_siteN[0].value;
        c.site.longitude = m_siteN[1].value;
        c.site.elevation = m_siteN[2].value;
    }
    // An empty name skips the parser and leaves c.ups at its default, so configProblem decides
    // whether that matters. A name that does not parse is refused here even while the power guard
    // is off.
    const std::string ups = m_upsT[0].text ? m_upsT[0].text : "";
    if (!ups.empty() && !qirhost::parseUpsName(ups, c.ups, why))
        return false;
    why = qirhost::configProblem(c);
    return why.empty();
}

// Tries the properties' current values as one configuration. On false the guards keep running on
// their previous one, and the caller must put the old property values back so that both agree
// again.
bool QirDome::applyGuards(const char* property)
{
    qirhost::GuardConfig c;
    std::string why;
    if (!guardConfig(c, why)) {
        LOGF_WARN("guards: %s refused: %s", property, why.c_str());
        return false;
    }
    // Compares just the three switches, so changing CLIENTS_MINUTES from 10 to 20, say, takes
    // effect below without a log line.
    const bool changed = !(c.clients == m_guards.config().clients &&
                           c.dawn == m_guards.config().dawn && c.power == m_guards.config().power);
    m_guards.configure(c, m_clock.monotonic());
    if (changed)
        LOGF_INFO("guards: clients %s, dawn %s, power %s", c.clients ? "on" : "off",
                  c.dawn ? "on" : "off", c.power ? "on" : "off");
    showGuards();
    return true;
}

// The return value says whether the name belonged here, not whether the request was accepted: a
// refusal also returns true, after an Alert has been sent to the clients.
bool QirDome::newGuardSwitch(const char* name, ISState* states, char* names[], int n)
{
    if (std::strcmp(name, m_guardSP.name) != 0)
        return false;
    // The copy must have as many elements as m_guardS: a switch added there but not here would
    // keep its refused state after the restore.
    ISwitch saved[3];
    std::memcpy(saved, m_guardS, sizeof saved);
    IUUpdateSwitch(&m_guardSP, states, names, n);
    if (!applyGuards(name)) {
        std::memcpy(m_guardS, saved, sizeof saved);
        m_guardSP.s = IPS_ALERT;
        IDSetSwitch(&m_guardSP, "a guard that is on needs its values (the dawn guard a site, "
                                "the power guard a UPS)");
        return true;
    }
    m_guardSP.s = IPS_OK;
    IDSetSwitch(&m_guardSP, nullptr);
    return true;
}

// Serves three vectors. A beat restarts the clients guard's count and is done; guard values and
// the site are written first, tried through applyGuards and rolled back if refused.
bool QirDome::newGuardNumber(const char* name, double values[], char* names[], int n)
{
    INumberVectorProperty* np = std::strcmp(name, m_guardNP.name) == 0  ? &m_guardNP
                                : std::strcmp(name, m_siteNP.name) == 0 ? &m_siteNP
                                : std::strcmp(name, m_beatNP.name) == 0 ? &m_beatNP
                                                                        : nullptr;
    if (!np)
        return false;
    // Every element is checked before one is written, so LAT 45 with LONG 200 changes neither
    // value. The isfinite test is needed because a NaN compares false with both limits and would
    // pass them.
    for (int i = 0; i < n; ++i) {
        INumber* e = IUFindNumber(np, names[i]);
        if (!e || !std::isfinite(values[i]) || values[i] < e->min || values[i] > e->max) {
            np->s = IPS_ALERT;
            IDSetNumber(np, "%s refused: %s is out of range", name, names[i]);
            return true;
        }
    }
    if (np == &m_beatNP) {
        // Any value is a beat: the clients guard's minutes start again.
        IUUpdateNumber(np, values, names, n);
        m_guards.clientRequest(m_clock.monotonic());
        np->s = IPS_OK;
        IDSetNumber(np, nullptr);
        showGuards();
        return true;
    }
    std::vector<double> saved;
    for (int i = 0; i < np->nnp; ++i)
        saved.push_back(np->np[i].value);
    const IPState was = np->s;
    IUUpdateNumber(np, values, names, n);
    // Must come before applyGuards: guardConfig reads Ok on the site vector as "a site is set", so
    // a first site would otherwise be ignored by the very check it is meant to satisfy.
    np->s = IPS_OK;
    if (!applyGuards(name)) {
        for (int i = 0; i < np->nnp; ++i)
            np->np[i].value = saved[static_cast<size_t>(i)];
        // The old values are back. If they had been accepted they stay Ok and a site still counts;
        // a site refused on its first try goes from Idle to Alert and does not count as set.
        np->s = was == IPS_OK ? IPS_OK : IPS_ALERT;
        IDSetNumber(np, "%s refused", name);
        return true;
    }
    IDSetNumber(np, nullptr);
    return true;
}

bool QirDome::newGuardText(const char* name, char* texts[], char* names[], int n)
{
    if (std::strcmp(name, m_upsTP.name) != 0)
        return false;
    // A first pass that changes nothing; the parsed name is dropped, since guardConfig parses it
    // again. An empty text passes, which is how a client clears the UPS.
    for (int i = 0; i < n; ++i) {
        qirhost::UpsName ups;
        std::string why;
        if (std::strcmp(names[i], "UPS") != 0 ||
            (texts[i][0] && !qirhost::parseUpsName(texts[i], ups, why))) {
            m_upsTP.s = IPS_ALERT;
            // A wrong element name ends the test before the parser runs, so why is still empty and
            // the fixed text stands in.
            IDSetText(&m_upsTP, "%s refused: %s", name, why.empty() ? "unknown element" : why.c_str());
            return true;
        }
    }
    // Copied as a string because IUUpdateText may reallocate the element's buffer, which would
    // leave a kept pointer dangling.
    const std::string saved = m_upsT[0].text ? m_upsT[0].text : "";
    IUUpdateText(&m_upsTP, texts, names, n);
    if (!applyGuards(name)) {
        IUSaveText(&m_upsT[0], saved.c_str());
        m_upsTP.s = IPS_ALERT;
        IDSetText(&m_upsTP, "%s refused", name);
        return true;
    }
    m_upsTP.s = IPS_OK;
    IDSetText(&m_upsTP, nullptr);
    return true;
}

// Lets a client's command take over from a running action; disconnectDome calls it before it
// unlinks. While m_guardCalling is set the call comes from within the guard's own request, and
// yielding then would cancel the action that made it.
void QirDome::yieldGuards(const std::string& to)
{
    if (m_guardCalling || !m_guards.action().running())
        return;
    m_guards.action().yieldTo(to);
    // With the serials cleared, a close or park still under way no longer counts as the guards'
    // own.
    m_guardShutterSerial = m_guardMotionSerial = 0;
    showGuards();
}

// One round of the guards, run at the end of a poll's reply once the view and the operations are
// up to date. It starts at most one step, so the close and the park go out in separate rounds,
// each judged on a newer reading.
void QirDome::runGuards(bool statusRead)
{
    // A site snooped from the mount since counts from now on.
    if (HaveLatLong && m_guards.config().dawn &&
        (!m_guards.config().siteSet || m_guards.config().site.latitude != observer.latitude ||
         m_guards.config().site.longitude != observer.longitude))
        applyGuards("the mount's site");
    qirhost::GuardInputs in;
    in.monotonic = m_clock.monotonic();
    in.unix = m_clock.unix();
    // m_view keeps its last content when a read fails, so this flag tells the guards whether the
    // shutter value is current.
    in.statusRead = statusRead && m_linked && m_haveView;
    in.shutter = m_view.shutter;
    in.parked = isParked();
    // Runs even without a fresh status, so the guards still get the time; the action below waits
    // for a reading.
    m_guards.observe(in);   // a guard that acts begins the action
    qirhost::GuardAction& action = m_guards.action();
    if (action.running() && in.statusRead) {
        qirhost::ActionInputs a;
        a.shutter = m_view.shutter;
        a.parked = isParked();
        a.motion = m_motion.op;
        a.shutterOp = m_shutter.op;
        // The serial tells the guard's own operation from a client's of the same kind: if the
        // guard's park was number 7, a client's later one has a higher number. The test for None
        // is needed because finish clears the operation but leaves its serial in the slot.
        a.motionIsGuards = m_motion.op != Op::None && m_motion.serial == m_guardMotionSerial;
        a.shutterOpIsGuards = m_shutter.op != Op::None && m_shutter.serial == m_guardShutterSerial;
        const qirhost::GuardStep step = action.next(a);
        if (step == qirhost::GuardStep::StartClose || step == qirhost::GuardStep::StartPark) {
            const bool close = step == qirhost::GuardStep::StartClose;
            LOGF_INFO("the %s guard: %s", qirhost::guardName(action.kind()),
                      close ? "closing the shutter" : "parking");
            // Through the base, as a client's request goes: its checks, its
            // state setters, then this driver's hooks.
            m_guardCalling = true;
            const IPState state =
                close ? INDI::Dome::ControlShutter(SHUTTER_CLOSE) : INDI::Dome::Park();
            m_guardCalling = false;
            // launch numbers the slot before it returns, so the serial read here right after the
            // call is that of the operation the call started.
            if (state == IPS_ALERT)
                action.failed(close ? "the close was refused" : "the park was refused");
            else if (close)
                m_guardShutterSerial = m_shutter.serial;
            else
                m_guardMotionSerial = m_motion.serial;
        }
    }
    showGuards();
}

// Called after each round and each change, so it sends the vector when a text or the state differs
// and stays silent otherwise.
void QirDome::showGuards()
{
    // Texts 0 to 2 follow GuardKind and text 3 is the action, so a further guard kind would need
    // the arrays and the action's index moved.
    std::string texts[4];
    for (int i = 0; i < qirhost::kGuardKinds; ++i)
        texts[i] = m_guards.state(static_cast<qirhost::GuardKind>(i)).text;
    const qirhost::GuardAction& action = m_guards.action();
    texts[3] = action.running()           ? "closing, then parking: " + action.reason()
               : !action.outcome().empty() ? action.reason() + ": " + action.outcome()
                                          : "none";
    bool changed = false;
    for (int i = 0; i < 4; ++i) {
        if (texts[i].empty())
            texts[i] = "off";
        if (!m_guardStatusT[i].text || texts[i] != m_guardStatusT[i].text) {
            IUSaveText(&m_guardStatusT[i], texts[i].c_str());
            changed = true;
        }
    }
    const IPState state = action.running() ? IPS_BUSY : IPS_OK;
    // The state is compared too: the vector starts Idle with the same "off" and "none" texts, so
    // the first call sends it as Ok though no text changed.
    if (changed || state != m_guardStatusTP.s) {
        m_guardStatusTP.s = state;
        IDSetText(&m_guardStatusTP, nullptr);
    }
}

}  // namespace qirindi
