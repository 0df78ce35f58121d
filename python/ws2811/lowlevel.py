"""The driver's C interface one to one: the records, the result codes and
the operations of ws2811.h, over libws2811 through ctypes.

The operations take a ws2811_t record and raise Error where the C function
returns a failure code.
"""
import ctypes
import os

__all__ = [
    "ws2811_led_t", "ws2811_return_t", "ws2811_channel_t", "ws2811_t",
    "WS2811_SUCCESS", "WS2811_ERROR_GENERIC", "WS2811_ERROR_OUT_OF_MEMORY",
    "WS2811_ERROR_HW_NOT_SUPPORTED", "WS2811_ERROR_MEM_LOCK", "WS2811_ERROR_MMAP",
    "WS2811_ERROR_MAP_REGISTERS", "WS2811_ERROR_GPIO_INIT", "WS2811_ERROR_PWM_SETUP",
    "WS2811_ERROR_MAILBOX_DEVICE", "WS2811_ERROR_DMA", "WS2811_ERROR_ILLEGAL_GPIO",
    "WS2811_ERROR_PCM_SETUP", "WS2811_ERROR_SPI_SETUP", "WS2811_ERROR_SPI_TRANSFER",
    "WS2811_RETURN_STATE_COUNT",
    "WS2811_STRIP_RGB", "WS2811_STRIP_RBG", "WS2811_STRIP_GRB", "WS2811_STRIP_GBR", "WS2811_STRIP_BRG",
    "WS2811_STRIP_BGR", "SK6812_STRIP_RGBW", "SK6812_STRIP_RBGW", "SK6812_STRIP_GRBW", "SK6812_STRIP_GBRW",
    "SK6812_STRIP_BRGW", "SK6812_STRIP_BGRW",
    "ws2811_check", "ws2811_init", "ws2811_render", "ws2811_wait", "ws2811_fini", "ws2811_cleanup",
    "ws2811_get_return_t_str", "Error",
    "ws2811_power_t", "ws2811_power_channel_t", "ws2811_power_limit", "ws2811_bytes_current",
    "WS2811_PARALLEL_CHANNELS", "ws2811_parallel_t", "ws2811_parallel_check", "ws2811_parallel_init",
    "ws2811_parallel_render", "ws2811_parallel_wait", "ws2811_parallel_fini",
]

SONAME = "libws2811.so.1"

ws2811_led_t = ctypes.c_uint32
ws2811_return_t = ctypes.c_int


class ws2811_channel_t(ctypes.Structure):
    _fields_ = [
        ("gpionum", ctypes.c_int),
        ("invert", ctypes.c_int),
        ("count", ctypes.c_int),
        ("strip_type", ctypes.c_int),
        ("leds", ctypes.POINTER(ws2811_led_t)),
        ("brightness", ctypes.c_uint8),
        ("wshift", ctypes.c_uint8),
        ("rshift", ctypes.c_uint8),
        ("gshift", ctypes.c_uint8),
        ("bshift", ctypes.c_uint8),
        ("gamma", ctypes.POINTER(ctypes.c_uint8)),
    ]


class ws2811_t(ctypes.Structure):
    _fields_ = [
        ("render_wait_time", ctypes.c_uint64),
        ("device", ctypes.c_void_p),
        ("rpi_hw", ctypes.c_void_p),
        ("freq", ctypes.c_uint32),
        ("dmanum", ctypes.c_int),
        ("channel", ws2811_channel_t * 2),
    ]


WS2811_PARALLEL_CHANNELS = 16


class ws2811_parallel_t(ctypes.Structure):
    _fields_ = [
        ("render_wait_time", ctypes.c_uint64),
        ("device", ctypes.c_void_p),
        ("rpi_hw", ctypes.c_void_p),
        ("freq", ctypes.c_uint32),
        ("dmanum", ctypes.c_int),
        ("channel", ws2811_channel_t * WS2811_PARALLEL_CHANNELS),
    ]


