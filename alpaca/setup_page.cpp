// The setup page: the settings dialog's fields as one HTML form, built from
// the dialog field table, and a little script that reads the values the
// plug-in filled, applies a change through the plug-in's dialog and runs
// the calibration. Plain HTML, no framework, nothing fetched from elsewhere.
#include <cmath>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "api.h"
#include "dialog_fields.h"
#include "guards.h"

namespace qiralpaca {

namespace {

// Builds the dome's and the safety monitor's setup pages as complete HTML strings, with style and
// script inline. Nothing is kept between calls, and the markup carries no live values: the script
// in the browser polls the server each second and fills them in. setupPage() walks the dialog
// field table once and makes from it both the form and the FIELDS list its script loops over, so
// the two agree. Markup and scripts are tied together by element ids, which have to change on both
// sides at once. Server names and table labels pass through escape() on their way into the markup.
std::string escape(const std::string& s)
{
    // One pass over the input appends to a separate string, so an ampersand produced here is not
    // escaped a second time: R&D becomes R&amp;D and stays so. Single quotes are left as they are,
    // so the result fits element text and attributes in double quotes, but not attributes in
    // single quotes.
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

// Prints up to ten significant digits without trailing zeros, the short form that suits both
// attributes and hints: 720 gives 720 and 0.1 gives 0.1, where std::to_string would give
// 720.000000 and 0.100000. Rounding to ten digits also hides the binary remainder of a computed
// step such as 0.01.
std::string number(double v)
{
    // The longest result, ten digits with a sign, a point and a three-digit exponent, has 17
    // characters, so 32 bytes leave room to spare.
    char text[32];
    std::snprintf(text, sizeof text, "%.10g", v);
    return text;
}

const char* const kStyle = R"(
* { box-sizing: border-box; }
body { font-family: system-ui, sans-serif; margin: 0 auto; padding: 0.8em; max-width: 46em;
       line-height: 1.35; }
h1 { font-size: 1.4em; margin: 0.2em 0 0.4em; }
h2 { font-size: 1.1em; margin: 0 0 0.4em; }
section, fieldset { border: 1px solid #bbb; border-radius: 6px; padding: 0.6em 0.8em;
                    margin: 0 0 0.9em; }
legend { font-weight: bold; padding: 0 0.3em; }
button { min-height: 44px; min-width: 44px; padding: 0 1em; font-size: 1em; margin: 0.2em 0.3em 0.2em 0; }
input[type=number] { min-height: 40px; font-size: 1em; width: 9em; max-width: 100%; }
input[type=checkbox] { width: 24px; height: 24px; }
#live { display: grid; grid-template-columns: repeat(auto-fill, minmax(9.5em, 1fr)); gap: 0.4em 0.8em;
        margin: 0 0 0.6em; }
#live div { padding: 0.2em 0; }
#live span { display: block; font-size: 0.85em; color: #555; }
#live b { font-size: 1.15em; }
#live .wide { grid-column: 1 / -1; }
#live .wide b { font-size: 1em; overflow-wrap: anywhere; }
#live b.stale, #guardLive b.stale { color: #999; }
.controls { display: flex; flex-wrap: wrap; align-items: center; }
.row { display: flex; flex-wrap: wrap; align-items: center; gap: 0.2em 0.8em; margin: 0.45em 0; }
.row label { flex: 1 1 14em; }
.hint { flex: 1 1 100%; font-size: 0.85em; color: #555; margin-top: -0.2em; }
#status, #calibration { margin: 0.5em 0; font-weight: bold; overflow-wrap: anywhere; }
@media (min-width: 40em) {
  .row { display: grid; grid-template-columns: 1fr 10em 15em; }
  .row .hint { margin-top: 0; }
  .row button { grid-column: 1 / 3; justify-self: start; }
}
)";

// Follows the published state every second, runs the controls through the
// device API, fills the form and applies what was changed.
const char* const kScript = R"(
const base = '/setup/v1/dome/0/';
const dome = '/api/v1/dome/0/';
const safetyApi = '/api/v1/safetymonitor/0/';
const SHUTTER = ['Open', 'Closed', 'Opening', 'Closing', 'Error'];
// The slot each control's operation runs in (the server's state follows both).
const SLOT = {slewtoazimuth: 'Motion', findhome: 'Motion', park: 'Motion',
              openshutter: 'Shutter', closeshutter: 'Shutter'};
let connected = false, busy = false, stored = {};
let silentSince = null;   // when the server stopped answering, null while it answers
let mine = null;          // the page's own operation, followed to its ending
let last = null;          // the state last read
const dirty = new Set();
function el(id) { return document.getElementById(id); }
function say(id, text) { el(id).textContent = text; }
function clock(d) {
  return [d.getHours(), d.getMinutes(), d.getSeconds()].map(n => String(n).padStart(2, '0')).join(':');
}
// The server names fields by their widget; a user reads their labels.
function readable(text) {
  for (const f of FIELDS) text = text.split(f.name).join(f.label);
  return text;
}
async function state() {
  const stop = new AbortController();
  const timer = setTimeout(() => stop.abort(), 4000);
  try {
    const r = await fetch(base + 'state', {cache: 'no-store', signal: stop.signal});
    if (!r.ok) throw new Error(await r.text());
    return await r.json();
  } finally { clearTimeout(timer); }
}
function fill(values, all) {
  for (const f of FIELDS) {
    const v = values[f.name];
    if (v === undefined || (!all && dirty.has(f.name))) continue;
    if (f.check) el(f.name).checked = v === '1'; else el(f.name).value = v;
  }
  if (all) dirty.clear();
}
const CONTROLS = ['apply', 'pushButton', 'open', 'close', 'park', 'home', 'goto', 'target', 'abort'];
function enable() {
  const answering = silentSince === null;
  const on = connected && !busy && answering;
  for (const f of FIELDS) el(f.name).disabled = !on;
  for (const id of CONTROLS)
    el(id).disabled = !connected || !answering || (busy && id !== 'abort');
  el('connect').hidden = connected;
  el('disconnect').hidden = !connected;
  el('connect').disabled = el('disconnect').disabled = !answering;
  // The guards can be set while disconnected, not while the server is silent.
  for (const c of el('guardsForm').querySelectorAll('input, button')) c.disabled = !answering;
  // The port: tested while the server answers, changed only while unlinked.
  el('port').disabled = el('portTest').disabled = !answering;
  el('portUse').disabled = !answering || connected;
}
// How an operation ended, in the server's words.
function ending(e) { return e.How + (e.Text ? ': ' + e.Text : ''); }
function slotText(o) {
  if (o.Running.Serial) return o.Running.What + ': running';
  if (!o.Ended.Serial) return '-';
  return o.Ended.What + ' ' + ending(o.Ended) + ' (' + clock(new Date(o.Ended.At)) + ')';
}
function linkText(s) {
  if (s.Connected) return 'Connected';
  if (s.Connecting) return 'Connecting...';
  if (s.Safety.Connected) return 'Dome not connected (the link is up for the safety monitor)';
  return s.ConnectError ? 'Not connected: ' + s.ConnectError : 'Not connected';
}
function show(s) {
  const d = s.Dome;
  say('link', linkText(s));
  say('firmware', s.Connected && s.Firmware ? 'Controller firmware: ' + s.Firmware : '');
  const on = s.Connected;
  say('azimuth', on ? d.Azimuth.toFixed(1) + '\u00b0' : '-');
  say('shutter', on ? SHUTTER[d.Shutter] || '?' : '-');
  say('moving', on ? (d.Calibrating ? 'Calibrating' : d.Moving ? 'Rotating' :
                      d.ShutterMoving ? 'Shutter moving' : 'Still') : '-');
  say('position', on ? (d.AtPark ? 'Parked' : d.AtHome ? 'At home' : 'Elsewhere') : '-');
  say('rain', on ? (d.Raining ? 'Rain or snow' : 'Dry') : '-');
  const sf = s.Safety;
  say('safety', !sf.Connected ? 'No client has the safety monitor connected'
                              : sf.IsSafe ? 'Safe' : 'Unsafe: ' + sf.Reason);
  say('motionEnd', slotText(s.Operations.Motion));
  say('shutterEnd', slotText(s.Operations.Shutter));
  if (s.Guards) showGuards(s.Guards);
  if (mine) {
    // The first operation numbered after the call is the page's own; a
    // continuation after a stop keeps its number.
    const o = s.Operations[mine.slot];
    if (!mine.serial && o.Running.Serial > mine.after) mine.serial = o.Running.Serial;
    const e = o.Ended;
    if (e.Serial && (mine.serial ? e.Serial >= mine.serial : e.Serial > mine.after)) {
      say('status', mine.doing + ': ' + (e.Serial === mine.serial || !mine.serial
                                         ? ending(e) : 'ended (another operation followed it)'));
      mine = null;
    }
  }
}
function stale(on) {
  const since = on ? 'not answering since ' + clock(silentSince) : '';
  for (const b of document.querySelectorAll('#live b, #guardLive b')) {
    b.classList.toggle('stale', on);
    if (on) b.title = since; else b.removeAttribute('title');
  }
  el('live').classList.toggle('stale', on);
  if (on) say('link', 'Not answering since ' + clock(silentSince));
}
async function refresh(all) {
  let s;
  try { s = await state(); }
  catch (e) {
    if (silentSince === null) silentSince = new Date();
    stale(true);
    enable();
    throw e;
  }
  last = s;
  const back = silentSince !== null;
  silentSince = null;
  if (back) stale(false);
  const was = connected;
  connected = s.Connected;
  show(s);
  const values = JSON.stringify(s.Values);
  if (connected && (all || back || !was || values !== JSON.stringify(stored)))
    fill(s.Values, all || back || !was);
  stored = s.Values;
  enable();
  return s;
}
async function put(path, body) {
  const r = await fetch(path, {method: 'PUT', body: new URLSearchParams(body),
    headers: {'Content-Type': 'application/x-www-form-urlencoded'}});
  if (!r.ok) throw new Error(await r.text());
  return r.json();
}
// A device API call; what it answered, in words, and for an operation
// that runs on, how it ended once it has.
async function call(member, body, doing) {
  say('status', doing + '...');
  try {
    // The operation the call starts is the first numbered after what the
    // page has seen in its slot.
    const slot = SLOT[member];
    const o = slot && last ? last.Operations[slot] : null;
    const after = o ? Math.max(o.Running.Serial, o.Ended.Serial) : 0;
    const r = await put(dome + member, Object.assign({ClientID: '1'}, body || {}));
    if (r.ErrorNumber) say('status', 'Refused: ' + r.ErrorMessage);
    else if (slot) { mine = {slot, after, serial: 0, doing}; say('status', doing + ': started'); }
    else say('status', doing + ': done');
    await refresh(false);
    return r;
  } catch (e) { say('status', 'Failed: ' + e.message); }
}
// The page's Connect and Disconnect act on both devices: the dome and its
// safety monitor (the last one disconnected ends the link).
async function link(on) {
  say('status', on ? 'Connecting...' : 'Disconnecting...');
  try {
    for (const api of on ? [dome, safetyApi] : [safetyApi, dome]) {
      const r = await put(api + 'connected', {ClientID: '1', Connected: on ? 'True' : 'False'});
      if (r.ErrorNumber) { say('status', 'Refused: ' + r.ErrorMessage); await refresh(true); return; }
    }
    mine = null;
    say('status', (on ? 'Connected' : 'Disconnected') + ': the dome and the safety monitor');
  } catch (e) { say('status', 'Failed: ' + e.message); }
  await refresh(true).catch(() => {});
}
function sleep(ms) { return new Promise(r => setTimeout(r, ms)); }
async function follow(part, serial, show) {
  for (;;) {
    const s = await state();
    const p = s[part];
    if (p.Serial === serial && p.State !== 'running') return s;
    if (show) show(p);
    await sleep(300);
  }
}
// Applies the fields that differ from the stored values, only those.
async function apply(event) {
  event.preventDefault();
  const body = {};
  for (const f of FIELDS) {
    const v = f.check ? (el(f.name).checked ? '1' : '0') : el(f.name).value.trim();
    if (v !== stored[f.name] && !(!f.check && Number(v) === Number(stored[f.name]) && v !== ''))
      body[f.name] = v;
  }
  if (!Object.keys(body).length) { say('status', 'Nothing changed: nothing sent'); return; }
  say('status', 'Applying...');
  busy = true; enable();
  try {
    const r = await put(base + 'settings', body);
    if (r.State === 'refused') { say('status', 'Refused: ' + readable(r.Message)); return; }
    const s = await follow('Apply', r.Serial);
    if (s.Apply.State === 'saved') { fill(s.Values, true); stored = s.Values; say('status', 'Saved: ' + s.Apply.Message); }
    else say('status', (s.Apply.State === 'refused' ? 'Refused: ' : 'Failed: ') + readable(s.Apply.Message));
  } catch (e) { say('status', 'Refused: ' + readable(e.message)); }
  finally { busy = false; enable(); }
}
async function calibrate() {
  say('calibration', 'Calibrating: one full turn, then home...');
  busy = true; enable();
  try {
    const r = await put(base + 'calibrate', {});
    if (r.State === 'refused') { say('calibration', 'Calibration refused: ' + r.Message); return; }
    const s = await follow('Calibration', r.Serial, p =>
      say('calibration', 'Calibrating: ' + Math.round(p.Seconds) + ' s'));
    say('calibration', s.Calibration.Message);
    fill(s.Values, true);
    stored = s.Values;
  } catch (e) { say('calibration', 'Calibration failed: ' + e.message); }
  finally { busy = false; enable(); }
}
for (const f of FIELDS) el(f.name).addEventListener('input', () => dirty.add(f.name));
el('settings').addEventListener('submit', apply);
el('connect').addEventListener('click', () => link(true));
el('disconnect').addEventListener('click', () => link(false));
el('open').addEventListener('click', () => call('openshutter', {}, 'Opening the shutter'));
el('close').addEventListener('click', () => call('closeshutter', {}, 'Closing the shutter'));
el('park').addEventListener('click', () => call('park', {}, 'Parking'));
el('home').addEventListener('click', () => call('findhome', {}, 'Finding home'));
el('abort').addEventListener('click', () => {
  mine = null;   // what it stops shows its ending beside the slot
  call('abortslew', {}, 'Stopping');
});
el('gotoForm').addEventListener('submit', e => {
  e.preventDefault();
  call('slewtoazimuth', {Azimuth: el('target').value.trim()}, 'Going to ' + el('target').value.trim() + '\u00b0');
});
el('pushButton').addEventListener('click', calibrate);
// The serial port: suggestions from the server's list (by-id names first),
// a probe of the one port typed, and the port the next connect links on.
async function ports() {
  const r = await fetch(base + 'ports', {cache: 'no-store'});
  if (!r.ok) return;
  const j = await r.json();
  const list = el('portList');
  list.textContent = '';
  for (const p of j.Ports) {
    const o = document.createElement('option');
    o.value = p.Path;
    if (p.ById) o.label = p.Device;
    list.appendChild(o);
  }
  if (!el('port').value) el('port').value = j.Port || '';
  el('port').placeholder = j.Default || 'the stored port';
  say('port-hint', j.Ports.length ? j.Ports.length + ' port(s) found' +
      (j.Default ? '; the default when none is stored: ' + j.Default : '')
      : 'No serial port found on the server' + (j.Default ? '; the default: ' + j.Default : ''));
}
async function portAction(what) {
  const port = el('port').value.trim();
  if (!port) { say('portStatus', 'Type or choose a port first'); return; }
  say('portStatus', what === 'probe' ? 'Testing ' + port + '...' : 'Choosing ' + port + '...');
  try {
    const j = await put(base + what, {Port: port});
    if (j.State !== 'done') say('portStatus', 'Refused: ' + j.Message);
    else if (what === 'probe') say('portStatus', j.Message);
    else say('portStatus', 'The next connect links on ' + j.Port);
  } catch (e) { say('portStatus', 'Failed: ' + e.message); }
}
el('portTest').addEventListener('click', () => portAction('probe'));
el('portForm').addEventListener('submit', e => { e.preventDefault(); portAction('port'); });
ports().catch(() => {});
refresh(true).catch(e => say('status', 'Failed: ' + e.message));
setInterval(() => { refresh(false).catch(() => {}); }, 1000);
)";

// The guards: what each shows, and their settings, saved with Save guards.
// The form is filled from the server until the owner edits it.
const char* const kGuardScript = R"(
const GUARD_FIELDS = {Clients: 'gClients', ClientsMinutes: 'gClientsMinutes', PageCounts: 'gPageCounts',
                      Dawn: 'gDawn', Site: 'gSite', DawnAltitude: 'gDawnAltitude',
                      Power: 'gPower', Ups: 'gUps', OnBattery: 'gOnBattery'};
let guardsEdited = false, guardsSaving = false;
function guardLine(g, off) { return g.On ? g.Text : off; }
function showGuards(g) {
  say('guardClients', guardLine(g.State.clients, 'Off'));
  let dawn = guardLine(g.State.dawn, 'Off');
  if (g.State.dawn.On && g.State.dawn.NextCrossing > 0)
    dawn += ' (' + new Date(g.State.dawn.NextCrossing * 1000).toLocaleString() + ' here)';
  say('guardDawn', dawn);
  say('guardPower', guardLine(g.State.power, 'Off'));
  say('guardAction', g.Acting ? 'Closing, then parking: ' + g.Reason
                              : g.Outcome ? 'Last: ' + g.Reason + ': ' + g.Outcome : 'None');
  if (guardsSaving && g.Save.State && g.Save.State !== 'saving') {
    guardsSaving = false;
    say('guardStatus', (g.Save.State === 'saved' ? 'Saved: ' : 'Not saved: ') + g.Save.Message);
  }
  if (guardsEdited) return;
  for (const [name, id] of Object.entries(GUARD_FIELDS)) {
    const v = g.Config[name];
    if (typeof v === 'boolean') el(id).checked = v; else el(id).value = v;
  }
}
for (const id of Object.values(GUARD_FIELDS))
  el(id).addEventListener('input', () => { guardsEdited = true; });
el('guardsForm').addEventListener('submit', async e => {
  e.preventDefault();
  const body = {};
  for (const [name, id] of Object.entries(GUARD_FIELDS))
    body[name] = el(id).type === 'checkbox' ? (el(id).checked ? '1' : '0') : el(id).value.trim();
  say('guardStatus', 'Saving...');
  try {
    const r = await put(base + 'guards', body);
    if (r.State === 'refused') { say('guardStatus', 'Refused: ' + r.Message); return; }
    guardsEdited = false;
    guardsSaving = true;
    showGuards(r.Guards);
  } catch (err) { say('guardStatus', 'Refused: ' + err.message); }
});
)";

