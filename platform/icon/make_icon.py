#!/usr/bin/env python3
"""Draws the program's 32 x 32, 16-colour icon and writes it as XPM.

The picture: a remote I/O unit seen from the front, with a meter for the
analog inputs, four relay lamps (two lit), a network socket and a terminal
strip. Run it again after changing the drawing:

    python3 platform/icon/make_icon.py > platform/icon/talvex32.xpm
"""

import math

# The 16 colours of the classic VGA palette, one XPM character each, and
# transparency around the housing.
PALETTE = {
    ".": "None",
    "k": "#000000",   # black
    "r": "#800000",   # dark red
    "g": "#008000",   # dark green
    "o": "#808000",   # olive
    "n": "#000080",   # navy
    "p": "#800080",   # purple
    "t": "#008080",   # teal
    "s": "#C0C0C0",   # silver
    "d": "#808080",   # grey
    "R": "#FF0000",   # red
    "G": "#00FF00",   # green
    "Y": "#FFFF00",   # yellow
    "B": "#0000FF",   # blue
    "m": "#FF00FF",   # magenta
    "C": "#00FFFF",   # cyan
    "w": "#FFFFFF",   # white
}

SIZE = 32
pixels = [["."] * SIZE for _ in range(SIZE)]


def rect(x0, y0, x1, y1, c):
    for y in range(y0, y1 + 1):
        for x in range(x0, x1 + 1):
            pixels[y][x] = c


def frame(x0, y0, x1, y1, light, dark):
    for x in range(x0, x1 + 1):
        pixels[y0][x] = light
        pixels[y1][x] = dark
    for y in range(y0, y1 + 1):
        pixels[y][x0] = light
        pixels[y][x1] = dark


def line(x0, y0, x1, y1, c):
    steps = max(abs(x1 - x0), abs(y1 - y0))
    for i in range(steps + 1):
        x = round(x0 + (x1 - x0) * i / steps)
        y = round(y0 + (y1 - y0) * i / steps)
        pixels[y][x] = c


# housing with a raised edge and a drop shadow
rect(3, 3, 29, 28, "k")
rect(2, 2, 28, 27, "s")
frame(2, 2, 28, 27, "w", "d")
# name plate
rect(4, 4, 26, 6, "n")
for x in range(6, 25, 3):
    pixels[5][x] = "C"
# analog meter: dark window, scale ticks on an arc, needle from its pivot
rect(4, 8, 15, 17, "k")
rect(5, 9, 14, 16, "w")
for degrees in (160, 125, 90, 55, 20):
    a = math.radians(degrees)
    pixels[round(15 - 5 * math.sin(a))][round(9.5 + 4.5 * math.cos(a))] = "k"
line(9, 15, 12, 11, "R")
rect(8, 15, 10, 16, "k")
# four relay lamps: on, off, on, off
for i, lit in enumerate([True, False, True, False]):
    x = 18 + 2 * i
    rect(x, 9, x + 1, 10, "G" if lit else "g")
    pixels[11][x] = "d"
    pixels[11][x + 1] = "d"
# contact inputs: four small yellow marks
for i in range(4):
    rect(18 + 2 * i, 13, 18 + 2 * i, 14, "Y" if i % 2 == 0 else "o")
# network socket
rect(18, 16, 25, 20, "k")
rect(19, 17, 24, 19, "t")
rect(20, 20, 23, 20, "d")
# terminal strip with screws
rect(4, 21, 26, 25, "d")
frame(4, 21, 26, 25, "k", "k")
for x in range(6, 25, 3):
    rect(x, 22, x + 1, 23, "s")
    pixels[23][x + 1] = "k"
    pixels[24][x] = "p" if x % 2 else "r"

print("/* XPM */")
print("static const char* const talvex32_xpm[] = {")
print(f'"{SIZE} {SIZE} {len(PALETTE)} 1",')
for ch, colour in PALETTE.items():
    print(f'"{ch} c {colour}",')
rows = ["".join(row) for row in pixels]
print(",\n".join(f'"{row}"' for row in rows))
print("};")
