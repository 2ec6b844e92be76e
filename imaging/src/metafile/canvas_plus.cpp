// The canvas's drawing for a player that keeps its own state (EMF+): shapes given with
// their own map to the file's device units, painted with alpha colours, gradients and
// textures, clipped by combined areas. The EMF state (its clip included) is left alone:
// each operation runs inside a cairo save and restore.

#include <algorithm>
#include <array>
#include <cmath>

#include "metafile/canvas.h"

namespace imaging::metafile {

namespace {

// How many window pixels beyond the window's edges clipped paths and mesh triangles may still run,
// so the edges that clipping makes, and their antialiasing, fall out of sight.
constexpr double kMargin = 16;
// Past these, a path gradient is drawn with fewer rings and edges.
constexpr size_t kMaxGradientPatches = 4096;
// What cairo spends on one mesh patch, whatever its size, in the units of the work budget.
constexpr double kPatchWork = 1e5;
// Largest font size, measured in window pixels after the map, that PlusFont accepts; above it the
// text is not drawn at all.
constexpr double kMaxGlyphPixels = 4096;

// Unpacks a straight-alpha 0xAARRGGBB colour into cairo's 0 to 1 channels; 0x80FF0000 gives red 1
// at alpha 128/255, about 0.5. cairo multiplies by alpha itself, so the colour must not be
// premultiplied here.
void SetRgba(cairo_t* cr, uint32_t c) {
    cairo_set_source_rgba(cr, (c >> 16 & 255) / 255.0, (c >> 8 & 255) / 255.0, (c & 255) / 255.0, (c >> 24) / 255.0);
}

void AddStop(cairo_pattern_t* p, double at, uint32_t c) {
    cairo_pattern_add_color_stop_rgba(p, at, (c >> 16 & 255) / 255.0, (c >> 8 & 255) / 255.0, (c & 255) / 255.0,
                                      (c >> 24) / 255.0);
}

void MeshCorner(cairo_pattern_t* p, unsigned corner, uint32_t c) {
    cairo_mesh_pattern_set_corner_color_rgba(p, corner, (c >> 16 & 255) / 255.0, (c >> 8 & 255) / 255.0,
                                             (c & 255) / 255.0, (c >> 24) / 255.0);
}

// Blends the four channels, alpha included, each on its own: t = 0 gives a, t = 1 gives b. Black
// 0xFF000000 and white 0xFFFFFFFF at 0.5 give 127.5 a channel, rounded to 128, so 0xFF808080.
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
    // Needs at least one stop, as front() of an empty list is undefined; the callers here ask only
    // with two or more. Positions before the first stop or past the last take that end's colour.
    if (t <= stops.front().first) return stops.front().second;
    for (size_t i = 1; i < stops.size(); ++i)
        if (t <= stops[i].first) {
            const double span = stops[i].first - stops[i - 1].first;
            // With stops at 0 and 0.5, t = 0.25 mixes them half and half. Where two stops share a
            // position, t exactly there gives the first one's colour, and anything past it starts
            // from the second.
            return Mix(stops[i - 1].second, stops[i].second, span > 0 ? (t - stops[i - 1].first) / span : 1);
        }
    return stops.back().second;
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
    // Styles 6 to 17 index the twelve densities; numbers outside 0 to 17 get 50 percent.
    const int percent = style >= 6 && style <= 17 ? kPercent[style - 6] : 50;
    // An ordered dither: a pixel takes the fore colour when its threshold lies below the density
    // scaled to 64 steps. 25 percent gives 16, so 16 of the 64 pixels are set; 5 percent gives 3
    // by integer division.
    return kBayer[y][x] < percent * 64 / 100;
}

std::shared_ptr<cairo_surface_t> HatchSurface(int style, uint32_t fore, uint32_t back) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 8, 8);
    // The shared pointer takes the surface before its status is checked, so the early return below
    // frees a failed one as well.
    std::shared_ptr<cairo_surface_t> out(s, cairo_surface_destroy);
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) return nullptr;
    unsigned char* data = cairo_image_surface_get_data(s);
    const int stride = cairo_image_surface_get_stride(s);
    for (int y = 0; y < 8; ++y) {
        // The stride counts bytes, so the row is found on the byte pointer before the cast to
        // pixels.
        auto* row = reinterpret_cast<uint32_t*>(data + y * stride);
        for (int x = 0; x < 8; ++x) row[x] = Premultiply(HatchBit(style, x, y) ? fore : back);
    }
    // cairo must be told that the pixels were written behind its back, or it may use stale
    // contents.
    cairo_surface_mark_dirty(s);
    return out;
}

