/*
 * Serves the dome and its rain-based safety signal to HTTP threads from one plug-in that a single
 * worker thread owns. A request checks the state under m_mutex, records the operation it starts
 * and posts the plug-in call to the worker; the result comes back as a reply that the loop thread
 * runs, and that reply takes the mutex and books the outcome. The loop thread also polls the
 * controller's status, ends operations that finished, failed or ran too long, and runs the guards.
 * publish() turns the private fields into m_state, which snapshot() copies out, so a change to
 * those fields shows only after it. start() has to succeed before requests are served, and stop()
 * joins the loop before it ends the worker.
 */
#include "dome_host.h"

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <random>
#include <utility>

#include "api.h"
#include "serial_ports.h"
#include "services.h"
#include "settings_store.h"

namespace qiralpaca {

namespace {

using qirhost::codeText;
using qirhost::domeOpInfo;
using qirhost::Ending;

// The section and key names are part of the stored data. Under another name the lookup in start()
// would miss the kept value and make a new identity, so clients would see different devices after
// the restart.
const char* const kIdentitySection = "Alpaca";
const char* const kUniqueIdKey = "UniqueID";
const char* const kSafetyUniqueIdKey = "SafetyMonitorUniqueID";
// The guards' settings in the settings store, by the names the page uses.
const char* const kGuardSection = "AlpacaGuards";
// Longest a Connected=True or False waits for the link to be made or ended.
const auto kLinkWait = std::chrono::seconds(30);

// Fills 16 bytes from the system's random source, then forces the bits that mark a random UUID.
// The text is 32 hex digits and 4 dashes, 36 characters and the end mark, which fits the 40 bytes
// of the buffer.
std::string newUuid()
{
    std::random_device random;
    unsigned char b[16];
    for (unsigned char& c : b)
        c = static_cast<unsigned char>(random() & 0xFF);
    // Only the upper half of the byte is replaced, the lower half stays random: 0xAB becomes 0x0B,
    // then 0x4B. In the next line the upper two bits are set to binary 10, so 0xFF becomes 0x3F,
    // then 0xBF.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);   // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);   // RFC 4122 variant
    char text[40];
    std::snprintf(text, sizeof text,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return text;
}

// Gives the error number and the text together, so both come from the same code. A plug-in code of
// 206 becomes 0x500 + 206 = 0x5CE, and the text reads as what failed, a colon and the code's own
// words.
Status driverFailure(int rc, const std::string& what)
{
    return Status{driverError(rc), what + ": " + codeText(rc)};
}

// Unknown leaves the switch and shares the last return, so a view that is neither at an end nor on
// its way is shown to clients as the shutter's error state.
int shutterStatusOf(qirhost::ShutterView view)
{
    switch (view) {
    case qirhost::ShutterView::Open:
        return kShutterOpen;
    case qirhost::ShutterView::Closed:
        return kShutterClosed;
    case qirhost::ShutterView::Opening:
        return kShutterOpening;
    case qirhost::ShutterView::Closing:
        return kShutterClosing;
    case qirhost::ShutterView::Unknown:
        break;
    }
    return kShutterError;   // halted midway, or the panels disagree
}

const char* unitName(Unit unit)
{
    return unit == Unit::Dome ? "the dome" : "the safety monitor";
}

// The result is an index into m_on: the Dome (0) gives 1, the SafetyMonitor (1) gives 0. It relies
// on the numbers Unit assigns.
int other(Unit unit)
{
    return unit == Unit::Dome ? 1 : 0;
}

std::string degrees(double v)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", v);
    return text;
}


// Uses the system clock because the value is published as a time of day in UTC. Time-outs and poll
// periods are measured with Clock instead.
long long nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Whether a short status carried the panels' fields. A reply cut short or
// garbled may still hold the azimuth and the relays, which come first, but
// not the panels and the rain sensor after them: such a status tells
// nothing of the shutter or the rain. A panel the controller reports halted
// midway, or two that disagree, is a real reading (shown as the error state).
bool panelsRead(const ControllerStatus& s)
{
    // The second panel counts only when the controller handles one: with dropoutHandled false, a
    // known main panel is enough; with it true, an unknown dropout makes the whole status count as
    // partial.
    return s.main != PanelUnknown && (!s.dropoutHandled || s.dropout != PanelUnknown);
}

// The plug-in's code for an answer without the fields a host needs; a
// status without the panels counts so in the log's story.
const int kAnswerWithoutFields = 206;

// Longest a request waits for the stop it posted and the status read after it.
const auto kStopWait = std::chrono::seconds(5);

}  // namespace

// Keeps the settings and does no more. Files, threads and the plug-in are opened in start(), which
// can report an error.
DomeHost::DomeHost(Config config) : m_config(std::move(config)) {}

DomeHost::~DomeHost()
{
    stop();
}

// Goes from what can be refused cheaply to what is hard to take back: settings, identities,
// guards, the pipe, the worker, the plug-in, and last the loop thread. m_started is set only when
// all of it worked, so after a failed start stop() returns at once.
bool DomeHost::start(std::string& error)
{
    if (!qirhost::openSettings(m_host.ini, m_config.settings, m_config.earlierSettingsPath, error))
        return false;
    // Each device has an identity of its own, kept across restarts: in the
    // server's own file beside the shared store (one kept in its per-host
    // settings file of earlier versions is taken over), else in the store.
    qirhost::IniFile* ids = &m_host.ini;
    // Stays empty unless a separate identity file is in use. A load that fails is not an error
    // here: the object is replaced by an empty one, and the lookups below then find no earlier
    // identity.
    qirhost::IniFile earlier;
    if (!m_config.identityPath.empty()) {
        if (!m_identity.load(m_config.identityPath, error))
            return false;
        ids = &m_identity;
        std::string unused;
        if (!earlier.load(m_config.earlierSettingsPath, unused))
            earlier = qirhost::IniFile();
    }
    // For each device the first non-empty value wins: the one already in the chosen file, then the
    // one from the earlier settings file, then a newly made UUID. Only the last two are written,
    // so an identity once stored is not touched again.
    for (auto id : {std::make_pair(kUniqueIdKey, &m_uniqueId),
                    std::make_pair(kSafetyUniqueIdKey, &m_safetyUniqueId)}) {
        if (ids->get(kIdentitySection, id.first, *id.second) && !id.second->empty())
            continue;
        if (!earlier.get(kIdentitySection, id.first, *id.second) || id.second->empty())
            *id.second = newUuid();
        // Written at once and checked, because an identity that cannot be kept would be a
        // different one at the next start. A failed write therefore fails the whole start.
        const int rc = ids->set(kIdentitySection, id.first, *id.second);
        if (rc) {
            error = std::string("cannot store the server's ") + id.first + " in " + ids->path() +
                    ": " + qirhost::describeResult(rc);
            return false;
        }
    }
    if (!loadGuards(error))
        return false;
    // The loop polls the read end together with the worker's wake descriptor; stop() writes one
    // byte to the other end to get it out of its wait.
    if (::pipe(m_stopPipe) != 0) {
        error = "cannot make the loop's pipe";
        return false;
    }
    if (!m_worker.start(error))
        return false;

    // The plug-in is loaded on the thread that will own it.
    std::promise<std::string> loaded;
    // The job refers to the promise on this stack. That holds because the get() on the next line
    // does not return before the job has set the value, which is the error text, or "" when the
    // plug-in was loaded.
    m_worker.post([this, &loaded] { loaded.set_value(m_host.load(m_config.pluginPath)); });
    error = loaded.get_future().get();
    if (!error.empty()) {
        m_worker.stop();
        return false;
    }
    m_state.pluginName = m_host.plugin->pluginName;   // the worker is idle now
    // Set before the loop thread starts, so that from here on stop() does the full shutdown, the
    // join included.
    m_started = true;
    m_loop = std::thread([this] { loop(); });
    return true;
}

// Begins the exit and returns without waiting. Waiting requests are woken, a calibration is told
// to end, and a link that is up or being made gets an unlink job. With no link at all, unlinked()
// marks the exit as done right here; otherwise the job's reply does. exitDone() tells which.
void DomeHost::beginExit()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_interrupted = m_exiting = true;
    m_changed.notify_all();
    cancelCalibration();
    // A link still on its way is let go of too: the job runs after it.
    if (m_state.linked || m_linking)
        postUnlink(true);
    unlinked();
}

// Call it with m_mutex held after each change to m_unlinks, m_linking or m_exiting. Unlink jobs
// are counted because they can overlap: an exit during a disconnect makes two, the first reply
// leaves one and the link still counts as being ended, and only the second lets m_exitDone turn
// true.
void DomeHost::unlinked()
{
    m_unlinking = m_unlinks > 0;
    if (m_exiting && !m_linking && !m_unlinking)
        m_exitDone = true;
}

bool DomeHost::exitDone() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_exitDone;
}

