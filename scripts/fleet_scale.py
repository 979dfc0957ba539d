#!/usr/bin/env python3
"""Scale run of the fleet bridge: N gateways (atasim + ata + atafleet each) on this machine and
one mosquitto on a free loopback port. Not a test and not in CI: it prints figures, which
docs/fleet-scale.md records.

  - status change to subscriber: a VoIP call begins ("mg 0 rg") and ends ("mg 0 idle") on every
    gateway at once, ROUNDS times; the time from the simulator's command to the subscriber's
    receipt of the line's retained status (busy true, then false); p50, p99, max
  - offline: STOP gateways' bridges are stopped (SIGSTOP: a bridge or a board gone silent), the
    time until the broker publishes their Last Will, against 1.5 keep-alives; and KILL
    bridges killed (SIGKILL), whose connections close with them
  - SMS across a broker restart: SMS messages spread over the gateways, the broker stopped
    half-way and started again; every message must reach the subscriber (a persistent QoS 1
    session), none lost
  - CPU seconds and RSS (peak and at the end) of each atafleet over the whole run
  - the cost of one status change (first, and alone with --cost-only): COST line_state
    datagrams, one at a time, into a bridge with no daemon beside it and into a minimal
    libmosquitto client (compiled here: a poll loop that publishes the same two QoS 1 messages
    per datagram, the event and the retained line status); CPU and system calls (strace -c) per
    datagram of each, in the same run, and the ratio

Usage: scripts/fleet_scale.py [--gateways 50] [--rounds 10] [--sms 1000] [--keepalive 10]
                              [--cost 2000] [--cost-only] [--bin build/release] [--keep]
Nothing is sent anywhere but 127.0.0.1 and Unix sockets under /tmp.
"""
import argparse
import concurrent.futures as cf
import json
import os
import pwd
import shutil
import signal
import socket
import stat
import statistics
import subprocess
import sys
import tempfile
import threading
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def pct(values, p):
    v = sorted(values)
    if not v:
        return float("nan")
    k = min(len(v) - 1, max(0, int(round(p / 100.0 * len(v) + 0.5)) - 1))
    return v[k]


