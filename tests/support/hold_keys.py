#!/usr/bin/env python3
"""Holds a key combination on the X server's root window, as another program that took it first
would, until it is ended. Prints "held" once the server has the grab.
Usage: hold_keys.py MODIFIERS KEYSYM   (MODIFIERS: ctrl, alt, shift, super joined by "+")"""
import ctypes
import signal
import sys

MASKS = {"shift": 1 << 0, "ctrl": 1 << 2, "alt": 1 << 3, "super": 1 << 6}
LOCKS = (0, 1 << 1, 1 << 4, (1 << 1) | (1 << 4))  # none, Caps Lock, Num Lock, both

x = ctypes.CDLL("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XDefaultRootWindow.restype = ctypes.c_ulong
x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x.XStringToKeysym.restype = ctypes.c_ulong
x.XStringToKeysym.argtypes = [ctypes.c_char_p]
x.XKeysymToKeycode.restype = ctypes.c_ubyte
x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x.XGrabKey.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_int]
x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]

mods, keysym = sys.argv[1], sys.argv[2]
mask = 0
for m in mods.split("+"):
    mask |= MASKS[m]
dpy = x.XOpenDisplay(None)
if not dpy:
    sys.exit("cannot open the display")
code = x.XKeysymToKeycode(dpy, x.XStringToKeysym(keysym.encode()))
if code == 0:
    sys.exit(f"no key for {keysym}")
root = x.XDefaultRootWindow(dpy)
for lock in LOCKS:
    x.XGrabKey(dpy, code, mask | lock, root, 1, 1, 1)  # GrabModeAsync for both
x.XSync(dpy, 0)
print("held", flush=True)
signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
signal.pause()
