#pragma once

// What the canvas's parts share: the margin clipped geometry keeps, the reach of regions,
// what a region rectangle costs, cairo handles as shared pointers and our pixels as a
// cairo surface. Only the canvas's own sources include this.

#include <cairo.h>

#include "metafile/canvas.h"

namespace imaging::metafile {

// What one rectangle of a region record costs: it is sorted, merged and filled or clipped
// to, about 100 ns each, whatever its size.
inline constexpr double kRegionRectWork = 32;

// How far from the origin, in build space, cairo's 24.8 fixed-point numbers reach with room
// to spare (they wrap past 2^23). Nothing of a picture lies that far out: the build scale
// keeps the picture itself within 2e6.
inline constexpr double kMaxBuild = 4e6;

// How far outside the window clipped geometry may still run: enough for antialiasing.
inline constexpr double kClipMargin = 16;

// A region covering everything a picture can reach.
inline constexpr int kFar = 1 << 28;

inline void PathDeleter(cairo_path_t* p) { cairo_path_destroy(p); }
inline void RegionDeleter(cairo_region_t* r) { cairo_region_destroy(r); }
inline void SurfaceDeleter(cairo_surface_t* s) { cairo_surface_destroy(s); }

// Premultiplies our straight-alpha pixels into a new cairo surface, their colours
// inverted when `invert` is set; null when cairo cannot hold them.
cairo_surface_t* ToCairo(const Image& image, bool invert = false);

}  // namespace imaging::metafile
