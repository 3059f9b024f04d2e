#!/usr/bin/python3
"""Draws the program's symbolic icons: every icon it shows, and the ones
GTK's own widgets ask for on its screens (through CSS in app/start/theme.cpp,
or by name where app/start/own_icons.cpp swaps ours in: the title bar's
window buttons and the Caps Lock warning).

GTK loads an icon theme's SVG icons through librsvg, which costs the
process several MiB and milliseconds for a handful of glyphs. These icons are
PNG files in GTK's symbolic PNG form (a `.symbolic.png` file is recoloured
with the widget's foreground colour like a symbolic SVG, without the SVG
loader): black shapes on transparency, on a 16-unit grid, at each size of
SIZES. They are compiled into the application library as resources and
found by their own names (velt-...-symbolic) through the icon theme. Their
shapes follow the Adwaita icons they replace (velt-X-symbolic for Adwaita's
X-symbolic), so the screens look as they did; the connection card's
padlock-and-globe (velt-vpn-lock-symbolic) has no Adwaita counterpart.

Regenerate with `/usr/bin/python3 app/start/icons/draw_icons.py` (needs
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


def rounded_rectangle(ctx, x, y, width, height, radius):
    ctx.new_sub_path()
    ctx.arc(x + width - radius, y + radius, radius, -math.pi / 2, 0)
    ctx.arc(x + width - radius, y + height - radius, radius, 0, math.pi / 2)
    ctx.arc(x + radius, y + height - radius, radius, math.pi / 2, math.pi)
    ctx.arc(x + radius, y + radius, radius, math.pi, 3 * math.pi / 2)
    ctx.close_path()


def polygon(ctx, points):
    ctx.move_to(*points[0])
    for point in points[1:]:
        ctx.line_to(*point)
    ctx.close_path()


def clear(ctx, shape):
    """Cuts `shape` (a function drawing a path) out of what is drawn."""
    ctx.set_operator(cairo.OPERATOR_CLEAR)
    shape()
    ctx.fill()
    ctx.set_operator(cairo.OPERATOR_OVER)


def faint(ctx, shape, alpha=0.35):
    """Draws `shape` (a function that fills or strokes) at the theme's faint alpha."""
    ctx.push_group()
    shape()
    ctx.pop_group_to_source()
    ctx.paint_with_alpha(alpha)
    ctx.set_source_rgba(0, 0, 0, 1)


def pan_down(ctx):
    """A solid triangle pointing down: drop-downs and an open expander."""
    polygon(ctx, [(2, 5), (14, 5), (8, 11)])
    ctx.fill()


def pan_up(ctx):
    """A solid triangle pointing up: a menu's upper scroll arrow."""
    polygon(ctx, [(2, 11), (14, 11), (8, 5)])
    ctx.fill()


def pan_end(ctx):
    """A solid triangle pointing to the end: a closed expander."""
    polygon(ctx, [(5, 2), (11, 8), (5, 14)])
    ctx.fill()


def edit_copy(ctx):
    """Two rounded squares, the back one showing only its top-left corner."""
    ctx.set_line_width(2)
    ctx.move_to(10, 3)
    ctx.arc_negative(8, 3, 2, 0, -math.pi / 2)
    ctx.arc_negative(3, 3, 2, -math.pi / 2, math.pi)
    ctx.arc_negative(3, 8, 2, math.pi, math.pi / 2)
    ctx.stroke()
    rounded_rectangle(ctx, 6, 6, 9, 9, 2)
    ctx.stroke()


def web_browser(ctx):
    """A globe open at the lower left, where a pointer sits."""
    ctx.set_line_width(2)
    ctx.set_line_cap(cairo.LINE_CAP_BUTT)
    ctx.new_sub_path()
    ctx.arc(8, 8, 6, math.radians(162), math.radians(439))
    ctx.stroke()
    ctx.set_line_cap(cairo.LINE_CAP_ROUND)

    def land():
        ctx.move_to(3.2, 7.3)
        ctx.curve_to(3.6, 5.2, 5.0, 3.9, 6.6, 3.4)
        ctx.line_to(6.0, 4.8)
        ctx.line_to(4.6, 6.0)
        ctx.close_path()
        ctx.move_to(8.2, 3.1)
        ctx.curve_to(10.6, 3.2, 12.5, 5.0, 12.9, 7.4)
        ctx.line_to(11.0, 7.0)
        ctx.line_to(10.0, 8.6)
        ctx.line_to(9.4, 6.4)
        ctx.line_to(10.6, 5.0)
        ctx.close_path()
        ctx.fill()

    faint(ctx, land)
    ctx.set_line_width(0.8)
    polygon(ctx, [(8, 4.85), (8, 15.2), (5.66, 12.94), (4.3, 15.6), (2.9, 14.9), (4.1, 12.0), (1.14, 12.0)])
    ctx.fill_preserve()
    ctx.stroke()


