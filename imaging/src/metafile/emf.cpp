// The enhanced-metafile decoder and player. Decoding checks the header, sizes the picture
// from it and walks the records once; each draw plays them onto a Canvas. A file whose
// first EMF+ record is an EMF+ header (EMF+ only or dual) plays its EMF+ records instead,
// and its EMF records only between an EMF+ GetDC record and the next EMF+ record. Text
// with ETO_GLYPH_INDEX is drawn only when the font's own face is installed; ALPHABLEND
// reads premultiplied alpha from 32-bit BI_RGB bitmaps only, other bitmaps blend opaque
// at the constant alpha. A record too short or too long for its type is skipped; playback
// ends only at a record that does not fit in the file, is shorter than its own 8-byte
// header or is not a multiple of 4 long.
//
// Size rules: the frame (0.01 mm) at the reference device's resolution, else the bounds
// (device pixels) when the frame is empty or the device unknown. The resolution comes
// from the header extension's micrometres only when the header is long enough to hold
// them, no description or pixel-format data starts before their end, and they agree with
// the whole millimetres within 1 mm; otherwise from the millimetres.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>

#include "codecs/codecs.h"
#include "metafile/canvas.h"
#include "metafile/emfplus.h"
#include "metafile/picture.h"
#include "metafile/records.h"

namespace imaging {

using metafile::Canvas;
using metafile::Fields;
using metafile::Object;
using metafile::Point;

namespace {

// Reference: https://learn.microsoft.com/openspecs/windows_protocols/ms-wmf/ ([MS-WMF] 2.2.2.19 RectL, 2.2.2.22 SizeL)
struct RectL {
    int32_t left, top, right, bottom;
};
struct SizeL {
    int32_t cx, cy;
};
// The structs below describe record layouts by offset and size; fields are read through Fields
// with offsetof. A changed member size would move the offsets after it, so each layout's total is
// pinned by an assertion like this one.
static_assert(sizeof(RectL) == 16 && sizeof(SizeL) == 8);

// Reference: https://learn.microsoft.com/openspecs/windows_protocols/ms-emf/ (2.3.4.2 EMR_HEADER, 2.2.9 Header)
struct EmfHeader {
    // The record's own size comes second, as in every record, so Decode and ProbeEMF read the
    // header length from offset 4. Records start at that length, not at sizeof(EmfHeader), because
    // a header may carry extensions, a description and pixel-format data.
    uint32_t type, size;
    RectL bounds, frame;  // bounds in device pixels, frame in 0.01 mm; both inclusive
    uint32_t signature, version, bytes, records;
    uint16_t handles, reserved;
    // The description offset counts from the start of the header. DeviceMillimeters uses it only
    // to see whether the description overlaps the place where the micrometres would be.
    uint32_t descriptionLength, descriptionOffset, paletteEntries;
    SizeL device, millimeters;  // the reference device
};
static_assert(sizeof(EmfHeader) == 88);

// The header's second extension (108 bytes) also gives the reference device in
// micrometres; its millimetre size above is rounded to whole millimetres.
struct EmfHeaderExtension {
    // These fields follow the 88-byte base header, so their position in the file is
    // sizeof(EmfHeader) plus the offset in this struct. The micrometres take bytes 100 to 107.
    uint32_t pixelFormatSize, pixelFormatOffset, openGL;
    SizeL micrometers;
};
static_assert(sizeof(EmfHeader) + sizeof(EmfHeaderExtension) == 108);

// Reference: https://learn.microsoft.com/openspecs/windows_protocols/ms-emf/ (2.2.13 LogFont)
struct LogFontW {
    // In a font record this starts at byte 12, after the type, the size and the object slot.
    // CreateFont reads the height, escapement, weight, the three style flags and the face name.
    int32_t height, width, escapement, orientation, weight;
    uint8_t italic, underline, strikeOut, charSet, outPrecision, clipPrecision, quality, pitchAndFamily;
    char16_t faceName[32];
};
static_assert(sizeof(LogFontW) == 92);

// Reference: https://learn.microsoft.com/openspecs/windows_protocols/ms-emf/ (2.3.5.8 EMR_EXTTEXTOUTW, 2.2.5 EmrText)
struct EmrExtTextOut {
    // With a rectangle, offDx sits at byte 72. When options has ETO_NO_RECT the 16 rectangle bytes
    // are left out and offDx moves up to byte 56, the offset of `rectangle`.
    uint32_t type, size;
    RectL bounds;
    uint32_t graphicsMode;
    float exScale, eyScale;
    int32_t refX, refY;
    uint32_t chars, offString, options;
    RectL rectangle;  // absent when options has ETO_NO_RECT
    uint32_t offDx;
};
static_assert(sizeof(EmrExtTextOut) == 76);

// Reference: https://learn.microsoft.com/openspecs/windows_protocols/ms-emf/ (2.3.1.2 EMR_BITBLT, 2.3.1.6
// EMR_STRETCHBLT)
struct EmrStretchBlt {
    // BITBLT, STRETCHBLT and ALPHABLEND share this layout up to cbBitsSrc. A BITBLT is complete at
    // 100 bytes, so cxSrc and cySrc at 100 and 104 must not be read for it.
    uint32_t type, size;
    RectL bounds;
    int32_t xDest, yDest, cxDest, cyDest;
    uint32_t rop;  // BLENDFUNCTION in EMR_ALPHABLEND
    int32_t xSrc, ySrc;
    float xformSrc[6];
    uint32_t bkColorSrc, usageSrc, offBmiSrc, cbBmiSrc, offBitsSrc, cbBitsSrc;
    int32_t cxSrc, cySrc;  // EMR_STRETCHBLT only; EMR_BITBLT ends before them
};
static_assert(sizeof(EmrStretchBlt) == 108);

// Reference: https://learn.microsoft.com/openspecs/windows_protocols/ms-emf/ (2.3.1.7 EMR_STRETCHDIBITS)
struct EmrStretchDIBits {
    // Fields up to usageSrc at byte 64 have the same offsets in EmrSetDIBitsToDevice, which lets
    // one handler read both records. From byte 68 on they differ: here it is the raster operation,
    // there the first scan line.
    uint32_t type, size;
    RectL bounds;
    int32_t xDest, yDest, xSrc, ySrc, cxSrc, cySrc;
    uint32_t offBmiSrc, cbBmiSrc, offBitsSrc, cbBitsSrc, usageSrc, rop;
    int32_t cxDest, cyDest;
};
static_assert(sizeof(EmrStretchDIBits) == 80);

// Reference: https://learn.microsoft.com/openspecs/windows_protocols/ms-emf/ (2.3.1.5 EMR_SETDIBITSTODEVICE)
struct EmrSetDIBitsToDevice {
    uint32_t type, size;
    RectL bounds;
    int32_t xDest, yDest, xSrc, ySrc, cxSrc, cySrc;
    uint32_t offBmiSrc, cbBmiSrc, offBitsSrc, cbBitsSrc, usageSrc, startScan, scans;
};
static_assert(sizeof(EmrSetDIBitsToDevice) == 76);

// Reference: https://learn.microsoft.com/openspecs/windows_protocols/ms-emf/ (2.3.7.9 EMR_EXTCREATEPEN, 2.2.20
// LogPenEx)
struct EmrExtCreatePen {
    // The slot is at byte 8, as in the plain pen record, but the bitmap offsets that follow push
    // the pen style to byte 28.
    uint32_t type, size, ihPen, offBmi, cbBmi, offBits, cbBits;
    uint32_t penStyle, width, brushStyle, color, brushHatch, numStyleEntries;
};
static_assert(sizeof(EmrExtCreatePen) == 52);

// Reference: https://learn.microsoft.com/openspecs/windows_protocols/ms-emf/ (2.3.7.5 EMR_CREATEDIBPATTERNBRUSHPT)
struct EmrCreateDibPatternBrush {
    uint32_t type, size, ihBrush, usage, offBmi, cbBmi, offBits, cbBits;
};
static_assert(sizeof(EmrCreateDibPatternBrush) == 32);

// Names without a value count up from the one before, so kPolyBezier is 2 and kSetPixelV is 15.
// After each gap in the numbering a value is written out; a name inserted without one would shift
// those after it.
enum : uint32_t {
    kHeader = 1,
    kPolyBezier,
    kPolygon,
    kPolyline,
    kPolyBezierTo,
    kPolylineTo,
    kPolyPolyline,
    kPolyPolygon,
    kSetWindowExtEx,
    kSetWindowOrgEx,
    kSetViewportExtEx,
    kSetViewportOrgEx,
    kSetBrushOrgEx,
    kEof,
    kSetPixelV,
    kSetMapMode = 17,
    kSetBkMode,
    kSetPolyFillMode,
    kSetRop2,
    kSetStretchBltMode,
    kSetTextAlign,
    kSetTextColor = 24,
    kSetBkColor,
    kOffsetClipRgn,
    kMoveToEx,
    kSetMetaRgn,
    kExcludeClipRect,
    kIntersectClipRect,
    kScaleViewportExtEx,
    kScaleWindowExtEx,
    kSaveDC,
    kRestoreDC,
    kSetWorldTransform,
    kModifyWorldTransform,
    kSelectObject,
    kCreatePen,
    kCreateBrushIndirect,
    kDeleteObject,
    kAngleArc,
    kEllipse,
    kRectangle,
    kRoundRect,
    kArc,
    kChord,
    kPie,
    kSelectPalette,
    kCreatePalette,
    kSetPaletteEntries,
    kResizePalette,
    kLineTo = 54,
    kArcTo,
    kSetArcDirection = 57,
    kSetMiterLimit,
    kBeginPath,
    kEndPath,
    kCloseFigure,
    kFillPath,
    kStrokeAndFillPath,
    kStrokePath,
    kSelectClipPath = 67,
    kAbortPath,
    kGdiComment = 70,
    kExtSelectClipRgn = 75,
    kBitBlt,
    kStretchBlt,
    kSetDIBitsToDevice = 80,
    kStretchDIBits,
    kExtCreateFontIndirectW,
    kExtTextOutA,
    kExtTextOutW,
    // The five forms from here to kPolylineTo16 (85 to 89) keep the order of kPolyBezier to
    // kPolylineTo (2 to 6). Poly relies on this constant distance of 83 to map one set onto the
    // other.
    kPolyBezier16,
    kPolygon16,
    kPolyline16,
    kPolyBezierTo16,
    kPolylineTo16,
    kPolyPolyline16,
    kPolyPolygon16,
    kCreateMonoBrush = 93,
    kCreateDibPatternBrushPt,
    kExtCreatePen,
    kAlphaBlend = 114,
    kGradientFill = 118,
};

// Reference: https://learn.microsoft.com/openspecs/windows_protocols/ms-emf/ (2.3.5.12 EMR_GRADIENTFILL, 2.2.26
// TriVertex)
struct EmrGradientFill {
    // The vertices start right after these 36 bytes and the shapes right after the vertices. Modes
    // 0 and 1 mean rectangles and 2 means triangles; a higher mode makes the record malformed.
    uint32_t type, size;
    RectL bounds;
    uint32_t vertices, shapes, mode;
};
struct TriVertex {
    // Colour channels are 16 bits wide, and GradientFill keeps the high byte of each.
    int32_t x, y;
    uint16_t red, green, blue, alpha;
};
static_assert(sizeof(EmrGradientFill) == 36 && sizeof(TriVertex) == 16);

// These numbers fall into the gaps of the enum above: 56 lies between kArcTo and kSetArcDirection,
// 71 to 74 between kGdiComment and kExtSelectClipRgn. The record table has to place them by
// number.
enum : uint32_t { kPolyDraw = 56, kFillRgn = 71, kFrameRgn, kInvertRgn, kPaintRgn, kPolyDraw16 = 92 };

// Reference: https://learn.microsoft.com/openspecs/windows_protocols/ms-emf/ (2.3.5.10 EMR_FILLRGN,
// 2.3.5.11 EMR_FRAMERGN, 2.3.5.13 EMR_INVERTRGN and EMR_PAINTRGN, 2.2.24 RegionData)
struct EmrFrameRgn {
    // One layout serves four records that end at different fields. The region data therefore
    // starts at byte 28 for INVERTRGN and PAINTRGN, at 32 for FILLRGN and at 40 for FRAMERGN;
    // RegionRecord picks the offset.
    uint32_t type, size;
    RectL bounds;
    uint32_t rgnDataSize, ihBrush;  // EMR_INVERTRGN and EMR_PAINTRGN have no brush
    int32_t width, height;          // EMR_FRAMERGN only
};
struct RegionDataHeader {
    // Region takes the rectangle count from countRects and checks it against the record's
    // rgnDataSize.
    uint32_t size, type, countRects, rgnSize;
    RectL bounds;
};
static_assert(sizeof(EmrFrameRgn) == 40 && sizeof(RegionDataHeader) == 32);

// Reference: https://learn.microsoft.com/openspecs/windows_protocols/ms-emf/ (2.3.5.26 EMR_POLYDRAW)
struct EmrPolyDraw {
    // The type bytes have no fixed offset: they start at 28 plus the size of all points, which are
    // 4 or 8 bytes each.
    uint32_t type, size;
    RectL bounds;
    uint32_t count;  // then the points, then one type byte per point
};
static_assert(sizeof(EmrPolyDraw) == 28);

// Reference: https://learn.microsoft.com/openspecs/windows_protocols/ms-wmf/ (2.2.2.3 BitmapInfoHeader),
// ms-emf 2.3.1.1 EMR_ALPHABLEND: BLENDFUNCTION in the raster-operation field.
struct BitmapInfoHeader {
    // PremultipliedDib reads its fields from here. A positive height means the rows are stored
    // bottom first, a negative one top first.
    uint32_t size;
    int32_t width, height;
    uint16_t planes, bitCount;
    uint32_t compression, imageSize;
    int32_t xPelsPerMeter, yPelsPerMeter;
    uint32_t colorUsed, colorImportant;
};
static_assert(sizeof(BitmapInfoHeader) == 40);
constexpr uint32_t kAcSrcAlpha = 1;

// Caps the object table, which is grown to whatever slot a record names. Without it one short
// record could ask for billions of entries.
constexpr uint32_t kMaxObjects = 65536;
// Besides changing what is drawn, these bits change how the record is read: whether the rectangle
// is there, whether the string holds characters or glyph numbers, and whether each advance is one
// value or an x and y pair.
constexpr uint32_t kEtoNoRect = 0x100, kEtoGlyphIndex = 0x10, kEtoPdy = 0x2000;

// Turns single records into Canvas calls. PlayRecord looks the type up in kRecords, whose handler
// either calls the canvas directly or goes through a method here. Create records fill a slot in
// objects_, and later records name that slot to select, change or delete the object, so records
// must be played in file order. The current pen, brush, font, palette and transforms are set on
// the canvas, not kept here. Handlers return false for a malformed record, and most check all they
// read before they draw.
class EmfPlayer {
public:
    // The canvas is held by reference and must outlive the player. A new player starts with an
    // empty object table.
    explicit EmfPlayer(Canvas& canvas) : canvas_(canvas) {}
    // Plays one record; false when it is malformed for its type (playback skips it).
    bool PlayRecord(uint32_t type, Fields& f);

