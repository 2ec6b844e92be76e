// The EMF+ player. An EMF+ only or dual file carries its drawing as EMF+ records inside
// GDICOMMENT records; they are played here onto the EMF player's canvas, and the EMF
// records only between a GetDC record and the next EMF+ record (as the system does).
//
// Rules: every record and object is read through Fields and checked against its own
// size; the object table holds 64 entries; an object continued over several records is
// joined up to the total it announces; containers and saved states nest up to 1024 deep,
// clip combinations 64 deep, region nodes 16 deep, pictures inside pictures 2 deep.
// EMF+ device units are the EMF's device units; the header's DPI maps page units.
// Pictures (image objects, texture brushes) are decoded where first drawn, and only when
// what they are drawn onto reaches the window; each playback pays for one by the size its
// own data decodes to before it is decoded, and the tile made of it is kept in the file's
// cache for the later tiles and paints.
// Approximations: a path gradient is a mesh of rings (focus scales ignored); line caps
// other than cairo's own are shapes laid over the line's flat end (anchors twice the
// pen's width, the pen's own transform left out of them, dashes then end flat); compound
// lines draw as one line of the full width; hatch styles past the first eighteen draw at
// half density; image attributes, text rendering hints, pixel offset and compositing
// quality change nothing;
// text is laid out by line breaks and words (no tabs, trimming or hotkeys); DrawDriverString
// draws characters (glyph numbers of a font we may not have are skipped); a picture drawn
// as an image is drawn whole, whatever part of it the record names.

#include "metafile/emfplus.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <mutex>

#include "codecs/codecs.h"
#include "metafile/canvas.h"
#include "metafile/metafile.h"
#include "metafile/picture.h"
#include "metafile/records.h"

