/*
 * Drives a real panel widget in a shown window and checks how it loads, scales, paints and saves a
 * picture. A load sets the draw sizes and asks for a repaint, the paint works out the height from
 * the draw width, and a save renders at whatever sizes stand at that moment. The tests therefore
 * care about order: they either let requested repaints run from the event loop or force one, then
 * read the pixels of the last paint. Message boxes are caught by a hook and recorded instead of
 * shown, and pictures live in a temporary folder held by the fixture.
 */
#include <gtest/gtest.h>

#include <unistd.h>
#include <QApplication>
#include <QCursor>
#include <QImage>
#include <QTest>

#include <functional>

#include "imaging/encoders.h"

#include "Exceptions.h"
#include "TApplication.h"
#include "Unit1.h"
#include "gui_test_support.h"
#include "imaging/image.h"
#include "pixels.h"
#include "test_support.h"

namespace {

QString Q(const std::filesystem::path& p) { return QString::fromStdString(p.string()); }

// The panel with its fields in view and its paints counted.
class PanelProbe : public TMyPanel {
public:
    using TMyPanel::FDrawHeight;
    using TMyPanel::FFileStream;
    using TMyPanel::FGPBitmap;
    using TMyPanel::FGPGraphic;
    using TMyPanel::FOriginGPBitmap;
    using TMyPanel::TMyPanel;
    int paints = 0;
    // A clear picture of the last paint, taken before it reaches the screen.
    QImage lastPaint;

protected:
    // The surface check sits after the inherited paint, so it holds for each paint in each test,
    // including those the window system asks for. The copy is deep, so later drawing on the canvas
    // can't change what a test reads.
    void Paint() override {
        ++paints;
        TMyPanel::Paint();
        EXPECT_EQ(FGPGraphic, nullptr) << "no surface outlives a paint";
        lastPaint = Canvas()->Image().copy();
    }
};

// Colours are 0xRRGGBB without alpha, the form At() returns. Pixels of saved files carry alpha and
// are compared with imaging::Argb values instead.
constexpr uint32_t kRed = 0xFF0000, kBlue = 0x0000FF;

class PanelTest : public testing::Test {
protected:
    void SetUp() override {
        // Counted before the panel exists, so a test can delete the panel and expect exactly this
        // number again.
        liveBefore = imaging::LiveObjectCount();
        // The hook reads the fixture's panel at the time of the message, so the pointer must be
        // valid whenever a box can appear. It records that panel's sizes even when another panel
        // raised the message.
        Application->SetMessageBoxHook([this](QMessageBox::Icon icon, const QString&, const QString& text) {
            boxes.push_back({icon, text});
            sizesAtBox.push_back({panel->DrawWidth(), panel->DrawHeight()});
            EXPECT_EQ(QApplication::overrideCursor(), nullptr) << "no wait cursor over the message";
        });
        window.resize(220, 140);
        // The window is the parent and deletes the panel with itself. A test that deletes the
        // panel earlier is fine, since a destroyed child leaves its parent's list.
        panel = new PanelProbe(&window);
        panel->SetBounds(5, 35, 200, 100);
        panel->SetColor(Qt::white);
        panel->SetParentBackground(false);
        window.show();
        // A fatal failure here makes the framework skip the test body, so no test counts paints on
        // a window that never appeared.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        Settle();
        // Showing the window paints the panel too. Resetting after those events have run lets a
        // test count from zero.
        panel->paints = 0;
    }
    // The hook captures this fixture, so it has to go before the fixture does.
    void TearDown() override { Application->SetMessageBoxHook({}); }

    // Lets every requested repaint run.
    void Settle() {
        // Handling one event can post another, such as a paint after a layout or show event, hence
        // several rounds. Several update requests made before the loop runs are merged into one
        // paint.
        for (int i = 0; i < 3; ++i) QApplication::processEvents();
    }
    // Repaints now, whether or not one was requested.
    void ForcePaint() { panel->repaint(); }
    // The same name overwrites the earlier file, which lets table tests reuse "p.bmp" for each
    // row.
    std::filesystem::path Bmp(const char* name, int w, int h, uint32_t rgb = kRed) {
        auto path = temp.Path() / name;
        guitest::WriteSolidBmp(path, w, h, rgb);
        return path;
    }
    // Reads the last paint, not the current state: after a change, run Settle() or ForcePaint()
    // first. The mask drops alpha so the result compares directly with 0xRRGGBB.
    QRgb At(int x, int y) const { return panel->lastPaint.pixel(x, y) & 0xFFFFFF; }

