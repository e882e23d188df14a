#!/usr/bin/env python3
"""Watches the X display for the program's main window without any Python X binding (ctypes only).

  xwatch.py START_EPOCH TITLE WIDTH HEIGHT X Y W H R G B MIN_PIXELS [TIMEOUT_S]

Polls every 5 ms. Prints two lines: "mapped SECONDS" when a viewable window named TITLE of the
given inner size appears, and "drawn SECONDS" when the rectangle X,Y,W,H of it holds at least
MIN_PIXELS pixels within 12 of the colour R,G,B. Seconds count from START_EPOCH (a `date +%s.%N`).
"""
import ctypes
import ctypes.util
import sys
import time

x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
Window = ctypes.c_ulong


class XWindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", Window), ("class_", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
                ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong),
                ("map_installed", ctypes.c_int), ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int), ("format", ctypes.c_int),
                ("data", ctypes.POINTER(ctypes.c_ubyte)), ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int),
                ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]


ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda d, e: 0)
x11.XSetErrorHandler(ERROR_HANDLER)
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XDefaultRootWindow.restype = Window
x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x11.XQueryTree.argtypes = [ctypes.c_void_p, Window, ctypes.POINTER(Window), ctypes.POINTER(Window),
                           ctypes.POINTER(ctypes.POINTER(Window)), ctypes.POINTER(ctypes.c_uint)]
x11.XFetchName.argtypes = [ctypes.c_void_p, Window, ctypes.POINTER(ctypes.c_char_p)]
x11.XGetWindowAttributes.argtypes = [ctypes.c_void_p, Window, ctypes.POINTER(XWindowAttributes)]
x11.XTranslateCoordinates.argtypes = [ctypes.c_void_p, Window, Window, ctypes.c_int, ctypes.c_int,
                                      ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int), ctypes.POINTER(Window)]
x11.XGetImage.restype = ctypes.POINTER(XImage)
x11.XGetImage.argtypes = [ctypes.c_void_p, Window, ctypes.c_int, ctypes.c_int, ctypes.c_uint, ctypes.c_uint,
                          ctypes.c_ulong, ctypes.c_int]
x11.XFree.argtypes = [ctypes.c_void_p]


def children(dpy, w):
    root, parent, kids, n = Window(), Window(), ctypes.POINTER(Window)(), ctypes.c_uint()
    if not x11.XQueryTree(dpy, w, ctypes.byref(root), ctypes.byref(parent), ctypes.byref(kids), ctypes.byref(n)):
        return []
    out = [kids[i] for i in range(n.value)]
    if kids:
        x11.XFree(kids)
    return out


def find(dpy, w, title, width, height):
    for c in children(dpy, w):
        name = ctypes.c_char_p()
        if x11.XFetchName(dpy, c, ctypes.byref(name)) and name.value:
            match = name.value.decode(errors="replace") == title
            x11.XFree(name)
            if match:
                a = XWindowAttributes()
                if x11.XGetWindowAttributes(dpy, c, ctypes.byref(a)) and a.map_state == 2 and \
                        a.width == width and a.height == height:
                    return c
        found = find(dpy, c, title, width, height)
        if found:
            return found
    return 0


def count_near(dpy, root, win, rect, rgb):
    x, y, w, h = rect
    ax, ay, child = ctypes.c_int(), ctypes.c_int(), Window()
    x11.XTranslateCoordinates(dpy, win, root, x, y, ctypes.byref(ax), ctypes.byref(ay), ctypes.byref(child))
    img = x11.XGetImage(dpy, root, ax.value, ay.value, w, h, 0xFFFFFFFF, 2)  # ZPixmap
    if not img:
        return 0
    im = img.contents
    if im.bits_per_pixel != 32:
        return 0
    data = ctypes.string_at(im.data, im.bytes_per_line * im.height)
    r, g, b = rgb
    n = 0
    for row in range(im.height):
        base = row * im.bytes_per_line
        for col in range(0, im.width * 4, 4):
            p = base + col
            if abs(data[p + 2] - r) <= 12 and abs(data[p + 1] - g) <= 12 and abs(data[p] - b) <= 12:
                n += 1
    x11.XFree(im.data)
    x11.XFree(img)
    return n


def main():
    start = float(sys.argv[1])
    title, width, height = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    rect = tuple(int(v) for v in sys.argv[5:9])
    rgb = tuple(int(v) for v in sys.argv[9:12])
    need = int(sys.argv[12])
    deadline = time.time() + (float(sys.argv[13]) if len(sys.argv) > 13 else 60)
    dpy = None
    while dpy is None and time.time() < deadline:
        dpy = x11.XOpenDisplay(None) or None
    root = x11.XDefaultRootWindow(dpy)
    win = 0
    while time.time() < deadline:
        win = find(dpy, root, title, width, height)
        if win:
            print("mapped %.3f" % (time.time() - start), flush=True)
            break
        time.sleep(0.005)
    while win and time.time() < deadline:
        if count_near(dpy, root, win, rect, rgb) >= need:
            print("drawn %.3f" % (time.time() - start), flush=True)
            return 0
        time.sleep(0.005)
    return 1


if __name__ == "__main__":
    sys.exit(main())
