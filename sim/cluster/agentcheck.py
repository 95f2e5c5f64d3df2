"""One agent against one broker, seen from the cloud's side: every request
topic with good and bad bodies, a burst of QoS 1 requests, the last will,
what stays retained, a gateway's reach into another gateway's topics, and
the client identifier the broker gave the agent.

The cloud's side is mosquitto's own command-line clients (another MQTT
implementation than the agent's and the cloud console's): one subscriber
that records every message under the gateway's topic root with its QoS and
retain flag, and one publication per request at QoS 1. Every run uses the
same gateway (identity, flash store, login and password), so two brokers'
observations can be compared as they stand, once the broker's URI and what
is fresh by design (message identifiers, the will's body) are set aside."""

import json
import os
import re
import signal
import subprocess
import sys
import time

from fleet_cloud import SRC, gateway_settings, start_access_server, write_gateway
from fleet_machine import Processes, free_port, wait_for

UUID = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")

# What the agent publishes; the rest under its root is the cloud's.
AGENT_SUFFIXES = ("/status/connection", "/cloud/sync", "/cloud/sync/all", "/cloud/put",
                  "/device/put/done", "/device/sync/fail", "/device/get/fail",
                  "/device/put/fail", "/device/put/done/fail")

FLASH = ("ELAN_MAC_ADDR=%s\nPON_VENDOR_ID=QVN1\nHW_SERIAL_NO=%s\nHW_HWVER=HW1.2\n"
         "HW_CWMP_PRODUCTCLASS=QN2100\nWLAN1_SSID=check-2g\nWLAN1_WPA_PSK=first-passphrase\n"
         "WIFI_STA_CONTROL=1\nSSID=check-5g\nWLAN_WPA_PSK=five-passphrase\n")


def body(**fields):
    return json.dumps(fields, sort_keys=True, separators=(",", ":"))


def requests():
    """(name, suffix, text): each request of the check, in order."""
    paths = lambda *p: body(MessageId="", Path=list(p))  # noqa: E731
    out = [
        ("confirm online", "/status/connection/done", body(MessageId="", Status="online")),
        ("sync one object", "/device/sync", paths("/device/info")),
        ("sync all objects", "/device/sync", paths()),
        ("get two objects", "/device/get", paths("/device/info", "/device/wlan2g")),
        ("get an unknown object", "/device/get", paths("/device/none")),
        ("put the 2.4 GHz Wi-Fi", "/device/put", body(MessageId="", Objects=[{
            "Data": {"Password": "check-passphrase", "SSID": "check-put-2g"}, "Hash": "",
            "Path": "/device/wlan2g", "Prior": 0}])),
        ("put the read-only device info", "/device/put", body(MessageId="", Objects=[{
            "Data": {}, "Hash": "", "Path": "/device/info", "Prior": 0}])),
        ("cloud sync done", "/cloud/sync/done", paths("/device/info")),
        ("cloud put done", "/cloud/put/done", paths("/device/info")),
        ("status other than online", "/status/connection/done",
         body(MessageId="", Status="offline")),
        ("undecodable get", "/device/get", "not json"),
        ("undecodable sync", "/device/sync", "{"),
        ("undecodable put", "/device/put", "[]"),
        ("undecodable cloud sync done", "/cloud/sync/done", "x"),
    ]
    return [(name, suffix, text.replace('"MessageId":""', '"MessageId":"check-%02d"' % k))
            for k, (name, suffix, text) in enumerate(out)]


