#!/usr/bin/env python3
"""A Python user of the library through ctypes: three LEDs on GPIO 18,
two frames. Run it on the emulated board with:
    ledemu --chain 18:3 -- python3 blink.py build/lib/libws2811.so
"""
import ctypes
import sys
import time


class Channel(ctypes.Structure):
    _fields_ = [
        ("gpionum", ctypes.c_int),
        ("invert", ctypes.c_int),
        ("count", ctypes.c_int),
        ("strip_type", ctypes.c_int),
        ("leds", ctypes.POINTER(ctypes.c_uint32)),
        ("brightness", ctypes.c_uint8),
        ("wshift", ctypes.c_uint8),
        ("rshift", ctypes.c_uint8),
        ("gshift", ctypes.c_uint8),
        ("bshift", ctypes.c_uint8),
        ("gamma", ctypes.POINTER(ctypes.c_uint8)),
    ]


class Strip(ctypes.Structure):
    _fields_ = [
        ("render_wait_time", ctypes.c_uint64),
        ("device", ctypes.c_void_p),
        ("rpi_hw", ctypes.c_void_p),
        ("freq", ctypes.c_uint32),
        ("dmanum", ctypes.c_int),
        ("channel", Channel * 2),
    ]


def main():
    lib = ctypes.CDLL(sys.argv[1] if len(sys.argv) > 1 else "libws2811.so.1")
    lib.ws2811_init.argtypes = lib.ws2811_render.argtypes = lib.ws2811_fini.argtypes = [ctypes.POINTER(Strip)]
    lib.ws2811_get_return_t_str.restype = ctypes.c_char_p

    strip = Strip(freq=800000, dmanum=10)
    strip.channel[0] = Channel(gpionum=18, count=3, strip_type=0x00081000, brightness=255)
    ret = lib.ws2811_init(ctypes.byref(strip))
    if ret != 0:
        print("ws2811_init failed:", lib.ws2811_get_return_t_str(ret).decode(), file=sys.stderr)
        return 1
    for frame in ([0xFF0000, 0x00FF00, 0x0000FF], [0x102030, 0x405060, 0x708090]):
        for i, colour in enumerate(frame):
            strip.channel[0].leds[i] = colour
        ret = lib.ws2811_render(ctypes.byref(strip))
        time.sleep(0.02)
    lib.ws2811_fini(ctypes.byref(strip))
    return 0 if ret == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
