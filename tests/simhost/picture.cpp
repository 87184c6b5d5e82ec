// Pictures of the windows' drawing: background, translucent dark boxes, strings through FreeType,
// PNG through zlib.

#include "picture.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>

#include "base/text.h"

namespace simhost {

namespace {

// Larger pictures are a mistake in the caller's region, not a screen.
constexpr int max_side = 16384;

// X-Plane's translucent dark box: a dark grey laid over the scene at a bit over half opacity.
constexpr double box_alpha = 0.62;
// Channels on the 0 to 255 scale. Over a white pixel the first channel becomes 255 + (18 - 255) *
// 0.62, which is about 108.
constexpr double box_grey[3] = {18.0, 18.0, 22.0};

// Channels run from 0 to 255 and stay fractional until Canvas::byte rounds them for storage.
struct Rgb {
    double r, g, b;
};

// Screen y grows upwards, so a rectangle with area has top above bottom. A zero-initialised
// rectangle counts as empty.
bool empty(const ScreenRect& r) { return r.right <= r.left || r.top <= r.bottom; }

ScreenRect normalised(int left, int top, int right, int bottom) {
    return {std::min(left, right), std::max(top, bottom), std::max(left, right), std::min(top, bottom)};
}

// Empty inputs are skipped, so a union can start from a zeroed rectangle without being stretched
// to the origin.
ScreenRect united(const ScreenRect& a, const ScreenRect& b) {
    if (empty(a)) return b;
    if (empty(b)) return a;
    return {std::min(a.left, b.left), std::max(a.top, b.top), std::max(a.right, b.right), std::min(a.bottom, b.bottom)};
}

ScreenRect desktop(const World& world) {
    const Screen& s = world.screen;
    ScreenRect r = normalised(s.left, s.top, s.right, s.bottom);
    // When the screen's bounds enclose nothing, its width and height are used with the origin at
    // the bottom left.
    if (empty(r)) r = {0, s.height, s.width, 0};
    return r;
}

// Visible windows in drawing order: lower layers first, then creation order.
std::vector<const Window*> visible_windows(const World& world) {
    // The pointers refer to elements of world.windows, so they are usable only while those windows
    // stay in the map.
    std::vector<const Window*> out;
    for (const auto& [id, win] : world.windows)
        if (win.visible) out.push_back(&win);
    // The sort has to be stable, or windows that share a layer could lose their order from the
    // map.
    std::stable_sort(out.begin(), out.end(),
                     [](const Window* a, const Window* b) { return a->record.layer < b->record.layer; });
    return out;
}

std::u32string decode_utf8(std::string_view bytes) {
    const std::string s = corvane::repair_utf8(bytes);  // only well-formed sequences from here on
    std::u32string out;
    for (std::size_t k = 0; k < s.size();) {
        const auto c = static_cast<unsigned char>(s[k]);
        // The lead byte tells how many continuation bytes follow, and each of those adds six bits.
        // For E2 82 AC, extra is 2 and cp goes from 2 to 130 to 8364, which is U+20AC, the euro
        // sign.
        const int extra = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
        char32_t cp = extra == 0 ? c : extra == 1 ? (c & 0x1Fu) : extra == 2 ? (c & 0x0Fu) : (c & 0x07u);
        for (int n = 1; n <= extra && k + static_cast<std::size_t>(n) < s.size(); ++n)
            cp = (cp << 6) | (static_cast<unsigned char>(s[k + static_cast<std::size_t>(n)]) & 0x3Fu);
        out.push_back(cp);
        k += static_cast<std::size_t>(extra) + 1;
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Font

struct Glyph {
    int left = 0, top = 0;  // bitmap offset from the pen: right, and up from the baseline
    int width = 0, rows = 0;
    int advance = 0;
    // One byte per pixel, top row first and without padding between rows, so pixel (x, y) is at y
    // * width + x.
    std::vector<std::uint8_t> coverage;
};

class Font {
public:
    Font() = default;
    // The destructor frees the FreeType handles, so a copy would free them a second time.
    Font(const Font&) = delete;
    Font& operator=(const Font&) = delete;
    ~Font() {
        // The face goes first: closing the library also destroys the faces it owns, and the face
        // handle would then be dangling.
        if (face_) FT_Done_Face(face_);
        if (lib_) FT_Done_FreeType(lib_);
    }

    // Must succeed before glyph or width is used, since both need face_. Call it once per Font: a
    // second call would overwrite the handles that the destructor frees.
    corvane::Status open(const std::string& path, int pixels) {
        if (FT_Init_FreeType(&lib_) != 0) return corvane::fail("cannot start FreeType");
        std::error_code ec;
        if (!std::filesystem::is_regular_file(path, ec)) return corvane::fail("font " + path + " not found");
        if (const FT_Error e = FT_New_Face(lib_, path.c_str(), 0, &face_); e != 0) {
            face_ = nullptr;
            return corvane::fail("cannot load font " + path + " (FreeType error " + std::to_string(e) + ")");
        }
        if (FT_Set_Pixel_Sizes(face_, 0, static_cast<FT_UInt>(pixels)) != 0)
            return corvane::fail("font " + path + " cannot be drawn at " + std::to_string(pixels) + " px");
        // FreeType gives these metrics in 1/64 px. Adding 63 before the shift rounds up, so 1153
        // (just over 18 px) becomes 19 and lines do not overlap by a fraction.
        line_height_ = static_cast<int>((face_->size->metrics.height + 63) >> 6);
        ascent_ = static_cast<int>((face_->size->metrics.ascender + 63) >> 6);
        // The descender is negative below the baseline, so it is negated first and descent_ is a
        // positive depth.
        descent_ = static_cast<int>((-face_->size->metrics.descender + 63) >> 6);
        return {};
    }

    // Control characters take no room and draw nothing; a character the font lacks draws its
    // missing-glyph box.
    const Glyph& glyph(char32_t c) {
        // A new character gets a blank entry before anything is loaded. Control characters and
        // failed loads keep that entry, so they have no advance and are not tried again. Later
        // insertions into the map do not invalidate the returned reference.
        auto [it, fresh] = cache_.try_emplace(c);
        if (!fresh || c < 0x20 || c == 0x7F) return it->second;
        if (FT_Load_Char(face_, c, FT_LOAD_RENDER | FT_LOAD_TARGET_NORMAL) != 0) return it->second;
        const FT_GlyphSlot slot = face_->glyph;
        Glyph& g = it->second;
        // The advance is also in 1/64 px, but is rounded to the nearest pixel: 545 becomes 577 >>
        // 6, which is 9.
        g.advance = static_cast<int>((slot->advance.x + 32) >> 6);
        const FT_Bitmap& bm = slot->bitmap;
        // A bitmap that is not 8-bit grey is not copied: the glyph draws nothing but still moves
        // the pen.
        if (bm.pixel_mode != FT_PIXEL_MODE_GRAY) return g;
        g.left = slot->bitmap_left;
        g.top = slot->bitmap_top;
        g.width = static_cast<int>(bm.width);
        g.rows = static_cast<int>(bm.rows);
        g.coverage.resize(static_cast<std::size_t>(g.width) * static_cast<std::size_t>(g.rows));
        for (int y = 0; y < g.rows; ++y) {
            // pitch is the distance in bytes between rows and can exceed the width, so rows are
            // copied one by one to drop the padding.
            const unsigned char* src = bm.buffer + static_cast<std::ptrdiff_t>(y) * bm.pitch;
            std::copy_n(src, g.width, g.coverage.begin() + static_cast<std::ptrdiff_t>(y) * g.width);
        }
        return g;
    }

    // Adds up the same rounded advances that Canvas::text moves its pen by, so measured and drawn
    // widths agree. Kerning is not applied.
    int width(const std::u32string& text) {
        int w = 0;
        for (char32_t c : text) w += glyph(c).advance;
        return w;
    }

    int line_height() const { return line_height_; }
    int ascent() const { return ascent_; }
    int descent() const { return descent_; }

private:
    FT_Library lib_ = nullptr;
    FT_Face face_ = nullptr;
    std::map<char32_t, Glyph> cache_;
    int line_height_ = 0, ascent_ = 0, descent_ = 0;
};

corvane::Status open_first_font(Font& font, const std::string& chosen, const std::vector<std::string>& defaults,
                                int pixels, const char* what) {
    // A chosen font is the only one tried: if it cannot be opened, the error is returned and the
    // defaults are not consulted.
    if (!chosen.empty()) return font.open(chosen, pixels);
    std::error_code ec;
    // The first default that exists decides the result, even if opening it then fails. The list of
    // tried paths is reported only when none exists.
    for (const auto& path : defaults)
        if (std::filesystem::is_regular_file(path, ec)) return font.open(path, pixels);
    std::string tried;
    for (const auto& path : defaults) tried += (tried.empty() ? "" : ", ") + path;
    return corvane::fail(std::string("no font for ") + what + " (tried " + tried + ")");
}

corvane::Status open_font(Font& font, const PictureOptions& options) {
    return open_first_font(font, options.font_path, default_font_paths(), options.font_pixels, "the window text");
}

corvane::Status open_widget_font(Font& font, const PictureOptions& options) {
    return open_first_font(font, options.widget_font_path, default_widget_font_paths(), options.widget_font_pixels,
                           "the widgets' text");
}

// One line of a string at its baseline.
struct TextLine {
    int x = 0, y = 0;
    std::u32string text;
};

// The lines a string is drawn as: one, or greedily word-wrapped to its wrap width with the
// following lines one line height lower.
std::vector<TextLine> layout(const DrawnString& s, Font& font) {
    const std::u32string text = decode_utf8(s.text);
    // Without a positive wrap width the whole text becomes one line, spaces included.
    if (!s.wrap_width || *s.wrap_width <= 0) return {{s.x, s.y, text}};
    std::vector<TextLine> lines;
    std::u32string line;
    auto flush = [&] {
        // The lines already stored set the drop: with a line height of 16, the third line lies at
        // s.y - 32.
        lines.push_back({s.x, s.y - font.line_height() * static_cast<int>(lines.size()), line});
        line.clear();
    };
    std::size_t k = 0;
    while (k < text.size()) {
        // At the last word find returns npos, which min turns into the text's length. Two spaces
        // in a row give an empty word, which keeps the second space inside a line.
        const std::size_t end = std::min(text.find(U' ', k), text.size());
        const std::u32string word = text.substr(k, end - k);
        const std::u32string candidate = line.empty() ? word : line + U' ' + word;
        // For a wrap width of 100, words of 60 px and 60 px joined by a 10 px space measure 130
        // and are split. A single word wider than the limit is not broken: it goes on a line of
        // its own and sticks out.
        if (!line.empty() && font.width(candidate) > *s.wrap_width) {
            flush();
            line = word;
        } else {
            line = candidate;
        }
        k = end + 1;
    }
    // Empty text still yields one empty line, so callers get at least one position.
    if (!line.empty() || lines.empty()) flush();
    return lines;
}

// ---------------------------------------------------------------------------------------------
// Canvas

class Canvas {
public:
    // The area must not be empty, because its sides become the picture's width and height. Row 0
    // of the pixels is the top of the area, while screen y grows upwards.
    explicit Canvas(const ScreenRect& area) : area_(area) {
        pic_.area = area;
        pic_.width = area.right - area.left;
        pic_.height = area.top - area.bottom;
        pic_.rgb.resize(static_cast<std::size_t>(pic_.width) * static_cast<std::size_t>(pic_.height) * 3);
    }

    // Sky above the middle of the desktop, ground below, with a faint 32-px checkerboard so
    // translucency and positions can be judged. Fixed to screen coordinates: a cropped picture
    // shows the same pattern as the full one.
    void background(const ScreenRect& screen) {
        const int horizon = (screen.top + screen.bottom) / 2;
        // The minimum of 1 prevents a division by zero on a desktop too low to have both parts.
        const double sky_h = std::max(1, screen.top - horizon), ground_h = std::max(1, horizon - screen.bottom);
        for (int row = 0; row < pic_.height; ++row) {
            // A pixel is named by its lower edge, so row 0 is y = top - 1: in an area from 768
            // down to 0, row 767 is y = 0.
            const int y = area_.top - 1 - row;
            Rgb c;
            if (y >= horizon) {
                const double f = std::clamp((y - horizon) / sky_h, 0.0, 1.0);  // 0 at the horizon
                // The sky goes from (170, 198, 224) at the horizon to (70, 120, 185) at the top of
                // the desktop.
                c = {170.0 - 100.0 * f, 198.0 - 78.0 * f, 224.0 - 39.0 * f};
            } else {
                const double f = std::clamp((horizon - y) / ground_h, 0.0, 1.0);
                c = {112.0 - 40.0 * f, 122.0 - 35.0 * f, 84.0 - 30.0 * f};
            }
            for (int col = 0; col < pic_.width; ++col) {
                const int x = area_.left + col;
                // Shifting by 5 numbers the 32-px cells, and an odd sum marks the darker ones: x =
                // 40, y = 10 gives 1 + 0, so that pixel is darkened by 10.
                const double shade = (((x >> 5) + (y >> 5)) & 1) ? 10.0 : 0.0;
                set(col, row, {c.r - shade, c.g - shade, c.b - shade});
            }
        }
    }

    void dark_box(const DrawnBox& b) {
        const ScreenRect r = normalised(b.left, b.top, b.right, b.bottom);
        // Screen edges become half-open column and row ranges clipped to the picture. With the
        // area's top at 100, a box from 90 down to 70 covers rows 10 to 29.
        const int c0 = std::max(0, r.left - area_.left), c1 = std::min(pic_.width, r.right - area_.left);
        const int r0 = std::max(0, area_.top - r.top), r1 = std::min(pic_.height, area_.top - r.bottom);
        for (int row = r0; row < r1; ++row)
            for (int col = c0; col < c1; ++col) blend(col, row, {box_grey[0], box_grey[1], box_grey[2]}, box_alpha);
    }

    // Unlike dark_box, this does not swap reversed edges: a rectangle given the wrong way round
    // yields empty ranges and draws nothing.
    void fill(const ScreenRect& r, Rgb c, double alpha = 1.0) {
        const int c0 = std::max(0, r.left - area_.left), c1 = std::min(pic_.width, r.right - area_.left);
        const int r0 = std::max(0, area_.top - r.top), r1 = std::min(pic_.height, area_.top - r.bottom);
        for (int row = r0; row < r1; ++row)
            for (int col = c0; col < c1; ++col) blend(col, row, c, alpha);
    }

    // A one-pixel line along each side, inside the rectangle.
    void outline(const ScreenRect& r, Rgb c) {
        // The sides overlap in the corner pixels, which does no harm because the lines are opaque;
        // a translucent colour would show darker or lighter corners.
        fill({r.left, r.top, r.right, r.top - 1}, c);
        fill({r.left, r.bottom + 1, r.right, r.bottom}, c);
        fill({r.left, r.top, r.left + 1, r.bottom}, c);
        fill({r.right - 1, r.top, r.right, r.bottom}, c);
    }

    // The components are expected from 0 to 1 and are clamped to that range before being scaled to
    // 255.
    void text(const TextLine& line, const float rgb[3], Font& font) {
        text(line,
             Rgb{255.0 * std::clamp(static_cast<double>(rgb[0]), 0.0, 1.0),
                 255.0 * std::clamp(static_cast<double>(rgb[1]), 0.0, 1.0),
                 255.0 * std::clamp(static_cast<double>(rgb[2]), 0.0, 1.0)},
             font);
    }

    void text(const TextLine& line, Rgb colour, Font& font) {
        int pen = line.x;
        for (char32_t c : line.text) {
            const Glyph& g = font.glyph(c);
            // g.left can be negative, and a string may begin outside the area; blend drops the
            // pixels that fall outside.
            const int col0 = pen + g.left - area_.left;
            const int row0 = area_.top - line.y - g.top;  // the bitmap's top row sits g.top px above the baseline
            for (int gy = 0; gy < g.rows; ++gy)
                for (int gx = 0; gx < g.width; ++gx) {
                    // Coverage serves as opacity, which smooths the edges: 128 mixes in about half
                    // of the text colour.
                    const std::uint8_t cov = g.coverage[static_cast<std::size_t>(gy * g.width + gx)];
                    if (cov != 0) blend(col0 + gx, row0 + gy, colour, cov / 255.0);
                }
            pen += g.advance;
        }
    }

    // Moves the pixels out, so this has to be the last use of the canvas.
    Picture take() { return std::move(pic_); }

private:
    // Does no bounds check: col and row must already lie inside the picture, as they do in
    // background and after the test in blend.
    std::uint8_t* at(int col, int row) {
        return &pic_.rgb[(static_cast<std::size_t>(row) * static_cast<std::size_t>(pic_.width) +
                          static_cast<std::size_t>(col)) * 3];
    }
    // Clamping comes before the conversion, since a value such as 260 would otherwise wrap round
    // to 4.
    static std::uint8_t byte(double v) { return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 255.0))); }
    void set(int col, int row, Rgb c) {
        std::uint8_t* p = at(col, row);
        p[0] = byte(c.r);
        p[1] = byte(c.g);
        p[2] = byte(c.b);
    }
    // Moves each channel from its present value towards c by the fraction alpha: 0 leaves the
    // pixel alone and 1 replaces it. The result depends on what is already there, so drawing order
    // matters.
    void blend(int col, int row, Rgb c, double alpha) {
        if (col < 0 || row < 0 || col >= pic_.width || row >= pic_.height) return;
        std::uint8_t* p = at(col, row);
        set(col, row, {p[0] + (c.r - p[0]) * alpha, p[1] + (c.g - p[1]) * alpha, p[2] + (c.b - p[2]) * alpha});
    }

