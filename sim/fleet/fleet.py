#!/usr/bin/env python3
"""A fleet of simulated gateways on one machine, for the cloud team.

Runs N real agents, each in a sandbox of its own (root folder, flash store with
its own MAC address and serial number, storage key, web token and
authentication-hash port), against one mosquitto with mutual TLS, the
broker-access stand-in granting each gateway its own login, and the fleet's
cloud side (quorvan-fleet-cloud), which confirms every gateway, times the
sweeps and reports what it sees. Then it measures:

  up        time until all N are online and have sent their full sync
  sweep     one device get of /device/info to every gateway (p50, p99, gets/s)
  idle      CPU of the fleet's processes and of the machine while nothing happens,
            and per thread name (CPU and wake-ups); memory of every agent (RSS,
            Pss, private dirty)
  restart   the broker killed and started again: time until all N are back and
            synced again, and reboot requests of the agents

prints a table, writes the figures as JSON and the run as an SVG picture, and
removes every process and file it made, also when interrupted.

External mode (--broker and the options beside it): the fleet is aimed at a
broker and broker-access service that run elsewhere; several machines each run
a slice (--size, --offset), whose gateways' identities never overlap. The
broker is not restarted in this mode; --outage runs a command of the
operator's instead (a broker node killed, say) and measures until every
gateway that lost its connection is back.

The gateways share one web form server: the run makes no puts, so it is never
asked; it is there so that a put from a console would be answered.
"""

import argparse
import concurrent.futures
import os
import re
import secrets
import shutil
import shlex
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True  # nothing of ours lands in the source tree
from fleet_cloud import (SRC, Broker, CloudSide, gateway_settings,  # noqa: E402
                         hash_secrets, last_words, make_pki, read_settings, reboot_requests,
                         start_access_server, write_gateway)
from fleet_machine import (Limits, Processes, auth_ports, by_thread_name,  # noqa: E402
                           cpu_seconds, dirty_by_mapping, free_port, machine_busy, memory_kb,
                           stop_all, summary, thread_counts, wait_for)
from fleet_report import Progress, table, write_outputs  # noqa: E402

# MAC addresses of the fleet: locally administered, 40 bits of gateway index.
MAC_PREFIX = 0x02
MAX_INDEX = 1 << 40
DEFAULT_LOGIN_TEMPLATE = "gw_{mac}"

# Shortened announcement pauses, so that a run takes minutes; the
# reconnection waits and the watchdog keep their defaults, which the broker
# restart is there to measure.
AGENT_TIMINGS = {
    "online_pause_min_s": "2",
    "online_pause_max_s": "4",
}

# ----------------------------------------------------------------- identities


def check_slice(size, offset):
    """Raises ValueError unless [offset, offset + size) is a usable range."""
    if size < 1:
        raise ValueError("the size must be at least 1")
    if offset < 0:
        raise ValueError("the offset must not be negative")
    if offset + size > MAX_INDEX:
        raise ValueError("offset + size must stay below %d" % MAX_INDEX)


def split(total, parts):
    """(size, offset) of each of `parts` slices of a fleet of `total`: the
    sizes differ by at most one and the ranges follow one another."""
    if parts < 1 or total < parts:
        raise ValueError("need at least one gateway per slice")
    out, offset = [], 0
    for k in range(parts):
        size = total // parts + (1 if k < total % parts else 0)
        out.append((size, offset))
        offset += size
    return out


def identity(index, template=DEFAULT_LOGIN_TEMPLATE):
    """The gateway with this index: MAC address (lower-case hex), the login it
    asks the broker-access service with (its MAC in upper case), the login it
    is granted, and its serial number."""
    if not 0 <= index < MAX_INDEX:
        raise ValueError("gateway index out of range")
    mac = "%02x%010x" % (MAC_PREFIX, index)
    return {
        "index": index,
        "mac": mac,
        "asks": mac.upper(),
        "login": template.format(mac=mac, MAC=mac.upper(), index=index),
        "serial": "QVF%010d" % index,
    }