std::string DomeHost::exitText() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_exitText;
}

// The order matters. Waiting requests are released first, then the loop is woken and joined, and
// only then is the worker stopped with a last job that ends the link and frees the plug-in.
// m_started is cleared at the top, so a second call, such as the one from the destructor, does
// nothing.
void DomeHost::stop()
{
    if (!m_started)
        return;
    m_started = false;
    {
        // The mutex is held only for this block. The loop thread may need it to finish a tick or a
        // reply, so joining the thread while holding it would never end.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_interrupted = true;
        m_changed.notify_all();
        cancelCalibration();
    }
    const char byte = 1;
    if (::write(m_stopPipe[1], &byte, 1) < 0) {
    }
    m_loop.join();
    // The driver object and the library go away on the thread that owns them.
    m_worker.stop([this] {
        // Both pointers are checked because the last job also runs when the plug-in or its dome
        // object is not there.
        if (m_host.plugin && m_host.plugin->dome)
            m_host.plugin->dome->terminateLink();
        m_host.plugin.reset();
    });
    for (int& fd : m_stopPipe) {
        ::close(fd);
        fd = -1;
    }
}

// ---------------------------------------------------------------------------
// The loop thread: replies, polls, time-outs.

void DomeHost::loop()
{
    // Entry 0 wakes the loop for the worker's replies, entry 1 ends it. The second is looked at
    // first after each wait, so a stop is not held up by replies that are still pending.
    pollfd fds[2] = {{m_worker.wakeFd(), POLLIN, 0}, {m_stopPipe[0], POLLIN, 0}};
    const auto period = std::chrono::milliseconds(m_config.pollMs);
    auto next = Clock::now() + period;
    for (;;) {
        // Rounded up to whole milliseconds: rounded down, the last
        // millisecond of each period would be spent in poll(..., 0).
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
        const int n = ::poll(fds, 2, left > 0 ? static_cast<int>(left) : 0);
        if (n > 0 && (fds[1].revents & POLLIN))
            return;
        // Called without m_mutex, since each reply locks it itself and a std::mutex cannot be
        // locked twice by one thread.
        if (n > 0 && (fds[0].revents & POLLIN))
            m_worker.runReplies();
        if (Clock::now() >= next) {
            // Counted from now, not from the time that was due: after a long reply the loop runs
            // one tick and waits a full period, and does not catch up with several in a row.
            next = Clock::now() + period;
            std::lock_guard<std::mutex> lock(m_mutex);
            tick();
        }
    }
}

// Runs once per period on the loop thread with m_mutex held. It never calls the plug-in itself;
// what needs the line is posted to the worker, so the loop stays free to run replies.
void DomeHost::tick()
{
    checkSafety();   // a status that ages turns it unsafe without a poll
    if (!m_state.linked || m_unlinking || m_lettingGo) {
        runGuards(false);   // what they show: the UPS, the next crossing
        return;
    }
    // The list holds pointers, so each slot is read as it stands when its turn comes. fail() for
    // the motion may already have ended the shutter's operation or started its close again, and
    // the second pass then judges that new state.
    for (Slot* slot : {&m_motion, &m_shutter}) {
        if (slot->op == Op::None || slot->seconds() <= m_config.timeoutSeconds)
            continue;
        // fail() adds that the dome was told to stop when it is (not for a close).
        fail(*slot,
             Status{kDriverErrorBase, qirhost::overdueText(slot->op, m_config.timeoutSeconds)},
             Ending::TimedOut);
    }
    // A poll is posted only when none is under way and the worker has no other job. Otherwise
    // polls would pile up behind a long job, such as a calibration, and then run one after
    // another.
    if (!m_pollInFlight && !m_worker.busy())
        postPoll();
}

void DomeHost::postPoll()
{
    m_pollInFlight = true;
    // What runs now, and the number of the link, are copied before the job is queued. The worker
    // asks about these copies without the mutex, and the reply compares them with the present
    // state before it believes the answer.
    const Running motion = m_motion, shutter = m_shutter;
    const unsigned link = m_link;
    m_worker.post([this, motion, shutter, link] {
        const qirhost::StatusRound p = qirhost::statusRound(
            *m_host.plugin->dome, *m_host.plugin->status, motion.op, shutter.op);
        m_worker.reply([this, motion, shutter, link, p] {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Cleared before the checks that may leave the reply, because tick() posts no further
            // poll while it is set.
            m_pollInFlight = false;
            // An answer from an earlier link, or one that arrives while the link is being ended,
            // says nothing of the present state and is dropped.
            if (!m_state.linked || m_unlinking || link != m_link)
                return;
            // The watch sees each result, good or bad, and tells when the link counts as lost. The
            // reading is still booked through observe() before loseLink() clears things, so the
            // log's story has this last result too.
            const bool lost = m_watch.observe(p.statusRc);
            // The status was read while the operations of the snapshot ran.
            observe(p.statusRc, p.statusRc == 0 ? &p.status : nullptr,
                    motion.op == Op::Goto || motion.op == Op::Home || motion.op == Op::Park,
                    shutter.op != Op::None || (motion.op == Op::Park && closeOnPark()));
            if (lost) {
                loseLink();
                return;
            }
            // The answers are in the order motion, shutter, the same order as the copies. fail()
            // on the first may end or replace the second; runs() then no longer matches the copy,
            // and the old answer is not applied to the new operation.
            Slot* slots[2] = {&m_motion, &m_shutter};
            const Running ops[2] = {motion, shutter};
            for (int i = 0; i < 2; ++i) {
                Slot& slot = *slots[i];
                if (!p.queried || !slot.runs(ops[i]))
                    continue;   // not asked, or finished or replaced meanwhile
                if (p.rc[i])
                    fail(slot, driverFailure(p.rc[i], std::string(domeOpInfo(slot.op).name) +
                                                          " failed while waiting for it"));
                else if (p.done[i])
                    finish(slot);
            }
            // The controller closes the shutter by itself during an open of
            // ours: the open cannot complete, and its close goes on.
            if (p.queried && m_shutter.runs(shutter) && shutter.op == Op::Open &&
                qirhost::controllerCloses(m_view, Op::None, m_shutter.op, false)) {
                // The slot is emptied directly and not through fail(), which may send a stop and
                // would then halt the controller's close. The operation shows as stopped, and no
                // error is left for takeError().
                logEnd(m_shutter, Ending::Stopped, qirhost::kControllerClosesText);
                m_shutter = Slot();
            }
            // Comes after the finished and failed operations have been booked, so the guards
            // decide on the slots and the parked flag as this round left them.
            runGuards(p.statusRc == 0);
            publish();
        });
    });
}

// Needs m_mutex held. Unlike an ordinary unlink, the state turns to not linked here at once,
// before the port is closed. Running operations end with an error for their own part, each
// connected device gets a link error of its own, and both then count as disconnected. The unlink
// job counts in m_unlinks until its reply.
void DomeHost::loseLink()
{
    const std::string why = qirhost::lostLinkText(m_watch);
    // Plug-in code 209 becomes 0x500 + 209 = 0x5D1, the same number for the operations and for
    // both devices' link errors.
    const int error = driverError(209);
    for (Slot* slot : {&m_motion, &m_shutter}) {
        if (slot->op == Op::None)
            continue;
        (domeOpInfo(slot->op).shutter ? m_shutterError : m_motionError) =
            Status{error, std::string(domeOpInfo(slot->op).name) + " failed: " + why};
        logEnd(*slot, Ending::Failed, why);
        *slot = Slot();
    }
    qirhost::logLinkLost(why);
    if (m_guards.action().running())
        m_guards.action().failed("the link is lost");
    showGuards();
    endForeignOps("the link is lost");
    // Only a device that was connected gets the error; the flags are read here, before they are
    // cleared below.
    if (m_on[0])
        m_linkError = Status{error, why};
    if (m_on[1])
        m_safetyLinkError = Status{error, why};
    m_on[0] = m_on[1] = false;
    m_state.connectError = why;
    m_state.linked = false;
    m_safety.linked(false);
    checkSafety();
    ++m_unlinks;
    unlinked();
    publish();
    m_worker.post([this] {
        // On a dead line the stop is only attempted; the port closes anyway.
        m_host.plugin->dome->dapiAbort();
        m_host.plugin->dome->terminateLink();
        m_worker.reply([this] {
            std::lock_guard<std::mutex> lock(m_mutex);
            --m_unlinks;
            unlinked();
            publish();
            m_changed.notify_all();
        });
    }, true);
}

