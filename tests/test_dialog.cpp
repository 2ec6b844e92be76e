/*
 * Drives the picture-opening dialog through Google Test: filter parsing, what Execute keeps or
 * changes on accept and cancel, and the preview pane filled by a background decode. DialogTest
 * gives its tests a temporary folder with two bitmaps and their own dialog. Tests of Execute
 * install a hook that plays the user and ends in accept or reject. Preview tests emit
 * currentChanged or type a name, then pump events until nothing is pending. HeldDecode parks the
 * worker inside one decode so that orderings are certain, and DecodeOutcomes records how decodes
 * ended. The hooks are static, shared by all dialogs, so they are cleared after use.
 */
#include <gtest/gtest.h>

#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFileSystemModel>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpression>
#include <QScreen>
#include <QTest>
#include <QTreeView>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <semaphore>
#include <thread>
#include <utility>
#include <vector>

#include "FileNames.h"
#include "TOpenPictureDialog.h"
#include "gui_test_support.h"
#include "test_support.h"

namespace {

// fromStdString reads the bytes as UTF-8, so a path with other than ASCII characters survives only
// where its narrow form is UTF-8.
QString Q(const std::filesystem::path& p) { return QString::fromStdString(p.string()); }

// Lets the window's events run until the latest highlight's preview is in the pane.
bool WaitForPreview(TOpenPictureDialog& dialog) {
    // The limit turns a stuck worker into a failed assertion instead of a test run that hangs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Events are pumped rather than slept through because the result reaches the pane on this
    // thread. The 10 ms caps one pass over a busy queue, so the deadline is looked at again soon.
    while (dialog.PreviewPending() && std::chrono::steady_clock::now() < deadline)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // Asked afresh, so a preview that arrived in the very last pass still counts as success.
    return !dialog.PreviewPending();
}

// Holds the preview worker inside the decode of one file until released.
class HeldDecode {
public:
    // The hook keeps a pointer to this object, so it must stay in place while installed; the
    // atomic and the semaphores already rule out copying and moving. The members are ready before
    // the body installs the hook.
    explicit HeldDecode(QString path) : path_(std::move(path)) {
        TOpenPictureDialog::SetPreviewHook([this](const QString& p) {
            // The match is on the exact string: give the constructor the same spelling that is
            // later highlighted. Other files pass straight through and decode normally.
            if (p != path_) return;
            // Signalled before blocking, so once WaitUntilEntered returns the worker is inside the
            // hook and cannot go on without Release.
            entered_.release();
            release_.acquire();
            returned_ = true;
        });
    }
    // This does not wake a parked worker, so Release has to come first once a decode has entered.
    ~HeldDecode() { TOpenPictureDialog::SetPreviewHook({}); }
    // Blocks without a time limit and runs no events meanwhile; call it only after highlighting
    // the held path.
    void WaitUntilEntered() { entered_.acquire(); }
    // Call once per entered decode: a binary semaphore holds at most one permit, and each permit
    // lets one decode through.
    void Release() { release_.release(); }
    bool Returned() const { return returned_; }

private:
    QString path_;
    // Written on the worker and read on the test's thread, hence atomic.
    std::atomic<bool> returned_{false};
    // Both start at zero, so whichever side arrives first waits for the other.
    std::binary_semaphore entered_{0}, release_{0};
};

// How long the highlight handler keeps the window's thread.
std::chrono::microseconds TimeHighlight(TOpenPictureDialog& dialog, const QString& path) {
    const auto start = std::chrono::steady_clock::now();
    // Directly connected slots run inside emit, so the time measured is what the handler costs the
    // window's thread, not the decode on the worker.
    emit dialog.currentChanged(path);
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
}

// Descriptions and pattern lists alternate between bars. The first description contains ";;",
// which Qt itself treats as a separator between filters, so it shows whether the text gets through
// unsplit.
const QString kProgramFilter = QString::fromUtf8(
    "すべて (*.gif;*.png;*.jpg;;*.bmp;*.ico;*.tif)|*.gif;*.png;*.jpg;*.bmp;*.ico;*.emf;*.wmf;*.tif|"
    "GIF 画像 (*.gif)|*.gif|Portable Network Graphics (*.png)|*.png|JPEG イメージファイル (*.jpg)|*.jpg|"
    "ビットマップ (*.bmp)|*.bmp|アイコン (*.ico)|*.ico|TIFF 画像 (*.tif)|*.tif");

TEST(FilterTest, TheProgramsFilterHoldsSevenPairs) {
    const std::vector<FilterPair> expected = {
        {QString::fromUtf8("すべて (*.gif;*.png;*.jpg;;*.bmp;*.ico;*.tif)"),
         QStringLiteral("*.gif;*.png;*.jpg;*.bmp;*.ico;*.emf;*.wmf;*.tif")},
        {QString::fromUtf8("GIF 画像 (*.gif)"), QStringLiteral("*.gif")},
        {QStringLiteral("Portable Network Graphics (*.png)"), QStringLiteral("*.png")},
        {QString::fromUtf8("JPEG イメージファイル (*.jpg)"), QStringLiteral("*.jpg")},
        {QString::fromUtf8("ビットマップ (*.bmp)"), QStringLiteral("*.bmp")},
        {QString::fromUtf8("アイコン (*.ico)"), QStringLiteral("*.ico")},
        {QString::fromUtf8("TIFF 画像 (*.tif)"), QStringLiteral("*.tif")}};
    EXPECT_EQ(ParseFilter(kProgramFilter), expected);
    // Three pieces make one whole pair; the third has no pattern list and is dropped.
    EXPECT_EQ(ParseFilter(QStringLiteral("a|*.a|dangling")).size(), 1u);
}

class DialogTest : public testing::Test {
protected:
    void SetUp() override {
        // Accepting a file changes the current folder of the whole process, so it is saved here
        // and put back in TearDown.
        savedDir = QDir::currentPath();
        dialog.SetFilter(kProgramFilter);
        guitest::WriteSolidBmp(temp.Path() / "pic.bmp", 30, 20, 0x00FF00);
        sub = temp.Path() / "sub";
        std::filesystem::create_directory(sub);
        // Its size differs from that of pic.bmp, so the size label alone tells which file the pane
        // shows.
        guitest::WriteSolidBmp(sub / "other.bmp", 4, 4, 0x000000);
        dialog.SetInitialDir(Q(temp.Path()));
        // No such file is created: a prefilled name need not exist.
        dialog.SetFileName(QStringLiteral("501.bmp"));
    }
    // Runs before the members are destroyed, so the process has left the temporary folder before
    // temp goes. The hook must be cleared because it would outlast the test whose locals it may
    // refer to.
    void TearDown() override {
        TOpenPictureDialog::SetExecuteHook({});
        QDir::setCurrent(savedDir);
    }
    QStringList ComboItems() {
        auto* combo = dialog.findChild<QComboBox*>(QStringLiteral("fileTypeCombo"));
        QStringList items;
        // Without a combo box the list stays empty, so the comparison fails instead of
        // dereferencing null.
        for (int i = 0; combo && i < combo->count(); ++i) items << combo->itemText(i);
        return items;
    }

