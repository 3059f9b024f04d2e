#!/usr/bin/python3
"""Builds the TaviSans font file from a system font with Chinese coverage.

Usage: make_tavisans.py SOURCE OUTPUT [TEXT_FILE...]

SOURCE is a TrueType font or collection (the first face of a collection is
used); OUTPUT receives the same outlines under the family name "TaviSans",
style Regular. Bold text is emboldened by fontconfig's synthetic rule.
Needs python3-fonttools.

With TEXT_FILEs (the program's sources) the font keeps only what the
interface writes: Latin text and punctuation, and every other character
that occurs in those files. The whole 4.6 MB face would be mapped by every
start for a few hundred characters; the cut keeps about 2 % of it. Text
from outside (node names from the controller, typed text) with characters
beyond the cut falls back to the desktop's fonts through fontconfig.
"""
import os
import sys

from fontTools import subset
from fontTools.ttLib import TTCollection, TTFont

# Always kept: printable ASCII and Latin-1, general punctuation, CJK
# punctuation, full-width forms and the replacement character.
KEPT_RANGES = [(0x20, 0x7E), (0xA0, 0xFF), (0x2000, 0x206F), (0x3000, 0x303F), (0xFF00, 0xFFEF), (0xFFFD, 0xFFFD)]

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


def interface_characters(text_files):
    characters = set()
    for low, high in KEPT_RANGES:
        characters.update(range(low, high + 1))
    for path in text_files:
        with open(path, encoding="utf-8") as text:
            characters.update(ord(c) for c in text.read() if ord(c) > 0x7E)
    return characters


def cut(font, characters):
    options = subset.Options()
    options.layout_features = ["*"]
    options.name_IDs = ["*"]
    options.name_languages = ["*"]
    options.notdef_outline = True
    options.hinting = True
    subsetter = subset.Subsetter(options)
    subsetter.populate(unicodes=characters)
    subsetter.subset(font)


def main(source, output, text_files):
    font = load(source)
    if text_files:
        cut(font, interface_characters(text_files))
    table = font["name"]
    # Localised names of the source family would make fontconfig list the
    # face under its old family too; only our own names remain.
    table.names = [record for record in table.names if record.nameID not in NAMES and record.nameID not in (18, 21, 22)]
    for name_id, text in NAMES.items():
        table.setName(text, name_id, 3, 1, 0x409)  # Windows, Unicode BMP, English
        table.setName(text, name_id, 1, 0, 0)      # Macintosh, Roman, English
    # Written beside and renamed into place: fontconfig trusts its cache of a
    # font folder while the folder's modification time is unchanged, and a
    # file rewritten in place leaves it so. A stale cache keeps the old cut's
    # coverage, and characters beyond the new cut then find no fallback.
    partial = output + ".partial"
    font.save(partial)
    os.replace(partial, output)


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2], sys.argv[3:])
