#!/usr/bin/env python3
"""The agent and a fleet on a clustered broker, with a node lost.

Three RabbitMQ nodes with the MQTT plugin, joined into one cluster, behind
HAProxy in TCP mode (TLS ends on the nodes, which check the client
certificates), all on loopback, in a temporary folder (see rabbit.py).

  agent   one agent against mosquitto and then against the cluster: every
          request topic with good and bad bodies, thirty gets at QoS 1, the
          will, what is retained, a gateway's reach into another's topics,
          the client identifier the broker gave it; the two brokers'
          observations side by side, every difference listed
  fleet   the fleet tool (sim/fleet, external mode) against the cluster:
          gateways come up spread over the nodes through the balancer; then
          one node is killed (SIGKILL of its Erlang VM): first one the cloud
          side is not connected to, then, on a fresh cluster, the cloud
          side's own; each run measures until every gateway that lost its
          connection is back and synced, the reboot requests, the gets sent
          at the loss and after, and how the gateways spread over the
          survivors

The cluster runs only while it is measured: one for the agent's check and
the first fleet run, a fresh one for the second, each stopped and removed
before the next, also on failure or Ctrl-C. Prints what it measured and
writes build/cluster/cluster.json, the fleet's figures
(fleet-N-node-other.json, fleet-N-node-cloud.json) and pictures (.svg).
"""

import argparse
import json
import os
import re
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "fleet"))
import fleet  # noqa: E402
from fleet_cloud import SRC, Broker, make_pki  # noqa: E402
from fleet_machine import Processes, machine_busy  # noqa: E402
from fleet_report import table, write_outputs  # noqa: E402
import agentcheck  # noqa: E402
from rabbit import Cluster  # noqa: E402

CLOUD_USER = "cloud"


def step(text):
    print("\n== " + text, flush=True)


def say(text):
    print("   " + text, flush=True)


class Load:
    """How busy the machine was between two points: its cores and the load
    average, to go with every figure taken on a shared machine."""

    def __init__(self):
        self.b0 = machine_busy()

    def figures(self):
        b1 = machine_busy()
        return {"cores_busy_pct": round(100 * (b1[0] - self.b0[0]) / max(1, b1[1] - self.b0[1])),
                "load_average_1min": round(os.getloadavg()[0], 1)}


def mosquitto_client_ids(broker, login):
    """The identifiers mosquitto gave the agent's connections, from its log
    (written out when it ends). The agent's keep-alive is 30 s, that of the
    command-line clients which also log in as the gateway 60 s."""
    try:
        with open(os.path.join(broker.folder, "log"), errors="replace") as f:
            log = f.read()
    except OSError:
        return []
    return sorted({m.group(1) for m in re.finditer(
        r"New client connected from \S+ as (\S*) \(p\d+, c\d+, k30, u'%s'" % re.escape(login),
        log)})


def agent_on_mosquitto(args, paths, work, pki):
    ident, other = agent_identities(args)
    cloud_password = secrets.token_hex(12)
    step("One agent against mosquitto")
    procs = Processes()
    try:
        broker = Broker(procs, os.path.join(work, "mosquitto"), pki,
                        [ident["login"], other["login"]], CLOUD_USER, cloud_password)
        broker.start()
        password = broker.passwords[ident["login"]]
        load = Load()
        seen = agentcheck.check(paths, os.path.join(work, "agent-mosquitto"), broker.uri, pki,
                                ident, password, CLOUD_USER, cloud_password, lambda: None,
                                other["login"])
        seen["load"] = load.figures()
    finally:
        procs.stop_all()
    seen["client ids"] = mosquitto_client_ids(broker, ident["login"])
    say("done: %d requests, the burst, another gateway's topics, the will" % len(seen["requests"]))
    return seen, password


def agent_identities(args):
    """The gateway of the single agent's check and the one it must not
    reach: past the fleet's, so that their logins never meet."""
    return fleet.identity(args.offset + args.size), fleet.identity(args.offset + args.size + 1)


