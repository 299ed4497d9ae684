// The QIR Mirovanth controller protocol: link, command exchange, reply
// cutting, rotation, shutter sequencing and configuration values.
#include "qirdome.h"

#include "numbers.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using qirnumbers::toDouble;
using qirnumbers::toInt;

namespace {

// Attempts and pause apply to silence alone. A dead link costs a query at least five times two
// empty-poll pauses plus the retry pause: 5 * (2 * 25 + 250) = 1500 ms.
const int kQueryAttempts = 5;
const int kRetryPauseMs = 250;
const int kEmptyPollPauseMs = 25;
const int kReadTimeoutMs = 500;
// A pause follows each check that does not find home, so the wait after a calibration takes up to
// 11 * 1000 ms of sleep plus the status exchanges.
const int kCalibrationHomeChecks = 11;
const int kCalibrationHomePauseMs = 1000;
const char* const kTrimSet = " \r\n";

// True when a double truncates to a representable int.
bool fitsInt(double value)
{
    // The bounds are open and one past the int range, since truncation brings 2147483647.9 back to
    // INT_MAX. NaN fails both comparisons and is refused; converting it or an outsized value to
    // int would be undefined.
    return value > -2147483649.0 && value < 2147483648.0;
}

// The azimuth as the controller reads it from a "%3.2f" command: 123.999
// goes out as "124.00", 359.997 as "360.00".
double asSent(double az)
{
    // Printing and parsing use the same C locale, so a decimal comma written by snprintf is
    // understood by strtod.
    char text[64];
    std::snprintf(text, sizeof text, "%3.2f", az);
    return std::strtod(text, nullptr);
}

// True when two whole-degree azimuths lie within the coast of each other,
// counted the short way round: 359 and 0 are one degree apart, as are 360
// and 1. False for NaN.
bool withinCoast(double a, double b, double coast)
{
    // The remainder comes first because a target may exceed a full turn: 370 against 10 differs by
    // 360, which reduces to 0.
    double d = std::fmod(std::fabs(a - b), 360.0);
    if (d > 180.0)
        d = 360.0 - d;
    return d <= coast;
}

// The '>' counts only together with the line end after it, so a '>' that is the last byte received
// keeps readResponse polling. Writing the bound as i + 1 < count also keeps a count of 0 from
// wrapping round.
bool containsPrompt(const char* buf, uint64_t count)
{
    for (uint64_t i = 0; i + 1 < count; ++i) {
        if (buf[i] == '>' && (buf[i + 1] == '\r' || buf[i + 1] == '\n'))
            return true;
    }
    return false;
}

} // namespace

// The port and sleeper pointers start null and are used unchecked from Connect on, so both have to
// be set before it. The home azimuth of 180 and the coast of 0 stand until the controller or a
// setter supplies others.
CQIRDome::CQIRDome()
    : m_logger(nullptr),
      m_sleeper(nullptr),
      m_connected(false),
      m_answerPending(false),
      m_parked(true),
      m_parkShutterClosed(false),
      m_calibrating(false),
      m_dropoutDisabled(true),
      m_openOnUnpark(false),
      m_closeOnPark(false),
      m_ticksPerRev(0),
      m_watchdogResetTime(0),
      m_homeAz(180.0),
      m_azCoast(0.0),
      m_currentAz(0.0),
      m_gotoTargetAz(0.0),
      m_gotoRetried(0),
      m_homeRetried(0),
      m_serX(nullptr),
      m_shutterSequence(Undetermined),
      m_mainShutterState(Undetermined),
      m_dropoutState(Undetermined),
      m_shutterOpen(false),
      m_rainSensorCount(0)
{
}

// Closing the port is the work of Disconnect, not of the destructor.
CQIRDome::~CQIRDome() {}

// ---------------------------------------------------------------------------
// Link

int CQIRDome::Connect(const char* portName)
{
    const uint64_t baud = 19200;
    const SerXInterface::Parity parity = SerXInterface::B_NOPARITY;
    m_answerPending = false;
    // What an earlier link read says nothing of this one.
    m_shortStatusFields.clear();
    m_extendedStatusFields.clear();
    int err = m_serX->open(portName, baud, parity, "-DTR_CONTROL 1");
    if (err) {
        m_connected = false;
        return err;
    }
    m_serX->purgeTxRx();
    m_connected = true;

    // getFirmwareVersion refuses to run while m_connected is false, so the flag goes up before the
    // call and comes down again, with the port closed, if it fails.
    err = getFirmwareVersion(m_firmwareVersion);
    if (err) {
        m_connected = false;
        m_serX->close();
        return QIR_COMMAND_FAILED;
    }

    // The results of these reads are ignored on purpose of a usable link: a value that cannot be
    // read keeps what the member held before. setDecimalFormat leaves its answer unread, and the
    // coast query after it collects that answer before sending.
    getShutterState();
    setDecimalFormat(2);
    getDomeAzCoast(m_azCoast);
    getDomeHomeAz(m_homeAz);
    getDomeStepPerRev(m_ticksPerRev);
    // Until a status gives the real position, the dome is taken to stand at its home azimuth.
    getDomeHomeAz(m_currentAz);
    return QIR_OK;
}

void CQIRDome::Disconnect()
{
    if (m_connected) {
        // An answer still arriving would otherwise greet the next link (of
        // this program or the next one to open the port) as its help text.
        char dropped[SERIAL_BUFFER_SIZE];
        collectUnreadAnswer(dropped);
        m_serX->purgeTxRx();
        m_serX->close();
    }
    m_connected = false;
    m_answerPending = false;
}

// ---------------------------------------------------------------------------
// Command exchange

