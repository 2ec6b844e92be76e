#include "metafile/canvas.h"

#include <cairo-ft.h>

#include <algorithm>
#include <cmath>
#include <utility>

namespace imaging::metafile {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr size_t kMaxSavedStates = 1024;
constexpr size_t kMaxClipPaths = 32;
// Above this size glyphs are filled as outlines instead of going through cairo's glyph cache.
constexpr double kMaxCachedGlyphSize = 256;
// FreeType refuses glyphs of 65536 pixels and more. cairo then fails the context, and the
// failure stays with its shared face for that font, so every later picture in the process
// would fail to draw it at a new size. No picture is that tall; larger text is drawn at this size.
constexpr double kMaxGlyphSize = 32768;
// What one record costs before it draws anything, in the pixel units of the work budget.
constexpr double kRecordWork = 256;
// What one rectangle of a region record costs: it is sorted, merged and filled or clipped
// to, about 100 ns each, whatever its size.
constexpr double kRegionRectWork = 32;

int ClampToInt(double v) {
    if (!(v > -1e9)) return -1000000000;  // also NaN
    if (v > 1e9) return 1000000000;
    return static_cast<int>(std::lround(v));
}

// Shapes are built where cairo's 24.8 fixed-point numbers hold them.
constexpr double kBuildReach = 2e6;
// How far outside the window clipped geometry may still run: enough for antialiasing.
constexpr double kClipMargin = 16;
// A region covering everything a picture can reach.
constexpr int kFar = 1 << 28;

using Polygon = std::vector<Point>;

// Clips a figure to one side of the window (coordinate `axis` kept <= bound, or >= it
// when `below` is false). Parts outside run along the edge, so every point inside keeps
// its winding number and a closed figure stays closed.
Polygon ClipSide(const Polygon& in, bool closed, bool yAxis, double bound, bool below) {
    Polygon out;
    if (in.empty()) return out;
    auto inside = [&](const Point& p) { return below ? (yAxis ? p.y : p.x) <= bound : (yAxis ? p.y : p.x) >= bound; };
    auto cross = [&](const Point& a, const Point& b) {
        const double ca = yAxis ? a.y : a.x, cb = yAxis ? b.y : b.x;
        const double t = (bound - ca) / (cb - ca);
        return yAxis ? Point{a.x + (b.x - a.x) * t, bound} : Point{bound, a.y + (b.y - a.y) * t};
    };
    const size_t n = in.size();
    if (!closed && inside(in[0])) out.push_back(in[0]);
    for (size_t i = closed ? 0 : 1; i < n; ++i) {
        const Point& cur = in[i];
        const Point& prev = in[(i + n - 1) % n];
        if (inside(cur)) {
            if (!inside(prev)) out.push_back(cross(prev, cur));
            out.push_back(cur);
        } else if (inside(prev)) {
            out.push_back(cross(prev, cur));
        }
    }
    return out;
}

Polygon ClipToBox(Polygon figure, bool closed, double x0, double y0, double x1, double y1) {
    figure = ClipSide(figure, closed, false, x0, false);
    figure = ClipSide(figure, closed, false, x1, true);
    figure = ClipSide(figure, closed, true, y0, false);
    return ClipSide(figure, closed, true, y1, true);
}

void PathDeleter(cairo_path_t* p) { cairo_path_destroy(p); }
void RegionDeleter(cairo_region_t* r) { cairo_region_destroy(r); }
void SurfaceDeleter(cairo_surface_t* s) { cairo_surface_destroy(s); }

// Premultiplies our straight-alpha pixels into a new cairo surface.
cairo_surface_t* ToCairo(const Image& image) {
    const PixelBuffer& px = image.pixels;
    if (px.Empty() || px.Width() > 32767 || px.Height() > 32767) return nullptr;
    cairo_surface_t* s =
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(px.Width()), static_cast<int>(px.Height()));
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(s);
        return nullptr;
    }
    unsigned char* data = cairo_image_surface_get_data(s);
    const int stride = cairo_image_surface_get_stride(s);
    for (uint32_t y = 0; y < px.Height(); ++y) {
        const uint32_t* in = px.Row(y);
        auto* out = reinterpret_cast<uint32_t*>(data + static_cast<size_t>(y) * stride);
        for (uint32_t x = 0; x < px.Width(); ++x) out[x] = Premultiply(in[x]);
    }
    cairo_surface_mark_dirty(s);
    return s;
}

// An 8x8 hatch tile in the brush colour on a clear ground.
cairo_surface_t* HatchTile(int hatch, uint32_t color) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 8, 8);
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) return s;
    unsigned char* data = cairo_image_surface_get_data(s);
    const int stride = cairo_image_surface_get_stride(s);
    const uint32_t ink = Argb(255, color & 255, color >> 8 & 255, color >> 16 & 255);
    for (int y = 0; y < 8; ++y) {
        auto* row = reinterpret_cast<uint32_t*>(data + y * stride);
        for (int x = 0; x < 8; ++x) {
            const bool h = y == 3, v = x == 3, f = x == y, b = x + y == 7;
            const bool on = hatch == 0 ? h
                : hatch == 1           ? v
                : hatch == 2           ? f
                : hatch == 3           ? b
                : hatch == 4           ? (h || v)
                                       : (f || b);
            row[x] = on ? ink : 0;
        }
    }
    cairo_surface_mark_dirty(s);
    return s;
}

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

}  // namespace

bool SaneMatrix(const cairo_matrix_t& m, double limit) {
    for (double d : {m.xx, m.yx, m.xy, m.yy, m.x0, m.y0})
        if (!std::isfinite(d) || std::fabs(d) > limit) return false;
    return std::fabs(m.xx * m.yy - m.xy * m.yx) > 1e-14;
}

std::shared_ptr<cairo_surface_t> PatternTile(const Image& image) {
    cairo_surface_t* s = ToCairo(image);
    if (!s) return nullptr;
    return std::shared_ptr<cairo_surface_t>(s, SurfaceDeleter);
}

bool StockObject(uint32_t index, Object& out) {
    static const uint32_t kBrushGreys[] = {0xFFFFFF, 0xC0C0C0, 0x808080, 0x404040, 0x000000};
    out = Object{};
    if (index <= 4 || index == 18) {
        out.kind = Object::kBrush;
        out.brush.color = index == 18 ? 0xFFFFFF : kBrushGreys[index];
    } else if (index == 5) {
        out.kind = Object::kBrush;
        out.brush.style = kBsNull;
    } else if (index >= 6 && index <= 8) {
        out.kind = Object::kPen;
        out.pen.color = index == 6 ? 0xFFFFFF : 0;
        out.pen.style = index == 8 ? kPsNull : kPsSolid;
    } else if (index == 19) {
        out.kind = Object::kPen;
    } else if ((index >= 10 && index <= 14) || index == 16 || index == 17) {
        out.kind = Object::kFont;
        const bool fixed = index == 10 || index == 11 || index == 16;
        out.font.face = fixed ? "monospace" : "sans-serif";
        out.font.height = -13;
    } else {
        return false;
    }
    return true;
}

Canvas::~Canvas() {
    if (cr_) cairo_destroy(cr_);
    if (surface_) cairo_surface_destroy(surface_);
}

