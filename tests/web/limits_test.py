"""The node's web server against its clients, on the emulated board in a
network of the test's own: requests for other hosts and with a body
length read two ways refused before anything; live views capped while
the API keeps answering; viewers that never read costing the LEDs no
frame; wrong passwords from hundreds of addresses checked slowly."""

import base64
import json
import os
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "net_senders"))
import netlab  # noqa: E402
from netlab import check, fail  # noqa: E402
from web_test import PASSWORD, Client, WebSocket  # noqa: E402

PIXELS = 170
UNIVERSES = 6
LEDS = PIXELS * UNIVERSES  # 1020
FRAME_PERIOD_S = 0.04      # 25 frames a second; --frames-per-second for a slower build
SLOW_VIEW_S = 40

CONFIG = """
[node]
blank_on_exit = false

[http]
listen = "80"
hosts = ["Stage.Example.org"]
%s

[[output]]
gpio = 18
count = %d
universe = 1
"""


def raw_request(address, head, body=b""):
    """The status of a request sent as bytes, head and body as they are."""
    s = socket.create_connection((address, 80), timeout=15)
    s.sendall(head.replace(b"\n", b"\r\n") + b"\r\n" + body)
    answer = b""
    while b"\r\n" not in answer:
        chunk = s.recv(4096)
        if not chunk:
            break
        answer += chunk
    s.close()
    return int(answer.split(b" ")[1]) if answer.startswith(b"HTTP/1.1 ") else None


def timed_state(api):
    started = time.monotonic()
    status = api.request("GET", "/api/state")[0]
    return status, time.monotonic() - started