// Leaves the dome in order and then, with unlink, closes the link; without it only the dome is let
// go of and the link stays for the safety monitor. Call it with m_mutex held. The two kinds are
// counted apart, in m_unlinks and m_lettingGo, and refuse() and tick() hold back commands and
// polls while either is not zero.
void DomeHost::postUnlink(bool forExit, bool unlink)
{
    // Done first, so that a guard's action does not go on asking for a close or a park on a dome
    // that is being let go of.
    yieldGuards(forExit ? "the server's exit" : "a disconnect");
    if (unlink)
        ++m_unlinks;
    else
        ++m_lettingGo;
    unlinked();
    publish();
    const unsigned link = m_link;
    const qirhost::Party party = forExit ? qirhost::Party::Program : qirhost::Party::Client;
    m_worker.post([this, forExit, unlink, link, party] {
        qirhost::DomeView last;
        qirhost::DomeOp motion, shutter;
        bool park, known;
        {
            // Read when the job runs and not when it was posted, as jobs queued before it may have
            // changed what is running. The lock ends with this block: letting go can wait for a
            // close to finish, and snapshot() has to work meanwhile.
            std::lock_guard<std::mutex> lock(m_mutex);
            last = m_view;
            known = m_story.haveView();
            motion = m_motion.op;
            shutter = m_shutter.op;
            park = closeOnPark();
        }
        DomeDriverInterface& dome = *m_host.plugin->dome;
        ControllerStatusInterface& status = *m_host.plugin->status;
        qirhost::LetGoRun run;
        if (dome.isLinked()) {   // not after a link that failed
            // What the controller says now (a paddle turn since the last
            // poll); the last poll's when it does not answer.
            ControllerStatus now;
            if (status.readControllerStatus(&now) == 0)
                last = qirhost::viewOf(now);
            const qirhost::LetGo needs = qirhost::letGoNeeds(motion, shutter, park, &last);
            run = qirhost::letGo(dome, &status, needs, m_config.timeoutSeconds, m_config.pollMs,
                                 [](int ms) {
                                     std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                                 });
            // What it leaves as it was: the controller's word once more,
            // else what was known before.
            if (status.readControllerStatus(&now) == 0) {
                last = qirhost::viewOf(now);
                known = true;
            } else if (run.stopSent) {
                // A stop went out but no status came back after it, so the turn seen earlier is no
                // longer reported as going on.
                last.turning = false;
            }
            // The run itself saw the close end, which counts for more than the view that was read
            // or kept from before.
            if (run.closeFinished)
                last.shutter = qirhost::ShutterView::Closed;
        }
        // Without any view, neither from before nor read now, the report says nothing of how the
        // dome was left.
        const std::string left = known ? qirhost::leftAsItWas(last) : std::string();
        // Up to three pieces are joined: the run's text, its code in brackets when it failed, and
        // how the dome was left after a semicolon. Each may be missing, so the separator is added
        // only when there is text before it.
        std::string done = run.text;
        if (run.rc)
            done += " (" + codeText(run.rc) + ")";
        if (!left.empty())
            done += (done.empty() ? "" : "; ") + left;
        if (!unlink) {
            // The dome is let go of; the link stays for the other device.
            m_worker.reply([this, run, link, done, party] {
                std::lock_guard<std::mutex> lock(m_mutex);
                // Counted down before the link is compared, since the count belongs to the job and
                // not to the link. A count left standing would keep refuse() turning commands
                // away.
                --m_lettingGo;
                // When the link was lost or made anew since the job was posted, the slots no
                // longer hold the operations this job let go of, and they are left alone.
                if (link == m_link && m_state.linked) {
                    for (Slot* slot : {&m_motion, &m_shutter})
                        if (slot->op != Op::None)
                            letGoEnd(*slot, party, run.text);
                    endForeignOps(std::string(qirhost::partyWords(party)));
                    qirhost::logInfo("let go of the dome" +
                                     (done.empty() ? std::string() : "; " + done) +
                                     "; the link stays up for the safety monitor");
                    m_state.calibrating = false;
                    m_motion = m_shutter = Slot();
                    m_watch.reset();   // the polls waited meanwhile
                }
                publish();
                m_changed.notify_all();
            });
            return;
        }
        // Only now, after the run above, because the stop and the wait for a close both need the
        // line.
        dome.terminateLink();
        // The state stays linked until this reply, so clients see the device as connecting while
        // the job runs. Operations are reported as let go first, as letGoEnd() reads the slots
        // that are emptied a few lines later.
        m_worker.reply([this, run, forExit, done, party] {
            std::lock_guard<std::mutex> lock(m_mutex);
            --m_unlinks;
            for (Slot* slot : {&m_motion, &m_shutter})
                if (slot->op != Op::None)
                    letGoEnd(*slot, party, run.text);
            endForeignOps(std::string(qirhost::partyWords(party)));
            qirhost::logUnlinked(done);
            m_state.linked = false;
            m_safety.linked(false);
            checkSafety();
            m_state.calibrating = false;
            m_motion = m_shutter = Slot();
            if (run.rc)
                m_state.connectError = "on disconnecting: " + run.text + " (" +
                                       codeText(run.rc) + ")";
            // Kept for exitText(), so it is set before unlinked() can mark the exit as done.
            if (forExit)
                m_exitText = done;
            unlinked();
            publish();
            m_changed.notify_all();
        });
    });
}

// ---------------------------------------------------------------------------
// Operations (with m_mutex held)

Status DomeHost::refuse(const char* what) const
{
    // The first check that applies gives the reason, so an exit is named even when the dome is
    // also disconnected. An ok result holds only as long as the caller keeps m_mutex; callers
    // start their operation under the same lock.
    if (m_exiting)
        return Status{kInvalidOperation, std::string(what) + " refused: the server is stopping"};
    if (!m_state.connected)
        return Status{kNotConnected, std::string(what) + " refused: the dome is not connected"};
    if (m_unlinking || m_lettingGo)
        return Status{kInvalidOperation,
                      std::string(what) + " refused: the dome is being disconnected"};
    if (m_state.calibrating)
        return Status{kInvalidOperation, std::string(what) + " refused: a calibration is running"};
    return Status();
}

// Only asks for the end and does not wait. The calibration's own reply reports how it ended, and
// calibrate() clears the flag again before the next one.
void DomeHost::cancelCalibration()
{
    // The dialog's timer loop on the worker reads the flag between ticks.
    if (m_state.calibrating)
        m_host.cancelCalibration = true;
}

// Looks in the settings last reported by the plug-in. A field that is absent, or holds any text
// but "1", counts as no.
bool DomeHost::closeOnPark() const
{
    for (const auto& v : m_state.settings)
        if (v.first == "closeOnPark")
            return v.second == "1";
    return false;
}

// Logs the safety signal only when it differs from the one logged last. It is called after each
// status and also from tick(), because time alone can change the signal. What clients read is
// worked out anew in snapshot().
void DomeHost::checkSafety()
{
    const auto now = Clock::now();
    const bool safe = m_safety.safe(now);
    if (safe == m_loggedSafe)
        return;
    m_loggedSafe = safe;
    qirhost::logSafety(safe, m_safety.reason(now));
}

// The slot must still hold its operation, since the part, the number and the name are read from
// it. Callers therefore call this first and empty the slot afterwards, or pass a copy as fail()
// does.
void DomeHost::logEnd(const Slot& slot, Ending ending, const std::string& text)
{
    published(domeOpInfo(slot.op).shutter ? m_state.shutterOps : m_state.motionOps, slot.ticket,
              slot.logName(), ending, text);
    qirhost::logEnded(slot.logName(), ending, text);
}

// Needs m_mutex held. It derives the shown state afresh each time from the slots, the last view
// and the link flags, so callers change those and then call it.
void DomeHost::publish()
{
    for (int i : {0, 1}) {
        const Slot& slot = i ? m_shutter : m_motion;
        OperationSlot& o = i ? m_state.shutterOps : m_state.motionOps;
        // An operation started here takes precedence over a movement of the controller's own in
        // the same slot. With neither, the number is 0 and the name empty.
        const bool ours = slot.op != Op::None;
        o.running = ours ? slot.ticket : m_foreignTicket[i];
        o.runningWhat = ours ? slot.logName() : m_foreignWhat[i];
    }
    m_state.connecting = m_linking || m_unlinking || m_lettingGo;
    m_state.connected = m_state.linked && m_on[0];
    m_state.safetyConnected = m_state.linked && m_on[1];
    // Without a link, movement, home, park and rain read false. The azimuth, altitude and shutter
    // keep their last values and are not refreshed.
    if (!m_state.linked) {
        m_state.moving = m_state.shutterMoving = false;
        m_state.atHome = m_state.atPark = m_state.raining = false;
        return;
    }
    qirhost::DomeView view = m_view;
    // While a stop is still queued, the copy of the view is made to show the movement that was
    // shown before it. m_view itself stays as the controller reported it.
    if (m_stopsPending) {
        view.turning = view.turning || m_holdTurning;
        if (m_holdShutter != qirhost::ShutterView::Unknown)
            view.shutter = m_holdShutter;
    }
    const qirhost::Shown s = qirhost::shown(view, m_motion.op, m_shutter.op, closeOnPark(), false);
    // Any shown movement means the dome has left its park position. The exception is a status
    // taken just before finish() found the park ended, which would otherwise clear the flag in the
    // moment it is set.
    if (s.moving && !m_staleTurn)
        m_parked = false;
    m_state.moving = s.moving;
    m_state.shutterMoving =
        s.shutter == qirhost::ShutterView::Opening || s.shutter == qirhost::ShutterView::Closing;
    m_state.shutter = shutterStatusOf(s.shutter);
    m_state.azimuth = view.azimuth;
    m_state.altitude = view.elevation;
    // The sensor may still report home as the dome sets off, so both positions read false while it
    // moves or calibrates. m_parked itself is not changed here.
    const bool away = s.moving || m_state.calibrating;
    m_state.atHome = view.atHome && !away;
    m_state.atPark = m_parked && !away;
    m_state.raining = view.raining;
}

