#!/usr/bin/env python3
"""Every program's command line (--help, --version, a bad option, an option
where a value belongs), and domehost's words for the bad ports: missing, not
a terminal, nothing answering, no permission; and that a failed port is not
stored. Each run is bounded in time and has a scratch HOME."""
import os, pty, shutil, subprocess, sys, tempfile

domehost, qirsim, alpaca, indi, version, driver = sys.argv[1:7]
failures = []
scratch = tempfile.mkdtemp(prefix="qircli-")
env = dict(os.environ, HOME=scratch, QIRDOME_SETTINGS=os.path.join(scratch, "QIRDome.ini"))


def run(cmd, user=None):
    if user is not None:
        cmd = ["setpriv", "--reuid=%d" % user, "--regid=%d" % user, "--clear-groups"] + cmd
    return subprocess.run(cmd, capture_output=True, text=True, timeout=30, env=env,
                          stdin=subprocess.DEVNULL)


def check(cmd, rc, out="", err="", user=None):
    r = run(cmd, user)
    if r.returncode != rc or out not in r.stdout or err not in r.stderr:
        failures.append("%s: rc %d (want %d)\n  stdout: %s\n  stderr: %s\n  wanted: %r / %r" %
                        (" ".join(cmd), r.returncode, rc, r.stdout[:300], r.stderr[:300], out, err))


programs = [(p, n, bad) for p, n, bad in [(domehost, "domehost", 1), (qirsim, "qirsim", 1),
                                          (alpaca, "qirdome-alpaca", 2), (indi, "indi_qir_dome", 1)]
            if p and os.path.exists(p)]
for path, name, bad in programs:
    line = "%s %s (QIRDome plug-in driver version %s)" % (name, version, driver)
    check([path, "--version"], 0, out=line)
    check([path, "--help"], 0, out="usage: " + name)
    check([path, "--help"], 0, out="example: ")
    check([path, "-h"], 0, out="usage: " + name)
    check([path, "--no-such-option"], bad, err="--no-such-option")
# An option where a value belongs is refused, naming both.
for cmd, bad in [([domehost, "--port", "--timeout", "5", "status"], 1),
                 ([qirsim, "--link", "--speed", "3"], 1),
                 ([alpaca, "--serial", "--http-port", "18111"], 2)]:
    if os.path.exists(cmd[0]):
        check(cmd, bad, err="not the option " + cmd[2])

# The bad ports, through domehost.
master, slave = pty.openpty()
quiet = os.ttyname(slave)
os.close(slave)
check([domehost, "--port", "/dev/ttyUSB-none", "status"], 2, err="no such port /dev/ttyUSB-none")
check([domehost, "--port", "/dev/null", "status"], 2, err="/dev/null is not a serial port")
check([domehost, "--port", quiet, "status"], 2,
      err="nothing answered on %s (is it the controller, at 19200 baud?)" % quiet)
check([domehost, "ports", "--probe", quiet], 2, err="nothing answered on " + quiet)
check([domehost, "ports", "--probe", "/dev/null"], 2, err="/dev/null is not a serial port")
check([domehost, "ports"], 0, out="domehost ports --probe PORT")
if os.path.exists(env["QIRDOME_SETTINGS"]) and "PortName" in open(env["QIRDOME_SETTINGS"]).read():
    failures.append("a port that failed was stored:\n" + open(env["QIRDOME_SETTINGS"]).read())
if os.geteuid() == 0 and shutil.which("setpriv"):
    # A port of root's alone, opened by another user.
    os.chmod(quiet, 0o600)
    os.chmod(scratch, 0o777)
    check([domehost, "--settings", os.path.join(scratch, "nobody.ini"), "--port", quiet, "status"],
          2, err="no permission for %s: add the user to the dialout group (`sudo usermod -aG "
                 "dialout nobody`, then log in again)" % quiet, user=65534)
os.close(master)
shutil.rmtree(scratch, ignore_errors=True)

for f in failures:
    print(f)
print("%d failure(s)" % len(failures))
sys.exit(1 if failures else 0)