namespace imaging::metafile {

namespace {

// Reference: https://learn.microsoft.com/openspecs/windows_protocols/ms-emfplus/ (2.3 EMF+ records, common fields)
struct PlusRecord {
    uint16_t type, flags;
    uint32_t size, dataSize;
};
static_assert(sizeof(PlusRecord) == 12);

// Reference: https://learn.microsoft.com/openspecs/windows_protocols/ms-emfplus/ (2.3.3.3 EmfPlusHeader)
struct PlusHeader {
    uint32_t version, emfPlusFlags, logicalDpiX, logicalDpiY;
};
static_assert(sizeof(PlusHeader) == 16);

// Reference: https://learn.microsoft.com/openspecs/windows_protocols/ms-emfplus/ (2.2.2.39 RectF, 2.2.2.47
// TransformMatrix)
struct PlusRectF {
    float x, y, width, height;
};
struct PlusMatrix {
    float m11, m12, m21, m22, dx, dy;
};
static_assert(sizeof(PlusRectF) == 16 && sizeof(PlusMatrix) == 24);

// Reference: https://learn.microsoft.com/openspecs/windows_protocols/ms-emfplus/ (2.2.1.3 EmfPlusFont)
struct PlusFont {
    uint32_t version;
    float emSize;
    uint32_t sizeUnit;
    int32_t styleFlags;
    uint32_t reserved, length;  // then the family name, UTF-16
};
static_assert(sizeof(PlusFont) == 24);

// Reference: https://learn.microsoft.com/openspecs/windows_protocols/ms-emfplus/ (2.2.1.9 EmfPlusStringFormat)
struct PlusStringFormat {
    uint32_t version, flags, language, alignment, lineAlign, digitSubstitution, digitLanguage;
    float firstTabOffset;
    int32_t hotkeyPrefix;
    float leadingMargin, trailingMargin, tracking;
    int32_t trimming, tabStopCount, rangeCount;
};
static_assert(sizeof(PlusStringFormat) == 60);

// Reference: https://learn.microsoft.com/openspecs/windows_protocols/ms-emfplus/ (2.2.2.2 EmfPlusBitmap)
struct PlusBitmap {
    int32_t width, height, stride;
    uint32_t pixelFormat, type;  // then a palette and pixels, or a compressed file
};
static_assert(sizeof(PlusBitmap) == 20);

// Reference: https://learn.microsoft.com/openspecs/windows_protocols/ms-emfplus/ (2.2.2.24 LinearGradientBrushData)
struct PlusLinearGradient {
    uint32_t flags;
    int32_t wrap;
    PlusRectF rect;
    uint32_t startColor, endColor, reserved1, reserved2;  // then the optional parts
};
static_assert(sizeof(PlusLinearGradient) == 40);

// Reference: https://learn.microsoft.com/openspecs/windows_protocols/ms-emfplus/ (2.2.2.29 PathGradientBrushData)
struct PlusPathGradient {
    uint32_t flags;
    int32_t wrap;
    uint32_t centerColor;
    float centerX, centerY;
    uint32_t surroundingColorCount;  // then the colours, the boundary and the optional parts
};
static_assert(sizeof(PlusPathGradient) == 24);

// Reference: https://learn.microsoft.com/openspecs/windows_protocols/ms-emfplus/ (2.3.4.8 EmfPlusDrawImage, 2.3.5.3
// BeginContainer)
struct PlusDrawImage {
    uint32_t imageAttributesId;
    int32_t srcUnit;
    PlusRectF srcRect;  // then the destination
};
struct PlusBeginContainer {
    PlusRectF destRect, srcRect;
    uint32_t stackIndex;
};
static_assert(sizeof(PlusDrawImage) == 24 && sizeof(PlusBeginContainer) == 36);

// Reference: https://learn.microsoft.com/openspecs/windows_protocols/ms-emfplus/ (2.3.4.13 DrawString, 2.3.4.6
// DrawDriverString)
struct PlusDrawString {
    uint32_t brushId, formatId, length;
    PlusRectF layoutRect;  // then the text, UTF-16
};
struct PlusDrawDriverString {
    uint32_t brushId, optionsFlags, matrixPresent, glyphCount;  // then glyphs, positions, matrix
};
static_assert(sizeof(PlusDrawString) == 28 && sizeof(PlusDrawDriverString) == 16);

constexpr uint32_t kEmrComment = 70, kCommentIdentifier = 0x2B464D45;  // "EMF+"
enum : uint16_t {
    kHeader = 0x4001,
    kEndOfFile,
    kComment,
    kGetDC,
    kObject = 0x4008,
    kClear,
    kFillRects,
    kDrawRects,
    kFillPolygon,
    kDrawLines,
    kFillEllipse,
    kDrawEllipse,
    kFillPie,
    kDrawPie,
    kDrawArc,
    kFillRegion,
    kFillPath,
    kDrawPath,
    kFillClosedCurve,
    kDrawClosedCurve,
    kDrawCurve,
    kDrawBeziers,
    kDrawImage,
    kDrawImagePoints,
    kDrawString,
    kSetRenderingOrigin,
    kSetAntiAliasMode,
    kSetTextRenderingHint,
    kSetTextContrast,
    kSetInterpolationMode,
    kSetPixelOffsetMode,
    kSetCompositingMode,
    kSetCompositingQuality,
    kSave,
    kRestore,
    kBeginContainer,
    kBeginContainerNoParams,
    kEndContainer,
    kSetWorldTransform,
    kResetWorldTransform,
    kMultiplyWorldTransform,
    kTranslateWorldTransform,
    kScaleWorldTransform,
    kRotateWorldTransform,
    kSetPageTransform,
    kResetClip,
    kSetClipRect,
    kSetClipPath,
    kSetClipRegion,
    kOffsetClip,
    kDrawDriverString,
};
enum ObjectType { kObjBrush = 1, kObjPen, kObjPath, kObjRegion, kObjImage, kObjFont, kObjFormat, kObjAttributes };
// Record flags: the brush is a colour (S), coordinates are 16-bit (C) or relative (P),
// a transform is appended (A), a figure is closed or filled winding (L / W).
constexpr uint16_t kFlagColor = 0x8000, kFlagShort = 0x4000, kFlagRelative = 0x0800, kFlag2000 = 0x2000;
constexpr uint32_t kPathRle = 0x1000;
constexpr size_t kObjectSlots = 64, kMaxStates = 1024, kMaxBlendStops = 33;
constexpr int kMaxClipDepth = 64, kMaxRegionDepth = 16, kMaxRegionNodes = 1024, kMaxPictureDepth = 2;
// A picture inside a picture is drawn at most this many pixels a side.
constexpr double kMaxInnerSide = 2048;
// The cache keeps tiles of at most this many pixels in all (256 MB).
constexpr uint64_t kMaxKeptPixels = uint64_t{1} << 26;

thread_local int pictureDepth = 0;

using Matrix = cairo_matrix_t;
constexpr Matrix kIdentity{1, 0, 0, 1, 0, 0};

Matrix ReadMatrix(Fields& f, uint64_t at) {
    return {f.F32(at), f.F32(at + 4), f.F32(at + 8), f.F32(at + 12), f.F32(at + 16), f.F32(at + 20)};
}

bool Finite(const Matrix& m) {
    for (double d : {m.xx, m.yx, m.xy, m.yy, m.x0, m.y0})
        if (!std::isfinite(d)) return false;
    return true;
}

// a first, then b.
Matrix Then(const Matrix& a, const Matrix& b) {
    Matrix r;
    cairo_matrix_multiply(&r, &a, &b);
    return r;
}

// Device pixels per unit: world (0) and display (1) count as pixels.
double UnitFactor(uint32_t unit, double dpi) {
    switch (unit) {
        case 3: return dpi / 72;
        case 4: return dpi;
        case 5: return dpi / 300;
        case 6: return dpi / 25.4;
        default: return 1;
    }
}

// a and b mixed by t (0 gives a), per channel; t outside 0..1 is clamped.
uint32_t MixColors(uint32_t a, uint32_t b, double t) {
    t = std::isfinite(t) ? std::clamp(t, 0.0, 1.0) : 0;
    uint32_t out = 0;
    for (int shift = 0; shift < 32; shift += 8)
        out |= static_cast<uint32_t>(std::lround((a >> shift & 255) * (1 - t) + (b >> shift & 255) * t)) << shift;
    return out;
}

// A blend's stops sorted by position, and at most kMaxBlendStops of them, evenly spaced,
// when the file gives more (bell shapes come with hundreds): a path gradient's mesh has a
// ring at each. Fewer than two stops make no blend.
template <typename T, typename MixFn>
std::vector<std::pair<double, T>> Evened(std::vector<std::pair<double, T>> stops, MixFn mix) {
    std::stable_sort(stops.begin(), stops.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    if (stops.size() < 2) return {};
    if (stops.size() <= kMaxBlendStops) return stops;
    std::vector<std::pair<double, T>> out;
    size_t k = 0;
    for (size_t i = 0; i < kMaxBlendStops; ++i) {
        const double t = stops.front().first + (stops.back().first - stops.front().first) * i / (kMaxBlendStops - 1);
        while (k + 2 < stops.size() && stops[k + 1].first < t) ++k;
        const auto& [t0, v0] = stops[k];
        const auto& [t1, v1] = stops[k + 1];
        out.push_back({t, t1 > t0 ? mix(v0, v1, std::clamp((t - t0) / (t1 - t0), 0.0, 1.0)) : v1});
    }
    return out;
}

struct Rect {
    double x = 0, y = 0, w = 0, h = 0;
};

Rect ReadRect(Fields& f, uint64_t at, bool small) {
    if (small) return {double(f.I16(at)), double(f.I16(at + 2)), double(f.I16(at + 4)), double(f.I16(at + 6))};
    return {f.F32(at), f.F32(at + 4), f.F32(at + 8), f.F32(at + 12)};
}

// One coordinate of a relative point: 7 bits in one byte, or 15 in two (high bit set).
int32_t RelativeStep(Fields& f, uint64_t& at) {
    const uint8_t b = f.U8(at);
    if (b & 0x80) {
        int32_t v = (b & 0x7F) << 8 | f.U8(at + 1);
        at += 2;
        return v & 0x4000 ? v - 0x8000 : v;
    }
    at += 1;
    return b & 0x40 ? int32_t(b) - 0x80 : int32_t(b);
}

// Points as floats, 16-bit integers or relative steps; the count is checked against the
// record first. `at` moves past them.
bool ReadPoints(Fields& f, uint64_t& at, uint64_t count, uint32_t flags, std::vector<Point>& out) {
    const uint64_t each = (flags & kFlagRelative) ? 2 : (flags & kFlagShort) ? 4 : 8;
    if (at > f.Size() || count > (f.Size() - at) / each) return false;
    out.resize(static_cast<size_t>(count));
    Point p;
    for (uint64_t i = 0; i < count; ++i) {
        if (flags & kFlagRelative) {
            p.x += RelativeStep(f, at);
            p.y += RelativeStep(f, at);
            out[i] = p;
        } else {
            out[i] = each == 4 ? f.PointS(at) : Point{f.F32(at), f.F32(at + 4)};
            at += each;
        }
    }
    return f.Ok();
}

void AddRect(PlusPath& fg, const Rect& r) {
    fg.points.insert(fg.points.end(), {{r.x, r.y}, {r.x + r.w, r.y}, {r.x + r.w, r.y + r.h}, {r.x, r.y + r.h}});
    fg.types.insert(fg.types.end(), {0, 1, 1, 0x81});
}

void AddLines(PlusPath& fg, const std::vector<Point>& pts, bool closed) {
    if (pts.empty()) return;
    fg.points.insert(fg.points.end(), pts.begin(), pts.end());
    fg.types.push_back(0);
    fg.types.insert(fg.types.end(), pts.size() - 1, 1);
    if (closed) fg.types.back() |= 0x80;
}

void AddBeziers(PlusPath& fg, const std::vector<Point>& pts) {
    if (pts.empty()) return;
    const size_t n = 1 + (pts.size() - 1) / 3 * 3;
    fg.points.insert(fg.points.end(), pts.begin(), pts.begin() + n);
    fg.types.push_back(0);
    fg.types.insert(fg.types.end(), n - 1, 3);
}

// An elliptical arc from `start` sweeping `sweep` degrees (clockwise on screen), the angles
// measured as seen from the centre; a pie adds the centre and closes.
void AddArc(PlusPath& fg, const Rect& r, double start, double sweep, bool pie, bool closed) {
    const double rx = r.w / 2, ry = r.h / 2, cx = r.x + rx, cy = r.y + ry;
    if (!std::isfinite(start) || !std::isfinite(sweep) || rx == 0 || ry == 0) return;
    sweep = std::clamp(sweep, -360.0, 360.0);
    auto param = [&](double deg) {
        const double a = std::fmod(deg, 360) * kPi / 180;
        return std::atan2(rx * std::sin(a), ry * std::cos(a));
    };
    const double t0 = param(start);
    double t1 = param(start + sweep);
    if (std::fabs(sweep) >= 360) {
        t1 = t0 + (sweep > 0 ? 2 * kPi : -2 * kPi);
    } else {
        while (sweep > 0 && t1 < t0) t1 += 2 * kPi;
        while (sweep < 0 && t1 > t0) t1 -= 2 * kPi;
    }
    if (!std::isfinite(t0) || !std::isfinite(t1) || !std::isfinite(cx + cy)) return;  // an ellipse out of range
    const int segments = std::max(1, static_cast<int>(std::ceil(std::fabs(t1 - t0) / (kPi / 2) - 1e-9)));
    const double step = (t1 - t0) / segments, k = 4.0 / 3 * std::tan(step / 4);
    auto at = [&](double t) { return Point{cx + rx * std::cos(t), cy + ry * std::sin(t)}; };
    if (pie) {
        fg.points.push_back({cx, cy});
        fg.types.push_back(0);
    }
    fg.points.push_back(at(t0));
    fg.types.push_back(pie ? 1 : 0);
    for (int i = 0; i < segments; ++i) {
        const double a = t0 + i * step, b = a + step;
        const Point p0 = at(a), p3 = at(b);
        fg.points.push_back({p0.x - k * rx * std::sin(a), p0.y + k * ry * std::cos(a)});
        fg.points.push_back({p3.x + k * rx * std::sin(b), p3.y - k * ry * std::cos(b)});
        fg.points.push_back(p3);
        fg.types.insert(fg.types.end(), {3, 3, 3});
    }
    if (pie || closed) fg.types.back() |= 0x80;
}

// A cardinal spline through the points as Beziers: segments [first, first + count) of
// the open curve, or the whole closed one.
void AddCurve(PlusPath& fg, const std::vector<Point>& p, double tension, bool closed, size_t first, size_t count) {
    const size_t n = p.size();
    if (n < 2 || !std::isfinite(tension)) return;
    const double k = tension / 3;
    auto at = [&](int64_t i) {
        const int64_t m = static_cast<int64_t>(n);
        return closed ? p[static_cast<size_t>(((i % m) + m) % m)]
                      : p[static_cast<size_t>(std::clamp<int64_t>(i, 0, m - 1))];
    };
    const size_t total = closed ? n : n - 1;
    first = std::min(first, total);
    count = closed ? total : std::min(count, total - first);
    if (count == 0) return;
    fg.points.push_back(at(int64_t(first)));
    fg.types.push_back(0);
    for (size_t s = first; s < first + count; ++s) {
        const int64_t i = static_cast<int64_t>(s);
        const Point a = at(i - 1), b = at(i), c = at(i + 1), d = at(i + 2);
        fg.points.push_back({b.x + k * (c.x - a.x), b.y + k * (c.y - a.y)});
        fg.points.push_back({c.x - k * (d.x - b.x), c.y - k * (d.y - b.y)});
        fg.points.push_back(c);
        fg.types.insert(fg.types.end(), {3, 3, 3});
    }
    if (closed) fg.types.back() |= 0x80;
}

PlusPath Transformed(const PlusPath& in, const Matrix& m) {
    PlusPath out = in;
    for (Point& p : out.points) cairo_matrix_transform_point(&m, &p.x, &p.y);
    return out;
}

// A copy of the area under the map; `points` counts what was copied, for the work budget.
std::shared_ptr<const Area> TransformedArea(const Area& a, const Matrix& m, size_t& points) {
    auto out = std::make_shared<Area>(a);
    points += 1 + a.shape.points.size();
    if (a.kind == Area::kShape) out->shape = Transformed(a.shape, m);
    if (a.first) out->first = TransformedArea(*a.first, m, points);
    if (a.second) out->second = TransformedArea(*a.second, m, points);
    return out;
}

std::shared_ptr<const Area> ShapeArea(PlusPath shape, bool winding) {
    auto a = std::make_shared<Area>();
    a->kind = Area::kShape;
    a->shape = std::move(shape);
    a->winding = winding;
    return a;
}

// `current` combined with `incoming` by a clip combine mode (0 replace ... 5 complement).
std::shared_ptr<const Area> Combine(std::shared_ptr<const Area> current, uint32_t op,
                                    std::shared_ptr<const Area> incoming) {
    if (op == 0) return incoming;
    if (op > 5) return current;
    if (!current) current = std::make_shared<Area>();
    if (current->depth >= kMaxClipDepth) return current;  // deeper combinations are not kept
    auto a = std::make_shared<Area>();
    a->kind = Area::kCombine;
    a->op = static_cast<int>(op);
    a->depth = std::max(current->depth, incoming->depth) + 1;
    a->first = std::move(current);
    a->second = std::move(incoming);
    return a;
}

// Points and point types of a path object; the types may be run-length coded.
bool ReadPath(ByteView data, PlusPath& out) {
    Fields f(data);
    const uint64_t count = f.U32(4);
    const uint32_t flags = f.U32(8);
    uint64_t at = 12;
    if (!f.Ok() || !ReadPoints(f, at, count, flags, out.points)) return false;
    out.types.clear();
    if (flags & kPathRle) {
        while (out.types.size() < count && f.Ok()) {
            const uint8_t run = f.U8(at) & 0x3F, type = f.U8(at + 1);
            at += 2;
            out.types.insert(out.types.end(), std::min<uint64_t>(run, count - out.types.size()), type);
            if (run == 0) break;
        }
    } else {
        ByteView types = f.Slice(at, count);
        out.types.assign(types.begin(), types.end());
    }
    out.types.resize(out.points.size(), 1);
    return f.Ok();
}

// One node of a region and, for a combining node, its two children after it.
std::shared_ptr<const Area> ReadRegionNode(Fields& f, uint64_t& at, int depth, int& budget) {
    if (depth > kMaxRegionDepth || --budget < 0) return nullptr;
    const uint32_t type = f.U32(at);
    at += 4;
    if (!f.Ok()) return nullptr;
    if (type >= 1 && type <= 5) {
        std::shared_ptr<const Area> left = ReadRegionNode(f, at, depth + 1, budget);
        std::shared_ptr<const Area> right = left ? ReadRegionNode(f, at, depth + 1, budget) : nullptr;
        if (!right) return nullptr;
        auto a = std::make_shared<Area>();
        a->kind = Area::kCombine;
        a->op = static_cast<int>(type);
        a->depth = std::max(left->depth, right->depth) + 1;
        a->first = left;
        a->second = right;
        return a;
    }
    auto a = std::make_shared<Area>();
    if (type == 0x10000000) {
        PlusPath rect;
        AddRect(rect, ReadRect(f, at, false));
        at += 16;
        return f.Ok() ? ShapeArea(rect, false) : nullptr;
    }
    if (type == 0x10000001) {
        const uint64_t length = f.U32(at);
        PlusPath path;
        ByteView data = f.Slice(at + 4, length);
        at += 4 + length;
        return f.Ok() && ReadPath(data, path) ? ShapeArea(path, false) : nullptr;
    }
    if (type == 0x10000002)
        a->kind = Area::kEmpty;
    else if (type != 0x10000003)
        return nullptr;
    return a;
}

struct ImageObject {
    bool metafile = false;
    ByteView bytes;  // the object's data past its type
    std::vector<uint8_t> owned;
    const uint8_t* key = nullptr;  // where its object record lies in the file: the cache's key
    bool tried = false;            // decoded (or refused) in this playback
    std::shared_ptr<cairo_surface_t> tile;
};

// A line cap drawn as a shape at a line's end: points in pen widths, y running on past
// the end and x across the line.
struct CapShape {
    PlusPath fill, outline;  // filled with the pen's paint, stroked with the pen
    double inset = 0;        // how far, in pen widths, the line stops short of its end
};

struct PenObject {
    Outline outline;
    Paint paint;
    std::shared_ptr<ImageObject> texture;  // a texture brush's picture, decoded when the pen first draws
    uint32_t unit = 0;
    // Set when the two ends differ or a cap is more than cairo's: the line is drawn flat
    // and each end gets its shape (null: none).
    bool shapedCaps = false;
    std::shared_ptr<const CapShape> startCap, endCap;
};

// A line cap type's shape: square, round and triangle caps half a width deep, anchors
// twice the width across (an arrow's point on the end), flat ones none.
std::shared_ptr<const CapShape> StandardCap(int32_t type) {
    auto cap = std::make_shared<CapShape>();
    PlusPath& f = cap->fill;
    switch (type) {
        case 1: AddRect(f, {-0.5, 0, 1, 0.5}); break;
        case 2: AddArc(f, {-0.5, -0.5, 1, 1}, 0, 360, false, true); break;
        case 3: AddLines(f, {{0.5, 0}, {0, 0.5}, {-0.5, 0}}, true); break;
        case 0x11: AddRect(f, {-1, -1, 2, 2}); break;
        case 0x12: AddArc(f, {-1, -1, 2, 2}, 0, 360, false, true); break;
        case 0x13: AddLines(f, {{1, 0}, {0, 1}, {-1, 0}, {0, -1}}, true); break;
        case 0x14:
            AddLines(f, {{0, 0}, {1, -2}, {-1, -2}}, true);
            cap->inset = 1;  // where the arrow is as wide as the line
            break;
        default: return nullptr;
    }
    return cap;
}

struct PlusObject {
    int kind = 0;
    Paint brush;
    std::shared_ptr<ImageObject> texture;  // a texture brush's picture, decoded when it first fills
    PenObject pen;
    PlusPath path;
    std::shared_ptr<const Area> region;  // in world units
    std::shared_ptr<ImageObject> image;
    TextStyle font;
    uint32_t fontUnit = 0;
    uint32_t formatFlags = 0;
    int align = 0, lineAlign = 0;
    double leading = 0, trailing = 0;  // margins, in ems
};

struct State {
    Matrix world = kIdentity;
    uint32_t pageUnit = 1;
    double pageScale = 1;
    std::shared_ptr<const Area> clip;
    bool antialias = false, copy = false, smooth = true;
};

}  // namespace

struct PlusPictureCache::Store {
    struct Entry {
        const uint8_t* key;
        uint32_t width, height;
        std::shared_ptr<cairo_surface_t> tile;
        uint64_t pixels, used;
    };

