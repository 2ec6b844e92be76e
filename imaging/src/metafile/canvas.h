#pragma once

// The drawing state both metafile players share: a device context as the records see
// it (objects, colours, modes, mapping, clip, path), drawn with cairo onto a window of the
// destination. Shapes are built at a scale cairo's fixed-point numbers can hold (about
// +-8 million) and brought to the window and clipped to it in double precision, so a
// picture drawn two billion pixels wide still draws its visible corner right.
//
// ROP2 modes other than copy are drawn with cairo operators on the picture's own pixels,
// where nothing drawn yet counts as white paper (the ground is made white under the shape
// first): XOR as DIFFERENCE, AND as MULTIPLY, OR as LIGHTEN, NOT as DIFFERENCE with white,
// the mixed modes as those with the pen or the ground inverted before or the result after.
// This is exact where channels are 0 or 255 and an approximation between (XOR of 0x0F and
// 0xF0 gives 0xE1 instead of 0xFF, OR of them 0xF0). A pattern brush inverted for
// a mode is inverted through a group the size of the window. Text, SETPIXEL and blits
// ignore the mode, as the system's do; INVERTRGN is R2_NOT over the region.

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "metafile/metafile.h"
#include "pixels.h"

namespace imaging::metafile {

// Values the records use, from [MS-WMF] 2.1.1 and [MS-EMF] 2.1.
enum MapMode {
    kMmText = 1,
    kMmLoMetric,
    kMmHiMetric,
    kMmLoEnglish,
    kMmHiEnglish,
    kMmTwips,
    kMmIsotropic,
    kMmAnisotropic
};
enum RegionMode { kRgnAnd = 1, kRgnOr, kRgnXor, kRgnDiff, kRgnCopy };
enum PenStyle { kPsSolid, kPsDash, kPsDot, kPsDashDot, kPsDashDotDot, kPsNull, kPsInsideFrame };
enum BrushStyle { kBsSolid, kBsNull, kBsHatched, kBsPattern, kBsDibPattern = 5, kBsDibPatternPt = 6 };
inline constexpr uint32_t kTaUpdateCp = 1, kTaRight = 2, kTaCenter = 6, kTaBottom = 8, kTaBaseline = 24;
inline constexpr uint32_t kEtoOpaque = 2, kEtoClipped = 4;
// ROP2 mix modes ([MS-WMF] 2.1.1.4) and POLYDRAW point types ([MS-EMF] 2.3.5.26).
enum Rop2 {
    kR2Black = 1,
    kR2Not = 6,
    kR2XorPen = 7,
    kR2MaskPen = 9,
    kR2Nop = 11,
    kR2CopyPen = 13,
    kR2MergePen = 15,
    kR2White = 16
};
inline constexpr uint8_t kPtCloseFigure = 1, kPtLineTo = 2, kPtBezierTo = 4, kPtMoveTo = 6;

struct Pen {
    int style = kPsSolid;   // low nibble of the pen style
    double width = 0;       // logical units; 0 is one device pixel
    uint32_t color = 0;     // COLORREF, 0x00BBGGRR
    int cap = 0, join = 0;  // the PS_ENDCAP_* and PS_JOIN_* bits, shifted down
};

struct Brush {
    int style = kBsSolid;
    uint32_t color = 0xFFFFFF;
    int hatch = 0;
    std::shared_ptr<cairo_surface_t> pattern;  // for DIB pattern brushes
};

struct Font {
    double height = 0;  // logical units; negative is the em size, positive the cell height
    double escapement = 0;
    int weight = 400;
    bool italic = false, underline = false, strikeout = false;
    std::string face;  // UTF-8
};

// One slot of a player's object table.
struct Object {
    enum Kind { kNone, kPen, kBrush, kFont, kOther, kRegion, kPalette };
    explicit Object(Kind k = kNone) : kind(k) {}
    Kind kind;
    Pen pen;
    Brush brush;
    Font font;
    std::vector<int32_t> region;                     // (left, top, right, bottom) rectangles in logical units
    std::shared_ptr<std::vector<uint32_t>> palette;  // COLORREFs; shared with the canvas once selected
};

// For a player that keeps its own drawing state (EMF+): figures as points with that
// format's point types (0 starts a figure, 1 draws a line to the point, 3 is a point of a
// cubic Bezier, 0x80 closes the figure after the point).
struct PlusPath {
    std::vector<Point> points;
    std::vector<uint8_t> types;
};

// What fills a shape; colours are straight-alpha 0xAARRGGBB. `transform` maps brush
// space into the coordinates of the shape it fills.
struct Paint {
    enum Kind { kSolid, kHatch, kTexture, kLinear, kPathGradient };
    Kind kind = kSolid;
    uint32_t color = 0xFF000000, back = 0;  // solid; a hatch's fore- and background
    int hatch = 0;
    std::shared_ptr<cairo_surface_t> texture;
    int wrap = 0;  // 0 tile, 1 flip x, 2 flip y, 3 flip both, 4 clamp
    cairo_matrix_t transform{1, 0, 0, 1, 0, 0};
    Point from, to;  // a linear gradient's axis in brush space
    // Colours along the gradient: from `from` to `to`, or from the boundary (0) to the centre (1).
    std::vector<std::pair<double, uint32_t>> stops;
    // A path gradient's blend factors: how much of the centre colour each position takes
    // (empty: as much as the position says). Preset colours come as stops instead.
    std::vector<std::pair<double, double>> blend;
    std::vector<Point> boundary;           // a path gradient's outline, its colours and centre
    std::vector<uint32_t> boundaryColors;  // one per point; the last repeats
    Point center;
    uint32_t centerColor = 0;
};

// How a line is drawn: width in the shape's coordinates, reshaped by `transform`;
// dashes in units of the width. cap and join: 0 flat / miter, 1 square / bevel, 2 round.
struct Outline {
    double width = 1;
    cairo_matrix_t transform{1, 0, 0, 1, 0, 0};
    int cap = 0, join = 0;
    double miterLimit = 10;
    std::vector<double> dashes;
    double dashOffset = 0;
};

// An area in the file's device units, as a clip: everything, nothing, one shape, or two
// areas combined (op 1 intersect, 2 union, 3 xor, 4 first minus second, 5 second minus first).
struct Area {
    enum Kind { kAll, kEmpty, kShape, kCombine };
    Kind kind = kAll;
    PlusPath shape;
    bool winding = false;
    int op = 1;
    std::shared_ptr<const Area> first, second;
    int depth = 0;
};

// How text is drawn by the EMF+ player: a face, an em size in the text's coordinates.
struct TextStyle {
    std::string face;
    double size = 12;
    bool bold = false, italic = false, underline = false, strikeout = false;
    int align = 0, lineAlign = 0;                     // 0 near, 1 centre, 2 far
    bool wrap = true, vertical = false, clip = true;  // clip: to the box it is laid out in
    // Room kept free at the start and the end of each line, in ems of the size.
    double leading = 1.0 / 6, trailing = 1.0 / 6;
};

// A ROP3 code as BITBLT and friends carry it (the high word of the raster operation).
struct RasterOp {
    uint32_t code = 0xCC;
    bool UsesSource() const { return (((code >> 2) ^ code) & 0x33) != 0; }
};

// Where playback lands: pixel = (device - origin) * scale + offset, device being the
// file's device units. `reach` is how far, in pixels, the picture may extend from the
// window drawn into; it decides the scale shapes are built at.
struct DeviceMap {
    Point origin, scale{1, 1}, offset;
    Point pixelsPerMm{96 / 25.4, 96 / 25.4};  // for the metric map modes
    double reach = 0;
};

// A record's bitmap, decoded.
struct Bitmap {
    Image image;
    bool bottomUp = false;  // its rows ran upwards in the file
};

// What one paint may still spend, in pixel-sized units of work (see limits.h), and the
// bitmaps it has decoded: a paint drawn in several windows decodes each bitmap once, as
// long as they fit in kMaxKeptBitmapPixels together.
struct WorkBudget {
    explicit WorkBudget(double work = 0) : left(work) {}
    double left;
    std::map<const void*, std::shared_ptr<const Bitmap>> bitmaps;
    uint64_t keptPixels = 0;
};
inline constexpr uint64_t kMaxKeptBitmapPixels = uint64_t{1} << 26;  // 256 MiB of pixels

// The box around a shape's defining points (its corners, control points, bounding box):
// a shape stays inside it, and an affine map takes it to the parallelogram of its
// corners, so the corners alone tell how far the shape reaches.
struct Reach {
    double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
    bool finite = true;

