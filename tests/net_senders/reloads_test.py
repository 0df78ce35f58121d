"""SIGHUP as root: a reload that keeps the hardware keeps the driver
running and changes on the LEDs only what its settings say; one that
changes it darkens the LEDs no longer driven (a chain cut short, a pin
left) and restarts the driver; one whose outputs cannot start leaves the
old configuration running, and the log says so."""

import netlab

BASE = """
[[output]]
gpio = %d
count = %d
universe = %d
brightness = %d
"""


def config(gpio=18, count=4, universe=1, brightness=255):
    return BASE % (gpio, count, universe, brightness)


def send(lab, universe, colours, sequence):
    sender = netlab.udp_sender(netlab.BRIDGE_ADDRESS)
    sender.sendto(netlab.e131_data(universe, netlab.rgb_bytes(colours), sequence), (netlab.e131_group(universe), 5568))


def scaled(colours, brightness):
    """What the LEDs latch at a brightness: each byte times (b + 1) / 256."""
    return [sum(((c >> s & 0xFF) * (brightness + 1) >> 8) << s for s in (16, 8, 0)) for c in colours]


def test(lab):
    node = lab.node(lab.host("n1"), config(), [(18, 4), (12, 4)])
    lit = [0x804020, 0x402080, 0x208040, 0xFFFFFF]
    send(lab, 1, lit, 1)
    node.wait_for(18, lit, "the first configuration shows its data")

    readies = 1

    def reload(text, what):
        nonlocal readies
        node.reload(text)
        readies += 1
        node.wait_ready(times=readies)
        print("ok: " + what, flush=True)

    reload(config(universe=2, brightness=128), "a reload of universe and brightness")
    node.wait_for(18, scaled(lit, 128), "the LEDs take the new brightness at once, the colours kept")
    netlab.check("restarting the driver" not in node.log(), "and the driver keeps running")

    reload(config(universe=2, count=2, brightness=128), "a reload that cuts the chain short")
    node.wait_for(18, scaled(lit[:2], 128) + [0, 0], "the LEDs past the new end go dark, the others keep theirs")

    reload(config(gpio=12, count=4, universe=2), "a reload that moves the output to another pin")
    node.wait_for(18, [0, 0, 0, 0], "the pin left goes dark")
    moved = [0x010203, 0x040506, 0x070809, 0x0A0B0C]
    send(lab, 2, moved, 2)
    node.wait_for(12, moved, "the new pin shows the data")

    node.reload(config(gpio=5, universe=3))
    node.wait_log("ws2811d: configuration unchanged\n")
    netlab.check(node.process.poll() is None, "outputs that cannot start leave the node running")
    again = [0x0F0F0F, 0x1F1F1F, 0x2F2F2F, 0x3F3F3F]
    send(lab, 2, again, 3)
    node.wait_for(12, again, "on the old configuration")


netlab.run(test)