bool Canvas::Begin(PixelBuffer& pixels, const DeviceMap& map, WorkBudget& budget) {
    if (pixels.Empty() || pixels.Width() > 32767 || pixels.Height() > 32767) return false;
    const int w = static_cast<int>(pixels.Width()), h = static_cast<int>(pixels.Height());
    return Begin(cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(pixels.Data()),
                                                     CAIRO_FORMAT_ARGB32, w, h, w * 4),
                 w, h, map, budget);
}

bool Canvas::Begin(cairo_surface_t* surface, int width, int height, const DeviceMap& map, WorkBudget& budget) {
    surface_ = surface;
    width_ = width;
    height_ = height;
    map_ = map;
    budget_ = &budget;
    buildScale_ = 1;
    while (std::isfinite(map.reach) && map.reach / buildScale_ > kBuildReach && buildScale_ < 1e15) buildScale_ *= 2;
    if (cairo_surface_status(surface_) != CAIRO_STATUS_SUCCESS) return false;
    cr_ = cairo_create(surface_);
    return Healthy();
}

bool Canvas::Healthy() const { return cr_ && cairo_status(cr_) == CAIRO_STATUS_SUCCESS && budget_->left > 0; }

void Canvas::ChargeRecord() { Charge(kRecordWork); }

void Canvas::Finish() {
    if (surface_) cairo_surface_flush(surface_);
}

// Brings the path built so far from build space to window pixels. At build scale 1 the
// two are one and the path stays exactly as cairo holds it. Otherwise it is scaled up,
// flattened and clipped to the window grown by `margin`, all in double precision.
void Canvas::ToDevicePath(double margin) {
    cairo_identity_matrix(cr_);
    if (buildScale_ == 1) return;
    cairo_set_tolerance(cr_, std::max(0.1 / buildScale_, 1e-3));
    std::shared_ptr<cairo_path_t> flat(cairo_copy_path_flat(cr_), PathDeleter);
    cairo_set_tolerance(cr_, 0.1);
    cairo_new_path(cr_);
    if (flat->status != CAIRO_STATUS_SUCCESS) return;
    const double x0 = -margin, y0 = -margin, x1 = width_ + margin, y1 = height_ + margin;
    Polygon figure;
    auto emit = [&](bool closed) {
        const Polygon clipped = ClipToBox(std::move(figure), closed, x0, y0, x1, y1);
        figure.clear();
        if (clipped.empty()) return;
        cairo_move_to(cr_, clipped[0].x, clipped[0].y);
        for (size_t i = 1; i < clipped.size(); ++i) cairo_line_to(cr_, clipped[i].x, clipped[i].y);
        if (closed) cairo_close_path(cr_);
    };
    for (int i = 0; i < flat->num_data; i += flat->data[i].header.length) {
        const cairo_path_data_t* d = &flat->data[i];
        const Point p = d->header.length > 1 ? Point{d[1].point.x * buildScale_, d[1].point.y * buildScale_} : Point{};
        switch (d->header.type) {
            case CAIRO_PATH_MOVE_TO:
                emit(false);
                figure.push_back(p);
                break;
            case CAIRO_PATH_LINE_TO: figure.push_back(p); break;
            case CAIRO_PATH_CLOSE_PATH: {
                const Point start = figure.empty() ? Point{} : figure[0];
                emit(true);
                figure.push_back(start);  // a closed figure leaves the pen at its start
                break;
            }
            default: break;  // flattened paths hold no curves
        }
    }
    emit(false);
}

void Canvas::SetMiterLimit(double m) {
    if (std::isfinite(m)) state_.miterLimit = std::clamp(m, 1.0, 100.0);
}

void Canvas::SetMapMode(uint32_t mode) {
    if (mode >= kMmText && mode <= kMmAnisotropic) state_.mapMode = mode;
}

// Like the system's device context, extents only change in the two scalable modes.
void Canvas::SetWindowExt(Point e) {
    if (e.x != 0 && e.y != 0 && state_.mapMode >= kMmIsotropic) state_.winExt = e;
}

void Canvas::SetViewportExt(Point e) {
    if (e.x != 0 && e.y != 0 && state_.mapMode >= kMmIsotropic) state_.vpExt = e;
}

void Canvas::ScaleWindowExt(double xNum, double xDen, double yNum, double yDen) {
    if (xDen == 0 || yDen == 0) return;
    SetWindowExt({state_.winExt.x * xNum / xDen, state_.winExt.y * yNum / yDen});
}

void Canvas::ScaleViewportExt(double xNum, double xDen, double yNum, double yDen) {
    if (xDen == 0 || yDen == 0) return;
    SetViewportExt({state_.vpExt.x * xNum / xDen, state_.vpExt.y * yNum / yDen});
}

void Canvas::ModifyWorldTransform(const double xf[6], uint32_t mode) {
    cairo_matrix_t x{xf[0], xf[1], xf[2], xf[3], xf[4], xf[5]};
    for (double d : {x.xx, x.yx, x.xy, x.yy, x.x0, x.y0})
        if (!std::isfinite(d)) return;
    cairo_matrix_t result = state_.world;
    switch (mode) {
        case 1: cairo_matrix_init_identity(&result); break;
        case 2: cairo_matrix_multiply(&result, &x, &state_.world); break;  // xform first
        case 3: cairo_matrix_multiply(&result, &state_.world, &x); break;
        case 4: result = x; break;
        default: return;
    }
    state_.world = result;
}

bool Canvas::Matrix(cairo_matrix_t& m) const {
    const State& s = state_;
    double sx = 1, sy = 1;
    const double mmPerUnit[] = {0, 0, 0.1, 0.01, 0.254, 0.0254, 25.4 / 1440};
    if (s.mapMode >= kMmLoMetric && s.mapMode <= kMmTwips) {
        sx = map_.pixelsPerMm.x * mmPerUnit[s.mapMode];
        sy = -map_.pixelsPerMm.y * mmPerUnit[s.mapMode];
    } else if (s.mapMode >= kMmIsotropic) {
        sx = s.vpExt.x / s.winExt.x;
        sy = s.vpExt.y / s.winExt.y;
        if (s.mapMode == kMmIsotropic) {
            const double a = std::min(std::fabs(sx), std::fabs(sy));
            sx = std::copysign(a, sx);
            sy = std::copysign(a, sy);
        }
    }
    const cairo_matrix_t page{sx, 0, 0, sy, s.vpOrg.x - s.winOrg.x * sx, s.vpOrg.y - s.winOrg.y * sy};
    const DeviceMap& d = map_;
    const cairo_matrix_t device{
        d.scale.x, 0, 0, d.scale.y, d.offset.x - d.origin.x * d.scale.x, d.offset.y - d.origin.y * d.scale.y};
    cairo_matrix_t t;
    cairo_matrix_multiply(&t, &s.world, &page);
    cairo_matrix_multiply(&m, &t, &device);
    return SaneMatrix(m, 1e9 * buildScale_);
}

bool Canvas::BuildMatrix(cairo_matrix_t& m) const {
    if (!Matrix(m)) return false;
    for (double* v : {&m.xx, &m.yx, &m.xy, &m.yy, &m.x0, &m.y0}) *v /= buildScale_;
    return SaneMatrix(m, 1e9);
}

bool Canvas::ApplyMatrix() {
    cairo_matrix_t m;
    if (!BuildMatrix(m)) return false;
    cairo_set_matrix(cr_, &m);
    return true;
}

