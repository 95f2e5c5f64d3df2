"""Tests of the fleet tool: the arithmetic of slices and identities, a small
fleet run locally, the clean-up after an interruption, and the external mode
against a broker and broker-access service started beforehand.

The build folder comes from QUORVAN_BUILD (default build/default)."""

import ctypes
import glob
import json
import os
import secrets
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import fleet  # noqa: E402
import fleet_cloud  # noqa: E402
import fleet_machine  # noqa: E402

BUILD = os.environ.get("QUORVAN_BUILD", os.path.join(fleet_cloud.SRC, "build/default"))
QUICK = ["--settle", "0.5", "--idle", "1", "--up-limit", "90", "--sweep-limit", "30"]


class Slices(unittest.TestCase):
    def test_split_covers_the_fleet_once_in_near_equal_parts(self):
        for total, parts in ((1, 1), (10, 3), (1000, 7), (5, 5), (1001, 2)):
            slices = fleet.split(total, parts)
            self.assertEqual(len(slices), parts)
            self.assertEqual(sum(size for size, _ in slices), total)
            offset = 0
            for size, off in slices:
                self.assertEqual(off, offset, (total, parts))
                offset += size
            sizes = [size for size, _ in slices]
            self.assertLessEqual(max(sizes) - min(sizes), 1)

    def test_split_refuses_empty_slices(self):
        for total, parts in ((3, 4), (5, 0), (0, 1)):
            with self.assertRaises(ValueError):
                fleet.split(total, parts)

    def test_slices_never_share_an_identity(self):
        seen = {}
        for size, offset in fleet.split(2000, 3):
            for k in range(size):
                i = fleet.identity(offset + k)
                for field in ("mac", "asks", "login", "serial"):
                    key = (field, i[field])
                    self.assertNotIn(key, seen, "gateway %d and %s" % (offset + k, seen.get(key)))
                    seen[key] = offset + k

    def test_identity_forms(self):
        i = fleet.identity(0x0123456789)
        self.assertEqual(i["mac"], "020123456789")
        self.assertEqual(i["asks"], "020123456789".upper())
        self.assertEqual(i["login"], "gw_020123456789")
        last = fleet.identity(fleet.MAX_INDEX - 1, "dev-{MAC}-{index}")
        self.assertEqual(last["mac"], "02ffffffffff")
        self.assertEqual(last["login"], "dev-02FFFFFFFFFF-%d" % (fleet.MAX_INDEX - 1))
        for bad in (-1, fleet.MAX_INDEX):
            with self.assertRaises(ValueError):
                fleet.identity(bad)

    def test_check_slice(self):
        fleet.check_slice(1, 0)
        fleet.check_slice(10, fleet.MAX_INDEX - 10)
        for size, offset in ((0, 0), (5, -1), (11, fleet.MAX_INDEX - 10)):
            with self.assertRaises(ValueError, msg=(size, offset)):
                fleet.check_slice(size, offset)

    def test_auth_ports_follow_the_index_and_avoid_taken_ones(self):
        low, _ = fleet_machine.local_port_range()
        a = fleet_machine.auth_ports(range(1000, 1003))
        b = fleet_machine.auth_ports(range(1003, 1006))
        self.assertEqual(len(set(a + b)), 6)
        self.assertTrue(all(1024 < p < low for p in a + b))
        with socket.socket() as held:
            held.bind(("127.0.0.1", a[1]))
            again = fleet_machine.auth_ports(range(1000, 1003))
        self.assertEqual((again[0], again[2]), (a[0], a[2]))
        self.assertNotIn(again[1], a)
        self.assertTrue(1024 < again[1] < low)

    def test_plan_prints_each_machines_slice(self):
        out = subprocess.run([sys.executable, "-B", os.path.join(HERE, "fleet.py"),
                              "--plan", "10", "3"], capture_output=True, text=True, check=True)
        self.assertEqual(out.stdout.splitlines(), [
            "machine 1: --size 4 --offset 0",
            "machine 2: --size 3 --offset 4",
            "machine 3: --size 3 --offset 7"])

    def test_idle_figures_by_thread_name(self):
        # A thread that spins under a name of its own shows its CPU under it.
        named, stop = threading.Event(), threading.Event()

        def spin():
            ctypes.CDLL(None).prctl(15, b"spinner", 0, 0, 0)  # PR_SET_NAME
            named.set()
            while not stop.is_set():
                pass
        before = fleet_machine.thread_counts(os.getpid())
        t = threading.Thread(target=spin)
        t.start()
        named.wait(10)
        time.sleep(0.2)
        mid = fleet_machine.thread_counts(os.getpid())
        stop.set()
        t.join()
        self.assertIn("spinner", [name for name, _, _ in mid.values()])
        spun = [cpu for name, cpu, _ in mid.values() if name == "spinner"][0]
        self.assertGreater(spun, 0)
        # Summing: a thread alive at both ends by its difference, one started
        # meanwhile whole, one that ended not at all; threads of one name in
        # several processes together.
        a = {(1, "10"): ("loop", 1.0, 100), (1, "11"): ("gone", 5.0, 50),
             (2, "10"): ("loop", 2.0, 10)}
        b = {(1, "10"): ("loop", 1.5, 104), (1, "12"): ("new", 0.25, 2),
             (2, "10"): ("loop", 2.5, 16)}
        self.assertEqual(fleet_machine.by_thread_name(a, b, 10.0),
                         [["loop", 10.0, 1.0], ["new", 2.5, 0.2]])
        self.assertEqual(fleet_machine.by_thread_name(before, before, 1.0)[0][1:], [0.0, 0.0])


