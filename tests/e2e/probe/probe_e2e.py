#!/usr/bin/env python3
"""ataprobe end to end: the real binary over atasim's board (its module on ROOT/dev/ttyS0, the
voice port ROOT/dev/ttyUSB4) and over ptys of this script's own beside them: a port that says
nothing, one that answers everything with ERROR, one that chatters like a GPS port, a second
AT port of the same module, a module of another family with a sound card. Every byte each of
these ports received is checked: nothing but "AT" until a port answered like a modem.

    tests/e2e/probe/probe_e2e.py --build DIR CASE     (CASE: see CASES)

Exit status: 0 pass, 1 fail. Python 3 only.
"""

import argparse
import os
import pty
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import tty


class Failure(Exception):
    pass


class FakePort:
    """A pty whose far end is this script: it records every byte and answers by a rule."""

    def __init__(self, root, name, answer):
        self.master, slave = pty.openpty()
        tty.setraw(slave)
        self.slave_path = os.ttyname(slave)
        self.slave = slave  # kept open, so that the port never hangs up between opens
        self.link = os.path.join(root, "dev", name)
        os.symlink(self.slave_path, self.link)
        self.answer = answer
        self.got = b""
        self.stop = False
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        line = b""
        while not self.stop:
            try:
                data = os.read(self.master, 256)
            except OSError:
                return
            self.got += data
            for b in data:
                if b == 13:
                    reply = self.answer(line.decode(errors="replace"))
                    line = b""
                    if reply:
                        os.write(self.master, reply.encode())
                else:
                    line += bytes([b])

    def close(self):
        self.stop = True
        os.close(self.master)
        os.close(self.slave)


def modem(maker, model, imei, cpin="READY"):
    """A module with echo on that knows the probe's questions."""
    table = {"AT": "", "AT+CMEE=1": "", "AT+CGMI": maker, "AT+CGMM": model, "AT+CGSN": imei,
             "AT+CPIN?": f"+CPIN: {cpin}", "AT+CREG?": "+CREG: 0,5", "AT+CGREG?": "+CGREG: 0,1",
             "AT+CEREG?": "+CEREG: 0,1", "AT+CSQ": "+CSQ: 31,99"}

    def answer(cmd):
        if cmd not in table:
            return f"{cmd}\r\n\r\nERROR\r\n"
        body = f"\r\n{table[cmd]}\r\n" if table[cmd] else ""
        return f"{cmd}\r\n{body}\r\nOK\r\n"
    return answer


def probe(build, root, *extra):
    r = subprocess.run([os.path.join(build, "ataprobe"), "--root", root, "--timeout", "300"] + list(extra),
                       capture_output=True, text=True, timeout=60)
    return r.returncode, r.stdout, r.stderr


def want(text, *parts):
    for p in parts:
        if p not in text:
            raise Failure(f"the report lacks {p!r}:\n{text}")


class Board:
    """atasim's board under a fresh root, its modem's transcript kept."""

    def __init__(self, build):
        self.build = build
        self.root = tempfile.mkdtemp(prefix="probe-", dir="/tmp")
        self.transcript = os.path.join(self.root, "transcript.txt")
        r, w = os.pipe()
        self.sim = subprocess.Popen([os.path.join(build, "atasim"), "--root", self.root, "--lines", "1",
                                     "--no-mg", "--quiet", "--transcript", self.transcript,
                                     "--ready-fd", str(w)], pass_fds=(w,), stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                    start_new_session=True)
        os.close(w)
        with os.fdopen(r) as f:
            if f.read(6) != "ready\n":
                raise Failure("atasim did not start")

    def ctl(self, *words):
        subprocess.run([os.path.join(self.build, "atasim"), "ctl", "--root", self.root] + list(words),
                       check=True, capture_output=True, timeout=20)

    def modem_heard(self):
        """The commands atasim's module received, in order (its transcript, written at its end)."""
        self.sim.send_signal(signal.SIGTERM)
        self.sim.wait(timeout=10)
        heard = []
        with open(self.transcript, errors="replace") as f:
            for line in f:
                if "ata -> modem" in line:
                    heard.append(line.split("ata -> modem", 1)[1].strip())
        return heard

    def close(self):
        if self.sim.poll() is None:
            self.sim.send_signal(signal.SIGTERM)
            self.sim.wait(timeout=10)
        shutil.rmtree(self.root, ignore_errors=True)


QUESTIONS = ["AT", "AT+CMEE=1", "AT+CGMI", "AT+CGMM", "AT+CGSN", "AT+CPIN?", "AT+CREG?", "AT+CGREG?", "AT+CEREG?", "AT+CSQ"]