// Wrap 4 does not tile: a gradient carries its end colours on, while a texture leaves everything
// outside its one tile unpainted. 0 repeats the tile, and any other value mirrors it.
cairo_extend_t Extend(int wrap, bool gradient) {
    if (wrap == 4) return gradient ? CAIRO_EXTEND_PAD : CAIRO_EXTEND_NONE;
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
    // patches counts triangles put into the mesh, visits those that passed the window test, the
    // halved ones included. With maxPatches left at 0 nothing is drawn, so it must be set before
    // the first AddTriangle.
    size_t patches = 0, visits = 0, maxPatches = 0;
};

// Corners are in window pixels. A triangle is either dropped, split into four that come back here,
// or written as one patch; the shared count carries the caps through the whole recursion and
// across the triangles of one gradient.
void AddTriangle(cairo_pattern_t* mesh, const Corner& a, const Corner& b, const Corner& c, double w, double h,
                 int depth, MeshCount& count) {
    const double x0 = std::min({a.p.x, b.p.x, c.p.x}), x1 = std::max({a.p.x, b.p.x, c.p.x});
    const double y0 = std::min({a.p.y, b.p.y, c.p.y}), y1 = std::max({a.p.y, b.p.y, c.p.y});
    // The tests run in this order, so a visit is counted only for a triangle near the window while
    // patches are still to be had. Up to 16 visits are allowed for each permitted patch, which
    // bounds the halving of huge shapes that yield few patches.
    if (!(x1 >= -kMargin && y1 >= -kMargin && x0 <= w + kMargin && y0 <= h + kMargin) ||
        count.patches >= count.maxPatches || ++count.visits > 16 * count.maxPatches)
        return;  // outside the window, or not a number
    const double size = std::max(x1 - x0, y1 - y0);
    // Halving goes on until the longer side of the bounding box is 256 pixels or less: a triangle
    // 1000 pixels wide goes to 500 and then 250, two levels and up to 16 patches.
    if (size > 256) {
        if (depth >= 24) return;  // a shape this large only comes from nonsense

        auto mid = [](const Corner& u, const Corner& v) {
            return Corner{{(u.p.x + v.p.x) / 2, (u.p.y + v.p.y) / 2}, Mix(u.color, v.color, 0.5)};
        };
        const Corner ab = mid(a, b), bc = mid(b, c), ca = mid(c, a);
        // The three corner triangles and the middle one tile the parent exactly. Their new corners
        // are edge midpoints with averaged colours, so a neighbour split along the same edge meets
        // them at the same points and colours.
        for (const auto& t : {std::array<Corner, 3>{a, ab, ca}, {ab, b, bc}, {ca, bc, c}, {ab, bc, ca}})
            AddTriangle(mesh, t[0], t[1], t[2], w, h, depth + 1, count);
        return;
    }
    cairo_mesh_pattern_begin_patch(mesh);
    cairo_mesh_pattern_move_to(mesh, a.p.x, a.p.y);
    cairo_mesh_pattern_line_to(mesh, b.p.x, b.p.y);
    cairo_mesh_pattern_line_to(mesh, c.p.x, c.p.y);
    cairo_mesh_pattern_line_to(mesh, c.p.x, c.p.y);  // the fourth corner doubles the third
    // The colours follow the order of the path's points; corners 2 and 3 are the same point and
    // need the same colour. cairo accepts them only between begin_patch and end_patch.
    MeshCorner(mesh, 0, a.color);
    MeshCorner(mesh, 1, b.color);
    MeshCorner(mesh, 2, c.color);
    MeshCorner(mesh, 3, c.color);
    cairo_mesh_pattern_end_patch(mesh);
    ++count.patches;
}

