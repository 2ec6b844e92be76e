// Shapes, pens and brushes: figures built where cairo's numbers hold them, filled and
// stroked under the ROP2 mode; paths, regions, gradient fills; and the EMF+ player's fills,
// strokes and paints (solid, hatch, texture, linear and path gradients).

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "metafile/canvas_parts.h"

namespace imaging::metafile {

namespace {

// Dashing a very long line costs one step per dash; past this many, it is drawn solid.
inline constexpr double kMaxDashSteps = 100000;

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

void AddStop(cairo_pattern_t* pattern, double at, uint32_t c) {
    cairo_pattern_add_color_stop_rgba(pattern, at, (c >> 16 & 255) / 255.0, (c >> 8 & 255) / 255.0, (c & 255) / 255.0,
                                      AlphaOf(c) / 255.0);
}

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

// Past these, a path gradient is drawn with fewer rings and edges.
constexpr size_t kMaxGradientPatches = 4096;

// What cairo spends on one mesh patch, whatever its size, in the units of the work budget.
constexpr double kPatchWork = 1e5;

void SetRgba(cairo_t* cr, uint32_t c) {
    cairo_set_source_rgba(cr, (c >> 16 & 255) / 255.0, (c >> 8 & 255) / 255.0, (c & 255) / 255.0, (c >> 24) / 255.0);
}

void MeshCorner(cairo_pattern_t* p, unsigned corner, uint32_t c) {
    cairo_mesh_pattern_set_corner_color_rgba(p, corner, (c >> 16 & 255) / 255.0, (c >> 8 & 255) / 255.0,
                                             (c & 255) / 255.0, (c >> 24) / 255.0);
}

uint32_t Mix(uint32_t a, uint32_t b, double t) {
    uint32_t out = 0;
    for (int shift = 0; shift < 32; shift += 8) {
        const double v = (a >> shift & 255) * (1 - t) + (b >> shift & 255) * t;
        out |= static_cast<uint32_t>(std::clamp(std::lround(v), 0L, 255L)) << shift;
    }
    return out;
}

// The colour of a stop list at t, stops sorted by position.
uint32_t StopColor(const std::vector<std::pair<double, uint32_t>>& stops, double t) {
    if (t <= stops.front().first) return stops.front().second;
    for (size_t i = 1; i < stops.size(); ++i)
        if (t <= stops[i].first) {
            const double span = stops[i].first - stops[i - 1].first;
            return Mix(stops[i - 1].second, stops[i].second, span > 0 ? (t - stops[i - 1].first) / span : 1);
        }
    return stops.back().second;
}

// The length of the current path in user space, curves counted by their control polygons
// (never shorter than the curve).
double PathLength(cairo_t* cr) {
    cairo_path_t* path = cairo_copy_path(cr);
    double length = 0;
    Point at, start;
    for (int i = 0; path->status == CAIRO_STATUS_SUCCESS && i < path->num_data; i += path->data[i].header.length) {
        const cairo_path_data_t* d = &path->data[i];
        const int points = d->header.type == CAIRO_PATH_CURVE_TO ? 3 : d->header.type == CAIRO_PATH_CLOSE_PATH ? 0 : 1;
        if (d->header.type == CAIRO_PATH_MOVE_TO) {
            at = start = {d[1].point.x, d[1].point.y};
            continue;
        }
        if (d->header.type == CAIRO_PATH_CLOSE_PATH) {
            length += std::hypot(start.x - at.x, start.y - at.y);
            at = start;
        }
        for (int k = 1; k <= points; ++k) {
            length += std::hypot(d[k].point.x - at.x, d[k].point.y - at.y);
            at = {d[k].point.x, d[k].point.y};
        }
    }
    cairo_path_destroy(path);
    return length;
}

// The centre colour's share at t of a blend sorted by position.
double BlendFactor(const std::vector<std::pair<double, double>>& blend, double t) {
    if (t <= blend.front().first) return blend.front().second;
    for (size_t i = 1; i < blend.size(); ++i)
        if (t <= blend[i].first) {
            const double span = blend[i].first - blend[i - 1].first;
            const double u = span > 0 ? (t - blend[i - 1].first) / span : 1;
            return blend[i - 1].second + (blend[i].second - blend[i - 1].second) * u;
        }
    return blend.back().second;
}

// The hatch styles of EMF+ as 8 x 8 masks: lines, crosses and densities; the rarer
// styles fall back to the density their pattern has.
bool HatchBit(int style, int x, int y) {
    static const int kPercent[] = {5, 10, 20, 25, 30, 40, 50, 60, 70, 75, 80, 90};
    static const int kBayer[8][8] = {{0, 32, 8, 40, 2, 34, 10, 42},  {48, 16, 56, 24, 50, 18, 58, 26},
                                     {12, 44, 4, 36, 14, 46, 6, 38}, {60, 28, 52, 20, 62, 30, 54, 22},
                                     {3, 35, 11, 43, 1, 33, 9, 41},  {51, 19, 59, 27, 49, 17, 57, 25},
                                     {15, 47, 7, 39, 13, 45, 5, 37}, {63, 31, 55, 23, 61, 29, 53, 21}};
    switch (style) {
        case 0: return y == 0;
        case 1: return x == 0;
        case 2: return x == y;
        case 3: return x == 7 - y;
        case 4: return x == 0 || y == 0;
        case 5: return x == y || x == 7 - y;
        default: break;
    }
    const int percent = style >= 6 && style <= 17 ? kPercent[style - 6] : 50;
    return kBayer[y][x] < percent * 64 / 100;
}

std::shared_ptr<cairo_surface_t> HatchSurface(int style, uint32_t fore, uint32_t back) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 8, 8);
    std::shared_ptr<cairo_surface_t> out(s, cairo_surface_destroy);
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) return nullptr;
    unsigned char* data = cairo_image_surface_get_data(s);
    const int stride = cairo_image_surface_get_stride(s);
    for (int y = 0; y < 8; ++y) {
        auto* row = reinterpret_cast<uint32_t*>(data + y * stride);
        for (int x = 0; x < 8; ++x) row[x] = Premultiply(HatchBit(style, x, y) ? fore : back);
    }
    cairo_surface_mark_dirty(s);
    return out;
}