    testsupport::TempDir temp;
    QWidget window;
    PanelProbe* panel = nullptr;
    int liveBefore = 0;
    std::vector<std::pair<QMessageBox::Icon, QString>> boxes;
    // Filled in step with boxes, but tests that clear boxes leave this one alone, so the indexes
    // match only until the first clear.
    std::vector<std::pair<int32_t, int32_t>> sizesAtBox;
};

TEST_F(PanelTest, AFreshPanelPaintsOnlyItsBevelAndWhiteInside) {
    ForcePaint();
    const QImage& img = panel->lastPaint;
    ASSERT_EQ(img.size(), QSize(200, 100));
    QRgb light = panel->palette().color(QPalette::Light).rgb() & 0xFFFFFF;
    QRgb shadow = panel->palette().color(QPalette::Dark).rgb() & 0xFFFFFF;
    EXPECT_EQ(At(0, 50), light);
    EXPECT_EQ(At(100, 0), light);
    EXPECT_EQ(At(199, 50), shadow);
    EXPECT_EQ(At(100, 99), shadow);
    // (1, 1) and (198, 98) are the innermost corners of the 200 x 100 panel, so white there proves
    // the bevel is one pixel wide.
    for (QPoint p : {QPoint(1, 1), QPoint(100, 50), QPoint(198, 98)}) EXPECT_EQ(At(p.x(), p.y()), 0xFFFFFFu);
    EXPECT_EQ(panel->DrawWidth(), 0);
    EXPECT_EQ(panel->DrawHeight(), 0);
}

TEST_F(PanelTest, ALoadSetsTheSizesAndRequestsOneRepaintThatDrawsAtTheTopLeft) {
    auto path = Bmp("red.bmp", 40, 20);
    panel->LoadImageFromFile(Q(path));
    EXPECT_EQ(panel->DrawWidth(), 40);
    EXPECT_EQ(panel->DrawHeight(), 20);
    ASSERT_NE(panel->FFileStream, nullptr);
    EXPECT_EQ(panel->FFileStream->Size(), static_cast<int64_t>(std::filesystem::file_size(path)));
    ASSERT_NE(panel->FOriginGPBitmap, nullptr);
    EXPECT_TRUE(panel->FOriginGPBitmap->HoldsImage());
    EXPECT_EQ(panel->paints, 0) << "the repaint runs later, from the loop";
    Settle();
    EXPECT_EQ(panel->paints, 1);
    EXPECT_EQ(panel->DrawHeight(), 20);
    // Drawn over the top and left bevel lines, from the client origin.
    EXPECT_EQ(At(0, 0), kRed);
    // A 40 x 20 picture at the origin covers x 0 to 39 and y 0 to 19. This is its last pixel; the
    // next two checks look one column and one row past it.
    EXPECT_EQ(At(39, 19), kRed);
    EXPECT_EQ(At(40, 5), 0xFFFFFFu);
    EXPECT_EQ(At(5, 20), 0xFFFFFFu);
    EXPECT_TRUE(boxes.empty());
}

TEST_F(PanelTest, TheWidthRuleRequestsARepaintFromTen) {
    panel->LoadImageFromFile(Q(Bmp("red.bmp", 40, 20)));
    Settle();
    struct Step {
        int32_t width;
        int paints;
    };
    // Each width is stored as given, even the ones that ask for no repaint. The steps share one
    // panel, so the paint count is reset for each; 2000000000 still fits in int32_t.
    const Step steps[] = {{9, 0}, {10, 1}, {0, 0}, {-5, 0}, {2000000000, 1}, {400, 1}};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.width);
        panel->paints = 0;
        panel->SetDrawWidth(s.width);
        EXPECT_EQ(panel->DrawWidth(), s.width);
        Settle();
        EXPECT_EQ(panel->paints, s.paints);
    }
}

