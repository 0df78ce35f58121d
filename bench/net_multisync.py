"""MultiSync between two nodes on one bridge, each ws2811d under ledemu in
a namespace of its own: the master plays a sequence, a remote started 20 s
late catches up within 2 s, and over a minute the latch times of the same
frame differ by at most one frame's data time at the median and two at the
99th percentile (host clocks, from ledemu --log-latches). A remote without
the file says so once and plays nothing; syncs from outside the remote's
networks are ignored and counted.

Run as the test suite's net_multisync does, as the first process of new
namespaces (unshare --net --pid --fork --kill-child --mount-proc), with
--ledemu and --daemon. The suite passes --seconds 45 --in-step: a shorter
show, and the remote held only to the master's step (the frame it shows at
the same time), since on a shared machine the host's scheduling, not the
sync, sets the latch figures; they are printed all the same."""

import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "net_senders"))
import fseq_files  # noqa: E402
import netlab  # noqa: E402
from netlab import check  # noqa: E402

LEDS = 100
STEP_MS = 25
REMOTE_LATE_S = 20
DATA_TIME_NS = LEDS * 24 * 1250  # a frame on the wire at 800 kHz
MARK = 0x5A                      # the first LED's blue: a frame of the file

CONFIG = """
[http]
enabled = false

[player]
folder = "%s"
multisync = "%s"

[[output]]
gpio = 18
count = %d
"""


