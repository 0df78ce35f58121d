#!/usr/bin/env python3
"""Frames per second of 1000 pixels set from Python and shown, with the
library's rendering stubbed out: what the package itself adds per frame.

    PYTHONPATH=build/python /usr/bin/python3 python/bench/bench_frames.py

Paths: a NumPy (1000, 3) uint8 array and a bytes object through slice
assignment (the buffer path), and one tuple per pixel through indexing.
Bar: the buffer path adds under 0.5 ms per frame.
"""
import ctypes
import sys
import time

import numpy

import ws2811

LEDS = 1000
BAR_MS = 0.5


class StubLibrary:
    """Stands in for libws2811: init allocates the arrays the driver
    would, render sends nothing."""

    def __init__(self):
        self.arrays = []

    def ws2811_init(self, ref):
        strip = ref._obj
        for channel in strip.channel:
            leds = (ctypes.c_uint32 * max(channel.count, 1))()
            gamma = (ctypes.c_uint8 * 256)(*range(256))
            self.arrays += [leds, gamma]
            channel.leds = ctypes.cast(leds, ctypes.POINTER(ctypes.c_uint32))
            channel.gamma = ctypes.cast(gamma, ctypes.POINTER(ctypes.c_uint8))
        strip.device = 1
        return 0

    def ws2811_render(self, ref):
        return 0

    ws2811_wait = ws2811_render

    def ws2811_fini(self, ref):
        ref._obj.device = None


def frames_per_second(frame, seconds=0.5, rounds=5):
    """The best of `rounds` runs of `frame` repeated for `seconds`."""
    best = 0.0
    for _ in range(rounds):
        count, start = 0, time.perf_counter()
        while (elapsed := time.perf_counter() - start) < seconds:
            frame()
            count += 1
        best = max(best, count / elapsed)
    return best


def main():
    ws2811.lowlevel._library = StubLibrary()
    pixels = ws2811.NeoPixel(18, LEDS, auto_write=False)
    picture = numpy.random.default_rng(1).integers(0, 256, (LEDS, 3), dtype=numpy.uint8)
    picture_bytes = picture.tobytes()
    colours = [tuple(int(c) for c in row) for row in picture]

    def numpy_frame():
        pixels[:] = picture
        pixels.show()

    def bytes_frame():
        pixels[:] = picture_bytes
        pixels.show()

    def per_pixel_frame():
        for i, colour in enumerate(colours):
            pixels[i] = colour
        pixels.show()

    print(f"{LEDS} pixels per frame, rendering stubbed; Python {sys.version.split()[0]}")
    print(f"{'path':<28}{'frames/s':>12}{'ms/frame':>12}")
    buffer_ms = 0.0
    for name, frame in (("buffer (NumPy uint8)", numpy_frame), ("buffer (bytes)", bytes_frame),
                        ("per-pixel indexing", per_pixel_frame)):
        fps = frames_per_second(frame)
        print(f"{name:<28}{fps:>12.0f}{1000 / fps:>12.3f}")
        if name.startswith("buffer"):
            buffer_ms = max(buffer_ms, 1000 / fps)
    pixels.deinit()
    verdict = "met" if buffer_ms < BAR_MS else "MISSED"
    print(f"bar: the buffer path under {BAR_MS} ms per frame: {verdict} ({buffer_ms:.3f} ms)")
    return 0 if buffer_ms < BAR_MS else 1


if __name__ == "__main__":
    sys.exit(main())