    std::shared_ptr<cairo_surface_t> Find(const uint8_t* key, uint32_t width, uint32_t height) {
        std::lock_guard<std::mutex> lock(mutex);
        for (Entry& e : entries)
            if (e.key == key && e.width == width && e.height == height) {
                e.used = ++clock;
                return e.tile;
            }
        return nullptr;
    }

    // Keeps the tile, first letting go of the least recently used until it fits.
    void Keep(const uint8_t* key, uint32_t width, uint32_t height, std::shared_ptr<cairo_surface_t> tile) {
        const uint64_t pixels =
            uint64_t(cairo_image_surface_get_width(tile.get())) * uint64_t(cairo_image_surface_get_height(tile.get()));
        if (pixels > kMaxKeptPixels) return;
        std::lock_guard<std::mutex> lock(mutex);
        while (kept + pixels > kMaxKeptPixels && !entries.empty()) {
            auto oldest = std::min_element(entries.begin(), entries.end(),
                                           [](const Entry& a, const Entry& b) { return a.used < b.used; });
            kept -= oldest->pixels;
            entries.erase(oldest);
        }
        entries.push_back({key, width, height, std::move(tile), pixels, ++clock});
        kept += pixels;
    }

    std::mutex mutex;
    std::vector<Entry> entries;
    uint64_t kept = 0, clock = 0;
};

class EmfPlusPlayer::Impl {
public:
    Impl(Canvas& canvas, PlusPictureCache::Store* cache) : canvas_(canvas), cache_(cache) {}
    bool PlayRecords(ByteView records);
    bool emfPlayed = false;

private:
    // A record's handler: type, flags and the record's data.
    using Handler = bool (Impl::*)(uint16_t type, uint16_t flags, Fields& f);
    static const metafile::Record<Handler> kRecords[];
    bool Play(uint16_t type, uint16_t flags, Fields& f);
    bool Header(uint16_t type, uint16_t flags, Fields& f);
    bool EndOfFile(uint16_t type, uint16_t flags, Fields& f);
    bool GetDC(uint16_t type, uint16_t flags, Fields& f);
    bool ObjectRecord(uint16_t type, uint16_t flags, Fields& f);
    bool Clear(uint16_t type, uint16_t flags, Fields& f);
    bool Rects(uint16_t type, uint16_t flags, Fields& f);
    bool FillPolygon(uint16_t type, uint16_t flags, Fields& f);
    bool DrawLines(uint16_t type, uint16_t flags, Fields& f);
    bool Ellipse(uint16_t type, uint16_t flags, Fields& f);
    bool Pie(uint16_t type, uint16_t flags, Fields& f);
    bool FillRegion(uint16_t type, uint16_t flags, Fields& f);
    bool PathRecord(uint16_t type, uint16_t flags, Fields& f);
    bool FillClosedCurve(uint16_t type, uint16_t flags, Fields& f);
    bool DrawClosedCurve(uint16_t type, uint16_t flags, Fields& f);
    bool DrawCurve(uint16_t type, uint16_t flags, Fields& f);
    bool DrawBeziers(uint16_t type, uint16_t flags, Fields& f);
    bool Picture(uint16_t type, uint16_t flags, Fields& f);
    bool String(uint16_t type, uint16_t flags, Fields& f);
    bool DriverString(uint16_t type, uint16_t flags, Fields& f);
    bool RenderingOrigin(uint16_t type, uint16_t flags, Fields& f);
    bool Mode(uint16_t type, uint16_t flags, Fields& f);
    bool Save(uint16_t type, uint16_t flags, Fields& f);
    bool RestoreRecord(uint16_t type, uint16_t flags, Fields& f);
    bool Container(uint16_t type, uint16_t flags, Fields& f);
    bool WorldTransform(uint16_t type, uint16_t flags, Fields& f);
    bool ResetWorldTransform(uint16_t type, uint16_t flags, Fields& f);
    bool PageTransform(uint16_t type, uint16_t flags, Fields& f);
    bool ResetClip(uint16_t type, uint16_t flags, Fields& f);
    bool SetClipRect(uint16_t type, uint16_t flags, Fields& f);
    bool SetClipObject(uint16_t type, uint16_t flags, Fields& f);
    bool OffsetClip(uint16_t type, uint16_t flags, Fields& f);
    bool ClipWith(uint16_t flags, std::shared_ptr<const Area> incoming);
    bool ReadObject(int kind, ByteView data, PlusObject& out);
    bool ReadBrush(ByteView data, Paint& out, std::shared_ptr<ImageObject>& texture);
    bool ReadLinearGradient(Fields& f, Paint& out);
    bool ReadPathGradient(Fields& f, Paint& out);
    bool ReadPen(ByteView data, PenObject& out);
    bool ReadImage(ByteView data, ImageObject& out);
    bool ReadFont(ByteView data, PlusObject& out);
    std::shared_ptr<cairo_surface_t> Decoded(ImageObject& image, double pixelsWide, double pixelsHigh);
    bool DecodeInto(ImageObject& image, uint32_t width, uint32_t height, Image& out);
    void Texture(Paint& paint, ImageObject* texture, const PlusPath* filled = nullptr);
    const PlusObject* Get(uint32_t id, int kind) const;
    bool BrushOf(uint16_t flags, uint32_t value, Paint& out, const PlusPath* filled = nullptr);
    void Fill(const PlusPath& shape, const Paint& paint, bool winding = false);
    void Stroke(const PlusPath& shape, uint32_t penId);
    void AddCaps(PlusPath& body, const PenObject& pen, double width, PlusPath& fills, PlusPath& lines);
    void Restore(uint32_t index, bool container);
    Matrix ToDevice() const;
    double PageFactor() const { return UnitFactor(state_.pageUnit, dpi_.x) * state_.pageScale; }
    double InWorld(double value, uint32_t unit) const;
    double FontInWorld(double value, uint32_t unit) const;
    void UpdateCanvas();

