#!/usr/bin/python3
"""Draws the round product logo.

A crimson disc in the theme's seed colour carrying a white rice stalk:
a curved stem with grains on both sides. The drawing is vector art on a
512-unit square, so it renders sharply at any size.

    /usr/bin/python3 assets/branding/draw_kobi.py
        regenerates assets/branding/kobi.png (512 x 512)
    /usr/bin/python3 assets/branding/draw_kobi.py OUTPUT.png SIZE
        writes a SIZE x SIZE image (the build's icon-theme sizes)
    /usr/bin/python3 assets/branding/draw_kobi.py OUTPUT.svg
        writes the drawing as SVG (the icon theme's scalable icon)

Needs python3-cairo.
"""
import math
import os
import sys

import cairo

SIZE = 512
SEED = (0xB0 / 255, 0x10 / 255, 0x30 / 255)


def grain(ctx, x, y, angle, length, width):
    ctx.save()
    ctx.translate(x, y)
    ctx.rotate(angle)
    ctx.scale(length / 2, width / 2)
    ctx.arc(0, 0, 1, 0, 2 * math.pi)
    ctx.restore()
    ctx.fill()


def draw(ctx):
    centre = SIZE / 2

    gradient = cairo.RadialGradient(centre * 0.7, centre * 0.6, SIZE * 0.05, centre, centre, SIZE * 0.55)
    gradient.add_color_stop_rgb(0, min(1, SEED[0] * 1.35), SEED[1] * 1.6, SEED[2] * 1.5)
    gradient.add_color_stop_rgb(1, SEED[0] * 0.72, SEED[1] * 0.6, SEED[2] * 0.7)
    ctx.arc(centre, centre, SIZE / 2, 0, 2 * math.pi)
    ctx.set_source(gradient)
    ctx.fill()

    # Stem: a gentle curve from the lower middle towards the upper right.
    ctx.set_source_rgb(1, 1, 1)
    ctx.set_line_width(18)
    ctx.set_line_cap(cairo.LINE_CAP_ROUND)
    ctx.move_to(centre - 20, SIZE * 0.84)
    ctx.curve_to(centre - 10, SIZE * 0.6, centre + 10, SIZE * 0.38, centre + 70, SIZE * 0.18)
    ctx.stroke()

    # Grains along the upper half of the stem, leaning outwards.
    for i in range(6):
        t = i / 5
        x = centre - 8 + 70 * t ** 1.4
        y = SIZE * 0.62 - 240 * t
        grain(ctx, x - 34, y + 6, -1.05, 74 - 18 * t, 30 - 6 * t)
        grain(ctx, x + 34, y - 2, -0.35, 74 - 18 * t, 30 - 6 * t)

    # A leaf low on the stem.
    ctx.move_to(centre - 16, SIZE * 0.74)
    ctx.curve_to(centre - 90, SIZE * 0.70, centre - 130, SIZE * 0.58, centre - 150, SIZE * 0.50)
    ctx.curve_to(centre - 100, SIZE * 0.56, centre - 50, SIZE * 0.62, centre - 16, SIZE * 0.70)
    ctx.close_path()
    ctx.fill()


def write_png(path, size):
    surface = cairo.ImageSurface(cairo.FORMAT_ARGB32, size, size)
    ctx = cairo.Context(surface)
    ctx.scale(size / SIZE, size / SIZE)
    draw(ctx)
    surface.write_to_png(path)


def write_svg(path):
    surface = cairo.SVGSurface(path, SIZE, SIZE)
    # Pixels, not points: icon themes read the size from the document.
    surface.set_document_unit(cairo.SVGUnit.PX)
    draw(cairo.Context(surface))
    surface.finish()


def main(arguments):
    if not arguments:
        write_png(os.path.join(os.path.dirname(os.path.abspath(__file__)), "kobi.png"), SIZE)
    elif arguments[0].endswith(".svg") and len(arguments) == 1:
        write_svg(arguments[0])
    elif arguments[0].endswith(".png") and len(arguments) == 2 and arguments[1].isdigit():
        write_png(arguments[0], int(arguments[1]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