def agent_on_cluster(args, paths, work, pki, cluster, password, cloud_password):
    ident, other = agent_identities(args)
    step("One agent against the cluster")
    cluster.add_users({ident["login"]: (password, "/virtual/%s/" % ident["login"]),
                       other["login"]: (secrets.token_hex(12), "/virtual/%s/" % other["login"]),
                       CLOUD_USER: (cloud_password, "/virtual/")})
    load = Load()
    seen = agentcheck.check(paths, os.path.join(work, "agent-cluster"), cluster.uri, pki, ident,
                            password, CLOUD_USER, cloud_password,
                            lambda: cluster.client_ids(ident["login"]), other["login"])
    seen["load"] = load.figures()
    say("done")
    return seen


def side_by_side(found):
    step("The two brokers side by side")
    aside = ("broker", "client ids", "load")
    a = {k: v for k, v in found["mosquitto"].items() if k not in aside}
    b = {k: v for k, v in found["cluster"].items() if k not in aside}
    diffs = agentcheck.compare(a, b)
    for r_m, r_c in zip(found["mosquitto"]["requests"], found["cluster"]["requests"]):
        topics = ", ".join("%s (QoS %s%s)" % (m["topic"], m["qos"],
                                              ", retained" if m["retained"] else "")
                           for m in r_c["replies"]) or "no reply"
        say("%-32s %-7s %s" % (r_c["request"], "same" if r_m == r_c else "DIFFERS", topics))
    for key in ("burst of 30 gets at QoS 1", "publication into another gateway's topics",
                "will after a kill", "retained under the root"):
        m, c = found["mosquitto"].get(key), found["cluster"].get(key)
        say("%-32s %-7s %s" % (key[:32], "same" if m == c else "DIFFERS", json.dumps(c)[:150]))
    say("the agent's client identifier as the broker gave it: mosquitto %s, cluster %s"
        % (", ".join(found["mosquitto"]["client ids"]) or "-",
           ", ".join(found["cluster"]["client ids"]) or "-"))
    say("differences: %d" % len(diffs))
    for where, m, c in diffs:
        say("  %s: mosquitto %s, cluster %s" % (where, json.dumps(m)[:200], json.dumps(c)[:200]))
    found["differences"] = [list(d) for d in diffs]


class NodeLoss:
    """The outage of a fleet run: one node killed, chosen by whether the
    cloud side is connected to it; the gateways' spread before and after."""

    def __init__(self, cluster, cloud_node):
        self.cluster, self.cloud_node = cluster, cloud_node
        self.before, self.node = None, None

    def prepare(self):
        self.before = self.cluster.connections()

    def begin(self):
        spread = self.before
        cloud_at = [n for n, users in spread.items() if users.get(CLOUD_USER)]
        if self.cloud_node:
            choice = cloud_at
        else:
            # The busiest of the nodes the cloud side is not on.
            choice = sorted((n for n in spread if n not in cloud_at),
                            key=lambda n: -gateways(spread[n]))
        if not choice:
            raise RuntimeError("no node to kill in %s" % spread)
        self.node = choice[0]
        self.cluster.kill(self.node)
        return "node %s killed (%d gateways%s)" % (
            self.node.split("@")[0], gateways(spread[self.node]),
            " and the cloud side" if self.node in cloud_at else "")

    def after(self):
        time.sleep(1)
        spread = self.cluster.connections()
        show = lambda s: ", ".join("%s %d" % (n.split("@")[0], gateways(u))  # noqa: E731
                                   for n, u in sorted(s.items()))
        cloud = [n.split("@")[0] for n, u in spread.items() if u.get(CLOUD_USER)]
        return {"gateways per node before": show(self.before),
                "gateways per node after": show(spread),
                "cloud side on, after": ", ".join(cloud) or "none"}


def gateways(users):
    return sum(v for k, v in users.items() if k != CLOUD_USER)