def insert_link(ctx):
    """Two chain links apart, the gap between them and an arrow below."""
    ctx.move_to(4.2, 4)
    ctx.curve_to(4.6, 2.8, 5.7, 2, 7, 2)
    ctx.line_to(9, 2)
    ctx.curve_to(10.3, 2, 11.4, 2.8, 11.8, 4)
    ctx.close_path()
    ctx.fill()
    ctx.set_line_width(2)
    ctx.move_to(1, 6)
    ctx.line_to(6, 6)
    ctx.move_to(10, 6)
    ctx.line_to(15, 6)
    ctx.stroke()
    ctx.move_to(5.2, 8)
    ctx.line_to(10.8, 8)
    ctx.curve_to(10.4, 9.2, 9.3, 10, 8, 10)
    ctx.curve_to(6.7, 10, 5.6, 9.2, 5.2, 8)
    ctx.close_path()
    ctx.fill()
    ctx.set_line_width(0.6)
    polygon(ctx, [(5.3, 12.3), (10.7, 12.3), (10.7, 12.9), (8, 14.8), (5.3, 12.9)])
    ctx.fill_preserve()
    ctx.stroke()


def system_search(ctx):
    """A magnifying glass."""
    ctx.set_line_width(2)
    ctx.arc(6.5, 6.5, 5.5, 0, 2 * math.pi)
    ctx.stroke()
    ctx.move_to(10.7, 10.7)
    ctx.line_to(14.6, 14.6)
    ctx.stroke()


def software_update_available(ctx):
    """A notched badge with an up arrow cut out of it."""
    rounded_rectangle(ctx, 2, 2, 12, 12, 1)
    ctx.fill()
    ctx.set_line_width(1.4)
    polygon(ctx, [(8, 0.7), (15.3, 8), (8, 15.3), (0.7, 8)])
    ctx.fill_preserve()
    ctx.stroke()
    clear(ctx, lambda: polygon(ctx, [(8, 5), (11, 8), (11, 9), (9, 9), (9, 11), (7, 11), (7, 9), (5, 9), (5, 8)]))


def changes_prevent(ctx):
    """A closed padlock."""
    ctx.set_line_width(2)
    ctx.move_to(5, 7)
    ctx.arc(8, 5, 3, math.pi, 2 * math.pi)
    ctx.line_to(11, 7)
    ctx.stroke()
    rounded_rectangle(ctx, 2, 7, 12, 8, 1)
    ctx.fill()


def power_profile_balanced(ctx):
    """A gauge with its needle up and the upper end of the scale faint."""
    ctx.set_line_width(2)
    ctx.arc(8, 9, 7, math.radians(135), math.radians(405))
    ctx.stroke()

    def upper_end():
        ctx.arc(8, 9, 7, 0, math.pi / 4)
        ctx.arc_negative(8, 9, 4, math.pi / 4, 0)
        ctx.close_path()
        ctx.fill()

    faint(ctx, upper_end)
    polygon(ctx, [(7, 9), (7, 4), (8, 3), (9, 4), (9, 9)])
    ctx.fill()
    ctx.arc(8, 9, 2, 0, 2 * math.pi)
    ctx.fill()


def window_close(ctx):
    """A cross with square ends."""
    ctx.rectangle(4, 4, 8, 8)
    ctx.clip()
    ctx.set_line_width(1.9)
    ctx.set_line_cap(cairo.LINE_CAP_SQUARE)
    ctx.move_to(4, 4)
    ctx.line_to(12, 12)
    ctx.move_to(12, 4)
    ctx.line_to(4, 12)
    ctx.stroke()
    ctx.reset_clip()


def view_refresh(ctx):
    """A circular arrow turning clockwise, its head at the upper right."""
    ctx.set_line_width(2)
    ctx.set_line_cap(cairo.LINE_CAP_ROUND)
    ctx.arc(7.5, 8.5, 6.5, math.radians(30), math.radians(325))
    ctx.stroke()
    ctx.set_line_join(cairo.LINE_JOIN_MITER)
    ctx.move_to(10.5, 7)
    ctx.line_to(14, 7)
    ctx.line_to(14, 3)
    ctx.stroke()
    ctx.set_line_join(cairo.LINE_JOIN_ROUND)


def avatar_default(ctx):
    """A head and shoulders."""
    ctx.arc(8, 4, 3, 0, 2 * math.pi)
    ctx.fill()
    ctx.move_to(2, 12.5)
    ctx.arc(6.5, 12.5, 4.5, math.pi, 3 * math.pi / 2)
    ctx.arc(9.5, 12.5, 4.5, 3 * math.pi / 2, 2 * math.pi)
    ctx.arc(12, 13, 2, 0, math.pi / 2)
    ctx.arc(4, 13, 2, math.pi / 2, math.pi)
    ctx.close_path()
    ctx.fill()


