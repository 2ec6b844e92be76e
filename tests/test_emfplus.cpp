#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "metafile/picture.h"
#include "test_support.h"

using imaging::AlphaOf;
using imaging::Argb;
using imaging::Image;
using imaging::Status;

namespace {

using Data = testsupport::FieldWriter;

constexpr uint32_t kVersion = 0xDBC01002;
// EMF+ record types used below.
enum : uint16_t {
    kHeader = 0x4001,
    kEndOfFile,
    kGetDC = 0x4004,
    kObject = 0x4008,
    kClear,
    kFillRects,
    kDrawRects,
    kFillPolygon,
    kDrawLines,
    kFillEllipse,
    kDrawEllipse,
    kFillPie,
    kFillRegion = 0x4013,
    kFillPath,
    kDrawPath,
    kFillClosedCurve,
    kDrawCurve = 0x4018,
    kDrawBeziers,
    kDrawImage,
    kDrawImagePoints,
    kDrawString,
    kSetAntiAlias = 0x401E,
    kSetInterpolationMode = 0x4021,
    kSetCompositingMode = 0x4023,
    kSave = 0x4025,
    kRestore,
    kBeginContainer,
    kEndContainer = 0x4029,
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
enum : uint16_t {
    kBrushObj = 1 << 8,
    kPenObj = 2 << 8,
    kPathObj = 3 << 8,
    kRegionObj = 4 << 8,
    kImageObj = 5 << 8,
    kFontObj = 6 << 8
};
constexpr uint16_t kColor = 0x8000;

// The EMF+ records of one comment.
struct Plus {
    std::vector<uint8_t> b;
    Plus& Rec(uint16_t type, uint16_t flags, const Data& data = {}) {
        Data r;
        r.U16(type).U16(flags).U32(static_cast<uint32_t>(12 + data.b.size())).U32(static_cast<uint32_t>(data.b.size()));
        r.Raw(data.b);
        b.insert(b.end(), r.b.begin(), r.b.end());
        return *this;
    }
    Plus& Header(bool dual = false, uint32_t dpi = 96) {
        return Rec(kHeader, dual, Data().U32(kVersion).U32(1).U32(dpi).U32(dpi));
    }
    Plus& FillRect(uint32_t argb, float x, float y, float w, float h) {
        return Rec(kFillRects, kColor, Data().U32(argb).U32(1).Fs({x, y, w, h}));
    }
    Plus& SolidBrush(int id, uint32_t argb) {
        return Rec(kObject, kBrushObj | id, Data().U32(kVersion).U32(0).U32(argb));
    }
    // A pen in pixels with the optional fields given as flags + their bytes, and a solid brush.
    Plus& Pen(int id, float width, uint32_t argb, uint32_t flags = 0, const Data& optional = {}) {
        return Rec(
            kObject, kPenObj | id,
            Data().U32(kVersion).U32(0).U32(flags).U32(2).F32(width).Raw(optional.b).U32(kVersion).U32(0).U32(argb));
    }
};

// An EMF of exactly 100 x 50 pixels (a reference device of 100 x 50 pixels and 26 x 13 mm,
// the frame the same) holding the given records (EMF+ comments or EMF).
class File {
public:
    File& Emf(uint32_t type, const Data& params) {
        Data r;
        r.U32(type).U32(static_cast<uint32_t>(8 + params.b.size())).Raw(params.b);
        records_.push_back(r.b);
        return *this;
    }
    File& Comment(const Plus& p) {
        return Emf(70, Data().U32(static_cast<uint32_t>(4 + p.b.size())).U32(0x2B464D45).Raw(p.b));
    }
    // Where each record starts, EOF included.
    std::vector<size_t> offsets;
    std::vector<uint8_t> Build() {
        Data out;
        out.U32(1).U32(88).Ints({0, 0, 99, 49, 0, 0, 2600, 1300}).U32(0x464D4520).U32(0x10000).U32(0);
        out.U32(static_cast<uint32_t>(records_.size() + 2)).U16(16).U16(0).Ints({0, 0, 0, 100, 50, 26, 13});
        offsets.clear();
        for (const auto& r : records_) {
            offsets.push_back(out.b.size());
            out.Raw(r);
        }
        offsets.push_back(out.b.size());
        out.U32(14).U32(20).Ints({0, 16, 20});
        const uint32_t total = static_cast<uint32_t>(out.b.size());
        std::memcpy(&out.b[48], &total, 4);
        return out.b;
    }

private:
    std::vector<std::vector<uint8_t>> records_;
};

// EMF record types for fallbacks.
enum : uint32_t { kEmrSelectObject = 37, kEmrCreateBrush = 39, kEmrRectangle = 43 };
constexpr int32_t kEmrNullPen = static_cast<int32_t>(0x80000008u);

// An EMF rectangle in a solid COLORREF without a pen.
File& EmfRect(File& f, uint32_t colorref, int l, int t, int r, int b) {
    return f.Emf(kEmrCreateBrush, Data().Ints({1, 0}).U32(colorref).U32(0))
        .Emf(kEmrSelectObject, Data().U32(1))
        .Emf(kEmrSelectObject, Data().I32(kEmrNullPen))
        .Emf(kEmrRectangle, Data().Ints({l, t, r, b}));
}

// One EMF+ only file of the given records after the header, ended by EndOfFile.
std::vector<uint8_t> PlusFile(const Plus& body) {
    Plus p;
    p.Header();
    p.b.insert(p.b.end(), body.b.begin(), body.b.end());
    p.Rec(kEndOfFile, 0);
    File f;
    f.Comment(p);
    return f.Build();
}

Status Load(const std::vector<uint8_t>& bytes, Image& image) {
    const Status status = testsupport::Decode(bytes, image);
    if (status != Status::Ok || !image.vector) return status;
    return image.vector->Render(image.pixels);
}

Image Play(const Plus& body) {
    Image image;
    EXPECT_EQ(Load(PlusFile(body), image), Status::Ok) << image.error;
    return image;
}

uint32_t Px(const Image& image, uint32_t x, uint32_t y) { return image.pixels.Row(y)[x]; }

// Channels within `tolerance` of the expected straight-alpha colour.
bool Near(uint32_t px, uint32_t want, int tolerance = 8) {
    for (int shift = 0; shift < 32; shift += 8)
        if (std::abs(int(px >> shift & 255) - int(want >> shift & 255)) > tolerance) return false;
    return true;
}

struct Probe {
    uint32_t x, y, argb;
};

void ExpectProbes(const Image& image, const std::vector<Probe>& probes, int tolerance = 8) {
    ASSERT_EQ(image.pixels.Width(), 100u);
    for (const Probe& p : probes)
        EXPECT_TRUE(Near(Px(image, p.x, p.y), p.argb, tolerance))
            << "at " << p.x << "," << p.y << ": " << std::hex << Px(image, p.x, p.y) << " want " << p.argb;
}

const uint32_t kRed = Argb(255, 255, 0, 0), kBlue = Argb(255, 0, 0, 255), kGreen = Argb(255, 0, 255, 0);
constexpr uint32_t kNone = 0;

TEST(EmfPlusFiles, EmfPlusOnlyFileDrawsItsRecords) {
    Image image = Play(Plus().FillRect(0xFFFF0000, 10, 10, 30, 20));
    ExpectProbes(image, {{11, 11, kRed}, {39, 29, kRed}, {9, 9, kNone}, {40, 30, kNone}, {70, 20, kNone}});
}

// A dual file's EMF records are its fallback; only those after GetDC are played.
TEST(EmfPlusFiles, DualFilePlaysEmfPlusAndOnlyTheEmfAfterGetDC) {
    File f;
    f.Comment(Plus().Header(true).FillRect(0xFFFF0000, 0, 0, 20, 20));
    EmfRect(f, 0xFF0000, 0, 0, 20, 20);  // the blue fallback of the red square
    f.Comment(Plus().Rec(kGetDC, 0));
    EmfRect(f, 0x00FF00, 40, 0, 60, 20);  // drawn: it follows GetDC
    f.Comment(Plus().FillRect(0xFF0000FF, 70, 0, 10, 10));
    EmfRect(f, 0x00FF00, 70, 30, 90, 45);  // skipped again
    f.Comment(Plus().Rec(kEndOfFile, 0));
    Image image;
    ASSERT_EQ(Load(f.Build(), image), Status::Ok);
    ExpectProbes(image, {{10, 10, kRed}, {50, 10, kGreen}, {75, 5, kBlue}, {80, 40, kNone}});
}

TEST(EmfPlusFiles, FileWithoutEmfPlusHeaderPlaysAsEmf) {
    File f;
    f.Comment(Plus().FillRect(0xFFFF0000, 0, 0, 20, 20));  // no header: an EMF comment like any other
    EmfRect(f, 0x00FF00, 40, 0, 60, 20);
    Image image;
    ASSERT_EQ(Load(f.Build(), image), Status::Ok);
    ExpectProbes(image, {{10, 10, kNone}, {50, 10, kGreen}});
}

TEST(EmfPlusShapes, FillsStrokesAndAlpha) {
    Plus p;
    p.FillRect(0xFFFF0000, 0, 0, 40, 40).FillRect(0x800000FF, 20, 0, 40, 20);  // half blue over red and over nothing
    p.Pen(1, 4, 0xFF00FF00).Rec(kDrawRects, 1, Data().U32(1).Fs({60, 25, 30, 20}));
    p.Rec(kFillEllipse, kColor, Data().U32(0xFF0000FF).Fs({0, 42, 8, 8}));
    p.Rec(kFillPolygon, kColor | 0x4000, Data().U32(0xFF000000).U32(3).U16(90).U16(0).U16(99).U16(0).U16(99).U16(9));
    Image image = Play(p);
    ExpectProbes(image,
                 {{10, 10, kRed},
                  {30, 10, Argb(255, 127, 0, 128)},  // source-over: half blue on red
                  {50, 10, Argb(128, 0, 0, 255)},    // half blue on nothing keeps its alpha
                  {60, 35, kGreen},
                  {75, 25, kGreen},
                  {75, 35, kNone},
                  {4, 46, kBlue},
                  {0, 42, kNone},
                  {98, 2, Argb(255, 0, 0, 0)},
                  {91, 8, kNone}},
                 3);
}

TEST(EmfPlusShapes, PenDashesCapsAndWidth) {
    Plus p;
    // A 10-wide line with square caps; a 2-wide dashed line (dash 3, space 1: units of the width).
    p.Pen(1, 10, 0xFFFF0000, 0x02 | 0x04, Data().I32(1).I32(1));
    p.Rec(kDrawLines, 1, Data().U32(2).Fs({20, 10, 40, 10}));
    p.Pen(2, 2, 0xFF0000FF, 0x20, Data().I32(1));
    p.Rec(kDrawLines, 2, Data().U32(2).Fs({0, 40, 96, 40}));
    Image image = Play(p);
    ExpectProbes(image, {{30, 6, kRed}, {16, 10, kRed}, {44, 10, kRed}, {30, 16, kNone}, {46, 10, kNone}});
    int on = 0, off = 0;
    for (uint32_t x = 0; x < 96; ++x) (AlphaOf(Px(image, x, 40)) > 128 ? on : off)++;
    EXPECT_GT(on, 60);
    EXPECT_GT(off, 15);  // a quarter of the period is a gap
}

// Path object: float points, the point types, padded to four bytes.
Data PathObject(std::initializer_list<float> xy, std::initializer_list<uint8_t> types) {
    Data d;
    d.U32(kVersion).U32(static_cast<uint32_t>(types.size())).U32(0);
    for (float v : xy) d.F32(v);
    for (uint8_t t : types) d.U8(t);
    return d.Pad();
}

// A custom line cap object: an adjustable arrow (width, height and middle inset in pen
// widths, filled), or a fill path in pen widths, y running on past the line's end.
Data ArrowCap(float width, float height, float inset) {
    Data cap;
    cap.U32(kVersion).U32(1).Fs({width, height, inset}).U32(1).U32(0).U32(0).U32(0).F32(10).F32(1).Fs({0, 0, 0, 0});
    return Data().U32(static_cast<uint32_t>(cap.b.size())).Raw(cap.b);
}

Data PathCap(const Data& path) {
    Data cap;
    cap.U32(kVersion).U32(0).U32(1).U32(0).F32(0).U32(0).U32(0).U32(0).F32(10).F32(1).Fs({0, 0, 0, 0});
    cap.U32(static_cast<uint32_t>(path.b.size())).Raw(path.b);
    return Data().U32(static_cast<uint32_t>(cap.b.size())).Raw(cap.b);
}

// A line 6 wide from 20 to 60 along y = 25, its start and end capped each in its own way.
TEST(EmfPlusShapes, StartAndEndCapsAnchorsAndCustomCaps) {
    constexpr uint32_t kStart = 0x02, kEnd = 0x04, kCustomEnd = 0x1000;
    const struct {
        const char* name;
        uint32_t flags;
        Data optional;
        std::vector<Probe> probes;
    } cases[] = {
        {"round start, flat end",
         kStart | kEnd,
         Data().I32(2).I32(0),
         {{17, 25, kRed}, {61, 25, kNone}, {58, 25, kRed}}},
        {"flat start, square end",
         kStart | kEnd,
         Data().I32(0).I32(1),
         {{18, 25, kNone}, {62, 25, kRed}, {62, 27, kRed}, {64, 25, kNone}}},
        {"arrow anchor at the end",
         kEnd,
         Data().I32(0x14),
         {{50, 29, kRed}, {50, 31, kNone}, {61, 25, kNone}, {18, 25, kNone}}},
        {"round anchor at the end",
         kEnd,
         Data().I32(0x12),
         {{60, 30, kRed}, {65, 25, kRed}, {67, 25, kNone}, {18, 25, kNone}}},
        {"diamond anchor at the start",
         kStart,
         Data().I32(0x13),
         {{20, 30, kRed}, {15, 25, kRed}, {16, 29, kNone}, {61, 25, kNone}}},
        {"custom arrow at the end",
         kEnd | kCustomEnd,
         Data().I32(0xFF).Raw(ArrowCap(4, 4, 0).b),
         {{42, 33, kRed}, {42, 35, kNone}, {58, 25, kRed}, {61, 25, kNone}}},
        {"custom fill path at the end",
         kEnd | kCustomEnd,
         Data().I32(0xFF).Raw(PathCap(PathObject({-1, 0, 1, 0, 1, 2, -1, 2}, {0, 1, 1, 0x81})).b),
         {{70, 30, kRed}, {70, 20, kRed}, {74, 25, kNone}, {61, 33, kNone}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Plus p;
        p.Pen(1, 6, 0xFFFF0000, c.flags, c.optional);
        p.Rec(kDrawLines, 1, Data().U32(2).Fs({20, 25, 60, 25}));
        ExpectProbes(Play(p), c.probes, 40);
    }
}

TEST(EmfPlusShapes, ArcsPiesCurvesAndBeziers) {
    Plus p;
    // A quarter pie from 0 to 90 degrees: the lower right quarter of its ellipse.
    p.Rec(kFillPie, kColor, Data().U32(0xFFFF0000).Fs({0, 90}).Fs({0, 0, 40, 40}));
    // A closed curve through a square's corners bulges outside it.
    p.Rec(kFillClosedCurve, kColor, Data().U32(0xFF0000FF).F32(0.5f).U32(4).Fs({60, 10, 80, 10, 80, 30, 60, 30}));
    p.Pen(1, 3, 0xFF00FF00);
    p.Rec(kDrawBeziers, 1, Data().U32(4).Fs({0, 48, 10, 48, 30, 48, 40, 48}));
    Image image = Play(p);
    ExpectProbes(image,
                 {{25, 25, kRed},
                  {15, 15, kNone},
                  {25, 15, kNone},
                  {15, 25, kNone},
                  {70, 20, kBlue},
                  {70, 8, kBlue},
                  {81, 20, kBlue},
                  {60, 10, kBlue},
                  {92, 20, kNone},
                  {20, 48, kGreen}});
}

// A 2 x 1 raw 32-bit ARGB bitmap: red, then half-transparent blue.
Data RawBitmapObject() {
    return Data().U32(kVersion).U32(1).I32(2).I32(1).I32(8).U32(0x0026200A).U32(0).U32(0xFFFF0000).U32(0x800000FF);
}

TEST(EmfPlusBrushes, HatchGradientsAndTexture) {
    Plus p;
    // Horizontal hatch: one line in eight rows, on a clear background.
    p.Rec(kObject, kBrushObj | 1, Data().U32(kVersion).U32(1).U32(0).U32(0xFF000000).U32(0));
    p.Rec(kFillRects, 1, Data().U32(1).U32(1).Fs({0, 0, 16, 16}));
    // Linear gradient red to blue across x 20..60.
    p.Rec(kObject, kBrushObj | 2,
          Data().U32(kVersion).U32(4).U32(0).I32(0).Fs({20, 0, 40, 20}).U32(0xFFFF0000).U32(0xFF0000FF).U32(0).U32(0));
    p.Rec(kFillRects, 2, Data().U32(2).U32(1).Fs({20, 0, 40, 20}));
    // Path gradient: white centre, black boundary square 60..100.
    p.Rec(kObject, kBrushObj | 3,
          Data()
              .U32(kVersion)
              .U32(3)
              .U32(0)
              .I32(0)
              .U32(0xFFFFFFFF)
              .Fs({80, 20})
              .U32(1)
              .U32(0xFF000000)
              .U32(4)
              .Fs({60, 0, 100, 0, 100, 40, 60, 40}));
    p.Rec(kFillRects, 3, Data().U32(3).U32(1).Fs({60, 0, 40, 40}));
    // A texture of the 2 x 1 bitmap, tiled over 20..30.
    p.Rec(kObject, kBrushObj | 4, Data().U32(kVersion).U32(2).U32(0).I32(0).Raw(RawBitmapObject().b));
    p.Rec(kFillRects, 4, Data().U32(4).U32(1).Fs({20, 30, 10, 10}));
    Image image = Play(p);
    // Hatch rows repeat every 8 pixels from the rendering origin.
    int rows = 0;
    for (uint32_t y = 0; y < 16; ++y) rows += AlphaOf(Px(image, 5, y)) > 128;
    EXPECT_EQ(rows, 2);
    ExpectProbes(image,
                 {{21, 10, kRed},
                  {58, 10, kBlue},
                  {40, 10, Argb(255, 128, 0, 127)},
                  {80, 20, Argb(255, 255, 255, 255)},
                  {70, 20, Argb(255, 128, 128, 128)},
                  {20, 35, kRed},
                  {21, 35, Argb(128, 0, 0, 255)},
                  {22, 35, kRed}},
                 16);
}

TEST(EmfPlusBrushes, PresetColoursAndBlendFactors) {
    Plus p;
    // Preset colours: red, green at the middle, blue, across 0..100.
    p.Rec(kObject, kBrushObj | 1,
          Data()
              .U32(kVersion)
              .U32(4)
              .U32(0x04)
              .I32(0)
              .Fs({0, 0, 100, 10})
              .U32(0xFFFF0000)
              .U32(0xFF0000FF)
              .U32(0)
              .U32(0)
              .U32(3)
              .Fs({0, 0.5f, 1})
              .U32(0xFFFF0000)
              .U32(0xFF00FF00)
              .U32(0xFF0000FF));
    p.Rec(kFillRects, 1, Data().U32(1).U32(1).Fs({0, 0, 100, 10}));
    // Blend factors: the end colour reached at the first quarter already.
    p.Rec(kObject, kBrushObj | 2,
          Data()
              .U32(kVersion)
              .U32(4)
              .U32(0x08)
              .I32(0)
              .Fs({0, 20, 100, 10})
              .U32(0xFF000000)
              .U32(0xFFFFFFFF)
              .U32(0)
              .U32(0)
              .U32(3)
              .Fs({0, 0.25f, 1})
              .Fs({0, 1, 1}));
    p.Rec(kFillRects, 2, Data().U32(2).U32(1).Fs({0, 20, 100, 10}));
    Image image = Play(p);
    ExpectProbes(image,
                 {{50, 5, kGreen},
                  {1, 5, kRed},
                  {99, 5, kBlue},
                  {60, 25, Argb(255, 255, 255, 255)},
                  {1, 25, Argb(255, 0, 0, 0)}},
                 16);
}

uint32_t Mixed(uint32_t a, uint32_t b, double t) {
    uint32_t out = 0;
    for (int shift = 0; shift < 32; shift += 8)
        out |= uint32_t(std::lround((a >> shift & 255) * (1 - t) + (b >> shift & 255) * t)) << shift;
    return out;
}

// A linear gradient tiles its rectangle: WrapModeTile repeats it, TileFlipX mirrors every
// other tile along the gradient, TileFlipY mirrors across it (which a gradient along x does
// not show), TileFlipXY both.
TEST(EmfPlusBrushes, LinearGradientTilesByItsWrapMode) {
    Plus p;
    for (int wrap = 0; wrap < 4; ++wrap) {
        p.Rec(kObject, kBrushObj | 1,
              Data()
                  .U32(kVersion)
                  .U32(4)
                  .U32(0)
                  .I32(wrap)
                  .Fs({0, 0, 25, 10})
                  .U32(0xFFFF0000)
                  .U32(0xFF0000FF)
                  .U32(0)
                  .U32(0));
        p.Rec(kFillRects, 1, Data().U32(1).U32(1).Fs({0, float(10 * wrap), 100, 10}));
    }
    const Image image = Play(p);
    for (int wrap = 0; wrap < 4; ++wrap) {
        const bool mirrored = wrap == 1 || wrap == 3;
        for (uint32_t x = 1; x < 100; x += 3) {
            const double along = (x + 0.5) / 25, tile = std::floor(along);
            const double t = mirrored && int(tile) % 2 ? 1 - (along - tile) : along - tile;
            const uint32_t want = Mixed(kRed, kBlue, t), got = Px(image, x, 10 * wrap + 5);
            EXPECT_TRUE(Near(got, want, 12))
                << "wrap " << wrap << " x " << x << ": " << std::hex << got << " want " << want;
        }
    }
}

// A path gradient over the square 0..40 with its centre at 20, 20: colours mix from each
// corner's own to the centre's by the blend, all the way in.
TEST(EmfPlusBrushes, PathGradientBlendsFillTheInterior) {
    const uint32_t kWhite = 0xFFFFFFFF, kBlack = 0xFF000000;
    auto brush = [](uint32_t flags, const std::vector<uint32_t>& surrounding, const Data& blend) {
        Data d;
        d.U32(kVersion).U32(3).U32(flags).I32(0).U32(0xFFFFFFFF).Fs({20, 20}).U32(uint32_t(surrounding.size()));
        for (uint32_t c : surrounding) d.U32(c);
        return d.U32(4).Fs({0, 0, 40, 0, 40, 40, 0, 40}).Raw(blend.b);
    };
    // A blend of many positions, as writers make bell and ramp shapes: factor t at position t.
    Data ramp, rampColors;
    ramp.U32(201), rampColors.U32(201);
    for (int i = 0; i <= 200; ++i) ramp.F32(i / 200.0f), rampColors.F32(i / 200.0f);
    for (int i = 0; i <= 200; ++i) ramp.F32(i / 200.0f);
    for (int i = 0; i <= 200; ++i) rampColors.U32(Mixed(kBlue, kRed, i / 200.0));
    const struct {
        const char* name;
        Data brush;
        // On the diagonals t runs from 0 at a corner to 1 at the centre: (x + 0.5) / 20 from the top left.
        std::vector<Probe> probes;
    } cases[] = {
        {"blend factors, a colour per corner",
         brush(0x08, {kRed, kGreen, kBlue, kBlack}, Data().U32(3).Fs({0, 0.5f, 1}).Fs({0, 0.25f, 1})),
         {{10, 10, Mixed(kRed, kWhite, 0.25)},
          {30, 10, Mixed(kGreen, kWhite, 0.25)},
          {30, 30, Mixed(kBlue, kWhite, 0.25)},
          {10, 30, Mixed(kBlack, kWhite, 0.25)},
          {20, 20, kWhite}}},
        {"201 blend factors",
         brush(0x08, {kBlue}, ramp),
         {{10, 10, Mixed(kBlue, kWhite, 0.5)}, {5, 5, Mixed(kBlue, kWhite, 0.25)}, {19, 19, kWhite}}},
        {"201 preset colours",
         brush(0x04, {kBlue}, rampColors),
         {{10, 10, Mixed(kBlue, kRed, 0.5)}, {35, 35, Mixed(kBlue, kRed, 0.25)}, {19, 19, kRed}}},
        {"preset colours",
         brush(0x04, {kBlue}, Data().U32(3).Fs({0, 0.5f, 1}).U32(kRed).U32(kGreen).U32(kBlue)),
         {{10, 10, Mixed(kGreen, kBlue, 0.05)},
          {1, 1, Mixed(kRed, kGreen, 0.15)},
          {5, 5, Mixed(kRed, kGreen, 0.55)},
          {19, 19, kBlue}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Plus p;
        p.Rec(kObject, kBrushObj | 1, c.brush);
        p.Rec(kFillRects, 1, Data().U32(1).U32(1).Fs({0, 0, 40, 40}));
        ExpectProbes(Play(p), c.probes, 20);
    }
}

TEST(EmfPlusClips, PathsRegionsAndCombinedClips) {
    Plus p;
    p.Rec(kObject, kPathObj | 1, PathObject({0, 0, 40, 0, 0, 40}, {0, 1, 0x81}));  // a triangle
    p.Rec(kFillPath, kColor | 1, Data().U32(0xFFFF0000));
    // Region: the xor of two overlapping rectangles at 50..90, filled.
    p.Rec(kObject, kRegionObj | 2,
          Data().U32(kVersion).U32(2).U32(3).U32(0x10000000).Fs({50, 0, 30, 20}).U32(0x10000000).Fs({60, 10, 30, 20}));
    p.Rec(kFillRegion, kColor | 2, Data().U32(0xFF0000FF));
    // Clip to a rectangle, then exclude a smaller one, then fill everything.
    p.Rec(kSetClipRect, 0, Data().Fs({0, 40, 40, 10}));
    p.Rec(kSetClipRect, 4 << 8, Data().Fs({10, 40, 10, 10}));
    p.FillRect(0xFF00FF00, 0, 0, 100, 50);
    // Reset, clip to the triangle path, offset it right by 60 and fill below.
    p.Rec(kResetClip, 0).Rec(kSetClipPath, 1, Data()).Rec(kOffsetClip, 0, Data().Fs({60, 30}));
    p.FillRect(0xFF000000, 50, 30, 50, 20);
    Image image = Play(p);
    ExpectProbes(image,
                 {{5, 5, kRed},
                  {35, 35, kNone},
                  {55, 5, kBlue},
                  {70, 15, kNone},
                  {85, 25, kBlue},
                  {65, 25, kBlue},
                  {55, 25, kNone},
                  {5, 45, kGreen},
                  {15, 45, kNone},
                  {30, 45, kGreen},
                  {45, 45, kNone},
                  {62, 32, Argb(255, 0, 0, 0)},
                  {95, 45, kNone}});
}

// Clips combined with the one before: A is the rectangle 0..40 x 0..30, B 20..60 x 10..40,
// set as a rectangle, a path or a region.
TEST(EmfPlusClips, UnionXorAndComplementCombineWithTheClipBefore) {
    enum How { kRect, kPath, kRegion };
    const struct {
        uint32_t mode;
        bool onlyA, both, onlyB;
    } modes[] = {{1, false, true, false},
                 {2, true, true, true},
                 {3, true, false, true},
                 {4, true, false, false},
                 {5, false, false, true}};
    for (const How how : {kRect, kPath, kRegion}) {
        for (const auto& m : modes) {
            SCOPED_TRACE("mode " + std::to_string(m.mode) + " as " + std::to_string(how));
            Plus p;
            p.Rec(kSetClipRect, 0, Data().Fs({0, 0, 40, 30}));
            if (how == kRect) {
                p.Rec(kSetClipRect, uint16_t(m.mode << 8), Data().Fs({20, 10, 40, 30}));
            } else if (how == kPath) {
                p.Rec(kObject, kPathObj | 1, PathObject({20, 10, 60, 10, 60, 40, 20, 40}, {0, 1, 1, 0x81}));
                p.Rec(kSetClipPath, uint16_t(m.mode << 8 | 1), Data());
            } else {
                p.Rec(kObject, kRegionObj | 2, Data().U32(kVersion).U32(1).U32(0x10000000).Fs({20, 10, 40, 30}));
                p.Rec(kSetClipRegion, uint16_t(m.mode << 8 | 2), Data());
            }
            p.FillRect(0xFFFF0000, 0, 0, 100, 50);
            const Image image = Play(p);
            ExpectProbes(image,
                         {{10, 5, m.onlyA ? kRed : kNone},
                          {30, 20, m.both ? kRed : kNone},
                          {50, 35, m.onlyB ? kRed : kNone},
                          {80, 45, kNone}});
        }
    }
}

TEST(EmfPlusTransforms, WorldPageSaveRestoreAndContainers) {
    Plus p;
    p.Rec(kTranslateWorldTransform, 0, Data().Fs({50, 0}));
    p.FillRect(0xFFFF0000, 0, 0, 10, 10);  // lands at 50..60
    p.Rec(kSave, 0, Data().U32(7));
    p.Rec(kScaleWorldTransform, 0, Data().Fs({2, 2}));  // prepended: scale, then translate
    p.FillRect(0xFF0000FF, 10, 10, 5, 5);               // 70..80, 20..30
    p.Rec(kRestore, 0, Data().U32(7));
    p.FillRect(0xFF00FF00, 0, 40, 5, 5);  // the translation only: 50..55, 40..45
    p.Rec(kResetWorldTransform, 0);
    // Millimetres at 96 dpi: 2.6458 mm is 10 pixels.
    p.Rec(kSetPageTransform, 6, Data().F32(1));
    p.FillRect(0xFF000000, 0, 0, 2.6458f, 2.6458f);
    p.Rec(kSetPageTransform, 2, Data().F32(1));
    // A container mapping 0..10 onto 20..40 wide and 30..50 high.
    p.Rec(kBeginContainer, 2, Data().Fs({20, 30, 20, 20}).Fs({0, 0, 10, 10}).U32(3));
    p.FillRect(0xFFFF0000, 5, 5, 5, 5);  // 30..40, 40..50
    p.Rec(kEndContainer, 0, Data().U32(3));
    p.Rec(kRotateWorldTransform, 0, Data().F32(90));               // (x, y) becomes (-y, x)
    p.Rec(kTranslateWorldTransform, 0x2000, Data().Fs({100, 0}));  // appended: after the rotation
    p.FillRect(0xFF0000FF, 0, 0, 10, 10);                          // 90..100, 0..10
    Image image = Play(p);
    ExpectProbes(image,
                 {{55, 5, kRed},
                  {75, 25, kBlue},
                  {65, 15, kNone},
                  {52, 42, kGreen},
                  {57, 42, kNone},
                  {5, 5, Argb(255, 0, 0, 0)},
                  {12, 5, kNone},
                  {35, 45, kRed},
                  {25, 35, kNone},
                  {95, 5, kBlue},
                  {85, 5, kNone}});
}

TEST(EmfPlusTransforms, CopyModeReplacesAndClearFillsTheClip) {
    Plus p;
    p.Rec(kClear, 0, Data().U32(0xFFFFFFFF));
    p.FillRect(0xFFFF0000, 0, 0, 40, 40);
    p.Rec(kSetCompositingMode, 1);
    p.FillRect(0x400000FF, 20, 0, 40, 20);
    Image image = Play(p);
    ExpectProbes(image,
                 {{10, 10, kRed},
                  {30, 10, Argb(64, 0, 0, 255)},
                  {50, 10, Argb(64, 0, 0, 255)},
                  {80, 40, Argb(255, 255, 255, 255)}},
                 3);
}

Data FontObject(float emSize, uint32_t unit, const std::u16string& face) {
    return Data()
        .U32(kVersion)
        .F32(emSize)
        .U32(unit)
        .I32(0)
        .U32(0)
        .U32(static_cast<uint32_t>(face.size()))
        .Utf16(face)
        .Pad();
}

int Ink(const Image& image, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1) {
    int n = 0;
    for (uint32_t y = y0; y < y1; ++y)
        for (uint32_t x = x0; x < x1; ++x) n += AlphaOf(Px(image, x, y)) > 128;
    return n;
}

// A string format: flags, then near alignment and the rest zero.
Data FormatObject(uint32_t flags) {
    return Data().U32(kVersion).U32(flags).Ints({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
}

TEST(EmfPlusText, StringsInTheirBoxAndPlacedGlyphs) {
    Plus p;
    p.Rec(kObject, kFontObj | 1, FontObject(16, 2, u"DejaVu Sans"));
    p.Rec(kDrawString, kColor | 1, Data().U32(0xFF000000).U32(0xFFFFFFFF).U32(2).Fs({5, 5, 40, 20}).Utf16(u"Hi").Pad());
    // Boxes four pixels high: the text is cut to its box unless the format says otherwise.
    p.Rec(kObject, (7 << 8) | 2, FormatObject(0x4000));
    p.Rec(kDrawString, kColor | 1, Data().U32(0xFF000000).U32(0xFFFFFFFF).U32(2).Fs({5, 28, 20, 4}).Utf16(u"Hi").Pad());
    p.Rec(kDrawString, kColor | 1, Data().U32(0xFF000000).U32(2).U32(2).Fs({30, 28, 20, 4}).Utf16(u"Hi").Pad());
    // Placed characters (looked up through the font's character map) at baselines x 60 and 80, y 40.
    p.Rec(kDrawDriverString, kColor | 1, Data().U32(0xFFFF0000).U32(1).U32(0).U32(2).Utf16(u"XX").Fs({60, 40, 80, 40}));
    Image image = Play(p);
    EXPECT_GT(Ink(image, 5, 5, 30, 25), 20);
    EXPECT_EQ(Ink(image, 30, 0, 55, 27), 0);
    EXPECT_EQ(Ink(image, 0, 25, 55, 28), 0);
    EXPECT_EQ(Ink(image, 5, 33, 28, 50), 0);
    EXPECT_GT(Ink(image, 30, 33, 55, 50), 10);
    EXPECT_GT(Ink(image, 60, 28, 72, 41), 10);
    EXPECT_GT(Ink(image, 80, 28, 92, 41), 10);
    EXPECT_EQ(Ink(image, 72, 28, 79, 41), 0);
    EXPECT_EQ(Ink(image, 60, 0, 100, 26), 0);
}

// A string format with an alignment and margins (in ems) at the line's two ends.
Data AlignedFormat(uint32_t align, float leading, float trailing) {
    return Data()
        .U32(kVersion)
        .U32(0)
        .U32(0)
        .U32(align)
        .Ints({0, 0, 0, 0, 0})
        .Fs({leading, trailing, 1})
        .Ints({0, 0, 0});
}

struct InkBox {
    int x0 = 1 << 20, y0 = 1 << 20, x1 = -1, y1 = -1;
};

InkBox InkOf(const Image& image) {
    InkBox box;
    for (uint32_t y = 0; y < image.pixels.Height(); ++y)
        for (uint32_t x = 0; x < image.pixels.Width(); ++x)
            if (AlphaOf(Px(image, x, y)) > 128) {
                box.x0 = std::min(box.x0, int(x)), box.y0 = std::min(box.y0, int(y));
                box.x1 = std::max(box.x1, int(x)), box.y1 = std::max(box.y1, int(y));
            }
    return box;
}

// A font's size passes the page transform as coordinates do: a size in pixels (or world
// units) counts in page units, one in points, inches, 1/300 inch or millimetres is that
// length in page units, and the page scale applies to both.
TEST(EmfPlusText, FontSizeInEveryUnitFollowsThePageTransform) {
    enum Unit : uint32_t { kWorld = 0, kPixel = 2, kPoint, kInch, kDocument, kMillimetre };
    const struct {
        uint32_t fontUnit;
        float em;
        uint32_t pageUnit;
        float pageScale;
        double pixels;  // the em size drawn, at 96 dpi
    } cases[] = {
        {kPixel, 40, kDocument, 1, 40 * 96 / 300.0},
        {kPixel, 20, kMillimetre, 0.5f, 20 * 96 / 25.4 / 2},
        {kPixel, 16, kPixel, 2, 32},
        {kPoint, 24, kPixel, 0.5f, 16},
        {kInch, 0.25f, kMillimetre, 2, 48},
        {kWorld, 30, kDocument, 1, 30 * 96 / 300.0},
        {kMillimetre, 5, kInch, 1, 5 * 96 / 25.4},
        {kDocument, 75, kPixel, 1, 24},
    };
    const std::u16string face = u"DejaVu Sans";
    for (const auto& c : cases) {
        SCOPED_TRACE("font unit " + std::to_string(c.fontUnit) + " page unit " + std::to_string(c.pageUnit));
        const double page = (c.pageUnit == kDocument         ? 96 / 300.0
                                 : c.pageUnit == kMillimetre ? 96 / 25.4
                                 : c.pageUnit == kInch       ? 96
                                                             : 1) *
            c.pageScale;
        Plus drawn;
        drawn.Rec(kSetPageTransform, c.pageUnit, Data().F32(c.pageScale));
        drawn.Rec(kObject, kFontObj | 1, FontObject(c.em, c.fontUnit, face));
        drawn.Rec(kDrawString, kColor | 1,
                  Data()
                      .U32(0xFF000000)
                      .U32(0xFFFFFFFF)
                      .U32(1)
                      .Fs({float(20 / page), float(5 / page), 0, 0})
                      .Utf16(u"H")
                      .Pad());
        Plus reference;
        reference.Rec(kObject, kFontObj | 1, FontObject(float(c.pixels), kPixel, face));
        reference.Rec(kDrawString, kColor | 1,
                      Data().U32(0xFF000000).U32(0xFFFFFFFF).U32(1).Fs({20, 5, 0, 0}).Utf16(u"H").Pad());
        const InkBox got = InkOf(Play(drawn)), want = InkOf(Play(reference));
        ASSERT_GT(want.y1, want.y0 + 4);
        EXPECT_NEAR(got.x0, want.x0, 1);
        EXPECT_NEAR(got.y0, want.y0, 1);
        EXPECT_NEAR(got.x1, want.x1, 1);
        EXPECT_NEAR(got.y1, want.y1, 1);
    }
}

// DrawString keeps the format's margins at the line's ends (1/6 em each without a format),
// and puts the first baseline the font's ascent below the box's top.
TEST(EmfPlusText, DrawStringKeepsTheMarginsAndTheAscent) {
    constexpr float kEm = 24, kSixth = kEm / 6;
    const struct {
        const char* name;
        bool withFormat;
        uint32_t align;
        float leading, trailing;
    } cases[] = {
        {"no format", false, 0, 0, 0},
        {"default margins, near", true, 0, 1 / 6.0f, 1 / 6.0f},
        {"default margins, centre", true, 1, 1 / 6.0f, 1 / 6.0f},
        {"default margins, far", true, 2, 1 / 6.0f, 1 / 6.0f},
        {"half an em leading", true, 0, 0.5f, 0},
        {"half an em trailing, far", true, 2, 0, 0.5f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const float leading = c.withFormat ? c.leading * kEm : kSixth,
                    trailing = c.withFormat ? c.trailing * kEm : kSixth;
        Plus drawn, reference;
        for (Plus* p : {&drawn, &reference}) p->Rec(kObject, kFontObj | 1, FontObject(kEm, 2, u"DejaVu Sans"));
        drawn.Rec(kObject, (7 << 8) | 2, AlignedFormat(c.align, c.leading, c.trailing));
        reference.Rec(kObject, (7 << 8) | 2, AlignedFormat(c.align, 0, 0));
        drawn.Rec(
            kDrawString, kColor | 1,
            Data().U32(0xFF000000).U32(c.withFormat ? 2 : 0xFFFFFFFF).U32(2).Fs({10, 5, 80, 40}).Utf16(u"HH").Pad());
        // The same line in the box narrowed by the margins, with none of its own.
        reference.Rec(
            kDrawString, kColor | 1,
            Data().U32(0xFF000000).U32(2).U32(2).Fs({10 + leading, 5, 80 - leading - trailing, 40}).Utf16(u"HH").Pad());
        const InkBox got = InkOf(Play(drawn)), want = InkOf(Play(reference));
        ASSERT_GT(want.x1, want.x0 + 10);
        EXPECT_NEAR(got.x0, want.x0, 1);
        EXPECT_NEAR(got.x1, want.x1, 1);
        // DejaVu Sans rises 0.928 em above its baseline: the H's foot stands there.
        EXPECT_NEAR(got.y1 + 1, 5 + 0.928 * kEm, 1);
    }
}

TEST(EmfPlusImages, RawCompressedAndMetafileImages) {
    Plus p;
    p.Rec(kObject, kImageObj | 1, RawBitmapObject());
    p.Rec(kDrawImage, 1, Data().U32(0xFFFFFFFF).I32(2).Fs({0, 0, 2, 1}).Fs({0, 0, 40, 20}));
    // A BMP file as a compressed bitmap: one green pixel.
    testsupport::BmpDesc desc;
    desc.width = 1;
    desc.pixels = {0, 0xFF, 0, 0};
    p.Rec(kObject, kImageObj | 2,
          Data().U32(kVersion).U32(1).I32(1).I32(1).I32(0).U32(0).U32(1).Raw(testsupport::MakeBmp(desc)).Pad());
    p.Rec(kDrawImagePoints, 2, Data().U32(0xFFFFFFFF).I32(2).Fs({0, 0, 1, 1}).U32(3).Fs({50, 0, 60, 0, 50, 10}));
    // An EMF+ picture of a red square, drawn as a metafile image at 60..100 x 20..40.
    const std::vector<uint8_t> inner = PlusFile(Plus().FillRect(0xFFFF0000, 0, 0, 100, 50));
    p.Rec(kObject, kImageObj | 3,
          Data().U32(kVersion).U32(2).U32(3).U32(static_cast<uint32_t>(inner.size())).Raw(inner).Pad());
    p.Rec(kDrawImage, 3, Data().U32(0xFFFFFFFF).I32(2).Fs({0, 0, 100, 50}).Fs({60, 20, 40, 20}));
    Image image = Play(p);
    ExpectProbes(image,
                 {{10, 10, kRed},
                  {30, 10, Argb(128, 0, 0, 255)},
                  {55, 5, kGreen},
                  {61, 5, kNone},
                  {80, 30, kRed},
                  {58, 30, kNone}},
                 3);
}

// A GIF of w x h pixels from a palette of 0xRRGGBB colours and one index per pixel: each
// code after a clear code, so the codes stay three bits wide.
std::vector<uint8_t> TinyGif(uint16_t w, uint16_t h, const std::vector<uint32_t>& palette,
                             const std::vector<uint8_t>& indices) {
    Data d;
    d.Raw({'G', 'I', 'F', '8', '9', 'a'}).U16(w).U16(h).U8(0x81).U8(0).U8(0);
    for (size_t i = 0; i < 4; ++i) {
        const uint32_t c = i < palette.size() ? palette[i] : 0;
        d.U8(c >> 16 & 255).U8(c >> 8 & 255).U8(c & 255);
    }
    d.U8(0x2C).U16(0).U16(0).U16(w).U16(h).U8(0).U8(2);
    std::vector<uint8_t> codes;
    for (uint8_t index : indices) codes.insert(codes.end(), {4, index});
    codes.push_back(5);
    std::vector<uint8_t> packed((codes.size() * 3 + 7) / 8, 0);
    for (size_t i = 0; i < codes.size(); ++i)
        for (int bit = 0; bit < 3; ++bit)
            if (codes[i] >> bit & 1) packed[(i * 3 + bit) / 8] |= uint8_t(1 << ((i * 3 + bit) % 8));
    d.U8(static_cast<uint32_t>(packed.size())).Raw(packed).U8(0).U8(0x3B);
    return d.b;
}

// A compressed bitmap is drawn from its data at the data's size, whatever size the
// bitmap's own header states (writers leave it 0 x 0).
TEST(EmfPlusImages, CompressedBitmapIsDrawnAtTheSizeOfItsData) {
    testsupport::BmpDesc bmp;
    bmp.width = 3;
    bmp.height = 2;
    bmp.pixels = testsupport::Rows({{0, 0, 255, 0, 255, 0, 255, 0, 0}, {255, 255, 255, 0, 0, 0, 0, 128, 255}});
    const struct {
        const char* name;
        std::vector<uint8_t> file;
    } files[] = {
        {"bmp", testsupport::MakeBmp(bmp)},
        {"png", testsupport::ReadFileBytes(testsupport::FixturePath("png_palette_trns.png"))},
        {"jpeg", testsupport::ReadFileBytes(testsupport::FixturePath("jpeg_blocks.jpg"))},
        {"gif", TinyGif(4, 2, {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF}, {0, 1, 2, 3, 3, 2, 1, 0})},
    };
    for (const auto& file : files) {
        Image source;
        ASSERT_EQ(testsupport::Decode(file.file, source), Status::Ok) << file.name;
        const uint32_t w = source.pixels.Width(), h = source.pixels.Height();
        for (const auto& [statedW, statedH] : {std::pair{0, 0}, {1, 1}, {640, 480}}) {
            SCOPED_TRACE(std::string(file.name) + " stated " + std::to_string(statedW) + "x" + std::to_string(statedH));
            Plus p;
            p.Rec(kObject, kImageObj | 1,
                  Data().U32(kVersion).U32(1).I32(statedW).I32(statedH).I32(0).U32(0).U32(1).Raw(file.file).Pad());
            // Pixel for pixel at 10, 10, then twice as large with nearest-neighbour sampling at 50, 10.
            const float fw = float(w), fh = float(h);
            p.Rec(kDrawImage, 1, Data().U32(0xFFFFFFFF).I32(2).Fs({0, 0, fw, fh}).Fs({10, 10, fw, fh}));
            p.Rec(kSetInterpolationMode, 5);
            p.Rec(kDrawImage, 1, Data().U32(0xFFFFFFFF).I32(2).Fs({0, 0, fw, fh}).Fs({50, 10, 2 * fw, 2 * fh}));
            const Image image = Play(p);
            for (uint32_t y = 0; y < h; ++y)
                for (uint32_t x = 0; x < w; ++x) {
                    const uint32_t want = testsupport::PixelAt(source, x, y);
                    for (const uint32_t got : {Px(image, 10 + x, 10 + y), Px(image, 51 + 2 * x, 11 + 2 * y)})
                        EXPECT_TRUE(AlphaOf(want) == 0 ? got == kNone : Near(got, want, 3))
                            << x << "," << y << ": " << std::hex << got << " want " << want;
                }
            EXPECT_EQ(Px(image, 10 + w, 10), kNone);
            EXPECT_EQ(Px(image, 10, 10 + h), kNone);
        }
    }
}

// A black 1-bit grey PNG of w x h pixels, its image data in stored deflate blocks.
std::vector<uint8_t> StoredPng(uint32_t w, uint32_t h) {
    auto crc = [](const uint8_t* data, size_t size) {
        uint32_t c = 0xFFFFFFFFu;
        for (size_t i = 0; i < size; ++i) {
            c ^= data[i];
            for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
        }
        return ~c;
    };
    auto be32 = [](std::vector<uint8_t>& out, uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(v >> shift));
    };
    auto chunk = [&](std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& data) {
        be32(out, uint32_t(data.size()));
        const size_t start = out.size();
        out.insert(out.end(), type, type + 4);
        out.insert(out.end(), data.begin(), data.end());
        be32(out, crc(out.data() + start, out.size() - start));
    };
    const std::vector<uint8_t> raw(size_t{h} * (1 + (w + 7) / 8), 0);  // filter 0, black rows
    std::vector<uint8_t> z{0x78, 0x01};
    for (size_t at = 0; at < raw.size(); at += 65535) {
        const uint16_t n = uint16_t(std::min<size_t>(65535, raw.size() - at));
        z.insert(z.end(), {uint8_t(at + n == raw.size()), uint8_t(n), uint8_t(n >> 8), uint8_t(~n), uint8_t(~n >> 8)});
        z.insert(z.end(), raw.begin() + at, raw.begin() + at + n);
    }
    uint32_t a = 1, b = 0;  // Adler-32 of zeros
    for (size_t i = 0; i < raw.size(); ++i) b = (b + a) % 65521;
    be32(z, b << 16 | a);
    std::vector<uint8_t> out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}, ihdr;
    be32(ihdr, w), be32(ihdr, h);
    ihdr.insert(ihdr.end(), {1, 0, 0, 0, 0});
    chunk(out, "IHDR", ihdr), chunk(out, "IDAT", z), chunk(out, "IEND", {});
    return out;
}

// A picture pays for its image by the size its data decodes to, not its header's 1 x 1:
// an 8192 x 8192 PNG costs more than drawing a small picture may, so it is not decoded and
// the paint ends there. Unseen (a texture brush that fills nothing in view too), it costs
// nothing.
TEST(EmfPlusImages, AnImageCostsItsRealSizeWhenItIsSeen) {
    const std::vector<uint8_t> png = StoredPng(8192, 8192);
    const Data bitmap = Data().U32(kVersion).U32(1).I32(1).I32(1).I32(0).U32(0).U32(1).Raw(png).Pad();
    Image small;
    ASSERT_EQ(testsupport::Decode(StoredPng(20, 3), small), Status::Ok);  // the PNGs are sound
    const struct {
        const char* name;
        Plus records;
        bool drawn;
    } cases[] = {
        {"drawn over the picture",
         Plus()
             .Rec(kObject, kImageObj | 1, bitmap)
             .Rec(kDrawImage, 1, Data().U32(0xFFFFFFFF).I32(2).Fs({0, 0, 8192, 8192}).Fs({0, 0, 100, 50})),
         false},
        {"drawn outside it",
         Plus()
             .Rec(kObject, kImageObj | 1, bitmap)
             .Rec(kDrawImage, 1, Data().U32(0xFFFFFFFF).I32(2).Fs({0, 0, 8192, 8192}).Fs({200, 0, 100, 50})),
         true},
        {"a texture brush never filled with",
         Plus().Rec(kObject, kBrushObj | 1, Data().U32(kVersion).U32(2).U32(0).I32(0).Raw(bitmap.b)), true},
        {"a texture brush filling only outside the picture",
         Plus()
             .Rec(kObject, kBrushObj | 1, Data().U32(kVersion).U32(2).U32(0).I32(0).Raw(bitmap.b))
             .Rec(kFillRects, 1, Data().U32(1).U32(1).Fs({0, 100, 100, 50})),
         true},
        {"a texture brush filling the picture",
         Plus()
             .Rec(kObject, kBrushObj | 1, Data().U32(kVersion).U32(2).U32(0).I32(0).Raw(bitmap.b))
             .Rec(kFillRects, 1, Data().U32(1).U32(1).Fs({0, 0, 100, 50})),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Plus p = c.records;
        p.FillRect(0xFFFF0000, 90, 40, 10, 10);
        const Image image = Play(p);
        EXPECT_EQ(Px(image, 50, 25), kNone);
        EXPECT_EQ(Px(image, 95, 45), c.drawn ? kRed : kNone);
    }
}

// The pictures decoded for one paint are kept for the next: a repaint draws the same pixels.
TEST(EmfPlusImages, ARepaintDrawsTheSamePictures) {
    testsupport::BmpDesc bmp;
    bmp.width = 3;
    bmp.height = 2;
    bmp.pixels = testsupport::Rows({{0, 0, 255, 0, 255, 0, 255, 0, 0}, {255, 255, 255, 0, 0, 0, 0, 128, 255}});
    Plus p;
    p.Rec(kObject, kImageObj | 1,
          Data().U32(kVersion).U32(1).I32(0).I32(0).I32(0).U32(0).U32(1).Raw(testsupport::MakeBmp(bmp)).Pad());
    p.Rec(kSetInterpolationMode, 5)
        .Rec(kDrawImage, 1, Data().U32(0xFFFFFFFF).I32(2).Fs({0, 0, 3, 2}).Fs({0, 0, 60, 40}));
    p.Rec(kObject, kBrushObj | 2, Data().U32(kVersion).U32(2).U32(0).I32(0).Raw(RawBitmapObject().b));
    p.Rec(kFillRects, 2, Data().U32(2).U32(1).Fs({60, 0, 40, 50}));
    Image image;
    ASSERT_EQ(testsupport::Decode(PlusFile(p), image), Status::Ok);
    ASSERT_TRUE(image.vector);
    imaging::PixelBuffer first, second;
    ASSERT_EQ(image.vector->Render(first), Status::Ok);
    ASSERT_EQ(image.vector->Render(second), Status::Ok);
    EXPECT_TRUE(Near(first.Row(10)[10], Argb(255, 255, 255, 255), 3)) << std::hex << first.Row(10)[10];
    EXPECT_TRUE(Near(first.Row(10)[60], kRed, 3)) << std::hex << first.Row(10)[60];
    for (uint32_t y = 0; y < 50; ++y) ASSERT_EQ(std::memcmp(first.Row(y), second.Row(y), 100 * 4), 0) << "row " << y;
}

// A picture that draws itself inside itself stops at the nesting cap.
TEST(EmfPlusImages, SelfNestingIsCapped) {
    std::vector<uint8_t> inner = PlusFile(Plus().FillRect(0xFFFF0000, 0, 0, 100, 50));
    for (int level = 0; level < 5; ++level) {
        Plus p;
        p.Rec(kObject, kImageObj | 1,
              Data().U32(kVersion).U32(2).U32(3).U32(static_cast<uint32_t>(inner.size())).Raw(inner).Pad());
        p.Rec(kDrawImage, 1, Data().U32(0xFFFFFFFF).I32(2).Fs({0, 0, 100, 50}).Fs({0, 0, 100, 50}));
        inner = PlusFile(p);
    }
    Image image;
    ASSERT_EQ(Load(inner, image), Status::Ok);
    EXPECT_EQ(Px(image, 50, 25), kNone);  // the red square lies deeper than pictures nest
}

TEST(EmfPlusObjects, ContinuedObjectIsJoinedAcrossRecords) {
    const Data brush = Data().U32(kVersion).U32(0).U32(0xFF0000FF);
    const std::vector<uint8_t> first(brush.b.begin(), brush.b.begin() + 8), rest(brush.b.begin() + 8, brush.b.end());
    Plus p;
    p.Rec(kObject, 0x8000 | kBrushObj | 5, Data().U32(12).Raw(first));
    p.Rec(kObject, kBrushObj | 5, Data().Raw(rest));
    p.Rec(kFillRects, 5, Data().U32(5).U32(1).Fs({0, 0, 10, 10}));
    // A piece that would pass the announced total spoils the object, not the playback.
    p.Rec(kObject, 0x8000 | kBrushObj | 6, Data().U32(4).Raw(brush.b));
    p.Rec(kFillRects, 6, Data().U32(6).U32(1).Fs({20, 0, 10, 10}));
    p.FillRect(0xFFFF0000, 40, 0, 10, 10);
    Image image = Play(p);
    ExpectProbes(image, {{5, 5, kBlue}, {25, 5, kNone}, {45, 5, kRed}});
}

// Drawn two billion pixels wide, the visible middle still shows where red meets blue,
// with the clip and a pen placed in double precision.
TEST(EmfPlusFiles, TwoBillionPixelsWideShowsTheMiddle) {
    Plus p;
    p.Rec(kSetClipRect, 0, Data().Fs({0, 0, 100, 40}));
    p.FillRect(0xFFFF0000, 0, 0, 50, 50).FillRect(0xFF0000FF, 50, 0, 50, 50);
    Image image;
    ASSERT_EQ(testsupport::Decode(PlusFile(p), image), Status::Ok);
    ASSERT_TRUE(image.vector);
    std::vector<uint32_t> pixels(64 * 64, 0);
    const imaging::RasterDC dc{reinterpret_cast<uint8_t*>(pixels.data()), 64, 64, 64 * 4, {0, 0, 64, 64}};
    ASSERT_EQ(image.vector->Draw(dc, false, 32 - 1000000000, -400000000, 2000000000, 1000000000), Status::Ok);
    // The clip ends at 40 of 50 units: 800,000,000 pixels down, below this window.
    for (uint32_t y = 0; y < 64; y += 9) {
        EXPECT_EQ(pixels[y * 64 + 16], kRed) << y;
        EXPECT_EQ(pixels[y * 64 + 48], kBlue) << y;
    }
    std::fill(pixels.begin(), pixels.end(), 0);
    ASSERT_EQ(image.vector->Draw(dc, false, 32 - 1000000000, 32 - 800000000, 2000000000, 1000000000), Status::Ok);
    EXPECT_EQ(pixels[16 * 64 + 16], kRed);
    EXPECT_EQ(pixels[48 * 64 + 16], kNone);  // past the clip
}

// A real dual file: its square is an EMF+ polygon in half-transparent green (its EMF
// fallback is opaque and 5 pixels up and left), the rest EMF records after GetDC.
TEST(EmfPlusFiles, RealDualFileShowsItsTransparency) {
    Image image;
    ASSERT_EQ(Load(testsupport::ReadFileBytes(testsupport::FixturePath("emf_strokes.emf")), image), Status::Ok);
    ASSERT_EQ(image.pixels.Width(), 150u);
    // On the white ground the file paints first.
    EXPECT_TRUE(Near(Px(image, 125, 65), Argb(255, 128, 255, 128), 2)) << std::hex << Px(image, 125, 65);
    EXPECT_EQ(Px(image, 97, 65), Argb(255, 255, 255, 255));  // where the fallback's square began
    EXPECT_GT(AlphaOf(Px(image, 45, 5)), 128);               // the lines after GetDC
}

// The fixtures of the damage tests: one EMF+ file per group, with where its records are.
struct Fixture {
    std::string name;
    std::vector<uint8_t> bytes;
    std::vector<size_t> sizes;  // offsets of size fields to break (EMF and EMF+)
};

Fixture MakeFixture(const std::string& name, const Plus& body) {
    Plus p;
    p.Header();
    const size_t base = p.b.size();
    p.b.insert(p.b.end(), body.b.begin(), body.b.end());
    p.Rec(kEndOfFile, 0);
    File f;
    f.Comment(p);
    Fixture out{name, f.Build(), {}};
    const size_t records = f.offsets[0] + 16;
    for (size_t at = base; at + 12 <= p.b.size();) {
        uint32_t size;
        std::memcpy(&size, &p.b[at + 4], 4);
        out.sizes.push_back(records + at + 4);
        out.sizes.push_back(records + at + 8);
        at += size;
    }
    out.sizes.push_back(f.offsets[0] + 4);
    out.sizes.push_back(f.offsets[0] + 8);
    return out;
}

std::vector<Fixture> Fixtures() {
    std::vector<Fixture> out;
    Plus shapes;
    shapes.FillRect(0x80FF0000, 0, 0, 40, 40).Pen(1, 3, 0xFF00FF00, 0x20 | 0x100, Data().I32(5).U32(2).Fs({1, 1}));
    shapes.Rec(kDrawLines, 0x2000 | 1, Data().U32(3).Fs({0, 0, 30, 10, 10, 30}));
    shapes.Rec(kFillPolygon, kColor | 0x0800,
               Data().U32(0xFF000000).U32(3).U8(10).U8(10).U8(20).U8(0).U8(0x80).U8(20).Pad());
    shapes.Rec(kDrawCurve, 1, Data().F32(0.5f).U32(0).U32(2).U32(3).Fs({0, 0, 20, 20, 40, 0}));
    shapes.Pen(2, 4, 0xFF0000FF, 0x02 | 0x04 | 0x800 | 0x1000,
               Data()
                   .I32(0x14)
                   .I32(0xFF)
                   .Raw(ArrowCap(3, 2, 0.5f).b)
                   .Raw(PathCap(PathObject({-1, 0, 1, 0, 0, 2}, {0, 1, 0x81})).b));
    shapes.Rec(kDrawLines, 2, Data().U32(3).Fs({50, 10, 90, 10, 90, 40}));
    out.push_back(MakeFixture("shapes", shapes));
    Plus brushes;
    brushes.Rec(kObject, kBrushObj | 2,
                Data()
                    .U32(kVersion)
                    .U32(4)
                    .U32(0x04 | 0x02)
                    .I32(0)
                    .Fs({20, 0, 40, 20})
                    .U32(0xFFFF0000)
                    .U32(0xFF0000FF)
                    .U32(0)
                    .U32(0)
                    .Fs({1, 0, 0, 1, 0, 0})
                    .U32(2)
                    .Fs({0, 1})
                    .U32(0xFFFF0000)
                    .U32(0xFF00FF00));
    brushes.Rec(kFillRects, 2, Data().U32(2).U32(1).Fs({20, 0, 40, 20}));
    brushes.Rec(kObject, kBrushObj | 3,
                Data()
                    .U32(kVersion)
                    .U32(3)
                    .U32(0x08)
                    .I32(0)
                    .U32(0xFFFFFFFF)
                    .Fs({80, 20})
                    .U32(2)
                    .U32(0xFF000000)
                    .U32(0xFF00FF00)
                    .U32(3)
                    .Fs({60, 0, 100, 0, 100, 40})
                    .U32(2)
                    .Fs({0, 1})
                    .Fs({0, 1}));
    brushes.Rec(kFillEllipse, 3, Data().U32(3).Fs({60, 0, 40, 40}));
    brushes.Rec(kObject, kBrushObj | 5,
                Data()
                    .U32(kVersion)
                    .U32(3)
                    .U32(0x04)
                    .I32(1)
                    .U32(0xFFFFFFFF)
                    .Fs({20, 40})
                    .U32(1)
                    .U32(0xFF000000)
                    .U32(3)
                    .Fs({0, 30, 40, 30, 40, 50})
                    .U32(3)
                    .Fs({0, 0.5f, 1})
                    .U32(0xFFFF0000)
                    .U32(0xFF00FF00)
                    .U32(0xFF0000FF));
    brushes.Rec(kFillRects, 5, Data().U32(5).U32(1).Fs({0, 30, 40, 20}));
    brushes.Rec(kObject, kBrushObj | 4, Data().U32(kVersion).U32(2).U32(0).I32(0).Raw(RawBitmapObject().b));
    brushes.Rec(kFillRects, 4, Data().U32(4).U32(1).Fs({20, 30, 10, 10}));
    out.push_back(MakeFixture("brushes", brushes));
    Plus clips;
    clips.Rec(kObject, kPathObj | 1, PathObject({0, 0, 40, 0, 0, 40, 5, 5}, {0, 1, 1, 0x81}));
    clips.Rec(kObject, kRegionObj | 2,
              Data()
                  .U32(kVersion)
                  .U32(4)
                  .U32(2)
                  .U32(0x10000000)
                  .Fs({50, 0, 30, 20})
                  .U32(4)
                  .U32(0x10000001)
                  .U32(PathObject({0, 0, 40, 0, 0, 40}, {0, 1, 0x81}).b.size())
                  .Raw(PathObject({0, 0, 40, 0, 0, 40}, {0, 1, 0x81}).b)
                  .U32(0x10000003));
    clips.Rec(kSetClipRegion, (3 << 8) | 2, Data()).Rec(kSetClipPath, (1 << 8) | 1, Data());
    clips.Rec(kFillRegion, kColor | 2, Data().U32(0xFF0000FF)).Rec(kFillPath, kColor | 1, Data().U32(0xFFFF0000));
    out.push_back(MakeFixture("clips", clips));
    Plus transforms;
    transforms.Rec(kSave, 0, Data().U32(1)).Rec(kSetWorldTransform, 0, Data().Fs({1, 0.5f, 0, 1, 5, 5}));
    transforms.Rec(kMultiplyWorldTransform, 0x2000, Data().Fs({2, 0, 0, 2, 0, 0}));
    transforms.Rec(kBeginContainer, 2, Data().Fs({20, 30, 20, 20}).Fs({0, 0, 10, 10}).U32(3));
    transforms.FillRect(0xFFFF0000, 0, 0, 10, 10).Rec(kEndContainer, 0, Data().U32(3)).Rec(kRestore, 0, Data().U32(1));
    out.push_back(MakeFixture("transforms", transforms));
    Plus text;
    text.Rec(kSetPageTransform, 6, Data().F32(0.5f)).Rec(kObject, kFontObj | 1, FontObject(12, 3, u"DejaVu Sans"));
    text.Rec(kDrawString, kColor | 1,
             Data().U32(0xFF000000).U32(0xFFFFFFFF).U32(5).Fs({5, 5, 40, 20}).Utf16(u"Hi yo").Pad());
    text.Rec(kObject, (7 << 8) | 2, AlignedFormat(1, 0.25f, 0.5f));
    text.Rec(kDrawString, kColor | 1, Data().U32(0xFF000000).U32(2).U32(5).Fs({5, 30, 30, 20}).Utf16(u"Hi yo").Pad());
    text.Rec(kDrawDriverString, kColor | 1,
             Data().U32(0xFFFF0000).U32(5).U32(1).U32(2).Utf16(u"XY").Fs({60, 40, 0, 0}).Fs({1, 0, 0, 1, 0, 0}));
    out.push_back(MakeFixture("text", text));
    Plus images;
    images.Rec(kObject, kImageObj | 1, RawBitmapObject());
    images.Rec(kDrawImagePoints, 1, Data().U32(0xFFFFFFFF).I32(2).Fs({0, 0, 2, 1}).U32(3).Fs({50, 0, 60, 0, 50, 10}));
    images.Rec(kObject, kImageObj | 2,
               Data()
                   .U32(kVersion)
                   .U32(1)
                   .I32(0)
                   .I32(0)
                   .I32(0)
                   .U32(0)
                   .U32(1)
                   .Raw(TinyGif(2, 2, {0xFF0000, 0x00FF00}, {0, 1, 1, 0}))
                   .Pad());
    images.Rec(kDrawImage, 2, Data().U32(0xFFFFFFFF).I32(2).Fs({0, 0, 2, 2}).Fs({0, 30, 20, 20}));
    const std::vector<uint8_t> inner = PlusFile(Plus().FillRect(0xFFFF0000, 0, 0, 100, 50));
    images.Rec(kObject, kImageObj | 3,
               Data().U32(kVersion).U32(2).U32(3).U32(static_cast<uint32_t>(inner.size())).Raw(inner).Pad());
    images.Rec(kDrawImage, 3, Data().U32(0xFFFFFFFF).I32(2).Fs({0, 0, 100, 50}).Fs({60, 20, 40, 20}));
    out.push_back(MakeFixture("images", images));
    return out;
}

TEST(EmfPlusDamage, EveryPrefixFailsOrEndsCleanly) {
    for (const Fixture& f : Fixtures()) {
        testsupport::ExpectEveryPrefix(f.bytes, Load, [&](size_t n, Status status, const Image& image) {
            if (n < 88) {
                EXPECT_NE(status, Status::Ok) << f.name << " cut at " << n;
            } else {
                ASSERT_EQ(status, Status::Ok) << f.name << " cut at " << n;
                EXPECT_EQ(image.pixels.Width(), 100u);
            }
        });
    }
}

TEST(EmfPlusDamage, BrokenRecordSizesEndPlaybackCleanly) {
    for (const Fixture& f : Fixtures()) {
        for (size_t at : f.sizes) {
            for (uint32_t size : {0u, 3u, 11u, 13u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
                std::vector<uint8_t> bytes = f.bytes;
                std::memcpy(&bytes[at], &size, 4);
                Image image;
                ASSERT_EQ(Load(bytes, image), Status::Ok) << f.name << " size at " << at << " = " << size;
                EXPECT_EQ(image.pixels.Width(), 100u);
            }
        }
    }
}

// Every 32-bit field set to values that break counts, offsets, indices and floats.
TEST(EmfPlusDamage, HostileFieldValuesNeverCrash) {
    for (const Fixture& f : Fixtures()) {
        for (size_t at = 88; at + 4 <= f.bytes.size(); at += 2) {
            for (uint32_t value : {0u, 0x80000000u, 0x7FFFFFFFu, 0xFFFFFFFFu, 0x00010000u, 0x7F800000u, 0x4E6E6B28u}) {
                std::vector<uint8_t> bytes = f.bytes;
                std::memcpy(&bytes[at], &value, 4);
                Image image;
                ASSERT_EQ(Load(bytes, image), Status::Ok) << f.name << " at " << at << " = " << value;
                EXPECT_EQ(image.pixels.Width(), 100u);
            }
        }
    }
}

}  // namespace
