/*
 * Checks the two embedded Vimbrel Sans faces in two ways. First it reads their raw bytes with a
 * small sfnt reader: the table directory, checksums, metrics, names, character maps, kerning and
 * hinting flags. Then it checks them as loaded faces through medium(), semiBold(), fonts::label,
 * fonts::heading and VimbrelLookAndFeel. Sfnt builds its map of tables once, in the constructor.
 * After that, every test reads fields at fixed offsets from a table's start using u16, s16, u32,
 * tag and text. The byte-level tests are parameterised over faceFiles, so each one runs once for
 * Medium and once for SemiBold.
 */
#include "UiTestSupport.h"

#include "BinaryData.h"
#include "ui/Fonts.h"
#include "ui/VimbrelLookAndFeel.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>

using namespace vimbrel::ui;
using vimbrel::ui::test::GuiTest;

namespace
{
// The characters the faces cover: the missing glyph plus one glyph for each of these.
const std::string characters =
    " !\"#%&'()+,-./0123456789:;?ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// A minimal big-endian reader of the sfnt container, independent of FreeType and of the script that
// wrote the files.
class Sfnt
{
public:
    // The data must point at the first byte of a whole font, because every later read is an offset
    // from it. The offset subtable gives the number of tables at byte 4, and the table records
    // start at byte 12.
    explicit Sfnt(const char* data) : bytes(reinterpret_cast<const std::uint8_t*>(data))
    {
        const int count = u16(4);
        for (int i = 0; i < count; ++i)
        {
            // Each table record is 16 bytes: tag, checksum, offset, length. Table 2, for example,
            // starts at 12 + 32 = 44.
            const int record = 12 + 16 * i;
            // Reordered into Table's field order: offset from record+8, size from record+12,
            // checksum from record+4.
            tables[tag(record)] = {u32(record + 8), u32(record + 12), u32(record + 4)};
        }
    }

    // Where one table lies in the file, and the checksum the directory records for it.
    struct Table
    {
        std::uint32_t offset, size, checksum;
    };

    // Big-endian, as every sfnt field is. Bytes 00 01 00 00 read as 0x00010000.
    std::uint32_t u32(std::size_t at) const
    {
        return (std::uint32_t(bytes[at]) << 24) | (std::uint32_t(bytes[at + 1]) << 16) |
               (std::uint32_t(bytes[at + 2]) << 8) | bytes[at + 3];
    }
    int u16(std::size_t at) const { return (bytes[at] << 8) | bytes[at + 1]; }
    // Reinterprets the 16-bit pattern as signed, so 0xFEFC reads as -260 rather than 65276.
    int s16(std::size_t at) const { return static_cast<std::int16_t>(u16(at)); }
    std::string tag(std::size_t at) const
    {
        return std::string(reinterpret_cast<const char*>(bytes + at), 4);
    }
    std::string text(std::size_t at, int size) const
    {
        return std::string(reinterpret_cast<const char*>(bytes + at), static_cast<std::size_t>(size));
    }

    bool has(const std::string& t) const { return tables.count(t) != 0; }
    std::uint32_t at(const std::string& t) const { return tables.at(t).offset; }

    // The table's sum of big-endian 32-bit words, the head table's checksum adjustment taken as 0.
    std::uint32_t checksum(const std::string& t) const
    {
        const auto& table = tables.at(t);
        std::uint32_t sum = 0;
        // A length that is not a multiple of 4 is padded with zero bytes in the last word, and the
        // sum wraps modulo 2^32 through unsigned overflow.
        for (std::uint32_t i = 0; i < table.size; i += 4)
        {
            std::uint32_t word = 0;
            for (std::uint32_t k = 0; k < 4; ++k)
                word = (word << 8) | (i + k < table.size ? bytes[table.offset + i + k] : 0u);
            // Bytes 8 to 11 of head hold checksumAdjustment, which depends on the whole file's
            // sum, so it is left out of head's own checksum.
            if (t == "head" && i == 8)
                word = 0;
            sum += word;
        }
        return sum;
    }

