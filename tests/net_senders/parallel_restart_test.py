"""Parallel outputs restart as the PWM ones do, as root: a lane's count
changed by SIGHUP and by PUT /api/config, a lane added, the parallel DMA
channel moved, each restarts the driver with the new lanes, which then
show the network's data."""

import netlab

LANE = """
[[output]]
parallel = true
gpio = %d
count = %d
universe = %d
"""


CHAINS = {8: 3, 9: 3, 10: 2}  # pin: LEDs


def config(counts, parallel_dma=11):
    text = '[driver]\nparallel_dma = %d\n\n[http]\nlisten = "127.0.0.1:8080"\n' % parallel_dma
    for k, count in enumerate(counts):
        text += LANE % (8 + k, count, 1 + k)
    return text


def test(lab):
    host = lab.host("n1")
    node = lab.node(host, config([2, 2]), sorted(CHAINS.items()))
    sender = netlab.udp_sender(netlab.BRIDGE_ADDRESS)
    sequence = 0

    def shows(counts, what):
        """Sends each lane its data; the LEDs past a lane's count stay dark."""
        nonlocal sequence
        sequence += 1
        for k, count in enumerate(counts):
            colours = [0x010000 * sequence + 0x0100 * k + i + 1 for i in range(count)]
            sender.sendto(netlab.e131_data(1 + k, netlab.rgb_bytes(colours), sequence), (host.address, 5568))
            node.wait_for(8 + k, colours + [0] * (CHAINS[8 + k] - count),
                          "%s: lane %d shows %d LEDs of data" % (what, k, count))

    shows([2, 2], "the first configuration")
    readies = 1

    def restarted(what, change):
        nonlocal readies
        readies += 1
        node.wait_ready(times=readies)
        netlab.check("restarting the driver: " + change in node.log(), "%s restarts the driver (%s)" % (what, change))

    node.reload(config([2, 3]))
    restarted("SIGHUP with a lane's count changed", "output[1].count 2 -> 3")
    shows([2, 3], "after SIGHUP")

    status, running = host.api(8080, "GET", "/api/config")
    netlab.check(status == 200, "GET /api/config")
    lanes = running["output"]
    for what, body, change, counts in (
            ("PUT with a lane's count changed", dict(running, output=[lanes[0], dict(lanes[1], count=2)]),
             "output[1].count 3 -> 2", [2, 2]),
            ("PUT with a lane added", dict(running, output=[lanes[0], dict(lanes[1], count=2),
                                                            dict(lanes[1], gpio=10, universe=3, count=2)]),
             "outputs 2 -> 3", [2, 2, 2]),
            ("PUT with the parallel DMA channel moved",
             dict(running, driver=dict(running["driver"], parallel_dma=12),
                  output=[lanes[0], dict(lanes[1], count=2), dict(lanes[1], gpio=10, universe=3, count=2)]),
             "driver.parallel_dma 11 -> 12", [2, 2, 2])):
        status, answer = host.api(8080, "PUT", "/api/config", body)
        netlab.check(status == 200, "%s: answered 200%s" % (what, "" if status == 200 else " (got %d %s)" % (status, answer)))
        restarted(what, change)
        shows(counts, "after " + what)


netlab.run(test)
