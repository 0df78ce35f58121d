"""Three nodes, each in its own namespace on one bridge, share six
universes sent by multicast with synchronisation packets: each node shows
its two universes of one and the same frame, never a mix of two frames."""

import time

import netlab

NODES = 3
PIXELS_PER_UNIVERSE = 2
FRAMES = 40
SYNC_ADDRESS = 7

CONFIG = """
[[output]]
gpio = 18
count = %d
universe = %d
pixels_per_universe = %d
"""


def pixel(frame, universe, index):
    """Frame, universe and pixel in one colour: any mix shows."""
    return (frame << 16) | (universe << 8) | (index + 1)


def universe_slots(frame, universe):
    return netlab.rgb_bytes(pixel(frame, universe, i) for i in range(PIXELS_PER_UNIVERSE))


def node_colours(frame, first_universe):
    return [pixel(frame, u, i) for u in (first_universe, first_universe + 1) for i in range(PIXELS_PER_UNIVERSE)]


def test(lab):
    nodes = []
    for n in range(NODES):
        first_universe = 2 * n + 1
        config = CONFIG % (2 * PIXELS_PER_UNIVERSE, first_universe, PIXELS_PER_UNIVERSE)
        nodes.append((lab.node(lab.host("n%d" % (n + 1)), config, [(18, 2 * PIXELS_PER_UNIVERSE)]), first_universe))

    sender = netlab.udp_sender(netlab.BRIDGE_ADDRESS)
    universes = range(1, 2 * NODES + 1)

    def send_frame(frame, sync=True):
        for u in universes:
            sender.sendto(netlab.e131_data(u, universe_slots(frame, u), frame, sync_address=SYNC_ADDRESS),
                          (netlab.e131_group(u), 5568))
        if sync:
            sender.sendto(netlab.e131_sync(SYNC_ADDRESS, frame), (netlab.e131_group(SYNC_ADDRESS), 5568))

    for frame in range(1, FRAMES + 1):
        send_frame(frame)
        time.sleep(0.025)
    for node, first in nodes:
        node.wait_for(18, node_colours(FRAMES, first), "node %s shows universes %d and %d of the last frame"
                      % (node.host.name, first, first + 1))

    for node, first in nodes:
        shown = [f[2] for f in node.frames(18)]
        expected = {tuple(node_colours(k, first)): k for k in range(1, FRAMES + 1)}
        stray = [netlab.hexes(c) for c in shown if tuple(c) not in expected and any(c)]
        netlab.check(not stray, "node %s: every frame shown is one sent frame of both its universes (stray: %s)"
                     % (node.host.name, stray[:3]))
        order = [expected[tuple(c)] for c in shown if tuple(c) in expected]
        netlab.check(order == sorted(order), "node %s: frames shown in the order sent" % node.host.name)

    # Data naming the sync address waits for its synchronisation packet.
    taken = [node.counters("e131")[0] for node, _ in nodes]
    send_frame(FRAMES + 1, sync=False)
    for (node, _), before in zip(nodes, taken):
        node.wait_counters("e131", lambda packets, sources: packets >= before + 2,
                           "node %s takes in the data of both its universes" % node.host.name)
    time.sleep(0.4)  # and shows nothing new for a while
    for node, first in nodes:
        netlab.check(node.latest(18) == node_colours(FRAMES, first),
                     "node %s holds synchronised data until the sync packet" % node.host.name)
    sender.sendto(netlab.e131_sync(SYNC_ADDRESS, FRAMES + 1), (netlab.e131_group(SYNC_ADDRESS), 5568))
    for node, first in nodes:
        node.wait_for(18, node_colours(FRAMES + 1, first), "node %s shows it on the sync packet" % node.host.name)


netlab.run(test)