void DomeHost::launch(Slot& slot, Op op, std::function<int(DomeDriverInterface&)> start,
                      const std::string& what, const std::string& who, unsigned ticket)
{
    // Each launch gets a new serial, by which a late reply finds out whether it still concerns
    // this operation. The ticket is what clients follow, and it stays the same when an operation
    // is continued after a stop.
    slot.begin(op, ++m_serial, what);
    // A new operation (ticket 0) starts without the guards' mark, and runGuards() sets it after
    // the launch. A close continued under its own number keeps the mark, so the guard still knows
    // it as its own.
    slot.guard = ticket && slot.guard && slot.ticket == ticket;   // a continuation stays the guards'
    slot.ticket = ticket ? ticket : ++m_tickets;
    qirhost::logStarted(what, who);
    if (domeOpInfo(op).shutter)
        m_shutterError = Status();
    else
        m_motionError = Status();
    // A goto or a find home ends the parked state at once. An open or a close does not turn the
    // dome and leaves the flag as it is.
    if (op != Op::Park)
        m_parked = m_parked && domeOpInfo(op).shutter;
    publish();
    Slot* where = &slot;
    const unsigned serial = slot.serial;
    m_worker.post([this, start, op, where, serial] {
        const int rc = start(*m_host.plugin->dome);
        // Zero means only that the plug-in accepted the command. The operation stays in its slot
        // until a poll finds it done or failed, or until it runs out of time.
        if (rc == 0)
            return;
        m_worker.reply([this, rc, op, where, serial] {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Another operation, or none, is in the slot by now, so this failure must not end it.
            if (where->serial != serial || where->op != op)
                return;
            Status why = driverFailure(rc, std::string(domeOpInfo(op).name) + " failed");
            if (op == Op::Open)
                why.message += "; the plug-in refuses to open the shutter while the controller "
                               "reports rain or snow";
            fail(*where, why);
            publish();
        });
    });
}

void DomeHost::stopped()
{
    // Once the stop has gone out, until a status read after it says
    // otherwise: nothing turns, and a panel the controller last reported on
    // its way has halted. (A poll that read before the stop went out has
    // replied before this.)
    m_view.turning = false;
    // A shutter last seen open or closed keeps that view; only one on its way becomes unknown.
    if (m_view.shutter == qirhost::ShutterView::Opening ||
        m_view.shutter == qirhost::ShutterView::Closing)
        m_view.shutter = qirhost::ShutterView::Unknown;
}

// Takes over one status and tells whether it was complete. From a partial one the azimuth, turning
// and home are used, while shutter, elevation and rain keep their earlier values, so a short reply
// does not look like a shutter that halted or rain that ended.
bool DomeHost::applyStatus(const ControllerStatus& status)
{
    qirhost::DomeView view = qirhost::viewOf(status);
    const bool whole = panelsRead(status);
    if (!whole) {
        view.shutter = m_view.shutter;
        view.elevation = m_view.elevation;
        view.raining = m_view.raining;
    }
    m_view = view;
    // A newer status has arrived, so the exception made by finish() for the round before it is
    // over.
    m_staleTurn = false;
    // A status without the rain sensor's field does not refresh the signal:
    // it ages towards unsafe.
    m_safety.observed(whole ? &m_view : nullptr);
    checkSafety();
    return whole;
}

// Books one status result and finds movements nobody here started. The two flags tell whether an
// operation from here ran when the status was read, which may be over by now. The status may be
// null only when statusRc is not 0.
void DomeHost::observe(int statusRc, const ControllerStatus* status, bool turnOfOurs,
                       bool shutterOfOurs)
{
    bool whole = false;
    if (statusRc == 0) {
        whole = applyStatus(*status);
    } else {
        m_safety.observed(nullptr);
        checkSafety();
    }
    // What ran at the reading or runs now counts as ours. Without the first, a goto that ended
    // between the reading and this call would look like a turn at the controller.
    const bool ourTurn = turnOfOurs || m_state.calibrating || m_motion.op == Op::Goto ||
                         m_motion.op == Op::Home || m_motion.op == Op::Park;
    const bool ourShutter = shutterOfOurs || m_shutter.op != Op::None ||
                            (m_motion.op == Op::Park && closeOnPark());
    // These three are read before the story takes the new status, because the steps below compare
    // the state before with the state after.
    const bool wasTurning = m_story.foreignTurn();
    const bool hadView = m_story.haveView();
    const qirhost::ShutterView was = m_story.last().shutter;
    // The plug-in's own error goes first, then 0 for a complete status, else the code for an
    // answer without the fields. A partial answer is thus told apart from silence in the log's
    // story.
    m_story.observe(statusRc ? statusRc : whole ? 0 : kAnswerWithoutFields,
                    whole ? &m_view : nullptr, ourTurn, ourShutter);
    if (!whole)
        return;

    // A turn nobody here started, from its first status to where it stopped.
    if (m_story.foreignTurn() && !wasTurning) {
        startForeign(0, "turn without a command from here");
    } else if (!m_story.foreignTurn() && wasTurning) {
        char where[64];
        std::snprintf(where, sizeof where, "the dome stopped at azimuth %.2f", m_view.azimuth);
        if (ourTurn)
            endForeign(0, Ending::LetGo, "a command from here took over");
        else
            endForeign(0, Ending::Done, where);
    }

    // The controller's own close or open (its rain shutdown, its buttons):
    // a shutter that leaves for the other end with no open or close of ours
    // running, followed to where it stops.
    using qirhost::ShutterView;
    const ShutterView is = m_view.shutter;
    if (ourShutter) {
        endForeign(1, Ending::LetGo, "a command from here took over");
        return;
    }
    const auto closing = [](ShutterView v) {
        return v == ShutterView::Closing || v == ShutterView::Closed;
    };
    const auto opening = [](ShutterView v) {
        return v == ShutterView::Opening || v == ShutterView::Open;
    };
    // Counts a change of direction, not a position. From open to closing is a close; from closing
    // to closed is not a new one. The very first view has nothing to be compared with and starts
    // nothing.
    const bool closes = hadView && closing(is) && !closing(was);
    const bool opens = hadView && opening(is) && !opening(was);
    if (closes || opens) {
        // Does nothing when no movement of the controller's is being followed, so it needs no
        // check. When one is, it ends under its own number before the opposite one gets the next.
        endForeign(1, Ending::Stopped, "the controller turned it the other way");
        startForeign(1, closes ? "close by the controller" : "open by the controller");
    }
    if (!m_foreignTicket[1])
        return;
    // Also reached in the call that started the entry: when one status shows open and the next
    // closed, the close is entered and ended here at once, so a movement that fits between two
    // polls still appears. While the shutter is on its way, no branch applies and the entry stays.
    if (is == ShutterView::Open || is == ShutterView::Closed)
        endForeign(1, Ending::Done, is == ShutterView::Open ? "the shutter opened"
                                                            : "the shutter closed");
    else if (is == ShutterView::Unknown)
        endForeign(1, Ending::Stopped, "the shutter halted neither open nor closed");
}

// Slot 0 is the motion, 1 the shutter. The number comes from the same counter as the clients'
// operations, so no two share one.
void DomeHost::startForeign(int slot, const std::string& what)
{
    m_foreignTicket[slot] = ++m_tickets;
    m_foreignWhat[slot] = what;
}

// A slot without a followed movement is left alone, so callers may call it on the chance. The
// ending is recorded first, because it uses the number and the name that are then cleared.
void DomeHost::endForeign(int slot, Ending ending, const std::string& text)
{
    if (!m_foreignTicket[slot])
        return;
    published(slot ? m_state.shutterOps : m_state.motionOps, m_foreignTicket[slot],
              m_foreignWhat[slot], ending, text);
    m_foreignTicket[slot] = 0;
    m_foreignWhat[slot].clear();
}

void DomeHost::endForeignOps(const std::string& why)
{
    for (int slot : {0, 1})
        endForeign(slot, Ending::LetGo, why);
}

