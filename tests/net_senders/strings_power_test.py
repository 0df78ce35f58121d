"""String settings and power budgets on the emulated LEDs: data pixels
placed on chains with null pixels, grouping, reverse and zigzag; frames
over an output's budget and over the supply's dimmed to fit, a frame
within every budget unchanged, and the estimate in the counters."""

import re
import time

import netlab

STRINGS = """
[node]
blank_on_exit = false

[[output]]
gpio = 18
count = 12
universe = 1
null_pixels = 2
group = 2
reverse = true
zigzag = 3

[[output]]
gpio = 13
count = 10
universe = 2
zigzag = 4
"""

# The node waits up to settle_ms for the second output's universe before
# it renders the first's: generous, so that even on a loaded machine both
# white frames go out in one render and share the supply.
BUDGETS = """
[node]
blank_on_exit = false
settle_ms = 200

[power]
supply_ma = 500

[[output]]
gpio = 18
count = 10
universe = 1
max_current_ma = 200

[[output]]
gpio = 13
count = 10
universe = 2
"""


def send(universe, colours, sequence):
    sender = netlab.udp_sender(netlab.BRIDGE_ADDRESS)
    sender.sendto(netlab.e131_data(universe, netlab.rgb_bytes(colours), sequence), (netlab.e131_group(universe), 5568))


def wait(condition, what, timeout):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            netlab.fail("%s: not within %d s" % (what, timeout))
        time.sleep(0.02)
    print("ok: " + what, flush=True)


def pixel(k):
    return 0x010101 * k


def estimate_ma(frame):
    """1 mA per LED and 20 mA per colour at 255, by hand."""
    return sum(1 + sum((c >> s) & 0xFF for s in (16, 8, 0)) / 255 * 20 for c in frame)


def strings(lab):
    node = lab.node(lab.host("n1"), STRINGS, [(18, 12), (13, 10)], name="strings")
    # Output 0: 10 LEDs behind 2 null pixels, 5 data pixels of 2 LEDs,
    # reversed, odd runs of 3 backwards.
    send(1, [pixel(k) for k in range(1, 6)], 1)
    node.wait_for(18, [0, 0] + [pixel(k) for k in (5, 5, 4, 3, 3, 4, 2, 2, 1, 1)],
                  "null pixels, groups, reverse and zigzag together place the data as wired")
    send(2, [pixel(k) for k in range(1, 11)], 1)
    node.wait_for(13, [pixel(k) for k in (1, 2, 3, 4, 8, 7, 6, 5, 9, 10)], "every second run of 4 runs backwards")


def budgets(lab):
    node = lab.node(lab.host("n2"), BUDGETS, [(18, 10), (13, 10)], name="budgets")
    # Full white asks 610 mA an output: output 0 is held to its own 200
    # mA, then both to the supply's 500 together.
    white = [0xFFFFFF] * 10
    send(1, white, 1)
    send(2, white, 1)

    def dimmed():
        a, b = node.latest(18), node.latest(13)
        return a and b and a != white and b != white and a != [0] * 10 and b != [0] * 10 and a[0] != b[0]

    wait(dimmed, "both outputs show the white frame dimmed", timeout=20)
    first, second = node.latest(18), node.latest(13)
    own, total = estimate_ma(first), estimate_ma(first) + estimate_ma(second)
    # Above their idle draw output 0 still asks 190 mA, output 1 600: the
    # supply's 480 mA above idle are shared in that proportion.
    share = 480 * 190 / 790
    netlab.check(own <= 200 and abs(own - 10 - share) <= 0.05 * share,
                 "output 0 within its own budget and its share of the supply: %.1f mA" % own)
    netlab.check(total <= 500 and total - 20 >= 0.9 * 480, "both within the supply's budget: %.1f mA" % total)
    node.ask_counters()
    line = re.findall(r"^ws2811d: power: output 0 (\d+) mA .*, (\d+) of (\d+) frames limited$", node.log(), re.M)
    netlab.check(line and abs(int(line[-1][0]) - own) <= 1 and int(line[-1][1]) >= 1,
                 "the counters give the estimate and the frames limited: %s" % line)

    dim = [0x050505] * 10
    send(1, dim, 2)
    send(2, dim, 2)
    node.wait_for(18, dim, "a frame within every budget goes out unchanged")
    node.wait_for(13, dim, "on both outputs")


def test(lab):
    strings(lab)
    budgets(lab)


netlab.run(test)
