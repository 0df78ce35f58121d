"""npm's wled-client drives the node under the launcher, in a network of
the test's own: init accepts it, colour, brightness, an effect with its
speed, off and on reach the emulated LEDs, a second client hears of a
change over the WebSocket, a client outside [wled] allow is refused, the
API refuses bad values and configuration changes, an E1.31 sender takes
over from the effect, which returns when the sender's data is lost, and
with [wled] off the API is gone."""

import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "net_senders"))
import netlab  # noqa: E402
from netlab import check, fail  # noqa: E402

LEDS = 20

CONFIG = """
[node]
data_loss_ms = 1000

[http]
listen = "80"

[wled]
enabled = %s
%s

[[output]]
gpio = 18
count = %d
universe = 1
"""


def config(enabled=True, allow='allow = ["198.18.0.12/32"]'):
    return CONFIG % ("true" if enabled else "false", allow, LEDS)


class Clients:
    """wled-client runs on a host of the lab."""

    def __init__(self, lab):
        if not lab.args.node_modules or not os.path.isdir(lab.args.node_modules):
            fail("wled-client is not installed in %s: the set-up test (npm ci) failed; npm needs the package "
                 "registry" % lab.args.node_modules)
        self.lab = lab
        self.env = dict(os.environ, NODE_PATH=lab.args.node_modules)
        self.script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "client.js")

    def start(self, host, *args):
        return self.lab.spawn(host.command(["node", self.script] + [str(a) for a in args]), env=self.env,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)

    def run(self, host, *args):
        """The command's last line of output, as JSON."""
        p = self.start(host, *args)
        try:
            out, _ = p.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            p.kill()
            fail("client.js %s did not end within 30 s" % " ".join(map(str, args)))
        lines = out.strip().splitlines()
        if p.returncode != 0 or not lines:
            fail("client.js %s: status %s: %s" % (" ".join(map(str, args)), p.returncode, out))
        return json.loads(lines[-1])


def wait_frames(node, what, holds, timeout=20):
    """Waits until the newest frames on GPIO 18 satisfy holds(frames), the
    last five, newest last."""
    deadline = time.monotonic() + timeout
    while True:
        frames = [f[2] for f in node.frames(18)[-5:]]
        if len(frames) == 5 and holds(frames):
            print("ok: " + what, flush=True)
            return
        if time.monotonic() > deadline:
            fail("%s: after %d s GPIO 18 shows %s\n%s" % (what, timeout, [netlab.hexes(f) for f in frames],
                                                          node.log_with_counters()))
        time.sleep(0.05)


def every(colour):
    return lambda frames: frames[-1] == [colour] * LEDS


def chase(colour, gap):
    """Every gap-th LED lit, moving."""
    def holds(frames):
        for f in frames:
            lit = [i for i, c in enumerate(f) if c]
            if not lit or any(f[i] != colour for i in lit) or any((b - a) % gap for a, b in zip(lit, lit[1:])):
                return False
        return len({tuple(f) for f in frames}) > 1
    return holds


