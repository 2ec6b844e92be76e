// Raster blits: bitmaps drawn into a logical rectangle under a raster operation or at a
// constant opacity, source-less pattern blits, and the EMF+ player's images drawn onto a
// parallelogram.

#include <algorithm>
#include <cmath>
#include <utility>

#include "metafile/canvas_parts.h"

namespace imaging::metafile {

namespace {

// A raster operation (ROP3) as cairo draws it, like the ROP2 modes: the ground (white
// paper where nothing is drawn yet) inverted or not, then up to two blends of the source
// bitmap S (itself inverted or not) or the brush P, then the result inverted or not.
// DIFFERENCE stands for XOR, MULTIPLY for AND, LIGHTEN for OR: exact where channels are 0
// or 255, close between. The copies (SRCCOPY, NOTSRCCOPY, PATCOPY, BLACKNESS, WHITENESS)
// leave the ground alone.
enum class Operand { kNone, kSource, kNotSource, kPattern, kBlack, kWhite };
struct RopBlend {
    Operand operand = Operand::kNone;
    cairo_operator_t op = CAIRO_OPERATOR_OVER;
};
struct RopSteps {
    bool ground = true, invertBefore = false;
    RopBlend first, second;
    bool invertAfter = false;
};

// False for an operation not drawn. Other operations that read the bitmap draw it as SRCCOPY.
bool StepsOf(RasterOp rop, RopSteps& out) {
    using O = Operand;
    constexpr cairo_operator_t kCopy = CAIRO_OPERATOR_OVER, kAnd = CAIRO_OPERATOR_MULTIPLY,
                               kOr = CAIRO_OPERATOR_LIGHTEN, kXor = CAIRO_OPERATOR_DIFFERENCE;
    switch (rop.code) {
        case 0x00: out = {false, false, {O::kBlack, kCopy}, {}, false}; return true;                   // BLACKNESS
        case 0x11: out = {true, false, {O::kSource, kOr}, {}, true}; return true;                      // NOTSRCERASE
        case 0x33: out = {false, false, {O::kNotSource, kCopy}, {}, false}; return true;               // NOTSRCCOPY
        case 0x44: out = {true, true, {O::kSource, kAnd}, {}, false}; return true;                     // SRCERASE
        case 0x55: out = {true, false, {}, {}, true}; return true;                                     // DSTINVERT
        case 0x5A: out = {true, false, {O::kPattern, kXor}, {}, false}; return true;                   // PATINVERT
        case 0x66: out = {true, false, {O::kSource, kXor}, {}, false}; return true;                    // SRCINVERT
        case 0x88: out = {true, false, {O::kSource, kAnd}, {}, false}; return true;                    // SRCAND
        case 0xBB: out = {true, false, {O::kNotSource, kOr}, {}, false}; return true;                  // MERGEPAINT
        case 0xC0: out = {true, false, {O::kSource, kCopy}, {O::kPattern, kAnd}, false}; return true;  // MERGECOPY
        case 0xEE: out = {true, false, {O::kSource, kOr}, {}, false}; return true;                     // SRCPAINT
        case 0xF0: out = {false, false, {O::kPattern, kCopy}, {}, false}; return true;                 // PATCOPY
        case 0xFB: out = {true, false, {O::kNotSource, kOr}, {O::kPattern, kOr}, false}; return true;  // PATPAINT
        case 0xFF: out = {false, false, {O::kWhite, kCopy}, {}, false}; return true;                   // WHITENESS
        default:
            out = {false, false, {O::kSource, kCopy}, {}, false};  // SRCCOPY and the rest
            return rop.UsesSource();
    }
}

}  // namespace

cairo_surface_t* ToCairo(const Image& image, bool invert) {
    const PixelBuffer& px = image.pixels;
    if (px.Empty() || px.Width() > kMaxCairoSide || px.Height() > kMaxCairoSide) return nullptr;
    cairo_surface_t* s =
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(px.Width()), static_cast<int>(px.Height()));
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(s);
        return nullptr;
    }
    unsigned char* data = cairo_image_surface_get_data(s);
    const int stride = cairo_image_surface_get_stride(s);
    for (uint32_t y = 0; y < px.Height(); ++y) {
        auto* out = reinterpret_cast<uint32_t*>(data + static_cast<size_t>(y) * stride);
        const uint32_t* in = px.Span(y, 0, px.Width(), out);
        for (uint32_t x = 0; x < px.Width(); ++x) out[x] = Premultiply(invert ? in[x] ^ 0x00FFFFFFu : in[x]);
    }
    cairo_surface_mark_dirty(s);
    return s;
}