TEST_F(PanelTest, APaintRecomputesTheHeightWithTheHeightRule) {
    struct Case {
        int w, h;
        int32_t drawWidth, drawHeight;
    };
    // The fraction is dropped: 48 * 333 / 64 is 249.75 and gives 249. Even a picture at its own
    // width can lose a row, as 300 x 200 becomes 199 high and 3 x 1 becomes 0. With width -10 the
    // sum -10 + 20 is not zero, so the paint runs and the height turns negative.
    const Case cases[] = {{300, 200, 300, 199}, {40, 30, 20, 15}, {64, 48, 333, 249}, {3, 1, 3, 0}, {10, 20, -10, -20}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " at " << c.drawWidth);
        panel->LoadImageFromFile(Q(Bmp("p.bmp", c.w, c.h)));
        // Straight after a load the height is the picture's own; only the paint below replaces it
        // with the computed one.
        EXPECT_EQ(panel->DrawHeight(), c.h);
        panel->SetDrawWidth(c.drawWidth);
        ForcePaint();
        EXPECT_EQ(panel->DrawHeight(), c.drawHeight);
    }
}

TEST_F(PanelTest, ThePictureIsClippedByThePanelNotFittedToIt) {
    panel->LoadImageFromFile(Q(Bmp("half.bmp", 20, 10)));
    panel->SetDrawWidth(1000);  // 1000 x 500, far beyond the 200 x 100 panel
    Settle();
    EXPECT_EQ(panel->DrawHeight(), 500);
    EXPECT_EQ(At(0, 0), kRed);
    EXPECT_EQ(At(199, 99), kRed) << "the bevel is drawn over as well";
}

TEST_F(PanelTest, TheSumOfWidthAndHeightDecidesWhetherAnythingIsDrawn) {
    panel->LoadImageFromFile(Q(Bmp("red.bmp", 100, 100)));
    Settle();
    panel->SetDrawWidth(-100);  // -100 + 100 == 0: nothing drawn, height kept
    ForcePaint();
    EXPECT_EQ(panel->DrawHeight(), 100);
    EXPECT_EQ(At(50, 50), 0xFFFFFFu);

    panel->SetDrawWidth(0);  // 0 + 100: this paint runs, at width 0, and sets the height to 0
    ForcePaint();
    EXPECT_EQ(panel->DrawHeight(), 0);
    EXPECT_EQ(At(50, 50), 0xFFFFFFu);
    // The height is 0 by now, but 9 + 0 is not zero, so the paint runs and the square picture gets
    // its height back. Widths below ten request no repaint, so it has to be forced.
    panel->SetDrawWidth(9);
    ForcePaint();
    EXPECT_EQ(panel->DrawHeight(), 9);
    EXPECT_EQ(At(4, 4), kRed);
}

TEST_F(PanelTest, AnUndecodableFileLeavesTheBytesNoSourceAndSizesZeroThenTellsTheUser) {
    // A good picture comes first, so the zero sizes and the white pixel below show that the failed
    // load cleared it rather than that nothing was ever there.
    panel->LoadImageFromFile(Q(Bmp("red.bmp", 40, 20)));
    Settle();
    auto junk = temp.Path() / "junk.bmp";
    guitest::WriteText(junk, "this is not a picture");
    panel->paints = 0;
    panel->LoadImageFromFile(Q(junk));
    ASSERT_NE(panel->FFileStream, nullptr);
    // The text is 21 characters long: the bytes are kept although they can't be decoded.
    EXPECT_EQ(panel->FFileStream->Size(), 21);
    ASSERT_NE(panel->FOriginGPBitmap, nullptr);
    EXPECT_FALSE(panel->FOriginGPBitmap->HoldsImage());
    EXPECT_EQ(panel->DrawWidth(), 0);
    EXPECT_EQ(panel->DrawHeight(), 0);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(sizesAtBox[0], std::make_pair(0, 0)) << "the user is told only once the panel has settled";
    EXPECT_EQ(boxes[0].first, QMessageBox::Warning);
    EXPECT_TRUE(boxes[0].second.contains(Q(junk))) << boxes[0].second.toStdString();
    EXPECT_TRUE(boxes[0].second.endsWith(QStringLiteral(": not a picture format this program reads.")))
        << boxes[0].second.toStdString();
    Settle();
    EXPECT_EQ(panel->paints, 1);
    EXPECT_EQ(At(10, 10), 0xFFFFFFu);
}