// The guards' part of the page: their state, and their settings.
std::string guardsSection()
{
    // Makes one row with a checkbox. The id serves as the label's target, the input's name and the
    // stem of the hint's id, so gDawn gets the hint gDawn-hint, which aria-describedby points at.
    // Label and hint go in without escape(), so callers have to pass text that is already valid
    // HTML. No checked state is written; showGuards() sets it from the server's configuration.
    auto check = [](const char* id, const char* label, const char* hint) {
        return std::string("<div class=\"row\"><label for=\"") + id + "\">" + label +
               "</label><input type=\"checkbox\" id=\"" + id + "\" name=\"" + id +
               "\" aria-describedby=\"" + id + "-hint\"><span class=\"hint\" id=\"" + id +
               "-hint\">" + hint + "</span></div>\n";
    };
    // The same row for a typed value. extra is pasted into the input tag as it stands, so it has
    // to be complete attributes with their quotes, such as those bounds() returns. The hint is a
    // std::string here because range() builds it at run time.
    auto field = [](const char* id, const char* label, const char* type, const std::string& hint,
                    const std::string& extra) {
        return std::string("<div class=\"row\"><label for=\"") + id + "\">" + label +
               "</label><input type=\"" + type + "\" id=\"" + id + "\" name=\"" + id + "\" " +
               extra + " aria-describedby=\"" + id + "-hint\"><span class=\"hint\" id=\"" + id +
               "-hint\">" + hint + "</span></div>\n";
    };
    // Takes the limits from the guards' own constants, so the hint follows when a constant
    // changes: range(1, 720, "minutes") reads "1 to 720 minutes". The unit may carry a remark
    // after it, as the dawn altitude's does.
    auto range = [](double low, double high, const char* unit) {
        return number(low) + " to " + number(high) + " " + unit;
    };
    // Writes the same limits as attributes: bounds(-18, 10, 0.1) gives a minimum of -18, a maximum
    // of 10 and a step of 0.1. The form is marked novalidate, so the browser does not hold back a
    // value outside them; the script sends what was typed and shows the server's refusal.
    auto bounds = [](double low, double high, double step) {
        return "min=\"" + number(low) + "\" max=\"" + number(high) + "\" step=\"" +
               number(step) + "\" inputmode=\"decimal\"";
    };
    using namespace qirhost;
    // Every id here is looked up by kGuardScript: the four guard lines by showGuards(), the inputs
    // through GUARD_FIELDS. A missing one makes showGuards() throw inside show(), and refresh()
    // then never reaches enable(), which leaves the dome's controls disabled. The inputs are
    // refilled from each poll until the owner types; the first input event sets guardsEdited,
    // which keeps the next poll from overwriting the typing, and an accepted save clears it. The
    // first literals join before any plus is applied, and check() returns a std::string, so the
    // sum is one of strings.
    return "<section aria-labelledby=\"guards-h\"><h2 id=\"guards-h\">Guards</h2>\n"
           "<p class=\"hint\">Each closes the shutter, then parks, by itself, and never opens "
           "anything; an abort or a client's command goes first.</p>\n"
           "<div id=\"guardLive\" aria-live=\"polite\">"
           "<div class=\"row\"><span>Clients gone</span><b id=\"guardClients\">-</b></div>"
           "<div class=\"row\"><span>Day comes</span><b id=\"guardDawn\">-</b></div>"
           "<div class=\"row\"><span>The power fails</span><b id=\"guardPower\">-</b></div>"
           "<div class=\"row\"><span>Action</span><b id=\"guardAction\">-</b></div></div>\n"
           "<form id=\"guardsForm\" novalidate>\n"
           "<fieldset><legend>Clients gone</legend>\n" +
           check("gClients", "On", "when no client has asked anything for this long with the "
                                   "shutter open") +
           field("gClientsMinutes", "Minutes", "number",
                 range(kClientsMinutesMin, kClientsMinutesMax, "minutes"),
                 bounds(kClientsMinutesMin, kClientsMinutesMax, 1)) +
           check("gPageCounts", "This page counts", "this page's own polling counts as a client") +
           "</fieldset>\n<fieldset><legend>Day comes</legend>\n" +
           check("gDawn", "On", "when the Sun rises through the altitude with the shutter open") +
           field("gSite", "Site", "text",
                 "latitude, longitude (degrees, east positive)[, elevation in metres]",
                 "maxlength=\"64\" placeholder=\"48.1,11.6,520\" autocomplete=\"off\"") +
           field("gDawnAltitude", "The Sun's altitude", "number",
                 range(kDawnAltitudeMin, kDawnAltitudeMax, "degrees; -6 is civil dawn"),
                 bounds(kDawnAltitudeMin, kDawnAltitudeMax, 0.1)) +
           "</fieldset>\n<fieldset><legend>The power fails</legend>\n" +
           check("gPower", "On", "when the UPS is on battery this long, or at once on low battery") +
           field("gUps", "UPS", "text", "NUT's name: ups[@host[:port]]",
                 "maxlength=\"128\" placeholder=\"ups@localhost\" autocomplete=\"off\"") +
           field("gOnBattery", "On battery", "number",
                 range(kOnBatteryMin, kOnBatteryMax, "seconds"),
                 bounds(kOnBatteryMin, kOnBatteryMax, 1)) +
           "</fieldset>\n<div class=\"row\"><button type=\"submit\" id=\"saveGuards\">Save guards"
           "</button></div>\n<div id=\"guardStatus\" role=\"status\"></div></form></section>\n";
}

