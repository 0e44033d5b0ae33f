#!/usr/bin/python3
"""Builds the two embedded faces of "Vimbrel Sans" from Manrope (SIL Open Font License 1.1,
see MANROPE-LICENSE): VimbrelSansMedium.ttf from Manrope Medium and VimbrelSansSemiBold.ttf from
Manrope SemiBold.

Each face keeps Manrope's TrueType outlines, advance widths, pair kerning and hinting programs for
the 79 characters the editor draws, scaled to 1000 units per em so that the capitals are 700 units
tall, and carries fixed vertical metrics and names. The committed .ttf files are what the build
uses; run this script (with python3-fonttools and fonts-manrope installed) only to remake them:

    /usr/bin/python3 resources/make_fonts.py

The output is byte-for-byte reproducible: timestamps are fixed.
"""

import os
import sys

from fontTools import subset
from fontTools.pens.recordingPen import DecomposingRecordingPen
from fontTools.pens.ttGlyphPen import TTGlyphPen
from fontTools.ttLib import TTFont, newTable
from fontTools.ttLib.scaleUpem import scale_upem
from fontTools.ttLib.tables import otTables
from fontTools.ttLib.tables.ttProgram import Program

SOURCE_DIR = "/usr/share/fonts/truetype/manrope"
HERE = os.path.dirname(os.path.abspath(__file__))

FAMILY = "Vimbrel Sans"
STYLES = {"Medium": "Manrope-Medium.ttf", "SemiBold": "Manrope-SemiBold.ttf"}

# The space, punctuation, digits and letters the editor's captions, titles and value texts use.
CHARACTERS = " !\"#%&'()+,-./0123456789:;?" + "".join(map(chr, range(ord("A"), ord("Z") + 1))) \
    + "".join(map(chr, range(ord("a"), ord("z") + 1)))

UNITS_PER_EM = 1000
CAP_HEIGHT = 700
X_HEIGHT = 520
ASCENDER = 900
DESCENDER = -260

# 1 January 2024 00:00:00 UTC in seconds since 1904, the epoch of the 'head' table.
FIXED_TIMESTAMP = 3786825600


def decompose_outside_components(font, keep):
    """Turns every kept composite glyph whose components are not all kept into a simple glyph, so
    that the face holds exactly one glyph per character plus the missing glyph. Such a glyph loses
    its own instructions (its contours are a transformed copy of another glyph's); prep and the
    control values still grid-fit it."""
    glyf = font["glyf"]
    glyph_set = font.getGlyphSet()
    for name in keep:
        glyph = glyf[name]
        if not glyph.isComposite():
            continue
        if all(c.glyphName in keep for c in glyph.components):
            continue
        recording = DecomposingRecordingPen(glyph_set)
        glyph_set[name].draw(recording)
        pen = TTGlyphPen(None)
        recording.replay(pen)
        simple = pen.glyph()
        simple.program = Program()
        simple.program.fromBytecode(b"")
        glyf[name] = simple


def subset_font(font):
    cmap = font.getBestCmap()
    keep = {cmap[ord(c)] for c in CHARACTERS}
    decompose_outside_components(font, keep)
    options = subset.Options()
    options.layout_features = ["kern"]
    options.drop_tables += ["GSUB", "GDEF", "DSIG"]
    options.name_IDs = [1, 2]
    options.name_languages = ["*"]
    options.name_legacy = True
    options.notdef_outline = True
    options.glyph_names = False
    options.hinting = True
    options.legacy_kern = False
    options.prune_unicode_ranges = True
    subsetter = subset.Subsetter(options)
    subsetter.populate(unicodes=[ord(c) for c in CHARACTERS])
    subsetter.subset(font)


def scale_to_cap_height(font, source_cap_height):
    """Scales outlines, metrics, kerning and the control-value table so that the capitals are
    CAP_HEIGHT tall in a 1000-unit em."""
    factor = CAP_HEIGHT / source_cap_height
    # scale_upem scales by new/old units per em; pretending the source em is 1000/factor units
    # gives the wanted factor with a 1000-unit em.
    font["head"].unitsPerEm = round(UNITS_PER_EM / factor)
    factor = UNITS_PER_EM / font["head"].unitsPerEm
    scale_upem(font, UNITS_PER_EM)
    if "cvt " in font:
        cvt = font["cvt "]
        cvt.values = type(cvt.values)(cvt.values.typecode, (round(v * factor) for v in cvt.values))