    Reach& Add(Point p) {
        finite &= std::isfinite(p.x) && std::isfinite(p.y);
        x0 = std::min(x0, p.x), y0 = std::min(y0, p.y), x1 = std::max(x1, p.x), y1 = std::max(y1, p.y);
        return *this;
    }
    Reach& Add(const std::vector<Point>& points) {
        for (const Point& p : points) Add(p);
        return *this;
    }
};

class Canvas {
public:
    Canvas() = default;
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;
    ~Canvas();

    // Renders onto `pixels` (already allocated, transparent), premultiplied as cairo
    // keeps them, or onto any cairo surface of the given size (a recording one measures
    // what the records draw). Work is taken from `budget`, which must outlive the canvas.
    bool Begin(PixelBuffer& pixels, const DeviceMap& map, WorkBudget& budget);
    bool Begin(cairo_surface_t* surface, int width, int height, const DeviceMap& map, WorkBudget& budget);
    // Flushes cairo: the pixels are complete.
    void Finish();
    // False once cairo has failed or the work budget is spent; playback stops there.
    bool Healthy() const;
    // Charges one record's fixed cost; playback calls it for every record.
    void ChargeRecord();

    // Modes and colours.
    void SetTextColor(uint32_t c) { state_.textColor = c; }
    void SetBkColor(uint32_t c) { state_.bkColor = c; }
    void SetBkMode(uint32_t m) { state_.bkOpaque = (m == 2); }
    void SetTextAlign(uint32_t a) { state_.textAlign = a; }
    void SetPolyFillMode(uint32_t m) { state_.winding = (m == 2); }
    void SetArcDirection(uint32_t d) { state_.clockwise = (d == 2); }
    void SetMiterLimit(double m);
    void SetPen(const Pen& p) { state_.pen = p; }
    void SetBrush(const Brush& b) { state_.brush = b; }
    void SetFont(const Font& f) { state_.font = f; }
    // Whether the selected font is a symbol font: its text's bytes are its own codes, not
    // characters of a code page.
    bool SymbolFontSelected() const;
    // The logical palette that PALETTEINDEX colours (0x01 in the high byte) and DIB_PAL_COLORS
    // bitmaps take their colours from; null selects the default one. Its entries may change
    // while it is selected.
    void SelectPalette(std::shared_ptr<const std::vector<uint32_t>> entries) { state_.palette = std::move(entries); }
    const std::vector<uint32_t>& Palette() const;
    // A COLORREF as the RGB it draws: a palette index taken from the palette, 0x00BBGGRR.
    uint32_t Resolve(uint32_t colorref) const;
    // How pens and brushes mix with what is drawn (R2_BLACK 1 ... R2_WHITE 16); others are ignored.
    void SetRop2(uint32_t mode);

