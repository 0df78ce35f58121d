"""A small lab of network hosts for the pixel node's tests against real senders.

Each test script runs as the first process of fresh network, PID and mount
namespaces (see tests/net_senders/CMakeLists.txt): its own network holds a bridge,
br0, and every host is a network namespace of its own, joined to the bridge
by a veth pair. Traffic never leaves these namespaces, and when the script
ends, however it ends, the kernel ends every process it started.

A node is ws2811d under ledemu; what its LEDs latched comes from the
launcher's --log-frames file.
"""

import argparse
import json
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

BRIDGE_ADDRESS = "198.18.0.1"  # the lab's own address on br0 (benchmarking range)
PREFIX = 24
HOST_LIFETIME_S = 120          # a host's holder ends by itself after this


def fail(message):
    print("FAIL: " + message, file=sys.stderr, flush=True)
    sys.exit(1)


def check(condition, message):
    if not condition:
        fail(message)
    print("ok: " + message, flush=True)


def sh(*argv, **kwargs):
    """Runs a command to its end; its failure fails the test."""
    result = subprocess.run(argv, capture_output=True, text=True, timeout=30, **kwargs)
    if result.returncode != 0:
        fail("%s: status %d: %s%s" % (" ".join(argv), result.returncode, result.stdout, result.stderr))
    return result.stdout


def arguments(add_arguments=None):
    parser = argparse.ArgumentParser()
    parser.add_argument("--ledemu", required=True)
    parser.add_argument("--daemon", required=True)
    parser.add_argument("--node-modules", default="")
    parser.add_argument("--work", default="")
    if add_arguments:
        add_arguments(parser)
    return parser.parse_args()


class Host:
    """A network namespace held open by a sleeping process; with `attached`
    False it has loopback only until attach()."""

    def __init__(self, lab, name, address, attached=True):
        self.lab = lab
        self.name = name
        self.address = address
        self.holder = lab.spawn(["unshare", "--net", "sleep", str(HOST_LIFETIME_S)])
        # The holder's namespace exists once it runs sleep.
        deadline = time.monotonic() + 5
        while os.readlink("/proc/%d/ns/net" % self.holder.pid) == os.readlink("/proc/self/ns/net"):
            if time.monotonic() > deadline:
                fail("host %s: no namespace of its own" % name)
            time.sleep(0.01)
        self.ip("link", "set", "lo", "up")
        if attached:
            self.attach()

    def attach(self):
        """Joins the host to the bridge: eth0 with its address and a multicast route."""
        name, address = self.name, self.address
        outside = "v" + name
        sh("ip", "link", "add", outside, "type", "veth", "peer", "name", "eth0", "netns", str(self.holder.pid))
        sh("ip", "link", "set", outside, "master", "br0", "up")
        self.ip("addr", "add", "%s/%d" % (address, PREFIX), "brd", "+", "dev", "eth0")
        self.ip("link", "set", "eth0", "up")
        self.ip("route", "add", "224.0.0.0/4", "dev", "eth0")

    def command(self, argv):
        return ["nsenter", "--target", str(self.holder.pid), "--net", "--"] + list(argv)

    def ip(self, *args):
        return sh(*self.command(["ip"] + list(args)))

    def api(self, port, method, path, body=None):
        """A request to the web API of the node on this host, from its
        loopback (where no password is asked): (status, the answer's JSON)."""
        argv = [sys.executable, "-c", LOOPBACK_REQUEST, str(port), method, path]
        if body is not None:
            argv.append(json.dumps(body))
        result = subprocess.run(self.command(argv), capture_output=True, text=True, timeout=30)
        if result.returncode != 0:
            fail("%s %s on %s: %s%s" % (method, path, self.name, result.stdout, result.stderr))
        status, answer = json.loads(result.stdout)
        return status, answer


LOOPBACK_REQUEST = r"""
import http.client, json, sys
port, method, path = int(sys.argv[1]), sys.argv[2], sys.argv[3]
body = sys.argv[4] if len(sys.argv) > 4 else None
c = http.client.HTTPConnection("127.0.0.1", port, timeout=15)
c.request(method, path, body, {} if body is None else {"Content-Type": "application/json"})
r = c.getresponse()
print(json.dumps([r.status, json.loads(r.read())]))
"""