// How a brush goes on past its tile. A gradient runs along x, so only a flip in x mirrors
// it: one flipped in y alone repeats.
cairo_extend_t Extend(int wrap, bool gradient) {
    if (wrap == 4) return gradient ? CAIRO_EXTEND_PAD : CAIRO_EXTEND_NONE;
    if (gradient) return wrap == 1 || wrap == 3 ? CAIRO_EXTEND_REFLECT : CAIRO_EXTEND_REPEAT;
    return wrap == 0 ? CAIRO_EXTEND_REPEAT : CAIRO_EXTEND_REFLECT;
}

struct Corner {
    Point p;
    uint32_t color;
};

// cairo's mesh rasteriser costs what a patch measures, on screen or not, so triangles are
// halved until they are small and those wholly outside the window dropped; the halving
// and the patches kept are both counted and capped.
struct MeshCount {
    size_t patches = 0, visits = 0, maxPatches = 0;
};

void AddTriangle(cairo_pattern_t* mesh, const Corner& a, const Corner& b, const Corner& c, double w, double h,
                 int depth, MeshCount& count) {
    const double x0 = std::min({a.p.x, b.p.x, c.p.x}), x1 = std::max({a.p.x, b.p.x, c.p.x});
    const double y0 = std::min({a.p.y, b.p.y, c.p.y}), y1 = std::max({a.p.y, b.p.y, c.p.y});
    if (!(x1 >= -kClipMargin && y1 >= -kClipMargin && x0 <= w + kClipMargin && y0 <= h + kClipMargin) ||
        count.patches >= count.maxPatches || ++count.visits > 16 * count.maxPatches)
        return;  // outside the window, or not a number
    const double size = std::max(x1 - x0, y1 - y0);
    if (size > 256) {
        if (depth >= 24) return;  // a shape this large only comes from nonsense

        auto mid = [](const Corner& u, const Corner& v) {
            return Corner{{(u.p.x + v.p.x) / 2, (u.p.y + v.p.y) / 2}, Mix(u.color, v.color, 0.5)};
        };
        const Corner ab = mid(a, b), bc = mid(b, c), ca = mid(c, a);
        for (const auto& t : {std::array<Corner, 3>{a, ab, ca}, {ab, b, bc}, {ca, bc, c}, {ab, bc, ca}})
            AddTriangle(mesh, t[0], t[1], t[2], w, h, depth + 1, count);
        return;
    }
    cairo_mesh_pattern_begin_patch(mesh);
    cairo_mesh_pattern_move_to(mesh, a.p.x, a.p.y);
    cairo_mesh_pattern_line_to(mesh, b.p.x, b.p.y);
    cairo_mesh_pattern_line_to(mesh, c.p.x, c.p.y);
    cairo_mesh_pattern_line_to(mesh, c.p.x, c.p.y);  // the fourth corner doubles the third
    MeshCorner(mesh, 0, a.color);
    MeshCorner(mesh, 1, b.color);
    MeshCorner(mesh, 2, c.color);
    MeshCorner(mesh, 3, c.color);
    cairo_mesh_pattern_end_patch(mesh);
    ++count.patches;
}