    // Glyph index for a code point through a format 4 character-map subtable.
    int glyphFor(std::uint32_t subtable, int code) const
    {
        // The subtable stores twice the segment count at byte 6. The end codes follow at byte 14,
        // then a 2-byte pad, then the start codes, the deltas and the range offsets, each as an
        // array of segment-count entries.
        const int segments = u16(subtable + 6) / 2;
        const std::uint32_t ends = subtable + 14;
        const std::uint32_t starts = ends + 2u * segments + 2;
        const std::uint32_t deltas = starts + 2u * segments;
        const std::uint32_t rangeOffsets = deltas + 2u * segments;
        // Segments are sorted by end code, so the first segment whose end is at or above the code
        // is the only one that can hold it. If that segment starts above the code, the code is
        // unmapped.
        for (int s = 0; s < segments; ++s)
        {
            if (code > u16(ends + 2u * s))
                continue;
            if (code < u16(starts + 2u * s))
                return 0;
            const int rangeOffset = u16(rangeOffsets + 2u * s);
            // With no range offset the glyph is the code plus the delta, modulo 65536. For
            // instance, code 65 with delta -29 gives glyph 36.
            if (rangeOffset == 0)
                return (code + s16(deltas + 2u * s)) & 0xffff;
            // A nonzero range offset counts bytes from this segment's own range-offset entry into
            // the glyph array, stepping 2 bytes per code past the segment's start.
            const std::uint32_t glyphAt =
                rangeOffsets + 2u * s + rangeOffset + 2u * (code - u16(starts + 2u * s));
            const int glyph = u16(glyphAt);
            return glyph == 0 ? 0 : (glyph + s16(deltas + 2u * s)) & 0xffff;
        }
        return 0;
    }

    std::map<std::string, Table> tables;

private:
    const std::uint8_t* bytes;
};

// One embedded face: its bytes, its byte count from BinaryData, and the style name that its name
// table and loaded face should carry.
struct FaceFile
{
    const char* data;
    int size;
    const char* style;
};

const FaceFile faceFiles[] = {
    {BinaryData::VimbrelSansMedium_ttf, BinaryData::VimbrelSansMedium_ttfSize, "Medium"},
    {BinaryData::VimbrelSansSemiBold_ttf, BinaryData::VimbrelSansSemiBold_ttfSize, "SemiBold"},
};

class FontFileTest : public ::testing::TestWithParam<FaceFile>
{
};
} // namespace

TEST_P(FontFileTest, IsATrueTypeFaceWithHintingProgramsAndIntactTables)
{
    const Sfnt font(GetParam().data);
    // Version 0x00010000 marks TrueType outlines, while OTTO would mark CFF ones. fpgm and prep
    // must be non-empty, so the face carries hinting programs.
    EXPECT_EQ(font.u32(0), 0x00010000u) << "sfnt version 1.0: TrueType outlines";
    for (const char* t : {"glyf", "loca", "fpgm", "prep", "cvt ", "head", "hhea", "hmtx", "maxp", "OS/2",
                          "cmap", "name", "post", "GPOS", "gasp"})
        EXPECT_TRUE(font.has(t)) << t;
    EXPECT_FALSE(font.has("CFF ")) << "no PostScript outlines";
    EXPECT_FALSE(font.has("kern")) << "kerning lives in GPOS only";
    EXPECT_GT(font.tables.at("fpgm").size, 0u);
    EXPECT_GT(font.tables.at("prep").size, 0u);

    // Every table must lie inside the file before its bytes are summed. ASSERT stops the test at
    // the first table that overruns.
    for (const auto& [name, table] : font.tables)
    {
        ASSERT_LE(table.offset + table.size, static_cast<std::uint32_t>(GetParam().size)) << name;
        EXPECT_EQ(font.checksum(name), table.checksum) << name;
    }
    EXPECT_EQ(font.u32(font.at("head") + 12), 0x5F0F3CF5u) << "head magic number";
}

