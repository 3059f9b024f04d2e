#!/usr/bin/python3
"""Draws the country flags of the catalog cards, assets/flags/<code>.png.

Simplified flat drawings at 96 x 64 pixels (3:2), enough for a card's
small flag box. Regenerate with `/usr/bin/python3 assets/flags/draw_flags.py`
(needs python3-cairo).
"""
import math
import os

import cairo

W, H = 96, 64


def rgb(hex_text):
    value = int(hex_text.lstrip("#"), 16)
    return ((value >> 16) / 255, ((value >> 8) & 0xFF) / 255, (value & 0xFF) / 255)


def rect(ctx, colour, x, y, w, h):
    ctx.set_source_rgb(*rgb(colour))
    ctx.rectangle(x, y, w, h)
    ctx.fill()


def star(ctx, colour, cx, cy, outer, rotation=-math.pi / 2):
    inner = outer * 0.382
    ctx.set_source_rgb(*rgb(colour))
    for i in range(10):
        radius = outer if i % 2 == 0 else inner
        angle = rotation + i * math.pi / 5
        point = (cx + radius * math.cos(angle), cy + radius * math.sin(angle))
        if i == 0:
            ctx.move_to(*point)
        else:
            ctx.line_to(*point)
    ctx.close_path()
    ctx.fill()


def crescent(ctx, colour, background, cx, cy, outer, shift, inner):
    ctx.set_source_rgb(*rgb(colour))
    ctx.arc(cx, cy, outer, 0, 2 * math.pi)
    ctx.fill()
    ctx.set_source_rgb(*rgb(background))
    ctx.arc(cx + shift, cy, inner, 0, 2 * math.pi)
    ctx.fill()


def stripes(ctx, colours, vertical=False):
    n = len(colours)
    for i, colour in enumerate(colours):
        if vertical:
            rect(ctx, colour, W * i / n, 0, W / n + 0.5, H)
        else:
            rect(ctx, colour, 0, H * i / n, W, H / n + 0.5)


def de(ctx):
    stripes(ctx, ["#000000", "#DD0000", "#FFCE00"])


def nl(ctx):
    stripes(ctx, ["#AE1C28", "#FFFFFF", "#21468B"])


def jp(ctx):
    rect(ctx, "#FFFFFF", 0, 0, W, H)
    ctx.set_source_rgb(*rgb("#BC002D"))
    ctx.arc(W / 2, H / 2, H * 0.3, 0, 2 * math.pi)
    ctx.fill()


def us(ctx):
    for i in range(13):
        rect(ctx, "#B22234" if i % 2 == 0 else "#FFFFFF", 0, H * i / 13, W, H / 13 + 0.5)
    canton_w, canton_h = W * 0.4, H * 7 / 13
    rect(ctx, "#3C3B6E", 0, 0, canton_w, canton_h)
    for row in range(5):
        for col in range(6 if row % 2 == 0 else 5):
            x = canton_w * (col + (1.0 if row % 2 == 0 else 1.5)) / 7
            y = canton_h * (row + 1) / 6
            star(ctx, "#FFFFFF", x, y, 1.9)


def gb(ctx):
    rect(ctx, "#012169", 0, 0, W, H)
    ctx.set_line_cap(cairo.LINE_CAP_BUTT)
    for colour, width in (("#FFFFFF", 12), ("#C8102E", 4)):
        ctx.set_source_rgb(*rgb(colour))
        ctx.set_line_width(width)
        ctx.move_to(0, 0)
        ctx.line_to(W, H)
        ctx.move_to(W, 0)
        ctx.line_to(0, H)
        ctx.stroke()
    rect(ctx, "#FFFFFF", W / 2 - 10, 0, 20, H)
    rect(ctx, "#FFFFFF", 0, H / 2 - 10, W, 20)
    rect(ctx, "#C8102E", W / 2 - 6, 0, 12, H)
    rect(ctx, "#C8102E", 0, H / 2 - 6, W, 12)