// A mesh in window pixels: rings from the boundary (t = 0) to the centre (t = 1), each
// edge of each ring two triangles, coloured by the stops or from boundary to centre colour.
cairo_pattern_t* PathGradient(const Paint& paint, const cairo_matrix_t& toPixels, double w, double h,
                              MeshCount& count) {
    // The caller owns the returned pattern. With fewer than two boundary points it is an empty
    // mesh, which paints nothing, rather than null.
    cairo_pattern_t* mesh = cairo_pattern_create_mesh();
    const size_t n = paint.boundary.size();
    if (n < 2) return mesh;
    const std::vector<std::pair<double, uint32_t>>& stops = paint.stops;
    const size_t rings = std::min<size_t>(stops.size() >= 2 ? stops.size() - 1 : 1, 16);
    // Long outlines are thinned by skipping boundary points: 10000 points with one ring give 20000
    // / 4096 = 4, so every fourth point is used. The division rounds down, so the estimate can
    // still exceed the cap by nearly twice; the count in AddTriangle holds the real limit.
    const size_t step = std::max<size_t>(1, n * rings * 2 / kMaxGradientPatches);
    auto edgeColor = [&](size_t i) {
        const std::vector<uint32_t>& c = paint.boundaryColors;
        // When there are fewer colours than boundary points, the last colour serves the remaining
        // points; with none, the centre colour is used all round.
        return c.empty() ? paint.centerColor : c[std::min(i, c.size() - 1)];
    };
    // Moves boundary point i towards the centre by the fraction t in the paint's own space, then
    // maps it to pixels. With two or more stops the colour depends on t alone, and the boundary
    // colours are not used.
    auto corner = [&](size_t i, double t) {
        const Point& q = paint.boundary[i % n];
        Point p{q.x + (paint.center.x - q.x) * t, q.y + (paint.center.y - q.y) * t};
        cairo_matrix_transform_point(&toPixels, &p.x, &p.y);
        return Corner{p, stops.size() >= 2 ? StopColor(stops, t) : Mix(edgeColor(i % n), paint.centerColor, t)};
    };
    for (size_t i = 0; i < n; i += step) {
        // The last edge is cut short and wraps to point 0, which closes the outline: with n = 10
        // and step 4, i = 8 gives min(12, 10) % 10 = 0.
        const size_t j = std::min(i + step, n) % n;
        for (size_t r = 0; r < rings; ++r) {
            const double t0 = stops.size() >= 2 ? stops[r].first : 0, t1 = stops.size() >= 2 ? stops[r + 1].first : 1;
            const Corner a = corner(i, t0), b = corner(j, t0), d = corner(j, t1), e = corner(i, t1);
            AddTriangle(mesh, a, b, d, w, h, 0, count);
            // At t1 = 1 both inner corners are the centre, so this second triangle would have no
            // area and would only use up a patch.
            if (t1 < 1) AddTriangle(mesh, a, d, e, w, h, 0, count);
        }
    }
    return mesh;
}

}  // namespace

void Canvas::SetArea(std::shared_ptr<const Area> clip) {
    if (clip == plusClip_) return;  // the mask made for it still holds
    plusClip_ = std::move(clip);
    // Dropping the mask makes the next PlusClip build one if the new area needs it. Areas are
    // compared by pointer, so an equal area held in another object also rebuilds it.
    plusMask_.reset();
}

// Begins an operation: empties the path, gives `full`, the map from the shape's space to window
// pixels, and sets cairo's matrix to the same map divided by the build scale. On false the path is
// empty and cairo's matrix is unchanged.
bool Canvas::PlusStart(const cairo_matrix_t& toDevice, cairo_matrix_t& full) {
    const DeviceMap& d = map_;
    // File units to pixels, x' = (x - origin) * scale + offset: with origin 100, scale 2 and
    // offset 10, x = 150 lands on 110. cairo_matrix_multiply applies its first matrix first, so
    // the shape's own map runs before this one.
    const cairo_matrix_t device{
        d.scale.x, 0, 0, d.scale.y, d.offset.x - d.origin.x * d.scale.x, d.offset.y - d.origin.y * d.scale.y};
    cairo_matrix_multiply(&full, &toDevice, &device);
    cairo_matrix_t build = full;
    // The translation is divided along with the rest, so the whole path shrinks about the origin
    // and its coordinates stay within cairo's fixed-point range until ToDevicePath has run.
    for (double* v : {&build.xx, &build.yx, &build.xy, &build.yy, &build.x0, &build.y0}) *v /= buildScale_;
    cairo_new_path(cr_);
    if (!SaneMatrix(full, 1e9 * buildScale_) || !SaneMatrix(build, 1e9)) return false;
    cairo_set_matrix(cr_, &build);
    return true;
}