std::shared_ptr<const Bitmap> Canvas::DecodeOnce(const void* key, uint64_t pixels,
                                                 const std::function<bool(Bitmap&)>& decode) {
    if (measuring_ || !budget_) return nullptr;
    auto [at, fresh] = budget_->bitmaps.try_emplace(key);
    if (!fresh) return at->second;
    // A bitmap the budget cannot pay for is not decoded. Each pixel is written by the decode
    // and again as cairo's copy, and both are kept while it is drawn: four units a pixel keep
    // a paint's bitmaps within about a gigabyte.
    Charge(4.0 * double(pixels));
    if (budget_->left <= 0) return nullptr;
    auto bitmap = std::make_shared<Bitmap>();
    if (!decode(*bitmap)) return nullptr;
    // Past the cap the bitmaps kept so far make room: a later window decodes them again, paying again.
    const uint64_t kept = uint64_t{bitmap->image.pixels.Width()} * bitmap->image.pixels.Height();
    if (budget_->keptPixels + kept > kMaxKeptBitmapPixels) {
        budget_->bitmaps.clear();
        budget_->keptPixels = 0;
        at = budget_->bitmaps.try_emplace(key).first;
    }
    budget_->keptPixels += kept;
    at->second = std::move(bitmap);
    return at->second;
}

void Canvas::Blit(const Image& image, const double src[4], Point o, Point s, RasterOp rop) {
    if (!rop.UsesSource()) return PatBlt(o, s, rop);
    cairo_matrix_t m;
    if (inPath_ || src[2] <= 0 || src[3] <= 0 || !Matrix(m)) return;
    const double w = image.pixels.Width(), h = image.pixels.Height();
    const double x0 = std::max(0.0, src[0]), y0 = std::max(0.0, src[1]);
    const double x1 = std::min(w, src[0] + src[2]), y1 = std::min(h, src[1] + src[3]);
    if (x1 <= x0 || y1 <= y0) return;
    cairo_matrix_t place, full, build;
    cairo_matrix_init_translate(&place, o.x, o.y);
    cairo_matrix_scale(&place, s.x / src[2], s.y / src[3]);
    cairo_matrix_translate(&place, -src[0], -src[1]);
    cairo_matrix_multiply(&full, &place, &m);
    build = full;
    for (double* v : {&build.xx, &build.yx, &build.xy, &build.yy, &build.x0, &build.y0}) *v /= buildScale_;
    if (!SaneMatrix(full, 1e9 * buildScale_) || !SaneMatrix(build, 1e9)) return;
    ApplyClip();
    cairo_new_path(cr_);
    cairo_set_matrix(cr_, &build);
    if (!InReach(Reach().Add({x0, y0}).Add({x1, y1}))) return;
    cairo_rectangle(cr_, x0, y0, x1 - x0, y1 - y0);
    ToDevicePath(kClipMargin);
    double e[4];
    cairo_path_extents(cr_, &e[0], &e[1], &e[2], &e[3]);
    if (e[2] <= e[0] || e[3] <= e[1]) return cairo_new_path(cr_);  // nothing of it in the window
    // Enlarged bitmaps keep hard pixel edges, as the system draws them.
    const bool enlarging = std::fabs(full.xx) + std::fabs(full.xy) >= 1 && std::fabs(full.yy) + std::fabs(full.yx) >= 1;
    std::shared_ptr<cairo_surface_t> surfaces[2];  // as it is, inverted: each made when first asked for
    auto source = [&](bool inverted) {
        std::shared_ptr<cairo_surface_t>& surface = surfaces[inverted];
        if (!surface) {
            Charge(w * h);  // the bitmap is made ready for cairo
            surface.reset(ToCairo(image, inverted), SurfaceDeleter);
        }
        if (!surface.get()) return false;
        cairo_set_matrix(cr_, &full);  // the source is placed by the full map; the path is in pixels already
        cairo_set_source_surface(cr_, surface.get(), 0, 0);
        cairo_pattern_t* pattern = cairo_get_source(cr_);
        cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
        cairo_pattern_set_filter(pattern, enlarging ? CAIRO_FILTER_NEAREST : CAIRO_FILTER_GOOD);
        cairo_identity_matrix(cr_);
        return true;
    };
    RasterPaint(rop, source);
    cairo_new_path(cr_);
}

