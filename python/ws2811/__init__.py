"""ws2811: WS2811-type LED chains on a Raspberry Pi, from Python.

    import ws2811
    pixels = ws2811.NeoPixel(18, 30)
    pixels.fill(0xFF0000)

NeoPixel follows the CircuitPython neopixel API; the records, result
codes and operations of the C library are here as well, one to one
(see ws2811.lowlevel), and failures of the driver raise ws2811.Error.
"""
from . import lowlevel
from .lowlevel import *  # noqa: F401,F403  the C interface, one to one
from .neopixel import BGR, BRG, GBR, GRB, GRBW, RBG, RGB, RGBW, Chain, Lanes, NeoPixel

__all__ = lowlevel.__all__ + ["NeoPixel", "Chain", "Lanes", "RGB", "GRB", "BRG", "RBG", "GBR", "BGR", "RGBW", "GRBW"]