// Brush tiles line up with the picture's own pixels wherever the window lies.
void Canvas::AlignToPicture(cairo_pattern_t* pattern, cairo_surface_t* tile) const {
    const double w = cairo_image_surface_get_width(tile), h = cairo_image_surface_get_height(tile);
    if (w <= 0 || h <= 0) return;
    cairo_matrix_t m;
    cairo_matrix_init_translate(&m, -std::fmod(map_.offset.x, w), -std::fmod(map_.offset.y, h));
    cairo_pattern_set_matrix(pattern, &m);
}

Point Canvas::ToPixel(Point p) const {
    cairo_matrix_t m;
    if (!Matrix(m)) return {-1e9, -1e9};
    cairo_matrix_transform_point(&m, &p.x, &p.y);
    return p;
}

void Canvas::ApplyClip() {
    if (!clipDirty_ || inPath_) return;
    cairo_identity_matrix(cr_);
    cairo_reset_clip(cr_);
    cairo_new_path(cr_);
    if (const cairo_region_t* r = state_.clip.region.get()) {
        // Rebuilt whenever the clip changes (every RestoreDC, for one): charged like a region fill.
        Charge(cairo_region_num_rectangles(r) * kRegionRectWork);
        for (int i = 0, n = cairo_region_num_rectangles(r); i < n; ++i) {
            cairo_rectangle_int_t rc;
            cairo_region_get_rectangle(r, i, &rc);
            const double x0 = std::clamp<double>(rc.x, -kClipMargin, width_ + kClipMargin);
            const double y0 = std::clamp<double>(rc.y, -kClipMargin, height_ + kClipMargin);
            const double x1 = std::clamp<double>(double(rc.x) + rc.width, -kClipMargin, width_ + kClipMargin);
            const double y1 = std::clamp<double>(double(rc.y) + rc.height, -kClipMargin, height_ + kClipMargin);
            cairo_rectangle(cr_, x0, y0, x1 - x0, y1 - y0);
        }
        cairo_clip(cr_);
    }
    for (const ClipPath& c : state_.clip.paths) {
        cairo_append_path(cr_, c.path.get());
        ToDevicePath(kClipMargin);
        if (c.inverted)
            cairo_rectangle(cr_, -2 * kClipMargin, -2 * kClipMargin, width_ + 4 * kClipMargin,
                            height_ + 4 * kClipMargin);
        cairo_set_fill_rule(cr_, c.inverted || !c.winding ? CAIRO_FILL_RULE_EVEN_ODD : CAIRO_FILL_RULE_WINDING);
        cairo_clip(cr_);
    }
    clipDirty_ = false;
}

void Canvas::SetClipRegion(cairo_region_t* rect, uint32_t mode) {
    std::shared_ptr<cairo_region_t> incoming(rect, RegionDeleter);
    if (cairo_region_status(rect) != CAIRO_STATUS_SUCCESS || mode < kRgnAnd || mode > kRgnCopy) return;
    cairo_region_t* next;
    if (mode == kRgnCopy) {
        next = cairo_region_copy(rect);
        state_.clip.paths.clear();
    } else {
        const cairo_rectangle_int_t all{-kFar, -kFar, 2 * kFar, 2 * kFar};
        next = state_.clip.region ? cairo_region_copy(state_.clip.region.get()) : cairo_region_create_rectangle(&all);
        if (mode == kRgnAnd) cairo_region_intersect(next, rect);
        if (mode == kRgnOr) cairo_region_union(next, rect);
        if (mode == kRgnXor) cairo_region_xor(next, rect);
        if (mode == kRgnDiff) cairo_region_subtract(next, rect);
    }
    state_.clip.region.reset(next, RegionDeleter);
    clipDirty_ = true;
}

// Clip paths can only be intersected or cut out; a union or xor with a path is not kept.
void Canvas::AddClipPath(std::shared_ptr<cairo_path_t> path, bool winding, uint32_t mode) {
    if (mode == kRgnCopy) {
        state_.clip.region.reset();
        state_.clip.paths.clear();
    }
    if ((mode == kRgnAnd || mode == kRgnCopy || mode == kRgnDiff) && state_.clip.paths.size() < kMaxClipPaths)
        state_.clip.paths.push_back({std::move(path), winding, mode == kRgnDiff});
    clipDirty_ = true;
}

// Logical rectangles become the device rectangle around their corners.
static cairo_region_t* PixelRect(Point a, Point b) {
    const cairo_rectangle_int_t r{ClampToInt(std::min(a.x, b.x)), ClampToInt(std::min(a.y, b.y)),
                                  ClampToInt(std::fabs(b.x - a.x)), ClampToInt(std::fabs(b.y - a.y))};
    return cairo_region_create_rectangle(&r);
}

void Canvas::IntersectClipRect(Point a, Point b) { SetClipRegion(PixelRect(ToPixel(a), ToPixel(b)), kRgnAnd); }
void Canvas::ExcludeClipRect(Point a, Point b) { SetClipRegion(PixelRect(ToPixel(a), ToPixel(b)), kRgnDiff); }

void Canvas::SelectClipRegion(const std::vector<int32_t>& rects, uint32_t mode) {
    if (rects.empty()) {
        if (mode == kRgnCopy) ResetClip();
        return;
    }
    std::vector<cairo_rectangle_int_t> out;
    out.reserve(rects.size() / 4);
    const DeviceMap& d = map_;
    auto px = [](double v, double origin, double scale, double offset) { return (v - origin) * scale + offset; };
    for (size_t i = 0; i + 3 < rects.size(); i += 4) {
        const Point a{px(rects[i], d.origin.x, d.scale.x, d.offset.x),
                      px(rects[i + 1], d.origin.y, d.scale.y, d.offset.y)};
        const Point b{px(rects[i + 2], d.origin.x, d.scale.x, d.offset.x),
                      px(rects[i + 3], d.origin.y, d.scale.y, d.offset.y)};
        const int x0 = ClampToInt(std::min(a.x, b.x)), y0 = ClampToInt(std::min(a.y, b.y));
        out.push_back({x0, y0, ClampToInt(std::max(a.x, b.x)) - x0, ClampToInt(std::max(a.y, b.y)) - y0});
    }
    SetClipRegion(cairo_region_create_rectangles(out.data(), static_cast<int>(out.size())), mode);
}

void Canvas::ResetClip() {
    state_.clip = Clip{};
    clipDirty_ = true;
}

void Canvas::OffsetClip(Point d) {
    if (!state_.clip.region) return;
    const Point o = ToPixel({0, 0}), p = ToPixel(d);
    cairo_region_t* next = cairo_region_copy(state_.clip.region.get());
    cairo_region_translate(next, ClampToInt(p.x - o.x), ClampToInt(p.y - o.y));
    state_.clip.region.reset(next, RegionDeleter);
    clipDirty_ = true;
}

void Canvas::SaveDC() {
    if (saved_.size() < kMaxSavedStates) saved_.push_back(state_);
}

void Canvas::RestoreDC(int32_t which) {
    const int64_t n = static_cast<int64_t>(saved_.size());
    const int64_t index = which < 0 ? n + which : static_cast<int64_t>(which) - 1;
    if (index < 0 || index >= n) return;
    state_ = saved_[static_cast<size_t>(index)];
    saved_.resize(static_cast<size_t>(index));
    clipDirty_ = true;
}

bool Canvas::StartShape(const Reach& reach) {
    if (!inPath_) {
        ApplyClip();
        cairo_new_path(cr_);
    }
    return ApplyMatrix() && InReach(reach);
}