def test(lab):
    node_host, phone, tablet, stranger = lab.host("node"), lab.host("phone"), lab.host("tablet"), lab.host("stranger")
    # phone .12 is allowed; tablet .13 and stranger .14 only once allow is left to its default.
    node = lab.node(node_host, config(allow='allow = ["198.18.0.12/32", "198.18.0.13/32"]'), [(18, LEDS)])
    clients = Clients(lab)
    address = node_host.address

    hello = clients.run(phone, "init", address)
    check(hello["transports"] == ["http", "ws"] or sorted(hello["transports"]) == ["http", "ws"],
          "init accepts the node over HTTP and the WebSocket (%s)" % hello["transports"])
    check(hello["brand"] == "ws2811d" and hello["segments"] == 1 and hello["leds"] == LEDS,
          "the node says what it is: brand %s, one segment of %d LEDs" % (hello["brand"], hello["leds"]))
    check(hello["effects"][:8] == ["solid", "blink", "breathe", "wipe", "rainbow", "chase", "twinkle", "fire"],
          "the effects are listed by index")

    check(clients.run(phone, "do", address, "color", 0, 0, 255) == {"done": "color"}, "setColor is taken")
    wait_frames(node, "setColor lights every LED blue", every(0x0000FF))

    watcher = clients.start(tablet, "watch", address, 128)
    first = watcher.stdout.readline()
    check('"watching"' in first, "a second client listens on the WebSocket (%s)" % first.strip())
    deadline = time.monotonic() + 10
    while json.loads(clients.run(phone, "request", address, "GET", "/json/info")["body"])["ws"] != 1:
        if time.monotonic() > deadline:
            fail("info.ws does not count the second client's WebSocket")
        time.sleep(0.05)
    check(True, "info.ws counts the WebSocket clients")
    check(clients.run(phone, "do", address, "brightness", 128) == {"done": "brightness"}, "setBrightness is taken")
    wait_frames(node, "setBrightness 128 dims them to half", every(0x000080))
    try:
        heard = watcher.stdout.readline()
        watcher.wait(timeout=20)
    except subprocess.TimeoutExpired:
        fail("the second client heard nothing of the change")
    check(json.loads(heard) == {"seen": 128} and watcher.returncode == 0,
          "the second client is told of the new brightness over the WebSocket")

    check(clients.run(phone, "do", address, "effect", 5, 200) == {"done": "effect"}, "setEffect and its speed are taken")
    # chase at intensity 128: every ninth LED
    wait_frames(node, "the chase runs in blue, every ninth LED lit", chase(0x000080, 9))
    clients.run(phone, "do", address, "off")
    wait_frames(node, "turnOff darkens every LED", every(0))
    clients.run(phone, "do", address, "on")
    wait_frames(node, "turnOn brings the chase back", chase(0x000080, 9))

    refused = clients.run(stranger, "do", address, "brightness-json", 10)
    check(refused == {"refused": "brightness-json"}, "a client outside [wled] allow is refused over HTTP")
    r = clients.run(stranger, "request", address, "POST", "/json/state", '{"bri": 10}')
    check(r["status"] == 403, "with 403 (%d %s)" % (r["status"], r["body"].strip()))
    # Over the WebSocket the refusal is an answer on it; the light stays.
    clients.run(stranger, "do", address, "brightness", 10)
    r = clients.run(phone, "request", address, "GET", "/json/state")
    check(json.loads(r["body"])["bri"] == 128, "and over the WebSocket: the brightness stays 128")
    wait_frames(node, "the LEDs keep the chase", chase(0x000080, 9))

    for method, path, body, status, key in [
            ("POST", "/json/state", '{"bri": 300}', 400, "bri"),
            ("POST", "/json", '{"seg": [{"id": 1, "fx": 0}]}', 400, "seg[0].id"),
            ("POST", "/json", '{"seg": [{"fx": 99}]}', 400, "seg[0].fx"),
            ("POST", "/json/cfg", '{"id": {"name": "x"}}', 403, None),
            ("PUT", "/json/state", '{"on": false}', 405, None),
            ("GET", "/json/pal", None, 200, None)]:
        r = clients.run(phone, "request", address, method, path, *([body] if body else []))
        answer = json.loads(r["body"])
        named = answer.get("key", "") if isinstance(answer, dict) else ""
        check(r["status"] == status and (key is None or named == key),
              "%s %s %s: %d %s" % (method, path, body or "", r["status"], named))
    r = clients.run(phone, "request", address, "POST", "/json/state", '{"on": true, "v": true, "future": 1}')
    check(r["status"] == 200 and json.loads(r["body"])["on"] is True,
          "an unknown key is ignored and \"v\" answers the new state")

    # An E1.31 sender above [effects] priority takes over; when its data is
    # lost the effect comes back.
    sender = netlab.udp_sender()
    sender.bind((netlab.BRIDGE_ADDRESS, 0))
    red = netlab.rgb_bytes([0xFF0000] * LEDS)
    # One at priority 20, below the effect's 40, does not.
    low_cid = b"ws2811-low-prio1"
    for sequence in range(10):
        sender.sendto(netlab.e131_data(1, red, sequence, priority=20, cid=low_cid), (address, 5568))
    node.wait_counters("e131", lambda packets, sources: packets >= 10, "the node takes the low sender's packets")
    wait_frames(node, "a sender below [effects] priority leaves the effect showing", chase(0x000080, 9))
    deadline = time.monotonic() + 10
    sequence = 0
    while node.latest(18) != [0x800000] * LEDS:
        if time.monotonic() > deadline:
            fail("the E1.31 sender did not take over: %s\n%s" % (netlab.hexes(node.latest(18)), node.log_with_counters()))
        sender.sendto(netlab.e131_data(1, red, sequence), (address, 5568))
        sequence += 1
        time.sleep(0.04)
    check(True, "an E1.31 sender takes over from the effect (dimmed by the light's brightness)")
    wait_frames(node, "the effect returns once the sender's data is lost", chase(0x000080, 9))

    # Without allow, the networks of the node's interfaces change the light.
    node.reload(config(allow=""))
    node.wait_ready(times=2)
    check(clients.run(stranger, "do", address, "brightness-json", 255) == {"done": "brightness-json"},
          "with allow left out, a client on the node's own network changes the light")
    # The configuration through the page's API, from the node's own machine.
    r = clients.run(node_host, "request", "127.0.0.1", "GET", "/api/config")
    configuration = json.loads(r["body"])
    check(configuration["wled"] == {"enabled": True}, "the page's configuration has the [wled] table")
    configuration["wled"]["enabled"] = False
    del configuration["http"]
    r = clients.run(node_host, "request", "127.0.0.1", "PUT", "/api/config", json.dumps(configuration))
    check(r["status"] == 200, "PUT /api/config turns [wled] off (%d %s)" % (r["status"], r["body"].strip()))
    r = clients.run(phone, "request", address, "GET", "/json")
    check(r["status"] == 404, "with [wled] enabled = false the API is not served (%d)" % r["status"])
    check(node.stop() == 0, "the node stops cleanly")


if __name__ == "__main__":
    netlab.run(test)
