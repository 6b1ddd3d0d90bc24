"""Checks the status line and its label in a screenshot of the main window:

  check_status_pixels.py SHOT.png CLIENT_X CLIENT_Y CLIENT_WIDTH

CLIENT_X and CLIENT_Y are where the client area starts in the screenshot,
CLIENT_WIDTH its width. The status text stands in its band (baseline 60), all
of it left of the vertical frame line at x 217 with a free column before the
line; the "0dB" label (baseline 55) stands whole between the slider's ticks
(x 245) and the window's edge.
"""
import subprocess
import sys

FRAME_X = 217


def read_pixels(path):
    data = subprocess.run(["convert", path, "ppm:-"], check=True, capture_output=True).stdout
    magic, size, depth, pixels = data.split(b"\n", 3)
    width, height = map(int, size.split())
    return width, height, pixels


def fail(text):
    sys.exit(f"FAIL: {sys.argv[1]}: {text}")


def main():
    width, height, pixels = read_pixels(sys.argv[1])
    left, top, client_width = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])

    def pixel(x, y):
        at = ((top + y) * width + left + x) * 3
        return pixels[at : at + 3]

    background = pixel(150, 70)

    def inked_columns(rows, columns):
        return [x for x in columns if any(pixel(x, y) != background for y in rows)]

    status = inked_columns(range(46, 64), range(0, FRAME_X))
    if not status:
        fail("no status text")
    if max(status) >= FRAME_X - 1:
        fail(f"the status text reaches x {max(status)}, into the frame line at {FRAME_X}")
    if pixel(FRAME_X, 50) == background:
        fail(f"no frame line at x {FRAME_X}")

    label = inked_columns(range(40, 57), range(FRAME_X + 2, client_width))
    ticks = inked_columns(range(2, 10), range(FRAME_X + 2, client_width))
    if not label:
        fail("no label beside the slider")
    if not ticks:
        fail("no slider ticks")
    # Right of the ticks' column (the slider's own pixels end there), whole
    # inside the window: the glyphs start after a free column.
    label = [x for x in label if x > max(ticks)]
    if not label or min(label) <= max(ticks) + 1 or max(label) >= client_width:
        fail(f"the label's columns {label} are not between the ticks at {max(ticks)} and the edge at {client_width}")
    print(f"status text x {min(status)}..{max(status)}, label x {min(label)}..{max(label)}")


main()