TEST_F(PanelTest, AFileThatCannotBeOpenedRaisesAndLosesTheSourceButKeepsTheSizes) {
    panel->LoadImageFromFile(Q(Bmp("red.bmp", 40, 20)));
    Settle();
    panel->paints = 0;
    auto missing = temp.Path() / "missing.bmp";
    EXPECT_THROW(panel->LoadImageFromFile(Q(missing)), EFOpenError);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr) << "the wait cursor went with the error";
    ASSERT_NE(panel->FFileStream, nullptr);
    EXPECT_EQ(panel->FFileStream->Size(), 0);
    // Unlike an undecodable file, which leaves a wrapper holding no image, a failed open leaves no
    // source object at all. The old sizes stay, so code that sees 40 x 20 can't conclude that a
    // picture is present.
    EXPECT_EQ(panel->FOriginGPBitmap, nullptr);
    EXPECT_EQ(panel->DrawWidth(), 40);
    EXPECT_EQ(panel->DrawHeight(), 20);
    Settle();
    EXPECT_EQ(panel->paints, 0) << "no repaint requested";
    ForcePaint();
    EXPECT_EQ(At(10, 10), 0xFFFFFFu) << "the next repaint draws no picture";
    EXPECT_EQ(panel->DrawHeight(), 20);
    EXPECT_TRUE(boxes.empty());
}

// A picture with alpha, written with our own BMP encoder: a colour ramp whose
// right quarter is half transparent and whose bottom rows are fully transparent.
std::filesystem::path AlphaPicture(const std::filesystem::path& path, int w, int h) {
    TGPBitmap picture(w, h, imaging::kPixelFormat32bppARGB);
    uint32_t* px = picture.Native()->pixels.Data();
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // For 800 x 600, rows from 560 are fully transparent, columns from 600 have alpha 128
            // and the rest is opaque. The row test comes first, so the bottom right corner is
            // transparent too.
            const uint32_t a = y >= h - 40 ? 0 : x >= w * 3 / 4 ? 128 : 255;
            // The index takes rows to be packed, with no padding between them. Red grows with x
            // and green with y, so a shifted or flipped result shows up as a colour difference: x
            // 400 of 800 gives red 127.
            px[y * w + x] = imaging::Argb(a, x * 255 / w, y * 255 / h, 90);
        }
    imaging::Guid bmp{};
    imaging::LookupImageEncoder(u"image/bmp", bmp);
    const std::string s = path.string();
    // Widening byte by byte is right only for ASCII paths; other characters would come out as
    // separate wrong ones.
    EXPECT_EQ(picture.Save(std::u16string(s.begin(), s.end()).c_str(), bmp), imaging::Status::Ok);
    return path;
}

imaging::Image ReadBack(const std::filesystem::path& path) {
    imaging::Image image;
    // A failed decode doesn't stop the test here, so the caller goes on with whatever the image
    // then holds.
    EXPECT_EQ(testsupport::Decode(testsupport::ReadFileBytes(path), image), imaging::Status::Ok) << image.error;
    return image;
}

