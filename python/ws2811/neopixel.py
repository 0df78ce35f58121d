"""NeoPixel: LED chains as a sequence of colours, in the manner of the
CircuitPython neopixel and pixelbuf modules.

The colours live in the driver's own LED arrays as 0xWWRRGGBB words, as
they were set; the driver applies brightness and gamma while it encodes a
frame, so reading a pixel gives back what was written.
"""
import array
import ctypes
import math
import numbers
import operator
import sys
import weakref

from . import lowlevel

RGB = "RGB"
GRB = "GRB"
BRG = "BRG"
RBG = "RBG"
GBR = "GBR"
BGR = "BGR"
RGBW = "RGBW"
GRBW = "GRBW"

# Where each colour byte of a word sits in memory.
_BYTE_OF = ({"R": 2, "G": 1, "B": 0, "W": 3} if sys.byteorder == "little" else
            {"R": 1, "G": 2, "B": 3, "W": 0})

_WORDS = "I"
assert array.array(_WORDS).itemsize == 4


def _strip_type(order):
    """The library's strip type of a checked pixel order."""
    return getattr(lowlevel, ("SK6812_STRIP_" if order.endswith("W") else "WS2811_STRIP_") + order)


def _check_order(order):
    if not isinstance(order, str):
        raise TypeError(f"pixel_order must be a string such as GRB, not {order!r}")
    if sorted(order[:3]) != ["B", "G", "R"] or order[3:] not in ("", "W"):
        raise ValueError(f"pixel_order {order!r}: a permutation of RGB, optionally followed by W")
    return order


def _index(value, what):
    try:
        return operator.index(value)
    except TypeError:
        raise TypeError(f"{what} must be an integer, not {type(value).__name__}") from None


def _int_in(value, what, low, high):
    value = _index(value, what)
    if not low <= value <= high:
        raise ValueError(f"{what} {value} is out of range {low} to {high}")
    return value


def _as_tuple(value):
    return value if isinstance(value, tuple) else (value,)


def _unsigned_bytes(value):
    """A flat memoryview of the bytes of a buffer of uint8, with its shape;
    None when `value` is no buffer."""
    if isinstance(value, str):
        return None
    try:
        view = memoryview(value)
    except TypeError:
        return None
    if view.itemsize != 1 or view.format.lstrip("<>=!@") != "B":
        raise TypeError(f"a buffer of unsigned bytes (uint8) is wanted, not of format {view.format!r}")
    shape = view.shape
    flat = view.cast("B") if view.c_contiguous else memoryview(view.tobytes())
    return flat, shape


class _Segment:
    """One chain's share of the pixels: the driver's LED array and gamma
    table, and the settings made on them."""

    def __init__(self, channel, count):
        self.channel = channel
        self.count = count
        address = ctypes.addressof(channel.leds.contents)
        self.words = memoryview((lowlevel.ws2811_led_t * count).from_address(address)).cast("B").cast(_WORDS)
        self.brightness = 1.0
        self.gamma = None
        # The gamma table as set, which a current limit scales into the
        # driver's table before each frame.
        self.table = (ctypes.c_uint8 * 256)(*range(256))

    def set_brightness(self, value):
        self.brightness = value
        self.channel.brightness = round(value * 255)

    def set_gamma(self, setting, table):
        self.gamma = setting
        ctypes.memmove(self.table, table, 256)
        ctypes.memmove(self.channel.gamma, table, 256)


def _brightness(value):
    if not isinstance(value, numbers.Real) or isinstance(value, bool):
        raise TypeError(f"brightness must be a number from 0 to 1, not {type(value).__name__}")
    value = float(value)
    if not 0.0 <= value <= 1.0:
        raise ValueError(f"brightness {value} is outside 0 to 1")
    return value