int CQIRDome::domeCommand(const char* cmd, char* reply, int replySize)
{
    // One spare byte past the reply buffer keeps a reply that fills all
    // SERIAL_BUFFER_SIZE bytes terminated.
    char response[SERIAL_BUFFER_SIZE + 1];
    uint64_t received = 0;

    // The purge drops only what has already arrived: an answer still on the
    // line would come in behind it and be read as this command's reply.
    collectUnreadAnswer(response);
    // Whatever is still in the receive buffer belongs to no command of ours and goes before the
    // new one is written.
    m_serX->purgeTxRx();

    const uint64_t length = std::strlen(cmd);
    uint64_t written = 0;
    int err = m_serX->writeFile(cmd, length, written);
    m_serX->flushTx();
    // Without a reply buffer the method returns at once instead of waiting for the controller. The
    // flag makes the next exchange, or Disconnect, read that answer off the line first.
    if (err || !reply) {
        // A failed write may still have reached the controller.
        m_answerPending = true;
        return err ? err : QIR_OK;
    }

    err = readResponse(response, SERIAL_BUFFER_SIZE, received);
    // A reply that ended without its prompt is still handed to the caller as a success. The rest
    // of it may be on its way, though, so the next exchange has to collect it.
    if (err == QIR_INCOMPLETE_REPLY) {
        m_answerPending = true;
        err = QIR_OK;
    }
    if (err) {
        // Silence (209) leaves nothing behind: the queries pause 250 ms
        // before their next exchange. A failed read may have left the rest
        // of its reply on the line.
        m_answerPending = err != QIR_NO_RESPONSE;
        return err;
    }
    response[SERIAL_BUFFER_SIZE] = '\0';

    // Bounded copy that zero-fills the rest of the caller's buffer and always
    // ends the text inside it.
    if (replySize > 0) {
        const size_t size = static_cast<size_t>(replySize);
        // At most size - 1 characters are copied, which leaves room for the terminator the zero
        // fill puts behind them.
        const size_t length = strnlen(response, size - 1);
        std::memcpy(reply, response, length);
        std::memset(reply + length, 0, size - length);
    }
    return QIR_OK;
}

// The controller answers every command, also those sent without a reply
// buffer, and a reply cut short may still be arriving. Such an answer, left
// unread by the last exchange, is collected up to its prompt or the silence
// that ends any reply, and dropped. How the collection ends does not matter
// (a failing read included): what follows goes on all the same.
void CQIRDome::collectUnreadAnswer(char* buf)
{
    if (!m_answerPending)
        return;
    // Cleared before the read, so an answer is waited for once, even if that read fails.
    m_answerPending = false;
    uint64_t received = 0;
    readResponse(buf, SERIAL_BUFFER_SIZE, received);
}

// Polls the port until the prompt arrives, the buffer is full, three polls in a row bring nothing
// or a read fails. With nothing received the result is QIR_NO_RESPONSE, which the queries retry;
// text without a prompt gives QIR_INCOMPLETE_REPLY. The zeroed buffer ends the text as long as it
// is not completely full.
int CQIRDome::readResponse(char* buf, int bufSize, uint64_t& received)
{
    received = 0;
    if (bufSize <= 0)
        return QIR_NO_RESPONSE;
    std::memset(buf, 0, static_cast<size_t>(bufSize));

    const uint64_t size = static_cast<uint64_t>(bufSize);
    int emptyPolls = 0;
    int pending = QIR_OK;

    for (;;) {
        int waiting = 0;
        m_serX->bytesWaitingRx(waiting);

        bool gotBytes = false;
        if (waiting > 0) {
            const uint64_t count = static_cast<uint64_t>(waiting);
            // A chunk that would run past the buffer is not read at all, not even in part; the
            // bytes stay with the port.
            if (received + count > size) {
                pending = QIR_INCOMPLETE_REPLY;
                break;
            }
            uint64_t got = 0;
            const uint64_t timeout = kReadTimeoutMs;
            int err = m_serX->readFile(buf + received, count, got, timeout);
            if (err)
                return err;
            // received is the write offset of the next read, so a port that reports more than was
            // asked for must not push it past the buffer.
            if (got > count)
                got = count;
            received += got;
            gotBytes = got > 0;
        }

        if (gotBytes) {
            // The count restarts with any byte, so a slow reply may take long in all as long as no
            // gap lasts three polls.
            emptyPolls = 0;
        } else {
            // No bytes (or a port that claims bytes but yields none): after
            // three such polls in a row the reply is over.
            if (emptyPolls >= 2) {
                pending = QIR_INCOMPLETE_REPLY;
                break;
            }
            ++emptyPolls;
            const int pause = kEmptyPollPauseMs;
            m_sleeper->sleep(pause);
        }

        // A buffer filled to the last byte ends the loop as a complete reply, with or without a
        // prompt.
        if (containsPrompt(buf, received) || received >= size)
            break;
    }

    if (received == 0)
        return QIR_NO_RESPONSE;
    return pending;
}

// ---------------------------------------------------------------------------
// Reply cutting

int CQIRDome::parseFields(const char* text, FieldList& fields, char delimiter)
{
    // Cuts at each delimiter and trims spaces and line ends off the pieces. Neighbouring
    // delimiters yield an empty field, so "D1  OPEN" cut at spaces has "" as its second token.
    // Text after the last delimiter makes a field too, while a closing delimiter adds none. Empty
    // text gives no fields and QIR_COMMAND_FAILED.
    fields.clear();
    const std::string trimSet(kTrimSet);
    const char* start = text;
    const char* p = text;
    for (; *p; ++p) {
        if (*p == delimiter) {
            std::string piece(start, static_cast<size_t>(p - start));
            fields.push_back(trim(piece, trimSet));
            start = p + 1;
        }
    }
    if (p != start) {
        std::string piece(start, static_cast<size_t>(p - start));
        fields.push_back(trim(piece, trimSet));
    }
    return fields.empty() ? QIR_COMMAND_FAILED : QIR_OK;
}

// Returns the whole first field that contains the key anywhere in it, not just at its start, so
// the order of the fields and the spelling of the key matter. An empty string stands for "not
// found".
std::string CQIRDome::findField(const FieldList& fields, const std::string& key)
{
    for (const std::string& field : fields) {
        if (field.find(key) != std::string::npos)
            return field;
    }
    return std::string();
}

