#!/usr/bin/env python3
"""A sender of 24 E1.31 universes at 44 frames per second for 30 s on
loopback into ws2811d under ledemu, in a network namespace of its own:
reports what the daemon received, dropped and showed, and what the
kernel dropped at its socket. Exit status 0 when no packet was lost.

    sudo bench/net_loopback.py [--build build] [--seconds 30]
"""
import argparse
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

UNIVERSES = 24
FPS = 44
PORT = 5568


def e131_packet(universe, sequence, slots):
    """A data packet written at the offsets of the E1.31 layout."""
    n = len(slots)
    size = 126 + n
    p = bytearray(size)
    struct.pack_into(">HH12s", p, 0, 0x0010, 0x0000, b"ASC-E1.17\0\0\0")
    struct.pack_into(">HI16s", p, 16, 0x7000 | (size - 16), 4, b"\x42" * 16)
    struct.pack_into(">HI64s", p, 38, 0x7000 | (size - 38), 2, b"net_loopback")
    struct.pack_into(">BHBBH", p, 108, 100, 0, sequence, 0, universe)
    struct.pack_into(">HBBHHHB", p, 115, 0x7000 | (size - 115), 0x02, 0xA1, 0, 1, n + 1, 0)
    p[126:] = slots
    return bytes(p)


def socket_drops(port):
    """The kernel's drop count of the UDP sockets bound to port."""
    drops = None
    with open("/proc/net/udp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if int(fields[1].split(":")[1], 16) == port:
                drops = (drops or 0) + int(fields[-1])
    return drops


def inside(args):
    subprocess.run(["ip", "link", "set", "lo", "up", "multicast", "on"], check=True)
    # The node joins its universes' groups, routed here through lo.
    subprocess.run(["ip", "route", "add", "224.0.0.0/4", "dev", "lo"], check=True)
    config = tempfile.NamedTemporaryFile("w", suffix=".toml", delete=False)
    config.write("[node]\nblank_on_exit = false\n"
                 "[[output]]\ngpio = 18\ncount = 2040\nuniverse = 1\n"
                 "[[output]]\ngpio = 13\ncount = 2040\nuniverse = 13\n")
    config.close()
    node = subprocess.Popen(
        [os.path.join(args.build, "emu/ledemu"), "--no-display", "--",
         os.path.join(args.build, "net/ws2811d"), "--config", config.name],
        stderr=subprocess.PIPE, stdout=subprocess.DEVNULL, text=True)
    lines = []
    for line in node.stderr:
        lines.append(line)
        if line.startswith("ws2811d: ready"):
            break
    else:
        sys.exit("ws2811d did not start:\n" + "".join(lines))

    sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    frames = int(args.seconds * FPS)
    start = time.monotonic()
    sent = 0
    for f in range(frames):
        slots = bytes((f + i) & 0xFF for i in range(510))
        for u in range(1, UNIVERSES + 1):
            sender.sendto(e131_packet(u, f & 0xFF, slots), ("127.0.0.1", PORT))
            sent += 1
        delay = start + (f + 1) / FPS - time.monotonic()
        if delay > 0:
            time.sleep(delay)
    elapsed = time.monotonic() - start
    time.sleep(0.5)
    kernel_drops = socket_drops(PORT)
    node.send_signal(signal.SIGTERM)
    _, rest = node.communicate(timeout=60)
    lines.append(rest)
    log = "".join(lines)
    m = re.search(r"ws2811d: e131: packets (\d+), frames (\d+), sources \d+, dropped (.*)", log)
    if not m:
        sys.exit("no counters in the daemon's log:\n" + log)
    received, shown, dropped = int(m.group(1)), int(m.group(2)), m.group(3).strip()
    print(f"sent {sent} packets in {elapsed:.1f} s ({sent / elapsed:.0f}/s)")
    print(f"daemon: received {received}, dropped {dropped}, frames shown {shown} "
          f"({shown / elapsed:.1f}/s)")
    print(f"kernel socket drops: {kernel_drops}")
    os.unlink(config.name)
    ok = received == sent and dropped == "0" and kernel_drops == 0
    print("no packet dropped" if ok else "PACKETS LOST")
    return 0 if ok else 1


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build")
    parser.add_argument("--seconds", type=float, default=30)
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.inside:
        return inside(args)
    # Everything runs in a fresh network namespace: only its loopback.
    return subprocess.call(["unshare", "-n", sys.executable, os.path.abspath(__file__), "--inside",
                            "--build", os.path.abspath(args.build), "--seconds", str(args.seconds)])


if __name__ == "__main__":
    sys.exit(main())