TEST_P(FontFileTest, HasTheFixedEmAndVerticalMetrics)
{
    const Sfnt font(GetParam().data);
    const auto head = font.at("head");
    const auto hhea = font.at("hhea");
    const auto os2 = font.at("OS/2");

    // head+18 is unitsPerEm. hhea+4, +6 and +8 are ascender, descender and line gap. They agree
    // with the OS/2 typo and Windows values below, so each platform's line height is the same 1160
    // units.
    EXPECT_EQ(font.u16(head + 18), 1000) << "units per em";
    EXPECT_EQ(font.s16(hhea + 4), 900);
    EXPECT_EQ(font.s16(hhea + 6), -260);
    EXPECT_EQ(font.s16(hhea + 8), 0);

    // The x-height at OS/2+86 and the cap height at +88 exist only from version 2 onwards. Without
    // them those reads would land in other fields.
    ASSERT_GE(font.u16(os2), 2) << "OS/2 version with cap height and x-height";
    EXPECT_EQ(font.u16(os2 + 4), 400) << "weight class";
    EXPECT_EQ(font.u16(os2 + 6), 5) << "width class";
    EXPECT_EQ(font.s16(os2 + 68), 900) << "typo ascender";
    EXPECT_EQ(font.s16(os2 + 70), -260) << "typo descender";
    EXPECT_EQ(font.s16(os2 + 72), 0) << "typo line gap";
    EXPECT_EQ(font.u16(os2 + 74), 900) << "Windows ascent";
    EXPECT_EQ(font.u16(os2 + 76), 260) << "Windows descent";
    EXPECT_EQ(font.s16(os2 + 86), 520) << "x-height";
    EXPECT_EQ(font.s16(os2 + 88), 700) << "cap height";
}

TEST_P(FontFileTest, NamesOnlyTheFamilyAndStyleOnMacintoshAndWindows)
{
    const Sfnt font(GetParam().data);
    const auto name = font.at("name");
    const int count = font.u16(name + 2);
    // The name table holds a count at +2 and the string storage offset at +4. Its 12-byte records
    // begin at +6.
    const auto strings = name + static_cast<std::uint32_t>(font.u16(name + 4));

    std::set<std::string> records;
    for (int i = 0; i < count; ++i)
    {
        const auto record = name + 6 + 12u * static_cast<std::uint32_t>(i);
        const int platform = font.u16(record);
        const int encoding = font.u16(record + 2);
        const int language = font.u16(record + 4);
        const int id = font.u16(record + 6);
        auto value =
            font.text(strings + static_cast<std::uint32_t>(font.u16(record + 10)), font.u16(record + 8));
        // Windows names are UTF-16BE. Keeping every second byte keeps the low byte, which
        // reproduces ASCII text such as the family name.
        if (platform == 3)
        {
            std::string narrow;
            for (std::size_t k = 1; k < value.size(); k += 2)
                narrow += value[k];
            value = narrow;
        }
        records.insert(std::to_string(platform) + "/" + std::to_string(encoding) + "/" +
                       std::to_string(language) + "/" + std::to_string(id) + "=" + value);
    }

    const std::string style = GetParam().style;
    const std::set<std::string> expected{"1/0/0/1=Vimbrel Sans", "1/0/0/2=" + style,
                                         "3/1/1033/1=Vimbrel Sans", "3/1/1033/2=" + style};
    EXPECT_EQ(records, expected);
}

TEST_P(FontFileTest, MapsExactlyTheSeventyNineCharactersToEightyGlyphs)
{
    const Sfnt font(GetParam().data);
    // maxp+4 is numGlyphs: the 79 characters plus the missing glyph, index 0.
    EXPECT_EQ(font.u16(font.at("maxp") + 4), 80) << "glyph count";

    const auto cmap = font.at("cmap");
    const int subtables = font.u16(cmap + 2);
    std::set<std::pair<int, int>> platforms;
    for (int i = 0; i < subtables; ++i)
    {
        const auto record = cmap + 4 + 8u * static_cast<std::uint32_t>(i);
        // A subtable's offset counts from the start of cmap, not from the record.
        const auto subtable = cmap + font.u32(record + 4);
        platforms.insert({font.u16(record), font.u16(record + 2)});
        ASSERT_EQ(font.u16(subtable), 4) << "format 4";

        std::set<int> glyphs;
        // All 65536 BMP code points are walked per subtable. A code maps to a glyph only if it is
        // one of the listed ASCII characters.
        for (int code = 0; code < 0x10000; ++code)
        {
            const int glyph = font.glyphFor(subtable, code);
            const bool listed = code < 128 && characters.find(static_cast<char>(code)) != std::string::npos;
            EXPECT_EQ(glyph != 0, listed) << "code point " << code;
            if (glyph != 0)
            {
                EXPECT_LT(glyph, 80);
                glyphs.insert(glyph);
            }
        }
        // Distinct glyph indices must equal the number of characters, so no two characters share a
        // glyph. EXPECT_LT also keeps every index within the 80 glyphs.
        EXPECT_EQ(glyphs.size(), characters.size()) << "one glyph for each character";
    }
    // Platform 0 encoding 3 is Unicode BMP and platform 3 encoding 1 is Windows Unicode. One
    // subtable of each, and no others.
    EXPECT_EQ(platforms, (std::set<std::pair<int, int>>{{0, 3}, {3, 1}})) << "Unicode and Windows";
}