    // What the record table's handlers call.
    bool Arc(uint32_t type, Fields& f);
    void WorldTransform(uint32_t type, Fields& f);
    Object* Slot(uint32_t index);
    bool Points(Fields& f, uint64_t at, uint64_t count, bool small, std::vector<Point>& out);
    bool Poly(uint32_t type, Fields& f, bool small);
    bool PolyPoly(uint32_t type, Fields& f, bool small);
    bool Select(uint32_t index);
    bool CreatePen(Fields& f, bool extended);
    bool CreateBrush(Fields& f);
    bool CreatePatternBrush(Fields& f);
    bool CreateFont(Fields& f);
    bool TextOut(Fields& f, bool wide);
    bool BitBlt(Fields& f, bool stretch, bool alpha);
    bool StretchDIBits(Fields& f, bool toDevice);
    bool ClipRegion(Fields& f);
    bool GradientFill(Fields& f);
    bool Region(Fields& f, uint64_t at, std::vector<int32_t>& rects);
    bool RegionRecord(uint32_t type, Fields& f);
    bool PolyDraw(Fields& f, bool small);
    bool AlphaBlend(Fields& f);
    // `stock` is the caller's storage for a stock brush, as those have no slot in the table. The
    // returned pointer may point into it, so it must live as long as the pointer is used.
    const metafile::Brush* BrushAt(uint32_t index, Object& stock) const;
    bool SelectPalette(Fields& f);
    bool CreatePalette(Fields& f);
    bool SetPaletteEntries(Fields& f);
    bool ResizePalette(Fields& f);
    // The bitmap's info with the selected palette's colours when its table holds palette indices.
    ByteView MappedInfo(ByteView info, uint32_t usage, std::vector<uint8_t>& storage) const;
    // `rect` points to two corners, or is null when the record has no rectangle.
    bool GlyphText(Fields& f, Point ref, uint64_t chars, uint32_t options, const std::vector<double>& dx,
                   const Point* rect);
    void DrawDib(ByteView info, ByteView bits, uint32_t usage, const double src[4], bool srcFromBottom, Point dest,
                 Point size, metafile::RasterOp rop);

