#!/usr/bin/env python3
"""Many pixel nodes on one bridge, fed by one E1.31 multicast sender with
synchronisation: each node (ws2811d under ledemu, a network namespace of
its own) shows one universe of 50 LEDs; the sender sends every universe of
a frame, then the sync packet. From the launchers' latch logs (the host's
CLOCK_MONOTONIC time of each latch) it prints how far apart the nodes latch
one frame, and how long after the sync packet, as p50 and p99.

Run as root, as the first process of new namespaces:

    sudo unshare --net --pid --fork --kill-child --mount-proc \\
        bench/net_scale.py --ledemu build/emu/ledemu --daemon build/net/ws2811d [--nodes 50]

Exit status 0 when every node showed every frame it latched whole and the
last frame sent. The test suite runs it with 5 nodes.
"""

import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "net_senders"))
import netlab  # noqa: E402

LEDS = 50
SYNC_ADDRESS = 1000
PERIOD_S = 0.04
# Frames before the nodes have seen a sync packet show at once; they are
# left out of the figures.
WARM_UP = 3

CONFIG = """
[node]
blank_on_exit = false

[[output]]
gpio = 18
count = %d
universe = %d
"""


def options(parser):
    parser.add_argument("--nodes", type=int, default=50)
    parser.add_argument("--frames", type=int, default=200)


def percentile(values, p):
    """Nearest rank."""
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, max(0, -(-len(ordered) * p // 100) - 1))]


def figures(name, values_ns):
    if not values_ns:
        return "%s: none" % name
    return "%s: p50 %.0f us, p99 %.0f us, max %.0f us" % (
        name, percentile(values_ns, 50) / 1e3, percentile(values_ns, 99) / 1e3, max(values_ns) / 1e3)


def test(lab):
    count = lab.args.nodes
    nodes = []
    for n in range(1, count + 1):
        host = lab.host("s%d" % n)
        nodes.append(lab.node(host, CONFIG % (LEDS, n), [(18, LEDS)], latches=True))
    print("%d nodes ready" % count, flush=True)

    sender = netlab.udp_sender(netlab.BRIDGE_ADDRESS)
    sync_sent = {}
    start = time.monotonic()
    for frame in range(1, lab.args.frames + 1):
        for u in range(1, count + 1):
            sender.sendto(netlab.e131_data(u, netlab.rgb_bytes([frame] * LEDS), frame, sync_address=SYNC_ADDRESS),
                          (netlab.e131_group(u), 5568))
        sender.sendto(netlab.e131_sync(SYNC_ADDRESS, frame), (netlab.e131_group(SYNC_ADDRESS), 5568))
        sync_sent[frame] = time.monotonic_ns()
        time.sleep(max(0.0, start + frame * PERIOD_S - time.monotonic()))
    last = lab.args.frames
    for node in nodes:
        node.wait_for(18, [last] * LEDS, "node %s shows the last frame" % node.host.name, timeout=15)

    # Per node: the host time at which each sent frame latched.
    latched = []
    for node in nodes:
        times = node.latches(18)
        by_frame = {}
        stray = []
        for _, number, colours in node.frames(18):
            if len(set(colours)) != 1 or colours[0] not in sync_sent:
                stray.append(number)
            elif number in times:
                by_frame.setdefault(colours[0], times[number])
        netlab.check(not stray, "node %s latched only whole sent frames (not latches %s)" % (node.host.name, stray[:5]))
        latched.append(by_frame)

    measured = [f for f in range(WARM_UP + 1, last + 1)]
    everywhere = [f for f in measured if all(f in by_frame for by_frame in latched)]
    spreads = [max(b[f] for b in latched) - min(b[f] for b in latched) for f in everywhere]
    delays = [b[f] - sync_sent[f] for b in latched for f in measured if f in b]
    print("%d nodes, frames %d to %d every %.0f ms, %d LEDs each" % (count, WARM_UP + 1, last, PERIOD_S * 1e3, LEDS))
    print("frames latched by every node: %d of %d" % (len(everywhere), len(measured)))
    print(figures("spread of one frame's latches across the nodes", spreads))
    print(figures("sync packet sent to latch", delays), flush=True)


netlab.run(test, options)
