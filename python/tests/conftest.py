"""Running Python on the emulated board: each `on_board` call runs a
short script under ledemu and reads what the LEDs latched from its report.

The suite itself runs under ledemu too, so the tests that need no LED
colours use the package in process.
"""
import os
import re
import subprocess
import sys
import textwrap
from dataclasses import dataclass, field
from pathlib import Path

import pytest

LEDEMU = os.environ.get("LEDEMU", "")
PYTHON_DIR = Path(__file__).resolve().parents[1]


@dataclass
class Pin:
    mode: str = ""
    leds: int = 0
    frames: int = 0
    last_frame: list = field(default_factory=list)


@dataclass
class Run:
    status: int
    out: str
    err: str
    pins: dict

    def pin(self, number):
        assert number in self.pins, f"no frames on GPIO {number}:\n{self.err}"
        return self.pins[number]


_SUMMARY = re.compile(r"ledemu: gpio(\d+): (\w+), (\d+) LEDs \([^)]*\): (\d+) frames")
_LAST_FRAME = re.compile(r"ledemu: gpio(\d+): last frame:(.*)")


def parse_report(err):
    pins = {}
    for line in err.splitlines():
        if m := _SUMMARY.match(line):
            pin = pins.setdefault(int(m[1]), Pin())
            pin.mode, pin.leds, pin.frames = m[2], int(m[3]), int(m[4])
        elif m := _LAST_FRAME.match(line):
            pins.setdefault(int(m[1]), Pin()).last_frame = [int(c, 16) for c in m[2].split()]
    return pins


def child_environment(**extra):
    """This process's environment less what ledemu set up for it: a child
    ledemu builds its own board."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("LEDEMU_") and k != "LD_PRELOAD"}
    env.update(extra)
    return env


# Ends a script through C's exit, which writes the board's report but
# skips Python's exit sequence, in which the package darkens the LEDs.
_KEEP_LIT = "\nimport ctypes, sys\nsys.stdout.flush()\nctypes.CDLL(None).exit(0)\n"


def on_board(script, chains=("18:8",), ledemu_args=(), env=None, script_args=(), python_exit=False):
    """Runs `script` (source text, or a path) with this interpreter under
    ledemu with the given --chain specifications. Unless `python_exit`,
    a script given as text ends with the LEDs as it left them."""
    if not LEDEMU:
        pytest.fail("LEDEMU names no launcher: run the suite through ctest")
    args = [LEDEMU, "--no-display", "--report", *ledemu_args]
    for chain in chains:
        args += ["--chain", chain]
    if isinstance(script, Path):
        args += ["--", sys.executable, str(script), *script_args]
    else:
        source = "import ws2811\n" + textwrap.dedent(script) + ("" if python_exit else _KEEP_LIT)
        args += ["--", sys.executable, "-c", source, *script_args]
    r = subprocess.run(args, capture_output=True, text=True, timeout=60, env=env or child_environment())
    # The driver under a correct script makes the board log nothing.
    assert "ledemu: guest error" not in r.stderr.replace("ledemu: guest errors: 0\n", ""), r.stderr
    return Run(r.returncode, r.stdout, r.stderr, parse_report(r.stderr))
