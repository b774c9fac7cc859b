#!/usr/bin/python3
"""Closes an X window the way a window manager's close button does, where there is no window
manager (an Xvfb of a run's own). Through libX11 itself (ctypes): nothing to install.

  x_close_window.py prepare    makes the window-manager atoms exist on the display (JUCE looks
                               them up only if they exist when it starts, and without them it
                               takes no close message): run it before the program starts.
  x_close_window.py WINDOW     sends WM_DELETE_WINDOW to the window with that id.
"""

import ctypes
import sys

ATOMS = (b"WM_STATE", b"WM_PROTOCOLS", b"WM_DELETE_WINDOW", b"WM_TAKE_FOCUS", b"_NET_WM_PING",
         b"_NET_WM_STATE", b"_NET_WM_STATE_HIDDEN", b"_NET_ACTIVE_WINDOW")
CLIENT_MESSAGE = 33


class ClientMessageEvent(ctypes.Structure):
    # XClientMessageEvent, padded to the size of an XEvent (24 longs).
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5), ("pad", ctypes.c_long * 12)]


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(None)
    if not display:
        sys.exit("x_close_window: no X display")
    status = 0
    if sys.argv[1] == "prepare":
        for name in ATOMS:
            x11.XInternAtom(display, name, 0)
    else:
        event = ClientMessageEvent()
        event.type = CLIENT_MESSAGE
        event.window = int(sys.argv[1])
        event.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
        event.format = 32
        event.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
        if not x11.XSendEvent(display, event.window, 0, 0, ctypes.byref(event)):
            print("x_close_window: the message was not sent", file=sys.stderr)
            status = 1
    x11.XSync(display, 0)
    x11.XCloseDisplay(display)
    sys.exit(status)


if __name__ == "__main__":
    main()