// Adds the shape to the path; false (and nothing added) when a point lies where cairo's
// fixed-point numbers cannot hold it even at the build scale: no picture reaches that far.
bool Canvas::PlusAppend(const PlusPath& shape) {
    // Points without a type, or types without a point, are ignored.
    const size_t n = std::min(shape.points.size(), shape.types.size());
    const std::vector<Point>& p = shape.points;
    // Checks every point, control points included, before adding any, so a failure leaves no
    // half-built shape. It measures with the matrix PlusStart set, which must therefore run first;
    // the negated comparison also turns away NaN.
    for (size_t i = 0; i < n; ++i) {
        double x = p[i].x, y = p[i].y;
        cairo_user_to_device(cr_, &x, &y);
        if (!(std::fabs(x) < kMaxBuild && std::fabs(y) < kMaxBuild)) {
            cairo_new_path(cr_);
            return false;
        }
    }
    for (size_t i = 0; i < n; ++i) {
        // The low three bits give the kind: 0 starts a figure, 3 is a Bezier segment, others are
        // lines. Bit 0x80 closes the figure, so types {0, 1, 1, 0x81} make a closed rectangle.
        const uint8_t kind = shape.types[i] & 7;
        size_t last = i;
        // A first point of any kind starts a figure, since a line or curve needs a current point.
        // A curve with fewer than three points left is drawn as lines.
        if (kind == 0 || !cairo_has_current_point(cr_)) {
            cairo_move_to(cr_, p[i].x, p[i].y);
        } else if (kind == 3 && i + 2 < n) {
            cairo_curve_to(cr_, p[i].x, p[i].y, p[i + 1].x, p[i + 1].y, p[i + 2].x, p[i + 2].y);
            last = i + 2;
        } else {
            cairo_line_to(cr_, p[i].x, p[i].y);
        }
        // A curve's close flag sits on its end point, not on its first control point, hence
        // `last`; setting i to it then steps over the points already used.
        if (shape.types[last] & 0x80) cairo_close_path(cr_);
        i = last;
    }
    return true;
}

// Intersections of shapes become cairo clips; anything else a coverage mask of the window.
static bool Intersections(const Area& a, std::vector<const Area*>& out) {
    // An area that covers everything restricts nothing, so it adds no shape. An empty list
    // therefore means no clipping.
    if (a.kind == Area::kAll) return true;
    if (a.kind == Area::kShape || a.kind == Area::kEmpty) {
        out.push_back(&a);
        return true;
    }
    // Op 1 is intersection. When any other operation turns up the answer is false, and `out` may
    // already hold some shapes, so the caller must discard it.
    return a.op == 1 && a.first && a.second && Intersections(*a.first, out) && Intersections(*a.second, out);
}

void Canvas::PlusClip() {
    // Must run inside the caller's cairo_save: it removes whatever clip is in force, the EMF one
    // included, and only the matching restore brings that back. It also overwrites the path and
    // matrix, so it comes before PlusStart for the shape being drawn.
    cairo_reset_clip(cr_);
    std::vector<const Area*> shapes;
    if (!plusClip_ || plusMask_) return;
    if (!Intersections(*plusClip_, shapes)) {
        // The mask is kept until SetArea brings another area. No cairo clip is set in this case;
        // PlusDraw and ClearArea apply the mask themselves.
        plusMask_.reset(AreaMask(*plusClip_, 0), cairo_surface_destroy);
        return;
    }
    const cairo_matrix_t identity{1, 0, 0, 1, 0, 0};
    for (const Area* a : shapes) {
        Charge(256 + 16.0 * a->shape.points.size());
        cairo_matrix_t full;
        if (PlusStart(identity, full)) PlusAppend(a->shape);  // a shape not built clips all away
        ToDevicePath(kMargin);
        cairo_set_fill_rule(cr_, a->winding ? CAIRO_FILL_RULE_WINDING : CAIRO_FILL_RULE_EVEN_ODD);
        // Each clip intersects with those before it and uses up the path, so the shapes narrow the
        // clip one by one and their order does not matter.
        cairo_clip(cr_);
    }
}

