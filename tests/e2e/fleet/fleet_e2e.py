#!/usr/bin/env python3
"""A gateway (ata + atasim + atafleet) against Debian's mosquitto on loopback, started here with
a free port, its own configuration, users and ACL. Parts:

  gateway   the status with its Last Will topic, a call and a message as events, a message sent
            by a command reaching the module's AT+CMGS, hostile and foreign commands refused or
            ignored, /metrics checked by promtool
  restart   the broker stops, messages arrive meanwhile, the broker returns: none is lost; then
            atafleet is killed and its Last Will marks the gateway offline
  commands  a plain-text password refused; "set" of the bridge's own settings and secrets
            refused; a retained command refused and cleared; a token run once; commands sent
            while the bridge is away arrive (a kept session), a stale one refused; another
            gateway's user can take neither the client id nor the entities; a 64 MiB command
            costs no memory
  fullbox   the outbox on a full tmpfs (a mount namespace; skipped without the privilege):
            nothing lost while the broker takes the messages, the loss counted when it cannot
  stall     a broker that accepts and then says nothing: atafleet gives up on it, tries again,
            and its loop still serves /metrics
  tls       a broker on TLS: atafleet connects with the CA of FLEET_CAFILE, and refuses the
            broker once FLEET_CAFILE names another CA

Exit 0 passed, 1 failed, 77 skipped (the reason on stdout).
Usage: fleet_e2e.py PART --bin DIR
"""
import argparse
import json
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

SKIP = 77
IMEI = "356938035643809"  # what the simulated module answers to AT+CGSN
GW_SECRET = "gw-secret"
CALL = 'ata_calls_total{line="0",direction="gsm-to-voip",end="answered"}'
DOCS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "docs", "fleet.md")


def docs_acl():
    """The ACL file as docs/fleet.md gives it, between its markers."""
    with open(DOCS, encoding="utf-8") as f:
        text = f.read()
    block = text.split("<!-- acl -->\n", 1)[1].split("<!-- /acl -->", 1)[0]
    return "".join(line[4:] + "\n" if line.startswith("    ") else "\n" for line in block.splitlines())


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Failed(Exception):
    pass


def wait_for(what, pred, timeout=15.0, step=0.05):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        v = pred()
        if v:
            return v
        time.sleep(step)
    raise Failed(f"not within {timeout:.0f} s: {what}")


