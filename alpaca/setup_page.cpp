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

namespace qiralpaca {

namespace {

std::string escape(const std::string& s)
{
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

std::string number(double v)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.10g", v);
    return text;
}

const char* const kStyle = R"(
body { font-family: sans-serif; margin: 1.5em; max-width: 44em; }
fieldset { margin-bottom: 1em; }
label { display: inline-block; min-width: 16em; }
.row { margin: 0.3em 0; }
#status, #calibration { margin: 0.6em 0; font-weight: bold; }
)";

// Reads the state, fills the form, applies it and follows the calibration.
const char* const kScript = R"(
const base = '/setup/v1/dome/0/';
function el(id) { return document.getElementById(id); }
function say(id, text) { el(id).textContent = text; }
function enable(on) {
  for (const f of FIELDS) el(f.name).disabled = !on;
  el('apply').disabled = !on;
  el('pushButton').disabled = !on;
}
async function state() {
  const r = await fetch(base + 'state', {cache: 'no-store'});
  return r.json();
}
function fill(s) {
  for (const f of FIELDS) {
    const v = s.Values[f.name];
    if (v === undefined) continue;
    if (f.check) el(f.name).checked = v === '1'; else el(f.name).value = v;
  }
}
function sleep(ms) { return new Promise(r => setTimeout(r, ms)); }
async function refresh() {
  const s = await state();
  if (!s.Connected) {
    say('status', 'Not connected' + (s.ConnectError ? ': ' + s.ConnectError : '') +
        '. Press Connect to link to the controller.');
    enable(false);
    return s;
  }
  fill(s);
  enable(true);
  say('status', 'Connected on ' + s.Port + (s.Firmware ? ', firmware ' + s.Firmware : ''));
  return s;
}
async function put(path, body) {
  const r = await fetch(path, {method: 'PUT', body: new URLSearchParams(body),
    headers: {'Content-Type': 'application/x-www-form-urlencoded'}});
  if (!r.ok) throw new Error(await r.text());
  return r.json();
}
async function connect() {
  say('status', 'Connecting...');
  try {
    const r = await put('/api/v1/dome/0/connected', {Connected: 'True', ClientID: '1'});
    if (r.ErrorNumber) { say('status', 'Failed: ' + r.ErrorMessage); return; }
    await refresh();
  } catch (e) { say('status', 'Failed: ' + e.message); }
}
async function follow(part, serial, show) {
  for (;;) {
    const s = await state();
    const p = s[part];
    if (p.Serial === serial && p.State !== 'running') return s;
    if (show) show(p);
    await sleep(300);
  }
}
async function apply(event) {
  event.preventDefault();
  const body = {};
  for (const f of FIELDS) body[f.name] = f.check ? (el(f.name).checked ? '1' : '0') : el(f.name).value;
  say('status', 'Applying...');
  try {
    const r = await put(base + 'settings', body);
    if (r.State === 'refused') { say('status', 'Refused: ' + r.Message); return; }
    const s = await follow('Apply', r.Serial);
    if (s.Apply.State === 'saved') { fill(s); say('status', 'Saved: ' + s.Apply.Message); }
    else if (s.Apply.State === 'refused') say('status', 'Refused: ' + s.Apply.Message);
    else say('status', 'Failed: ' + s.Apply.Message);
  } catch (e) { say('status', 'Failed: ' + e.message); }
}
async function calibrate() {
  say('calibration', 'Calibrating: one full turn, then home...');
  try {
    const r = await put(base + 'calibrate', {});
    if (r.State === 'refused') { say('calibration', 'Calibration refused: ' + r.Message); return; }
    el('pushButton').disabled = true;
    const s = await follow('Calibration', r.Serial, p =>
      say('calibration', 'Calibrating: ' + Math.round(p.Seconds) + ' s'));
    say('calibration', s.Calibration.Message);
    fill(s);
    el('pushButton').disabled = false;
  } catch (e) { say('calibration', 'Calibration failed: ' + e.message); }
}
el('settings').addEventListener('submit', apply);
el('connect').addEventListener('click', connect);
el('pushButton').addEventListener('click', calibrate);
refresh().catch(e => say('status', 'Failed: ' + e.message));
)";

}  // namespace

std::string setupPage(const ServerInfo& info)
{
    nlohmann::json fields = nlohmann::json::array();
    std::string form;
    std::string group;
    std::string button;
    for (const qirhost::DialogField& f : qirhost::dialogFields()) {
        if (f.group != group) {
            if (!group.empty())
                form += "</fieldset>\n";
            group = f.group;
            form += "<fieldset><legend>" + escape(group) + "</legend>\n";
        }
        const std::string name = f.widget;
        if (f.kind == qirhost::DialogField::Button) {
            form += "<div class=\"row\"><button type=\"button\" id=\"" + name + "\">" +
                    escape(f.label) + "</button></div>\n<div id=\"calibration\"></div>\n";
            continue;
        }
        form += "<div class=\"row\"><label for=\"" + name + "\">" + escape(f.label) + "</label>";
        if (f.kind == qirhost::DialogField::Check) {
            form += "<input type=\"checkbox\" id=\"" + name + "\" name=\"" + name + "\" disabled>";
        } else {
            const double step = f.kind == qirhost::DialogField::Int ? 1.0
                                                                    : std::pow(10.0, -f.decimals);
            form += "<input type=\"number\" id=\"" + name + "\" name=\"" + name + "\" min=\"" +
                    number(f.minimum) + "\" max=\"" + number(f.maximum) + "\" step=\"" +
                    number(step) + "\" required disabled>";
        }
        form += "</div>\n";
        fields.push_back({{"name", name}, {"check", f.kind == qirhost::DialogField::Check}});
    }
    if (!group.empty())
        form += "</fieldset>\n";

    const std::string title = escape(info.deviceName) + " - settings";
    return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>" +
           title + "</title>\n<style>" + kStyle + "</style></head>\n<body>\n<h1>" + title +
           "</h1>\n<p>" + escape(info.serverName) + " " + escape(info.version) +
           ": the settings dialog of the QIRDome plug-in. Apply sends the values to the "
           "controller and stores the options in the settings file.</p>\n"
           "<p><button type=\"button\" id=\"connect\">Connect</button></p>\n"
           "<div id=\"status\">Loading...</div>\n<form id=\"settings\" novalidate>\n" +
           form +
           "<div class=\"row\"><button type=\"submit\" id=\"apply\" disabled>Apply</button></div>\n"
           "</form>\n<script>\nconst FIELDS = " +
           fields.dump() + ";\n" + kScript + "</script>\n</body></html>\n";
}

}  // namespace qiralpaca
