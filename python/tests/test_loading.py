"""Where the package finds the library: beside it in the build tree, at
WS2811_LIBRARY, through the loader's search for the soname, or a clear
failure."""
import os
import subprocess
import sys
from pathlib import Path

import ws2811
from conftest import PYTHON_DIR, child_environment, on_board

BUILT = os.environ.get("WS2811_BUILT_LIBRARY", "")


def test_the_build_trees_package_loads_the_library_built_beside_it():
    assert Path(ws2811.lowlevel.library()._name).resolve() == Path(BUILT).resolve()


def test_the_source_package_with_ws2811_library_or_the_loaders_search():
    script = "pixels = ws2811.NeoPixel(18, 1)\npixels[0] = 0x0A0B0C\n"
    for extra in ({"WS2811_LIBRARY": BUILT}, {"LD_LIBRARY_PATH": str(Path(BUILT).parent)}):
        run = on_board(script, chains=["18:1"], env=child_environment(PYTHONPATH=str(PYTHON_DIR), **extra))
        assert run.status == 0, (extra, run.err)
        assert run.pin(18).last_frame == [0x0A0B0C]


def test_no_library_is_a_clear_error_at_first_use():
    missing = "/nonexistent/libws2811.so.1"
    r = subprocess.run([sys.executable, "-c", "import ws2811\nws2811.NeoPixel(18, 1)"], capture_output=True,
                       text=True, timeout=30, env=child_environment(WS2811_LIBRARY=missing))
    assert r.returncode == 1
    assert f"OSError: cannot load the ws2811 library ({missing}" in r.stderr
    assert "set WS2811_LIBRARY to the path of libws2811.so.1" in r.stderr
