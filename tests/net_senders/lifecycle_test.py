"""A node's life with a real sender: blanking after the configured data
loss time, and SIGHUP rereading its configuration (new universe and
multicast group; a broken file keeps the running configuration)."""

import time

import netlab

BLANKING = """
[node]
data_loss_ms = 1000
on_data_loss = "blank"

[[output]]
gpio = 18
count = 2
universe = 1
"""

MOVED = """
[[output]]
gpio = 18
count = 2
universe = 9
"""

BROKEN = MOVED + "colour_depth = 9\n"


def send(lab, universe, colours):
    netlab.finish(lab.node_script("sacn", "multicast@" + netlab.BRIDGE_ADDRESS, universe, 100,
                                  netlab.slots(colours), 10, 20), "sacn sender on universe %d" % universe)


def test(lab):
    node = lab.node(lab.host("n1"), BLANKING, [(18, 2)])

    lit = [0x204060, 0x806040]
    send(lab, 1, lit)
    node.wait_for(18, lit, "the sender's data is shown")
    silent_since = time.monotonic()
    dark = node.wait_for(18, [0, 0], "the LEDs blank once the data is lost", timeout=5)
    netlab.check(0.7 <= dark - silent_since <= 2.5,
                 "blanking comes data_loss_ms (1 s) after the sender fell silent (%.2f s)" % (dark - silent_since))

    node.reload(MOVED)
    node.wait_ready(times=2)
    moved = [0x0F0F0F, 0xF0F0F0]
    send(lab, 9, moved)
    node.wait_for(18, moved, "after SIGHUP the output takes its new universe, by multicast")
    since_moved = len(node.frames(18))
    send(lab, 1, lit)
    # Data on the new universe, sent after the old one's, shows once the
    # node has had the old universe's packets, if they reach it at all.
    moved_on = [0x0E0E0E, 0xE0E0E0]
    send(lab, 9, moved_on)
    node.wait_for(18, moved_on, "the new universe goes on")
    shown = [netlab.hexes(f[2]) for f in node.frames(18)[since_moved:]]
    netlab.check(netlab.hexes(lit) not in shown, "and the old universe is left (GPIO 18 showed %s)" % shown)

    node.reload(BROKEN)
    node.wait_log("ws2811d: configuration unchanged\n")
    still = [0x010203, 0x040506]
    send(lab, 9, still)
    node.wait_for(18, still, "a broken file on SIGHUP keeps the running configuration")
    netlab.check(node.process.poll() is None, "the node keeps running")


netlab.run(test)