// The area's coverage of the window; a chain of combinations is walked without recursion
// so only its right-hand areas (regions, of bounded depth) nest.
cairo_surface_t* Canvas::AreaMask(const Area& area, int depth) {
    // A new image surface starts at zero, that is, nothing covered, which is already right for an
    // empty base. The caller owns the returned surface.
    cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_A8, width_, height_);
    Charge(double(width_) * height_);
    std::vector<const Area*> chain;
    const Area* base = &area;
    // Goes down the left side to the innermost area: for (A op B) op C the chain holds the C node,
    // then the B node, and base ends at A.
    while (base->kind == Area::kCombine && base->first && base->second) {
        chain.push_back(base);
        base = base->first.get();
    }
    cairo_t* c = cairo_create(mask);
    if (base->kind == Area::kAll) {
        cairo_paint(c);
    } else if (base->kind == Area::kShape) {
        const cairo_matrix_t identity{1, 0, 0, 1, 0, 0};
        cairo_matrix_t full;
        if (PlusStart(identity, full)) PlusAppend(base->shape);
        ToDevicePath(kMargin);
        // PlusStart and ToDevicePath work on the canvas's own context, so the shape is built there
        // and copied over. This must be finished before the masks below are made, as they use the
        // same path and matrix.
        cairo_path_t* path = cairo_copy_path(cr_);
        cairo_new_path(cr_);
        cairo_append_path(c, path);
        cairo_path_destroy(path);
        cairo_set_fill_rule(c, base->winding ? CAIRO_FILL_RULE_WINDING : CAIRO_FILL_RULE_EVEN_ODD);
        cairo_fill(c);
    }
    // Indexed by op, with the right-hand area as source and the mask so far as destination:
    // replace, intersect, unite, either but not both, left minus right, right minus left.
    static const cairo_operator_t kOps[] = {CAIRO_OPERATOR_SOURCE, CAIRO_OPERATOR_IN,       CAIRO_OPERATOR_OVER,
                                            CAIRO_OPERATOR_XOR,    CAIRO_OPERATOR_DEST_OUT, CAIRO_OPERATOR_OUT};
    // The chain was gathered from the outside in, so it is walked backwards: in (A op B) op C, B
    // is combined first and C second.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (depth > 32) break;
        cairo_surface_t* other = AreaMask(*(*it)->second, depth + 1);
        cairo_set_operator(c, kOps[std::clamp((*it)->op, 0, 5)]);
        cairo_set_source_surface(c, other, 0, 0);
        cairo_paint(c);
        cairo_surface_destroy(other);
    }
    cairo_destroy(c);
    cairo_surface_flush(mask);
    return mask;
}

// Sets the source for a path already in pixels and leaves cairo's matrix at identity; the path
// survives that, since cairo stores it already transformed. False means the paint cannot be made
// and the caller draws nothing.
bool Canvas::PlusSource(const Paint& paint, const cairo_matrix_t& full) {
    cairo_identity_matrix(cr_);
    if (paint.kind == Paint::kSolid) {
        SetRgba(cr_, paint.color);
        return true;
    }
    cairo_matrix_t toPixels, inverse;
    cairo_matrix_multiply(&toPixels, &paint.transform, &full);
    // cairo's pattern matrix maps from the drawing to the pattern, the reverse of the paint's map,
    // so the inverse is needed; a map that flattens the paint to a line has none and fails here.
    inverse = toPixels;
    if (!SaneMatrix(toPixels, 1e12) || cairo_matrix_invert(&inverse) != CAIRO_STATUS_SUCCESS) return false;
    cairo_pattern_t* p = nullptr;
    if (paint.kind == Paint::kHatch) {
        std::shared_ptr<cairo_surface_t> tile = HatchSurface(paint.hatch, paint.color, paint.back);
        if (!tile) return false;
        p = cairo_pattern_create_for_surface(tile.get());
        cairo_matrix_t m;
        // Hatches keep their 8-pixel size whatever the map and are only anchored to the origin
        // point. With o.x = 19 the shift is 3, so window pixels 3, 11 and 19 all read column 0 of
        // the tile.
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
        // Allows only as many patches as the remaining budget pays for: 1e6 units left allow 10,
        // and an overdrawn budget allows none. The patches really made are charged afterwards.
        count.maxPatches =
            static_cast<size_t>(std::clamp(budget_->left / kPatchWork, 0.0, double(kMaxGradientPatches)));
        p = PathGradient(paint, toPixels, width_, height_, count);
        Charge(count.patches * kPatchWork + count.visits * 100.0);
    }
    // The hatch has set its own matrix above, and the gradient mesh is already in window pixels,
    // so applying the inverse to either would misplace it.
    if (paint.kind != Paint::kHatch && paint.kind != Paint::kPathGradient) cairo_pattern_set_matrix(p, &inverse);
    // The context takes its own reference, so destroying ours leaves the source alive.
    cairo_set_source(cr_, p);
    cairo_pattern_destroy(p);
    return true;
}

