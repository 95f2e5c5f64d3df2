"""A clustered MQTT broker on one machine: three RabbitMQ nodes with the MQTT
plugin, joined into one cluster, behind HAProxy in TCP mode.

TLS ends on the nodes, not on the balancer: each node's MQTT listener asks
for the client's certificate and checks it against the cloud's CA, so the
balancer only passes bytes through and a gateway's certificate reaches the
broker that must judge it. Every node presents the same server certificate
(for 127.0.0.1), so the agents' host name check holds whichever node the
balancer picks.

Everything lives in one folder of the caller's (node names, data, logs,
the Erlang cookie, epmd on a port of its own) and listens on loopback only;
the system's RabbitMQ service, its data folder and its epmd are never
touched. stop() kills every process it started."""

import base64
import hashlib
import json
import os
import re
import resource
import secrets
import shutil
import signal
import subprocess
import time

from fleet_machine import free_port, listening, wait_for

RABBIT_BIN = "/usr/lib/rabbitmq/bin"
NODES = 3

# What a login may touch among the broker's own resources: the MQTT plugin
# publishes to amq.topic and keeps each subscriber's queue under this name.
QUEUES = r"^mqtt-subscription-"
RESOURCES = r"^(amq\.topic|mqtt-subscription-.*)$"


def topic_pattern(prefix):
    """The broker's topic permission for MQTT topics that begin with `prefix`
    ("/virtual/gw_x/"): the plugin turns "/" into "." in the routing key it
    checks, so a topic's leading "/" becomes an empty first word."""
    return "^" + re.escape(prefix.replace("/", "."))


def password_hash(password):
    """The broker's stored form (SHA-256 with a 4-byte salt), so that the
    users are imported at once instead of one command per user."""
    salt = os.urandom(4)
    return base64.b64encode(salt + hashlib.sha256(salt + password.encode()).digest()).decode()


def definitions(users):
    """users: {login: (password, topic prefix)}. Every login may use the MQTT
    plugin's resources and only the topics under its prefix."""
    d = {"vhosts": [{"name": "/"}], "users": [], "permissions": [], "topic_permissions": []}
    for login, (password, prefix) in users.items():
        d["users"].append({"name": login, "password_hash": password_hash(password),
                           "hashing_algorithm": "rabbit_password_hashing_sha256", "tags": []})
        d["permissions"].append({"user": login, "vhost": "/", "configure": QUEUES,
                                 "write": RESOURCES, "read": RESOURCES})
        pattern = topic_pattern(prefix)
        d["topic_permissions"].append({"user": login, "vhost": "/", "exchange": "amq.topic",
                                       "write": pattern, "read": pattern})
    return d


