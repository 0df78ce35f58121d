"""The C interface one to one: result codes and messages, the records
driving LEDs directly, failures as ws2811.Error."""
import re
from pathlib import Path

import pytest

import ws2811
from conftest import on_board

CODES = ["SUCCESS", "ERROR_GENERIC", "ERROR_OUT_OF_MEMORY", "ERROR_HW_NOT_SUPPORTED", "ERROR_MEM_LOCK",
         "ERROR_MMAP", "ERROR_MAP_REGISTERS", "ERROR_GPIO_INIT", "ERROR_PWM_SETUP", "ERROR_MAILBOX_DEVICE",
         "ERROR_DMA", "ERROR_ILLEGAL_GPIO", "ERROR_PCM_SETUP", "ERROR_SPI_SETUP", "ERROR_SPI_TRANSFER"]


def test_result_codes_count_down_from_0():
    assert [getattr(ws2811, "WS2811_" + name) for name in CODES] == list(range(0, -15, -1))
    assert ws2811.WS2811_RETURN_STATE_COUNT == -13


def test_strip_types_are_the_headers():
    header = (Path(__file__).resolve().parents[2] / "lib" / "ws2811.h").read_text()
    defined = dict(re.findall(r"^#define ((?:WS2811|SK6812)_STRIP_\w+) (0x[0-9A-Fa-f]+)$", header, re.M))
    assert len(defined) == 12
    assert {name: getattr(ws2811, name) for name in defined} == {name: int(v, 16) for name, v in defined.items()}


@pytest.mark.parametrize("state, message", [
    (ws2811.WS2811_SUCCESS, "Success"),
    (ws2811.WS2811_ERROR_DMA, "DMA error"),
    (ws2811.WS2811_ERROR_SPI_TRANSFER, "SPI transfer error"),
    (ws2811.WS2811_RETURN_STATE_COUNT, "Unable to initialize SPI"),
    (-15, ""),
    (1, ""),
])
def test_the_librarys_messages(state, message):
    assert ws2811.ws2811_get_return_t_str(state) == message


@pytest.mark.parametrize("pins, revision, code", [
    ((18, 13), 0, ws2811.WS2811_SUCCESS),
    ((18, 12), 0, ws2811.WS2811_ERROR_ILLEGAL_GPIO),
    ((21, 13), 0, ws2811.WS2811_ERROR_ILLEGAL_GPIO),
    ((31, 0), 0, ws2811.WS2811_ERROR_ILLEGAL_GPIO),
    ((31, 0), 0x000e, ws2811.WS2811_SUCCESS),
    ((18, 0), 0xc03111, ws2811.WS2811_ERROR_HW_NOT_SUPPORTED),
])
def test_check_judges_a_record_without_starting_the_driver(pins, revision, code):
    strip = ws2811.ws2811_t(freq=800000, dmanum=10)
    for channel, pin in zip(strip.channel, pins):
        channel.gpionum, channel.count = pin, 3 if pin else 0
    if code == ws2811.WS2811_SUCCESS:
        ws2811.ws2811_check(strip, revision)
    else:
        with pytest.raises(ws2811.Error) as failure:
            ws2811.ws2811_check(strip, revision)
        assert (failure.value.operation, failure.value.code) == ("ws2811_check", code)
    assert not strip.device and not strip.channel[0].leds


def test_a_failed_init_raises_error_and_leaves_the_record_released():
    strip = ws2811.ws2811_t(freq=800000, dmanum=10)
    strip.channel[0] = ws2811.ws2811_channel_t(gpionum=18, count=-1, brightness=255)
    with pytest.raises(ws2811.Error) as failure:
        ws2811.ws2811_init(strip)
    assert (failure.value.operation, failure.value.code) == ("ws2811_init", ws2811.WS2811_ERROR_OUT_OF_MEMORY)
    assert failure.value.message == "Out of memory"
    assert not strip.device and not strip.channel[0].leds
    # Mended, the same record starts.
    strip.channel[0].count = 2
    ws2811.ws2811_init(strip)
    ws2811.ws2811_wait(strip)
    ws2811.ws2811_fini(strip)
    assert not strip.device


def test_the_records_drive_two_chains_directly():
    run = on_board("""
        strip = ws2811.ws2811_t(freq=800000, dmanum=10)
        strip.channel[0] = ws2811.ws2811_channel_t(gpionum=18, count=2, strip_type=0x00081000, brightness=255)
        strip.channel[1] = ws2811.ws2811_channel_t(gpionum=13, count=1, strip_type=0x18100800, brightness=255)
        ws2811.ws2811_init(strip)
        assert strip.channel[0].rshift == 8 and strip.channel[1].wshift == 24
        strip.channel[0].leds[0], strip.channel[0].leds[1] = 0xFF0000, 0x0000FF
        strip.channel[1].leds[0] = 0x11223344
        ws2811.ws2811_render(strip)
        ws2811.ws2811_wait(strip)
        ws2811.ws2811_fini(strip)
        assert not strip.device and not strip.channel[0].leds
        """, chains=["18:2", "13:1:sk6812-rgbw"])
    assert run.status == 0, run.err
    assert run.pin(18).last_frame == [0xFF0000, 0x0000FF]
    # Red, green, blue, white (0x11223344: w 11, r 22, g 33, b 44) into a
    # chip that takes green first: red and green trade places.
    assert run.pin(13).last_frame == [0x11332244]