class Node:
    """ws2811d under ledemu on a host; its LEDs' frames from the frame log."""

    def __init__(self, lab, host, config, chains, name="node", latches=False, daemon_args=()):
        self.host = host
        self.config_path = os.path.join(lab.work, "%s-%s.toml" % (name, host.name))
        with open(self.config_path, "w") as f:
            f.write(config)
        self.frames_path = os.path.join(lab.work, "%s-%s.frames" % (name, host.name))
        self.stderr_path = os.path.join(lab.work, "%s-%s.stderr" % (name, host.name))
        argv = [lab.args.ledemu, "--no-display", "--log-frames", self.frames_path]
        self.latches_path = os.path.join(lab.work, "%s-%s.latches" % (name, host.name))
        if latches:
            argv += ["--log-latches", self.latches_path]
        for pin, count in chains:
            argv += ["--chain", "%d:%d" % (pin, count)]
        argv += ["--", lab.args.daemon, "--config", self.config_path] + list(daemon_args)
        self.stderr = open(self.stderr_path, "w")
        self.process = lab.spawn(host.command(argv), stderr=self.stderr, stdout=self.stderr)
        self.wait_ready()

    def log(self):
        with open(self.stderr_path) as f:
            return f.read()

    def log_with_counters(self):
        """The daemon's log after it was asked for its counters."""
        try:
            self.ask_counters()
        except OSError:
            pass
        return self.log()

    def daemon_pid(self):
        """The daemon's process: the launcher's child."""
        with open("/proc/%d/task/%d/children" % (self.process.pid, self.process.pid)) as f:
            return int(f.read().split()[0])

    # The last line of each round of counters, written whole.
    COUNTERS_END = re.compile(r"^ws2811d: power: .* frames limited\n", re.MULTILINE)

    def ask_counters(self, timeout=15):
        """Asks the daemon (the launcher's child) for its counters with
        SIGUSR1 and waits for them in its log; whether they came."""
        asked = len(self.COUNTERS_END.findall(self.log())) + 1
        with open("/proc/%d/task/%d/children" % (self.process.pid, self.process.pid)) as f:
            for pid in f.read().split():
                os.kill(int(pid), signal.SIGUSR1)
        deadline = time.monotonic() + timeout
        while len(self.COUNTERS_END.findall(self.log())) < asked:
            if time.monotonic() > deadline or self.process.poll() is not None:
                return False
            time.sleep(0.02)
        return True

    def counters(self, protocol):
        """The daemon's counters of `protocol` now: (packets, sources)."""
        if not self.ask_counters():
            fail("the node on %s did not log its counters on SIGUSR1:\n%s" % (self.host.name, self.log()))
        found = re.findall(r"^ws2811d: %s: packets (\d+), frames \d+, sources (\d+)," % protocol, self.log(),
                           re.MULTILINE)
        return tuple(int(n) for n in found[-1]) if found else (0, 0)

    def wait_counters(self, protocol, done, what, timeout=15):
        """Waits until done(packets, sources) holds for the daemon's counters
        of `protocol`: the packets it took in, and how it took them, are
        settled by then."""
        deadline = time.monotonic() + timeout
        while not done(*self.counters(protocol)):
            if time.monotonic() > deadline:
                fail("%s: not within %d s:\n%s" % (what, timeout, self.log()))
            time.sleep(0.05)

    def wait_ready(self, times=1, timeout=15):
        """Waits for the daemon's `times`-th readiness line (one more after
        each successful reload)."""
        self.wait_log("ws2811d: ready\n", times, timeout)

    def wait_log(self, line, times=1, timeout=15):
        deadline = time.monotonic() + timeout
        while self.log().count(line) < times:
            if self.process.poll() is not None:
                fail("the node on %s ended with status %s before it wrote %r:\n%s"
                     % (self.host.name, self.process.returncode, line, self.log()))
            if time.monotonic() > deadline:
                fail("the node on %s did not write %r within %d s:\n%s" % (self.host.name, line, timeout, self.log()))
            time.sleep(0.05)

    def reload(self, config):
        """Writes a new configuration and sends SIGHUP (the launcher passes
        it on to the daemon)."""
        with open(self.config_path, "w") as f:
            f.write(config)
        self.process.send_signal(signal.SIGHUP)

    def reload_ready(self, config, what):
        """Reloads `config` and waits for the daemon's readiness after it."""
        readies = self.log().count("ws2811d: ready\n") + 1
        self.reload(config)
        self.wait_ready(times=readies)
        print("ok: " + what, flush=True)

    def frames(self, pin):
        """Every frame latched on `pin` so far: (emulated ns, frame number, colours)."""
        result = []
        with open(self.frames_path) as f:
            for line in f:
                if not line.endswith("\n"):
                    break  # a line still being written
                fields = line.split()
                if int(fields[1]) == pin:
                    result.append((int(fields[0]), int(fields[2]), [int(c, 16) for c in fields[3:]]))
        return result

    def latches(self, pin):
        """Every latch on `pin` so far: {frame number: host CLOCK_MONOTONIC ns}
        (with latches=True)."""
        result = {}
        with open(self.latches_path) as f:
            for line in f:
                if line.endswith("\n"):
                    ns, p, frame = (int(x) for x in line.split())
                    if p == pin:
                        result[frame] = ns
        return result

    def latest(self, pin):
        frames = self.frames(pin)
        return frames[-1][2] if frames else None

    def wait_for(self, pin, colours, what, timeout=20):
        """Waits until the newest frame on `pin` shows `colours`; returns the
        wall-clock time it was first seen."""
        deadline = time.monotonic() + timeout
        while True:
            if self.latest(pin) == colours:
                print("ok: " + what, flush=True)
                return time.monotonic()
            if self.process.poll() is not None:
                fail("%s: the node ended with status %s:\n%s" % (what, self.process.returncode, self.log()))
            if time.monotonic() > deadline:
                fail("%s: after %.1f s GPIO %d shows %s, not %s\n%s"
                     % (what, timeout, pin, hexes(self.latest(pin)), hexes(colours), self.log_with_counters()))
            time.sleep(0.02)

    def stop(self):
        """SIGTERM, as a service manager stops it; returns its status."""
        self.process.send_signal(signal.SIGTERM)
        try:
            return self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            fail("the node on %s did not end within 10 s of SIGTERM:\n%s" % (self.host.name, self.log()))


