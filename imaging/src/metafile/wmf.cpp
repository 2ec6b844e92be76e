// The Windows-metafile decoder and player. Decoding checks the header, sizes the picture
// and walks the records once; each draw plays them onto a Canvas. The picture's window
// (the placeable bounding box, or the file's own window extent) is mapped onto the whole
// picture; the file's window records move that mapping, its viewport and map-mode
// records are left to the player. Region objects hold their scans as rectangles in
// logical units, for the region fills and as the clip.
//
// A record too short or too long for its function is skipped; playback ends only at a
// record that does not fit in the file or is shorter than its own header.
//
// Size rules: a placeable header's bounding box at its units per inch, shown at 96 DPI;
// else the file's first window extent, one logical unit a pixel; else the box around what
// the records draw, one logical unit a pixel. A file that has none of these fails.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>

#include <cairo.h>

#include "codecs/codecs.h"
#include "metafile/canvas.h"
#include "metafile/picture.h"
#include "metafile/records.h"

namespace imaging {

using metafile::Canvas;
using metafile::Fields;
using metafile::Object;
using metafile::Point;

namespace {

#pragma pack(push, 1)
// Reference: https://learn.microsoft.com/openspecs/windows_protocols/ms-wmf/ (2.3.2.3 META_PLACEABLE)
struct WmfPlaceable {
    uint32_t key;  // 0x9AC6CDD7
    uint16_t hwmf;
    int16_t left, top, right, bottom;  // in logical units
    uint16_t inch;                     // logical units per inch
    uint32_t reserved;
    uint16_t checksum;
};
// Reference: https://learn.microsoft.com/openspecs/windows_protocols/ms-wmf/ (2.3.2.2 META_HEADER)
struct WmfHeader {
    uint16_t type, headerSize, version;
    uint32_t size;  // in 16-bit words
    uint16_t objects;
    uint32_t maxRecord;
    uint16_t members;
};
// Reference: https://learn.microsoft.com/openspecs/windows_protocols/ms-wmf/ (2.2.2.1 Bitmap16)
struct Bitmap16 {
    int16_t type, width, height, widthBytes;
    uint8_t planes, bitsPixel;  // then the bits: rows top-down, each widthBytes long
};
#pragma pack(pop)
static_assert(sizeof(WmfPlaceable) == 22 && sizeof(WmfHeader) == 18 && sizeof(Bitmap16) == 10);

// Record functions, [MS-WMF] 2.1.1.1.
enum : uint16_t {
    kEof = 0x0000,
    kSaveDC = 0x001E,
    kRealizePalette = 0x0035,
    kSetPalEntries = 0x0037,
    kCreatePalette = 0x00F7,
    kResizePalette = 0x0139,
    kSelectPalette = 0x0234,
    kSetBkMode = 0x0102,
    kSetPolyFillMode = 0x0106,
    kRestoreDC = 0x0127,
    kSelectObject = 0x012D,
    kSetTextAlign = 0x012E,
    kDibCreatePatternBrush = 0x0142,
    kDeleteObject = 0x01F0,
    kCreatePatternBrush = 0x01F9,
    kBitBlt = 0x0922,
    kStretchBlt = 0x0B23,
    kSetBkColor = 0x0201,
    kSetTextColor = 0x0209,
    kSetWindowOrg = 0x020B,
    kSetWindowExt = 0x020C,
    kOffsetWindowOrg = 0x020F,
    kLineTo = 0x0213,
    kMoveTo = 0x0214,
    kOffsetClipRgn = 0x0220,
    kCreatePenIndirect = 0x02FA,
    kCreateFontIndirect = 0x02FB,
    kCreateBrushIndirect = 0x02FC,
    kPolygon = 0x0324,
    kPolyline = 0x0325,
    kScaleWindowExt = 0x0410,
    kExcludeClipRect = 0x0415,
    kIntersectClipRect = 0x0416,
    kEllipse = 0x0418,
    kRectangle = 0x041B,
    kSetPixel = 0x041F,
    kTextOut = 0x0521,
    kPolyPolygon = 0x0538,
    kRoundRect = 0x061C,
    kPatBlt = 0x061D,
    kCreateRegion = 0x06FF,
    kArc = 0x0817,
    kPie = 0x081A,
    kChord = 0x0830,
    kDibBitBlt = 0x0940,
    kExtTextOut = 0x0A32,
    kDibStretchBlt = 0x0B41,
    kSetDibToDev = 0x0D33,
    kStretchDib = 0x0F43,
};

enum : uint16_t {
    kSetRop2 = 0x0104,
    kInvertRegion = 0x012A,
    kPaintRegion = 0x012B,
    kSelectClipRegion = 0x012C,
    kFillRegion = 0x0228,
    kFrameRegion = 0x0429,
};

#pragma pack(push, 1)
// Reference: https://learn.microsoft.com/openspecs/windows_protocols/ms-wmf/ (2.2.1.5 Region, 2.2.2.17 Scan)
struct WmfRegion {
    int16_t nextInChain, objectType;
    int32_t objectCount;
    int16_t regionSize, scanCount, maxScan;
    int16_t left, top, right, bottom;  // then the scans: count, top, bottom, count / 2 (left, right), count
};
#pragma pack(pop)
static_assert(sizeof(WmfRegion) == 22);

constexpr uint64_t kParams = 6;  // record size (4 bytes) and function (2)
constexpr size_t kMaxObjects = 65535;

// A device-dependent bitmap whose bits start at `bitsAt`: one plane of 1 bit a pixel (0
// black, 1 white: the colours the default text and background colours give it), or of
// 24 or 32 bits (blue, green, red). Others are not decoded.
bool DecodeBitmap16(Fields& f, uint64_t at, uint64_t bitsAt, Image& out) {
    using B = Bitmap16;
    const int64_t width = f.I16(at + offsetof(B, width)), height = f.I16(at + offsetof(B, height));
    const uint64_t rowBytes = f.U16(at + offsetof(B, widthBytes));
    const uint8_t planes = f.U8(at + offsetof(B, planes)), bits = f.U8(at + offsetof(B, bitsPixel));
    if (!f.Ok() || width <= 0 || height <= 0 || planes != 1 || (bits != 1 && bits != 24 && bits != 32) ||
        rowBytes < (uint64_t(width) * bits + 7) / 8 || bitsAt > f.Size() ||
        rowBytes * uint64_t(height) > f.Size() - bitsAt)
        return false;
    if (out.pixels.Allocate(uint64_t(width), uint64_t(height), false) != Status::Ok) return false;
    const ByteView data = f.Slice(bitsAt, rowBytes * uint64_t(height));
    for (int64_t y = 0; y < height; ++y) {
        const uint8_t* row = data.data() + uint64_t(y) * rowBytes;
        uint32_t* px = out.pixels.Row(static_cast<uint32_t>(y));
        for (int64_t x = 0; x < width; ++x) {
            if (bits == 1) {
                px[x] = (row[x / 8] >> (7 - x % 8) & 1) ? Argb(255, 255, 255, 255) : Argb(255, 0, 0, 0);
            } else {
                const uint8_t* p = row + x * (bits / 8);
                px[x] = Argb(255, p[2], p[1], p[0]);
            }
        }
    }
    out.opaque = true;
    return true;
}

// The pixel count a Bitmap16 header at `at` states, before anything is decoded.
uint64_t Bitmap16Pixels(Fields& f, uint64_t at) {
    const int64_t width = f.I16(at + offsetof(Bitmap16, width)), height = f.I16(at + offsetof(Bitmap16, height));
    return uint64_t(std::llabs(width)) * uint64_t(std::llabs(height));
}

class WmfPlayer {
public:
    WmfPlayer(Canvas& canvas, size_t objects) : canvas_(canvas), objects_(std::min(objects, kMaxObjects)) {}
    // Plays one record; false when it is malformed for its type (playback skips it).
    bool PlayRecord(uint16_t function, Fields& f);