bool Canvas::RasterPaint(RasterOp rop, const std::function<bool(bool inverted)>& source) {
    RopSteps steps;
    if (!StepsOf(rop, steps) || (rop.UsesSource() && !source)) return false;  // a blit without its bitmap draws nothing
    auto paint = [this] {
        if (blitAlpha_ < 1) {
            cairo_save(cr_);
            cairo_clip_preserve(cr_);
            cairo_paint_with_alpha(cr_, blitAlpha_);
            cairo_restore(cr_);
        } else {
            cairo_fill_preserve(cr_);
        }
    };
    auto white = [this](cairo_operator_t op) {
        cairo_set_source_rgb(cr_, 1, 1, 1);
        cairo_set_operator(cr_, op);
        cairo_fill_preserve(cr_);
    };
    ChargeExtent(true, false);
    if (steps.ground) {
        ChargeExtent(true, false);  // each pass costs what the blit itself does
        white(CAIRO_OPERATOR_DEST_OVER);
    }
    if (steps.invertBefore) white(CAIRO_OPERATOR_DIFFERENCE);
    for (const RopBlend& blend : {steps.first, steps.second}) {
        bool ready = false;
        switch (blend.operand) {
            case Operand::kNone: break;
            case Operand::kSource:
            case Operand::kNotSource: ready = source && source(blend.operand == Operand::kNotSource); break;
            case Operand::kPattern: ready = state_.brush.style != kBsNull && SetBrushSource(state_.brush); break;
            case Operand::kBlack:
            case Operand::kWhite:
                cairo_set_source_rgb(cr_, blend.operand == Operand::kWhite, blend.operand == Operand::kWhite,
                                     blend.operand == Operand::kWhite);
                ready = true;
                break;
        }
        if (!ready) continue;
        cairo_set_operator(cr_, blend.op);
        paint();
    }
    if (steps.invertAfter) white(CAIRO_OPERATOR_DIFFERENCE);
    cairo_set_operator(cr_, CAIRO_OPERATOR_OVER);
    return true;
}

void Canvas::PatBlt(Point o, Point s, RasterOp rop) {
    RopSteps steps;
    if (inPath_ || !StepsOf(rop, steps) || !StartShape(Reach().Add(o).Add({o.x + s.x, o.y + s.y}))) return;
    cairo_rectangle(cr_, o.x, o.y, s.x, s.y);
    ToDevicePath(kClipMargin);
    if (rop.code == 0x00 || rop.code == 0xFF || rop.code == 0xF0) {
        // The copies fill as the brush (or black, or white) fills, hatch ground and all.
        Brush brush = state_.brush;
        if (rop.code != 0xF0) brush = Brush{kBsSolid, rop.code ? 0xFFFFFFu : 0u, 0, nullptr};
        ChargeExtent(true, false);
        const uint32_t rop2 = std::exchange(state_.rop2, kR2CopyPen);  // a blit has its own raster operation
        FillWithBrush(brush);
        state_.rop2 = rop2;
    } else {
        RasterPaint(rop, nullptr);
    }
    cairo_new_path(cr_);
}