class Cluster:
    def __init__(self, folder, pki):
        self.folder, self.pki = folder, pki
        os.makedirs(folder, exist_ok=True)
        self.home = os.path.join(folder, "home")  # the Erlang cookie
        os.makedirs(self.home)
        cookie = os.path.join(self.home, ".erlang.cookie")
        fd = os.open(cookie, os.O_WRONLY | os.O_CREAT, 0o400)
        with os.fdopen(fd, "w") as f:
            f.write(secrets.token_hex(20).upper())
        with open(os.path.join(folder, "enabled_plugins"), "w") as f:
            f.write("[rabbitmq_mqtt].\n")
        self.epmd_port = free_port()
        self.nodes = ["qv%d@localhost" % (k + 1) for k in range(NODES)]
        self.mqtt_ports = {n: free_port() for n in self.nodes}
        self.dist_ports = {n: free_port() for n in self.nodes}
        self.port = free_port()  # the balancer's
        self.procs = {}          # name -> Popen: epmd, each node's start script, haproxy
        self.killed = []

    # ------------------------------------------------------------ processes

    def env(self, node=None):
        env = {k: v for k, v in os.environ.items() if not k.startswith("RABBITMQ_")}
        env.update({"HOME": self.home, "ERL_EPMD_ADDRESS": "127.0.0.1",
                    "ERL_EPMD_PORT": str(self.epmd_port),
                    # Not the system's settings: /etc/rabbitmq is never read.
                    "RABBITMQ_CONF_ENV_FILE": "/dev/null"})
        if node:
            d = self.node_dir(node)
            env.update({
                "RABBITMQ_NODENAME": node,
                "RABBITMQ_NODE_IP_ADDRESS": "127.0.0.1",
                "RABBITMQ_NODE_PORT": str(free_port()),  # AMQP: switched off below
                "RABBITMQ_DIST_PORT": str(self.dist_ports[node]),
                "RABBITMQ_MNESIA_BASE": os.path.join(d, "data"),
                "RABBITMQ_LOG_BASE": os.path.join(d, "log"),
                "RABBITMQ_CONFIG_FILE": os.path.join(d, "rabbitmq.conf"),
                "RABBITMQ_ADVANCED_CONFIG_FILE": os.path.join(d, "advanced.config"),
                "RABBITMQ_ENABLED_PLUGINS_FILE": os.path.join(self.folder, "enabled_plugins"),
                "RABBITMQ_PID_FILE": os.path.join(d, "pid"),
            })
        return env

    def node_dir(self, node):
        return os.path.join(self.folder, node.split("@")[0])

    def spawn(self, name, argv, env, log):
        with open(log, "ab") as out:
            # A session of its own: Ctrl-C reaches this tool, which stops them.
            self.procs[name] = subprocess.Popen(argv, env=env, stdout=out,
                                                stderr=subprocess.STDOUT,
                                                stdin=subprocess.DEVNULL, start_new_session=True)
        return self.procs[name]

    def write_node_config(self, node):
        d = self.node_dir(node)
        os.makedirs(d)
        p = self.pki
        lines = [
            "listeners.tcp = none",
            "mqtt.listeners.tcp = none",
            "mqtt.listeners.ssl.default = 127.0.0.1:%d" % self.mqtt_ports[node],
            "ssl_options.cacertfile = " + os.path.join(p, "ca.pem"),
            "ssl_options.certfile = " + os.path.join(p, "server.pem"),
            "ssl_options.keyfile = " + os.path.join(p, "server.key"),
            "ssl_options.verify = verify_peer",
            "ssl_options.fail_if_no_peer_cert = true",
            "mqtt.allow_anonymous = false",
            "distribution.listener.interface = 127.0.0.1",
            "cluster_formation.peer_discovery_backend = classic_config",
        ] + ["cluster_formation.classic_config.nodes.%d = %s" % (k + 1, n)
             for k, n in enumerate(self.nodes)] + [
            "log.console = false",
            "log.file.level = info",
        ]
        with open(os.path.join(d, "rabbitmq.conf"), "w") as f:
            f.write("\n".join(lines) + "\n")

    def start_node(self, node):
        if not os.path.isdir(self.node_dir(node)):
            self.write_node_config(node)
        self.spawn(node, [os.path.join(RABBIT_BIN, "rabbitmq-server")], self.env(node),
                   os.path.join(self.node_dir(node), "out"))

    def ctl(self, node, *args, limit=180):
        r = subprocess.run([os.path.join(RABBIT_BIN, "rabbitmqctl"), "-n", node, "-q"]
                           + list(args), env=self.env(), capture_output=True, text=True,
                           timeout=limit)
        if r.returncode != 0:
            raise RuntimeError("rabbitmqctl %s on %s: %s" % (" ".join(args), node,
                                                             (r.stderr or r.stdout).strip()[-400:]))
        return r.stdout

    def await_node(self, node, limit=300):
        # The command gives up at once on a node that has not yet registered.
        p = self.procs[node]
        wait_for(lambda: listening(self.dist_ports[node]) or p.poll() is not None, limit,
                 "the start of " + node)
        if p.poll() is not None:
            raise RuntimeError("%s ended: see %s" % (node, os.path.join(self.node_dir(node),
                                                                        "log")))
        self.ctl(node, "await_startup", "--timeout", str(limit), limit=limit + 30)

    def start(self, say=print):
        """Starts epmd, the first node, then the others (which join it), and
        the balancer; no user but the built-in one, which goes with the
        first users added. Returns the seconds it took."""
        t0 = time.monotonic()
        self.spawn("epmd", ["epmd", "-address", "127.0.0.1", "-port", str(self.epmd_port)],
                   self.env(), os.path.join(self.folder, "epmd.out"))
        wait_for(lambda: listening(self.epmd_port), 20, "epmd's start")
        first, rest = self.nodes[0], self.nodes[1:]
        self.start_node(first)
        self.await_node(first)
        say("node %s up (%.0f s)" % (first, time.monotonic() - t0))
        for n in rest:
            self.start_node(n)
        for n in rest:
            self.await_node(n)
        running = self.running_nodes()
        if sorted(running) != sorted(self.nodes):
            raise RuntimeError("the cluster holds %s, not all of %s" % (running, self.nodes))
        say("nodes %s joined it: one cluster of %d (%.0f s)"
            % (", ".join(rest), len(self.nodes), time.monotonic() - t0))
        # The broker's built-in account (guest, loopback only) must not stay:
        # here everything is loopback.
        self.ctl(first, "delete_user", "guest")
        self.start_balancer()
        say("HAProxy on 127.0.0.1:%d in front of the three MQTT listeners (%s)"
            % (self.port, ", ".join(str(self.mqtt_ports[n]) for n in self.nodes)))
        return time.monotonic() - t0

    def add_users(self, users):
        """users: {login: (password, topic prefix)}, imported at once."""
        defs = os.path.join(self.folder, "definitions.json")
        fd = os.open(defs, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            json.dump(definitions(users), f)
        try:
            self.ctl(self.nodes[0], "import_definitions", defs)
        finally:
            os.remove(defs)
        # The import runs on in the background.
        wait_for(lambda: set(users) <= self.user_names(), 120, "the users' import")

    def running_nodes(self):
        status = json.loads(self.ctl(self.nodes[0], "cluster_status", "--formatter", "json"))
        return status.get("running_nodes", [])

    def user_names(self):
        rows = json.loads(self.ctl(self.nodes[0], "list_users", "--formatter", "json"))
        return {r.get("user") for r in rows}

    def start_balancer(self):
        # Long-lived connections: the least loaded node takes the next one.
        # A node that stops accepting is tried no more (retry elsewhere at
        # once, marked down after two failed checks a second apart).
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        maxconn = max(256, (min(soft, hard) - 64) // 2)
        servers = "\n".join("    server %s 127.0.0.1:%d check inter 1s fall 2 rise 2"
                            % (n.split("@")[0], self.mqtt_ports[n]) for n in self.nodes)
        conf = """global
    maxconn %d
defaults
    mode tcp
    timeout connect 2s
    timeout client 120s
    timeout server 120s
    retries 2
    option redispatch
frontend mqtt
    bind 127.0.0.1:%d
    default_backend nodes
backend nodes
    balance leastconn
%s
""" % (maxconn, self.port, servers)
        path = os.path.join(self.folder, "haproxy.cfg")
        with open(path, "w") as f:
            f.write(conf)
        p = self.spawn("haproxy", ["haproxy", "-db", "-f", path], self.env(),
                       os.path.join(self.folder, "haproxy.out"))
        wait_for(lambda: listening(self.port) or p.poll() is not None, 20, "HAProxy's start")
        if p.poll() is not None:
            raise RuntimeError("HAProxy did not start: see " + os.path.join(self.folder,
                                                                           "haproxy.out"))

    @property
    def uri(self):
        return "ssl://127.0.0.1:%d" % self.port

    def live_nodes(self):
        return [n for n in self.nodes if n not in self.killed]

    # ------------------------------------------------------------ what it holds

    def mqtt_connections(self):
        """{connection name: row} of the cluster's MQTT connections (the
        command may list one from several nodes)."""
        rows = json.loads(self.ctl(self.live_nodes()[0], "list_mqtt_connections", "conn_name",
                                   "client_id", "user", "--formatter", "json"))
        return {r.get("conn_name"): r for r in rows}

    def connections(self):
        """{node: {user: connections}} over the live nodes; a connection's
        node is told by the MQTT port it came in on ("peer -> 127.0.0.1:port")."""
        by_port = {p: n for n, p in self.mqtt_ports.items()}
        out = {n: {} for n in self.live_nodes()}
        for name, row in self.mqtt_connections().items():
            try:
                node = by_port.get(int(str(name).rsplit(":", 1)[1]))
            except (IndexError, ValueError):
                node = None
            if node is not None:
                users = out.setdefault(node, {})
                users[row["user"]] = users.get(row["user"], 0) + 1
        return out

    def client_ids(self, user):
        """The client identifiers of `user`'s MQTT connections (the command
        lists those of the whole cluster)."""
        return sorted({r.get("client_id") for r in self.mqtt_connections().values()
                       if r.get("user") == user})

    def kill(self, node):
        """SIGKILL of the node's Erlang VM: the node is gone at once, with
        no goodbye to its clients or to the other nodes."""
        with open(os.path.join(self.node_dir(node), "pid")) as f:
            pid = int(f.read().strip())
        os.kill(pid, signal.SIGKILL)
        self.killed.append(node)
        return pid

    def stop(self):
        """Kills every process this cluster started, nodes first."""
        for name in self.nodes:
            try:
                with open(os.path.join(self.node_dir(name), "pid")) as f:
                    os.kill(int(f.read().strip()), signal.SIGKILL)
            except (OSError, ValueError):
                pass
        for name, p in list(self.procs.items()):
            if p.poll() is None:
                try:
                    os.killpg(p.pid, signal.SIGKILL)
                except OSError:
                    pass
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                pass
        self.procs = {}

    def remove(self):
        shutil.rmtree(self.folder, ignore_errors=True)
