"""The page's light controls in Debian's Chromium (npm's puppeteer-core,
as the page's own test drives it) against the node under the launcher:
a colour and an effect for all outputs or one, the brightness, off and
on reach the emulated LEDs, without [wled] and with the page's password."""

import os
import subprocess
import sys

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "net_senders"))
sys.path.insert(0, os.path.join(here, "..", "web"))
import netlab  # noqa: E402
from netlab import check  # noqa: E402
from web_test import Browser, PASSWORD  # noqa: E402

CONFIG = """
[http]
listen = "80"
%s

[[output]]
gpio = 18
count = 6

[[output]]
gpio = 13
count = 8
universe = 2
"""


def test(lab):
    hashed = subprocess.run([lab.args.daemon, "--hash-password"], input=PASSWORD + "\n", capture_output=True,
                            text=True, timeout=30)
    check(hashed.returncode == 0, "the password is hashed")
    host = lab.host("node")
    node = lab.node(host, CONFIG % hashed.stdout.strip(), [(18, 6), (13, 8)])
    browser = Browser(lab)
    check(browser("goto", url="http://%s/" % host.address) == 200, "the browser loads the page")
    browser("wait", js="window.light && !document.querySelector('#light button').disabled")
    browser("type", selector="#password", text=PASSWORD)

    def set_form(**fields):
        for name, value in fields.items():
            browser("eval", js="(() => { const e = document.querySelector('#light form').elements[%r]; e.value = %r; "
                               "e.dispatchEvent(new Event('change')); })()" % (name, str(value)))

    def press(button, message):
        browser("click", selector='#light button[value="%s"]' % button)
        browser("wait", js="document.querySelector('#light .message').textContent === %r" % message)

    set_form(output="all", colour="#00ff00", fx=0)
    press("on", "light on")
    node.wait_for(18, [0x00FF00] * 6, "a colour for all outputs lights output 0")
    node.wait_for(13, [0x00FF00] * 8, "and output 1")

    set_form(output="1", colour="#0000ff", fx=5, ix=255, sx=0)
    press("on", "light on")
    node.wait_for(13, [0x0000FF, 0] * 4, "the chase on output 1 alone, every second LED")
    check(node.latest(18) == [0x00FF00] * 6, "output 0 keeps its colour")

    set_form(bri=128)
    press("on", "light on")
    node.wait_for(18, [0x008000] * 6, "the brightness dims every output")
    press("off", "light off")
    node.wait_for(18, [0] * 6, "Off darkens output 0")
    node.wait_for(13, [0] * 8, "and output 1")
    press("on", "light on")
    node.wait_for(18, [0x008000] * 6, "On brings the light back")
    browser.close()
    check(node.stop() == 0, "the node stops cleanly")


if __name__ == "__main__":
    netlab.run(test)