class Rig:
    def __init__(self, bindir, part):
        self.bin = bindir
        self.dir = tempfile.mkdtemp(prefix=f"fl{part[0]}-", dir="/tmp")
        self.root = os.path.join(self.dir, "r")
        os.mkdir(self.root)
        self.procs = {}
        self.port = free_port()
        self.metrics_port = free_port()
        self.sub_log = os.path.join(self.dir, "sub.txt")
        self.logs = {}

    # --- the broker -------------------------------------------------------------------------
    def write_broker_config(self):
        pw = os.path.join(self.dir, "passwd")
        # Each gateway's user is its FLEET_ID (here the IMEI); "gw2" is another gateway.
        for i, (user, secret) in enumerate([(IMEI, GW_SECRET), ("gw2", "gw2-secret"),
                                            ("ops", "ops-secret"), ("homeassistant", "ha-secret")]):
            subprocess.run(["mosquitto_passwd", *(["-c"] if i == 0 else []), "-b", pw, user, secret],
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        acl = os.path.join(self.dir, "acl")
        with open(acl, "w") as f:
            f.write(docs_acl())
        os.makedirs(os.path.join(self.dir, "db"), exist_ok=True)
        conf = os.path.join(self.dir, "mosquitto.conf")
        with open(conf, "w") as f:
            f.write(f"listener {self.port} 127.0.0.1\nallow_anonymous false\npassword_file {pw}\n"
                    "use_username_as_clientid true\n"
                    f"acl_file {acl}\npersistence true\npersistence_location {self.dir}/db/\n"
                    "log_dest stderr\nlog_type error\nlog_type warning\n"
                    # Started as root it would become "mosquitto", who cannot read our files.
                    f"user {pwd.getpwuid(os.getuid()).pw_name}\n")
        self.broker_conf = conf

    def start_broker(self):
        self.spawn("broker", ["mosquitto", "-c", self.broker_conf])
        wait_for("the broker listens", lambda: self.connectable(self.port), 10)

    @staticmethod
    def connectable(port):
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return True
        except OSError:
            return False

    # --- processes ----------------------------------------------------------------------------
    def spawn(self, name, argv, **kw):
        log = open(os.path.join(self.dir, name + ".log"), "ab")
        self.logs[name] = log.name
        self.procs[name] = subprocess.Popen(argv, stdout=kw.pop("stdout", log), stderr=log,
                                            stdin=subprocess.DEVNULL, start_new_session=True, **kw)
        return self.procs[name]

    def stop(self, name, sig=signal.SIGTERM):
        p = self.procs.pop(name, None)
        if p is None:
            return
        if p.poll() is None:
            try:
                os.killpg(p.pid, sig)
            except ProcessLookupError:
                pass
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()

    def tool(self, name):
        return os.path.join(self.bin, name)

    def syscfg(self, *args):
        subprocess.run([self.tool("syscfg"), "--root", self.root, *args], check=True)

    def ctl(self, *args):
        r = subprocess.run([self.tool("atasim"), "ctl", "--root", self.root, *args],
                           capture_output=True, text=True)
        if r.returncode != 0:
            raise Failed(f"atasim ctl {' '.join(args)}: {r.stdout}{r.stderr}")
        return r.stdout

    def sim_wait(self, *args, timeout="20s"):
        r = subprocess.run([self.tool("atasim"), "wait", "--root", self.root, "--timeout", timeout,
                            *args], capture_output=True, text=True)
        if r.returncode != 0:
            raise Failed(f"atasim wait {' '.join(args)}: {r.stderr.strip()}")

    def start_gateway(self, keepalive=5, insecure="1", fleet=True):
        self.spawn("atasim", [self.tool("atasim"), "--root", self.root, "--lines", "1", "--quiet"])
        self.sim_wait()
        for k, v in [("TELPORT", "1"), ("L1_FW_NUM_TO_VOIP", "801"), ("EVENT_STREAM", "1"),
                     ("FLEET_BROKER", f"127.0.0.1:{self.port}"), ("FLEET_USER", IMEI),
                     ("FLEET_PASSWORD", GW_SECRET), ("FLEET_KEEPALIVE", str(keepalive)),
                     # Loopback only: the password without TLS, allowed by name.
                     ("FLEET_INSECURE", insecure),
                     ("FLEET_METRICS_PORT", str(self.metrics_port))]:
            self.syscfg("set", k, v)
        if fleet:
            self.start_fleet()
        self.spawn("ata", [self.tool("ata"), "--root", self.root])
        self.sim_wait("mg0", "hu")
        self.ctl("mg", "0", "SVRD")
        self.sim_wait("modem", "AT+CGMM")

    def start_fleet(self, argv=None):
        self.spawn("atafleet", argv or [self.tool("atafleet"), "--root", self.root])

    # --- the subscriber -----------------------------------------------------------------------
    def subscribe(self):
        # A session of its own that the broker keeps across its restart (QoS 1, not clean).
        # Not the command topic: a 64 MiB command is published there.
        topics = [f"ata/{IMEI}/{t}" for t in ("status", "line/#", "event/#", "reply")]
        # Home Assistant's user: the operators' publishes (one connection per user) leave it be.
        self.spawn("sub", ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(self.port), "-u", "homeassistant",
                           "-P", "ha-secret", "-i", "e2e-watch", "-c", "-q", "1", "-v",
                           *sum((["-t", x] for x in topics + ["ata/+/reply", "homeassistant/#"]), [])],
                   stdout=open(self.sub_log, "ab"))

    def seen(self):
        out = []
        try:
            with open(self.sub_log, encoding="utf-8", errors="replace") as f:
                for line in f:
                    topic, _, payload = line.rstrip("\n").partition(" ")
                    try:
                        out.append((topic, json.loads(payload)))
                    except ValueError:
                        out.append((topic, payload))
        except FileNotFoundError:
            pass
        return out

    def events(self, kind):
        return [p for t, p in self.seen() if t == f"ata/{IMEI}/event/{kind}"]

    def last(self, topic):
        got = [p for t, p in self.seen() if t == topic]
        return got[-1] if got else None

    def publish(self, topic, payload, user="ops", secret="ops-secret", extra=()):
        subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(self.port), "-u", user,
                        "-P", secret, "-q", "1", "-t", topic, *extra,
                        *(["-m", payload] if payload is not None else [])], check=True)

    def metrics(self):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.metrics_port}/metrics", timeout=2) as r:
            return r.read().decode()

    def log(self, name):
        with open(self.logs[name], encoding="utf-8", errors="replace") as f:
            return f.read()

    def close(self, keep):
        for name in list(self.procs)[::-1]:
            self.stop(name)
        if keep:
            print(f"kept {self.dir}")
        else:
            shutil.rmtree(self.dir, ignore_errors=True)


def metric(text, name):
    for line in text.splitlines():
        if line.startswith(name + " ") or line.startswith(name + "{"):
            return float(line.rsplit(" ", 1)[1])
    return None


def samples(text, names):
    """name{labels} -> value of the families named, from one scrape."""
    out = {}
    for line in text.splitlines():
        if line and not line.startswith("#") and line.split("{")[0].split(" ")[0] in names:
            key, _, value = line.rpartition(" ")
            out[key] = value
    return out