// Writes only the part about the last ended operation. What is running comes from publish(), so a
// caller that ends an operation calls that too.
void DomeHost::published(OperationSlot& o, unsigned ticket, const std::string& what,
                         Ending ending, const std::string& text)
{
    o.ended = ticket;
    o.endedWhat = what;
    o.how = qirhost::endingWord(ending);
    o.text = text;
    o.endedAtMs = nowMs();
}

// Like logEnd(), for an operation that was given up with the dome and not finished or stopped by a
// command: the text names on whose behalf, followed by the outcome after a semicolon when there is
// one. The slot must still be filled.
void DomeHost::letGoEnd(const Slot& slot, qirhost::Party party, const std::string& outcome)
{
    published(domeOpInfo(slot.op).shutter ? m_state.shutterOps : m_state.motionOps, slot.ticket,
              slot.logName(), Ending::LetGo,
              std::string(qirhost::partyWords(party)) + (outcome.empty() ? "" : "; " + outcome));
    qirhost::logLetGo(slot.logName(), party, outcome);
}

// Sends a stop ahead of the queued jobs and reads a status right after it. Call it with m_mutex
// held and before publish() shows the operations as ended, since it takes what is shown moving
// from m_state. The optional result lets a caller wait for it with awaitStop(); reclose starts the
// close again behind the stop.
void DomeHost::postStop(bool reclose, const char* what, std::shared_ptr<StopResult> result)
{
    // What is shown moving stays so until the stop has gone out (the
    // operations it ends may not have shown in a status read yet).
    if (m_stopsPending++ == 0) {
        // Only the first of several stops under way clears what is held. Later ones add to it, so
        // a movement held for the first stays shown until publish() runs with no stop pending.
        m_holdTurning = false;
        m_holdShutter = qirhost::ShutterView::Unknown;
    }
    m_holdTurning = m_holdTurning || m_state.moving;
    if (m_state.shutter == kShutterOpening)
        m_holdShutter = qirhost::ShutterView::Opening;
    else if (m_state.shutter == kShutterClosing)
        m_holdShutter = qirhost::ShutterView::Closing;
    const unsigned link = m_link;
    m_worker.post([this, link, what, result] {
        const int rc = m_host.plugin->dome->dapiAbort();
        // What the controller reports once it has taken the stop: what a
        // client reads right after it (not the last poll's, read before).
        ControllerStatus after;
        // When the stop itself failed, no status is asked for and its code stands for both, so the
        // reply does not take the empty status for a reading.
        const int statusRc = rc ? rc : m_host.plugin->status->readControllerStatus(&after);
        m_worker.reply([this, rc, statusRc, after, link, what, result] {
            std::lock_guard<std::mutex> lock(m_mutex);
            --m_stopsPending;
            if (result) {
                // The result is filled in and the waiters are woken before the link is compared; a
                // request must get its answer even when the link went away meanwhile.
                result->done = true;
                result->rc = rc;
            }
            m_changed.notify_all();
            if (rc)
                qirhost::logEnded(what, Ending::Failed, codeText(rc));
            else if (std::string(what) == "abort")
                qirhost::logEnded(what, Ending::Done, qirhost::kStopSentText);
            if (link != m_link || !m_state.linked)
                return;
            // What the stop halted, of ours or not, is no turn of the
            // controller's own when a status right after it still shows it.
            const bool halted = m_holdTurning, shutterHalted =
                m_holdShutter != qirhost::ShutterView::Unknown;
            stopped();
            if (statusRc == 0) {
                // A status was read outside the regular polls, and the watch counts it as a sign
                // of a live link.
                m_watch.observe(0);
                observe(0, &after, halted, shutterHalted);
            }
            if (rc)
                m_motionError = driverFailure(rc, std::string(what) + " failed");
            publish();
        });
    }, true);
    // The stop goes ahead of the queue and this close to its end, so the close always reaches the
    // plug-in after it. The running close passes its own number on; when the slot holds something
    // else, the 0 asks for a new one.
    if (reclose)
        launch(m_shutter, Op::Close, [](DomeDriverInterface& d) { return d.dapiClose(); },
               "close (again, after the stop)", "",
               m_shutter.op == Op::Close ? m_shutter.ticket : 0);
}

void DomeHost::awaitStop(std::unique_lock<std::mutex>& lock,
                         const std::shared_ptr<StopResult>& result)
{
    // The wait gives up the mutex, so the state may be different afterwards. It ends with the
    // reply, at an exit or after the time limit, and the caller has to look at done to know which.
    // The result is shared, so a reply that comes later still has a place to write to.
    m_changed.wait_for(lock, kStopWait, [&] { return result->done || m_interrupted; });
}

// Ends an operation that failed or ran out of time and deals with what the other slot is doing.
// The slot has to be one of the host's two members and hold an operation. afterFailure() decides
// whether the dome is stopped and whether a close must be started again.
void DomeHost::fail(Slot& slot, Status why, Ending ending)
{
    // The slot is emptied at once so that a new operation can use it, while its number and name
    // are still needed for the ending below.
    const Slot ended = slot;
    const Op op = slot.op;
    slot = Slot();
    // Found by address, which is why a copy of a slot must not be passed in.
    Slot& other = &slot == &m_motion ? m_shutter : m_motion;
    const qirhost::AfterFailure after = qirhost::afterFailure(op, other.op, closeOnPark());
    bool repark = false;
    unsigned parkTicket = 0;
    if (after.stop) {
        why.message += std::string("; ") + qirhost::kStopSentText;
        // The stop halts the other slot's operation too: a close goes on
        // (started again), and so does a park; anything else ends.
        repark = other.op == Op::Park;
        // Taken from the slot now, so the park started again below goes on under the number its
        // client already follows.
        parkTicket = repark ? other.ticket : 0;
        if (other.op != Op::None && other.op != Op::Close && !repark) {
            (domeOpInfo(other.op).shutter ? m_shutterError : m_motionError) =
                Status{why.error, std::string(domeOpInfo(other.op).name) + " stopped: " +
                                      why.message};
            logEnd(other, Ending::Stopped, why.message);
            other = Slot();
        }
    }
    logEnd(ended, ending, why.message);
    (domeOpInfo(op).shutter ? m_shutterError : m_motionError) = std::move(why);
    // Comes before the publish() at the end, because postStop() notes the movement still shown in
    // m_state. The park is queued after it, so the stop cannot halt the new one.
    if (after.stop)
        postStop(after.reclose);
    if (repark)
        launch(m_motion, Op::Park, [](DomeDriverInterface& d) { return d.dapiPark(); },
               "park (again, after the stop)", "", parkTicket);
    publish();
}

void DomeHost::finish(Slot& slot)
{
    const Op op = slot.op;
    logEnd(slot, Ending::Done, "");
    slot = Slot();
    // The round's status may still show the last moment of the turn the
    // completion query then found ended: until the next round it does not
    // count as the dome turning away from the park.
    if (!domeOpInfo(op).shutter)
        m_staleTurn = true;
    // Set after the stale mark above, so publish() keeps it even when the last status still showed
    // the dome turning.
    if (op == Op::Park)
        m_parked = true;
    publish();
}

// ---------------------------------------------------------------------------
// Device, from the HTTP threads

DomeState DomeHost::snapshot() const
{
    // The copy is made under the mutex, so the fields of one snapshot belong together. The two
    // safety fields are then worked out on the copy, and m_state is not changed by a read.
    std::lock_guard<std::mutex> lock(m_mutex);
    DomeState s = m_state;
    // The signal at this moment: a status that has aged reads unsafe now.
    const auto now = Clock::now();
    s.safe = s.safetyConnected && m_safety.safe(now);
    s.safetyReason = s.safetyConnected ? m_safety.reason(now) : std::string("not connected");
    return s;
}

Status DomeHost::takeError(unsigned parts)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Link errors come first, as they explain the others. One call gives one error and clears only
    // that: when the motion and the shutter have both failed and both are asked for, the first
    // call returns the motion's and the second the shutter's.
    for (Status* s : {(parts & kLink) ? &m_linkError : nullptr,
                      (parts & kSafetyLink) ? &m_safetyLinkError : nullptr,
                      (parts & kMotion) ? &m_motionError : nullptr,
                      (parts & kShutter) ? &m_shutterError : nullptr}) {
        if (s && !s->ok()) {
            Status out = std::move(*s);
            *s = Status();
            return out;
        }
    }
    return Status();
}