std::string& CQIRDome::ltrim(std::string& str, const std::string& chars)
{
    if (chars.empty())
        return str;
    // When the string holds nothing but trimmed characters the search returns npos, and erasing
    // npos characters empties it.
    str.erase(0, str.find_first_not_of(chars));
    return str;
}

std::string& CQIRDome::rtrim(std::string& str, const std::string& chars)
{
    if (chars.empty())
        return str;
    const size_t last = str.find_last_not_of(chars);
    if (last == std::string::npos)
        str.clear();
    else
        str.erase(last + 1);
    return str;
}

// Works in place and returns the same string, so the caller's argument is changed as well.
std::string& CQIRDome::trim(std::string& str, const std::string& chars)
{
    return ltrim(rtrim(str, chars), chars);
}

// ---------------------------------------------------------------------------
// Status and identity

int CQIRDome::statusQuery(const char* cmd, FieldList& fields)
{
    if (!m_connected)
        return QIR_NOT_CONNECTED;

    // Silence alone is worth another attempt; any other failure returns at once. The fields are
    // replaced only when an answer has come, so after a failed exchange they still hold the
    // previous status, which lastStatus and lastValues read.
    char response[SERIAL_BUFFER_SIZE];
    for (int attempt = 0; attempt < kQueryAttempts; ++attempt) {
        int err = domeCommand(cmd, response, SERIAL_BUFFER_SIZE);
        if (err == QIR_NO_RESPONSE) {
            const int pause = kRetryPauseMs;
            m_sleeper->sleep(pause);
            continue;
        }
        if (err)
            return err;
        return parseFields(response, fields, '\r');
    }
    return QIR_NO_RESPONSE;
}

int CQIRDome::getShortStatus()
{
    return statusQuery("?\r\n", m_shortStatusFields);
}

int CQIRDome::getExtendedStatus()
{
    return statusQuery("+\r\n", m_extendedStatusFields);
}

// During a calibration this returns QIR_OK without touching version, so the caller should give it
// a value beforehand. Once known, the version is served from the member without an exchange.
int CQIRDome::getFirmwareVersion(std::string& version)
{
    if (!m_connected)
        return QIR_NOT_CONNECTED;
    if (m_calibrating)
        return QIR_OK;
    if (!m_firmwareVersion.empty()) {
        version = m_firmwareVersion;
        return QIR_OK;
    }

    char response[SERIAL_BUFFER_SIZE];
    int err = QIR_NO_RESPONSE;
    for (int attempt = 0; attempt < kQueryAttempts; ++attempt) {
        err = domeCommand("HELP\r\n", response, SERIAL_BUFFER_SIZE);
        if (err == QIR_NO_RESPONSE) {
            const int pause = kRetryPauseMs;
            m_sleeper->sleep(pause);
            continue;
        }
        if (err)
            return err;
        break;
    }
    if (err)
        return err;

    FieldList lines;
    if (parseFields(response, lines, '\n') == QIR_COMMAND_FAILED)
        return QIR_COMMAND_FAILED;
    // The whole line that holds "Revision" is the version. A help text without such a line is no
    // error: version stays as it was.
    std::string revision = findField(lines, "Revision");
    if (!revision.empty())
        version = revision;
    return QIR_OK;
}

void CQIRDome::setDecimalFormat(int decimals)
{
    if (!m_connected)
        return;
    // Three or more decimals are sent as 2, which matches the two decimals of the azimuth
    // commands.
    sendFormattedInt("%d DP\r\n", decimals < 3 ? decimals : 2);
}

// Passes no reply buffer, so success means the command was written, not that the controller
// accepted it. The same goes for sendFormattedDouble.
int CQIRDome::sendFormattedInt(const char* format, int value)
{
    char cmd[SERIAL_BUFFER_SIZE];
    std::snprintf(cmd, sizeof cmd, format, value);
    return domeCommand(cmd, nullptr, 0);
}

int CQIRDome::sendFormattedDouble(const char* format, double value)
{
    char cmd[SERIAL_BUFFER_SIZE];
    // formatCommand restores the '.' that a host locale may have turned into a comma.
    qirnumbers::formatCommand(cmd, sizeof cmd, format, value);
    return domeCommand(cmd, nullptr, 0);
}

// ---------------------------------------------------------------------------
// Rotation, homing, parking, calibration

int CQIRDome::getDomeAz(double& az)
{
    if (!m_connected)
        return QIR_NOT_CONNECTED;
    // The last known azimuth is put in first, so each return after this point leaves the caller a
    // value. A failed or incomplete status is reported as QIR_OK with that older azimuth;
    // readStatus is the call that reports such failures.
    az = m_currentAz;
    if (m_calibrating)
        return QIR_OK;
    if (getShortStatus() != QIR_OK)
        return QIR_OK;

    // The azimuth is the second word of either the "Home" or the "Posn" field; which one is
    // present tells whether the dome is at home.
    std::string field = findField(m_shortStatusFields, "Home");
    if (field.empty())
        field = findField(m_shortStatusFields, "Posn");
    if (field.empty())
        return QIR_OK;

    FieldList tokens;
    int err = parseFields(field.c_str(), tokens, ' ');
    if (err)
        return err;
    if (tokens.size() < 2)
        return QIR_OK;

    // Brings the reading into the range from 0 up to but not including 360, so "360.00" becomes 0.
    const double value = std::fabs(std::fmod(toDouble(tokens[1].c_str()), 360.0));
    az = value;
    m_currentAz = value;
    return QIR_OK;
}

// The dome parks at its home azimuth, so this reads that value afresh and updates m_homeAz with
// it. If the read fails, az keeps what the caller put in, and the result is still QIR_OK.
int CQIRDome::getDomeParkAz(double& az)
{
    if (!m_connected)
        return QIR_NOT_CONNECTED;
    if (m_calibrating)
        return QIR_OK;
    getDomeHomeAz(az);
    return QIR_OK;
}