def rule_test(rig, scrapes):
    """promtool's rule test over the scrapes (a minute apart): no phantom increase."""
    names = ("ata_calls_total", "ata_calls_answered_total", "ata_call_duration_seconds_sum",
             "ata_call_duration_seconds_count")
    got = [samples(s, names) for s in scrapes]
    series = sorted({k for g in got for k in g})
    rules = os.path.join(os.path.dirname(os.path.abspath(__file__)), "ata_rules.yml")
    test = os.path.join(rig.dir, "rules_test.yml")
    last = len(scrapes) - 1
    answered = float(got[-1]["ata_calls_answered_total"]) - float(got[0]["ata_calls_answered_total"])
    with open(test, "w") as f:
        f.write(f"rule_files: [{rules}]\nevaluation_interval: 1m\ntests:\n  - interval: 1m\n    input_series:\n")
        for k in series:
            values = " ".join(g.get(k, "_") for g in got)
            f.write(f"      - series: '{k}'\n        values: '{values}'\n")
        # Answered calls over the whole span: what the scrapes say, not a count again.
        f.write(f"    promql_expr_test:\n      - expr: increase(ata_calls_answered_total[{last}m])\n"
                f"        eval_time: {last}m\n        exp_samples:\n          - labels: '{{}}'\n"
                f"            value: {answered:g}\n")
        f.write(f"      - expr: ata:calls:increase1h\n        eval_time: {last}m\n        exp_samples:\n"
                f"          - labels: 'ata:calls:increase1h'\n            value: {answered:g}\n")
    p = subprocess.run(["promtool", "check", "rules", rules], capture_output=True, text=True)
    if p.returncode != 0:
        raise Failed(f"promtool check rules:\n{p.stdout}{p.stderr}")
    p = subprocess.run(["promtool", "test", "rules", test], capture_output=True, text=True)
    if p.returncode != 0:
        with open(test) as f:
            raise Failed(f"promtool test rules:\n{p.stdout}{p.stderr}\n{f.read()}")