// True when the box, under the current matrix, lies where cairo can build it: past that
// its numbers wrap, and the path they make is garbage (a round rectangle reaching 1e7
// pixels out made cairo's fill read through a null pointer).
bool Canvas::InReach(const Reach& reach) const {
    if (!reach.finite) return false;
    if (!(reach.x0 <= reach.x1 && reach.y0 <= reach.y1)) return true;  // no points: nothing to build
    for (Point p :
         {Point{reach.x0, reach.y0}, Point{reach.x1, reach.y0}, Point{reach.x0, reach.y1}, Point{reach.x1, reach.y1}}) {
        cairo_user_to_device(cr_, &p.x, &p.y);
        if (!(std::fabs(p.x) < kMaxBuild && std::fabs(p.y) < kMaxBuild)) return false;
    }
    return true;
}

void Canvas::SetSourceColor(uint32_t c) {
    cairo_set_source_rgb(cr_, (c & 255) / 255.0, (c >> 8 & 255) / 255.0, (c >> 16 & 255) / 255.0);
}

bool Canvas::SetBrushSource(const Brush& brush) {
    cairo_identity_matrix(cr_);  // patterns stay aligned to device pixels
    if (brush.style == kBsSolid) {
        SetSourceColor(brush.color);
        return true;
    }
    std::shared_ptr<cairo_surface_t> tile = brush.pattern;
    if (brush.style == kBsHatched) tile.reset(HatchTile(brush.hatch, brush.color), SurfaceDeleter);
    if (!tile || cairo_surface_status(tile.get()) != CAIRO_STATUS_SUCCESS) return false;
    cairo_pattern_t* pattern = cairo_pattern_create_for_surface(tile.get());
    AlignToPicture(pattern, tile.get());
    cairo_pattern_set_extend(pattern, CAIRO_EXTEND_REPEAT);
    cairo_pattern_set_filter(pattern, CAIRO_FILTER_NEAREST);
    cairo_set_source(cr_, pattern);
    cairo_pattern_destroy(pattern);
    return true;
}

void Canvas::FillWithBrush(const Brush& brush) {
    cairo_set_fill_rule(cr_, state_.winding ? CAIRO_FILL_RULE_WINDING : CAIRO_FILL_RULE_EVEN_ODD);
    if (brush.style == kBsHatched && state_.bkOpaque) {
        SetSourceColor(state_.bkColor);
        cairo_fill_preserve(cr_);
    }
    if (brush.style != kBsNull && SetBrushSource(brush)) PaintShape(false);
}

// Consumes the current path. Pens thinner than a device pixel draw one pixel wide, on
// pixel centres as the system draws them.
void Canvas::StrokeWithPen() {
    const Pen& pen = state_.pen;
    cairo_matrix_t m;
    if (pen.style == kPsNull || !Matrix(m)) return;
    const double scale = std::sqrt(std::fabs(m.xx * m.yy - m.xy * m.yx));
    const bool thin = pen.width * scale <= 1.5;
    cairo_identity_matrix(cr_);  // paths are copied and measured in pixels
    double x1, y1, x2, y2;
    cairo_path_extents(cr_, &x1, &y1, &x2, &y2);
    double unit = 1;
    if (thin) {
        std::shared_ptr<cairo_path_t> path(cairo_copy_path(cr_), PathDeleter);
        cairo_new_path(cr_);
        if (path->status != CAIRO_STATUS_SUCCESS) return;
        cairo_matrix_t half;
        cairo_matrix_init_translate(&half, 0.5, 0.5);
        cairo_set_matrix(cr_, &half);
        cairo_append_path(cr_, path.get());
        cairo_set_line_width(cr_, 1);
        cairo_set_line_cap(cr_, CAIRO_LINE_CAP_BUTT);
        cairo_set_line_join(cr_, CAIRO_LINE_JOIN_MITER);
    } else {
        m.x0 = m.y0 = 0;  // the path is in pixels already; only the pen's shape comes from the map
        cairo_set_matrix(cr_, &m);
        unit = std::min(pen.width, 1e5 / scale);
        cairo_set_line_width(cr_, unit);
        static const cairo_line_cap_t caps[] = {CAIRO_LINE_CAP_ROUND, CAIRO_LINE_CAP_SQUARE, CAIRO_LINE_CAP_BUTT};
        static const cairo_line_join_t joins[] = {CAIRO_LINE_JOIN_ROUND, CAIRO_LINE_JOIN_BEVEL, CAIRO_LINE_JOIN_MITER};
        cairo_set_line_cap(cr_, caps[std::clamp(pen.cap, 0, 2)]);
        cairo_set_line_join(cr_, joins[std::clamp(pen.join, 0, 2)]);
    }
    cairo_set_miter_limit(cr_, state_.miterLimit);
    static const std::vector<double> dashes[] = {{}, {18, 6}, {3, 3}, {9, 6, 3, 6}, {9, 3, 3, 3, 3, 3}};
    std::vector<double> dash;
    if (pen.style >= kPsDash && pen.style <= kPsDashDotDot) {
        double period = 0;
        for (double d : dashes[pen.style]) {
            dash.push_back(d * (thin ? 1 : unit / 3));
            period += dash.back();
        }
        const double periodPixels = thin ? period : period * scale;
        if (periodPixels < 1 || ((x2 - x1) + (y2 - y1)) / periodPixels > kMaxDashSteps) dash.clear();
    }
    cairo_set_dash(cr_, dash.data(), static_cast<int>(dash.size()), 0);
    SetSourceColor(pen.color);
    PaintShape(true);
    cairo_new_path(cr_);
    cairo_set_dash(cr_, nullptr, 0, 0);
}

// A pen may reach this far outside the window once its joins are mitred.
double Canvas::StrokeMargin() const {
    cairo_matrix_t m;
    if (!Matrix(m)) return kClipMargin;
    const double scale = std::sqrt(std::fabs(m.xx * m.yy - m.xy * m.yx));
    return kClipMargin + std::min(state_.pen.width * scale, 1e5) * state_.miterLimit;
}

// Counts the pixels a shape may touch inside the window: a fill its extent, a stroke
// about its length times the pen's width.
void Canvas::ChargeExtent(bool fill, bool stroke) {
    double x1, y1, x2, y2;
    cairo_path_extents(cr_, &x1, &y1, &x2, &y2);
    const double w = std::max(0.0, std::clamp(x2, 0.0, double(width_)) - std::clamp(x1, 0.0, double(width_)));
    const double h = std::max(0.0, std::clamp(y2, 0.0, double(height_)) - std::clamp(y1, 0.0, double(height_)));
    if (fill) Charge(w * h);
    if (stroke) Charge(std::min(w * h, 2 * (w + h) * std::max(1.0, StrokeMargin() - kClipMargin)));
}

void Canvas::FinishShape(bool fill, bool stroke) {
    if (inPath_) return;
    ToDevicePath(stroke ? StrokeMargin() : kClipMargin);
    ChargeExtent(fill, stroke);
    if (fill) FillWithBrush(state_.brush);
    if (stroke) StrokeWithPen();
    cairo_new_path(cr_);
}

void Canvas::MoveTo(Point p) {
    state_.current = p;
    if (inPath_ && ApplyMatrix()) cairo_move_to(cr_, p.x, p.y);
}

