// Text: EMF text with its alignment, advances, background and decorations, text by glyph
// index; the EMF+ player's text laid out in a box, broken into lines, and placed text.

#include <cairo-ft.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "metafile/canvas_parts.h"
#include "metafile/symbol_fonts.h"

namespace imaging::metafile {

namespace {

// Above this size glyphs are filled as outlines instead of going through cairo's glyph cache.
constexpr double kMaxCachedGlyphSize = 256;

// FreeType refuses glyphs of 65536 pixels and more. cairo then fails the context, and the
// failure stays with its shared face for that font, so every later picture in the process
// would fail to draw it at a new size. No picture is that tall; larger text is drawn at this size.
constexpr double kMaxGlyphSize = 32768;

// An underline or strike-out bar, `top` below the text origin. For upright text, whose
// origin lies on device row `originY`, the bar covers whole device rows as the system
// draws it: a bar of about a pixel straddling two rows would come out as a faint grey pair.
void DecorationBar(cairo_t* cr, double x, double top, double width, double thickness, bool upright, double originY) {
    thickness = std::max(1.0, thickness);
    if (upright) {
        thickness = std::round(thickness);
        top = std::round(originY + top) - originY;
    }
    cairo_rectangle(cr, x, top, width, thickness);
}

constexpr double kMaxGlyphPixels = 4096;

}  // namespace

// The opaque or clipping rectangle of EXTTEXTOUT, inside the caller's saved state.
void Canvas::TextBackground(uint32_t options, const Point* rect) {
    cairo_matrix_t b;
    if (!rect || !(options & (kEtoOpaque | kEtoClipped)) || !BuildMatrix(b)) return;
    cairo_new_path(cr_);
    cairo_set_matrix(cr_, &b);
    if (!InReach(Reach().Add(rect[0]).Add(rect[1]))) return;
    cairo_rectangle(cr_, rect[0].x, rect[0].y, rect[1].x - rect[0].x, rect[1].y - rect[0].y);
    ToDevicePath(kClipMargin);
    if (options & kEtoOpaque) {
        ChargeExtent(true, false);
        SetSourceColor(state_.bkColor);
        cairo_fill_preserve(cr_);
    }
    if (options & kEtoClipped) cairo_clip(cr_);
    cairo_new_path(cr_);
}

// Selects the font at its size in pixels; false when it is too small to draw.
bool Canvas::SelectTextFont(double yScale, double& size, cairo_font_extents_t& fe) {
    const Font& font = state_.font;
    size = font.height == 0 ? 16 : std::min(std::fabs(font.height) * yScale, kMaxGlyphSize);
    // Glyph numbers belong to the font's own face, whatever it is.
    const std::string face = SymbolFontOf(font.face) != SymbolFont::kNone && !glyphs_ ? std::string(kSymbolFace)
        : font.face.empty()                                                           ? std::string("sans-serif")
                                                                                      : font.face;
    cairo_select_font_face(cr_, face.c_str(), font.italic ? CAIRO_FONT_SLANT_ITALIC : CAIRO_FONT_SLANT_NORMAL,
                           font.weight >= 600 ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    fe = {};
    if (!(size >= 0.1)) return false;
    cairo_set_font_size(cr_, size);
    cairo_font_extents(cr_, &fe);
    // A positive height is the cell height: ascent plus descent.
    if (font.height > 0 && fe.ascent + fe.descent > 0) {
        size = std::clamp(size * size / (fe.ascent + fe.descent), 0.1, kMaxGlyphSize);
        cairo_set_font_size(cr_, size);
        cairo_font_extents(cr_, &fe);
    }
    return true;
}

// Advances in pixels: the record's own where it gives them, else the font's.
std::vector<double> Canvas::TextAdvances(const std::u32string& text, const std::vector<double>& dx, double xScale,
                                         double& total) {
    std::vector<double> advances(text.size(), 0);
    total = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (i < dx.size()) {
            advances[i] = dx[i] * xScale;
        } else if (glyphs_) {
            const cairo_glyph_t glyph{(*glyphs_)[i], 0, 0};
            cairo_text_extents_t te;
            cairo_glyph_extents(cr_, &glyph, 1, &te);
            advances[i] = te.x_advance;
        } else {
            cairo_text_extents_t te;
            cairo_text_extents(cr_, Utf32ToUtf8(std::u32string_view(&text[i], 1)).c_str(), &te);
            advances[i] = te.x_advance;
        }
        total += advances[i];
    }
    return advances;
}

// Very large glyphs are filled as outlines instead of going through cairo's glyph cache.
void Canvas::TextRun(const std::u32string& text, const std::vector<double>& advances, double x, double y,
                     bool outline) {
    for (size_t i = 0; i < text.size(); ++i) {
        if (glyphs_) {
            const cairo_glyph_t glyph{(*glyphs_)[i], x, y};
            if (outline)
                cairo_glyph_path(cr_, &glyph, 1);
            else
                cairo_show_glyphs(cr_, &glyph, 1);
        } else if (text[i] >= 0x20) {
            const std::string glyph = Utf32ToUtf8(std::u32string_view(&text[i], 1));
            cairo_move_to(cr_, x, y);
            if (outline)
                cairo_text_path(cr_, glyph.c_str());
            else
                cairo_show_text(cr_, glyph.c_str());
        }
        x += advances[i];
    }
}

void Canvas::Decorations(double x, double y, double total, double size, double angle, double originY) {
    const bool upright = std::isfinite(angle) && angle == 0;
    if (state_.font.underline) DecorationBar(cr_, x, y + size * 0.1, total, size / 14, upright, originY);
    if (state_.font.strikeout) DecorationBar(cr_, x, y - size * 0.3, total, size / 14, upright, originY);
}

bool Canvas::SymbolFontSelected() const { return SymbolFontOf(state_.font.face) != SymbolFont::kNone; }

void Canvas::Text(Point ref, const std::u32string& given, const std::vector<double>& dx, uint32_t options,
                  const Point* rect) {
    // A symbol font's codes become the characters it draws, in a face that has them.
    std::u32string text = given;
    if (const SymbolFont symbols = SymbolFontOf(state_.font.face); symbols != SymbolFont::kNone)
        for (char32_t& c : text) c = SymbolToUnicode(symbols, c);
    cairo_matrix_t m;
    if (!Matrix(m)) return;
    ApplyClip();
    const uint32_t align = state_.textAlign;
    if (!inPath_) {
        cairo_save(cr_);
        TextBackground(options, rect);
    }
    const Point origin = (align & kTaUpdateCp) ? state_.current : ref;
    double ox = origin.x, oy = origin.y;
    cairo_matrix_transform_point(&m, &ox, &oy);
    // Text whose origin lies this far out cannot reach the window; it only moves the pen.
    const bool far = !inPath_ && !(std::fabs(ox) < 4e6 && std::fabs(oy) < 4e6);
    const double xScale = std::hypot(m.xx, m.yx), yScale = std::hypot(m.xy, m.yy);
    // The escapement turns the baseline counterclockwise on the device, whichever way the
    // map mode points the axes: text stays upright and reads left to right under a flipped
    // mapping, as the system draws it. Only a world transform turns it further, by its turn as
    // the device sees it (the x flip taken out, which would otherwise add a half turn).
    const double flip = PageScale().x < 0 ? -1 : 1;
    const double angle = std::atan2(flip * m.yx, flip * m.xx) - state_.font.escapement * kPi / 1800;
    cairo_identity_matrix(cr_);
    if (inPath_) cairo_scale(cr_, 1 / buildScale_, 1 / buildScale_);  // a path is kept in build space
    if (!far) cairo_translate(cr_, ox, oy);
    cairo_rotate(cr_, std::isfinite(angle) ? angle : 0);
    double size = 0;
    cairo_font_extents_t fe;
    if (SelectTextFont(yScale, size, fe) && !text.empty()) {
        double total = 0;
        const std::vector<double> advances = TextAdvances(text, dx, xScale, total);
        const uint32_t h = align & kTaCenter, v = align & kTaBaseline;
        const double x = h == kTaCenter ? -total / 2 : h == kTaRight ? -total : 0;
        const double y = v == kTaBaseline ? 0 : v == kTaBottom ? -fe.descent : fe.ascent;
        const bool outline = inPath_ || size > kMaxCachedGlyphSize;
        if (!far) {
            Charge(text.size() * std::min(size * size, double(width_) * height_));
            if (!inPath_ && state_.bkOpaque && !(options & kEtoOpaque)) {
                cairo_new_path(cr_);
                cairo_rectangle(cr_, x, y - fe.ascent, total, fe.ascent + fe.descent);
                SetSourceColor(state_.bkColor);
                cairo_fill(cr_);
            }
            if (!inPath_) {
                SetSourceColor(state_.textColor);
                cairo_new_path(cr_);
            }
            TextRun(text, advances, x, y, outline);
            Decorations(x, y, total, size, angle, oy);
            if (!inPath_ && (outline || state_.font.underline || state_.font.strikeout)) cairo_fill(cr_);
        }
        if ((align & kTaUpdateCp) && xScale > 0) state_.current.x += total / xScale;
    }
    if (!inPath_) {
        cairo_new_path(cr_);
        cairo_restore(cr_);
    }
}

// The face the font's name selects must be that very face, not a stand-in, and hold every glyph asked for.
bool Canvas::FaceHasGlyphs(const std::vector<uint32_t>& glyphs) {
    const Font& font = state_.font;
    if (font.face.empty()) return false;
    cairo_save(cr_);
    cairo_identity_matrix(cr_);
    cairo_select_font_face(cr_, font.face.c_str(), font.italic ? CAIRO_FONT_SLANT_ITALIC : CAIRO_FONT_SLANT_NORMAL,
                           font.weight >= 600 ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr_, 16);
    cairo_scaled_font_t* scaled = cairo_get_scaled_font(cr_);
    bool ok = false;
    if (cairo_scaled_font_status(scaled) == CAIRO_STATUS_SUCCESS &&
        cairo_scaled_font_get_type(scaled) == CAIRO_FONT_TYPE_FT) {
        if (FT_Face face = cairo_ft_scaled_font_lock_face(scaled)) {
            const std::string family = face->family_name ? face->family_name : "";
            ok = family.size() == font.face.size() &&
                std::equal(family.begin(), family.end(), font.face.begin(), [](char a, char b) {
                     return (a >= 'A' && a <= 'Z' ? a + 32 : a) == (b >= 'A' && b <= 'Z' ? b + 32 : b);
                 });
            for (uint32_t g : glyphs) ok = ok && g < static_cast<uint32_t>(std::max<FT_Long>(face->num_glyphs, 0));
            cairo_ft_scaled_font_unlock_face(scaled);
        }
    }
    cairo_restore(cr_);
    return ok;
}

bool Canvas::GlyphText(Point ref, const std::vector<uint32_t>& glyphs, const std::vector<double>& dx, uint32_t options,
                       const Point* rect) {
    if (!cr_ || !FaceHasGlyphs(glyphs)) {
        Text(ref, std::u32string(), {}, options, rect);
        return false;
    }
    glyphs_ = &glyphs;
    Text(ref, std::u32string(glyphs.size(), U' '), dx, options, rect);
    glyphs_ = nullptr;
    return true;
}

// Sets the face at the style's size under the map; false when the text cannot be drawn.
bool Canvas::PlusFont(const TextStyle& style, const cairo_matrix_t& full, cairo_font_extents_t& fe) {
    const double scale = std::sqrt(std::fabs(full.xx * full.yy - full.xy * full.yx));
    if (!(style.size > 0) || !(scale > 0) || style.size * scale > kMaxGlyphPixels || style.size * scale < 0.1)
        return false;
    cairo_matrix_t linear = full;
    linear.x0 = linear.y0 = 0;
    cairo_set_matrix(cr_, &linear);
    const std::string face = style.face.empty() ? std::string("sans-serif") : style.face;
    cairo_select_font_face(cr_, face.c_str(), style.italic ? CAIRO_FONT_SLANT_ITALIC : CAIRO_FONT_SLANT_NORMAL,
                           style.bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr_, style.size);
    cairo_font_extents(cr_, &fe);
    return cairo_status(cr_) == CAIRO_STATUS_SUCCESS;
}

// One line with its left end of the baseline at `at`, added to the path in pixels.
void Canvas::PlusTextLine(const std::u32string& line, Point at, const TextStyle& style, const cairo_matrix_t& full) {
    double px = at.x, py = at.y;
    cairo_matrix_transform_point(&full, &px, &py);
    if (!(std::fabs(px) < 4e6 && std::fabs(py) < 4e6)) return;  // cannot reach the window
    cairo_matrix_t m = full;
    m.x0 = px;
    m.y0 = py;
    cairo_set_matrix(cr_, &m);
    cairo_move_to(cr_, 0, 0);
    const std::string utf8 = Utf32ToUtf8(line);
    cairo_text_path(cr_, utf8.c_str());
    cairo_text_extents_t te;
    cairo_text_extents(cr_, utf8.c_str(), &te);
    const double bar = std::max(style.size / 14, 0.0);
    if (style.underline) cairo_rectangle(cr_, 0, style.size * 0.1, te.x_advance, bar);
    if (style.strikeout) cairo_rectangle(cr_, 0, -style.size * 0.3, te.x_advance, bar);
    const double scale = std::sqrt(std::fabs(full.xx * full.yy - full.xy * full.yx));
    Charge(line.size() * std::min(style.size * style.size * scale * scale, double(width_) * height_));
}

void Canvas::PaintText(const std::u32string& text, const TextStyle& style, const double box[4],
                       const cairo_matrix_t& toDevice, const Paint& paint) {
    cairo_save(cr_);
    PlusClip();
    cairo_matrix_t full;
    cairo_font_extents_t fe;
    bool ok = PlusStart(toDevice, full);
    if (ok && style.clip && box[2] > 0 && box[3] > 0) {  // the text stays inside its box
        cairo_rectangle(cr_, box[0], box[1], box[2], box[3]);
        ToDevicePath(kClipMargin);
        cairo_clip(cr_);
    }
    if (ok && PlusFont(style, full, fe)) {
        // Lines end at line breaks, and where words no longer fit the box's width less the
        // margins; without a box the margins lie either side of the point.
        const double leading = style.leading * style.size, trailing = style.trailing * style.size;
        const double room = box[2] > 0 ? box[2] - leading - trailing : -leading - trailing;
        std::vector<std::u32string> lines(1);
        const bool wrap = style.wrap && box[2] > 0;
        for (char32_t ch : text) {
            if (ch == U'\r') continue;
            if (ch == U'\n') {
                lines.emplace_back();
                continue;
            }
            lines.back() += ch;
            cairo_text_extents_t te;
            if (wrap && ch != U' ' && lines.size() < 10000) {
                cairo_text_extents(cr_, Utf32ToUtf8(lines.back()).c_str(), &te);
                const size_t space = lines.back().rfind(U' ');
                if (te.x_advance > room && space != std::u32string::npos && space > 0) {
                    std::u32string rest = lines.back().substr(space + 1);
                    lines.back().resize(space);
                    lines.push_back(std::move(rest));
                }
            }
        }
        const double lineHeight = fe.height > 0 ? fe.height : style.size * 1.2;
        const double total = lineHeight * lines.size();
        double top = box[1];
        if (box[3] > 0) top += style.lineAlign == 1 ? (box[3] - total) / 2 : style.lineAlign == 2 ? box[3] - total : 0;
        for (size_t i = 0; i < lines.size() && Healthy(); ++i) {
            cairo_text_extents_t te;
            cairo_text_extents(cr_, Utf32ToUtf8(lines[i]).c_str(), &te);
            const double x = box[0] + leading +
                (style.align == 1       ? (room - te.x_advance) / 2
                     : style.align == 2 ? room - te.x_advance
                                        : 0);
            PlusTextLine(lines[i], {x, top + fe.ascent + i * lineHeight}, style, full);
        }
        const bool antialias = plusAntialias_;
        plusAntialias_ = true;  // text follows its own hint, and is smoothed here
        cairo_identity_matrix(cr_);
        if (PlusSource(paint, full)) PlusDraw(nullptr, full, true);
        plusAntialias_ = antialias;
    }
    cairo_new_path(cr_);
    cairo_restore(cr_);
}

void Canvas::PaintPlacedText(const std::u32string& text, const std::vector<Point>& origins, const TextStyle& style,
                             const cairo_matrix_t& toDevice, const Paint& paint) {
    cairo_save(cr_);
    PlusClip();
    cairo_matrix_t full;
    cairo_font_extents_t fe;
    if (PlusStart(toDevice, full) && PlusFont(style, full, fe)) {
        Point at = origins.empty() ? Point{} : origins[0];
        for (size_t i = 0; i < text.size() && Healthy(); ++i) {
            const std::u32string one = text.substr(i, 1);
            if (i < origins.size()) at = origins[i];
            cairo_matrix_t linear = full;
            linear.x0 = linear.y0 = 0;
            cairo_set_matrix(cr_, &linear);
            cairo_text_extents_t te;
            cairo_text_extents(cr_, Utf32ToUtf8(one).c_str(), &te);
            if (text[i] >= 0x20) PlusTextLine(one, at, style, full);
            at.x += te.x_advance;
            at.y += te.y_advance;
        }
        const bool antialias = plusAntialias_;
        plusAntialias_ = true;
        cairo_identity_matrix(cr_);
        if (PlusSource(paint, full)) PlusDraw(nullptr, full, true);
        plusAntialias_ = antialias;
    }
    cairo_new_path(cr_);
    cairo_restore(cr_);
}

}  // namespace imaging::metafile