class Cloud:
    """mosquitto_sub and mosquitto_pub as the cloud; the password reaches
    them through their options file, never on a command line."""

    def __init__(self, procs, folder, uri, pki, user, password, cert="cloud"):
        self.procs, self.folder = procs, folder
        host, port = uri.split("://", 1)[1].rsplit(":", 1)
        self.conn = ["-h", host, "-p", port, "--cafile", os.path.join(pki, "ca.pem"),
                     "--cert", os.path.join(pki, cert + ".pem"),
                     "--key", os.path.join(pki, cert + ".key"), "-u", user]
        self.conf = os.path.join(folder, "xdg-" + user)
        os.makedirs(self.conf, exist_ok=True)
        for tool in ("mosquitto_sub", "mosquitto_pub"):
            fd = os.open(os.path.join(self.conf, tool), os.O_WRONLY | os.O_CREAT | os.O_TRUNC,
                         0o600)
            with os.fdopen(fd, "w") as f:
                f.write("-P %s\n" % password)
        self.env = dict(os.environ, XDG_CONFIG_HOME=self.conf)
        self.out = None
        self.sub = None

    def listen(self, topic):
        self.out = os.path.join(self.folder, "heard.%d" % free_port())
        with open(self.out, "wb") as f:
            self.sub = subprocess.Popen(["mosquitto_sub"] + self.conn + [
                "-q", "1", "-t", topic, "-F", "%j"], stdout=f, stderr=subprocess.STDOUT,
                env=self.env, stdin=subprocess.DEVNULL)
        self.procs.procs.append(self.sub)
        time.sleep(1)  # subscribed by then; the agent repeats what matters

    def heard(self):
        out = []
        with open(self.out, errors="replace") as f:
            for line in f:
                try:
                    out.append(json.loads(line))
                except ValueError:
                    pass
        return out

    def publish(self, topic, text, lines=None):
        argv = ["mosquitto_pub"] + self.conn + ["-q", "1", "-t", topic]
        argv += ["-l"] if lines is not None else ["-m", text]
        return subprocess.run(argv, input=lines, capture_output=True, text=True, env=self.env,
                              timeout=30).returncode

    def retained(self, topic):
        r = subprocess.run(["mosquitto_sub"] + self.conn + [
            "-t", topic, "--retained-only", "-W", "3", "-F", "%t"], capture_output=True,
            text=True, env=self.env, timeout=30)
        return [line for line in r.stdout.splitlines() if line.strip()]


def normalise(message, uri, login):
    """A message as heard, with what differs between brokers by design set
    aside: the broker's URI, fresh identifiers."""
    text = message.get("payload", "")
    text = text.replace(uri, "<broker uri>")
    text = UUID.sub("<fresh id>", text)
    try:
        payload = json.loads(text)
        # The broker configuration names the broker: its digest differs.
        for obj in payload.get("Objects") or []:
            if obj.get("Path") == "/broker/config":
                obj["Hash"] = "<digest of the broker configuration>"
    except (ValueError, AttributeError):
        payload = text
    return {"topic": message["topic"].replace(login, "<login>"), "qos": message.get("qos"),
            "retained": bool(message.get("retain")), "payload": payload}


def settle(cloud, since, quiet=1.0, limit=15.0):
    """What the agent published after message number `since`, once it has
    been quiet for `quiet` seconds."""
    end = time.monotonic() + limit
    count, changed = -1, time.monotonic()
    while time.monotonic() < end:
        heard = cloud.heard()
        if len(heard) != count:
            count, changed = len(heard), time.monotonic()
        elif time.monotonic() - changed >= quiet:
            break
        time.sleep(0.1)
    return cloud.heard()[since:]


def from_agent(messages, root):
    return [m for m in messages if m.get("topic", "")[len(root):] in AGENT_SUFFIXES
            and m.get("topic", "").startswith(root)]


