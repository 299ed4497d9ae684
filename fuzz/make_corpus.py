#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

Each seed is what the target reads: escaped strings from the front (a
script, then the controller's replies in the order the queries are sent;
a backslash followed by a newline ends each) and a tail of control bytes
for the serial line (all 0: a well-behaved line; see fuzz_serial.h).
Run it again after changing a seed; the files are small and committed.
"""
import os

HERE = os.path.dirname(os.path.abspath(__file__))

HELP = ("QIR Mirovanth dome controller\nRevision 1.42 QIR Mirovanth\n"
        "Commands: ? + HELP MV RE HM LR ST OP CL UP DN CS HZ LM WT ON OF RN RF RS DP\n>\n")
EXT = ("Coast: 2\rHome Azimuth: 180.00\rEncoder Counts per 360: 5000\r"
       "Watchdog Reset Time: 60\rRain-Snow enabled: 1\rRain sensors: 1\r>\r")
EXT_CAL = EXT.replace("5000", "5012")


def short(az, rot="00", d1="SHUT", d2="SHUT", rain="OFF", home=False):
    lines = [f"Posn {az:.2f}"]
    if home:
        lines.append(f"Home {az:.2f}")
    lines += [f"RL {rot}", f"D1 {d1}", f"D2 {d2}", f"RAIN {rain}"]
    return "\r".join(lines) + "\r>\r"


AT_HOME = short(180.0, home=True)
LINK = [HELP, AT_HOME, EXT, EXT, EXT, EXT]


def esc(s):
    return s.replace("\\", "\\\\").encode("latin-1") + b"\\\n"


def seed(strings, tail=b"\0" * 64):
    return b"".join(esc(s) for s in strings) + tail


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def parse_seeds():
    # text, key, trimming set; the last byte picks the delimiter.
    cases = {
        "short_cr": ([short(123.45, "01", "OPEN", "OPENING"), "Posn", " \r\n"], 0),
        "short_home": ([AT_HOME, "Home", " "], 0),
        "ext_cr": ([EXT, "Encoder Counts per 360", " \r\n"], 0),
        "help_lf": ([HELP, "Revision", "\r\n"], 1),
        "field_space": (["Posn  -10.50 extra", "", " "], 2),
        "field_colon": (["Watchdog Reset Time: 60: 5", "Time", " "], 3),
        "crlf_lines": (["RL 00\r\nD1 SHUT\r\n>\r\n", "D1 ", ""], 0),
        "only_delims": (["\r\r\r", "x", "\r"], 0),
    }
    for name, (strings, delim) in cases.items():
        write("fuzz_parse", name, seed(strings, bytes([delim])))


def exchange_seeds():
    write("fuzz_exchange", "replies", seed([AT_HOME, EXT, HELP, "ok\r>\r"]))
    # Byte 3 everywhere: three bytes per poll on a "123.40 MV" exchange read back.
    write("fuzz_exchange", "chunks_of_3", seed([short(10.0), EXT], b"\3" * 200))
    write("fuzz_exchange", "prompt_first", seed([">\rPosn 1.00\rRL 00\r", "x>\ny"]))
    write("fuzz_exchange", "no_prompt", seed(["Posn 1.00\rRL 00\rD1 SHUT"]))
    write("fuzz_exchange", "nul_bytes", seed(["Posn \0 1.00\r\0>\r"]))
    write("fuzz_exchange", "full_buffer", seed(["A" * 2048, "B" * 2047 + ">\r", "C" * 2100]))
    write("fuzz_exchange", "silence", seed(["", "", ""]))
    # The last byte, read first, sends "HM" without a reply buffer; its
    # acknowledgement is collected before the status queries that follow.
    write("fuzz_exchange", "acknowledged_command",
          seed(["OK\r>\r", short(10.0), "OK\r>\r", EXT], b"\0" * 63 + bytes([10])))


def status_seeds():
    moving = short(95.5, "01", "OPENING", "SHUT")
    write("fuzz_status", "link_and_read",
          seed(["LSEVamhzer1234567k"] + LINK +
               [moving, EXT, moving, moving, AT_HOME, moving, moving, moving] + [EXT] * 8))
    write("fuzz_status", "dropout_panels",
          seed(["LDzezeX"] + LINK + [short(0, d1="OPEN", d2="SHUT"), short(0, d1="OPEN", d2="SHUT"),
                                     short(0, d1="OPEN", d2="OPEN"), short(0, d1="OPEN", d2="OPEN")]))
    write("fuzz_status", "odd_values",
          seed(["Lamh134"] + LINK +
               ["Posn -10.50\rRL 000\r>\r", "Posn 370.25\rRR 00\rD1 open\r>\r",
                "Home\rRL\r>\r",
                "Coast:\rEncoder Counts per 360: 99999999999\r>\r",
                "Encoder Counts per 360\r>\r", "Watchdog Reset Time: x\r>\r"]))
    write("fuzz_status", "silent_help", seed(["LV"] + [""] * 10))
    write("fuzz_status", "no_revision", seed(["LVV", "help\n>\n", AT_HOME] + [EXT] * 4 + ["help\n>\n", HELP]))
    write("fuzz_status", "calibrating", seed(["LKaVk"] + LINK))
    write("fuzz_status", "hosts_view",
          seed(["LlustsDsKsXs"] + LINK +
               [moving, EXT, "Posn -10.50\rRL 000\r>\r", "Posn 370.25\rHome x\rRR 01\rD1 STOPPED\r>\r",
                short(12.5, d1="CLOSING", d2="OPEN")]))


def host_seeds():
    moving = short(200.0, "01")
    write("fuzz_host", "slew",
          seed(["LFag270GGGa"] + LINK + [AT_HOME, AT_HOME, moving, moving, moving, moving,
                                          short(270.0), short(270.0), short(270.0), short(270.0)]))
    write("fuzz_host", "slew_misses",
          seed(["Lg10GGGG"] + LINK + [short(13.2)] * 8))
    dshut = short(180.0, home=True)
    write("fuzz_host", "open_dropout",
          seed(["DLOoooo"] + LINK + [dshut, short(180, d1="OPENING"), dshut,
                                     short(180, d1="OPEN"), short(180, d1="OPEN"),
                                     short(180, d1="OPEN", d2="OPENING"), short(180, d1="OPEN", d2="OPENING"),
                                     short(180, d1="OPEN", d2="OPEN"), short(180, d1="OPEN", d2="OPEN")]))
    write("fuzz_host", "rain",
          seed(["LOo"] + LINK + [short(180, rain="ON")] * 3))
    write("fuzz_host", "park_close",
          seed(["kLPppp"] + LINK + [short(180, d1="OPEN", d2="OPEN"), moving, moving,
                                     short(180, d1="SHUT", d2="SHUT"), AT_HOME, AT_HOME,
                                     AT_HOME, AT_HOME, AT_HOME]))
    write("fuzz_host", "unpark_open",
          seed(["nLUuuCc"] + LINK + [AT_HOME, AT_HOME, short(180, d1="OPENING"), short(180, d1="OPENING"),
                                     short(180, d1="OPEN"), short(180, d1="OPEN"), short(180, d1="OPEN")]))
    write("fuzz_host", "home_and_sync",
          seed(["LHhhs-10.5a"] + LINK + [moving, short(178.4), short(178.4), AT_HOME, AT_HOME]))
    write("fuzz_host", "calibrate",
          seed(["LKtxbt"] + LINK + [moving, short(180), EXT_CAL, short(100)] + [AT_HOME] * 3))
    write("fuzz_host", "unlinked_calls", seed(["agOCPUHGocpuhsbFT"]))
    write("fuzz_host", "silent_link", seed(["LaL", "", "", "", "", "", HELP] + LINK[1:]))
    write("fuzz_host", "settings_dialog", seed(["SLS"] + LINK + [EXT] * 7))
    write("fuzz_host", "long_port", seed(["NLT"] + LINK, b"\0" * 64 + b"\xff"))


def alpaca_seeds():
    # A byte for the stand-in's state (1: linked), then requests of
    # length-prefixed fields: verb, path, a count, and per parameter a byte
    # (0 query, 1 body), its name and its value. One seed per member at
    # least, the linked ones after a connect.
    import struct

    def f(text):
        b = text.encode("latin-1") if isinstance(text, str) else text
        return struct.pack("<H", len(b)) + b

    def req(verb, path, *params):
        out = f(verb) + f(path) + bytes([len(params)])
        for where, name, value in params:
            out += bytes([0 if where == "?" else 1]) + f(name) + f(value)
        return out

    def seed(name, *requests, state=1):
        write("fuzz_alpaca", name, bytes([state]) + b"".join(requests))

    d = "/api/v1/dome/0/"
    tid = ("?", "ClientTransactionID", "12")
    reads = ["altitude", "athome", "atpark", "azimuth", "canfindhome", "canpark",
             "cansetaltitude", "cansetazimuth", "cansetpark", "cansetshutter", "canslave",
             "cansyncazimuth", "connected", "connecting", "description", "devicestate",
             "driverinfo", "driverversion", "interfaceversion", "name", "shutterstatus",
             "slaved", "slewing", "supportedactions"]
    for m in reads:
        seed("get_" + m, req("GET", d + m, tid, ("?", "ClientID", "3")))
    for m in ["abortslew", "closeshutter", "openshutter", "findhome", "park", "setpark",
              "connect", "disconnect"]:
        seed("put_" + m, req("PUT", d + m, ("=", "ClientTransactionID", "4")))
    seed("connect_then_slew", req("PUT", d + "connected", ("=", "Connected", "True")),
         req("PUT", d + "slewtoazimuth", ("=", "Azimuth", "359.99")),
         req("GET", d + "slewing"), state=0)
    seed("slew_nan", req("PUT", d + "slewtoazimuth", ("=", "Azimuth", "NaN")))
    seed("slew_miscased", req("PUT", d + "slewtoazimuth", ("=", "azimuth", "10")))
    seed("sync_exponent", req("PUT", d + "synctoazimuth", ("=", "Azimuth", "-1e-3")))
    seed("sync_newline", req("PUT", d + "synctoazimuth", ("=", "Azimuth", "10\n")))
    seed("slaved", req("PUT", d + "slaved", ("=", "Slaved", "False")),
         req("PUT", d + "slaved", ("=", "Slaved", "True")))
    seed("slewtoaltitude", req("PUT", d + "slewtoaltitude", ("=", "Altitude", "45")))
    seed("action", req("PUT", d + "action", ("=", "Action", "x"), ("=", "Parameters", "")))
    for m in ["commandblind", "commandbool", "commandstring"]:
        seed(m, req("PUT", d + m, ("=", "Command", "OP"), ("=", "Raw", "True")))
    seed("wrong_verb", req("DELETE", d + "park"))
    seed("other_device", req("GET", "/api/v1/dome/7/azimuth"))
    seed("unlinked", req("PUT", d + "openshutter"), req("GET", d + "azimuth"), state=0)
    for m in ["apiversions", "v1/description", "v1/configureddevices"]:
        seed("management_" + m.replace("/", "_"), req("GET", "/management/" + m, tid))
    seed("setup_page", req("GET", "/setup"), req("GET", "/setup/v1/dome/0/setup"))
    seed("setup_state", req("GET", "/setup/v1/dome/0/state"))
    seed("favicon", req("GET", "/favicon.ico"), req("HEAD", "/favicon.ico"))
    seed("settings", req("PUT", "/setup/v1/dome/0/settings", ("=", "homePosition", "190.5"),
                         ("=", "disableDropout", "1"), ("=", "ticksPerRev", "\xff")))
    seed("settings_hex", req("PUT", "/setup/v1/dome/0/settings", ("=", "homePosition", "0x10")))
    seed("calibrate", req("PUT", "/setup/v1/dome/0/calibrate"), state=5)

    # The safety monitor: 0x10 safe, 0x20 connected (the link shared with
    # the dome's bit 1).
    m = "/api/v1/safetymonitor/0/"
    for r in ["connected", "connecting", "description", "devicestate", "driverinfo",
              "driverversion", "interfaceversion", "issafe", "name", "supportedactions"]:
        seed("safety_get_" + r, req("GET", m + r, tid), state=0x31)
    seed("safety_connect_then_issafe",
         req("PUT", m + "connected", ("=", "Connected", "True"), ("=", "ClientID", "4")),
         req("GET", m + "issafe"), req("PUT", m + "disconnect"), req("GET", m + "issafe"),
         state=0x10)
    seed("safety_methods", req("PUT", m + "connect"),
         req("PUT", m + "action", ("=", "Action", "x"), ("=", "Parameters", "")),
         *[req("PUT", m + c, ("=", "Command", "?"), ("=", "Raw", "True"))
           for c in ["commandblind", "commandbool", "commandstring"]], state=0x20)
    seed("safety_setup", req("GET", "/setup/v1/safetymonitor/0/setup"),
         req("GET", "/setup/v1/safetymonitor/0/state"), state=0x30)


def http_seeds():
    # Bytes as a client sends them on the connection, one or more requests.
    host = "Host: 127.0.0.1:11111\r\n"
    form = "Content-Type: application/x-www-form-urlencoded\r\n"
    d = "/api/v1/dome/0/"

    def put(path, body, extra=""):
        return ("PUT %s HTTP/1.1\r\n%s%s%sContent-Length: %d\r\n\r\n%s"
                % (path, host, form, extra, len(body), body))

    def get(path, extra=""):
        return "GET %s HTTP/1.1\r\n%s%s\r\n" % (path, host, extra)

    seeds = {
        "get_azimuth": get(d + "azimuth?ClientTransactionID=3"),
        "keepalive_two": get(d + "name") + get(d + "devicestate"),
        "connect": put(d + "connected", "Connected=True&ClientID=1"),
        "slew": put(d + "slewtoazimuth", "Azimuth=10&ClientTransactionID=4"),
        "empty_last": put(d + "action", "Action=foo&Parameters="),
        "nul_path": get(d + "azimuth%00x"),
        "bad_escape": put(d + "slewtoazimuth", "Azimuth=%4"),
        "double_eq": put(d + "slewtoazimuth", "Azimuth==6"),
        "no_name": put(d + "slewtoazimuth", "=5"),
        "type_case": put(d + "action", "Action=x&Parameters=y").replace(
            "application/x-www-form-urlencoded", "Application/X-WWW-Form-URLEncoded; charset=UTF-8"),
        "foreign_host": get(d + "name").replace("127.0.0.1:11111", "evil.example:11111"),
        "foreign_origin": put(d + "openshutter", "", "Origin: http://evil.example\r\n"),
        "null_origin": put(d + "openshutter", "", "Origin: null\r\n"),
        "cross_site": put(d + "openshutter", "", "Sec-Fetch-Site: cross-site\r\n"),
        "own_origin": put("/setup/v1/dome/0/settings", "homePosition=190",
                          "Origin: http://127.0.0.1:11111\r\nSec-Fetch-Site: same-origin\r\n"),
        "no_host": "GET /setup HTTP/1.0\r\n\r\n",
        "chunked": ("PUT %sslewtoazimuth HTTP/1.1\r\n%s%sTransfer-Encoding: chunked\r\n\r\n"
                    "5\r\nAzimu\r\n7\r\nth=10.5\r\n0\r\n\r\n" % (d, host, form)),
        "big_body": put(d + "action", "Action=x&Parameters=" + "p" * 17000),
        "setup_page": get("/setup"),
        "management": get("/management/v1/configureddevices"),
        "favicon_then_more": get("/favicon.ico") + get(d + "name"),
    }
    for name, text in seeds.items():
        write("fuzz_http", name, http_one_piece(text.encode("latin-1")))

    # Several clients, slow ones and pauses (steps as fuzz_http.cpp reads
    # them: a byte, low three bits what, the next three which).
    conn = get(d + "connected").encode()
    slew = put(d + "slewtoazimuth", "Azimuth=10").encode()
    write("fuzz_http", "trickle_past_deadline",
          open_from(0) + b"".join(chunk(0, slew[i:i + 8]) + pause(3)
                                  for i in range(0, len(slew), 8)) + half_close(0))
    write("fuzz_http", "three_from_one_address",
          open_from(1) + open_from(1) + open_from(1) + chunk(0, conn) + chunk(1, conn) +
          chunk(2, conn) + pause(1))
    write("fuzz_http", "interleaved_two",
          open_from(0) + open_from(2) + chunk(0, slew[:20]) + chunk(1, conn[:10]) +
          chunk(0, slew[20:]) + pause(0) + chunk(1, conn[10:]) + half_close(0))
    write("fuzz_http", "dropped_mid_body",
          open_from(3) + chunk(0, slew[:-3]) + bytes([6]) + open_from(3) + chunk(0, conn))
    write("fuzz_http", "head_over_memory",
          open_from(0) + chunk(0, b"GET /setup HTTP/1.1\r\nX-A: ") + bytes([3, 80]) +
          chunk(0, b"\r\n\r\n"))
    write("fuzz_http", "many_addresses",
          b"".join(open_from(a) for a in range(4)) +
          b"".join(chunk(i, conn) for i in range(4)) + pause(2))


def open_from(address):
    return bytes([(address & 7) << 3])


def chunk(which, data):
    out = b""
    for i in range(0, len(data), 255):
        piece = data[i:i + 255]
        out += bytes([1 | (which & 7) << 3, len(piece)]) + piece
    return out or bytes([1 | (which & 7) << 3, 0])


def pause(n):
    return bytes([4 | (n & 7) << 3])


def half_close(which):
    return bytes([5 | (which & 7) << 3])


def http_one_piece(data):
    """A client sending data in one piece (long chunks) from 127.0.0.1."""
    out = open_from(0)
    for i in range(0, len(data), 65535):
        piece = data[i:i + 65535]
        out += bytes([2, len(piece) & 0xff, len(piece) >> 8]) + piece
    return out + half_close(0)


def indi_seeds():
    # A first byte (1: rain from the start), then steps: a kind byte (0
    # number, 1 switch, 2 text, 3 snooped, 4 fault, 5 pause), a vector (its
    # index in fuzz_indi.cpp's tables), a count byte (count - 1), and per
    # element its index and value (a number: a byte, not a multiple of 4 for
    # the double's eight bytes that follow; a switch state; a text: for
    # DEVICE_PORT a byte first, 0 the simulator's port, 1 a missing one,
    # else a length-prefixed text).
    import struct

    def num(vector, element, value):
        return bytes([0, vector, 0, element, 1]) + struct.pack("<d", value)

    def num_text(vector, element, value):
        return bytes([0, vector, 0, element, 0, len(value)]) + value.encode()

    def sw(vector, element, on=True):
        return bytes([1, vector, 0, element, 1 if on else 0])

    def text(vector, element, value):
        return bytes([2, vector, 0, element, 2, len(value)]) + value.encode()

    def port(how):
        return bytes([2, 1, 0, 0, how])

    def snoop(vector, *numbers):
        out = bytes([3, vector, 1, 1, len(numbers) - 1])
        for element, value in numbers:
            out += bytes([element, 1]) + struct.pack("<d", value)
        return out

    faults = ["silent on", "silent off", "garbage on", "garbage off", "no-prompt on",
              "no-prompt off", "truncate on", "truncate off", "unplug", "replug", "rain on",
              "rain off", "close", "paddle cw 30", "paddle ccw 200", "paddle cw", "paddle off"]

    def fault(name):
        return bytes([4, faults.index(name)])

    def wait(tenths):
        return bytes([5, tenths])

    connect, disconnect = sw(0, 0), sw(0, 1)
    seeds = {
        "goto": num(0, 0, 123.4),
        "goto_360": num(0, 0, 360.0),
        "goto_nan": num(0, 0, float("nan")),
        "goto_sexagesimal": num_text(0, 0, "12:30:00"),
        "sync": num(1, 0, 200.0),
        "relative": num(2, 0, -30.0),
        "settings": num(6, 0, 190.5) + num(7, 1, 30.0) + num(8, 0, 5.0),
        "shutter": sw(4, 0) + sw(4, 1),
        "park_unpark": sw(3, 0) + sw(3, 1),
        "motion": sw(1, 0) + sw(2, 0),
        "home_and_calibrate": sw(10, 0) + sw(11, 0),
        "options": sw(12, 0) + sw(13, 1) + sw(5, 0),
        "preset": num(5, 0, 90.0) + sw(7, 0),
        "slaved": text(0, 0, "Telescope Simulator") + sw(6, 0) +
                  snoop(3, (1, 0)) + snoop(2, (0, 51.5), (1, 0.0), (2, 100.0)) +
                  snoop(0, (0, 5.5), (1, 45.0)),
        "mount_locks": sw(8, 1) + snoop(3, (0, 1.0)) + sw(3, 0),
        "disconnect_while_turning": num(0, 0, 300.0) + disconnect + connect,
        "disconnect_while_closing": sw(4, 0) + wait(5) + sw(4, 1) + disconnect,
        "another_port": disconnect + port(1) + connect + port(0) + connect,
        "silent_controller": num(0, 0, 90.0) + fault("silent on") + wait(7) + wait(7),
        "link_lost_while_closing": sw(4, 0) + wait(3) + sw(4, 1) + fault("silent on") +
                                   wait(0x80) + fault("silent off") + connect,
        "unplugged_until_lost": num(0, 0, 200.0) + fault("unplug") + wait(0x80) +
                                fault("replug") + connect + num(0, 0, 10.0),
        "unplugged_while_turning": num(0, 0, 270.0) + fault("unplug") + wait(7) +
                                   fault("replug") + connect,
        "garbled_replies": fault("garbage on") + sw(4, 0) + wait(3) + num(0, 0, 10.0),
        "cut_replies": fault("truncate on") + sw(3, 0) + wait(3),
        "no_prompt": fault("no-prompt on") + num(1, 0, 100.0) + wait(3),
        "paddle_during_goto": num(0, 0, 100.0) + fault("paddle cw") + wait(2) +
                              fault("paddle off"),
        "rain_during_open": sw(4, 0) + fault("rain on") + wait(3),
        "close_button": sw(4, 0) + wait(2) + fault("close") + wait(3),
    }
    for name, data in seeds.items():
        write("fuzz_indi", name, b"\0" + data)
    write("fuzz_indi", "rain_open_unpark", b"\1" + sw(4, 0) + sw(5, 1) + sw(3, 1))


def domehost_seeds():
    # A first byte (1: rain from the start), then steps as fuzz_domehost.cpp
    # reads them: a kind byte and its operands.
    import struct
    faults = ["silent on", "silent off", "garbage on", "garbage off", "no-prompt on",
              "no-prompt off", "truncate on", "truncate off", "unplug", "replug", "rain on",
              "rain off", "close", "paddle cw 30", "paddle ccw 200", "paddle cw", "paddle off"]
    fields = ["homePosition", "azimuthCoast", "ticksPerRev", "disableDropout", "closeOnPark",
              "openOnUnpark", "autoShutdown", "rainShutdown", "nbRainSensors",
              "watchdogInterval"]

    def connected(on=True, safety=False):
        return bytes([0, 1 if safety else 0, 1 if on else 0])

    def method(connect, safety=False):
        return bytes([1, (1 if safety else 0) | (2 if connect else 0)])

    def slew(az, sync=False):
        return bytes([3 if sync else 2, 0]) + struct.pack("<d", az)

    def slew_text(text):
        return bytes([2, 2, len(text)]) + text.encode()

    abort, open_, close, park, home = b"\x04", b"\x05", b"\x06", b"\x07", b"\x08"

    def get(index, safety=False):
        return bytes([9, 1 if safety else 0, index])

    def settings(*pairs):
        out = bytes([10, len(pairs) - 1])
        for field, value in pairs:
            out += bytes([fields.index(field), 1, len(value)]) + value.encode()
        return out

    calibrate, state = b"\x0b", b"\x0c\0"

    def fault(name):
        return bytes([13, faults.index(name)])

    def wait(n):
        return bytes([15, n])

    c = connected()
    seeds = {
        "connect": c,
        "connect_slew": c + slew(123.4) + wait(7) + get(16) + get(3),
        "slew_edges": c + slew(359.996) + slew(360.0) + slew(float("nan")) + slew_text("1e3"),
        "sync": c + slew(200.0, sync=True) + get(3),
        "shutter": c + open_ + wait(7) + close + wait(7) + get(14),
        "park_home": c + park + wait(7) + home + wait(7) + get(2) + get(1),
        "abort_goto": c + slew(10.0) + abort + get(16),
        "safety": connected(safety=True) + get(3, safety=True) + c + connected(False) +
                  get(3, safety=True),
        "methods": method(True) + wait(7) + method(False) + method(True, safety=True) + wait(7),
        "settings": c + settings(("homePosition", "190.5"), ("closeOnPark", "1")) + wait(7) +
                    state,
        "settings_bad": c + settings(("ticksPerRev", "x"), ("homePosition", "400")),
        "calibrate": c + calibrate + wait(7) + wait(7) + state,
        "disconnect_while_turning": c + slew(300.0) + connected(False),
        "disconnect_while_closing": c + open_ + wait(4) + close + connected(False),
        "silent": c + slew(90.0) + fault("silent on") + wait(7) + wait(7) + get(16),
        "link_lost_while_closing": c + open_ + wait(4) + close + fault("silent on") +
                                   wait(0x80) + get(16) + fault("silent off") + c,
        "unplugged_until_lost": c + slew(200.0) + fault("unplug") + wait(0x80) +
                                fault("replug") + c + slew(10.0),
        "safety_keeps_link_lost": connected(safety=True) + c + fault("garbage on") +
                                  wait(0x80) + get(3, safety=True),
        "unplugged": c + slew(270.0) + fault("unplug") + wait(7) + fault("replug") + c,
        "garbled": fault("garbage on") + c + open_ + wait(5),
        "cut_short": c + fault("truncate on") + park + wait(5),
        "no_prompt": c + fault("no-prompt on") + slew(45.0) + wait(5),
        "paddle": c + fault("paddle cw") + wait(4) + fault("paddle off") + get(16),
        "close_button": c + open_ + wait(3) + fault("close") + wait(5) + get(14),
        "rain_during_open": c + open_ + fault("rain on") + wait(5) + get(3, safety=True),
        "connect_unplugged": fault("unplug") + c + get(9),
    }
    for name, data in seeds.items():
        write("fuzz_domehost", name, b"\0" + data)
    write("fuzz_domehost", "rain_open", b"\1" + c + open_ + wait(3) + park + wait(3))


if __name__ == "__main__":
    alpaca_seeds()
    http_seeds()
    indi_seeds()
    domehost_seeds()
    parse_seeds()
    exchange_seeds()
    status_seeds()
    host_seeds()