    // Mapping: world transform (EMF), then window to viewport, then device to pixels.
    void SetMapMode(uint32_t mode);
    void SetWindowOrg(Point p) { state_.winOrg = p; }
    void SetWindowExt(Point e);
    void SetViewportOrg(Point p) { state_.vpOrg = p; }
    void SetViewportExt(Point e);
    void OffsetWindowOrg(Point d) { state_.winOrg.x += d.x, state_.winOrg.y += d.y; }
    void OffsetViewportOrg(Point d) { state_.vpOrg.x += d.x, state_.vpOrg.y += d.y; }
    void ScaleWindowExt(double xNum, double xDen, double yNum, double yDen);
    void ScaleViewportExt(double xNum, double xDen, double yNum, double yDen);
    // eM11, eM12, eM21, eM22, eDx, eDy; mode 1 identity, 2 left-multiply, 3 right-multiply, 4 set.
    void ModifyWorldTransform(const double xform[6], uint32_t mode);

    // The state stack. RestoreDC with a negative count is relative, positive absolute.
    void SaveDC();
    void RestoreDC(int32_t which);

    // Drawing, in logical coordinates.
    void MoveTo(Point p);
    void LineTo(Point p);
    void Polyline(const std::vector<Point>& pts, bool fromCurrent);
    void PolyBezier(const std::vector<Point>& pts, bool fromCurrent);
    void PolyPolygon(const std::vector<std::vector<Point>>& polys);
    void PolyPolyline(const std::vector<std::vector<Point>>& lines);
    void Rectangle(Point a, Point b);
    void RoundRect(Point a, Point b, Point corner);
    void Ellipse(Point a, Point b);
    enum class ArcKind { kArc, kArcTo, kChord, kPie };
    void Arc(ArcKind kind, Point a, Point b, Point start, Point end);
    void AngleArc(Point center, double radius, double startDeg, double sweepDeg);
    void SetPixel(Point p, uint32_t color);
    // GRADIENTFILL: colours are 0xAARRGGBB. A rectangle shades from its left (or top)
    // edge to the other; a triangle between its three corners.
    void GradientRect(Point a, Point b, uint32_t from, uint32_t to, bool vertical);
    void GradientTriangle(const Point corners[3], const uint32_t colors[3]);
    // POLYDRAW: points typed move, line or Bezier (with the close-figure bit), from the
    // current position; a list whose types do not make up whole figures draws nothing.
    void PolyDraw(const std::vector<Point>& pts, const std::vector<uint8_t>& types);
    // Regions as (left, top, right, bottom) rectangles in logical units: filled with
    // `brush` (the current brush when null), framed inside by a width x height border,
    // or inverted. Region records draw nothing into a path.
    void FillRegion(const std::vector<int32_t>& rects, const Brush* brush);
    void FrameRegion(const std::vector<int32_t>& rects, const Brush& brush, double width, double height);
    void InvertRegion(const std::vector<int32_t>& rects);
    // A region in logical units as the clip, combined by `mode`; each rectangle becomes
    // the device rectangle around its corners.
    void SelectLogicalClipRegion(const std::vector<int32_t>& rects, uint32_t mode);
    // ETO_GLYPH_INDEX text: glyph numbers of the selected font's own face. False, and
    // only the background drawn, when that face is not installed (another face's numbers
    // would draw wrong characters).
    bool GlyphText(Point ref, const std::vector<uint32_t>& glyphs, const std::vector<double>& dx, uint32_t options,
                   const Point* rect);
    // Text: code points with optional logical advances (one per code point).
    void Text(Point ref, const std::u32string& text, const std::vector<double>& dx, uint32_t options,
              const Point* rect);
    // Draws `image` (its sub-rectangle src x, y, w, h) into the logical rectangle at dest.
    void Blit(const Image& image, const double src[4], Point destOrigin, Point destSize, RasterOp rop);
    // ALPHABLEND: a Blit composited over at constant opacity `alpha` (0 to 1).
    void AlphaBlend(const Image& image, const double src[4], Point destOrigin, Point destSize, double alpha);
    // A source-less blit: brush, black or white over the logical rectangle.
    void PatBlt(Point destOrigin, Point destSize, RasterOp rop);