int CQIRDome::isDomeMoving(bool& moving)
{
    if (!m_connected)
        return QIR_NOT_CONNECTED;
    // Moving is the answer until a status proves otherwise. A failed exchange or one with fewer
    // than three fields must not let the completion polls believe that the dome has arrived.
    moving = true;
    if (getShortStatus() != QIR_OK || m_shortStatusFields.size() < 3)
        return QIR_OK;

    moving = false;
    std::string field = findField(m_shortStatusFields, "RL");
    if (field.empty())
        field = findField(m_shortStatusFields, "RR");
    if (field.empty())
        return QIR_OK;

    FieldList tokens;
    parseFields(field.c_str(), tokens, ' ');
    if (tokens.size() < 2)
        return QIR_OK;
    // Only the exact word "00" counts as standing still; "RL 01" or any other text means moving.
    moving = tokens[1] != "00";
    return QIR_OK;
}

// Also refreshes m_currentAz from the same status, which isFindHomeComplete relies on when the
// home field is missing.
int CQIRDome::isDomeAtHome(bool& atHome)
{
    if (!m_connected)
        return QIR_NOT_CONNECTED;
    atHome = false;
    if (getShortStatus() != QIR_OK || m_shortStatusFields.empty())
        return QIR_OK;

    std::string field = findField(m_shortStatusFields, "Home");
    atHome = !field.empty();
    if (field.empty())
        field = findField(m_shortStatusFields, "Posn");
    if (field.empty())
        return QIR_OK;

    FieldList tokens;
    parseFields(field.c_str(), tokens, ' ');
    if (tokens.size() >= 2)
        m_currentAz = std::fmod(toDouble(tokens[1].c_str()), 360.0);
    return QIR_OK;
}

int CQIRDome::gotoAzimuth(double az)
{
    if (!m_connected)
        return QIR_NOT_CONNECTED;
    // The target is stored only after the command went out, and unrounded; isGoToComplete rounds
    // it the way it was sent. Clearing the retry flag here gives each new move its own second try.
    const double target = std::fabs(az);
    int err = sendFormattedDouble("%3.2f MV\r\n", target);
    if (err)
        return err;
    m_gotoTargetAz = target;
    m_gotoRetried = 0;
    return QIR_OK;
}

int CQIRDome::isGoToComplete(bool& complete)
{
    if (!m_connected)
        return QIR_NOT_CONNECTED;
    bool moving = true;
    int err = isDomeMoving(moving);
    if (err)
        return err;

    // Starts from the last known azimuth, and getDomeAz then asks with a status of its own, taken
    // after the one that showed whether the dome moves.
    double reading = m_currentAz;
    getDomeAz(reading);

    if (moving) {
        complete = false;
        return QIR_OK;
    }

    // Both sides are cut to whole degrees after the target is rounded as sent. A target of 123.999
    // goes out as "124.00", and a reading of 124.30 matches it at 124. Without asSent the target
    // would count as 123, and with a coast of 0 the move would look missed.
    const double ft = std::floor(asSent(m_gotoTargetAz));
    const double fa = std::floor(reading);
    if (withinCoast(ft, fa, m_azCoast)) {
        complete = true;
        m_gotoRetried = 0;
        return QIR_OK;
    }
    complete = false;
    // A dome that stops outside the coast is sent to its target once more; stopping there a second
    // time is a failure. The flag is cleared with it, so a later poll may start over.
    if (m_gotoRetried) {
        m_gotoRetried = 0;
        return QIR_COMMAND_FAILED;
    }
    // The order matters: gotoAzimuth clears m_gotoRetried, so the flag has to be set after the
    // call. The other way round, the move would be repeated without end.
    gotoAzimuth(m_gotoTargetAz);
    m_gotoRetried = 1;
    return QIR_OK;
}

int CQIRDome::syncDome(double az, double el)
{
    (void)el;
    if (!m_connected)
        return QIR_NOT_CONNECTED;
    int err = sendFormattedDouble("%3.2f RE\r\n", az);
    if (err)
        return err;
    // Only the remembered position is reduced to one turn; the controller gets the azimuth as
    // given.
    m_currentAz = std::fmod(az, 360.0);
    return QIR_OK;
}

// Does nothing and reports success while a calibration runs, which is why isCalibratingComplete
// clears its flag before it calls this.
int CQIRDome::goHome()
{
    if (!m_connected)
        return QIR_NOT_CONNECTED;
    if (m_calibrating)
        return QIR_OK;
    return domeCommand("HM\r\n", nullptr, 0);
}

int CQIRDome::isFindHomeComplete(bool& complete)
{
    if (!m_connected)
        return QIR_NOT_CONNECTED;
    bool moving = true;
    int err = isDomeMoving(moving);
    if (err)
        return err;
    if (moving) {
        complete = false;
        return QIR_OK;
    }

    // This poll reads a new status, so m_currentAz is up to date for the comparison below.
    bool atHome = false;
    err = isDomeAtHome(atHome);
    if (err)
        return err;
    if (atHome) {
        complete = true;
        m_homeRetried = 0;
        return QIR_OK;
    }

    // The dome may coast past the home position and stand still without a "Home" field. A stop
    // within the coast counts as home: 179.3 rounds up to 180 and matches a home azimuth of 180
    // even with a coast of 0. The dome is still sent to the exact azimuth, without waiting for
    // that last move.
    const double cc = std::ceil(m_currentAz);
    const double ch = std::ceil(m_homeAz);
    if (withinCoast(ch, cc, m_azCoast)) {
        m_homeRetried = 0;
        gotoAzimuth(m_homeAz);
        complete = true;
        return QIR_OK;
    }
    // Outside the coast, one more move to the home azimuth is tried; the next stop in the wrong
    // place fails and also clears m_parked.
    complete = false;
    if (m_homeRetried) {
        m_homeRetried = 0;
        m_parked = false;
        return QIR_COMMAND_FAILED;
    }
    m_homeRetried = 1;
    gotoAzimuth(m_homeAz);
    return QIR_OK;
}

