#!/usr/bin/python3
"""Builds the TaviSans font file from a system font with Chinese coverage.

Usage: make_tavisans.py SOURCE OUTPUT

SOURCE is a TrueType font or collection (the first face of a collection is
used); OUTPUT receives the same outlines under the family name "TaviSans",
style Regular. Bold text is emboldened by fontconfig's synthetic rule.
Needs python3-fonttools.
"""
import sys

from fontTools.ttLib import TTCollection, TTFont

FAMILY = "TaviSans"
STYLE = "Regular"

NAMES = {
    1: FAMILY,                 # family
    2: STYLE,                  # subfamily
    3: f"{FAMILY}-{STYLE}",    # unique id
    4: f"{FAMILY} {STYLE}",    # full name
    6: f"{FAMILY}-{STYLE}",    # PostScript name
    16: FAMILY,                # typographic family
    17: STYLE,                 # typographic subfamily
}


def load(path):
    if path.lower().endswith((".ttc", ".otc")):
        return TTCollection(path).fonts[0]
    return TTFont(path)


def main(source, output):
    font = load(source)
    table = font["name"]
    # Localised names of the source family would make fontconfig list the
    # face under its old family too; only our own names remain.
    table.names = [record for record in table.names if record.nameID not in NAMES and record.nameID not in (18, 21, 22)]
    for name_id, text in NAMES.items():
        table.setName(text, name_id, 3, 1, 0x409)  # Windows, Unicode BMP, English
        table.setName(text, name_id, 1, 0, 0)      # Macintosh, Roman, English
    font.save(output)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2])
