#!/usr/bin/python3
"""The Alpaca server's dome page in a real browser.

Serves a simulated controller (qirsim, acknowledgements on, its command log
on stderr) on a pseudo-terminal, starts qirdome-alpaca on a free loopback
port with discovery off and a settings file in a scratch folder that is also
HOME, and drives headless Chromium through chromedriver, at a desktop width
and at a phone's (390 px):

- the page comes up unconnected; Connect connects the dome and the safety
  monitor (the hint beside it says so), fills the form and turns into
  Disconnect; each number field shows its range and unit; the safety line
  says when no client has the safety monitor connected while the link line
  reads Connected;
- the live state follows the dome within 3 s, also when another client moves
  it; the controls open and close the shutter, go to an azimuth, abort, find
  home and park, and each reaches the controller; each says how it ended
  (the park: done, beside Parked; the abort: done); the page's own use,
  the browser's request for an icon included, logs no warning;
- a goto during which the controller falls silent ends "failed" with the
  reason on the page, the link line tells why it is not connected, and
  Connect brings the dome and the safety monitor back;
- a changed coast and "Close on park" are applied and reach the controller
  ("N CS") and the settings file; an out-of-range coast is refused with the
  field's label in the reason and nothing sent; a partial settings change by
  another client shows at once and after a reload with every other value
  as stored; an unchanged Apply sends nothing and changes no option;
- at 390 px nothing scrolls sideways and every button is at least 40 px tall;
- a page of another origin, and the page loaded under a rebinding name,
  change nothing and read nothing;
- once the server is stopped (by its pid) every live field is greyed with
  "not answering since", and every control is disabled until a server
  answers on that port again.

Screenshots of the page at both widths are saved. Exit status: 0 passed, 1
failed, 77 skipped (no Chromium, chromedriver or Selenium; a failure instead
when QIRDOME_REQUIRE_BROWSER=1). Every process is started here and stopped by
its pid, and every wait has a deadline.
"""

import argparse
import base64
import configparser
import http.server
import json
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import urllib.parse
import urllib.request

SKIP = 77
QUERIES = ("?", "+", "HELP")  # what the controller is asked without changing anything


def skip_or_fail(reason):
    if os.environ.get("QIRDOME_REQUIRE_BROWSER") == "1":
        print("FAIL: QIRDOME_REQUIRE_BROWSER=1 but " + reason + " (run scripts/setup-deps.sh)")
        return 1
    print("SKIP: " + reason + ": browser test skipped (run scripts/setup-deps.sh)")
    return SKIP


def find_program(variable, names):
    """The program named by the environment variable, else the first of names on PATH."""
    named = os.environ.get(variable)
    if named:
        return named if os.access(named, os.X_OK) else None
    for name in names:
        path = shutil.which(name)
        if path:
            return path
    return None


class Failure(Exception):
    pass


def check(condition, text):
    if not condition:
        raise Failure(text)


def wait_for(what, predicate, timeout, step=0.05):
    """predicate()'s first true value within timeout seconds, else a Failure."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise Failure("timed out after %.0f s waiting for %s" % (timeout, what))
        time.sleep(step)


def first_line(process, timeout, what):
    """The first line a child writes to its stdout, within timeout seconds."""
    deadline = time.monotonic() + timeout
    text = b""
    fd = process.stdout.fileno()
    while b"\n" not in text:
        left = deadline - time.monotonic()
        if left <= 0:
            raise Failure("%s printed no line within %.0f s" % (what, timeout))
        ready, _, _ = select.select([fd], [], [], left)
        if not ready:
            continue
        chunk = os.read(fd, 4096)
        if not chunk:
            raise Failure("%s ended before printing its first line (exit %s)"
                          % (what, process.wait(5)))
        text += chunk
    return text.split(b"\n", 1)[0].decode("utf-8", "replace")


def stop(process, what, timeout=10):
    """SIGTERM to the child by its pid, SIGKILL after timeout; its exit code."""
    if process is None:
        return None
    if process.poll() is None:
        os.kill(process.pid, signal.SIGTERM)
        try:
            process.wait(timeout)
        except subprocess.TimeoutExpired:
            print("%s (pid %d) ignored SIGTERM for %d s: killed" % (what, process.pid, timeout))
            os.kill(process.pid, signal.SIGKILL)
            process.wait(timeout)
    return process.returncode


class CommandLog:
    """The command lines the simulator received, from its --verbose log."""

    def __init__(self, path):
        self.path = path
        self.mark = 0

    def lines(self):
        with open(self.path, encoding="utf-8", errors="replace") as f:
            return [line[len("qirsim: < "):].rstrip("\n")
                    for line in f if line.startswith("qirsim: < ")]

    def set_mark(self):
        self.mark = len(self.lines())

    def since_mark(self):
        return self.lines()[self.mark:]

    def changes_since_mark(self):
        return [c for c in self.since_mark() if c not in QUERIES]


def sim_control(path, line):
    """One run-time command to qirsim's control socket; its answer."""
    import socket
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(10)
        s.connect(path)
        s.sendall((line + "\n").encode())
        answer = b""
        while not answer.endswith(b"\n"):
            chunk = s.recv(256)
            if not chunk:
                break
            answer += chunk
    answer = answer.decode().strip()
    check(answer.startswith("ok"), "qirsim answered %r to %r" % (answer, line))
    return answer


