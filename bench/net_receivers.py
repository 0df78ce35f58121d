#!/usr/bin/env python3
"""ws2811d against Debian's OLA as E1.31 receivers: both, each in a network
namespace of its own on one bridge, are fed the same multicast traffic, at
rising rates; for each receiver the highest rate at which it took every
packet (the kernel counted no receive-buffer drop in its namespace and
delivered every packet sent), and the ratio of the two, at 2 and 32
universes. olad runs as the olad user, with E1.31 input ports patched to
the universes; ws2811d runs under ledemu, two outputs of 170 LEDs a
universe.

    sudo unshare --net --pid --fork --kill-child --mount-proc \\
        bench/net_receivers.py --ledemu build/emu/ledemu --daemon build/net/ws2811d

Every step sends a bounded number of packets (a rate for STEP_S seconds),
from SENDERS processes that share the universes out.
"""

import multiprocessing
import os
import re
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "net_senders"))
import netlab  # noqa: E402

STEP_S = 1.5
FIRST_RATE = 1000      # packets per second
RATE_FACTOR = 1.5
MOST_PACKETS = 600000  # in one step
SENDERS = 4            # processes, each with its share of the universes

OTHER_PLUGINS = ["artnet", "dummy", "dmx4linux", "espnet", "ftdidmx", "gpio", "karate", "kinet", "milinst",
                 "opendmx", "openpixelcontrol", "osc", "pathport", "renard", "sandnet", "shownet", "spi",
                 "stageprofi", "uartdmx", "usbdmx", "usbserial"]


def options(parser):
    parser.add_argument("--universes", default="2,32")


def node_config(universes):
    first = (universes + 1) // 2
    return ("[node]\nblank_on_exit = false\n"
            "[[output]]\ngpio = 18\ncount = %d\nuniverse = 1\n"
            "[[output]]\ngpio = 13\ncount = %d\nuniverse = %d\n") % (170 * first, 170 * (universes - first), first + 1)


def udp_counters(host):
    """The kernel's UDP counters of the host's namespace."""
    lines = [l.split() for l in netlab.sh(*host.command(["cat", "/proc/net/snmp"])).splitlines() if l.startswith("Udp:")]
    return dict(zip(lines[0][1:], (int(v) for v in lines[1][1:])))


def start_olad(lab, host, universes):
    folder = os.path.join(lab.work, "ola-%d" % universes)
    os.makedirs(folder, exist_ok=True)
    for plugin in OTHER_PLUGINS:
        with open(os.path.join(folder, "ola-%s.conf" % plugin), "w") as f:
            f.write("enabled = false\n")
    with open(os.path.join(folder, "ola-e131.conf"), "w") as f:
        f.write("enabled = true\nip = %s\ninput_ports = %d\noutput_ports = 0\nprepend_hostname = false\n"
                "ignore_preview = true\nrevision = 0.46\ndraft_discovery = false\ndscp = 0\n" % (host.address, universes))
    for path in [folder] + [os.path.join(folder, n) for n in os.listdir(folder)]:
        shutil.chown(path, user="olad")
    # olad joins every group on one socket: the namespace lets it.
    netlab.sh(*host.command(["sysctl", "-q", "-w", "net.ipv4.igmp_max_memberships=%d" % (universes + 8)]))
    log = open(os.path.join(lab.work, "olad-%d.log" % universes), "w")
    process = lab.spawn(host.command(["setpriv", "--reuid=olad", "--regid=nogroup", "--init-groups", "olad", "-c",
                                      folder, "--no-http", "--no-register-with-dns-sd", "-l", "2"]),
                        stdout=log, stderr=log)
    deadline = time.monotonic() + 15
    device = None
    while device is None:
        if time.monotonic() > deadline:
            netlab.fail("olad did not start its E1.31 device within 15 s")
        listing = subprocess.run(host.command(["ola_dev_info"]), capture_output=True, text=True, timeout=10).stdout
        m = re.search(r"Device (\d+): E1\.31", listing)
        device = m and m.group(1)
        time.sleep(0.2)
    for port in range(universes):
        netlab.sh(*host.command(["ola_patch", "-i", "-d", device, "-p", str(port), "-u", str(port + 1)]))
    return process


