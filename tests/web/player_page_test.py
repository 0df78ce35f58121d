"""The player over the API and the page, on the emulated board in a network of
the test's own: uploads checked before they land in the folder, names that
would leave it refused, every change behind the password; the page lists
the sequences, uploads, plays and stops in Debian's Chromium, and the
LEDs show the sequence's frames."""

import base64
import os
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "net_senders"))
import fseq_files  # noqa: E402
import netlab  # noqa: E402
from netlab import check, fail  # noqa: E402
from web_test import PASSWORD, Browser, Client, fits_phones, refused  # noqa: E402

CONFIG = """
[http]
listen = "80"
%s

[player]
folder = "%s"
max_upload_mb = 1

[[output]]
gpio = 18
count = 4
"""

A, B = [0x102030, 0x405060, 0x708090, 0xA0B0C0], [0x0F0E0D, 0x0C0B0A, 0x090807, 0x060504]


def sequence(frames):
    """12 channels a frame: the first half of the frames show A, the rest B."""
    return fseq_files.sequence([bytes(netlab.rgb_bytes(A if k < frames // 2 else B)) for k in range(frames)])


def head_only(address, request_line, length):
    """The status of a request whose head announces `length` bytes it never sends."""
    with socket.create_connection((address, 80), timeout=15) as c:
        auth = base64.b64encode(("admin:" + PASSWORD).encode()).decode()
        c.sendall(("%s HTTP/1.1\r\nHost: %s\r\nAuthorization: Basic %s\r\nContent-Length: %d\r\n\r\n"
                   % (request_line, address, auth, length)).encode())
        return int(c.makefile("rb").readline().split()[1])


def leftovers(folder):
    return [n for n in os.listdir(folder) if n.startswith(".")]


def test(lab):
    if not os.path.isdir(lab.args.node_modules):
        fail("puppeteer-core is not installed in %s: the set-up test (npm ci) failed" % lab.args.node_modules)
    hashed = subprocess.run([lab.args.daemon, "--hash-password"], input=PASSWORD + "\n", capture_output=True,
                            text=True, timeout=30, env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0"))
    folder = os.path.join(lab.work, "shows")
    os.makedirs(folder, exist_ok=True)
    for name in os.listdir(folder):
        os.remove(os.path.join(folder, name))
    host = lab.host("a")
    node = lab.node(host, CONFIG % (hashed.stdout, folder), [(18, 4)])
    api = Client(host.address)
    show = sequence(800)  # 20 s: A for 10 s, then B
    octets = {"Content-Type": "application/octet-stream"}

    # ---- uploads and refusals ----
    check(api.get("/api/sequences")["sequences"] == [], "the folder starts empty")
    refused(api, "an upload without the password", 401, "PUT", "/api/sequences/show.fseq", show, octets, password=None)
    # Dot segments the server resolves away never reach the folder (404);
    # the rest are refused by the name rule (400).
    for name in ("..%2Fescape.fseq", ".hidden.fseq", "a%2Fb.fseq", "..", "%2E%2E", "a..b.fseq"):
        status, answer, _ = api.request("PUT", "/api/sequences/" + name, show, octets, PASSWORD)
        check(status in (400, 404) and "error" in answer, "the name %s is refused: %d" % (name, status))
    check(sorted(os.listdir(lab.work)).count("escape.fseq") == 0, "nothing is written beside the folder")
    cut = show[:-7]
    refused(api, "a truncated file", 422, "PUT", "/api/sequences/cut.fseq", cut, octets)
    status, answer, _ = api.request("PUT", "/api/sequences/cut.fseq", cut, octets, PASSWORD)
    check("cut.fseq: " in answer["error"] and "past the end of the file" in answer["error"],
          "the refusal names the file and its fault: " + answer["error"])
    broken = bytearray(show)
    broken[len(broken) - 200] ^= 0xFF
    refused(api, "a bad zlib stream", 422, "PUT", "/api/sequences/broken.fseq", bytes(broken), octets)
    status = head_only(host.address, "PUT /api/sequences/big.fseq", 1 << 20 | 1)
    check(status == 413, "an upload over max_upload_mb is refused before its body: %d" % status)
    check(os.listdir(folder) == [], "nothing refused is left in the folder: %s" % os.listdir(folder))
    status, answer, _ = api.request("PUT", "/api/sequences/show.fseq", show, octets, PASSWORD)
    check(status == 201 and answer == {"name": "show.fseq", "channels": 12, "frames": 800, "step_ms": 25,
                                       "duration_s": 20.0, "size": len(show), "compression": "zlib"},
          "a sound upload is stored with its figures: %d %s" % (status, answer))
    listed = api.get("/api/sequences")["sequences"]
    check([s["name"] for s in listed] == ["show.fseq"] and not leftovers(folder), "the folder lists it")
    status, answer, _ = api.request("PUT", "/api/sequences/spare.fseq", sequence(8), octets, PASSWORD)
    check(status == 201, "a second upload")
    refused(api, "a delete without the password", 401, "DELETE", "/api/sequences/spare.fseq", password=None)
    check(api.request("DELETE", "/api/sequences/spare.fseq", password=PASSWORD)[0] == 200, "DELETE removes it")
    refused(api, "a delete of what is gone", 404, "DELETE", "/api/sequences/spare.fseq")
    refused(api, "POST on the list", 405, "POST", "/api/sequences", {"play": "x"})

    # ---- playing over the API ----
    check(api.get("/api/player")["playing"] is None, "nothing plays at first")
    refused(api, "a command without the password", 401, "POST", "/api/player", {"play": "show.fseq"}, password=None)
    refused(api, "a bad command", 400, "POST", "/api/player", {"dance": True})
    refused(api, "a missing sequence", 422, "POST", "/api/player", {"play": "gone.fseq"})
    refused(api, "a missing playlist", 404, "POST", "/api/player", {"playlist": "none"})
    status, answer, _ = api.request("POST", "/api/player", {"play": "show.fseq"}, password=PASSWORD)
    check(status == 200 and answer["playing"] == "show.fseq" and answer["frames"] == 800, "play starts the sequence")
    node.wait_for(18, A, "the sequence's frames reach the emulated LEDs")
    deadline = time.monotonic() + 10
    while api.get("/api/player")["frame"] == 0:
        if time.monotonic() > deadline:
            fail("the player's frame stays 0")
        time.sleep(0.05)
    print("ok: the player tells its frame", flush=True)
    status, answer, _ = api.request("POST", "/api/player", {"stop": True}, password=PASSWORD)
    check(status == 200 and answer["playing"] is None, "stop ends it")

    # ---- the page ----
    browser = Browser(lab)
    check(browser("goto", url="http://%s/" % host.address) == 200, "the browser loads the page")
    browser("wait", js="document.querySelector('#sequences button[data-play=\"show.fseq\"]') !== null")
    print("ok: the page lists the sequence", flush=True)
    browser("type", selector="#password", text=PASSWORD)
    upload = os.path.join(lab.work, "second.fseq")
    with open(upload, "wb") as f:
        f.write(sequence(800))
    browser("upload", selector="#upload-file", path=upload)
    browser("click", selector="#upload")
    browser("wait", js="document.querySelector('#player-message').textContent === 'uploaded second.fseq'")
    check(os.path.exists(os.path.join(folder, "second.fseq")), "the page uploads a sequence into the folder")
    browser("wait", js="document.querySelector('#sequences button[data-play=\"second.fseq\"]') !== null")
    browser("click", selector='#sequences button[data-play="second.fseq"]')
    browser("wait", js="document.querySelector('#playing').textContent.startsWith('second.fseq, frame ')")
    browser("wait", js="document.querySelector('#progress').value > 0")
    print("ok: the page plays it and shows its progress", flush=True)
    fits_phones(browser, "the page with its sequences")
    node.wait_for(18, A, "the page's sequence reaches the LEDs")
    browser("click", selector="#stop")
    browser("wait", js="document.querySelector('#playing').textContent === 'nothing'")
    print("ok: the page stops it", flush=True)
    check(api.get("/api/player")["playing"] is None, "stopped")
    browser.close()
    check(node.stop() == 0, "the node ends cleanly")


if __name__ == "__main__":
    netlab.run(test)