// Sends the shutter command and the home command one after the other, and the second exchange
// first collects the answer to the first. The shutter's result is not returned here;
// isParkComplete follows both movements.
int CQIRDome::parkDome()
{
    if (!m_connected)
        return QIR_NOT_CONNECTED;
    if (m_closeOnPark) {
        m_parkShutterClosed = false;
        closeShutter();
    }
    return goHome();
}

int CQIRDome::isParkComplete(bool& complete)
{
    if (!m_connected)
        return QIR_NOT_CONNECTED;
    // Starts as true so that home alone decides when no closing was asked for or the shutter has
    // already been seen closed.
    bool closed = true;
    int shutterResult = QIR_OK;
    bool home = false;

    // Once seen, the closed shutter is remembered until the next parkDome, and later polls spend
    // their exchanges on the rotation alone.
    if (m_closeOnPark && !m_parkShutterClosed) {
        shutterResult = isCloseComplete(closed);
        if (closed)
            m_parkShutterClosed = true;
    }
    // Polled whatever the shutter does, since closing and homing run at the same time. The
    // combined result is QIR_OK only if both polls returned it.
    int homeResult = isFindHomeComplete(home);
    complete = closed && home;
    return homeResult | shutterResult;
}

// Reports success even if the shutter could not be started. With m_openOnUnpark set,
// isUnparkComplete asks isOpenComplete, which fails as long as rain is reported.
int CQIRDome::unparkDome()
{
    m_parked = false;
    getDomeAz(m_currentAz);
    if (m_openOnUnpark)
        openShutter();
    return QIR_OK;
}

int CQIRDome::isUnparkComplete(bool& complete)
{
    if (!m_connected)
        return QIR_NOT_CONNECTED;
    if (m_openOnUnpark)
        return isOpenComplete(complete);
    // Without a shutter to open there is nothing to wait for once unparkDome has cleared m_parked.
    // Before that, complete is left untouched.
    if (!m_parked)
        complete = true;
    return QIR_OK;
}

int CQIRDome::calibrate()
{
    if (!m_connected)
        return QIR_NOT_CONNECTED;
    if (m_calibrating)
        return QIR_OK;
    int err = domeCommand("LR\r\n", nullptr, 0);
    if (err)
        return err;
    // Raised only when the command went out. While it is set, homing and shutter commands are
    // skipped and getDomeAz and readStatus answer from what is known; isCalibratingComplete or an
    // abort clears it.
    m_calibrating = true;
    return QIR_OK;
}

int CQIRDome::isCalibratingComplete(bool& complete)
{
    if (!m_connected)
        return QIR_NOT_CONNECTED;
    complete = false;
    bool moving = true;
    int err = isDomeMoving(moving);
    if (err)
        return err;
    complete = !moving;
    if (moving)
        return QIR_OK;

    // Must come before goHome, which would otherwise return without sending anything.
    m_calibrating = false;
    int counts = 0;
    // Fetches the encoder count and stores it in m_ticksPerRev. The result of this read is what
    // the method returns, whether or not the dome reaches home afterwards.
    const int result = getDomeStepPerRev(counts);
    goHome();
    // Blocks the calling thread until the home field appears or the checks run out; running out is
    // not reported as an error.
    for (int check = 0; check < kCalibrationHomeChecks; ++check) {
        bool atHome = false;
        isDomeAtHome(atHome);
        if (atHome)
            break;
        const int pause = kCalibrationHomePauseMs;
        m_sleeper->sleep(pause);
    }
    return result;
}

int CQIRDome::abortCurrentCommand()
{
    if (!m_connected)
        return QIR_NOT_CONNECTED;
    // Both are changed before the command is sent, so they hold even if the write fails. With the
    // sequence at Stopped, pollShutterSequence no longer starts the second panel.
    m_calibrating = false;
    m_shutterSequence = Stopped;
    return domeCommand("ST\r\n", nullptr, 0);
}

// ---------------------------------------------------------------------------
// Shutter, dropout, rain, elevation

int CQIRDome::getShutterState()
{
    if (!m_connected)
        return QIR_NOT_CONNECTED;
    // A failed status returns QIR_OK and leaves the panel states as they were, so callers work
    // with the last ones seen.
    if (getShortStatus() != QIR_OK)
        return QIR_OK;

    std::string main = findField(m_shortStatusFields, "D1 ");
    if (!main.empty()) {
        FieldList tokens;
        parseFields(main.c_str(), tokens, ' ');
        if (tokens.size() < 2) {
            if (m_mainShutterState == Open)
                m_shutterOpen = true;
        } else if (tokens[1] == "SHUT") {
            m_mainShutterState = Closed;
        } else if (tokens[1] == "OPEN") {
            m_mainShutterState = Open;
            m_shutterOpen = true;
        } else {
            // Any word besides SHUT and OPEN lands here, "CLOSING" included. That is enough for
            // pollShutterSequence, which only asks whether a panel has reached its end; panelOf
            // tells the words apart for the hosts.
            m_mainShutterState = MainOpening;
        }
    }

    if (m_dropoutDisabled)
        return QIR_OK;

    std::string dropout = findField(m_shortStatusFields, "D2 ");
    if (!dropout.empty()) {
        FieldList tokens;
        parseFields(dropout.c_str(), tokens, ' ');
        if (tokens.size() >= 2) {
            if (tokens[1] == "SHUT")
                m_dropoutState = Closed;
            else if (tokens[1] == "OPEN")
                m_dropoutState = Open;
            else
                m_dropoutState = DropoutOpening;
        }
    }
    // With a dropout in use, the shutter counts as open only when both panels are.
    m_shutterOpen = m_mainShutterState == Open && m_dropoutState == Open;
    return QIR_OK;
}

int CQIRDome::getDomeEl(double& el)
{
    if (!m_connected)
        return QIR_NOT_CONNECTED;
    getShutterState();
    // The shutter has no angle to report, so its open flag becomes one of the two ends, 90 or 0.
    el = m_shutterOpen ? 90.0 : 0.0;
    return QIR_OK;
}