    // Declared before dialog and therefore destroyed after it: the folder outlives the dialog that
    // may still be reading from it.
    testsupport::TempDir temp;
    std::filesystem::path sub;
    QString savedDir;
    TOpenPictureDialog dialog{nullptr};
};

TEST_F(DialogTest, ItIsQtsOwnDialogShowingEachDescriptionExactlyAsWritten) {
    // The tests look up Qt's own child widgets by name, which a native dialog would not have.
    EXPECT_TRUE(dialog.testOption(QFileDialog::DontUseNativeDialog));
    TOpenPictureDialog::SetExecuteHook([](TOpenPictureDialog& d) { d.reject(); });
    dialog.Execute();
    QStringList descriptions;
    for (const FilterPair& pair : ParseFilter(kProgramFilter)) descriptions << pair.description;
    EXPECT_EQ(ComboItems(), descriptions);
}

TEST_F(DialogTest, EachDescriptionAppliesItsOwnPatternListInAnyLetterCase) {
    TOpenPictureDialog::SetExecuteHook([](TOpenPictureDialog& d) { d.reject(); });
    dialog.Execute();
    auto* model = dialog.findChild<QFileSystemModel*>();
    ASSERT_NE(model, nullptr);
    // The expression covers the whole name, so "c.tiff" does not pass "*.tif". It is also
    // case-sensitive, so PHOTO.JPG matches only if the model's pattern itself admits capitals.
    auto matches = [&](const QString& name) {
        for (const QString& pattern : model->nameFilters())
            if (QRegularExpression(QRegularExpression::wildcardToRegularExpression(pattern)).match(name).hasMatch())
                return true;
        return false;
    };
    // The first pair lists six patterns but matches eight.
    EXPECT_EQ(model->nameFilters().size(), 8);
    for (const char* name : {"a.gif", "b.png", "c.jpg", "d.bmp", "e.ico", "f.emf", "g.wmf", "h.tif", "PHOTO.JPG"})
        EXPECT_TRUE(matches(QString::fromUtf8(name))) << name;
    // Near misses: an extension not listed, an unrelated one, one with a letter too many, and a
    // name without the dot.
    for (const char* name : {"a.jpeg", "b.txt", "c.tiff", "bmp"})
        EXPECT_FALSE(matches(QString::fromUtf8(name))) << name;
}

TEST_F(DialogTest, OpensInInitialDirWithTheNamePrefilledAndRemembersTheAcceptedPair) {
    QString chosen = Q(sub / "other.bmp");
    TOpenPictureDialog::SetExecuteHook([&](TOpenPictureDialog& d) {
        // Canonical paths are compared because the temporary folder may be reached through a
        // symbolic link.
        EXPECT_EQ(QDir(d.directory()).canonicalPath(), QDir(Q(temp.Path())).canonicalPath());
        EXPECT_EQ(d.NameBoxText(), QStringLiteral("501.bmp"));
        EXPECT_EQ(d.selectedNameFilter(), d.Descriptions().at(0));
        // Position 4 counts from zero and FilterIndex from one, so this bitmap pair is expected
        // back as 5.
        d.selectNameFilter(d.NameFilters().at(4));
        d.selectFile(chosen);
        d.accept();
    });
    ASSERT_TRUE(dialog.Execute());
    EXPECT_EQ(dialog.FileName(), chosen);
    EXPECT_EQ(dialog.FilterIndex(), 5);
    EXPECT_EQ(QDir::currentPath(), QDir(Q(sub)).canonicalPath()) << "the chosen file's folder is now current";

    // Reopened: the remembered pair and the full path; a cancel then changes nothing.
    dialog.SetInitialDir(ExtractFileDir(chosen));
    // Moved away from the chosen file's folder, so the last check can show that a cancel leaves
    // the current folder alone.
    QDir::setCurrent(Q(temp.Path()));
    TOpenPictureDialog::SetExecuteHook([&](TOpenPictureDialog& d) {
        EXPECT_EQ(d.selectedNameFilter(), d.Descriptions().at(4));
        EXPECT_EQ(d.NameBoxText(), chosen);
        EXPECT_EQ(QDir(d.directory()).canonicalPath(), QDir(Q(sub)).canonicalPath());
        // Both the pair and the file are changed before the reject; neither may reach FilterIndex
        // or FileName.
        d.selectNameFilter(d.NameFilters().at(1));
        d.selectFile(Q(temp.Path() / "pic.bmp"));
        d.reject();
    });
    EXPECT_FALSE(dialog.Execute());
    EXPECT_EQ(dialog.FileName(), chosen);
    EXPECT_EQ(dialog.FilterIndex(), 5);
    EXPECT_EQ(QDir::currentPath(), QDir(Q(temp.Path())).canonicalPath());
}

TEST_F(DialogTest, ANameThatDoesNotExistCanBeAccepted) {
    TOpenPictureDialog::SetExecuteHook([](TOpenPictureDialog& d) {
        d.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(QStringLiteral("nothere.bmp"));
        d.accept();
    });
    ASSERT_TRUE(dialog.Execute());
    // Folder and name are checked apart because Qt gives an empty canonical path for a file that
    // does not exist.
    EXPECT_EQ(QDir(ExtractFileDir(dialog.FileName())).canonicalPath(), QDir(Q(temp.Path())).canonicalPath());
    EXPECT_TRUE(dialog.FileName().endsWith(QStringLiteral("/nothere.bmp")));
}

TEST_F(DialogTest, ThePreviewShowsTheHighlightedPictureAndItsSize) {
    emit dialog.currentChanged(Q(temp.Path() / "pic.bmp"));
    ASSERT_TRUE(WaitForPreview(dialog));
    ASSERT_FALSE(dialog.PreviewImage()->pixmap().isNull());
    QImage shown = dialog.PreviewImage()->pixmap().toImage();
    EXPECT_EQ(shown.size(), QSize(30, 20));
    // The mask drops the alpha byte, leaving the colour as 0xRRGGBB.
    EXPECT_EQ(shown.pixel(15, 10) & 0xFFFFFF, 0x00FF00u);
    EXPECT_EQ(dialog.PreviewSize()->text(), QString::fromUtf8("30 × 20"));

    // The extension passes but the content does not decode, so the picture and size left by
    // pic.bmp must be cleared.
    guitest::WriteText(temp.Path() / "junk.bmp", "no picture");
    emit dialog.currentChanged(Q(temp.Path() / "junk.bmp"));
    ASSERT_TRUE(WaitForPreview(dialog));
    EXPECT_TRUE(dialog.PreviewImage()->pixmap().isNull());
    EXPECT_TRUE(dialog.PreviewSize()->text().isEmpty());
    emit dialog.currentChanged(Q(sub));
    ASSERT_TRUE(WaitForPreview(dialog));
    EXPECT_TRUE(dialog.PreviewImage()->pixmap().isNull());
}

// Run on a 1280 x 800 screen at scale factors 1, 2 and 3 (see CMakeLists.txt): the
// dialog opens inside the primary screen's free area, and the Size column shows its
// longest text whole.
TEST_F(DialogTest, ItOpensInsideThePrimaryScreenWithTheSizeColumnWide) {
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    SCOPED_TRACE(testing::Message() << "screen " << available.width() << "x" << available.height() << " at scale "
                                    << qEnvironmentVariable("QT_SCALE_FACTOR", QStringLiteral("1")).toStdString());
    TOpenPictureDialog::SetExecuteHook([&](TOpenPictureDialog& d) {
        // The frame and column widths are settled only once the window is really on screen, so it
        // is shown and its events run before measuring.
        d.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&d));
        QApplication::processEvents();
        const QRect frame = d.frameGeometry();
        EXPECT_TRUE(available.contains(frame))
            << frame.width() << "x" << frame.height() << " at " << frame.x() << "," << frame.y();
        auto* view = d.findChild<QTreeView*>(QStringLiteral("treeView"));
        ASSERT_NE(view, nullptr);
        // 1,048,552 bytes is 24 short of a mebibyte, so it is still written in kibibytes, as
        // 1023.98: four digits and two decimals.
        const QString longest = QLocale::system().formattedDataSize(1023 * 1024 + 1000);
        // Section 1 is the Size column of Qt's file system model.
        EXPECT_GE(view->header()->sectionSize(1), view->fontMetrics().horizontalAdvance(longest));
        d.reject();
    });
    dialog.Execute();
}

