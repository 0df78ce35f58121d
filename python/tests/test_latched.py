"""What the emulated LEDs latched when Python drove them: colour orders,
brightness, gamma, slices, buffers, two chains and the dark frame at the
end."""
import pytest

from conftest import on_board

# Colours written as (r, g, b[, w]); each LED sees the bytes in its chip's
# own order, so a strip set up for another order shows them swapped.
COLOURS = [(0x11, 0x22, 0x33, 0x44), (0xF0, 0x0F, 0x80, 0x01), (0xFF, 0x00, 0x7F, 0xFE)]


def latched(colour, order, chip_order):
    """The 0xWWRRGGBB a chip of `chip_order` shows for `colour` sent in
    `order`."""
    sent = dict(zip("RGBW", colour))
    wire = [sent[c] for c in order]
    shown = dict(zip(chip_order, wire))
    return shown.get("W", 0) << 24 | shown["R"] << 16 | shown["G"] << 8 | shown["B"]


@pytest.mark.parametrize("order, chip, chip_order", [
    ("RGB", "ws2811", "RGB"),
    ("GRB", "ws2812b", "GRB"),
    ("RGB", "ws2812b", "GRB"),
    ("BRG", "ws2812b", "GRB"),
    ("RBG", "ws2812b", "GRB"),
    ("GBR", "ws2812b", "GRB"),
    ("BGR", "ws2812b", "GRB"),
    ("GRBW", "sk6812-rgbw", "GRBW"),
    ("RGBW", "sk6812-rgbw", "GRBW"),
])
def test_every_order_constant(order, chip, chip_order):
    colours = [c[:len(order)] for c in COLOURS]
    run = on_board(f"""
        pixels = ws2811.NeoPixel(18, 3, pixel_order=ws2811.{order}, auto_write=False)
        pixels[:] = {colours!r}
        pixels.show()
        """, chains=[f"18:3:{chip}"])
    assert run.status == 0, run.err
    assert run.pin(18).last_frame == [latched(c, order, chip_order) for c in colours]


def scaled(byte, brightness):
    return byte * (round(brightness * 255) + 1) // 256


RGB_COLOURS = [c[:3] for c in COLOURS]


@pytest.mark.parametrize("options, change, brightness, gamma", [
    ("brightness=0.5", "pixels.show()", 0.5, None),
    ("brightness=0.0", "pixels.show()", 0.0, None),
    ("", "pixels.brightness = 0.25", 0.25, None),
    ("gamma=2.2", "pixels.show()", 1.0, lambda x: round(255 * (x / 255) ** 2.2)),
    ("brightness=0.5", "pixels.gamma = bytes(255 - x for x in range(256))", 0.5, lambda x: 255 - x),
])
def test_brightness_and_gamma_scale_what_is_sent(options, change, brightness, gamma):
    # Colours set first, then shown by the change of scaling or by show().
    run = on_board(f"""
        pixels = ws2811.NeoPixel(18, 3, pixel_order=ws2811.RGB, auto_write=False, {options})
        pixels[:] = {RGB_COLOURS!r}
        pixels.auto_write = True
        {change}
        assert pixels[:] == {RGB_COLOURS!r}, "reads give the colours as set"
        """, chains=["18:3:ws2811"])
    assert run.status == 0, run.err
    correct = gamma or (lambda x: x)
    assert run.pin(18).last_frame == [
        correct(scaled(r, brightness)) << 16 | correct(scaled(g, brightness)) << 8 | correct(scaled(b, brightness))
        for r, g, b in RGB_COLOURS]


def test_indices_and_slices_reach_the_leds():
    run = on_board("""
        pixels = ws2811.NeoPixel(18, 8, pixel_order=ws2811.RGB, auto_write=False)
        pixels[2:5] = 0x010203                              # one colour for a slice
        pixels[::3] = [0x100000, 0x200000, 0x300000]        # a sequence, stepped
        pixels[-1] = (7, 8, 9)
        pixels[6:1:-2] = (0x40, 0x50, 0x60)                 # a tuple is one colour
        pixels[0] = 0xABCDEF
        pixels.show()
        """, chains=["18:8:ws2811"])
    assert run.status == 0, run.err
    assert run.pin(18).last_frame == [0xABCDEF, 0, 0x405060, 0x200000, 0x405060, 0, 0x405060, 0x070809]


FRAME = bytes(range(30, 30 + 4 * 3))  # four pixels r, g, b