def build_paths(build):
    # Absolute: each agent runs in its own sandbox folder.
    build = os.path.abspath(build)
    paths = {
        "quorvan": os.path.join(build, "cmd/quorvan/quorvan"),
        "access": os.path.join(build, "sim/cloud/access-server/access-server"),
        "cloud": os.path.join(build, "sim/fleet/quorvan-fleet-cloud"),
        "flash": os.path.join(build, "sim/firmware/flash"),
    }
    for name, path in paths.items():
        if not os.access(path, os.X_OK):
            raise RuntimeError("%s is not built (make build): %s" % (name, path))
    return paths














# ----------------------------------------------------------------- the run






def wait_all_synced(cloud, n, since, limit, progress):
    """Seconds from `since` until all n have sent their full sync, or None."""
    end = time.monotonic() + limit
    while True:
        online, synced = cloud.counts()
        progress.show("%d of %d online, %d synced, %.1f s"
                      % (online, n, synced, time.monotonic() - since))
        if synced >= n:
            return cloud.last_synced() - since
        if time.monotonic() > end:
            return None
        with cloud.lock:
            cloud.lock.wait(0.5)


CONNECTED = re.compile(rb"^(\d+): New client connected from \S+ as \S+ \(.*u'([^']*)'\)")


def arrivals(log, offset, since, logins):
    """Gateways' connections the broker logged past `offset` of its log, per
    whole second of the wall clock from `since` on: the series, and the
    second in which the last gateway of `logins` came (None when not all)."""
    per_second, first = [], {}
    try:
        with open(log, "rb") as f:
            f.seek(offset)
            lines = f.read().splitlines()
    except OSError:
        lines = []
    start = int(since)
    for line in lines:
        m = CONNECTED.match(line)
        if not m:
            continue
        login = m.group(2).decode(errors="replace")
        if login not in logins:
            continue
        second = max(0, int(m.group(1)) - start)
        per_second += [0] * (second + 1 - len(per_second))
        per_second[second] += 1
        first.setdefault(login, second)
    last = max(first.values()) if len(first) == len(logins) else None
    return per_second, last


def lost_since(logs):
    """Indices of the agents whose log gained a lost-connection line past
    the offsets in `logs` ({index: (path, offset)})."""
    out = set()
    for k, (path, offset) in logs.items():
        try:
            with open(path, "rb") as f:
                f.seek(offset)
                if b"onConnectionLost" in f.read():
                    out.add(k)
        except OSError:
            pass
    return out


def log_ends(folders, indices):
    out = {}
    for k in indices:
        path = os.path.join(folders[k], "agent.log")
        try:
            out[k] = (path, os.path.getsize(path))
        except OSError:
            out[k] = (path, 0)
    return out


class CommandOutage:
    """An outage made by a command of the operator's (--outage): it runs where
    the local run restarts its broker; its last line of output names it.
    An outage is prepare() (before the clock starts), begin() (returns its
    name) and after() (figures of its own, once all are back)."""

    def __init__(self, command):
        self.command = command

    def prepare(self):
        pass

    def begin(self):
        r = subprocess.run(shlex.split(self.command), capture_output=True, text=True,
                           timeout=120)
        if r.returncode != 0:
            raise RuntimeError("the outage command failed (status %d): %s"
                               % (r.returncode, r.stderr.strip()[-300:]))
        lines = [line for line in r.stdout.splitlines() if line.strip()]
        return lines[-1].strip() if lines else "outage"

    def after(self):
        return {}