def only_default_script_kerning(font):
    """One 'kern' feature under the default script, pointing at the one pair-kerning lookup."""
    gpos = font["GPOS"].table
    assert len(gpos.LookupList.Lookup) == 1 and gpos.LookupList.Lookup[0].LookupType == 2

    feature = otTables.Feature()
    feature.FeatureParams = None
    feature.LookupListIndex = [0]
    feature.LookupCount = 1
    record = otTables.FeatureRecord()
    record.FeatureTag = "kern"
    record.Feature = feature
    gpos.FeatureList.FeatureRecord = [record]
    gpos.FeatureList.FeatureCount = 1

    lang_sys = otTables.DefaultLangSys()
    lang_sys.LookupOrder = None
    lang_sys.ReqFeatureIndex = 0xFFFF
    lang_sys.FeatureIndex = [0]
    lang_sys.FeatureCount = 1
    script = otTables.Script()
    script.DefaultLangSys = lang_sys
    script.LangSysRecord = []
    script.LangSysCount = 0
    script_record = otTables.ScriptRecord()
    script_record.ScriptTag = "DFLT"
    script_record.Script = script
    gpos.ScriptList.ScriptRecord = [script_record]
    gpos.ScriptList.ScriptCount = 1
    if hasattr(gpos, "FeatureVariations"):
        gpos.FeatureVariations = None
    gpos.Version = 0x00010000


def set_names(font, style):
    name = newTable("name")
    name.names = []
    for name_id, value in ((1, FAMILY), (2, style)):
        name.setName(value, name_id, 1, 0, 0)  # Macintosh, Roman, English
        name.setName(value, name_id, 3, 1, 0x409)  # Windows, Unicode BMP, US English
    font["name"] = name


def set_metrics(font):
    hhea = font["hhea"]
    hhea.ascent, hhea.descent, hhea.lineGap = ASCENDER, DESCENDER, 0
    os2 = font["OS/2"]
    os2.sTypoAscender, os2.sTypoDescender, os2.sTypoLineGap = ASCENDER, DESCENDER, 0
    os2.usWinAscent, os2.usWinDescent = ASCENDER, -DESCENDER
    os2.sCapHeight, os2.sxHeight = CAP_HEIGHT, X_HEIGHT
    # Both faces share one weight and width class; they are told apart by their style names.
    os2.usWeightClass, os2.usWidthClass = 400, 5
    os2.fsSelection = (os2.fsSelection & ~0b0110_0001) | 0b0100_0000  # regular, not bold or italic
    os2.recalcAvgCharWidth(font)
    font["head"].macStyle = 0


def set_grid_fitting(font):
    gasp = newTable("gasp")
    gasp.version = 1
    # One range for every size: grid-fitting, grey-scale smoothing and their symmetric forms.
    gasp.gaspRange = {0xFFFF: 0x000F}
    font["gasp"] = gasp


def make_face(style, source_name):
    font = TTFont(os.path.join(SOURCE_DIR, source_name), recalcTimestamp=False)
    source_cap_height = font["OS/2"].sCapHeight
    subset_font(font)
    scale_to_cap_height(font, source_cap_height)
    only_default_script_kerning(font)
    set_names(font, style)
    set_metrics(font)
    set_grid_fitting(font)
    font["head"].created = FIXED_TIMESTAMP
    font["head"].modified = FIXED_TIMESTAMP
    assert len(font.getGlyphOrder()) == len(CHARACTERS) + 1, font.getGlyphOrder()
    out = os.path.join(HERE, "VimbrelSans" + style + ".ttf")
    font.save(out)
    return out


def main():
    for style, source_name in STYLES.items():
        print(make_face(style, source_name))
    return 0


if __name__ == "__main__":
    sys.exit(main())
