"""SIGHUP as root, for what a reload tunes: a configured gamma is what
the LEDs show, a string lengthened on the same pin keeps the pixels it
had and darkens the new ones, and a reload that keeps the hardware takes
the new gamma and the new current budget at once."""

import netlab

BASE = """
[[output]]
gpio = 18
count = %d
universe = 1
%s
"""


def config(count, settings=""):
    return BASE % (count, settings)


def send(colours, sequence):
    sender = netlab.udp_sender(netlab.BRIDGE_ADDRESS)
    sender.sendto(netlab.e131_data(1, netlab.rgb_bytes(colours), sequence), (netlab.e131_group(1), 5568))


def gamma(colours, exponent):
    """Each byte v as round(255 x (v / 255) ^ exponent)."""
    def byte(v):
        return int(255 * (v / 255) ** exponent + 0.5)
    return [sum(byte(c >> s & 0xFF) << s for s in (16, 8, 0)) for c in colours]


def test(lab):
    node = lab.node(lab.host("n1"), config(2, "gamma = 2.0"), [(18, 4)])
    first = [0x804020, 0xC0E0FF]
    send(first, 1)
    node.wait_for(18, gamma(first, 2.0) + [0, 0], "gamma 2 is each byte's square on the LEDs")

    node.reload_ready(config(4, "gamma = 2.0"), "a reload that lengthens the string on its pin")
    node.wait_for(18, gamma(first, 2.0) + [0, 0], "the pixels it had are kept, the new ones dark")
    four = [0x102030, 0x405060, 0x708090, 0xA0B0C0]
    send(four, 2)
    node.wait_for(18, gamma(four, 2.0), "the longer string shows new data whole")

    node.reload_ready(config(4), "a reload that drops the gamma, keeping the hardware")
    node.wait_for(18, four, "the LEDs show the data as it came")

    white = [0xFFFFFF] * 4
    send(white, 3)
    node.wait_for(18, white, "four white LEDs undimmed")
    # 4 mA idle and 4 x 3 x 20 mA at full white ask 244 mA; within 100 the
    # bytes are 102: 4 + 12 x 102 / 255 x 20 = 100 mA.
    node.reload_ready(config(4, "max_current_ma = 100"), "a reload that sets a budget, keeping the hardware")
    node.wait_for(18, [0x666666] * 4, "the frame dimmed within the new budget")
    netlab.check(node.log().count("restarting the driver") == 1, "the driver restarted for the longer string only")


netlab.run(test)