void Canvas::AlphaBlend(const Image& image, const double src[4], Point o, Point s, double alpha) {
    if (!(alpha > 0)) return;
    blitAlpha_ = std::min(alpha, 1.0);
    Blit(image, src, o, s, RasterOp{});
    blitAlpha_ = 1;
}

bool Canvas::InWindow(const std::vector<Point>& points, const cairo_matrix_t& toDevice) const {
    Reach reach;
    for (Point p : points) {
        cairo_matrix_transform_point(&toDevice, &p.x, &p.y);
        reach.Add({(p.x - map_.origin.x) * map_.scale.x + map_.offset.x,
                   (p.y - map_.origin.y) * map_.scale.y + map_.offset.y});
    }
    return !points.empty() && reach.finite && reach.x1 >= -kClipMargin && reach.y1 >= -kClipMargin &&
        reach.x0 <= width_ + kClipMargin && reach.y0 <= height_ + kClipMargin;
}

void Canvas::PaintImage(cairo_surface_t* tile, const double src[4], const Point dest[3], const cairo_matrix_t& toDevice,
                        bool smooth) {
    if (!tile) return;
    const double w = cairo_image_surface_get_width(tile), h = cairo_image_surface_get_height(tile);
    if (!(src[2] != 0 && src[3] != 0) || w <= 0 || h <= 0) return;
    cairo_matrix_t place{(dest[1].x - dest[0].x) / src[2],
                         (dest[1].y - dest[0].y) / src[2],
                         (dest[2].x - dest[0].x) / src[3],
                         (dest[2].y - dest[0].y) / src[3],
                         0,
                         0};
    place.x0 = dest[0].x - src[0] * place.xx - src[1] * place.xy;
    place.y0 = dest[0].y - src[0] * place.yx - src[1] * place.yy;
    cairo_matrix_t total;
    cairo_matrix_multiply(&total, &place, &toDevice);
    const double x0 = std::max(0.0, std::min(src[0], src[0] + src[2])),
                 y0 = std::max(0.0, std::min(src[1], src[1] + src[3]));
    const double x1 = std::min(w, std::max(src[0], src[0] + src[2])),
                 y1 = std::min(h, std::max(src[1], src[1] + src[3]));
    if (x1 <= x0 || y1 <= y0) return;
    cairo_save(cr_);
    PlusClip();
    cairo_matrix_t full;
    const PlusPath rect{{{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}, {0, 1, 1, 0x81}};
    if (PlusStart(total, full) && PlusAppend(rect)) {
        ToDevicePath(kClipMargin);
        double e[4];
        cairo_path_extents(cr_, &e[0], &e[1], &e[2], &e[3]);
        if (e[2] > e[0] && e[3] > e[1]) {
            ChargeExtent(true, false);
            Charge(w * h);  // cairo reads the whole tile to scale it
            cairo_set_matrix(cr_, &full);
            cairo_set_source_surface(cr_, tile, 0, 0);
            cairo_pattern_set_extend(cairo_get_source(cr_), CAIRO_EXTEND_PAD);
            cairo_pattern_set_filter(cairo_get_source(cr_), smooth ? CAIRO_FILTER_GOOD : CAIRO_FILTER_NEAREST);
            cairo_identity_matrix(cr_);
            const bool antialias = plusAntialias_;
            plusAntialias_ = true;  // the image's own edges
            PlusDraw(nullptr, full, true);
            plusAntialias_ = antialias;
        }
    }
    cairo_new_path(cr_);
    cairo_restore(cr_);
}

}  // namespace imaging::metafile