def send_part(packets, mine, frames, frame_period, start, results):
    """One sender process: its universes of every frame, frames at the
    common frame rate from `start` (time.monotonic())."""
    sender = netlab.udp_sender(netlab.BRIDGE_ADDRESS)
    time.sleep(max(0.0, start - time.monotonic()))
    for frame in range(frames):
        for u in mine:
            sender.sendto(packets[frame % 256][u], (netlab.e131_group(u + 1), 5568))
        ahead = start + (frame + 1) * frame_period - time.monotonic()
        if ahead > 0:
            time.sleep(ahead)
    results.put((frames * len(mine), time.monotonic() - start))


def send_step(packets, universes, rate):
    """Frames of every universe at `rate` packets a second for STEP_S, from
    SENDERS processes that share the universes out; returns the packets
    sent and the rate achieved."""
    frames = max(1, min(int(rate * STEP_S), MOST_PACKETS) // universes)
    results = multiprocessing.Queue()
    start = time.monotonic() + 0.2
    parts = [list(range(universes))[k::SENDERS] for k in range(min(SENDERS, universes))]
    workers = [multiprocessing.Process(target=send_part, args=(packets, mine, frames, universes / rate, start, results))
               for mine in parts]
    for w in workers:
        w.start()
    done = [results.get(timeout=STEP_S * 10 + 30) for _ in workers]
    for w in workers:
        w.join()
    sent = sum(n for n, _ in done)
    return sent, sent / max(elapsed for _, elapsed in done)


def settled(hosts, timeout=3.0):
    """The hosts' UDP counters once they stop moving."""
    last = [udp_counters(h) for h in hosts]
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        time.sleep(0.1)
        now = [udp_counters(h) for h in hosts]
        if now == last:
            break
        last = now
    return last


def run_universes(lab, universes, index):
    node_host, ola_host = lab.host("w%d" % index), lab.host("o%d" % index)
    node = lab.node(node_host, node_config(universes), [], name="bench%d" % universes)
    olad = start_olad(lab, ola_host, universes)
    slots = netlab.rgb_bytes([0x204080] * 170)
    packets = [[netlab.e131_data(u + 1, slots, sequence) for u in range(universes)] for sequence in range(256)]
    best = {"ws2811d": 0, "olad": 0}
    rate = FIRST_RATE
    while True:
        before = settled([node_host, ola_host])
        sent, achieved = send_step(packets, universes, rate)
        after = settled([node_host, ola_host])
        line = "%2d universes, %6.0f packets/s (%d sent):" % (universes, achieved, sent)
        whole = {}
        for name, b, a in (("ws2811d", before[0], after[0]), ("olad", before[1], after[1])):
            taken = a["InDatagrams"] - b["InDatagrams"]
            dropped = a["RcvbufErrors"] - b["RcvbufErrors"]
            whole[name] = dropped == 0 and taken >= sent
            if whole[name]:
                best[name] = max(best[name], achieved)
            line += "  %s took %d, dropped %d" % (name, taken, dropped)
        print(line, flush=True)
        if achieved < rate * 0.8:
            print("the sender reaches no more than %.0f packets/s" % achieved, flush=True)
            break
        if not any(whole.values()) or sent >= MOST_PACKETS:
            break
        rate *= RATE_FACTOR
    netlab.check(node.process.poll() is None and olad.poll() is None, "both receivers still run")
    node.stop()
    olad.kill()
    return best


def test(lab):
    results = {}
    for index, universes in enumerate(int(u) for u in lab.args.universes.split(",")):
        results[universes] = run_universes(lab, universes, index)
    for universes, best in results.items():
        ratio = best["ws2811d"] / best["olad"] if best["olad"] else float("inf")
        print("%2d universes: highest rate without drops: ws2811d %.0f packets/s, olad %.0f packets/s, "
              "ratio %.2f" % (universes, best["ws2811d"], best["olad"], ratio), flush=True)


netlab.run(test, options)
