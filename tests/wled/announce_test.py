"""The node's DNS-SD announcements through Avahi, in a network of the
test's own: each of two hosts runs a D-Bus daemon of the test's (a bus
of its own, for that host's avahi-daemon) and avahi-daemon (in a mount
namespace of its own, for its runtime folder). The node starts before
its host's avahi-daemon, says once that there is none and goes on; once
the daemon runs, avahi-browse on the other host finds the node's
_wled._tcp and _http._tcp with its name, address, port and mac=."""

import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "net_senders"))
import netlab  # noqa: E402
from netlab import check, fail  # noqa: E402

CONFIG = """
[node]
short_name = "porch-light"

[http]
listen = "80"

[wled]
enabled = true

[[output]]
gpio = 18
count = 4
"""

BUS = """<busconfig>
  <type>system</type>
  <listen>unix:path=%s</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
"""

AVAHI = """[server]
host-name=%s
use-ipv4=yes
use-ipv6=no
allow-interfaces=eth0
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
"""


def wait_file(path, what, process, timeout=15):
    deadline = time.monotonic() + timeout
    while not os.path.exists(path):
        if process.poll() is not None or time.monotonic() > deadline:
            fail("%s did not come up (status %s)" % (what, process.poll()))
        time.sleep(0.05)


def bus(lab, name):
    """A D-Bus daemon of its own; its address."""
    socket_path = os.path.join(lab.work, "bus-" + name)
    config = os.path.join(lab.work, "bus-%s.conf" % name)
    with open(config, "w") as f:
        f.write(BUS % socket_path)
    p = lab.spawn(["dbus-daemon", "--config-file=" + config, "--nofork", "--nopidfile"])
    wait_file(socket_path, "the D-Bus daemon of " + name, p)
    return "unix:path=" + socket_path


def avahi(lab, host, address):
    """avahi-daemon on `host`, on the bus at `address`; its log."""
    config = os.path.join(lab.work, "avahi-%s.conf" % host.name)
    with open(config, "w") as f:
        f.write(AVAHI % host.name)
    log_path = os.path.join(lab.work, "avahi-%s.log" % host.name)
    log = open(log_path, "w")
    script = ("mount -t tmpfs tmpfs /run && mkdir /run/avahi-daemon && "
              "exec avahi-daemon --no-drop-root --no-chroot --no-rlimits --debug -f %s" % config)
    p = lab.spawn(host.command(["unshare", "--mount", "--propagation", "private", "sh", "-c", script]),
                  env=dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=address), stdout=log, stderr=log)
    deadline = time.monotonic() + 15
    while "Server startup complete" not in open(log_path).read():
        if p.poll() is not None or time.monotonic() > deadline:
            fail("avahi-daemon on %s did not start (status %s):\n%s" % (host.name, p.poll(), open(log_path).read()))
        time.sleep(0.05)
    return p


def browse(lab, host, address, service_type, name, timeout=20):
    """avahi-browse -rpt on `host` until it resolves `name`; the line."""
    deadline = time.monotonic() + timeout
    while True:
        r = subprocess.run(host.command(["avahi-browse", "-rpt", service_type]), capture_output=True, text=True,
                           timeout=30, env=dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=address))
        for line in r.stdout.splitlines():
            fields = line.split(";")
            if fields[0] == "=" and len(fields) >= 10 and fields[3] == name:
                return fields
        if time.monotonic() > deadline:
            fail("avahi-browse -rpt %s found no %s within %d s: %s%s" % (service_type, name, timeout, r.stdout,
                                                                          r.stderr))
        time.sleep(0.2)


def test(lab):
    node_host, phone = lab.host("node"), lab.host("phone")
    node_bus, phone_bus = bus(lab, "node"), bus(lab, "phone")
    os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = node_bus  # the node's, through the launcher
    node = lab.node(node_host, CONFIG, [(18, 4)])
    check(node.log().count("avahi-daemon is not running") == 1,
          "without avahi-daemon the node says so once and runs")
    avahi(lab, node_host, node_bus)
    avahi(lab, phone, phone_bus)
    node.wait_log('ws2811d: dns-sd: announced "porch-light" as _http._tcp and _wled._tcp on port 80\n')
    mac = node_host.ip("-o", "link", "show", "eth0").split("link/ether ")[1].split()[0].replace(":", "")
    for service_type in ("_wled._tcp", "_http._tcp"):
        fields = browse(lab, phone, phone_bus, service_type, "porch-light")
        check(fields[7] == node_host.address and fields[8] == "80" and fields[9] == '"mac=%s"' % mac,
              "avahi-browse on another host finds %s: %s" % (service_type, ";".join(fields)))
    check(node.stop() == 0, "the node stops cleanly")


if __name__ == "__main__":
    netlab.run(test)
