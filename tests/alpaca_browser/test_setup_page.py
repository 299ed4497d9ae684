#!/usr/bin/python3
"""The Alpaca server's setup page in a real browser.

Serves a simulated controller (qirsim, acknowledgements on, its command log
on stderr) on a pseudo-terminal, starts qirdome-alpaca on a free loopback
port with discovery off and a settings file in a scratch folder that is also
HOME, and drives headless Chromium through chromedriver: the page comes up
unconnected, "Connect" links the dome and fills the form, a changed coast and
"Close on park" are applied and reach the controller ("N CS") and the
settings file (CloseOnPark in section QIRDome), and an out-of-range coast is
refused with nothing sent. A screenshot of the page is saved.

Exit status: 0 passed, 1 failed, 77 skipped (no Chromium, chromedriver or
Selenium; a failure instead when QIRDOME_REQUIRE_BROWSER=1). Every process
is started here and stopped by its pid, and every wait has a deadline.
"""

import argparse
import configparser
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback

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


def settings_value(path, key):
    parser = configparser.ConfigParser(interpolation=None, strict=False)
    parser.optionxform = str  # keys keep their case
    try:
        parser.read(path, encoding="utf-8")
    except configparser.Error:
        return None
    return parser.get("QIRDome", key, fallback=None)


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
    server_log = os.path.join(scratch, "qirdome-alpaca.log")

    sim = server = driver = None
    service = None
    try:
        with open(sim_log, "wb") as log:
            sim = subprocess.Popen([args.sim, "--verbose"], stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=log, env=env, cwd=scratch)
        pty = first_line(sim, 10, "qirsim")
        check(pty.startswith("/dev/"), "qirsim printed %r, not a device path" % pty)
        commands = CommandLog(sim_log)

        with open(server_log, "wb") as log:
            server = subprocess.Popen(
                [args.server, "--serial", pty, "--http-port", "0", "--discovery-port", "0",
                 "--settings", settings],
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=log, env=env,
                cwd=scratch)
        ready = first_line(server, 20, "qirdome-alpaca")
        found = re.fullmatch(r"qirdome-alpaca: listening on (http://127\.0\.0\.1:(\d+)/) "
                             r"\(discovery off\)", ready)
        check(found, "qirdome-alpaca's ready line is %r" % ready)
        base = found.group(1)

        options = webdriver.ChromeOptions()
        options.binary_location = args.chromium
        for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update",
                     "--disable-sync", "--disable-dev-shm-usage",
                     "--user-data-dir=" + os.path.join(scratch, "chromium"),
                     "--window-size=900,1000"):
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

        def status():
            return element("status").text

        driver.get(base + "setup/v1/dome/0/setup")
        wait_for("#status to say \"Not connected\" before the connect",
                 lambda: status().startswith("Not connected"), 15)
        check(not element("azimuthCoast").is_enabled(),
              "the fields are enabled before the dome is connected")

        element("connect").click()
        coast = element("azimuthCoast")
        wait_for("the form to fill after the connect",
                 lambda: coast.is_enabled() and coast.get_attribute("value") != "", 30)
        shown = float(coast.get_attribute("value"))
        check(abs(shown - 2.0) < 1e-9, "the coast shown is %r, the controller's is 2" % shown)
        close_on_park = element("closeOnPark")
        check(not close_on_park.is_selected(), "closeOnPark is checked on a fresh settings file")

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
        check(abs(float(element("azimuthCoast").get_attribute("value")) - 7) < 1e-9,
              "the coast shown after the apply is %r" % element("azimuthCoast").get_attribute("value"))
        height = driver.execute_script("return document.documentElement.scrollHeight;")
        driver.set_window_size(900, min(int(height) + 40, 2000))  # the whole form, little else
        driver.save_screenshot(args.screenshot)
        print("screenshot: " + args.screenshot)

        # A coast out of range (0 to 30). The input keeps its limits, so the
        # browser marks it, but the form does not stop at the browser's own
        # check (a user would see nothing happen): the server checks the value
        # against the field table and says why it refused it. Nothing reaches
        # the controller and the settings file stays as it is.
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
        check("azimuthCoast" in status(), "the refusal does not name the field: %r" % status())
        time.sleep(1)
        check(commands.changes_since_mark() == [],
              "a refused coast sent %r" % commands.changes_since_mark())
        check(open(settings, "rb").read() == saved_settings,
              "a refused coast changed the settings file")

        print("refusal shown: " + status())

        driver.quit()
        driver = None
        code = stop(server, "qirdome-alpaca")
        check(code == 0, "qirdome-alpaca exited with %s after SIGTERM, not 0" % code)
        print("PASS: connect, apply (coast 7 -> \"7 CS\", CloseOnPark=1), coast 400 refused")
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
    parser.add_argument("--keep", action="store_true", help="keep the scratch folder")
    args = parser.parse_args()
    for name in ("server", "sim", "plugin", "screenshot"):  # the children run in the scratch folder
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