TEST_F(PanelTest, TheSavedFileHoldsWhatThePanelShowed) {
    window.resize(440, 370);
    // At 420 x 320 the panel shows the whole 400 x 300 picture, so every saved pixel has a painted
    // one to compare with.
    panel->SetBounds(5, 35, 420, 320);
    Settle();
    panel->LoadImageFromFile(Q(AlphaPicture(temp.Path() / "alpha.bmp", 800, 600)));
    panel->SetDrawWidth(400);
    Settle();
    ASSERT_EQ(panel->DrawHeight(), 300);
    const auto target = temp.Path() / "Save.bmp";
    panel->SaveImageToFile(Q(target));
    EXPECT_TRUE(boxes.empty()) << "a save that works says nothing";
    EXPECT_EQ(panel->FGPGraphic, nullptr);
    ASSERT_NE(panel->FGPBitmap, nullptr);
    EXPECT_TRUE(panel->FGPBitmap->HoldsImage()) << "the rendered bitmap stays";
    const imaging::Image saved = ReadBack(target);
    ASSERT_EQ(saved.pixels.Width(), 400u);
    ASSERT_EQ(saved.pixels.Height(), 300u);
    // Over white, each saved pixel is the panel's; the bevel lines are left out.
    int worst = 0;
    // Starting at 1 skips the top and left bevel lines, which show through the half transparent
    // part. The bottom and right ones, at 319 and 419, lie outside the picture.
    for (int y = 1; y < 300; ++y)
        for (int x = 1; x < 400; ++x) {
            const uint32_t s = saved.pixels.Row(y)[x];
            const int a = s >> 24;
            const QRgb shown = panel->lastPaint.pixel(x, y);
            const int channels[3][2] = {{int((s >> 16) & 0xFF), qRed(shown)},
                                        {int((s >> 8) & 0xFF), qGreen(shown)},
                                        {int(s & 0xFF), qBlue(shown)}};
            // Blends the saved colour over white, with 127 added to round to nearest. A channel of
            // 100 at alpha 128 gives (12800 + 32385 + 127) / 255 = 177; at alpha 0 the result is
            // 255, plain white.
            for (const auto& c : channels)
                worst = std::max(worst, std::abs((c[0] * a + 255 * (255 - a) + 127) / 255 - c[1]));
        }
    // One step per channel is allowed for rounding that differs between the painted blend and this
    // one.
    EXPECT_LE(worst, 1);
    // The 40 transparent source rows shrink to 20, rows 280 to 299, so this pixel lies well inside
    // them.
    EXPECT_EQ(saved.pixels.Row(299)[10] >> 24, 0u) << "transparency is kept in the file";
}

TEST_F(PanelTest, TheSaveUsesTheDrawSizeAsItStands) {
    struct Case {
        int w, h, width;
        bool repaint;
        uint32_t savedW, savedH;
    };
    // 300 x 200 is drawn 300 x 199 by the height rule; width 5 is stored without a
    // repaint and saved with the height of the paint before.
    const Case cases[] = {
        {800, 600, 400, true, 400, 300}, {300, 200, 300, true, 300, 199}, {800, 600, 5, false, 5, 600}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " at " << c.width);
        panel->LoadImageFromFile(Q(Bmp("p.bmp", c.w, c.h)));
        Settle();
        panel->SetDrawWidth(c.width);
        if (c.repaint) ForcePaint();
        const auto target = temp.Path() / "Save.bmp";
        panel->SaveImageToFile(Q(target));
        const imaging::Image saved = ReadBack(target);
        EXPECT_EQ(saved.pixels.Width(), c.savedW);
        EXPECT_EQ(saved.pixels.Height(), c.savedH);
        EXPECT_EQ(saved.pixels.Row(0)[0], imaging::Argb(255, 255, 0, 0));
    }
    EXPECT_TRUE(boxes.empty());
}