    Canvas& canvas_;
    // The object table, indexed by the slot number in the records. Deleting resets an entry in
    // place rather than erasing it, since erasing would renumber the slots after it.
    std::vector<Object> objects_;
};

// Finds the slot a create record writes to, growing the table when needed: index 5 in a table of 2
// makes it 6 long. Slot 0 and indices from kMaxObjects up give null; callers then drop the new
// object but still count the record as played. Growth can move the table, so the pointer must be
// used before the next call to Slot.
Object* EmfPlayer::Slot(uint32_t index) {
    if (index == 0 || index >= kMaxObjects) return nullptr;
    if (index >= objects_.size()) objects_.resize(index + 1);
    return &objects_[index];
}

// Counts are checked against the record before anything is allocated.
bool EmfPlayer::Points(Fields& f, uint64_t at, uint64_t count, bool small, std::vector<Point>& out) {
    // A point is two 16-bit values in the small form and two 32-bit values otherwise.
    const uint64_t each = small ? 4 : 8;
    // Testing `at` first keeps the subtraction from wrapping, and dividing the room left avoids
    // multiplying a count from the file. With 60 bytes, points at 28 and 8 bytes each, (60 - 28) /
    // 8 allows at most 4.
    if (at > f.Size() || count > (f.Size() - at) / each) return false;
    out.resize(static_cast<size_t>(count));
    for (uint64_t i = 0; i < count; ++i) out[i] = small ? f.PointS(at + i * 4) : f.PointL(at + i * 8);
    return f.Ok();
}

// POLYGON, POLYLINE, POLYBEZIER and their -TO forms: bounds, count, points.
bool EmfPlayer::Poly(uint32_t type, Fields& f, bool small) {
    std::vector<Point> pts;
    // The count is at byte 24, after type, size and bounds, and the points follow it at 28.
    if (!Points(f, 28, f.U32(24), small, pts)) return false;
    // Maps a 16-bit type to its 32-bit twin so one switch serves both: kPolyline16 is 87, and 87 -
    // 83 gives 4, kPolyline.
    if (small) type -= kPolyBezier16 - kPolyBezier;
    switch (type) {
        // The flag tells the canvas whether the curve or line continues from the current position,
        // as the -To forms do, or starts at its own first point.
        case kPolyBezier: canvas_.PolyBezier(pts, false); break;
        case kPolyBezierTo: canvas_.PolyBezier(pts, true); break;
        case kPolygon: canvas_.PolyPolygon({pts}); break;
        case kPolyline: canvas_.Polyline(pts, false); break;
        case kPolylineTo: canvas_.Polyline(pts, true); break;
    }
    return true;
}

// POLYPOLYGON and POLYPOLYLINE: bounds, figure count, point count, per-figure counts, points.
bool EmfPlayer::PolyPoly(uint32_t type, Fields& f, bool small) {
    // The per-figure counts start at byte 32 and the points right after them, so three figures put
    // the first point at 44.
    const uint64_t figures = f.U32(24), total = f.U32(28);
    // Turns away a figure count that could not fit in the record before it is used to place the
    // points. Points then checks that the whole count table lies inside the record.
    if (!f.Ok() || figures > f.Size() / 4) return false;
    std::vector<Point> pts;
    if (!Points(f, 32 + figures * 4, total, small, pts)) return false;
    std::vector<std::vector<Point>> polys;
    // `used` never passes `total`, so `total - used` below cannot wrap. Counts 3 and 4 with a
    // total of 7 move it from 0 to 3 to 7; another figure of 1 would exceed the 0 points left and
    // fail the record. Points left over after the last figure are ignored.
    uint64_t used = 0;
    for (uint64_t i = 0; i < figures; ++i) {
        const uint64_t n = f.U32(32 + i * 4);
        if (n > total - used) return false;
        polys.emplace_back(pts.begin() + used, pts.begin() + used + n);
        used += n;
    }
    // Reached only once every figure has been cut out, so a bad count in a late figure leaves
    // nothing half drawn.
    if (type == kPolyPolygon || type == kPolyPolygon16)
        canvas_.PolyPolygon(polys);
    else
        canvas_.PolyPolyline(polys);
    return true;
}

// Unknown or empty slots are ignored, like the system does with a bad handle.
bool EmfPlayer::Select(uint32_t index) {
    // The high bit of the index marks a stock object; the remaining bits are its number.
    // StockObject fills `stock`, which stays alive until the object has been handed to the canvas
    // below.
    Object stock;
    const Object* o = (index & 0x80000000u) ? (metafile::StockObject(index & 0x7FFFFFFF, stock) ? &stock : nullptr)
                                            : (index < objects_.size() ? &objects_[index] : nullptr);
    if (!o) return true;
    // The kind decides which canvas setting changes. A palette matches none of these tests: it is
    // selected by its own record, through SelectPalette.
    if (o->kind == Object::kPen) canvas_.SetPen(o->pen);
    if (o->kind == Object::kBrush) canvas_.SetBrush(o->brush);
    if (o->kind == Object::kFont) canvas_.SetFont(o->font);
    return true;
}

bool EmfPlayer::CreatePen(Fields& f, bool extended) {
    // The object is built completely before its slot is touched, so a record that turns out too
    // short leaves the slot's earlier object as it was.
    Object o;
    o.kind = Object::kPen;
    uint32_t style;
    if (extended) {
        style = f.U32(offsetof(EmrExtCreatePen, penStyle));
        // Only a geometric pen keeps its width; an extended pen without that bit gets width 0.
        o.pen.width = (style & 0x10000) ? f.U32(offsetof(EmrExtCreatePen, width)) : 0;  // PS_GEOMETRIC
        o.pen.color = f.U32(offsetof(EmrExtCreatePen, color));
        // An extended pen is painted with a brush, so a null brush means a pen that draws nothing,
        // whatever line style it names.
        if (f.U32(offsetof(EmrExtCreatePen, brushStyle)) == metafile::kBsNull) style = metafile::kPsNull;
    } else {
        // The plain record holds the style at 12, the width as a point at 16 and the colour at 24.
        // Only the point's x is used, so byte 20 is passed over.
        style = f.U32(12);
        o.pen.width = f.I32(16);
        o.pen.color = f.U32(24);
    }
    // The style word packs several values: the line style in bits 0 to 3, the cap in bits 8 to 11
    // and the join in bits 12 to 15. For 0x12102 that gives style 2, cap 1 and join 2, with
    // 0x10000 marking the pen as geometric.
    o.pen.style = static_cast<int>(style & 0x0F);
    o.pen.cap = static_cast<int>(style >> 8 & 0x0F);
    o.pen.join = static_cast<int>(style >> 12 & 0x0F);
    // The plain record's width is signed, and a negative one counts by its size.
    if (o.pen.width < 0) o.pen.width = -o.pen.width;
    Object* slot = Slot(f.U32(8));
    if (!f.Ok()) return false;
    if (slot) *slot = std::move(o);
    return true;
}

bool EmfPlayer::CreateBrush(Fields& f) {
    // The record holds the slot at 8 and then style, colour and hatch at 12, 16 and 20. As with
    // pens, the slot is written only after all reads have succeeded.
    Object o;
    o.kind = Object::kBrush;
    o.brush.style = static_cast<int>(f.U32(12));
    o.brush.color = f.U32(16);
    o.brush.hatch = static_cast<int>(f.U32(20));
    // Any style other than null and hatched becomes a solid brush in the record's colour. Brushes
    // that carry a bitmap arrive in other records and go through CreatePatternBrush.
    if (o.brush.style != metafile::kBsNull && o.brush.style != metafile::kBsHatched) o.brush.style = metafile::kBsSolid;
    Object* slot = Slot(f.U32(8));
    if (!f.Ok()) return false;
    if (slot) *slot = std::move(o);
    return true;
}

// A DIB pattern brush that does not decode falls back to a null brush.
bool EmfPlayer::CreatePatternBrush(Fields& f) {
    using R = EmrCreateDibPatternBrush;
    // Offsets count from the start of the record. A slice that runs past its end marks `f` as
    // failed, and the check below then skips the record.
    ByteView info = f.Slice(f.U32(offsetof(R, offBmi)), f.U32(offsetof(R, cbBmi)));
    ByteView bits = f.Slice(f.U32(offsetof(R, offBits)), f.U32(offsetof(R, cbBits)));
    Object* slot = Slot(f.U32(offsetof(R, ihBrush)));
    if (!f.Ok()) return false;
    Object o;
    o.kind = Object::kBrush;
    // The brush starts out null and becomes a pattern brush only once a tile exists, so each way
    // of failing ends in the same state.
    o.brush.style = metafile::kBsNull;
    const uint32_t usage = f.U32(offsetof(R, usage));
    // `mapped` is declared inside the lambda because MappedInfo may return a view into it, so it
    // has to live until DecodeBlitSource is done.
    const auto tile = canvas_.DecodeOnce(info.data(), metafile::DibPixels(info), [&](metafile::Bitmap& out) {
        std::vector<uint8_t> mapped;
        return metafile::DecodeBlitSource(MappedInfo(info, usage, mapped), bits, out.image, out.bottomUp);
    });
    // The assignment in the condition is intended: the style changes only when PatternTile
    // returned something to paint with.
    if (tile && (o.brush.pattern = metafile::PatternTile(tile->image))) o.brush.style = metafile::kBsDibPatternPt;
    if (slot) *slot = std::move(o);
    return true;
}

bool EmfPlayer::CreateFont(Fields& f) {
    // The LogFontW follows the record's type, size and slot index, 4 bytes each.
    constexpr uint64_t lf = 12;
    Object o;
    o.kind = Object::kFont;
    o.font.height = f.I32(lf + offsetof(LogFontW, height));
    o.font.escapement = f.I32(lf + offsetof(LogFontW, escapement));
    o.font.weight = f.I32(lf + offsetof(LogFontW, weight));
    o.font.italic = f.U8(lf + offsetof(LogFontW, italic)) != 0;
    o.font.underline = f.U8(lf + offsetof(LogFontW, underline)) != 0;
    o.font.strikeout = f.U8(lf + offsetof(LogFontW, strikeOut)) != 0;
    // The name field has a fixed 64 bytes, 32 UTF-16 units, and what follows the terminator is not
    // part of the name. Without a terminator find returns npos and substr keeps all 32.
    std::u32string face = Utf16LEToUtf32(f.Slice(lf + offsetof(LogFontW, faceName), 64));
    face = face.substr(0, face.find(U'\0'));
    o.font.face = Utf32ToUtf8(face);
    Object* slot = Slot(f.U32(8));
    if (!f.Ok()) return false;
    if (slot) *slot = std::move(o);
    return true;
}

bool EmfPlayer::TextOut(Fields& f, bool wide) {
    using R = EmrExtTextOut;
    // The reference point is in logical units and goes to the canvas as it stands; aligning the
    // text to it is left to the canvas.
    const Point ref{double(f.I32(offsetof(R, refX))), double(f.I32(offsetof(R, refY)))};
    const uint64_t chars = f.U32(offsetof(R, chars));
    const uint32_t options = f.U32(offsetof(R, options));
    const bool hasRect = !(options & kEtoNoRect);
    const Point rect[2] = {f.PointL(offsetof(R, rectangle)), f.PointL(offsetof(R, rectangle) + 8)};
    // Without a rectangle the advances' offset takes the rectangle's place at byte 56 instead of
    // 72.
    const uint64_t offDx = f.U32(hasRect ? offsetof(R, offDx) : offsetof(R, rectangle));
    // `chars` is 64 bits wide, so doubling it for UTF-16 cannot overflow. A string that does not
    // lie inside the record makes the whole record malformed, unlike the advances below.
    ByteView text = f.Slice(f.U32(offsetof(R, offString)), chars * (wide ? 2 : 1));
    if (!f.Ok()) return false;
    // In the byte form a symbol font's characters are used as they are, each byte as its own code,
    // because passing them through a code page would change which symbol they name.
    const std::u32string str = wide    ? Utf16LEToUtf32(text)
        : canvas_.SymbolFontSelected() ? std::u32string(text.begin(), text.end())
                                       : CodePageToUtf32(text);
    // Advances are optional: a missing or misplaced array falls back to the font's own.
    std::vector<double> dx;
    // With ETO_PDY each character has an x and a y advance. A step of 8 reads the x values and
    // passes over the y ones.
    const uint64_t step = (options & kEtoPdy) ? 8 : 4;
    // A separate reader over the same bytes, so that reading the optional advances cannot mark the
    // record itself as failed.
    Fields advances(f.Slice(0, f.Size()));
    // For 5 characters at offset 76 with a step of 4, the record must be at least 96 bytes long;
    // if not, `dx` stays empty. The subtraction is reached only when offDx lies inside the record.
    if (offDx != 0 && offDx <= f.Size() && chars <= (f.Size() - offDx) / step) {
        dx.resize(static_cast<size_t>(chars));
        for (uint64_t i = 0; i < chars; ++i) dx[i] = advances.I32(offDx + i * step);
    }
    // GlyphText reads the string again from the record, as glyph numbers, so the decoded `str` is
    // not passed on.
    if (options & kEtoGlyphIndex) return GlyphText(f, ref, chars, options, dx, hasRect ? rect : nullptr);
    canvas_.Text(ref, str, dx, options, hasRect ? rect : nullptr);
    return true;
}

// Palette entries as the records hold them: red, green, blue, flags.
bool ReadEntries(Fields& f, uint64_t at, uint64_t count, std::vector<uint32_t>& out) {
    // The same order of checks as in Points: the start first, then the count against the room
    // left, before the output is sized.
    if (at > f.Size() || count > (f.Size() - at) / 4) return false;
    out.resize(count);
    // Drops the flags byte. Red is the lowest byte, so the entry 10 20 30 04 (hex) becomes
    // 0x302010, the same order as the records' other colour values.
    for (uint64_t i = 0; i < count; ++i) out[i] = f.U32(at + i * 4) & 0xFFFFFF;
    return f.Ok();
}

// The stock-object bit together with stock object 15, the default palette.
constexpr uint32_t kDefaultPalette = 0x8000000F;

// Returns either `info` itself or a view into `storage`, so the caller must keep `storage` alive
// while it uses the result. A bitmap whose table holds colours, or one that PaletteDibInfo turns
// down, keeps its own info.
ByteView EmfPlayer::MappedInfo(ByteView info, uint32_t usage, std::vector<uint8_t>& storage) const {
    uint64_t end = 0;
    if (usage != metafile::kDibPalColors || !metafile::PaletteDibInfo(info, canvas_.Palette(), storage, end))
        return info;
    return {storage.data(), storage.size()};
}

// SELECTPALETTE: an object's palette, or the default one.
bool EmfPlayer::SelectPalette(Fields& f) {
    const uint32_t index = f.U32(8);
    if (!f.Ok()) return false;
    // The two tests cannot both hold: the default palette's index is far above kMaxObjects, so it
    // never lies inside the table. An index that names neither leaves the selection alone.
    if (index == kDefaultPalette) canvas_.SelectPalette(nullptr);
    if (index < objects_.size() && objects_[index].kind == Object::kPalette)
        canvas_.SelectPalette(objects_[index].palette);
    return true;
}

// CREATEPALETTE: the slot, then LOGPALETTE (version, count, entries).
bool EmfPlayer::CreatePalette(Fields& f) {
    // The slot is at byte 8, a 16-bit version at 12, the 16-bit entry count at 14 and the entries
    // at 16.
    Object o(Object::kPalette);
    // The vector has to exist before ReadEntries fills it. It also means that a palette stored
    // here has entries to point to, which SetPaletteEntries and ResizePalette rely on when they
    // dereference it.
    o.palette = std::make_shared<std::vector<uint32_t>>();
    Object* slot = Slot(f.U32(8));
    if (!f.Ok() || !ReadEntries(f, 16, f.U16(14), *o.palette)) return false;
    if (slot) *slot = std::move(o);
    return true;
}

// SETPALETTEENTRIES: the slot, the first entry, the count, the entries; those past the palette's end are dropped.
bool EmfPlayer::SetPaletteEntries(Fields& f) {
    const uint32_t index = f.U32(8), start = f.U32(12);
    std::vector<uint32_t> entries;
    if (!f.Ok() || !ReadEntries(f, 20, f.U32(16), entries)) return false;
    // A slot that is not a palette counts as played with no effect, as with the other records that
    // name a bad slot.
    if (index >= objects_.size() || objects_[index].kind != Object::kPalette) return true;
    std::vector<uint32_t>& palette = *objects_[index].palette;
    // Comparing `i` with the room after `start` avoids a sum that could wrap. With 16 entries, a
    // start of 14 and 4 new colours, entries 14 and 15 are set and the last two colours are
    // dropped.
    for (size_t i = 0; i < entries.size() && start < palette.size() && i < palette.size() - start; ++i)
        palette[start + i] = entries[i];
    return true;
}

// RESIZEPALETTE: new entries are black.
bool EmfPlayer::ResizePalette(Fields& f) {
    const uint32_t index = f.U32(8), count = f.U32(12);
    if (!f.Ok()) return false;
    // A count above 65536 is ignored and the palette keeps its size, which bounds the memory one
    // record can ask for. Shrinking drops the entries at the end.
    if (index < objects_.size() && objects_[index].kind == Object::kPalette && count <= 65536)
        objects_[index].palette->resize(count);
    return true;
}

// The shared last step of the bitmap records: decode, turn the source rectangle to the image's
// rows if needed, then blit. The callers differ in where the source y is counted from, which
// `srcFromBottom` tells.
void EmfPlayer::DrawDib(ByteView info, ByteView bits, uint32_t usage, const double src[4], bool srcFromBottom,
                        Point dest, Point size, metafile::RasterOp rop) {
    const auto bitmap = canvas_.DecodeOnce(info.data(), metafile::DibPixels(info), [&](metafile::Bitmap& out) {
        std::vector<uint8_t> mapped;
        return metafile::DecodeBlitSource(MappedInfo(info, usage, mapped), bits, out.image, out.bottomUp);
    });
    // A bitmap that does not decode draws nothing, but the caller still reports the record as
    // played.
    if (!bitmap) return;
    // A copy, since the y may be rewritten below. In an image 100 rows high, a source y of 10 with
    // height 30, counted from the bottom, becomes 100 - 10 - 30 = 60 from the top.
    double rect[4] = {src[0], src[1], src[2], src[3]};
    // For a bottom-up DIB the source rectangle's y counts from the last row.
    if (srcFromBottom && bitmap->bottomUp) rect[1] = bitmap->image.pixels.Height() - src[1] - src[3];
    canvas_.Blit(bitmap->image, rect, dest, size, rop);
}

bool EmfPlayer::BitBlt(Fields& f, bool stretch, bool alpha) {
    using R = EmrStretchBlt;
    // BITBLT and STRETCHBLT both come here; `stretch` says whether the record has a source size of
    // its own.
    const Point dest{double(f.I32(offsetof(R, xDest))), double(f.I32(offsetof(R, yDest)))};
    const Point size{double(f.I32(offsetof(R, cxDest))), double(f.I32(offsetof(R, cyDest)))};
    // The operation's index is in bits 16 to 23 of the code: SRCCOPY, 0x00CC0020, gives 0xCC.
    metafile::RasterOp rop{alpha ? 0xCCu : f.U32(offsetof(R, rop)) >> 16 & 0xFF};
    const uint32_t cbBmi = f.U32(offsetof(R, cbBmiSrc)), usage = f.U32(offsetof(R, usageSrc));
    // A BITBLT ends before cxSrc, and reading it there would fail the record, so its source takes
    // the destination's size and is not scaled.
    const double src[4] = {double(f.I32(offsetof(R, xSrc))), double(f.I32(offsetof(R, ySrc))),
                           stretch ? double(f.I32(offsetof(R, cxSrc))) : size.x,
                           stretch ? double(f.I32(offsetof(R, cySrc))) : size.y};
    if (!f.Ok()) return false;
    // Without a bitmap the record fills the destination using the current brush and the raster
    // operation. This is tested before the slices because the bitmap offsets matter only when
    // there is a bitmap.
    if (cbBmi == 0) {
        if (!alpha) canvas_.PatBlt(dest, size, rop);
        return true;
    }
    ByteView info = f.Slice(f.U32(offsetof(R, offBmiSrc)), cbBmi);
    ByteView bits = f.Slice(f.U32(offsetof(R, offBitsSrc)), f.U32(offsetof(R, cbBitsSrc)));
    if (!f.Ok()) return false;
    // `false` here: the source y of these records counts from the top row even when the bitmap is
    // stored bottom-up.
    DrawDib(info, bits, usage, src, false, dest, size, rop);
    return true;
}

bool EmfPlayer::StretchDIBits(Fields& f, bool toDevice) {
    using R = EmrStretchDIBits;
    // Guards the shared layout: R's offsets are used for both records, and usageSrc comes straight
    // after cbBitsSrc in each.
    static_assert(offsetof(R, cbBitsSrc) == offsetof(EmrSetDIBitsToDevice, cbBitsSrc));
    const Point dest{double(f.I32(offsetof(R, xDest))), double(f.I32(offsetof(R, yDest)))};
    const double src[4] = {double(f.I32(offsetof(R, xSrc))), double(f.I32(offsetof(R, ySrc))),
                           double(f.I32(offsetof(R, cxSrc))), double(f.I32(offsetof(R, cySrc)))};
    // SETDIBITSTODEVICE has no destination size, so the bitmap is drawn at its source size. R's
    // cxDest and cyDest lie past that record's 76 bytes or over its other fields, and must not be
    // read for it.
    const Point size = toDevice ? Point{src[2], src[3]}
                                : Point{double(f.I32(offsetof(R, cxDest))), double(f.I32(offsetof(R, cyDest)))};
    // The same extraction as in BitBlt. For SETDIBITSTODEVICE the bytes at this offset are
    // startScan, so a plain copy (0xCC) is used instead.
    const metafile::RasterOp rop{toDevice ? 0xCCu : f.U32(offsetof(R, rop)) >> 16 & 0xFF};
    const uint32_t usage = f.U32(offsetof(R, usageSrc));
    ByteView info = f.Slice(f.U32(offsetof(R, offBmiSrc)), f.U32(offsetof(R, cbBmiSrc)));
    ByteView bits = f.Slice(f.U32(offsetof(R, offBitsSrc)), f.U32(offsetof(R, cbBitsSrc)));
    if (!f.Ok()) return false;
    // No bitmap info means a fill with the current brush instead of a copy.
    if (info.empty()) {
        canvas_.PatBlt(dest, size, rop);
        return true;
    }
    // `true` here: for a bottom-up bitmap the source y of these records counts from the last row,
    // which DrawDib turns round.
    DrawDib(info, bits, usage, src, true, dest, size, rop);
    return true;
}

// EXTSELECTCLIPRGN: data size, mode, then RGNDATA (a 32-byte header and device rectangles).
bool EmfPlayer::ClipRegion(Fields& f) {
    // The region data starts at byte 16, its rectangle count is at 24 and the rectangles follow
    // its 32-byte header at 48.
    const uint64_t dataSize = f.U32(8);
    const uint32_t mode = f.U32(12);
    if (!f.Ok()) return false;
    std::vector<int32_t> rects;
    // With less than a header's worth of data `rects` stays empty, and the canvas gets just the
    // mode.
    if (dataSize >= 32) {
        const uint64_t count = f.U32(16 + 8);
        // The count has to fit both the stated data size and the record itself, or a small record
        // could cause a large allocation. The second limit leaves out the 32-byte header, so a
        // count slightly too high can still pass; the check after the loop catches it.
        if (!f.Ok() || count > (dataSize - 32) / 16 || count > (f.Size() - 16) / 16) return false;
        rects.resize(static_cast<size_t>(count * 4));
        for (uint64_t i = 0; i < count * 4; ++i) rects[i] = f.I32(48 + i * 4);
        if (!f.Ok()) return false;
        // An empty list already stands for a record without region data, so a region that is
        // present but has no rectangles is sent as one rectangle of no area to keep the two cases
        // apart.
        if (rects.empty() && mode == metafile::kRgnCopy) rects = {0, 0, 0, 0};  // an empty region clips all
    }
    canvas_.SelectClipRegion(rects, mode);
    return true;
}

// GRADIENTFILL: the vertices, then rectangles (two vertex indices) or triangles (three).
bool EmfPlayer::GradientFill(Fields& f) {
    const uint64_t vertices = f.U32(offsetof(EmrGradientFill, vertices)),
                   shapes = f.U32(offsetof(EmrGradientFill, shapes));
    const uint32_t mode = f.U32(offsetof(EmrGradientFill, mode));
    // `per` is the size of one shape: three 4-byte vertex indices for a triangle, two for a
    // rectangle.
    const uint64_t at = sizeof(EmrGradientFill), per = mode == 2 ? 12 : 8;
    // Each count is checked against what is left after the parts before it. A record with 2
    // vertices and 1 rectangle takes 36 + 32 + 8 = 76 bytes: 40 bytes after the header hold 2
    // vertices, and the 8 left over hold 1 shape.
    if (!f.Ok() || mode > 2 || at > f.Size() || vertices > (f.Size() - at) / sizeof(TriVertex) ||
        shapes > (f.Size() - at - vertices * sizeof(TriVertex)) / per)
        return false;
    auto vertex = [&f, at](uint64_t i, Point& p, uint32_t& color) {
        const uint64_t v = at + i * sizeof(TriVertex);
        p = f.PointL(v);
        // The vertex alpha only matters to a later ALPHABLEND; the fill itself is opaque.
        auto c = [&f, v](size_t field) { return uint32_t{f.U16(v + field)} >> 8; };
        // Keeps the high byte of each 16-bit channel, so 0x8000 becomes 128 and 0xFF00 becomes
        // 255.
        color = Argb(255, c(offsetof(TriVertex, red)), c(offsetof(TriVertex, green)), c(offsetof(TriVertex, blue)));
    };
    const uint64_t shapesAt = at + vertices * sizeof(TriVertex);
    for (uint64_t s = 0; s < shapes; ++s) {
        Point p[3];
        uint32_t colors[3];
        bool inRange = true;
        for (uint64_t k = 0; k < per / 4; ++k) {
            const uint32_t index = f.U32(shapesAt + s * per + k * 4);
            // Once one index is out of range the flag stays false, so no vertex is read for it or
            // for the rest of the shape. The loop still reads the remaining indices.
            inRange &= index < vertices;
            if (inRange) vertex(index, p[k], colors[k]);
        }
        if (!f.Ok()) return false;
        if (!inRange) continue;  // a shape naming a vertex that is not there is left out
        // Mode 2 has filled all three points. In the other modes only the first two are set, as
        // the rectangle's corners, and mode 1 runs the gradient from top to bottom rather than
        // from left to right.
        if (mode == 2)
            canvas_.GradientTriangle(p, colors);
        else
            canvas_.GradientRect(p[0], p[1], colors[0], colors[1], mode == 1);
    }
    return true;
}

// A RegionData at `at`: its header, then (left, top, right, bottom) rectangles.
bool EmfPlayer::Region(Fields& f, uint64_t at, std::vector<int32_t>& rects) {
    // The data size is at the same offset in all four region records; only the place of the data,
    // `at`, differs.
    const uint64_t dataSize = f.U32(offsetof(EmrFrameRgn, rgnDataSize));
    const uint64_t count = f.U32(at + offsetof(RegionDataHeader, countRects));
    // The tests are ordered so that neither subtraction can wrap. A data size of 64 leaves room
    // for (64 - 32) / 16 = 2 rectangles.
    if (!f.Ok() || dataSize < sizeof(RegionDataHeader) || at > f.Size() || dataSize > f.Size() - at ||
        count > (dataSize - sizeof(RegionDataHeader)) / sizeof(RectL))
        return false;
    // Four values per rectangle in one flat list, the form the canvas's region calls and
    // SelectClipRegion take.
    rects.resize(static_cast<size_t>(count * 4));
    const uint64_t first = at + sizeof(RegionDataHeader);
    for (uint64_t i = 0; i < count * 4; ++i) rects[i] = f.I32(first + i * 4);
    return f.Ok();
}

const metafile::Brush* EmfPlayer::BrushAt(uint32_t index, Object& stock) const {
    // The same lookup as in Select, but it hands the brush back instead of selecting it, so the
    // current brush stays as it is. An index naming a pen, font or palette gives null.
    const Object* o = (index & 0x80000000u) ? (metafile::StockObject(index & 0x7FFFFFFF, stock) ? &stock : nullptr)
                                            : (index < objects_.size() ? &objects_[index] : nullptr);
    return o && o->kind == Object::kBrush ? &o->brush : nullptr;
}

// FILLRGN and FRAMERGN name a brush; PAINTRGN uses the current one; INVERTRGN none.
bool EmfPlayer::RegionRecord(uint32_t type, Fields& f) {
    using R = EmrFrameRgn;
    // Gives 40 for FRAMERGN, 32 for FILLRGN and 28 for the two records without a brush: the data
    // starts where the fields of that type end.
    const uint64_t at = type == kFrameRgn ? sizeof(R) : type == kFillRgn ? offsetof(R, width) : offsetof(R, ihBrush);
    std::vector<int32_t> rects;
    if (!Region(f, at, rects)) return false;
    // Declared out here because `brush` may point into it until the drawing below is done.
    Object stock;
    const metafile::Brush* brush = nullptr;
    if (type == kFillRgn || type == kFrameRgn) {
        brush = BrushAt(f.U32(offsetof(R, ihBrush)), stock);
        if (!brush) return f.Ok();  // like a bad handle, a missing brush draws nothing
    }
    // A null brush tells FillRegion to use the current one. The table sends only the four region
    // types here, so the default case is FRAMERGN, and `brush` cannot be null there because of the
    // return above.
    switch (type) {
        case kFillRgn: canvas_.FillRegion(rects, brush); break;
        case kPaintRgn: canvas_.FillRegion(rects, nullptr); break;
        case kInvertRgn: canvas_.InvertRegion(rects); break;
        default: canvas_.FrameRegion(rects, *brush, f.I32(offsetof(R, width)), f.I32(offsetof(R, height))); break;
    }
    return f.Ok();
}

// POLYDRAW and POLYDRAW16: bounds, count, the points, then a type byte for each.
bool EmfPlayer::PolyDraw(Fields& f, bool small) {
    const uint64_t count = f.U32(offsetof(EmrPolyDraw, count));
    std::vector<Point> pts;
    // Points also limits `count` to what the record can hold, so the offset worked out next stays
    // small.
    if (!f.Ok() || !Points(f, sizeof(EmrPolyDraw), count, small, pts)) return false;
    // Three 16-bit points end at 28 + 3 * 4 = 40, so their three type bytes are at 40 to 42.
    ByteView types = f.Slice(sizeof(EmrPolyDraw) + count * (small ? 4 : 8), count);
    if (!f.Ok()) return false;
    canvas_.PolyDraw(pts, std::vector<uint8_t>(types.begin(), types.end()));
    return true;
}

// A 32-bit BI_RGB bitmap blended with AC_SRC_ALPHA keeps premultiplied alpha in its
// fourth byte, which the DIB reader takes as padding; it is read here.
static bool PremultipliedDib(ByteView info, ByteView bits, Image& image) {
    using H = BitmapInfoHeader;
    Fields h(info);
    // Held in 64 bits so that the lowest 32-bit height can be negated without overflow.
    const int64_t width = h.I32(offsetof(H, width)), height = h.I32(offsetof(H, height));
    // Anything but an uncompressed 32-bit bitmap with a full header and a real size is turned
    // down. The caller then decodes it the ordinary way.
    if (!h.Ok() || h.U32(offsetof(H, size)) < sizeof(H) || h.U16(offsetof(H, bitCount)) != 32 ||
        h.U32(offsetof(H, compression)) != 0 || width <= 0 || height == 0)
        return false;
    // Pixels of 4 bytes fill whole 4-byte units, so the rows have no padding between them. The
    // width is positive here, so the division below never divides by 0.
    const uint64_t rows = static_cast<uint64_t>(std::llabs(height)), rowBytes = static_cast<uint64_t>(width) * 4;
    // The bits must hold all rows before an image of that size is allocated, so a small record
    // cannot claim a huge bitmap.
    if (rows > bits.size() / rowBytes || image.pixels.Allocate(width, rows, false) != Status::Ok) return false;
    ByteReader r(bits);
    for (uint64_t y = 0; y < rows; ++y) {
        // A positive height stores the bottom row first, so with 3 rows stored row 0 goes to image
        // row 2. A negative height is stored top first and keeps its order.
        uint32_t* out = image.pixels.Row(static_cast<uint32_t>(height > 0 ? rows - 1 - y : y));
        for (uint64_t x = 0; x < static_cast<uint64_t>(width); ++x) {
            uint32_t v = 0;
            // The bytes are blue, green, red, alpha, so read as little-endian they give
            // 0xAARRGGBB.
            r.U32LE(y * rowBytes + x * 4, v);
            // The image holds straight alpha, so the colours are divided back out of the
            // premultiplied form.
            out[x] = Unpremultiply(v);
        }
    }
    return true;
}

// ALPHABLEND: laid out as STRETCHBLT, with BLENDFUNCTION (operation, flags, constant
// alpha, alpha format) where the raster operation would be. Composited over.
bool EmfPlayer::AlphaBlend(Fields& f) {
    using R = EmrStretchBlt;
    const Point dest{double(f.I32(offsetof(R, xDest))), double(f.I32(offsetof(R, yDest)))};
    const Point size{double(f.I32(offsetof(R, cxDest))), double(f.I32(offsetof(R, cyDest)))};
    // Unlike BITBLT this record has a source size of its own, at the same place as in STRETCHBLT.
    const double src[4] = {double(f.I32(offsetof(R, xSrc))), double(f.I32(offsetof(R, ySrc))),
                           double(f.I32(offsetof(R, cxSrc))), double(f.I32(offsetof(R, cySrc)))};
    // For a blend value of 0x01800000 the top byte, 1, says the bitmap has its own alpha, and the
    // next, 0x80, is a constant alpha of 128 / 255, about 0.5.
    const uint32_t blend = f.U32(offsetof(R, rop)), cbBmi = f.U32(offsetof(R, cbBmiSrc));
    // Without a source bitmap there is nothing to blend, so the record draws nothing and counts as
    // played.
    if (!f.Ok() || cbBmi == 0) return f.Ok();
    ByteView info = f.Slice(f.U32(offsetof(R, offBmiSrc)), cbBmi);
    ByteView bits = f.Slice(f.U32(offsetof(R, offBitsSrc)), f.U32(offsetof(R, cbBitsSrc)));
    if (!f.Ok()) return false;
    // The alpha reader is tried first, when the record asks for it. If it turns the bitmap down,
    // the ordinary decoder takes over and the bitmap blends at the constant alpha.
    const auto bitmap = canvas_.DecodeOnce(info.data(), metafile::DibPixels(info), [&](metafile::Bitmap& out) {
        return ((blend >> 24 & kAcSrcAlpha) && PremultipliedDib(info, bits, out.image)) ||
            metafile::DecodeBlitSource(info, bits, out.image, out.bottomUp);
    });
    if (bitmap) canvas_.AlphaBlend(bitmap->image, src, dest, size, (blend >> 16 & 0xFF) / 255.0);
    return true;
}

// ETO_GLYPH_INDEX: the string holds 16-bit glyph numbers of the font's face.
bool EmfPlayer::GlyphText(Fields& f, Point ref, uint64_t chars, uint32_t options, const std::vector<double>& dx,
                          const Point* rect) {
    const uint64_t at = f.U32(offsetof(EmrExtTextOut, offString));
    // TextOut's check is not enough here: for EXTTEXTOUTA it covers one byte per character, while
    // glyph numbers take two.
    if (!f.Ok() || at > f.Size() || chars > (f.Size() - at) / 2) return false;
    std::vector<uint32_t> glyphs(static_cast<size_t>(chars));
    for (uint64_t i = 0; i < chars; ++i) glyphs[i] = f.U16(at + i * 2);
    if (!f.Ok()) return false;
    canvas_.GlyphText(ref, glyphs, dx, options, rect);
    return true;
}

bool EmfPlayer::Arc(uint32_t type, Fields& f) {
    // The table sends only the four arc types here, so what is left at the end is a pie.
    const Canvas::ArcKind kind = type == kArc ? Canvas::ArcKind::kArc
        : type == kArcTo                      ? Canvas::ArcKind::kArcTo
        : type == kChord                      ? Canvas::ArcKind::kChord
                                              : Canvas::ArcKind::kPie;
    // Two corners of the ellipse's box, then the points that set where the arc starts and where it
    // ends.
    const Point a = f.PointL(8), b = f.PointL(16), s = f.PointL(24), e = f.PointL(32);
    if (f.Ok()) canvas_.Arc(kind, a, b, s, e);
    return f.Ok();
}

void EmfPlayer::WorldTransform(uint32_t type, Fields& f) {
    double xf[6];
    // The six matrix values are 32-bit floats in bytes 8 to 31.
    for (int i = 0; i < 6; ++i) xf[i] = f.F32(8 + i * 4);
    // Mode 4 replaces the current transform. SETWORLDTRANSFORM ends after the matrix and has no
    // mode to read, while MODIFYWORLDTRANSFORM has it at byte 32.
    if (f.Ok()) canvas_.ModifyWorldTransform(xf, type == kSetWorldTransform ? 4 : f.U32(32));
}

// A record's single value (a mode, a colour, an object index), or 0 when it has none.
uint32_t Value(Fields& f) { return f.Size() >= 12 ? f.U32(8) : 0; }

using Play = bool (*)(EmfPlayer& p, uint32_t type, Fields& f);

// Every record type played, by type. A handler returns false when its record is
// malformed: playback skips it. Unlisted types (EMF+ comments, palettes, ICM and the
// rest) change nothing we draw.
constexpr metafile::Record<Play> kRecords[] = {
    {kPolyBezier, [](EmfPlayer& p, uint32_t t, Fields& f) { return p.Poly(t, f, false); }},
    {kPolygon, [](EmfPlayer& p, uint32_t t, Fields& f) { return p.Poly(t, f, false); }},
    {kPolyline, [](EmfPlayer& p, uint32_t t, Fields& f) { return p.Poly(t, f, false); }},
    {kPolyBezierTo, [](EmfPlayer& p, uint32_t t, Fields& f) { return p.Poly(t, f, false); }},
    {kPolylineTo, [](EmfPlayer& p, uint32_t t, Fields& f) { return p.Poly(t, f, false); }},
    {kPolyPolyline, [](EmfPlayer& p, uint32_t t, Fields& f) { return p.PolyPoly(t, f, false); }},
    {kPolyPolygon, [](EmfPlayer& p, uint32_t t, Fields& f) { return p.PolyPoly(t, f, false); }},
    {kSetWindowExtEx, [](EmfPlayer& p, uint32_t, Fields& f) { return p.canvas_.SetWindowExt(f.PointL(8)), f.Ok(); }},
    {kSetWindowOrgEx, [](EmfPlayer& p, uint32_t, Fields& f) { return p.canvas_.SetWindowOrg(f.PointL(8)), f.Ok(); }},
    {kSetViewportExtEx,
     [](EmfPlayer& p, uint32_t, Fields& f) { return p.canvas_.SetViewportExt(f.PointL(8)), f.Ok(); }},
    {kSetViewportOrgEx,
     [](EmfPlayer& p, uint32_t, Fields& f) { return p.canvas_.SetViewportOrg(f.PointL(8)), f.Ok(); }},
    {kSetPixelV, [](EmfPlayer& p, uint32_t, Fields& f) { return p.canvas_.SetPixel(f.PointL(8), f.U32(16)), f.Ok(); }},
    {kSetMapMode, [](EmfPlayer& p, uint32_t, Fields& f) { return p.canvas_.SetMapMode(Value(f)), f.Ok(); }},
    {kSetBkMode, [](EmfPlayer& p, uint32_t, Fields& f) { return p.canvas_.SetBkMode(Value(f)), f.Ok(); }},
    {kSetPolyFillMode, [](EmfPlayer& p, uint32_t, Fields& f) { return p.canvas_.SetPolyFillMode(Value(f)), f.Ok(); }},
    {kSetRop2, [](EmfPlayer& p, uint32_t, Fields& f) { return p.canvas_.SetRop2(Value(f)), f.Ok(); }},
    {kSetTextAlign, [](EmfPlayer& p, uint32_t, Fields& f) { return p.canvas_.SetTextAlign(Value(f)), f.Ok(); }},
    {kSetTextColor, [](EmfPlayer& p, uint32_t, Fields& f) { return p.canvas_.SetTextColor(Value(f)), f.Ok(); }},
    {kSetBkColor, [](EmfPlayer& p, uint32_t, Fields& f) { return p.canvas_.SetBkColor(Value(f)), f.Ok(); }},
    {kOffsetClipRgn, [](EmfPlayer& p, uint32_t, Fields& f) { return p.canvas_.OffsetClip(f.PointL(8)), f.Ok(); }},
    {kMoveToEx, [](EmfPlayer& p, uint32_t, Fields& f) { return p.canvas_.MoveTo(f.PointL(8)), f.Ok(); }},
    {kExcludeClipRect,
     [](EmfPlayer& p, uint32_t, Fields& f) { return p.canvas_.ExcludeClipRect(f.PointL(8), f.PointL(16)), f.Ok(); }},
    {kIntersectClipRect,
     [](EmfPlayer& p, uint32_t, Fields& f) { return p.canvas_.IntersectClipRect(f.PointL(8), f.PointL(16)), f.Ok(); }},
    {kScaleViewportExtEx,
     [](EmfPlayer& p, uint32_t, Fields& f) {
         // Each axis has a multiplier and then a divisor: x in bytes 8 and 12, y in bytes 16 and
         // 20.
         return p.canvas_.ScaleViewportExt(f.I32(8), f.I32(12), f.I32(16), f.I32(20)), f.Ok();
     }},
    {kScaleWindowExtEx,
     [](EmfPlayer& p, uint32_t, Fields& f) {
         return p.canvas_.ScaleWindowExt(f.I32(8), f.I32(12), f.I32(16), f.I32(20)), f.Ok();
     }},
    {kSaveDC, [](EmfPlayer& p, uint32_t, Fields& f) { return p.canvas_.SaveDC(), f.Ok(); }},
    {kRestoreDC, [](EmfPlayer& p, uint32_t, Fields& f) { return p.canvas_.RestoreDC(f.I32(8)), f.Ok(); }},
    {kSetWorldTransform, [](EmfPlayer& p, uint32_t t, Fields& f) { return p.WorldTransform(t, f), f.Ok(); }},
    {kModifyWorldTransform, [](EmfPlayer& p, uint32_t t, Fields& f) { return p.WorldTransform(t, f), f.Ok(); }},
    {kSelectObject,
     [](EmfPlayer& p, uint32_t, Fields& f) {
         // Read before the check because Ok tells only about reads already made.
         const uint32_t index = Value(f);
         if (f.Ok()) p.Select(index);
         return f.Ok();
     }},
    {kCreatePen, [](EmfPlayer& p, uint32_t, Fields& f) { return p.CreatePen(f, false); }},
    {kCreateBrushIndirect, [](EmfPlayer& p, uint32_t, Fields& f) { return p.CreateBrush(f); }},
    {kDeleteObject,
     [](EmfPlayer& p, uint32_t, Fields& f) {
         const uint32_t index = Value(f);
         // Resetting the slot frees it for a later create record. A stock handle has its high bit
         // set and is always past the table's end, so deleting one does nothing.
         if (f.Ok() && index < p.objects_.size()) p.objects_[index] = Object{};
         return f.Ok();
     }},
    {kAngleArc,
     [](EmfPlayer& p, uint32_t, Fields& f) {
         // The centre, an unsigned radius, then the start and sweep angles as floats.
         return p.canvas_.AngleArc(f.PointL(8), f.U32(16), f.F32(20), f.F32(24)), f.Ok();
     }},
    {kEllipse, [](EmfPlayer& p, uint32_t, Fields& f) { return p.canvas_.Ellipse(f.PointL(8), f.PointL(16)), f.Ok(); }},
    {kRectangle,
     [](EmfPlayer& p, uint32_t, Fields& f) { return p.canvas_.Rectangle(f.PointL(8), f.PointL(16)), f.Ok(); }},
    {kRoundRect,
     [](EmfPlayer& p, uint32_t, Fields& f) {
         // The two corners of the box, then the width and height of the ellipse that rounds its
         // corners.
         return p.canvas_.RoundRect(f.PointL(8), f.PointL(16), f.PointL(24)), f.Ok();
     }},
    {kArc, [](EmfPlayer& p, uint32_t t, Fields& f) { return p.Arc(t, f); }},
    {kChord, [](EmfPlayer& p, uint32_t t, Fields& f) { return p.Arc(t, f); }},
    {kPie, [](EmfPlayer& p, uint32_t t, Fields& f) { return p.Arc(t, f); }},
    {kSelectPalette, [](EmfPlayer& p, uint32_t, Fields& f) { return p.SelectPalette(f); }},
    {kCreatePalette, [](EmfPlayer& p, uint32_t, Fields& f) { return p.CreatePalette(f); }},
    {kSetPaletteEntries, [](EmfPlayer& p, uint32_t, Fields& f) { return p.SetPaletteEntries(f); }},
    {kResizePalette, [](EmfPlayer& p, uint32_t, Fields& f) { return p.ResizePalette(f); }},
    {kLineTo, [](EmfPlayer& p, uint32_t, Fields& f) { return p.canvas_.LineTo(f.PointL(8)), f.Ok(); }},
    {kArcTo, [](EmfPlayer& p, uint32_t t, Fields& f) { return p.Arc(t, f); }},
    {kPolyDraw, [](EmfPlayer& p, uint32_t, Fields& f) { return p.PolyDraw(f, false); }},
    {kSetArcDirection, [](EmfPlayer& p, uint32_t, Fields& f) { return p.canvas_.SetArcDirection(Value(f)), f.Ok(); }},
    {kSetMiterLimit, [](EmfPlayer& p, uint32_t, Fields& f) { return p.canvas_.SetMiterLimit(Value(f)), f.Ok(); }},
    {kBeginPath, [](EmfPlayer& p, uint32_t, Fields& f) { return p.canvas_.BeginPath(), f.Ok(); }},
    {kEndPath, [](EmfPlayer& p, uint32_t, Fields& f) { return p.canvas_.EndPath(), f.Ok(); }},
    {kCloseFigure, [](EmfPlayer& p, uint32_t, Fields& f) { return p.canvas_.CloseFigure(), f.Ok(); }},
    {kFillPath, [](EmfPlayer& p, uint32_t, Fields& f) { return p.canvas_.FillPath(), f.Ok(); }},
    {kStrokeAndFillPath, [](EmfPlayer& p, uint32_t, Fields& f) { return p.canvas_.StrokeAndFillPath(), f.Ok(); }},
    {kStrokePath, [](EmfPlayer& p, uint32_t, Fields& f) { return p.canvas_.StrokePath(), f.Ok(); }},
    {kSelectClipPath, [](EmfPlayer& p, uint32_t, Fields& f) { return p.canvas_.SelectClipPath(Value(f)), f.Ok(); }},
    {kAbortPath, [](EmfPlayer& p, uint32_t, Fields& f) { return p.canvas_.AbortPath(), f.Ok(); }},
    {kFillRgn, [](EmfPlayer& p, uint32_t t, Fields& f) { return p.RegionRecord(t, f); }},
    {kFrameRgn, [](EmfPlayer& p, uint32_t t, Fields& f) { return p.RegionRecord(t, f); }},
    {kInvertRgn, [](EmfPlayer& p, uint32_t t, Fields& f) { return p.RegionRecord(t, f); }},
    {kPaintRgn, [](EmfPlayer& p, uint32_t t, Fields& f) { return p.RegionRecord(t, f); }},
    {kExtSelectClipRgn, [](EmfPlayer& p, uint32_t, Fields& f) { return p.ClipRegion(f); }},
    {kBitBlt, [](EmfPlayer& p, uint32_t, Fields& f) { return p.BitBlt(f, false, false); }},
    {kStretchBlt, [](EmfPlayer& p, uint32_t, Fields& f) { return p.BitBlt(f, true, false); }},
    {kSetDIBitsToDevice, [](EmfPlayer& p, uint32_t, Fields& f) { return p.StretchDIBits(f, true); }},
    {kStretchDIBits, [](EmfPlayer& p, uint32_t, Fields& f) { return p.StretchDIBits(f, false); }},
    {kExtCreateFontIndirectW, [](EmfPlayer& p, uint32_t, Fields& f) { return p.CreateFont(f); }},
    {kExtTextOutA, [](EmfPlayer& p, uint32_t, Fields& f) { return p.TextOut(f, false); }},
    {kExtTextOutW, [](EmfPlayer& p, uint32_t, Fields& f) { return p.TextOut(f, true); }},
    {kPolyBezier16, [](EmfPlayer& p, uint32_t t, Fields& f) { return p.Poly(t, f, true); }},
    {kPolygon16, [](EmfPlayer& p, uint32_t t, Fields& f) { return p.Poly(t, f, true); }},
    {kPolyline16, [](EmfPlayer& p, uint32_t t, Fields& f) { return p.Poly(t, f, true); }},
    {kPolyBezierTo16, [](EmfPlayer& p, uint32_t t, Fields& f) { return p.Poly(t, f, true); }},
    {kPolylineTo16, [](EmfPlayer& p, uint32_t t, Fields& f) { return p.Poly(t, f, true); }},
    {kPolyPolyline16, [](EmfPlayer& p, uint32_t t, Fields& f) { return p.PolyPoly(t, f, true); }},
    {kPolyPolygon16, [](EmfPlayer& p, uint32_t t, Fields& f) { return p.PolyPoly(t, f, true); }},
    {kPolyDraw16, [](EmfPlayer& p, uint32_t, Fields& f) { return p.PolyDraw(f, true); }},
    {kCreateMonoBrush, [](EmfPlayer& p, uint32_t, Fields& f) { return p.CreatePatternBrush(f); }},
    {kCreateDibPatternBrushPt, [](EmfPlayer& p, uint32_t, Fields& f) { return p.CreatePatternBrush(f); }},
    {kExtCreatePen, [](EmfPlayer& p, uint32_t, Fields& f) { return p.CreatePen(f, true); }},
    {kAlphaBlend, [](EmfPlayer& p, uint32_t, Fields& f) { return p.AlphaBlend(f); }},
    {kGradientFill, [](EmfPlayer& p, uint32_t, Fields& f) { return p.GradientFill(f); }},
};
// FindRecord needs the entries in ascending order of type. Place a new one by its number, not its
// name: kPolyDraw is 56 and so stands between kArcTo and kSetArcDirection.
static_assert(metafile::SortedByType(kRecords));

// A type without an entry is no error: nothing has been read yet, and the result is just the
// reader's state.
bool EmfPlayer::PlayRecord(uint32_t type, Fields& f) {
    const Play play = metafile::FindRecord(kRecords, type);
    return play ? play(*this, type, f) : f.Ok();
}

// The reference device's size in millimetres: from the header extension's micrometres
// when they can be trusted (see the size rules above), else the whole millimetres.
Point DeviceMillimeters(Fields& h) {
    // The first byte after the micrometres: 88 + 20 = 108.
    constexpr uint64_t kEnd = sizeof(EmfHeader) + sizeof(EmfHeaderExtension);
    const Point mm = h.PointL(offsetof(EmfHeader, millimeters));
    if (h.U32(offsetof(EmfHeader, size)) < kEnd) return mm;
    // A description that starts before byte 108 takes up the bytes where the micrometres would be,
    // so what is read there would be text. A length of 0 means there is no description and its
    // offset does not matter.
    const bool description =
        h.U32(offsetof(EmfHeader, descriptionLength)) != 0 && h.U32(offsetof(EmfHeader, descriptionOffset)) < kEnd;
    // The same test for the pixel-format data. Its fields are in the extension itself, so they are
    // read only after the header has proved long enough.
    const bool pixelFormat = h.U32(sizeof(EmfHeader) + offsetof(EmfHeaderExtension, pixelFormatSize)) != 0 &&
        h.U32(sizeof(EmfHeader) + offsetof(EmfHeaderExtension, pixelFormatOffset)) < kEnd;
    const Point um = h.PointL(sizeof(EmfHeader) + offsetof(EmfHeaderExtension, micrometers));
    if (!h.Ok() || description || pixelFormat || um.x <= 0 || um.y <= 0) return mm;
    // 320123 micrometres give 320.123 mm, which agrees with a stated 320 mm and is used. Against a
    // stated 340 mm the difference is over 1 and the whole millimetres win.
    const Point fine{um.x / 1000, um.y / 1000};
    if (std::fabs(fine.x - mm.x) > 1 || std::fabs(fine.y - mm.y) > 1) return mm;
    return fine;
}

// Picture size and the device-to-pixel map from the header: the frame at the reference
// device's resolution, or the bounds when the frame is empty or unusable.
Status Geometry(Fields& h, uint32_t& width, uint32_t& height, Point& origin, Point& scale, Point& ppmm, Image& image) {
    // Reads the corners as whole numbers, since both rectangles need exact comparisons and the
    // bounds are inclusive.
    auto rect = [&h](uint64_t at) { return RectL{h.I32(at), h.I32(at + 4), h.I32(at + 8), h.I32(at + 12)}; };
    const RectL bounds = rect(offsetof(EmfHeader, bounds)), frame = rect(offsetof(EmfHeader, frame));
    const Point device = h.PointL(offsetof(EmfHeader, device));
    const Point mm = DeviceMillimeters(h);
    const bool deviceKnown = device.x > 0 && device.y > 0 && mm.x > 0 && mm.y > 0;
    // Pixels per millimetre on each axis. When the device is unknown this falls back to 96 dots
    // per inch, and the size then comes from the bounds, as the frame is used only with a known
    // device.
    ppmm = deviceKnown ? Point{device.x / mm.x, device.y / mm.y} : Point{96 / 25.4, 96 / 25.4};
    double w = 0, hgt = 0;
    if (deviceKnown && frame.right > frame.left && frame.bottom > frame.top) {
        // The frame is in hundredths of a millimetre. A device of 1920 pixels and 480 mm has 4
        // pixels per mm, so a frame from 0 to 10000 is 100 mm or 400 pixels wide. Converting to
        // double first keeps the subtraction from overflowing.
        w = (double(frame.right) - frame.left) / 100 * ppmm.x;
        hgt = (double(frame.bottom) - frame.top) / 100 * ppmm.y;
        origin = {frame.left / 100.0 * ppmm.x, frame.top / 100.0 * ppmm.y};
    }
    // Also taken when the frame was not used, as both sizes are then still 0, and when it comes to
    // less than half a pixel.
    if (w < 0.5 || hgt < 0.5) {
        if (bounds.right < bounds.left || bounds.bottom < bounds.top)
            return Fail(image, Status::CorruptData, "EMF", "has an empty frame");
        // The bounds include their last pixel, hence the 1: from 0 to 99 is 100 pixels. A
        // single-pixel picture has equal edges and is still accepted.
        w = double(bounds.right) - bounds.left + 1;
        hgt = double(bounds.bottom) - bounds.top + 1;
        // Replaces an origin taken from a frame that proved too small, so size and origin come
        // from the same rectangle.
        origin = {double(bounds.left), double(bounds.top)};
    }
    if (!metafile::FitPictureSize(w, hgt, width, height))
        return Fail(image, Status::CorruptData, "EMF", "has an unusable frame");
    // Output pixels per device pixel. The size in whole pixels can differ from `w` and `hgt`, and
    // this makes up for it: 200 pixels for a `w` of 400 gives 0.5.
    scale = {width / w, height / hgt};
    return Status::Ok;
}

// Calls `visit(type, record)` for each record after the header up to EOF or the first
// record that does not fit; `visit` returns false to stop. Each record is at least 8
// bytes and a multiple of 4 long, so the walk always ends.
template <typename Visit>
void Walk(ByteView bytes, uint64_t headerSize, Visit visit) {
    ByteReader r(bytes);
    // Runs while at least a type and a size can still be read. The position is 64 bits wide, so
    // adding 32-bit sizes does not wrap it.
    for (uint64_t at = headerSize; r.Has(at, 8);) {
        uint32_t type = 0, size = 0;
        r.U32LE(at, type);
        r.U32LE(at + 4, size);
        ByteView record;
        // A size below 8 could leave the position where it is and loop for ever. A second header
        // record also ends the walk, and neither it nor the EOF record is passed to `visit`.
        if (size < 8 || size % 4 != 0 || !r.Slice(at, size, record) || type == kEof || type == kHeader) return;
        if (!visit(type, record)) return;
        at += size;
    }
}

// A decoded metafile, kept as its records and replayed for each draw. Decode hands over only the
// records that frame correctly, with the header cut off, and the constructor settles once whether
// EMF+ playback applies. Each Play builds new players, so objects and EMF+ state do not leak from
// one draw into the next; only the picture cache is kept.
class EmfPicture final : public VectorPicture {
public:
    EmfPicture(ByteView records, uint32_t width, uint32_t height, Point origin, Point scale, Point ppmm)
        : VectorPicture(records, width, height, origin, scale, ppmm), plus_(metafile::StartsWithEmfPlus(records)) {}

private:
    void Play(Canvas& canvas) const override {
        EmfPlayer player(canvas);
        std::optional<metafile::EmfPlusPlayer> plus;
        // The EMF+ player exists only for files that start with an EMF+ header. In other files a
        // comment record goes to the EMF player, which has no entry for it and does nothing.
        if (plus_) plus.emplace(canvas, &pictures_);
        // The header length is 0 because Decode has already cut the header off.
        Walk(Bytes(), 0, [&](uint32_t type, ByteView record) {
            Fields f(record);
            // Charged before the record is looked at, so records that are then skipped or
            // malformed count too.
            canvas.ChargeRecord();
            if (plus) {
                // Only comment records can carry EMF+ data. Other comments give an empty view and
                // are treated like any EMF record.
                ByteView records = type == kGdiComment ? metafile::EmfPlusRecords(record) : ByteView{};
                if (!records.empty()) return plus->PlayRecords(records) && canvas.Healthy();
                // In such a file the EMF records may repeat what the EMF+ records draw, so outside
                // the span where EMF+ hands over to them they are passed by, and the walk goes on.
                if (!plus->EmfRecordsPlayed()) return true;
            }
            // A record malformed for its type is skipped: the records after it frame on their own.
            player.PlayRecord(type, f);
            // The handler's result is not used; only the state of the canvas can end the drawing
            // early.
            return canvas.Healthy();
        });
    }

