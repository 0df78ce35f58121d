"""A node started on a host with loopback only: its multicast group cannot
be joined, which is said once, and unicast E1.31 reaches the LEDs
meanwhile; /api/state lists the group not joined. Once the host gets an
interface with a multicast route, the node joins within 10 s and
multicast E1.31 reaches the LEDs."""

import os
import subprocess
import sys
import time

import netlab

CONFIG = """
[[output]]
gpio = 18
count = 2
universe = 1

[http]
listen = "127.0.0.1:8080"
"""

# Run inside the node's host: a unicast packet to its loopback.
UNICAST = r"""
import socket, sys
sys.path.insert(0, sys.argv[1])
import netlab
colours = [int(c, 16) for c in sys.argv[3].split(",")]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.sendto(netlab.e131_data(1, netlab.rgb_bytes(colours), int(sys.argv[2])), ("127.0.0.1", 5568))
"""

WAITING = "ws2811d: e131: cannot join 239.255.0.1, the group of universe 1 yet: No such device"


def send_unicast(host, sequence, colours):
    here = os.path.dirname(os.path.abspath(__file__))
    argv = [sys.executable, "-c", UNICAST, here, str(sequence), ",".join("%06x" % c for c in colours)]
    subprocess.run(host.command(argv), timeout=20, check=True)


def not_joined(host):
    status, state = host.api(8080, "GET", "/api/state")
    netlab.check(status == 200, "GET /api/state answers")
    return state["groups_not_joined"]


def test(lab):
    host = lab.host("n1", attached=False)
    node = lab.node(host, CONFIG, [(18, 2)])
    netlab.check(node.log().count(WAITING) == 1, "the group that cannot be joined yet is said once, with its cause")

    unicast = [0x102030, 0x405060]
    send_unicast(host, 1, unicast)
    node.wait_for(18, unicast, "unicast E1.31 on loopback reaches the LEDs meanwhile")
    waiting = not_joined(host)
    netlab.check(waiting == [{"group": "239.255.0.1", "universe": 1, "sync": False, "error": "No such device"}],
                 "/api/state lists the group not joined: %s" % waiting)

    host.attach()
    attached = time.monotonic()
    multicast = [0x0A0B0C, 0x0D0E0F]
    sender = netlab.udp_sender(netlab.BRIDGE_ADDRESS)
    for sequence in range(2, 80):  # 0.2 s apart: at most 16 s
        sender.sendto(netlab.e131_data(1, netlab.rgb_bytes(multicast), sequence), (netlab.e131_group(1), 5568))
        if node.latest(18) == multicast or time.monotonic() - attached > 15:
            break
        time.sleep(0.2)
    took = time.monotonic() - attached
    netlab.check(node.latest(18) == multicast and took <= 10,
                 "multicast E1.31 reaches the LEDs %.1f s after the interface appeared (at most 10 s)" % took)
    netlab.check("ws2811d: e131: joined 239.255.0.1, the group of universe 1\n" in node.log(), "the join is said")
    netlab.check(node.log().count(WAITING) == 1, "the failed retries before were not said again")
    netlab.check(not_joined(host) == [], "/api/state lists no group now")


netlab.run(test)
