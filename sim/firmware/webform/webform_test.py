"""Checks of the stand-in web form server: what it accepts, refuses and stores."""

import http.client
import os
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # keep the source folder clean
sys.path.insert(0, HERE)
import webform  # noqa: E402

TOKEN = "ab" * 32
PATH = "/boaform/admin/formWlbandsteering"


def signed(pairs):
    text = urllib.parse.urlencode(pairs) + "&"
    return text + "postSecurityFlag=%d" % webform.checksum(text)


GOOD = [("confpass24", "pw 1"), ("newpass24", "pw 1"), ("save", "Apply Changes"),
        ("ssid24g1", "net"), ("sta_control", "1"), ("submit-url", "/wlbandsteering.asp")]


class StandIn(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        d = self.dir.name
        with open(os.path.join(d, "quorvan.conf"), "w") as f:
            f.write("# test\nweb_token = %s\n" % TOKEN)
        self.store = os.path.join(d, "flash.store")
        with open(self.store, "w") as f:
            f.write("HW_SERIAL_NO=SN1\nWLAN1_SSID=old\n")
        self.proc = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "webform.py"), "--settings",
             os.path.join(d, "quorvan.conf"), "--flash-store", self.store, "--state", d,
             "--max-life", "120"])
        port_file = os.path.join(d, "webform.port")
        end = time.monotonic() + 20
        while not os.path.exists(port_file):
            self.assertLess(time.monotonic(), end, "stand-in did not start")
            time.sleep(0.02)
        with open(port_file) as f:
            self.port = int(f.read())

    def tearDown(self):
        self.proc.kill()
        self.proc.wait(10)
        self.dir.cleanup()

    def post(self, body, token=TOKEN):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        headers = {"Content-Type": "application/x-www-form-urlencoded"}
        if token is not None:
            headers["Authorization"] = token
        conn.request("POST", PATH, body=body.encode(), headers=headers)
        resp = conn.getresponse()
        data = resp.read().decode()
        conn.close()
        return resp, data

    def stored(self):
        with open(self.store) as f:
            return f.read()

    def test_checksum_known_values(self):
        self.assertEqual(webform.checksum("abc"), 15261)
        self.assertEqual(webform.checksum(""), 65535)
        self.assertEqual(webform.checksum("~~~~~~~~"), 1543)

    def test_good_post_stores_and_redirects(self):
        resp, _ = self.post(signed(GOOD))
        self.assertEqual(resp.status, 302)
        self.assertEqual(resp.getheader("Location"), "/wlbandsteering.asp")
        self.assertEqual(self.stored(),
                         "HW_SERIAL_NO=SN1\nWLAN1_SSID=net\nWLAN1_WPA_PSK=pw 1\nWIFI_STA_CONTROL=1\n")

    def test_bad_token_or_flag_is_forbidden(self):
        good = signed(GOOD)
        form, flag = good.rsplit("postSecurityFlag=", 1)
        cases = {
            "wrong token": (good, "cd" * 32),
            "no token": (good, None),
            "token with a scheme word": (good, "Bearer " + TOKEN),
            "wrong flag": (form + "postSecurityFlag=%d" % ((int(flag) + 1) % 65536), TOKEN),
            "leading zero": (form + "postSecurityFlag=0" + flag, TOKEN),
            "no flag": (form, TOKEN),
            "flag not a number": (form + "postSecurityFlag=x", TOKEN),
            "no separator before the flag": (form[:-1] + "postSecurityFlag=" + flag, TOKEN),
        }
        for name, (body, token) in cases.items():
            with self.subTest(name):
                resp, _ = self.post(body, token)
                self.assertEqual(resp.status, 403)
        self.assertEqual(self.stored(), "HW_SERIAL_NO=SN1\nWLAN1_SSID=old\n")

    def test_refused_values_keep_the_store(self):
        def change(**kw):
            return [(k, kw.get(k, v)) for k, v in GOOD]
        cases = {
            "empty name": change(ssid24g1=""),
            "empty passphrase": change(newpass24="", confpass24=""),
            "confirmation differs": change(confpass24="other"),
            "band steering not 0 or 1": change(sta_control="2"),
            "line feed in a value": change(ssid24g1="a\nWLAN1_WPA_PSK=x"),
        }
        for name, pairs in cases.items():
            with self.subTest(name):
                resp, data = self.post(signed(pairs))
                self.assertEqual(resp.status, 200)
                self.assertIn("ERROR", data)
        self.assertEqual(self.stored(), "HW_SERIAL_NO=SN1\nWLAN1_SSID=old\n")

    def test_redirect_stays_on_this_server(self):
        for target in ("http://example.com/", "//example.com/x", "relative.asp"):
            with self.subTest(target):
                pairs = [(k, target if k == "submit-url" else v) for k, v in GOOD]
                resp, _ = self.post(signed(pairs))
                self.assertEqual(resp.status, 302)
                self.assertEqual(resp.getheader("Location"), "/")


if __name__ == "__main__":
    unittest.main()