TEST_F(PanelTest, ASaveThatCannotWriteWritesNothingAndSaysWhy) {
    const auto target = temp.Path() / "Save.bmp";
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::filesystem::path file;
        const char* reason;
    };
    // The rows share one panel and one target, so their order matters: the first needs a panel
    // that has loaded nothing, and the last leaves a folder at the target path, which would block
    // any row after it.
    const Case cases[] = {
        {"before any load", [] {}, target, "no picture is loaded"},
        {"a height of 0",
         [&] {
             panel->LoadImageFromFile(Q(Bmp("strip.bmp", 3, 1)));
             ForcePaint();
         },
         target, "3 x 0"},
        {"a negative width",
         [&] {
             // The load puts the sizes back to 8 x 8, undoing the row before. Without a paint the
             // height stays 8, which is why the message reads "-4 x 8".
             panel->LoadImageFromFile(Q(Bmp("p.bmp", 8, 8)));
             panel->SetDrawWidth(-4);
         },
         target, "-4 x 8"},
        {"over the pixel limit",
         [&] {
             panel->LoadImageFromFile(Q(Bmp("p.bmp", 8, 8)));
             panel->SetDrawWidth(40000);
             // The paint brings the height to 40000 as well. That makes 1,600,000,000 pixels, over
             // the limit of 1,073,741,824, while each side alone is within its own limit.
             ForcePaint();
         },
         target,
         "a 40000 x 40000 bitmap is more than this program makes (1,073,741,824 pixels, 16,777,216 along a side)."},
        {"a missing folder", [&] { panel->LoadImageFromFile(Q(Bmp("p.bmp", 8, 8))); },
         temp.Path() / "gone" / "Save.bmp", "could not be written. There is no such file or folder."},
        {"a folder in the way", [&] { std::filesystem::create_directory(target); }, target, "Save.bmp"},
    };
    testsupport::ForEachRow(cases, [&](const Case& c) {
        SCOPED_TRACE(c.what);
        boxes.clear();
        c.arrange();
        panel->SaveImageToFile(Q(c.file));
        // Checks for a regular file rather than mere existence, because the last row has a folder
        // of that name.
        EXPECT_FALSE(std::filesystem::is_regular_file(c.file));
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].first, QMessageBox::Warning);
        EXPECT_TRUE(boxes[0].second.startsWith(QStringLiteral("Nothing was saved"))) << boxes[0].second.toStdString();
        EXPECT_TRUE(boxes[0].second.contains(QString::fromUtf8(c.reason))) << boxes[0].second.toStdString();
        EXPECT_EQ(panel->FGPGraphic, nullptr);
        EXPECT_NE(panel->FGPBitmap, nullptr) << "the wrapper stays until the next save";
    });
}

