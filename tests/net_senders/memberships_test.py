"""A node of 64 universes with a synchronisation universe, under the
kernel's default of 20 multicast groups per socket: every universe and
the sync packets arrive by multicast. Where no group can be joined, the
node does not start, and says which group and why."""

import os
import subprocess

import netlab

UNIVERSES = 64
SYNC_ADDRESS = 100
FRAMES = 3

# One pixel per universe: 32 universes on each output.
CONFIG = """
[[output]]
gpio = 18
count = 32
universe = 1
pixels_per_universe = 1

[[output]]
gpio = 13
count = 32
universe = 33
pixels_per_universe = 1
"""


def colour(frame, universe):
    return (frame << 16) | universe


def refused_start(lab, host):
    """The node where the host's sockets may join no group at all."""
    netlab.sh(*host.command(["sysctl", "-q", "-w", "net.ipv4.igmp_max_memberships=0"]))
    config = os.path.join(lab.work, "refused.toml")
    with open(config, "w") as f:
        f.write(CONFIG)
    run = subprocess.run(host.command([lab.args.ledemu, "--no-display", "--", lab.args.daemon, "--config", config]),
                         capture_output=True, text=True, timeout=30)
    netlab.check(run.returncode == 1, "with no group to be had the node does not start (status %d)" % run.returncode)
    line = "ws2811d: e131: cannot join 239.255.0.1, the group of universe 1: No buffer space available"
    named = line in run.stderr and "ws2811d: ready" not in run.stderr
    netlab.check(named, "and names the group and the cause" + ("" if named else ":\n" + run.stderr))


def test(lab):
    host = lab.host("n1")
    netlab.check(netlab.sh(*host.command(["sysctl", "-n", "net.ipv4.igmp_max_memberships"])).strip() == "20",
                 "the host lets a socket join 20 groups")
    node = lab.node(host, CONFIG, [(18, 32), (13, 32)])
    sender = netlab.udp_sender(netlab.BRIDGE_ADDRESS)
    for frame in range(1, FRAMES + 1):
        for u in range(1, UNIVERSES + 1):
            sender.sendto(netlab.e131_data(u, netlab.rgb_bytes([colour(frame, u)]), frame, sync_address=SYNC_ADDRESS),
                          (netlab.e131_group(u), 5568))
        # The node learns of the sync universe from the first frame's data
        # (shown then, with no sync seen yet) and joins its group; later
        # frames wait for their sync packet.
        if frame > 1:
            sender.sendto(netlab.e131_sync(SYNC_ADDRESS, frame), (netlab.e131_group(SYNC_ADDRESS), 5568))
        node.wait_for(18, [colour(frame, u) for u in range(1, 33)], "frame %d: universes 1 to 32" % frame)
        node.wait_for(13, [colour(frame, u) for u in range(33, 65)], "frame %d: universes 33 to 64" % frame)
        if frame == 1:
            sender.sendto(netlab.e131_sync(SYNC_ADDRESS, frame), (netlab.e131_group(SYNC_ADDRESS), 5568))
    # The last sync may still wait in its socket when the frame it would
    # release already shows (its data was not held): counted once taken.
    sent = FRAMES * (UNIVERSES + 1)
    node.wait_counters("e131", lambda packets, _: packets >= sent, "every data and sync packet taken")
    packets, _ = node.counters("e131")
    netlab.check(packets == sent, "every data and sync packet arrived once (%d sent, %d taken)" % (sent, packets))
    node.stop()
    refused_start(lab, host)


netlab.run(test)