    ScreenRect area_;
    Picture pic_;
};

// ---------------------------------------------------------------------------------------------
// Widgets, in the look of the simulator's standard widget set: a grey panel with a title bar and
// close box, dark captions, sunken white text fields, raised push buttons and square check boxes.

namespace look {
constexpr Rgb shadow{0, 0, 0};
constexpr Rgb panel{200, 203, 208};
constexpr Rgb panel_edge{96, 100, 110};
constexpr Rgb title_bar{78, 88, 108};
constexpr Rgb title_text{245, 245, 245};
constexpr Rgb caption_text{22, 24, 30};
constexpr Rgb field{250, 250, 246};
constexpr Rgb field_edge{110, 114, 124};
constexpr Rgb field_text{10, 10, 14};
constexpr Rgb caret{30, 90, 200};
constexpr Rgb button{230, 232, 236};
constexpr Rgb button_low{196, 199, 206};
constexpr Rgb button_edge{84, 90, 104};
constexpr Rgb button_text{18, 20, 26};
constexpr Rgb tick{20, 110, 40};
constexpr int title_height = 20;  // px of the main window's top given to its title bar
}  // namespace look

// Climbs from the widget to its root, and one hidden ancestor is enough to hide it. A container id
// that is not in world.widgets also counts as hidden. Containers must not form a cycle, or the
// climb would not end.
bool widget_chain_shown(const World& world, const Widget& wd) {
    for (const Widget* at = &wd; at != nullptr;) {
        if (!at->visible) return false;
        if (at->container == 0) return true;
        auto parent = world.widgets.find(at->container);
        at = parent == world.widgets.end() ? nullptr : &parent->second;
    }
    return false;
}

ScreenRect widget_rect(const Widget& wd) { return normalised(wd.left, wd.top, wd.right, wd.bottom); }

// Shown root widgets in drawing order: creation order, the one brought to the front last.
std::vector<const Widget*> shown_roots(const World& world) {
    std::vector<const Widget*> roots;
    for (const auto& [id, wd] : world.widgets)
        if (wd.container == 0 && widget_chain_shown(world, wd)) roots.push_back(&wd);
    // Moves the front root to the end, where it is painted over the others, and keeps the order of
    // the rest. If no root has that id, nothing changes.
    std::stable_partition(roots.begin(), roots.end(), [&](const Widget* w) { return w->id != world.front_root; });
    return roots;
}

// A property that was not set reads as 0, so callers cannot tell it from one set to 0.
std::intptr_t property(const Widget& wd, int id) {
    auto it = wd.properties.find(id);
    return it == wd.properties.end() ? 0 : it->second;
}

// Baseline that centres capitals of the font vertically in the rectangle.
int centred_baseline(const ScreenRect& r, Font& font) {
    // Three quarters of the ascent stands in for the height of capitals. For a rectangle from 100
    // down to 80 and an ascent of 15, cap is 11 and the baseline is 80 + 9 / 2 = 84.
    const int cap = std::max(1, font.ascent() * 3 / 4);
    return r.bottom + (r.top - r.bottom - cap) / 2;
}

void draw_widget(Canvas& canvas, const World& world, const Widget& wd, Font& f) {
    Font* font = &f;
    const ScreenRect r = widget_rect(wd);
    const std::u32string text = decode_utf8(wd.descriptor);
    switch (wd.widget_class) {
        case widget_class_main_window: {
            // The shadow is drawn first, 4 px right and down, so the panel leaves only a strip of
            // it showing. render_windows widens its crop by the same 4 px.
            canvas.fill({r.left + 4, r.top - 4, r.right + 4, r.bottom - 4}, look::shadow, 0.35);
            canvas.fill(r, look::panel);
            const ScreenRect bar{r.left, r.top, r.right, r.top - look::title_height};
            canvas.fill(bar, look::title_bar);
            // The outline follows both fills, or the title bar would cover its upper part.
            canvas.outline(r, look::panel_edge);
            if (property(wd, prop_main_window_has_close_boxes) != 0) {
                const ScreenRect box{r.right - 18, r.top - 3, r.right - 4, r.top - 17};
                canvas.fill(box, look::button_low);
                canvas.outline(box, look::button_edge);
                // Two diagonals of single pixels form the cross. The box is 14 px wide, so k from
                // 3 to 10 covers columns 3 to 10 from the left, and the mirrored stroke covers the
                // same columns.
                for (int k = 3; k < 11; ++k) {
                    canvas.fill({box.left + k, box.top - k, box.left + k + 1, box.top - k - 1}, look::button_edge);
                    canvas.fill({box.right - k - 1, box.top - k, box.right - k, box.top - k - 1}, look::button_edge);
                }
            }
            if (font) canvas.text({r.left + 8, centred_baseline(bar, *font), text}, look::title_text, *font);
            break;
        }
        case widget_class_caption:
            if (font) canvas.text({r.left, centred_baseline(r, *font), text}, look::caption_text, *font);
            break;
        case widget_class_text_field: {
            canvas.fill(r, look::field);
            canvas.outline(r, look::field_edge);
            canvas.fill({r.left + 1, r.top - 1, r.right - 1, r.top - 2}, look::field_edge, 0.5);
            const int baseline = font ? centred_baseline(r, *font) : r.bottom + 4;
            // The caret's place comes from the text's measured width, so it stands after the last
            // character; it is drawn only for the widget with keyboard focus.
            const int end = r.left + 5 + (font ? font->width(text) : 0);
            if (font) canvas.text({r.left + 5, baseline, text}, look::field_text, *font);
            if (world.keyboard_focus == wd.id) canvas.fill({end + 1, r.top - 4, end + 2, r.bottom + 4}, look::caret);
            break;
        }
        case widget_class_button: {
            // A check box is a square at the widget's top left, as large as the shorter side
            // allows. This branch leaves before the text is drawn, so the descriptor does not
            // appear.
            if (property(wd, prop_button_type) == 1) {  // check box
                const int side = std::min(r.right - r.left, r.top - r.bottom);
                const ScreenRect box{r.left, r.top, r.left + side, r.top - side};
                canvas.fill(box, look::field);
                canvas.outline(box, look::field_edge);
                if (property(wd, prop_button_state) != 0) {
                    // a tick: a short stroke down to the right, a long one up to the right
                    for (int k = 0; k < side - 6; ++k) {
                        const int x = box.left + 3 + k;
                        // For a side of 15 there are 9 steps: k = 0 to 2 goes down from 7 to 5 px
                        // above the box's bottom, and k = 3 to 8 climbs from 3 to 8.
                        const int y = k < (side - 6) / 3 ? box.bottom + side / 2 - k : box.bottom + 3 + (k - (side - 6) / 3);
                        canvas.fill({x, y + 2, x + 2, y}, look::tick);
                    }
                }
                break;
            }
            const ScreenRect top_half{r.left, r.top, r.right, (r.top + r.bottom) / 2};
            canvas.fill(r, look::button_low);
            // The lighter upper half goes over the full fill to make the button look raised; the
            // outline comes last so that neither covers it.
            canvas.fill(top_half, look::button);
            canvas.outline(r, look::button_edge);
            if (font) {
                const int x = (r.left + r.right - font->width(text)) / 2;
                canvas.text({x, centred_baseline(r, *font), text}, look::button_text, *font);
            }
            break;
        }
        // Other widget classes show only their outline, without text.
        default:
            canvas.outline(r, look::panel_edge);
            break;
    }
}

// A shown root widget and every shown widget inside it, parents before children.
void draw_widget_tree(Canvas& canvas, const World& world, const Widget& root, Font& font) {
    std::vector<const Widget*> order{&root};
    // The list grows while it is walked, so it is indexed rather than iterated: push_back may move
    // its storage. A hidden widget is not added, and so nothing inside it is reached either.
    for (std::size_t k = 0; k < order.size(); ++k)
        for (const auto& [id, wd] : world.widgets)
            if (wd.container == order[k]->id && wd.visible) order.push_back(&wd);
    for (const Widget* wd : order) draw_widget(canvas, world, *wd, font);
}

// ---------------------------------------------------------------------------------------------
// PNG

void put32(std::string& out, std::uint32_t v) {
    // Most significant byte first, as PNG requires: 258 is written as 00 00 01 02.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFFu));
}

void chunk(std::string& out, const char type[4], const std::string& data) {
    put32(out, static_cast<std::uint32_t>(data.size()));
    // The checksum covers the type and the data but not the length, so its start is noted after
    // the length has been written.
    const std::size_t start = out.size();
    out.append(type, 4);
    out += data;
    // The pointer is taken after both appends, because they may move the string's storage.
    const auto* p = reinterpret_cast<const Bytef*>(out.data() + start);
    put32(out, static_cast<std::uint32_t>(crc32(0L, p, static_cast<uInt>(out.size() - start))));
}

}  // namespace