def outage(args, cloud, agents, idents, folders, up_logins, marks, progress):
    """Runs the outage (a broker node lost, say) and measures what the fleet
    went through: which gateways lost their connection (their agents say so),
    how long until each was back and had sent its full sync, the gets sent
    to every gateway at the moment of the loss and once all were back, and
    the reboot requests."""
    up = [k for k, i in enumerate(idents) if i["login"] in up_logins]
    up_folders = [folders[k] for k in up]
    reboots_before = reboot_requests(up_folders)
    logs = log_ends(folders, up)
    step("Outage, then a get to every gateway at once and, once all are back, a sweep")
    args.outage.prepare()
    t = time.monotonic()
    label = args.outage.begin()
    marks.append((t, label))
    say(label)
    # The gets at the moment of the loss: all at once, each answered or not
    # within the limit (a gateway whose connection is down does not get it).
    during = {}
    sweeper = threading.Thread(target=lambda: during.update(
        cloud.sweep("/device/info", len(idents), args.outage_gets_limit)), daemon=True)
    sweeper.start()
    lost, back = set(), {}
    end = t + args.up_limit
    while time.monotonic() < end:
        new = lost_since(logs) - lost
        if new:
            lost |= new
            cloud.forget([idents[k]["login"] for k in new], t, time.monotonic())
        back = cloud.synced_since([idents[k]["login"] for k in lost], t)
        progress.show("%d lost their connection, %d of them back and synced, %.1f s"
                      % (len(lost), len(back), time.monotonic() - t))
        # Losses show within a moment (the peer closes the connection); a
        # silent one would take the keep-alive and the ping time-out.
        if time.monotonic() - t >= args.outage_settle and len(back) == len(lost):
            break
        time.sleep(0.25)
    all_back = len(back) == len(lost)
    took = [v - t for v in back.values()]
    progress.done("%d lost their connection, %d back and synced%s"
                  % (len(lost), len(back), ", the last %.1f s after the loss" % max(took)
                     if took and all_back else ""))
    if took and all_back:
        marks.append((t + max(took), "all back"))
    sweeper.join()
    say("gets sent at the loss: %d of %d answered" % (during.get("answered", 0),
                                                        during.get("gets", 0)))
    # A watchdog that ran out would have asked for a reboot by now.
    time.sleep(2)
    after = cloud.sweep("/device/info", args.window, args.sweep_limit)
    say("sweep once all were back: %(answered)d of %(gets)d answered, p99 %(p99_ms).1f ms" % after)
    extra = args.outage.after()
    return {
        "label": label,
        "lost": len(lost),
        "back": len(back),
        "all_back_seconds": max(took) if took and all_back else None,
        "back_seconds": summary(took),
        "reboot_requests": reboot_requests(up_folders) - reboots_before,
        "gets_at_loss": {k: during.get(k) for k in ("gets", "answered", "p50_ms", "p99_ms")},
        "sweep_after": {k: after[k] for k in ("gets", "answered", "window", "p50_ms", "p99_ms",
                                              "max_ms", "per_s")},
        "answered_at": during.get("answered_at", []) + after["answered_at"],
        "agents_exited": sum(1 for p in agents if p.poll() is not None),
        "details": extra,
    }


def step(text):
    print("\n== " + text, flush=True)


def say(text):
    print("   " + text, flush=True)