TEST_F(DialogTest, ThePreviewShrinksABigPictureButShowsItsOwnSize) {
    guitest::WriteSolidBmp(temp.Path() / "wide.bmp", 640, 40, 0x0000FF);
    emit dialog.currentChanged(Q(temp.Path() / "wide.bmp"));
    ASSERT_TRUE(WaitForPreview(dialog));
    // The width decides the scale: 640 to 160 is a quarter, which takes the height from 40 to 10.
    EXPECT_EQ(dialog.PreviewImage()->pixmap().size(), QSize(160, 10));
    // Read in rows into a quarter-size reduction, a flat colour stays that colour.
    EXPECT_EQ(dialog.PreviewImage()->pixmap().toImage().pixel(80, 5) & 0xFFFFFF, 0x0000FFu);
    EXPECT_EQ(dialog.PreviewSize()->text(), QString::fromUtf8("640 × 40"));
}

TEST_F(DialogTest, OfThreeHighlightsInARowOnlyTheLastReachesThePane) {
    guitest::WriteSolidBmp(temp.Path() / "third.bmp", 12, 8, 0xFF0000);
    const QString first = Q(temp.Path() / "pic.bmp");
    HeldDecode held(first);
    // The counter runs on over the dialog's life, so only the difference is tested.
    const int before = dialog.PreviewsShown();
    emit dialog.currentChanged(first);
    held.WaitUntilEntered();  // the first is decoding; the second waits, then the third replaces it
    emit dialog.currentChanged(Q(sub / "other.bmp"));
    emit dialog.currentChanged(Q(temp.Path() / "third.bmp"));
    held.Release();
    ASSERT_TRUE(WaitForPreview(dialog));
    // One more pass gives a stale result the chance to arrive and be counted.
    QCoreApplication::processEvents();
    EXPECT_EQ(dialog.PreviewsShown() - before, 1);
    EXPECT_EQ(dialog.PreviewSize()->text(), QString::fromUtf8("12 × 8"));
    EXPECT_EQ(dialog.PreviewImage()->pixmap().toImage().pixel(6, 4) & 0xFFFFFF, 0xFF0000u);
}

