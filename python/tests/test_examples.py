"""The examples under ledemu as the README runs them: they animate until
the launcher's SIGTERM and leave the LEDs dark."""
import pytest

from conftest import PYTHON_DIR, on_board


@pytest.mark.parametrize("example, chain, layout", [
    ("rainbow_chase.py", "18:30", []),
    ("matrix_numpy.py", "18:64", ["--layout", "8x8:serpentine"]),
])
def test_an_example_runs_until_sigterm_and_ends_dark(example, chain, layout):
    run = on_board(PYTHON_DIR / "examples" / example, chains=[chain], ledemu_args=["--frames", "4", *layout])
    assert run.status == 0, run.err
    assert run.pin(18).frames >= 5, "four animation frames and the dark one"
    assert set(run.pin(18).last_frame) == {0}