class ws2811_power_t(ctypes.Structure):
    _fields_ = [
        ("ma_per_colour", ctypes.c_double),
        ("idle_ma", ctypes.c_double),
        ("supply_ma", ctypes.c_double),
    ]


class ws2811_power_channel_t(ctypes.Structure):
    _fields_ = [
        ("channel", ctypes.POINTER(ws2811_channel_t)),
        ("gamma", ctypes.POINTER(ctypes.c_uint8)),
        ("max_ma", ctypes.c_double),
        ("requested_ma", ctypes.c_double),
        ("current_ma", ctypes.c_double),
        ("scale", ctypes.c_uint32),
    ]


WS2811_SUCCESS = 0
WS2811_ERROR_GENERIC = -1
WS2811_ERROR_OUT_OF_MEMORY = -2
WS2811_ERROR_HW_NOT_SUPPORTED = -3
WS2811_ERROR_MEM_LOCK = -4
WS2811_ERROR_MMAP = -5
WS2811_ERROR_MAP_REGISTERS = -6
WS2811_ERROR_GPIO_INIT = -7
WS2811_ERROR_PWM_SETUP = -8
WS2811_ERROR_MAILBOX_DEVICE = -9
WS2811_ERROR_DMA = -10
WS2811_ERROR_ILLEGAL_GPIO = -11
WS2811_ERROR_PCM_SETUP = -12
WS2811_ERROR_SPI_SETUP = -13
WS2811_ERROR_SPI_TRANSFER = -14
WS2811_RETURN_STATE_COUNT = -13  # not a result: the value after the last one

# Strip types: the order of the colour bytes on the wire, one bit shift
# per byte of a 0xWWRRGGBB word.
WS2811_STRIP_RGB = 0x00100800
WS2811_STRIP_RBG = 0x00100008
WS2811_STRIP_GRB = 0x00081000
WS2811_STRIP_GBR = 0x00080010
WS2811_STRIP_BRG = 0x00001008
WS2811_STRIP_BGR = 0x00000810
SK6812_STRIP_RGBW = 0x18100800
SK6812_STRIP_RBGW = 0x18100008
SK6812_STRIP_GRBW = 0x18081000
SK6812_STRIP_GBRW = 0x18080010
SK6812_STRIP_BRGW = 0x18001008
SK6812_STRIP_BGRW = 0x18000810


class Error(RuntimeError):
    """A driver operation failed: `code` is its ws2811_return_t, `message`
    the library's text for it."""

    def __init__(self, operation, code):
        self.operation = operation
        self.code = code
        self.message = ws2811_get_return_t_str(code)
        super().__init__(f"{operation} failed: {self.message} ({code})")


def _candidates():
    """Where to look for the library, in order: WS2811_LIBRARY alone when
    set; else the place the build or the installation recorded beside the
    package, then the dynamic loader's own search for the soname."""
    explicit = os.environ.get("WS2811_LIBRARY")
    if explicit:
        return [explicit]
    found = []
    try:
        from ._location import LIBRARY
    except ImportError:
        pass
    else:
        found.append(os.path.join(os.path.dirname(os.path.abspath(__file__)), LIBRARY))
    found.append(SONAME)
    return found


