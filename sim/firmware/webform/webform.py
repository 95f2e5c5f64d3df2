#!/usr/bin/env python3
"""Stand-in for the gateway's local web management server.

Serves the band-steering form on loopback the way the firmware's server does
for the agent: the "Authorization" header must hold the access token and
"postSecurityFlag" the checksum of the body before it; then the Wi-Fi values
are written into the flash store file that the `flash` stand-in reads, and
the answer redirects to the form's "submit-url".

Files in the state folder (--state):
  webform.port  the port, written once the server listens
  webform.log   one JSON line per request: method, path, headers, body
  webform.mode  read at every request: "hang" holds the answer back (until
                the file changes or --hang-limit runs out), "delay <s>" answers
                after that many seconds, "500" answers 500, "stream" answers
                200 with a body that never ends (until the client goes, the
                file changes or --hang-limit runs out);
                anything else, or no file, serves normally
"""

import argparse
import hmac
import json
import os
import re
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

FORM_PATH = "/boaform/admin/formWlbandsteering"
PAGE_PATH = "/wlbandsteering.asp"
FLAG = "postSecurityFlag="
MAX_BODY = 64 * 1024

# Form field -> flash key, per radio. The confirmation field must repeat the
# passphrase.
RADIOS = [
    {"ssid": "ssid24g1", "pass": "newpass24", "confirm": "confpass24",
     "keys": {"ssid24g1": "WLAN1_SSID", "newpass24": "WLAN1_WPA_PSK", "sta_control": "WIFI_STA_CONTROL"}},
    {"ssid": "ssid5g1", "pass": "newpass5", "confirm": "confpass5",
     "keys": {"ssid5g1": "SSID", "newpass5": "WLAN_WPA_PSK"}},
]


def checksum(text):
    """The security flag: big-endian 32-bit words of code points, summed
    modulo 2^32, folded once to 16 bits and complemented."""
    cps = [ord(c) for c in text]
    total = 0
    full = len(cps) - len(cps) % 4
    for i in range(0, full, 4):
        word = (cps[i] << 24) | (cps[i + 1] << 16) | (cps[i + 2] << 8) | cps[i + 3]
        total = (total + word) & 0xFFFFFFFF
    tail = cps[full:]
    for shift, cp in zip((24, 16, 8), tail):
        total = (total + (cp << shift)) & 0xFFFFFFFF
    fold = ((total & 0xFFFF) + (total >> 16)) & 0xFFFF
    return ~fold & 0xFFFF


class Store:
    """The flash store file: KEY=VALUE lines, replaced whole on each write."""

    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()

    def write(self, values):
        with self.lock:
            lines = []
            if os.path.exists(self.path):
                with open(self.path, encoding="utf-8", errors="surrogateescape") as f:
                    lines = f.read().splitlines()
            kept = [l for l in lines if l.split("=", 1)[0] not in values]
            kept += ["%s=%s" % kv for kv in values.items()]
            tmp = self.path + ".tmp"
            with open(tmp, "w", encoding="utf-8", errors="surrogateescape") as f:
                f.write("".join(l + "\n" for l in kept))
                # A power cut must leave the old store or the new one, never
                # an empty file: the data reaches flash before the rename does.
                f.flush()
                os.fsync(f.fileno())
            os.replace(tmp, self.path)
            folder = os.open(os.path.dirname(os.path.abspath(self.path)), os.O_RDONLY)
            try:
                os.fsync(folder)
            finally:
                os.close(folder)


