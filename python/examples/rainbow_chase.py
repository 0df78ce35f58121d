#!/usr/bin/env python3
"""A rainbow chasing along one strip until Ctrl-C or SIGTERM, which leave
the LEDs dark. On the emulated board, from the top of the source tree:

    PYTHONPATH=build/python build/emu/ledemu --chain 18:30 -- python3 python/examples/rainbow_chase.py
"""
import argparse
import signal
import sys
import time

import ws2811


def wheel(position):
    """A colour around the colour wheel, position 0 to 255: red, green,
    blue and back to red."""
    position &= 0xFF
    if position < 85:
        return (255 - position * 3, position * 3, 0)
    if position < 170:
        position -= 85
        return (0, 255 - position * 3, position * 3)
    position -= 170
    return (position * 3, 0, 255 - position * 3)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pin", type=int, default=18, help="GPIO pin of the strip (default 18)")
    parser.add_argument("--count", type=int, default=30, help="LEDs on the strip (default 30)")
    parser.add_argument("--brightness", type=float, default=0.5, help="0 to 1 (default 0.5)")
    args = parser.parse_args()

    # SIGTERM ends the program like Ctrl-C, through the with block.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    with ws2811.NeoPixel(args.pin, args.count, brightness=args.brightness, auto_write=False) as pixels:
        try:
            for step in range(sys.maxsize):
                for i in range(len(pixels)):
                    pixels[i] = wheel(i * 256 // len(pixels) + step * 4)
                pixels.show()
                time.sleep(0.02)
        except KeyboardInterrupt:
            pass


if __name__ == "__main__":
    main()