TEST_P(FontFileTest, KernsWithOnePairLookupUnderTheDefaultScriptAndGridFitsAtAllSizes)
{
    const Sfnt font(GetParam().data);
    const auto gpos = font.at("GPOS");
    // The GPOS header holds 16-bit offsets at +4, +6 and +8 to the script, feature and lookup
    // lists, each counted from the table's start.
    const auto scripts = gpos + static_cast<std::uint32_t>(font.u16(gpos + 4));
    const auto features = gpos + static_cast<std::uint32_t>(font.u16(gpos + 6));
    const auto lookups = gpos + static_cast<std::uint32_t>(font.u16(gpos + 8));

    ASSERT_EQ(font.u16(scripts), 1);
    EXPECT_EQ(font.tag(scripts + 2), "DFLT");
    // A script record is a 4-byte tag plus a 2-byte offset, so the only record's offset sits at
    // scripts+6. The script table's own offsets count from the script table.
    const auto script = scripts + static_cast<std::uint32_t>(font.u16(scripts + 6));
    EXPECT_EQ(font.u16(script + 2), 0) << "no language systems besides the default";
    const auto langSys = script + static_cast<std::uint32_t>(font.u16(script));
    // LangSys holds featureIndexCount at +4 and the first feature index at +6. The default
    // language system uses exactly feature 0, which is kern.
    ASSERT_EQ(font.u16(langSys + 4), 1);
    EXPECT_EQ(font.u16(langSys + 6), 0);

    ASSERT_EQ(font.u16(features), 1);
    EXPECT_EQ(font.tag(features + 2), "kern");
    const auto feature = features + static_cast<std::uint32_t>(font.u16(features + 6));
    // A feature table holds lookupIndexCount at +2. The one lookup it names is lookup 0.
    ASSERT_EQ(font.u16(feature + 2), 1);
    EXPECT_EQ(font.u16(feature + 4), 0);

    ASSERT_EQ(font.u16(lookups), 1);
    const auto lookup = lookups + static_cast<std::uint32_t>(font.u16(lookups + 2));
    // Lookup type at +0, flag at +2 and subtable count at +4. Type 2 is pair positioning.
    EXPECT_EQ(font.u16(lookup), 2) << "pair adjustment";
    EXPECT_GT(font.u16(lookup + 4), 0) << "with pairs";

    const auto gasp = font.at("gasp");
    // gasp has a version at +0 and a range count at +2. The one range's maximum size of 0xFFFF
    // makes its behaviour apply at every pixel size.
    ASSERT_EQ(font.u16(gasp + 2), 1) << "one range";
    EXPECT_EQ(font.u16(gasp + 4), 0xffff) << "covering every size";
    EXPECT_EQ(font.u16(gasp + 6), 0x000f) << "grid-fit, grey-scale, and both symmetric";
}

// The name generator appends the style, so the instances read BothFaces/FontFileTest.X/Medium and
// .../SemiBold.
INSTANTIATE_TEST_SUITE_P(BothFaces, FontFileTest, ::testing::ValuesIn(faceFiles),
                         [](const auto& face) { return std::string(face.param.style); });

using Fonts = GuiTest;