    // What the record table's handlers call.
    bool CreatePen(Fields& f);
    bool CreateBrush(Fields& f);
    bool Poly(uint16_t function, Fields& f);
    bool PolyPolygon(Fields& f);
    bool Box(uint16_t function, Fields& f);
    bool Arc(uint16_t function, Fields& f);
    // New objects take the lowest free slot, as the system's table does.
    void Add(Object o);
    Point At(Fields& f, uint64_t at) { return {double(f.I16(at + 2)), double(f.I16(at))}; }  // y comes first
    bool Points(Fields& f, uint64_t at, uint64_t count, std::vector<Point>& out);
    bool Font(Fields& f);
    bool PatternBrush(Fields& f);
    bool Bitmap16Brush(Fields& f);
    bool Text(Fields& f, bool extended);
    bool Blit(Fields& f, uint16_t function);
    void Select(uint16_t index);
    bool PaintRegion(Fields& f, bool paint);
    bool CreatePalette(Fields& f);
    bool SetPalEntries(Fields& f);
    bool ResizePalette(Fields& f);
    std::vector<uint32_t>* SelectedPalette();
    // A packed DIB split into its info (with the selected palette's colours when its table
    // holds palette indices) and its bits; false when its header is unusable.
    bool SplitDib(ByteView dib, uint16_t usage, ByteView& info, ByteView& bits, std::vector<uint8_t>& storage) const;
    bool BrushRegion(uint16_t function, Fields& f);
    bool CreateRegion(Fields& f);
    const Object* Table(uint16_t index, Object::Kind kind) const;

