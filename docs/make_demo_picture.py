"""Makes docs/demo-terminal.png, the README's picture of the demo: the
launcher's own drawing in an 80x24 tmux pane, captured with its colours
(tmux capture-pane -e), written out as HTML and shot by headless Chromium.

Usage: /usr/bin/python3 docs/make_demo_picture.py [LEDEMU] [OUTPUT]
(defaults: build/emu/ledemu, from `cmake --workflow --preset demo`, and
docs/demo-terminal.png)."""
import html
import os
import re
import subprocess
import sys
import tempfile
import time

COLUMNS, LINES = 80, 24
CELL_WIDTH, CELL_HEIGHT = 9, 18  # pixels of one character cell at the page's font size
FOREGROUND, BACKGROUND = (204, 204, 204), (0, 0, 0)
# The 16 colours of the xterm palette, for SGR 30-37, 90-97 and 38;5;0-15.
BASIC = [(0, 0, 0), (205, 0, 0), (0, 205, 0), (205, 205, 0), (0, 0, 238), (205, 0, 205), (0, 205, 205), (229, 229, 229),
         (127, 127, 127), (255, 0, 0), (0, 255, 0), (255, 255, 0), (92, 92, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255)]
SGR = re.compile(r"\x1b\[([0-9;]*)m")


def palette(n):
    if n < 16:
        return BASIC[n]
    if n < 232:
        n -= 16
        level = lambda v: 0 if v == 0 else 55 + 40 * v
        return level(n // 36), level(n // 6 % 6), level(n % 6)
    grey = 8 + 10 * (n - 232)
    return grey, grey, grey


def apply_sgr(params, state):
    """Updates state (foreground, background, bold) by one SGR sequence."""
    codes = [int(p) if p else 0 for p in params.split(";")] if params else [0]
    i = 0
    while i < len(codes):
        code = codes[i]
        if code == 0:
            state.update(fg=None, bg=None, bold=False)
        elif code == 1:
            state["bold"] = True
        elif code == 22:
            state["bold"] = False
        elif code in (38, 48) and i + 1 < len(codes):
            key = "fg" if code == 38 else "bg"
            if codes[i + 1] == 2 and i + 4 < len(codes):
                state[key] = tuple(codes[i + 2:i + 5])
                i += 4
            elif codes[i + 1] == 5 and i + 2 < len(codes):
                state[key] = palette(codes[i + 2])
                i += 2
        elif code == 39:
            state["fg"] = None
        elif code == 49:
            state["bg"] = None
        elif 30 <= code <= 37 or 90 <= code <= 97:
            state["fg"] = BASIC[code - 30 if code < 90 else code - 82]
        elif 40 <= code <= 47 or 100 <= code <= 107:
            state["bg"] = BASIC[code - 40 if code < 100 else code - 92]
        i += 1


def to_html(captured):
    """The captured pane as one <pre> of coloured spans."""
    state = {"fg": None, "bg": None, "bold": False}
    out = []
    for line in captured.split("\n")[:LINES]:
        position = 0
        for match in SGR.finditer(line + "\x1b[m"):
            text = line[position:match.start()]
            if text:
                fg = state["fg"] or FOREGROUND
                bg = state["bg"] or BACKGROUND
                style = f"color:rgb{fg};background:rgb{bg}" + (";font-weight:bold" if state["bold"] else "")
                out.append(f'<span style="{style}">{html.escape(text)}</span>')
            apply_sgr(match.group(1), state)
            position = match.end()
        out.append("\n")
    return ("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><style>"
            f"body{{margin:0;background:rgb{BACKGROUND}}}"
            f"pre{{margin:8px;font:15px/{CELL_HEIGHT}px 'DejaVu Sans Mono',monospace;color:rgb{FOREGROUND}}}"
            "</style></head><body><pre>" + "".join(out) + "</pre></body></html>")


def capture(ledemu):
    """The pane once the demo's status line gives a frame rate."""
    server = f"demo-picture-{os.getpid()}"
    tmux = ["tmux", "-L", server]
    subprocess.run(tmux + ["new-session", "-d", "-x", str(COLUMNS), "-y", str(LINES), "-e", "COLORTERM=truecolor",
                           f"{ledemu} --frames 400; sleep 60"], check=True)
    try:
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            pane = subprocess.run(tmux + ["capture-pane", "-e", "-p", "-t", "0"], capture_output=True, text=True,
                                  check=True).stdout
            if re.search(r"\d+ frames [\d.]+ fps", SGR.sub("", pane)):
                time.sleep(1)  # a few frames on, the rows have risen
                return subprocess.run(tmux + ["capture-pane", "-e", "-p", "-t", "0"], capture_output=True,
                                      text=True, check=True).stdout
            time.sleep(0.2)
        raise SystemExit("the demo showed no frame rate within 120 s")
    finally:
        subprocess.run(tmux + ["kill-server"], check=False)


def main():
    ledemu = sys.argv[1] if len(sys.argv) > 1 else "build/emu/ledemu"
    output = os.path.abspath(sys.argv[2] if len(sys.argv) > 2 else "docs/demo-terminal.png")
    if not os.access(ledemu, os.X_OK):
        raise SystemExit(f"no launcher at {ledemu}: run `cmake --workflow --preset demo` first")
    page = to_html(capture(ledemu))
    with tempfile.TemporaryDirectory() as work:
        path = os.path.join(work, "pane.html")
        with open(path, "w", encoding="utf-8") as f:
            f.write(page)
        size = f"{COLUMNS * CELL_WIDTH + 16},{LINES * CELL_HEIGHT + 16}"
        subprocess.run(["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
                        f"--user-data-dir={work}/profile", f"--window-size={size}", f"--screenshot={output}",
                        "file://" + path], check=True, capture_output=True, timeout=120)
    print(output)


if __name__ == "__main__":
    main()