const std::vector<std::string>& default_widget_font_paths() {
    static const std::vector<std::string> paths{
        "/usr/share/fonts/truetype/dejavu/DejaVuSansCondensed.ttf",
        "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
        "/System/Library/Fonts/Helvetica.ttc",
    };
    return paths;
}

const std::vector<std::string>& default_font_paths() {
    // Order matters: the first path that exists is used, so the monospaced face is preferred where
    // it is installed.
    static const std::vector<std::string> paths{
        "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf",
        "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
        "/System/Library/Fonts/Menlo.ttc",
    };
    return paths;
}

// Collects what is visible, opens the fonts it needs, settles the picture's area and then paints
// from back to front. Errors are returned before a canvas is made, so there is no partly drawn
// result.
corvane::Result<Picture> render_windows(const World& world, const PictureOptions& options) {
    if (options.font_pixels < 4 || options.font_pixels > 200)
        return corvane::fail("font size " + std::to_string(options.font_pixels) + " px out of range");
    const auto windows = visible_windows(world);
    const auto roots = shown_roots(world);
    Font font, widget_font;
    // Fonts are opened only when needed, so a world without widgets or strings can be drawn on a
    // machine that has none. A shown root is enough to need the widget font, since drawing widgets
    // measures with it.
    if (!roots.empty()) {
        if (auto st = open_widget_font(widget_font, options); !st.ok()) return corvane::fail(st.error());
    }
    bool font_open = false;
    for (const Window* win : windows)
        if (!win->strings.empty()) {
            if (auto st = open_font(font, options); !st.ok()) return corvane::fail(st.error());
            font_open = true;
            break;
        }

    const ScreenRect screen = desktop(world);
    ScreenRect area = screen;
    if (options.region) {
        // A requested region takes precedence over cropping and is not clipped to the desktop.
        area = normalised(options.region->left, options.region->top, options.region->right, options.region->bottom);
    } else if (options.crop_to_windows && (!windows.empty() || !roots.empty())) {
        ScreenRect used{};
        for (const Widget* root : roots) {
            const ScreenRect r = widget_rect(*root);
            used = united(used, {r.left, r.top, r.right + 4, r.bottom - 4});  // with its shadow
        }
        for (const Window* win : windows) {
            used = united(used, normalised(win->left, win->top, win->right, win->bottom));
            for (const auto& b : win->boxes) used = united(used, normalised(b.left, b.top, b.right, b.bottom));
            for (const auto& s : win->strings)
                for (const auto& line : layout(s, font))
                    used = united(used, {line.x, line.y + font.ascent(), line.x + std::max(1, font.width(line.text)),
                                         line.y - font.descent()});
        }
        // A negative margin counts as zero, so it cannot cut into the windows.
        const int m = std::max(0, options.margin);
        area = {used.left - m, used.top + m, used.right + m, used.bottom - m};
        area = {std::max(area.left, screen.left), std::min(area.top, screen.top), std::min(area.right, screen.right),
                std::max(area.bottom, screen.bottom)};
        if (empty(area)) area = screen;  // the windows lie off the desktop: show the desktop
    }
    // These checks apply however the area was chosen, and must precede Canvas, which allocates
    // three bytes per pixel from the sides.
    if (empty(area)) return corvane::fail("the picture's area is empty");
    if (area.right - area.left > max_side || area.top - area.bottom > max_side)
        return corvane::fail("the picture's area is larger than " + std::to_string(max_side) + " px a side");

    Canvas canvas(area);
    canvas.background(screen);
    for (const Window* win : windows) {
        // A window's boxes go down before its strings, otherwise they would dim the text. The next
        // window then paints over both.
        for (const auto& b : win->boxes) canvas.dark_box(b);
        // The font is left unopened only if no visible window has strings, so nothing is lost by
        // skipping.
        if (!font_open) continue;
        for (const auto& s : win->strings)
            for (const auto& line : layout(s, font)) canvas.text(line, s.rgb, font);
    }
    // Widgets lie above the plug-ins' windows, as in the simulator.
    for (const Widget* root : roots) draw_widget_tree(canvas, world, *root, widget_font);
    return canvas.take();
}