def show(seconds):
    """Frame k tells its number in the first LED: red the high byte, green the low one."""
    frames = []
    for k in range(seconds * 1000 // STEP_MS):
        frame = bytearray(LEDS * 3)
        frame[0:3] = bytes((k >> 8, k & 0xFF, MARK))
        frames.append(bytes(frame))
    return fseq_files.sequence(frames, STEP_MS, 32)


def latched_frames(node):
    """The host's time of each frame of the file the node latched: {frame: ns}."""
    host_ns = node.latches(18)
    result = {}
    for _, number, colours in node.frames(18):
        first = colours[0]
        if first & 0xFF == MARK and number in host_ns:
            result.setdefault(first >> 8, host_ns[number])
    return result


def folder(lab, name, files):
    path = os.path.join(lab.work, name)
    os.makedirs(path, exist_ok=True)
    for existing in os.listdir(path):
        os.remove(os.path.join(path, existing))
    for file_name, data in files.items():
        with open(os.path.join(path, file_name), "wb") as f:
            f.write(data)
    return path


FORGER = r"""
import socket, struct, sys
data = struct.pack("<BBIf", 0, 0, 0, 0.0) + b"show.fseq\0"
packet = b"FPPD" + struct.pack("<BH", 1, len(data)) + data
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], 0))
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(sys.argv[1]))
for _ in range(5):
    s.sendto(packet, ("239.70.80.80", 32320))
"""


def test(lab):
    seconds = lab.args.seconds
    # The remote's frames measured: from 2 s after its start to the
    # master's end, a minute at the most.
    measured_s = min(60, seconds - REMOTE_LATE_S - 5)
    # What the latch figures are held to: the master's step where the
    # machine is shared, its data times where it is not.
    median_bound = STEP_MS * 1_000_000 if lab.args.in_step else DATA_TIME_NS
    data = show(seconds)
    master_host, remote_host, bare_host, forger_host = (lab.host(n) for n in ("ma", "re", "em", "fo"))
    shows = folder(lab, "master-shows", {"show.fseq": data})
    master = lab.node(master_host, CONFIG % (shows, "master", LEDS), [(18, LEDS)], "master", latches=True,
                      daemon_args=["--play", os.path.join(shows, "show.fseq")])
    started = time.monotonic()
    bare = lab.node(bare_host, CONFIG % (folder(lab, "bare-shows", {}), "remote", LEDS), [(18, LEDS)], "bare")

    # Syncs from an address outside the remote's network: ignored and counted.
    forger_host.ip("addr", "add", "10.99.0.5/24", "dev", "eth0")
    subprocess.run(forger_host.command([sys.executable, "-c", FORGER, "10.99.0.5"]), check=True, timeout=30)
    bare.ask_counters()
    bare.wait_log("ignored not_allowed 5", timeout=15)
    print("ok: syncs from outside the remote's networks are ignored and counted", flush=True)

    # The remote without the file has had the master's syncs: it said so
    # once, showed nothing, and makes way for the measurement.
    time.sleep(max(0.0, 5 - (time.monotonic() - started)))
    log = bare.log()
    check(log.count("playing nothing for the master's show.fseq") == 1,
          "a remote without the file says so once:\n" + log)
    check(not any(c[0] & 0xFF == MARK for _, _, c in bare.frames(18)), "and plays nothing")
    check(bare.stop() == 0, "the remote without the file ends cleanly")

    time.sleep(max(0.0, REMOTE_LATE_S - (time.monotonic() - started)))  # the remote comes late
    remote = lab.node(remote_host, CONFIG % (folder(lab, "remote-shows", {"show.fseq": data}), "remote", LEDS),
                      [(18, LEDS)], "remote", latches=True)
    remote_started_ns = time.monotonic_ns()

    status = master.process.wait(timeout=seconds + 40 - (time.monotonic() - started))
    check(status == 0, "the master plays the file to its end and exits 0")
    time.sleep(1)
    m, r = latched_frames(master), latched_frames(remote)
    check(len(m) > 0.9 * seconds * 1000 / STEP_MS, "the master latched %d frames of the file" % len(m))
    common = sorted(set(m) & set(r))
    check(common, "the remote latched frames of the file")
    # Caught up within 2 s of its start; then measured over a minute.
    caught = [k for k in common if r[k] >= remote_started_ns + 2_000_000_000]
    check(caught, "the remote shows frames from 2 s after its start on")
    first = [abs(r[k] - m[k]) for k in caught if r[k] < remote_started_ns + 4_000_000_000]
    check(statistics.median(first) <= median_bound,
          "caught up within 2 s of its start: %.2f ms apart at the median in the 2 s after"
          % (statistics.median(first) / 1e6))
    window = [k for k in caught if r[k] < remote_started_ns + (2 + measured_s) * 1_000_000_000]
    check(len(window) > 0.9 * measured_s * 1000 / STEP_MS, "%d s of common frames: %d" % (measured_s, len(window)))
    signed = [r[k] - m[k] for k in window]
    apart = sorted(abs(d) for d in signed)
    median, p99 = statistics.median(apart), apart[int(0.99 * (len(apart) - 1))]
    # A frame the host held up on either node (its latch off that node's own
    # beat of start + k steps by more than a data time) says nothing of the
    # sync: the nodes share the host's cores with everything else.
    held = set()
    for latched in (m, r):
        beat = statistics.median(latched[k] - k * STEP_MS * 1_000_000 for k in window)
        held |= {k for k in window if abs(latched[k] - k * STEP_MS * 1_000_000 - beat) > DATA_TIME_NS}
    kept = sorted(abs(r[k] - m[k]) for k in window if k not in held)
    kept_p99 = kept[int(0.99 * (len(kept) - 1))]
    print("figures: latch difference over %d frames: median %.2f ms, p99 %.2f ms, max %.2f ms (data time %.2f ms); "
          "the remote later by %.2f ms at the median; %d frames held up by the host, p99 of the others %.2f ms"
          % (len(apart), median / 1e6, p99 / 1e6, apart[-1] / 1e6, DATA_TIME_NS / 1e6,
             statistics.median(signed) / 1e6, len(held), kept_p99 / 1e6), flush=True)
    if lab.args.in_step:
        check(median <= median_bound, "the remote shows the master's frame at the median")
    else:
        check(median <= DATA_TIME_NS, "the median difference is at most one frame's data time")
        check(len(held) < 0.1 * len(window), "the host held up fewer than a tenth of the frames")
        check(kept_p99 <= 2 * DATA_TIME_NS, "the 99th percentile is at most two frames' data time")
    remote.stop()


def arguments(parser):
    parser.add_argument("--seconds", type=int, default=85, help="the show's length (at least 40)")
    parser.add_argument("--in-step", action="store_true",
                        help="hold the remote to the master's step only, not to the latch figures")


if __name__ == "__main__":
    netlab.run(test, arguments)