def check(paths, work, broker_uri, pki, ident, password, cloud_user, cloud_password,
          client_ids, other_login=None, other_password=None):
    """Runs one agent against the broker at `broker_uri`; returns what was
    seen. `client_ids()` tells the identifiers the broker gave the login."""
    procs = Processes()
    os.makedirs(work)
    login = ident["login"]
    root = "/virtual/%s" % login
    seen = {"broker": broker_uri}
    try:
        folder = os.path.join(work, "gw")
        web_port = free_port()
        common = {"access_host": "127.0.0.1", "access_fallback_host": "127.0.0.1",
                  "online_pause_min_s": "2", "online_pause_max_s": "4",
                  "mqtt_max_reconnect_s": "8", "web_port": str(web_port),
                  "access_hash_prefix": "qv1", "access_hash_suffix": "qv2",
                  "access_hash_salt": "checking-the-broker-salt-0123",
                  "mqtt_ca_file": os.path.join(pki, "ca.pem"),
                  "mqtt_cert_file": os.path.join(pki, "device.pem"),
                  "mqtt_key_file": os.path.join(pki, "device.key"),
                  "access_ca_file": os.path.join(pki, "ca.pem"),
                  "access_cert_file": os.path.join(pki, "device.pem"),
                  "access_key_file": os.path.join(pki, "device.key")}
        access_conf = os.path.join(work, "access.conf")
        fd = os.open(access_conf, os.O_WRONLY | os.O_CREAT, 0o600)
        with os.fdopen(fd, "w") as f:
            s = gateway_settings(folder, dict(common, access_port="1"), free_port())
            f.write("".join("%s = %s\n" % kv for kv in s.items()))
        access_port, _ = start_access_server(procs, paths["access"], work, pki, access_conf,
                                             {ident["asks"]: (login, password)}, broker_uri)
        settings = write_gateway(folder, ident, gateway_settings(
            folder, dict(common, access_port=str(access_port)), free_port()), paths["flash"])
        with open(os.path.join(folder, "flash.store"), "w") as f:
            f.write(FLASH % (ident["mac"], ident["serial"]))
        webstate = os.path.join(work, "web")
        os.makedirs(webstate)
        procs.start([sys.executable, "-B", os.path.join(SRC, "sim/firmware/webform/webform.py"),
                     "--settings", settings, "--flash-store",
                     os.path.join(folder, "flash.store"), "--state", webstate,
                     "--port", str(web_port)], log=os.path.join(work, "web.out"))
        wait_for(lambda: os.path.exists(os.path.join(webstate, "webform.port")), 20,
                 "the web form server's start")

        cloud = Cloud(procs, work, broker_uri, pki, cloud_user, cloud_password)
        cloud.listen(root + "/#")
        agent = procs.start([paths["quorvan"]], log=os.path.join(folder, "agent.log"),
                            env={"QUORVAN_SETTINGS": settings,
                                 "PATH": os.path.join(folder, "bin")}, cwd=folder)
        wait_for(lambda: any(m.get("topic") == root + "/status/connection"
                             for m in cloud.heard()) or agent.poll() is not None, 120,
                 "the agent's first announcement")
        if agent.poll() is not None:
            raise RuntimeError("the agent ended: see " + os.path.join(folder, "agent.log"))
        first = from_agent(cloud.heard(), root)[0]
        seen["announcement"] = normalise(first, broker_uri, login)
        seen["client ids"] = client_ids()

        seen["requests"] = []
        for name, suffix, text in requests():
            since = len(cloud.heard())
            status = cloud.publish(root + suffix, text)
            replies = from_agent(settle(cloud, since), root)
            # Announcements repeat until confirmed: not a reply.
            replies = [m for m in replies if '"online"' not in m.get("payload", "")]
            seen["requests"].append({"request": name, "topic": "<root>" + suffix,
                                     "published": status == 0,
                                     "replies": [normalise(m, broker_uri, login)
                                                 for m in replies]})

        # Thirty gets at QoS 1 on one connection: each answered, in order.
        since = len(cloud.heard())
        ids = ["burst-%02d" % k for k in range(30)]
        cloud.publish(root + "/device/get", None,
                      lines="".join(body(MessageId=i, Path=["/device/info"]) + "\n"
                                    for i in ids))
        answers = [json.loads(m["payload"]).get("MessageId")
                   for m in from_agent(settle(cloud, since), root)
                   if m["topic"] == root + "/cloud/put"]
        seen["burst of 30 gets at QoS 1"] = {
            "answered": len(answers), "in order": answers == ids,
            "qos of the answers": sorted({m["qos"] for m in from_agent(cloud.heard()[since:],
                                                                         root)})}

        # Another gateway's topics: a publication there must not arrive.
        if other_login:
            other = Cloud(procs, work, broker_uri, pki, login, password, cert="device")
            since = len(cloud.heard())
            other_root = "/virtual/%s" % other_login
            spy = Cloud(procs, work, broker_uri, pki, cloud_user, cloud_password)
            spy.listen(other_root + "/#")
            other.publish(other_root + "/device/get", body(MessageId="intruder", Path=[]))
            time.sleep(1.5)
            seen["publication into another gateway's topics"] = (
                "delivered" if spy.heard() else "not delivered")

        # The will: the agent killed, the broker says "offline" for it.
        since = len(cloud.heard())
        agent.send_signal(signal.SIGKILL)
        agent.wait()
        t = time.monotonic()
        wait_for(lambda: any('"offline"' in m.get("payload", "") for m in cloud.heard()[since:])
                 or time.monotonic() - t > 20, 30, "the will")
        will = [m for m in cloud.heard()[since:] if '"offline"' in m.get("payload", "")]
        seen["will after a kill"] = (normalise(will[0], broker_uri, login) if will
                                     else "none within 20 s")
        seen["retained under the root"] = cloud.retained(root + "/#")
        return seen
    finally:
        procs.stop_all()


def compare(a, b, path=""):
    """Differences between two observations, as (where, first, second)."""
    if isinstance(a, dict) and isinstance(b, dict):
        out = []
        for k in list(a) + [k for k in b if k not in a]:
            out += compare(a.get(k), b.get(k), path + "/" + str(k))
        return out
    if isinstance(a, list) and isinstance(b, list) and len(a) == len(b):
        out = []
        for k, (x, y) in enumerate(zip(a, b)):
            out += compare(x, y, "%s[%d]" % (path, k))
        return out
    return [] if a == b else [(path, a, b)]