def case_board(build):
    """atasim's module and voice port beside three ports that are no modem: the module named
    with its AT port and voice port and the settings of a gateway; the others told apart, and
    nothing but "AT" written to them."""
    board = Board(build)
    ports = []
    try:
        silent = FakePort(board.root, "ttyUSB0", lambda cmd: "")
        ports.append(silent)
        refuses = FakePort(board.root, "ttyUSB1", lambda cmd: "\r\nERROR\r\n")
        ports.append(refuses)
        gps = FakePort(board.root, "ttyACM0", lambda cmd: "$GPGGA,,,,,,0,,,,,,,,*66\r\n$GPRMC,,V,,,,,,,,,,N*53\r\nOK\r\n")
        ports.append(gps)
        rc, out, err = probe(build, board.root)
        if rc != 0:
            raise Failure(f"ataprobe exit {rc}: {out}{err}")
        want(out, "/dev/ttyS0: AT port of module 1", "/dev/ttyUSB0: silent to AT",
             "/dev/ttyUSB1: answers, but not like a modem", "/dev/ttyACM0: answers, but not like a modem",
             "/dev/ttyUSB4: silent to AT",
             "model:      SIMCOM", "IMEI:       356938035643809", "SIM:        READY",
             "circuit-switched (CREG):  registered (home)", "signal:     20 (-73 dBm)",
             "AT port:    /dev/ttyS0", "voice port: /dev/ttyUSB4,",
             f"ln -sf {board.root}/dev/ttyS0 $R/dev/ttyS0", f"ln -sf {board.root}/dev/ttyUSB4 $R/dev/ttyUSB4",
             "syscfg --root $R set TELPORT 1", "syscfg --root $R set GSM_VOICE serial",
             "syscfg --root $R set GSM_VOICE_PORT /dev/ttyUSB4")
        # The ports that are no modem heard "AT" only: once where nothing came back, twice where
        # something did (a first try may meet a half-typed line).
        for port, heard in ((silent, b"AT\r"), (refuses, b"AT\rAT\r"), (gps, b"AT\rAT\r")):
            if port.got != heard:
                raise Failure(f"{os.path.basename(port.link)} received {port.got!r}, not {heard!r}")
        got = board.modem_heard()
        if got != QUESTIONS:
            raise Failure(f"the module was asked {got}, not {QUESTIONS}")
    finally:
        for p in ports:
            p.close()
        board.close()


def case_sim_absent(build):
    """A module without its SIM, not registered: the report says so, and the settings still."""
    board = Board(build)
    try:
        board.ctl("sim", "absent")
        rc, out, err = probe(build, board.root, "--port", "/dev/ttyS0")
        if rc != 0:
            raise Failure(f"ataprobe exit {rc}: {out}{err}")
        want(out, "SIM:        ABSENT", "circuit-switched (CREG):  not registered")
        if "ttyUSB4" in out.split("module 1:")[0]:
            raise Failure("a port not given was probed:\n" + out)
    finally:
        board.close()


def case_two_ports_and_a_card(build):
    """A module of another family with two AT ports (the same serial number) and a USB sound
    card (no PCM port at its family's interface): one module, its voice the sound card."""
    root = tempfile.mkdtemp(prefix="probe-", dir="/tmp")
    ports = []
    try:
        os.makedirs(os.path.join(root, "dev"))
        os.makedirs(os.path.join(root, "proc", "asound"))
        with open(os.path.join(root, "proc", "asound", "cards"), "w") as f:
            f.write(" 0 [PCH            ]: HDA-Intel - HDA Intel PCH\n"
                    "                      HDA Intel PCH at 0xf7f10000 irq 32\n"
                    " 1 [Android        ]: USB-Audio - Quectel EC25\n"
                    "                      Quectel EC25 at usb-0000:00:14.0-2, high speed\n")
        a = FakePort(root, "ttyUSB2", modem("Quectel", "EC25", "866758042205398", cpin="SIM PIN"))
        ports.append(a)
        b = FakePort(root, "ttyUSB3", modem("Quectel", "EC25", "866758042205398"))
        ports.append(b)
        rc, out, err = probe(build, root)
        if rc != 0:
            raise Failure(f"ataprobe exit {rc}: {out}{err}")
        want(out, "/dev/ttyUSB2: AT port of module 1", "/dev/ttyUSB3: another AT port of module 1",
             "1 Android: USB-Audio - Quectel EC25", "maker:      Quectel", "model:      EC25",
             "SIM:        PIN", "circuit-switched (CREG):  registered (roaming)",
             "LTE (CEREG):              registered (home)", "signal:     31 (-51 dBm)",
             "voice port: plughw:CARD=Android,DEV=0, the USB sound card Android",
             "syscfg --root $R set GSM_VOICE usb-audio",
             "syscfg --root $R set GSM_VOICE_PORT plughw:CARD=Android,DEV=0",
             "set SIM_PIN")
        if "module 2" in out:
            raise Failure("the module's second AT port was taken for another module:\n" + out)
        for port in (a, b):
            if not port.got.startswith(b"AT\r") or port.got.count(b"\r") != len(QUESTIONS):
                raise Failure(f"{os.path.basename(port.link)} was asked {port.got!r}")
    finally:
        for p in ports:
            p.close()
        shutil.rmtree(root, ignore_errors=True)


def case_nothing(build):
    """A machine without a module: exit 1 and the reason; a usage error names ataprobe."""
    root = tempfile.mkdtemp(prefix="probe-", dir="/tmp")
    try:
        os.makedirs(os.path.join(root, "dev"))
        rc, out, _ = probe(build, root)
        if rc != 1 or "no module found" not in out:
            raise Failure(f"exit {rc}, {out!r}")
        rc, _, err = probe(build, root, "--bogus")
        if rc != 2 or not err.startswith("ataprobe: unknown option --bogus\nUsage: ataprobe"):
            raise Failure(f"usage error: exit {rc}, {err!r}")
        rc, _, err = probe(build, os.path.join(root, "missing"))
        if rc != 1 or "ataprobe: unusable --root" not in err:
            raise Failure(f"missing root: exit {rc}, {err!r}")
    finally:
        shutil.rmtree(root, ignore_errors=True)


CASES = {"board": case_board, "sim_absent": case_sim_absent, "two_ports_and_a_card": case_two_ports_and_a_card,
         "nothing": case_nothing}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("case", choices=sorted(CASES))
    args = ap.parse_args()
    try:
        CASES[args.case](args.build)
    except Failure as e:
        print(f"FAIL {args.case}: {e}")
        return 1
    print(f"PASS {args.case}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