TEST_F(DialogTest, ASlowOrHugeFileDoesNotHoldTheWindow) {
    // A file that never finishes decoding while held, and one over the size limit whose
    // header claims 40000 x 30000 pixels.
    const QString slow = Q(temp.Path() / "pic.bmp");
    const std::filesystem::path huge = temp.Path() / "huge.png";
    {
        // The inner block closes the stream, so the header is on disk before the file is resized.
        std::ofstream out(huge, std::ios::binary);
        // Signature, chunk length 13, "IHDR" and its fields, big-endian: 0x9C40 is 40000 and
        // 0x7530 is 30000. The bytes stop before the chunk's checksum.
        const unsigned char head[] = {0x89, 'P', 'N', 'G',  '\r', '\n', 0x1A, '\n', 0,    0, 0, 13, 'I', 'H', 'D',
                                      'R',  0,   0,   0x9C, 0x40, 0,    0,    0x75, 0x30, 8, 6, 0,  0,   0};
        out.write(reinterpret_cast<const char*>(head), sizeof head);
    }
    // Grows the file to 67,108,865 bytes, one more than 64 MiB; the added part reads as zeros.
    std::filesystem::resize_file(huge, (std::uintmax_t{64} << 20) + 1);
    HeldDecode held(slow);
    const auto slowCost = TimeHighlight(dialog, slow);
    held.WaitUntilEntered();
    const auto hugeCost = TimeHighlight(dialog, Q(huge));
    // Both handlers returned while the decode was still held.
    EXPECT_TRUE(dialog.PreviewPending());
    // The counts are microseconds, so each handler has 20 ms.
    EXPECT_LT(slowCost.count(), 20000);
    EXPECT_LT(hugeCost.count(), 20000);
    held.Release();
    ASSERT_TRUE(WaitForPreview(dialog));
    EXPECT_TRUE(dialog.PreviewImage()->pixmap().isNull());
    EXPECT_EQ(dialog.PreviewImage()->text(), QStringLiteral("too large to preview"));
    // The size comes from the header, though the picture itself is not shown.
    EXPECT_EQ(dialog.PreviewSize()->text(), QString::fromUtf8("40000 × 30000"));
}

