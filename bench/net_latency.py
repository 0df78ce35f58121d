#!/usr/bin/env python3
"""The time from the last packet of a frame to its latch on the emulated
LEDs: ws2811d under ledemu, two outputs of 170 LEDs a universe (at one
universe both outputs show it), fed by E1.31 multicast at 80% of the
frame rate the wire allows, in a network namespace of its own on a
bridge. Prints p50 and p99 at 1, 8 and 32 universes; the latch times are
the launcher's (--log-latches: the host's CLOCK_MONOTONIC time at which
the emulated board latched), the send times the sender's own.

    sudo unshare --net --pid --fork --kill-child --mount-proc \\
        bench/net_latency.py --ledemu build/emu/ledemu --daemon build/net/ws2811d
"""

import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "net_senders"))
import netlab  # noqa: E402

PIXELS = 170
LED_US = 30          # 24 bits at 800 kHz
RESET_US = 300
LOAD = 0.8
WARM_UP = 5          # frames left out at the start


def options(parser):
    parser.add_argument("--universes", default="1,8,32")
    parser.add_argument("--frames", type=int, default=150)


def layout(universes):
    """(first universe, universes) of each output."""
    if universes == 1:
        return [(1, 1), (1, 1)]
    first = (universes + 1) // 2
    return [(1, first), (first + 1, universes - first)]


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, max(0, -(-len(ordered) * p // 100) - 1))]


def run(lab, universes, index):
    outputs = layout(universes)
    config = "[node]\nblank_on_exit = false\n"
    chains = []
    for (first, count), gpio in zip(outputs, (18, 13)):
        config += "[[output]]\ngpio = %d\ncount = %d\nuniverse = %d\n" % (gpio, count * PIXELS, first)
        chains.append((gpio, count * PIXELS))
    node = lab.node(lab.host("l%d" % index), config, chains, name="latency%d" % universes, latches=True)
    longest = max(count for _, count in outputs) * PIXELS
    period = (longest * LED_US + RESET_US) / 1e6 / LOAD

    sender = netlab.udp_sender(netlab.BRIDGE_ADDRESS)
    last_packet = {}
    start = time.monotonic()
    for frame in range(1, lab.args.frames + 1):
        packets = [netlab.e131_data(u, netlab.rgb_bytes([frame] * PIXELS), frame) for u in range(1, universes + 1)]
        time.sleep(max(0.0, start + frame * period - time.monotonic()))
        for u, p in zip(range(1, universes + 1), packets):
            sender.sendto(p, (netlab.e131_group(u), 5568))
        last_packet[frame] = time.monotonic_ns()
    for gpio, count in chains:
        node.wait_for(gpio, [lab.args.frames] * count, "%d universes: the last frame on gpio %d" % (universes, gpio),
                      timeout=10)

    # A frame's latch: the later of its two outputs'.
    latch = {}
    for gpio, _ in chains:
        times = node.latches(gpio)
        for _, number, colours in node.frames(gpio):
            if len(set(colours)) == 1 and colours[0] in last_packet and number in times:
                latch[colours[0]] = max(latch.get(colours[0], 0), times[number])
    frames = [f for f in range(WARM_UP + 1, lab.args.frames + 1) if f in latch]
    delays = [(latch[f] - last_packet[f]) / 1e3 for f in frames]
    node.stop()
    p50, p99 = percentile(delays, 50), percentile(delays, 99)
    print("%2d universes (%d LEDs a chain, a frame every %.1f ms): %d of %d frames latched, last packet to latch "
          "p50 %.0f us, p99 %.0f us (max %.0f us), p99/p50 %.2f" % (
              universes, longest, period * 1e3, len(frames), lab.args.frames - WARM_UP, p50, p99, max(delays),
              p99 / p50), flush=True)


def test(lab):
    for index, universes in enumerate(int(u) for u in lab.args.universes.split(",")):
        run(lab, universes, index)


netlab.run(test, options)