    bool plus_;
    // Mutable because Play is const but fills the cache, which lets later draws use it again.
    mutable metafile::PlusPictureCache pictures_;
};

Status Decode(ByteView bytes, Image& image) {
    Fields header(bytes);
    const uint32_t headerSize = header.U32(offsetof(EmfHeader, size));
    // The size has already been read, but nothing uses it until this check has passed.
    if (bytes.size() < sizeof(EmfHeader) || !header.Ok())
        return Fail(image, Status::CorruptData, "EMF", "has a truncated header");
    // The header must lie wholly inside the file, as the records are cut out from `headerSize` on.
    // The multiple of 4 keeps them on the alignment that Walk asks of each record.
    if (headerSize < sizeof(EmfHeader) || headerSize % 4 != 0 || headerSize > bytes.size())
        return Fail(image, Status::CorruptData, "EMF", "has an invalid header size");
    uint32_t width = 0, height = 0;
    Point origin, scale, ppmm;
    Status status = Geometry(header, width, height, origin, scale, ppmm, image);
    if (status != Status::Ok) return status;
    // Only the records that frame correctly are kept: playback ends where they do.
    uint64_t end = headerSize;
    // The same walk as in playback, so both agree on where the records end. With a 108-byte header
    // and records of 12 and 16 bytes `end` becomes 136, and 28 bytes are kept.
    Walk(bytes, headerSize, [&end](uint32_t, ByteView record) {
        end += record.size();
        return true;
    });
    image.vector =
        std::make_shared<EmfPicture>(bytes.subspan(headerSize, end - headerSize), width, height, origin, scale, ppmm);
    // Records need not paint the whole frame, so the background may show through.
    image.opaque = false;
    return Status::Ok;
}

}  // namespace

// Decode allocates, and a failed allocation throws, so callers reach it only through this wrapper.
Status DecodeEMF(ByteView bytes, Image& image) { return metafile::DecodeWithoutThrowing("EMF", Decode, bytes, image); }

// The header's frame (or bounds) at the reference device's resolution, as the player sizes it.
bool ProbeEMF(ByteView bytes, uint32_t& width, uint32_t& height) {
    // Makes the same header checks as Decode and uses the same Geometry, so a probed size matches
    // the decoded one. The records are not walked. If the two ever differ, callers get a size the
    // decoder does not keep to.
    Fields header(bytes);
    const uint32_t headerSize = header.U32(offsetof(EmfHeader, size));
    if (bytes.size() < sizeof(EmfHeader) || !header.Ok() || headerSize < sizeof(EmfHeader) || headerSize % 4 != 0 ||
        headerSize > bytes.size())
        return false;
    Point origin, scale, ppmm;
    // Geometry reports its failures into an image; a probe needs only yes or no, so this one is
    // thrown away.
    Image ignored;
    return Geometry(header, width, height, origin, scale, ppmm, ignored) == Status::Ok;
}

}  // namespace imaging