void Canvas::LineTo(Point p) {
    if (StartShape(Reach().Add(state_.current).Add(p))) {
        if (!inPath_ || !cairo_has_current_point(cr_)) cairo_move_to(cr_, state_.current.x, state_.current.y);
        cairo_line_to(cr_, p.x, p.y);
        FinishShape(false, true);
    }
    state_.current = p;
}

// Starts a figure at the current position (the "...TO" records) or at its first point;
// returns the index of the first point still to draw.
size_t Canvas::BeginFigure(const std::vector<Point>& pts, bool fromCurrent) {
    if (fromCurrent) {
        if (!inPath_ || !cairo_has_current_point(cr_)) cairo_move_to(cr_, state_.current.x, state_.current.y);
        return 0;
    }
    cairo_move_to(cr_, pts[0].x, pts[0].y);
    return 1;
}

void Canvas::Polyline(const std::vector<Point>& pts, bool fromCurrent) {
    if (pts.empty() || !StartShape(Reach().Add(pts).Add(fromCurrent ? state_.current : pts[0]))) return;
    size_t i = BeginFigure(pts, fromCurrent);
    for (; i < pts.size(); ++i) cairo_line_to(cr_, pts[i].x, pts[i].y);
    if (fromCurrent) state_.current = pts.back();
    FinishShape(false, true);
}

void Canvas::PolyBezier(const std::vector<Point>& pts, bool fromCurrent) {
    // A Bezier curve stays inside its control points.
    if (pts.empty() || !StartShape(Reach().Add(pts).Add(fromCurrent ? state_.current : pts[0]))) return;
    size_t i = BeginFigure(pts, fromCurrent);
    for (; i + 2 < pts.size(); i += 3)
        cairo_curve_to(cr_, pts[i].x, pts[i].y, pts[i + 1].x, pts[i + 1].y, pts[i + 2].x, pts[i + 2].y);
    if (fromCurrent && i > 0) state_.current = pts[i - 1];
    FinishShape(false, true);
}

// Polygons are closed and filled as well as stroked; polylines are only stroked.
void Canvas::Figures(const std::vector<std::vector<Point>>& figures, bool closed) {
    Reach reach;
    for (const auto& figure : figures) reach.Add(figure);
    if (!StartShape(reach)) return;
    for (const auto& figure : figures) {
        if (figure.empty()) continue;
        cairo_move_to(cr_, figure[0].x, figure[0].y);
        for (size_t i = 1; i < figure.size(); ++i) cairo_line_to(cr_, figure[i].x, figure[i].y);
        if (closed) cairo_close_path(cr_);
    }
    FinishShape(closed, true);
}

void Canvas::PolyPolygon(const std::vector<std::vector<Point>>& polys) { Figures(polys, true); }

void Canvas::PolyPolyline(const std::vector<std::vector<Point>>& lines) { Figures(lines, false); }

void Canvas::Rectangle(Point a, Point b) {
    if (!StartShape(Reach().Add(a).Add(b))) return;
    cairo_rectangle(cr_, a.x, a.y, b.x - a.x, b.y - a.y);
    FinishShape(true, true);
}

void Canvas::RoundRect(Point a, Point b, Point corner) {
    const double l = std::min(a.x, b.x), r = std::max(a.x, b.x), t = std::min(a.y, b.y), bo = std::max(a.y, b.y);
    const double rx = std::min(std::fabs(corner.x) / 2, (r - l) / 2),
                 ry = std::min(std::fabs(corner.y) / 2, (bo - t) / 2);
    if (rx <= 0 || ry <= 0) return Rectangle(a, b);
    if (!StartShape(Reach().Add(a).Add(b))) return;
    const Point centres[] = {{r - rx, t + ry}, {r - rx, bo - ry}, {l + rx, bo - ry}, {l + rx, t + ry}};
    cairo_new_sub_path(cr_);
    for (int i = 0; i < 4; ++i) {
        cairo_save(cr_);
        cairo_translate(cr_, centres[i].x, centres[i].y);
        cairo_scale(cr_, rx, ry);
        cairo_arc(cr_, 0, 0, 1, (i - 1) * kPi / 2, i * kPi / 2);
        cairo_restore(cr_);
    }
    cairo_close_path(cr_);
    FinishShape(true, true);
}

void Canvas::EllipsePath(Point a, Point b) {
    const double rx = std::fabs(b.x - a.x) / 2, ry = std::fabs(b.y - a.y) / 2;
    if (rx <= 0 || ry <= 0) return;
    cairo_save(cr_);
    cairo_translate(cr_, (a.x + b.x) / 2, (a.y + b.y) / 2);
    cairo_scale(cr_, rx, ry);
    cairo_new_sub_path(cr_);
    cairo_arc(cr_, 0, 0, 1, 0, 2 * kPi);
    cairo_close_path(cr_);
    cairo_restore(cr_);
}

void Canvas::Ellipse(Point a, Point b) {
    if (!StartShape(Reach().Add(a).Add(b))) return;
    EllipsePath(a, b);
    FinishShape(true, true);
}

// An elliptical arc from the ray through `start` to the ray through `end`, in the arc
// direction as seen on the picture (a y-flipping map mode turns it around in logical space).
void Canvas::ArcPath(Point a, Point b, Point start, Point end, bool joinCurrent, Point& endPoint) {
    const Point c{(a.x + b.x) / 2, (a.y + b.y) / 2};
    const double rx = std::fabs(b.x - a.x) / 2, ry = std::fabs(b.y - a.y) / 2;
    if (rx <= 0 || ry <= 0) return;
    double a1 = std::atan2((start.y - c.y) / ry, (start.x - c.x) / rx);
    double a2 = std::atan2((end.y - c.y) / ry, (end.x - c.x) / rx);
    cairo_matrix_t m;
    cairo_get_matrix(cr_, &m);
    const bool flipped = m.xx * m.yy - m.xy * m.yx < 0;
    const bool negative = state_.clockwise == flipped;  // counter-clockwise on screen
    if (a1 == a2) a2 = negative ? a1 - 2 * kPi : a1 + 2 * kPi;
    if (!joinCurrent) cairo_new_sub_path(cr_);
    cairo_save(cr_);
    cairo_translate(cr_, c.x, c.y);
    cairo_scale(cr_, rx, ry);
    if (negative)
        cairo_arc_negative(cr_, 0, 0, 1, a1, a2);
    else
        cairo_arc(cr_, 0, 0, 1, a1, a2);
    cairo_restore(cr_);
    endPoint = {c.x + rx * std::cos(a2), c.y + ry * std::sin(a2)};
}

void Canvas::Arc(ArcKind kind, Point a, Point b, Point start, Point end) {
    // The arc stays in its box; an ARCTO also draws from the current position to it.
    if (!StartShape(Reach().Add(a).Add(b).Add(kind == ArcKind::kArcTo ? state_.current : a))) return;
    const Point c{(a.x + b.x) / 2, (a.y + b.y) / 2};
    bool join = false;
    if (kind == ArcKind::kArcTo && (!inPath_ || !cairo_has_current_point(cr_))) {
        cairo_move_to(cr_, state_.current.x, state_.current.y);
        join = true;
    } else if (kind == ArcKind::kArcTo) {
        join = true;
    } else if (kind == ArcKind::kPie) {
        cairo_move_to(cr_, c.x, c.y);
        join = true;
    }
    Point endPoint = state_.current;
    ArcPath(a, b, start, end, join, endPoint);
    if (kind == ArcKind::kArcTo) state_.current = endPoint;
    const bool closed = kind == ArcKind::kChord || kind == ArcKind::kPie;
    if (closed) cairo_close_path(cr_);
    FinishShape(closed, true);
}

