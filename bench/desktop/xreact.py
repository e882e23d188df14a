#!/usr/bin/env python3
"""Times how long the program's window takes to answer input, from the outside (ctypes only).

  xreact.py TITLE WIDTH HEIGHT X,Y,W,H QUIET_MS TIMEOUT_S ACTION...

Finds the viewable window named TITLE of the given inner size, then for each ACTION in turn:
takes the rectangle X,Y,W,H of the window (window coordinates) as it is, sends the input through
the XTEST extension, and polls the rectangle (about every millisecond) until it changes, then
until it stays unchanged for QUIET_MS. Prints one line per action:

  ACTION first=MS settled=MS changes=N

first: from the input to the first changed picture of the rectangle (-1: none within TIMEOUT_S);
settled: to the last change before the quiet spell. ACTION is one of
  key:KEYSYM     press and release a key (X keysym names: a, BackSpace, Return, ...)
  click:X,Y      move the pointer there (window coordinates) and click the first button
  move:X,Y       only move the pointer (not timed; prints nothing)
  wait:MS        sleep (not timed; prints nothing)
"""
import ctypes
import ctypes.util
import sys
import time

from xwatch import Window, find, x11

xtst = ctypes.CDLL(ctypes.util.find_library("Xtst"))
xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
x11.XStringToKeysym.restype = ctypes.c_ulong
x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
x11.XKeysymToKeycode.restype = ctypes.c_ubyte
x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]


def grab(dpy, root, x, y, w, h):
    img = x11.XGetImage(dpy, root, x, y, w, h, 0xFFFFFFFF, 2)  # ZPixmap
    if not img:
        return b""
    im = img.contents
    data = ctypes.string_at(im.data, im.bytes_per_line * im.height)
    x11.XFree(im.data)
    x11.XFree(img)
    return data


def main():
    title, width, height = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    rx, ry, rw, rh = (int(v) for v in sys.argv[4].split(","))
    quiet, timeout = float(sys.argv[5]) / 1000, float(sys.argv[6])
    dpy = x11.XOpenDisplay(None)
    if not dpy:
        print("no display", file=sys.stderr)
        return 1
    root = x11.XDefaultRootWindow(dpy)
    deadline = time.time() + 30
    win = 0
    while not win and time.time() < deadline:
        win = find(dpy, root, title, width, height)
        if not win:
            time.sleep(0.05)
    if not win:
        print("no window named %r of %dx%d" % (title, width, height), file=sys.stderr)
        return 1

    def to_root(x, y):
        ax, ay, child = ctypes.c_int(), ctypes.c_int(), Window()
        x11.XTranslateCoordinates(dpy, win, root, x, y, ctypes.byref(ax), ctypes.byref(ay), ctypes.byref(child))
        return ax.value, ay.value

    ax, ay = to_root(rx, ry)

    def send(kind, arg):
        if kind == "key":
            code = x11.XKeysymToKeycode(dpy, x11.XStringToKeysym(arg.encode()))
            xtst.XTestFakeKeyEvent(dpy, code, 1, 0)
            xtst.XTestFakeKeyEvent(dpy, code, 0, 0)
        else:
            px, py = to_root(*(int(v) for v in arg.split(",")))
            xtst.XTestFakeMotionEvent(dpy, -1, px, py, 0)
            if kind == "click":
                xtst.XTestFakeButtonEvent(dpy, 1, 1, 0)
                xtst.XTestFakeButtonEvent(dpy, 1, 0, 0)
        x11.XSync(dpy, 0)

    for action in sys.argv[7:]:
        kind, _, arg = action.partition(":")
        if kind == "wait":
            time.sleep(float(arg) / 1000)
            continue
        if kind == "move":
            send(kind, arg)
            continue
        before = grab(dpy, root, ax, ay, rw, rh)
        t0 = time.perf_counter()
        send(kind, arg)
        first = last = None
        changes = 0
        shown = before
        while True:
            now = time.perf_counter()
            if first is None and now - t0 > timeout:
                break
            if last is not None and now - t0 - last > quiet:
                break
            pixels = grab(dpy, root, ax, ay, rw, rh)
            at = time.perf_counter() - t0
            if pixels != shown:
                shown = pixels
                changes += 1
                if first is None:
                    first = at
                last = at
            time.sleep(0.0005)
        ms = lambda v: "%.1f" % (v * 1000) if v is not None else "-1"
        print("%s first=%s settled=%s changes=%d" % (action, ms(first), ms(last), changes), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