// Fills or strokes the path (already in window pixels) with the source set, through the
// mask when the area needs one.
void Canvas::PlusDraw(const Outline* pen, const cairo_matrix_t& full, bool winding) {
    cairo_set_antialias(cr_, plusAntialias_ ? CAIRO_ANTIALIAS_DEFAULT : CAIRO_ANTIALIAS_NONE);
    cairo_set_fill_rule(cr_, winding ? CAIRO_FILL_RULE_WINDING : CAIRO_FILL_RULE_EVEN_ODD);
    // With a mask, the drawing goes to a transparent group first and then through the mask once.
    // Copy mode uses SOURCE only without a mask; inside the group it is drawn with OVER.
    if (plusMask_) cairo_push_group(cr_);
    cairo_set_operator(cr_, plusCopy_ && !plusMask_ ? CAIRO_OPERATOR_SOURCE : CAIRO_OPERATOR_OVER);
    if (pen) {
        cairo_matrix_t m;
        cairo_matrix_multiply(&m, &pen->transform, &full);
        m.x0 = m.y0 = 0;  // the path is in pixels already; only the pen's shape comes from the map
        // The map's mean scale, from the area it gives a unit square: 2 across and 8 down give 4.
        // A map that flattens to nothing gives 0, and no stroke is drawn.
        const double scale = std::sqrt(std::fabs(m.xx * m.yy - m.xy * m.yx));
        if (SaneMatrix(m, 1e12) && scale > 0) {
            // Limits are in pixels, turned into pen units by the scale: at scale 0.25 a pen of
            // width 1 is widened to 4 units, one pixel on average.
            double width = std::clamp(pen->width, 1 / scale, 1e5 / scale);  // never thinner than a pixel
            double x1, y1, x2, y2;
            // Must be read before the pen's matrix is set, as cairo reports extents in the current
            // user space; under the identity left by PlusSource they are pixels, which the dash
            // check below needs.
            cairo_path_extents(cr_, &x1, &y1, &x2, &y2);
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
                // Dash lengths are multiples of the pen's width: {3, 1} with width 2 become 6 and
                // 2, a period of 8 units.
                dash.push_back(std::max(0.0, d) * width);
                period += dash.back();
            }
            const double periodPixels = period * scale;
            // The line turns solid when a period is under a pixel or when the extents hold too
            // many of them. An empty or all-zero list has period 0 and ends here too; cairo would
            // put the context into an error state over an all-zero one.
            if (periodPixels < 1 || ((x2 - x1) + (y2 - y1)) / periodPixels > kMaxDashSteps) dash.clear();
            cairo_set_dash(cr_, dash.data(), static_cast<int>(dash.size()), pen->dashOffset * width);
            cairo_stroke(cr_);
        }
    } else {
        cairo_fill(cr_);
    }
    cairo_new_path(cr_);
    if (plusMask_) {
        cairo_pop_group_to_source(cr_);
        // The mask covers the window pixel for pixel, so it has to be applied without any map.
        cairo_identity_matrix(cr_);
        cairo_mask_surface(cr_, plusMask_.get(), 0, 0);
        Charge(double(width_) * height_);
    }
}