def form_values(fields):
    """Flash values of a posted form, or the reason it is refused."""
    values = {}
    for radio in RADIOS:
        if radio["ssid"] not in fields and radio["pass"] not in fields:
            continue
        ssid = fields.get(radio["ssid"], "")
        passphrase = fields.get(radio["pass"], "")
        if not ssid:
            return None, "the network name is empty"
        if not passphrase:
            return None, "the passphrase is empty"
        if fields.get(radio["confirm"]) != passphrase:
            return None, "the passphrase confirmation differs"
        for field, key in radio["keys"].items():
            if field in fields:
                values[key] = fields[field]
    if "WIFI_STA_CONTROL" in values and values["WIFI_STA_CONTROL"] not in ("0", "1"):
        return None, "band steering must be 0 or 1"
    for value in values.values():
        # One line per key in the store.
        if any(ord(c) < 0x20 or ord(c) == 0x7F for c in value):
            return None, "a value holds a control character"
    if not values:
        return None, "nothing to apply"
    return values, None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "webform-standin"

    def log_message(self, fmt, *args):
        pass

    def record(self, body):
        entry = {"method": self.command, "path": self.path,
                 "headers": [[k, v] for k, v in self.headers.items()],
                 "body": body}
        with self.server.log_lock:
            with open(self.server.log_path, "a", encoding="utf-8") as f:
                f.write(json.dumps(entry) + "\n")

    def mode(self):
        try:
            with open(self.server.mode_path, encoding="utf-8") as f:
                return f.read().strip()
        except OSError:
            return ""

    def answer(self, status, text, location=None):
        data = text.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        if location:
            self.send_header("Location", location)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def special(self):
        """Answers for the test modes; True when one was given."""
        mode = self.mode()
        if mode == "hang":
            end = time.monotonic() + self.server.hang_limit
            while self.mode() == "hang" and time.monotonic() < end:
                time.sleep(0.05)
            self.close_connection = True
            return True
        if mode.startswith("delay "):
            # A slow server: this request is answered, late.
            time.sleep(float(mode.split()[1]))
            return False
        if mode == "500":
            self.answer(500, "<html><body>Internal Server Error</body></html>")
            return True
        if mode == "stream":
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Connection", "close")
            self.end_headers()
            chunk = b"<p>" + b"x" * 65530 + b"</p>\n"
            end = time.monotonic() + self.server.hang_limit
            try:
                while self.mode() == "stream" and time.monotonic() < end:
                    self.wfile.write(chunk)
            except OSError:
                pass  # the client went: what the mode is for
            self.close_connection = True
            return True
        return False

    def do_GET(self):
        self.record("")
        if self.special():
            return
        if urllib.parse.urlsplit(self.path).path == PAGE_PATH:
            self.answer(200, "<html><body>Band steering settings</body></html>")
        else:
            self.answer(404, "<html><body>Not Found</body></html>")

    def do_POST(self):
        try:
            length = int(self.headers.get("Content-Length", "0"))
        except ValueError:
            length = -1
        if length < 0 or length > MAX_BODY:
            self.close_connection = True
            self.answer(413, "<html><body>Bad length</body></html>")
            return
        raw = self.rfile.read(length)
        body = raw.decode("utf-8", errors="replace")
        self.record(body)
        if self.special():
            return
        if urllib.parse.urlsplit(self.path).path != FORM_PATH:
            self.answer(404, "<html><body>Not Found</body></html>")
            return
        token = self.headers.get("Authorization", "")
        if not hmac.compare_digest(token.encode(), self.server.token.encode()):
            self.answer(403, "<html><body>Forbidden</body></html>")
            return
        at = body.rfind(FLAG)
        flag = body[at + len(FLAG):] if at >= 0 else ""
        signed = body[:at]
        if (at <= 0 or body[at - 1] != "&" or not re.fullmatch(r"0|[1-9][0-9]{0,4}", flag)
                or int(flag) != checksum(signed)):
            self.answer(403, "<html><body>Forbidden: bad security flag</body></html>")
            return
        fields = {}
        for name, value in urllib.parse.parse_qsl(signed, keep_blank_values=True):
            fields[name] = value
        values, why = form_values(fields)
        if values is None:
            # The firmware shows an error page and keeps the old values.
            self.answer(200, "<html><body>ERROR: %s</body></html>" % why)
            return
        self.server.store.write(values)
        target = fields.get("submit-url", "")
        # Only pages of this server: never an absolute or scheme-relative URL.
        if not target.startswith("/") or target.startswith("//"):
            target = "/"
        self.answer(302, "<html><body>Redirecting</body></html>", location=target)


def read_token(settings_file):
    with open(settings_file, encoding="utf-8") as f:
        for line in f:
            key, sep, value = line.partition("=")
            if sep and key.strip() == "web_token":
                return value.strip()
    raise SystemExit("webform: no web_token in " + settings_file)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--settings", required=True, help="agent settings file (web_token)")
    parser.add_argument("--flash-store", required=True, help="KEY=VALUE file the flash tool reads")
    parser.add_argument("--state", required=True, help="folder for the port, log and mode files")
    parser.add_argument("--port", type=int, default=0, help="TCP port on 127.0.0.1 (0: any free)")
    parser.add_argument("--hang-limit", type=float, default=60, help="longest hang, seconds")
    parser.add_argument("--max-life", type=float, default=900, help="exit after this many seconds")
    args = parser.parse_args()

    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    server.token = read_token(args.settings)
    server.store = Store(args.flash_store)
    server.log_path = os.path.join(args.state, "webform.log")
    server.mode_path = os.path.join(args.state, "webform.mode")
    server.hang_limit = args.hang_limit
    server.log_lock = threading.Lock()

    # Bounded life: a server left behind by a crashed test still goes away.
    timer = threading.Timer(args.max_life, server.shutdown)
    timer.daemon = True
    timer.start()

    port_file = os.path.join(args.state, "webform.port")
    with open(port_file + ".tmp", "w", encoding="utf-8") as f:
        f.write("%d\n" % server.server_address[1])
    os.replace(port_file + ".tmp", port_file)
    try:
        server.serve_forever(poll_interval=0.2)
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
