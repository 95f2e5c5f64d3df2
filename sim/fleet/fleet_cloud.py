"""The parts of a fleet run: the broker, the broker-access service, the
gateways' sandboxes and the cloud side that drives them."""

import json
import os
import pwd
import secrets
import shutil
import subprocess
import threading

from fleet_machine import free_port, listening, wait_for

SRC = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def make_pki(folder):
    subprocess.run([os.path.join(SRC, "sim/cloud/make-pki"), folder], check=True)


def hash_secrets():
    """The credential-hash secrets of the fleet's firmware: every gateway and
    the broker-access service share them."""
    return {
        "access_hash_prefix": secrets.token_hex(2)[:3],
        "access_hash_suffix": secrets.token_hex(2)[:3],
        "access_hash_salt": secrets.token_hex(15)[:29],
    }


def read_settings(path):
    out = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#") or "=" not in line:
                continue
            key, _, value = line.partition("=")
            out[key.strip()] = value.strip()
    return out


class Broker:
    """mosquitto for the fleet: the shared configuration of the simulated
    cloud, each gateway's login in the password file, and the connection
    limits a fleet needs."""

    def __init__(self, procs, folder, pki, logins, cloud_user, cloud_password):
        self.procs, self.folder = procs, folder
        os.makedirs(folder, exist_ok=True)
        self.port = free_port()
        self.passwords = {login: secrets.token_hex(12) for login in logins}
        passwd = os.path.join(folder, "passwd")
        fd = os.open(passwd, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            for login, pw in self.passwords.items():
                f.write("%s:%s\n" % (login, pw))
            f.write("%s:%s\n" % (cloud_user, cloud_password))
        # One run of the tool hashes every line in place.
        subprocess.run(["mosquitto_passwd", "-U", passwd], check=True)
        with open(os.path.join(SRC, "sim/cloud/mosquitto.acl.in")) as f:
            acl = f.read().replace("@CLOUD_USER@", cloud_user)
        with open(os.path.join(folder, "acl"), "w") as f:
            f.write(acl)
        with open(os.path.join(SRC, "sim/cloud/mosquitto.conf.in")) as f:
            conf = f.read()
        for key, value in {"@USER@": pwd_name(), "@PASSWORD_FILE@": passwd,
                           "@ACL_FILE@": os.path.join(folder, "acl"), "@PORT@": str(self.port),
                           "@CA_FILE@": os.path.join(pki, "ca.pem"),
                           "@CERT_FILE@": os.path.join(pki, "server.pem"),
                           "@KEY_FILE@": os.path.join(pki, "server.key")}.items():
            conf = conf.replace(key, value)
        # The cloud's one connection carries the reports of the whole fleet:
        # its queue must hold a burst from every gateway.
        conf += ("\n# A fleet on one broker.\nmax_connections -1\n"
                 "max_queued_messages %d\n" % (20 * len(logins) + 1000))
        # Its log also in a file of its own, written line by line (standard
        # output reaches the file in blocks): the arrivals after a restart
        # are counted from it while the broker runs.
        conf += "log_dest file %s\n" % self.connections_log
        self.conf = os.path.join(folder, "mosquitto.conf")
        with open(self.conf, "w") as f:
            f.write(conf)
        self.proc = None

    @property
    def log(self):
        return os.path.join(self.folder, "log")

    @property
    def connections_log(self):
        return os.path.join(self.folder, "connections.log")

    def start(self):
        self.proc = self.procs.start(["mosquitto", "-c", self.conf], log=self.log)
        wait_for(lambda: listening(self.port) or self.proc.poll() is not None, 20,
                 "the broker's start")
        if self.proc.poll() is not None:
            raise RuntimeError("the broker did not start: see " + os.path.join(self.folder, "log"))
        first_served(self.proc)

    def kill(self):
        self.proc.kill()
        self.proc.wait()

    @property
    def uri(self):
        return "ssl://127.0.0.1:%d" % self.port


def first_served(proc):
    """Runs a cloud service ahead of the agents: on its own machines it would
    not share a CPU with a thousand gateways coming up at once."""
    # A nice value belongs to a thread: every thread the service has, and so
    # those they start later.
    try:
        tasks = os.listdir("/proc/%d/task" % proc.pid)
    except OSError:
        return
    for tid in tasks:
        try:
            os.setpriority(os.PRIO_PROCESS, int(tid), -5)
        except OSError:
            pass


def pwd_name():
    return pwd.getpwuid(os.getuid()).pw_name


def start_access_server(procs, binary, folder, pki, settings_file, grants, uri):
    """The broker-access stand-in, giving each gateway the login in `grants`
    ({asked login: (granted login, password)}). Returns its port and process."""
    gfile = os.path.join(folder, "grants")
    fd = os.open(gfile, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        for asked, (login, pw) in grants.items():
            f.write("%s %s %s\n" % (asked, login, pw))
    out = os.path.join(folder, "access.out")
    with open(out, "wb") as f:
        p = procs.start([binary, "--settings", settings_file, "--ca", os.path.join(pki, "ca.pem"),
                         "--cert", os.path.join(pki, "server.pem"),
                         "--key", os.path.join(pki, "server.key"), "--grants", gfile, "--uri", uri,
                         "--listen", "127.0.0.1:0", "--log", os.path.join(folder, "access.log")],
                        stdout=f)

    def ready():
        with open(out) as f:
            return f.read().endswith("\n") or p.poll() is not None
    wait_for(ready, 30, "the broker-access service's start")
    with open(out) as f:
        text = f.read().strip()
    if p.poll() is not None or not text.isdigit():
        raise RuntimeError("the broker-access service did not start")
    first_served(p)
    return int(text), p


def write_gateway(folder, ident, settings, flash):
    """A sandbox: bin folder of stand-ins and links, root with the version and
    provisioning files, flash store and settings."""
    os.makedirs(os.path.join(folder, "bin"))
    os.makedirs(os.path.join(folder, "root/etc/province"))
    os.symlink(flash, os.path.join(folder, "bin", "flash"))
    os.symlink(os.path.join(SRC, "sim/firmware/vsntp"), os.path.join(folder, "bin", "vsntp"))
    for tool in ("reboot", "halt", "sync"):
        os.symlink(os.path.join(SRC, "sim/firmware/action"), os.path.join(folder, "bin", tool))
    for tool in ("mkdir", "grep", "awk"):
        os.symlink(shutil.which(tool), os.path.join(folder, "bin", tool))
    with open(os.path.join(folder, "flash.store"), "w") as f:
        f.write("ELAN_MAC_ADDR=%s\nPON_VENDOR_ID=QVN1\nHW_SERIAL_NO=%s\nHW_HWVER=HW1.2\n"
                "HW_CWMP_PRODUCTCLASS=QN2100\nWLAN1_SSID=fleet-%d-2g\n"
                "WLAN1_WPA_PSK=%s\nWIFI_STA_CONTROL=1\nSSID=fleet-%d-5g\nWLAN_WPA_PSK=%s\n"
                % (ident["mac"], ident["serial"], ident["index"], secrets.token_hex(8),
                   ident["index"], secrets.token_hex(8)))
    with open(os.path.join(folder, "root/etc/version"), "w") as f:
        f.write("V2.3.1 2026-11-30\n")
    with open(os.path.join(folder, "root/etc/province/config_zelkor.xml"), "w") as f:
        f.write('<Item Name="CUSTOMER" Value="5c1b0e4a-8f2d-4c3e-9a7b-1d2e3f4a5b6c"/>\n')
    path = os.path.join(folder, "quorvan.conf")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write("# A gateway of the fleet (fresh secrets every run).\n")
        for key, value in settings.items():
            f.write("%s = %s\n" % (key, value))
    return path


def gateway_settings(folder, common, auth_port):
    s = {
        "root": os.path.join(folder, "root"),
        "system_path": os.path.join(folder, "bin"),
        "internet_hosts": "localhost",
        "ntp_command": "vsntp -s ntp.invalid",
        "web_token": secrets.token_hex(32),
        "auth_listen": "127.0.0.1:%d" % auth_port,
        "auth_hash_table": secrets.token_hex(16),
        "auth_hash_second_suffix": secrets.token_hex(4),
        "auth_hash_first_suffix": secrets.token_hex(3),
        "storage_key": secrets.token_hex(32),
    }
    s.update(common)
    return s


def last_words(folders, top=5):
    """The last line each agent printed, counted over these sandboxes (the
    most common first), to say why they did not come up."""
    counts = {}
    for folder in folders:
        try:
            with open(os.path.join(folder, "agent.log"), errors="replace") as f:
                lines = [line.strip() for line in f if line.strip()]
        except OSError:
            continue
        key = lines[-1][:160] if lines else "(nothing)"
        counts[key] = counts.get(key, 0) + 1
    return sorted(([k, v] for k, v in counts.items()), key=lambda kv: -kv[1])[:top]


def reboot_requests(folders):
    """Reboot and halt runs recorded by the stand-ins, over all sandboxes."""
    n = 0
    for folder in folders:
        try:
            with open(os.path.join(folder, "actions.log")) as f:
                n += sum(1 for line in f if line.split()[1:2] in (["reboot"], ["halt"]))
        except OSError:
            pass
    return n


class CloudSide:
    """quorvan-fleet-cloud and what it has seen."""

    def __init__(self, procs, binary, folder, broker, ca, cert, key, user, password_file, logins):
        self.logins = logins
        lfile = os.path.join(folder, "logins")
        with open(lfile, "w") as f:
            f.write("".join(l + "\n" for l in logins))
        self.lock = threading.Condition()
        self.online, self.synced = {}, {}     # login -> time, since the broker last started
        self.epoch = 0.0                       # events before this are of an earlier broker
        self.latest = {}                       # login -> time of its latest full sync
        self.heard = {}                        # login -> time of its latest announcement or sync
        self.timeline = []                     # (t, online, synced)
        self.sweeps = []
        self.ready = False
        self.proc = procs.start([binary, "--broker", broker, "--ca", ca, "--cert", cert,
                                 "--key", key, "--user", user, "--password-file", password_file,
                                 "--logins", lfile],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        first_served(self.proc)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        with self.lock:
            self.lock.wait_for(lambda: self.ready or self.proc.poll() is not None, 60)
        if not self.ready:
            raise RuntimeError("the cloud side did not connect to " + broker)

    def _read(self):
        for raw in self.proc.stdout:
            try:
                ev = json.loads(raw)
            except ValueError:
                continue
            with self.lock:
                kind = ev.get("ev")
                t = ev.get("t", 0.0)
                if kind == "ready":
                    self.ready = True
                elif kind in ("online", "synced") and t >= self.epoch:
                    table = self.online if kind == "online" else self.synced
                    table.setdefault(ev["login"], t)
                    self.heard[ev["login"]] = t
                    if kind == "synced":
                        self.online.setdefault(ev["login"], t)
                        self.latest[ev["login"]] = t
                    self.timeline.append((t, len(self.online), len(self.synced)))
                elif kind == "sweep":
                    self.sweeps.append(ev)
                self.lock.notify_all()

    def counts(self):
        with self.lock:
            return len(self.online), len(self.synced)

    def reset(self, t):
        """A new broker: every gateway must come back."""
        with self.lock:
            self.epoch = t
            self.online, self.synced = {}, {}
            self.timeline.append((t, 0, 0))

    def forget(self, logins, since, t):
        """These gateways lost their connection at `since`: each counts again
        once it has announced itself, and synced, after that."""
        with self.lock:
            for login in logins:
                if self.latest.get(login, 0.0) < since:
                    self.synced.pop(login, None)
                if self.heard.get(login, 0.0) < since:
                    self.online.pop(login, None)
            self.timeline.append((t, len(self.online), len(self.synced)))

    def synced_since(self, logins, since):
        """{login: time of its latest full sync} of those of `logins` that
        have sent one at or after `since`."""
        with self.lock:
            return {l: self.latest[l] for l in logins if self.latest.get(l, 0.0) >= since}

    def last_synced(self):
        with self.lock:
            return max(self.synced.values()) if self.synced else None

    def sweep(self, path, window, limit):
        with self.lock:
            done = len(self.sweeps)
        self.proc.stdin.write(("sweep %s %d %g\n" % (path, window, limit)).encode())
        self.proc.stdin.flush()
        with self.lock:
            self.lock.wait_for(lambda: len(self.sweeps) > done or self.proc.poll() is not None,
                               limit + 120)  # a busy machine may hold its report back
            if len(self.sweeps) <= done:
                raise RuntimeError("the cloud side did not report its sweep (exit status %s)"
                                   % self.proc.poll())
            return self.sweeps[-1]

    def quit(self):
        try:
            self.proc.stdin.write(b"quit\n")
            self.proc.stdin.flush()
            self.proc.wait(10)
        except (OSError, subprocess.TimeoutExpired):
            pass
