// Clipping: the EMF clip as a region of device pixels and a list of paths, each
// intersected; the EMF+ player's areas, combined from shapes, as intersected paths or as
// a mask.

#include <algorithm>
#include <cmath>
#include <utility>

#include "metafile/canvas_parts.h"

namespace imaging::metafile {

namespace {

// Keeps two independent clips. The EMF clip lives in state_.clip as a pixel region plus paths;
// what may be drawn is the region intersected with each path, inverted paths being cut out. The
// editing methods change that state and set clipDirty_, and ApplyClip later rebuilds cairo's clip
// from it. The EMF+ clip is the area held in plusClip_, which PlusClip turns into cairo clips when
// it consists of intersections alone, or into plusMask_ otherwise. Several methods use the current
// path of cr_ as scratch space, so a path left there does not survive them.
constexpr size_t kMaxClipPaths = 32;

// The limits keep later arithmetic in range: two clamped values differ by at most 2,000,000,000,
// which still fits a 32-bit int.
int ClampToInt(double v) {
    if (!(v > -1e9)) return -1000000000;  // also NaN
    if (v > 1e9) return 1000000000;
    return static_cast<int>(std::lround(v));
}

// Logical rectangles become the device rectangle around their corners.
cairo_region_t* PixelRect(Point a, Point b) {
    const cairo_rectangle_int_t r{ClampToInt(std::min(a.x, b.x)), ClampToInt(std::min(a.y, b.y)),
                                  ClampToInt(std::fabs(b.x - a.x)), ClampToInt(std::fabs(b.y - a.y))};
    return cairo_region_create_rectangle(&r);
}

// Intersections of shapes become cairo clips; anything else a coverage mask of the window.
bool Intersections(const Area& a, std::vector<const Area*>& out) {
    if (a.kind == Area::kAll) return true;
    if (a.kind == Area::kShape || a.kind == Area::kEmpty) {
        out.push_back(&a);
        return true;
    }
    return a.op == 1 && a.first && a.second && Intersections(*a.first, out) && Intersections(*a.second, out);
}

}  // namespace

void Canvas::ApplyClip() {
    // Rebuilding discards the current path, so it waits while one is being recorded; clipDirty_
    // stays set and a later call does the work.
    if (!clipDirty_ || inPath_) return;
    cairo_identity_matrix(cr_);
    cairo_reset_clip(cr_);
    cairo_new_path(cr_);
    // No region means no limit, whereas a region without rectangles leaves an empty path and so
    // clips everything away.
    if (const cairo_region_t* r = state_.clip.region.get()) {
        // Rebuilt whenever the clip changes (every RestoreDC, for one): charged like a region fill.
        Charge(cairo_region_num_rectangles(r) * kRegionRectWork);
        for (int i = 0, n = cairo_region_num_rectangles(r); i < n; ++i) {
            cairo_rectangle_int_t rc;
            cairo_region_get_rectangle(r, i, &rc);
            // Cairo stores path coordinates in fixed point, so edges as far out as 1e9 are pulled
            // in to just beyond the window, where the difference cannot be seen.
            const double x0 = std::clamp<double>(rc.x, -kClipMargin, width_ + kClipMargin);
            const double y0 = std::clamp<double>(rc.y, -kClipMargin, height_ + kClipMargin);
            // Added as doubles because the int sum of position and width could overflow.
            const double x1 = std::clamp<double>(double(rc.x) + rc.width, -kClipMargin, width_ + kClipMargin);
            const double y1 = std::clamp<double>(double(rc.y) + rc.height, -kClipMargin, height_ + kClipMargin);
            cairo_rectangle(cr_, x0, y0, x1 - x0, y1 - y0);
        }
        cairo_clip(cr_);
    }
    for (const ClipPath& c : state_.clip.paths) {
        cairo_append_path(cr_, c.path.get());
        ToDevicePath(kClipMargin);
        // Under the even-odd rule the surrounding rectangle turns the path inside out: a point
        // outside the path is enclosed once and kept, a point inside a simple path twice and
        // dropped.
        if (c.inverted)
            cairo_rectangle(cr_, -2 * kClipMargin, -2 * kClipMargin, width_ + 4 * kClipMargin,
                            height_ + 4 * kClipMargin);
        cairo_set_fill_rule(cr_, c.inverted || !c.winding ? CAIRO_FILL_RULE_EVEN_ODD : CAIRO_FILL_RULE_WINDING);
        // cairo_clip intersects with the clip so far and clears the path, so the next pass starts
        // empty.
        cairo_clip(cr_);
    }
    clipDirty_ = false;
}

// Takes ownership of rect on every route, including the early return; callers must not destroy it.
void Canvas::SetClipRegion(cairo_region_t* rect, uint32_t mode) {
    std::shared_ptr<cairo_region_t> incoming(rect, RegionDeleter);
    if (cairo_region_status(rect) != CAIRO_STATUS_SUCCESS || mode < kRgnAnd || mode > kRgnCopy) return;
    // A union or xor reaches past the clip paths: they become pixels of the region first.
    if (mode == kRgnOr || mode == kRgnXor) FoldClipPaths();
    cairo_region_t* next;
    if (mode == kRgnCopy) {
        next = cairo_region_copy(rect);
        state_.clip.paths.clear();
    } else {
        // A missing region stands for the whole plane, so subtracting from an unset clip leaves
        // everything but rect.
        const cairo_rectangle_int_t all{-kFar, -kFar, 2 * kFar, 2 * kFar};
        next = state_.clip.region ? cairo_region_copy(state_.clip.region.get()) : cairo_region_create_rectangle(&all);
        if (mode == kRgnAnd) cairo_region_intersect(next, rect);
        if (mode == kRgnOr) cairo_region_union(next, rect);
        if (mode == kRgnXor) cairo_region_xor(next, rect);
        if (mode == kRgnDiff) cairo_region_subtract(next, rect);
    }
    // A new region is installed rather than the old one edited, so any other holder of the shared
    // pointer keeps its clip.
    state_.clip.region.reset(next, RegionDeleter);
    clipDirty_ = true;
}

// Clip paths intersected or cut out stay paths, with their smooth edges. A union or xor
// with a path is made of pixels, as the system's clip regions are: the path's covered
// pixels combined with the clip folded into a region.
void Canvas::AddClipPath(std::shared_ptr<cairo_path_t> path, bool winding, uint32_t mode) {
    // Copy empties the clip and then adds the path like an intersection, which leaves the path
    // alone in force.
    if (mode == kRgnCopy) {
        state_.clip.region.reset();
        state_.clip.paths.clear();
    }
    if ((mode == kRgnOr || mode == kRgnXor) && cr_) {
        cairo_new_path(cr_);
        cairo_identity_matrix(cr_);
        cairo_append_path(cr_, path.get());
        ToDevicePath(kClipMargin);
        // CoveredRegion takes the path off cr_ before SetClipRegion folds the older clip paths,
        // which reuses the same context.
        SetClipRegion(CoveredRegion(winding), mode);
    } else if ((mode == kRgnAnd || mode == kRgnCopy || mode == kRgnDiff) && state_.clip.paths.size() < kMaxClipPaths) {
        // Difference is stored as an inverted path. With kMaxClipPaths paths already held, a
        // further one is not added.
        state_.clip.paths.push_back({std::move(path), winding, mode == kRgnDiff});
    }
    clipDirty_ = true;
}

void Canvas::FoldClipPaths() {
    if (state_.clip.paths.empty() || !cr_) return;
    const cairo_rectangle_int_t all{-kFar, -kFar, 2 * kFar, 2 * kFar};
    cairo_region_t* region =
        state_.clip.region ? cairo_region_copy(state_.clip.region.get()) : cairo_region_create_rectangle(&all);
    // Each path is reduced to whole pixels and applied to the region in turn; order does not
    // matter, since every step only removes pixels.
    for (const ClipPath& c : state_.clip.paths) {
        cairo_new_path(cr_);
        cairo_identity_matrix(cr_);
        cairo_append_path(cr_, c.path.get());
        ToDevicePath(kClipMargin);
        cairo_region_t* covered = CoveredRegion(c.winding);
        if (c.inverted)
            cairo_region_subtract(region, covered);
        else
            cairo_region_intersect(region, covered);
        cairo_region_destroy(covered);
    }
    state_.clip.paths.clear();
    state_.clip.region.reset(region, RegionDeleter);
    clipDirty_ = true;
}

// Consumes the current path of cr_, which the callers have already brought to device pixels, and
// returns a region the caller owns. If the mask or the path copy fails, the region is empty.
cairo_region_t* Canvas::CoveredRegion(bool winding) {
    const int m = static_cast<int>(kClipMargin), w = width_ + 2 * m, h = height_ + 2 * m;
    std::shared_ptr<cairo_path_t> path(cairo_copy_path(cr_), PathDeleter);
    cairo_new_path(cr_);
    std::shared_ptr<cairo_surface_t> mask(cairo_image_surface_create(CAIRO_FORMAT_A8, w, h), SurfaceDeleter);
    Charge(double(w) * h);
    std::vector<cairo_rectangle_int_t> runs;
    if (cairo_surface_status(mask.get()) == CAIRO_STATUS_SUCCESS && path->status == CAIRO_STATUS_SUCCESS) {
        cairo_t* c = cairo_create(mask.get());
        // The mask extends m pixels past each side of the window, so window pixel 0 sits in column
        // m; the runs below subtract m again.
        cairo_translate(c, m, m);
        cairo_append_path(c, path.get());
        cairo_set_fill_rule(c, winding ? CAIRO_FILL_RULE_WINDING : CAIRO_FILL_RULE_EVEN_ODD);
        cairo_fill(c);
        cairo_destroy(c);
        // Cairo requires a flush before the pixels are read directly.
        cairo_surface_flush(mask.get());
        const unsigned char* data = cairo_image_surface_get_data(mask.get());
        const int stride = cairo_image_surface_get_stride(mask.get());
        for (int y = 0; y < h; ++y) {
            const unsigned char* row = data + static_cast<size_t>(y) * stride;
            for (int x = 0; x < w;) {
                // A pixel counts once it is about half covered. A row of 0, 200, 255, 90 yields
                // one run starting at column 1 with width 2.
                if (row[x] < 128) {
                    ++x;
                    continue;
                }
                const int start = x;
                while (x < w && row[x] >= 128) ++x;
                runs.push_back({start - m, y - m, x - start, 1});
            }
        }
    }
    Charge(runs.size() * kRegionRectWork);
    return cairo_region_create_rectangles(runs.data(), static_cast<int>(runs.size()));
}

void Canvas::IntersectClipRect(Point a, Point b) { SetClipRegion(PixelRect(ToPixel(a), ToPixel(b)), kRgnAnd); }
void Canvas::ExcludeClipRect(Point a, Point b) { SetClipRegion(PixelRect(ToPixel(a), ToPixel(b)), kRgnDiff); }

// Takes left, top, right, bottom groups and maps them through map_ instead of ToPixel. An empty
// list removes the clip in copy mode and changes nothing in the others.
void Canvas::SelectClipRegion(const std::vector<int32_t>& rects, uint32_t mode) {
    if (rects.empty()) {
        if (mode == kRgnCopy) ResetClip();
        return;
    }
    std::vector<cairo_rectangle_int_t> out;
    out.reserve(rects.size() / 4);
    const DeviceMap& d = map_;
    // With origin 100, scale 0.5 and offset 10, the value 300 becomes (300 - 100) * 0.5 + 10 =
    // 110.
    auto px = [](double v, double origin, double scale, double offset) { return (v - origin) * scale + offset; };
    for (size_t i = 0; i + 3 < rects.size(); i += 4) {
        const Point a{px(rects[i], d.origin.x, d.scale.x, d.offset.x),
                      px(rects[i + 1], d.origin.y, d.scale.y, d.offset.y)};
        const Point b{px(rects[i + 2], d.origin.x, d.scale.x, d.offset.x),
                      px(rects[i + 3], d.origin.y, d.scale.y, d.offset.y)};
        const int x0 = ClampToInt(std::min(a.x, b.x)), y0 = ClampToInt(std::min(a.y, b.y));
        // The size comes from the rounded corners, so rectangles sharing an edge still meet: an
        // edge at 10.5 becomes 11 for both.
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
    // Subtracting the mapped origin leaves only the displacement: if 0 maps to 50 and d.x to 70,
    // the region moves 20 pixels.
    const Point o = ToPixel({0, 0}), p = ToPixel(d);
    cairo_region_t* next = cairo_region_copy(state_.clip.region.get());
    cairo_region_translate(next, ClampToInt(p.x - o.x), ClampToInt(p.y - o.y));
    state_.clip.region.reset(next, RegionDeleter);
    clipDirty_ = true;
}

void Canvas::SelectClipPath(uint32_t mode) {
    EndPath();
    if (!path_) return;
    // Moving path_ out hands it to the clip, so the same path cannot be selected twice.
    AddClipPath(std::move(path_), state_.winding, mode);
}

// Unlike SelectClipRegion, this maps through ToPixel, and an empty list in copy mode installs an
// empty region that clips everything.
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

void Canvas::SetArea(std::shared_ptr<const Area> clip) {
    // Compares pointers, not contents: an equal area in a new object discards the mask.
    if (clip == plusClip_) return;  // the mask made for it still holds
    plusClip_ = std::move(clip);
    plusMask_.reset();
}

void Canvas::PlusClip() {
    cairo_reset_clip(cr_);
    std::vector<const Area*> shapes;
    // Without an area cairo's clip stays open. It also stays open when a mask exists, as the limit
    // is then carried by plusMask_.
    if (!plusClip_ || plusMask_) return;
    if (!Intersections(*plusClip_, shapes)) {
        plusMask_.reset(AreaMask(*plusClip_, 0), cairo_surface_destroy);
        return;
    }
    const cairo_matrix_t identity{1, 0, 0, 1, 0, 0};
    for (const Area* a : shapes) {
        Charge(256 + 16.0 * a->shape.points.size());
        cairo_matrix_t full;
        if (PlusStart(identity, full)) PlusAppend(a->shape);  // a shape not built clips all away
        ToDevicePath(kClipMargin);
        cairo_set_fill_rule(cr_, a->winding ? CAIRO_FILL_RULE_WINDING : CAIRO_FILL_RULE_EVEN_ODD);
        cairo_clip(cr_);
    }
}

// The area's coverage of the window; a chain of combinations is walked without recursion
// so only its right-hand areas (regions, of bounded depth) nest.
cairo_surface_t* Canvas::AreaMask(const Area& area, int depth) {
    cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_A8, width_, height_);
    Charge(double(width_) * height_);
    std::vector<const Area*> chain;
    const Area* base = &area;
    // For ((A op1 B) op2 C) the chain holds op2, op1 and base ends at A. Walking it backwards then
    // applies B with op1 before C with op2.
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
        ToDevicePath(kClipMargin);
        // The shape is built on cr_, where PlusStart and PlusAppend work, then carried over to the
        // mask's context.
        cairo_path_t* path = cairo_copy_path(cr_);
        cairo_new_path(cr_);
        cairo_append_path(c, path);
        cairo_path_destroy(path);
        cairo_set_fill_rule(c, base->winding ? CAIRO_FILL_RULE_WINDING : CAIRO_FILL_RULE_EVEN_ODD);
        cairo_fill(c);
    }
    // Indexed by op, with the mask so far as destination and the second area as source: replace,
    // intersect, union, xor, first minus second, second minus first.
    static const cairo_operator_t kOps[] = {CAIRO_OPERATOR_SOURCE, CAIRO_OPERATOR_IN,       CAIRO_OPERATOR_OVER,
                                            CAIRO_OPERATOR_XOR,    CAIRO_OPERATOR_DEST_OUT, CAIRO_OPERATOR_OUT};
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        // Each nested level holds another window-sized mask; beyond this depth the combinations
        // are skipped and the base coverage is returned.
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

}  // namespace imaging::metafile