int CQIRDome::getRainState(bool& raining)
{
    if (!m_connected)
        return QIR_NOT_CONNECTED;
    // Dry is the answer for a failed exchange, fewer than three fields or a status without a rain
    // field, and the result is QIR_OK in each case.
    raining = false;
    if (getShortStatus() != QIR_OK || m_shortStatusFields.size() < 3)
        return QIR_OK;
    std::string field = findField(m_shortStatusFields, "RAIN");
    if (field.empty())
        return QIR_OK;
    raining = field.find("ON") != std::string::npos;
    return QIR_OK;
}

int CQIRDome::openShutter()
{
    if (!m_connected)
        return QIR_NOT_CONNECTED;
    if (m_calibrating)
        return QIR_OK;
    bool raining = false;
    getRainState(raining);
    if (raining)
        return QIR_COMMAND_FAILED;
    int err = domeCommand("OP\r\n", nullptr, 0);
    if (err)
        return err;
    // Only the main shutter has been started. The dropout follows when a later isOpenComplete poll
    // sees the main one open, so the host has to keep polling for the sequence to go on.
    m_shutterSequence = MainOpening;
    m_mainShutterState = MainOpening;
    return QIR_OK;
}

int CQIRDome::closeShutter()
{
    if (!m_connected)
        return QIR_NOT_CONNECTED;
    if (m_calibrating)
        return QIR_OK;
    int err;
    // With a dropout in use the order is the reverse of opening: the dropout goes first, and the
    // command for the main shutter is sent later by the isCloseComplete poll that sees the dropout
    // shut.
    if (m_dropoutDisabled) {
        err = domeCommand("CL\r\n", nullptr, 0);
        m_shutterSequence = MainClosing;
        m_mainShutterState = MainClosing;
    } else {
        err = domeCommand("UP\r\n", nullptr, 0);
        m_shutterSequence = DropoutClosing;
        m_dropoutState = DropoutClosing;
    }
    return err;
}

// One poll of a two-stage shutter sequence. Opening runs the main shutter,
// then the dropout; closing runs the dropout, then the main shutter. The
// poll that sees the first panel arrive starts the second stage.
int CQIRDome::pollShutterSequence(bool& complete, const ShutterStage& stage)
{
    // References to the members, so one body serves both directions: main shutter first for
    // opening, dropout first for closing.
    const int& firstPanel = stage.mainFirst ? m_mainShutterState : m_dropoutState;
    const int& secondPanel = stage.mainFirst ? m_dropoutState : m_mainShutterState;

    bool finished;
    if (m_dropoutDisabled) {
        finished = m_mainShutterState == stage.target;
    } else if (m_shutterSequence == stage.secondStage) {
        finished = secondPanel == stage.target;
    } else if (m_shutterSequence == stage.firstStage && firstPanel == stage.target) {
        // For an opening, D1 reads OPEN while the sequence is at MainOpening: "DN" goes out and
        // the sequence moves to DropoutOpening. If the send fails the sequence stays put and the
        // next poll tries again. This path leaves complete alone, so the callers set it to false
        // beforehand.
        int err = domeCommand(stage.secondCommand, nullptr, 0);
        if (err)
            return err;
        m_shutterSequence = stage.secondStage;
        return QIR_OK;
    } else {
        // Covers a first panel still under way as well as a stopped, finished or never started
        // sequence. No command is sent then, and both panels must already be at the target.
        finished = m_mainShutterState == stage.target && m_dropoutState == stage.target;
    }

    // Between its ends the shutter counts as closed while opening and as
    // open while closing.
    const bool opening = stage.target == Open;
    if (finished) {
        // Leaves the running stages behind, so further polls compare the panels and send nothing.
        m_shutterSequence = stage.target;
        m_shutterOpen = opening;
        complete = true;
    } else {
        m_shutterOpen = !opening;
        complete = false;
    }
    return QIR_OK;
}

int CQIRDome::isOpenComplete(bool& complete)
{
    // Set ahead of every return, also for pollShutterSequence, which does not write it when it
    // starts the second stage.
    complete = false;
    if (!m_connected)
        return QIR_NOT_CONNECTED;
    getShutterState();
    bool raining = false;
    getRainState(raining);
    // Rain seen halfway ends the poll before pollShutterSequence could start the dropout.
    if (raining)
        return QIR_COMMAND_FAILED;

    // In order: the state both panels must reach, the sequence values of the first and second
    // stage, the command that starts the second stage, and whether the main shutter goes first.
    static const ShutterStage opening = {Open, MainOpening, DropoutOpening, "DN\r\n", true};
    return pollShutterSequence(complete, opening);
}

int CQIRDome::isCloseComplete(bool& complete)
{
    if (!m_connected)
        return QIR_NOT_CONNECTED;
    getShutterState();
    complete = false;

    static const ShutterStage closing = {Closed, DropoutClosing, MainClosing, "CL\r\n", false};
    return pollShutterSequence(complete, closing);
}

// ---------------------------------------------------------------------------
// Configuration values

// Looks a field up in a fresh extended status ("name: value" lines). found
// tells whether no line holds the name, the line has no second ':' part, or
// value holds the text between the first ':' and the second.
int CQIRDome::readExtendedField(const char* name, std::string& value, FieldFound& found)
{
    found = FieldAbsent;
    value.clear();
    // Each call costs a full exchange. To take several values from one status, readValues reads it
    // once and cutValues cuts them all.
    int err = getExtendedStatus();
    if (err)
        return err;
    return lookupExtendedField(name, value, found);
}

// The same lookup in the extended status already read.
int CQIRDome::lookupExtendedField(const char* name, std::string& value, FieldFound& found)
{
    found = FieldAbsent;
    value.clear();
    std::string line = findField(m_extendedStatusFields, name);
    if (line.empty())
        return QIR_OK;
    FieldList parts;
    // "Home Azimuth: 180.0" gives "180.0", already trimmed by parseFields, while "Rain sensors:"
    // has a single part and counts as a line without a value.
    parseFields(line.c_str(), parts, ':');
    if (parts.size() < 2) {
        found = FieldWithoutValue;
        return QIR_OK;
    }
    value = parts[1];
    found = FieldWithValue;
    return QIR_OK;
}

