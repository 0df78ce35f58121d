"""A node told to run as nobody: once its driver and sockets are up it is
nobody, with no supplementary group and no capability, and still shows
what it receives. A reload that keeps the hardware takes effect; one that
would restart the driver is refused, the old configuration running on."""

import grp
import pwd

import netlab

CONFIG = """
[node]
user = "nobody"

[[output]]
gpio = 18
count = 2
universe = %d
"""

LONGER = CONFIG.replace("count = 2", "count = 3")


def status_fields(pid):
    fields = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.split()
    return fields


def send(lab, node, universe, colours, what, sequence):
    sender = netlab.udp_sender(netlab.BRIDGE_ADDRESS)
    sender.sendto(netlab.e131_data(universe, netlab.rgb_bytes(colours), sequence), (netlab.e131_group(universe), 5568))
    node.wait_for(18, colours, what)


def test(lab):
    node = lab.node(lab.host("n1"), CONFIG % 1, [(18, 2)])
    node.wait_log("ws2811d: running as user nobody")
    uid, gid = pwd.getpwnam("nobody").pw_uid, grp.getgrnam("nogroup").gr_gid
    fields = status_fields(node.daemon_pid())
    netlab.check(fields["Uid"] == [str(uid)] * 4, "every user id is nobody's: %s" % fields["Uid"])
    netlab.check(fields["Gid"] == [str(gid)] * 4, "every group id is nogroup's: %s" % fields["Gid"])
    netlab.check(fields.get("Groups", []) == [], "no supplementary group: %s" % fields.get("Groups"))
    for caps in ("CapInh", "CapPrm", "CapEff", "CapAmb"):
        netlab.check(int(fields[caps][0], 16) == 0, "%s is empty: %s" % (caps, fields[caps][0]))

    send(lab, node, 1, [0x102030, 0x405060], "as nobody the node shows what it receives", 1)

    node.reload(CONFIG % 5)
    node.wait_ready(times=2)
    send(lab, node, 5, [0x0A0B0C, 0x0D0E0F], "a reload that keeps the hardware takes its new universe", 2)

    node.reload(LONGER % 5)
    node.wait_log("output[0].count 2 -> 3 changed, which needs a restart")
    node.wait_log("ws2811d: configuration unchanged\n")
    send(lab, node, 5, [0x111111, 0x222222], "one that would restart the driver is refused, the old one runs on", 3)
    netlab.check(node.process.poll() is None, "the node keeps running")


netlab.run(test)