def hosts_and_framing(api, address, node):
    hostname = socket.gethostname().lower()  # the namespaces share the UTS one
    for host, status in (("evil.example", 421), ("evil.example:80", 421), ("198.18.0.99", 421),
                         ("localhost", 200), ("%s:80" % address, 200), (hostname, 200), (hostname + ".local", 200),
                         ("stage.example.org", 200), ("STAGE.example.org.", 200), ("", 421), ("[::1", 421)):
        got = api.request("GET", "/api/state", headers={"Host": host})[0]
        check(got == status, "GET with Host %r: %d (got %d)" % (host, status, got))
    before = api.get("/api/state")["http"]["wrong_password"]
    for method, path, body in (("PUT", "/api/config", {"output": [{"count": 3}]}),
                               ("POST", "/api/test", {"pattern": "red"}), ("DELETE", "/api/config", None)):
        got = api.request(method, path, body, {"Host": "evil.example"}, password="guess")[0]
        check(got == 421, "%s %s for another host: 421 before the password (got %d)" % (method, path, got))
    check(api.get("/api/state")["http"]["wrong_password"] == before, "no password was checked for another host")
    upgrade = (b"GET /api/live HTTP/1.1\nHost: %s\nUpgrade: websocket\nConnection: Upgrade\n"
               b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\nSec-WebSocket-Version: 13\n")
    check(raw_request(address, upgrade % b"evil.example") == 421, "a live view for another host: 421")
    check(raw_request(address, upgrade % address.encode()) == 101, "a live view for the node's address opens")

    # Two lengths, or a length beside chunks: nothing is applied.
    authorization = base64.b64encode(("admin:" + PASSWORD).encode())
    head = (b"PUT /api/config HTTP/1.1\nHost: %s\nContent-Type: application/json\nAuthorization: Basic %s\n"
            % (address.encode(), authorization))
    body = b'{}' + b' ' * 38
    for what, extra in (("two Content-Lengths", b"Content-Length: 2\nContent-Length: 40\n"),
                        ("the same Content-Length twice", b"Content-Length: 40\nContent-Length: 40\n"),
                        ("Content-Length and Transfer-Encoding", b"Content-Length: 2\nTransfer-Encoding: chunked\n")):
        got = raw_request(address, head + extra, body)
        check(got == 400, "a PUT with %s: 400 (got %s)" % (what, got))
    check(api.get("/api/config")["output"][0]["count"] == LEDS, "the refused PUTs changed nothing")
    check("count = %d" % LEDS in open(node.config_path).read(), "the file is as it was")


def many_viewers(api, address):
    viewers = [WebSocket(address, 80, "/api/live") for _ in range(40)]
    opened = sum(" 101 " in v.status_line for v in viewers)
    busy = sum(" 503 " in v.status_line for v in viewers)
    check(opened == 8 and busy == 32, "of 40 live views 8 open, 32 are refused with 503 (%d, %d)" % (opened, busy))
    times = [timed_state(api) for _ in range(10)]
    check(all(status == 200 and took < 1 for status, took in times),
          "with 40 viewers held open GET /api/state answers 10 of 10 times within 1 s: %s"
          % ["%d %.2f s" % t for t in times])
    check(api.get("/api/state")["http"]["live_views"] == 8, "the state counts 8 live views")
    for v in viewers:
        v.close()
    deadline = time.monotonic() + 15
    while api.get("/api/state")["http"]["live_views"] != 0:
        if time.monotonic() > deadline:
            fail("the live views' places are not free 15 s after they closed")
        time.sleep(0.05)
    ws = WebSocket(address, 80, "/api/live")
    check(" 101 " in ws.status_line, "the viewers' places come free when they close")
    ws.close()


def colour(frame, universe):
    return frame << 8 | universe


def stalled_view(address):
    """A live view that never reads, its receive buffer small from the
    start (a phone on a weak link), so that the node's side of its
    connection fills within seconds."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.settimeout(10)
    s.connect((address, 80))
    s.sendall(b"GET /api/live HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n" % address.encode())
    check(b" 101 " in s.recv(200), "a live view that never reads is connected")
    return s


def slow_viewers(api, address, node, sender, period):
    """Two viewers that never read, held while a sender sends 25 frames a
    second (as many as the build keeps up with) to 1020 LEDs."""
    stalled = [stalled_view(address) for _ in range(2)]
    slow_answers = []
    done = threading.Event()

    def ask():
        while not done.is_set():
            status, took = timed_state(api)
            if status != 200 or took >= 1:
                slow_answers.append((status, round(took, 2)))
            done.wait(1)
    asker = threading.Thread(target=ask)
    asker.start()
    frames = int(SLOW_VIEW_S / period)
    start = time.monotonic()
    for frame in range(1, frames + 1):
        for u in range(1, UNIVERSES + 1):
            data = netlab.rgb_bytes([colour(frame, u)] * PIXELS)
            sender.sendto(netlab.e131_data(u, data, frame & 0xFF), (address, 5568))
        delay = start + frame * period - time.monotonic()
        if delay > 0:
            time.sleep(delay)
    done.set()
    asker.join()
    node.wait_for(18, [colour(frames, 1 + i // PIXELS) for i in range(LEDS)], "the last frame is latched")
    latched = {c[0] >> 8 for _, _, c in node.frames(18)
               if c[0] & 0xFF == 1 and c[0] >> 8 == c[-1] >> 8 and c[-1] & 0xFF == UNIVERSES}
    share = len(latched & set(range(1, frames + 1))) / frames
    check(share >= 0.95, "with two viewers that never read %.1f%% of %d frames are latched (at least 95%%)"
          % (100 * share, frames))
    check(not slow_answers, "GET /api/state answers within 1 s meanwhile: %s" % slow_answers)
    for v in stalled:
        v.close()


def stalled_viewer(api, address, sender):
    """A viewer whose socket takes nothing is closed."""
    s = stalled_view(address)
    deadline = time.monotonic() + 15
    while api.get("/api/state")["http"]["live_views"] != 1:
        if time.monotonic() > deadline:
            fail("the state does not count one live view")
        time.sleep(0.05)
    start = time.monotonic()
    frame = 0
    while api.get("/api/state")["http"]["live_views"] != 0:
        if time.monotonic() > start + 30:
            fail("a viewer that takes nothing is still open after 30 s")
        frame += 1
        data = netlab.rgb_bytes([colour(frame, 1)] * PIXELS)
        sender.sendto(netlab.e131_data(1, data, frame & 0xFF), (address, 5568))
        time.sleep(FRAME_PERIOD_S)
    took = time.monotonic() - start
    check(took < 15, "a viewer whose socket takes nothing for 5 s is closed (after %.1f s)" % took)
    s.close()


GUESSER = r"""
import base64, http.client, json, socket, sys, threading, time
sources = ["127.1.%d.%d" % (i // 250, 1 + i % 250) for i in range(600)]
end = time.monotonic() + float(sys.argv[1])
statuses = {}
lock = threading.Lock()
wrong = {"Authorization": "Basic " + base64.b64encode(b"admin:guess").decode(), "Content-Type": "application/json"}
def guess(k):
    n = k
    while time.monotonic() < end:
        c = http.client.HTTPConnection("127.0.0.1", 80, timeout=15, source_address=(sources[n % 600], 0))
        try:
            c.request("POST", "/api/test", body='{"pattern": "red"}', headers=wrong)
            status = c.getresponse().status
        except OSError:
            status = 0
        c.close()
        with lock:
            statuses[status] = statuses.get(status, 0) + 1
        n += 17
threads = [threading.Thread(target=guess, args=(k,)) for k in range(16)]
for t in threads: t.start()
for t in threads: t.join()
print(json.dumps(statuses))
"""

RIGHT_PASSWORD = r"""
import base64, http.client, sys, time
header = {"Authorization": "Basic " + base64.b64encode(b"admin:" + sys.argv[1].encode()).decode(),
          "Content-Type": "application/json"}
for attempt in range(1, 6):
    c = http.client.HTTPConnection("127.0.0.1", 80, timeout=15, source_address=("127.200.0.1", 0))
    c.request("POST", "/api/test", body='{"pattern": "off"}', headers=header)
    r = c.getresponse()
    if r.status == 200:
        print("taken at attempt %d" % attempt)
        sys.exit(0)
    time.sleep(float(r.getheader("Retry-After", "1")))
print("refused 5 times, last %d" % r.status)
sys.exit(1)
"""


def guessing(api, host):
    seconds = 10
    before = api.get("/api/state")["http"]["wrong_password"]
    guesser = subprocess.run(host.command([sys.executable, "-c", GUESSER, str(seconds)]), capture_output=True,
                             text=True, timeout=120)
    check(guesser.returncode == 0, "the guesser ran: " + guesser.stderr[-400:])
    checked = api.get("/api/state")["http"]["wrong_password"] - before
    statuses = json.loads(guesser.stdout)
    check(checked <= 20 * seconds and sum(statuses.values()) > 40 * seconds,
          "600 addresses guessing for %d s: %d guesses checked, at most 20 a second (answers %s)"
          % (seconds, checked, statuses))
    right = subprocess.run(host.command([sys.executable, "-c", RIGHT_PASSWORD, PASSWORD]), capture_output=True,
                           text=True, timeout=60)
    check(right.returncode == 0, "the right password from a new address is taken within a few retries: "
          + right.stdout.strip() + right.stderr[-400:])


def test(lab):
    hashed = subprocess.run([lab.args.daemon, "--hash-password"], input=PASSWORD + "\n", capture_output=True,
                            text=True, timeout=30, env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0"))
    check(hashed.returncode == 0, "--hash-password: " + hashed.stderr)
    host = lab.host("a")
    node = lab.node(host, CONFIG % (hashed.stdout, LEDS), [(18, LEDS)])
    api = Client(host.address)
    sender = netlab.udp_sender()
    hosts_and_framing(api, host.address, node)
    many_viewers(api, host.address)
    slow_viewers(api, host.address, node, sender, 1 / lab.args.frames_per_second)
    stalled_viewer(api, host.address, sender)
    guessing(api, host)


if __name__ == "__main__":
    netlab.run(test, lambda parser: parser.add_argument("--frames-per-second", type=float, default=25))