TEST_F(Fonts, LoadAsVimbrelSansMediumAndSemiBoldWithOutlinesForEveryCharacter)
{
    EXPECT_EQ(medium()->getName(), "Vimbrel Sans");
    EXPECT_EQ(medium()->getStyle(), "Medium");
    EXPECT_EQ(semiBold()->getName(), "Vimbrel Sans");
    EXPECT_EQ(semiBold()->getStyle(), "SemiBold");

    for (const auto& face : {medium(), semiBold()})
    {
        juce::Array<int> glyphs;
        juce::Array<float> offsets;
        // The leading space is skipped because it has no outline. Every remaining character must
        // produce exactly one glyph with a non-empty path.
        face->getGlyphPositions(juce::String(characters.substr(1)), glyphs, offsets);
        ASSERT_EQ(glyphs.size(), static_cast<int>(characters.size()) - 1);
        for (int i = 0; i < glyphs.size(); ++i)
        {
            juce::Path outline;
            EXPECT_TRUE(face->getOutlineForGlyph(glyphs[i], outline));
            EXPECT_FALSE(outline.isEmpty()) << "'" << characters[static_cast<std::size_t>(i) + 1] << "'";
        }
    }
}

TEST_F(Fonts, AreMadeOnceAndSharedByEveryFontAndEveryLookAndFeel)
{
    auto* mediumFace = medium().get();
    auto* semiBoldFace = semiBold().get();
    EXPECT_EQ(medium().get(), mediumFace);
    EXPECT_EQ(semiBold().get(), semiBoldFace);
    EXPECT_NE(mediumFace, semiBoldFace);

    // Fonts of any height reuse the same typeface object rather than loading a new face per size.
    EXPECT_EQ(fonts::label(12.0f).getTypefacePtr().get(), mediumFace);
    EXPECT_EQ(fonts::label(30.0f).getTypefacePtr().get(), mediumFace);
    EXPECT_EQ(fonts::heading(11.5f).getTypefacePtr().get(), semiBoldFace);

    // Two editors' look-and-feels, one after the other, hand the same Medium face to framework widgets.
    for (int editor = 0; editor < 2; ++editor)
    {
        VimbrelLookAndFeel lookAndFeel;
        // Each look-and-feel is destroyed at the end of its iteration. The second must still get
        // the same face, and medium() must be unchanged afterwards, so destroying a look-and-feel
        // does not release or replace the shared face.
        EXPECT_EQ(lookAndFeel.getTypefaceForFont(juce::Font(14.0f)).get(), mediumFace);
    }
    EXPECT_EQ(medium().get(), mediumFace);
}

TEST_F(Fonts, LabelIsPlainMediumAndHeadingIsSemiBoldSpacedBySixHundredthsOfTheHeight)
{
    for (const float height : {10.5f, 13.5f, 15.0f})
    {
        const auto label = fonts::label(height);
        EXPECT_FLOAT_EQ(label.getHeight(), height);
        EXPECT_EQ(label.getTypefaceName(), "Vimbrel Sans");
        EXPECT_EQ(label.getTypefaceStyle(), "Medium");
        EXPECT_EQ(label.getExtraKerningFactor(), 0.0f);
        EXPECT_EQ(label.getHorizontalScale(), 1.0f);

        const auto heading = fonts::heading(height);
        EXPECT_FLOAT_EQ(heading.getHeight(), height);
        EXPECT_EQ(heading.getTypefaceName(), "Vimbrel Sans");
        EXPECT_EQ(heading.getTypefaceStyle(), "SemiBold");
        EXPECT_FLOAT_EQ(heading.getExtraKerningFactor(), 0.06f);

        const juce::String caption("STEREO IMAGE");
        const float plainSemiBold = juce::Font(semiBold()).withHeight(height).getStringWidthFloat(caption);
        // The extra kerning adds 0.06 × height after each character. At height 15, the 12
        // characters of "STEREO IMAGE" come out 0.06 × 15 × 12 = 10.8 pixels wider than plain
        // SemiBold.
        EXPECT_NEAR(heading.getStringWidthFloat(caption) - plainSemiBold, 0.06f * height * caption.length(),
                    1e-3f);
        EXPECT_NE(heading.getStringWidthFloat(caption), label.getStringWidthFloat(caption));
    }
}