def run(args):
    n = args.size
    check_slice(n, args.offset)
    external = args.broker is not None
    paths = build_paths(args.build)
    limits = Limits()
    procs = Processes()
    work = tempfile.mkdtemp(prefix="quorvan-fleet.")
    agents = []
    result = {"size": n, "offset": args.offset, "mode": "external" if external else "local"}
    t0 = time.monotonic()
    marks = []
    services = {}  # the cloud's processes this run started, by name
    spawner = concurrent.futures.ThreadPoolExecutor(16)
    try:
        step("Limits and identities")
        result["limits"] = limits.raise_for(n)
        say("file descriptors %(fds)s, pid_max %(pid_max)s, tasks left in the control group "
            "%(cgroup_tasks)s" % result["limits"])
        template = args.login_template if external else DEFAULT_LOGIN_TEMPLATE
        idents = [identity(args.offset + k, template) for k in range(n)]
        say("gateways %s (%s) to %s (%s)" % (idents[0]["mac"], idents[0]["login"],
                                             idents[-1]["mac"], idents[-1]["login"]))
        ports = auth_ports([i["index"] for i in idents])

        step("The cloud: broker, broker-access service, cloud side")
        if external:
            pki = None
            ca, dev_cert, dev_key = args.ca, args.device_cert, args.device_key
            cloud_cert, cloud_key, cloud_user = args.cloud_cert, args.cloud_key, args.cloud_user
            password_file = args.cloud_password_file
            access_host, access_port = args.access.rsplit(":", 1)
            hashes = {k: v for k, v in read_settings(args.hash_secrets).items()
                      if k.startswith("access_hash_")}
            broker = None
            broker_uri = args.broker
            say("broker %s, broker-access service %s (run elsewhere)" % (args.broker, args.access))
        else:
            pki = os.path.join(work, "pki")
            make_pki(pki)
            ca, dev_cert, dev_key = (os.path.join(pki, f) for f in ("ca.pem", "device.pem",
                                                                     "device.key"))
            cloud_cert, cloud_key = os.path.join(pki, "cloud.pem"), os.path.join(pki, "cloud.key")
            cloud_user = "cloud"
            cloud_password = secrets.token_hex(12)
            password_file = os.path.join(work, "cloud.password")
            fd = os.open(password_file, os.O_WRONLY | os.O_CREAT, 0o600)
            with os.fdopen(fd, "w") as f:
                f.write(cloud_password + "\n")
            hashes = hash_secrets()
            broker = Broker(procs, os.path.join(work, "broker"), pki,
                            [i["login"] for i in idents], cloud_user, cloud_password)
            broker.start()
            broker_uri = broker.uri
            services["broker"] = broker.proc
            say("mosquitto on %s (client certificate and password required, %d logins)"
                % (broker_uri, n))
            access_host, access_port = "127.0.0.1", None

        common = dict(AGENT_TIMINGS)
        common.update(hashes)
        common.update({
            "access_host": access_host, "access_fallback_host": access_host,
            "mqtt_ca_file": ca, "mqtt_cert_file": dev_cert, "mqtt_key_file": dev_key,
            "access_ca_file": ca, "access_cert_file": dev_cert, "access_key_file": dev_key,
        })
        for kv in args.agent_setting:
            key, _, value = kv.partition("=")
            common[key.strip()] = value.strip()

        web_port = free_port()
        gw_root = os.path.join(work, "gw")
        folders = [os.path.join(gw_root, "%d" % i["index"]) for i in idents]
        if not external:
            # The access server reads the hash secrets from a gateway's settings.
            first = gateway_settings(folders[0], dict(common, access_port="1",
                                                      web_port=str(web_port)), ports[0])
            settings0 = os.path.join(work, "access.conf")
            fd = os.open(settings0, os.O_WRONLY | os.O_CREAT, 0o600)
            with os.fdopen(fd, "w") as f:
                f.write("".join("%s = %s\n" % kv for kv in first.items()))
            grants = {i["asks"]: (i["login"], broker.passwords[i["login"]]) for i in idents}
            access_port, services["access"] = start_access_server(
                procs, paths["access"], work, pki, settings0, grants, broker_uri)
            say("broker-access service on 127.0.0.1:%d (mutual TLS, a login per gateway)"
                % access_port)
        common["access_port"] = str(access_port)
        common["web_port"] = str(web_port)

        cloud = CloudSide(procs, paths["cloud"], work, broker_uri, ca, cloud_cert, cloud_key,
                          cloud_user, password_file, [i["login"] for i in idents])
        services["cloud side"] = cloud.proc
        say("cloud side connected as %s, confirming every gateway" % cloud_user)

        step("The gateways: %d sandboxes" % n)
        settings_files = []
        for k, ident in enumerate(idents):
            s = gateway_settings(folders[k], common, ports[k])
            settings_files.append(write_gateway(folders[k], ident, s, paths["flash"]))
        webstate = os.path.join(work, "web")
        os.makedirs(webstate)
        web = procs.start([sys.executable, "-B",
                           os.path.join(SRC, "sim/firmware/webform/webform.py"),
                           "--settings", settings_files[0],
                           "--flash-store", os.path.join(folders[0], "flash.store"),
                           "--state", webstate, "--port", str(web_port)],
                          log=os.path.join(work, "web.out"))
        wait_for(lambda: os.path.exists(os.path.join(webstate, "webform.port"))
                 or web.poll() is not None, 20, "the web form server's start")
        say("one web form server for the fleet on 127.0.0.1:%d (the run makes no puts)"
            % web_port)

        step("Power on: %d agents start, ask for their login and announce themselves" % n)
        progress = Progress(n)
        start = time.monotonic()
        marks.append((start, "power on"))
        busy0 = machine_busy()
        # What the shared processes spend while the fleet comes up: the
        # cloud's services, the web form server and this tool itself.
        shared = dict(services, **{"web form": web})
        shared_cpu0 = {name: cpu_seconds(p.pid) for name, p in shared.items() if p is not None}
        self_cpu0 = sum(os.times()[:2])
        pause = 1.0 / args.start_rate if args.start_rate > 0 else 0.0

        def power_on(k):
            env = {"QUORVAN_SETTINGS": settings_files[k], "PATH": os.path.join(folders[k], "bin")}
            return procs.start([paths["quorvan"]], log=os.path.join(folders[k], "agent.log"),
                               env=env, cwd=folders[k])

        def show():
            online, synced = cloud.counts()
            progress.show("started %d, %d of %d online, %d synced, %.1f s"
                          % (sum(f.done() for f in pending), online, n, synced,
                             time.monotonic() - start))
        # Starting a process waits until it runs the new program, which takes
        # long while hundreds of agents start beside it: several threads start
        # them, so that those waits overlap.
        # With a start window, at most that many agents are on their way up
        # (started, not yet synced) at a time, as long as the up limit lasts.
        pending = []
        deadline = start + args.up_limit
        for k in range(n):
            while (args.start_window and k - cloud.counts()[1] >= args.start_window
                   and time.monotonic() < deadline):
                show()
                with cloud.lock:
                    cloud.lock.wait(0.5)
            pending.append(spawner.submit(power_on, k))
            if pause:
                time.sleep(pause)
                if k % 25 == 0:
                    show()
        while concurrent.futures.wait(pending, timeout=0.5).not_done:
            show()
        agents.extend(f.result() for f in pending)
        started_s = time.monotonic() - start
        up = wait_all_synced(cloud, n, start, args.up_limit, progress)
        online, synced = cloud.counts()
        result["up"] = {"seconds": up, "online": online, "synced": synced,
                        "start_seconds": started_s}
        progress.done("%d of %d online, %d synced, %s" % (
            online, n, synced, "all in %.1f s" % up if up is not None else "not all in time"))
        if synced == 0:
            raise RuntimeError("no gateway came up within %g s" % args.up_limit)
        # The rest of the run measures the gateways that came up; of the
        # others, what their agents said last.
        came_up = synced
        with cloud.lock:
            up_logins = set(cloud.synced)
        up_folders = [f for f, i in zip(folders, idents) if i["login"] in up_logins]
        result["up"]["last_words_of_the_others"] = last_words(
            [f for f, i in zip(folders, idents) if i["login"] not in up_logins])
        marks.append((start + up if up is not None else time.monotonic(),
                      "all synced" if up is not None else "%d synced" % synced))
        # What coming up cost: the agents' own CPU and that of the stand-ins
        # they ran, and the cloud's services.
        up_cpu = [cpu_seconds(p.pid, children=True) for p in agents]
        result["up"]["agent_cpu_s"] = summary(up_cpu)
        result["up"]["agents_cpu_total_s"] = sum(up_cpu)
        result["up"]["services_cpu_s"] = {
            name: cpu_seconds(p.pid) - shared_cpu0[name] for name, p in shared.items()
            if p is not None}
        result["up"]["services_cpu_s"]["launcher"] = sum(os.times()[:2]) - self_cpu0
        result["up"]["cpu_per_agent_all_in_s"] = (
            sum(up_cpu) + sum(result["up"]["services_cpu_s"].values())) / n
        # On a shared machine the fleet gets only part of it: how much of the
        # CPU time spent while it came up was its own.
        busy1 = machine_busy()
        machine_s = (busy1[0] - busy0[0]) / os.sysconf("SC_CLK_TCK")
        fleet_s = sum(up_cpu) + sum(result["up"]["services_cpu_s"].values())
        result["up"]["machine_cpu_s"] = machine_s
        # Below 100, pacing or waits left the cores idle part of the time.
        result["up"]["machine_busy_pct"] = (100 * (busy1[0] - busy0[0])
                                            / max(1, busy1[1] - busy0[1]))
        result["up"]["fleet_share_of_machine_cpu"] = fleet_s / machine_s if machine_s else None
        result["up"]["load_average"] = os.getloadavg()[0]

        step("Sweep: a device get of /device/info to every gateway, %d in flight" % args.window)
        sw = cloud.sweep("/device/info", args.window, args.sweep_limit)
        result["sweep"] = {k: sw[k] for k in ("gets", "answered", "window", "seconds",
                                               "p50_ms", "p99_ms", "max_ms", "per_s")}
        result["sweep_answers"] = sw["answered_at"]
        say("%(answered)d of %(gets)d answered: p50 %(p50_ms).1f ms, p99 %(p99_ms).1f ms, "
            "%(per_s).0f gets/s" % sw)

        step("Idle: %g s settling, then CPU over %g s and each agent's memory"
             % (args.settle, args.idle))
        time.sleep(args.settle)
        # Only the agents that came up count as the fleet; the others are
        # reported apart (an agent that could not start retries its reboot).
        up_agents = [a for a, i in zip(agents, idents) if i["login"] in up_logins]
        not_up = [a for a, i in zip(agents, idents) if i["login"] not in up_logins]
        pids = [p.pid for p in list(services.values()) + up_agents if p.poll() is None]
        services_pids = [p.pid for p in services.values() if p.poll() is None]

        def snapshot():
            # Reading every thread of a large fleet takes a while: the
            # threads' window runs from the middle of one reading to the
            # middle of the next, and around the processes' own.
            start = time.monotonic()
            agents_t = {k: v for a in up_agents for k, v in thread_counts(a.pid).items()}
            services_t = {k: v for pid in services_pids for k, v in thread_counts(pid).items()}
            return (start + time.monotonic()) / 2, agents_t, services_t

        th0 = snapshot()
        cpu0 = sum(cpu_seconds(pid) for pid in pids)
        agent_cpu0 = sum(cpu_seconds(p.pid) for p in up_agents)
        others0 = sum(cpu_seconds(p.pid, children=True) for p in not_up)
        m0 = machine_busy()
        w0 = time.monotonic()
        time.sleep(args.idle)
        wall = time.monotonic() - w0
        m1 = machine_busy()
        cpu1 = sum(cpu_seconds(pid) for pid in pids)
        agent_cpu1 = sum(cpu_seconds(p.pid) for p in up_agents)
        others1 = sum(cpu_seconds(p.pid, children=True) for p in not_up)
        th1 = snapshot()
        ncpu = os.cpu_count() or 1
        mem = [m for m in (memory_kb(p.pid) for p in up_agents) if m]
        if not_up:
            result["memory_kb_not_up"] = summary(
                [m["Private_Dirty"] for m in (memory_kb(p.pid) for p in not_up) if m])
        result["idle"] = {
            "seconds": wall,
            "fleet_cpu_pct_of_one_core": 100 * (cpu1 - cpu0) / wall,
            "agents_cpu_pct_of_one_core": 100 * (agent_cpu1 - agent_cpu0) / wall,
            "not_up_cpu_pct_of_one_core": 100 * (others1 - others0) / wall,
            "machine_cpu_pct_of_one_core": 100 * ncpu * (m1[0] - m0[0]) / max(1, m1[1] - m0[1]),
        }
        # Where the idle CPU goes: per thread name, the agents' together and
        # the services' (broker, broker-access stand-in, cloud side).
        result["idle"]["agent_threads"] = by_thread_name(th0[1], th1[1], th1[0] - th0[0])
        result["idle"]["service_threads"] = by_thread_name(th0[2], th1[2], th1[0] - th0[0])
        result["memory_kb"] = {k: summary([m[k] for m in mem if k in m])
                               for k in ("Rss", "Pss", "Private_Dirty", "Private_Clean")}
        result["threads_per_agent"] = summary([m["Threads"] for m in mem if "Threads" in m])
        result["private_dirty_by_mapping_kb"] = dirty_by_mapping(up_agents[0].pid)
        say("fleet CPU %.2f%% of one core (agents %.2f%%), the whole machine %.1f%%"
            % (result["idle"]["fleet_cpu_pct_of_one_core"],
               result["idle"]["agents_cpu_pct_of_one_core"],
               result["idle"]["machine_cpu_pct_of_one_core"]))
        for who in ("agent", "service"):
            say("%s threads (CPU %% of one core, wake-ups/s): %s" % (who, ", ".join(
                "%s %.2f%% %.1f/s" % tuple(r) for r in result["idle"][who + "_threads"])))

        if external:
            result["restart"] = None
            if args.outage is not None:
                result["outage"] = outage(args, cloud, agents, idents, folders, up_logins,
                                          marks, progress)
                result["sweep_answers"] += result["outage"].pop("answered_at")
        else:
            step("Broker restart: mosquitto killed and started again")
            reboots_before = reboot_requests(up_folders)
            killed = time.monotonic()
            broker.kill()
            cloud.reset(killed)
            marks.append((killed, "broker killed"))
            log_offset = os.path.getsize(broker.connections_log)
            time.sleep(args.down)
            up_wall = time.time()
            broker.start()
            marks.append((time.monotonic(), "broker up"))
            back = wait_all_synced(cloud, came_up, killed, args.up_limit, progress)
            online, synced = cloud.counts()
            progress.done("%d of %d back online, %d synced again, %s" % (
                online, n, synced, "all in %.1f s" % back if back is not None else "not all"))
            if back is not None:
                marks.append((killed + back, "all resynced"))
            # A reboot request would come from a watchdog that ran out; give
            # the slowest a moment to show it.
            time.sleep(2)
            # Arrivals at the broker, per second from its return.
            per_second, last = arrivals(broker.connections_log, log_offset, up_wall, up_logins)
            result["restart"] = {"down_seconds": args.down, "seconds": back,
                                 "online": online, "synced": synced,
                                 "reboot_requests": reboot_requests(up_folders) - reboots_before,
                                 "arrivals_per_second": per_second,
                                 "arrivals_peak_per_second": max(per_second, default=0),
                                 "all_back_seconds": None if last is None else last + 1}
            say("arrivals per second from the broker's return: %s"
                % " ".join(str(c) for c in per_second))
        result["reboot_requests"] = reboot_requests(folders)
        result["agents_exited"] = sum(1 for p in agents if p.poll() is not None)
        with cloud.lock:
            result["timeline"] = [(round(t - t0, 3), o, s) for t, o, s in cloud.timeline]
        result["marks"] = [(round(t - t0, 3), text) for t, text in marks]
        result["sweep_answers"] = [round(t - t0, 4) for t in result["sweep_answers"]]
        cloud.quit()
        return result
    finally:
        spawner.shutdown(wait=True, cancel_futures=True)
        stop_all(agents, 10)
        procs.stop_all()
        limits.put_back()
        if args.keep:
            print("   kept " + work)
        else:
            shutil.rmtree(work, ignore_errors=True)


