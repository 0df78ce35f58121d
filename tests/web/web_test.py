"""The node's web page and API on the emulated board, in a network of the
test's own: the API's answers and refusals asked directly, the page in
Debian's Chromium (one browser for every page check): the LEDs it draws
read back from a screenshot, the live view's bytes against the emulated
LEDs, the form's brightness reaching the LEDs, the test patterns."""

import base64
import http.client
import json
import os
import pwd
import select
import socket
import struct
import subprocess
import sys
import time
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "net_senders"))
import netlab  # noqa: E402
from netlab import check, fail  # noqa: E402

PASSWORD = "ladder-and-phone"

CONFIG = """
[node]
short_name = "stage-left"

[http]
listen = "80"
%s

[[output]]
gpio = 18
count = 30
universe = 1

[[output]]
gpio = 13
count = 32
universe = 2
zigzag = 8
"""

# A node that drops root once started, and has no password.
UNPRIVILEGED = """
[node]
user = "nobody"
group = "nogroup"

[http]
listen = "8080"

[[output]]
gpio = 18
count = 4
"""


class Client:
    """HTTP requests to one node, each on a connection of its own."""

    def __init__(self, address, port=80, source=None):
        self.address, self.port, self.source = address, port, source

    def request(self, method, path, body=None, headers=None, password=None):
        c = http.client.HTTPConnection(self.address, self.port, timeout=15,
                                       source_address=(self.source, 0) if self.source else None)
        h = dict(headers or {})
        if isinstance(body, (dict, list)):
            body = json.dumps(body)
            h.setdefault("Content-Type", "application/json")
        if password is not None:
            h["Authorization"] = "Basic " + base64.b64encode(("admin:" + password).encode()).decode()
        c.request(method, path, body=body, headers=h)
        r = c.getresponse()
        data = r.read()
        c.close()
        try:
            parsed = json.loads(data) if r.getheader("Content-Type", "").startswith("application/json") else data
        except ValueError:
            parsed = data
        return r.status, parsed, r

    def get(self, path):
        return self.request("GET", path)[1]


def refused(client, what, status, method, path, body=None, headers=None, password=PASSWORD, key=None):
    got, answer, _ = client.request(method, path, body, headers, password)
    ok = got == status and (status < 400 or isinstance(answer, dict) and "error" in answer)
    if key is not None:
        ok = ok and answer.get("key") == key
    check(ok, "%s: %d (got %d) %s" % (what, status, got, answer.get("error", "") if isinstance(answer, dict) else answer))


# ---- a WebSocket client of the live view ----

class WebSocket:
    """A client of the live view: the handshake, text messages out (masked),
    data messages in."""

    def __init__(self, address, port, path, origin=None):
        self.socket = socket.create_connection((address, port), timeout=10)
        key = base64.b64encode(os.urandom(16)).decode()
        head = ("GET %s HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n" % (path, address, key))
        if origin:
            head += "Origin: %s\r\n" % origin
        self.socket.sendall((head + "\r\n").encode())
        self.pending = b""
        while b"\r\n\r\n" not in self.pending:
            chunk = self.socket.recv(4096)
            if not chunk:
                break
            self.pending += chunk
        # The first message may come in the same segment as the answer.
        head, _, self.pending = self.pending.partition(b"\r\n\r\n")
        self.status_line = head.decode(errors="replace").split("\r\n")[0]

    def send_text(self, text):
        data = text.encode()
        mask = os.urandom(4)
        self.socket.sendall(bytes([0x81, 0x80 | len(data)]) + mask +
                            bytes(b ^ mask[i % 4] for i, b in enumerate(data)))

    def exact(self, n):
        while len(self.pending) < n:
            chunk = self.socket.recv(65536)
            if not chunk:
                fail("the live view closed")
            self.pending += chunk
        data, self.pending = self.pending[:n], self.pending[n:]
        return data

    def receive(self):
        """The next data message (opcode, payload); pings are skipped."""
        while True:
            first, second = self.exact(2)
            length = second & 0x7F
            if length == 126:
                length = struct.unpack(">H", self.exact(2))[0]
            elif length == 127:
                length = struct.unpack(">Q", self.exact(8))[0]
            payload = self.exact(length)
            if first & 0x0F in (1, 2):
                return first & 0x0F, payload

    def close(self):
        self.socket.close()