def fleet_run(args, paths, work, pki, cluster, cloud_password, cloud_node):
    """One fleet run on the cluster, ending with a node killed."""
    name = "cloud" if cloud_node else "other"
    step("The fleet on the cluster: %d gateways; then %s" % (
        args.size, "the cloud side's node killed" if cloud_node
        else "a node the cloud side is not on killed"))
    folder = os.path.join(work, "fleet-" + name)
    os.makedirs(folder)
    idents = [fleet.identity(args.offset + k) for k in range(args.size)]
    grants = {i["asks"]: (i["login"], secrets.token_hex(12)) for i in idents}
    users = {login: (pw, "/virtual/%s/" % login) for login, pw in grants.values()}
    users[CLOUD_USER] = (cloud_password, "/virtual/")
    cluster.add_users(users)
    say("%d gateway logins and the cloud's, each limited to its own topics" % args.size)
    procs = Processes()
    try:
        # The broker-access stand-in hands out the balancer's URI.
        secret_file = os.path.join(folder, "access.conf")
        common = fleet.hash_secrets()
        common.update({"access_host": "127.0.0.1", "access_fallback_host": "127.0.0.1",
                       "access_port": "1", "mqtt_ca_file": os.path.join(pki, "ca.pem"),
                       "mqtt_cert_file": os.path.join(pki, "device.pem"),
                       "mqtt_key_file": os.path.join(pki, "device.key"),
                       "access_ca_file": os.path.join(pki, "ca.pem"),
                       "access_cert_file": os.path.join(pki, "device.pem"),
                       "access_key_file": os.path.join(pki, "device.key")})
        s = fleet.gateway_settings(os.path.join(folder, "none"), common, 1)
        fd = os.open(secret_file, os.O_WRONLY | os.O_CREAT, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write("".join("%s = %s\n" % kv for kv in s.items()))
        access_port, _ = fleet.start_access_server(procs, paths["access"], folder, pki,
                                                   secret_file, grants, cluster.uri)
        say("broker-access stand-in on 127.0.0.1:%d, handing out %s" % (access_port,
                                                                        cluster.uri))
        pw_file = os.path.join(folder, "cloud.password")
        fd = os.open(pw_file, os.O_WRONLY | os.O_CREAT, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(cloud_password + "\n")
        fargs = fleet.parse([
            "--build", args.build, "--size", str(args.size), "--offset", str(args.offset),
            "--broker", cluster.uri, "--access", "127.0.0.1:%d" % access_port,
            "--ca", os.path.join(pki, "ca.pem"),
            "--device-cert", os.path.join(pki, "device.pem"),
            "--device-key", os.path.join(pki, "device.key"),
            "--cloud-cert", os.path.join(pki, "cloud.pem"),
            "--cloud-key", os.path.join(pki, "cloud.key"), "--cloud-user", CLOUD_USER,
            "--cloud-password-file", pw_file, "--hash-secrets", secret_file,
            "--settle", "2", "--idle", "10", "--up-limit", str(args.up_limit)]
            + (["--keep"] if args.keep else []))
        fargs.outage = NodeLoss(cluster, cloud_node)
        print("\n-- the fleet tool, external mode --", flush=True)
        load = Load()
        r = fleet.run(fargs)
        r["cluster"] = {"nodes": cluster.nodes, "killed": cluster.killed,
                        "run_load": load.figures()}
        return r
    finally:
        procs.stop_all()


def with_cluster(args, work, pki, name, body):
    """Runs body(cluster) on a fresh cluster, stopped and removed after."""
    cluster = Cluster(os.path.join(work, "cluster-" + name), pki)
    try:
        step("A fresh cluster: three nodes and the balancer")
        load = Load()
        took = cluster.start(say)
        started = {"start_seconds": round(took, 1), "start_load": load.figures()}
        say("up in %.0f s (the machine's cores %d%% busy, load average %.1f)"
            % (took, started["start_load"]["cores_busy_pct"],
               started["start_load"]["load_average_1min"]))
        return body(cluster), started
    finally:
        cluster.stop()
        if not args.keep:
            cluster.remove()
        say("the cluster stopped%s" % ("" if args.keep else " and removed"))


def parse(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default=os.path.join(SRC, "build/default"),
                   help="the build folder with the agent and the stand-ins")
    p.add_argument("--size", "-n", type=int, default=200, help="gateways of the fleet (200)")
    p.add_argument("--offset", type=int, default=0, help="index of the first gateway (0)")
    p.add_argument("--only", choices=("agent", "fleet"),
                   help="only the single agent's check, or only the fleet's runs")
    p.add_argument("--runs", choices=("both", "other", "cloud"), default="both",
                   help="which node the fleet runs kill: one the cloud side is not on, its "
                   "own, or one run of each (both)")
    p.add_argument("--up-limit", type=float, default=600,
                   help="longest wait for the fleet to come up, or back (600 s)")
    p.add_argument("--out", default=os.path.join(SRC, "build/cluster"),
                   help="folder of the figures and pictures")
    p.add_argument("--keep", action="store_true", help="keep the work folder (logs)")
    return p.parse_args(argv)


def on_signal(signum, _frame):
    raise KeyboardInterrupt("signal %d" % signum)


def main(argv=None):
    args = parse(sys.argv[1:] if argv is None else argv)
    for s in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, on_signal)
    paths = fleet.build_paths(args.build)
    for tool in ("haproxy", "mosquitto", "mosquitto_sub", "mosquitto_pub", "epmd"):
        if not shutil.which(tool):
            print("cluster: %s is missing (scripts/install-deps cluster)" % tool, file=sys.stderr)
            return 1
    if not os.access("/usr/lib/rabbitmq/bin/rabbitmq-server", os.X_OK):
        print("cluster: rabbitmq-server is missing (scripts/install-deps cluster)",
              file=sys.stderr)
        return 1
    work = tempfile.mkdtemp(prefix="quorvan-cluster.")
    out = {"size": args.size}
    ok = True
    try:
        pki = os.path.join(work, "pki")
        make_pki(pki)
        cloud_password = secrets.token_hex(12)
        runs = [] if args.only == "agent" else {
            "both": [False, True], "other": [False], "cloud": [True]}[args.runs]
        found = None
        if args.only != "fleet":
            found = {}
            found["mosquitto"], password = agent_on_mosquitto(args, paths, work, pki)
        out["fleet"] = {}
        # The agent's check and the first fleet run share a cluster; each
        # further run has a fresh one (the node lost before is gone).
        for k in range(max(1, len(runs))):
            def body(cluster):
                if k == 0 and found is not None:
                    found["cluster"] = agent_on_cluster(args, paths, work, pki, cluster,
                                                        password, cloud_password)
                    side_by_side(found)
                if runs:
                    return fleet_run(args, paths, work, pki, cluster, cloud_password, runs[k])
                return None
            r, started = with_cluster(args, work, pki, str(k + 1), body)
            if k == 0 and found is not None:
                found["cluster"]["cluster"] = started
                out["agent"] = found
                ok = ok and not found["differences"]
            if r is None:
                continue
            name = "node-cloud" if runs[k] else "node-other"
            r["cluster"].update(started)
            out["fleet"][name] = r
            step("Figures: %s" % r["outage"]["label"])
            print(table(r))
            for key, value in sorted(r["cluster"].items()):
                say("cluster %s: %s" % (key, value))
            js, pic = write_outputs(r, args.out, "fleet-%d-%s" % (args.size, name))
            say("figures: " + js)
            say("picture: " + pic)
            og = r["outage"]
            ok = ok and (0 < og["lost"] == og["back"] and og["reboot_requests"] == 0
                         and og["sweep_after"]["answered"] == og["sweep_after"]["gets"])
    except KeyboardInterrupt:
        print("\ncluster: interrupted; every process stopped and every file removed",
              file=sys.stderr)
        return 130
    except (RuntimeError, OSError, subprocess.CalledProcessError,
            subprocess.TimeoutExpired) as e:
        print("\ncluster: %s" % e, file=sys.stderr)
        return 1
    finally:
        if args.keep:
            print("   kept " + work)
        else:
            shutil.rmtree(work, ignore_errors=True)
    os.makedirs(args.out, exist_ok=True)
    path = os.path.join(args.out, "cluster.json")
    with open(path, "w") as f:
        json.dump(out, f, indent=1)
        f.write("\n")
    step("Done: %s" % ("every check held" if ok else "some checks did not hold (see above)"))
    say("all figures: " + path)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
