// Pictures of the windows: drawn through the host functions, written as PNG, and read back by a
// small decoder of our own (chunks and CRCs checked, zlib to inflate, all five row filters), so the
// checks do not lean on how the writer builds the file.

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include <unistd.h>

#include "picture.h"
#include "world.h"

using namespace simhost;
namespace fs = std::filesystem;

namespace {

// After a successful decode, rgb holds exactly width * height * 3 bytes. A default-made one is 0 x
// 0 with no bytes, so px() has no valid pixel in it.
struct Decoded {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgb;  // rows top down

    // Points at three consecutive bytes, red, green and blue. Nothing is range-checked, and the
    // pointer lives only as long as rgb is neither resized nor destroyed. In a 1920-pixel-wide
    // picture, column 320 of row 79 is pixel 79 * 1920 + 320 = 152000, so byte 456000.
    const std::uint8_t* px(int col, int row) const {
        const auto at = static_cast<std::size_t>(row) * static_cast<std::size_t>(width) + static_cast<std::size_t>(col);
        return &rgb[at * 3];
    }
};

// PNG stores its numbers with the high byte first: 00 00 07 80 gives 1920. The caller makes sure
// that four bytes exist at `at`. Without the cast to unsigned char, a byte of 0x80 or more could
// be sign-extended and overwrite the higher bytes.
std::uint32_t be32(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) v = (v << 8) | static_cast<unsigned char>(s[at + k]);
    return v;
}