void Canvas::AngleArc(Point c, double radius, double startDeg, double sweepDeg) {
    const Reach reach = Reach().Add({c.x - radius, c.y - radius}).Add({c.x + radius, c.y + radius}).Add(state_.current);
    if (!std::isfinite(startDeg) || !std::isfinite(sweepDeg) || !StartShape(reach)) return;
    const double a1 = -std::fmod(startDeg, 360) * kPi / 180;
    const double a2 = a1 - std::clamp(sweepDeg, -360.0, 360.0) * kPi / 180;
    if (!inPath_ || !cairo_has_current_point(cr_)) cairo_move_to(cr_, state_.current.x, state_.current.y);
    if (a2 < a1)
        cairo_arc_negative(cr_, c.x, c.y, radius, a1, a2);
    else
        cairo_arc(cr_, c.x, c.y, radius, a1, a2);
    state_.current = {c.x + radius * std::cos(a2), c.y + radius * std::sin(a2)};
    FinishShape(false, true);
}

static void AddStop(cairo_pattern_t* pattern, double at, uint32_t c) {
    cairo_pattern_add_color_stop_rgba(pattern, at, (c >> 16 & 255) / 255.0, (c >> 8 & 255) / 255.0, (c & 255) / 255.0,
                                      AlphaOf(c) / 255.0);
}

// The gradient is laid out in logical units, so the shape's map places it too.
void Canvas::GradientRect(Point a, Point b, uint32_t from, uint32_t to, bool vertical) {
    cairo_matrix_t m;
    if (inPath_ || !Matrix(m) || !StartShape(Reach().Add(a).Add(b))) return;
    cairo_rectangle(cr_, a.x, a.y, b.x - a.x, b.y - a.y);
    ToDevicePath(kClipMargin);
    ChargeExtent(true, false);
    double x0 = a.x, y0 = a.y, x1 = vertical ? a.x : b.x, y1 = vertical ? b.y : a.y;
    cairo_matrix_transform_point(&m, &x0, &y0);
    cairo_matrix_transform_point(&m, &x1, &y1);
    cairo_pattern_t* pattern = cairo_pattern_create_linear(x0, y0, x1, y1);
    AddStop(pattern, 0, from);
    AddStop(pattern, 1, to);
    cairo_set_source(cr_, pattern);
    cairo_pattern_destroy(pattern);
    cairo_fill(cr_);
}

void Canvas::GradientTriangle(const Point corners[3], const uint32_t colors[3]) {
    cairo_matrix_t m;
    if (inPath_ || !Matrix(m) || !StartShape(Reach().Add(corners[0]).Add(corners[1]).Add(corners[2]))) return;
    cairo_move_to(cr_, corners[0].x, corners[0].y);
    cairo_line_to(cr_, corners[1].x, corners[1].y);
    cairo_line_to(cr_, corners[2].x, corners[2].y);
    cairo_close_path(cr_);
    ToDevicePath(kClipMargin);
    ChargeExtent(true, false);
    Point device[3];
    bool near = true;
    for (int i = 0; i < 3; ++i) {
        device[i] = corners[i];
        cairo_matrix_transform_point(&m, &device[i].x, &device[i].y);
        near &= std::fabs(device[i].x) < 4.0 * (width_ + 64) && std::fabs(device[i].y) < 4.0 * (height_ + 64);
    }
    // cairo shades a mesh over its whole size, visible or not: a far larger triangle is
    // filled with the mean of its colours.
    if (!near) {
        uint32_t sum[3] = {0, 0, 0};
        for (int i = 0; i < 3; ++i)
            for (int k = 0; k < 3; ++k) sum[k] += colors[i] >> (8 * k) & 255;
        cairo_set_source_rgb(cr_, sum[2] / 765.0, sum[1] / 765.0, sum[0] / 765.0);
        cairo_fill(cr_);
        return;
    }
    cairo_pattern_t* mesh = cairo_pattern_create_mesh();
    cairo_mesh_pattern_begin_patch(mesh);
    for (int i = 0; i < 3; ++i) {
        const double x = device[i].x, y = device[i].y;
        if (i == 0)
            cairo_mesh_pattern_move_to(mesh, x, y);
        else
            cairo_mesh_pattern_line_to(mesh, x, y);
        const uint32_t c = colors[i];
        cairo_mesh_pattern_set_corner_color_rgba(mesh, i, (c >> 16 & 255) / 255.0, (c >> 8 & 255) / 255.0,
                                                 (c & 255) / 255.0, AlphaOf(c) / 255.0);
    }
    cairo_mesh_pattern_end_patch(mesh);
    cairo_set_source(cr_, mesh);
    cairo_pattern_destroy(mesh);
    cairo_fill(cr_);
}

void Canvas::SetPixel(Point p, uint32_t color) {
    if (inPath_) return;
    const Point d = ToPixel(p);
    if (!(d.x > -1 && d.y > -1 && d.x < width_ + 1 && d.y < height_ + 1)) return;
    ApplyClip();
    cairo_identity_matrix(cr_);
    cairo_new_path(cr_);
    cairo_rectangle(cr_, std::floor(d.x), std::floor(d.y), 1, 1);
    SetSourceColor(color);
    cairo_fill(cr_);
}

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
    const std::string face = font.face.empty() ? std::string("sans-serif") : font.face;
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