def part_gateway(rig):
    status_topic = f"ata/{IMEI}/status"
    wait_for("the retained status online under the module's serial number",
             lambda: (rig.last(status_topic) or {}).get("online") is True)
    before_call = rig.metrics()
    wait_for("the discovery documents",
             lambda: any(t.startswith(f"homeassistant/sensor/ata_{IMEI}/") for t, _ in rig.seen()))

    # A GSM call forwarded to 801, answered, ended by the caller.
    rig.sim_wait("setting", "STATUS_LINE0", "LOGIN")
    rig.ctl("ring", "5551234")
    rig.sim_wait("mg0", "801")
    rig.ctl("mg", "0", "CONNECTED")
    rig.sim_wait("modem", "ATA")
    rig.ctl("hangup")
    rig.sim_wait("modem", "ATH")
    end = wait_for("a call_end event", lambda: rig.events("call_end"))[0]
    if end.get("type") != "call_end" or end.get("direction") != "gsm-to-voip" or \
            end.get("caller") != "5551234" or end.get("end") != "answered" or end.get("line") != 0:
        raise Failed(f"call_end event: {end}")
    if not rig.events("call_start") or not rig.events("call_answer"):
        raise Failed("no call_start or call_answer event")
    start = rig.events("call_start")[0]
    if start.get("caller") != "5551234":
        raise Failed(f"call_start event without the GSM caller: {start}")
    states = [p.get("state") for p in rig.events("line_state")]
    if "FXO CALLING STATE" not in states:
        raise Failed(f"line states told: {states}")
    wait_for("the line's retained status idle again",
             lambda: (rig.last(f"ata/{IMEI}/line/0/status") or {}).get("busy") is False)

    # A message received.
    rig.ctl("sms", "+4917099", "Hello fleet \"quoted\"")
    sms = wait_for("an sms event", lambda: rig.events("sms"))[0]
    if sms.get("from") != "+4917099" or sms.get("text") != "Hello fleet \"quoted\"":
        raise Failed(f"sms event: {sms}")

    # A message sent by a command, answered with its token.
    cmd_topic, reply_topic = f"ata/{IMEI}/cmd", f"ata/{IMEI}/reply"
    rig.publish(cmd_topic, json.dumps({"cmd": "sms", "token": "t-1", "to": "+4917012345",
                                       "text": "Hi from ops"}))
    rig.sim_wait("modem", "AT+CMGS=\"+4917012345\"")
    wait_for("the body after it", lambda: "Hi from ops" in rig.ctl("last", "modem", "50"), 5)
    r = wait_for("the reply to t-1", lambda: [p for p in rig.events_reply() if p.get("token") == "t-1"])
    if r[0].get("ok") is not True:
        raise Failed(f"reply: {r[0]}")

    # A setting through the same checks as syscfg set.
    rig.publish(cmd_topic, json.dumps({"cmd": "set", "token": "s-1", "key": "TELPORT", "value": "abc"}))
    rig.publish(cmd_topic, json.dumps({"cmd": "set", "token": "s-2", "key": "L1_FW_NUM_TO_VOIP", "value": "802"}))
    s1 = wait_for("reply s-1", lambda: [p for p in rig.events_reply() if p.get("token") == "s-1"])[0]
    s2 = wait_for("reply s-2", lambda: [p for p in rig.events_reply() if p.get("token") == "s-2"])[0]
    if s1.get("ok") is not False or "not a number from 0 to 8" not in s1.get("error", ""):
        raise Failed(f"refused setting: {s1}")
    if s2.get("ok") is not True:
        raise Failed(f"stored setting: {s2}")
    rig.sim_wait("setting", "L1_FW_NUM_TO_VOIP", "802")

    # Hostile, malformed and foreign commands: refused with a reply, or not ours at all.
    hostile = [
        ("h-1", '{"cmd":"sms","token":"h-1","to":"1;ATD112","text":"x"}'),
        ("h-2", '{"cmd":"sms","token":"h-2","to":"5551234","text":"a\\u001aATD112;"}'),
        ("h-3", '{"cmd":"sms","token":"h-3","to":"5551234","text":"a\\rATD112;"}'),
        ("h-4", '{"cmd":"ussd","token":"h-4","code":"*100#\\"\\r\\nATD112;"}'),
        ("h-5", '{"cmd":"at","token":"h-5","text":"ATD112;"}'),
        ("h-6", '{"cmd":"sms","token":"h-6","id":"another-gw","to":"5551234","text":"x"}'),
        ("h-7", '{"cmd":"sms","token":"h-7","to":"5551234","text":"' + "x" * 5000 + '"}'),
        ("h-8", '{"cmd":"sms","token":"h-8","to":"5551234","text":{"nested":1}}'),
    ]
    for _, payload in hostile:
        rig.publish(cmd_topic, payload)
    rig.publish(cmd_topic, "{not json")
    rig.publish(f"ata/another-gw/cmd", '{"cmd":"sms","token":"f-1","to":"5551234","text":"x"}')
    rig.publish(cmd_topic, '{"cmd":"status","token":"last"}')
    wait_for("the reply to the last command", lambda: [p for p in rig.events_reply() if p.get("token") == "last"])
    replies = {p.get("token"): p for p in rig.events_reply()}
    for token, _ in hostile:
        got = replies.get(token)
        # h-7 is larger than a command may be: refused before its token could be read.
        if token == "h-7":
            continue
        if got is None or got.get("ok") is not False:
            raise Failed(f"hostile command {token}: {got}")
    if "f-1" in replies:
        raise Failed("a command for another gateway was answered")
    if "for another gateway" not in replies.get("h-6", {}).get("error", ""):
        raise Failed(f"h-6: {replies.get('h-6')}")
    if not [p for p in rig.events_reply() if p.get("token") is None and p.get("ok") is False]:
        raise Failed("no refusal for the malformed command")
    modem = rig.ctl("last", "modem", "400")
    if "ATD112" in modem:
        raise Failed("a payload reached the module as a command")

    # The exposition as Prometheus reads it.
    text = rig.metrics()
    if metric(text, CALL) != 1 or metric(text, "ata_calls_answered_total") != 1:
        wait_for("the call in the figures", lambda: metric(rig.metrics(), CALL) == 1, 10)
        text = rig.metrics()
    for name in ("ata_gsm_registered", "ata_gsm_signal_dbm", "ata_fleet_broker_connected", "ata_build_info",
                 "process_cpu_seconds_total", "ata_daemon_last_event_age_seconds"):
        wait_for(f"{name} in the figures", lambda: metric(rig.metrics(), name) is not None, 12)
    text = rig.metrics()
    promtool = shutil.which("promtool")
    if promtool is None:
        print("promtool not installed (Debian's prometheus): the exposition check is skipped")
    else:
        p = subprocess.run([promtool, "check", "metrics"], input=text, capture_output=True, text=True)
        if p.returncode != 0:
            raise Failed(f"promtool check metrics:\n{p.stdout}{p.stderr}\n{text}")
        # The counters across a restart of the bridge: the call is not counted again.
        rig.stop("atafleet")
        rig.start_fleet()
        wait_for("online after the restart", lambda: rig.connectable(rig.metrics_port) and
                 metric(rig.metrics(), "ata_fleet_broker_connected") == 1, 15)
        after = rig.metrics()
        if metric(after, CALL) != 1:
            raise Failed(f"calls after a restart: {metric(after, CALL)}")
        rule_test(rig, [before_call, text, text, after])
    # The broker's password never reaches the log.
    if GW_SECRET in rig.log("atafleet") or GW_SECRET in rig.log("ata"):
        raise Failed("the broker password was logged")
    # A clean stop says offline itself, and ends with status 0.
    p = rig.procs["atafleet"]
    rig.stop("atafleet")
    if p.returncode != 0:
        raise Failed(f"atafleet ended with {p.returncode} on SIGTERM")
    wait_for("offline after a clean stop", lambda: (rig.last(status_topic) or {}).get("online") is False, 5)


