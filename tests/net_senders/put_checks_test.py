"""PUT /api/config makes every check of start-up before it writes: an
interface the host does not have, a UDP port another program holds. Each
is refused with the key at fault, the file left byte for byte as it was,
the node running on; --check refuses such a file as start-up does,
unless --board judges it for another machine."""

import os
import subprocess

import netlab

CONFIG = """
[artnet]
enabled = false

[http]
listen = "127.0.0.1:8080"

[[output]]
gpio = 18
count = 2
universe = 1
"""

# Holds Art-Net's port as a program that does not share it would.
PORT_HOLDER = r"""
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("0.0.0.0", 6454))
print("bound", flush=True)
sys.stdin.read()
"""


def check_file(lab, host, path, board=None):
    """ws2811d --check on the host, under the launcher: (status, its lines)."""
    argv = [lab.args.daemon, "--config", path, "--check"] + (["--board", board] if board else [])
    if not board:
        argv = [lab.args.ledemu, "--no-display", "--"] + argv
    result = subprocess.run(host.command(argv), capture_output=True, text=True, timeout=30,
                            env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0"))
    return result.returncode, result.stderr


def test(lab):
    host = lab.host("n1")
    node = lab.node(host, CONFIG, [(18, 2)])
    holder = lab.spawn(host.command(["/usr/bin/python3", "-c", PORT_HOLDER]), stdin=subprocess.PIPE,
                       stdout=subprocess.PIPE, text=True)
    netlab.check(holder.stdout.readline().strip() == "bound", "another program holds UDP port 6454")

    status, running = host.api(8080, "GET", "/api/config")
    netlab.check(status == 200, "GET /api/config")
    with open(node.config_path, "rb") as f:
        before = f.read()

    port_taken = dict(running, artnet=dict(running["artnet"], enabled=True))
    no_interface = dict(running, node=dict(running["node"], interface="nosuch0"))
    for what, body, want, key, error in (
            ("Art-Net on a port another program holds", port_taken, 409, "artnet.enabled",
             "artnet: UDP port 6454: Address already in use"),
            ("an interface the host does not have", no_interface, 400, "node.interface",
             "node.interface: nosuch0: No such device")):
        status, answer = host.api(8080, "PUT", "/api/config", body)
        netlab.check(status == want and answer.get("key") == key and error in answer.get("error", ""),
                     "PUT with %s: %d %s (got %d %s)" % (what, want, key, status, answer))
        with open(node.config_path, "rb") as f:
            netlab.check(f.read() == before, "the file is byte for byte as it was")

    lit = [0x112233, 0x445566]
    sender = netlab.udp_sender(netlab.BRIDGE_ADDRESS)
    sender.sendto(netlab.e131_data(1, netlab.rgb_bytes(lit), 1), (host.address, 5568))
    node.wait_for(18, lit, "the node runs on with its configuration")
    status, answer = host.api(8080, "PUT", "/api/config", dict(running, output=[dict(running["output"][0], brightness=127)]))
    netlab.check(status == 200 and answer["output"][0]["brightness"] == 127, "a change it can take is taken")

    # The same file as start-up and --check meet it.
    refused = node.config_path + ".port"
    with open(refused, "w") as f:
        f.write(CONFIG.replace("enabled = false", "enabled = true"))
    status, lines = check_file(lab, host, refused)
    netlab.check(status == 3 and "artnet: UDP port 6454: Address already in use" in lines,
                 "--check refuses Art-Net on the held port, status 3: %d %s" % (status, lines.strip()))
    status, lines = check_file(lab, host, refused, board="a02082")
    netlab.check(status == 0 and "valid for board a02082" in lines,
                 "--check --board judges the file only: %d %s" % (status, lines.strip()))
    start = subprocess.run(host.command([lab.args.ledemu, "--no-display", "--chain", "18:2", "--", lab.args.daemon,
                                         "--config", refused]), capture_output=True, text=True, timeout=30)
    netlab.check(start.returncode == 1 and "artnet: UDP port 6454: Address already in use" in start.stderr,
                 "start-up refuses it likewise, status 1: %d" % start.returncode)
    holder.stdin.close()


netlab.run(test)