def _gamma_table(value):
    """The 256-byte table of a gamma setting: None (identity), an exponent,
    or 256 entries from 0 to 255."""
    if value is None:
        return bytes(range(256))
    if isinstance(value, numbers.Real) and not isinstance(value, bool):
        if not (math.isfinite(value) and value > 0):
            raise ValueError(f"gamma exponent {value} must be a positive number")
        return bytes(round(255 * (x / 255) ** value) for x in range(256))
    buffer = _unsigned_bytes(value)
    if buffer is not None:
        table = buffer[0].tobytes()
    else:
        try:
            table = bytes(value)
        except TypeError:
            raise TypeError("gamma must be an exponent or a table of 256 entries from 0 to 255") from None
        except ValueError:
            raise ValueError("gamma table entries must be from 0 to 255") from None
    if len(table) != 256:
        raise ValueError(f"a gamma table has 256 entries, not {len(table)}")
    return table


def _milliamps(value, what):
    if not isinstance(value, numbers.Real) or isinstance(value, bool):
        raise TypeError(f"{what} must be a number of mA, not {type(value).__name__}")
    value = float(value)
    if not (math.isfinite(value) and value >= 0):
        raise ValueError(f"{what} {value} must be a finite number of mA, 0 or more")
    return value


def _power(max_current_ma, ma_per_colour, idle_ma, leds):
    """The power model of a budget, or None without one."""
    per_colour = _milliamps(ma_per_colour, "ma_per_colour")
    idle = _milliamps(idle_ma, "idle_ma")
    if max_current_ma is None:
        return None
    budget = _milliamps(max_current_ma, "max_current_ma")
    if budget < idle * leds:
        raise ValueError(f"max_current_ma {budget:g} is below the idle draw of {leds} LEDs, {idle * leds:g} mA")
    return lowlevel.ws2811_power_t(ma_per_colour=per_colour, idle_ma=idle, supply_ma=budget)