int CQIRDome::getDomeAzCoast(double& coast)
{
    if (!m_connected)
        return QIR_NOT_CONNECTED;
    std::string value;
    FieldFound found;
    // If the line or its value is missing, coast keeps what the caller passed in and the result is
    // QIR_OK. Connect uses this to keep the member's earlier coast.
    int err = readExtendedField("Coast", value, found);
    if (err || found != FieldWithValue)
        return err;
    coast = toDouble(value.c_str());
    return QIR_OK;
}

int CQIRDome::getDomeHomeAz(double& az)
{
    if (!m_connected)
        return QIR_NOT_CONNECTED;
    std::string value;
    FieldFound found;
    int err = readExtendedField("Home Azimuth", value, found);
    if (err || found != FieldWithValue)
        return err;
    az = toDouble(value.c_str());
    // The member follows every successful read, whichever variable the caller gave, because homing
    // compares against it.
    m_homeAz = az;
    return QIR_OK;
}

// The three integer values: a line without a value reads as 0.
int CQIRDome::readExtendedInt(const char* name, int& out, int& member)
{
    if (!m_connected)
        return QIR_NOT_CONNECTED;
    std::string value;
    FieldFound found;
    int err = readExtendedField(name, value, found);
    // An absent line changes neither the caller's variable nor the member, unlike a line without a
    // value, which sets both to 0.
    if (err || found == FieldAbsent)
        return err;
    out = found == FieldWithValue ? toInt(trim(value, " ").c_str()) : 0;
    member = out;
    return QIR_OK;
}

int CQIRDome::getDomeStepPerRev(int& counts)
{
    return readExtendedInt("Encoder Counts per 360", counts, m_ticksPerRev);
}

int CQIRDome::getWatchdogResetTimer(int& time)
{
    return readExtendedInt("Watchdog Reset Time", time, m_watchdogResetTime);
}

int CQIRDome::getNbRainSensors(int& count)
{
    return readExtendedInt("Rain sensors", count, m_rainSensorCount);
}

// Auto shutdown and rain shutdown share the controller's one rain-snow field.
int CQIRDome::readRainSnowEnabled(bool& on)
{
    if (!m_connected)
        return QIR_NOT_CONNECTED;
    on = false;
    std::string value;
    FieldFound found;
    int err = readExtendedField("Rain-Snow enabled", value, found);
    if (err || found != FieldWithValue)
        return err;
    // Exactly 1 means on. A missing line or value reads as off with QIR_OK; lastRainSnowEnabled is
    // the call that tells the two cases apart.
    on = toInt(value.c_str()) == 1;
    return QIR_OK;
}

// Gives the same answer as getRainShutdown, though the two setters send different commands: ON and
// OF here, RN and RF for rain.
int CQIRDome::getAutoShutdown(bool& on)
{
    return readRainSnowEnabled(on);
}

int CQIRDome::getRainShutdown(bool& on)
{
    return readRainSnowEnabled(on);
}

// The controller takes whole degrees: the value is truncated toward zero
// and refused when it does not fit an int. The member keeps the value given,
// fraction included.
int CQIRDome::sendWholeDegrees(const char* format, double degrees, double& member)
{
    if (!m_connected)
        return QIR_NOT_CONNECTED;
    // For 12.7 the controller is sent 12 and the member becomes 12.7. NaN is refused here too, and
    // a refused or failed send leaves the member unchanged.
    if (!fitsInt(degrees))
        return QIR_COMMAND_FAILED;
    int err = sendFormattedInt(format, static_cast<int>(degrees));
    if (err)
        return err;
    member = degrees;
    return QIR_OK;
}

int CQIRDome::setDomeAzCoast(double coast)
{
    return sendWholeDegrees("%d CS\r\n", coast, m_azCoast);
}

// Takes effect in the driver at once: the home polls compare against m_homeAz and send the dome to
// it.
int CQIRDome::setHomeAz(double az)
{
    return sendWholeDegrees("%d HZ\r\n", az, m_homeAz);
}

int CQIRDome::setDomeStepPerRev(int counts)
{
    if (!m_connected)
        return QIR_NOT_CONNECTED;
    int err = sendFormattedInt("%d LM\r\n", counts);
    if (err)
        return err;
    m_ticksPerRev = counts;
    return QIR_OK;
}

int CQIRDome::setWatchdogResetTimer(int time)
{
    if (!m_connected)
        return QIR_NOT_CONNECTED;
    // Leaves m_watchdogResetTime alone; the member changes when an extended status is next read.
    return sendFormattedInt("%d WT\r\n", time);
}

int CQIRDome::setAutoShutdown(bool on)
{
    if (!m_connected)
        return QIR_NOT_CONNECTED;
    return domeCommand(on ? "ON\r\n" : "OF\r\n", nullptr, 0);
}

int CQIRDome::setRainShutdown(bool on)
{
    if (!m_connected)
        return QIR_NOT_CONNECTED;
    return domeCommand(on ? "RN\r\n" : "RF\r\n", nullptr, 0);
}

int CQIRDome::setNbRainSensors(int count)
{
    if (!m_connected)
        return QIR_NOT_CONNECTED;
    int err = sendFormattedInt("%d RS\r\n", count);
    if (err)
        return err;
    m_rainSensorCount = count;
    return QIR_OK;
}

// ---------------------------------------------------------------------------
// Status and values for our hosts

namespace {

// Expects a field as findField returns it, where an empty string means that the status has no such
// panel and gives PanelUnknown. The word has to match exactly, so text that is cut short is
// unknown as well rather than guessed at.
PanelReading panelOf(const std::string& field)
{
    // "D1 OPEN": the second word.
    const size_t space = field.find(' ');
    if (space == std::string::npos)
        return PanelUnknown;
    std::string word = field.substr(space + 1);
    const size_t end = word.find(' ');
    if (end != std::string::npos)
        word.resize(end);
    if (word == "OPEN")
        return PanelOpen;
    if (word == "SHUT")
        return PanelShut;
    if (word == "OPENING")
        return PanelOpening;
    if (word == "CLOSING")
        return PanelClosing;
    if (word == "STOPPED")
        return PanelStopped;
    return PanelUnknown;
}

}  // namespace