TEST_F(DialogTest, ADialogDestroyedDuringADecodeGetsNoResult) {
    const QString path = Q(temp.Path() / "pic.bmp");
    HeldDecode held(path);
    // Made with new so that the test picks the moment of destruction, while the worker is parked.
    auto* doomed = new TOpenPictureDialog(nullptr);
    emit doomed->currentChanged(path);
    held.WaitUntilEntered();
    // The release needs its own thread because delete blocks this one until the decode ends.
    std::thread releaser([&] { held.Release(); });
    delete doomed;  // waits for the held decode, whose result then has nowhere to go
    EXPECT_TRUE(held.Returned()) << "the worker ended before its dialog";
    // Joined before held goes out of scope, since the thread uses it by reference.
    releaser.join();
    QCoreApplication::processEvents();  // under the sanitizers: nothing reaches the freed dialog
}

// Records how each preview decode ended, as the worker reports it.
class DecodeOutcomes {
public:
    DecodeOutcomes() {
        TOpenPictureDialog::SetPreviewDecodedHook([this](const QString& path, imaging::Status status) {
            // The hook runs on the worker while Of is called from the test's thread.
            std::lock_guard lock(mutex_);
            outcomes_.emplace_back(path, status);
        });
    }
    ~DecodeOutcomes() { TOpenPictureDialog::SetPreviewDecodedHook({}); }
    // Gives the first outcome recorded for the path. With none recorded the result is empty, which
    // equals no status, so an expectation on it fails.
    std::optional<imaging::Status> Of(const QString& path) {
        std::lock_guard lock(mutex_);
        for (const auto& [p, status] : outcomes_)
            if (p == path) return status;
        return std::nullopt;
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<QString, imaging::Status>> outcomes_;
};

TEST_F(DialogTest, ANewerHighlightAbandonsTheRunningDecode) {
    // Declared before held, so it is listening before any decode starts and is destroyed after the
    // hold is gone.
    DecodeOutcomes outcomes;
    const QString first = Q(temp.Path() / "pic.bmp"), second = Q(sub / "other.bmp");
    HeldDecode held(first);
    emit dialog.currentChanged(first);
    held.WaitUntilEntered();  // about to read the first file
    emit dialog.currentChanged(second);
    held.Release();
    ASSERT_TRUE(WaitForPreview(dialog));
    // The second highlight came while the first decode was parked, so that decode must stop with
    // Aborted rather than finish as Ok.
    EXPECT_EQ(outcomes.Of(first), imaging::Status::Aborted);
    EXPECT_EQ(outcomes.Of(second), imaging::Status::Ok);
    EXPECT_EQ(dialog.PreviewSize()->text(), QString::fromUtf8("4 × 4"));
}

TEST_F(DialogTest, TheDialogsEndAbandonsTheRunningDecode) {
    DecodeOutcomes outcomes;
    const QString path = Q(temp.Path() / "pic.bmp");
    HeldDecode held(path);
    auto* doomed = new TOpenPictureDialog(nullptr);
    emit doomed->currentChanged(path);
    held.WaitUntilEntered();
    std::thread releaser([&] { held.Release(); });
    delete doomed;
    releaser.join();
    // Can be read at once: the dialog's destructor has waited for the worker, which had reported
    // by then.
    EXPECT_EQ(outcomes.Of(path), imaging::Status::Aborted);
}

TEST_F(DialogTest, ThePreviewFollowsTheNameTypedAndClearsWhenItIsNoPicture) {
    // Typed names are resolved against the dialog's folder, so it is set before typing.
    dialog.setDirectory(Q(temp.Path()));
    auto* box = dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    ASSERT_NE(box, nullptr);
    box->clear();
    // Keys arrive one at a time, so the name passes through prefixes that match no file; only the
    // final text has to show a picture.
    QTest::keyClicks(box, QStringLiteral("pic.bmp"));
    ASSERT_TRUE(WaitForPreview(dialog));
    EXPECT_FALSE(dialog.PreviewImage()->pixmap().isNull());
    EXPECT_EQ(dialog.PreviewSize()->text(), QString::fromUtf8("30 × 20"));
    QTest::keyClicks(box, QStringLiteral("x"));  // "pic.bmpx": no such file
    ASSERT_TRUE(WaitForPreview(dialog));
    EXPECT_TRUE(dialog.PreviewImage()->pixmap().isNull());
    EXPECT_TRUE(dialog.PreviewSize()->text().isEmpty());
    // With the old text selected, the first key replaces it instead of adding to it.
    box->selectAll();
    QTest::keyClicks(box, QStringLiteral("sub/other.bmp"));
    ASSERT_TRUE(WaitForPreview(dialog));
    EXPECT_EQ(dialog.PreviewSize()->text(), QString::fromUtf8("4 × 4"));
}

}  // namespace