// Builds the complete PNG in memory before opening the file, so a picture with inconsistent sizes
// or a failed compression leaves an existing file at path untouched.
corvane::Status write_png(const Picture& picture, const std::string& path) {
    if (picture.width <= 0 || picture.height <= 0 ||
        picture.rgb.size() != static_cast<std::size_t>(picture.width) * static_cast<std::size_t>(picture.height) * 3)
        return corvane::fail("not a picture: " + std::to_string(picture.width) + " x " +
                             std::to_string(picture.height));
    const std::size_t stride = static_cast<std::size_t>(picture.width) * 3;
    // Every row starts with filter type 0 (none).
    std::vector<Bytef> raw;
    // The extra byte per row is the filter type: 100 x 50 pixels give a stride of 300 and 301 * 50
    // = 15050 bytes.
    raw.reserve((stride + 1) * static_cast<std::size_t>(picture.height));
    for (int row = 0; row < picture.height; ++row) {
        raw.push_back(0);
        const auto begin = picture.rgb.begin() + static_cast<std::ptrdiff_t>(stride * static_cast<std::size_t>(row));
        raw.insert(raw.end(), begin, begin + static_cast<std::ptrdiff_t>(stride));
    }
    // compressBound gives the largest size the result can have. compress2 replaces it with the
    // real size, and the resize below cuts off the unused tail.
    uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
    std::string packed(packed_size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, raw.data(), static_cast<uLong>(raw.size()),
                  Z_DEFAULT_COMPRESSION) != Z_OK)
        return corvane::fail("cannot compress the picture");
    packed.resize(packed_size);

    std::string header;
    put32(header, static_cast<std::uint32_t>(picture.width));
    put32(header, static_cast<std::uint32_t>(picture.height));
    header += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB, deflate, adaptive filters, no interlace

    // The length is passed explicitly, as for the header fields above, where the zero bytes would
    // otherwise end the string early.
    std::string png("\x89PNG\r\n\x1a\n", 8);
    chunk(png, "IHDR", header);
    chunk(png, "IDAT", packed);
    chunk(png, "IEND", "");

    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return corvane::fail("cannot write " + path + ": " + std::strerror(errno));
    const bool written = std::fwrite(png.data(), 1, png.size(), f) == png.size();
    // Saved at once because fclose may change errno.
    const int write_errno = errno;
    // Buffered data may reach the disk only on closing, so a full disk can first show up here even
    // when fwrite reported success.
    const bool closed = std::fclose(f) == 0;
    if (!written || !closed) {
        std::remove(path.c_str());  // a cut-off PNG is worse than none
        return corvane::fail("cannot write " + path + ": " + std::strerror(written ? errno : write_errno));
    }
    return {};
}

// If rendering fails, nothing is written and its error is passed on. error may be null, and on
// success it is left unchanged.
bool write_windows_png(const World& world, const std::string& path, std::string* error, const PictureOptions& options) {
    auto picture = render_windows(world, options);
    const corvane::Status st =
        picture.ok() ? write_png(picture.value(), path) : corvane::Status(corvane::fail(picture.error()));
    if (!st.ok() && error != nullptr) *error = st.error();
    return st.ok();
}

}  // namespace simhost
