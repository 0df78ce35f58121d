"""The node's quick start as the README gives it: the example configuration
on the emulated board, run as whoever starts it, its page found at the
address it prints, the README's sender recipe lighting the LEDs, and the
page's Save keeping a change in the file."""

import http.client
import json
import os

import netlab

HERE = os.path.dirname(os.path.abspath(__file__))
QUICKSTART = os.path.join(HERE, "..", "..", "net", "quickstart.toml")
# The README's recipe: three LEDs lit red, green and blue.
RECIPE = ("sacn", "127.0.0.1", 1, 100, "255,0,0,0,255,0,0,0,255", 200, 25)


class ThisHost:
    """The test's own namespace, loopback only, as a lone machine has it."""
    name = "quickstart"

    @staticmethod
    def command(argv):
        return list(argv)


def call(method, path, body=None):
    c = http.client.HTTPConnection("localhost", 8080, timeout=15)
    c.request(method, path, None if body is None else json.dumps(body),
              {} if body is None else {"Content-Type": "application/json"})
    r = c.getresponse()
    data = r.read()
    c.close()
    return r.status, json.loads(data)


def test(lab):
    with open(QUICKSTART) as f:
        node = lab.node(ThisHost(), f.read(), [(18, 30)])
    node.wait_log("ws2811d: http: serving the page and the API on 8080: http://localhost:8080/\n")

    sender = lab.node_script(*RECIPE)
    node.wait_for(18, [0xFF0000, 0x00FF00, 0x0000FF] + [0] * 27, "the README's sender lights three LEDs")
    netlab.finish(sender, "the README's sender")

    status, config = call("GET", "/api/config")
    netlab.check(status == 200, "the page reads the configuration")
    config["output"][0]["brightness"] = 40
    status, answer = call("PUT", "/api/config", config)
    netlab.check(status == 200, "the page's Save is taken (got %d: %s)" % (status, answer))
    with open(node.config_path) as f:
        netlab.check("brightness = 40" in f.read(), "the change is kept in the file")


netlab.run(test)
