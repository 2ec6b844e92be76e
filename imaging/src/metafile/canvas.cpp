// The canvas's device state: its target and work budget, the modes, the map from logical
// units to the window's pixels (world transform, window and viewport, the device map and
// the scale shapes are built at) and the state stack.

#include <algorithm>
#include <cmath>
#include <utility>

#include "metafile/canvas_parts.h"

namespace imaging::metafile {

namespace {

constexpr size_t kMaxSavedStates = 1024;

// What one record costs before it draws anything, in the pixel units of the work budget.
constexpr double kRecordWork = 256;

// Shapes are built where cairo's 24.8 fixed-point numbers hold them.
constexpr double kBuildReach = 2e6;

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

}  // namespace

bool SaneMatrix(const cairo_matrix_t& m, double limit) {
    for (double d : {m.xx, m.yx, m.xy, m.yy, m.x0, m.y0})
        if (!std::isfinite(d) || std::fabs(d) > limit) return false;
    return std::fabs(m.xx * m.yy - m.xy * m.yx) > 1e-14;
}

const std::vector<uint32_t>& Canvas::Palette() const {
    // The system's default palette: its 20 static colours.
    static const std::vector<uint32_t> kDefault = {0x000000, 0x000080, 0x008000, 0x008080, 0x800000, 0x800080, 0x808000,
                                                   0xC0C0C0, 0xC0DCC0, 0xF0CAA6, 0xF0FBFF, 0xA4A0A0, 0x808080, 0x0000FF,
                                                   0x00FF00, 0x00FFFF, 0xFF0000, 0xFF00FF, 0xFFFF00, 0xFFFFFF};
    return state_.palette ? *state_.palette : kDefault;
}

// An index past the palette's end takes its first entry, as the system's does.
uint32_t Canvas::Resolve(uint32_t c) const {
    if (c >> 24 != 1) return c & 0xFFFFFF;
    const std::vector<uint32_t>& palette = Palette();
    if (palette.empty()) return 0;
    const size_t index = c & 0xFFFF;
    return (index < palette.size() ? palette[index] : palette[0]) & 0xFFFFFF;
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
    if (pixels.Empty() || pixels.Width() > kMaxCairoSide || pixels.Height() > kMaxCairoSide) return false;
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

Point Canvas::PageScale() const {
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
    return {sx, sy};
}

bool Canvas::Matrix(cairo_matrix_t& m) const {
    const State& s = state_;
    const auto [sx, sy] = PageScale();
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

}  // namespace imaging::metafile