def hexes(colours):
    return None if colours is None else " ".join("%06x" % c for c in colours)


class Lab:
    def __init__(self, add_arguments=None):
        if os.getpid() != 1:
            fail("run me as the first process of new namespaces: "
                 "unshare --net --pid --fork --kill-child --mount-proc")
        self.args = arguments(add_arguments)
        self.work = self.args.work or tempfile.mkdtemp(prefix="ws2811-net-")
        os.makedirs(self.work, exist_ok=True)
        self.processes = []
        self.hosts = 0
        sh("ip", "link", "set", "lo", "up")
        sh("ip", "link", "add", "br0", "type", "bridge", "mcast_snooping", "0")
        sh("ip", "addr", "add", "%s/%d" % (BRIDGE_ADDRESS, PREFIX), "brd", "+", "dev", "br0")
        sh("ip", "link", "set", "br0", "up")
        sh("ip", "route", "add", "224.0.0.0/4", "dev", "br0")

    def spawn(self, argv, **kwargs):
        kwargs.setdefault("stdin", subprocess.DEVNULL)
        process = subprocess.Popen(argv, **kwargs)
        self.processes.append(process)
        return process

    def host(self, name, attached=True):
        self.hosts += 1
        return Host(self, name, "198.18.0.%d" % (10 + self.hosts), attached)

    def node(self, host, config, chains, name="node", latches=False, daemon_args=()):
        return Node(self, host, config, chains, name, latches, daemon_args)

    def node_script(self, script, *args, timeout=30):
        """Runs one of the tests' npm senders (senders.js) to its end."""
        if not self.args.node_modules or not os.path.isdir(self.args.node_modules):
            fail("the npm senders are not installed in %s: the set-up test (npm ci) failed; "
                 "npm needs the package registry" % self.args.node_modules)
        env = dict(os.environ, NODE_PATH=self.args.node_modules)
        here = os.path.dirname(os.path.abspath(__file__))
        return self.spawn(["node", os.path.join(here, "senders.js"), script] + [str(a) for a in args], env=env)

    def close(self):
        for p in self.processes:
            if p.poll() is None:
                p.kill()
        for p in self.processes:
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass


def finish(process, what, timeout=30):
    try:
        status = process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        fail("%s did not end within %d s" % (what, timeout))
    check(status == 0, "%s ended with status 0 (got %s)" % (what, status))


def rgb_bytes(colours):
    """0xRRGGBB colours as the bytes a sender puts in its slots."""
    return [(c >> shift) & 0xFF for c in colours for shift in (16, 8, 0)]


def slots(colours):
    """The same as the senders' SLOTS argument."""
    return ",".join(str(b) for b in rgb_bytes(colours))


# ---- the tests' own packets, built from the protocols' layouts ----

def e131_data(universe, slots, sequence, priority=100, sync_address=0, options=0, cid=b"ws2811-nettest-1", name="nettest"):
    count = len(slots)
    length = 126 + count
    packet = struct.pack(">HH12s", 0x0010, 0x0000, b"ASC-E1.17\0\0\0")
    packet += struct.pack(">HI16s", 0x7000 | (length - 16), 0x00000004, cid)
    packet += struct.pack(">HI64sBHBBH", 0x7000 | (length - 38), 0x00000002, name.encode(), priority,
                          sync_address, sequence & 0xFF, options, universe)
    packet += struct.pack(">HBBHHHB", 0x7000 | (length - 115), 0x02, 0xA1, 0, 1, count + 1, 0)
    return packet + bytes(slots)


def e131_sync(sync_address, sequence, cid=b"ws2811-nettest-1"):
    packet = struct.pack(">HH12s", 0x0010, 0x0000, b"ASC-E1.17\0\0\0")
    packet += struct.pack(">HI16s", 0x7000 | (49 - 16), 0x00000008, cid)
    packet += struct.pack(">HIBHH", 0x7000 | (49 - 38), 0x00000001, sequence & 0xFF, sync_address, 0)
    return packet


def ddp_data(offset, data, push, sequence, data_type=0x0B):
    flags = 0x40 | (0x01 if push else 0)
    return struct.pack(">BBBBIH", flags, sequence & 0x0F, data_type, 1, offset, len(data)) + bytes(data)


def e131_group(universe):
    return "239.255.%d.%d" % (universe >> 8, universe & 0xFF)


def udp_sender(multicast_interface=None):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
    if multicast_interface:
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(multicast_interface))
    return s


def run(test, add_arguments=None):
    lab = Lab(add_arguments)
    try:
        test(lab)
    finally:
        lab.close()