@pytest.mark.parametrize("expression", [
    "FRAME",
    "bytearray(FRAME)",
    "memoryview(FRAME)",
    "numpy.frombuffer(FRAME, numpy.uint8).reshape(4, 3)",
    # Not contiguous: every other row of a taller array.
    "numpy.repeat(numpy.frombuffer(FRAME, numpy.uint8).reshape(4, 3), 2, axis=0)[::2]",
    "array.array('B', FRAME)",
])
def test_a_whole_frame_from_a_buffer(expression):
    run = on_board(f"""
        import array
        {"import numpy" if "numpy" in expression else ""}
        FRAME = {FRAME!r}
        pixels = ws2811.NeoPixel(18, 4, pixel_order=ws2811.RGB)
        pixels[:] = {expression}
        """, chains=["18:4:ws2811"])
    assert run.status == 0, run.err
    assert run.pin(18).last_frame == [int.from_bytes(FRAME[i:i + 3], "big") for i in range(0, 12, 3)]
    assert run.pin(18).frames == 1, "one show for the whole frame"


def test_a_four_byte_frame_from_numpy_into_part_of_the_strip():
    run = on_board("""
        import numpy
        pixels = ws2811.NeoPixel(18, 4, pixel_order=ws2811.GRBW)
        pixels[1:3] = numpy.array([[1, 2, 3, 4], [5, 6, 7, 8]], dtype=numpy.uint8)
        """, chains=["18:4:sk6812-rgbw"])
    assert run.status == 0, run.err
    assert run.pin(18).last_frame == [0, 0x04010203, 0x08050607, 0]


def test_two_chains_through_one_object():
    # Pixels 0-3 on GPIO 18, 4-6 on GPIO 13; one frame spans both, and
    # each chain has its own brightness and gamma.
    run = on_board("""
        pixels = ws2811.NeoPixel((18, 13), (4, 3), pixel_order=ws2811.RGB, auto_write=False)
        pixels[:] = bytes(range(100, 121))
        pixels.chains[1].brightness = 0.5
        pixels.chains[0].gamma = bytes(255 - x for x in range(256))
        pixels[3:5] = [0x0A0B0C, 0x0D0E0F]
        assert len(pixels.chains[0]) == 4 and pixels.chains[1][0] == (13, 14, 15)
        pixels.show()
        """, chains=["18:4:ws2811", "13:3:ws2811"])
    assert run.status == 0, run.err
    frame = [tuple(range(100, 121))[i:i + 3] for i in range(0, 21, 3)]
    frame[3:5] = [(10, 11, 12), (13, 14, 15)]
    word = lambda c, f: f(c[0]) << 16 | f(c[1]) << 8 | f(c[2])  # noqa: E731
    assert run.pin(18).last_frame == [word(c, lambda x: 255 - x) for c in frame[:4]]
    assert run.pin(13).last_frame == [word(c, lambda x: scaled(x, 0.5)) for c in frame[4:]]
    assert run.pin(18).frames == run.pin(13).frames == 1


@pytest.mark.parametrize("ending, status", [
    ("pixels.deinit()", 0),
    ("pixels.deinit(); pixels.deinit()", 0),
    ("pass  # the interpreter exits", 0),
    ("raise SystemExit(3)", 3),
    ("raise RuntimeError('the script fails')", 1),
    ("pixels.gamma = [9] * 256  # dark all the same", 0),
])
def test_the_leds_go_dark_at_the_end(ending, status):
    run = on_board(f"""
        pixels = ws2811.NeoPixel(18, 3)
        pixels.fill(0x102030)
        {ending}
        """, chains=["18:3"], python_exit=True)
    assert run.status == status, run.err
    assert run.pin(18).last_frame == [0, 0, 0]
    assert run.pin(18).frames >= 2, "the colours were shown before the dark frame"


def test_leaving_a_with_block_darkens_and_releases():
    # A second driver after the with block: the first released everything.
    run = on_board("""
        with ws2811.NeoPixel(18, 3) as pixels:
            pixels[0] = 0xFF0000
        with ws2811.NeoPixel(18, 3) as pixels:
            pixels[1] = 0x00FF00
        import sys; sys.stdout.write("ok")
        """, chains=["18:3"], python_exit=True)
    assert run.status == 0, run.err
    assert run.out == "ok"
    assert run.pin(18).frames == 4 and run.pin(18).last_frame == [0, 0, 0]


def test_dropping_the_last_reference_darkens_and_releases_at_once():
    run = on_board("""
        pixels = ws2811.NeoPixel(18, 3)
        pixels.chains[0].fill(0x102030)
        del pixels
        again = ws2811.NeoPixel(18, 3)
        again[2] = 0x000100
        """, chains=["18:3"])
    assert run.status == 0, run.err
    assert run.pin(18).frames == 3 and run.pin(18).last_frame == [0, 0, 0x000100]


