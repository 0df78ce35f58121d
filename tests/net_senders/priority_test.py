"""Two E1.31 sources on one universe: the higher priority wins; the lower
takes over 2.5 s after the higher falls silent, and at once when the higher
ends its stream with the stream-terminated option."""

import time

import netlab

CONFIG = """
[[output]]
gpio = 18
count = 2
universe = 1
"""

LOW = [0x000040, 0x000040]
HIGH = [0x400000, 0x400000]
TERMINATING = [0x004000, 0x004000]


def shown_in_order(frames, first, then):
    """Whether the frames from the first `first` on show `first` and then
    `then` only, never `first` again once `then` came."""
    colours = [f[2] for f in frames]
    if first not in colours:
        return False
    run = colours[colours.index(first):]
    switched = False
    for c in run:
        if c == then:
            switched = True
        elif c != first or switched:
            return False
    return True


def test(lab):
    host = lab.host("n1")
    node = lab.node(host, CONFIG, [(18, 2)])

    # The low source, sacn by multicast, 40 packets a second for 12 s.
    low = lab.node_script("sacn", "multicast@" + netlab.BRIDGE_ADDRESS, 1, 100, netlab.slots(LOW), 480, 25)
    node.wait_for(18, LOW, "the low-priority source alone is shown")

    # The high source, sacn unicast, for 2 s, then silent.
    high = lab.node_script("sacn", host.address, 1, 150, netlab.slots(HIGH), 80, 25)
    node.wait_for(18, HIGH, "the higher priority wins")
    netlab.finish(high, "high-priority sacn sender")
    silent_since = time.monotonic()
    taken_over = node.wait_for(18, LOW, "the low source takes over once the high one is lost", timeout=6)
    delay = taken_over - silent_since
    netlab.check(2.0 <= delay <= 4.0, "the low source takes over 2.5 s after the high one fell silent (%.2f s)" % delay)
    netlab.check(shown_in_order(node.frames(18), HIGH, LOW),
                 "no frame of the low source while the high one was sending")

    # The high source again, e131, ending its stream with the option.
    mark = len(node.frames(18))
    terminating = lab.node_script("e131", host.address, 1, 150, netlab.slots(TERMINATING), 40, 25, "terminate")
    node.wait_for(18, TERMINATING, "a second high-priority source wins")
    netlab.finish(terminating, "e131 sender with the stream-terminated option")
    ended = time.monotonic()
    taken_over = node.wait_for(18, LOW, "the low source takes over once the stream is terminated", timeout=3)
    netlab.check(taken_over - ended < 1.5,
                 "the stream-terminated option drops the source at once (%.2f s)" % (taken_over - ended))
    netlab.check(shown_in_order(node.frames(18)[mark:], TERMINATING, LOW),
                 "no frame of the low source while the terminating one was sending")
    low.kill()


netlab.run(test)