def part_restart(rig):
    status_topic = f"ata/{IMEI}/status"
    wait_for("online", lambda: (rig.last(status_topic) or {}).get("online") is True)
    rig.sim_wait("modem", "AT+CNMI=2,2,,1")
    rig.stop("broker")
    wait_for("atafleet sees the broker gone",
             lambda: metric(rig.metrics(), "ata_fleet_broker_connected") == 0, 10)
    n = 20
    for i in range(n):
        rig.ctl("sms", "5551234", f"while away {i}")
    wait_for(f"{n} messages kept in the outbox",
             lambda: (metric(rig.metrics(), 'ata_queue_depth{queue="outbox"}') or 0) >= n, 15)
    rig.start_broker()
    texts = lambda: {p.get("text") for p in rig.events("sms")}
    wait_for("every message kept while the broker was away",
             lambda: all(f"while away {i}" in texts() for i in range(n)), 30)
    wait_for("the outbox empty again",
             lambda: metric(rig.metrics(), 'ata_queue_depth{queue="outbox"}') == 0, 10)

    # A broker that stalls with the connection up: the keep-alive finds it, the messages wait in
    # the outbox, and reach the broker once it moves again.
    os.kill(rig.procs["broker"].pid, signal.SIGSTOP)
    try:
        for i in range(5):
            rig.ctl("sms", "5551234", f"while stalled {i}")
        wait_for("atafleet gives up on the stalled broker",
                 lambda: metric(rig.metrics(), "ata_fleet_broker_connected") == 0, 20)
    finally:
        os.kill(rig.procs["broker"].pid, signal.SIGCONT)
    wait_for("every message kept while the broker stalled",
             lambda: all(f"while stalled {i}" in texts() for i in range(5)), 40)

    # A killed bridge: its connection closes with it, and the broker publishes the Last Will.
    online = lambda: (rig.last(status_topic) or {}).get("online")
    wait_for("online after the restart", lambda: online() is True)
    rig.stop("atafleet", signal.SIGKILL)
    wait_for("the Last Will: offline", lambda: online() is False, 10)
    # Restarted, it is online again and what came meanwhile reaches the broker.
    rig.ctl("sms", "5551234", "while the bridge was down")
    time.sleep(0.2)
    rig.start_fleet()
    wait_for("online again", lambda: online() is True, 15)
    wait_for("the message kept by the daemon while the bridge was down",
             lambda: "while the bridge was down" in texts(), 20)
    # A bridge that hangs (or a board gone without a word) says nothing more: the broker marks
    # it offline within 1.5 keep-alives (5 s here), and a little for its own check.
    t0 = time.monotonic()
    os.killpg(rig.procs["atafleet"].pid, signal.SIGSTOP)
    wait_for("the Last Will of a silent bridge", lambda: online() is False, 15)
    took = time.monotonic() - t0
    os.killpg(rig.procs["atafleet"].pid, signal.SIGCONT)
    print(f"offline seen {took:.1f} s after the bridge fell silent (keep-alive 5 s)")
    # mosquitto looks at its clients' keep-alives only every few seconds.
    if took > 5 * 1.5 + 5:
        raise Failed(f"offline only after {took:.1f} s")


def part_stall(rig):
    # A broker that accepts and never answers.
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(8)
    held = []
    os.makedirs(os.path.join(rig.root, "etc"))
    rig.syscfg("set", "FLEET_BROKER", f"127.0.0.1:{srv.getsockname()[1]}")
    rig.syscfg("set", "FLEET_ID", "stall-gw")
    rig.syscfg("set", "FLEET_METRICS_PORT", str(rig.metrics_port))
    rig.syscfg("set", "FLEET_KEEPALIVE", "5")
    rig.start_fleet()
    srv.settimeout(10)

    def accept():
        try:
            return srv.accept()[0]
        except OSError as e:
            raise Failed(f"atafleet did not connect to the stalled broker: {e}")
    held.append(accept())
    # The loop still serves while the attempt hangs.
    t0 = time.monotonic()
    text = wait_for("metrics while the broker stalls", lambda: rig.metrics(), 5)
    if time.monotonic() - t0 > 2 or metric(text, "ata_fleet_broker_connected") != 0:
        raise Failed("metrics not served at once while the broker stalls")
    wait_for("the attempt given up", lambda: "no answer from the broker" in rig.log("atafleet"), 20)
    held.append(accept())  # and tried again
    for c in held:
        c.close()
    srv.close()