def emblem_system(ctx):
    """A gear with eight teeth around a round hole."""
    ctx.arc(8, 8, 5.6, 0, 2 * math.pi)
    ctx.fill()
    for tooth in range(8):
        ctx.save()
        ctx.translate(8, 8)
        ctx.rotate(tooth * math.pi / 4)
        rounded_rectangle(ctx, -1.2, -8, 2.4, 4, 1)
        ctx.fill()
        ctx.restore()
    clear(ctx, lambda: ctx.arc(8, 8, 2.8, 0, 2 * math.pi))


def x_office_presentation(ctx):
    """A board on a stand with a pie chart cut out of it."""
    ctx.set_line_width(2)
    ctx.move_to(1, 3)
    ctx.line_to(15, 3)
    ctx.stroke()
    ctx.rectangle(1, 3, 14, 9)
    ctx.fill()
    ctx.set_line_width(1)
    ctx.move_to(8, 12)
    ctx.line_to(8, 13.6)
    ctx.move_to(5.4, 15.1)
    ctx.line_to(8, 13.4)
    ctx.line_to(10.6, 15.1)
    ctx.stroke()

    def pie():
        ctx.move_to(7, 7)
        ctx.arc(7, 7, 2, 0, 3 * math.pi / 2)
        ctx.close_path()
        ctx.move_to(8, 6)
        ctx.arc(8, 6, 2, -math.pi / 2, 0)
        ctx.close_path()

    clear(ctx, pie)


def system_log_out(ctx):
    """A circle open to the right with an arrow leaving through the gap."""
    ctx.set_line_width(2)
    ctx.arc(7, 8, 6, math.radians(55), math.radians(305))
    ctx.stroke()
    ctx.move_to(7, 8)
    ctx.line_to(12, 8)
    ctx.stroke()
    ctx.set_line_width(1)
    polygon(ctx, [(12, 5.5), (13, 5.5), (15.5, 8), (13, 10.5), (12, 10.5)])
    ctx.fill_preserve()
    ctx.stroke()


def shield(ctx, left, top, right, bottom, shoulder):
    """A shield's outline: flat top, straight sides, a point at the bottom."""
    middle = (left + right) / 2
    ctx.move_to(left, top)
    ctx.line_to(right, top)
    ctx.line_to(right, shoulder)
    ctx.curve_to(right, shoulder + 2.6, middle + 2.8, bottom - 1.2, middle, bottom)
    ctx.curve_to(middle - 2.8, bottom - 1.2, left, shoulder + 2.6, left, shoulder)
    ctx.close_path()


def shield_safe(ctx):
    """An outlined shield with a tick: the connection is verified."""
    ctx.set_line_width(1.5)
    shield(ctx, 2.25, 1.25, 13.75, 14.75, 8.5)
    ctx.stroke()
    ctx.set_line_width(1.75)
    ctx.move_to(5.1, 7.9)
    ctx.line_to(7.2, 10)
    ctx.line_to(10.9, 5.6)
    ctx.stroke()


def vpn_lock(ctx):
    """An outlined globe with a padlock at its upper right: not connected."""
    ctx.push_group()
    ctx.set_line_width(1.25)
    ctx.arc(6.75, 9.25, 5.75, 0, 2 * math.pi)
    ctx.stroke()
    # A meridian, drawn as a circle squeezed sideways.
    ctx.save()
    ctx.translate(6.75, 9.25)
    ctx.scale(2.5, 5.75)
    ctx.arc(0, 0, 1, 0, 2 * math.pi)
    ctx.restore()
    ctx.stroke()
    ctx.move_to(1, 9.25)
    ctx.line_to(12.5, 9.25)
    ctx.stroke()
    # The globe gives way around the padlock.
    clear(ctx, lambda: rounded_rectangle(ctx, 8.25, 0, 7.75, 9.5, 1.5))
    ctx.pop_group_to_source()
    ctx.paint()
    ctx.set_source_rgba(0, 0, 0, 1)
    ctx.set_line_width(1.25)
    ctx.move_to(10.5, 5)
    ctx.line_to(10.5, 3.25)
    ctx.arc(12.25, 3.25, 1.75, math.pi, 2 * math.pi)
    ctx.line_to(14, 5)
    ctx.stroke()
    rounded_rectangle(ctx, 9.25, 4.75, 6, 4.25, 0.75)
    ctx.fill()


def caps_lock(ctx):
    """An outlined arrow up over a bar: Caps Lock is on."""
    ctx.set_line_width(1.5)
    polygon(ctx, [(8, 1.5), (14, 7.75), (10.5, 7.75), (10.5, 11), (5.5, 11), (5.5, 7.75), (2, 7.75)])
    ctx.stroke()
    ctx.rectangle(5.5, 13, 5, 2)
    ctx.fill()


