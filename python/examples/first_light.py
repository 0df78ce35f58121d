#!/usr/bin/env python3
"""Thirty LEDs on GPIO 18, all red, lit until Ctrl-C or SIGTERM, which
leave them dark. On the emulated board, from the top of the source tree:

    PYTHONPATH=build/python build/emu/ledemu --chain 18:30 -- python3 python/examples/first_light.py
"""
import signal
import sys

import ws2811

pixels = ws2811.NeoPixel(18, 30)   # 30 LEDs on GPIO 18
pixels.fill(0xFF0000)              # all red, at once
# The LEDs stay lit while Python runs: wait for Ctrl-C or SIGTERM, both
# of which end Python normally, so the package darkens them.
signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
try:
    signal.pause()
except KeyboardInterrupt:
    pass
