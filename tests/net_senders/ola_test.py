"""Debian's OLA drives the node: olad, with its E1.31 and Art-Net plugins
configured from files written here and run as the olad user, is patched to
two universes and fed by ola_streaming_client and ola_set_dmx; the node's
two outputs show the slots sent, by E1.31 multicast and by Art-Net unicast
to the node that OLA's Art-Net discovery found."""

import os
import re
import shutil
import subprocess
import time

import netlab

CONFIG = """
[node]
short_name = "ola-test-node"
long_name = "pixel node driven by OLA"
interface = "eth0"

[[output]]
gpio = 18
count = 3
universe = 1

[[output]]
gpio = 13
count = 3
universe = 2
"""

# Every plugin but the two under test stays off, so that olad probes no
# serial or USB devices.
OTHER_PLUGINS = ["dummy", "dmx4linux", "espnet", "ftdidmx", "gpio", "karate", "kinet", "milinst", "opendmx",
                 "openpixelcontrol", "osc", "pathport", "renard", "sandnet", "shownet", "spi", "stageprofi",
                 "uartdmx", "usbdmx", "usbserial"]


def write_ola_config(folder):
    os.makedirs(folder, exist_ok=True)
    for plugin in OTHER_PLUGINS:
        with open(os.path.join(folder, "ola-%s.conf" % plugin), "w") as f:
            f.write("enabled = false\n")
    with open(os.path.join(folder, "ola-e131.conf"), "w") as f:
        f.write("enabled = true\nip = %s\ninput_ports = 0\noutput_ports = 2\nprepend_hostname = false\n"
                "ignore_preview = true\nrevision = 0.46\ndraft_discovery = false\ndscp = 0\n"
                % netlab.BRIDGE_ADDRESS)
    with open(os.path.join(folder, "ola-artnet.conf"), "w") as f:
        f.write("enabled = true\nip = %s\noutput_ports = 2\nnet = 0\nsubnet = 0\nshort_name = ola test\n"
                "long_name = ola test controller\nalways_broadcast = false\nuse_limited_broadcast = false\n"
                "use_loopback = false\n" % netlab.BRIDGE_ADDRESS)
    shutil.chown(folder, user="olad")
    for name in os.listdir(folder):
        shutil.chown(os.path.join(folder, name), user="olad")


def devices():
    """OLA's device numbers by plugin, {"ArtNet": 1, "E1.31": 2}; none while
    olad is not yet answering."""
    found = {}
    listing = subprocess.run(["ola_dev_info"], capture_output=True, text=True, timeout=10)
    for line in listing.stdout.splitlines():
        m = re.match(r"Device (\d+): (ArtNet|E1\.31)", line)
        if m:
            found[m.group(2)] = int(m.group(1))
    return found


def stream(lab, universe, colours):
    """Sends the colours to an OLA universe with ola_streaming_client: three
    times, a tenth of a second apart, over one connection (a client that
    sends once and exits at once can end before olad reads it)."""
    client = lab.spawn(["ola_streaming_client", "-u", str(universe)], stdin=subprocess.PIPE, text=True)
    for _ in range(3):
        client.stdin.write(netlab.slots(colours) + "\n")
        client.stdin.flush()
        time.sleep(0.1)
    client.stdin.close()
    netlab.finish(client, "ola_streaming_client for universe %d" % universe, timeout=10)


def set_dmx(lab, universe, colours):
    """Sets the universe's slots with ola_set_dmx, which waits for olad's answer."""
    netlab.sh("ola_set_dmx", "-u", str(universe), "-d", netlab.slots(colours))


def both_outputs_show(lab, node, how, first, second, send):
    """OLA universes 1 and 2 carry `first` and `second`, sent by `send`: the
    node's first output (GPIO 18, universe 1) and second (GPIO 13, universe
    2) show them."""
    send(lab, 1, first)
    send(lab, 2, second)
    node.wait_for(18, first, "OLA by %s: universe 1 on the first output" % how)
    node.wait_for(13, second, "OLA by %s: universe 2 on the second output" % how)


def test(lab):
    host = lab.host("n1")
    node = lab.node(host, CONFIG, [(18, 3), (13, 3)])

    folder = os.path.join(lab.work, "ola")
    write_ola_config(folder)
    olad_log = open(os.path.join(lab.work, "olad.log"), "w")
    lab.spawn(["setpriv", "--reuid=olad", "--regid=nogroup", "--init-groups", "olad", "-c", folder, "--no-http",
               "--no-register-with-dns-sd", "-l", "3"], stdout=olad_log, stderr=olad_log)
    deadline = time.monotonic() + 15
    while set(devices()) != {"ArtNet", "E1.31"}:
        if time.monotonic() > deadline:
            netlab.fail("olad did not start its E1.31 and Art-Net devices within 15 s (devices: %s)" % devices())
        time.sleep(0.2)
    device = devices()

    # E1.31 by multicast: OLA universes 1 and 2 on the E1.31 device's ports.
    for port, universe in ((0, 1), (1, 2)):
        netlab.sh("ola_patch", "-d", str(device["E1.31"]), "-p", str(port), "-u", str(universe))
    both_outputs_show(lab, node, "E1.31 multicast", [0xFF0000, 0x00FF00, 0x0000FF], [0x123456, 0x789ABC, 0xDEF012],
                      stream)

    # Art-Net, unicast to the discovered node: the E1.31 ports unpatched,
    # the Art-Net ports patched in their place, and the E1.31 sources'
    # data-loss time let pass, so that Art-Net alone feeds the universes.
    for port, universe in ((0, 1), (1, 2)):
        netlab.sh("ola_patch", "-r", "-d", str(device["E1.31"]), "-p", str(port), "-u", str(universe))
        netlab.sh("ola_patch", "-d", str(device["ArtNet"]), "-p", str(port), "-u", str(universe))

    # OLA's Art-Net discovery sees the node's ArtPollReply for each universe.
    for universe in (1, 2):
        deadline = time.monotonic() + 20
        while host.address not in netlab.sh("ola_artnet", "-d", str(device["ArtNet"]), "-u", str(universe)):
            if time.monotonic() > deadline:
                netlab.fail("OLA's Art-Net discovery lists no node at %s for universe %d: %s\n%s"
                            % (host.address, universe, netlab.sh("ola_artnet", "-d", str(device["ArtNet"]), "-u",
                                                           str(universe)), node.log()))
            time.sleep(0.5)
        netlab.check(True, "OLA's Art-Net discovery found the node for Port-Address %d" % universe)

    node.wait_counters("e131", lambda packets, sources: sources == 0, "the node lets the silent E1.31 sources go")
    both_outputs_show(lab, node, "Art-Net unicast", [0x0A0B0C, 0xFFFFFF, 0x800000], [0x000001, 0x010000, 0x7F7F7F],
                      set_dmx)


if __name__ == "__main__":
    netlab.run(test)
