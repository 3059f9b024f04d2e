#!/usr/bin/python3
"""Cuts GTK's built-in Adwaita style sheets, light and dark, down to the
rules that can match the program's widgets.

    cut_theme.py LIBGTK OUTPUT_DIRECTORY

Reads the sheets from the resources of LIBGTK (the library the program is
built against) and writes OUTPUT_DIRECTORY/gtk.css and gtk-dark.css.

GTK parses its whole theme and builds its selector tree before the first
window exists, about as long as everything else in an empty window's start
together. Half of the theme's selectors name a widget this program never
makes (tree views, notebooks, scales, spin buttons, file and colour
choosers, ...) or a style class only other applications set; such a
selector cannot match anything here, so leaving it out changes no widget's
style. Every other rule is copied as it stands, declarations untouched, in
the same order, so the cascade among the rules kept is the same.
tests/ui/base_theme_test.cpp checks that each screen gets the same style
from the cut sheets as from GTK's own.
"""

import os
import re
import subprocess
import sys

# CSS node names of GTK 3 widgets the program never makes, with the nodes
# only those widgets have (a notebook's header and tabs, a scale's marks,
# a level bar's blocks, a list box's rows). The program's own widgets, and
# the ones GTK makes for them (an entry's menu and emoji chooser, menus,
# tooltips, dialogs, window decorations), use none of them.
UNUSED_NODES = frozenset("""
    acceleditor actionbar assistant block calendar colorchooser colorplane colorswatch combobox filechooser
    filechooserbutton header iconview infobar levelbar list mark marks menubar notebook paned paper placessidebar
    placesview printdialog row rubberband scale searchbar spinbutton stacksidebar stackswitcher statusbar switch
    tab tabs textview toolbar toolbutton treeview
""".split())

# Style classes that applications set on their own widgets (a header bar in
# selection mode, an in-app notification, a file chooser's path bar) and GTK
# never sets on the widgets it makes for ours.
UNUSED_CLASSES = frozenset("""
    app-notification content-view devel inline-toolbar location-bar path-bar primary-toolbar scale-popup selection-mode
    sidebar sidebar-button stack-switcher
""".split())


def top_level_split(text, separator):
    parts, depth, start = [], 0, 0
    for index, char in enumerate(text):
        if char == "(":
            depth += 1
        elif char == ")":
            depth -= 1
        elif char == separator and depth == 0:
            parts.append(text[start:index])
            start = index + 1
    parts.append(text[start:])
    return parts


def without_arguments(selector):
    # What :not() names is what the selector does not need.
    return re.sub(r"\([^()]*\)", "", selector)


def node_names(selector):
    for compound in re.split(r"\s*[\s>+~]\s*", without_arguments(selector).strip()):
        match = re.match(r"[A-Za-z][A-Za-z0-9_-]*", compound)
        if match:
            yield match.group(0)


def class_names(selector):
    return re.findall(r"\.([A-Za-z][A-Za-z0-9_-]*)", without_arguments(selector))


def can_match(selector):
    return UNUSED_NODES.isdisjoint(node_names(selector)) and UNUSED_CLASSES.isdisjoint(class_names(selector))


def block_end(css, opening):
    depth = 0
    for index in range(opening, len(css)):
        if css[index] == "{":
            depth += 1
        elif css[index] == "}":
            depth -= 1
            if depth == 0:
                return index + 1
    raise ValueError("unbalanced braces in the style sheet")


def cut(css):
    css = re.sub(r"/\*.*?\*/", "", css, flags=re.S)
    # A quoted brace or semicolon would throw the rule matching off; the
    # theme quotes only url() arguments.
    for quoted in re.findall(r"\"[^\"]*\"|'[^']*'", css):
        if any(char in quoted for char in "{};"):
            raise ValueError(f"a quoted brace or semicolon: {quoted}")
    out, position = [], 0
    while True:
        opening = css.find("{", position)
        statement_end = css.find(";", position)
        if statement_end >= 0 and (opening < 0 or statement_end < opening):
            out.append(css[position:statement_end + 1].strip())
            position = statement_end + 1
            continue
        if opening < 0:
            if css[position:].strip():
                raise ValueError("text after the last rule")
            break
        end = block_end(css, opening)
        prelude, block = css[position:opening].strip(), css[opening:end]
        position = end
        if prelude.startswith("@"):
            out.append(f"{prelude} {block}")
            continue
        kept = [s.strip() for s in top_level_split(prelude, ",") if can_match(s)]
        if kept:
            out.append(f"{', '.join(kept)} {block}")
    return "\n".join(out) + "\n"


def main():
    library, directory = sys.argv[1:3]
    os.makedirs(directory, exist_ok=True)
    for variant in ("", "-dark"):
        # The theme's gtk.css only imports this sheet.
        resource = f"/org/gtk/libgtk/theme/Adwaita/gtk-contained{variant}.css"
        css = subprocess.run(["gresource", "extract", library, resource], check=True, stdout=subprocess.PIPE).stdout
        with open(os.path.join(directory, f"gtk{variant}.css"), "w", encoding="utf-8") as f:
            f.write(cut(css.decode("utf-8")))


if __name__ == "__main__":
    main()