void Canvas::Text(Point ref, const std::u32string& text, const std::vector<double>& dx, uint32_t options,
                  const Point* rect) {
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
    const double angle = std::atan2(m.yx, m.xx) - state_.font.escapement * kPi / 1800;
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

static cairo_operator_t BlitOperator(RasterOp rop) {
    switch (rop.code) {
        case 0x88: return CAIRO_OPERATOR_MULTIPLY;    // SRCAND
        case 0xEE: return CAIRO_OPERATOR_ADD;         // SRCPAINT
        case 0x66: return CAIRO_OPERATOR_DIFFERENCE;  // SRCINVERT
        default: return CAIRO_OPERATOR_OVER;
    }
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
    ChargeExtent(true, false);
    Charge(w * h);  // the bitmap is made ready for cairo
    std::shared_ptr<cairo_surface_t> surface(ToCairo(image), SurfaceDeleter);
    if (!surface.get()) return cairo_new_path(cr_);
    cairo_set_matrix(cr_, &full);  // the source is placed by the full map; the path is in pixels already
    cairo_set_source_surface(cr_, surface.get(), 0, 0);
    cairo_pattern_t* pattern = cairo_get_source(cr_);
    cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
    // Enlarged bitmaps keep hard pixel edges, as the system draws them.
    const bool enlarging = std::fabs(full.xx) + std::fabs(full.xy) >= 1 && std::fabs(full.yy) + std::fabs(full.yx) >= 1;
    cairo_pattern_set_filter(pattern, enlarging ? CAIRO_FILTER_NEAREST : CAIRO_FILTER_GOOD);
    cairo_set_operator(cr_, BlitOperator(rop));
    cairo_identity_matrix(cr_);
    if (blitAlpha_ < 1) {
        cairo_save(cr_);
        cairo_clip(cr_);
        cairo_paint_with_alpha(cr_, blitAlpha_);
        cairo_restore(cr_);
    } else {
        cairo_fill(cr_);
    }
    cairo_set_operator(cr_, CAIRO_OPERATOR_OVER);
}

void Canvas::PatBlt(Point o, Point s, RasterOp rop) {
    Brush brush = state_.brush;
    if (rop.code == 0x00 || rop.code == 0xFF)
        brush = Brush{kBsSolid, rop.code ? 0xFFFFFFu : 0u, 0, nullptr};
    else if (rop.code != 0xF0)
        return;  // only PATCOPY, BLACKNESS and WHITENESS are drawn
    if (inPath_ || !StartShape(Reach().Add(o).Add({o.x + s.x, o.y + s.y}))) return;
    cairo_rectangle(cr_, o.x, o.y, s.x, s.y);
    ToDevicePath(kClipMargin);
    ChargeExtent(true, false);
    const uint32_t rop2 = std::exchange(state_.rop2, kR2CopyPen);  // a blit has its own raster operation
    FillWithBrush(brush);
    state_.rop2 = rop2;
    cairo_new_path(cr_);
}

void Canvas::BeginPath() {
    cairo_new_path(cr_);
    path_.reset();
    inPath_ = true;
}

void Canvas::EndPath() {
    if (!inPath_) return;
    cairo_identity_matrix(cr_);
    std::shared_ptr<cairo_path_t> path(cairo_copy_path(cr_), PathDeleter);
    if (path->status == CAIRO_STATUS_SUCCESS) path_ = std::move(path);
    cairo_new_path(cr_);
    inPath_ = false;
}

void Canvas::AbortPath() {
    cairo_new_path(cr_);
    path_.reset();
    inPath_ = false;
}

void Canvas::CloseFigure() {
    if (inPath_ && cairo_has_current_point(cr_)) cairo_close_path(cr_);
}

void Canvas::DrawPath(bool fill, bool stroke) {
    EndPath();
    if (!path_) return;
    ApplyClip();
    cairo_new_path(cr_);
    cairo_identity_matrix(cr_);
    cairo_append_path(cr_, path_.get());
    path_.reset();
    FinishShape(fill, stroke);
}

void Canvas::SelectClipPath(uint32_t mode) {
    EndPath();
    if (!path_) return;
    AddClipPath(std::move(path_), state_.winding, mode);
}

void Canvas::SetRop2(uint32_t mode) {
    if (mode >= kR2Black && mode <= kR2White) state_.rop2 = mode;
}

namespace {

// A ROP2 mode as cairo draws it: the ground (white where nothing is drawn yet) inverted
// before the blend, the blend of the pen or brush (itself inverted first or not), the
// result inverted after. DIFFERENCE stands for XOR, MULTIPLY for AND, LIGHTEN for OR:
// exact where channels are 0 or 255, close between.
struct Rop2Steps {
    bool invertBefore, invertSource, invertAfter;
    cairo_operator_t blend;  // CAIRO_OPERATOR_CLEAR: no blend
};

Rop2Steps StepsOf(uint32_t mode) {
    constexpr cairo_operator_t kNone = CAIRO_OPERATOR_CLEAR, kAnd = CAIRO_OPERATOR_MULTIPLY,
                               kOr = CAIRO_OPERATOR_LIGHTEN, kXor = CAIRO_OPERATOR_DIFFERENCE;
    switch (mode) {
        case 2: return {false, false, true, kOr};    // R2_NOTMERGEPEN
        case 3: return {false, true, false, kAnd};   // R2_MASKNOTPEN
        case 5: return {true, false, false, kAnd};   // R2_MASKPENNOT
        case 6: return {true, false, false, kNone};  // R2_NOT
        case 7: return {false, false, false, kXor};  // R2_XORPEN
        case 8: return {false, false, true, kAnd};   // R2_NOTMASKPEN
        case 9: return {false, false, false, kAnd};  // R2_MASKPEN
        case 10: return {false, true, false, kXor};  // R2_NOTXORPEN
        case 12: return {false, true, false, kOr};   // R2_MERGENOTPEN
        case 14: return {true, false, false, kOr};   // R2_MERGEPENNOT
        default: return {false, false, false, kOr};  // R2_MERGEPEN
    }
}

}  // namespace

void Canvas::PaintWhite(cairo_operator_t op, bool stroke) {
    cairo_set_source_rgb(cr_, 1, 1, 1);
    cairo_set_operator(cr_, op);
    if (stroke)
        cairo_stroke_preserve(cr_);
    else
        cairo_fill_preserve(cr_);
}

// A solid source becomes its complement; a pattern is inverted through a group the size of the window.
void Canvas::InvertSource() {
    double r, g, b, a;
    if (cairo_pattern_get_rgba(cairo_get_source(cr_), &r, &g, &b, &a) == CAIRO_STATUS_SUCCESS) {
        cairo_set_source_rgba(cr_, 1 - r, 1 - g, 1 - b, a);
        return;
    }
    Charge(double(width_) * height_);
    cairo_pattern_t* source = cairo_pattern_reference(cairo_get_source(cr_));
    cairo_push_group(cr_);
    cairo_set_source(cr_, source);
    cairo_paint(cr_);
    cairo_set_source_rgb(cr_, 1, 1, 1);
    cairo_set_operator(cr_, CAIRO_OPERATOR_DIFFERENCE);
    cairo_paint(cr_);
    cairo_pop_group_to_source(cr_);
    cairo_pattern_destroy(source);
}

void Canvas::PaintShape(bool stroke) {
    auto paint = [this, stroke] { stroke ? cairo_stroke_preserve(cr_) : cairo_fill_preserve(cr_); };
    const uint32_t mode = state_.rop2;
    if (mode == kR2CopyPen) return paint();
    if (mode == kR2Nop) return;
    cairo_pattern_t* source = cairo_pattern_reference(cairo_get_source(cr_));
    if (mode == kR2Black || mode == kR2White) {
        const double v = mode == kR2White ? 1 : 0;
        cairo_set_source_rgb(cr_, v, v, v);
        paint();
    } else if (mode == 4) {  // R2_NOTCOPYPEN
        InvertSource();
        paint();
    } else {
        // The extra passes cost what the shape itself does.
        ChargeExtent(!stroke, stroke);
        const Rop2Steps steps = StepsOf(mode);
        PaintWhite(CAIRO_OPERATOR_DEST_OVER, stroke);
        if (steps.invertBefore) PaintWhite(CAIRO_OPERATOR_DIFFERENCE, stroke);
        if (steps.blend != CAIRO_OPERATOR_CLEAR) {
            cairo_set_source(cr_, source);
            cairo_set_operator(cr_, CAIRO_OPERATOR_OVER);
            if (steps.invertSource) InvertSource();
            cairo_set_operator(cr_, steps.blend);
            paint();
        }
        if (steps.invertAfter) PaintWhite(CAIRO_OPERATOR_DIFFERENCE, stroke);
    }
    cairo_set_operator(cr_, CAIRO_OPERATOR_OVER);
    cairo_set_source(cr_, source);
    cairo_pattern_destroy(source);
}

// Type lists are checked whole first: an unknown type or a Bezier without its three points draws nothing.
void Canvas::PolyDraw(const std::vector<Point>& pts, const std::vector<uint8_t>& types) {
    if (pts.empty() || types.size() != pts.size()) return;
    auto kind = [&types](size_t i) { return types[i] & ~kPtCloseFigure; };
    for (size_t i = 0; i < pts.size(); ++i) {
        if (kind(i) == kPtBezierTo) {
            if (i + 2 >= pts.size() || kind(i + 1) != kPtBezierTo || kind(i + 2) != kPtBezierTo) return;
            i += 2;
        } else if (kind(i) != kPtLineTo && kind(i) != kPtMoveTo) {
            return;
        }
    }
    if (!StartShape(Reach().Add(pts).Add(state_.current))) return;
    if (!inPath_ || !cairo_has_current_point(cr_)) cairo_move_to(cr_, state_.current.x, state_.current.y);
    Point start = state_.current, current = state_.current;
    for (size_t i = 0; i < pts.size(); ++i) {
        if (kind(i) == kPtMoveTo) {
            cairo_move_to(cr_, pts[i].x, pts[i].y);
            start = current = pts[i];
            continue;
        }
        if (kind(i) == kPtLineTo) {
            cairo_line_to(cr_, pts[i].x, pts[i].y);
        } else {
            cairo_curve_to(cr_, pts[i].x, pts[i].y, pts[i + 1].x, pts[i + 1].y, pts[i + 2].x, pts[i + 2].y);
            i += 2;
        }
        current = pts[i];
        if (types[i] & kPtCloseFigure) {
            cairo_close_path(cr_);
            current = start;
        }
    }
    state_.current = current;
    FinishShape(false, true);
}

namespace {

// The box of a region's rectangles, in its own units.
Reach RegionReach(const cairo_region_t* region) {
    cairo_rectangle_int_t e;
    cairo_region_get_extents(region, &e);
    return Reach().Add({double(e.x), double(e.y)}).Add({double(e.x) + e.width, double(e.y) + e.height});
}

// The rectangles of a region record as a cairo region, in logical units held to +-kFar.
cairo_region_t* LogicalRegion(const std::vector<int32_t>& rects) {
    std::vector<cairo_rectangle_int_t> out;
    out.reserve(rects.size() / 4);
    for (size_t i = 0; i + 3 < rects.size(); i += 4) {
        const int x0 = std::clamp(std::min(rects[i], rects[i + 2]), -kFar, kFar);
        const int x1 = std::clamp(std::max(rects[i], rects[i + 2]), -kFar, kFar);
        const int y0 = std::clamp(std::min(rects[i + 1], rects[i + 3]), -kFar, kFar);
        const int y1 = std::clamp(std::max(rects[i + 1], rects[i + 3]), -kFar, kFar);
        if (x1 > x0 && y1 > y0) out.push_back({x0, y0, x1 - x0, y1 - y0});
    }
    return cairo_region_create_rectangles(out.data(), static_cast<int>(out.size()));
}

}  // namespace

// Adds the region's rectangles to the shape being built.
void Canvas::RegionShape(cairo_region_t* region) {
    const int n = cairo_region_num_rectangles(region);
    Charge(n * kRegionRectWork);
    for (int i = 0; i < n; ++i) {
        cairo_rectangle_int_t r;
        cairo_region_get_rectangle(region, i, &r);
        cairo_rectangle(cr_, r.x, r.y, r.width, r.height);
    }
}

// Starts a shape of the region's rectangles; false when there is nothing to draw.
bool Canvas::RegionShape(const std::vector<int32_t>& rects) {
    if (inPath_ || rects.empty()) return false;
    Charge(rects.size() / 4 * kRegionRectWork);
    std::shared_ptr<cairo_region_t> region(LogicalRegion(rects), RegionDeleter);
    if (cairo_region_status(region.get()) != CAIRO_STATUS_SUCCESS || cairo_region_is_empty(region.get()) ||
        !StartShape(RegionReach(region.get())))
        return false;
    RegionShape(region.get());
    return true;
}

void Canvas::FillRegion(const std::vector<int32_t>& rects, const Brush* brush) {
    if (!RegionShape(rects)) return;
    const Brush current = state_.brush;
    if (brush) state_.brush = *brush;
    FinishShape(true, false);
    state_.brush = current;
}

// The frame is what the region loses when shrunk by the width on the left and right and
// by the height at the top and bottom.
void Canvas::FrameRegion(const std::vector<int32_t>& rects, const Brush& brush, double width, double height) {
    const int w = static_cast<int>(std::min<double>(std::fabs(width), kFar));
    const int h = static_cast<int>(std::min<double>(std::fabs(height), kFar));
    if (inPath_ || rects.empty() || (w == 0 && h == 0)) return;
    Charge(rects.size() / 4 * kRegionRectWork * 8);  // built, then shifted and cut four times
    std::shared_ptr<cairo_region_t> region(LogicalRegion(rects), RegionDeleter);
    std::shared_ptr<cairo_region_t> inner(cairo_region_copy(region.get()), RegionDeleter);
    const int shifts[4][2] = {{w, 0}, {-w, 0}, {0, h}, {0, -h}};
    for (const auto& d : shifts) {
        std::shared_ptr<cairo_region_t> moved(cairo_region_copy(region.get()), RegionDeleter);
        cairo_region_translate(moved.get(), d[0], d[1]);
        cairo_region_intersect(inner.get(), moved.get());
    }
    cairo_region_subtract(region.get(), inner.get());
    if (cairo_region_status(region.get()) != CAIRO_STATUS_SUCCESS || cairo_region_is_empty(region.get()) ||
        !StartShape(RegionReach(region.get())))
        return;
    RegionShape(region.get());
    const Brush current = state_.brush;
    state_.brush = brush;
    FinishShape(true, false);
    state_.brush = current;
}

// Inverts the picture's own pixels, white where nothing is drawn yet, as on white paper.
void Canvas::InvertRegion(const std::vector<int32_t>& rects) {
    if (!RegionShape(rects)) return;
    ToDevicePath(kClipMargin);
    ChargeExtent(true, false);
    cairo_set_fill_rule(cr_, CAIRO_FILL_RULE_WINDING);
    PaintWhite(CAIRO_OPERATOR_DEST_OVER, false);
    PaintWhite(CAIRO_OPERATOR_DIFFERENCE, false);
    cairo_set_operator(cr_, CAIRO_OPERATOR_OVER);
    cairo_new_path(cr_);
}

void Canvas::SelectLogicalClipRegion(const std::vector<int32_t>& rects, uint32_t mode) {
    std::vector<cairo_rectangle_int_t> out;
    out.reserve(rects.size() / 4);
    for (size_t i = 0; i + 3 < rects.size(); i += 4) {
        const Point a = ToPixel({double(rects[i]), double(rects[i + 1])});
        const Point b = ToPixel({double(rects[i + 2]), double(rects[i + 3])});
        const int x0 = ClampToInt(std::min(a.x, b.x)), y0 = ClampToInt(std::min(a.y, b.y));
        out.push_back({x0, y0, ClampToInt(std::max(a.x, b.x)) - x0, ClampToInt(std::max(a.y, b.y)) - y0});
    }
    Charge(rects.size() / 4 * kRegionRectWork);
    SetClipRegion(cairo_region_create_rectangles(out.data(), static_cast<int>(out.size())), mode);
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

void Canvas::AlphaBlend(const Image& image, const double src[4], Point o, Point s, double alpha) {
    if (!(alpha > 0)) return;
    blitAlpha_ = std::min(alpha, 1.0);
    Blit(image, src, o, s, RasterOp{});
    blitAlpha_ = 1;
}

}  // namespace imaging::metafile