// A mesh in window pixels: rings from the boundary (t = 0) to the centre (t = 1), one at
// each position of the blend, each edge of each ring two triangles, coloured by the preset
// stops or from each point's boundary colour to the centre colour by the blend.
cairo_pattern_t* PathGradient(const Paint& paint, const cairo_matrix_t& toPixels, double w, double h,
                              MeshCount& count) {
    cairo_pattern_t* mesh = cairo_pattern_create_mesh();
    const size_t n = paint.boundary.size();
    if (n < 2) return mesh;
    const std::vector<std::pair<double, uint32_t>>& stops = paint.stops;
    std::vector<double> rings{0, 1};
    for (const auto& s : stops) rings.push_back(std::clamp(s.first, 0.0, 1.0));
    for (const auto& b : paint.blend) rings.push_back(std::clamp(b.first, 0.0, 1.0));
    std::sort(rings.begin(), rings.end());
    rings.erase(std::unique(rings.begin(), rings.end()), rings.end());
    const size_t step = std::max<size_t>(1, n * (rings.size() - 1) * 2 / kMaxGradientPatches);
    auto edgeColor = [&](size_t i) {
        const std::vector<uint32_t>& c = paint.boundaryColors;
        return c.empty() ? paint.centerColor : c[std::min(i, c.size() - 1)];
    };
    auto corner = [&](size_t i, double t) {
        const Point& q = paint.boundary[i % n];
        Point p{q.x + (paint.center.x - q.x) * t, q.y + (paint.center.y - q.y) * t};
        cairo_matrix_transform_point(&toPixels, &p.x, &p.y);
        if (stops.size() >= 2) return Corner{p, StopColor(stops, t)};
        const double share = paint.blend.size() >= 2 ? BlendFactor(paint.blend, t) : t;
        return Corner{p, Mix(edgeColor(i % n), paint.centerColor, std::clamp(share, 0.0, 1.0))};
    };
    for (size_t i = 0; i < n; i += step) {
        const size_t j = std::min(i + step, n) % n;
        for (size_t r = 0; r + 1 < rings.size(); ++r) {
            const double t0 = rings[r], t1 = rings[r + 1];
            const Corner a = corner(i, t0), b = corner(j, t0), d = corner(j, t1), e = corner(i, t1);
            AddTriangle(mesh, a, b, d, w, h, 0, count);
            if (t1 < 1) AddTriangle(mesh, a, d, e, w, h, 0, count);
        }
    }
    return mesh;
}

}  // namespace