def se(ctx):
    rect(ctx, "#006AA7", 0, 0, W, H)
    rect(ctx, "#FECC00", W * 5 / 16, 0, W * 2 / 16, H)
    rect(ctx, "#FECC00", 0, H * 4 / 10, W, H * 2 / 10)


def za(ctx):
    rect(ctx, "#E03C31", 0, 0, W, H / 2)
    rect(ctx, "#001489", 0, H / 2, W, H / 2)
    ctx.set_line_join(cairo.LINE_JOIN_MITER)
    # The lying Y: a white band with a green core, the black triangle at the
    # hoist edged in gold.
    for colour, width in (("#FFFFFF", 22), ("#007749", 13)):
        ctx.set_source_rgb(*rgb(colour))
        ctx.set_line_width(width)
        ctx.move_to(-4, -4)
        ctx.line_to(W * 0.4, H / 2)
        ctx.line_to(W + 4, H / 2)
        ctx.move_to(W * 0.4, H / 2)
        ctx.line_to(-4, H + 4)
        ctx.stroke()
    ctx.set_source_rgb(*rgb("#FFB81C"))
    ctx.move_to(0, H * 0.2)
    ctx.line_to(W * 0.3, H / 2)
    ctx.line_to(0, H * 0.8)
    ctx.close_path()
    ctx.fill()
    ctx.set_source_rgb(0, 0, 0)
    ctx.move_to(0, H * 0.3)
    ctx.line_to(W * 0.22, H / 2)
    ctx.line_to(0, H * 0.7)
    ctx.close_path()
    ctx.fill()


def tr(ctx):
    rect(ctx, "#E30A17", 0, 0, W, H)
    crescent(ctx, "#FFFFFF", "#E30A17", W * 0.36, H / 2, H * 0.25, H * 0.0625, H * 0.2)
    star(ctx, "#FFFFFF", W * 0.53, H / 2, H * 0.125, rotation=math.pi)


def sg(ctx):
    rect(ctx, "#EF3340", 0, 0, W, H / 2)
    rect(ctx, "#FFFFFF", 0, H / 2, W, H / 2)
    crescent(ctx, "#FFFFFF", "#EF3340", W * 0.2, H * 0.25, H * 0.16, H * 0.06, H * 0.15)
    for i in range(5):
        angle = -math.pi / 2 + i * 2 * math.pi / 5
        star(ctx, "#FFFFFF", W * 0.29 + H * 0.075 * math.cos(angle), H * 0.25 + H * 0.075 * math.sin(angle), H * 0.035)


def hk(ctx):
    rect(ctx, "#DE2910", 0, 0, W, H)
    ctx.set_source_rgb(1, 1, 1)
    for i in range(5):
        ctx.save()
        ctx.translate(W / 2, H / 2)
        ctx.rotate(i * 2 * math.pi / 5)
        ctx.move_to(0, 0)
        ctx.curve_to(-H * 0.17, -H * 0.1, -H * 0.12, -H * 0.33, 0, -H * 0.34)
        ctx.curve_to(H * 0.02, -H * 0.22, H * 0.08, -H * 0.1, 0, 0)
        ctx.fill()
        ctx.restore()


FLAGS = {"de": de, "jp": jp, "us": us, "gb": gb, "nl": nl, "za": za, "se": se, "tr": tr, "sg": sg, "hk": hk}


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    for code, draw in FLAGS.items():
        surface = cairo.ImageSurface(cairo.FORMAT_RGB24, W, H)
        ctx = cairo.Context(surface)
        draw(ctx)
        # A hairline so white flags keep their edge on a white card.
        ctx.set_source_rgba(0, 0, 0, 0.18)
        ctx.set_line_width(1)
        ctx.rectangle(0.5, 0.5, W - 1, H - 1)
        ctx.stroke()
        surface.write_to_png(os.path.join(here, code + ".png"))


if __name__ == "__main__":
    main()
