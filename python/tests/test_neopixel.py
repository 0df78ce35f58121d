"""The NeoPixel sequence in this process (on the suite's own emulated
board): reads, slices across chains, settings, bad input and the life
cycle."""
import math
import re

import numpy
import pytest

import ws2811


@pytest.fixture
def pixels():
    p = ws2811.NeoPixel(18, 6, auto_write=False)
    yield p
    p.deinit()


@pytest.fixture
def rgbw():
    p = ws2811.NeoPixel(18, 4, pixel_order=ws2811.GRBW, auto_write=False)
    yield p
    p.deinit()


@pytest.mark.parametrize("value, read", [
    (0xFF8001, (0xFF, 0x80, 0x01)),
    ((1, 2, 3), (1, 2, 3)),
    (numpy.uint8(7), (0, 0, 7)),
    ((numpy.int64(9), 8, 7), (9, 8, 7)),
    (0, (0, 0, 0)),
])
def test_reads_give_back_what_was_set(pixels, value, read):
    pixels.brightness = 0.3  # scales what is sent, not what is read
    pixels[1] = value
    assert pixels[1] == read and pixels[-5] == read


@pytest.mark.parametrize("value, read", [
    (0x40FF8001, (0xFF, 0x80, 0x01, 0x40)),
    ((1, 2, 3), (1, 2, 3, 0)),
    ((1, 2, 3, 4), (1, 2, 3, 4)),
])
def test_four_byte_pixels_read_back(rgbw, value, read):
    rgbw[3] = value
    assert rgbw[3] == read


SLICES = [
    (slice(None), 0x010101),
    (slice(2, 7), [0x10, 0x20, 0x30, 0x40, 0x50]),   # across the two chains
    (slice(None, None, -1), list(range(1, 10))),
    (slice(8, 1, -3), (1, 2, 3)),
    (slice(-3, None), bytes(range(9))),
    (slice(1, 9, 2), numpy.arange(12, dtype=numpy.uint8).reshape(4, 3)),
    (slice(4, 4), []),
    (slice(100, 200), []),
]


def as_word(c):
    return c if isinstance(c, int) else c[0] << 16 | c[1] << 8 | c[2]


@pytest.mark.parametrize("index, value", SLICES)
def test_slices_across_two_chains_match_a_list(index, value):
    with ws2811.NeoPixel((18, 13), (5, 4), auto_write=False) as two:
        start = list(range(0x100000, 0x100009))
        two[:] = start
        model = list(start)
        count = len(range(9)[index])
        if isinstance(value, (int, tuple)):
            model[index] = [as_word(value)] * count
        elif isinstance(value, (bytes, numpy.ndarray)):
            raw = bytes(memoryview(value).cast("B"))
            model[index] = [int.from_bytes(raw[i:i + 3], "big") for i in range(0, len(raw), 3)]
        else:
            model[index] = value
        two[index] = value
        assert [as_word(c) for c in two[:]] == model
        assert [as_word(c) for c in two[index]] == model[index]
        assert [as_word(c) for c in two.chains[0][:] + two.chains[1][:]] == model


def test_settings_and_properties():
    with ws2811.NeoPixel((18, 13), (5, 4), pixel_order=ws2811.RGB, brightness=0.5, gamma=2.2) as two:
        assert (len(two), two.n, two.bpp, two.byteorder, two.auto_write) == (9, 9, 3, "RGB", True)
        assert [len(c) for c in two.chains] == [5, 4]
        assert (two.brightness, two.gamma) == (0.5, 2.2)
        two.chains[1].brightness = 0.25
        two.chains[1].gamma = range(256)
        assert (two.chains[0].brightness, two.chains[1].brightness, two.brightness) == (0.5, 0.25, 0.5)
        assert two.chains[1].gamma == bytes(range(256)) and two.chains[0].gamma == 2.2
        two.brightness = 1
        assert [c.brightness for c in two.chains] == [1.0, 1.0]
        two.chains[1].fill(0x123456)
        assert two[4:6] == [(0, 0, 0), (0x12, 0x34, 0x56)]


def bad(expression):
    return lambda p: exec(expression, {"p": p, "numpy": numpy, "math": math})


@pytest.mark.parametrize("expression, error, words", [
    ("p[0] = 0x1000000", ValueError, "out of range"),
    ("p[0] = -1", ValueError, "out of range"),
    ("p[0] = (1, 2)", ValueError, "3 values"),
    ("p[0] = (1, 2, 3, 4)", ValueError, "3 values"),
    ("p[0] = (256, 0, 0)", ValueError, "out of range"),
    ("p[0] = (1.5, 0, 0)", TypeError, "integer"),
    ("p[0] = 1.5", TypeError, "colour"),
    ("p[0] = 'red'", TypeError, "colour"),
    ("p[0] = [1, 2, 3]", TypeError, "colour"),
    ("p[0] = None", TypeError, "colour"),
    ("p[6] = 0", IndexError, "out of range"),
    ("p[-7]", IndexError, "out of range"),
    ("p['a']", TypeError, "integer"),
    ("p[0:2] = [1]", ValueError, "2 pixels"),
    ("p[0:2] = [1, (1, 2)]", ValueError, "3 values"),
    ("p[0:2] = 'ab'", TypeError, "slice takes"),
    ("p[0:2] = 2.5", TypeError, "slice takes"),
    ("p[0:2] = bytes(5)", ValueError, "6 bytes"),
    ("p[:] = numpy.zeros((6, 3), dtype=int)", TypeError, "uint8"),
    ("p[:] = numpy.zeros((6, 4), dtype=numpy.uint8)", ValueError, "shape (6, 4)"),
    ("p[:] = numpy.zeros((3, 6), dtype=numpy.uint8)", ValueError, "shape (3, 6)"),
    ("p.fill((1, 2))", ValueError, "3 values"),
    ("p.brightness = 1.5", ValueError, "outside 0 to 1"),
    ("p.brightness = math.nan", ValueError, "outside 0 to 1"),
    ("p.brightness = '1'", TypeError, "number"),
    ("p.gamma = 0", ValueError, "positive"),
    ("p.gamma = math.inf", ValueError, "positive"),
    ("p.gamma = bytes(10)", ValueError, "256 entries"),
    ("p.gamma = [300] * 256", ValueError, "0 to 255"),
    ("p.gamma = object()", TypeError, "gamma"),
])
def test_bad_input_is_refused_and_changes_nothing(pixels, expression, error, words):
    pixels[:] = [(1, 2, 3)] * 6
    with pytest.raises(error, match=re.escape(words)):
        bad(expression)(pixels)
    assert pixels[:] == [(1, 2, 3)] * 6
    assert pixels.brightness == 1.0 and pixels.gamma is None


