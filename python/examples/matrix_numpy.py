#!/usr/bin/env python3
"""A NumPy plasma on an 8 by 8 matrix, one chain wired serpentine (every
other row runs back), whole frames at a time until Ctrl-C or SIGTERM.
On the emulated board, from the top of the source tree:

    PYTHONPATH=build/python build/emu/ledemu --chain 18:64 --layout 8x8:serpentine -- \\
        /usr/bin/python3 python/examples/matrix_numpy.py
"""
import signal
import sys
import time

import numpy

import ws2811

WIDTH, HEIGHT = 8, 8


def plasma(t):
    """The picture at time t as a (HEIGHT, WIDTH, 3) array of uint8."""
    y, x = numpy.mgrid[0:HEIGHT, 0:WIDTH].astype(float)
    hue = (numpy.sin(x / 2 + t) + numpy.sin(y / 3 - 1.3 * t) + numpy.sin((x + y) / 4 + 0.7 * t)) / 6 + 0.5
    phases = numpy.array([0, 1 / 3, 2 / 3])
    rgb = 0.5 + 0.5 * numpy.sin(2 * numpy.pi * (hue[..., None] + phases))
    return (rgb * 255).astype(numpy.uint8)


def serpentine(picture):
    """The picture in the chain's order: odd rows right to left."""
    chain = picture.copy()
    chain[1::2] = chain[1::2, ::-1]
    return chain.reshape(-1, 3)


def main():
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    with ws2811.NeoPixel(18, WIDTH * HEIGHT, brightness=0.4, pixel_order=ws2811.GRB) as pixels:
        try:
            start = time.monotonic()
            while True:
                pixels[:] = serpentine(plasma(time.monotonic() - start))
                time.sleep(1 / 30)
        except KeyboardInterrupt:
            pass


if __name__ == "__main__":
    main()