// Marks the device as wanted, posts a link job when there is no usable link, and with wait stays
// until that has ended. The device shows as connected only once both its mark and the link are
// there, so without wait an ok means the connect has begun.
Status DomeHost::connect(bool wait, Unit unit, const std::string& who)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    const int u = static_cast<int>(unit);
    if (m_exiting)
        return Status{kInvalidOperation, "connect refused: the server is stopping"};
    if (!m_on[u])
        qirhost::logStarted(std::string("connect of ") + unitName(unit), who);
    m_on[u] = true;
    // A link asked for while the last one is still being ended is made
    // after it (the worker runs its jobs in order). One that is up serves
    // this device too.
    if ((!m_state.linked || m_unlinking) && !m_linking) {
        m_linking = true;
        m_state.connectError.clear();
        m_linkError = m_safetyLinkError = Status();
        // Copied under the mutex, as the worker must not read m_config on its own while other
        // threads use it.
        const std::string port = m_config.serialPort;
        m_worker.post([this, port] {
            // The runtime's link fails when the controller gives no status,
            // also on a driver object that linked before.
            const qirhost::LinkRun r = m_host.link(port);
            m_worker.reply([this, r] {
                std::lock_guard<std::mutex> lock(m_mutex);
                // Cleared before unlinked(), which would otherwise not see that an exit has
                // nothing left to wait for.
                m_linking = false;
                unlinked();
                m_state.port = r.port;
                if (r.rc) {
                    const Status why{driverError(r.rc), r.failureText()};
                    qirhost::logLinkFailed(r.port, why.message);
                    // Each device that asked for this link gets the error as its own, so one
                    // reading it does not take it from the other. Both are then off, and a new
                    // connect is needed to try again.
                    if (m_on[0])
                        m_linkError = why;
                    if (m_on[1])
                        m_safetyLinkError = why;
                    m_on[0] = m_on[1] = false;
                    m_state.connectError = why.message;
                } else {
                    // Raised for each link that is made. A poll, a stop or a letting go posted on
                    // link 3 finds 4 here and leaves the new link's state alone.
                    ++m_link;
                    qirhost::logLinkMade(r.port, r.firmware);
                    m_state.linked = true;
                    m_state.firmware = r.firmware;
                    m_state.settings = r.values;
                    // Without a readable first status the view starts empty and the story and the
                    // safety signal get nothing, so values from an earlier link are not shown as
                    // this one's.
                    m_view = r.azRc == 0 ? qirhost::viewOf(r.status) : qirhost::DomeView();
                    m_story.linked(r.azRc == 0 ? &m_view : nullptr);
                    // Numbers left from the last link are dropped without an ending. A dome
                    // already turning when the link is made gets an entry of its own right after.
                    m_foreignTicket[0] = m_foreignTicket[1] = 0;
                    if (m_story.foreignTurn())
                        startForeign(0, "turn without a command from here");
                    m_watch.reset();
                    m_safety.linked(true);
                    if (r.azRc == 0)
                        m_safety.observed(&m_view);
                    checkSafety();
                    m_state.calibrating = false;
                    m_parked = false;
                    m_motion = m_shutter = Slot();
                    m_motionError = m_shutterError = Status();
                }
                publish();
                m_changed.notify_all();
            });
        });
    }
    publish();
    if (!wait)
        return Status();
    m_changed.wait_for(lock, kLinkWait, [this] { return !m_linking || m_interrupted; });
    if (m_state.linked && m_on[u] && !m_linking)
        return Status();
    // The time ran out or the wait was interrupted, and the job goes on; its outcome shows in the
    // state later.
    if (m_linking)
        return Status{kDriverErrorBase, "the link is not made yet; read connecting"};
    // The error is taken here, so takeError() does not report the same failure a second time. It
    // can be empty when the device was disconnected while this call waited.
    Status& error = unit == Unit::Dome ? m_linkError : m_safetyLinkError;
    Status why = error;
    error = Status();
    return why.ok() ? Status{kDriverErrorBase, "the link failed"} : why;
}

Status DomeHost::disconnect(bool wait, Unit unit, const std::string& who)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    const int u = static_cast<int>(unit);
    if (m_on[u])
        qirhost::logStarted(std::string("disconnect of ") + unitName(unit), who);
    // Remembered so that a disconnect of a device that was not connected does not make the dome
    // stop on behalf of the other.
    const bool was = m_on[u];
    m_on[u] = false;
    if (m_on[other(unit)]) {
        // The other device keeps the link, and the polls go on. A Dome
        // disconnect still leaves the dome stopped, a close on its way
        // finished, as when it unlinks.
        if (was && unit == Unit::Dome && m_state.linked && !m_unlinking) {
            cancelCalibration();
            postUnlink(false, false);
            if (wait)
                m_changed.wait_for(lock, kLinkWait,
                                   [this] { return !m_lettingGo || m_interrupted; });
        } else if (was && m_state.linked) {
            // Reached for the safety monitor, or for the Dome when the link is already being
            // ended; the link is not touched here.
            qirhost::logInfo(std::string("the link stays up for ") +
                             unitName(static_cast<Unit>(other(unit))));
        }
        publish();
        return Status();
    }
    // A link still being made is ended too: the unlink job is queued behind the link job and finds
    // what that left. With wait, the answer is the same when the time runs out; connecting then
    // stays true until the job is done.
    if ((m_state.linked || m_linking) && !m_unlinking) {
        cancelCalibration();
        postUnlink(false);
    }
    publish();
    if (wait)
        m_changed.wait_for(lock, kLinkWait, [this] { return !m_unlinking || m_interrupted; });
    return Status();
}

// The guards give way before the launch and only when the goto is accepted, so a refused request
// does not interrupt a guard's close or park. An ok means the goto is queued; a failure in the
// plug-in shows later through takeError().
Status DomeHost::slewToAzimuth(double azimuth, const std::string& who)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Status s = refuse("slewtoazimuth");
    if (s.ok())
        yieldGuards("a goto (asked by " + who + ")");
    if (s.ok())
        launch(m_motion, Op::Goto,
               [azimuth](DomeDriverInterface& d) { return d.dapiGotoAzEl(azimuth, 0.0); },
               "goto " + degrees(azimuth), who);
    return s;
}

Status DomeHost::syncToAzimuth(double azimuth, const std::string& who)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Status s = refuse("synctoazimuth");
    if (!s.ok())
        return s;
    const std::string what = "sync " + degrees(azimuth);
    qirhost::logStarted(what, who);
    // Shown at once, so a client that reads the azimuth right after the call gets the new value.
    // The next status replaces it with what the controller reports.
    m_view.azimuth = azimuth;
    publish();
    m_worker.post([this, azimuth, what] {
        const int rc = m_host.plugin->dome->dapiSync(azimuth, 0.0);
        m_worker.reply([this, rc, what] {
            std::lock_guard<std::mutex> lock(m_mutex);
            qirhost::logEnded(what, rc ? Ending::Failed : Ending::Done, rc ? codeText(rc) : "");
            if (rc)
                m_motionError = driverFailure(rc, "sync failed");
        });
    });
    return s;
}

// Checks only the connection and not all that refuse() does, because an abort has to get through
// during a calibration too. The calibration is told to end, the stop goes out ahead of the queue,
// and both slots are emptied.
Status DomeHost::abortSlew(const std::string& who)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_state.connected)
        return refuse("abortslew");
    qirhost::logStarted("abort", who);
    yieldGuards("an abort (asked by " + who + ")");
    cancelCalibration();
    const auto result = std::make_shared<StopResult>();
    // Posted before the slots are emptied and published, since it needs to see what is still shown
    // as moving.
    postStop(false, "abort", result);   // ahead of whatever is queued
    for (Slot* slot : {&m_motion, &m_shutter})
        if (slot->op != Op::None)
            logEnd(*slot, Ending::Stopped, "by the abort");
    m_motion = m_shutter = Slot();
    publish();
    // The answer comes once the stop has gone out and the status read after
    // it is published: a client that reads right after it reads that.
    awaitStop(lock, result);
    if (result->done && result->rc)
        return driverFailure(result->rc, "abort failed");
    return Status();
}

// The common path of the four client operations without arguments. The guards give way only after
// the start succeeded, and any marks they had on running operations go with that. The wait comes
// last and needs the unique lock, which it gives up while it sleeps.
Status DomeHost::startPlain(const char* what, Slot& slot, Op op, const std::string& who)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    std::shared_ptr<StopResult> stop;
    const Status s = startLocked(what, slot, op, who, &stop);
    if (s.ok())
        yieldGuards(std::string("a ") + domeOpInfo(op).name + " (asked by " + who + ")");
    // After a stop, the answer waits for the status read after it.
    if (stop)
        awaitStop(lock, stop);
    return s;
}