// The order is fixed: clip, map, path, conversion to pixels, then source and drawing. Each step
// replaces the matrix or relies on what the one before left, and a failure simply skips the rest.
void Canvas::FillFigures(const PlusPath& shape, const cairo_matrix_t& toDevice, bool winding, const Paint& paint) {
    cairo_save(cr_);
    PlusClip();
    cairo_matrix_t full;
    if (PlusStart(toDevice, full)) {
        if (PlusAppend(shape)) {
            ToDevicePath(kMargin);
            ChargeExtent(true, false);
            if (PlusSource(paint, full)) PlusDraw(nullptr, full, winding);
        }
    }
    // cairo's save and restore do not cover the current path, so it is emptied by hand, or a
    // leftover would join whatever is drawn next.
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
        // The margin grows by the pen's width in pixels times the miter limit, so the stroke along
        // edges made by clipping, joins included, stays out of the window.
        ToDevicePath(kMargin + std::min(pen.width * scale, 1e5) * std::clamp(pen.miterLimit, 1.0, 100.0));
        double x1, y1, x2, y2;
        cairo_path_extents(cr_, &x1, &y1, &x2, &y2);
        const double w = std::clamp(x2, 0.0, double(width_)) - std::clamp(x1, 0.0, double(width_));
        const double h = std::clamp(y2, 0.0, double(height_)) - std::clamp(y1, 0.0, double(height_));
        // Charges the smaller of the visible box and a band of the pen's width around it: a 100 by
        // 50 box with a 3 pixel pen costs min(5000, 2 * 150 * 3) = 900.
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
    // SOURCE replaces what is there, alpha included, so a transparent colour erases. Where the
    // mask covers a pixel partly, old and new are blended by its coverage.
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
        // The rectangle is given in window pixels, so the map is dropped first; PlusStart ran only
        // to supply `full` for the paint. The margin keeps its antialiased edges outside the
        // window.
        cairo_identity_matrix(cr_);
        cairo_rectangle(cr_, -kMargin, -kMargin, width_ + 2 * kMargin, height_ + 2 * kMargin);
        Charge(double(width_) * height_);
        if (PlusSource(paint, full)) PlusDraw(nullptr, full, true);
    }
    cairo_new_path(cr_);
    cairo_restore(cr_);
}