def part_tls(rig):
    if shutil.which("openssl") is None:
        raise Skip("openssl is not installed: no certificates for the TLS broker")
    d = rig.dir

    def ssl(*args):
        subprocess.run(["openssl", *args], check=True, cwd=d, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    for ca in ("ca", "other"):
        ssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{ca}.key", "-out",
            f"{ca}.crt", "-subj", f"/CN=fleet test {ca}", "-days", "2")
    ssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "srv.key", "-out", "srv.csr", "-subj",
        "/CN=127.0.0.1")
    with open(os.path.join(d, "san.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\n")
    ssl("x509", "-req", "-in", "srv.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
        "-out", "srv.crt", "-days", "2", "-extfile", "san.ext")
    tls_port = free_port()
    conf = os.path.join(d, "mosquitto.conf")
    with open(conf, "w") as f:
        f.write(f"listener {tls_port} 127.0.0.1\ncafile {d}/ca.crt\ncertfile {d}/srv.crt\n"
                f"keyfile {d}/srv.key\nlistener {rig.port} 127.0.0.1\nallow_anonymous true\n"
                f"log_dest stderr\nlog_type error\nuser {pwd.getpwuid(os.getuid()).pw_name}\n")
    rig.broker_conf = conf
    rig.start_broker()
    rig.spawn("sub", ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(rig.port), "-v", "-q", "1",
                      "-t", "ata/#"], stdout=open(rig.sub_log, "ab"))
    os.makedirs(os.path.join(rig.root, "etc"))
    for k, v in [("FLEET_BROKER", f"127.0.0.1:{tls_port}"), ("FLEET_ID", "tls-gw"),
                 ("FLEET_CAFILE", f"{d}/ca.crt"), ("FLEET_DISCOVERY", "")]:
        rig.syscfg("set", k, v)
    rig.start_fleet()
    online = lambda: (rig.last("ata/tls-gw/status") or {}).get("online")
    wait_for("online over TLS", lambda: online() is True, 15)
    # Another CA: the broker's certificate is no longer taken.
    rig.syscfg("set", "FLEET_CAFILE", f"{d}/other.crt")
    wait_for("offline once the CA changed", lambda: online() is False, 15)
    time.sleep(3)
    if online() is not False:
        raise Failed("connected to a broker whose certificate the CA did not sign")
    if "FAILED: broker" not in rig.log("atafleet"):
        raise Failed("the refused broker was not logged")


def cmgs(rig, number):
    return rig.ctl("last", "modem", "2000").count(f'AT+CMGS="{number}"')