def _range_within(selected, low, high):
    """The positions k, as a slice, at which the range `selected` holds a
    value from `low` to `high` - 1."""
    start, step, n = selected.start, selected.step, len(selected)

    def clamp(k):
        return min(max(k, 0), n)

    if step > 0:
        return slice(clamp(-((start - low) // step)), clamp(-((start - high) // step)))
    return slice(clamp((start - high) // -step + 1), clamp((start - low) // -step + 1))


def _as_slice(part, offset):
    """The slice that selects the indices of the range `part` less
    `offset` (a stop below 0 would count from the end)."""
    first, last = part[0] - offset, part[-1] - offset
    stop = last + part.step
    return slice(first, stop if stop >= 0 else None, part.step)


class _Pixels:
    """A sequence of pixels over one or more chains of one driver."""

    def __init__(self, driver, segments):
        self._driver = driver
        self._segments = segments
        self._offsets = []
        offset = 0
        for segment in segments:
            self._offsets.append(offset)
            offset += segment.count
        self._n = offset
        self._brightness = 1.0
        self._gamma = None

    # Colours

    def _word(self, colour):
        bpp = self._driver.bpp
        if type(colour) is tuple and len(colour) == 3:
            r, g, b = colour
            # The usual case at the cost of three checks.
            if type(r) is int and type(g) is int and type(b) is int and 0 <= r <= 255 and 0 <= g <= 255 \
                    and 0 <= b <= 255:
                return r << 16 | g << 8 | b
        if isinstance(colour, tuple):
            if len(colour) not in (3, bpp):
                raise ValueError(f"a colour tuple has {'3 or 4' if bpp == 4 else 3} values, not {len(colour)}")
            r, g, b, w = (tuple(_int_in(c, "colour value", 0, 255) for c in colour) + (0,))[:4]
            return w << 24 | r << 16 | g << 8 | b
        if not isinstance(colour, numbers.Integral):
            raise TypeError(f"a colour is an integer 0x{'WW' if bpp == 4 else ''}RRGGBB or a tuple"
                            f" (r, g, b{', w' if bpp == 4 else ''}), not {type(colour).__name__}")
        return _int_in(colour, "colour", 0, 0xFFFFFFFF if bpp == 4 else 0xFFFFFF)

    def _colour(self, word):
        rgb = (word >> 16 & 0xFF, word >> 8 & 0xFF, word & 0xFF)
        return rgb + (word >> 24,) if self._driver.bpp == 4 else rgb

    def _words_of_buffer(self, buffer, count):
        flat, shape = buffer
        bpp = self._driver.bpp
        if shape not in ((count * bpp,), (count, bpp)):
            raise ValueError(f"{count} pixels take {count * bpp} bytes, shape ({count * bpp},) or ({count}, {bpp});"
                             f" the buffer has shape {shape}")
        words = bytearray(4 * count)
        for position, colour in enumerate("RGBW"[:bpp]):
            words[_BYTE_OF[colour]::4] = flat[position::bpp]
        return memoryview(words).cast(_WORDS)

    def _words_of(self, value, count):
        """The words for `count` pixels from one colour, a buffer or a
        sequence of colours."""
        if isinstance(value, (tuple, numbers.Integral)):
            return array.array(_WORDS, [self._word(value)]) * count
        buffer = _unsigned_bytes(value)
        if buffer is not None:
            return self._words_of_buffer(buffer, count)
        try:
            if isinstance(value, str):
                raise TypeError
            colours = list(value)
        except TypeError:
            raise TypeError(f"a slice takes a colour, a sequence of colours or a buffer of bytes,"
                            f" not {type(value).__name__}") from None
        if len(colours) != count:
            raise ValueError(f"the slice has {count} pixels; {len(colours)} colours were given")
        return array.array(_WORDS, [self._word(c) for c in colours])

    # Indexing

    def __len__(self):
        return self._n

    def _locate(self, index):
        i = index if type(index) is int else _index(index, "pixel index")
        if i < 0:
            i += self._n
        if not 0 <= i < self._n:
            raise IndexError(f"pixel index {index} is out of range for {self._n} pixels")
        first = self._segments[0]
        if i < first.count:
            return first, i
        return self._segments[1], i - first.count

    def _pieces(self, selected):
        """For each chain a slice is part of: the chain, the slice of its
        pixels and the slice of the selected positions."""
        for segment, offset in zip(self._segments, self._offsets):
            positions = _range_within(selected, offset, offset + segment.count)
            part = selected[positions]
            if part:
                yield segment, _as_slice(part, offset), positions

    def __getitem__(self, index):
        self._driver.check_running()
        if isinstance(index, slice):
            selected = range(self._n)[index]
            colours = [None] * len(selected)
            for segment, pixels, positions in self._pieces(selected):
                colours[positions] = [self._colour(w) for w in segment.words[pixels]]
            return colours
        segment, i = self._locate(index)
        return self._colour(segment.words[i])

    def __setitem__(self, index, value):
        self._driver.check_running()
        if isinstance(index, slice):
            selected = range(self._n)[index]
            words = self._words_of(value, len(selected))
            for segment, pixels, positions in self._pieces(selected):
                segment.words[pixels] = words[positions]
        else:
            segment, i = self._locate(index)
            segment.words[i] = self._word(value)
        self._changed()

    def fill(self, colour):
        """Sets every pixel to one colour."""
        self._driver.check_running()
        word = self._word(colour)
        for segment in self._segments:
            segment.words[:] = array.array(_WORDS, [word]) * segment.count
        self._changed()

    # Brightness and gamma

    @property
    def brightness(self):
        """Scales every colour as it is sent, from 0 (dark) to 1 (as set)."""
        return self._setting("brightness")

    @brightness.setter
    def brightness(self, value):
        self._driver.check_running()
        self._brightness = _brightness(value)
        for segment in self._segments:
            segment.set_brightness(self._brightness)
        self._changed()

    @property
    def gamma(self):
        """The correction applied to each colour byte after brightness:
        None (none), an exponent such as 2.2, or a table of 256 bytes."""
        return self._setting("gamma")

    @gamma.setter
    def gamma(self, value):
        self._driver.check_running()
        table = _gamma_table(value)
        self._gamma = value if value is None or isinstance(value, numbers.Real) else table
        for segment in self._segments:
            segment.set_gamma(self._gamma, table)
        self._changed()

    def _setting(self, name):
        return getattr(self, "_" + name)

    # Output

    @property
    def bpp(self):
        """Bytes per pixel: 3, or 4 with white."""
        return self._driver.bpp

    @property
    def byteorder(self):
        """The pixel order, the order of the colour bytes on the wire."""
        return self._driver.byteorder

    @property
    def auto_write(self):
        """Whether every change is shown at once."""
        return self._driver.auto_write

    @auto_write.setter
    def auto_write(self, value):
        self._driver.auto_write = bool(value)

    def show(self):
        """Sends the colours of every chain as one frame."""
        self._driver.show()

    @property
    def current_ma(self):
        """The estimated current of the last frame shown, in mA, after the
        limit; None before the first frame or without max_current_ma."""
        return self._driver.current_ma

    @property
    def limited(self):
        """Whether max_current_ma dimmed the last frame shown."""
        return self._driver.limited

    def _changed(self):
        if self._driver.auto_write:
            self._driver.show()

    def __repr__(self):
        if not self._driver.running:
            return f"<{type(self).__name__} deinitialized>"
        return repr(self[:])


class Chain(_Pixels):
    """The pixels of one chain of a NeoPixel object, with its own
    brightness and gamma."""

    def _setting(self, name):
        # The chain's own, however it was last set.
        return getattr(self._segments[0], name)


# What each running object of this package holds, by its driver: its
# serialiser, its DMA channel (None in SPI mode) and its pins. The library
# refuses the same of any output, but with a result code alone.
_held = {}
_SPI_PIN = 10
_PCM_PINS = (21, 31)


def _serialiser_of(pin):
    """The serialiser that channel 0's pin selects; the library refuses pins of none."""
    return "SPI" if pin == _SPI_PIN else "PCM" if pin in _PCM_PINS else "PWM"


def _refuse_taken(unit, dma, pins):
    """ValueError for what a running object holds: the serialiser, then
    the DMA channel, then a pin, as the library judges them."""
    holds = list(_held.values())
    for name, held_unit, _, _ in holds:
        if held_unit == unit:
            raise ValueError(f"the {unit} is taken by a running {name}")
    for name, _, held_dma, _ in holds:
        if dma is not None and held_dma == dma:
            raise ValueError(f"DMA channel {dma} is taken by a running {name}")
    for name, _, _, held_pins in holds:
        for pin in pins:
            if pin in held_pins:
                raise ValueError(f"GPIO {pin} is taken by a running {name}")


def _describe(kind, pins):
    return f"{kind} on GPIO {', '.join(map(str, pins))}"


class _Driver:
    """The running driver behind a NeoPixel object and its chains, with
    the settings they share; `close` blanks the LEDs and shuts it down,
    once. It refers to no pixel object, so dropping the last reference to
    a NeoPixel object releases the driver at once."""

    def __init__(self, strip, pixel_order, auto_write, power=None, render=lowlevel.ws2811_render,
                 fini=lowlevel.ws2811_fini):
        self.strip = strip
        self.render = render
        self.fini = fini
        self.byteorder = pixel_order
        self.bpp = len(pixel_order)
        self.auto_write = auto_write
        self.running = True
        self.power = power
        self.budget = None
        self.current_ma = None
        self.limited = False

    def hold(self, name, unit, dma, pins):
        """Counts what the started driver holds until `close`."""
        _held[self] = (name, unit, dma, tuple(pins))

    def limit_current(self, segments):
        """From now on every frame is held within the power budget."""
        self.budget = (lowlevel.ws2811_power_channel_t * len(segments))()
        for part, segment in zip(self.budget, segments):
            part.channel = ctypes.pointer(segment.channel)
            part.gamma = segment.table

    def check_running(self):
        if not self.running:
            raise ValueError("the NeoPixel object has been deinitialized")

    def show(self):
        self.check_running()
        if self.budget is not None:
            self.limited = lowlevel.ws2811_power_limit(self.budget, self.power)
            self.current_ma = sum(part.current_ma for part in self.budget)
        self.render(self.strip)

    def close(self):
        if not self.running:
            return
        self.running = False
        _held.pop(self, None)
        failure = None
        try:
            for channel in self.strip.channel:
                if channel.count > 0:
                    # Dark whatever the gamma table makes of 0.
                    channel.gamma[0] = 0
                    ctypes.memset(channel.leds, 0, channel.count * ctypes.sizeof(lowlevel.ws2811_led_t))
            self.render(self.strip)
        except lowlevel.Error as e:
            failure = e
        self.fini(self.strip)
        if failure:
            raise failure


def _chains(pin, n):
    pins, counts = _as_tuple(pin), _as_tuple(n)
    if len(pins) != len(counts) or not 1 <= len(pins) <= 2:
        raise ValueError("pin and n: one pin and one count, or a pair of each for the two PWM channels")
    pins = tuple(_int_in(p, "pin", 0, 2**31 - 1) for p in pins)
    if len(set(pins)) != len(pins):
        raise ValueError(f"the two chains need two pins, not {pins[0]} twice")
    return pins, tuple(_int_in(c, "n", 1, 2**31 - 1) for c in counts)


def _drives_alone(strip):
    """Whether the driver would take the first chain of `strip` alone."""
    first = lowlevel.ws2811_t(freq=strip.freq, dmanum=strip.dmanum)
    first.channel[0] = strip.channel[0]
    try:
        lowlevel.ws2811_check(first)
    except lowlevel.Error:
        return False
    return True


class NeoPixel(_Pixels):
    """LEDs on one pin, or on two pins driven by the two PWM channels:

        pixels = NeoPixel(18, 60)
        pixels = NeoPixel((18, 13), (60, 30))   # pixels 0-59 on 18, 60-89 on 13

    The pixels of all chains form one sequence; `chains` holds one Chain
    per pin for the pixels, brightness and gamma of each alone.
    `max_current_ma` is a budget for all the object's chains together:
    a frame whose estimate is above it goes out dimmed to fit (one factor
    on each chain's output bytes, after brightness and gamma). The
    estimate is idle_ma per LED plus, per colour byte as it goes out,
    byte / 255 x ma_per_colour. A pixel is
    an integer 0xRRGGBB (0xWWRRGGBB with four bytes per pixel) or a tuple
    (r, g, b[, w]); a slice also takes a sequence of colours or a buffer
    of n * bpp bytes r, g, b[, w], such as a NumPy uint8 array of shape
    (n, 3) or (n, 4).
    """

    def __init__(self, pin, n, *, bpp=3, brightness=1.0, auto_write=True, pixel_order=None,
                 freq=800000, dma=10, invert=False, gamma=None, max_current_ma=None,
                 ma_per_colour=20, idle_ma=1):
        pins, counts = _chains(pin, n)
        power = _power(max_current_ma, ma_per_colour, idle_ma, sum(counts))
        if pixel_order is None:
            if bpp not in (3, 4):
                raise ValueError(f"bpp must be 3 or 4, not {bpp!r}")
            pixel_order = GRB if bpp == 3 else GRBW
        _check_order(pixel_order)
        if bpp not in (3, len(pixel_order)):
            raise ValueError(f"bpp {bpp!r} does not match pixel_order {pixel_order}")
        level = _brightness(brightness)
        _gamma_table(gamma)

        strip = lowlevel.ws2811_t(freq=_int_in(freq, "freq", 1, 2**32 - 1), dmanum=_int_in(dma, "dma", 0, 2**31 - 1))
        unit = _serialiser_of(pins[0])
        held = (_describe("NeoPixel", pins), unit, None if unit == "SPI" else strip.dmanum, pins)
        _refuse_taken(*held[1:])
        for channel, pin_number, count in zip(strip.channel, pins, counts):
            channel.gpionum = pin_number
            channel.count = count
            channel.invert = 1 if invert else 0
            channel.strip_type = _strip_type(pixel_order)
        try:
            lowlevel.ws2811_init(strip)
        except lowlevel.Error as e:
            if e.code == lowlevel.WS2811_ERROR_ILLEGAL_GPIO and len(pins) == 2 and _drives_alone(strip):
                raise ValueError(f"GPIO {pins[1]} cannot drive a second chain beside GPIO {pins[0]}"
                                 " (the driver's line above says why)") from e
            raise
        driver = _Driver(strip, pixel_order, auto_write=False, power=power)
        driver.hold(*held)
        weakref.finalize(self, driver.close)

        segments = [_Segment(channel, count) for channel, count in zip(strip.channel, counts)]
        super().__init__(driver, segments)
        self.chains = tuple(Chain(driver, [segment]) for segment in segments)
        if power is not None:
            driver.limit_current(segments)
        self.brightness = level
        self.gamma = gamma
        driver.auto_write = bool(auto_write)

    @property
    def n(self):
        return len(self)

    def deinit(self):
        """Blanks the LEDs and shuts the driver down; also done on leaving
        a with block and at interpreter exit."""
        self._driver.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.deinit()


class Lanes:
    """Chains on the lanes of the parallel output, GPIO 8 to 23, all sent
    as one frame at the rate of the longest:

        lanes = Lanes((8, 9, 10, 11), 60)          # four lanes of 60 LEDs
        lanes = Lanes((8, 9, 23), (60, 30, 144))   # lanes of their own lengths
        lanes[2][0] = 0xFF0000                     # lane 2 (GPIO 23), its first pixel
        lanes.fill(0)
        lanes.write(frame)                         # NumPy uint8, shape (3, 144, 3)

    Each lane is a Chain: indexing, slices, fill, brightness and gamma of
    its own. `brightness`, `gamma` and `fill` here set every lane. A
    frame for `write` has shape (lanes, n, bpp), n the longest lane; a
    shorter lane takes its first LEDs of its row. Up to 16 lanes, each on
    a pin of its own.
    """

    def __init__(self, pins, n, *, bpp=3, brightness=1.0, auto_write=True, pixel_order=None,
                 freq=800000, dma=10, invert=False, gamma=None):
        pins = tuple(_int_in(p, "pin", 0, 2**31 - 1) for p in pins)
        if not 1 <= len(pins) <= lowlevel.WS2811_PARALLEL_CHANNELS:
            raise ValueError(f"1 to {lowlevel.WS2811_PARALLEL_CHANNELS} lanes, not {len(pins)}")
        if len(set(pins)) != len(pins):
            raise ValueError(f"each lane needs a pin of its own: {pins}")
        counts = tuple(n) if isinstance(n, (tuple, list)) else (n,) * len(pins)
        if len(counts) != len(pins):
            raise ValueError(f"{len(pins)} lanes take one count, or one per lane, not {len(counts)}")
        counts = tuple(_int_in(c, "n", 1, 2**31 - 1) for c in counts)
        if pixel_order is None:
            if bpp not in (3, 4):
                raise ValueError(f"bpp must be 3 or 4, not {bpp!r}")
            pixel_order = GRB if bpp == 3 else GRBW
        _check_order(pixel_order)
        if bpp not in (3, len(pixel_order)):
            raise ValueError(f"bpp {bpp!r} does not match pixel_order {pixel_order}")
        level = _brightness(brightness)
        _gamma_table(gamma)

        bus = lowlevel.ws2811_parallel_t(freq=_int_in(freq, "freq", 1, 2**32 - 1),
                                         dmanum=_int_in(dma, "dma", 0, 2**31 - 1))
        _refuse_taken("SMI", bus.dmanum, pins)
        for channel, pin_number, count in zip(bus.channel, pins, counts):
            channel.gpionum = pin_number
            channel.count = count
            channel.invert = 1 if invert else 0
            channel.strip_type = _strip_type(pixel_order)
        lowlevel.ws2811_parallel_init(bus)
        driver = _Driver(bus, pixel_order, auto_write=False, render=lowlevel.ws2811_parallel_render,
                         fini=lowlevel.ws2811_parallel_fini)
        driver.hold(_describe("Lanes", pins), "SMI", bus.dmanum, pins)
        weakref.finalize(self, driver.close)
        self._driver = driver
        self._n = max(counts)
        self.lanes = tuple(Chain(driver, [_Segment(channel, count)]) for channel, count in zip(bus.channel, counts))
        self.pins = pins
        self.brightness = level
        self.gamma = gamma
        driver.auto_write = bool(auto_write)

    def __len__(self):
        return len(self.lanes)

    def __getitem__(self, lane):
        return self.lanes[lane]

    def __iter__(self):
        return iter(self.lanes)

    @property
    def n(self):
        """LEDs of the longest lane."""
        return self._n

    def _each(self, setting, value):
        self._driver.check_running()
        auto, self._driver.auto_write = self._driver.auto_write, False
        try:
            for lane in self.lanes:
                setattr(lane, setting, value)
        finally:
            self._driver.auto_write = auto
        self._changed()

    @property
    def brightness(self):
        """Of every lane, from 0 to 1; setting it sets each lane's."""
        return self._brightness

    @brightness.setter
    def brightness(self, value):
        value = _brightness(value)
        self._each("brightness", value)
        self._brightness = value

    @property
    def gamma(self):
        """Of every lane: None, an exponent or a table of 256 bytes."""
        return self._gamma

    @gamma.setter
    def gamma(self, value):
        self._each("gamma", value)
        self._gamma = value

    def fill(self, colour):
        """Sets every pixel of every lane to one colour."""
        auto, self._driver.auto_write = self._driver.auto_write, False
        try:
            for lane in self.lanes:
                lane.fill(colour)
        finally:
            self._driver.auto_write = auto
        self._changed()

    def write(self, frame):
        """Sets every lane from a buffer of uint8 of shape (lanes, n, bpp),
        such as a NumPy array; a shorter lane takes its first LEDs."""
        self._driver.check_running()
        buffer = _unsigned_bytes(frame)
        if buffer is None:
            raise TypeError(f"a frame is a buffer of uint8 such as a NumPy array, not {type(frame).__name__}")
        flat, shape = buffer
        bpp = self._driver.bpp
        if shape != (len(self.lanes), self._n, bpp):
            raise ValueError(f"a frame of {len(self.lanes)} lanes of up to {self._n} pixels has shape"
                             f" ({len(self.lanes)}, {self._n}, {bpp}), not {shape}")
        row = self._n * bpp
        for k, lane in enumerate(self.lanes):
            segment = lane._segments[0]
            segment.words[:] = lane._words_of_buffer((flat[k * row:k * row + segment.count * bpp],
                                                      (segment.count * bpp,)), segment.count)
        self._changed()

    @property
    def auto_write(self):
        """Whether every change is shown at once."""
        return self._driver.auto_write

    @auto_write.setter
    def auto_write(self, value):
        self._driver.auto_write = bool(value)

    def show(self):
        """Sends every lane as one frame."""
        self._driver.show()

    def _changed(self):
        if self._driver.auto_write:
            self._driver.show()

    def deinit(self):
        """Blanks the LEDs and shuts the driver down; also done on leaving
        a with block and at interpreter exit."""
        self._driver.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.deinit()

    def __repr__(self):
        if not self._driver.running:
            return f"<{type(self).__name__} deinitialized>"
        return f"<{type(self).__name__} on GPIO {', '.join(map(str, self.pins))}>"