// Starts an operation for a client or a guard with m_mutex held, and never waits. When something
// has to be stopped first, the stop is handed out through stopSent so the caller can decide to
// wait; it may be null. The order is refusal, rain, ending what is in the way, stop, launch.
Status DomeHost::startLocked(const char* what, Slot& slot, Op op, const std::string& who,
                             std::shared_ptr<StopResult>* stopSent)
{
    Status s = refuse(what);
    if (!s.ok())
        return s;
    // In rain the open is refused here, before anything is sent; the
    // plug-in's own refusal stays behind it for a status that did not see
    // the rain yet.
    if (op == Op::Open) {
        const std::string rain = qirhost::openRefusal(m_view);
        if (!rain.empty())
            return Status{kInvalidOperation, rain};
    }
    // A park or a close gets through: what stands in its way is stopped first.
    const qirhost::Preemption p = qirhost::preemption(op, m_motion.op, m_shutter.op);
    const std::string forIt = std::string("for the ") + domeOpInfo(op).name;
    // What gives way is booked as ended before the stop is posted, so a later poll answer no
    // longer matches the slot and cannot finish or fail it.
    if (p.endMotion) {
        logEnd(m_motion, Ending::Stopped, forIt);
        m_motion = Slot();
    }
    if (p.endShutter) {
        logEnd(m_shutter, Ending::Stopped, forIt);
        m_shutter = Slot();
    }
    const auto stop = p.stop ? std::make_shared<StopResult>() : nullptr;
    // Goes ahead of the queue, and the launch below goes to its end. The other way round the stop
    // would halt the operation it clears the way for.
    if (p.stop)
        postStop(p.reclose, "the stop", stop);
    // Fits operations the plug-in starts without arguments. The goto needs an azimuth and
    // therefore calls launch() with its own function.
    int (DomeDriverInterface::*start)() = domeOpInfo(op).start;
    launch(slot, op, [start](DomeDriverInterface& d) { return (d.*start)(); },
           domeOpInfo(op).name, who);
    if (stopSent)
        *stopSent = stop;
    return s;
}

Status DomeHost::openShutter(const std::string& who)
{
    return startPlain("openshutter", m_shutter, Op::Open, who);
}

Status DomeHost::closeShutter(const std::string& who)
{
    return startPlain("closeshutter", m_shutter, Op::Close, who);
}

Status DomeHost::park(const std::string& who)
{
    return startPlain("park", m_motion, Op::Park, who);
}

Status DomeHost::findHome(const std::string& who)
{
    return startPlain("findhome", m_motion, Op::Home, who);
}

// ---------------------------------------------------------------------------
// The settings dialog

// The fields a settings change reports, over the ones published: a change
// of some fields leaves the others as they were.
static void mergeSettings(Values& published, const Values& changed)
{
    // Fields are matched by name, keep their place, and new ones go to the end: a=1, b=2 changed
    // by b=3, c=4 gives a=1, b=3, c=4.
    for (const auto& c : changed) {
        auto it = published.begin();
        while (it != published.end() && it->first != c.first)
            ++it;
        if (it == published.end())
            published.push_back(c);
        else
            it->second = c.second;
    }
}

// Returns once the change is queued; the page follows it by the serial number. The state goes from
// running to saved, refused or failed when the worker's reply comes.
Status DomeHost::applySettings(const Values& assignments, unsigned& serial,
                               const std::string& who)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Status s = refuse("the change");
    if (!s.ok())
        return s;
    std::string list;
    for (const auto& a : assignments)
        list += (list.empty() ? "" : ", ") + a.first + "=" + a.second;
    const std::string what = "settings change (" + list + ")";
    qirhost::logStarted(what, who);
    serial = ++m_state.applySerial;
    m_state.applyState = "running";
    m_state.applyMessage.clear();
    m_worker.post([this, assignments, serial, what] {
        const qirhost::SettingsRun run = m_host.applySettings(assignments);
        m_worker.reply([this, run, serial, what] {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_watch.reset();   // no status was read meanwhile
            const std::string problem = run.problem();
            qirhost::logEnded(what, problem.empty() ? Ending::Done : Ending::Failed,
                              problem.empty() ? "applied" : problem);
            // A newer change has been asked for, and the shown state and message belong to that
            // one. The log above still has this one's ending.
            if (serial != m_state.applySerial)
                return;
            m_state.applyMessage = run.problem();
            if (!m_state.applyMessage.empty()) {
                // An error text of the run itself shows as refused; a problem reported without one
                // shows as failed.
                m_state.applyState = run.error.empty() ? "failed" : "refused";
            } else {
                m_state.applyState = "saved";
                m_state.applyMessage =
                    "sent to the controller; the options are stored in the settings file";
                mergeSettings(m_state.settings, run.values);
            }
        });
    });
    return s;
}

// Returns with a serial number while the calibration runs on the worker, which does no other job
// until it ends. The calibrating flag makes refuse() turn other commands away meanwhile, and
// abort, disconnect and exit can cancel it.
Status DomeHost::calibrate(unsigned& serial, const std::string& who)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Status s = refuse("calibrate");
    if (!s.ok())
        return s;
    if (m_motion.op != Op::None)
        return Status{kInvalidOperation, std::string("calibrate refused: the dome is busy with a ") +
                                             domeOpInfo(m_motion.op).name};
    qirhost::logStarted("calibration", who);
    serial = ++m_state.calibrationSerial;
    m_state.calibrating = true;
    m_parked = false;
    publish();
    m_state.calibrationState = "running";
    m_state.calibrationMessage.clear();
    m_state.calibrationSeconds = 0;
    // Cleared before the job is posted. A request left from an earlier cancel would otherwise end
    // this calibration at its start, and clearing it later could lose a new one.
    m_host.cancelCalibration = false;
    m_worker.post([this, serial] {
        const qirhost::CalibrationRun run = m_host.calibrate([this, serial](double elapsed) {
            m_worker.reply([this, serial, elapsed] {
                std::lock_guard<std::mutex> lock(m_mutex);
                // Progress that arrives after the end, or from an earlier calibration, must not
                // change the seconds shown.
                if (serial == m_state.calibrationSerial && m_state.calibrating)
                    m_state.calibrationSeconds = elapsed;
            });
        });
        m_worker.reply([this, run, serial] {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_state.calibrating = false;
            m_watch.reset();   // no status was read meanwhile
            publish();
            const std::string detail = run.detail();
            std::string state, message;
            switch (run.result()) {
            case qirhost::CalibrationRun::Complete:
                state = "complete";
                message = "Calibration complete" + (detail.empty() ? "" : ": " + detail);
                qirhost::logEnded("calibration", Ending::Done, detail);
                break;
            case qirhost::CalibrationRun::Cancelled:
                state = "cancelled";
                message = "Calibration cancelled; the dome was told to stop";
                qirhost::logEnded("calibration", Ending::Stopped, qirhost::kStopSentText);
                break;
            case qirhost::CalibrationRun::Failed:
                state = "failed";
                message = "Calibration failed: " + detail;
                qirhost::logEnded("calibration", Ending::Failed, detail);
                break;
            }
            if (serial == m_state.calibrationSerial) {
                m_state.calibrationState = state;
                m_state.calibrationMessage = message;
            }
            // The calibration may report no fields, and then the ones known before stay.
            if (!run.values.empty())
                m_state.settings = run.values;
        });
    });
    return s;
}

// ---------------------------------------------------------------------------
// The guards (runtime/guards.h): the dome closes itself

namespace {

// Builds the log's one-line text. With only the clients guard on, at 10 minutes and with the page
// counted, it reads "clients on (10 min, the setup page's polling counts), dawn off, power off".
std::string guardsSummary(const qirhost::GuardConfig& c, bool pageCounts)
{
    char text[96];
    std::string out;
    if (c.clients) {
        std::snprintf(text, sizeof text, "clients on (%g min%s)", c.clientsMinutes,
                      pageCounts ? ", the setup page's polling counts" : "");
        out += text;
    } else {
        out += "clients off";
    }
    if (c.dawn) {
        std::snprintf(text, sizeof text, ", dawn on (the Sun at %g deg, site ", c.dawnAltitude);
        out += text + qirhost::siteText(c.site) + ")";
    } else {
        out += ", dawn off";
    }
    if (c.power) {
        std::snprintf(text, sizeof text, ", on battery for %g s)", c.onBatterySeconds);
        out += ", power on (" + qirhost::upsText(c.ups) + text;
    } else {
        out += ", power off";
    }
    return out;
}

}  // namespace

// Called from start() before the worker and the loop thread run, so it takes no lock. A bad value
// in the store is logged and the defaults are used, while a bad one on the command line fails the
// start, where the person who typed it can see why.
bool DomeHost::loadGuards(std::string& error)
{
    // The store's settings (saved from the setup page), then the command
    // line's over them: an option given at the start wins.
    Values stored;
    for (const qirhost::IniFile::Entry& e : m_host.ini.entries())
        if (e.section == kGuardSection)
            stored.emplace_back(e.key, e.value);
    qirhost::GuardConfig config;
    bool pageCounts = false;
    std::string why;
    // The second part assigns why as it tests it: parsing fills it when a value is unreadable, the
    // check when a value is out of bounds. Either way it holds the reason for the warning below.
    if (!stored.empty() && (!parseGuardSettings(stored, config, pageCounts, why) ||
                            !(why = qirhost::configProblem(config)).empty())) {
        qirhost::logWarning("the guards' settings in " + m_host.ini.path() + " [" +
                            kGuardSection + "] are not used: " + why);
        // Parsing may have replaced some settings before it met the bad one, so both are set back
        // and no half-read mixture is used.
        config = qirhost::GuardConfig();
        pageCounts = false;
    }
    // Parsed into the same config, so only the options given replace a stored value. The check
    // then covers the combination of both.
    if (!parseGuardSettings(m_config.guardSettings, config, pageCounts, why) ||
        !(why = qirhost::configProblem(config)).empty()) {
        error = "guards: " + why;
        return false;
    }
    if (!m_clock.warning().empty())
        qirhost::logWarning(m_clock.warning());
    m_guards.configure(config, m_clock.monotonic());
    m_guardPageCounts = pageCounts;
    if (config.clients || config.dawn || config.power)
        qirhost::logInfo("guards: " + guardsSummary(config, pageCounts));
    showGuards();
    return true;
}