// Cuts the last short status. A status without an azimuth or without the
// relay field says nothing a host can show: 206.
int CQIRDome::cutStatus(ControllerStatus& status)
{
    const FieldList& f = m_shortStatusFields;
    std::string position = findField(f, "Home");
    const bool atHome = !position.empty();
    if (position.empty())
        position = findField(f, "Posn");
    std::string relay = findField(f, "RL");
    if (relay.empty())
        relay = findField(f, "RR");
    FieldList az, rl;
    if (position.empty() || relay.empty() || parseFields(position.c_str(), az, ' ') ||
        parseFields(relay.c_str(), rl, ' ') || az.size() < 2 || rl.size() < 2)
        return QIR_COMMAND_FAILED;
    // The azimuth must be a number: a digit first, after a sign or point.
    const char* a = az[1].c_str();
    if (*a == '-' || *a == '+')
        ++a;
    if (*a == '.')
        ++a;
    if (*a < '0' || *a > '9')
        return QIR_COMMAND_FAILED;

    // Filled apart and copied out only at the end, so a status that is refused leaves the caller's
    // copy as it was.
    ControllerStatus s;
    s.azimuth = std::fabs(std::fmod(toDouble(az[1].c_str()), 360.0));
    s.atHome = atHome;
    s.turning = rl[1] != "00";
    s.main = panelOf(findField(f, "D1 "));
    s.dropout = panelOf(findField(f, "D2 "));
    // Comes from the driver's own option, not from the status: hosts learn whether the dropout
    // reading counts.
    s.dropoutHandled = !m_dropoutDisabled;
    const std::string rain = findField(f, "RAIN");
    s.raining = !rain.empty() && rain.find("ON") != std::string::npos;
    status = s;
    return QIR_OK;
}

int CQIRDome::readStatus(ControllerStatus& status)
{
    if (!m_connected)
        return QIR_NOT_CONNECTED;
    // No command is sent during a calibration; the caller gets the fields that the
    // isCalibratingComplete polls left behind.
    if (m_calibrating)
        return lastStatus(status);   // the calibration's own polls read it
    const int err = getShortStatus();
    if (err)
        return err;
    // Unlike getDomeAz, this passes failures on, and m_currentAz moves only with a status that
    // could be cut.
    const int cut = cutStatus(status);
    if (cut == QIR_OK)
        m_currentAz = status.azimuth;
    return cut;
}

// Costs no exchange and gives the most recent status, however old. Connect empties the fields, so
// before the first answer on a link this fails with QIR_COMMAND_FAILED.
int CQIRDome::lastStatus(ControllerStatus& status)
{
    if (!m_connected)
        return QIR_NOT_CONNECTED;
    return cutStatus(status);
}

// As the settings dialog reads them, from the one extended status at hand:
// a value the status lacks keeps the last one known; an integer line
// without a value reads as 0; the rain-snow option is on only when it reads 1.
void CQIRDome::cutValues(ControllerValues& values)
{
    std::string text;
    FieldFound found;
    ControllerValues v;
    v.homeAz = m_homeAz;
    if (lookupExtendedField("Home Azimuth", text, found) == QIR_OK && found == FieldWithValue) {
        v.homeAz = toDouble(text.c_str());
        m_homeAz = v.homeAz;
    }
    v.azCoast = m_azCoast;
    if (lookupExtendedField("Coast", text, found) == QIR_OK && found == FieldWithValue)
        v.azCoast = toDouble(text.c_str());
    // Pairs each name with the output and the member behind it, so the loop can start from the
    // last known value and store a new one in both places.
    struct IntField {
        const char* name;
        int* out;
        int* member;
    } ints[] = {
        {"Encoder Counts per 360", &v.ticksPerRev, &m_ticksPerRev},
        {"Watchdog Reset Time", &v.watchdogSeconds, &m_watchdogResetTime},
        {"Rain sensors", &v.rainSensors, &m_rainSensorCount},
    };
    for (const IntField& i : ints) {
        *i.out = *i.member;
        if (lookupExtendedField(i.name, text, found) == QIR_OK && found != FieldAbsent) {
            *i.out = found == FieldWithValue ? toInt(trim(text, " ").c_str()) : 0;
            *i.member = *i.out;
        }
    }
    // This option has no remembered value: a missing line reads as off.
    v.rainSnowEnabled = lookupExtendedField("Rain-Snow enabled", text, found) == QIR_OK &&
                        found == FieldWithValue && toInt(text.c_str()) == 1;
    // These three are the driver's own settings and do not come from the controller.
    v.dropoutDisabled = m_dropoutDisabled;
    v.closeOnPark = m_closeOnPark;
    v.openOnUnpark = m_openOnUnpark;
    values = v;
}

int CQIRDome::readValues(ControllerValues& values)
{
    if (!m_connected)
        return QIR_NOT_CONNECTED;
    const int err = getExtendedStatus();
    if (err)
        return err;
    cutValues(values);
    return QIR_OK;
}

// The return value says whether the option is known at all, and on is meaningful only when it is
// true. It works from the fields already read and needs no open link.
bool CQIRDome::lastRainSnowEnabled(bool& on)
{
    on = false;
    std::string text;
    FieldFound found;
    if (lookupExtendedField("Rain-Snow enabled", text, found) != QIR_OK || found != FieldWithValue)
        return false;
    on = toInt(text.c_str()) == 1;
    return true;
}

int CQIRDome::lastValues(ControllerValues& values)
{
    if (!m_connected)
        return QIR_NOT_CONNECTED;
    // Without this test cutValues would hand out the members' last values as if the controller had
    // just reported them.
    if (m_extendedStatusFields.empty())
        return QIR_COMMAND_FAILED;
    cutValues(values);
    return QIR_OK;
}
