/*
 * Builds small EMF and WMF files in memory, plays them and checks the resulting size, error text
 * and pixels. The Emf and Wmf builders collect records, and Build joins them with a header and an
 * end record and fills `offsets`, which the damage tests use to find the fields to break. Load
 * decodes and renders a picture at its own size, while DrawOnPanel goes through the bitmap and
 * graphics classes to draw at any size. The fixture functions serve both the drawing tests and the
 * damage tests, which cut or overwrite their bytes. Files written by LibreOffice are compared with
 * colour samples near the end.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "codecs/codecs.h"
#include "imaging/graphics.h"
#include "imaging/stream.h"
#include "metafile/metafile.h"
#include "metafile/picture.h"
#include "test_support.h"

using imaging::Argb;
using imaging::Image;
using imaging::Status;

namespace {

using Bytes = testsupport::FieldWriter;

// A COLORREF holds red in its lowest byte and blue in its third, the reverse of the 0xRRGGBB order
// in the rendered pixels. Red is therefore 0x0000FF in a record and 0xFFFF0000 when read back.
constexpr uint32_t kRed = 0x0000FF, kBlue = 0xFF0000;  // COLORREFs
const uint32_t kOpaqueRed = Argb(255, 255, 0, 0), kOpaqueBlue = Argb(255, 0, 0, 255);

// A 2x2 24-bit bottom-up DIB: red, green on top; blue, white below. Returns the info header.
std::vector<uint8_t> DibInfo() { return Bytes().Ints({40, 2, 2}).U16(1).U16(24).Ints({0, 16, 0, 0, 0, 0}).b; }
// Each pixel is stored as blue, green, red. A row of two takes 6 bytes and is padded to 8, because
// DIB rows end on a 4-byte boundary, which gives the 16 bytes DibInfo states.
std::vector<uint8_t> DibBits() {
    return Bytes()
        .U8(0xFF)
        .U8(0)
        .U8(0)
        .U8(0xFF)
        .U8(0xFF)
        .U8(0xFF)
        .U16(0)  // bottom row: blue, white
        .U8(0)
        .U8(0)
        .U8(0xFF)
        .U8(0)
        .U8(0xFF)
        .U8(0)
        .U16(0)  // top row: red, green
        .b;
}

// Builds an EMF: the header, the records added, EOF. Default: 100 x 50 pixels at 96 dpi.
class Emf {
public:
    // The frame is in hundredths of a millimetre: 26.46 mm at 960 pixels per 254 mm is 100.006,
    // which rounds to 100 pixels, and 13.23 mm gives 50.
    Emf() { Frame(0, 0, 2646, 1323); }
    // The right and bottom edges are inclusive, so the default (0, 0, 99, 49) spans 100 x 50 and a
    // right edge of -1 makes an empty box.
    Emf& Bounds(int l, int t, int r, int b) {
        bounds_ = {l, t, r, b};
        return *this;
    }
    Emf& Frame(int l, int t, int r, int b) {
        frame_ = {l, t, r, b};
        return *this;
    }
    // The reference device's size in pixels, then in millimetres; their ratio turns the frame into
    // pixels.
    Emf& Device(int px, int py, int mmx, int mmy) {
        device_ = {px, py, mmx, mmy};
        return *this;
    }
    // Sets the size the header claims and the length it is padded to. A value under 88 changes the
    // claim alone, as the fixed fields are still written in full.
    Emf& HeaderSize(uint32_t size) {
        headerSize_ = size;
        return *this;
    }
    // Sets a 32-bit header field after the header is built (the extension's, for one).
    Emf& Field(size_t at, uint32_t value) {
        // Patches are applied to the padded header before the records follow, so `at` + 4 must not
        // pass the header size. Offset 100, for example, needs HeaderSize(108) or more.
        patches_.push_back({at, value});
        return *this;
    }
    // A record is its type, its size in bytes including these 8, then the parameters. Nothing is
    // padded here, so callers pass a multiple of 4 bytes to keep the next record aligned.
    Emf& Add(uint32_t type, const Bytes& params) {
        Bytes r;
        r.U32(type).U32(static_cast<uint32_t>(8 + params.b.size())).Raw(params.b);
        records_.push_back(r.b);
        return *this;
    }
    Emf& Add(uint32_t type, std::initializer_list<int32_t> params) { return Add(type, Bytes().Ints(params)); }

    // Offsets of the records after the header, EOF included.
    std::vector<size_t> offsets;
    // Can be called again on the same builder: the records stay and `offsets` is refilled. Read
    // `offsets` only after a call, since Add does not touch it.
    std::vector<uint8_t> Build() {
        Bytes out;
        const uint32_t size = headerSize_;
        out.U32(1).U32(size).Ints({bounds_[0], bounds_[1], bounds_[2], bounds_[3]});
        out.Ints({frame_[0], frame_[1], frame_[2], frame_[3]}).U32(0x464D4520).U32(0x10000);
        // The first zero is the file size, filled in at the end. The record count adds 2 for the
        // header and the end record, and 16 is the number of object handles. The last three fields
        // say there is no description and no palette.
        out.U32(0).U32(static_cast<uint32_t>(records_.size() + 2)).U16(16).U16(0).Ints({0, 0, 0});
        out.Ints({device_[0], device_[1], device_[2], device_[3]});
        while (out.b.size() < size) out.U8(0);
        // Copies the value in the machine's own byte order, which is the file's order on a
        // little-endian machine; the other memcpy patches in these tests rely on the same.
        for (const auto& [at, value] : patches_) std::memcpy(&out.b[at], &value, 4);
        offsets.clear();
        for (const auto& r : records_) {
            offsets.push_back(out.b.size());
            out.Raw(r);
        }
        offsets.push_back(out.b.size());
        // The end record: 20 bytes, no palette entries, and its size repeated as the last field,
        // as EMF requires.
        out.U32(14).U32(20).Ints({0, 16, 20});
        const uint32_t total = static_cast<uint32_t>(out.b.size());
        // Byte 48 is the header's total size, known only now that the end record has been written.
        std::memcpy(&out.b[48], &total, 4);
        return out.b;
    }

private:
    // 960 pixels over 254 mm, which is 10 inches, is 96 dpi. The frame starts empty here and gets
    // its default from the constructor.
    std::array<int, 4> bounds_{0, 0, 99, 49}, frame_{}, device_{960, 960, 254, 254};
    // 88 bytes is the length of the header without its extensions, and exactly what Build writes
    // before padding.
    uint32_t headerSize_ = 88;
    std::vector<std::pair<size_t, uint32_t>> patches_;
    std::vector<std::vector<uint8_t>> records_;
};

// EMF record types used below ([MS-EMF] 2.1.1).
enum : uint32_t {
    kPolygon = 3,
    kSetWindowExt = 9,
    kSetViewportExt = 11,
    kSetMapMode = 17,
    kSetBkMode = 18,
    kSetTextAlign = 22,
    kSetTextColor = 24,
    kExcludeClip = 29,
    kIntersectClip = 30,
    kSaveDC = 33,
    kRestoreDC,
    kSetWorldTransform,
    kSelectObject = 37,
    kCreateBrush = 39,
    kEllipse = 42,
    kRectangle = 43,
    kBeginPath = 59,
    kEndPath,
    kFillPath = 62,
    kSelectClipPath = 67,
    kComment = 70,
    kExtSelectClipRgn = 75,
    kStretchDIBits = 81,
    kCreateFont = 82,
    kExtTextOutW = 84,
    kPolygon16 = 86,
    kGradientFill = 118,
};
// The high bit marks a stock object, not a slot of the file's handle table; stock object 8 is the
// null pen. It needs no record to create it.
constexpr int32_t kNullPen = static_cast<int32_t>(0x80000008u);

// Takes slot 1 for the brush. Fixtures that call this give their own objects slot 2 or higher,
// since creating another object in slot 1 would replace the brush.
Emf& RedBrushNoPen(Emf& e) {
    return e.Add(kCreateBrush, {1, 0, static_cast<int32_t>(kRed), 0})
        .Add(kSelectObject, {1})
        .Add(kSelectObject, {kNullPen});
}

// The font goes into slot 2, so it can be used beside the red brush. A negative height is the size
// of the characters themselves, not of the line cell, and the escapement is in tenths of a degree:
// 900 is a quarter turn. The face fills a fixed field of 32 UTF-16 units.
Bytes EmfFont(int32_t height, int32_t escapement = 0, const std::u16string& face = u"DejaVu Sans") {
    Bytes f;
    f.I32(2).Ints({height, 0, escapement, escapement, 400}).U32(0).U32(0).Utf16(face, 32);
    return f;
}

Bytes EmfText(int32_t x, int32_t y, const std::u16string& text) {
    Bytes t;
    // The string offset counts from the start of the record: 8 bytes of type and size, 16 of
    // bounds, 4 of graphics mode, 8 of scales, 8 of position, 12 of count, offset and options, 16
    // of rectangle and 4 for the spacing offset make 76.
    t.Ints({0, 0, 0, 0}).U32(1).F32(0).F32(0).Ints({x, y}).U32(static_cast<uint32_t>(text.size())).U32(76);
    // The string has no terminator, so an odd number of units leaves the record 2 bytes short of a
    // multiple of 4, and the loop below fills it up.
    t.U32(0).Ints({0, 0, 0, 0}).U32(0).Utf16(text, text.size());
    while (t.b.size() % 4) t.U8(0);
    return t;
}

Bytes EmfStretchDIBits(int32_t x, int32_t y, int32_t cxSrc, int32_t cySrc, int32_t cx, int32_t cy,
                       uint32_t rop = 0x00CC0020) {
    Bytes r;
    // The fixed part of the record ends at 80, where the 40-byte info header starts; the 16 bytes
    // of pixels follow at 120. The source rectangle starts at (0, 0). Note the order: the source
    // size comes before the offsets, the destination size after the operation code.
    r.Ints({0, 0, 0, 0, x, y, 0, 0, cxSrc, cySrc}).U32(80).U32(40).U32(120).U32(16).U32(0).U32(rop);
    r.Ints({cx, cy}).Raw(DibInfo()).Raw(DibBits());
    return r;
}

// Builds a WMF: placeable header unless `standard`, the header, the records, EOF.
class Wmf {
public:
    Wmf& Placeable(int l, int t, int r, int b, int inch) {
        box_ = {l, t, r, b, inch};
        return *this;
    }
    Wmf& Standard() {
        placeable_ = false;
        return *this;
    }
    // WMF sizes count 16-bit words, and the first 3 words are the size itself and the function
    // number. Parameters must have an even number of bytes: an odd one would be written but not
    // counted, and every later record would start in the wrong place.
    Wmf& Add(uint16_t function, const Bytes& params) {
        Bytes r;
        r.U32(static_cast<uint32_t>(3 + params.b.size() / 2)).U16(function).Raw(params.b);
        records_.push_back(r.b);
        return *this;
    }
    Wmf& Add(uint16_t function, std::initializer_list<int32_t> words) { return Add(function, Bytes().Words(words)); }

    std::vector<size_t> offsets;
    std::vector<uint8_t> Build() {
        Bytes out;
        if (placeable_) {
            // The placeable header: its key, a handle, the box, the units per inch and a reserved
            // field, 20 bytes before the checksum.
            out.U32(0x9AC6CDD7).U16(0).Words({box_[0], box_[1], box_[2], box_[3], box_[4]}).U32(0);
            uint16_t sum = 0;
            // The checksum is the exclusive or of the ten words before it, each read low byte
            // first.
            for (size_t i = 0; i < 20; i += 2) sum ^= static_cast<uint16_t>(out.b[i] | out.b[i + 1] << 8);
            out.U16(sum);
        }
        const size_t headerAt = out.b.size();
        // The standard header is 9 words: type, header size, version, file size, number of
        // objects, largest record and an unused word. The file size starts as zero and is patched
        // below.
        out.U16(1).U16(9).U16(0x300).U32(0).U16(4).U32(0).U16(0);
        offsets.clear();
        for (const auto& r : records_) {
            offsets.push_back(out.b.size());
            out.Raw(r);
        }
        offsets.push_back(out.b.size());
        // The end record has 3 words and function 0.
        out.U32(3).U16(0);
        // The size is in words and starts at the standard header, so the 22 placeable bytes are
        // left out of it.
        const uint32_t words = static_cast<uint32_t>((out.b.size() - headerAt) / 2);
        std::memcpy(&out.b[headerAt + 6], &words, 4);
        return out.b;
    }

private:
    bool placeable_ = true;
    // 100 x 50 units at 96 per inch make 100 x 50 pixels, the same size as the default EMF, so
    // expectations can be shared.
    std::array<int, 5> box_{0, 0, 100, 50, 96};
    std::vector<std::vector<uint8_t>> records_;
};

enum : uint16_t {
    kWSetBkMode = 0x0102,
    kWSelectObject = 0x012D,
    kWSetWindowOrg = 0x020B,
    kWSetWindowExt = 0x020C,
    kWCreatePen = 0x02FA,
    kWCreateFont = 0x02FB,
    kWCreateBrush = 0x02FC,
    kWPolygon = 0x0324,
    kWIntersectClip = 0x0416,
    kWRectangle = 0x041B,
    kWTextOut = 0x0521,
    kWEscape = 0x0626,
    kWStretchDib = 0x0F43,
    kWDibCreatePatternBrush = 0x0142,
    kWCreatePatternBrush = 0x01F9,
    kWBitBlt = 0x0922,
    kWStretchBlt = 0x0B23,
};

// A 2x2 device-dependent bitmap (Bitmap16) of 24 bits: red, green on top; blue, white below.
std::vector<uint8_t> Bitmap16() {
    Bytes b;
    // Type, width, height, bytes per row, planes, bits per pixel. Unlike the DIB above, rows run
    // from the top down and need only an even length, so 6 bytes per row take no padding.
    b.Words({0, 2, 2, 6}).U8(1).U8(24);
    for (uint8_t v : {0, 0, 0xFF, 0, 0xFF, 0, 0xFF, 0, 0, 0xFF, 0xFF, 0xFF}) b.U8(v);
    return b.b;
}

// WMF has no slot numbers in its create records: an object takes the lowest free slot. The brush
// is slot 0 and the pen slot 1 only if nothing was created before this call. Pen style 5 is the
// null pen, and the colour is written as its low word, then its high word.
Wmf& WmfRedBrushNoPen(Wmf& w) {
    return w.Add(kWCreateBrush, {0, static_cast<int32_t>(kRed), 0, 0})
        .Add(kWSelectObject, {0})
        .Add(kWCreatePen, {5, 0, 0, 0, 0})
        .Add(kWSelectObject, {1});
}

// Decodes, then draws the picture at its own size into its pixels, as the tests below
// look at them.
Status Load(const std::vector<uint8_t>& bytes, Image& image) {
    // Failures return before the render and leave image.error for the caller to compare. A decoded
    // image without a vector picture already has its pixels.
    const Status status = testsupport::Decode(bytes, image);
    if (status != Status::Ok || !image.vector) return status;
    return image.vector->Render(image.pixels);
}

uint32_t Px(const Image& image, uint32_t x, uint32_t y) { return image.pixels.Row(y)[x]; }

// Dark, opaque-ish pixels inside [x0, x1) x [y0, y1): where text ink landed.
int Ink(const Image& image, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1) {
    // An antialiased pixel at or below half coverage is not counted, so counts vary a little with
    // the rasteriser. Most tests compare them with loose limits or with another count from the
    // same picture.
    int n = 0;
    for (uint32_t y = y0; y < y1; ++y)
        for (uint32_t x = x0; x < x1; ++x)
            if (imaging::AlphaOf(Px(image, x, y)) > 128) ++n;
    return n;
}

TEST(MetafileSniff, RecognisesHeadersNotNames) {
    Image image;
    EXPECT_EQ(Load(Emf().Build(), image), Status::Ok);
    EXPECT_EQ(image.format, imaging::ImageFormat::Emf);
    EXPECT_EQ(Load(Wmf().Build(), image), Status::Ok);
    EXPECT_EQ(image.format, imaging::ImageFormat::Wmf);
    // Without a placeable header, the size has to come from a window extent, whose words are
    // height first, then width.
    EXPECT_EQ(Load(Wmf().Standard().Add(kWSetWindowExt, {10, 20}).Build(), image), Status::Ok);
    EXPECT_EQ(image.format, imaging::ImageFormat::Wmf);
    std::vector<uint8_t> notEmf = Emf().Build();
    // Byte 40 is the first of the four signature bytes. The record type in front is still that of
    // an EMF header, but this alone must not be enough to accept the file.
    notEmf[40] = 'X';
    EXPECT_EQ(Load(notEmf, image), Status::UnknownImageFormat);
}

struct SizeCase {
    const char* name;
    Emf emf;
    Status status;
    uint32_t width, height;
    const char* error;
};

TEST(MetafileEmf, HeaderSizeRules) {
    // Worked sizes: 960 pixels over 127 mm turn 26.46 mm into 200 pixels. With 100 pixels over 26
    // mm, 26.46 * 100 / 26 is 101.8, so 102, while 26460 micrometres give exactly 100. Those sit
    // at offsets 100 and 104 of a 108-byte header. They must be ignored when the description
    // (offset 64) starts at 88, where the extensions would begin, when a pixel format (offset 92)
    // lies over them, or when they contradict the millimetres, as 2646 mm against 26 does.
    SizeCase cases[] = {
        {"frame at 96 dpi", Emf(), Status::Ok, 100, 50, ""},
        {"frame at the reference device's 192 dpi", Emf().Device(960, 960, 127, 127), Status::Ok, 200, 100, ""},
        {"anisotropic device resolution", Emf().Device(960, 480, 254, 254), Status::Ok, 100, 25, ""},
        {"frame not at the origin", Emf().Frame(2646, 2646, 5292, 3969), Status::Ok, 100, 50, ""},
        {"empty frame falls back to the bounds", Emf().Frame(0, 0, 0, 0).Bounds(10, 10, 49, 29), Status::Ok, 40, 20,
         ""},
        {"unknown device falls back to the bounds", Emf().Device(0, 0, 0, 0).Bounds(0, 0, 29, 9), Status::Ok, 30, 10,
         ""},
        {"empty frame and bounds", Emf().Frame(5, 5, 5, 5).Bounds(0, 0, -1, -1), Status::CorruptData, 0, 0,
         "EMF has an empty frame"},
        {"header record too short", Emf().HeaderSize(84), Status::CorruptData, 0, 0, "EMF has an invalid header size"},
        {"header record not a multiple of 4", Emf().HeaderSize(90), Status::CorruptData, 0, 0,
         "EMF has an invalid header size"},
        {"header extensions", Emf().HeaderSize(108), Status::Ok, 100, 50, ""},
        // A 100-pixel device of 26.46 mm: whole millimetres alone make it 102 x 51.
        {"millimetres without micrometres", Emf().Device(100, 100, 26, 26), Status::Ok, 102, 51, ""},
        {"micrometres refine the millimetres",
         Emf().Device(100, 100, 26, 26).HeaderSize(108).Field(100, 26460).Field(104, 26460), Status::Ok, 100, 50, ""},
        {"description text over the micrometres",
         Emf().Device(100, 100, 26, 26).HeaderSize(108).Field(100, 26460).Field(104, 26460).Field(60, 4).Field(64, 88),
         Status::Ok, 102, 51, ""},
        {"pixel format over the micrometres",
         Emf()
             .Device(100, 100, 26, 26)
             .HeaderSize(108)
             .Field(100, 26460)
             .Field(104, 26460)
             .Field(88, 40)
             .Field(92, 100),
         Status::Ok, 102, 51, ""},
        {"micrometres in disagreement",
         Emf().Device(100, 100, 26, 26).HeaderSize(108).Field(100, 2646000).Field(104, 26460), Status::Ok, 102, 51, ""},
    };
    testsupport::ForEachRow(cases, [&](SizeCase& c) {
        SCOPED_TRACE(c.name);
        Image image;
        ASSERT_EQ(Load(c.emf.Build(), image), c.status);
        EXPECT_EQ(image.error, c.error);
        EXPECT_EQ(image.pixels.Width(), c.width);
        EXPECT_EQ(image.pixels.Height(), c.height);
    });
}

TEST(MetafileEmf, HeaderLongerThanTheFileFails) {
    std::vector<uint8_t> bytes = Emf().Build();
    const uint32_t huge = 0x7FFFFFF0;
    // Overwrites just the size field at byte 4. HeaderSize would not do, because Build pads the
    // file to the length it claims.
    std::memcpy(&bytes[4], &huge, 4);
    Image image;
    EXPECT_EQ(Load(bytes, image), Status::CorruptData);
    EXPECT_EQ(image.error, "EMF has an invalid header size");
}

TEST(MetafileSize, FitsCairoAndTheLimitKeepingShape) {
    struct Case {
        double w, h;
        bool ok;
        uint32_t width, height;
    } cases[] = {
        {100.4, 49.6, true, 100, 50},
        {0.2, 10, false, 0, 0},
        {NAN, 10, false, 0, 0},
        {1e6, 1e5, true, 32767, 3277},
        {40000, 40000, true, 32767, 32767},
        {1e9, 1, true, 32767, 1},
    };
    testsupport::ForEachRow(cases, [&](const Case& c) {
        SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h));
        uint32_t w = 0, h = 0;
        ASSERT_EQ(imaging::metafile::FitPictureSize(c.w, c.h, w, h), c.ok);
        if (!c.ok) return;
        EXPECT_EQ(w, c.width);
        EXPECT_EQ(h, c.height);
        EXPECT_TRUE(imaging::WithinLimit(w, h));
    });
}

TEST(MetafileWmf, HeaderSizeRules) {
    struct Case {
        const char* name;
        Wmf wmf;
        Status status;
        uint32_t width, height;
        const char* error;
    } cases[] = {
        {"placeable at 96 per inch", Wmf(), Status::Ok, 100, 50, ""},
        {"placeable in twips", Wmf().Placeable(-720, 0, 720, 1440, 1440), Status::Ok, 96, 96, ""},
        {"placeable with no units per inch", Wmf().Placeable(0, 0, 10, 10, 0), Status::CorruptData, 0, 0,
         "WMF has no units per inch in its placeable header"},
        {"placeable with an empty box", Wmf().Placeable(5, 0, 5, 10, 96), Status::CorruptData, 0, 0,
         "WMF has an empty placeable bounding box"},
        {"standard from its window extent", Wmf().Standard().Add(kWSetWindowExt, {-80, 120}), Status::Ok, 120, 80, ""},
        {"standard without a window extent", Wmf().Standard().Add(kWEscape, {15, 0}), Status::CorruptData, 0, 0,
         "WMF has no window extent"},
        {"standard sized by what it draws", WmfRedBrushNoPen(Wmf().Standard()).Add(kWRectangle, {50, 60, 20, 10}),
         Status::Ok, 50, 30, ""},
    };
    testsupport::ForEachRow(cases, [&](Case& c) {
        SCOPED_TRACE(c.name);
        Image image;
        ASSERT_EQ(Load(c.wmf.Build(), image), c.status);
        EXPECT_EQ(image.error, c.error);
        EXPECT_EQ(image.pixels.Width(), c.width);
        EXPECT_EQ(image.pixels.Height(), c.height);
    });
}

TEST(MetafileEmf, NothingDrawnIsATransparentPictureOfItsSize) {
    Image image;
    // The comment record carries the four letters that announce EMF+ data and nothing after them,
    // so it must neither draw nor change the size.
    ASSERT_EQ(Load(Emf().Add(kSetMapMode, {8}).Add(kComment, {4, 0x2B464D45}).Build(), image), Status::Ok);
    ASSERT_EQ(image.pixels.Width(), 100u);
    EXPECT_FALSE(image.opaque);
    EXPECT_EQ(Ink(image, 0, 0, 100, 50), 0);
    EXPECT_EQ(Px(image, 50, 25), 0u);
}

// A red rectangle from (10,10) to (40,30) in pixels, however the records get there.
TEST(MetafileEmf, FilledShapesLandWhereTheMappingSays) {
    struct Case {
        const char* name;
        Emf emf;
    } cases[] = {
        {"rectangle", Emf()},          {"polygon", Emf()},         {"16-bit polygon", Emf()}, {"path filled", Emf()},
        {"anisotropic window", Emf()}, {"world transform", Emf()},
    };
    // Brush and pen are selected before the shapes are added, since records play in file order and
    // a shape uses what is selected at that moment.
    for (Case& c : cases) RedBrushNoPen(c.emf);
    cases[0].emf.Add(kRectangle, {10, 10, 40, 30});
    cases[1].emf.Add(kPolygon, Bytes().Ints({0, 0, 0, 0, 4, 10, 10, 40, 10, 40, 30, 10, 30}));
    cases[2].emf.Add(kPolygon16, Bytes().Ints({0, 0, 0, 0, 4}).Words({10, 10, 40, 10, 40, 30, 10, 30}));
    cases[3].emf.Add(kBeginPath, {}).Add(kRectangle, {10, 10, 40, 30}).Add(kEndPath, {}).Add(kFillPath, {0, 0, 0, 0});
    // A window of 1000 x 500 over a viewport of 100 x 50 gives a tenth of a pixel per unit, so 100
    // to 400 lands on 10 to 40.
    cases[4].emf.Add(kSetMapMode, {8}).Add(kSetWindowExt, {1000, 500}).Add(kSetViewportExt, {100, 50});
    cases[4].emf.Add(kRectangle, {100, 100, 400, 300});
    // The matrix doubles both axes: 5 to 20 becomes 10 to 40, and 5 to 15 becomes 10 to 30.
    cases[5].emf.Add(kSetWorldTransform, Bytes().F32(2).F32(0).F32(0).F32(2).F32(0).F32(0));
    cases[5].emf.Add(kRectangle, {5, 5, 20, 15});
    testsupport::ForEachRow(cases, [&](Case& c) {
        SCOPED_TRACE(c.name);
        Image image;
        ASSERT_EQ(Load(c.emf.Build(), image), Status::Ok);
        // The sampled pixels lie a full pixel or more away from each edge, so partial coverage
        // along the border cannot change the result.
        EXPECT_EQ(Px(image, 11, 11), kOpaqueRed);
        EXPECT_EQ(Px(image, 38, 28), kOpaqueRed);
        EXPECT_EQ(Px(image, 8, 20), 0u);
        EXPECT_EQ(Px(image, 42, 20), 0u);
        EXPECT_EQ(Px(image, 20, 32), 0u);
    });
}

// A full-picture red fill behind different clips: left half kept, right half cut.
TEST(MetafileEmf, ClipsLimitDrawing) {
    struct Case {
        const char* name;
        Emf emf;
    } cases[] = {
        {"intersect rectangle", Emf()},
        {"exclude rectangle", Emf()},
        {"region", Emf()},
        {"clip path", Emf()},
    };
    cases[0].emf.Add(kIntersectClip, {0, 0, 50, 50});
    cases[1].emf.Add(kExcludeClip, {50, 0, 100, 50});
    // 48 bytes of region data with mode 5, which replaces the clip: a 32-byte header for one
    // rectangle, then the rectangle itself.
    cases[2].emf.Add(kExtSelectClipRgn,
                     Bytes().U32(48).U32(5).U32(32).U32(1).U32(1).U32(16).Ints({0, 0, 50, 50, 0, 0, 50, 50}));
    // The rectangle between the path brackets is recorded, not painted. Mode 1 intersects the clip
    // with it.
    cases[3].emf.Add(kBeginPath, {}).Add(kRectangle, {0, 0, 50, 50}).Add(kEndPath, {}).Add(kSelectClipPath, {1});
    testsupport::ForEachRow(cases, [&](Case& c) {
        SCOPED_TRACE(c.name);
        // The fill comes after the clip records, so they are in force when it plays.
        RedBrushNoPen(c.emf).Add(kRectangle, {0, 0, 100, 50});
        Image image;
        ASSERT_EQ(Load(c.emf.Build(), image), Status::Ok);
        EXPECT_EQ(Px(image, 25, 25), kOpaqueRed);
        EXPECT_EQ(Px(image, 48, 40), kOpaqueRed);
        EXPECT_EQ(Px(image, 52, 25), 0u);
        EXPECT_EQ(Px(image, 90, 10), 0u);
    });
}

// Clip paths and regions united or xored: a full-picture red fill behind them shows where.
Emf ClipCombineFixture(int which) {
    Emf emf;
    // Records a full-height band from x0 to x1 as a path and combines it with the clip. The first
    // band is combined by "and" with an unlimited clip, which leaves the band itself.
    auto path = [&emf](int x0, int x1, int mode) {
        emf.Add(kBeginPath, {}).Add(kRectangle, {x0, 0, x1, 50}).Add(kEndPath, {}).Add(kSelectClipPath, {mode});
    };
    constexpr int kAnd = 1, kOr = 2, kXor = 3;
    if (which == 0) path(0, 30, kAnd), path(70, 100, kOr);
    // Bands 0 to 70 and 30 to 100 overlap in 30 to 70, and exclusive or removes exactly that part.
    if (which == 1) path(0, 70, kAnd), path(30, 100, kXor);
    if (which == 2)
        path(0, 30, kAnd),
            emf.Add(kExtSelectClipRgn,
                    Bytes().U32(48).U32(kOr).U32(32).U32(1).U32(1).U32(16).Ints({70, 0, 100, 50, 70, 0, 100, 50}));
    return RedBrushNoPen(emf).Add(kRectangle, {0, 0, 100, 50});
}

// Each keeps (0,0)-(30,50) and (70,0)-(100,50) and cuts the middle away.
TEST(MetafileEmf, ClipPathsAndRegionsUniteAndXor) {
    // Each name belongs to the `which` value of the same index in ClipCombineFixture.
    const char* names[] = {"path or path", "path xor path", "path or region"};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(names[i]);
        Image image;
        ASSERT_EQ(Load(ClipCombineFixture(i).Build(), image), Status::Ok);
        EXPECT_EQ(Px(image, 15, 25), kOpaqueRed);
        EXPECT_EQ(Px(image, 85, 25), kOpaqueRed);
        EXPECT_EQ(Px(image, 50, 25), 0u);
        EXPECT_EQ(Px(image, 5, 45), kOpaqueRed);
        EXPECT_EQ(Px(image, 95, 5), kOpaqueRed);
    }
}

TEST(MetafileEmf, SavedStateComesBack) {
    Emf emf;
    emf.Add(kSaveDC, {}).Add(kIntersectClip, {0, 0, 10, 10});
    // Minus one restores the most recent save. That undoes the clip, the brush and the pen
    // together, which is why the null pen has to be selected once more.
    RedBrushNoPen(emf).Add(kRestoreDC, {-1}).Add(kSelectObject, {kNullPen}).Add(kRectangle, {0, 0, 100, 50});
    Image image;
    ASSERT_EQ(Load(emf.Build(), image), Status::Ok);
    // The default white brush is back, and so is the unclipped picture.
    EXPECT_EQ(Px(image, 50, 25), Argb(255, 255, 255, 255));
}

TEST(MetafileEmf, TextIsDrawnAtItsReferencePointWithItsAlignment) {
    struct Case {
        const char* name;
        int32_t align, x;
        uint32_t inkX0, inkX1;
    } cases[] = {
        {"left top", 0, 10, 10, 95},
        {"right top", 2, 90, 5, 90},
    };
    testsupport::ForEachRow(cases, [&](const Case& c) {
        SCOPED_TRACE(c.name);
        Emf emf;
        // Background mode 1 is transparent. An opaque background would paint a box behind the
        // letters, and its pixels would count as ink.
        emf.Add(kCreateFont, EmfFont(-30)).Add(kSelectObject, {2}).Add(kSetBkMode, {1}).Add(kSetTextColor, {0});
        emf.Add(kSetTextAlign, {c.align}).Add(kExtTextOutW, EmfText(c.x, 10, u"HHH"));
        Image image;
        ASSERT_EQ(Load(emf.Build(), image), Status::Ok);
        const int inside = Ink(image, c.inkX0, 10, c.inkX1, 42);
        EXPECT_GT(inside, 200);
        // Equal counts mean that no ink lies outside the expected box, so this checks the
        // placement on all four sides at once.
        EXPECT_EQ(Ink(image, 0, 0, 100, 50), inside);
        EXPECT_EQ(Ink(image, 0, 0, 100, 9), 0);
    });
}

// Text at 90 degrees reads bottom to top on the device whichever way the mapping points
// the axes; on its baseline at (50, 25), its ink lies left of and above that point.
TEST(MetafileEmf, EscapementIsCountedOnTheDevice) {
    struct Case {
        const char* name;
        int32_t mapMode, winX, winY, vpX, vpY, orgX, orgY;  // window and viewport extents, viewport origin
        int32_t x, y;                                       // the reference point in logical units
    } cases[] = {
        {"y down", 8, 100, 50, 100, 50, 0, 0, 50, 25},
        {"y up", 8, 100, 50, 100, -50, 0, 50, 50, 25},
        {"x flipped", 8, -100, 50, 100, 50, 100, 0, 50, 25},
        {"both flipped", 8, -100, -50, 100, 50, 100, 50, 50, 25},
        {"isotropic, y up", 7, 100, 50, 100, -50, 0, 50, 50, 25},
        {"low english", 4, 1, 1, 1, 1, 0, 50, 52, 26},  // 0.01 inch: 0.96 pixels a unit
    };
    constexpr int32_t kSetViewportOrg = 12;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Emf emf;
        emf.Add(kSetMapMode, {c.mapMode}).Add(kSetWindowExt, {c.winX, c.winY}).Add(kSetViewportExt, {c.vpX, c.vpY});
        emf.Add(kSetViewportOrg, {c.orgX, c.orgY});
        emf.Add(kCreateFont, EmfFont(-16, 900)).Add(kSelectObject, {2}).Add(kSetBkMode, {1}).Add(kSetTextColor, {0});
        // Alignment 24 puts the reference point on the baseline at the left end of the text.
        // Turned by 90 degrees, the baseline runs straight up from that point and the letters
        // stand to its left.
        emf.Add(kSetTextAlign, {24}).Add(kExtTextOutW, EmfText(c.x, c.y, u"HHH"));
        Image image;
        ASSERT_EQ(Load(emf.Build(), image), Status::Ok);
        const int all = Ink(image, 0, 0, 100, 50);
        EXPECT_GT(all, 40);
        EXPECT_EQ(Ink(image, 34, 0, 51, 26), all);
    }
}

// Text in a symbol font draws the characters the font has at those codes, whichever form
// the codes come in; never the Latin letters.
TEST(MetafileEmf, SymbolFontsDrawTheirOwnCharacters) {
    auto draw = [](const std::u16string& face, const std::u16string& text) {
        Emf emf;
        emf.Add(kCreateFont, EmfFont(-30, 0, face)).Add(kSelectObject, {2}).Add(kSetBkMode, {1});
        emf.Add(kExtTextOutW, EmfText(10, 5, text));
        Image image;
        // EXPECT and not ASSERT, because an ASSERT returns without a value and cannot be used in a
        // lambda that returns the pixels.
        EXPECT_EQ(Load(emf.Build(), image), Status::Ok);
        return testsupport::Pixels(image);
    };
    struct Case {
        const char* name;
        // Codes can come as plain letters or moved up by 0xF000 into the private-use area, as
        // 0xF04A is for J (0x4A). The last case is above 0xFFFF, so the expected text holds two
        // UTF-16 units for one character.
        std::u16string face, text, unicode;  // what the font draws, as Unicode
    } cases[] = {
        {"Wingdings smiley", u"Wingdings", u"J", u"\u263A"},
        {"private-use code", u"Wingdings", u"\uF04A", u"\u263A"},
        {"any case", u"WINGDINGS", u"J", u"\u263A"},
        {"Symbol alpha", u"Symbol", u"a", u"\u03B1"},
        {"Wingdings 2", u"Wingdings 2", u"R", u"\u2611"},
        {"Wingdings 3", u"Wingdings 3", u"p", u"\u25B2"},
        {"Webdings", u"Webdings", u"4", u"\u23F5"},
        {"Webdings, beyond the BMP", u"Webdings", u"\u00FE", u"\U0001F30E"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same call draws the expected character from Symbola at the same size and place, so
        // the two pictures must match pixel for pixel.
        const std::vector<uint32_t> drawn = draw(c.face, c.text), expected = draw(u"Symbola", c.unicode);
        EXPECT_EQ(drawn, expected);
        // Symbola has its own shapes for the Latin letters; a match here would mean that the code
        // was taken for ordinary text.
        EXPECT_NE(drawn, draw(u"Symbola", c.text));
        EXPECT_NE(drawn, draw(u"DejaVu Sans", u"X"));  // something was drawn
    }
}

// Wingdings text as narrow bytes: 0x82 is its circled two, not a code page's low
// quotation mark.
Emf NarrowSymbolText() {
    constexpr uint32_t kExtTextOutA = 83;
    Emf emf;
    emf.Add(kCreateFont, EmfFont(-30, 0, u"Wingdings")).Add(kSelectObject, {2}).Add(kSetBkMode, {1});
    Bytes a;
    // The layout is that of EmfText with the string again at offset 76, but with one byte per
    // character, so a single 0x82 is followed by padding.
    a.Ints({0, 0, 0, 0}).U32(1).F32(0).F32(0).Ints({10, 5}).U32(1).U32(76).U32(0).Ints({0, 0, 0, 0}).U32(0).U8(0x82);
    return emf.Add(kExtTextOutA, a.Pad());
}

TEST(MetafileText, NarrowSymbolTextKeepsItsCodes) {
    Emf reference;
    reference.Add(kCreateFont, EmfFont(-30, 0, u"Symbola")).Add(kSelectObject, {2}).Add(kSetBkMode, {1});
    reference.Add(kExtTextOutW, EmfText(10, 5, u"\u2781"));
    Wmf wmf;
    Bytes font;
    // Height, width, escapement, orientation and weight, then four words for eight one-byte
    // fields. The face follows as single bytes with a terminator; nine letters and the zero make
    // an even length.
    font.Words({-30, 0, 0, 0, 400, 0, 0, 0, 0});
    for (char ch : std::string("Wingdings")) font.U8(static_cast<uint8_t>(ch));
    font.U8(0);
    wmf.Add(kWCreateFont, font).Add(kWSelectObject, {0}).Add(kWSetBkMode, {1});
    // TEXTOUT holds the length, the string padded to an even length, then y before x.
    wmf.Add(kWTextOut, Bytes().U16(1).U8(0x82).U8(0).Words({5, 10}));
    Image expected, image;
    ASSERT_EQ(Load(reference.Build(), expected), Status::Ok);
    // Guards the comparisons below: if the reference were blank, two blank pictures would be equal
    // and prove nothing.
    EXPECT_GT(Ink(expected, 0, 0, 100, 50), 50);
    ASSERT_EQ(Load(NarrowSymbolText().Build(), image), Status::Ok);
    EXPECT_EQ(testsupport::Pixels(image), testsupport::Pixels(expected));
    ASSERT_EQ(Load(wmf.Build(), image), Status::Ok);
    EXPECT_EQ(testsupport::Pixels(image), testsupport::Pixels(expected));
}

TEST(MetafileEmf, StretchDIBitsPlacesTheBitmapUpright) {
    Image image;
    ASSERT_EQ(Load(Emf().Add(kStretchDIBits, EmfStretchDIBits(0, 0, 2, 2, 40, 40)).Build(), image), Status::Ok);
    EXPECT_EQ(Px(image, 10, 10), kOpaqueRed);
    // The stored rows run from the bottom up, blue and white first. Red and green on top show that
    // the rows were turned round.
    EXPECT_EQ(Px(image, 30, 10), Argb(255, 0, 255, 0));
    EXPECT_EQ(Px(image, 10, 30), kOpaqueBlue);
    EXPECT_EQ(Px(image, 30, 30), Argb(255, 255, 255, 255));
    EXPECT_EQ(Px(image, 50, 10), 0u);
}

TEST(MetafileEmf, BottomUpSourceRectangleCountsFromTheLastRow) {
    Image image;
    // The one-pixel source rectangle at (0, 0) takes from the first stored row, which is the
    // bottom one, so the result is blue. Counted from the top it would be red.
    ASSERT_EQ(Load(Emf().Add(kStretchDIBits, EmfStretchDIBits(0, 0, 1, 1, 20, 20)).Build(), image), Status::Ok);
    EXPECT_EQ(Px(image, 10, 10), kOpaqueBlue);
}

// A record malformed for its type, between the picture's two halves, is skipped: the
// half after it is drawn too.
TEST(MetafileEmf, RecordMalformedForItsTypeIsSkipped) {
    struct Case {
        const char* name;
        uint32_t type;
        Bytes params;
    } cases[] = {
        {"polygon counting more points than it holds", kPolygon, Bytes().Ints({0, 0, 0, 0, 1000000000, 0, 0})},
        {"rectangle without its corners", kRectangle, Bytes().Ints({10})},
        {"text whose string lies outside", kExtTextOutW, Bytes().Ints({0, 0, 0, 0, 1, 0, 0, 10, 10, 5, 4000})},
        {"bitmap whose bits lie outside", kStretchDIBits,
         Bytes().Ints({0, 0, 0, 0, 0, 0, 0, 0, 2, 2, 80, 40, 9000, 16})},
        {"font too short", kCreateFont, Bytes().Ints({3, -20})},
        {"colour with bytes to spare", kSetTextColor, Bytes().Ints({0, 1, 2, 3, 4, 5})},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        Emf emf;
        // The second rectangle proves that playback went on and that the brush and the null pen
        // are still selected after the bad record.
        RedBrushNoPen(emf).Add(kRectangle, {0, 0, 50, 50}).Add(c.type, c.params).Add(kRectangle, {50, 0, 100, 50});
        Image image;
        ASSERT_EQ(Load(emf.Build(), image), Status::Ok);
        EXPECT_EQ(Px(image, 25, 25), kOpaqueRed);
        EXPECT_EQ(Px(image, 75, 25), kOpaqueRed);
    }
}

// A 2x2 8-bit DIB whose two-entry table holds palette indices 2 and 0: pixel values 0
// (entry 2 of the palette) top left and bottom right, 1 (entry 0) elsewhere.
std::vector<uint8_t> PaletteDib() {
    Bytes b;
    // The colour table is two 16-bit palette indices, not 4-byte colours, so header and table take
    // 44 bytes. A row of two one-byte pixels is padded to 4, 8 bytes in all.
    b.Ints({40, 2, 2}).U16(1).U16(8).Ints({0, 8, 0, 0, 2, 0}).U16(2).U16(0);
    b.U8(1).U8(0).U16(0).U8(0).U8(1).U16(0);  // bottom row, then top row
    return b.b;
}

// PALETTEINDEX colours and DIB_PAL_COLORS bitmaps take the selected palette's entries:
// red, green, blue, with entry 2 changed to yellow after the palette is made.
constexpr uint32_t kPaletteIndex = 0x01000000;
Emf EmfPaletteFixture() {
    constexpr uint32_t kSelectPalette = 48, kCreatePalette = 49, kSetPaletteEntries = 50;
    Emf emf;
    // Palette entries are stored red byte first like a COLORREF, so 0x0000FF is red. The leading 1
    // is the slot of the palette.
    emf.Add(kCreatePalette, Bytes().U32(1).U16(0x300).U16(3).U32(0x0000FF).U32(0x00FF00).U32(0xFF0000));
    // Replaces one entry starting at entry 2 with yellow. The slot is named, so the change works
    // before the palette is selected.
    emf.Add(kSetPaletteEntries, Bytes().U32(1).U32(2).U32(1).U32(0x00FFFF)).Add(kSelectPalette, {1});
    // The high byte 1 makes the colour an index: entry 1, green.
    emf.Add(kCreateBrush, {2, 0, static_cast<int32_t>(kPaletteIndex | 1), 0}).Add(kSelectObject, {2});
    emf.Add(kSelectObject, {kNullPen}).Add(kRectangle, {0, 0, 50, 50});
    Bytes dib;
    const std::vector<uint8_t> bits = PaletteDib();
    // Header and table are 44 bytes at offset 80, so the pixels start at 124. The usage value 1
    // says that the table holds palette indices.
    dib.Ints({0, 0, 0, 0, 60, 10, 0, 0, 2, 2}).U32(80).U32(44).U32(124).U32(8).U32(1).U32(0x00CC0020).Ints({20, 20});
    dib.Raw(bits);
    return emf.Add(kStretchDIBits, dib);
}

Wmf WmfPaletteFixture() {
    constexpr uint16_t kWCreatePalette = 0x00F7, kWSelectPalette = 0x0234, kWSetPalEntries = 0x0037;
    Wmf wmf;
    wmf.Add(kWCreatePalette, Bytes().U16(0x300).U16(3).U32(0x0000FF).U32(0x00FF00).U32(0xFF0000));
    // The record that changes entries names no slot in WMF; it acts on the selected palette, so
    // the selection has to come first.
    wmf.Add(kWSelectPalette, {0}).Add(kWSetPalEntries, Bytes().U16(2).U16(1).U32(0x00FFFF));
    // The index colour 0x01000001 is split into its low word 1 and high word 0x0100. The palette
    // holds slot 0, which makes the brush slot 1 and the pen slot 2.
    wmf.Add(kWCreateBrush, {0, 1, 0x0100, 0}).Add(kWSelectObject, {1}).Add(kWCreatePen, {5, 0, 0, 0, 0});
    wmf.Add(kWSelectObject, {2}).Add(kWRectangle, {50, 50, 0, 0});
    return wmf.Add(kWStretchDib, Bytes().U32(0x00CC0020).U16(1).Words({2, 2, 0, 0, 20, 20, 10, 60}).Raw(PaletteDib()));
}

TEST(MetafilePalette, IndicesTakeTheSelectedPalettesColours) {
    for (bool wmf : {false, true}) {
        SCOPED_TRACE(wmf ? "wmf" : "emf");
        Image image;
        ASSERT_EQ(Load(wmf ? WmfPaletteFixture().Build() : EmfPaletteFixture().Build(), image), Status::Ok);
        EXPECT_EQ(Px(image, 25, 25), Argb(255, 0, 255, 0));
        // The top left pixel holds 0, whose table entry is palette index 2, now yellow. Its right
        // neighbour holds 1, which leads to palette index 0, red.
        EXPECT_EQ(Px(image, 65, 15), Argb(255, 255, 255, 0));
        EXPECT_EQ(Px(image, 75, 15), kOpaqueRed);
        EXPECT_EQ(Px(image, 65, 25), kOpaqueRed);
        EXPECT_EQ(Px(image, 75, 25), Argb(255, 255, 255, 0));
    }
}

// With no palette selected, an index takes the system's default palette.
TEST(MetafilePalette, WithoutOneTheDefaultPaletteServes) {
    Emf emf;
    // No palette record precedes this brush. Entry 13 of the 20 default colours is pure red.
    emf.Add(kCreateBrush, {1, 0, static_cast<int32_t>(kPaletteIndex | 13), 0}).Add(kSelectObject, {1});
    emf.Add(kSelectObject, {kNullPen}).Add(kRectangle, {0, 0, 50, 50});
    Image image;
    ASSERT_EQ(Load(emf.Build(), image), Status::Ok);
    EXPECT_EQ(Px(image, 25, 25), kOpaqueRed);
}

TEST(MetafileEmf, DeepSaveNestingAndStrayObjectsArePlayedSafely) {
    Emf emf;
    for (int i = 0; i < 3000; ++i) emf.Add(kSaveDC, {});
    // Slot 60000 is far beyond the 16 handles in the header, and stock object 0x63 does not exist.
    // Both selections have to be ignored.
    emf.Add(kSelectObject, {60000}).Add(kSelectObject, {static_cast<int32_t>(0x80000063u)});
    // 5000 names a save level that does not exist, with 3000 saves made. Had it changed the state,
    // the red brush would be lost and the ellipse would not come out red.
    RedBrushNoPen(emf).Add(kRestoreDC, {5000}).Add(kEllipse, {0, 0, 100, 50});
    Image image;
    ASSERT_EQ(Load(emf.Build(), image), Status::Ok);
    EXPECT_EQ(Px(image, 50, 25), kOpaqueRed);
}

// FreeType cannot make glyphs this big; asking for them once used to stop playback and
// to break the font for every later picture in the process.
TEST(MetafileEmf, HugeTextNeitherStopsPlaybackNorSpoilsLaterPictures) {
    Emf huge;
    huge.Add(kCreateFont, EmfFont(-100000000)).Add(kSelectObject, {2}).Add(kSetBkMode, {1});
    huge.Add(kExtTextOutW, EmfText(0, 0, u"H"));
    // Placed after the text on purpose: it appears only if playback went on past the size that
    // cannot be drawn.
    RedBrushNoPen(huge).Add(kRectangle, {60, 10, 90, 40});
    Image image;
    ASSERT_EQ(Load(huge.Build(), image), Status::Ok);
    EXPECT_EQ(Px(image, 75, 25), kOpaqueRed);

    // A size of the same font that nothing before has drawn.
    Emf later;
    later.Add(kCreateFont, EmfFont(-29)).Add(kSelectObject, {2}).Add(kSetBkMode, {1}).Add(kSetTextColor, {0});
    later.Add(kExtTextOutW, EmfText(10, 10, u"HHH"));
    ASSERT_EQ(Load(later.Build(), image), Status::Ok);
    EXPECT_GT(Ink(image, 10, 10, 95, 42), 150);
}

TEST(MetafileWmf, RecordMalformedForItsFunctionIsSkipped) {
    struct Case {
        const char* name;
        uint16_t function;
        Bytes params;
    } cases[] = {
        {"polygon counting more points than it holds", kWPolygon, Bytes().Words({30000, 1, 1})},
        {"rectangle without its corners", kWRectangle, Bytes().Words({10})},
        {"text whose string lies outside", kWTextOut, Bytes().Words({200, 0x4948})},
        {"bitmap whose bits lie outside", kWStretchDib, Bytes().U32(0x00CC0020).Words({0, 2, 2, 0, 0, 40, 40, 0, 0})},
        {"font too short", kWCreateFont, Bytes().Words({-20})},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        Wmf wmf;
        WmfRedBrushNoPen(wmf).Add(kWRectangle, {50, 50, 0, 0}).Add(c.function, c.params);
        // Bottom, right, top, left: the right half of the picture.
        wmf.Add(kWRectangle, {50, 100, 0, 50});
        Image image;
        ASSERT_EQ(Load(wmf.Build(), image), Status::Ok);
        EXPECT_EQ(Px(image, 25, 25), kOpaqueRed);
        EXPECT_EQ(Px(image, 75, 25), kOpaqueRed);
    }
}

// Only a record that runs past the end of the file ends playback.
TEST(MetafileDamage, RecordRunningPastTheEndEndsPlayback) {
    Emf emf;
    RedBrushNoPen(emf).Add(kRectangle, {0, 0, 50, 50}).Add(kRectangle, {50, 0, 100, 50});
    std::vector<uint8_t> bytes = emf.Build();
    const uint32_t size = static_cast<uint32_t>(bytes.size());
    // Record 4 is the second rectangle, after the three records for brush and pen and the first
    // rectangle. The added 4 skips the type, since the size is the second field in EMF.
    std::memcpy(&bytes[emf.offsets[4] + 4], &size, 4);
    Image image;
    ASSERT_EQ(Load(bytes, image), Status::Ok);
    EXPECT_EQ(Px(image, 25, 25), kOpaqueRed);
    EXPECT_EQ(Px(image, 75, 25), 0u);

    Wmf wmf;
    WmfRedBrushNoPen(wmf).Add(kWRectangle, {50, 50, 0, 0}).Add(kWRectangle, {50, 100, 0, 50});
    bytes = wmf.Build();
    // Record 5 here, because the WMF helper adds four records. Its size is the first field, so
    // nothing is added. The value is the EMF's 204, read as words: 408 bytes, more than the whole
    // WMF of 120.
    std::memcpy(&bytes[wmf.offsets[5]], &size, 4);
    ASSERT_EQ(Load(bytes, image), Status::Ok);
    EXPECT_EQ(Px(image, 25, 25), kOpaqueRed);
    EXPECT_EQ(Px(image, 75, 25), 0u);
}

// Every bitmap brush and old-form blit, for the damage loops.
Wmf WmfBitmapFixture() {
    Bytes mono;
    // A 10-byte bitmap header and 22 bytes that are skipped, so the pattern starts at byte 32.
    // Eight rows of one word each make its 16 bytes.
    mono.Words({0, 8, 8, 2}).U8(1).U8(1).U32(0).Ints({0, 0, 0, 0}).U16(0).Ints({0x55AA, 0x55AA, 0x55AA, 0x55AA});
    Wmf wmf;
    wmf.Add(kWDibCreatePatternBrush, Bytes().U16(3).U16(0).Raw(DibInfo()).Raw(DibBits())).Add(kWSelectObject, {0});
    wmf.Add(kWRectangle, {20, 20, 0, 0}).Add(kWCreatePatternBrush, mono).Add(kWSelectObject, {1});
    wmf.Add(kWRectangle, {40, 40, 20, 20});
    // After the operation code come source height, width, y and x, then destination height, width,
    // y and x. The shorter BITBLT below has source y and x, one common height and width, then
    // destination y and x.
    wmf.Add(kWStretchBlt, Bytes().U32(0x00CC0020).Words({2, 2, 0, 0, 40, 40, 0, 0}).Raw(Bitmap16()));
    wmf.Add(kWBitBlt, Bytes().U32(0x00CC0020).Words({0, 0, 2, 2, 10, 60}).Raw(Bitmap16()));
    return wmf;
}

// Pattern brushes fill with their bitmap, tiled from the picture's corner: a DIB one of
// style BS_PATTERN, and one of a monochrome device-dependent bitmap (0 black, 1 white).
TEST(MetafileWmf, PatternBrushesFillWithTheirBitmap) {
    const uint32_t red = kOpaqueRed, green = Argb(255, 0, 255, 0), blue = kOpaqueBlue, white = Argb(255, 255, 255, 255),
                   black = Argb(255, 0, 0, 0);
    Bytes mono;
    mono.Words({0, 8, 8, 2}).U8(1).U8(1).U32(0).Ints({0, 0, 0, 0}).U16(0);
    // 0xAA is 10101010, so even rows begin with white and odd rows with black, a checkerboard. The
    // second byte fills the row up to a whole word.
    for (int y = 0; y < 8; ++y) mono.U8(y % 2 ? 0x55 : 0xAA).U8(0);
    struct Case {
        const char* name;
        uint16_t function;
        Bytes params;
        uint32_t expect[4];  // (0,0), (1,0), (0,1), (1,1), also at (8,8) onwards
    } cases[] = {
        {"DIB, BS_PATTERN",
         kWDibCreatePatternBrush,
         Bytes().U16(3).U16(0).Raw(DibInfo()).Raw(DibBits()),
         {red, green, blue, white}},
        {"DIB, BS_DIBPATTERNPT",
         kWDibCreatePatternBrush,
         Bytes().U16(5).U16(0).Raw(DibInfo()).Raw(DibBits()),
         {red, green, blue, white}},
        {"monochrome bitmap", kWCreatePatternBrush, mono, {white, black, black, white}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        Wmf wmf;
        wmf.Add(c.function, c.params).Add(kWSelectObject, {0}).Add(kWCreatePen, {5, 0, 0, 0, 0});
        wmf.Add(kWSelectObject, {1}).Add(kWRectangle, {50, 100, 0, 0});
        Image image;
        ASSERT_EQ(Load(wmf.Build(), image), Status::Ok);
        // Sampling again at 8 checks the tiling: it is one full period of the 8 x 8 pattern and
        // four periods of the 2 x 2 bitmap.
        for (uint32_t at : {0u, 8u}) {
            EXPECT_EQ(Px(image, at, at), c.expect[0]);
            EXPECT_EQ(Px(image, at + 1, at), c.expect[1]);
            EXPECT_EQ(Px(image, at, at + 1), c.expect[2]);
            EXPECT_EQ(Px(image, at + 1, at + 1), c.expect[3]);
        }
    }
}

// BITBLT and STRETCHBLT in their older form carry a device-dependent bitmap.
TEST(MetafileWmf, OldFormBlitsDrawTheirBitmap) {
    Wmf wmf;
    wmf.Add(kWStretchBlt, Bytes().U32(0x00CC0020).Words({2, 2, 0, 0, 40, 40, 0, 0}).Raw(Bitmap16()));
    wmf.Add(kWBitBlt, Bytes().U32(0x00CC0020).Words({0, 0, 2, 2, 10, 60}).Raw(Bitmap16()));
    Image image;
    ASSERT_EQ(Load(wmf.Build(), image), Status::Ok);
    EXPECT_EQ(Px(image, 10, 10), kOpaqueRed);
    EXPECT_EQ(Px(image, 30, 10), Argb(255, 0, 255, 0));
    EXPECT_EQ(Px(image, 10, 30), kOpaqueBlue);
    EXPECT_EQ(Px(image, 30, 30), Argb(255, 255, 255, 255));
    EXPECT_EQ(Px(image, 60, 10), kOpaqueRed);
    // BITBLT does not scale, so each source pixel covers a single picture pixel at (60, 10) and
    // column 62 stays empty.
    EXPECT_EQ(Px(image, 61, 10), Argb(255, 0, 255, 0));
    EXPECT_EQ(Px(image, 60, 11), kOpaqueBlue);
    EXPECT_EQ(Px(image, 62, 10), 0u);
}

TEST(MetafileWmf, ShapesTextClipAndBlit) {
    Image image;
    Wmf rect;
    WmfRedBrushNoPen(rect).Add(kWRectangle, {30, 40, 10, 10});
    ASSERT_EQ(Load(rect.Build(), image), Status::Ok);
    EXPECT_EQ(Px(image, 11, 11), kOpaqueRed);
    EXPECT_EQ(Px(image, 38, 28), kOpaqueRed);
    EXPECT_EQ(Px(image, 42, 20), 0u);

    // Logical units ten times finer than the picture's pixels.
    Wmf mapped;
    // 1000 units at 960 per inch are 100 pixels. The triangle (100, 100), (400, 100), (100, 300)
    // therefore has its corners at (10, 10), (40, 10) and (10, 30), and (35, 25) lies beyond its
    // slanted side.
    mapped.Placeable(0, 0, 1000, 500, 960).Add(kWSetWindowOrg, {0, 0}).Add(kWSetWindowExt, {500, 1000});
    WmfRedBrushNoPen(mapped).Add(kWPolygon, {3, 100, 100, 400, 100, 100, 300});
    ASSERT_EQ(Load(mapped.Build(), image), Status::Ok);
    EXPECT_EQ(Px(image, 12, 12), kOpaqueRed);
    EXPECT_EQ(Px(image, 30, 12), kOpaqueRed);
    EXPECT_EQ(Px(image, 35, 25), 0u);

    Wmf clipped;
    clipped.Add(kWIntersectClip, {50, 50, 0, 0});
    WmfRedBrushNoPen(clipped).Add(kWRectangle, {50, 100, 0, 0});
    ASSERT_EQ(Load(clipped.Build(), image), Status::Ok);
    EXPECT_EQ(Px(image, 25, 25), kOpaqueRed);
    EXPECT_EQ(Px(image, 75, 25), 0u);

    Wmf text;
    Bytes font;
    font.Words({-30, 0, 0, 0, 400, 0, 0, 0, 0});
    for (char ch : std::string("DejaVu Sans")) font.U8(static_cast<uint8_t>(ch));
    font.U8(0);
    text.Add(kWCreateFont, font).Add(kWSelectObject, {0}).Add(kWSetBkMode, {1});
    // Three characters need a padding byte so that the coordinates start on a whole word.
    text.Add(kWTextOut, Bytes().U16(3).U8('H').U8('H').U8('H').U8(0).Words({10, 10}));
    ASSERT_EQ(Load(text.Build(), image), Status::Ok);
    EXPECT_GT(Ink(image, 10, 10, 95, 42), 200);
    EXPECT_EQ(Ink(image, 0, 0, 100, 9), 0);
}

TEST(MetafileWmf, StretchDibPlacesTheBitmapUpright) {
    Wmf wmf;
    wmf.Add(kWStretchDib, Bytes().U32(0x00CC0020).Words({0, 2, 2, 0, 0, 40, 40, 0, 0}).Raw(DibInfo()).Raw(DibBits()));
    Image image;
    ASSERT_EQ(Load(wmf.Build(), image), Status::Ok);
    EXPECT_EQ(Px(image, 10, 10), kOpaqueRed);
    EXPECT_EQ(Px(image, 30, 10), Argb(255, 0, 255, 0));
    EXPECT_EQ(Px(image, 10, 30), kOpaqueBlue);
    EXPECT_EQ(Px(image, 50, 10), 0u);
}

TEST(MetafileWmf, PictureSizedByItsDrawingStartsAtTheDrawing) {
    Wmf wmf;
    WmfRedBrushNoPen(wmf.Standard()).Add(kWRectangle, {50, 60, 20, 10});
    Image image;
    ASSERT_EQ(Load(wmf.Build(), image), Status::Ok);
    ASSERT_EQ(image.pixels.Width(), 50u);
    // The drawing runs from 10 to 60 and from 20 to 50 in logical units. Its top left corner must
    // move to pixel (0, 0), or the picture would be shifted and cut off at its right and bottom.
    EXPECT_EQ(Px(image, 0, 0), kOpaqueRed);
    EXPECT_EQ(Px(image, 49, 29), kOpaqueRed);
}

// Measuring what a file without a window draws reads a blit's rectangle, not its bitmap:
// one whose bits are cut short still counts, and so does a pattern brush's fill.
TEST(MetafileWmf, DrawnBoxCountsBlitsByTheirRectangle) {
    std::vector<uint8_t> cut = DibInfo();
    cut.insert(cut.end(), {0, 0});  // two bytes of its sixteen
    Wmf blit;
    // The destination is 40 wide and 30 high at (20, 10). These fields are intact although the
    // pixels behind them are cut.
    blit.Standard().Add(kWStretchDib, Bytes().U32(0x00CC0020).U16(0).Words({2, 2, 0, 0, 30, 40, 10, 20}).Raw(cut));
    Image image;
    // Decoded but not rendered: the size is asked of the vector picture itself, which keeps the
    // cut bitmap out of the question.
    ASSERT_EQ(testsupport::Decode(blit.Build(), image), Status::Ok);
    EXPECT_EQ(image.vector->Width(), 40u);
    EXPECT_EQ(image.vector->Height(), 30u);

    Wmf brush;
    brush.Standard().Add(kWDibCreatePatternBrush, Bytes().U16(5).U16(0).Raw(cut)).Add(kWSelectObject, {0});
    // The pen is null so that no outline can add to the measured box of 20 to 60 by 10 to 30.
    brush.Add(kWCreatePen, {5, 0, 0, 0, 0}).Add(kWSelectObject, {1}).Add(kWRectangle, {30, 60, 10, 20});
    ASSERT_EQ(testsupport::Decode(brush.Build(), image), Status::Ok);
    EXPECT_EQ(image.vector->Width(), 40u);
    EXPECT_EQ(image.vector->Height(), 20u);
}

// The drawn-box measure's blit and brush paths under every cut and every hostile field.
TEST(MetafileDamage, DrawnBoxMeasureNeverCrashes) {
    Wmf wmf;
    wmf.Standard().Add(kWDibCreatePatternBrush, Bytes().U16(5).U16(0).Raw(DibInfo()).Raw(DibBits()));
    wmf.Add(kWSelectObject, {0}).Add(kWRectangle, {30, 60, 10, 20});
    wmf.Add(kWStretchDib,
            Bytes().U32(0x00CC0020).U16(0).Words({2, 2, 0, 0, 30, 40, 10, 20}).Raw(DibInfo()).Raw(DibBits()));
    wmf.Add(kWBitBlt, Bytes().U32(0x00CC0020).Words({0, 0, 2, 2, 10, 60}).Raw(Bitmap16()));
    const std::vector<uint8_t> good = wmf.Build();
    Image image;
    ASSERT_EQ(Load(good, image), Status::Ok);
    for (size_t n = 0; n < good.size(); ++n) {
        // The result is left open, since the size depends on which drawing records survive the
        // cut. All that is asked is that a success comes with a real size.
        const Status status = Load(std::vector<uint8_t>(good.begin(), good.begin() + n), image);
        if (status == Status::Ok) {
            EXPECT_GT(image.pixels.Width(), 0u) << "cut at " << n;
        }
    }
    // Starts right after the 18-byte standard header, there being no placeable one, and moves by 2
    // because WMF parameters are 16-bit words.
    for (size_t at = 18; at + 4 <= good.size(); at += 2) {
        for (uint32_t value : {0u, 0x80000000u, 0x7FFFFFFFu, 0xFFFFFFFFu, 0x00010000u}) {
            std::vector<uint8_t> bytes = good;
            std::memcpy(&bytes[at], &value, 4);
            const Status status = Load(bytes, image);
            if (status == Status::Ok) {
                EXPECT_GT(image.pixels.Width(), 0u) << "at " << at << " = " << value;
            }
        }
    }
}

// A white panel as the window's canvas hands it over: premultiplied, opaque.
struct Panel {
    int32_t width, height;
    std::vector<uint32_t> px;
    Panel(int32_t w, int32_t h) : width(w), height(h), px(size_t(w) * h, 0xFFFFFFFFu) {}
    // The returned context points into `px`, so the panel has to outlive every draw made through
    // it. A row is width * 4 bytes, and the last rectangle lets the draw reach the whole panel.
    imaging::RasterDC Dc() {
        return {reinterpret_cast<uint8_t*>(px.data()), width, height, ptrdiff_t{width} * 4, {0, 0, width, height}};
    }
    uint32_t At(int32_t x, int32_t y) const { return px[size_t(y) * width + x]; }
};

// Decodes through the public wrapper and draws into the panel at (x, y, w, h).
Status DrawOnPanel(const std::vector<uint8_t>& bytes, Panel& panel, int32_t x, int32_t y, int32_t w, int32_t h,
                   uint32_t* width = nullptr, uint32_t* height = nullptr) {
    imaging::MemorySource source(bytes.data(), bytes.size());
    imaging::TGPBitmap bitmap(source);
    // A failed decode leaves no image, and the bitmap's own status is then the result; width and
    // height stay unset.
    if (!bitmap.HoldsImage()) return bitmap.GetLastStatus();
    if (width) *width = bitmap.GetWidth();
    if (height) *height = bitmap.GetHeight();
    imaging::TGPGraphics graphics(panel.Dc());
    return graphics.DrawImage(&bitmap, x, y, w, h);
}

// Declared early because the panel tests use it before its definition beside the LibreOffice
// files.
std::vector<uint8_t> ReadFixture(const std::string& name);

// The panel's draw at the picture's own size shows the rendering laid over white.
TEST(MetafileDraw, OwnSizeOnThePanelIsTheRenderingOverWhite) {
    for (const char* name :
         {"emf_shapes.emf", "emf_text.emf", "emf_bitmap.emf", "wmf_strokes.wmf", "wmf_masked_bitmap.wmf"}) {
        SCOPED_TRACE(name);
        const std::vector<uint8_t> bytes = ReadFixture(name);
        Image rendered;
        ASSERT_EQ(Load(bytes, rendered), Status::Ok);
        const int32_t w = int32_t(rendered.pixels.Width()), h = int32_t(rendered.pixels.Height());
        Panel panel(w, h);
        ASSERT_EQ(DrawOnPanel(bytes, panel, 0, 0, w, h), Status::Ok);
        int worst = 0;
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) {
                const uint32_t s = Px(rendered, x, y), a = imaging::AlphaOf(s);
                for (int shift : {0, 8, 16}) {
                    // Rendered pixels hold their colour without the alpha multiplied in. A channel
                    // of 0 at alpha 128 over white is (0 * 128 + 255 * 127) / 255, so 127. The
                    // tolerance of 1 below allows for rounding in either calculation.
                    const int want = int(std::lround(((s >> shift & 255) * a + 255.0 * (255 - a)) / 255));
                    worst = std::max(worst, std::abs(int(panel.At(x, y) >> shift & 255) - want));
                }
            }
        EXPECT_LE(worst, 1);
    }
}

// A bar one picture pixel wide, and text, drawn four times as large: the bar is four whole
// columns with nothing beside them, the text has about sixteen times the ink.
TEST(MetafileDraw, EnlargedDrawingIsPlayedAtTheLargerSize) {
    Emf emf;
    emf.Device(1000, 1000, 1000, 1000).Frame(0, 0, 10000, 5000);  // exactly one logical unit a pixel
    emf.Add(kCreateBrush, {1, 0, 0, 0}).Add(kSelectObject, {1}).Add(kSelectObject, {kNullPen});
    // One unit wide, so at four times the size it fills columns 40 to 43. Enlarging a finished
    // small picture with smoothing would leave grey in columns 39 and 44.
    emf.Add(kRectangle, {10, 10, 11, 40});
    emf.Add(kCreateFont, EmfFont(-12)).Add(kSelectObject, {2}).Add(kSetBkMode, {1}).Add(kSetTextColor, {0});
    emf.Add(kExtTextOutW, EmfText(40, 10, u"HHH"));
    const std::vector<uint8_t> bytes = emf.Build();
    Panel small(100, 50), large(400, 200);
    ASSERT_EQ(DrawOnPanel(bytes, small, 0, 0, 100, 50), Status::Ok);
    ASSERT_EQ(DrawOnPanel(bytes, large, 0, 0, 400, 200), Status::Ok);
    // The bar runs from row 40 to 160 on the large panel; the loop keeps 4 rows away from both
    // ends.
    for (int32_t y = 44; y < 156; ++y) {
        SCOPED_TRACE(y);
        EXPECT_EQ(large.At(39, y), 0xFFFFFFFFu);
        for (int32_t x = 40; x < 44; ++x) EXPECT_EQ(large.At(x, y), 0xFF000000u);
        EXPECT_EQ(large.At(44, y), 0xFFFFFFFFu);
    }
    // Starting at column 30, or 120 on the large panel, leaves the bar out of the count, so the
    // ratio is that of the text alone.
    auto ink = [](const Panel& p, int32_t x0) {
        int n = 0;
        for (int32_t y = 0; y < p.height; ++y)
            for (int32_t x = x0; x < p.width; ++x) n += (p.At(x, y) & 255) < 128;
        return n;
    };
    const int inkSmall = ink(small, 30), inkLarge = ink(large, 120);
    ASSERT_GT(inkSmall, 20);
    // Four times the size in both directions is 16 times the area. The range from 12 to 20 absorbs
    // pixels on the letter edges that fall on either side of the threshold.
    EXPECT_GT(inkLarge, 12 * inkSmall);
    EXPECT_LT(inkLarge, 20 * inkSmall);
}

// Red top-left quarter, blue elsewhere.
std::vector<uint8_t> Quarters() {
    Emf emf;
    // 100 mm at one pixel per millimetre: exactly 100 x 50 pixels, with no rounding in the scale.
    emf.Device(1000, 1000, 1000, 1000).Frame(0, 0, 10000, 5000);
    RedBrushNoPen(emf).Add(kRectangle, {0, 0, 50, 25});
    emf.Add(kCreateBrush, {3, 0, static_cast<int32_t>(kBlue), 0}).Add(kSelectObject, {3});
    emf.Add(kRectangle, {50, 0, 100, 50}).Add(kRectangle, {0, 25, 50, 50});
    return emf.Build();
}

TEST(MetafileDraw, TwoBillionPixelsWideShowsTheRightCorner) {
    const std::vector<uint8_t> bytes = Quarters();
    Panel corner(324, 302);
    // At this size the red quarter is a billion pixels wide, so the panel shows nothing else.
    ASSERT_EQ(DrawOnPanel(bytes, corner, 0, 0, 2000000000, 1000000000), Status::Ok);
    for (int32_t y = 0; y < 302; y += 7)
        for (int32_t x = 0; x < 324; x += 7) ASSERT_EQ(corner.At(x, y), 0xFFFF0000u) << x << "," << y;

    // The far right end, its edge in the panel: blue up to it, the panel's white beyond.
    // Shapes that far out are placed to within a few pixels.
    Panel end(324, 302);
    // Starting 2,000,000,000 pixels to the left of column 300 puts the right edge of the picture
    // on that column. The samples at 290 and 310 keep 10 pixels away from it.
    ASSERT_EQ(DrawOnPanel(bytes, end, 300 - 2000000000, 0, 2000000000, 302), Status::Ok);
    for (int32_t y = 0; y < 302; y += 5) {
        SCOPED_TRACE(y);
        EXPECT_EQ(end.At(0, y), 0xFF0000FFu);
        EXPECT_EQ(end.At(290, y), 0xFF0000FFu);
        EXPECT_EQ(end.At(310, y), 0xFFFFFFFFu);
    }
}

#if defined(__SANITIZE_ADDRESS__)
// GCC announces the address sanitizer by this macro, Clang by __has_feature. The inner #if is
// separate because a compiler without __has_feature could not parse the call in a single
// condition.
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// A picture claiming 32767 x 32767 (4 GiB of pixels) loads and draws its visible corner
// in a child process that may not allocate even a tenth of that.
TEST(MetafileDraw, LargestClaimedPictureCostsOnlyWhatIsShown) {
    Emf emf;
    // 32767 mm at one pixel per millimetre are 32767 pixels, the largest side FitPictureSize
    // gives.
    emf.Device(1000, 1000, 1000, 1000).Frame(0, 0, 3276700, 3276700).Bounds(0, 0, 32766, 32766);
    RedBrushNoPen(emf).Add(kRectangle, {0, 0, 10, 10});
    const std::vector<uint8_t> bytes = emf.Build();
    // The memory limit cannot be taken back safely for the tests that follow, so it is set in a
    // child that ends with the check.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (!kSanitized) {  // the sanitizer's shadow memory counts against the limit
            // 256 MiB, a sixteenth of what the full picture would need.
            const rlimit limit{256u << 20, 256u << 20};
            setrlimit(RLIMIT_DATA, &limit);
        }
        uint32_t w = 0, h = 0;
        Panel own(324, 302), huge(324, 302);
        // The child cannot report through the test framework, so the outcome is gathered in one
        // value. At its own size the red square covers pixels 0 to 9 and ends there. At two
        // billion pixels, one unit is about 61,000 pixels wide and the square fills the whole
        // panel.
        const bool ok = DrawOnPanel(bytes, own, 0, 0, 32767, 32767, &w, &h) == Status::Ok && w == 32767 && h == 32767 &&
            own.At(9, 9) == 0xFFFF0000u && own.At(10, 5) == 0xFFFFFFFFu && own.At(5, 10) == 0xFFFFFFFFu &&
            DrawOnPanel(bytes, huge, 0, 0, 2000000000, 2000000000) == Status::Ok && huge.At(323, 301) == 0xFFFF0000u;
        // Ends the child without running exit handlers or the remaining tests, which belong to the
        // parent.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A crash in the child ends it by a signal, which is caught here and not mistaken for an exit
    // code.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Thousands of records each covering the whole picture: the draw stops once its work
// budget is spent, keeping what it drew, and never reaches the last record.
TEST(MetafileDraw, PlaybackEndsWhenItsWorkIsSpent) {
    Emf emf;
    RedBrushNoPen(emf);
    // 3000 rectangles of 2000 x 1000 pixels are 6 billion pixels; on the small panel they are 15
    // million. The blue rectangle after them therefore tells whether playback reached the end.
    for (int i = 0; i < 3000; ++i) emf.Add(kRectangle, {0, 0, 100, 50});
    emf.Add(kCreateBrush, {3, 0, static_cast<int32_t>(kBlue), 0})
        .Add(kSelectObject, {3})
        .Add(kRectangle, {0, 0, 100, 50});
    Panel panel(2000, 1000);
    // Running out of budget is not a failure: the status is Ok and the red already drawn stays.
    ASSERT_EQ(DrawOnPanel(emf.Build(), panel, 0, 0, 2000, 1000), Status::Ok);
    EXPECT_EQ(panel.At(1000, 500), 0xFFFF0000u);
    // The same file drawn small has work to spare and draws every record.
    Panel small(100, 50);
    ASSERT_EQ(DrawOnPanel(emf.Build(), small, 0, 0, 100, 50), Status::Ok);
    EXPECT_EQ(small.At(50, 25), 0xFF0000FFu);
}

// TRIVERTEX: x, y, then 16-bit red, green, blue, alpha.
Bytes Vertex(int32_t x, int32_t y, uint32_t rgb) {
    // `rgb` is 0xRRGGBB. Each 8-bit channel goes into the high byte of its 16-bit field, so 0xFF
    // becomes 0xFF00.
    return Bytes().Ints({x, y}).U16((rgb >> 16 & 255) << 8).U16((rgb >> 8 & 255) << 8).U16((rgb & 255) << 8).U16(0);
}

// A horizontal red-to-blue rectangle over the top half, a triangle below it.
Emf GradientFixture() {
    Emf emf;
    Bytes rect;
    // Two vertices, one shape and mode 0, a horizontal gradient. The vertices are opposite
    // corners, and the two indices after them name the pair.
    rect.Ints({0, 0, 0, 0}).U32(2).U32(1).U32(0).Raw(Vertex(0, 0, 0xFF0000).b).Raw(Vertex(100, 25, 0x0000FF).b);
    rect.U32(0).U32(1);
    Bytes tri;
    // Three vertices, one shape and mode 2, a triangle. All three corners are green, so any point
    // inside must be plain green and only the outline is tested.
    tri.Ints({0, 0, 0, 0}).U32(3).U32(1).U32(2);
    tri.Raw(Vertex(0, 25, 0x00FF00).b).Raw(Vertex(100, 25, 0x00FF00).b).Raw(Vertex(0, 50, 0x00FF00).b);
    tri.U32(0).U32(1).U32(2);
    return emf.Add(kGradientFill, rect).Add(kGradientFill, tri);
}

TEST(MetafileEmf, GradientFillShadesRectanglesAndTriangles) {
    Image image;
    ASSERT_EQ(Load(GradientFixture().Build(), image), Status::Ok);
    const uint32_t left = Px(image, 1, 10), middle = Px(image, 50, 10), right = Px(image, 98, 10);
    EXPECT_EQ(imaging::AlphaOf(middle), 255u);
    EXPECT_GT(left >> 16 & 255, 240u);
    EXPECT_LT(left & 255, 15u);
    EXPECT_GT(right & 255, 240u);
    // Halfway across, red and blue each stand at about half of 255.
    EXPECT_NEAR(double(middle >> 16 & 255), 128, 8);
    EXPECT_NEAR(double(middle & 255), 128, 8);
    EXPECT_EQ(Px(image, 10, 30), Argb(255, 0, 255, 0));  // inside the triangle
    EXPECT_EQ(Px(image, 90, 45), 0u);                    // beside it
}

// Entries without a value continue from the one before, so FRAMERGN is 72, INVERTRGN 73 and
// PAINTRGN 74.
enum : uint32_t {
    kSetRop2 = 20,
    kPolyDraw = 56,
    kFillRgn = 71,
    kFrameRgn,
    kInvertRgn,
    kPaintRgn,
    kPolyDraw16 = 92,
    kAlphaBlend = 114,
};
enum : uint16_t {
    kWSetRop2 = 0x0104,
    kWInvertRegion = 0x012A,
    kWPaintRegion = 0x012B,
    kWSelectClipRegion = 0x012C,
    kWFillRegion = 0x0228,
    kWFrameRegion = 0x0429,
    kWCreateRegion = 0x06FF,
};
const uint32_t kOpaqueCyan = Argb(255, 0, 255, 255), kOpaqueBlack = Argb(255, 0, 0, 0);

// RegionData: its 32-byte header, then (left, top, right, bottom) rectangles.
Bytes RgnData(const std::vector<std::array<int32_t, 4>>& rects) {
    Bytes r;
    // The size of this header, the type for rectangles, their number and their size in bytes, 16
    // each. The bounds after these are left at zero, so a player has to go by the rectangles.
    r.U32(32).U32(1).U32(static_cast<uint32_t>(rects.size())).U32(static_cast<uint32_t>(rects.size() * 16));
    r.Ints({0, 0, 0, 0});
    for (const auto& rc : rects) r.Ints({rc[0], rc[1], rc[2], rc[3]});
    return r;
}

// A region record: bounds, data size, then `fields` (brush, frame size) and the data.
Bytes RegionRecord(std::initializer_list<int32_t> fields, const std::vector<std::array<int32_t, 4>>& rects) {
    const Bytes data = RgnData(rects);
    Bytes r;
    // `fields` sits between the data size and the data: a brush slot for a fill, a brush slot with
    // width and height for a frame, and nothing for painting or inverting.
    r.Ints({0, 0, 0, 0}).U32(static_cast<uint32_t>(data.b.size())).Ints(fields).Raw(data.b);
    return r;
}

// A blue brush in slot 3 and red in slot 1; regions: two rectangles filled red, a frame
// 2 wide and 3 high in blue, the current (red) brush painted, and an inversion.
Emf RegionFixture() {
    Emf emf;
    RedBrushNoPen(emf).Add(kCreateBrush, {3, 0, static_cast<int32_t>(kBlue), 0});
    emf.Add(kFillRgn, RegionRecord({1}, {{2, 2, 12, 12}, {2, 14, 12, 24}}));
    emf.Add(kFrameRgn, RegionRecord({3, 2, 3}, {{20, 2, 50, 22}}));
    emf.Add(kPaintRgn, RegionRecord({}, {{60, 2, 80, 22}}));
    // Overlaps the painted region from 70 to 80, so one record shows the inversion both over red
    // and over untouched picture.
    emf.Add(kInvertRgn, RegionRecord({}, {{70, 2, 90, 22}}));
    return emf;
}

TEST(MetafileEmf, RegionsAreFilledFramedPaintedAndInverted) {
    Image image;
    ASSERT_EQ(Load(RegionFixture().Build(), image), Status::Ok);
    EXPECT_EQ(Px(image, 5, 5), kOpaqueRed);  // both rectangles of the filled region
    EXPECT_EQ(Px(image, 5, 20), kOpaqueRed);
    EXPECT_EQ(Px(image, 5, 13), 0u);            // the gap between them
    EXPECT_EQ(Px(image, 20, 10), kOpaqueBlue);  // the frame: two columns at the sides
    EXPECT_EQ(Px(image, 21, 10), kOpaqueBlue);
    EXPECT_EQ(Px(image, 22, 10), 0u);
    EXPECT_EQ(Px(image, 49, 10), kOpaqueBlue);
    EXPECT_EQ(Px(image, 46, 10), 0u);
    EXPECT_EQ(Px(image, 35, 4), kOpaqueBlue);  // three rows at the top and bottom
    EXPECT_EQ(Px(image, 35, 5), 0u);
    EXPECT_EQ(Px(image, 35, 19), kOpaqueBlue);
    EXPECT_EQ(Px(image, 35, 18), 0u);
    EXPECT_EQ(Px(image, 35, 24), 0u);            // nothing outside the region
    EXPECT_EQ(Px(image, 65, 10), kOpaqueRed);    // painted, not inverted
    EXPECT_EQ(Px(image, 75, 10), kOpaqueCyan);   // painted red, then inverted
    EXPECT_EQ(Px(image, 85, 10), kOpaqueBlack);  // nothing drawn: inverted white paper
    EXPECT_EQ(Px(image, 95, 10), 0u);
}

// POLYDRAW: move (10,10), line (90,10), line and close at (90,40): the closing line runs
// back to (10,10). POLYDRAW16: a straight Bezier along y = 45, then a list with a Bezier
// short of its points, which draws nothing.
Emf PolyDrawFixture() {
    Emf emf;
    // Point types: 6 starts a figure, 2 draws a line, and 3 is a line that also closes the figure.
    // The fourth byte pads the three types to a multiple of 4.
    emf.Add(kPolyDraw, Bytes().Ints({0, 0, 0, 0, 3, 10, 10, 90, 10, 90, 40}).U8(6).U8(2).U8(3).U8(0));
    emf.Add(kPolyDraw16, Bytes().Ints({0, 0, 0, 0, 4}).Words({10, 45, 30, 45, 70, 45, 90, 45}).U8(6).U8(4).U8(4).U8(4));
    // A Bezier segment takes three points of type 4, and this list has two. The whole record is
    // dropped, so row 2 stays empty.
    emf.Add(kPolyDraw16, Bytes().Ints({0, 0, 0, 0, 3}).Words({10, 2, 50, 2, 90, 2}).U8(6).U8(4).U8(4).U8(0));
    return emf;
}

TEST(MetafileEmf, PolyDrawDrawsLinesBeziersAndClosesFigures) {
    Image image;
    ASSERT_EQ(Load(PolyDrawFixture().Build(), image), Status::Ok);
    EXPECT_GT(imaging::AlphaOf(Px(image, 50, 10)), 250u);
    EXPECT_GT(imaging::AlphaOf(Px(image, 90, 25)), 250u);
    EXPECT_GT(Ink(image, 49, 24, 52, 27), 0);  // the closing diagonal through (50, 25)
    EXPECT_EQ(Ink(image, 20, 30, 40, 40), 0);  // below the diagonal
    EXPECT_GT(imaging::AlphaOf(Px(image, 50, 45)), 250u);
    EXPECT_EQ(Px(image, 50, 43), 0u);
    EXPECT_EQ(Ink(image, 0, 0, 100, 9), 0);  // the malformed list
}

// 'H' is glyph 43 of DejaVu Sans; a face that is not installed has no glyph numbers to trust.
Emf GlyphFixture(const std::u16string& face) {
    Bytes font;
    font.I32(2).Ints({-30, 0, 0, 0, 400}).U32(0).U32(0).Utf16(face, 32);
    Bytes text = EmfText(10, 10, u"+++");
    const uint32_t options = 0x10;  // ETO_GLYPH_INDEX
    // Offsets in the parameters are 8 lower than in the record: the options at 52 are found at 44,
    // and the string at 76 is found at 68.
    std::memcpy(&text.b[44], &options, 4);
    // Glyph numbers take the place of characters, one per 16-bit unit with a zero high byte. The
    // plus sign also has code 43, so a player that missed the option would draw plus signs and
    // fail the comparison with "HHH".
    for (size_t i = 0; i < 3; ++i) text.b[68 + i * 2] = 43;
    Emf emf;
    return emf.Add(kCreateFont, font)
        .Add(kSelectObject, {2})
        .Add(kSetBkMode, {1})
        .Add(kSetTextColor, {0})
        .Add(kExtTextOutW, text);
}

TEST(MetafileEmf, GlyphIndexTextNeedsTheFontsOwnFace) {
    Image image, plain;
    ASSERT_EQ(Load(GlyphFixture(u"DejaVu Sans").Build(), image), Status::Ok);
    Emf chars;
    chars.Add(kCreateFont, EmfFont(-30)).Add(kSelectObject, {2}).Add(kSetBkMode, {1}).Add(kSetTextColor, {0});
    chars.Add(kExtTextOutW, EmfText(10, 10, u"HHH"));
    ASSERT_EQ(Load(chars.Build(), plain), Status::Ok);
    // The glyphs are the characters' own: the same ink in the same places.
    EXPECT_GT(Ink(image, 10, 10, 95, 42), 200);
    for (uint32_t y = 0; y < 50; ++y)
        for (uint32_t x = 0; x < 100; ++x) ASSERT_EQ(Px(image, x, y), Px(plain, x, y)) << x << "," << y;
    ASSERT_EQ(Load(GlyphFixture(u"NoSuchFontFace").Build(), image), Status::Ok);
    // With another font substituted, glyph 43 could be any shape, so nothing at all is expected.
    EXPECT_EQ(Ink(image, 0, 0, 100, 50), 0);
}

// ALPHABLEND of the 2x2 DIB at constant alpha 128 over (0,0)-(40,40); then a 2x1 32-bit
// bitmap of premultiplied pixels (half-transparent red, clear) with AC_SRC_ALPHA over
// (50,0)-(90,20).
Bytes AlphaBlendRecord(int32_t x, int32_t y, int32_t cx, int32_t cy, uint32_t blend, const std::vector<uint8_t>& info,
                       const std::vector<uint8_t>& bits, int32_t cxSrc, int32_t cySrc) {
    Bytes r;
    r.Ints({0, 0, 0, 0, x, y, cx, cy}).U32(blend).Ints({0, 0});
    r.F32(1).F32(0).F32(0).F32(1).F32(0).F32(0).U32(0).U32(0);
    // The fixed part is 108 bytes: type and size, bounds, destination, blend function, source
    // origin, matrix, background colour, usage, the four offsets and sizes written here, and the
    // source size. The header follows directly and the pixels follow the header.
    r.U32(108).U32(static_cast<uint32_t>(info.size())).U32(static_cast<uint32_t>(108 + info.size()));
    r.U32(static_cast<uint32_t>(bits.size())).Ints({cxSrc, cySrc}).Raw(info).Raw(bits);
    return r;
}

Emf AlphaBlendFixture() {
    Emf emf;
    // The third byte of the blend function is the constant alpha, 128. The fourth is zero, which
    // means the bitmap has no alpha of its own.
    emf.Add(kAlphaBlend, AlphaBlendRecord(0, 0, 40, 40, 128u << 16, DibInfo(), DibBits(), 2, 2));
    const std::vector<uint8_t> info = Bytes().Ints({40, 2, 1}).U16(1).U16(32).Ints({0, 8, 0, 0, 0, 0}).b;
    // Premultiplied red at alpha 128 is 0x80 in both alpha and red. With the alpha divided out it
    // is full red, which is what the test reads.
    const std::vector<uint8_t> bits = Bytes().U32(0x80800000u).U32(0).b;
    // Constant alpha 255 leaves the pixels' own alpha, switched on by the final 1, as the sole
    // influence.
    emf.Add(kAlphaBlend, AlphaBlendRecord(50, 0, 40, 20, 0x01FF0000u, info, bits, 2, 1));
    return emf;
}

TEST(MetafileEmf, AlphaBlendUsesConstantAndPerPixelAlpha) {
    Image image;
    ASSERT_EQ(Load(AlphaBlendFixture().Build(), image), Status::Ok);
    // Two steps of tolerance per channel, because multiplying by alpha and dividing again loses a
    // little in 8 bits.
    auto near = [](uint32_t px, uint32_t want) {
        for (int shift : {0, 8, 16, 24})
            if (std::abs(int(px >> shift & 255) - int(want >> shift & 255)) > 2) return false;
        return true;
    };
    EXPECT_TRUE(near(Px(image, 10, 10), Argb(128, 255, 0, 0))) << std::hex << Px(image, 10, 10);
    EXPECT_TRUE(near(Px(image, 30, 30), Argb(128, 255, 255, 255))) << std::hex << Px(image, 30, 30);
    EXPECT_TRUE(near(Px(image, 60, 10), Argb(128, 255, 0, 0))) << std::hex << Px(image, 60, 10);
    EXPECT_EQ(Px(image, 80, 10), 0u);
}

// Red on the left half, then a rectangle over (25,0)-(75,50) in the mode: its left part
// lies over red, its right part over nothing (white paper).
struct RopCase {
    const char* name;
    uint32_t mode, brush;           // brush as a COLORREF
    uint32_t overRed, overNothing;  // pixels
};
// Example: R2_XORPEN with blue gives magenta over red. Over untouched picture it works on white,
// and white without blue is yellow. R2_NOP must leave the untouched part fully transparent, hence
// the 0.
const RopCase kRopCases[] = {
    {"R2_NOT", 6, kBlue, kOpaqueCyan, kOpaqueBlack},
    {"R2_XORPEN", 7, kBlue, Argb(255, 255, 0, 255), Argb(255, 255, 255, 0)},
    {"R2_MASKPEN", 9, kBlue, kOpaqueBlack, kOpaqueBlue},
    {"R2_MERGEPEN", 15, kBlue, Argb(255, 255, 0, 255), Argb(255, 255, 255, 255)},
    {"R2_NOTXORPEN", 10, kBlue, Argb(255, 0, 255, 0), kOpaqueBlue},
    {"R2_MASKPENNOT", 5, 0xFFFFFF, kOpaqueCyan, kOpaqueBlack},
    {"R2_NOTCOPYPEN", 4, kBlue, Argb(255, 255, 255, 0), Argb(255, 255, 255, 0)},
    {"R2_NOP", 11, kBlue, kOpaqueRed, 0},
};

Emf RopFixture(const RopCase& c) {
    Emf emf;
    RedBrushNoPen(emf).Add(kRectangle, {0, 0, 50, 50});
    emf.Add(kCreateBrush, {3, 0, static_cast<int32_t>(c.brush), 0}).Add(kSelectObject, {3});
    // The mode is set after the red half is drawn, so it acts on the second rectangle alone.
    // Columns 25 to 49 then lie over red and 50 to 74 over nothing.
    return emf.Add(kSetRop2, {static_cast<int32_t>(c.mode)}).Add(kRectangle, {25, 0, 75, 50});
}

Wmf WmfRopFixture(const RopCase& c) {
    Wmf wmf;
    WmfRedBrushNoPen(wmf).Add(kWRectangle, {50, 50, 0, 0});
    // The colour's low word comes first, then the high one: blue, 0xFF0000, is written as 0 and
    // 0xFF. The brush becomes slot 2, behind the red brush and the null pen.
    wmf.Add(kWCreateBrush, {0, static_cast<int32_t>(c.brush & 0xFFFF), static_cast<int32_t>(c.brush >> 16), 0});
    return wmf.Add(kWSelectObject, {2})
        .Add(kWSetRop2, {static_cast<int32_t>(c.mode)})
        .Add(kWRectangle, {50, 75, 0, 25});
}

TEST(MetafileRop2, ModesMixThePenWithWhatIsDrawn) {
    testsupport::ForEachRow(kRopCases, [&](const RopCase& c) {
        testsupport::ForEachRow({false, true}, [&](bool wmf) {
            SCOPED_TRACE(std::string(c.name) + (wmf ? " wmf" : " emf"));
            Image image;
            ASSERT_EQ(Load(wmf ? WmfRopFixture(c).Build() : RopFixture(c).Build(), image), Status::Ok);
            EXPECT_EQ(Px(image, 10, 25), kOpaqueRed);
            EXPECT_EQ(Px(image, 37, 25), c.overRed) << std::hex << Px(image, 37, 25);
            EXPECT_EQ(Px(image, 62, 25), c.overNothing) << std::hex << Px(image, 62, 25);
            EXPECT_EQ(Px(image, 90, 25), 0u);
        });
    });
}

// The 2x2 bitmap stretched over (0,0)-(40,40), where nothing is drawn (white paper), and
// over (50,0)-(90,40), drawn magenta first, under a yellow brush: each channel of each
// quadrant is the operation's truth-table bit for that channel of brush, bitmap and ground.
Emf Rop3Fixture(uint32_t code) {
    Emf emf;
    emf.Add(kCreateBrush, {1, 0, 0xFF00FF, 0}).Add(kSelectObject, {1}).Add(kSelectObject, {kNullPen});
    // The magenta reaches one unit past the blit on the right and at the bottom, so every blitted
    // pixel there has magenta under it.
    emf.Add(kRectangle, {50, 0, 91, 41}).Add(kCreateBrush, {2, 0, 0x00FFFF, 0}).Add(kSelectObject, {2});
    // The operation's truth table is the third byte of the code; the low word is left at zero, so
    // a player must go by the table alone.
    const uint32_t rop = code << 16;
    return emf.Add(kStretchDIBits, EmfStretchDIBits(0, 0, 2, 2, 40, 40, rop))
        .Add(kStretchDIBits, EmfStretchDIBits(50, 0, 2, 2, 40, 40, rop));
}

TEST(MetafileRop3, BlitsMixBitmapBrushAndGround) {
    const struct {
        const char* name;
        uint32_t code;
    } cases[] = {
        {"SRCCOPY", 0xCC},    {"SRCPAINT", 0xEE},    {"SRCAND", 0x88},     {"SRCINVERT", 0x66}, {"SRCERASE", 0x44},
        {"NOTSRCCOPY", 0x33}, {"NOTSRCERASE", 0x11}, {"MERGEPAINT", 0xBB}, {"MERGECOPY", 0xC0}, {"PATCOPY", 0xF0},
        {"PATPAINT", 0xFB},   {"PATINVERT", 0x5A},   {"DSTINVERT", 0x55},  {"BLACKNESS", 0x00}, {"WHITENESS", 0xFF},
    };
    // These are in pixel order, unlike the COLORREFs in the fixture: yellow is 0xFFFF00 here and
    // 0x00FFFF there.
    const uint32_t brush = 0xFFFF00, magenta = 0xFF00FF, white = 0xFFFFFF;  // 0xRRGGBB
    const uint32_t bitmap[4] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF};    // the quadrants, as the DIB holds them
    const uint32_t at[4][2] = {{10, 10}, {30, 10}, {10, 30}, {30, 30}};
    auto mix = [](uint32_t code, uint32_t p, uint32_t s, uint32_t d) {
        uint32_t out = 0xFF000000;
        for (int shift = 0; shift < 24; shift += 8) {
            // Brush, bitmap and ground form a 3-bit number that selects one bit of the code.
            // SRCCOPY, 0xCC, has bits 2, 3, 6 and 7 set, exactly those where the bitmap bit is 1.
            // One bit per channel is enough because every channel used is 0 or 255.
            const uint32_t bit = (p >> shift & 1) << 2 | (s >> shift & 1) << 1 | (d >> shift & 1);
            out |= (code >> bit & 1) * 0xFFu << shift;
        }
        return out;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Image image;
        ASSERT_EQ(Load(Rop3Fixture(c.code).Build(), image), Status::Ok);
        for (int q = 0; q < 4; ++q) {
            EXPECT_EQ(Px(image, at[q][0], at[q][1]), mix(c.code, brush, bitmap[q], white)) << "paper, quadrant " << q;
            EXPECT_EQ(Px(image, at[q][0] + 50, at[q][1]), mix(c.code, brush, bitmap[q], magenta))
                << "magenta, quadrant " << q;
        }
        EXPECT_EQ(Px(image, 45, 20), 0u);
    }
}

// Region fills are charged like shapes: thousands of them over a large draw stop it.
TEST(MetafileDraw, RegionPlaybackEndsWhenItsWorkIsSpent) {
    Emf emf;
    RedBrushNoPen(emf).Add(kCreateBrush, {3, 0, static_cast<int32_t>(kBlue), 0});
    // Each region covers the whole picture, so the work is that of the rectangles in
    // PlaybackEndsWhenItsWorkIsSpent. Blue at the sampled point would mean that the last record
    // was reached.
    for (int i = 0; i < 3000; ++i) emf.Add(kFillRgn, RegionRecord({1}, {{0, 0, 100, 50}}));
    emf.Add(kFillRgn, RegionRecord({3}, {{0, 0, 100, 50}}));
    Panel panel(2000, 1000);
    ASSERT_EQ(DrawOnPanel(emf.Build(), panel, 0, 0, 2000, 1000), Status::Ok);
    EXPECT_EQ(panel.At(1000, 500), 0xFFFF0000u);
    Panel small(100, 50);
    ASSERT_EQ(DrawOnPanel(emf.Build(), small, 0, 0, 100, 50), Status::Ok);
    EXPECT_EQ(small.At(50, 25), 0xFF0000FFu);
}

// CREATEREGION: the region object and its scans (count, top, bottom, left/right pairs, count).
Bytes WmfRegion(const std::vector<std::array<int16_t, 4>>& scans) {
    Bytes r;
    r.Words({0, 6}).U32(0).Words({0, static_cast<int32_t>(scans.size()), 2, 0, 0, 0, 0});
    // The input is left, top, right, bottom, but a scan is written as count, top, bottom, left,
    // right, count, where the count of 2 is the number of x values.
    for (const auto& s : scans) r.Words({2, s[1], s[3], s[0], s[2], 2});
    return r;
}

// Slots: 0 red brush, 1 null pen, 2 a region of two scans, 3 blue brush, 4 a region over
// the right part. Filled red; framed blue; the right part as the clip, painted blue,
// then a part of it inverted.
Wmf WmfRegionFixture() {
    Wmf wmf;
    // Slots are given out in order of creation and nothing is deleted, so inserting another object
    // here would shift every slot number used below.
    WmfRedBrushNoPen(wmf).Add(kWCreateRegion, WmfRegion({{10, 10, 40, 30}, {20, 30, 30, 40}}));
    wmf.Add(kWCreateBrush, {0, static_cast<int32_t>(kBlue & 0xFFFF), static_cast<int32_t>(kBlue >> 16), 0});
    // A fill names the region and then the brush. A frame names the region, the brush and then the
    // frame's height and width.
    wmf.Add(kWFillRegion, {2, 0}).Add(kWFrameRegion, {2, 3, 1, 1});
    wmf.Add(kWCreateRegion, WmfRegion({{60, 0, 100, 50}})).Add(kWSelectObject, {3});
    // The clip stays in force for the rest of the file. The full-size rectangle with the blue
    // brush therefore shows in the right part only.
    wmf.Add(kWSelectClipRegion, {4}).Add(kWPaintRegion, {4}).Add(kWRectangle, {50, 100, 0, 0});
    wmf.Add(kWInvertRegion, {4});
    return wmf;
}

TEST(MetafileWmf, RegionObjectsFillFrameClipAndInvert) {
    Image image;
    ASSERT_EQ(Load(WmfRegionFixture().Build(), image), Status::Ok);
    EXPECT_EQ(Px(image, 20, 20), kOpaqueRed);
    EXPECT_EQ(Px(image, 25, 35), kOpaqueRed);
    EXPECT_EQ(Px(image, 35, 35), 0u);           // beside the second scan
    EXPECT_EQ(Px(image, 10, 20), kOpaqueBlue);  // the one-unit frame
    EXPECT_EQ(Px(image, 20, 39), kOpaqueBlue);
    EXPECT_EQ(Px(image, 45, 25), 0u);                      // the full rectangle, clipped away
    EXPECT_EQ(Px(image, 80, 25), Argb(255, 255, 255, 0));  // blue, inverted
}

// The drawing metafiles above, with every record kind in them, for the damage tests.
struct Fixture {
    std::string name;
    std::vector<uint8_t> bytes;
    std::vector<size_t> records;  // offsets of the size fields to break
    // The shortest prefix that must decode: 88 bytes for these EMFs, and 22 of placeable header
    // plus 18 of standard header for the WMFs.
    size_t headerEnd;
};

std::vector<Fixture> Fixtures() {
    std::vector<Fixture> out;
    Emf emf;
    RedBrushNoPen(emf).Add(kRectangle, {10, 10, 40, 30});
    emf.Add(kCreateFont, EmfFont(-20)).Add(kSelectObject, {2}).Add(kExtTextOutW, EmfText(5, 5, u"Hi"));
    emf.Add(kIntersectClip, {0, 0, 60, 40}).Add(kStretchDIBits, EmfStretchDIBits(0, 0, 2, 2, 40, 40));
    emf.Add(kBeginPath, {}).Add(kEllipse, {0, 0, 30, 30}).Add(kEndPath, {}).Add(kFillPath, {0, 0, 0, 0});
    emf.Add(kPolygon16, Bytes().Ints({0, 0, 0, 0, 3}).Words({1, 1, 20, 1, 1, 20}));
    Fixture e{"emf", emf.Build(), {}, 88};
    // Must follow Build, which fills `offsets`. The size is the second field of an EMF record; in
    // the WMF loops below it is the first, so nothing is added there.
    for (size_t at : emf.offsets) e.records.push_back(at + 4);
    out.push_back(e);
    Emf gradient = GradientFixture();
    Fixture g{"emf gradients", gradient.Build(), {}, 88};
    for (size_t at : gradient.offsets) g.records.push_back(at + 4);
    out.push_back(g);

    const std::pair<const char*, Emf> added[] = {
        {"emf regions", RegionFixture()},
        {"emf polydraw", PolyDrawFixture()},
        {"emf glyph text", GlyphFixture(u"DejaVu Sans")},
        {"emf alphablend", AlphaBlendFixture()},
        {"emf rop2", RopFixture(kRopCases[1])},
        {"emf rop3", Rop3Fixture(0xFB)},
        {"emf palette", EmfPaletteFixture()},
        {"emf symbol text", NarrowSymbolText()},
        {"emf clip union", ClipCombineFixture(0)},
        {"emf clip xor", ClipCombineFixture(1)},
    };
    // Taken by value, because Build changes the builder and the array is constant.
    for (auto [name, fixture] : added) {
        Fixture a{name, fixture.Build(), {}, 88};
        for (size_t at : fixture.offsets) a.records.push_back(at + 4);
        out.push_back(a);
    }
    for (auto [name, fixture] : {std::pair{"wmf regions", WmfRegionFixture()},
                                 {"wmf rop2", WmfRopFixture(kRopCases[0])},
                                 {"wmf bitmaps", WmfBitmapFixture()},
                                 {"wmf palette", WmfPaletteFixture()}}) {
        Fixture a{name, fixture.Build(), {}, 40};
        for (size_t at : fixture.offsets) a.records.push_back(at);
        out.push_back(a);
    }

    Wmf wmf;
    WmfRedBrushNoPen(wmf).Add(kWRectangle, {30, 40, 10, 10}).Add(kWPolygon, {3, 1, 1, 20, 1, 1, 20});
    wmf.Add(kWStretchDib, Bytes().U32(0x00CC0020).Words({0, 2, 2, 0, 0, 40, 40, 0, 0}).Raw(DibInfo()).Raw(DibBits()));
    wmf.Add(kWTextOut, Bytes().U16(2).U8('H').U8('i').Words({10, 10}));
    Fixture w{"wmf", wmf.Build(), {}, 40};
    for (size_t at : wmf.offsets) w.records.push_back(at);
    out.push_back(w);
    return out;
}

TEST(MetafileDamage, EveryPrefixFailsOrEndsCleanly) {
    for (const Fixture& f : Fixtures()) {
        SCOPED_TRACE(f.name);
        // The limit is sharp: one byte less than the header must fail and leave no pixels. From
        // the full header on, the picture has its full size, however few records are left,
        // although the total size in the header no longer agrees.
        testsupport::ExpectEveryPrefix(f.bytes, Load, [&](size_t n, Status status, const Image& image) {
            if (n < f.headerEnd) {
                EXPECT_NE(status, Status::Ok);
                EXPECT_TRUE(image.pixels.Empty());
            } else {
                ASSERT_EQ(status, Status::Ok);
                EXPECT_EQ(image.pixels.Width(), 100u);
            }
        });
    }
}

TEST(MetafileDamage, BrokenRecordSizesEndPlaybackCleanly) {
    for (const Fixture& f : Fixtures()) {
        for (size_t at : f.records) {
            // A size of 0 would keep a careless player on the same record for ever. 0xFFFFFFFF
            // overflows when it is added to an offset in 32 bits, or doubled from words to bytes.
            // The header is intact, so the picture must still have its size.
            for (uint32_t size : {0u, 7u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
                SCOPED_TRACE(f.name + " record at " + std::to_string(at) + " size " + std::to_string(size));
                std::vector<uint8_t> bytes = f.bytes;
                std::memcpy(&bytes[at], &size, 4);
                Image image;
                ASSERT_EQ(Load(bytes, image), Status::Ok);
                EXPECT_EQ(image.pixels.Width(), 100u);
            }
        }
    }
}

// Every 32-bit field of every record set to values that break counts, offsets and indices.
TEST(MetafileDamage, HostileFieldValuesNeverCrash) {
    for (const Fixture& f : Fixtures()) {
        // Steps of 2 also hit the 16-bit fields and straddle neighbouring 32-bit ones, so counts
        // and offsets are broken in halves as well. Starting behind the header keeps the width at
        // 100.
        for (size_t at = f.headerEnd; at + 4 <= f.bytes.size(); at += 2) {
            for (uint32_t value : {0u, 0x80000000u, 0x7FFFFFFFu, 0xFFFFFFFFu, 0x00010000u}) {
                std::vector<uint8_t> bytes = f.bytes;
                std::memcpy(&bytes[at], &value, 4);
                Image image;
                ASSERT_EQ(Load(bytes, image), Status::Ok) << f.name << " at " << at << " = " << value;
                EXPECT_EQ(image.pixels.Width(), 100u);
            }
        }
    }
}

// Metafiles LibreOffice wrote from small hand-made SVG drawings, checked loosely against
// LibreOffice's own rendering of them. Its reference device is the picture itself, in
// whole millimetres and in micrometres; the size comes from the micrometres.
struct Probe {
    uint32_t x0, y0, x1, y1;    // a box in the picture
    bool clear;                 // nothing drawn there; otherwise near `rgb`
    uint32_t rgb;               // 0xRRGGBB
    double minShare, maxShare;  // of the box's pixels that match
};

struct RealFile {
    std::string name;
    uint32_t width, height;
    std::vector<Probe> probes;
};

// Boxes and shares were read off LibreOffice's rendering; text shares allow for a
// different rasteriser and glyph placement.
std::vector<RealFile> RealFiles() {
    // Shares of 1 and 1 demand that every pixel of the box matches. The text boxes have a range,
    // because only part of each box is ink.
    const std::vector<Probe> shapes = {
        {35, 25, 45, 35, false, 0xFF0000, 1, 1},   {135, 25, 145, 35, false, 0x0000FF, 1, 1},
        {48, 115, 58, 125, false, 0x00C000, 1, 1}, {138, 103, 148, 113, false, 0xFFCC00, 1, 1},
        {90, 20, 100, 40, true, 0, 1, 1},          {85, 70, 100, 80, true, 0, 1, 1}};
    const std::vector<Probe> text = {{5, 5, 30, 15, false, 0xFFFFFF, 1, 1},
                                     {35, 8, 105, 26, false, 0xC00000, 0.15, 0.3},     // "Café €5", bold
                                     {140, 40, 185, 58, false, 0x008000, 0.06, 0.15},  // "right", italic
                                     {15, 85, 75, 125, false, 0x000000, 0.05, 0.13}};  // "Rotated" at 30°
    const std::vector<Probe> bitmap = {{2, 2, 12, 12, false, 0xE0E0E0, 1, 1},
                                       {22, 10, 50, 40, false, 0xFF0000, 1, 1},
                                       {60, 10, 90, 40, false, 0x0080FF, 1, 1},
                                       {22, 50, 50, 80, false, 0x0080FF, 1, 1},
                                       {60, 50, 90, 80, false, 0xFF0000, 1, 1}};
    // A bitmap with a transparent quarter, written as a mask blit and an image blit.
    const std::vector<Probe> masked = {{2, 2, 12, 12, false, 0xFFFF00, 1, 1},
                                       {22, 10, 50, 80, false, 0xFF0000, 1, 1},
                                       {62, 12, 90, 40, false, 0xFFFF00, 1, 1},
                                       {62, 52, 90, 80, false, 0x0000FF, 1, 1}};
    // The half-transparent square is opaque in the records other than EMF+ ones.
    const std::vector<Probe> strokes = {{100, 50, 140, 80, false, 0x00FF00, 1, 1},
                                        {5, 37, 45, 46, false, 0x000000, 0.1, 0.3},  // "Under"
                                        {2, 2, 25, 20, false, 0xFFFFFF, 1, 1}};
    std::vector<RealFile> out;
    for (const char* ext : {"emf", "wmf"}) {
        const std::string e = ext;
        out.push_back({e + "_shapes." + e, 187, 137, shapes});
        out.push_back({e + "_text." + e, 187, 127, text});
        out.push_back({e + "_bitmap." + e, 112, 92, bitmap});
        out.push_back({e + "_masked_bitmap." + e, 112, 92, masked});
        // The EMF's square is its EMF+ drawing, half transparent: test_emfplus looks at it.
        out.push_back({e + "_strokes." + e, 150, 90,
                       e == "emf" ? std::vector<Probe>(strokes.begin() + 1, strokes.end()) : strokes});
    }
    return out;
}

std::vector<uint8_t> ReadFixture(const std::string& name) {
    return testsupport::ReadFileBytes(testsupport::FixturePath(name));
}

bool Matches(uint32_t px, const Probe& p) {
    // A box that must be clear is judged by alpha alone, so a white pixel that was drawn does not
    // pass for an empty one.
    if (p.clear) return imaging::AlphaOf(px) == 0;
    // Subtracts the smaller from the larger, as the values are unsigned. Up to 48 of 255 per
    // channel allows for differences in colour and edge smoothing.
    auto near = [](uint32_t a, uint32_t b) { return (a > b ? a - b : b - a) <= 48; };
    return imaging::AlphaOf(px) > 200 && near(px >> 16 & 255, p.rgb >> 16 & 255) &&
        near(px >> 8 & 255, p.rgb >> 8 & 255) && near(px & 255, p.rgb & 255);
}

double Share(const Image& image, const Probe& p) {
    int n = 0;
    for (uint32_t y = p.y0; y < p.y1; ++y)
        for (uint32_t x = p.x0; x < p.x1; ++x) n += Matches(Px(image, x, y), p);
    // The box excludes x1 and y1 and must not be empty, since its area is the divisor.
    return double(n) / ((p.x1 - p.x0) * (p.y1 - p.y0));
}

TEST(MetafileReal, SizeAndColoursMatchLibreOfficesRendering) {
    for (const RealFile& f : RealFiles()) {
        SCOPED_TRACE(f.name);
        const std::vector<uint8_t> bytes = ReadFixture(f.name);
        // An unreadable fixture is reported here and not as a decode failure further on.
        ASSERT_FALSE(bytes.empty());
        Image image;
        ASSERT_EQ(Load(bytes, image), Status::Ok) << image.error;
        EXPECT_EQ(image.format, f.name[0] == 'e' ? imaging::ImageFormat::Emf : imaging::ImageFormat::Wmf);
        ASSERT_EQ(image.pixels.Width(), f.width);
        ASSERT_EQ(image.pixels.Height(), f.height);
        for (const Probe& p : f.probes) {
            SCOPED_TRACE("box " + std::to_string(p.x0) + "," + std::to_string(p.y0));
            const double share = Share(image, p);
            EXPECT_GE(share, p.minShare);
            EXPECT_LE(share, p.maxShare);
        }
    }
}

// Each EMF and its WMF come from one drawing, so the two players should agree closely.
TEST(MetafileReal, EmfAndWmfOfOneDrawingLookAlike) {
    // (The strokes EMF is dual: its EMF+ square is half transparent where the WMF's is opaque.)
    for (const char* name : {"shapes", "text", "bitmap", "masked_bitmap"}) {
        SCOPED_TRACE(name);
        Image emf, wmf;
        ASSERT_EQ(Load(ReadFixture(std::string("emf_") + name + ".emf"), emf), Status::Ok);
        ASSERT_EQ(Load(ReadFixture(std::string("wmf_") + name + ".wmf"), wmf), Status::Ok);
        ASSERT_EQ(emf.pixels.Width(), wmf.pixels.Width());
        ASSERT_EQ(emf.pixels.Height(), wmf.pixels.Height());
        // Mean channel difference with both pictures laid on white.
        double total = 0;
        for (uint32_t y = 0; y < emf.pixels.Height(); ++y)
            for (uint32_t x = 0; x < emf.pixels.Width(); ++x)
                for (int shift : {0, 8, 16}) {
                    // Laying both on white first makes a transparent pixel equal to a white one,
                    // so a background that only one of the two files paints does not count as a
                    // difference.
                    auto onWhite = [shift](uint32_t px) {
                        const double a = imaging::AlphaOf(px) / 255.0;
                        return (px >> shift & 255) * a + 255 * (1 - a);
                    };
                    total += std::fabs(onWhite(Px(emf, x, y)) - onWhite(Px(wmf, x, y)));
                }
        // The sum runs over three channels of every pixel, so this is a mean of under 8 steps of
        // 255, about 3 percent.
        EXPECT_LT(total / (3.0 * emf.pixels.Width() * emf.pixels.Height()), 8.0);
    }
}

// A thin underline covers one whole pixel row in the text colour, not two faint ones.
TEST(MetafileReal, UnderlineIsOneSolidRow) {
    for (const char* name : {"emf_strokes.emf", "wmf_strokes.wmf"}) {
        SCOPED_TRACE(name);
        Image image;
        ASSERT_EQ(Load(ReadFixture(name), image), Status::Ok);
        ASSERT_EQ(image.pixels.Height(), 90u);
        int best = 0;
        // Searches a few rows around the underline for the one with the most solid black pixels. A
        // line spread over two rows would be partly transparent in both, fail the test for full
        // alpha and leave the best count low.
        for (uint32_t y = 44; y < 51; ++y) {
            int black = 0;
            for (uint32_t x = 0; x < 60; ++x) {
                const uint32_t px = Px(image, x, y);
                black +=
                    imaging::AlphaOf(px) == 255 && (px >> 16 & 255) < 64 && (px >> 8 & 255) < 64 && (px & 255) < 64;
            }
            best = std::max(best, black);
        }
        EXPECT_GE(best, 38);
    }
}

// Cut anywhere, a real file either fails before its header ends or decodes at full size.
TEST(MetafileReal, EveryPrefixFailsCleanlyOrDecodes) {
    for (const RealFile& f : RealFiles()) {
        const std::vector<uint8_t> bytes = ReadFixture(f.name);
        ASSERT_FALSE(bytes.empty()) << f.name;
        // 108 bytes is the EMF header with its extensions, which hold the micrometres the size
        // depends on. The WMFs need 22 bytes of placeable and 18 of standard header.
        const size_t headerEnd = f.name[0] == 'e' ? 108 : 40;
        SCOPED_TRACE(f.name);
        testsupport::ExpectEveryPrefix(bytes, Load, [&](size_t n, Status status, const Image& image) {
            if (n < headerEnd) {
                EXPECT_NE(status, Status::Ok);
                EXPECT_TRUE(image.pixels.Empty());
            } else {
                ASSERT_EQ(status, Status::Ok);
                EXPECT_EQ(image.pixels.Width(), f.width);
                EXPECT_EQ(image.pixels.Height(), f.height);
            }
        });
    }
}

}  // namespace