def estimate_ma(frame, bpp=3):
    """The power model by hand: 1 mA per LED plus 20 mA per colour at 255."""
    return sum(1 + sum((word >> shift) & 0xFF for shift in (16, 8, 0, 24)[:bpp]) / 255 * 20 for word in frame)


@pytest.mark.parametrize("budget, colour, limited", [
    (300, 0xFFFFFF, True),     # two chains of 10 white LEDs ask 1220 mA
    (1220, 0xFFFFFF, False),   # exactly what they ask
    (300, 0x080808, False),    # dim: 20 + 60 x 8 / 255 x 20 = 57.6 mA
])
def test_max_current_holds_both_chains_within_one_budget(budget, colour, limited):
    run = on_board(f"""
        pixels = ws2811.NeoPixel((18, 13), (10, 10), auto_write=False, max_current_ma={budget})
        pixels.fill({colour:#x})
        pixels.show()
        print(pixels.limited, round(pixels.current_ma, 6))
        """, chains=["18:10:ws2811", "13:10:ws2811"])
    assert run.status == 0, run.err
    frames = [run.pin(pin).last_frame for pin in (18, 13)]
    total = sum(estimate_ma(frame) for frame in frames)
    shown_limited, shown_ma = run.out.split()
    assert shown_limited == str(limited)
    assert abs(float(shown_ma) - total) < 1e-3
    if limited:
        assert total <= budget and total - 20 >= 0.9 * (budget - 20)
    else:
        assert all(frame == [colour] * 10 for frame in frames)


@pytest.mark.parametrize("options, message", [
    ("max_current_ma=-1", "max_current_ma -1"),
    ("max_current_ma=5", "below the idle draw of 10 LEDs, 10 mA"),
    ("max_current_ma=100, idle_ma=-0.5", "idle_ma -0.5"),
    ("max_current_ma=100, ma_per_colour=float('nan')", "ma_per_colour nan"),
])
def test_bad_budgets_are_refused(options, message):
    run = on_board(f"""
        try:
            ws2811.NeoPixel(18, 10, {options})
        except ValueError as e:
            print(e)
        """, chains=["18:10"])
    assert run.status == 0, run.err
    assert message in run.out


def test_lanes_of_the_parallel_output_from_one_numpy_frame():
    # Three lanes of 4, 2 and 3 LEDs: a frame of shape (3, 4, 3), the
    # shorter lanes taking their first LEDs; then one lane dimmed and one
    # pixel set by lane, shown as one frame on every lane.
    run = on_board("""
        import numpy
        lanes = ws2811.Lanes((8, 9, 23), (4, 2, 3), pixel_order=ws2811.RGB, auto_write=False)
        assert len(lanes) == 3 and lanes.n == 4 and len(lanes[1]) == 2
        lanes.write(numpy.arange(36, dtype=numpy.uint8).reshape(3, 4, 3))
        lanes[1].brightness = 0.5
        lanes[2][0] = 0x0A0B0C
        lanes.show()
        """, chains=["8:4:ws2811", "9:2:ws2811", "23:3:ws2811"])
    assert run.status == 0, run.err
    word = lambda c, f=lambda x: x: f(c[0]) << 16 | f(c[1]) << 8 | f(c[2])  # noqa: E731
    rows = [[tuple(range(12 * k + 3 * i, 12 * k + 3 * i + 3)) for i in range(4)] for k in range(3)]
    assert run.pin(8).last_frame == [word(c) for c in rows[0]]
    assert run.pin(9).last_frame == [word(c, lambda x: scaled(x, 0.5)) for c in rows[1][:2]]
    assert run.pin(23).last_frame == [0x0A0B0C] + [word(c) for c in rows[2][1:3]]
    assert run.pin(8).mode == "SMI"
    assert run.pin(8).frames == run.pin(9).frames == run.pin(23).frames == 1


def test_lanes_fill_and_brightness_reach_every_lane_and_go_dark_at_the_end():
    run = on_board("""
        lanes = ws2811.Lanes((8, 15), 3, pixel_order=ws2811.RGB)
        lanes.brightness = 0.5
        lanes.fill((200, 100, 50))
        lanes.deinit()
        """, chains=["8:3:ws2811", "15:3:ws2811"])
    assert run.status == 0, run.err
    for pin in (8, 15):
        assert run.pin(pin).last_frame == [0] * 3, "dark at the end"
        assert run.pin(pin).frames >= 2