// Picks whichever of left (a), above (b) and upper left (c) is closest to a + b - c. Ties go to a,
// then b, and that order must match the encoder's or the rows decode wrongly. For a = 10, b = 20,
// c = 15 the estimate is 15, the distances are 5, 5 and 0, and the result is 15.
int paeth(int a, int b, int c) {
    const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// An 8-bit RGB, non-interlaced PNG, or the reason it is not one.
std::optional<Decoded> decode_png(const std::string& path, std::string& why) {
    std::ifstream in(path, std::ios::binary);
    const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that could not be opened reads as empty and is reported here too. The comma operator
    // sets the reason and then returns nullopt in one statement, a form used for every failure
    // below.
    if (file.compare(0, 8, std::string("\x89PNG\r\n\x1a\n", 8)) != 0) return why = "signature", std::nullopt;
    Decoded d;
    std::string idat;
    std::vector<std::string> types;
    // A chunk is a 4-byte length, a 4-byte type, the data and a 4-byte CRC, hence 12 bytes plus
    // the data. Both size checks come before the reads they protect.
    for (std::size_t at = 8; at < file.size();) {
        if (at + 12 > file.size()) return why = "cut-off chunk", std::nullopt;
        const std::uint32_t len = be32(file, at);
        if (at + 12 + len > file.size()) return why = "chunk longer than the file", std::nullopt;
        const std::string type = file.substr(at + 4, 4), data = file.substr(at + 8, len);
        // The CRC covers the type and the data but not the length field, so it starts 4 bytes into
        // the chunk and runs for 4 + len.
        const auto crc = crc32(0L, reinterpret_cast<const Bytef*>(file.data() + at + 4), 4 + len);
        if (crc != be32(file, at + 8 + len)) return why = "bad CRC in " + type, std::nullopt;
        types.push_back(type);
        if (type == "IHDR") {
            // Checked first, because the reads below need all 13 bytes.
            if (len != 13) return why = "IHDR length", std::nullopt;
            d.width = static_cast<int>(be32(data, 0));
            d.height = static_cast<int>(be32(data, 4));
            // The length 5 is given explicitly because the literal contains zero bytes; without it
            // the string would end after the first two.
            if (data.substr(8) != std::string("\x08\x02\x00\x00\x00", 5)) return why = "not 8-bit RGB", std::nullopt;
        }
        // The IDAT chunks together form one zlib stream that may be split anywhere, so they are
        // joined before inflating.
        if (type == "IDAT") idat += data;
        at += 12 + len;
    }
    if (types.size() < 3 || types.front() != "IHDR" || types.back() != "IEND") return why = "chunk order", std::nullopt;
    const std::size_t stride = static_cast<std::size_t>(d.width) * 3;
    // Each row carries one filter byte before its pixels, and one spare byte is added at the end
    // so that a stream that is too long shows up. A 64 x 64 picture needs (192 + 1) * 64 = 12352
    // bytes and gets 12353; one byte too many then fails the size check below instead of passing
    // unnoticed.
    std::vector<Bytef> raw((stride + 1) * static_cast<std::size_t>(d.height) + 1);
    uLongf raw_size = static_cast<uLongf>(raw.size());
    const auto* packed = reinterpret_cast<const Bytef*>(idat.data());
    if (uncompress(raw.data(), &raw_size, packed, static_cast<uLong>(idat.size())) != Z_OK)
        return why = "IDAT does not inflate", std::nullopt;
    if (raw_size != raw.size() - 1) return why = "IDAT holds " + std::to_string(raw_size) + " bytes", std::nullopt;
    d.rgb.resize(stride * static_cast<std::size_t>(d.height));
    // Rows must be decoded from the top down and bytes from left to right, since the filters refer
    // to output that is already reconstructed.
    for (std::size_t row = 0; row < static_cast<std::size_t>(d.height); ++row) {
        const int filter = raw[row * (stride + 1)];
        const Bytef* src = &raw[row * (stride + 1) + 1];
        std::uint8_t* out = &d.rgb[row * stride];
        for (std::size_t k = 0; k < stride; ++k) {
            // The neighbours are whole pixels away, so left means 3 bytes back. Those outside the
            // picture count as 0.
            const int a = k >= 3 ? out[k - 3] : 0, b = row > 0 ? out[k - stride] : 0,
                      c = k >= 3 && row > 0 ? out[k - stride - 3] : 0;
            // Every known filter predicts a value of 0 or more, which leaves -1 free to mark an
            // unknown one.
            const int pred = filter == 0 ? 0 : filter == 1 ? a : filter == 2 ? b : filter == 3 ? (a + b) / 2
                           : filter == 4 ? paeth(a, b, c) : -1;
            if (pred < 0) return why = "filter " + std::to_string(filter), std::nullopt;
            // The sum wraps modulo 256, as the format requires: 250 + 10 is stored as 4.
            out[k] = static_cast<std::uint8_t>(src[k] + pred);
        }
    }
    return d;
}

struct Colour {
    int r, g, b;
};
constexpr Colour gold{255, 217, 77};  // (1.0, 0.85, 0.3)
constexpr Colour white{255, 255, 255};

// The tolerance applies to each channel separately. At the default 40, gold allows a blue of 37 to
// 117 while white needs at least 215, so no pixel can count as both.
bool near(const std::uint8_t* p, Colour c, int tolerance = 40) {
    return std::abs(p[0] - c.r) <= tolerance && std::abs(p[1] - c.g) <= tolerance && std::abs(p[2] - c.b) <= tolerance;
}

// Brightness scaled by 1000 to stay in integers, from 0 to 255000; only comparisons between two
// such values are meaningful.
int luma(const std::uint8_t* p) { return 299 * p[0] + 587 * p[1] + 114 * p[2]; }

// The panel as the plug-in draws it: a dark box over the window, a gold title, a white line.
const char* const title = "XP Corvane - 2 pilots online";
const char* const second = "N123AB  c172  4.2 nm  3500 ft (+250)";

// The string offsets must agree with the positions in the first test: a window with left 10 and
// top 1040 puts the title at 18,1025 and the second line at 18,1009.
void draw_panel(void* window, void*) {
    int l, t, r, b;
    XPLMGetWindowGeometry(window, &l, &t, &r, &b);
    XPLMDrawTranslucentDarkBox(l, t, r, b);
    float g[3] = {1.0f, 0.85f, 0.3f};
    XPLMDrawString(g, l + 8, t - 15, title, nullptr, 0);
    float w[3] = {1.0f, 1.0f, 1.0f};
    XPLMDrawString(w, l + 8, t - 31, second, nullptr, 0);
}

std::string font_path() {
    for (const auto& p : default_font_paths())
        if (fs::is_regular_file(p)) return p;
    return {};
}

// Each test starts from a reset world with one visible window whose drawing is already captured,
// and writes into a folder of its own.
class WindowPicture : public ::testing::Test {
protected:
    void SetUp() override {
        w.reset();
        // The process id and the test name keep runs that happen side by side out of each other's
        // files.
        dir = fs::temp_directory_path() /
              ("corvane-picture-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir);
        WindowCreationRecord rec{};
        rec.struct_size = sizeof rec;
        rec.left = 10;  // where the pilot list sits on a 1920 x 1080 desktop, two lines long
        rec.top = 1040;
        rec.right = 330;
        rec.bottom = 998;
        rec.visible = 1;
        rec.draw = draw_panel;
        rec.layer = 1;
        window = XPLMCreateWindowEx(&rec);
        // Pictures show the last captured drawing, so this has to run before any test renders one.
        w.draw_windows();
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload keeps a failed clean-up from throwing out of the teardown.
        fs::remove_all(dir, ec);
    }

    // Uses EXPECT because gtest's ASSERT macros cannot return from a function with a value; on
    // failure the caller gets an empty Decoded.
    Decoded write_and_read(const std::string& name, const PictureOptions& options = {}) {
        const std::string path = (dir / name).string();
        std::string error;
        EXPECT_TRUE(write_windows_png(w, path, &error, options)) << error;
        std::string why;
        auto d = decode_png(path, why);
        EXPECT_TRUE(d.has_value()) << why;
        return d ? *d : Decoded{};
    }

    World& w = world();
    fs::path dir;
    void* window = nullptr;
};

TEST_F(WindowPicture, ThePanelIsATranslucentDarkBoxWithItsStringsInTheirColours) {
    if (font_path().empty()) GTEST_SKIP() << "no DejaVu font installed (fonts-dejavu-core): text cannot be drawn";
    const Decoded shot = write_and_read("panel.png");
    ASSERT_EQ(shot.width, 1920);
    ASSERT_EQ(shot.height, 1080);
    // Hiding the window and rendering again gives the bare background, the reference for every
    // pixel comparison below.
    XPLMSetWindowIsVisible(window, 0);
    const Decoded bare = write_and_read("bare.png");
    ASSERT_EQ(bare.rgb.size(), shot.rgb.size());

    // Screen y grows upwards; picture rows downwards.
    auto row_of = [&](int y) { return 1080 - 1 - y; };
    struct Text {
        int x, y;
        std::size_t chars;
        Colour colour;
    };
    const Text texts[] = {{18, 1025, std::string(title).size(), gold}, {18, 1009, std::string(second).size(), white}};
    // The title's 28 characters allow x from 17 to 243 and y from 1021 to 1037.
    auto in_text = [&](const Text& t, int x, int y) {
        // At most 8 px a character, glyphs from a little below the baseline to 12 px above it.
        return x >= t.x - 1 && x < t.x + 8 * static_cast<int>(t.chars) + 2 && y >= t.y - 4 && y <= t.y + 12;
    };

    int darker = 0, box_pixels = 0;
    int found[2] = {0, 0}, stray[2] = {0, 0};
    std::string first_stray;
    for (int y = 0; y < 1080; ++y)
        for (int x = 0; x < 1920; ++x) {
            const std::uint8_t* p = shot.px(x, row_of(y));
            const std::uint8_t* q = bare.px(x, row_of(y));
            // Right and top are exclusive: the box covers columns 10 to 329 and y 998 to 1039.
            const bool in_box = x >= 10 && x < 330 && y >= 998 && y < 1040;
            if (!in_box) {
                // ASSERT stops at the first difference; EXPECT could report one for each of some
                // two million pixels.
                ASSERT_TRUE(p[0] == q[0] && p[1] == q[1] && p[2] == q[2])
                    << "changed outside the panel at " << x << "," << y;
                continue;
            }
            for (int k = 0; k < 2; ++k) {
                if (!near(p, texts[k].colour)) continue;
                if (in_text(texts[k], x, y)) {
                    ++found[k];
                } else if (stray[k]++ == 0 && first_stray.empty()) {
                    first_stray = std::to_string(x) + "," + std::to_string(y);
                }
            }
            // Glyph pixels are left out, since their colours say nothing about how dark the box
            // is.
            if (in_text(texts[0], x, y) || in_text(texts[1], x, y)) continue;
            ++box_pixels;
            // Dark, yet not opaque: some of the background is left.
            if (luma(p) < luma(q) * 6 / 10 && luma(p) > luma(q) / 10) ++darker;
        }
    EXPECT_EQ(darker, box_pixels) << "every box pixel clear of text is darkened, not blacked out";
    EXPECT_EQ(stray[0] + stray[1], 0) << "string colours away from their strings, first at " << first_stray;
    EXPECT_GT(found[0], 60) << "gold title pixels";
    EXPECT_GT(found[1], 60) << "white line pixels";

    // Translucent: the background's checkerboard still shows through the box.
    const std::uint8_t* a = shot.px(320, row_of(1000));  // two squares 32 px apart along the box's bottom row
    const std::uint8_t* b = shot.px(320 - 32, row_of(1000));
    EXPECT_NE(luma(a), luma(b));
}

TEST_F(WindowPicture, ACropShowsTheWindowsAndAMarginAndMatchesTheFullPicture) {
    if (font_path().empty()) GTEST_SKIP() << "no DejaVu font installed (fonts-dejavu-core): text cannot be drawn";
    const Decoded full = write_and_read("full.png");
    PictureOptions crop;
    crop.crop_to_windows = true;
    crop.margin = 20;
    const Decoded part = write_and_read("crop.png", crop);
    // The window spans x 10..330 and y 998..1040; 20 px around it, cut at the desktop's left edge.
    ASSERT_EQ(part.width, 350);
    // From y 1040 + 20 = 1060 down to 998 - 20 = 978 is 82 rows.
    ASSERT_EQ(part.height, 82);
    for (int row = 0; row < part.height; ++row)
        for (int col = 0; col < part.width; ++col) {
            const std::uint8_t* p = part.px(col, row);
            // The crop's top row shows y 1059, which is row 20 of the full picture. Columns need
            // no shift because the crop starts at x 0.
            const std::uint8_t* q = full.px(col, row + (1080 - 1060));
            ASSERT_TRUE(p[0] == q[0] && p[1] == q[1] && p[2] == q[2]) << col << "," << row;
        }

    PictureOptions region;
    region.region = ScreenRect{100, 200, 164, 136};
    const Decoded small = write_and_read("region.png", region);
    EXPECT_EQ(small.width, 64);
    EXPECT_EQ(small.height, 64);

    // Left equals right, so the area has no width and must be refused.
    region.region = ScreenRect{100, 200, 100, 136};
    std::string error;
    EXPECT_FALSE(write_windows_png(w, (dir / "none.png").string(), &error, region));
    EXPECT_NE(error.find("empty"), std::string::npos) << error;
}

TEST_F(WindowPicture, AWrappedStringContinuesOnTheLinesBelow) {
    if (font_path().empty()) GTEST_SKIP() << "no DejaVu font installed (fonts-dejavu-core): text cannot be drawn";
    // The captured strings are edited directly; calling draw_windows() again would run draw_panel
    // instead.
    Window& win = *w.window(window);
    win.strings.clear();
    DrawnString s;
    s.x = 20;
    s.y = 900;
    s.rgb[0] = 1.0f;
    s.rgb[1] = 1.0f;
    s.rgb[2] = 1.0f;
    s.text = "alpha beta gamma";
    // At about 7 px a character "alpha" takes 35 px and "alpha beta" 70, so the second word no
    // longer fits.
    s.wrap_width = 45;  // one word to a line
    win.strings.push_back(s);
    const Decoded shot = write_and_read("wrap.png");
    // Counts white pixels, not rows, from x 15 up to but not including x_high.
    auto white_rows = [&](int y_low, int y_high, int x_high) {
        int n = 0;
        for (int y = y_low; y <= y_high; ++y)
            for (int x = 15; x < x_high; ++x) n += near(shot.px(x, 1080 - 1 - y), white) ? 1 : 0;
        return n;
    };
    EXPECT_GT(white_rows(897, 912, 70), 10) << "first line";
    // The difference is the white found from x 70 to 399, where a second word would show.
    EXPECT_EQ(white_rows(897, 912, 400) - white_rows(897, 912, 70), 0) << "the first line holds one word";
    EXPECT_GT(white_rows(870, 896, 70), 10) << "the next words below it";
}

TEST_F(WindowPicture, FailuresAreReportedAndLeaveNoFile) {
    PictureOptions missing;
    missing.font_path = (dir / "no-such-font.ttf").string();
    std::string error;
    const auto out = dir / "out.png";
    EXPECT_FALSE(write_windows_png(w, out.string(), &error, missing));
    EXPECT_NE(error.find("no-such-font.ttf"), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(out));

    // A file that is not a font.
    std::ofstream(dir / "junk.ttf") << "not a font";
    missing.font_path = (dir / "junk.ttf").string();
    EXPECT_FALSE(write_windows_png(w, out.string(), &error, missing));
    EXPECT_NE(error.find("cannot load font"), std::string::npos) << error;

    // Without strings no font is needed: the boxes alone are drawn.
    w.window(window)->strings.clear();
    missing.font_path = (dir / "no-such-font.ttf").string();
    EXPECT_TRUE(write_windows_png(w, out.string(), &error, missing)) << error;
    std::string why;
    EXPECT_TRUE(decode_png(out.string(), why).has_value()) << why;

    // The window's strings are still cleared, so this case does not depend on an installed font
    // and gets as far as writing.
    const auto unwritable = dir / "no-such-folder" / "out.png";
    EXPECT_FALSE(write_windows_png(w, unwritable.string(), &error));
    EXPECT_NE(error.find("cannot write"), std::string::npos) << error;
    EXPECT_NE(error.find("no-such-folder"), std::string::npos) << error;
}

}  // namespace