    // Paths.
    void BeginPath();
    void EndPath();
    void AbortPath();
    void CloseFigure();
    void FillPath() { DrawPath(true, false); }
    void StrokePath() { DrawPath(false, true); }
    void StrokeAndFillPath() { DrawPath(true, true); }
    void SelectClipPath(uint32_t mode);

    // Clipping. Device rectangles come as (left, top, right, bottom) quadruples.
    void IntersectClipRect(Point a, Point b);
    void ExcludeClipRect(Point a, Point b);
    void SelectClipRegion(const std::vector<int32_t>& deviceRects, uint32_t mode);
    void ResetClip();
    void OffsetClip(Point logicalDelta);

    // Drawing for a player with its own state (EMF+). `toDevice` maps the shape's
    // coordinates to the file's device units; the area clips (null: nothing clipped) and
    // the EMF clip is left as it was.
    void SetArea(std::shared_ptr<const Area> clip);
    void SetCompositing(bool copy) { plusCopy_ = copy; }
    void SetAntialias(bool on) { plusAntialias_ = on; }
    void SetRenderingOrigin(Point devicePixels) { plusOrigin_ = devicePixels; }
    void FillFigures(const PlusPath& shape, const cairo_matrix_t& toDevice, bool winding, const Paint& paint);
    void StrokeFigures(const PlusPath& shape, const cairo_matrix_t& toDevice, const Outline& pen, const Paint& paint);
    // Replaces everything inside the area with `argb`; paints everything inside it.
    void ClearArea(uint32_t argb);
    void PaintArea(const Paint& paint, const cairo_matrix_t& toDevice);
    // The window pixels (with the clip margin around them) that the current path, in window
    // pixels, covers by half or more, as a region; the path is consumed. For combining
    // shapes as the system combines clip regions (union, xor), pixel by pixel.
    cairo_region_t* CoveredRegion(bool winding);
    // A bitmap a record holds, decoded at most once a paint: `key` names it (where its info
    // lies in the picture's bytes); its size by its header, `pixels`, is charged to the work
    // budget before `decode` runs. Null when the budget is spent, the decode fails, or the
    // canvas only measures what the records draw.
    std::shared_ptr<const Bitmap> DecodeOnce(const void* key, uint64_t pixels,
                                             const std::function<bool(Bitmap&)>& decode);
    // Playback only measures what the records draw: bitmaps are not decoded, and a blit
    // marks its rectangle instead.
    void MeasureOnly() { measuring_ = true; }
    bool Measuring() const { return measuring_; }
    // Counts work done outside the canvas (decoding, nested pictures) against the budget.
    void ChargeWork(double units) { Charge(units); }
    // Window pixels per device unit of the file.
    Point DeviceScale() const { return map_.scale; }
    // Whether the box around the points, mapped by toDevice, reaches the window drawn into.
    bool InWindow(const std::vector<Point>& points, const cairo_matrix_t& toDevice) const;
    // Draws the tile's source rectangle (x, y, w, h) onto the parallelogram whose
    // corners are dest[0] (top left), dest[1] (top right) and dest[2] (bottom left).
    void PaintImage(cairo_surface_t* tile, const double src[4], const Point dest[3], const cairo_matrix_t& toDevice,
                    bool smooth);
    // Text laid out in box (x, y, w, h; w or h 0: no box, x, y is the top-left corner of the first line).
    void PaintText(const std::u32string& text, const TextStyle& style, const double box[4],
                   const cairo_matrix_t& toDevice, const Paint& paint);
    // Characters each at its own baseline origin; past the last origin given, each
    // follows the one before by its advance.
    void PaintPlacedText(const std::u32string& text, const std::vector<Point>& origins, const TextStyle& style,
                         const cairo_matrix_t& toDevice, const Paint& paint);

private:
    void Charge(double units) { budget_->left -= units; }
    void ToDevicePath(double margin);
    double StrokeMargin() const;
    void ChargeExtent(bool fill, bool stroke);
    void TextBackground(uint32_t options, const Point* rect);
    bool SelectTextFont(double yScale, double& size, cairo_font_extents_t& fe);
    std::vector<double> TextAdvances(const std::u32string& text, const std::vector<double>& dx, double xScale,
                                     double& total);
    void TextRun(const std::u32string& text, const std::vector<double>& advances, double x, double y, bool outline);
    void Decorations(double x, double y, double total, double size, double angle, double originY);
    size_t BeginFigure(const std::vector<Point>& pts, bool fromCurrent);
    void Figures(const std::vector<std::vector<Point>>& figures, bool closed);
    struct ClipPath {
        std::shared_ptr<cairo_path_t> path;  // in build space
        bool winding = false, inverted = false;
    };
    struct Clip {
        std::shared_ptr<cairo_region_t> region;  // null: the whole picture
        std::vector<ClipPath> paths;             // each intersected
    };
    struct State {
        Pen pen;
        Brush brush;
        Font font;
        uint32_t textColor = 0, bkColor = 0xFFFFFF, textAlign = 0;
        bool bkOpaque = true, winding = false, clockwise = false;
        double miterLimit = 10;
        uint32_t mapMode = kMmText;
        Point winOrg, winExt{1, 1}, vpOrg, vpExt{1, 1};
        cairo_matrix_t world{1, 0, 0, 1, 0, 0};
        Point current;
        Clip clip;
        uint32_t rop2 = kR2CopyPen;
        std::shared_ptr<const std::vector<uint32_t>> palette;  // null: the default palette
    };