// The unit a field's label ends in, "(deg)" or "(s)", and the label without it.
void splitUnit(const std::string& label, std::string& name, std::string& unit)
{
    // Set first, so a label without a unit comes back whole with an empty unit, which setupPage()
    // takes as a sign to leave the unit out of the hint.
    name = label;
    unit.clear();
    // The last opening parenthesis counts, so earlier ones stay in the name: "Delay (main) (s)"
    // splits into "Delay (main)" and "s". A hit also proves that the label is not empty, which
    // back() needs in the test below.
    const std::size_t open = label.rfind(" (");
    if (open != std::string::npos && label.back() == ')') {
        name = label.substr(0, open);
        // The 3 stands for the space and the two parentheses. "Azimuth (deg)" has 13 characters
        // with the space at 7, so the unit starts at 9 and is 13 - 7 - 3 = 3 characters long:
        // "deg".
        unit = label.substr(open + 2, label.size() - open - 3);
    }
}

// Spells a unit out for the hint under an input. A unit it does not know comes back unchanged, so
// a new one in the field table still shows, just in its short form.
std::string unitText(const std::string& unit)
{
    if (unit == "deg")
        return "degrees";
    if (unit == "s")
        return "seconds";
    return unit;
}

// The SafetyMonitor's page: its state every second, Connect and Disconnect.
const char* const kSafetyScript = R"(
const api = '/api/v1/safetymonitor/0/';
function say(id, text) { document.getElementById(id).textContent = text; }
async function refresh() {
  const r = await fetch('/setup/v1/safetymonitor/0/state', {cache: 'no-store'});
  if (!r.ok) throw new Error(await r.text());
  const s = await r.json();
  say('link', s.Connected ? 'Connected' : s.Connecting ? 'Connecting...' : 'Not connected');
  say('safe', s.IsSafe ? 'Safe' : 'Unsafe');
  say('reason', s.Reason);
  document.getElementById('connect').hidden = s.Connected;
  document.getElementById('disconnect').hidden = !s.Connected;
}
async function link(on) {
  say('status', on ? 'Connecting...' : 'Disconnecting...');
  try {
    const r = await fetch(api + 'connected', {method: 'PUT',
      body: new URLSearchParams({Connected: on ? 'True' : 'False', ClientID: '1'}),
      headers: {'Content-Type': 'application/x-www-form-urlencoded'}});
    if (!r.ok) throw new Error(await r.text());
    const j = await r.json();
    say('status', j.ErrorNumber ? 'Refused: ' + j.ErrorMessage : on ? 'Connected' : 'Disconnected');
  } catch (e) { say('status', 'Failed: ' + e.message); }
  await refresh().catch(() => {});
}
document.getElementById('connect').addEventListener('click', () => link(true));
document.getElementById('disconnect').addEventListener('click', () => link(false));
refresh().catch(e => say('status', 'Failed: ' + e.message));
setInterval(() => { refresh().catch(() => say('link', 'No answer from the server')); }, 1000);
)";