def settings_value(path, key):
    parser = configparser.ConfigParser(interpolation=None, strict=False)
    parser.optionxform = str  # keys keep their case
    try:
        parser.read(path, encoding="utf-8")
    except configparser.Error:
        return None
    return parser.get("QIRDome", key, fallback=None)


class HostilePage:
    """A page of another origin (this process, another loopback port) that
    tries to open the shutter: a form posted at the dome, a simple fetch,
    and a PUT that needs the dome's consent first. It titles itself "done"."""

    def __init__(self, api):
        html = ("<!DOCTYPE html><html><head><title>working</title></head><body>"
                "<iframe name=sink></iframe>"
                "<form id=f method=post target=sink action='%sopenshutter'>"
                "<input name=ClientID value=9></form><script>"
                "const api = '%s'; const out = [];"
                "document.getElementById('f').submit();"
                "fetch(api + 'openshutter', {method: 'POST', mode: 'no-cors', body: 'x'})"
                ".then(() => out.push('simple fetch sent'), e => out.push('simple: ' + e))"
                ".then(() => fetch(api + 'openshutter', {method: 'PUT'}))"
                ".then(r => out.push('put ' + r.status), e => out.push('put: ' + e))"
                ".then(() => fetch(api + 'connected', {method: 'PUT', mode: 'no-cors'}))"
                ".then(() => out.push('no-cors put sent'), e => out.push('no-cors: ' + e))"
                ".then(() => new Promise(r => setTimeout(r, 1000)))"
                ".then(() => { document.body.append(out.join('; ')); document.title = 'done'; });"
                "</script></body></html>") % (api, api)
        page = html.encode()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(page)))
                self.end_headers()
                self.wfile.write(page)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d/" % self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(10)