def processes_under(folder):
    """Processes whose working folder or command line lies under `folder`."""
    found = []
    for proc in glob.glob("/proc/[0-9]*"):
        try:
            cwd = os.readlink(proc + "/cwd")
            with open(proc + "/cmdline", "rb") as f:
                cmd = f.read().decode(errors="replace")
        except OSError:
            continue
        if cwd.startswith(folder) or folder in cmd:
            found.append((proc, cmd.replace("\0", " ")))
    return found


class FleetRun(unittest.TestCase):
    """Runs the tool as a user does; its scratch folders go to a private
    TMPDIR, which must be empty again afterwards."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="fleet-test.")
        self.scratch = os.path.join(self.tmp, "scratch")
        os.makedirs(self.scratch)
        self.out = os.path.join(self.tmp, "out")
        self.env = dict(os.environ, TMPDIR=self.scratch)

    def tearDown(self):
        for proc, _ in processes_under(self.scratch):
            try:
                os.kill(int(proc.rsplit("/", 1)[1]), signal.SIGKILL)
            except OSError:
                pass
        subprocess.run(["rm", "-rf", self.tmp])

    def fleet(self, *args, timeout=240):
        return subprocess.run([sys.executable, "-B", os.path.join(HERE, "fleet.py"), "--build",
                               BUILD, "--out", self.out] + list(args),
                              capture_output=True, text=True, env=self.env, timeout=timeout)

    def assertCleanedUp(self):
        self.assertEqual(processes_under(self.scratch), [])
        self.assertEqual(os.listdir(self.scratch), [])

    def test_small_fleet_comes_up_answers_and_survives_a_broker_restart(self):
        run = self.fleet("--size", "3", "--offset", "40", "--start-window", "2", *QUICK)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        with open(os.path.join(self.out, "fleet-3.json")) as f:
            r = json.load(f)
        self.assertEqual((r["up"]["online"], r["up"]["synced"]), (3, 3))
        self.assertEqual((r["sweep"]["gets"], r["sweep"]["answered"]), (3, 3))
        self.assertGreater(r["sweep"]["p99_ms"], 0)
        self.assertEqual(r["restart"]["synced"], 3)
        self.assertIsNotNone(r["restart"]["seconds"])
        self.assertEqual(r["restart"]["reboot_requests"], 0)
        # Every gateway's return counted at the broker, per second.
        arrivals = r["restart"]["arrivals_per_second"]
        self.assertGreaterEqual(sum(arrivals), 3)
        self.assertEqual(r["restart"]["arrivals_peak_per_second"], max(arrivals))
        self.assertIsNotNone(r["restart"]["all_back_seconds"])
        self.assertLessEqual(r["restart"]["all_back_seconds"], len(arrivals))
        self.assertEqual(r["reboot_requests"], 0)
        self.assertEqual(r["agents_exited"], 0)
        self.assertGreater(r["memory_kb"]["Private_Dirty"]["max"], 0)
        self.assertEqual(r["threads_per_agent"]["median"] > 0, True)
        # The picture opens: well-formed SVG with the restart marked.
        svg = ET.parse(os.path.join(self.out, "fleet-3.svg")).getroot()
        self.assertTrue(svg.tag.endswith("svg"))
        texts = [t.text for t in svg.iter() if t.tag.endswith("text")]
        self.assertIn("broker killed", texts)
        self.assertIn("all online and synced", run.stdout)
        self.assertCleanedUp()

    def test_interrupted_run_leaves_nothing_behind(self):
        p = subprocess.Popen([sys.executable, "-B", os.path.join(HERE, "fleet.py"), "--build",
                              BUILD, "--out", self.out, "--size", "3", "--offset", "80", *QUICK],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env=self.env)
        try:
            for line in p.stdout:
                if line.startswith("== Power on"):
                    break
            time.sleep(1)
            self.assertNotEqual(processes_under(self.scratch), [])
            p.send_signal(signal.SIGTERM)
            p.wait(60)
            err = p.stderr.read()
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
            p.stdout.close()
            p.stderr.close()
        self.assertEqual(p.returncode, 130, err)
        self.assertCleanedUp()
        self.assertFalse(os.path.exists(os.path.join(self.out, "fleet-3.json")))


class ExternalMode(unittest.TestCase):
    """The tool against a broker and broker-access service that the test
    started itself: two slices of one fleet at once, and an outage of the
    test's making."""

    def setUp(self):
        self.procs = fleet_machine.Processes()
        self.tmp = tempfile.mkdtemp(prefix="fleet-ext.")

    def tearDown(self):
        self.procs.stop_all()
        subprocess.run(["rm", "-rf", self.tmp])

    def start_cloud(self, idents):
        """Broker and broker-access service for these gateways; returns the
        broker and the tool's options that aim it at them."""
        tmp = self.tmp
        pki = os.path.join(tmp, "pki")
        fleet_cloud.make_pki(pki)
        cloud_password = secrets.token_hex(12)
        pwfile = os.path.join(tmp, "cloud.password")
        with open(pwfile, "w") as f:
            f.write(cloud_password + "\n")
        broker = fleet_cloud.Broker(self.procs, os.path.join(tmp, "broker"), pki,
                                    [i["login"] for i in idents], "cloud-ext", cloud_password)
        broker.start()
        # The service checks the gateways' hashes with these secrets.
        hashes = fleet_cloud.hash_secrets()
        settings = fleet_cloud.gateway_settings(tmp, dict(
            hashes, access_host="127.0.0.1", access_fallback_host="127.0.0.1",
            mqtt_ca_file="x", mqtt_cert_file="x", mqtt_key_file="x", access_ca_file="x",
            access_cert_file="x", access_key_file="x"), 1)
        sfile = os.path.join(tmp, "service.conf")
        with open(sfile, "w") as f:
            f.write("".join("%s = %s\n" % kv for kv in settings.items()))
        grants = {i["asks"]: (i["login"], broker.passwords[i["login"]]) for i in idents}
        access, _ = fleet_cloud.start_access_server(
            self.procs, os.path.join(BUILD, "sim/cloud/access-server/access-server"), tmp, pki,
            sfile, grants, broker.uri)
        return broker, [
            "--broker", broker.uri, "--access", "127.0.0.1:%d" % access,
            "--ca", os.path.join(pki, "ca.pem"),
            "--device-cert", os.path.join(pki, "device.pem"),
            "--device-key", os.path.join(pki, "device.key"),
            "--cloud-cert", os.path.join(pki, "cloud.pem"),
            "--cloud-key", os.path.join(pki, "cloud.key"), "--cloud-user", "cloud-ext",
            "--cloud-password-file", pwfile, "--hash-secrets", sfile]

    def tool(self, out, *args):
        return subprocess.Popen([sys.executable, "-B", os.path.join(HERE, "fleet.py"), "--build",
                                 BUILD, "--out", out, *QUICK, *args],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)

    def test_two_slices_share_one_broker(self):
        slices = fleet.split(4, 2)
        idents = [fleet.identity(i) for i in range(4)]
        _, external = self.start_cloud(idents)
        runs = []
        for k, (size, offset) in enumerate(slices):
            out = os.path.join(self.tmp, "out%d" % k)
            runs.append((out, self.tool(out, "--size", str(size), "--offset", str(offset),
                                        *external)))
        for (out, p), (size, offset) in zip(runs, slices):
            text, _ = p.communicate(timeout=240)
            self.assertEqual(p.returncode, 0, text)
            with open(os.path.join(out, "fleet-%d.json" % size)) as f:
                r = json.load(f)
            self.assertEqual(r["mode"], "external")
            self.assertEqual((r["offset"], r["up"]["synced"]), (offset, size))
            # Each cloud side counted only its own slice.
            self.assertEqual((r["sweep"]["gets"], r["sweep"]["answered"]), (size, size))
            self.assertIsNone(r["restart"])
            self.assertNotIn("outage", r)
            self.assertEqual(r["reboot_requests"], 0)
        with open(os.path.join(self.tmp, "access.log")) as f:
            asked = sorted(json.loads(l)["login"] for l in f
                           if json.loads(l)["method"] == "RequestAccess")
        self.assertEqual(asked, sorted(i["asks"] for i in idents))

    def test_an_outage_command_is_measured_until_every_gateway_is_back(self):
        # The outage: the broker killed by the tool's command, started again
        # by the test once it is gone. Every gateway loses its connection.
        idents = [fleet.identity(i) for i in range(120, 123)]
        broker, external = self.start_cloud(idents)
        pid = broker.proc.pid
        out = os.path.join(self.tmp, "out")
        p = self.tool(out, "--size", "3", "--offset", "120", *external, "--outage",
                      "sh -c 'kill -9 %d && echo the broker killed by the test'" % pid)
        broker.proc.wait(240)
        broker.start()
        text, _ = p.communicate(timeout=240)
        self.assertEqual(p.returncode, 0, text)
        with open(os.path.join(out, "fleet-3.json")) as f:
            og = json.load(f)["outage"]
        self.assertEqual(og["label"], "the broker killed by the test")
        self.assertEqual((og["lost"], og["back"]), (3, 3))
        self.assertIsNotNone(og["all_back_seconds"])
        self.assertEqual(og["reboot_requests"], 0)
        self.assertEqual((og["sweep_after"]["gets"], og["sweep_after"]["answered"]), (3, 3))
        svg = ET.parse(os.path.join(out, "fleet-3.svg")).getroot()
        texts = [t.text for t in svg.iter() if t.tag.endswith("text")]
        self.assertIn("the broker killed by the test", texts)
        self.assertIn("all back", texts)


if __name__ == "__main__":
    unittest.main()