// The head of a page and its heading, title already escaped.
std::string pageHead(const std::string& title)
{
    // Leaves the body open: each caller adds its sections and script and closes body and html
    // itself. The title goes in twice, in the head and as the heading, which is why the caller
    // escapes it once beforehand and it must not be escaped again here.
    return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>" +
           title + "</title>\n<style>" + kStyle + "</style></head>\n<body>\n<h1>" + title +
           "</h1>\n";
}

}  // namespace

// Stands apart from the dome's page: it has a script of its own, and shares the style and a few
// ids such as link, connect and status, which do not clash because the two are separate documents.
// Disconnect starts hidden, and each poll shows one of the two buttons according to Connected.
std::string safetyPage(const ServerInfo& info)
{
    // Escaped here because pageHead() takes finished HTML. The server's name and version are
    // escaped where they are used below, while the script is inserted as it is, since entities are
    // not decoded inside a script element.
    const std::string title = escape(info.safetyName);
    return pageHead(title) +
           "<section aria-labelledby=\"safety-h\"><h2 id=\"safety-h\">Safety monitor 0</h2>\n"
           "<div id=\"live\" aria-live=\"polite\">"
           "<div><span>Link</span><b id=\"link\">Loading...</b></div>"
           "<div><span>IsSafe</span><b id=\"safe\">-</b></div>"
           "<div><span>Why</span><b id=\"reason\">-</b></div></div>\n"
           "<p class=\"hint\">Safe only while this device is connected, the controller answers "
           "(a status at most 5 s old) and reports no rain or snow. It shares the dome's link "
           "to the controller.</p>\n"
           "<div class=\"controls\">"
           "<button type=\"button\" id=\"connect\">Connect</button>"
           "<button type=\"button\" id=\"disconnect\" hidden>Disconnect</button></div>\n"
           "<div id=\"status\" role=\"status\"></div></section>\n"
           "<p class=\"hint\"><a href=\"/setup\">The dome's page</a> &middot; " +
           escape(info.serverName) + " " + escape(info.version) + "</p>\n<script>\n" +
           kSafetyScript + "</script>\n</body></html>\n";
}