def run(args, scratch):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By

    env = dict(os.environ)
    env["HOME"] = scratch
    env["XDG_CONFIG_HOME"] = os.path.join(scratch, ".config")
    env.pop("QIRDOME_SETTINGS", None)
    if args.plugin:
        env["QIRDOME_PLUGIN"] = args.plugin
    settings = os.path.join(scratch, "QIRDome.ini")
    sim_log = os.path.join(scratch, "qirsim.log")
    sim_socket = os.path.join(scratch, "qirsim.ctl")
    server_log = os.path.join(scratch, "qirdome-alpaca.log")

    sim = server = driver = None
    service = None
    try:
        with open(sim_log, "wb") as log:
            sim = subprocess.Popen([args.sim, "--verbose", "--control", sim_socket],
                                   stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=log, env=env, cwd=scratch)
        pty = first_line(sim, 10, "qirsim")
        check(pty.startswith("/dev/"), "qirsim printed %r, not a device path" % pty)
        commands = CommandLog(sim_log)

        def start_server(port):
            """qirdome-alpaca on that port (0: a free one); the process and its port."""
            with open(server_log, "ab") as log:
                process = subprocess.Popen(
                    [args.server, "--serial", pty, "--http-port", str(port),
                     "--discovery-port", "0", "--settings", settings],
                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=log, env=env,
                    cwd=scratch)
            ready = first_line(process, 20, "qirdome-alpaca")
            found = re.fullmatch(r"qirdome-alpaca: listening on http://127\.0\.0\.1:(\d+)/ "
                                 r"\(discovery off\)", ready)
            check(found, "qirdome-alpaca's ready line is %r" % ready)
            return process, int(found.group(1))

        server, port = start_server(0)
        base = "http://127.0.0.1:%d/" % port
        api = base + "api/v1/dome/0/"

        def http(method, url, fields=None):
            """Another client of the server (no Origin, as Alpaca clients)."""
            data = urllib.parse.urlencode(fields or {}).encode() if method == "PUT" else None
            request = urllib.request.Request(url, data=data, method=method)
            opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
            with opener.open(request, timeout=20) as answer:
                return json.loads(answer.read().decode())

        # A page of another origin, served from this process on another port.
        hostile = HostilePage(api)
        options = webdriver.ChromeOptions()
        options.binary_location = args.chromium
        for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update",
                     "--disable-sync", "--disable-dev-shm-usage", "--no-proxy-server",
                     "--host-resolver-rules=MAP evil.example 127.0.0.1",
                     "--user-data-dir=" + os.path.join(scratch, "chromium"),
                     "--window-size=1000,2400"):
            options.add_argument(flag)
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")  # Chromium's sandbox refuses to run as root
        service = Service(executable_path=args.chromedriver,
                          log_path=os.path.join(scratch, "chromedriver.log"), env=env,
                          popen_kw={"start_new_session": True})
        driver = webdriver.Chrome(service=service, options=options)
        driver.set_page_load_timeout(20)
        driver.set_script_timeout(20)

        def element(name):
            return driver.find_element(By.ID, name)

        def text(name):
            return element(name).text

        def status():
            return text("status")

        def field(name):
            return element(name).get_attribute("value")

        page = base + "setup/v1/dome/0/setup"
        driver.get(page)
        wait_for("the link to read \"Not connected\" before the connect",
                 lambda: text("link").startswith("Not connected"), 15)
        check(not element("azimuthCoast").is_enabled(),
              "the fields are enabled before the dome is connected")
        check(not element("open").is_enabled(), "Open is enabled before the dome is connected")
        check(not element("disconnect").is_displayed(), "Disconnect shows before a connect")
        body = driver.find_element(By.TAG_NAME, "body").text
        check(pty not in body and scratch not in body and "QIRDome.ini" not in body,
              "the page shows a server path")
        for name, hint in (("homePosition", "0.00 to 359.99 degrees, rounded to whole degrees"),
                           ("azimuthCoast", "0.00 to 30.00 degrees"),
                           ("ticksPerRev", "0 to 9999999, whole numbers"),
                           ("watchdogInterval", "0 to 9999 seconds, whole numbers")):
            check(text(name + "-range") == hint,
                  "%s shows its range as %r, not %r" % (name, text(name + "-range"), hint))

        element("connect").click()
        coast = element("azimuthCoast")
        wait_for("the form to fill after the connect",
                 lambda: coast.is_enabled() and field("azimuthCoast") != "", 30)
        check(abs(float(field("azimuthCoast")) - 2.0) < 1e-9,
              "the coast shown is %r, the controller's is 2" % field("azimuthCoast"))
        wait_for("Disconnect in place of Connect",
                 lambda: element("disconnect").is_displayed() and
                 not element("connect").is_displayed(), 5)
        check(text("link").startswith("Connected"), "the link reads %r" % text("link"))
        safety_api = base + "api/v1/safetymonitor/0/"
        check(http("GET", api + "connected")["Value"] is True, "Connect left the dome unconnected")
        check(http("GET", safety_api + "connected")["Value"] is True,
              "Connect left the safety monitor unconnected")
        check("safety monitor" in text("link-hint"),
              "the hint beside Connect reads %r" % text("link-hint"))
        check(pty not in driver.find_element(By.TAG_NAME, "body").text,
              "the page shows the serial device")
        close_on_park = element("closeOnPark")
        check(not close_on_park.is_selected(), "closeOnPark is checked on a fresh settings file")

        # Rain as the controller reports it (qirsim toggles its sensor on
        # SIGUSR1), and the safety monitor with it.
        wait_for("the page to show the dome dry", lambda: text("rain") == "Dry", 3)
        wait_for("the page to show it safe", lambda: text("safety") == "Safe", 3)
        sim.send_signal(signal.SIGUSR1)
        wait_for("the page to show rain", lambda: text("rain") == "Rain or snow", 3)
        wait_for("the page to show it unsafe in rain",
                 lambda: text("safety") == "Unsafe: the controller reports rain or snow", 3)
        sim.send_signal(signal.SIGUSR1)
        wait_for("the page to show the dome dry again", lambda: text("rain") == "Dry", 3)
        wait_for("the page to show it safe again", lambda: text("safety") == "Safe", 3)
        # Another client disconnects the safety monitor: the page says just
        # that, and the link line still reads Connected.
        check(http("PUT", safety_api + "connected",
                   {"Connected": "False"})["ErrorNumber"] == 0, "the safety monitor did not disconnect")
        wait_for("the page to say no client has the safety monitor connected",
                 lambda: text("safety") == "No client has the safety monitor connected", 3)
        check(text("link") == "Connected", "the link line reads %r" % text("link"))

        # The live state follows the dome: a slew by another client, then the
        # page's own controls.
        def settle(what):
            wait_for(what + " to end",
                     lambda: http("GET", api + "slewing")["Value"] is False, 40, 0.1)
        http("PUT", api + "slewtoazimuth", {"Azimuth": "200"})
        settle("another client's slew")
        wait_for("the page to show the azimuth 200.0", lambda: text("azimuth") == "200.0\u00b0", 3)

        commands.set_mark()
        element("target").send_keys("90")
        element("goto").click()
        wait_for("the page to show the dome rotating", lambda: text("moving") == "Rotating", 3)
        settle("the page's slew")
        wait_for("the page to show the azimuth 90.0",
                 lambda: text("azimuth") == "90.0\u00b0" and text("moving") == "Still", 3)
        element("open").click()
        wait_for("the shutter to read Opening", lambda: text("shutter") == "Opening", 3)
        settle("the open")
        wait_for("the shutter to read Open", lambda: text("shutter") == "Open", 3)
        element("close").click()
        settle("the close")
        wait_for("the shutter to read Closed", lambda: text("shutter") == "Closed", 3)
        element("target").clear()
        element("target").send_keys("300")
        element("goto").click()
        wait_for("the page to show the dome rotating", lambda: text("moving") == "Rotating", 3)
        element("abort").click()
        wait_for("the page to show the dome still after the abort",
                 lambda: text("moving") == "Still", 5)
        wait_for("the abort to say it is done", lambda: status().startswith("Stopping: done"), 5)
        wait_for("the rotation's last operation to read stopped by the abort",
                 lambda: text("motionEnd").startswith("goto 300.00 stopped: by the abort"), 3)
        # A homing may end with a short move onto the sensor after slewing
        # first reads false: the page follows the server's own answer.
        element("home").click()
        settle("the find home")
        wait_for("the server to report the dome at home",
                 lambda: http("GET", api + "athome")["Value"] is True, 20, 0.1)
        wait_for("the page to show the dome at home", lambda: text("position") == "At home", 3)
        element("park").click()
        settle("the park")
        wait_for("the server to report the dome parked",
                 lambda: http("GET", api + "atpark")["Value"] is True, 20, 0.1)
        wait_for("the page to show the dome parked", lambda: text("position") == "Parked", 3)
        wait_for("the park to say it is done beside Parked",
                 lambda: status() == "Parking: done" and text("position") == "Parked", 3)
        check(text("shutterEnd").startswith("close done"),
              "the shutter's last operation reads %r" % text("shutterEnd"))
        sent = commands.changes_since_mark()
        for command in ("OP", "CL", "ST", "HM"):
            check(any(c.endswith(command) for c in sent),
                  "the controls sent no %s: %r" % (command, sent))
        print("controls sent: " + " ".join(sent))

        # The page's own use, the browser's own request for an icon included,
        # is refused nowhere: the only warning is the goto the abort stopped.
        logged = open(server_log, encoding="utf-8", errors="replace").read()
        warnings = [line for line in logged.splitlines()
                    if " warning: " in line or " error: " in line]
        check(warnings == [w for w in warnings if "goto 300.00 stopped: by the abort" in w] and
              len(warnings) == 1 and "favicon" not in logged,
              "the page's own use logged:\n" + "\n".join(warnings))

        # A goto during which the controller falls silent: the page says how
        # it ended, and why the dome is not connected; Connect brings both
        # devices back once the controller answers.
        element("target").clear()
        element("target").send_keys("45")
        element("goto").click()
        wait_for("the page to show the dome rotating to 45", lambda: text("moving") == "Rotating", 3)
        sim_control(sim_socket, "silent on")
        wait_for("the goto to read failed on the page",
                 lambda: status().startswith("Going to 45\u00b0: failed: "), 25)
        print("failed goto shown: " + status())
        check("no response from the controller" in status() and
              "the dome was told to stop" in status(), "the failure reads %r" % status())
        check(text("motionEnd").startswith("goto 45.00 failed: "),
              "the rotation's last operation reads %r" % text("motionEnd"))
        wait_for("the link line to say why it is not connected",
                 lambda: text("link").startswith("Not connected: no response from the controller"), 3)
        check(text("safety") == "No client has the safety monitor connected",
              "the safety line reads %r" % text("safety"))
        check(not element("open").is_enabled(), "Open is enabled after the link was lost")
        sim_control(sim_socket, "silent off")
        element("connect").click()
        wait_for("the form to fill after the connect again",
                 lambda: coast.is_enabled() and text("link") == "Connected", 30)
        check(http("GET", api + "connected")["Value"] is True, "Connect did not bring the dome back")
        check(http("GET", safety_api + "connected")["Value"] is True,
              "Connect did not bring the safety monitor back")
        wait_for("the page to show it safe after the connect again", lambda: text("safety") == "Safe", 5)

        # A good change: the new coast goes to the controller, the option to
        # the settings file.
        commands.set_mark()
        coast.clear()
        coast.send_keys("7")
        close_on_park.click()
        element("apply").click()
        wait_for("#status to start with \"Saved\"",
                 lambda: status().startswith(("Saved", "Refused", "Failed")), 30)
        check(status().startswith("Saved"), "apply answered %r" % status())
        wait_for("\"7 CS\" in the simulator's command log",
                 lambda: "7 CS" in commands.since_mark(), 5)
        wait_for("CloseOnPark=1 in section QIRDome of the settings file",
                 lambda: settings_value(settings, "CloseOnPark") == "1", 5)
        check(element("closeOnPark").is_selected(), "closeOnPark unchecked after the apply")
        check(abs(float(field("azimuthCoast")) - 7) < 1e-9,
              "the coast shown after the apply is %r" % field("azimuthCoast"))
        check(scratch not in status(), "the apply's message shows the settings path")

        # A coast out of range (0 to 30): the browser marks it, the server
        # refuses it with the field's label; nothing is sent, nothing stored.
        saved_settings = open(settings, "rb").read()
        commands.set_mark()
        coast.clear()
        coast.send_keys("400")
        check(not driver.execute_script("return arguments[0].checkValidity();", coast),
              "the page accepts a coast of 400")
        element("apply").click()
        wait_for("#status to start with \"Refused\"",
                 lambda: status().startswith(("Refused", "Saved", "Failed")), 15)
        check(status().startswith("Refused"), "a coast of 400 answered %r" % status())
        check("Azimuth coast" in status() and "azimuthCoast" not in status(),
              "the refusal does not name the field by its label: %r" % status())
        print("refusal shown: " + status())
        time.sleep(1)
        check(commands.changes_since_mark() == [],
              "a refused coast sent %r" % commands.changes_since_mark())
        check(open(settings, "rb").read() == saved_settings,
              "a refused coast changed the settings file")

        # Another client changes one setting: the page shows it, and every
        # other value as stored, at once and after a reload.
        def stored_values():
            return (field("homePosition"), field("azimuthCoast"),
                    element("closeOnPark").is_selected(), element("disableDropout").is_selected())
        driver.get(page)
        wait_for("the form to fill after the reload",
                 lambda: element("azimuthCoast").is_enabled() and field("azimuthCoast") != "", 15)
        answer = http("PUT", base + "setup/v1/dome/0/settings", {"homePosition": "190.5"})
        check(answer["State"] == "running", "another client's change answered %r" % answer)
        # The controller keeps whole degrees: the page shows the one it holds.
        wait_for("the page to show the home azimuth 191 with the coast and options as stored",
                 lambda: stored_values()[0] in ("191", "191.00") and
                 float(stored_values()[1]) == 7 and stored_values()[2], 3)
        driver.get(page)
        wait_for("the form to fill after the reload",
                 lambda: element("azimuthCoast").is_enabled() and field("azimuthCoast") != "", 15)
        shown = stored_values()
        check(shown[0] in ("191", "191.00") and float(shown[1]) == 7 and shown[2],
              "after a reload the page shows %r" % (shown,))

        # An unchanged Apply changes nothing.
        saved_settings = open(settings, "rb").read()
        commands.set_mark()
        element("apply").click()
        wait_for("#status to say nothing changed", lambda: status().startswith("Nothing"), 5)
        time.sleep(1)
        check(commands.changes_since_mark() == [],
              "an unchanged apply sent %r" % commands.changes_since_mark())
        check(open(settings, "rb").read() == saved_settings,
              "an unchanged apply changed the settings file")

        def shoot(path, width):
            """The whole page at that width, however tall."""
            driver.set_window_size(width, 1000)
            driver.get(page)
            wait_for("the form to fill", lambda: field("azimuthCoast") != "" and
                     element("azimuthCoast").is_enabled(), 15)
            height = driver.execute_script("return document.documentElement.scrollHeight;")
            shot = driver.execute_cdp_cmd("Page.captureScreenshot", {
                "format": "png", "captureBeyondViewport": True,
                "clip": {"x": 0, "y": 0, "width": width, "height": int(height), "scale": 1}})
            with open(path, "wb") as f:
                f.write(base64.b64decode(shot["data"]))
            print("screenshot: " + path)

        shoot(args.screenshot, 1000)
        # A phone's width: nothing wider than the screen, big enough buttons.
        driver.set_window_size(390, 844)
        driver.get(page)
        wait_for("the form to fill at 390 px", lambda: field("azimuthCoast") != "", 15)
        inner = driver.execute_script("return window.innerWidth;")
        check(abs(inner - 390) <= 20, "the phone window is %r px wide" % inner)
        wide = driver.execute_script(
            "return document.documentElement.scrollWidth - document.documentElement.clientWidth;")
        check(wide <= 0, "the page scrolls sideways by %r px at 390 px" % wide)
        small = driver.execute_script(
            "return [...document.querySelectorAll('button')].filter(b => b.offsetParent)"
            ".map(b => [b.id, b.getBoundingClientRect().height]).filter(h => h[1] < 40);")
        check(not small, "buttons under 40 px at 390 px: %r" % small)
        shoot(args.phone_screenshot, 390)

        # Another origin's page tries what a hostile page can: a form posted
        # at the dome, a fetch that needs no preflight, a PUT.
        commands.set_mark()
        driver.get(hostile.url)
        wait_for("the hostile page to finish", lambda: driver.title == "done", 15)
        print("hostile page: " + driver.execute_script("return document.body.textContent;"))
        # The page loaded under a rebinding name: refused, and so is what its
        # script then asks of the same origin.
        driver.get("http://evil.example:%d/setup" % port)
        body = driver.find_element(By.TAG_NAME, "body").text
        check("<form" not in driver.page_source and "does not answer to that name" in body,
              "the page under a rebinding name showed %r" % body[:200])
        results = driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            const form = {method: 'PUT', body: 'Connected=False',
                          headers: {'Content-Type': 'application/x-www-form-urlencoded'}};
            Promise.all([
              fetch('/api/v1/dome/0/connected', form).then(r => r.status),
              fetch('/api/v1/dome/0/openshutter', {method: 'PUT'}).then(r => r.status),
              fetch('/setup/v1/dome/0/state').then(r => r.status),
            ]).then(done, e => done(String(e)));""")
        check(results == [403, 403, 403], "the rebinding page's requests answered %r" % results)
        time.sleep(1)
        check(commands.changes_since_mark() == [],
              "other pages sent %r" % commands.changes_since_mark())
        check(http("GET", api + "connected")["Value"] is True, "another page disconnected the dome")
        check(http("GET", api + "shutterstatus")["Value"] == 1, "another page moved the shutter")
        hostile.stop()

        # The server stops answering: every live field is greyed with since
        # when, every control is disabled; a server on that port again
        # brings the page back.
        driver.get(page)
        wait_for("the form to fill", lambda: field("azimuthCoast") != "" and
                 element("azimuthCoast").is_enabled(), 15)
        code = stop(server, "qirdome-alpaca")
        check(code == 0, "qirdome-alpaca exited with %s after SIGTERM, not 0" % code)
        server = None
        wait_for("the link line to say the server is not answering",
                 lambda: re.fullmatch(r"Not answering since \d\d:\d\d:\d\d", text("link")), 6)
        live = driver.execute_script(
            "return [...document.querySelectorAll('#live b, #guardLive b')].map(b => "
            "[b.id, b.classList.contains('stale'), b.title, getComputedStyle(b).color]);")
        fresh = [f for f in live if not f[1] or not f[2].startswith("not answering since ")]
        check(not fresh, "live fields not shown stale: %r" % fresh)
        check(all(f[3] == live[0][3] for f in live) and live[0][3] != "rgb(0, 0, 0)",
              "the stale fields are not greyed: %r" % live)
        enabled = driver.execute_script(
            "return [...document.querySelectorAll('button, input')].filter(b => !b.disabled)"
            ".map(b => b.id);")
        check(not enabled, "controls enabled while the server does not answer: %r" % enabled)
        server, again = start_server(port)
        check(again == port, "the server came back on port %d, not %d" % (again, port))
        wait_for("the page to follow the server again",
                 lambda: text("link").startswith("Not connected") and
                 element("connect").is_enabled() and
                 not driver.execute_script("return document.querySelector('#live .stale') !== null;"), 6)

        driver.quit()
        driver = None
        code = stop(server, "qirdome-alpaca")
        check(code == 0, "qirdome-alpaca exited with %s after SIGTERM, not 0" % code)
        print("PASS: live state, controls and their endings, both devices connected together, "
              "a failed goto and a reconnect, ranges, apply, refusal, partial change, unchanged "
              "apply, phone layout, other pages and a rebinding name refused, a silent server")
        return 0
    finally:
        if driver is not None:
            try:
                driver.quit()
            except Exception:
                traceback.print_exc()
        if service is not None and service.process is not None:
            # chromedriver and the Chromium it started share a process group
            # of their own: whatever survived the quit goes with it.
            try:
                os.killpg(service.process.pid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass
        stop(server, "qirdome-alpaca")
        stop(sim, "qirsim")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--server", required=True, help="the qirdome-alpaca program")
    parser.add_argument("--sim", required=True, help="the qirsim program")
    parser.add_argument("--plugin", help="the plug-in library (QIRDOME_PLUGIN)")
    parser.add_argument("--screenshot", required=True, help="where the page's screenshot goes")
    parser.add_argument("--phone-screenshot", required=True,
                        help="where the page's screenshot at a phone's width goes")
    parser.add_argument("--keep", action="store_true", help="keep the scratch folder")
    args = parser.parse_args()
    for name in ("server", "sim", "plugin", "screenshot", "phone_screenshot"):  # the children run in the scratch folder
        if getattr(args, name):
            setattr(args, name, os.path.abspath(getattr(args, name)))

    try:
        import selenium  # noqa: F401
    except ImportError:
        return skip_or_fail("Selenium is missing for " + sys.executable)
    args.chromium = find_program("QIRDOME_CHROMIUM", ("chromium", "chromium-browser"))
    if not args.chromium:
        return skip_or_fail("Chromium is missing (or QIRDOME_CHROMIUM names no program)")
    args.chromedriver = find_program("QIRDOME_CHROMEDRIVER", ("chromedriver",))
    if not args.chromedriver:
        return skip_or_fail("chromedriver is missing (or QIRDOME_CHROMEDRIVER names no program)")

    scratch = tempfile.mkdtemp(prefix="qirdome-browser-")
    failed = True
    try:
        code = run(args, scratch)
        failed = code != 0
        return code
    except Exception as e:  # a Failure, or Selenium's own errors
        if not isinstance(e, Failure):
            traceback.print_exc()
        print("FAIL: %s" % e)
        for name in ("qirdome-alpaca.log", "qirsim.log", "chromedriver.log"):
            path = os.path.join(scratch, name)
            if os.path.exists(path):
                text = open(path, encoding="utf-8", errors="replace").read()
                print("---- %s (last 40 lines)\n%s" % (name, "\n".join(text.splitlines()[-40:])))
        return 1
    finally:
        if args.keep or failed:
            print("scratch folder kept: " + scratch)
        else:
            shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