def vm(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    return 0


def part_commands(rig):
    """Commands that cannot be replayed or abused, with the docs' ACL."""
    status_topic, cmd_topic = f"ata/{IMEI}/status", f"ata/{IMEI}/cmd"
    online = lambda: (rig.last(status_topic) or {}).get("online")
    replies = lambda token: [p for p in rig.events_reply() if p.get("token") == token]
    # Started with FLEET_INSECURE 0: the password would go in plain text, so it does not connect.
    wait_for("the plain-text password refused",
             lambda: "FLEET_PASSWORD would go in plain text" in rig.log("atafleet"), 10)
    if online() is not None:
        raise Failed("connected with a password in plain text")
    rig.syscfg("set", "FLEET_INSECURE", "1")
    wait_for("online once FLEET_INSECURE is 1", lambda: online() is True, 15)
    if "the password goes in plain text" not in rig.log("atafleet"):
        raise Failed("the plain-text connection was not logged")
    rig.sim_wait("modem", "AT+CNMI=2,2,,1")

    # The bridge's own connection, TLS and the secrets are not to be set over MQTT.
    for i, (key, value) in enumerate([("FLEET_BROKER", "127.0.0.1:1"), ("FLEET_CAFILE", ""),
                                      ("FLEET_PASSWORD", "x"), ("SIP_PASSWORD", "x"),
                                      ("EVENT_STREAM", "0")]):
        rig.publish(cmd_topic, json.dumps({"cmd": "set", "token": f"k-{i}", "key": key, "value": value}))
    for i in range(5):
        r = wait_for(f"reply k-{i}", lambda: replies(f"k-{i}"))[0]
        if r.get("ok") is not False or "may not be set over MQTT" not in r.get("error", ""):
            raise Failed(f"set refused: {r}")

    # A retained command is refused (and cleared), never carried out, across a restart.
    rig.publish(cmd_topic, json.dumps({"cmd": "sms", "token": "ret-1", "to": "+4917000002",
                                       "text": "retained"}), extra=["-r"])
    r = wait_for("the retained command refused", lambda: replies("ret-1"))[0]
    if r.get("ok") is not False or "retained" not in r.get("error", ""):
        raise Failed(f"retained command: {r}")
    # The same token twice: carried out once, answered twice alike.
    once = json.dumps({"cmd": "sms", "token": "rp-1", "to": "+4917000001", "text": "once",
                       "ts": int(time.time())})
    rig.publish(cmd_topic, once)
    rig.publish(cmd_topic, once)
    got = wait_for("two answers to rp-1", lambda: len(replies("rp-1")) == 2 and replies("rp-1"))
    if got[0] != got[1] or got[0].get("ok") is not True:
        raise Failed(f"replayed token: {got}")
    # Commands sent while the bridge is away wait in its session; a stale one is refused.
    rig.stop("atafleet")
    wait_for("offline", lambda: online() is False, 5)
    rig.publish(cmd_topic, json.dumps({"cmd": "sms", "token": "pd-1", "to": "+4917000003",
                                       "text": "while away", "ts": int(time.time())}))
    rig.publish(cmd_topic, json.dumps({"cmd": "status", "token": "pd-old", "ts": int(time.time()) - 1000}))
    rig.start_fleet()
    wait_for("online again", lambda: online() is True, 15)
    r = wait_for("the command sent while away", lambda: replies("pd-1"), 15)[0]
    if r.get("ok") is not True:
        raise Failed(f"pd-1: {r}")
    r = wait_for("the stale command refused", lambda: replies("pd-old"), 10)[0]
    if "FLEET_CMD_MAX_AGE" not in r.get("error", ""):
        raise Failed(f"pd-old: {r}")
    rig.sim_wait("modem", 'AT+CMGS="+4917000003"')
    rig.publish(cmd_topic, json.dumps({"cmd": "status", "token": "mark-1"}))
    wait_for("the last reply", lambda: replies("mark-1"))
    # Each message sent shows as often as the one sent once for certain (pd-1).
    if cmgs(rig, "+4917000001") != cmgs(rig, "+4917000003") or cmgs(rig, "+4917000002") != 0:
        raise Failed(f"messages sent: {cmgs(rig, '+4917000001')} for the replayed token, "
                     f"{cmgs(rig, '+4917000002')} for the retained one")
    if len(replies("ret-1")) != 1:
        raise Failed(f"the retained command came again: {replies('ret-1')}")

    # Another gateway's credentials: neither the client id nor the entities nor the commands.
    lost_before = rig.log("atafleet").count("connection lost")
    for cid in (IMEI, f"atafleet-{IMEI}"):
        rig.publish(f"homeassistant/button/ata_{IMEI}/reboot/config", '{"evil":1}', user="gw2",
                    secret="gw2-secret", extra=["-i", cid, "-r"])
        rig.publish(cmd_topic, '{"cmd":"reboot","token":"evil"}', user="gw2", secret="gw2-secret",
                    extra=["-i", cid])
    rig.publish(cmd_topic, json.dumps({"cmd": "status", "token": "mark-2"}))
    wait_for("the last reply", lambda: replies("mark-2"))
    if replies("evil"):
        raise Failed("another gateway's user commanded this one")
    if rig.log("atafleet").count("connection lost") != lost_before or online() is not True:
        raise Failed("another gateway's user threw the bridge off the broker")
    docs = [p for t, p in rig.seen() if t == f"homeassistant/button/ata_{IMEI}/reboot/config"]
    if not docs or any("evil" in (p if isinstance(p, str) else json.dumps(p)) for p in docs):
        raise Failed(f"the reboot button's document: {docs}")

    # A 64 MiB command: the broker is told not to send it, the bridge's memory does not move.
    pid = rig.procs["atafleet"].pid
    idle = vm(pid, "VmHWM")
    big = os.path.join(rig.dir, "big")
    with open(big, "wb") as f:
        f.write(b'{"cmd":"sms","token":"big","to":"1","text":"' + b"x" * (64 << 20) + b'"}')
    rig.publish(cmd_topic, None, extra=["-f", big])
    os.unlink(big)
    rig.publish(cmd_topic, json.dumps({"cmd": "status", "token": "mark-3"}))
    wait_for("the reply after the large command", lambda: replies("mark-3"), 20)
    peak = vm(pid, "VmHWM")
    print(f"atafleet peak memory {idle / 1e6:.1f} MB idle, {peak / 1e6:.1f} MB after a 64 MiB command")
    if peak > 1.2 * idle:
        raise Failed(f"peak memory {peak} after a 64 MiB command, {idle} idle")
    if online() is not True:
        raise Failed("the large command cost the connection")


def part_fullbox(rig):
    """The outbox on a full tmpfs, in a mount namespace of the bridge's own."""
    probe = subprocess.run(["unshare", "-m", "sh", "-c", f"mount -t tmpfs -o size=64k tmpfs {rig.dir}"],
                           capture_output=True, text=True)
    if probe.returncode != 0:
        raise Skip("no private mount namespace with a tmpfs here (needs CAP_SYS_ADMIN): "
                   + (probe.stderr.strip() or "unshare failed"))
    status_topic = f"ata/{IMEI}/status"
    online = lambda: (rig.last(status_topic) or {}).get("online")
    box = os.path.join(rig.root, "var/lib/atafleet")
    os.makedirs(box, exist_ok=True)
    # The bridge opens its outbox, then the rest of the tmpfs is filled: its first write fails.
    script = (f"mount -t tmpfs -o size=256k tmpfs {box} && {{ {rig.tool('atafleet')} --root {rig.root} & "
              f"while [ ! -e {box}/outbox.db-shm ]; do sleep 0.05; done; "
              f"dd if=/dev/zero of={box}/fill bs=4k 2>/dev/null; wait; }}")
    rig.start_fleet(["unshare", "-m", "sh", "-c", script])
    wait_for("online", lambda: online() is True, 15)
    rig.sim_wait("modem", "AT+CNMI=2,2,,1")
    n = 20
    for i in range(n):
        rig.ctl("sms", "5551234", f"full disk {i}")
    texts = lambda: {p.get("text") for p in rig.events("sms")}
    wait_for(f"all {n} messages though the outbox is full",
             lambda: all(f"full disk {i}" in texts() for i in range(n)), 20)
    # The broker gone too: the messages can be neither stored nor sent, and that is counted.
    rig.stop("broker")
    wait_for("atafleet sees the broker gone", lambda: metric(rig.metrics(), "ata_fleet_broker_connected") == 0, 10)
    for i in range(5):
        rig.ctl("sms", "5551234", f"nowhere {i}")
    wait_for("the loss counted",
             lambda: (metric(rig.metrics(), 'ata_events_dropped_total{where="unstored"}') or 0) >= 5, 10)
    if metric(rig.metrics(), "ata_fleet_outbox_write_failing") != 1:
        raise Failed("the failing outbox is not shown")
    rig.start_broker()
    # Whatever else came while both were away is lost too: the status says as much as the metric.
    wait_for("online again", lambda: online() is True, 30)
    lost = metric(rig.metrics(), 'ata_events_dropped_total{where="unstored"}')
    told = (rig.last(status_topic) or {}).get("lost")
    if told is None or told < 5 or told != lost:
        raise Failed(f"the status tells {told} lost, the metric {lost}")


class Skip(Exception):
    pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("part", choices=["gateway", "restart", "commands", "fullbox", "stall", "tls"])
    ap.add_argument("--bin", required=True)
    ap.add_argument("--keep", action="store_true")
    a = ap.parse_args()
    for prog in ("mosquitto", "mosquitto_sub", "mosquitto_pub", "mosquitto_passwd"):
        if shutil.which(prog) is None and not os.path.exists(f"/usr/sbin/{prog}"):
            print(f"SKIP: {prog} is not installed (Debian's mosquitto and mosquitto-clients)")
            return SKIP
    os.environ["PATH"] += ":/usr/sbin"
    if not os.path.exists(os.path.join(a.bin, "atafleet")):
        print("SKIP: atafleet was not built (no libmosquitto-dev)")
        return SKIP
    rig = Rig(a.bin, a.part)
    ok = skipped = False
    try:
        if a.part in ("gateway", "restart", "commands", "fullbox"):
            rig.write_broker_config()
            rig.start_broker()
            rig.subscribe()
            rig.start_gateway(insecure="0" if a.part == "commands" else "1",
                              fleet=a.part != "fullbox")
            {"gateway": part_gateway, "restart": part_restart, "commands": part_commands,
             "fullbox": part_fullbox}[a.part](rig)
        else:
            {"stall": part_stall, "tls": part_tls}[a.part](rig)
        ok = True
        print(f"PASS fleet {a.part}")
    except Skip as e:
        ok = True
        print(f"SKIP: {e}")
        skipped = True
    except Failed as e:
        print(f"FAIL fleet {a.part}: {e}")
        for name, path in rig.logs.items():
            try:
                with open(path, errors="replace") as f:
                    tail = f.read()[-3000:]
                print(f"--- {name} (last lines) ---\n{tail}")
            except OSError:
                pass
    finally:
        rig.close(a.keep or not ok)
    if skipped:
        return SKIP
    return 0 if ok else 1


def _events_reply(self):
    return [p for t, p in self.seen() if t == f"ata/{IMEI}/reply" and isinstance(p, dict)]


Rig.events_reply = _events_reply

if __name__ == "__main__":
    sys.exit(main())
