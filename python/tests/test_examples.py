"""The examples under ledemu as the README runs them: they animate until
the launcher's SIGTERM and leave the LEDs dark."""
import signal
import subprocess
import sys
import time

import pytest

from conftest import LEDEMU, PYTHON_DIR, child_environment, on_board


@pytest.mark.parametrize("example, chain, layout", [
    ("rainbow_chase.py", "18:30", []),
    ("matrix_numpy.py", "18:64", ["--layout", "8x8:serpentine"]),
])
def test_an_example_runs_until_sigterm_and_ends_dark(example, chain, layout):
    run = on_board(PYTHON_DIR / "examples" / example, chains=[chain], ledemu_args=["--frames", "4", *layout])
    assert run.status == 0, run.err
    assert run.pin(18).frames >= 5, "four animation frames and the dark one"
    assert set(run.pin(18).last_frame) == {0}


def test_first_light_stays_lit_until_ctrl_c_and_ends_dark(tmp_path):
    frames = tmp_path / "frames"
    args = [LEDEMU, "--no-display", "--report", "--chain", "18:30", "--log-frames", str(frames),
            "--", sys.executable, str(PYTHON_DIR / "examples" / "first_light.py")]
    run = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                           env=child_environment())
    try:
        deadline = time.monotonic() + 30
        while not (frames.exists() and frames.read_text().endswith("\n")):
            assert run.poll() is None, "ended before its first frame: " + run.communicate()[1]
            assert time.monotonic() < deadline, "no frame within 30 s"
            time.sleep(0.05)
        assert run.poll() is None, "the example ended by itself: " + run.communicate()[1]
        # Ctrl-C, as the launcher passes it on to the program.
        run.send_signal(signal.SIGINT)
        _, err = run.communicate(timeout=30)
    finally:
        run.kill()
    assert run.returncode == 0, err
    lit, dark = [line.split()[3:] for line in frames.read_text().splitlines()]
    assert lit == ["ff0000"] * 30
    assert dark == ["000000"] * 30