# -------------------------------------------------------------------- main


def parse(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default=os.path.join(SRC, "build/default"),
                   help="the build folder with the agent and the stand-ins")
    p.add_argument("--size", "-n", type=int, default=20, help="gateways in this run (20)")
    p.add_argument("--offset", type=int, default=0,
                   help="index of the first gateway: slices of a fleet use disjoint ranges (0)")
    p.add_argument("--out", default=os.path.join(SRC, "build/fleet"),
                   help="folder of the JSON figures and the SVG picture")
    p.add_argument("--window", type=int, default=100, help="gets in flight in the sweep (100)")
    p.add_argument("--start-rate", type=float, default=0,
                   help="agents started per second (0: as fast as they can be)")
    p.add_argument("--start-window", type=int, default=60,
                   help="agents on their way up at a time (60; 0: all at once)")
    p.add_argument("--up-limit", type=float, default=600,
                   help="longest wait for all gateways to come up, or back (600 s)")
    p.add_argument("--sweep-limit", type=float, default=120, help="longest sweep (120 s)")
    p.add_argument("--settle", type=float, default=10, help="pause before the idle figures (10 s)")
    p.add_argument("--idle", type=float, default=20, help="idle CPU measured over (20 s)")
    p.add_argument("--down", type=float, default=10, help="the broker stays down (10 s)")
    p.add_argument("--agent-setting", action="append", default=[], metavar="KEY=VALUE",
                   help="one more setting for every agent (repeatable)")
    p.add_argument("--keep", action="store_true", help="keep the work folder (logs, sandboxes)")
    p.add_argument("--plan", nargs=2, type=int, metavar=("TOTAL", "MACHINES"),
                   help="print --size and --offset of each machine's slice and stop")
    ext = p.add_argument_group("external mode: a broker and broker-access service run elsewhere")
    ext.add_argument("--broker", help="the broker's URI, ssl://HOST:PORT")
    ext.add_argument("--access", help="the broker-access service, HOST:PORT")
    ext.add_argument("--ca", help="PEM roots of both services' certificates")
    ext.add_argument("--device-cert", help="PEM client certificate of the gateways")
    ext.add_argument("--device-key", help="its key")
    ext.add_argument("--cloud-cert", help="PEM client certificate of the cloud side")
    ext.add_argument("--cloud-key", help="its key")
    ext.add_argument("--cloud-user", help="the cloud side's broker login")
    ext.add_argument("--cloud-password-file", help="file holding its password")
    ext.add_argument("--hash-secrets", help="settings file with the access_hash_* secrets the "
                     "broker-access service checks the gateways' hashes with")
    ext.add_argument("--login-template", default=DEFAULT_LOGIN_TEMPLATE,
                     help="the login the service grants: {mac}, {MAC} or {index} (gw_{mac})")
    ext.add_argument("--outage", metavar="COMMAND",
                     help="after the idle figures, run COMMAND (the loss of a broker node, "
                     "say; its last line of output names it) and measure until every gateway "
                     "that lost its connection is back and synced")
    ext.add_argument("--outage-settle", type=float, default=5,
                     help="the outage phase lasts at least this long, so that every loss "
                     "shows (5 s)")
    ext.add_argument("--outage-gets-limit", type=float, default=30,
                     help="how long the gets sent at the loss may take (30 s)")
    a = p.parse_args(argv)
    if a.plan:
        return a
    needed = ("broker", "access", "ca", "device_cert", "device_key", "cloud_cert", "cloud_key",
              "cloud_user", "cloud_password_file", "hash_secrets")
    given = [k for k in needed if getattr(a, k)]
    if given and len(given) != len(needed):
        p.error("external mode needs all of: " + ", ".join("--" + k.replace("_", "-")
                                                           for k in needed))
    if a.outage is not None:
        if not given:
            p.error("--outage needs external mode (the local run restarts its broker)")
        a.outage = CommandOutage(a.outage)
    try:
        check_slice(a.size, a.offset)
    except ValueError as e:
        p.error(str(e))
    if a.window < 1:
        p.error("--window must be at least 1")
    if a.start_window < 0:
        p.error("--start-window must not be negative")
    return a


def on_signal(signum, _frame):
    raise KeyboardInterrupt("signal %d" % signum)


def main(argv=None):
    args = parse(sys.argv[1:] if argv is None else argv)
    if args.plan:
        total, machines = args.plan
        try:
            for k, (size, offset) in enumerate(split(total, machines)):
                print("machine %d: --size %d --offset %d" % (k + 1, size, offset))
        except ValueError as e:
            print("fleet: " + str(e), file=sys.stderr)
            return 2
        return 0
    for s in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, on_signal)
    try:
        r = run(args)
    except KeyboardInterrupt:
        print("\nfleet: interrupted; every process stopped and every file removed",
              file=sys.stderr)
        return 130
    except (RuntimeError, OSError, subprocess.CalledProcessError) as e:
        print("\nfleet: %s" % e, file=sys.stderr)
        return 1
    step("Figures")
    print(table(r))
    js, pic = write_outputs(r, args.out)
    say("figures: " + js)
    say("picture: " + pic + " (open it in a browser)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