std::shared_ptr<cairo_surface_t> PatternTile(const Image& image) {
    cairo_surface_t* s = ToCairo(image);
    if (!s) return nullptr;
    return std::shared_ptr<cairo_surface_t>(s, SurfaceDeleter);
}

void Canvas::SetSourceColor(uint32_t c) {
    c = Resolve(c);
    cairo_set_source_rgb(cr_, (c & 255) / 255.0, (c >> 8 & 255) / 255.0, (c >> 16 & 255) / 255.0);
}

bool Canvas::SetBrushSource(const Brush& brush) {
    cairo_identity_matrix(cr_);  // patterns stay aligned to device pixels
    if (brush.style == kBsSolid) {
        SetSourceColor(brush.color);
        return true;
    }
    std::shared_ptr<cairo_surface_t> tile = brush.pattern;
    if (brush.style == kBsHatched) tile.reset(HatchTile(brush.hatch, Resolve(brush.color)), SurfaceDeleter);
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

void Canvas::SetRop2(uint32_t mode) {
    if (mode >= kR2Black && mode <= kR2White) state_.rop2 = mode;
}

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

bool Canvas::PlusStart(const cairo_matrix_t& toDevice, cairo_matrix_t& full) {
    const DeviceMap& d = map_;
    const cairo_matrix_t device{
        d.scale.x, 0, 0, d.scale.y, d.offset.x - d.origin.x * d.scale.x, d.offset.y - d.origin.y * d.scale.y};
    cairo_matrix_multiply(&full, &toDevice, &device);
    cairo_matrix_t build = full;
    for (double* v : {&build.xx, &build.yx, &build.xy, &build.yy, &build.x0, &build.y0}) *v /= buildScale_;
    cairo_new_path(cr_);
    if (!SaneMatrix(full, 1e9 * buildScale_) || !SaneMatrix(build, 1e9)) return false;
    cairo_set_matrix(cr_, &build);
    return true;
}

// Adds the shape to the path; false (and nothing added) when a point lies where cairo's
// fixed-point numbers cannot hold it even at the build scale: no picture reaches that far.
bool Canvas::PlusAppend(const PlusPath& shape) {
    const size_t n = std::min(shape.points.size(), shape.types.size());
    const std::vector<Point>& p = shape.points;
    for (size_t i = 0; i < n; ++i) {
        double x = p[i].x, y = p[i].y;
        cairo_user_to_device(cr_, &x, &y);
        if (!(std::fabs(x) < kMaxBuild && std::fabs(y) < kMaxBuild)) {
            cairo_new_path(cr_);
            return false;
        }
    }
    for (size_t i = 0; i < n; ++i) {
        const uint8_t kind = shape.types[i] & 7;
        size_t last = i;
        if (kind == 0 || !cairo_has_current_point(cr_)) {
            cairo_move_to(cr_, p[i].x, p[i].y);
        } else if (kind == 3 && i + 2 < n) {
            cairo_curve_to(cr_, p[i].x, p[i].y, p[i + 1].x, p[i + 1].y, p[i + 2].x, p[i + 2].y);
            last = i + 2;
        } else {
            cairo_line_to(cr_, p[i].x, p[i].y);
        }
        if (shape.types[last] & 0x80) cairo_close_path(cr_);
        i = last;
    }
    return true;
}

bool Canvas::PlusSource(const Paint& paint, const cairo_matrix_t& full) {
    cairo_identity_matrix(cr_);
    if (paint.kind == Paint::kSolid) {
        SetRgba(cr_, paint.color);
        return true;
    }
    cairo_matrix_t toPixels, inverse;
    cairo_matrix_multiply(&toPixels, &paint.transform, &full);
    inverse = toPixels;
    if (!SaneMatrix(toPixels, 1e12) || cairo_matrix_invert(&inverse) != CAIRO_STATUS_SUCCESS) return false;
    cairo_pattern_t* p = nullptr;
    if (paint.kind == Paint::kHatch) {
        std::shared_ptr<cairo_surface_t> tile = HatchSurface(paint.hatch, paint.color, paint.back);
        if (!tile) return false;
        p = cairo_pattern_create_for_surface(tile.get());
        cairo_matrix_t m;
        const Point o{(plusOrigin_.x - map_.origin.x) * map_.scale.x + map_.offset.x,
                      (plusOrigin_.y - map_.origin.y) * map_.scale.y + map_.offset.y};
        cairo_matrix_init_translate(&m, -std::fmod(o.x, 8.0), -std::fmod(o.y, 8.0));
        cairo_pattern_set_matrix(p, &m);
        cairo_pattern_set_extend(p, CAIRO_EXTEND_REPEAT);
        cairo_pattern_set_filter(p, CAIRO_FILTER_NEAREST);
    } else if (paint.kind == Paint::kTexture) {
        if (!paint.texture) return false;
        p = cairo_pattern_create_for_surface(paint.texture.get());
        cairo_pattern_set_extend(p, Extend(paint.wrap, false));
    } else if (paint.kind == Paint::kLinear) {
        p = cairo_pattern_create_linear(paint.from.x, paint.from.y, paint.to.x, paint.to.y);
        for (const auto& [at, color] : paint.stops) AddStop(p, at, color);
        cairo_pattern_set_extend(p, Extend(paint.wrap, true));
    } else {
        MeshCount count;
        count.maxPatches =
            static_cast<size_t>(std::clamp(budget_->left / kPatchWork, 0.0, double(kMaxGradientPatches)));
        p = PathGradient(paint, toPixels, width_, height_, count);
        Charge(count.patches * kPatchWork + count.visits * 100.0);
    }
    if (paint.kind != Paint::kHatch && paint.kind != Paint::kPathGradient) cairo_pattern_set_matrix(p, &inverse);
    cairo_set_source(cr_, p);
    cairo_pattern_destroy(p);
    return true;
}

// Fills or strokes the path (already in window pixels) with the source set, through the
// mask when the area needs one.
void Canvas::PlusDraw(const Outline* pen, const cairo_matrix_t& full, bool winding) {
    cairo_set_antialias(cr_, plusAntialias_ ? CAIRO_ANTIALIAS_DEFAULT : CAIRO_ANTIALIAS_NONE);
    cairo_set_fill_rule(cr_, winding ? CAIRO_FILL_RULE_WINDING : CAIRO_FILL_RULE_EVEN_ODD);
    if (plusMask_) cairo_push_group(cr_);
    cairo_set_operator(cr_, plusCopy_ && !plusMask_ ? CAIRO_OPERATOR_SOURCE : CAIRO_OPERATOR_OVER);
    if (pen) {
        cairo_matrix_t m;
        cairo_matrix_multiply(&m, &pen->transform, &full);
        m.x0 = m.y0 = 0;  // the path is in pixels already; only the pen's shape comes from the map
        const double scale = std::sqrt(std::fabs(m.xx * m.yy - m.xy * m.yx));
        if (SaneMatrix(m, 1e12) && scale > 0) {
            double width = std::clamp(pen->width, 1 / scale, 1e5 / scale);  // never thinner than a pixel
            cairo_set_matrix(cr_, &m);
            cairo_set_line_width(cr_, width);
            static const cairo_line_cap_t kCaps[] = {CAIRO_LINE_CAP_BUTT, CAIRO_LINE_CAP_SQUARE, CAIRO_LINE_CAP_ROUND};
            static const cairo_line_join_t kJoins[] = {CAIRO_LINE_JOIN_MITER, CAIRO_LINE_JOIN_BEVEL,
                                                       CAIRO_LINE_JOIN_ROUND};
            cairo_set_line_cap(cr_, kCaps[std::clamp(pen->cap, 0, 2)]);
            cairo_set_line_join(cr_, kJoins[std::clamp(pen->join, 0, 2)]);
            cairo_set_miter_limit(cr_, std::clamp(pen->miterLimit, 1.0, 100.0));
            std::vector<double> dash;
            double period = 0;
            for (double d : pen->dashes) {
                dash.push_back(std::max(0.0, d) * width);
                period += dash.back();
            }
            // Dashes are laid along the path in the pen's own space, which a map that
            // stretches one axis far more than the other makes much longer than its pixels say.
            if (period * scale < 1 || PathLength(cr_) / period > kMaxDashSteps) dash.clear();
            cairo_set_dash(cr_, dash.data(), static_cast<int>(dash.size()), pen->dashOffset * width);
            cairo_stroke(cr_);
        }
    } else {
        cairo_fill(cr_);
    }
    cairo_new_path(cr_);
    if (plusMask_) {
        cairo_pop_group_to_source(cr_);
        cairo_identity_matrix(cr_);
        cairo_mask_surface(cr_, plusMask_.get(), 0, 0);
        Charge(double(width_) * height_);
    }
}

void Canvas::FillFigures(const PlusPath& shape, const cairo_matrix_t& toDevice, bool winding, const Paint& paint) {
    cairo_save(cr_);
    PlusClip();
    cairo_matrix_t full;
    if (PlusStart(toDevice, full)) {
        if (PlusAppend(shape)) {
            ToDevicePath(kClipMargin);
            ChargeExtent(true, false);
            if (PlusSource(paint, full)) PlusDraw(nullptr, full, winding);
        }
    }
    cairo_new_path(cr_);
    cairo_restore(cr_);
}

void Canvas::StrokeFigures(const PlusPath& shape, const cairo_matrix_t& toDevice, const Outline& pen,
                           const Paint& paint) {
    cairo_save(cr_);
    PlusClip();
    cairo_matrix_t full;
    if (PlusStart(toDevice, full) && PlusAppend(shape)) {
        const double scale = std::sqrt(std::fabs(full.xx * full.yy - full.xy * full.yx));
        ToDevicePath(kClipMargin + std::min(pen.width * scale, 1e5) * std::clamp(pen.miterLimit, 1.0, 100.0));
        double x1, y1, x2, y2;
        cairo_path_extents(cr_, &x1, &y1, &x2, &y2);
        const double w = std::clamp(x2, 0.0, double(width_)) - std::clamp(x1, 0.0, double(width_));
        const double h = std::clamp(y2, 0.0, double(height_)) - std::clamp(y1, 0.0, double(height_));
        Charge(std::min(w * h, 2 * (w + h) * std::max(1.0, std::min(pen.width * scale, 1e5))));
        if (PlusSource(paint, full)) PlusDraw(&pen, full, true);
    }
    cairo_new_path(cr_);
    cairo_restore(cr_);
}

void Canvas::ClearArea(uint32_t argb) {
    cairo_save(cr_);
    PlusClip();
    cairo_identity_matrix(cr_);
    SetRgba(cr_, argb);
    cairo_set_operator(cr_, CAIRO_OPERATOR_SOURCE);
    Charge(double(width_) * height_);
    if (plusMask_)
        cairo_mask_surface(cr_, plusMask_.get(), 0, 0);
    else
        cairo_paint(cr_);
    cairo_restore(cr_);
}

void Canvas::PaintArea(const Paint& paint, const cairo_matrix_t& toDevice) {
    cairo_save(cr_);
    PlusClip();
    cairo_matrix_t full;
    if (PlusStart(toDevice, full)) {
        cairo_identity_matrix(cr_);
        cairo_rectangle(cr_, -kClipMargin, -kClipMargin, width_ + 2 * kClipMargin, height_ + 2 * kClipMargin);
        Charge(double(width_) * height_);
        if (PlusSource(paint, full)) PlusDraw(nullptr, full, true);
    }
    cairo_new_path(cr_);
    cairo_restore(cr_);
}

}  // namespace imaging::metafile
