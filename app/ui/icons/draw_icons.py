#!/usr/bin/python3
"""Draws the symbolic icons of the login page and the notice banner.

GTK loads an icon theme's SVG icons through librsvg, which costs every
start several MiB and milliseconds for a handful of glyphs. These icons are
PNG files in GTK's symbolic PNG form (a `.symbolic.png` file is recoloured
with the widget's foreground colour like a symbolic SVG, without the SVG
loader): black shapes on transparency, on a 16-unit grid, at each size of
SIZES. They are compiled into the application library as resources and
found by their own names (velt-...-symbolic) through the icon theme. Their
shapes follow the Adwaita icons they replace (chevron, solid eye, light
bulb), so the page looks as it did.

Regenerate with `/usr/bin/python3 app/ui/icons/draw_icons.py` (needs
python3-cairo).
"""
import math
import os

import cairo

SIZES = (16, 24, 32, 48)
HERE = os.path.dirname(os.path.abspath(__file__))


def go_next(ctx):
    """A chevron to the right: the sign-in button's icon."""
    ctx.set_line_width(2)
    ctx.move_to(4.75, 1.75)
    ctx.line_to(11, 8)
    ctx.line_to(4.75, 14.25)
    ctx.stroke()


def almond(ctx):
    ctx.move_to(0.5, 8)
    ctx.curve_to(2.5, 0.75, 13.5, 0.75, 15.5, 8)
    ctx.curve_to(13.5, 15.25, 2.5, 15.25, 0.5, 8)
    ctx.close_path()


def eye(ctx):
    """A solid eye with a ring around the pupil, as bold as the theme's."""
    almond(ctx)
    ctx.fill()
    ctx.set_operator(cairo.OPERATOR_CLEAR)
    ctx.arc(8, 8, 3.4, 0, 2 * math.pi)
    ctx.fill()
    ctx.set_operator(cairo.OPERATOR_OVER)
    ctx.arc(8, 8, 1.9, 0, 2 * math.pi)
    ctx.fill()


def view_reveal(ctx):
    """An open eye: the password is hidden, pressing shows it."""
    eye(ctx)


def view_conceal(ctx):
    """A struck-through eye: the password is shown, pressing hides it."""
    eye(ctx)
    # Clear a band along the stroke so it reads on top of the eye.
    ctx.set_operator(cairo.OPERATOR_CLEAR)
    ctx.set_line_width(3.5)
    ctx.move_to(1.5, 0.5)
    ctx.line_to(14.5, 15.5)
    ctx.stroke()
    ctx.set_operator(cairo.OPERATOR_OVER)
    ctx.set_line_width(1.5)
    ctx.move_to(1.5, 0.5)
    ctx.line_to(14.5, 15.5)
    ctx.stroke()


def dialog_information(ctx):
    """A light bulb: the notice banner's icon."""
    ctx.set_line_width(1.5)
    ctx.move_to(6, 11.25)
    ctx.line_to(6, 9.9)
    ctx.arc(8, 5.75, 4.9, math.radians(116), math.radians(64))
    ctx.line_to(10, 11.25)
    ctx.close_path()
    ctx.stroke()
    ctx.set_source_rgba(0, 0, 0, 0.3)
    ctx.arc(8, 5.75, 1.5, 0, 2 * math.pi)
    ctx.fill()
    ctx.set_source_rgba(0, 0, 0, 1)
    ctx.rectangle(5.5, 13, 5, 2)
    ctx.fill()


def process_working(ctx):
    """A faint ring with a three-quarter arc; the spinner turns it."""
    ctx.set_line_width(2)
    ctx.set_source_rgba(0, 0, 0, 0.3)
    ctx.arc(8, 8, 6, 0, 2 * math.pi)
    ctx.stroke()
    ctx.set_source_rgba(0, 0, 0, 1)
    ctx.arc(8, 8, 6, -math.pi / 2, math.pi)
    ctx.stroke()


ICONS = {
    "velt-go-next-symbolic": go_next,
    "velt-view-reveal-symbolic": view_reveal,
    "velt-view-conceal-symbolic": view_conceal,
    "velt-dialog-information-symbolic": dialog_information,
    "velt-process-working-symbolic": process_working,
}


def draw(name, shape, size):
    surface = cairo.ImageSurface(cairo.FORMAT_ARGB32, size, size)
    ctx = cairo.Context(surface)
    ctx.scale(size / 16, size / 16)
    ctx.set_source_rgba(0, 0, 0, 1)
    ctx.set_line_cap(cairo.LINE_CAP_ROUND)
    ctx.set_line_join(cairo.LINE_JOIN_ROUND)
    shape(ctx)
    directory = os.path.join(HERE, f"{size}x{size}", "actions")
    os.makedirs(directory, exist_ok=True)
    surface.write_to_png(os.path.join(directory, f"{name}.symbolic.png"))


def main():
    for size in SIZES:
        for name, shape in ICONS.items():
            draw(name, shape, size)


if __name__ == "__main__":
    main()