    bool PlusStart(const cairo_matrix_t& toDevice, cairo_matrix_t& full);
    bool PlusAppend(const PlusPath& shape);
    void PlusClip();
    cairo_surface_t* AreaMask(const Area& area, int depth);
    void PlusDraw(const Outline* pen, const cairo_matrix_t& full, bool winding);
    bool PlusSource(const Paint& paint, const cairo_matrix_t& full);
    bool PlusFont(const TextStyle& style, const cairo_matrix_t& full, cairo_font_extents_t& fe);
    void PlusTextLine(const std::u32string& line, Point at, const TextStyle& style, const cairo_matrix_t& full);
    bool ApplyMatrix();
    // The full map from logical units to the window's pixels, in double precision.
    bool Matrix(cairo_matrix_t& m) const;
    // The map mode's scale from logical units to device units (window to viewport).
    Point PageScale() const;
    // The same map at the scale shapes are built at.
    bool BuildMatrix(cairo_matrix_t& m) const;
    void AlignToPicture(cairo_pattern_t* pattern, cairo_surface_t* tile) const;
    Point ToPixel(Point logical) const;
    void ApplyClip();
    void SetClipRegion(cairo_region_t* rect, uint32_t mode);
    void AddClipPath(std::shared_ptr<cairo_path_t> path, bool winding, uint32_t mode);
    // The clip paths intersected into the clip region, as the pixels they cover.
    void FoldClipPaths();
    // Starts a shape that lies inside `reach` (logical units); false when it cannot be
    // drawn, as when it reaches where cairo's fixed-point numbers cannot hold it.
    bool StartShape(const Reach& reach);
    bool InReach(const Reach& reach) const;
    void FinishShape(bool fill, bool stroke);
    void SetSourceColor(uint32_t color);
    bool SetBrushSource(const Brush& brush);
    void FillWithBrush(const Brush& brush);
    // Paints the current path (window pixels) under a raster operation. `source` makes the
    // blit's bitmap, inverted or not, the cairo source (null: a blit without one). False
    // when the operation is not one drawn.
    bool RasterPaint(RasterOp rop, const std::function<bool(bool inverted)>& source);
    void StrokeWithPen();
    void DrawPath(bool fill, bool stroke);
    // Paints the current path (filled or stroked, kept) with the current source under the ROP2 mode.
    void PaintShape(bool stroke);
    void PaintWhite(cairo_operator_t op, bool stroke);
    void InvertSource();
    bool FaceHasGlyphs(const std::vector<uint32_t>& glyphs);
    bool RegionShape(const std::vector<int32_t>& rects);
    void RegionShape(cairo_region_t* region);
    void EllipsePath(Point a, Point b);
    void ArcPath(Point a, Point b, Point start, Point end, bool joinCurrent, Point& endPoint);

