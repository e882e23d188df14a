"""Finds a control in a screenshot by its fill: the widest horizontal run of one colour.

  python3 find_run.py PNG R G B TOL Y0 Y1 MIN_WIDTH   prints "X Y", the middle of the widest run

Rows Y0..Y1 are searched; the run must be at least MIN_WIDTH pixels. Exits 1 when none is.
"""
import subprocess
import sys

path = sys.argv[1]
r, g, b, tol, y0, y1, min_width = map(int, sys.argv[2:9])
head = subprocess.run(["identify", "-format", "%w %h", path], capture_output=True, text=True, check=True)
width, height = map(int, head.stdout.split())
data = subprocess.run(["convert", path, "-depth", "8", "rgb:-"], capture_output=True, check=True).stdout
best = (0, 0, 0, 0)  # width, start, end, y
for y in range(max(0, y0), min(height, y1 + 1)):
    row = data[y * width * 3 : (y + 1) * width * 3]
    start = None
    for x in range(width + 1):
        inside = x < width and all(abs(row[x * 3 + i] - c) <= tol for i, c in enumerate((r, g, b)))
        if inside and start is None:
            start = x
        elif not inside and start is not None:
            if x - start > best[0]:
                best = (x - start, start, x, y)
            start = None
if best[0] < min_width:
    sys.exit(1)
_, start, end, y = best


def matches(x, y):
    i = (y * width + x) * 3
    return all(abs(data[i + k] - c) <= tol for k, c in enumerate((r, g, b)))


# The control's height from a column near its left edge, clear of its label.
x = start + 4
top = bottom = y
while top > 0 and matches(x, top - 1):
    top -= 1
while bottom < height - 1 and matches(x, bottom + 1):
    bottom += 1
print((start + end) // 2, (top + bottom) // 2)