@pytest.mark.parametrize("arguments, error, words", [
    ("18, 0", ValueError, "n 0"),
    ("18, 3, bpp=5", ValueError, "bpp"),
    ("18, 3, bpp=4, pixel_order=ws2811.GRB", ValueError, "bpp"),
    ("18, 3, pixel_order='XYZ'", ValueError, "permutation"),
    ("18, 3, pixel_order='WRGB'", ValueError, "permutation"),
    ("18, 3, pixel_order=3", TypeError, "pixel_order"),
    ("'18', 3", TypeError, "pin"),
    ("18, 3.0", TypeError, "n"),
    ("(18, 13), (3,)", ValueError, "pair"),
    ("(18, 13, 12), (3, 3, 3)", ValueError, "pair"),
    ("(18, 18), (3, 3)", ValueError, "two pins"),
    ("(18, 12), (3, 3)", ValueError, "GPIO 12 cannot drive a second chain"),
    ("18, 3, freq=0", ValueError, "freq"),
    ("18, 3, freq=2**32", ValueError, "freq"),
    ("18, 3, brightness=2", ValueError, "brightness"),
    ("18, 3, gamma=-1", ValueError, "gamma"),
])
def test_bad_arguments_are_refused_and_leave_the_board_free(arguments, error, words):
    with pytest.raises(error, match=re.escape(words)):
        eval(f"ws2811.NeoPixel({arguments})", {"ws2811": ws2811})
    ws2811.NeoPixel(18, 3).deinit()


@pytest.mark.parametrize("arguments, code, message", [
    ("5, 3", ws2811.WS2811_ERROR_ILLEGAL_GPIO, "Selected GPIO not possible"),
    ("18, 3, dma=16", ws2811.WS2811_ERROR_MAP_REGISTERS, "Unable to map registers into userspace"),
])
def test_a_driver_failure_raises_error_with_its_code_and_message(arguments, code, message):
    with pytest.raises(ws2811.Error) as failure:
        eval(f"ws2811.NeoPixel({arguments})", {"ws2811": ws2811})
    assert (failure.value.code, failure.value.message) == (code, message)
    assert str(failure.value) == f"ws2811_init failed: {message} ({code})"
    ws2811.NeoPixel(18, 3).deinit()


def test_a_deinitialized_object_refuses_use():
    p = ws2811.NeoPixel(18, 3)
    p.deinit()
    p.deinit()
    assert len(p) == 3 and "deinitialized" in repr(p)
    for use in ("p[0]", "p[0] = 1", "p[:]", "p.fill(1)", "p.show()", "p.brightness = 0.5",
                "p.chains[0][0]"):
        with pytest.raises(ValueError, match="deinitialized"):
            exec(use, {"p": p})


@pytest.mark.parametrize("running, wanted, words", [
    ("Lanes((8, 12), 3)", "NeoPixel(12, 3, dma=5)", "GPIO 12 is taken by a running Lanes on GPIO 8, 12"),
    ("NeoPixel(18, 3)", "Lanes((8, 18), 3, dma=11)", "GPIO 18 is taken by a running NeoPixel on GPIO 18"),
    ("NeoPixel(18, 3)", "NeoPixel(21, 3)", "DMA channel 10 is taken by a running NeoPixel on GPIO 18"),
    ("NeoPixel(18, 3)", "NeoPixel(12, 3, dma=11)", "the PWM is taken by a running NeoPixel on GPIO 18"),
    ("NeoPixel(21, 3)", "NeoPixel(21, 3, dma=11)", "the PCM is taken by a running NeoPixel on GPIO 21"),
    ("NeoPixel(10, 3)", "NeoPixel(10, 3, dma=11)", "the SPI is taken by a running NeoPixel on GPIO 10"),
    ("Lanes((8,), 3)", "Lanes((9,), 3, dma=11)", "the SMI is taken by a running Lanes on GPIO 8"),
    ("NeoPixel(10, 3)", "Lanes((8, 9), 3)", None),  # SPI takes no DMA channel
])
def test_what_a_running_object_holds_is_refused_to_another(running, wanted, words):
    names = {"NeoPixel": ws2811.NeoPixel, "Lanes": ws2811.Lanes}
    first = eval(running, names)
    try:
        if words is None:
            eval(wanted, names).deinit()
        else:
            with pytest.raises(ValueError, match=re.escape(words)):
                eval(wanted, names)
    finally:
        first.deinit()
    eval(wanted, names).deinit()