// The page arrives with its dome controls disabled and dashes for values. Its script reads the
// state at once and then every second; enable() opens the controls once the dome is connected, the
// server answers and no apply or calibration is running. Abort is the exception and stays usable
// during those two. When a poll fails, the values turn grey and the controls are disabled again
// until an answer comes.
std::string setupPage(const ServerInfo& info)
{
    // Becomes the script's FIELDS constant. It is filled in the same loop as the form, so each
    // entry has an input with its id in the page; the script looks these ids up without a null
    // test.
    nlohmann::json fields = nlohmann::json::array();
    std::string form;
    // The group whose fieldset is open, empty before the first one.
    std::string group;
    for (const qirhost::DialogField& f : qirhost::dialogFields()) {
        // A fieldset closes and the next one opens when the group's name changes, so fields of one
        // group have to be adjacent in the table. For groups A, A, B the loop opens A, adds to it,
        // closes it and opens B; B is closed after the loop. A group that came back later would
        // get a second fieldset with the same legend.
        if (f.group != group) {
            if (!group.empty())
                form += "</fieldset>\n";
            group = f.group;
            form += "<fieldset><legend>" + escape(group) + "</legend>\n";
        }
        // This one name is the element's id, the form field's name, the key in the state's Values
        // and the key sent back by apply(). It goes into the markup without escape(), so it has to
        // be a plain identifier, and it must differ from the page's fixed ids such as open, target
        // or status, because getElementById returns the first match.
        const std::string name = f.widget;
        // A button has no value to fill or send, so it gets no FIELDS entry and leaves the loop
        // early. The script binds calibrate() to the id pushButton, so the table's button has to
        // carry that widget name; without it the lookup gives null and the script stops before its
        // first poll.
        if (f.kind == qirhost::DialogField::Button) {
            // The calibration div takes the messages of calibrate(), which follows the run by its
            // serial number until its state is no longer running. Each button would add a div with
            // this same id, so the page is laid out for one button in the table.
            form += "<div class=\"row\"><button type=\"button\" id=\"" + name + "\" disabled>" +
                    escape(f.label) + "</button></div>\n<div id=\"calibration\"></div>\n";
            continue;
        }
        std::string label, unit;
        // Separates the unit because the label stands alone beside the input and in messages,
        // while the unit moves into the hint, spelled out.
        splitUnit(f.label, label, unit);
        form += "<div class=\"row\"><label for=\"" + name + "\">" + escape(label) + "</label>";
        if (f.kind == qirhost::DialogField::Check) {
            // No checked state is written, as the page is built without asking the plug-in. fill()
            // sets it from Values, where "1" means checked, and apply() sends "1" or "0" back. A
            // box the user has changed is in the dirty set and is skipped by ordinary polls, so
            // the change is not undone before Apply.
            form += "<input type=\"checkbox\" id=\"" + name + "\" name=\"" + name + "\" disabled>";
        } else {
            // The steps the controller keeps (the home azimuth: whole degrees).
            const double step = std::pow(10.0, -qirhost::heldDecimals(f));
            // The hint shows the limits as the plug-in's own formatting writes this field, while
            // the min and max attributes below use number(), which gives the plain form an HTML
            // number needs.
            const std::string low = qirhost::formatFieldValue(f, f.minimum);
            const std::string high = qirhost::formatFieldValue(f, f.maximum);
            // Built up in parts: limits of 0 and 60 with the unit s and an integer field give "0
            // to 60 seconds, whole numbers".
            std::string hint = low + " to " + high;
            if (!unit.empty())
                hint += " " + unitText(unit);
            // The integer kind is tested first, so the remark on rounding is left for fields that
            // take decimals but are held without them. Its wording says degrees, so it fits an
            // angle; another kind of quantity held in whole steps would need its own text.
            if (f.kind == qirhost::DialogField::Int)
                hint += ", whole numbers";
            else if (qirhost::heldDecimals(f) == 0)
                hint += ", rounded to whole degrees";
            // The limits guide the browser's stepper and keyboard, but the form is marked
            // novalidate, so apply() runs whatever was typed and the answer comes from the
            // plug-in's dialog. apply() compares as numbers too: 10.0 against a stored 10 counts
            // as unchanged. An emptied field is sent all the same, since Number('') is 0 and would
            // otherwise pass for a stored 0.
            form += "<input type=\"number\" id=\"" + name + "\" name=\"" + name + "\" min=\"" +
                    number(f.minimum) + "\" max=\"" + number(f.maximum) + "\" step=\"" +
                    number(step) + "\" inputmode=\"decimal\" aria-describedby=\"" + name +
                    "-range\" required disabled><span class=\"hint\" id=\"" + name + "-range\">" +
                    escape(hint) + "</span>";
        }
        // Closes the row for the checkbox and the number alike; the button's row was closed before
        // its continue.
        form += "</div>\n";
        // The label goes in without escape(), because the script puts it on the page through
        // textContent, where entities would show as typed. readable() uses it to replace the
        // widget names in the server's messages. check tells fill() and apply() whether to use the
        // checked state or the value.
        fields.push_back({{"name", name},
                          {"label", label},
                          {"check", f.kind == qirhost::DialogField::Check}});
    }
    // The loop closes a fieldset only when another group follows, so the last one is still open
    // here. With an empty table there is none to close.
    if (!group.empty())
        form += "</fieldset>\n";

    const std::string title = escape(info.deviceName);
    // The script element comes last because it looks up its elements as soon as it runs, so they
    // have to be parsed already. Inside it the order counts as well: FIELDS is read by top-level
    // loops in kScript, and kGuardScript uses el(), say() and base from kScript. The call to
    // showGuards() from kScript works because both are in one element, and the first poll waits
    // for its answer before calling it, by which time GUARD_FIELDS is set.
    return pageHead(title) +
           "<section aria-labelledby=\"dome-h\"><h2 id=\"dome-h\">The dome</h2>\n"
           "<div id=\"live\" aria-live=\"polite\">"
           "<div><span>Link</span><b id=\"link\">Loading...</b></div>"
           "<div><span>Azimuth</span><b id=\"azimuth\">-</b></div>"
           "<div><span>Shutter</span><b id=\"shutter\">-</b></div>"
           "<div><span>Motion</span><b id=\"moving\">-</b></div>"
           "<div><span>Park and home</span><b id=\"position\">-</b></div>"
           "<div><span>Rain</span><b id=\"rain\">-</b></div>"
           "<div><span><a href=\"/setup/v1/safetymonitor/0/setup\">Safety monitor</a></span>"
           "<b id=\"safety\">-</b></div>"
           "<div class=\"wide\"><span>Last rotation</span><b id=\"motionEnd\">-</b></div>"
           "<div class=\"wide\"><span>Last shutter operation</span><b id=\"shutterEnd\">-</b></div>"
           "</div>\n"
           "<div class=\"controls\">"
           "<button type=\"button\" id=\"connect\" aria-describedby=\"link-hint\">Connect</button>"
           "<button type=\"button\" id=\"disconnect\" aria-describedby=\"link-hint\" hidden>"
           "Disconnect</button>"
           "<span class=\"hint\" id=\"link-hint\">Connect and Disconnect act on the dome and "
           "its safety monitor together.</span></div>\n"
           "<form id=\"portForm\" class=\"controls\" novalidate>"
           "<label for=\"port\">Serial port&nbsp;</label>"
           "<input type=\"text\" id=\"port\" name=\"Port\" list=\"portList\" maxlength=\"999\" "
           "autocomplete=\"off\" spellcheck=\"false\" aria-describedby=\"port-hint\">"
           "<datalist id=\"portList\"></datalist>"
           "<button type=\"button\" id=\"portTest\">Test this port</button>"
           "<button type=\"submit\" id=\"portUse\">Use this port</button>"
           "<span class=\"hint\" id=\"port-hint\"></span></form>\n"
           "<div id=\"portStatus\" role=\"status\"></div>\n"
           "<div class=\"controls\">"
           "<button type=\"button\" id=\"open\" disabled>Open shutter</button>"
           "<button type=\"button\" id=\"close\" disabled>Close shutter</button>"
           "<button type=\"button\" id=\"park\" disabled>Park</button>"
           "<button type=\"button\" id=\"home\" disabled>Find home</button>"
           "<button type=\"button\" id=\"abort\" disabled>Abort</button></div>\n"
           "<form id=\"gotoForm\" class=\"controls\" novalidate>"
           "<label for=\"target\">Go to azimuth&nbsp;</label>"
           "<input type=\"number\" id=\"target\" min=\"0\" max=\"359.99\" step=\"0.01\" "
           "inputmode=\"decimal\" aria-describedby=\"target-range\" disabled>"
           "<button type=\"submit\" id=\"goto\" disabled>Go</button>"
           "<span class=\"hint\" id=\"target-range\">0 to less than 360 degrees</span></form>\n"
           "<div id=\"status\" role=\"status\"></div><div class=\"hint\" id=\"firmware\"></div>"
           "</section>\n" +
           guardsSection() +
           "<form id=\"settings\" novalidate>\n<h2>Settings</h2>\n"
           "<p class=\"hint\">The plug-in's settings dialog: Apply sends what you changed to the "
           "controller and stores the options.</p>\n" +
           form +
           "<div class=\"row\"><button type=\"submit\" id=\"apply\" disabled>Apply</button></div>\n"
           "</form>\n<p class=\"hint\">" + escape(info.serverName) + " " + escape(info.version) +
           "</p>\n<script>\nconst FIELDS = " + fields.dump() + ";\n" + kScript + kGuardScript +
           "</script>\n</body></html>\n";
}

}  // namespace qiralpaca
