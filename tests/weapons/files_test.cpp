/*
 * Checks the effect files from mesh to disk: the OBJ text and counts of the meshes, the PNG
 * texture, the two checksums and the writing of four files into a folder. OBJ text is split into
 * lines and compared at fixed positions, so one more header line or vertex shifts what the later
 * expectations see. PNG data goes through decode, which takes the chunks apart and leans on zlib
 * instead of the project's own checksums. The tests that write to disk share a fixture holding a
 * temporary folder.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "temp_folder.h"
#include "weapons/effects.h"
#include "weapons/mesh.h"
#include "weapons/texture.h"

namespace corvane::weapons {
namespace {

// Blank lines inside the text stay as empty strings, but a final newline adds no empty entry, so
// back() is the last written line.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Searching back from position 0 can match only at the start of a line. The space callers put in
// the prefix matters: "IDX " does not count "IDX10 " lines.
int count_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
    int n = 0;
    for (const auto& l : lines) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
}

TEST(ObjText, PuffFileHasItsTablesInOrder) {
    const auto lines = lines_of(obj_text(puff_mesh(), {"ATTR_no_cull", "ATTR_no_shadow"}));
    const std::vector<std::string> head = {"I", "800", "OBJ", "", "TEXTURE corvane.png", "POINT_COUNTS 12 0 0 18", ""};
    // The comparison below steps 7 lines in, so a shorter text has to stop the test here.
    ASSERT_GE(lines.size(), head.size());
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 7), head);
    EXPECT_EQ(count_prefix(lines, "VT "), 12);
    EXPECT_EQ(lines[7], "VT -1.6000 -1.6000 0.0000 0.0000 1.0000 0.0000 0.0000 0.0000");
    const std::vector<std::string> tail = {"",           "IDX10 0 1 2 0 2 3 4 5 6 4",
                                           "IDX 6",      "IDX 7",
                                           "IDX 8",      "IDX 9",
                                           "IDX 10",     "IDX 8",
                                           "IDX 10",     "IDX 11",
                                           "",           "ATTR_no_cull",
                                           "ATTR_no_shadow", "TRIS 0 18"};
    // Position 19 follows 7 head lines and 12 vertices. The 18 indices fill one IDX10 line with
    // ten and leave eight for single IDX lines.
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 19, lines.end()), tail);
}

TEST(ObjText, MissileAndBlastCounts) {
    const std::string missile = obj_text(missile_mesh(), {"ATTR_no_cull"});
    const auto lines = lines_of(missile);
    EXPECT_EQ(lines[5], "POINT_COUNTS 128 0 0 192");
    // The last two numbers are texture coordinates: 0.6250 of 128 columns is column 80, in the
    // third band of 32.
    EXPECT_EQ(lines[7], "VT 0.1300 0.0000 -1.2500 1.0000 0.0000 0.0000 0.6250 0.5000");
    EXPECT_EQ(count_prefix(lines, "VT "), 128);
    // 19 lines of ten and 2 single ones make up the 192 indices.
    EXPECT_EQ(count_prefix(lines, "IDX10 "), 19);
    EXPECT_EQ(count_prefix(lines, "IDX "), 2);
    EXPECT_EQ(lines.back(), "TRIS 0 192");
    for (const auto& line : lines) {
        // Only vertex lines are searched for an exponent such as 1e-05, because words like TEXTURE
        // hold an E of their own.
        if (line.rfind("VT ", 0) == 0) {
            EXPECT_EQ(line.find_first_of("eE"), std::string::npos) << line;
        }
    }
    // A fin's outer corner on the 45 degree diagonal.
    EXPECT_NE(missile.find("VT 0.2970 0.2970 1.4000 -0.7071 0.7071 0.0000 0.6250 0.5000"), std::string::npos);

    const Mesh blast = blast_mesh();
    EXPECT_EQ(blast.vertices.size(), 24u);
    EXPECT_EQ(blast.indices.size(), 36u);
    EXPECT_EQ(blast.vertices[12][6], 0.25f);  // the fire quads take the second band
}

// The image data of a PNG, inflated, and its header fields.
struct DecodedPng {
    std::uint32_t width = 0, height = 0;
    int depth = 0, colour = 0;
    std::vector<std::uint8_t> raw;
};

std::uint32_t be32(const std::uint8_t* p) {
    // The casts come before the shifts: a byte alone would be promoted to signed int, where 0x80
    // or more shifted by 24 does not fit.
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

DecodedPng decode(const std::vector<std::uint8_t>& png) {
    DecodedPng out;
    std::vector<std::uint8_t> idat;
    // Starts after the 8-byte PNG signature. A chunk is length, type, data and CRC, so it takes 12
    // bytes besides its data, and an empty one still fits the loop condition.
    for (std::size_t at = 8; at + 12 <= png.size();) {
        const std::uint32_t length = be32(&png[at]);
        const std::string type(png.begin() + static_cast<long>(at) + 4, png.begin() + static_cast<long>(at) + 8);
        const std::uint8_t* data = &png[at + 8];
        // The CRC covers the type and the data but not the length field, hence length + 4 from the
        // type onwards. The leading :: picks zlib's function over the project's crc32 tested
        // below.
        const auto crc = ::crc32(::crc32(0, nullptr, 0), &png[at + 4], length + 4);
        EXPECT_EQ(crc, be32(data + length)) << type;
        if (type == "IHDR") {
            out.width = be32(data);
            out.height = be32(data + 4);
            out.depth = data[8];
            out.colour = data[9];
        } else if (type == "IDAT") {
            idat.insert(idat.end(), data, data + length);
        }
        at += 12 + length;
    }
    // Each row has one filter byte before its RGBA pixels: 128 x 32 gives 16384 + 32 = 16416
    // bytes. uncompress needs the room beforehand and then sets size to what it really wrote.
    out.raw.resize(std::size_t{out.width} * out.height * 4 + out.height);
    uLongf size = static_cast<uLongf>(out.raw.size());
    EXPECT_EQ(::uncompress(out.raw.data(), &size, idat.data(), static_cast<uLong>(idat.size())), Z_OK);
    out.raw.resize(size);
    return out;
}

TEST(Texture, DecodesToTheFourBands) {
    const std::vector<std::uint8_t> png = effects_texture();
    const DecodedPng d = decode(png);
    EXPECT_EQ(d.width, 128u);
    EXPECT_EQ(d.height, 32u);
    EXPECT_EQ(d.depth, 8);
    EXPECT_EQ(d.colour, 6);
    ASSERT_EQ(d.raw.size(), 16416u);
    auto pixel = [&](int column, int row) {
        // A row is 513 bytes, the filter byte and 128 x 4. Pixel (80, 3) therefore starts at 3 *
        // 513 + 1 + 320 = 1860.
        const std::size_t at = static_cast<std::size_t>(row) * 513 + 1 + static_cast<std::size_t>(column) * 4;
        return std::vector<int>{d.raw[at], d.raw[at + 1], d.raw[at + 2], d.raw[at + 3]};
    };
    // This pixel's centre lies half a pixel from the band's centre on both axes, about 0.044 of
    // the 16-pixel radius, which gives an alpha of 144.
    const int smoke_alpha = static_cast<int>(std::lround(255 * 0.6 * std::pow(1 - 0.0625 * std::sqrt(0.5), 1.3)));
    EXPECT_EQ(pixel(16, 16), (std::vector<int>{237, 237, 237, smoke_alpha}));
    EXPECT_EQ(pixel(0, 0)[3], 0);  // smoke fades out at the corner
    EXPECT_EQ(pixel(80, 3), (std::vector<int>{158, 161, 168, 255}));
    EXPECT_EQ(pixel(127, 31), (std::vector<int>{255, 184, 64, 255}));
    for (int row = 0; row < 32; ++row) EXPECT_EQ(d.raw[static_cast<std::size_t>(row) * 513], 0) << "filter byte";
}

TEST(Texture, StoredBlocksSplitAtTheirLimit) {
    // 200 x 100 RGBA is 80 100 bytes of rows: two stored blocks, the first one full.
    const std::vector<std::uint8_t> pixels(200 * 100 * 4, 7);
    const auto png = encode_png_rgba(200, 100, pixels);
    const DecodedPng d = decode(png);
    // A stored block holds at most 65535 bytes, so the second carries 14565. The last byte checked
    // below comes from that second block.
    ASSERT_EQ(d.raw.size(), 80100u);
    EXPECT_EQ(d.raw[1], 7);
    EXPECT_EQ(d.raw.back(), 7);
}

TEST(Checksums, KnownValues) {
    const std::string text = "123456789";
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    EXPECT_EQ(crc32(bytes), 0xCBF43926u);
    // The low half is 1 plus the sum of the characters, 478 or 0x01DE; the high half adds up the
    // running sums, 2334 or 0x091E.
    EXPECT_EQ(adler32(bytes), 0x091E01DEu);
}

class EffectFiles : public ::testing::Test {
protected:
    // With an empty root the tests would write to relative paths in the working directory; a fatal
    // failure here keeps the test body from running.
    void SetUp() override { ASSERT_FALSE(root.empty()); }
    const testing::TempFolder folder{"corvane-effects"};
    // Must stay declared after folder, since members are initialised in declaration order and this
    // one reads folder.
    const std::filesystem::path root = folder.path();
};

TEST_F(EffectFiles, WritesAllFourAndPngcheckAcceptsTheTexture) {
    // Neither level exists yet, so the writer has to create the parents too.
    const auto dir = root / "plugin/objects";
    ASSERT_TRUE(write_effect_files(dir).ok());
    for (const char* name : {missile_file, puff_file, blast_file, texture_file})
        EXPECT_TRUE(std::filesystem::is_regular_file(dir / name)) << name;
    std::ifstream obj(dir / puff_file);
    const std::string text{std::istreambuf_iterator<char>(obj), std::istreambuf_iterator<char>()};
    EXPECT_EQ(text, obj_text(puff_mesh(), {"ATTR_no_cull", "ATTR_no_shadow"}));
    const std::string command = "pngcheck -q '" + (dir / texture_file).string() + "' > /dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0) << "pngcheck refused the texture (or is not installed)";
}

TEST_F(EffectFiles, StopsAtTheFirstFailure) {
    // The temporary stream closes at the end of this statement, so the file is in place before the
    // call.
    std::ofstream(root / "objects") << "a file where the folder should be";
    EXPECT_FALSE(write_effect_files(root / "objects").ok());

    // A folder in place of the puff file: the missile is written, nothing after the puff.
    const auto dir = root / "other";
    std::filesystem::create_directories(dir / puff_file);
    const Status status = write_effect_files(dir);
    ASSERT_FALSE(status.ok());
    // The caller says "cannot write {folder}: ": the error names the file and the reason only.
    EXPECT_EQ(status.error().rfind(std::string(puff_file) + ": ", 0), 0u) << status.error();
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / missile_file));
    EXPECT_FALSE(std::filesystem::exists(dir / blast_file));
    EXPECT_FALSE(std::filesystem::exists(dir / texture_file));
}

}  // namespace
}  // namespace corvane::weapons