void DomeHost::clientRequest(bool page)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Without this, a setup page left open in a browser would keep the timer from ever running
    // out, even with no client left.
    if (page && !m_guardPageCounts)
        return;
    m_guards.clientRequest(m_clock.monotonic());
}

Status DomeHost::setGuards(const qirhost::GuardConfig& config, bool pageCounts,
                           const std::string& who)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_exiting)
        return Status{kInvalidOperation, "the guards' change refused: the server is stopping"};
    // In force from here on, whether or not the saving below succeeds. The save state tells the
    // page about the file only.
    m_guards.configure(config, m_clock.monotonic());
    m_guardPageCounts = pageCounts;
    qirhost::logInfo("guards set to " + guardsSummary(config, pageCounts) +
                     (who.empty() ? std::string() : " (asked by " + who + ")"));
    m_state.guardSaveState = "saving";
    m_state.guardSaveMessage.clear();
    showGuards();
    // Saved on the worker, which owns the settings store.
    const Values values = guardSettingValues(config, pageCounts);
    m_worker.post([this, values] {
        int rc = 0;
        // After the first failed write the rest are skipped, and its code is the one reported.
        for (const auto& v : values)
            if (!rc)
                rc = m_host.ini.set(kGuardSection, v.first, v.second);
        const bool readOnly = m_host.ini.readOnly();
        const std::string path = m_host.ini.path();
        m_worker.reply([this, rc, readOnly, path] {
            std::lock_guard<std::mutex> lock(m_mutex);
            // A store that is read-only counts as not saved even when each set() gave 0.
            if (rc || readOnly) {
                m_state.guardSaveState = "not saved";
                m_state.guardSaveMessage =
                    "they apply until the server stops, but the settings file cannot keep them" +
                    std::string(rc ? ": " + qirhost::describeResult(rc) : std::string());
                qirhost::logWarning("guards: not saved in " + path +
                                    (rc ? ": " + qirhost::describeResult(rc) : std::string()));
            } else {
                m_state.guardSaveState = "saved";
                m_state.guardSaveMessage = "they apply now and are stored in the settings file";
            }
        });
    });
    return Status();
}

// Ends a guard's action in favour of someone else's command and does nothing when none runs.
// Operations the guard started are not stopped here; they only lose its mark and go on like any
// other.
void DomeHost::yieldGuards(const std::string& to)
{
    if (!m_guards.action().running())
        return;
    m_guards.action().yieldTo(to);
    for (Slot* slot : {&m_motion, &m_shutter})
        slot->guard = false;
    showGuards();
}

// Runs with m_mutex held on the loop thread, from tick() with false while there is nothing to poll
// and after each poll otherwise. The guards observe each time, but an action takes a step only on
// a fresh status of a connected dome.
void DomeHost::runGuards(bool statusRead)
{
    qirhost::GuardInputs in;
    in.monotonic = m_clock.monotonic();
    in.unix = m_clock.unix();
    // The action needs the dome connected: its close and park are the
    // server's own operations, as a client's are.
    in.statusRead = statusRead && m_state.connected && !m_exiting;
    in.shutter = m_view.shutter;
    in.parked = m_parked;
    m_guards.observe(in);   // a guard that acts begins the action
    // Read after observe(), so an action that begins in this round also takes its first step in
    // it.
    qirhost::GuardAction& action = m_guards.action();
    if (action.running() && in.statusRead) {
        qirhost::ActionInputs a;
        a.shutter = m_view.shutter;
        a.parked = m_parked;
        a.motion = m_motion.op;
        a.shutterOp = m_shutter.op;
        // Lets the action tell its own operation from one a client started in the same slot.
        a.motionIsGuards = m_motion.op != Op::None && m_motion.guard;
        a.shutterOpIsGuards = m_shutter.op != Op::None && m_shutter.guard;
        const qirhost::GuardStep step = action.next(a);
        if (step == qirhost::GuardStep::StartClose || step == qirhost::GuardStep::StartPark) {
            const bool close = step == qirhost::GuardStep::StartClose;
            Slot& slot = close ? m_shutter : m_motion;
            const std::string who = std::string("the ") + qirhost::guardName(action.kind()) +
                                    " guard";
            // No stop result is asked for, because this thread must not wait for one: the stop's
            // reply is run by this same loop thread.
            const Status s = startLocked(close ? "the guard's close" : "the guard's park", slot,
                                         close ? Op::Close : Op::Park, who, nullptr);
            // Set after the start, as launch() clears the mark for a new operation. A refused
            // start ends the action with the reason.
            if (s.ok())
                slot.guard = true;
            else
                action.failed(s.message);
        }
    }
    showGuards();
}

// Copies the guards' state into m_state, and so has to follow each change to them. The outcome
// reads empty while an action runs, so the last one's result is not taken for the present one's.
void DomeHost::showGuards()
{
    for (int i = 0; i < qirhost::kGuardKinds; ++i)
        m_state.guards[i] = m_guards.state(static_cast<qirhost::GuardKind>(i));
    m_state.guardConfig = m_guards.config();
    m_state.guardPageCounts = m_guardPageCounts;
    const qirhost::GuardAction& action = m_guards.action();
    m_state.guardActing = action.running();
    m_state.guardReason = action.reason();
    m_state.guardOutcome = action.running() ? std::string() : action.outcome();
}

// ---------------------------------------------------------------------------
// The setup page's port

std::string DomeHost::serialPort() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_config.serialPort;
}

// The name is checked first, without the lock. The new port is used by the next connect, which
// copies it; a change while a link is up or being made is refused, so the setting and the port in
// use do not drift apart.
Status DomeHost::setSerialPort(const std::string& port, const std::string& who)
{
    const qirhost::PortProblem problem = qirhost::checkClientPortName(port);
    if (problem != qirhost::PortProblem::None)
        return Status{kInvalidValue, qirhost::portProblemText(problem, port)};
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_state.linked || m_linking)
        return Status{kInvalidOperation, "disconnect first to change the serial port"};
    m_config.serialPort = port;
    qirhost::logInfo("the serial port for the next connect is " + port +
                     (who.empty() ? std::string() : " (asked by " + who + ")"));
    return Status();
}

// Tries one port and waits for the result. A name that is not allowed comes back as an ok status
// with answers false and the reason in message, unlike in setSerialPort(), so the page can show it
// as the probe's outcome.
Status DomeHost::probeSerialPort(const std::string& port, bool& answers, std::string& message,
                                 const std::string& who)
{
    answers = false;
    message.clear();
    const qirhost::PortProblem problem = qirhost::checkClientPortName(port);
    if (problem != qirhost::PortProblem::None) {
        message = qirhost::portProblemText(problem, port);
        return Status();
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_exiting)
            return Status{kInvalidOperation, "probe refused: the server is stopping"};
        // The port is in use by this server, so the answer comes from the state and the port is
        // not opened a second time. While the link is still being made, answers stays false.
        if ((m_state.linked || m_linking) && port == m_state.port) {
            message = "the server is linked on " + port + " now";
            answers = m_state.linked;
            return Status();
        }
    }
    // The mutex was given up with the block above. Holding it during the wait would block the loop
    // thread and with it the replies and polls.
    qirhost::logInfo("probe of " + port + (who.empty() ? std::string() : " (asked by " + who + ")"));
    // On the worker, which owns the settings; only the port typed is opened.
    auto done = std::make_shared<std::promise<qirhost::ProbeResult>>();
    // The job shares the promise, so when this call gives up after 30 seconds the job can still
    // set its value. The time includes whatever the worker has queued before the probe.
    std::future<qirhost::ProbeResult> result = done->get_future();
    m_worker.post([this, port, done] {
        done->set_value(qirhost::probeSerialPort(m_host.pluginPath, m_host.ini, port));
    });
    if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
        return Status{kDriverErrorBase, "the probe of " + port + " did not end in time"};
    const qirhost::ProbeResult r = result.get();
    answers = r.answers;
    message = r.text;
    qirhost::logInfo("probe of " + port + ": " + r.text);
    return Status();
}

}  // namespace qiralpaca