def window_minimize(ctx):
    """A bar along the bottom."""
    ctx.rectangle(4, 10, 8, 2)
    ctx.fill()


def window_maximize(ctx):
    """An outlined square."""
    ctx.set_line_width(1.5)
    rounded_rectangle(ctx, 4.25, 4.25, 7.5, 7.5, 1)
    ctx.stroke()


def window_restore(ctx):
    """An outlined square in front of the corner of another."""
    ctx.set_line_width(1.5)
    rounded_rectangle(ctx, 3.75, 6.25, 6, 6, 1)
    ctx.stroke()
    ctx.move_to(6.25, 3.75)
    ctx.line_to(12.25, 3.75)
    ctx.line_to(12.25, 9.75)
    ctx.stroke()


STAR = [(8, 0.75), (10.4, 5.4), (15.25, 5.45), (11.9, 9.3), (12.8, 14.55), (8, 12.1), (3.2, 14.55), (4.1, 9.3),
        (0.75, 5.45), (5.6, 5.4)]


def star(ctx):
    ctx.set_line_width(1.4)
    polygon(ctx, STAR)
    ctx.fill_preserve()
    ctx.stroke()


def starred(ctx):
    """A solid five-pointed star: a favourite."""
    star(ctx)


def non_starred(ctx):
    """A faint hollow star: not a favourite."""

    def outline():
        star(ctx)
        # The hole: the star shrunk about its middle.
        centre_x, centre_y = 8, 8.3
        clear(ctx, lambda: polygon(ctx, [(centre_x + (x - centre_x) * 0.45, centre_y + (y - centre_y) * 0.45)
                                         for x, y in STAR]))

    faint(ctx, outline)


def thunderbolt(ctx):
    """A disc split by a lightning bolt whose ends stick out of it."""
    ctx.move_to(7.85, 6)
    ctx.line_to(11.55, 6)
    ctx.line_to(7.2, 12.25)
    ctx.line_to(8.9, 12.4)
    ctx.line_to(4.7, 16)
    ctx.line_to(6.65, 14.95)
    ctx.curve_to(7, 15, 7.7, 15, 8, 15)
    ctx.arc_negative(8, 8, 7, math.pi / 2, 0)
    ctx.curve_to(15, 5.5, 13.7, 3, 11, 1.7)
    ctx.line_to(11.15, 0)
    ctx.close_path()
    ctx.fill()
    ctx.move_to(4.6, 14.1)
    ctx.line_to(4.9, 10.4)
    ctx.line_to(5.9, 11.6)
    ctx.line_to(7.7, 8)
    ctx.line_to(4, 8)
    ctx.line_to(7.15, 1.05)
    ctx.curve_to(3.7, 1.5, 1, 4.45, 1, 8)
    ctx.curve_to(1, 10.6, 2.45, 12.9, 4.6, 14.1)
    ctx.close_path()
    ctx.fill()


ICONS = {
    "velt-go-next-symbolic": go_next,
    "velt-view-reveal-symbolic": view_reveal,
    "velt-view-conceal-symbolic": view_conceal,
    "velt-dialog-information-symbolic": dialog_information,
    "velt-process-working-symbolic": process_working,
    "velt-pan-down-symbolic": pan_down,
    "velt-pan-up-symbolic": pan_up,
    "velt-pan-end-symbolic": pan_end,
    "velt-edit-copy-symbolic": edit_copy,
    "velt-web-browser-symbolic": web_browser,
    "velt-insert-link-symbolic": insert_link,
    "velt-system-search-symbolic": system_search,
    "velt-software-update-available-symbolic": software_update_available,
    "velt-changes-prevent-symbolic": changes_prevent,
    "velt-power-profile-balanced-symbolic": power_profile_balanced,
    "velt-window-close-symbolic": window_close,
    "velt-view-refresh-symbolic": view_refresh,
    "velt-avatar-default-symbolic": avatar_default,
    "velt-emblem-system-symbolic": emblem_system,
    "velt-x-office-presentation-symbolic": x_office_presentation,
    "velt-system-log-out-symbolic": system_log_out,
    "velt-shield-safe-symbolic": shield_safe,
    "velt-vpn-lock-symbolic": vpn_lock,
    "velt-caps-lock-symbolic": caps_lock,
    "velt-window-minimize-symbolic": window_minimize,
    "velt-window-maximize-symbolic": window_maximize,
    "velt-window-restore-symbolic": window_restore,
    "velt-starred-symbolic": starred,
    "velt-non-starred-symbolic": non_starred,
    "velt-thunderbolt-symbolic": thunderbolt,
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
