"""Finds a control in a screenshot by its fill: the widest horizontal run of one colour.

  python3 find_run.py PNG R G B TOL Y0 Y1 MIN_WIDTH   prints "X Y", the middle of the control

Rows Y0..Y1 are searched; the run must be at least MIN_WIDTH pixels. Exits 1 when none is.
"""
import re
import subprocess
import sys

path = sys.argv[1]
r, g, b, tol, y0, y1, min_width = map(int, sys.argv[2:9])
head = subprocess.run(["identify", "-format", "%w %h", path], capture_output=True, text=True, check=True)
width, height = map(int, head.stdout.split())
data = subprocess.run(["convert", path, "-depth", "8", "rgb:-"], capture_output=True, check=True).stdout


def near(c):
    return b"[" + re.escape(bytes([max(0, c - tol)])) + b"-" + re.escape(bytes([min(255, c + tol)])) + b"]"


pixel = near(r) + near(g) + near(b)
runs = re.compile(b"(?:" + pixel + b")+", re.S)
best = (0, 0, 0, 0)  # width, first x, last x + 1, y
for y in range(max(0, y0), min(height, y1 + 1)):
    row = data[y * width * 3 : (y + 1) * width * 3]
    pos = 0
    while True:
        m = runs.search(row, pos)
        if not m:
            break
        start = (m.start() + 2) // 3  # whole pixels inside the match
        end = m.end() // 3
        if end - start > best[0]:
            best = (end - start, start, end, y)
        pos = m.end()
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