class Gateway:
    def __init__(self, run, n):
        self.run, self.n = run, n
        self.id = f"gw{n:03d}"
        self.root = os.path.join(run.dir, f"g{n:03d}")
        os.makedirs(self.root)
        self.procs = {}
        self.ctl_sock = None
        self.lock = threading.Lock()

    def spawn(self, name, argv):
        log = open(os.path.join(self.root, f"{name}.log"), "wb")
        self.procs[name] = subprocess.Popen(argv, stdout=log, stderr=log, stdin=subprocess.DEVNULL,
                                            start_new_session=True)

    def tool(self, name):
        return os.path.join(self.run.bin, name)

    def start(self):
        self.spawn("atasim", [self.tool("atasim"), "--root", self.root, "--lines", "1", "--quiet"])
        subprocess.run([self.tool("atasim"), "wait", "--root", self.root, "--timeout", "60s"], check=True)
        for k, v in [("TELPORT", "1"), ("EVENT_STREAM", "1"), ("FLEET_ID", self.id),
                     ("FLEET_BROKER", f"127.0.0.1:{self.run.port}"),
                     ("FLEET_KEEPALIVE", str(self.run.keepalive)), ("FLEET_DISCOVERY", "")]:
            subprocess.run([self.tool("syscfg"), "--root", self.root, "set", k, v], check=True)
        self.spawn("atafleet", [self.tool("atafleet"), "--root", self.root, "--log-level", "2"])
        self.spawn("ata", [self.tool("ata"), "--root", self.root, "--log-level", "2"])
        subprocess.run([self.tool("atasim"), "wait", "--root", self.root, "--timeout", "60s",
                        "mg0", "hu"], check=True)
        self.ctl("mg 0 SVRD")
        subprocess.run([self.tool("atasim"), "wait", "--root", self.root, "--timeout", "90s",
                        "setting", "GSM_STATUS", "LOGIN"], check=True)

    def ctl(self, line):
        with self.lock:
            if self.ctl_sock is None:
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.connect(os.path.join(self.root, "run/atasim.ctl"))
                self.ctl_sock = s
            t0 = time.time()
            self.ctl_sock.sendall((line + "\n").encode())
            buf = b""
            while not (buf.endswith(b"OK\n") or b"ERR" in buf):
                chunk = self.ctl_sock.recv(4096)
                if not chunk:
                    raise RuntimeError("atasim went away")
                buf += chunk
            if b"ERR" in buf:
                raise RuntimeError(f"{self.id}: {line}: {buf!r}")
            return t0

    def fleet_pid(self):
        return self.procs["atafleet"].pid

    def stop_all(self):
        for name in ("atafleet", "ata", "atasim"):
            p = self.procs.get(name)
            if p is None or p.poll() is not None:
                continue
            try:
                os.killpg(p.pid, signal.SIGCONT)
                os.killpg(p.pid, signal.SIGTERM)
                p.wait(10)
            except (ProcessLookupError, subprocess.TimeoutExpired):
                try:
                    os.killpg(p.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass


class Subscriber:
    """mosquitto_sub with a receipt time on each line, kept in memory as it comes."""

    def __init__(self, run):
        self.lines = []
        self.cond = threading.Condition()
        self.p = subprocess.Popen(
            ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(run.port), "-i", "scale-watch", "-c",
             "-q", "1", "-t", "ata/#", "-F", "%U %t %p"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, start_new_session=True, text=True,
            bufsize=1)
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        for line in self.p.stdout:
            ts, _, rest = line.rstrip("\n").partition(" ")
            topic, _, payload = rest.partition(" ")
            try:
                doc = json.loads(payload)
            except ValueError:
                doc = None
            with self.cond:
                self.lines.append((float(ts), topic, doc))
                self.cond.notify_all()

    def since(self, i):
        with self.cond:
            return self.lines[i:]

    def mark(self):
        with self.cond:
            return len(self.lines)

    def wait(self, pred, timeout):
        end = time.monotonic() + timeout
        with self.cond:
            while not pred(self.lines):
                left = end - time.monotonic()
                if left <= 0:
                    return False
                self.cond.wait(min(left, 0.5))
            return True

    def close(self):
        os.killpg(self.p.pid, signal.SIGTERM)


class Run:
    def __init__(self, a):
        self.bin = os.path.abspath(a.bin)
        self.keepalive = a.keepalive
        self.dir = tempfile.mkdtemp(prefix="fs-", dir="/tmp")
        self.port = free_port()
        conf = os.path.join(self.dir, "mosquitto.conf")
        os.makedirs(os.path.join(self.dir, "db"))
        with open(conf, "w") as f:
            f.write(f"listener {self.port} 127.0.0.1\nallow_anonymous true\npersistence true\n"
                    f"persistence_location {self.dir}/db/\nmax_queued_messages 100000\n"
                    f"max_inflight_messages 100\nlog_dest stderr\nlog_type error\n"
                    f"user {pwd.getpwuid(os.getuid()).pw_name}\n")
        self.conf = conf
        self.broker = None

    def start_broker(self):
        log = open(os.path.join(self.dir, "broker.log"), "ab")
        mosq = shutil.which("mosquitto") or "/usr/sbin/mosquitto"
        self.broker = subprocess.Popen([mosq, "-c", self.conf], stdout=log, stderr=log,
                                       start_new_session=True)
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("broker did not start")

    def stop_broker(self):
        self.broker.send_signal(signal.SIGTERM)
        self.broker.wait(20)


MINIMAL_CLIENT = r"""
/* The least a bridge must do per status change: a datagram in, two QoS 1 publishes out. */
#include <mosquitto.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc != 4) return 2;
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    struct sockaddr_un a = {.sun_family = AF_UNIX};
    strncpy(a.sun_path, argv[1], sizeof a.sun_path - 1);
    unlink(argv[1]);
    if (bind(fd, (struct sockaddr *)&a, sizeof a) != 0) return 1;
    mosquitto_lib_init();
    struct mosquitto *m = mosquitto_new("minimal", true, NULL);
    if (mosquitto_connect(m, argv[2], atoi(argv[3]), 30) != MOSQ_ERR_SUCCESS) return 1;
    char buf[4096];
    for (;;) {
        struct pollfd p[2] = {{fd, POLLIN, 0}, {mosquitto_socket(m), POLLIN, 0}};
        if (mosquitto_want_write(m)) p[1].events |= POLLOUT;
        poll(p, 2, 1000);
        if (p[0].revents & POLLIN) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n > 0) {
                mosquitto_publish(m, NULL, "min/gw/event/line_state", (int)n, buf, 1, false);
                mosquitto_publish(m, NULL, "min/gw/line/0/status", (int)n, buf, 1, true);
            }
        }
        if (p[1].revents & POLLIN) mosquitto_loop_read(m, 1);
        if (mosquitto_want_write(m)) mosquitto_loop_write(m, 1);
        mosquitto_loop_misc(m);
    }
}
"""


def find_socket(root):
    """The bridge's event stream socket, wherever under the root it binds it."""
    for d, _, files in os.walk(root):
        for f in files:
            path = os.path.join(d, f)
            if "events" in f and stat.S_ISSOCK(os.lstat(path).st_mode):
                return path
    return None


def strace_count(pid, out):
    return subprocess.Popen(["strace", "-f", "-c", "-o", out, "-p", str(pid)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def syscalls(path):
    with open(path) as f:
        for line in f:
            parts = line.split()
            if parts and parts[-1] == "total":
                return int(parts[3])
    return 0


def cost_per_status_change(run, n):
    """CPU and system calls per status change: atafleet beside a minimal libmosquitto client."""
    if shutil.which("strace") is None or shutil.which("cc") is None:
        print("cost per status change: strace or cc missing (scripts/setup.sh --bench): left out")
        return
    exe = os.path.join(run.dir, "minimal")
    subprocess.run(["cc", "-O2", "-x", "c", "-", "-o", exe, "-lmosquitto"], input=MINIMAL_CLIENT.encode(),
                   check=True)
    root = os.path.join(run.dir, "cost")
    os.makedirs(os.path.join(root, "etc"))
    bin_ = run.bin
    for k, v in [("FLEET_ID", "cost"), ("FLEET_BROKER", f"127.0.0.1:{run.port}"), ("FLEET_DISCOVERY", ""),
                 ("TELPORT", "1")]:
        subprocess.run([os.path.join(bin_, "syscfg"), "--root", root, "set", k, v], check=True)
    log = open(os.path.join(run.dir, "cost.log"), "wb")
    fleet = subprocess.Popen([os.path.join(bin_, "atafleet"), "--root", root, "--log-level", "2"],
                             stdout=log, stderr=log, start_new_session=True)
    sock_min = os.path.join(run.dir, "minimal.sock")
    minimal = subprocess.Popen([exe, sock_min, "127.0.0.1", str(run.port)], stdout=log, stderr=log,
                               start_new_session=True)
    results = {}
    try:
        time.sleep(1.5)
        sock_fleet = find_socket(root)
        if sock_fleet is None:
            print("cost per status change: the bridge bound no event socket: left out")
            return
        tx = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        for name, proc, path in (("atafleet", fleet, sock_fleet), ("minimal client", minimal, sock_min)):
            out = os.path.join(run.dir, f"strace-{proc.pid}.txt")
            cpu0 = cpu_rss(proc.pid)[0]
            tracer = strace_count(proc.pid, out)
            time.sleep(0.5)
            for i in range(n):
                state = "FXO CALLING STATE" if i % 2 == 0 else "FXO IDLE STATE"
                tx.sendto(f"ata-event/1 line_state\nseq={i + 1}\nboot=1\ndropped=0\nline=0\nstate={state}\n"
                          .encode(), path)
                time.sleep(0.004)  # one at a time, as status changes come
            time.sleep(1.0)
            tracer.send_signal(signal.SIGINT)
            tracer.wait(10)
            cpu = cpu_rss(proc.pid)[0] - cpu0
            results[name] = (cpu / n, syscalls(out) / n)
        (fc, fs), (mc, ms) = results["atafleet"], results["minimal client"]
        print(f"cost per status change ({n} datagrams, strace attached to both): atafleet "
              f"{fc * 1e3:.3f} ms CPU, {fs:.1f} system calls; minimal libmosquitto client "
              f"{mc * 1e3:.3f} ms CPU, {ms:.1f} system calls; ratio CPU {fc / mc if mc else float('nan'):.2f}, "
              f"system calls {fs / ms if ms else float('nan'):.2f}")
        for name, proc in (("atafleet", fleet), ("minimal client", minimal)):
            c0 = cpu_rss(proc.pid)[0]
            for i in range(n):
                state = "FXO CALLING STATE" if i % 2 == 0 else "FXO IDLE STATE"
                tx.sendto(f"ata-event/1 line_state\nseq={n + i + 1}\nboot=1\ndropped=0\nline=0\nstate={state}\n"
                          .encode(), sock_fleet if proc is fleet else sock_min)
                time.sleep(0.004)
            time.sleep(1.0)
            results[name] = (cpu_rss(proc.pid)[0] - c0) / n
        fc, mc = results["atafleet"], results["minimal client"]
        print(f"cost per status change without strace: atafleet {fc * 1e3:.3f} ms CPU, "
              f"minimal client {mc * 1e3:.3f} ms CPU, ratio {fc / mc if mc else float('nan'):.2f}")
    finally:
        for p in (fleet, minimal):
            os.killpg(p.pid, signal.SIGTERM)
            p.wait(10)


def cpu_rss(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    cpu = (int(fields[11]) + int(fields[12])) / ticks
    rss = hwm = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
            if line.startswith("VmHWM:"):
                hwm = int(line.split()[1])
    return cpu, rss, hwm


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--gateways", type=int, default=50)
    ap.add_argument("--rounds", type=int, default=10)
    ap.add_argument("--sms", type=int, default=1000)
    ap.add_argument("--keepalive", type=int, default=10)
    ap.add_argument("--stop", type=int, default=10)
    ap.add_argument("--kill", type=int, default=5)
    ap.add_argument("--bin", default="build/default")
    ap.add_argument("--keep", action="store_true")
    ap.add_argument("--cost", type=int, default=2000)
    ap.add_argument("--cost-only", action="store_true")
    a = ap.parse_args()
    run = Run(a)
    gws = [Gateway(run, i) for i in range(a.gateways)]
    sub = None
    t_start = time.monotonic()
    try:
        run.start_broker()
        if a.cost > 0:
            cost_per_status_change(run, a.cost)
        if a.cost_only:
            return 0
        sub = Subscriber(run)
        time.sleep(0.5)
        print(f"starting {a.gateways} gateways under {run.dir}, broker on 127.0.0.1:{run.port}")
        with cf.ThreadPoolExecutor(16) as ex:
            list(ex.map(lambda g: g.start(), gws))
        online = lambda ls: len({t for _, t, d in ls if t.endswith("/status") and "/line/" not in t
                                 and isinstance(d, dict) and d.get("online")}) >= a.gateways
        if not sub.wait(online, 60):
            raise RuntimeError("not every gateway came online")
        print(f"all online after {time.monotonic() - t_start:.1f} s")
        base = {g.id: cpu_rss(g.fleet_pid()) for g in gws}
        t_base = time.monotonic()

        # Status change to subscriber.
        lat = []
        for r in range(a.rounds):
            for phase, cmd, busy in (("begin", "mg 0 rg", True), ("end", "mg 0 idle", False)):
                m = sub.mark()
                sent = {}
                with cf.ThreadPoolExecutor(16) as ex:
                    for g, t0 in zip(gws, ex.map(lambda g: g.ctl(cmd), gws)):
                        sent[g.id] = t0
                want = lambda ls: len({t.split("/")[1] for _, t, d in ls[m:] if t.endswith("/line/0/status")
                                       and isinstance(d, dict) and d.get("busy") is busy}) >= a.gateways
                if not sub.wait(want, 20):
                    print(f"round {r} {phase}: not every gateway's line changed")
                seen = {}
                for ts, t, d in sub.since(m):
                    if t.endswith("/line/0/status") and isinstance(d, dict) and d.get("busy") is busy:
                        gid = t.split("/")[1]
                        if gid not in seen and ts >= sent[gid]:
                            seen[gid] = ts - sent[gid]
                lat.extend(seen.values())
                time.sleep(2.0 if busy else 1.0)
        print(f"status change to subscriber: {len(lat)} samples, p50 {pct(lat, 50) * 1000:.0f} ms, "
              f"p99 {pct(lat, 99) * 1000:.0f} ms, max {max(lat) * 1000:.0f} ms")

        # SMS across a broker restart.
        m = sub.mark()
        texts = [f"scale sms {i}" for i in range(a.sms)]
        half = a.sms // 2
        t_sms = time.monotonic()
        for i, text in enumerate(texts):
            if i == half:
                run.stop_broker()
                print(f"broker stopped after {half} messages")
            gws[i % len(gws)].ctl(f'sms 5551234 "{text}"')
            if i % 50 == 49:
                time.sleep(0.05)
        time.sleep(1)
        run.start_broker()
        print("broker started again")
        got = lambda ls: {d.get("text") for _, t, d in ls[m:] if t.endswith("/event/sms") and isinstance(d, dict)}
        ok = sub.wait(lambda ls: len(got(ls) & set(texts)) >= a.sms, 120)
        have = got(sub.since(0)) & set(texts)
        print(f"SMS events: {len(have)} of {a.sms} received after the broker restart "
              f"({'none lost' if ok else f'{a.sms - len(have)} LOST'}), "
              f"{time.monotonic() - t_sms:.1f} s from the first to the last")

        # Offline within 1.5 keep-alives.
        time.sleep(3)
        stopped, killed = gws[:a.stop], gws[a.stop:a.stop + a.kill]
        m = sub.mark()
        t0 = time.time()
        for g in stopped:
            os.killpg(g.fleet_pid(), signal.SIGSTOP)
        for g in killed:
            os.killpg(g.fleet_pid(), signal.SIGKILL)
        ids = {g.id for g in stopped + killed}
        offline = lambda ls: {t.split("/")[1] for _, t, d in ls[m:] if t.endswith("/status") and "/line/" not in t
                              and isinstance(d, dict) and d.get("online") is False} >= ids
        sub.wait(offline, 4 * a.keepalive)
        when = {}
        for ts, t, d in sub.since(m):
            gid = t.split("/")[1]
            if t.endswith("/status") and "/line/" not in t and isinstance(d, dict) and d.get("online") is False:
                when.setdefault(gid, ts - t0)
        s_times = [when[g.id] for g in stopped if g.id in when]
        k_times = [when[g.id] for g in killed if g.id in when]
        if s_times:
            print(f"offline of {len(s_times)}/{len(stopped)} silent bridges: min {min(s_times):.1f} s, "
                  f"max {max(s_times):.1f} s (1.5 keep-alives: {1.5 * a.keepalive:.1f} s)")
        if k_times:
            print(f"offline of {len(k_times)}/{len(killed)} killed bridges: max {max(k_times):.2f} s")

        # CPU and RSS of the bridges that ran the whole time.
        t_end = time.monotonic()
        rows = []
        for g in gws[a.stop + a.kill:]:
            cpu, rss, hwm = cpu_rss(g.fleet_pid())
            rows.append((cpu - base[g.id][0], rss, hwm))
        span = t_end - t_base
        cpus = [r[0] for r in rows]
        print(f"atafleet over {span:.0f} s ({len(rows)} bridges): CPU {statistics.mean(cpus):.2f} s mean, "
              f"{max(cpus):.2f} s max ({100 * statistics.mean(cpus) / span:.2f} % of a core mean); "
              f"RSS {statistics.mean(r[1] for r in rows) / 1024:.1f} MiB mean, "
              f"peak {max(r[2] for r in rows) / 1024:.1f} MiB")
        ata_pids = [g.procs["ata"].pid for g in gws]
        ata_rss = [cpu_rss(p)[1] for p in ata_pids]
        print(f"ata (for comparison): RSS {statistics.mean(ata_rss) / 1024:.1f} MiB mean")
    finally:
        for g in gws:
            g.stop_all()
        if sub is not None:
            sub.close()
        if run.broker is not None and run.broker.poll() is None:
            run.stop_broker()
        if a.keep:
            print(f"kept {run.dir}")
        else:
            shutil.rmtree(run.dir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