    Canvas& canvas_;
    PlusPictureCache::Store* cache_;
    Point dpi_{96, 96};
    State state_;
    std::vector<std::pair<uint32_t, State>> saved_;
    std::array<PlusObject, kObjectSlots> objects_;
    // An object continued over several records: its slot, the size it announced, the bytes so far.
    int pendingSlot_ = -1;
    uint64_t pendingTotal_ = 0;
    std::vector<uint8_t> pending_;
    bool ended_ = false;
};

Matrix EmfPlusPlayer::Impl::ToDevice() const {
    const Matrix page{UnitFactor(state_.pageUnit, dpi_.x) * state_.pageScale, 0, 0,
                      UnitFactor(state_.pageUnit, dpi_.y) * state_.pageScale, 0, 0};
    return Then(state_.world, page);
}

// A size in `unit` as world units: world sizes are as given, others pass the page map only.
double EmfPlusPlayer::Impl::InWorld(double value, uint32_t unit) const {
    if (unit == 0) return value;
    const double page = PageFactor();
    return page > 0 ? value * UnitFactor(unit, dpi_.x) / page : value;
}

// A font's em size as world units. The page transform applies to it as to coordinates:
// a size in pixels counts in page units, a physical one is that length in page units,
// and the page scale enlarges both.
double EmfPlusPlayer::Impl::FontInWorld(double value, uint32_t unit) const {
    if (unit <= 2) return value;
    const double page = UnitFactor(state_.pageUnit, dpi_.y);
    return page > 0 ? value * UnitFactor(unit, dpi_.y) / page : value;
}

void EmfPlusPlayer::Impl::UpdateCanvas() {
    canvas_.SetArea(state_.clip);
    canvas_.SetAntialias(state_.antialias);
    canvas_.SetCompositing(state_.copy);
}

const PlusObject* EmfPlusPlayer::Impl::Get(uint32_t id, int kind) const {
    if (id >= kObjectSlots || objects_[id].kind != kind) return nullptr;
    return &objects_[id];
}

// With the S flag the value is the colour itself, else a brush's slot; a texture brush
// filling `filled` decodes its picture only when that shape reaches the window.
bool EmfPlusPlayer::Impl::BrushOf(uint16_t flags, uint32_t value, Paint& out, const PlusPath* filled) {
    if (flags & kFlagColor) {
        out = Paint{};
        out.color = value;
        return true;
    }
    const PlusObject* o = Get(value, kObjBrush);
    if (!o) return false;
    out = o->brush;
    Texture(out, o->texture.get(), filled);
    return true;
}

// A texture brush's tile, decoded the first time it paints where it is seen; without a
// picture it paints nothing.
void EmfPlusPlayer::Impl::Texture(Paint& paint, ImageObject* texture, const PlusPath* filled) {
    if (paint.kind != Paint::kTexture || paint.texture) return;
    if (filled && !canvas_.InWindow(filled->points, ToDevice())) return;  // nothing of it shows
    paint.texture = texture ? Decoded(*texture, 256, 256) : nullptr;
    if (!paint.texture) {
        paint = Paint{};
        paint.color = 0;
    }
}

void EmfPlusPlayer::Impl::Fill(const PlusPath& shape, const Paint& paint, bool winding) {
    canvas_.FillFigures(shape, ToDevice(), winding, paint);
}

void EmfPlusPlayer::Impl::Stroke(const PlusPath& shape, uint32_t penId) {
    const PlusObject* o = Get(penId, kObjPen);
    if (!o) return;
    const PenObject& pen = o->pen;
    Outline outline = pen.outline;
    outline.width = InWorld(outline.width, pen.unit);
    Paint paint = pen.paint;
    Texture(paint, pen.texture.get());
    if (!pen.shapedCaps) {
        canvas_.StrokeFigures(shape, ToDevice(), outline, paint);
        return;
    }
    PlusPath body = shape, fills, lines;
    AddCaps(body, pen, outline.width, fills, lines);
    canvas_.StrokeFigures(body, ToDevice(), outline, paint);
    if (!fills.points.empty()) canvas_.FillFigures(fills, ToDevice(), true, paint);
    outline.dashes.clear();  // a cap's outline is drawn whole
    if (!lines.points.empty()) canvas_.StrokeFigures(lines, ToDevice(), outline, paint);
}

// Puts the pen's cap shapes at the ends of the open figures, each turned along its line and
// scaled by the pen's width (a pen too thin to see counts as one pixel wide), and moves the
// ends back by the caps' insets.
void EmfPlusPlayer::Impl::AddCaps(PlusPath& body, const PenObject& pen, double width, PlusPath& fills,
                                  PlusPath& lines) {
    const Matrix m = ToDevice();
    const Point scale = canvas_.DeviceScale();
    const double pixels = std::sqrt(std::fabs((m.xx * m.yy - m.xy * m.yx) * scale.x * scale.y));
    if (pixels > 0) width = std::max(width, 1 / pixels);
    std::vector<Point>& p = body.points;
    const size_t n = std::min(p.size(), body.types.size());
    auto place = [&](const CapShape& cap, Point at, Point d) {
        const Point across{d.y, -d.x};
        for (auto [from, to] : {std::pair{&cap.fill, &fills}, {&cap.outline, &lines}}) {
            for (const Point& q : from->points)
                to->points.push_back(
                    {at.x + (q.x * across.x + q.y * d.x) * width, at.y + (q.x * across.y + q.y * d.y) * width});
            to->types.insert(to->types.end(), from->types.begin(), from->types.end());
            canvas_.ChargeWork(16.0 * from->points.size());
        }
    };
    // The cap at the figure's point `end`, turned away from the nearest point of the
    // figure unlike it (`others`, nearest first); returns the end moved back by the inset.
    auto cap = [&](const CapShape* shape, size_t end, const std::vector<size_t>& others) {
        for (size_t k : others) {
            const double dx = p[end].x - p[k].x, dy = p[end].y - p[k].y, length = std::hypot(dx, dy);
            if (!(length > 0) || !std::isfinite(length)) continue;
            const Point d{dx / length, dy / length};
            if (shape) place(*shape, p[end], d);
            const double back = shape ? std::min(shape->inset * width, length * 0.49) : 0;
            return back > 0 ? Point{p[end].x - d.x * back, p[end].y - d.y * back} : p[end];
        }
        return p[end];
    };
    std::vector<size_t> ahead, behind;
    for (size_t first = 0; first < n && canvas_.Healthy();) {
        size_t last = first + 1;
        while (last < n && (body.types[last] & 7) != 0) ++last;
        if (last - first >= 2 && !(body.types[last - 1] & 0x80)) {
            ahead.clear(), behind.clear();
            for (size_t k = first + 1; k < last; ++k) ahead.push_back(k), behind.push_back(last - 1 - (k - first));
            const Point start = cap(pen.startCap.get(), first, ahead);
            const Point end = cap(pen.endCap.get(), last - 1, behind);
            p[first] = start;
            p[last - 1] = end;
        }
        first = last;
    }
}

// Linear gradient data after the brush's version and type.
bool EmfPlusPlayer::Impl::ReadLinearGradient(Fields& f, Paint& out) {
    using G = PlusLinearGradient;
    constexpr uint64_t base = 8;
    const uint32_t flags = f.U32(base + offsetof(G, flags));
    out.kind = Paint::kLinear;
    out.wrap = f.I32(base + offsetof(G, wrap));
    const Rect r = ReadRect(f, base + offsetof(G, rect), false);
    const uint32_t start = f.U32(base + offsetof(G, startColor)), end = f.U32(base + offsetof(G, endColor));
    out.from = {r.x, r.y};
    out.to = {r.x + r.w, r.y};
    uint64_t at = base + sizeof(G);
    if (flags & 0x02) {
        out.transform = ReadMatrix(f, at);
        at += 24;
    }
    out.stops = {{0, start}, {1, end}};
    if (flags & 0x1C) {
        const uint64_t count = f.U32(at);
        if (!f.Ok() || count > (f.Size() - at) / 8) return false;
        std::vector<std::pair<double, uint32_t>> stops;
        for (uint64_t i = 0; i < count; ++i) {
            const double position = f.F32(at + 4 + i * 4);
            const uint64_t value = at + 4 + count * 4 + i * 4;
            // Preset colours give each stop's colour; blend factors mix the two ends.
            const uint32_t color = (flags & 0x04) ? f.U32(value) : MixColors(start, end, f.F32(value));
            if (std::isfinite(position)) stops.push_back({std::clamp(position, 0.0, 1.0), color});
        }
        if (stops.size() >= 2) out.stops = std::move(stops);
    }
    if (!std::isfinite(r.x + r.y + r.w + r.h) || !Finite(out.transform)) return false;
    return f.Ok();
}

// Path gradient data after the brush's version and type.
bool EmfPlusPlayer::Impl::ReadPathGradient(Fields& f, Paint& out) {
    using G = PlusPathGradient;
    constexpr uint64_t base = 8;
    const uint32_t flags = f.U32(base + offsetof(G, flags));
    out.kind = Paint::kPathGradient;
    out.wrap = f.I32(base + offsetof(G, wrap));
    out.centerColor = f.U32(base + offsetof(G, centerColor));
    out.center = {f.F32(base + offsetof(G, centerX)), f.F32(base + offsetof(G, centerY))};
    const uint64_t colors = f.U32(base + offsetof(G, surroundingColorCount));
    uint64_t at = base + sizeof(G);
    if (!f.Ok() || colors > (f.Size() - at) / 4) return false;
    for (uint64_t i = 0; i < colors && i < 4096; ++i) out.boundaryColors.push_back(f.U32(at + i * 4));
    at += colors * 4;
    if (flags & 0x01) {
        const uint64_t length = f.U32(at);
        PlusPath path;
        if (!ReadPath(f.Slice(at + 4, length), path)) return false;
        out.boundary = path.points;
        at += 4 + length;
    } else {
        const uint64_t count = f.U32(at);
        at += 4;
        if (!ReadPoints(f, at, count, 0, out.boundary)) return false;
    }
    if (flags & 0x02) {
        out.transform = ReadMatrix(f, at);
        at += 24;
    }
    if (flags & 0x0C) {
        const uint64_t count = f.U32(at);
        if (!f.Ok() || count > (f.Size() - at) / 8) return false;
        // Positions run from the boundary to the centre; preset colours give each one's
        // colour, blend factors the centre colour's share there.
        std::vector<std::pair<double, uint32_t>> colors;
        std::vector<std::pair<double, double>> factors;
        for (uint64_t i = 0; i < count; ++i) {
            const double position = f.F32(at + 4 + i * 4);
            const uint64_t value = at + 4 + count * 4 + i * 4;
            if (!std::isfinite(position)) continue;
            if (flags & 0x04) {
                colors.push_back({std::clamp(position, 0.0, 1.0), f.U32(value)});
            } else if (const double share = f.F32(value); std::isfinite(share)) {
                factors.push_back({std::clamp(position, 0.0, 1.0), std::clamp(share, 0.0, 1.0)});
            }
        }
        out.stops = Evened(std::move(colors), MixColors);
        out.blend = Evened(std::move(factors), [](double a, double b, double t) { return a + (b - a) * t; });
    }
    for (const Point& p : out.boundary)
        if (!std::isfinite(p.x + p.y)) return false;
    if (!std::isfinite(out.center.x + out.center.y) || !Finite(out.transform)) return false;
    return f.Ok();
}

bool EmfPlusPlayer::Impl::ReadBrush(ByteView data, Paint& out, std::shared_ptr<ImageObject>& texture) {
    Fields f(data);
    const uint32_t type = f.U32(4);
    out = Paint{};
    switch (type) {
        case 0: out.color = f.U32(8); break;
        case 1:
            out.kind = Paint::kHatch;
            out.hatch = static_cast<int>(f.U32(8));
            out.color = f.U32(12);
            out.back = f.U32(16);
            break;
        case 2: {
            const uint32_t flags = f.U32(8);
            out.kind = Paint::kTexture;
            out.wrap = f.I32(12);
            uint64_t at = 16;
            if (flags & 0x02) {
                out.transform = ReadMatrix(f, at);
                at += 24;
            }
            if (!f.Ok() || !Finite(out.transform)) return false;
            texture = std::make_shared<ImageObject>();
            if (!ReadImage(f.Slice(at, f.Size() - std::min<uint64_t>(at, f.Size())), *texture)) return false;
            break;
        }
        case 3: return ReadPathGradient(f, out);
        case 4: return ReadLinearGradient(f, out);
        default: return false;
    }
    return f.Ok();
}

// An EmfPlusCustomLineCap: an adjustable arrow, or fill and outline paths; null when it
// is malformed or too large to repeat at every line end.
std::shared_ptr<const CapShape> ReadCustomCap(ByteView data) {
    constexpr size_t kMaxCapPoints = 1024;
    Fields f(data);
    auto cap = std::make_shared<CapShape>();
    double scale = 1;
    const uint32_t type = f.U32(4);
    if (type == 1) {  // the arrow: width, height, middle inset, filled
        const double w = f.F32(8), h = f.F32(12), inset = f.F32(16);
        scale = f.F32(40);
        if (!std::isfinite(w + h + inset)) return nullptr;
        AddLines(f.U32(20) ? cap->fill : cap->outline, {{w / 2, -h}, {0, 0}, {-w / 2, -h}, {0, inset - h}}, true);
        cap->inset = h;
    } else if (type == 0) {  // the default data: base inset, then fill and outline paths
        const uint32_t flags = f.U32(8);
        cap->inset = f.F32(16);
        scale = f.F32(36);
        uint64_t at = 56;
        for (auto [bit, path] : {std::pair{1u, &cap->fill}, {2u, &cap->outline}}) {
            if (!(flags & bit)) continue;
            const uint64_t length = f.U32(at);
            if (!f.Ok() || !ReadPath(f.Slice(at + 4, length), *path)) return nullptr;
            at += 4 + length;
        }
    } else {
        return nullptr;
    }
    if (!std::isfinite(scale) || scale <= 0) scale = 1;
    cap->inset *= scale;
    for (PlusPath* path : {&cap->fill, &cap->outline})
        for (Point& p : path->points) p = {p.x * scale, p.y * scale};
    if (!f.Ok() || !std::isfinite(cap->inset) || cap->fill.points.size() + cap->outline.points.size() > kMaxCapPoints)
        return nullptr;
    for (const PlusPath* path : {&cap->fill, &cap->outline})
        for (const Point& p : path->points)
            if (!std::isfinite(p.x + p.y)) return nullptr;
    return cap;
}

// Pen data: flags, unit, width, the optional fields the flags name, in order, then the brush.
bool EmfPlusPlayer::Impl::ReadPen(ByteView data, PenObject& out) {
    Fields f(data);
    const uint32_t flags = f.U32(8);
    out.unit = f.U32(12);
    out.outline.width = f.F32(16);
    uint64_t at = 20;
    Outline& o = out.outline;
    if (flags & 0x01) o.transform = ReadMatrix(f, at), at += 24;
    int32_t startCap = 0, endCap = 0;
    if (flags & 0x02) startCap = f.I32(at), at += 4;
    if (flags & 0x04) endCap = f.I32(at), at += 4;
    if (flags & 0x08) {
        const int32_t join = f.I32(at);
        o.join = join == 1 ? 1 : join == 2 ? 2 : 0;
        at += 4;
    }
    if (flags & 0x10) o.miterLimit = f.F32(at), at += 4;
    int32_t style = 0;
    if (flags & 0x20) style = f.I32(at), at += 4;
    if (flags & 0x40) at += 4;  // the dash cap
    if (flags & 0x80) o.dashOffset = f.F32(at), at += 4;
    static const std::vector<double> kStyles[] = {{}, {3, 1}, {1, 1}, {3, 1, 1, 1}, {3, 1, 1, 1, 1, 1}};
    if (style >= 1 && style <= 4) o.dashes = kStyles[style];
    if (flags & 0x100) {
        const uint64_t count = f.U32(at);
        if (!f.Ok() || count > (f.Size() - at - 4) / 4) return false;
        o.dashes.clear();
        for (uint64_t i = 0; i < count && i < 64; ++i) o.dashes.push_back(f.F32(at + 4 + i * 4));
        at += 4 + count * 4;
    }
    if (flags & 0x200) at += 4;  // the alignment: pens draw centred
    if (flags & 0x400) {         // compound lines draw as one line of the full width
        const uint64_t count = f.U32(at);
        if (!f.Ok() || count > (f.Size() - at - 4) / 4) return false;
        at += 4 + count * 4;
    }
    std::shared_ptr<const CapShape> custom[2];
    for (int end = 0; end < 2; ++end)
        if (flags & (0x800u << end)) {
            const uint64_t length = f.U32(at);
            custom[end] = ReadCustomCap(f.Slice(at + 4, length));
            at += 4 + length;
        }
    // cairo draws a flat, square or round cap at both ends; anything else is a shape of our own.
    if (startCap == endCap && (startCap == 1 || startCap == 2) && !(flags & 0x1800)) {
        o.cap = startCap;
    } else if (startCap != 0 || endCap != 0 || (flags & 0x1800)) {
        out.shapedCaps = true;
        out.startCap = (flags & 0x800) ? custom[0] : StandardCap(startCap);
        out.endCap = (flags & 0x1000) ? custom[1] : StandardCap(endCap);
    }
    for (double d : o.dashes)
        if (!std::isfinite(d)) o.dashes.clear();
    if (!f.Ok() || !std::isfinite(o.width) || !std::isfinite(o.miterLimit) || !std::isfinite(o.dashOffset) ||
        !Finite(o.transform) || at > f.Size())
        return false;
    o.width = std::fabs(o.width);
    return ReadBrush(f.Slice(at, f.Size() - at), out.paint, out.texture);
}

// An image object past its version: a bitmap (pixels or a compressed file) or a metafile.
bool EmfPlusPlayer::Impl::ReadImage(ByteView data, ImageObject& out) {
    Fields f(data);
    const uint32_t type = f.U32(4);
    if (!f.Ok() || (type != 1 && type != 2)) return false;
    out.metafile = type == 2;
    out.bytes = f.Slice(8, f.Size() - 8);
    return f.Ok();
}

// Raw bitmap pixels in the formats writers use; false for the others.
static bool RawBitmap(Fields& f, uint32_t width, uint32_t height, uint32_t stride, uint32_t format,
                      imaging::Image& out) {
    const uint32_t bits = format >> 8 & 0xFF;
    const bool indexed = format & 0x00010000;
    uint64_t at = sizeof(PlusBitmap);
    std::vector<uint32_t> palette;
    if (indexed) {
        const uint64_t count = f.U32(at + 4);
        if (!f.Ok() || count > 256 || count > (f.Size() - at - 8) / 4) return false;
        for (uint64_t i = 0; i < count; ++i) palette.push_back(f.U32(at + 8 + i * 4));
        at += 8 + count * 4;
    }
    if (bits == 0 || stride < (uint64_t{width} * bits + 7) / 8 || at > f.Size() || height > (f.Size() - at) / stride ||
        !WithinLimit(width, height))
        return false;
    if (out.pixels.Allocate(width, height, false) != Status::Ok) return false;
    for (uint32_t y = 0; y < height; ++y) {
        const uint64_t row = at + uint64_t{y} * stride;
        uint32_t* dst = out.pixels.Row(y);
        for (uint32_t x = 0; x < width; ++x) {
            uint32_t p = 0;
            if (indexed) {
                const uint64_t bit = uint64_t{x} * bits;
                const uint32_t index = f.U8(row + bit / 8) >> (8 - bits - bit % 8) & ((1u << bits) - 1);
                p = index < palette.size() ? palette[index] : 0xFF000000;
            } else if (format == 0x0026200A) {
                p = f.U32(row + x * 4);
            } else if (format == 0x000E200B) {
                p = Unpremultiply(f.U32(row + x * 4));
            } else if (format == 0x00022009 || format == 0x00021808) {
                const uint64_t o = row + uint64_t{x} * (bits / 8);
                p = Argb(255, f.U8(o + 2), f.U8(o + 1), f.U8(o));
            } else if (format == 0x00021006 || format == 0x00021005 || format == 0x00061007) {
                const uint32_t v = f.U16(row + x * 2);
                const bool six = format == 0x00021006;
                const uint32_t r = six ? v >> 11 : v >> 10 & 31, g = six ? v >> 5 & 63 : v >> 5 & 31, b = v & 31;
                const uint32_t a = format == 0x00061007 && !(v & 0x8000) ? 0 : 255;
                p = Argb(a, r * 255 / 31, six ? g * 255 / 63 : g * 255 / 31, b * 255 / 31);
            } else {
                return false;
            }
            dst[x] = p;
        }
    }
    return f.Ok();
}

// The image's pixels as a tile, on first use in a playback: a bitmap through our decoders
// at the size its own data tells, a metafile drawn by our players at about the size it is
// shown. Every playback pays for the decode by that size before anything is decoded, and
// nothing is decoded past the budget; the tile is then taken from the cache when an
// earlier playback made it, so repaints draw alike and decode once.
std::shared_ptr<cairo_surface_t> EmfPlusPlayer::Impl::Decoded(ImageObject& image, double pixelsWide,
                                                              double pixelsHigh) {
    if (image.tried) return image.tile;
    image.tried = true;
    Fields f(image.bytes);
    uint32_t width = 0, height = 0;
    double cost = 0;
    if (image.metafile) {
        const uint64_t size = f.U32(4);
        if (!f.Ok() || size > f.Size() - 8 || pictureDepth >= kMaxPictureDepth) return nullptr;
        auto side = [](double v) { return std::isfinite(v) ? std::clamp(std::round(v), 1.0, kMaxInnerSide) : 1.0; };
        width = uint32_t(side(pixelsWide)), height = uint32_t(side(pixelsHigh));
        cost = 32.0 * double(size) + kPlaybackWorkPerPixel * double(width) * height;
    } else {
        using B = PlusBitmap;
        const int32_t w = f.I32(offsetof(B, width)), h = f.I32(offsetof(B, height));
        const int32_t stride = f.I32(offsetof(B, stride));
        const uint32_t type = f.U32(offsetof(B, type));
        if (!f.Ok()) return nullptr;
        if (type == 1) {
            // A compressed file's own header tells its size; writers often leave the bitmap's 0 x 0.
            ByteView file = f.Slice(sizeof(B), f.Size() - sizeof(B));
            const Codec* codec = FindCodec(file);
            if (!codec || codec->format == ImageFormat::Emf || codec->format == ImageFormat::Wmf) return nullptr;
            codec->probe(file, width, height);  // a size it is not sure of still prices the decode
        } else if (type == 0 && w > 0 && h > 0 && stride > 0 &&
                   uint64_t(h) <= (f.Size() - sizeof(B)) / uint64_t(stride)) {
            width = uint32_t(w), height = uint32_t(h);
        }
        if (width == 0 || height == 0 || width > kMaxCairoSide || height > kMaxCairoSide || !WithinLimit(width, height))
            return nullptr;
        cost = kEmbeddedWorkPerPixel * double(width) * height;
    }
    canvas_.ChargeWork(cost);
    if (!canvas_.Healthy()) return nullptr;
    // A metafile is kept at the size it was drawn; a bitmap has one.
    const uint32_t keyWidth = image.metafile ? width : 0, keyHeight = image.metafile ? height : 0;
    if (cache_ && image.key && (image.tile = cache_->Find(image.key, keyWidth, keyHeight))) return image.tile;
    Image out;
    if (!DecodeInto(image, width, height, out)) return nullptr;
    image.tile = PatternTile(out);
    if (cache_ && image.key && image.tile) cache_->Keep(image.key, keyWidth, keyHeight, image.tile);
    return image.tile;
}

bool EmfPlusPlayer::Impl::DecodeInto(ImageObject& image, uint32_t width, uint32_t height, Image& out) {
    Fields f(image.bytes);
    if (image.metafile) {
        ByteView file = f.Slice(8, f.U32(4));
        if (!f.Ok() || DecodeAny(file, out) != Status::Ok || !out.vector) return false;
        ++pictureDepth;
        PixelBuffer pixels;
        if (pixels.Allocate(width, height) == Status::Ok) {
            RasterDC dc{reinterpret_cast<uint8_t*>(pixels.Data()),
                        int32_t(width),
                        int32_t(height),
                        ptrdiff_t(width) * 4,
                        {0, 0, int32_t(width), int32_t(height)}};
            if (out.vector->Draw(dc, false, 0, 0, int32_t(width), int32_t(height)) != Status::Ok) pixels.Reset();
        }
        --pictureDepth;
        out.vector.reset();
        out.pixels = std::move(pixels);
        return !out.pixels.Empty();
    }
    using B = PlusBitmap;
    const uint32_t stride = f.U32(offsetof(B, stride)), format = f.U32(offsetof(B, pixelFormat));
    const bool ok = f.U32(offsetof(B, type)) == 1
        ? DecodeAny(f.Slice(sizeof(B), f.Size() - sizeof(B)), out) == Status::Ok && !out.vector
        : RawBitmap(f, width, height, stride, format, out);
    return ok && !out.pixels.Empty();
}

bool EmfPlusPlayer::Impl::ReadFont(ByteView data, PlusObject& out) {
    using F = PlusFont;
    Fields f(data);
    const double em = f.F32(offsetof(F, emSize));
    out.fontUnit = f.U32(offsetof(F, sizeUnit));
    const int32_t style = f.I32(offsetof(F, styleFlags));
    const uint64_t length = f.U32(offsetof(F, length));
    std::u32string face = Utf16LEToUtf32(f.Slice(sizeof(F), length * 2));
    if (!f.Ok() || !std::isfinite(em)) return false;
    out.font = TextStyle{};
    out.font.face = Utf32ToUtf8(face.substr(0, face.find(U'\0')));
    out.font.size = std::fabs(em);
    out.font.bold = style & 1;
    out.font.italic = style & 2;
    out.font.underline = style & 4;
    out.font.strikeout = style & 8;
    return true;
}

bool EmfPlusPlayer::Impl::ReadObject(int kind, ByteView data, PlusObject& out) {
    out = PlusObject{};
    out.kind = kind;
    Fields f(data);
    switch (kind) {
        case kObjBrush: return ReadBrush(data, out.brush, out.texture);
        case kObjPen: return ReadPen(data, out.pen);
        case kObjPath: return ReadPath(data, out.path);
        case kObjRegion: {
            uint64_t at = 8;
            int budget = kMaxRegionNodes;
            out.region = ReadRegionNode(f, at, 0, budget);
            return out.region != nullptr;
        }
        case kObjImage: out.image = std::make_shared<ImageObject>(); return ReadImage(data, *out.image);
        case kObjFont: return ReadFont(data, out);
        case kObjFormat: {
            using S = PlusStringFormat;
            out.formatFlags = f.U32(offsetof(S, flags));
            out.align = static_cast<int>(std::min(f.U32(offsetof(S, alignment)), 2u));
            out.lineAlign = static_cast<int>(std::min(f.U32(offsetof(S, lineAlign)), 2u));
            // The margins count in ems (the system's default format keeps 1/6 at each end).
            auto margin = [](double m) { return std::isfinite(m) ? std::clamp(m, 0.0, 100.0) : 0.0; };
            out.leading = margin(f.F32(offsetof(S, leadingMargin)));
            out.trailing = margin(f.F32(offsetof(S, trailingMargin)));
            return f.Ok() && f.Size() >= sizeof(S);
        }
        case kObjAttributes: return f.Size() >= 24;  // read, but it changes nothing drawn
        default: out.kind = 0; return true;          // custom line caps and others are not kept
    }
}

// OBJECT: the slot and kind in the flags; a continued object comes in pieces, each
// after the total size, the last one without the continuation flag.
bool EmfPlusPlayer::Impl::ObjectRecord(uint16_t, uint16_t flags, Fields& f) {
    const int slot = flags & 0xFF, kind = flags >> 8 & 0x7F;
    const bool continued = flags & 0x8000;
    if (slot >= int(kObjectSlots)) return true;
    if (pendingSlot_ != slot) {
        pendingSlot_ = -1;
        pending_.clear();
    }
    ByteView data = f.Slice(continued ? 4 : 0, f.Size() - (continued ? std::min<size_t>(4, f.Size()) : 0));
    const uint64_t total = continued ? f.U32(0) : 0;
    if (!f.Ok()) return false;
    if (continued || pendingSlot_ == slot) {
        if (pendingSlot_ < 0) pendingTotal_ = total;
        // A piece past the total announced spoils the object, not the playback.
        if (data.size() > pendingTotal_ - std::min<uint64_t>(pending_.size(), pendingTotal_)) {
            pendingSlot_ = -1;
            pending_.clear();
            objects_[size_t(slot)] = PlusObject{};
            return true;
        }
        pendingSlot_ = slot;
        pending_.insert(pending_.end(), data.begin(), data.end());
        if (continued && pending_.size() < pendingTotal_) return true;
    }
    PlusObject& o = objects_[size_t(slot)];
    bool ok;
    ImageObject* image = nullptr;
    if (pendingSlot_ == slot) {
        std::vector<uint8_t> whole = std::move(pending_);
        pending_.clear();
        pendingSlot_ = -1;
        ok = ReadObject(kind, whole, o);
        image = o.image ? o.image.get() : o.texture ? o.texture.get() : o.pen.texture.get();
        // A picture's view stays on these bytes: moving the vector keeps its storage.
        if (ok && image) image->owned = std::move(whole);
    } else {
        ok = ReadObject(kind, data, o);
        image = o.image ? o.image.get() : o.texture ? o.texture.get() : o.pen.texture.get();
    }
    if (!ok) o = PlusObject{};                  // a malformed object leaves its slot empty
    if (ok && image) image->key = data.data();  // the object's last record, in the file's own bytes
    return true;
}

bool EmfPlusPlayer::Impl::Rects(uint16_t type, uint16_t flags, Fields& f) {
    const bool fill = type == kFillRects;
    const uint64_t at = fill ? 8 : 4, count = f.U32(fill ? 4 : 0);
    const uint64_t each = (flags & kFlagShort) ? 8 : 16;
    if (!f.Ok() || count > (f.Size() - std::min<uint64_t>(at, f.Size())) / each) return false;
    PlusPath shape;
    for (uint64_t i = 0; i < count; ++i) AddRect(shape, ReadRect(f, at + i * each, flags & kFlagShort));
    if (fill) {
        Paint paint;
        if (BrushOf(flags, f.U32(0), paint, &shape)) Fill(shape, paint);
    } else {
        Stroke(shape, flags & 0xFF);
    }
    return f.Ok();
}

bool EmfPlusPlayer::Impl::Pie(uint16_t type, uint16_t flags, Fields& f) {
    const bool fill = type == kFillPie;
    const uint64_t at = fill ? 4 : 0;
    const double start = f.F32(at), sweep = f.F32(at + 4);
    const Rect r = ReadRect(f, at + 8, flags & kFlagShort);
    if (!f.Ok()) return false;
    PlusPath shape;
    AddArc(shape, r, start, sweep, type != kDrawArc, false);
    if (!fill) {
        Stroke(shape, flags & 0xFF);
        return true;
    }
    Paint paint;
    if (BrushOf(flags, f.U32(0), paint, &shape)) Fill(shape, paint);
    return true;
}

// Drawing records of lines, fills and paths.
bool EmfPlusPlayer::Impl::Clear(uint16_t, uint16_t, Fields& f) {
    canvas_.ClearArea(f.U32(0));
    return f.Ok();
}

bool EmfPlusPlayer::Impl::FillPolygon(uint16_t, uint16_t flags, Fields& f) {
    std::vector<Point> pts;
    uint64_t at = 8;
    if (!ReadPoints(f, at, f.U32(4), flags, pts)) return false;
    PlusPath shape;
    AddLines(shape, pts, true);
    Paint paint;
    if (BrushOf(flags, f.U32(0), paint, &shape)) Fill(shape, paint);
    return true;
}

bool EmfPlusPlayer::Impl::DrawLines(uint16_t, uint16_t flags, Fields& f) {
    std::vector<Point> pts;
    uint64_t at = 4;
    if (!ReadPoints(f, at, f.U32(0), flags, pts)) return false;
    PlusPath shape;
    AddLines(shape, pts, flags & kFlag2000);
    Stroke(shape, flags & 0xFF);
    return true;
}

bool EmfPlusPlayer::Impl::Ellipse(uint16_t type, uint16_t flags, Fields& f) {
    const bool fill = type == kFillEllipse;
    PlusPath shape;
    AddArc(shape, ReadRect(f, fill ? 4 : 0, flags & kFlagShort), 0, 360, false, true);
    if (!f.Ok()) return false;
    Paint paint;
    if (!fill)
        Stroke(shape, flags & 0xFF);
    else if (BrushOf(flags, f.U32(0), paint, &shape))
        Fill(shape, paint);
    return true;
}

bool EmfPlusPlayer::Impl::PathRecord(uint16_t type, uint16_t flags, Fields& f) {
    const PlusObject* path = Get(flags & 0xFF, kObjPath);
    const uint32_t value = f.U32(0);
    if (!f.Ok()) return false;
    if (!path) return true;
    Paint paint;
    if (type == kDrawPath)
        Stroke(path->path, value);
    else if (BrushOf(flags, value, paint, &path->path))
        Fill(path->path, paint);
    return true;
}

bool EmfPlusPlayer::Impl::FillRegion(uint16_t, uint16_t flags, Fields& f) {
    const PlusObject* region = Get(flags & 0xFF, kObjRegion);
    const uint32_t value = f.U32(0);
    if (!f.Ok()) return false;
    Paint paint;
    if (region && BrushOf(flags, value, paint)) {
        size_t points = 0;
        canvas_.SetArea(Combine(state_.clip, 1, TransformedArea(*region->region, ToDevice(), points)));
        canvas_.ChargeWork(16.0 * points);
        canvas_.PaintArea(paint, ToDevice());
        canvas_.SetArea(state_.clip);
    }
    return true;
}

bool EmfPlusPlayer::Impl::FillClosedCurve(uint16_t, uint16_t flags, Fields& f) {
    std::vector<Point> pts;
    uint64_t at = 12;
    if (!ReadPoints(f, at, f.U32(8), flags, pts)) return false;
    PlusPath shape;
    AddCurve(shape, pts, f.F32(4), true, 0, pts.size());
    Paint paint;
    if (BrushOf(flags, f.U32(0), paint, &shape)) Fill(shape, paint, flags & kFlag2000);
    return true;
}

bool EmfPlusPlayer::Impl::DrawClosedCurve(uint16_t, uint16_t flags, Fields& f) {
    std::vector<Point> pts;
    uint64_t at = 8;
    if (!ReadPoints(f, at, f.U32(4), flags, pts)) return false;
    PlusPath shape;
    AddCurve(shape, pts, f.F32(0), true, 0, pts.size());
    Stroke(shape, flags & 0xFF);
    return true;
}

bool EmfPlusPlayer::Impl::DrawCurve(uint16_t, uint16_t flags, Fields& f) {
    std::vector<Point> pts;
    uint64_t at = 16;
    if (!ReadPoints(f, at, f.U32(12), flags, pts)) return false;
    PlusPath shape;
    AddCurve(shape, pts, f.F32(0), false, f.U32(4), f.U32(8));
    Stroke(shape, flags & 0xFF);
    return true;
}

bool EmfPlusPlayer::Impl::DrawBeziers(uint16_t, uint16_t flags, Fields& f) {
    std::vector<Point> pts;
    uint64_t at = 4;
    if (!ReadPoints(f, at, f.U32(0), flags, pts)) return false;
    PlusPath shape;
    AddBeziers(shape, pts);
    Stroke(shape, flags & 0xFF);
    return true;
}

// DRAWIMAGE (a destination rectangle) and DRAWIMAGEPOINTS (a parallelogram of three points).
bool EmfPlusPlayer::Impl::Picture(uint16_t type, uint16_t flags, Fields& f) {
    using D = PlusDrawImage;
    const Rect src = ReadRect(f, offsetof(D, srcRect), false);
    Point dest[3];
    if (type == kDrawImage) {
        const Rect r = ReadRect(f, sizeof(D), flags & kFlagShort);
        dest[0] = {r.x, r.y}, dest[1] = {r.x + r.w, r.y}, dest[2] = {r.x, r.y + r.h};
    } else {
        uint64_t at = sizeof(D) + 4;
        std::vector<Point> pts;
        if (f.U32(sizeof(D)) != 3 || !ReadPoints(f, at, 3, flags, pts)) return false;
        std::copy(pts.begin(), pts.end(), dest);
    }
    if (!f.Ok() || !std::isfinite(src.x + src.y + src.w + src.h)) return false;
    const PlusObject* o = Get(flags & 0xFF, kObjImage);
    if (!o) return true;
    const Matrix toDevice = ToDevice();
    const std::vector<Point> corners{
        dest[0], dest[1], dest[2], {dest[1].x + dest[2].x - dest[0].x, dest[1].y + dest[2].y - dest[0].y}};
    if (!canvas_.InWindow(corners, toDevice)) return true;  // not seen: not decoded
    const Point scale = canvas_.DeviceScale();
    Point d0 = dest[0], d1 = dest[1], d2 = dest[2];
    for (Point* p : {&d0, &d1, &d2}) cairo_matrix_transform_point(&toDevice, &p->x, &p->y);
    const double wide = std::hypot((d1.x - d0.x) * scale.x, (d1.y - d0.y) * scale.y);
    const double high = std::hypot((d2.x - d0.x) * scale.x, (d2.y - d0.y) * scale.y);
    const std::shared_ptr<cairo_surface_t> tile = Decoded(*o->image, wide, high);
    if (!tile) return true;
    double rect[4] = {src.x, src.y, src.w, src.h};
    if (o->image->metafile) {  // drawn whole at the size we rendered it
        rect[0] = rect[1] = 0;
        rect[2] = cairo_image_surface_get_width(tile.get());
        rect[3] = cairo_image_surface_get_height(tile.get());
    }
    canvas_.PaintImage(tile.get(), rect, dest, toDevice, state_.smooth);
    return true;
}

bool EmfPlusPlayer::Impl::String(uint16_t, uint16_t flags, Fields& f) {
    using S = PlusDrawString;
    const uint32_t brush = f.U32(offsetof(S, brushId)), format = f.U32(offsetof(S, formatId));
    const uint64_t length = f.U32(offsetof(S, length));
    const Rect r = ReadRect(f, offsetof(S, layoutRect), false);
    const std::u32string text = Utf16LEToUtf32(f.Slice(sizeof(S), length * 2));
    if (!f.Ok() || !std::isfinite(r.x + r.y + r.w + r.h)) return false;
    const PlusObject* font = Get(flags & 0xFF, kObjFont);
    Paint paint;
    if (!font || !BrushOf(flags, brush, paint)) return true;
    TextStyle style = font->font;
    style.size = FontInWorld(style.size, font->fontUnit);
    if (const PlusObject* fmt = Get(format, kObjFormat)) {
        style.align = fmt->align;
        style.lineAlign = fmt->lineAlign;
        style.wrap = !(fmt->formatFlags & 0x1000);
        style.clip = !(fmt->formatFlags & 0x4000);
        style.leading = fmt->leading;
        style.trailing = fmt->trailing;
    }
    const double box[4] = {r.x, r.y, r.w, r.h};
    canvas_.PaintText(text, style, box, ToDevice(), paint);
    return true;
}

bool EmfPlusPlayer::Impl::DriverString(uint16_t, uint16_t flags, Fields& f) {
    using D = PlusDrawDriverString;
    const uint32_t brush = f.U32(offsetof(D, brushId)), options = f.U32(offsetof(D, optionsFlags));
    const bool hasMatrix = f.U32(offsetof(D, matrixPresent)) != 0;
    const uint64_t count = f.U32(offsetof(D, glyphCount));
    if (!f.Ok() || count > (f.Size() - sizeof(D)) / 10) return false;
    std::u32string text = Utf16LEToUtf32(f.Slice(sizeof(D), count * 2));
    // With realized advances only the first position counts.
    uint64_t at = sizeof(D) + count * 2;
    std::vector<Point> origins;
    if (!ReadPoints(f, at, count, 0, origins)) return false;
    if (options & 0x04) origins.resize(std::min<size_t>(origins.size(), 1));
    Matrix toDevice = ToDevice();
    if (hasMatrix) {
        const Matrix m = ReadMatrix(f, at);
        if (!f.Ok() || !Finite(m)) return false;
        toDevice = Then(m, toDevice);
    }
    const PlusObject* font = Get(flags & 0xFF, kObjFont);
    Paint paint;
    if (!font || !(options & 0x01) || !BrushOf(flags, brush, paint)) return true;
    TextStyle style = font->font;
    style.size = FontInWorld(style.size, font->fontUnit);
    canvas_.PaintPlacedText(text, origins, style, toDevice, paint);
    return true;
}

bool EmfPlusPlayer::Impl::ResetWorldTransform(uint16_t, uint16_t, Fields&) {
    state_.world = kIdentity;
    return true;
}

// SETWORLDTRANSFORM and MULTIPLYWORLDTRANSFORM carry the matrix, the others its parts.
bool EmfPlusPlayer::Impl::WorldTransform(uint16_t type, uint16_t flags, Fields& f) {
    Matrix m = kIdentity;
    if (type == kSetWorldTransform || type == kMultiplyWorldTransform)
        m = ReadMatrix(f, 0);
    else if (type == kTranslateWorldTransform)
        cairo_matrix_init_translate(&m, f.F32(0), f.F32(4));
    else if (type == kScaleWorldTransform)
        cairo_matrix_init_scale(&m, f.F32(0), f.F32(4));
    else
        cairo_matrix_init_rotate(&m, f.F32(0) * kPi / 180);
    if (!f.Ok()) return false;
    if (!Finite(m)) return true;
    // Without the A flag the new transform comes first: it applies before the current one.
    if (type == kSetWorldTransform)
        state_.world = m;
    else
        state_.world = (flags & kFlag2000) ? Then(state_.world, m) : Then(m, state_.world);
    return true;
}

bool EmfPlusPlayer::Impl::PageTransform(uint16_t, uint16_t flags, Fields& f) {
    const double scale = f.F32(0);
    if (!f.Ok()) return false;
    if (std::isfinite(scale) && scale > 0) {
        state_.pageUnit = flags & 0xFF;
        state_.pageScale = scale;
    }
    return true;
}

// The clip records: the new area, if any, combined with the clip by the flags' mode.
bool EmfPlusPlayer::Impl::ClipWith(uint16_t flags, std::shared_ptr<const Area> incoming) {
    if (incoming) state_.clip = Combine(state_.clip, flags >> 8 & 0x0F, incoming);
    canvas_.SetArea(state_.clip);
    return true;
}

bool EmfPlusPlayer::Impl::ResetClip(uint16_t, uint16_t flags, Fields&) {
    state_.clip.reset();
    return ClipWith(flags, nullptr);
}

bool EmfPlusPlayer::Impl::SetClipRect(uint16_t, uint16_t flags, Fields& f) {
    PlusPath rect;
    AddRect(rect, ReadRect(f, 0, false));
    if (!f.Ok()) return false;
    return ClipWith(flags, ShapeArea(Transformed(rect, ToDevice()), false));
}

bool EmfPlusPlayer::Impl::SetClipObject(uint16_t type, uint16_t flags, Fields&) {
    const PlusObject* o = Get(flags & 0xFF, type == kSetClipPath ? kObjPath : kObjRegion);
    if (!o) return true;
    size_t points = o->path.points.size();
    std::shared_ptr<const Area> incoming = type == kSetClipPath ? ShapeArea(Transformed(o->path, ToDevice()), false)
                                                                : TransformedArea(*o->region, ToDevice(), points);
    canvas_.ChargeWork(16.0 * points);
    return ClipWith(flags, std::move(incoming));
}

bool EmfPlusPlayer::Impl::OffsetClip(uint16_t, uint16_t flags, Fields& f) {
    double dx = f.F32(0), dy = f.F32(4);
    if (!f.Ok()) return false;
    Matrix linear = ToDevice();
    linear.x0 = linear.y0 = 0;
    cairo_matrix_transform_point(&linear, &dx, &dy);
    Matrix shift;
    cairo_matrix_init_translate(&shift, dx, dy);
    size_t points = 0;
    if (state_.clip && std::isfinite(dx) && std::isfinite(dy))
        state_.clip = TransformedArea(*state_.clip, shift, points);
    canvas_.ChargeWork(16.0 * points);
    return ClipWith(flags, nullptr);
}

// BEGINCONTAINER maps its source rectangle onto its destination inside the new container
// (the source's unit is taken as the page's).
bool EmfPlusPlayer::Impl::Container(uint16_t type, uint16_t, Fields& f) {
    using C = PlusBeginContainer;
    const bool params = type == kBeginContainer;
    const uint32_t index = f.U32(params ? offsetof(C, stackIndex) : 0);
    const Rect dest = params ? ReadRect(f, offsetof(C, destRect), false) : Rect{};
    const Rect src = params ? ReadRect(f, offsetof(C, srcRect), false) : Rect{};
    if (!f.Ok()) return false;
    if (saved_.size() < kMaxStates) saved_.push_back({index | 0x80000000u, state_});
    if (params && src.w != 0 && src.h != 0) {
        Matrix m{dest.w / src.w, 0, 0, dest.h / src.h, 0, 0};
        m.x0 = dest.x - src.x * m.xx;
        m.y0 = dest.y - src.y * m.yy;
        if (Finite(m)) state_.world = Then(m, state_.world);
    }
    return true;
}

// Restores the state saved under `index` and drops it and everything saved after it.
void EmfPlusPlayer::Impl::Restore(uint32_t index, bool container) {
    const uint32_t key = container ? index | 0x80000000u : index & 0x7FFFFFFFu;
    for (size_t i = saved_.size(); i-- > 0;) {
        if (saved_[i].first != key) continue;
        state_ = saved_[i].second;
        saved_.resize(i);
        UpdateCanvas();
        return;
    }
}

bool EmfPlusPlayer::Impl::RenderingOrigin(uint16_t, uint16_t, Fields& f) {
    const Point o = f.PointL(0);
    canvas_.SetRenderingOrigin(o);
    return f.Ok();
}

// SETANTIALIASMODE, SETINTERPOLATIONMODE and SETCOMPOSITINGMODE: the mode is in the flags.
bool EmfPlusPlayer::Impl::Mode(uint16_t type, uint16_t flags, Fields&) {
    if (type == kSetAntiAliasMode)
        state_.antialias = flags & 1;
    else if (type == kSetInterpolationMode)
        state_.smooth = (flags & 0xFF) != 5;
    else
        state_.copy = (flags & 0xFF) == 1;
    UpdateCanvas();
    return true;
}

bool EmfPlusPlayer::Impl::Save(uint16_t, uint16_t, Fields& f) {
    const uint32_t index = f.U32(0);
    if (!f.Ok()) return false;
    if (saved_.size() < kMaxStates) saved_.push_back({index & 0x7FFFFFFFu, state_});
    return true;
}

// RESTORE and ENDCONTAINER.
bool EmfPlusPlayer::Impl::RestoreRecord(uint16_t type, uint16_t, Fields& f) {
    const uint32_t index = f.U32(0);
    if (!f.Ok()) return false;
    Restore(index, type == kEndContainer);
    return true;
}

bool EmfPlusPlayer::Impl::Header(uint16_t, uint16_t, Fields& f) {
    const double x = f.U32(offsetof(PlusHeader, logicalDpiX)), y = f.U32(offsetof(PlusHeader, logicalDpiY));
    if (f.Ok() && x > 0 && y > 0 && x < 1e5 && y < 1e5) dpi_ = {x, y};
    UpdateCanvas();
    return true;
}

bool EmfPlusPlayer::Impl::EndOfFile(uint16_t, uint16_t, Fields&) {
    ended_ = true;
    return false;
}

bool EmfPlusPlayer::Impl::GetDC(uint16_t, uint16_t, Fields&) {
    emfPlayed = true;
    return true;
}

// Every record type played, by type. A handler returns false when its record is
// malformed or ends playback. Unlisted types (comments, text rendering hints and
// contrast, pixel offset, compositing quality, the rest) change nothing we draw.
constexpr metafile::Record<EmfPlusPlayer::Impl::Handler> EmfPlusPlayer::Impl::kRecords[] = {
    {kHeader, &Impl::Header},
    {kEndOfFile, &Impl::EndOfFile},
    {kGetDC, &Impl::GetDC},
    {kObject, &Impl::ObjectRecord},
    {kClear, &Impl::Clear},
    {kFillRects, &Impl::Rects},
    {kDrawRects, &Impl::Rects},
    {kFillPolygon, &Impl::FillPolygon},
    {kDrawLines, &Impl::DrawLines},
    {kFillEllipse, &Impl::Ellipse},
    {kDrawEllipse, &Impl::Ellipse},
    {kFillPie, &Impl::Pie},
    {kDrawPie, &Impl::Pie},
    {kDrawArc, &Impl::Pie},
    {kFillRegion, &Impl::FillRegion},
    {kFillPath, &Impl::PathRecord},
    {kDrawPath, &Impl::PathRecord},
    {kFillClosedCurve, &Impl::FillClosedCurve},
    {kDrawClosedCurve, &Impl::DrawClosedCurve},
    {kDrawCurve, &Impl::DrawCurve},
    {kDrawBeziers, &Impl::DrawBeziers},
    {kDrawImage, &Impl::Picture},
    {kDrawImagePoints, &Impl::Picture},
    {kDrawString, &Impl::String},
    {kSetRenderingOrigin, &Impl::RenderingOrigin},
    {kSetAntiAliasMode, &Impl::Mode},
    {kSetInterpolationMode, &Impl::Mode},
    {kSetCompositingMode, &Impl::Mode},
    {kSave, &Impl::Save},
    {kRestore, &Impl::RestoreRecord},
    {kBeginContainer, &Impl::Container},
    {kBeginContainerNoParams, &Impl::Container},
    {kEndContainer, &Impl::RestoreRecord},
    {kSetWorldTransform, &Impl::WorldTransform},
    {kResetWorldTransform, &Impl::ResetWorldTransform},
    {kMultiplyWorldTransform, &Impl::WorldTransform},
    {kTranslateWorldTransform, &Impl::WorldTransform},
    {kScaleWorldTransform, &Impl::WorldTransform},
    {kRotateWorldTransform, &Impl::WorldTransform},
    {kSetPageTransform, &Impl::PageTransform},
    {kResetClip, &Impl::ResetClip},
    {kSetClipRect, &Impl::SetClipRect},
    {kSetClipPath, &Impl::SetClipObject},
    {kSetClipRegion, &Impl::SetClipObject},
    {kOffsetClip, &Impl::OffsetClip},
    {kDrawDriverString, &Impl::DriverString},
};
bool EmfPlusPlayer::Impl::Play(uint16_t type, uint16_t flags, Fields& f) {
    static_assert(metafile::SortedByType(kRecords));
    const Handler play = metafile::FindRecord(kRecords, type);
    return play ? (this->*play)(type, flags, f) : true;
}

bool EmfPlusPlayer::Impl::PlayRecords(ByteView records) {
    ByteReader r(records);
    for (uint64_t at = 0; r.Has(at, sizeof(PlusRecord));) {
        uint16_t type = 0, flags = 0;
        uint32_t size = 0, dataSize = 0;
        r.U16LE(at, type);
        r.U16LE(at + 2, flags);
        r.U32LE(at + 4, size);
        r.U32LE(at + 8, dataSize);
        ByteView data;
        if (size < sizeof(PlusRecord) || dataSize > size - sizeof(PlusRecord) || !r.Slice(at, size, data)) return false;
        emfPlayed = false;
        canvas_.ChargeRecord();
        Fields f(data.subspan(sizeof(PlusRecord), dataSize));
        if (!Play(type, flags, f) || !canvas_.Healthy()) return false;
        at += size;
    }
    return !ended_;
}

PlusPictureCache::PlusPictureCache() : store_(std::make_unique<Store>()) {}
PlusPictureCache::~PlusPictureCache() = default;

EmfPlusPlayer::EmfPlusPlayer(Canvas& canvas, PlusPictureCache* cache)
    : impl_(std::make_unique<Impl>(canvas, cache ? cache->store_.get() : nullptr)) {}
EmfPlusPlayer::~EmfPlusPlayer() = default;
bool EmfPlusPlayer::PlayRecords(ByteView records) { return impl_->PlayRecords(records); }
bool EmfPlusPlayer::EmfRecordsPlayed() const { return impl_->emfPlayed; }

ByteView EmfPlusRecords(ByteView comment) {
    Fields f(comment);
    const uint64_t dataSize = f.U32(8);
    if (f.U32(12) != kCommentIdentifier || !f.Ok() || dataSize < 4) return {};
    return f.Slice(16, std::min<uint64_t>(dataSize - 4, f.Size() - 16));
}

bool StartsWithEmfPlus(ByteView emfRecords) {
    ByteReader r(emfRecords);
    for (uint64_t at = 0; r.Has(at, 8);) {
        uint32_t type = 0, size = 0;
        r.U32LE(at, type);
        r.U32LE(at + 4, size);
        ByteView record;
        if (size < 8 || !r.Slice(at, size, record)) return false;
        if (type == kEmrComment) {
            ByteView plus = EmfPlusRecords(record);
            uint16_t first = 0;
            if (!plus.empty()) return ByteReader(plus).U16LE(0, first) && first == kHeader;
        }
        at += size;
    }
    return false;
}

}  // namespace imaging::metafile