def _load():
    failures = []
    for candidate in _candidates():
        try:
            lib = ctypes.CDLL(candidate)
        except OSError as e:
            failures.append(str(e))
            continue
        strip = ctypes.POINTER(ws2811_t)
        for name in ("ws2811_init", "ws2811_render", "ws2811_wait"):
            getattr(lib, name).argtypes = [strip]
            getattr(lib, name).restype = ws2811_return_t
        for name in ("ws2811_fini", "ws2811_cleanup"):
            getattr(lib, name).argtypes = [strip]
            getattr(lib, name).restype = None
        bus = ctypes.POINTER(ws2811_parallel_t)
        for name in ("ws2811_parallel_init", "ws2811_parallel_render", "ws2811_parallel_wait"):
            getattr(lib, name).argtypes = [bus]
            getattr(lib, name).restype = ws2811_return_t
        lib.ws2811_parallel_fini.argtypes = [bus]
        lib.ws2811_parallel_fini.restype = None
        lib.ws2811_parallel_check.argtypes = [bus, ctypes.c_uint32]
        lib.ws2811_parallel_check.restype = ws2811_return_t
        lib.ws2811_check.argtypes = [strip, ctypes.c_uint32]
        lib.ws2811_check.restype = ws2811_return_t
        lib.ws2811_get_return_t_str.argtypes = [ws2811_return_t]
        lib.ws2811_get_return_t_str.restype = ctypes.c_char_p
        lib.ws2811_power_limit.argtypes = [ctypes.POINTER(ws2811_power_channel_t), ctypes.c_int,
                                           ctypes.POINTER(ws2811_power_t)]
        lib.ws2811_power_limit.restype = ctypes.c_int
        lib.ws2811_bytes_current.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_int,
                                             ctypes.POINTER(ws2811_power_t)]
        lib.ws2811_bytes_current.restype = ctypes.c_double
        return lib
    raise OSError("cannot load the ws2811 library (" + "; ".join(failures) +
                  "); set WS2811_LIBRARY to the path of " + SONAME)


_library = None


def library():
    """The loaded libws2811, loaded at the first call."""
    global _library
    if _library is None:
        _library = _load()
    return _library


def _checked(operation, code):
    if code != WS2811_SUCCESS:
        raise Error(operation, code)


def ws2811_check(ws2811, revision=0):
    """Judges the record as ws2811_init would, for the board of `revision`
    (0: this one), touching no hardware."""
    _checked("ws2811_check", library().ws2811_check(ctypes.byref(ws2811), revision))


def ws2811_init(ws2811):
    _checked("ws2811_init", library().ws2811_init(ctypes.byref(ws2811)))


def ws2811_render(ws2811):
    _checked("ws2811_render", library().ws2811_render(ctypes.byref(ws2811)))


def ws2811_wait(ws2811):
    _checked("ws2811_wait", library().ws2811_wait(ctypes.byref(ws2811)))


def ws2811_fini(ws2811):
    library().ws2811_fini(ctypes.byref(ws2811))


def ws2811_cleanup(ws2811):
    library().ws2811_cleanup(ctypes.byref(ws2811))


def ws2811_parallel_check(parallel, revision=0):
    """Judges the record as ws2811_parallel_init would, for the board of
    `revision` (0: this one), touching no hardware."""
    _checked("ws2811_parallel_check", library().ws2811_parallel_check(ctypes.byref(parallel), revision))


def ws2811_parallel_init(parallel):
    _checked("ws2811_parallel_init", library().ws2811_parallel_init(ctypes.byref(parallel)))


def ws2811_parallel_render(parallel):
    _checked("ws2811_parallel_render", library().ws2811_parallel_render(ctypes.byref(parallel)))


def ws2811_parallel_wait(parallel):
    _checked("ws2811_parallel_wait", library().ws2811_parallel_wait(ctypes.byref(parallel)))


def ws2811_parallel_fini(parallel):
    library().ws2811_parallel_fini(ctypes.byref(parallel))


def ws2811_power_limit(channels, power):
    """Holds the next frame of `channels`, an array of ws2811_power_channel_t,
    within their budgets and `power`'s supply; whether a frame was limited."""
    result = library().ws2811_power_limit(channels, len(channels), ctypes.byref(power))
    if result < 0:
        raise ValueError("ws2811_power_limit: a bad power model or budget")
    return bool(result)


def ws2811_bytes_current(data, leds, power):
    """The estimated current, mA, of the output colour bytes `data` of `leds` LEDs."""
    result = library().ws2811_bytes_current(bytes(data), len(data), leds, ctypes.byref(power))
    if result < 0:
        raise ValueError("ws2811_bytes_current: a bad power model")
    return result


def ws2811_get_return_t_str(state):
    return library().ws2811_get_return_t_str(state).decode()
