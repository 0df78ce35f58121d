"""The node fed by senders from the npm registry and by the tests' own DDP
sender: the LEDs of its two outputs show what each sent."""

import time

import netlab

CONFIG = """
[node]
interface = "eth0"

[[output]]
gpio = 18
count = 4
universe = 1

[[output]]
gpio = 13
count = 4
universe = 2
ddp_offset = 12
"""


def ddp(sender, node_address, offset, colours, push, sequence):
    sender.sendto(netlab.ddp_data(offset, netlab.rgb_bytes(colours), push, sequence), (node_address, 4048))


def test(lab):
    host = lab.host("n1")
    node = lab.node(host, CONFIG, [(18, 4), (13, 4)])

    # DDP: one frame over both outputs in two packets, shown on the push.
    sender = netlab.udp_sender()
    first = [0x100000, 0x200000, 0x300000, 0x400000]
    second = [0x000010, 0x000020, 0x000030, 0x000040]
    ddp(sender, host.address, 0, first, False, 1)
    ddp(sender, host.address, 12, second, True, 2)
    node.wait_for(18, first, "DDP: the first output shows the bytes at offset 0")
    node.wait_for(13, second, "DDP: the second output shows the bytes at its offset 12")
    # Once a sender pushes, a packet without push waits for the next push.
    held = [0x010101, 0x020202, 0x030303, 0x040404]
    ddp(sender, host.address, 0, held, False, 3)
    node.wait_counters("ddp", lambda packets, sources: packets >= 3, "DDP: the node takes in the packet without push")
    time.sleep(0.5)  # and shows nothing new for a while
    netlab.check(node.latest(18) == first, "DDP: data without push is not shown yet (GPIO 18 shows %s)"
                 % netlab.hexes(node.latest(18)))
    ddp(sender, host.address, 12, held, True, 4)
    node.wait_for(18, held, "DDP: the push shows the held data on the first output")
    node.wait_for(13, held, "DDP: and the pushed data on the second")

    # sacn, unicast to the node, universe 1.
    red = [0xFF0000, 0x00FF00, 0x0000FF, 0x808080]
    netlab.finish(lab.node_script("sacn", host.address, 1, 100, netlab.slots(red), 10, 20), "sacn unicast sender")
    node.wait_for(18, red, "sacn unicast: universe 1 on the first output")

    # e131, multicast to universe 2's group, then the stream-terminated option.
    teal = [0x008080, 0x400040, 0x112233, 0xFFFFFF]
    netlab.finish(lab.node_script("e131", "multicast@" + netlab.BRIDGE_ADDRESS, 2, 100, netlab.slots(teal), 10, 20,
                                  "terminate"), "e131 multicast sender")
    node.wait_for(13, teal, "e131 multicast: universe 2 on the second output")
    netlab.check(node.latest(18) == red, "universe 2 leaves the first output alone")

    # artnet: ArtDmx unicast to Port-Address 2. The e131 source ended its
    # stream, so ArtDmx alone feeds the universe.
    amber = [0xFFBF00, 0x0A0B0C, 0xC0B0A0, 0x000001]
    netlab.finish(lab.node_script("artnet", host.address, 2, netlab.slots(amber)), "artnet sender")
    node.wait_for(13, amber, "artnet: ArtDmx to Port-Address 2 on the second output")

    status = node.stop()
    netlab.check(status == 0, "SIGTERM ends the node with status 0 (got %s)" % status)
    netlab.check(node.latest(18) == [0] * 4 and node.latest(13) == [0] * 4, "SIGTERM blanks both outputs")


netlab.run(test)
