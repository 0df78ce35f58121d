"""A node with two outputs of 10 universes each, fed by E1.31 multicast
at nearly the rate its wire takes, the second output's universes of each
frame 3 ms after the first's: each render sends both outputs of one and
the same sent frame, never one output's new frame beside the other's old
one."""

import time

import netlab

UNIVERSES_PER_OUTPUT = 10
PIXELS = 170
FRAMES = 30
# 1700 LEDs a chain: 51 ms on the wire (68 ms where a transfer is sized
# for four colours). Sent a little slower.
PERIOD_S = 0.08
GAP_S = 0.003

# The node waits up to settle_ms for the other output's frame: well above
# the gap, so that a loaded machine that delays the second half of a frame
# still has it taken with the first, and below the period.
CONFIG = """
[node]
blank_on_exit = false
settle_ms = 60

[[output]]
gpio = 18
count = %d
universe = 1

[[output]]
gpio = 13
count = %d
universe = %d
""" % (UNIVERSES_PER_OUTPUT * PIXELS, UNIVERSES_PER_OUTPUT * PIXELS, UNIVERSES_PER_OUTPUT + 1)


def colour(frame, universe):
    return (frame << 8) | universe


def frames_at(colours, first_universe):
    """The sent frames of an output's first and last LED: the two ends of
    the transfer, where both outputs' data sit side by side."""
    for led in (0, len(colours) - 1):
        c = colours[led]
        if c & 0xFF != first_universe + led // PIXELS:
            return None
    return colours[0] >> 8, colours[-1] >> 8


def test(lab):
    count = UNIVERSES_PER_OUTPUT * PIXELS
    node = lab.node(lab.host("n1"), CONFIG, [(18, count), (13, count)])
    sender = netlab.udp_sender(netlab.BRIDGE_ADDRESS)
    universes = range(1, 2 * UNIVERSES_PER_OUTPUT + 1)
    start = time.monotonic()
    for frame in range(1, FRAMES + 1):
        for u in universes:
            # The second output's universes a little later, as a sender that
            # paces its packets sends them: within the settle time.
            if u == UNIVERSES_PER_OUTPUT + 1:
                time.sleep(GAP_S)
            sender.sendto(netlab.e131_data(u, netlab.rgb_bytes([colour(frame, u)] * PIXELS), frame),
                          (netlab.e131_group(u), 5568))
        time.sleep(max(0.0, start + frame * PERIOD_S - time.monotonic()))
    last = [colour(FRAMES, 1 + i // PIXELS) for i in range(count)]
    node.wait_for(18, last, "the first output shows the last frame", timeout=60)
    node.wait_for(13, [colour(FRAMES, UNIVERSES_PER_OUTPUT + 1 + i // PIXELS) for i in range(count)],
                  "the second output shows the last frame", timeout=60)

    first = {n: frames_at(c, 1) for _, n, c in node.frames(18) if any(c)}
    second = {n: frames_at(c, UNIVERSES_PER_OUTPUT + 1) for _, n, c in node.frames(13) if any(c)}
    parted = [(n, first.get(n), second.get(n)) for n in sorted(set(first) | set(second))
              if first.get(n) is None or first.get(n) != second.get(n)]
    netlab.check(not parted, "each render shows one sent frame on both outputs (%d of %d apart: render, "
                 "first, second %s)" % (len(parted), len(first), parted[:5]))
    order = [first[n][0] for n in sorted(first)]
    netlab.check(order == sorted(set(order)), "frames shown once each, in the order sent")


netlab.run(test)