void Canvas::PaintImage(const Image& image, const double src[4], const Point dest[3], const cairo_matrix_t& toDevice,
                        bool smooth) {
    const double w = image.pixels.Width(), h = image.pixels.Height();
    // src holds x, y, width and height, and the last two are divisors below. A negative one is
    // allowed and mirrors the image.
    if (!(src[2] != 0 && src[3] != 0) || w <= 0 || h <= 0) return;
    // dest holds where the source's top left, top right and bottom left corners go. For src {10,
    // 0, 20, 20} and dest (100, 0), (140, 0), (100, 40), xx is 2 and x0 is 100 - 10 * 2 = 80, so
    // column 10 lands on 100 and column 30 on 140.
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
    // Puts the source rectangle in order when an extent is negative and cuts it to the bitmap: x =
    // -5 with width 20 on a bitmap 10 wide gives 0 to 10. The parts outside stay unpainted, and
    // the rest keeps its place.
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
        ToDevicePath(kMargin);
        double e[4];
        cairo_path_extents(cr_, &e[0], &e[1], &e[2], &e[3]);
        std::shared_ptr<cairo_surface_t> surface;
        // An image with nothing inside the window is neither charged nor converted for cairo.
        if (e[2] > e[0] && e[3] > e[1]) {
            ChargeExtent(true, false);
            Charge(w * h);
            surface = PatternTile(image);
        }
        if (surface) {
            // cairo fixes a source's placement by the matrix in force when it is set, so the full
            // map is needed just for that call and the identity can follow. PAD repeats the border
            // pixels, so filtering does not fade the edges into transparency.
            cairo_set_matrix(cr_, &full);
            cairo_set_source_surface(cr_, surface.get(), 0, 0);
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

// Sets the face at the style's size under the map; false when the text cannot be drawn.
bool Canvas::PlusFont(const TextStyle& style, const cairo_matrix_t& full, cairo_font_extents_t& fe) {
    const double scale = std::sqrt(std::fabs(full.xx * full.yy - full.xy * full.yx));
    // Written so that NaN sizes and scales fail too. The size is judged in window pixels, from 0.1
    // up to kMaxGlyphPixels.
    if (!(style.size > 0) || !(scale > 0) || style.size * scale > kMaxGlyphPixels || style.size * scale < 0.1)
        return false;
    cairo_matrix_t linear = full;
    // Metrics and advances do not depend on the translation; PlusTextLine puts each line's own
    // position back in.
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
    // The baseline's start becomes the origin, so glyphs and bars are placed from 0, 0 in the
    // text's units. cairo keeps path points already transformed, so lines added earlier do not
    // move when this matrix changes.
    cairo_matrix_t m = full;
    m.x0 = px;
    m.y0 = py;
    cairo_set_matrix(cr_, &m);
    cairo_move_to(cr_, 0, 0);
    const std::string utf8 = Utf32ToUtf8(line);
    cairo_text_path(cr_, utf8.c_str());
    cairo_text_extents_t te;
    cairo_text_extents(cr_, utf8.c_str(), &te);
    // Bars are 1/14 of the font size thick: at size 28, 2 units, the underline starting 2.8 below
    // the baseline and the strikeout 8.4 above it. They join the glyphs' path and are painted with
    // them.
    const double bar = std::max(style.size / 14, 0.0);
    if (style.underline) cairo_rectangle(cr_, 0, style.size * 0.1, te.x_advance, bar);
    if (style.strikeout) cairo_rectangle(cr_, 0, -style.size * 0.3, te.x_advance, bar);
    const double scale = std::sqrt(std::fabs(full.xx * full.yy - full.xy * full.yx));
    // Each character is charged its em square in pixels, at most the whole window.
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
        ToDevicePath(kMargin);
        // This narrows the area's clip set by PlusClip and uses up the path, leaving it empty for
        // the glyphs.
        cairo_clip(cr_);
    }
    if (ok && PlusFont(style, full, fe)) {
        // Lines end at line breaks, and where words no longer fit the box's width.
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
            // Spaces are added without measuring, so trailing ones do not force a break. Past
            // 10000 lines wrapping stops, though line breaks in the text still count.
            if (wrap && ch != U' ' && lines.size() < 10000) {
                cairo_text_extents(cr_, Utf32ToUtf8(lines.back()).c_str(), &te);
                const size_t space = lines.back().rfind(U' ');
                // Breaks at the last space, which is dropped, and carries the unfinished word to
                // the next line. A word with no space before it runs past the box, and a space at
                // the very start is no break, as it would leave an empty line.
                if (te.x_advance > box[2] && space != std::u32string::npos && space > 0) {
                    std::u32string rest = lines.back().substr(space + 1);
                    lines.back().resize(space);
                    lines.push_back(std::move(rest));
                }
            }
        }
        const double lineHeight = fe.height > 0 ? fe.height : style.size * 1.2;
        const double total = lineHeight * lines.size();
        double top = box[1];
        // Line alignment 1 centres the block and 2 puts it at the bottom: 30 units of text in a
        // box 100 high start 35 or 70 below its top. Text taller than the box gets a negative
        // offset and starts above it.
        if (box[3] > 0) top += style.lineAlign == 1 ? (box[3] - total) / 2 : style.lineAlign == 2 ? box[3] - total : 0;
        for (size_t i = 0; i < lines.size() && Healthy(); ++i) {
            cairo_text_extents_t te;
            cairo_text_extents(cr_, Utf32ToUtf8(lines[i]).c_str(), &te);
            // Without a box width the room is 0, so centred text straddles box[0] and
            // right-aligned text ends there.
            const double room = box[2] > 0 ? box[2] : 0;
            const double x = box[0] +
                (style.align == 1       ? (room - te.x_advance) / 2
                     : style.align == 2 ? room - te.x_advance
                                        : 0);
            // The position is that of the baseline, hence the ascent added to the line's top.
            PlusTextLine(lines[i], {x, top + fe.ascent + i * lineHeight}, style, full);
        }
        const bool antialias = plusAntialias_;
        plusAntialias_ = true;  // text follows its own hint, and is smoothed here
        cairo_identity_matrix(cr_);
        // All lines are gathered into one path and painted once, so a translucent paint does not
        // darken where glyphs overlap.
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
            // Characters beyond the given origins follow on from the last one by their advances;
            // with no origins at all the text runs on from a default point.
            if (i < origins.size()) at = origins[i];
            cairo_matrix_t linear = full;
            linear.x0 = linear.y0 = 0;
            // PlusTextLine leaves its own matrix behind, so the one used for measuring is set
            // again for each character.
            cairo_set_matrix(cr_, &linear);
            cairo_text_extents_t te;
            cairo_text_extents(cr_, Utf32ToUtf8(one).c_str(), &te);
            // Control characters draw nothing, but still use up their origin and move the position
            // on.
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