TEST_F(PanelTest, AFailedSaveLeavesTheEarlierFileIntact) {
    if (::geteuid() == 0) GTEST_SKIP() << "the superuser may write into a read-only folder";
    auto folder = temp.Path() / "locked";
    std::filesystem::create_directory(folder);
    panel->LoadImageFromFile(Q(Bmp("p.bmp", 8, 8)));
    panel->SaveImageToFile(Q(folder / "Save.bmp"));
    const auto before = testsupport::ReadFileBytes(folder / "Save.bmp");
    // A writable file would be written in place; a read-only one in a read-only folder may not be written at all.
    std::filesystem::permissions(folder / "Save.bmp", std::filesystem::perms::owner_read);
    // Without write permission on the folder no new file can be created there or renamed over the
    // old one; the execute bit keeps the files inside reachable.
    std::filesystem::permissions(folder, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    // A different size means that a save which did get through would change the bytes.
    panel->SetDrawWidth(16);
    ForcePaint();
    panel->SaveImageToFile(Q(folder / "Save.bmp"));
    // Restored before the checks, so the temporary folder can be emptied whatever they find.
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    EXPECT_EQ(testsupport::ReadFileBytes(folder / "Save.bmp"), before);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_TRUE(boxes[0].second.contains(QStringLiteral("Permission denied"))) << boxes[0].second.toStdString();
}

TEST_F(PanelTest, TwoSavesReplaceTheFileAndTheFirstBitmapGoesFirst) {
    panel->LoadImageFromFile(Q(Bmp("p.bmp", 40, 20)));
    Settle();
    const auto target = temp.Path() / "Save.bmp";
    panel->SaveImageToFile(Q(target));
    // Already includes the first rendered bitmap. The second save makes another, so an equal count
    // means the first one was let go.
    const int live = imaging::LiveObjectCount();
    panel->SetDrawWidth(20);
    Settle();
    panel->SaveImageToFile(Q(target));
    EXPECT_EQ(imaging::LiveObjectCount(), live) << "the first rendered bitmap was released";
    EXPECT_EQ(ReadBack(target).pixels.Width(), 20u);
    // Two entries also means that a save leaves no temporary file beside the target.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(temp.Path()), {}), 2) << "p.bmp and Save.bmp only";
}

// With no decoded source the save runs its steps but writes nothing: a blank must
// never replace a good picture.
TEST_F(PanelTest, WithoutADecodedSourceTheSaveKeepsTheEarlierFileAndSaysSo) {
    const auto target = temp.Path() / "Save.bmp";
    panel->LoadImageFromFile(Q(Bmp("p.bmp", 40, 20)));
    panel->SaveImageToFile(Q(target));
    const auto earlier = testsupport::ReadFileBytes(target);
    // Makes sure the file to be protected really holds the red picture; comparing bytes alone
    // would pass for a blank one too.
    ASSERT_EQ(ReadBack(target).pixels.Row(10)[10], imaging::Argb(255, 255, 0, 0));
    guitest::WriteText(temp.Path() / "junk.bmp", "not a picture");

    struct Case {
        const char* what;
        std::function<void(PanelProbe&)> arrange;
        uint32_t width, height;  // the bitmap the save still makes; 0: a wrapper holding none
    };
    // After a failed open the sizes of the earlier load remain, so the save still renders a 40 x
    // 20 bitmap. The other rows have sizes of zero and end with an empty wrapper.
    const Case cases[] = {
        {"before any load", [](PanelProbe&) {}, 0, 0},
        {"after an undecodable file", [&](PanelProbe& p) { p.LoadImageFromFile(Q(temp.Path() / "junk.bmp")); }, 0, 0},
        {"after a failed open",
         [&](PanelProbe& p) { EXPECT_THROW(p.LoadImageFromFile(Q(temp.Path() / "missing.bmp")), EFOpenError); }, 40,
         20},
    };
    testsupport::ForEachRow(cases, [&](const Case& c) {
        SCOPED_TRACE(c.what);
        // A new panel for each row keeps one row's source and sizes out of the next. It is a local
        // child of the window, and its destructor takes it off the window's list, so it isn't
        // deleted twice.
        PanelProbe fresh(&window);
        fresh.SetBounds(5, 35, 200, 100);
        if (c.width > 0) fresh.LoadImageFromFile(Q(temp.Path() / "p.bmp"));
        c.arrange(fresh);
        // Cleared after arranging, since loading the undecodable file shows a message of its own.
        boxes.clear();
        fresh.SaveImageToFile(Q(target));
        EXPECT_EQ(testsupport::ReadFileBytes(target), earlier) << "the earlier Save.bmp stays as it was";
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].first, QMessageBox::Warning);
        EXPECT_EQ(boxes[0].second, QStringLiteral("Nothing was saved: no picture is loaded."));
        EXPECT_EQ(fresh.FGPGraphic, nullptr);
        ASSERT_NE(fresh.FGPBitmap, nullptr) << "the rendered bitmap is made and kept as ever";
        EXPECT_EQ(fresh.FGPBitmap->HoldsImage(), c.width > 0);
        if (c.width > 0) {
            EXPECT_EQ(fresh.FGPBitmap->GetWidth(), c.width);
            EXPECT_EQ(fresh.FGPBitmap->GetHeight(), c.height);
        }
    });
}

TEST_F(PanelTest, DestroyingThePanelReleasesEveryImagingObject) {
    panel->LoadImageFromFile(Q(Bmp("red.bmp", 40, 20)));
    panel->FGPBitmap = std::make_unique<TGPBitmap>(4, 4, imaging::kPixelFormat32bppARGB);
    // One object for the loaded source and one for the bitmap set above, which stands in for the
    // result of a save. The second load swaps the source, so the count stays the same.
    EXPECT_EQ(imaging::LiveObjectCount(), liveBefore + 2);
    panel->LoadImageFromFile(Q(Bmp("blue.bmp", 8, 8, kBlue)));
    EXPECT_NE(panel->FGPBitmap, nullptr) << "a load leaves the saved image alone";
    EXPECT_EQ(imaging::LiveObjectCount(), liveBefore + 2);
    delete panel;
    // The hook and other fixture code reach the panel through this pointer, so nothing that shows
    // a message may run after this.
    panel = nullptr;
    EXPECT_EQ(imaging::LiveObjectCount(), liveBefore);
}

}  // namespace
