#include <gtest/gtest.h>

#include <QComboBox>
#include <QDir>
#include <QFileSystemModel>
#include <QLabel>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLineEdit>
#include <QScreen>
#include <QTest>
#include <QTreeView>
#include <QRegularExpression>

#include "FileNames.h"
#include "TOpenPictureDialog.h"
#include "gui_test_support.h"
#include "test_support.h"

namespace {

QString Q(const std::filesystem::path& p) { return QString::fromStdString(p.string()); }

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
    EXPECT_EQ(ParseFilter(QStringLiteral("a|*.a|dangling")).size(), 1u);
}

class DialogTest : public testing::Test {
protected:
    void SetUp() override {
        savedDir = QDir::currentPath();
        dialog.SetFilter(kProgramFilter);
        guitest::WriteSolidBmp(temp.Path() / "pic.bmp", 30, 20, 0x00FF00);
        sub = temp.Path() / "sub";
        std::filesystem::create_directory(sub);
        guitest::WriteSolidBmp(sub / "other.bmp", 4, 4, 0x000000);
        dialog.SetInitialDir(Q(temp.Path()));
        dialog.SetFileName(QStringLiteral("501.bmp"));
    }
    void TearDown() override {
        TOpenPictureDialog::SetExecuteHook({});
        QDir::setCurrent(savedDir);
    }
    QStringList ComboItems() {
        auto* combo = dialog.findChild<QComboBox*>(QStringLiteral("fileTypeCombo"));
        QStringList items;
        for (int i = 0; combo && i < combo->count(); ++i) items << combo->itemText(i);
        return items;
    }

    testsupport::TempDir temp;
    std::filesystem::path sub;
    QString savedDir;
    TOpenPictureDialog dialog{nullptr};
};

TEST_F(DialogTest, ItIsQtsOwnDialogShowingEachDescriptionExactlyAsWritten) {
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
    for (const char* name : {"a.jpeg", "b.txt", "c.tiff", "bmp"}) EXPECT_FALSE(matches(QString::fromUtf8(name))) << name;
}

TEST_F(DialogTest, OpensInInitialDirWithTheNamePrefilledAndRemembersTheAcceptedPair) {
    QString chosen = Q(sub / "other.bmp");
    TOpenPictureDialog::SetExecuteHook([&](TOpenPictureDialog& d) {
        EXPECT_EQ(QDir(d.directory()).canonicalPath(), QDir(Q(temp.Path())).canonicalPath());
        EXPECT_EQ(d.NameBoxText(), QStringLiteral("501.bmp"));
        EXPECT_EQ(d.selectedNameFilter(), d.Descriptions().at(0));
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
    QDir::setCurrent(Q(temp.Path()));
    TOpenPictureDialog::SetExecuteHook([&](TOpenPictureDialog& d) {
        EXPECT_EQ(d.selectedNameFilter(), d.Descriptions().at(4));
        EXPECT_EQ(d.NameBoxText(), chosen);
        EXPECT_EQ(QDir(d.directory()).canonicalPath(), QDir(Q(sub)).canonicalPath());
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
    EXPECT_EQ(QDir(ExtractFileDir(dialog.FileName())).canonicalPath(), QDir(Q(temp.Path())).canonicalPath());
    EXPECT_TRUE(dialog.FileName().endsWith(QStringLiteral("/nothere.bmp")));
}

TEST_F(DialogTest, ThePreviewShowsTheHighlightedPictureAndItsSize) {
    emit dialog.currentChanged(Q(temp.Path() / "pic.bmp"));
    ASSERT_FALSE(dialog.PreviewImage()->pixmap().isNull());
    QImage shown = dialog.PreviewImage()->pixmap().toImage();
    EXPECT_EQ(shown.size(), QSize(30, 20));
    EXPECT_EQ(shown.pixel(15, 10) & 0xFFFFFF, 0x00FF00u);
    EXPECT_EQ(dialog.PreviewSize()->text(), QString::fromUtf8("30 × 20"));

    guitest::WriteText(temp.Path() / "junk.bmp", "no picture");
    emit dialog.currentChanged(Q(temp.Path() / "junk.bmp"));
    EXPECT_TRUE(dialog.PreviewImage()->pixmap().isNull());
    EXPECT_TRUE(dialog.PreviewSize()->text().isEmpty());
    emit dialog.currentChanged(Q(sub));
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
        d.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&d));
        QApplication::processEvents();
        const QRect frame = d.frameGeometry();
        EXPECT_TRUE(available.contains(frame)) << frame.width() << "x" << frame.height() << " at " << frame.x() << ","
                                               << frame.y();
        auto* view = d.findChild<QTreeView*>(QStringLiteral("treeView"));
        ASSERT_NE(view, nullptr);
        const QString longest = QLocale::system().formattedDataSize(1023 * 1024 + 1000);
        EXPECT_GE(view->header()->sectionSize(1), view->fontMetrics().horizontalAdvance(longest));
        d.reject();
    });
    dialog.Execute();
}

}  // namespace