    cairo_surface_t* surface_ = nullptr;
    cairo_t* cr_ = nullptr;
    int width_ = 0, height_ = 0;
    DeviceMap map_;
    double buildScale_ = 1;  // a power of two: window pixels per unit of the build space
    WorkBudget* budget_ = nullptr;
    State state_;
    std::vector<State> saved_;
    bool inPath_ = false, clipDirty_ = true;
    std::shared_ptr<cairo_path_t> path_;             // in build space
    double blitAlpha_ = 1;                           // ALPHABLEND's constant opacity while it blits
    const std::vector<uint32_t>* glyphs_ = nullptr;  // GlyphText's glyph numbers while it draws
    std::shared_ptr<const Area> plusClip_;
    std::shared_ptr<cairo_surface_t> plusMask_;  // the area as coverage, when it is more than intersections
    bool plusCopy_ = false, plusAntialias_ = false;
    bool measuring_ = false;
    Point plusOrigin_;
};

// True when every entry of `m` is finite and within `limit` and `m` can be inverted.
bool SaneMatrix(const cairo_matrix_t& m, double limit);

// A repeating tile for a DIB pattern brush; null when cairo cannot hold the bitmap.
std::shared_ptr<cairo_surface_t> PatternTile(const Image& image);

// The stock objects both formats can select by number (WHITE_BRUSH 0 ... DC_PEN 19).
bool StockObject(uint32_t index, Object& out);

}  // namespace imaging::metafile