    Canvas& canvas_;
    std::vector<Object> objects_;
};

void WmfPlayer::Add(Object o) {
    for (Object& slot : objects_)
        if (slot.kind == Object::kNone) {
            slot = std::move(o);
            return;
        }
    if (objects_.size() < kMaxObjects) objects_.push_back(std::move(o));
}

void WmfPlayer::Select(uint16_t index) {
    if (index >= objects_.size()) return;
    const Object& o = objects_[index];
    if (o.kind == Object::kPen) canvas_.SetPen(o.pen);
    if (o.kind == Object::kBrush) canvas_.SetBrush(o.brush);
    if (o.kind == Object::kFont) canvas_.SetFont(o.font);
}

// Counts are checked against the record before anything is allocated.
bool WmfPlayer::Points(Fields& f, uint64_t at, uint64_t count, std::vector<Point>& out) {
    if (at > f.Size() || count > (f.Size() - at) / 4) return false;
    out.resize(static_cast<size_t>(count));
    for (uint64_t i = 0; i < count; ++i) out[i] = f.PointS(at + i * 4);
    return f.Ok();
}

// [MS-WMF] 2.2.1.2 Font: five 16-bit values, eight bytes, then a NUL-ended face name.
bool WmfPlayer::Font(Fields& f) {
    Object o;
    o.kind = Object::kFont;
    o.font.height = f.I16(kParams);
    o.font.escapement = f.I16(kParams + 4);
    o.font.weight = f.I16(kParams + 8);
    o.font.italic = f.U8(kParams + 10) != 0;
    o.font.underline = f.U8(kParams + 11) != 0;
    o.font.strikeout = f.U8(kParams + 12) != 0;
    if (!f.Ok()) return false;
    const uint64_t faceAt = kParams + 18;
    ByteView face = f.Slice(faceAt, faceAt < f.Size() ? std::min<uint64_t>(32, f.Size() - faceAt) : 0);
    std::u32string name = CodePageToUtf32(face);
    o.font.face = Utf32ToUtf8(name.substr(0, name.find(U'\0')));
    Add(std::move(o));
    return true;
}

// A DIB pattern brush; the device-dependent kinds and undecodable bitmaps become null brushes.
bool WmfPlayer::PatternBrush(Fields& f) {
    Object o;
    o.kind = Object::kBrush;
    o.brush.style = metafile::kBsNull;
    // The style and the colour usage. A BS_PATTERN brush carries a DIB too, and its colours
    // are in the DIB's table whatever the usage says.
    const uint16_t style = f.U16(kParams), usage = f.U16(kParams + 2);
    if (!f.Ok()) return false;
    ByteView dib = f.Slice(kParams + 4, f.Size() - std::min<uint64_t>(f.Size(), kParams + 4));
    if (canvas_.Measuring()) o.brush.style = metafile::kBsSolid;  // its bounds are all that count
    const auto tile = canvas_.DecodeOnce(dib.data(), metafile::DibPixels(dib), [&](metafile::Bitmap& out) {
        ByteView info, bits;
        std::vector<uint8_t> storage;
        return SplitDib(dib, style == metafile::kBsPattern ? 0 : usage, info, bits, storage) &&
            metafile::DecodeBlitSource(info, bits, out.image, out.bottomUp);
    });
    if (tile && (o.brush.pattern = metafile::PatternTile(tile->image))) o.brush.style = metafile::kBsDibPatternPt;
    Add(std::move(o));
    return true;
}

// Palette entries as the records hold them: red, green, blue, flags.
bool ReadEntries(Fields& f, uint64_t at, uint64_t count, std::vector<uint32_t>& out) {
    if (at > f.Size() || count > (f.Size() - at) / 4) return false;
    out.resize(count);
    for (uint64_t i = 0; i < count; ++i) out[i] = f.U32(at + i * 4) & 0xFFFFFF;
    return f.Ok();
}

bool WmfPlayer::SplitDib(ByteView dib, uint16_t usage, ByteView& info, ByteView& bits,
                         std::vector<uint8_t>& storage) const {
    uint64_t end = 0;
    if (usage == metafile::kDibPalColors && metafile::PaletteDibInfo(dib, canvas_.Palette(), storage, end)) {
        info = {storage.data(), storage.size()};
        bits = dib.subspan(end);
        return true;
    }
    const uint64_t infoLength = metafile::DibInfoLength(dib);
    if (infoLength == 0 || infoLength > dib.size()) return false;
    info = dib.first(infoLength);
    bits = dib.subspan(infoLength);
    return true;
}

// CREATEPALETTE: a Palette object (start, count, entries) into the table.
bool WmfPlayer::CreatePalette(Fields& f) {
    Object o(Object::kPalette);
    o.palette = std::make_shared<std::vector<uint32_t>>();
    if (!ReadEntries(f, kParams + 4, f.U16(kParams + 2), *o.palette)) return false;
    Add(std::move(o));
    return true;
}

// The table's palette that is selected now, if any: SETPALENTRIES and RESIZEPALETTE change it.
std::vector<uint32_t>* WmfPlayer::SelectedPalette() {
    for (Object& o : objects_)
        if (o.kind == Object::kPalette && o.palette.get() == &canvas_.Palette()) return o.palette.get();
    return nullptr;
}

bool WmfPlayer::SetPalEntries(Fields& f) {
    const uint16_t start = f.U16(kParams);
    std::vector<uint32_t> entries;
    if (!ReadEntries(f, kParams + 4, f.U16(kParams + 2), entries)) return false;
    if (std::vector<uint32_t>* palette = SelectedPalette())
        for (size_t i = 0; i < entries.size() && start < palette->size() && i < palette->size() - start; ++i)
            (*palette)[start + i] = entries[i];
    return true;
}

// RESIZEPALETTE: new entries are black.
bool WmfPlayer::ResizePalette(Fields& f) {
    const uint16_t count = f.U16(kParams);
    if (!f.Ok()) return false;
    if (std::vector<uint32_t>* palette = SelectedPalette()) palette->resize(count);
    return true;
}

// CREATEPATTERNBRUSH: a device-dependent bitmap's header, the 4 bytes of its bits'
// address and 18 reserved bytes, then its bits.
bool WmfPlayer::Bitmap16Brush(Fields& f) {
    Object o;
    o.kind = Object::kBrush;
    o.brush.style = metafile::kBsNull;
    if (canvas_.Measuring()) o.brush.style = metafile::kBsSolid;  // its bounds are all that count
    const auto tile =
        canvas_.DecodeOnce(f.Slice(kParams, 0).data(), Bitmap16Pixels(f, kParams), [&](metafile::Bitmap& out) {
            return DecodeBitmap16(f, kParams, kParams + sizeof(Bitmap16) + 4 + 18, out.image);
        });
    if (tile && (o.brush.pattern = metafile::PatternTile(tile->image))) o.brush.style = metafile::kBsDibPatternPt;
    Add(std::move(o));
    return true;
}

// TEXTOUT: length, string (padded to a word), y, x. EXTTEXTOUT: y, x, length, options,
// an optional rectangle, the string, then optional 16-bit advances.
bool WmfPlayer::Text(Fields& f, bool extended) {
    uint64_t at = kParams;
    Point ref;
    uint32_t options = 0;
    Point rect[2];
    int64_t length;
    if (extended) {
        ref = At(f, at);
        length = f.I16(at + 4);
        options = f.U16(at + 6);
        at += 8;
        if (options & (metafile::kEtoOpaque | metafile::kEtoClipped)) {
            rect[0] = f.PointS(at);
            rect[1] = f.PointS(at + 4);
            at += 8;
        }
    } else {
        length = f.I16(at);
        at += 2;
    }
    if (!f.Ok() || length < 0) return false;
    ByteView text = f.Slice(at, static_cast<uint64_t>(length));
    at += (static_cast<uint64_t>(length) + 1) & ~1ull;
    if (!extended) ref = At(f, at);
    if (!f.Ok()) return false;
    std::vector<double> dx;
    if (extended && at <= f.Size() && static_cast<uint64_t>(length) <= (f.Size() - at) / 2) {
        dx.resize(static_cast<size_t>(length));
        for (int64_t i = 0; i < length; ++i) dx[i] = f.I16(at + i * 2);
    }
    canvas_.Text(ref, canvas_.SymbolFontSelected() ? std::u32string(text.begin(), text.end()) : CodePageToUtf32(text),
                 dx, options, options & (metafile::kEtoOpaque | metafile::kEtoClipped) ? rect : nullptr);
    return true;
}

// The DIB blits. Each parameter list ends with the destination; a bitmap, when present,
// follows it. Without one, DIBBITBLT and DIBSTRETCHBLT carry an extra reserved word.
bool WmfPlayer::Blit(Fields& f, uint16_t function) {
    // BITBLT and STRETCHBLT are the older forms of DIBBITBLT and DIBSTRETCHBLT, with a
    // device-dependent bitmap in place of the DIB.
    const bool ddb = function == kBitBlt || function == kStretchBlt;
    if (function == kBitBlt) function = kDibBitBlt;
    if (function == kStretchBlt) function = kDibStretchBlt;
    const bool noBitmap =
        (function == kDibBitBlt || function == kDibStretchBlt) && f.Size() == ((function >> 8) + 3ull) * 2;
    const metafile::RasterOp rop{function == kSetDibToDev ? 0xCCu : f.U32(kParams) >> 16 & 0xFF};
    uint64_t at = function == kSetDibToDev ? kParams : kParams + 4;
    uint16_t usage = 0;
    if (function == kStretchDib || function == kSetDibToDev) usage = f.U16(at), at += 2;
    if (function == kSetDibToDev) at += 4;  // scan count, start scan
    double src[4] = {0, 0, 0, 0};
    Point size;
    if (function == kDibStretchBlt || function == kStretchDib) {
        src[3] = f.I16(at), src[2] = f.I16(at + 2), src[1] = f.I16(at + 4), src[0] = f.I16(at + 6);
        at += noBitmap ? 10 : 8;
        size = At(f, at);
        at += 4;
    } else if (function == kDibBitBlt) {
        src[1] = f.I16(at), src[0] = f.I16(at + 2);
        at += noBitmap ? 6 : 4;
        size = At(f, at);
        src[2] = size.x, src[3] = size.y;
        at += 4;
    } else {  // SETDIBTODEV: y and x in the bitmap, height, width
        src[1] = f.I16(at), src[0] = f.I16(at + 2), src[3] = f.I16(at + 4), src[2] = f.I16(at + 6);
        size = {src[2], src[3]};
        at += 8;
    }
    const Point dest = At(f, at);
    at += 4;
    if (!f.Ok()) return false;
    if (noBitmap) {
        canvas_.PatBlt(dest, size, rop);
        return true;
    }
    const ByteView dib = f.Slice(at, f.Size() - std::min<uint64_t>(f.Size(), at));
    const uint64_t pixels = ddb ? Bitmap16Pixels(f, at) : metafile::DibPixels(dib);
    const auto bitmap = canvas_.DecodeOnce(dib.data(), pixels, [&](metafile::Bitmap& out) {
        if (ddb) return DecodeBitmap16(f, at, at + sizeof(Bitmap16), out.image);
        ByteView info, bits;
        std::vector<uint8_t> storage;
        return SplitDib(dib, usage, info, bits, storage) &&
            metafile::DecodeBlitSource(info, bits, out.image, out.bottomUp);
    });
    if (!bitmap) {
        // Measuring what the records draw, a blit draws its rectangle.
        if (canvas_.Measuring()) canvas_.PatBlt(dest, size, metafile::RasterOp{0x00});
        return true;
    }
    src[1] = bitmap->bottomUp ? bitmap->image.pixels.Height() - src[1] - src[3] : src[1];
    canvas_.Blit(bitmap->image, src, dest, size, rop);
    return true;
}

// CREATEPENINDIRECT: style, width as a point (x only), COLORREF.
bool WmfPlayer::CreatePen(Fields& f) {
    Object o;
    o.kind = Object::kPen;
    const uint16_t style = f.U16(kParams);
    o.pen = {style & 0x0F, double(std::abs(f.I16(kParams + 2))), f.U32(kParams + 6), style >> 8 & 0x0F,
             style >> 12 & 0x0F};
    if (!f.Ok()) return false;
    Add(std::move(o));
    return true;
}

// CREATEBRUSHINDIRECT: style, COLORREF, hatch. Pattern styles need a bitmap this record lacks.
bool WmfPlayer::CreateBrush(Fields& f) {
    Object o;
    o.kind = Object::kBrush;
    const int style = f.U16(kParams);
    o.brush.style = style == metafile::kBsNull || style == metafile::kBsHatched ? style : metafile::kBsSolid;
    o.brush.color = f.U32(kParams + 2);
    o.brush.hatch = f.U16(kParams + 6);
    if (!f.Ok()) return false;
    Add(std::move(o));
    return true;
}

// POLYGON and POLYLINE: a count, then the points.
bool WmfPlayer::Poly(uint16_t function, Fields& f) {
    std::vector<Point> pts;
    if (!Points(f, kParams + 2, static_cast<uint16_t>(f.I16(kParams)), pts)) return false;
    if (function == kPolygon)
        canvas_.PolyPolygon({pts});
    else
        canvas_.Polyline(pts, false);
    return true;
}

// POLYPOLYGON: the polygon count, each polygon's point count, then all the points.
bool WmfPlayer::PolyPolygon(Fields& f) {
    const uint64_t count = f.U16(kParams);
    if (!f.Ok() || count > f.Size() / 2) return false;
    std::vector<std::vector<Point>> polys(static_cast<size_t>(count));
    uint64_t at = kParams + 2 + count * 2;
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t n = f.U16(kParams + 2 + i * 2);
        if (!Points(f, at, n, polys[i])) return false;
        at += n * 4;
    }
    canvas_.PolyPolygon(polys);
    return true;
}

// The records that carry one rectangle, bottom-right first.
bool WmfPlayer::Box(uint16_t function, Fields& f) {
    const Point b = At(f, kParams), a = At(f, kParams + 4);
    if (!f.Ok()) return false;
    if (function == kRectangle) canvas_.Rectangle(a, b);
    if (function == kEllipse) canvas_.Ellipse(a, b);
    if (function == kIntersectClipRect) canvas_.IntersectClipRect(a, b);
    if (function == kExcludeClipRect) canvas_.ExcludeClipRect(a, b);
    return true;
}

// ARC, PIE and CHORD: end point, start point, then the bounding box, all reversed.
bool WmfPlayer::Arc(uint16_t function, Fields& f) {
    const Point end = At(f, kParams), start = At(f, kParams + 4), b = At(f, kParams + 8), a = At(f, kParams + 12);
    if (!f.Ok()) return false;
    canvas_.Arc(function == kArc       ? Canvas::ArcKind::kArc
                    : function == kPie ? Canvas::ArcKind::kPie
                                       : Canvas::ArcKind::kChord,
                a, b, start, end);
    return true;
}

// CREATEREGION: the region's scans become its rectangles. A region whose scans do not
// fit its record still takes its slot in the table, empty, so later indices stay right.
bool WmfPlayer::CreateRegion(Fields& f) {
    const uint64_t scans = f.U16(kParams + offsetof(WmfRegion, scanCount));
    if (!f.Ok()) return false;
    Object o(Object::kRegion);
    uint64_t at = kParams + sizeof(WmfRegion);
    for (uint64_t s = 0; s < scans && o.kind == Object::kRegion; ++s) {
        const uint64_t count = f.U16(at);
        const int32_t top = f.I16(at + 2), bottom = f.I16(at + 4);
        const uint64_t bytes = count * 2;
        if (!f.Ok() || at + 6 > f.Size() || bytes > f.Size() - at - 6) {
            o = Object(Object::kOther);
            break;
        }
        for (uint64_t i = 0; i + 1 < count; i += 2) {
            const int32_t left = f.I16(at + 6 + i * 2), right = f.I16(at + 8 + i * 2);
            o.region.insert(o.region.end(), {left, top, right, bottom});
        }
        at += 6 + bytes + 2;  // the count again after the scan lines
    }
    Add(std::move(o));
    return true;
}

const Object* WmfPlayer::Table(uint16_t index, Object::Kind kind) const {
    return index < objects_.size() && objects_[index].kind == kind ? &objects_[index] : nullptr;
}

using Play = bool (*)(WmfPlayer& p, uint16_t function, Fields& f);

// Every record function played, by function. A handler returns false when its record is
// malformed: playback skips it. Unlisted functions (ESCAPE, palettes and the rest)
// change nothing we draw. Regions are in logical units: the recording device of a WMF
// has no device space of its own.
constexpr metafile::Record<Play> kRecords[] = {
    {kSaveDC, [](WmfPlayer& p, uint16_t, Fields& f) { return p.canvas_.SaveDC(), f.Ok(); }},
    {kSetPalEntries, [](WmfPlayer& p, uint16_t, Fields& f) { return p.SetPalEntries(f); }},
    {kCreatePalette, [](WmfPlayer& p, uint16_t, Fields& f) { return p.CreatePalette(f); }},
    {kSetBkMode, [](WmfPlayer& p, uint16_t, Fields& f) { return p.canvas_.SetBkMode(f.U16(kParams)), f.Ok(); }},
    {kSetRop2, [](WmfPlayer& p, uint16_t, Fields& f) { return p.canvas_.SetRop2(f.U16(kParams)), f.Ok(); }},
    {kSetPolyFillMode,
     [](WmfPlayer& p, uint16_t, Fields& f) { return p.canvas_.SetPolyFillMode(f.U16(kParams)), f.Ok(); }},
    {kRestoreDC, [](WmfPlayer& p, uint16_t, Fields& f) { return p.canvas_.RestoreDC(f.I16(kParams)), f.Ok(); }},
    {kInvertRegion, [](WmfPlayer& p, uint16_t, Fields& f) { return p.PaintRegion(f, false); }},
    {kPaintRegion, [](WmfPlayer& p, uint16_t, Fields& f) { return p.PaintRegion(f, true); }},
    {kSelectClipRegion,
     [](WmfPlayer& p, uint16_t, Fields& f) {
         if (const Object* r = p.Table(f.U16(kParams), Object::kRegion); r && f.Ok())
             p.canvas_.SelectLogicalClipRegion(r->region.empty() ? std::vector<int32_t>{0, 0, 0, 0} : r->region,
                                               metafile::kRgnCopy);
         return f.Ok();
     }},
    {kSelectObject, [](WmfPlayer& p, uint16_t, Fields& f) { return p.Select(f.U16(kParams)), f.Ok(); }},
    {kSetTextAlign, [](WmfPlayer& p, uint16_t, Fields& f) { return p.canvas_.SetTextAlign(f.U16(kParams)), f.Ok(); }},
    {kResizePalette, [](WmfPlayer& p, uint16_t, Fields& f) { return p.ResizePalette(f); }},
    {kDibCreatePatternBrush, [](WmfPlayer& p, uint16_t, Fields& f) { return p.PatternBrush(f); }},
    {kDeleteObject,
     [](WmfPlayer& p, uint16_t, Fields& f) {
         const uint16_t index = f.U16(kParams);
         if (f.Ok() && index < p.objects_.size()) p.objects_[index] = Object{};
         return f.Ok();
     }},
    {kCreatePatternBrush, [](WmfPlayer& p, uint16_t, Fields& f) { return p.Bitmap16Brush(f); }},
    {kSetBkColor, [](WmfPlayer& p, uint16_t, Fields& f) { return p.canvas_.SetBkColor(f.U32(kParams)), f.Ok(); }},
    {kSetTextColor, [](WmfPlayer& p, uint16_t, Fields& f) { return p.canvas_.SetTextColor(f.U32(kParams)), f.Ok(); }},
    {kSetWindowOrg, [](WmfPlayer& p, uint16_t, Fields& f) { return p.canvas_.SetWindowOrg(p.At(f, kParams)), f.Ok(); }},
    {kSetWindowExt, [](WmfPlayer& p, uint16_t, Fields& f) { return p.canvas_.SetWindowExt(p.At(f, kParams)), f.Ok(); }},
    {kOffsetWindowOrg,
     [](WmfPlayer& p, uint16_t, Fields& f) { return p.canvas_.OffsetWindowOrg(p.At(f, kParams)), f.Ok(); }},
    {kLineTo, [](WmfPlayer& p, uint16_t, Fields& f) { return p.canvas_.LineTo(p.At(f, kParams)), f.Ok(); }},
    {kMoveTo, [](WmfPlayer& p, uint16_t, Fields& f) { return p.canvas_.MoveTo(p.At(f, kParams)), f.Ok(); }},
    {kOffsetClipRgn, [](WmfPlayer& p, uint16_t, Fields& f) { return p.canvas_.OffsetClip(p.At(f, kParams)), f.Ok(); }},
    {kFillRegion, [](WmfPlayer& p, uint16_t fn, Fields& f) { return p.BrushRegion(fn, f); }},
    {kSelectPalette,
     [](WmfPlayer& p, uint16_t, Fields& f) {
         if (const Object* o = p.Table(f.U16(kParams), Object::kPalette); o && f.Ok()) p.canvas_.SelectPalette(o->palette);
         return f.Ok();
     }},
    {kCreatePenIndirect, [](WmfPlayer& p, uint16_t, Fields& f) { return p.CreatePen(f); }},
    {kCreateFontIndirect, [](WmfPlayer& p, uint16_t, Fields& f) { return p.Font(f); }},
    {kCreateBrushIndirect, [](WmfPlayer& p, uint16_t, Fields& f) { return p.CreateBrush(f); }},
    {kPolygon, [](WmfPlayer& p, uint16_t fn, Fields& f) { return p.Poly(fn, f); }},
    {kPolyline, [](WmfPlayer& p, uint16_t fn, Fields& f) { return p.Poly(fn, f); }},
    {kScaleWindowExt,
     [](WmfPlayer& p, uint16_t, Fields& f) {
         return p.canvas_.ScaleWindowExt(f.I16(kParams + 6), f.I16(kParams + 4), f.I16(kParams + 2), f.I16(kParams)),
                f.Ok();
     }},
    {kExcludeClipRect, [](WmfPlayer& p, uint16_t fn, Fields& f) { return p.Box(fn, f); }},
    {kIntersectClipRect, [](WmfPlayer& p, uint16_t fn, Fields& f) { return p.Box(fn, f); }},
    {kEllipse, [](WmfPlayer& p, uint16_t fn, Fields& f) { return p.Box(fn, f); }},
    {kRectangle, [](WmfPlayer& p, uint16_t fn, Fields& f) { return p.Box(fn, f); }},
    {kSetPixel,
     [](WmfPlayer& p, uint16_t, Fields& f) {
         return p.canvas_.SetPixel(p.At(f, kParams + 4), f.U32(kParams)), f.Ok();
     }},
    {kFrameRegion, [](WmfPlayer& p, uint16_t fn, Fields& f) { return p.BrushRegion(fn, f); }},
    {kTextOut, [](WmfPlayer& p, uint16_t, Fields& f) { return p.Text(f, false); }},
    {kPolyPolygon, [](WmfPlayer& p, uint16_t, Fields& f) { return p.PolyPolygon(f); }},
    {kRoundRect,
     [](WmfPlayer& p, uint16_t, Fields& f) {
         const Point corner = p.At(f, kParams), b = p.At(f, kParams + 4), a = p.At(f, kParams + 8);
         if (f.Ok()) p.canvas_.RoundRect(a, b, corner);
         return f.Ok();
     }},
    {kPatBlt,
     [](WmfPlayer& p, uint16_t, Fields& f) {
         const metafile::RasterOp rop{f.U32(kParams) >> 16 & 0xFF};
         const Point size = p.At(f, kParams + 4), dest = p.At(f, kParams + 8);
         if (f.Ok()) p.canvas_.PatBlt(dest, size, rop);
         return f.Ok();
     }},
    {kCreateRegion, [](WmfPlayer& p, uint16_t, Fields& f) { return p.CreateRegion(f); }},
    {kArc, [](WmfPlayer& p, uint16_t fn, Fields& f) { return p.Arc(fn, f); }},
    {kPie, [](WmfPlayer& p, uint16_t fn, Fields& f) { return p.Arc(fn, f); }},
    {kChord, [](WmfPlayer& p, uint16_t fn, Fields& f) { return p.Arc(fn, f); }},
    {kBitBlt, [](WmfPlayer& p, uint16_t fn, Fields& f) { return p.Blit(f, fn); }},
    {kDibBitBlt, [](WmfPlayer& p, uint16_t fn, Fields& f) { return p.Blit(f, fn); }},
    {kExtTextOut, [](WmfPlayer& p, uint16_t, Fields& f) { return p.Text(f, true); }},
    {kStretchBlt, [](WmfPlayer& p, uint16_t fn, Fields& f) { return p.Blit(f, fn); }},
    {kDibStretchBlt, [](WmfPlayer& p, uint16_t fn, Fields& f) { return p.Blit(f, fn); }},
    {kSetDibToDev, [](WmfPlayer& p, uint16_t fn, Fields& f) { return p.Blit(f, fn); }},
    {kStretchDib, [](WmfPlayer& p, uint16_t fn, Fields& f) { return p.Blit(f, fn); }},
};
static_assert(metafile::SortedByType(kRecords));

// PAINTREGION and INVERTREGION.
bool WmfPlayer::PaintRegion(Fields& f, bool paint) {
    if (const Object* r = Table(f.U16(kParams), Object::kRegion); r && f.Ok()) {
        if (paint)
            canvas_.FillRegion(r->region, nullptr);
        else
            canvas_.InvertRegion(r->region);
    }
    return f.Ok();
}

// FILLREGION and FRAMEREGION: a region and a brush.
bool WmfPlayer::BrushRegion(uint16_t function, Fields& f) {
    const Object* r = Table(f.U16(kParams), Object::kRegion);
    const Object* b = Table(f.U16(kParams + 2), Object::kBrush);
    if (function == kFillRegion) {
        if (r && b && f.Ok()) canvas_.FillRegion(r->region, &b->brush);
        return f.Ok();
    }
    const double height = f.I16(kParams + 4), width = f.I16(kParams + 6);
    if (r && b && f.Ok()) canvas_.FrameRegion(r->region, b->brush, width, height);
    return f.Ok();
}

bool WmfPlayer::PlayRecord(uint16_t function, Fields& f) {
    const Play play = metafile::FindRecord(kRecords, function);
    return play ? play(*this, function, f) : f.Ok();
}

// Walks the records from `at`; `visit` returns false to stop. Each record is at least
// three words and lies inside the file, so the walk always ends.
template <typename Visit>
void Walk(ByteView bytes, uint64_t at, Visit visit) {
    ByteReader r(bytes);
    while (r.Has(at, 6)) {
        uint32_t words = 0;
        uint16_t function = 0;
        r.U32LE(at, words);
        r.U16LE(at + 4, function);
        ByteView record;
        if (words < 3 || !r.Slice(at, uint64_t{words} * 2, record) || function == kEof) return;
        if (!visit(function, record)) return;
        at += uint64_t{words} * 2;
    }
}

// Where the picture's window lies and how large the picture is.
struct Layout {
    Point org, ext;     // the window mapped onto the picture, or ext 0 for the drawn box
    Point drawnOrigin;  // with the drawn box: its top-left corner in device units
    uint32_t width = 0, height = 0;
};

class WmfPicture final : public VectorPicture {
public:
    WmfPicture(ByteView records, const Layout& layout, uint16_t objects)
        : VectorPicture(records, layout.width, layout.height, layout.drawnOrigin, {1, 1}, {96 / 25.4, 96 / 25.4}),
          layout_(layout),
          objects_(objects) {}

private:
    void Play(Canvas& canvas) const override { PlayRecords(Bytes(), canvas, layout_, objects_); }

public:
    static void PlayRecords(ByteView records, Canvas& canvas, const Layout& layout, uint16_t objects) {
        if (layout.ext.x != 0) {
            canvas.SetMapMode(metafile::kMmAnisotropic);
            canvas.SetViewportExt({double(layout.width), double(layout.height)});
            canvas.SetWindowOrg(layout.org);
            canvas.SetWindowExt(layout.ext);
        }
        WmfPlayer player(canvas, objects);
        Walk(records, 0, [&](uint16_t function, ByteView record) {
            Fields r(record);
            canvas.ChargeRecord();
            // A record malformed for its type is skipped: the records after it frame on their own.
            player.PlayRecord(function, r);
            return canvas.Healthy();
        });
    }

private:
    Layout layout_;
    uint16_t objects_;
};

// A file with no window of its own is as large as what its records draw, logical units
// taken one to one as pixels: the records are played once onto a recording surface,
// which measures the ink.
bool DrawnBox(ByteView records, uint16_t objects, Layout& layout) {
    cairo_surface_t* surface = cairo_recording_surface_create(CAIRO_CONTENT_COLOR_ALPHA, nullptr);
    metafile::WorkBudget budget{kMaxPlaybackWork};
    metafile::DeviceMap map;
    map.reach = 65536;  // 16-bit logical coordinates
    double x = 0, y = 0, w = 0, h = 0;
    {
        Canvas canvas;
        canvas.MeasureOnly();
        if (canvas.Begin(cairo_surface_reference(surface), 65536, 65536, map, budget))
            WmfPicture::PlayRecords(records, canvas, layout, objects);
        canvas.Finish();
        cairo_recording_surface_ink_extents(surface, &x, &y, &w, &h);
    }
    cairo_surface_destroy(surface);
    const double x0 = std::floor(x), y0 = std::floor(y);
    if (!(w > 0 && h > 0) ||
        !metafile::FitPictureSize(std::ceil(x + w) - x0, std::ceil(y + h) - y0, layout.width, layout.height))
        return false;
    layout.drawnOrigin = {x0, y0};
    return true;
}

// The size rules, as decoding and probing share them: the placeable header's box at its
// units per inch taken as 96 dpi, else the first window extent one unit to a pixel (with
// the window origin set before it), else what the records draw (ext left 0). Keeps the
// records that frame correctly: playback ends where they do. Null, or the reason the
// file cannot be sized.
const char* Size(ByteView bytes, Layout& layout, ByteView& records, uint16_t& objects, bool& drawn) {
    Fields f(bytes);
    const bool placeable = f.U32(0) == 0x9AC6CDD7;
    const uint64_t headerAt = placeable ? sizeof(WmfPlaceable) : 0;
    const uint16_t headerWords = f.U16(headerAt + offsetof(WmfHeader, headerSize));
    objects = f.U16(headerAt + offsetof(WmfHeader, objects));
    if (!f.Ok() || bytes.size() < headerAt + sizeof(WmfHeader)) return "has a truncated header";
    if (headerWords != 9) return "has an invalid header size";
    const uint64_t recordsAt = headerAt + sizeof(WmfHeader);
    uint64_t end = recordsAt;
    bool windowFound = false;
    Walk(bytes, recordsAt, [&](uint16_t function, ByteView record) {
        end += record.size();
        Fields r(record);
        if (!windowFound && function == kSetWindowOrg)
            layout.org = {double(r.I16(kParams + 2)), double(r.I16(kParams))};
        if (!windowFound && function == kSetWindowExt) {
            layout.ext = {double(r.I16(kParams + 2)), double(r.I16(kParams))};
            windowFound = true;
        }
        return true;
    });
    records = bytes.subspan(recordsAt, end - recordsAt);
    drawn = false;
    if (placeable) {
        const Point a = f.PointS(offsetof(WmfPlaceable, left)), b = f.PointS(offsetof(WmfPlaceable, right));
        const uint16_t inch = f.U16(offsetof(WmfPlaceable, inch));
        if (inch == 0) return "has no units per inch in its placeable header";
        layout.org = a;
        layout.ext = {b.x - a.x, b.y - a.y};
        const double width = std::fabs(layout.ext.x) * 96 / inch, height = std::fabs(layout.ext.y) * 96 / inch;
        if (layout.ext.x == 0 || layout.ext.y == 0 ||
            !metafile::FitPictureSize(width, height, layout.width, layout.height))
            return "has an empty placeable bounding box";
    } else if (layout.ext.x == 0 || layout.ext.y == 0 ||
               !metafile::FitPictureSize(std::fabs(layout.ext.x), std::fabs(layout.ext.y), layout.width,
                                         layout.height)) {
        layout.ext = {};
        drawn = true;
    }
    return nullptr;
}

Status Decode(ByteView bytes, Image& image) {
    Layout layout;
    ByteView records;
    uint16_t objects = 0;
    bool drawn = false;
    if (const char* why = Size(bytes, layout, records, objects, drawn))
        return Fail(image, Status::CorruptData, "WMF", why);
    if (drawn && !DrawnBox(records, objects, layout))
        return Fail(image, Status::CorruptData, "WMF", "has no window extent");
    image.vector = std::make_shared<WmfPicture>(records, layout, objects);
    image.opaque = false;
    return Status::Ok;
}

}  // namespace

Status DecodeWMF(ByteView bytes, Image& image) { return metafile::DecodeWithoutThrowing("WMF", Decode, bytes, image); }

// As the player sizes it, short of playing the records of a file with no window: that
// size is left unknown.
bool ProbeWMF(ByteView bytes, uint32_t& width, uint32_t& height) {
    Layout layout;
    ByteView records;
    uint16_t objects = 0;
    bool drawn = false;
    if (Size(bytes, layout, records, objects, drawn) || drawn) return false;
    width = layout.width, height = layout.height;
    return true;
}

}  // namespace imaging