def live_message_for(frames):
    """The live view's message for the outputs' latched colours."""
    message = bytes([ord("L"), 1])
    for colours in frames:
        message += bytes(netlab.rgb_bytes(colours))
    return message


# ---- the screenshot's pixels ----

def png_pixels(path):
    """Width, height and a pixel reader of an 8-bit RGB or RGBA PNG."""
    with open(path, "rb") as f:
        data = f.read()
    pos, idat, width = 8, b"", 0
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
            if depth != 8 or colour not in (2, 6):
                fail("screenshot: a PNG of depth %d, colour type %d" % (depth, colour))
            channels = 3 if colour == 2 else 4
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, previous = [], bytearray(stride)
    for y in range(height):
        filter_type = raw[y * (stride + 1)]
        row = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            left = row[i - channels] if i >= channels else 0
            up = previous[i]
            corner = previous[i - channels] if i >= channels else 0
            if filter_type == 1:
                row[i] = (row[i] + left) & 0xFF
            elif filter_type == 2:
                row[i] = (row[i] + up) & 0xFF
            elif filter_type == 3:
                row[i] = (row[i] + (left + up) // 2) & 0xFF
            elif filter_type == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                row[i] = (row[i] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 0xFF
        rows.append(row)
        previous = row

    def pixel(x, y):
        r = rows[int(y)]
        i = int(x) * channels
        return r[i] << 16 | r[i + 1] << 8 | r[i + 2]
    return width, height, pixel


class Browser:
    def __init__(self, lab):
        env = dict(os.environ, NODE_PATH=lab.args.node_modules)
        here = os.path.dirname(os.path.abspath(__file__))
        self.process = lab.spawn(["node", os.path.join(here, "browser.js")], env=env, stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, text=True)

    def __call__(self, op, timeout=30, **args):
        self.process.stdin.write(json.dumps(dict(args, op=op)) + "\n")
        self.process.stdin.flush()
        ready, _, _ = select.select([self.process.stdout], [], [], timeout)
        line = self.process.stdout.readline() if ready else ""
        if not line:
            fail("the browser gave no answer to %s within %d s" % (op, timeout))
        answer = json.loads(line)
        if not answer["ok"]:
            fail("browser: %s %s: %s" % (op, args, answer["error"]))
        return answer["value"]

    def close(self):
        self.process.stdin.write(json.dumps({"op": "close"}) + "\n")
        self.process.stdin.close()
        netlab.finish(self.process, "the browser")


# Phones' widths in CSS pixels: the page never scrolls sideways at these.
PHONE_WIDTHS = (360, 390)

# The widest counters a node shows: a year of frames at 40 a second, a
# big chain's current, every reason to drop a packet.
WIDEST_COUNTERS = """(() => {
  const drops = {bad_version: 1234567, other_opcode: 1234567, wrong_universe: 1234567, too_short: 1234567};
  fillText({...state, uptime_s: 31536000,
            outputs: state.outputs.map(o => ({...o, frames: 1261440000, fps: 40.5, brightness: 255, current_ma: 60000})),
            counters: Object.fromEntries(Object.entries(state.counters).map(([p, c]) =>
              [p, {...c, packets: 1261440000, frames: 1261440000, sources: 12, dropped: drops}]))});
})()"""


def fits_phones(browser, what):
    """Checks at each phone width that the page is no wider than the
    screen, naming the elements that stick out."""
    for width in PHONE_WIDTHS:
        browser("viewport", width=width)
        browser("eval", js=WIDEST_COUNTERS)
        wide, out = browser("eval", js="""[document.documentElement.scrollWidth,
          Array.from(document.querySelectorAll("body *")).filter(e => e.getBoundingClientRect().right > innerWidth + 0.5)
            .map(e => e.tagName.toLowerCase() + (e.id ? "#" + e.id : "") + " " + Math.round(e.getBoundingClientRect().right))
            .slice(0, 4)]""")
        check(wide <= width, "%s fits a phone %d px wide (%d px wide%s)" % (what, width, wide, ": " + ", ".join(out)
                                                                             if out else ""))
    browser("viewport", width=400)
    browser("eval", js="refresh()")


def scaled(colours, brightness):
    return [sum((((c >> s) & 0xFF) * (brightness + 1) >> 8) << s for s in (16, 8, 0)) for c in colours]


# A chain on the PWM and two on lanes of the parallel output.
LANES = """
[http]
listen = "80"
%s

[[output]]
gpio = 18
count = 4
universe = 1

[[output]]
parallel = true
gpio = 8
count = 3
universe = 2

[[output]]
parallel = true
gpio = 9
count = 5
universe = 3
"""


def lanes(lab, browser, password_line):
    """The parallel output's lanes on the page as the other outputs: drawn,
    counted, named; the page still fits a phone."""
    host = lab.host("lanes")
    chains = ((18, 4), (8, 3), (9, 5))
    node = lab.node(host, LANES % password_line, chains, name="lanes")
    api = Client(host.address)
    # Before any data: the light's effect is what the outputs show.
    before = api.get("/api/light")
    status, _, _ = api.request("POST", "/api/light", {"on": True, "seg": [{"id": k, "fx": 4} for k in range(3)]},
                               password=PASSWORD)
    check(status == 200, "the light shows the rainbow: %d" % status)
    deadline = time.monotonic() + 10
    while not all(o["fps"] > 0 for o in api.get("/api/state")["outputs"]):
        if time.monotonic() > deadline:
            fail("fps stays 0 for 10 s of the effect: %s" % [o["fps"] for o in api.get("/api/state")["outputs"]])
        time.sleep(0.2)
    print("ok: fps counts the effect's frames", flush=True)
    api.request("POST", "/api/light", {"on": before["on"], "bri": before["bri"],
                                       "seg": [{"id": g["id"], "fx": g["fx"]} for g in before["seg"]]}, password=PASSWORD)
    sender = netlab.udp_sender()
    shown = [[0x203040 * (k + 1) + 0x0b0d07 * i & 0xFFFFFF for i in range(n)] for k, (_, n) in enumerate(chains)]
    for k, colours in enumerate(shown):
        sender.sendto(netlab.e131_data(k + 1, netlab.rgb_bytes(colours), 1), (host.address, 5568))
    for (pin, _), colours in zip(chains, shown):
        node.wait_for(pin, colours, "GPIO %d shows its universe" % pin)
    deadline = time.monotonic() + 10
    while not all(o["frames"] >= 1 for o in api.get("/api/state")["outputs"]):
        if time.monotonic() > deadline:
            fail("the lanes' frames are not counted: %s" % api.get("/api/state")["outputs"])
        time.sleep(0.05)
    outputs = api.get("/api/state")["outputs"]
    check([o["parallel"] for o in outputs] == [False, True, True], "the state tells the lanes from the PWM output")
    check(browser("goto", url="http://%s/" % host.address) == 200, "the browser loads the page of the lanes")
    browser("wait", js="window.liveFrames > 0")
    shot = os.path.join(lab.work, "lanes.png")
    browser("screenshot", path=shot)
    centres = browser("eval", js="[4, 3, 5].map((n, k) => Array.from({length: n}, (_, i) => ledCentre(k, i)))")
    _, _, pixel = png_pixels(shot)
    for k, colours in enumerate(shown):
        check([pixel(p["x"], p["y"]) for p in centres[k]] == colours,
              "the page draws output %d's LEDs as the emulated LEDs show them" % k)
    counted = browser("eval", js="[0, 1, 2].map(k => Number(document.querySelector('#counters-' + k + ' .frames')"
                                 ".textContent))")
    check(counted == [o["frames"] for o in outputs] and all(counted), "the page counts each lane's frames: %s" % counted)
    text = browser("text")
    check("Output 1: lane of the parallel output, GPIO 8, 3 LEDs" in text and
          "Output 2: lane of the parallel output, GPIO 9, 5 LEDs" in text and "Output 0: GPIO 18, 4 LEDs" in text,
          "the page names the lanes of the parallel output")
    fits_phones(browser, "the page of the lanes")


def test(lab):
    if not os.path.isdir(lab.args.node_modules):
        fail("puppeteer-core is not installed in %s: the set-up test (npm ci) failed" % lab.args.node_modules)
    hashed = subprocess.run([lab.args.daemon, "--hash-password"], input=PASSWORD + "\n", capture_output=True,
                            text=True, timeout=30, env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0"))
    check(hashed.returncode == 0 and hashed.stdout.startswith('password = "$6$') and PASSWORD not in hashed.stdout,
          "--hash-password prints a salted hash line: " + hashed.stdout.strip())

    host = lab.host("a")
    node = lab.node(host, CONFIG % hashed.stdout, [(18, 30), (13, 32)])
    api = Client(host.address)
    sender = netlab.udp_sender()
    strip = [((i * 37) % 256) << 16 | ((i * 91) % 256) << 8 | (255 - i * 8) for i in range(30)]
    pixels = [(i * 8) << 16 | (255 - i * 8) << 8 | (i * 5 % 256) for i in range(32)]
    # Wired back and forth, 8 a row: every second row of data runs backwards on the chain.
    matrix = [pixels[(q // 8) * 8 + (7 - q % 8 if q // 8 % 2 else q % 8)] for q in range(32)]
    for universe, colours in ((1, strip), (2, pixels)):
        sender.sendto(netlab.e131_data(universe, netlab.rgb_bytes(colours), 1), (host.address, 5568))
    node.wait_for(18, strip, "the strip's data reaches the emulated LEDs")
    node.wait_for(13, matrix, "the matrix's data reaches the emulated LEDs")

    # ---- the API ----
    state = api.get("/api/state")
    check(state["name"] == "stage-left" and state["version"] and [o["gpio"] for o in state["outputs"]] == [18, 13],
          "GET /api/state names the node and its outputs")
    check(state["counters"]["e131"]["packets"] == 2 and state["outputs"][0]["frames"] >= 1,
          "the state counts the packets and frames")
    source = state["sources"][0] if len(state["sources"]) == 1 else {}
    check(source.get("universes") == [1, 2] and source.get("priority") == 100 and source.get("name") == "nettest"
          and source.get("id") == "77733238-3131-2d6e-6574-746573742d31",
          "the state lists the source: its name, CID, universes and priority")
    config = api.get("/api/config")
    check(set(config) == {"node", "driver", "e131", "artnet", "ddp", "power", "http", "player", "effects", "wled",
                          "output"}
          and "password" not in config["http"] and config["output"][1]["zigzag"] == 8,
          "GET /api/config has the file's tables, not the password")

    refused(api, "a change without the password", 401, "POST", "/api/test", {"pattern": "red"}, password=None)
    refused(api, "a wrong password", 401, "POST", "/api/test", {"pattern": "red"}, password="guess")
    check(api.get("/api/state")["http"]["wrong_password"] == 1, "the wrong password is counted")
    refused(api, "the right password at once after a wrong one is slowed", 429, "POST", "/api/test",
            {"pattern": "red"})
    deadline = time.monotonic() + 10
    while api.request("POST", "/api/test", {"pattern": "off"}, password=PASSWORD)[0] == 429:
        if time.monotonic() > deadline:
            fail("the password is still refused 10 s after the wrong one")
        time.sleep(0.2)
    print("ok: the right password is taken once the delay has passed", flush=True)

    for what, body, key in (("a body that is no JSON", "{brightness", None),
                            ("a JSON list", [1, 2], None),
                            ("an unknown key", {"node": {"colour": 1}}, "node.colour"),
                            ("a value of the wrong type", {"output": [{"brightness": "full"}]}, "output[0].brightness"),
                            ("a value out of range", {"output": [{"brightness": 256}]}, "output[0].brightness"),
                            ("an unknown strip", {"output": [{"strip": "rgbx"}]}, "output[0].strip"),
                            ("a null", {"node": {"short_name": None}}, "node.short_name"),
                            ("three outputs", {"output": [{}, {}, {}]}, "output")):
        refused(api, "PUT /api/config: " + what, 400, "PUT", "/api/config",
                body if not isinstance(body, str) else body, {"Content-Type": "application/json"}, key=key)
    for what, body, key in (("a password", {"http": {"password": "$6$x$y"}}, "http.password"),
                            ("another port", {"http": {"listen": "8080"}}, "http.listen"),
                            ("the page off", {"http": {"enabled": False}}, "http.enabled"),
                            ("another user", {"node": {"user": "root"}}, "node.user"),
                            ("another group", {"node": {"group": "root"}}, "node.group")):
        refused(api, "PUT /api/config with " + what, 403, "PUT", "/api/config", body, key=key)
    refused(api, "PUT /api/config with a pin the driver cannot drive", 400, "PUT", "/api/config",
            {"output": [{"gpio": 5, "count": 30}]}, key="output")
    check(api.get("/api/config")["output"][1]["gpio"] == 13, "the refused outputs were not taken")
    refused(api, "an unknown test pattern", 400, "POST", "/api/test", {"pattern": "rainbow"})
    refused(api, "a test pattern that is no JSON object", 400, "POST", "/api/test", "red",
            {"Content-Type": "application/json"})
    refused(api, "GET /api/live without a WebSocket", 426, "GET", "/api/live", password=None)

    # ---- safe by default ----
    refused(api, "a change from another origin", 403, "POST", "/api/test", {"pattern": "red"},
            {"Origin": "http://evil.example"})
    refused(api, "a change as a form", 415, "POST", "/api/test", "pattern=red",
            {"Content-Type": "application/x-www-form-urlencoded"})
    refused(api, "a change as text", 415, "PUT", "/api/config", "{}", {"Content-Type": "text/plain"})
    refused(api, "a body over 64 KiB", 413, "PUT", "/api/config", "{" + " " * 65536 + "}",
            {"Content-Type": "application/json"})
    c = http.client.HTTPConnection(host.address, 80, timeout=15)
    c.putrequest("POST", "/api/test")
    c.putheader("Content-Type", "application/json")
    c.putheader("Transfer-Encoding", "chunked")
    c.endheaders()
    c.send(b"12\r\n{\"pattern\": \"red\"}\r\n0\r\n\r\n")
    r = c.getresponse()
    check(r.status == 411, "a change without a Content-Length: %d" % r.status)
    c.close()
    for path in ("/etc/passwd", "/../../etc/passwd", "/index.html", "/api/", "/api/nothing", "/favicon.ico"):
        check(api.request("GET", path)[0] == 404, "nothing but the page and the API: %s is 404" % path)
    check(api.request("DELETE", "/api/config")[0] == 405, "DELETE /api/config is 405")
    ws = WebSocket(host.address, 80, "/api/live", origin="http://evil.example")
    check(" 101 " not in ws.status_line, "a live view from another origin is refused: %r" % ws.status_line)
    ws.close()

    # At most 16 connections: a 17th request is answered only once the
    # node has dropped the 16 clients that sent nothing.
    idle = [socket.create_connection((host.address, 80), timeout=30) for _ in range(16)]
    for s in idle:
        s.sendall(b"GET /api/state HTTP/1.1\r\n")
    started = time.monotonic()
    status = api.request("GET", "/api/state")[0]
    waited = time.monotonic() - started
    def ended(s, timeout):
        ready, _, _ = select.select([s], [], [], timeout)
        if ready:
            s.recv(4096)  # the end, or the node's 408 before it
        return bool(ready)
    first = sum(ended(s, 0) for s in idle)
    check(status == 200 and first >= 1,
          "a 17th client is served only once a slow one is timed out (%.1f s; %d timed out by then)" % (waited, first))
    check(all(ended(s, 15) for s in idle), "the 16 slow clients are timed out")
    for s in idle:
        s.close()

    # ---- the live view, byte for byte ----
    expected = live_message_for([strip, matrix])
    ws = WebSocket(host.address, 80, "/api/live")
    check(" 101 " in ws.status_line, "GET /api/live opens a WebSocket")
    opcode, message = ws.receive()
    check(opcode == 2 and message == expected, "a live-view message matches the emulated LEDs byte for byte")
    ws.close()
    ws = WebSocket(host.address, 80, "/ws")
    ws.send_text('{"lv":true}')
    opcode, message = ws.receive()
    check(opcode == 2 and message == expected, "/ws sends the same messages after {\"lv\":true}")
    ws.close()

    # ---- the page in the browser ----
    for universe, colours in ((1, strip), (2, pixels)):
        sender.sendto(netlab.e131_data(universe, netlab.rgb_bytes(colours), 2), (host.address, 5568))
    deadline = time.monotonic() + 10
    while api.get("/api/state")["counters"]["e131"]["packets"] < 4:
        if time.monotonic() > deadline:
            fail("the node did not count the second packets")
        time.sleep(0.05)
    browser = Browser(lab)
    url = "http://%s/" % host.address
    check(browser("goto", url=url) == 200, "the browser loads the page")
    browser("wait", js="window.liveFrames > 0")
    check(browser("eval", js="document.documentElement.scrollWidth <= window.innerWidth"),
          "the page fits a phone's width")
    live = browser("eval", js="Array.from(window.lastLive)")
    check(bytes(live) == expected, "the page's live-view message matches the frame byte for byte")
    shot = os.path.join(lab.work, "page.png")
    browser("screenshot", path=shot)
    centres = browser("eval", js="[30, 32].map((n, k) => Array.from({length: n}, (_, i) => ledCentre(k, i)))")
    width, height, pixel = png_pixels(shot)
    for k, colours in enumerate((strip, matrix)):
        drawn = [pixel(p["x"], p["y"]) for p in centres[k]]
        check(drawn == colours, "the page draws output %d's LEDs as the emulated LEDs show them" % k)
    rows = [round(p["y"]) for p in centres[1]]
    xs = [round(p["x"]) for p in centres[1]]
    check(rows[0] == rows[7] != rows[8] and xs[8] == xs[7] and xs[15] == xs[0],
          "the zigzag chain is drawn as a matrix 8 wide, wired back and forth")
    drawn_rows = [[pixel(centres[1][q]["x"], centres[1][q]["y"]) for q in sorted(range(r * 8, r * 8 + 8),
                   key=lambda q: centres[1][q]["x"])] for r in range(4)]
    check(sum(drawn_rows, []) == pixels, "the matrix shows the sender's pixels in their places")
    if os.environ.get("WEB_SCREENSHOT"):
        os.replace(shot, os.environ["WEB_SCREENSHOT"])
    fits_phones(browser, "the page")

    browser("type", selector="#password", text=PASSWORD)
    browser("type", selector='form[data-output="0"] input[name="brightness"]', text="100")
    browser("click", selector='form[data-output="0"] button[name="save"]')
    browser("wait", js='document.querySelector(\'form[data-output="0"] .message\').textContent === "saved"')
    node.wait_for(18, scaled(strip, 100), "the form's brightness reaches the emulated LEDs")
    check(node.latest(13) == matrix, "the other output keeps its brightness")
    with open(node.config_path) as f:
        saved = f.read()
    check("brightness = 100" in saved and hashed.stdout.strip() in saved,
          "the change is saved in the file, the password hash kept")
    browser("wait", js="window.lastLive && window.lastLive[2] === %d" % (scaled(strip, 100)[0] >> 16))
    print("ok: the page's live view follows the new brightness", flush=True)

    for pattern, colour in (("red", 0xFF0000), ("green", 0x00FF00), ("blue", 0x0000FF), ("white", 0xFFFFFF)):
        browser("click", selector='#patterns button[value="%s"]' % pattern)
        node.wait_for(18, scaled([colour] * 30, 100), "the %s test pattern lights the strip" % pattern)
        node.wait_for(13, [colour] * 32, "the %s test pattern lights the matrix" % pattern)
    browser("click", selector='#patterns button[value="chase"]')
    seen = set()
    deadline = time.monotonic() + 10
    while len(seen) < 3:
        frame = node.latest(13)
        if frame and any(frame) and not all(frame):
            seen.add(tuple(frame))
        if time.monotonic() > deadline:
            fail("the chase shows %d different frames in 10 s" % len(seen))
        time.sleep(0.02)
    print("ok: the chase test pattern moves along the LEDs", flush=True)
    deadline = time.monotonic() + 10
    while not all(o["fps"] > 0 for o in api.get("/api/state")["outputs"]):
        if time.monotonic() > deadline:
            fail("fps stays 0 for 10 s of the chase: %s" % [o["fps"] for o in api.get("/api/state")["outputs"]])
        time.sleep(0.2)
    browser("wait", js="Number(document.querySelector('#counters-1 .fps').textContent) > 0")
    print("ok: fps counts the test pattern's frames, in the state and on the page", flush=True)
    check(api.get("/api/state")["test_pattern"] == "chase", "the state names the test pattern")
    browser("click", selector='#patterns button[value="off"]')
    node.wait_for(13, matrix, "off shows the network's data again")
    browser("click", selector='#patterns button[value="red"]')
    node.wait_for(13, [0xFF0000] * 32, "a test pattern again")
    sender.sendto(netlab.e131_data(2, netlab.rgb_bytes(pixels), 3), (host.address, 5568))
    node.wait_for(13, matrix, "network data ends the test pattern")
    lanes(lab, browser, hashed.stdout)

    browser("scripts", on=False)
    browser("goto", url=url)
    text = browser("text")
    check("stage-left" in text and "Output 1: GPIO 13, 32 LEDs" in text and "e131" in text
          and "scripts" in text, "without scripts the page shows the state as text")

    # ---- no password: changes from the node's own machine only; a
    # restart-needing change refused once root is dropped ----
    other = lab.host("b")
    folder = os.path.join(lab.work, "nobody")
    os.makedirs(folder, exist_ok=True)
    nobody = pwd.getpwnam("nobody")
    os.chown(folder, nobody.pw_uid, nobody.pw_gid)
    config_path = os.path.join(folder, "node.toml")
    with open(config_path, "w") as f:
        f.write(UNPRIVILEGED)
    log_path = os.path.join(folder, "stderr")
    with open(log_path, "w") as log:
        process = lab.spawn(other.command([lab.args.ledemu, "--no-display", "--chain", "18:4", "--",
                                           lab.args.daemon, "--config", config_path]), stdout=log, stderr=log)
    deadline = time.monotonic() + 15
    while "ws2811d: ready\n" not in open(log_path).read():
        if process.poll() is not None or time.monotonic() > deadline:
            fail("the node that drops root did not start:\n" + open(log_path).read())
        time.sleep(0.05)
    browser("scripts", on=True)
    check(browser("goto", url="http://%s:8080/" % other.address) == 200, "the browser loads the second page")
    text = browser("text")
    check("No password is set" in text and "--hash-password" in text, "the page says how to set a password")
    browser.close()
    remote = Client(other.address, 8080)
    refused(remote, "a change from another machine without a password", 403, "POST", "/api/test",
            {"pattern": "red"}, password=None)
    local = subprocess.run(other.command([sys.executable, "-c", LOCAL_PUT, config_path]), capture_output=True,
                           text=True, timeout=30)
    check(local.returncode == 0, "from loopback: " + local.stdout.strip() + local.stderr.strip())
    # A folder the node's user cannot write to: nothing saved, nothing changed.
    os.chown(folder, 0, 0)
    local = subprocess.run(other.command([sys.executable, "-c", UNSAVED_PUT, config_path]), capture_output=True,
                           text=True, timeout=30)
    check(local.returncode == 0, "from loopback: " + local.stdout.strip() + local.stderr.strip())

    # A node whose page port is taken runs without the page and says so.
    third = lab.host("c")
    holder = lab.spawn(third.command([sys.executable, "-c", PORT_HOLDER]), stdout=subprocess.PIPE, text=True)
    check(holder.stdout.readline().strip() == "bound", "another program holds port 80")
    busy = lab.node(third, "[[output]]\ngpio = 18\ncount = 2\n", [(18, 2)], name="busy")
    check("http: cannot listen on 80" in busy.log() and "running without the web page" in busy.log(),
          "the node says it runs without the page")
    sender.sendto(netlab.e131_data(1, netlab.rgb_bytes([0x102030, 0x405060]), 1), (third.address, 5568))
    busy.wait_for(18, [0x102030, 0x405060], "the node without its page shows the network's data")


# Run inside the second node's namespace: a change from loopback is taken;
# one that needs the driver started again is refused with 409, the file
# left as it was.
LOCAL_PUT = r"""
import http.client, json, sys
def call(method, path, body=None):
    c = http.client.HTTPConnection("127.0.0.1", 8080, timeout=15)
    c.request(method, path, None if body is None else json.dumps(body),
              {} if body is None else {"Content-Type": "application/json"})
    r = c.getresponse()
    return r.status, json.loads(r.read())
status, config = call("GET", "/api/config")
config["output"][0]["brightness"] = 50
status, answer = call("PUT", "/api/config", config)
assert status == 200 and answer["output"][0]["brightness"] == 50, (status, answer)
before = open(sys.argv[1]).read()
config["output"][0]["count"] = 8
status, answer = call("PUT", "/api/config", config)
assert status == 409 and "restart" in answer["error"], (status, answer)
assert open(sys.argv[1]).read() == before, "the file was written"
print("a brightness change is taken from loopback; a count change refused with 409, nothing written")
"""


UNSAVED_PUT = LOCAL_PUT.split("status, config =")[0] + r"""
status, config = call("GET", "/api/config")
before = open(sys.argv[1]).read()
config["output"][0]["brightness"] = 60
status, answer = call("PUT", "/api/config", config)
assert status == 500 and "cannot save" in answer["error"], (status, answer)
assert open(sys.argv[1]).read() == before, "the file was written"
status, config = call("GET", "/api/config")
assert config["output"][0]["brightness"] == 50, config
print("a change that cannot be saved is refused with 500 and not applied")
"""


PORT_HOLDER = r"""
import socket, time
s = socket.socket()
s.bind(("0.0.0.0", 80))
s.listen()
print("bound", flush=True)
time.sleep(60)
"""


if __name__ == "__main__":
    netlab.run(test)
