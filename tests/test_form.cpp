/*
 * Drives the main window by clicks and keys and checks what its panel, spin edits, open dialog,
 * tooltips and message boxes end up showing; separate tests cover MulDiv, form scaling and
 * TButton's keys. FormTest builds a window in a temporary start folder, answers the dialog through
 * a hook and records boxes and beeps through others. The current folder, $PWD, the loaded
 * catalogue and the hooks are process-wide, so they are put back after use. The draw height is
 * worked out by a paint, so many tests settle the event loop before they look at it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFontInfo>
#include <QKeySequence>
#include <QLineEdit>
#include <QRegularExpression>
#include <QScreen>
#include <QTest>
#include <QToolButton>

#include "Beep.h"
#include "FileNames.h"
#include "Messages.h"
#include "TApplication.h"
#include "TButton.h"
#include "TOpenPictureDialog.h"
#include "TSpinEdit.h"
#include "Unit1.h"
#include "gui_test_support.h"
#include "imaging/image.h"
#include "pixels.h"
#include "test_support.h"

#include <fstream>
#include <functional>

namespace {

QString Q(const std::filesystem::path& p) { return QString::fromStdString(p.string()); }

TEST(MulDivTest, ScalesAndRoundsHalfAwayFromZero) {
    struct Case {
        int value, numerator, denominator, result;
    };
    // Halves go away from zero on both sides: 13 * 1 / 2 = 6.5 gives 7, and -13 gives -7. Other
    // results go to the nearest whole number: 334 * 14 / 13 = 359.7 gives 360, while 7 * 15 / 13 =
    // 8.1 gives 8.
    const Case cases[] = {{334, 13, 13, 334}, {334, 14, 13, 360}, {342, 16, 13, 421}, {7, 15, 13, 8},
                          {13, 1, 2, 7},      {-13, 1, 2, -7},    {75, 12, 13, 69},   {5, 26, 13, 10}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.value << "*" << c.numerator << "/" << c.denominator);
        EXPECT_EQ(MulDiv(c.value, c.numerator, c.denominator), c.result);
    }
}

// A form described for text twice as high as this screen's: everything it
// describes shrinks to half, and what is placed after loading does not.
class HalfForm : public TForm {
public:
    // The order matters. The child and the text height must be set before Loaded applies the
    // scale, and the OnCreate handler must be connected before Loaded raises it. Asking for twice
    // the measured height gives a factor of one half whatever font the machine has.
    HalfForm() : TForm(nullptr) {
        resize(300, 200);
        child = new QWidget(this);
        child->setGeometry(10, 21, 100, 40);
        SetTextHeight(2 * MeasuredTextHeight());
        connect(this, &TForm::OnCreate, this, [this] { late = new QWidget(this), late->setGeometry(5, 35, 50, 50); });
        Loaded();
    }
    QWidget* child;
    QWidget* late = nullptr;
};

TEST(FormScalingTest, DescribedPositionsAndTheClientSizeFollowTheTextHeight) {
    HalfForm form;
    // The child's top of 21 halves to 10.5 and rounds to 11, as MulDiv rounds; 300 x 200 becomes
    // 150 x 100.
    EXPECT_EQ(form.child->geometry(), QRect(5, 11, 50, 20));
    EXPECT_EQ(form.size(), QSize(150, 100));
    ASSERT_NE(form.late, nullptr);
    EXPECT_EQ(form.late->geometry(), QRect(5, 35, 50, 50));
}

// Run once in the C and once in the Japanese locale (see CMakeLists.txt): the form's
// Tahoma finds a face with its metrics whatever the locale makes fontconfig prefer.
TEST(FormLocaleTest, TheFormKeepsItsDescribedSizeInThisLocale) {
    TForm1 form(nullptr);
    SCOPED_TRACE(testing::Message() << "LANG=" << qEnvironmentVariable("LANG").toStdString() << ", face "
                                    << QFontInfo(form.font()).family().toStdString());
    // Text height in pixels depends on the screen's DPI, so a screen of another density stops the
    // test here instead of giving misleading sizes below.
    ASSERT_EQ(form.screen()->logicalDotsPerInchY(), 96);
    EXPECT_EQ(form.MeasuredTextHeight(), 13);
    EXPECT_EQ(form.size(), QSize(334, 342));
    EXPECT_EQ(form.findChild<TSpinEdit*>(QStringLiteral("SpinEdit1"))->geometry(), QRect(168, 8, 64, 22));
}

TEST(FormLocaleTest, TheStartUpLoadsTheCatalogueOfThisLocale) {
    Application->Initialize();
    const bool japanese = QLocale::system().language() == QLocale::Japanese;
    SCOPED_TRACE(QLocale::system().name().toStdString());
    EXPECT_EQ(StatusPhrase(imaging::Status::CorruptData),
              japanese ? QString::fromUtf8("ファイルが壊れています") : QStringLiteral("damaged file"));
    // Application is shared by the tests in this process, so the untranslated messages are put
    // back.
    Application->LoadTranslations(QLocale::c());
}

TEST(ButtonTest, AFocusedButtonIsClickedBySpaceAndByEnter) {
    struct Case {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        int clicks;
    };
    // The keypad's Enter is a key of its own in Qt, so it is tried beside Return; A shows that not
    // just any key clicks.
    const Case cases[] = {{Qt::Key_Space, Qt::NoModifier, 1},
                          {Qt::Key_Return, Qt::NoModifier, 1},
                          {Qt::Key_Enter, Qt::KeypadModifier, 1},
                          {Qt::Key_A, Qt::NoModifier, 0}};
    QWidget window;
    auto* button = new TButton(&window);
    int clicks = 0;
    QObject::connect(button, &TButton::OnClick, [&] { ++clicks; });
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    button->setFocus();
    for (const Case& c : cases) {
        SCOPED_TRACE(QKeySequence(c.key).toString().toStdString());
        clicks = 0;
        QTest::keyClick(button, c.key, c.modifiers);
        EXPECT_EQ(clicks, c.clicks);
    }
}

struct Shown {
    QMessageBox::Icon icon;
    QString text;
};

// Gives each test a fresh window in its own temporary folder. Load and Type stand in for the user,
// while boxes, beeps, changes and paints record what the window did. The widget pointers belong to
// the form and dangle once TearDown deletes it.
class FormTest : public testing::Test {
protected:
    // The current folder is set before the window is built, since the window takes the dialog's
    // first folder from it. The live object count is also read first, as the baseline for the
    // check in TearDown. OnChange is connected after construction, so changes raised while the
    // window is built are not counted.
    void SetUp() override {
        savedDir = QDir::currentPath();
        startDir = temp.Path() / "start";
        std::filesystem::create_directory(startDir);
        QDir::setCurrent(Q(startDir));
        liveBefore = imaging::LiveObjectCount();
        Application->SetMessageBoxHook([this](QMessageBox::Icon icon, const QString&, const QString& text) {
            boxes.push_back({icon, text});
        });
        SetBeepHandler([this] { ++beeps; });
        form = new TForm1(nullptr);
        panel = form->findChild<TMyPanel*>();
        spin1 = form->findChild<TSpinEdit*>(QStringLiteral("SpinEdit1"));
        spin2 = form->findChild<TSpinEdit*>(QStringLiteral("SpinEdit2"));
        dialog = form->findChild<TOpenPictureDialog*>(QStringLiteral("OpenPictureDialog1"));
        // A fatal failure here makes gtest skip the test body, so tests can use the pointers
        // unchecked. TearDown still runs, with paints null.
        ASSERT_TRUE(panel && spin1 && spin2 && dialog);
        QObject::connect(spin1, &TSpinEdit::OnChange, [this] { ++changes; });
        paints = std::make_unique<guitest::PaintCounter>(panel);
    }
    // The paint counter goes first because it watches the panel, which dies with the form. The
    // object count is compared only after the form is gone. The hooks capture this fixture, so
    // they are cleared before it is destroyed, and the current folder is moved back before temp is
    // destroyed.
    void TearDown() override {
        Application->LoadTranslations(QLocale::c());
        paints.reset();
        delete form;
        EXPECT_EQ(imaging::LiveObjectCount(), liveBefore) << "the window took every imaging object with it";
        TOpenPictureDialog::SetExecuteHook({});
        Application->SetMessageBoxHook({});
        SetBeepHandler({});
        QDir::setCurrent(savedDir);
    }
    void ShowForm() {
        form->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form));
        Settle();
    }
    // One pass can post further events, such as a repaint asked for by a handler, so several
    // passes are made.
    void Settle() {
        for (int i = 0; i < 3; ++i) QApplication::processEvents();
    }
    // Runs the load button with the dialog accepting `path` (or cancelled when empty).
    void Load(const QString& path) {
        // The path is captured by value, since the hook stays installed after Load has returned,
        // until another hook replaces it or TearDown clears it.
        TOpenPictureDialog::SetExecuteHook([path](TOpenPictureDialog& d) {
            if (path.isEmpty()) return d.reject();
            d.selectFile(path);
            d.accept();
        });
        auto* button = form->findChild<TButton*>(QStringLiteral("Button1"));
        QTest::mouseClick(button, Qt::LeftButton);
    }
    QString Bmp(const char* name, int w, int h) {
        auto path = temp.Path() / name;
        guitest::WriteSolidBmp(path, w, h, 0xFF0000);
        return Q(path);
    }
    void Type(Qt::Key key) { QTest::keyClick(spin1->Editor(), key); }

    testsupport::TempDir temp;
    std::filesystem::path startDir;
    QString savedDir;
    int liveBefore = 0;
    TForm1* form = nullptr;
    TMyPanel* panel = nullptr;
    TSpinEdit* spin1 = nullptr;
    TSpinEdit* spin2 = nullptr;
    TOpenPictureDialog* dialog = nullptr;
    std::unique_ptr<guitest::PaintCounter> paints;
    std::vector<Shown> boxes;
    int changes = 0;
    int beeps = 0;
};

TEST_F(FormTest, TheFormDescriptionGivesCaptionsControlsAndScaledLayout) {
    EXPECT_EQ(form->windowTitle(), QString::fromUtf8("GDI+  イメージのリサイズ"));
    // Counting the characters pins the two spaces after GDI+: 4 + 2 + 9 = 15.
    EXPECT_EQ(form->windowTitle().size(), 15);
    EXPECT_EQ(form->findChild<TButton*>(QStringLiteral("Button1"))->text(), QString::fromUtf8("読み込み"));
    EXPECT_EQ(form->findChild<TButton*>(QStringLiteral("Button2"))->text(), QString::fromUtf8("保存"));
    EXPECT_TRUE(spin2->ReadOnly());
    EXPECT_FALSE(spin1->ReadOnly());
    EXPECT_EQ(spin1->Text(), QStringLiteral("0"));

    // The description is written for a text height of 13, so the expected positions are scaled by
    // the height measured here and the test holds for other fonts.
    int h = form->MeasuredTextHeight();
    auto scaled = [h](int x, int y, int w, int ht) {
        return QRect(MulDiv(x, h, 13), MulDiv(y, h, 13), MulDiv(w, h, 13), MulDiv(ht, h, 13));
    };
    EXPECT_EQ(form->size(), QSize(MulDiv(334, h, 13), MulDiv(342, h, 13)));
    EXPECT_EQ(form->findChild<TButton*>(QStringLiteral("Button1"))->geometry(), scaled(7, 5, 75, 25));
    EXPECT_EQ(form->findChild<TButton*>(QStringLiteral("Button2"))->geometry(), scaled(85, 5, 75, 25));
    EXPECT_EQ(spin1->geometry(), scaled(168, 8, 64, 22));
    EXPECT_EQ(spin2->geometry(), scaled(234, 8, 64, 22));
    // The panel's margins are never scaled.
    EXPECT_EQ(panel->geometry(), QRect(5, 35, form->width() - 10, form->height() - 40));
    EXPECT_EQ(panel->Color(), QColor(Qt::white));
    EXPECT_TRUE(panel->DoubleBuffered());

    Qt::WindowFlags flags = form->windowFlags();
    EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
}

TEST_F(FormTest, TheWindowIsCentredOnThePrimaryScreenAtFirstShowing) {
    ShowForm();
    QRect screen = QGuiApplication::primaryScreen()->geometry();
    QRect frame = form->frameGeometry();
    // A frame larger than the screen would give a negative offset, and the max then pins it to the
    // screen's edge: a 640 pixel screen starting at 0 and a frame of 700 give -30, which becomes
    // 0.
    EXPECT_EQ(frame.left(), std::max((screen.width() - frame.width()) / 2, screen.left()));
    EXPECT_EQ(frame.top(), std::max((screen.height() - frame.height()) / 2, screen.top()));
}

TEST_F(FormTest, ResizingKeepsThePanelMarginsAndTheDrawSize) {
    ShowForm();
    Load(Bmp("a.bmp", 40, 20));
    form->resize(500, 400);
    Settle();
    // The margins are 5 at the left, right and bottom and 35 on top: 500 - 10 = 490 and 400 - 35 -
    // 5 = 360. The draw size follows the picture and the chosen width, not the panel.
    EXPECT_EQ(panel->geometry(), QRect(5, 35, 490, 360));
    EXPECT_EQ(panel->DrawWidth(), 40);
    EXPECT_EQ(panel->DrawHeight(), 20);
}

TEST_F(FormTest, TheDialogStartsInTheParentOfTheStartDirectoryAndThenInTheLastFilesFolder) {
    // The first folder is the expansion of ../ from the start folder, hence the trailing
    // separator; after a load it is the picture's folder without one.
    EXPECT_EQ(dialog->InitialDir(), Q(temp.Path()) + QStringLiteral("/"));
    EXPECT_EQ(dialog->FileName(), QStringLiteral("501.bmp"));

    QString first = Bmp("a.bmp", 40, 20);
    TOpenPictureDialog::SetExecuteHook([&](TOpenPictureDialog& d) {
        EXPECT_EQ(QDir(d.directory()).canonicalPath(), QDir(Q(temp.Path())).canonicalPath());
        EXPECT_EQ(d.NameBoxText(), QStringLiteral("501.bmp"));
        d.selectFile(first);
        d.accept();
    });
    QTest::mouseClick(form->findChild<TButton*>(QStringLiteral("Button1")), Qt::LeftButton);
    EXPECT_EQ(dialog->InitialDir(), Q(temp.Path()));
    EXPECT_EQ(spin1->Text(), QStringLiteral("40"));
    EXPECT_EQ(spin2->Text(), QStringLiteral("20"));

    // A failed load moves the dialog on as well.
    QString missing = Q(startDir / "gone.bmp");
    // The dialog has accepted the path, so its folder is taken over even though opening the file
    // then fails.
    Load(missing);
    EXPECT_EQ(dialog->InitialDir(), Q(startDir));
    TOpenPictureDialog::SetExecuteHook([&](TOpenPictureDialog& d) {
        EXPECT_EQ(QDir(d.directory()).canonicalPath(), QDir(Q(startDir)).canonicalPath());
        EXPECT_EQ(d.NameBoxText(), missing);
        d.reject();
    });
    QTest::mouseClick(form->findChild<TButton*>(QStringLiteral("Button1")), Qt::LeftButton);
}

TEST_F(FormTest, CancellingChangesNothing) {
    Load(Bmp("a.bmp", 40, 20));
    QString dir = dialog->InitialDir();
    changes = 0;
    Load(QString());
    EXPECT_EQ(dialog->InitialDir(), dir);
    EXPECT_EQ(spin1->Text(), QStringLiteral("40"));
    EXPECT_EQ(spin2->Text(), QStringLiteral("20"));
    EXPECT_EQ(panel->DrawWidth(), 40);
    EXPECT_EQ(changes, 0);
}

TEST_F(FormTest, LoadingAPictureAsWideAsTheShownNumberRaisesNoChangeButSetsTheHeight) {
    // The spin edit starts at 0, so the first load changes its text to 40 once. The second writes
    // 40 over 40 and raises nothing, so the height of 30 has to reach the display by a way other
    // than OnChange.
    Load(Bmp("a.bmp", 40, 20));
    EXPECT_EQ(changes, 1);
    changes = 0;
    Load(Bmp("b.bmp", 40, 30));
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(spin1->Text(), QStringLiteral("40"));
    EXPECT_EQ(spin2->Text(), QStringLiteral("30"));
}

// Three things follow a keystroke at different times. The draw width changes at once, the height
// display takes the height of the last paint, and the new height is worked out when the panel next
// paints. The display thus runs one paint behind: typing 25 still shows 50, and typing 0 after it
// shows 12 while the paint makes 125.
TEST_F(FormTest, TypingAWidthFollowsTheWidthRuleWithTheHeightOfThePaintBefore) {
    ShowForm();
    Load(Bmp("a.bmp", 100, 50));
    Settle();
    ASSERT_EQ(panel->DrawHeight(), 50);
    spin1->Editor()->setFocus();
    // With 100 selected, the first key replaces it, so the widths are 2, 25 and 250.
    spin1->Editor()->selectAll();
    struct Keystroke {
        Qt::Key key;
        int32_t width;
        bool repaint;
        const char* shownHeight;  // the height of the paint before the keystroke
        int32_t paintedHeight;
    };
    // A width of 2 asks for no repaint, so the height stays 50. At 25 the picture of 100 x 50
    // gives 12.5, which is cut to 12, and at 250 it gives 125.
    const Keystroke keys[] = {
        {Qt::Key_2, 2, false, "50", 50}, {Qt::Key_5, 25, true, "50", 12}, {Qt::Key_0, 250, true, "12", 125}};
    for (const Keystroke& k : keys) {
        SCOPED_TRACE(k.width);
        paints->count = 0;
        Type(k.key);
        EXPECT_EQ(panel->DrawWidth(), k.width);
        EXPECT_EQ(spin2->Text(), QString::fromUtf8(k.shownHeight));
        Settle();
        EXPECT_EQ(paints->count > 0, k.repaint);
        EXPECT_EQ(panel->DrawHeight(), k.paintedHeight);
        EXPECT_EQ(spin2->Text(), QString::fromUtf8(k.shownHeight)) << "the repaint does not update it";
    }
}

// The load shows the picture's own height of 200, while the paint works the height out again from
// the width of 300 and arrives at 199. The display is not updated afterwards, so the two numbers
// differ.
TEST_F(FormTest, AThreeHundredByTwoHundredPictureShowsTwoHundredThenPaintsOneNinetyNine) {
    ShowForm();
    Load(Bmp("a.bmp", 300, 200));
    EXPECT_EQ(spin2->Text(), QStringLiteral("200"));
    Settle();
    EXPECT_EQ(panel->DrawHeight(), 199);
    EXPECT_EQ(spin2->Text(), QStringLiteral("200"));
}

// An empty text counts as a width of 0. Like the single digit 2 in the typing test, it asks for no
// repaint.
TEST_F(FormTest, EmptyingTheWidthSetsZeroWithoutARepaint) {
    ShowForm();
    Load(Bmp("a.bmp", 40, 20));
    Settle();
    paints->count = 0;
    spin1->Editor()->selectAll();
    Type(Qt::Key_Backspace);
    EXPECT_EQ(spin1->Text(), QString());
    EXPECT_EQ(panel->DrawWidth(), 0);
    Settle();
    EXPECT_EQ(paints->count, 0);
}

// With no picture the width still triggers a paint, but there are no proportions to work from, so
// the height stays 0.
TEST_F(FormTest, ChangingTheWidthBeforeAnyLoadRepaintsAnEmptyPanel) {
    ShowForm();
    paints->count = 0;
    spin1->SetValue(50);
    Settle();
    EXPECT_GT(paints->count, 0);
    EXPECT_EQ(panel->DrawHeight(), 0);
    EXPECT_EQ(spin2->Text(), QStringLiteral("0"));
}

TEST_F(FormTest, TheHeightDisplayOnlyBeeps) {
    ShowForm();
    Load(Bmp("a.bmp", 40, 20));
    QTest::mouseClick(spin2->UpButton(), Qt::LeftButton, Qt::NoModifier, spin2->UpButton()->rect().center());
    EXPECT_EQ(beeps, 1);
    EXPECT_EQ(spin2->Text(), QStringLiteral("20"));
}

TEST_F(FormTest, AFileThatCannotBeOpenedIsReportedAndTheWindowCarriesOn) {
    ShowForm();
    Load(Bmp("a.bmp", 40, 20));
    QString missing = Q(temp.Path() / "missing.bmp");
    Load(missing);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].icon, QMessageBox::Critical);
    EXPECT_TRUE(boxes[0].text.startsWith(QStringLiteral("Cannot open file \"%1\".").arg(missing)))
        << boxes[0].text.toStdString();
    // An open that fails leaves the numbers alone, while a file that opens but cannot be decoded
    // resets them to 0, as a later test shows.
    EXPECT_EQ(spin1->Text(), QStringLiteral("40")) << "the spin edits keep their values";
    EXPECT_EQ(spin2->Text(), QStringLiteral("20"));
    Load(Bmp("b.bmp", 60, 30));
    EXPECT_EQ(spin1->Text(), QStringLiteral("60"));
}

TEST_F(FormTest, ABigSaveRunsWhileThePanelGoesOnPainting) {
    ShowForm();
    Load(Bmp("big.bmp", 2048, 2048));  // 4 Mpx: no longer a save of a moment
    Settle();
    ASSERT_EQ(spin1->Value(), 2048);
    const int before = paints->count;
    // update only posts a paint, and nothing in the test itself runs the event loop after it. The
    // count can therefore rise only if events are processed while SaveImageToFile is at work.
    panel->update();  // a paint is due as the save starts
    const auto target = temp.Path() / "saved.bmp";
    panel->SaveImageToFile(Q(target));
    EXPECT_GT(paints->count, before) << "the panel was painted while the save ran";
    EXPECT_TRUE(boxes.empty());
    imaging::Image saved;
    ASSERT_EQ(testsupport::Decode(testsupport::ReadFileBytes(target), saved), imaging::Status::Ok);
    EXPECT_EQ(saved.pixels.Width(), 2048u);
    EXPECT_EQ(saved.pixels.Height(), 2048u);
    EXPECT_EQ(saved.pixels.Row(1000)[1000] & 0xFFFFFF, 0xFF0000u);
}

TEST_F(FormTest, BothSpinEditsAndTheirButtonsHaveAccessibleNamesInTheCataloguesLanguage) {
    struct Case {
        QLocale locale;
        const char* names[2][3];  // width, height: the edit, its up and its down button
    };
    const Case cases[] = {
        {QLocale::c(),
         {{"Width", "Increase the width", "Decrease the width"},
          {"Height", "Increase the height", "Decrease the height"}}},
        {QLocale(QLocale::Japanese, QLocale::Japan),
         {{"幅", "幅を増やす", "幅を減らす"}, {"高さ", "高さを増やす", "高さを減らす"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.locale.name().toStdString());
        // The catalogue is loaded before the window is built, so a fresh window is made for each
        // locale instead of using the fixture's.
        Application->LoadTranslations(c.locale);
        TForm1 fresh(nullptr);
        const char* edits[] = {"SpinEdit1", "SpinEdit2"};
        for (int i = 0; i < 2; ++i) {
            auto* spin = fresh.findChild<TSpinEdit*>(QString::fromLatin1(edits[i]));
            ASSERT_NE(spin, nullptr);
            EXPECT_EQ(spin->accessibleName(), QString::fromUtf8(c.names[i][0]));
            EXPECT_EQ(spin->Editor()->accessibleName(), QString::fromUtf8(c.names[i][0]));
            EXPECT_EQ(spin->UpButton()->accessibleName(), QString::fromUtf8(c.names[i][1]));
            EXPECT_EQ(spin->DownButton()->accessibleName(), QString::fromUtf8(c.names[i][2]));
        }
    }
}

TEST_F(FormTest, UnderTheJapaneseCatalogueEveryMessageIsJapaneseApartFromThePath) {
    ShowForm();  // so that a paint sets the height a save is made at
    const std::filesystem::path dir = temp.Path();
    guitest::WriteText(dir / "junk.png", "not a png");
    guitest::WriteText(dir / "empty.bmp", "");
    std::filesystem::create_directory(dir / "folder.bmp");
    {
        // A BMP header of 65536 x 65536 and nothing after it.
        std::string header(54, '\0');
        auto put32 = [&header](size_t at, uint32_t v) {
            for (int i = 0; i < 4; ++i) header[at + i] = char(v >> (8 * i));
        };
        header[0] = 'B', header[1] = 'M';
        // These are the file size, the pixel offset, the info header's size, the width and the
        // height; 54 is 14 + 40, the two headers together. The picture would have 65536 * 65536 =
        // 4294967296 pixels, one more than an unsigned 32-bit number can hold.
        put32(2, 54), put32(10, 54), put32(14, 40), put32(18, 65536), put32(22, 65536);
        header[26] = 1, header[28] = 24;
        std::ofstream(dir / "huge.bmp", std::ios::binary) << header;
    }
    struct Case {
        const char* what;
        std::filesystem::path path;  // the one path the message may name, once
        std::function<void(const QString& path)> act;
    };
    auto load = [this](const QString& path) { RunHandler([&] { panel->LoadImageFromFile(path); }); };
    auto save = [this](const QString& path) { panel->SaveImageToFile(path); };
    // The order of the rows matters. The save with nothing loaded has to come before the first row
    // that loads a picture successfully, and the save onto a folder relies on the picture loaded
    // by the row before it.
    const Case cases[] = {
        {"not a picture", dir / "junk.png", load},
        {"an empty file", dir / "empty.bmp", load},
        {"over the limit", dir / "huge.bmp", load},
        {"a missing file", dir / "missing.bmp", load},
        {"a folder", dir / "folder.bmp", load},
        {"a save with nothing loaded", dir / "out.bmp", save},
        {"a save into a missing folder", dir / "gone" / "Save.bmp",
         [&](const QString& path) {
             Load(Bmp("p.bmp", 8, 8));
             panel->SaveImageToFile(path);
         }},
        {"a save onto a folder", dir / "folder.bmp", save},
        {"a save over the pixel limit", dir / "out.bmp",
         [&](const QString& path) {
             RunHandler([&] { panel->LoadImageFromFile(Bmp("q.bmp", 8, 8)); });
             panel->SetDrawWidth(40000);
             // repaint paints at once, where update would wait for the event loop. The picture is
             // 8 x 8, so a width of 40000 makes the height 40000 as well, 1.6 billion pixels in
             // all.
             panel->repaint();
             panel->SaveImageToFile(path);
         }},
    };
    Application->LoadTranslations(QLocale(QLocale::Japanese, QLocale::Japan));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        boxes.clear();
        c.act(Q(c.path));
        ASSERT_EQ(boxes.size(), 1u);
        QString text = boxes[0].text;
        EXPECT_LE(text.count(Q(c.path)), 1) << "the path at most once: " << text.toStdString();
        // The path has small letters of its own, so it is taken out before the check for English.
        text.remove(Q(c.path));
        // Format names (BMP) are capitals; any small letter would be English left in.
        EXPECT_FALSE(text.contains(QRegularExpression(QStringLiteral("[a-z]")))) << text.toStdString();
    }
}

TEST_F(FormTest, AShareFolderRefusalIsWordedInTheCataloguesLanguage) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give the files to other users";
    // A sticky folder writable by all, as /tmp, with another user's Save.bmp in it.
    const std::filesystem::path shared = temp.Path() / "shared", target = shared / "Save.bmp";
    std::filesystem::create_directory(shared);
    guitest::WriteText(target, "someone else's");
    ASSERT_EQ(::chown(shared.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    // The file's owner differs from the folder's and from the user running the test. Mode 0666
    // lets anyone write, so the expected refusal rests on ownership in the sticky folder and not
    // on the file's permission bits.
    ASSERT_EQ(::chown(target.c_str(), 12345, 12345), 0);
    ASSERT_EQ(::chmod(target.c_str(), 0666), 0);
    RunHandler([&] { panel->LoadImageFromFile(Bmp("p.bmp", 8, 8)); });
    struct Case {
        QLocale locale;
        const char* text;
    };
    const Case cases[] = {
        {QLocale::c(), "Nothing was saved: %1 could not be written: the file is another user's, in a shared folder."},
        {QLocale(QLocale::Japanese, QLocale::Japan),
         "何も保存されませんでした: %1 に書き込めませんでした: "
         "そのファイルは共有フォルダーにある他のユーザーのものです。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.locale.name().toStdString());
        Application->LoadTranslations(c.locale);
        boxes.clear();
        panel->SaveImageToFile(Q(target));
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].text, QString::fromUtf8(c.text).arg(Q(target)));
    }
}

TEST_F(FormTest, OwnMessagesSpeakTheLanguageOfTheCatalogueAndTheCaptionsNever) {
    struct Case {
        QLocale locale;
        const char* undecodable;  // how the two failed loads' messages begin
        const char* unopenable;
    };
    const Case cases[] = {
        {QLocale::c(), "The picture \"%1\" cannot be shown: not a picture format this program reads.",
         "Cannot open file \"%1\". There is no such file or folder."},
        {QLocale(QLocale::Japanese, QLocale::Japan),
         "画像「%1」を表示できません: このプログラムが読める画像形式ではありません。",
         "ファイル「%1」を開けません。そのファイルまたはフォルダーはありません。"},
    };
    auto junk = Q(temp.Path() / "junk.png");
    guitest::WriteText(temp.Path() / "junk.png", "not a png");
    auto missing = Q(temp.Path() / "missing.png");
    testsupport::ForEachRow(cases, [&](const Case& c) {
        SCOPED_TRACE(c.locale.name().toStdString());
        Application->LoadTranslations(c.locale);
        boxes.clear();
        Load(junk);
        Load(missing);
        ASSERT_EQ(boxes.size(), 2u);
        EXPECT_EQ(boxes[0].text, QString::fromUtf8(c.undecodable).arg(junk));
        EXPECT_EQ(boxes[1].text, QString::fromUtf8(c.unopenable).arg(missing));
        // The window is built while the catalogue is loaded, so a translated caption would show
        // here. The captions are Japanese under both locales.
        TForm1 fresh(nullptr);
        EXPECT_EQ(fresh.windowTitle(), QString::fromUtf8("GDI+  イメージのリサイズ"));
        EXPECT_EQ(fresh.findChild<TButton*>(QStringLiteral("Button1"))->text(), QString::fromUtf8("読み込み"));
        EXPECT_EQ(fresh.findChild<TButton*>(QStringLiteral("Button2"))->text(), QString::fromUtf8("保存"));
        EXPECT_EQ(fresh.findChild<TOpenPictureDialog*>()->FileName(), QStringLiteral("501.bmp"));
        EXPECT_EQ(fresh.findChild<TOpenPictureDialog*>()->Filter(), dialog->Filter());
    });
    Application->LoadTranslations(QLocale::c());
}

// The file opens but its content is not a picture, so the box is a warning rather than the
// critical one for a file that cannot be opened, and both numbers go back to 0.
TEST_F(FormTest, AnUndecodableFileEmptiesTheSpinEditsAndIsExplained) {
    ShowForm();
    Load(Bmp("a.bmp", 40, 20));
    auto junk = temp.Path() / "junk.png";
    guitest::WriteText(junk, "not a png");
    Load(Q(junk));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].icon, QMessageBox::Warning);
    EXPECT_TRUE(boxes[0].text.contains(Q(junk)));
    EXPECT_EQ(spin1->Text(), QStringLiteral("0"));
    EXPECT_EQ(spin2->Text(), QStringLiteral("0"));
}

// The target is ../Save.bmp from the current folder, and the dialog moves that folder to
// pictures/holiday. The save thus lands in pictures, and the tooltip has to follow it.
TEST_F(FormTest, TheSaveButtonWritesSaveBmpInTheParentOfTheFolderTheDialogMovedInto) {
    ShowForm();
    auto* save = form->findChild<TButton*>(QStringLiteral("Button2"));
    auto tip = [](const std::filesystem::path& p) { return QStringLiteral("Saves the picture as %1").arg(Q(p)); };
    EXPECT_EQ(save->toolTip(), tip(temp.Path() / "Save.bmp")) << "before any load: the parent of the start folder";
    const auto folder = temp.Path() / "pictures" / "holiday";
    std::filesystem::create_directories(folder);
    guitest::WriteSolidBmp(folder / "pic.bmp", 80, 60, 0x00FF00);
    Load(Q(folder / "pic.bmp"));
    Settle();
    spin1->SetValue(40);
    // Settling lets the panel paint at the new width, which sets the height the save uses: 80 x 60
    // at 40 wide is 30 high.
    Settle();
    EXPECT_EQ(save->toolTip(), tip(temp.Path() / "pictures" / "Save.bmp"));
    QTest::mouseClick(save, Qt::LeftButton);
    const auto written = temp.Path() / "pictures" / "Save.bmp";
    ASSERT_TRUE(std::filesystem::exists(written));
    EXPECT_FALSE(std::filesystem::exists(temp.Path() / "Save.bmp"));
    imaging::Image image;
    ASSERT_EQ(testsupport::Decode(testsupport::ReadFileBytes(written), image), imaging::Status::Ok);
    EXPECT_EQ(image.pixels.Width(), 40u);
    EXPECT_EQ(image.pixels.Height(), 30u);
    EXPECT_TRUE(boxes.empty());
}

TEST_F(FormTest, ASaveBeforeAnyLoadWritesNothingAndSaysSo) {
    ShowForm();
    QTest::mouseClick(form->findChild<TButton*>(QStringLiteral("Button2")), Qt::LeftButton);
    // The current folder is still the start folder, so this is where a save would have gone.
    EXPECT_FALSE(std::filesystem::exists(temp.Path() / "Save.bmp"));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_TRUE(boxes[0].text.contains(QStringLiteral("no picture is loaded"))) << boxes[0].text.toStdString();
}

// Started from a folder reached through a link ($PWD), the first dialog and the save go by
// the path the user took, not the physical one: the parent is the link's parent.
TEST_F(FormTest, StartedThroughALinkTheDialogAndTheSaveFollowThePathTaken) {
    // The link leads to real/inner. Its parent by the path taken is the temporary folder; its
    // physical parent is real, where a Save.bmp would mean that the link was resolved.
    const auto inner = temp.Path() / "real" / "inner";
    std::filesystem::create_directories(inner);
    std::filesystem::create_directory_symlink(inner, temp.Path() / "linked");
    const QByteArray savedPwd = qgetenv("PWD");
    // Both are set before the window below is built: $PWD is followed only while it names the
    // current folder, and the window takes its start folder as it is constructed.
    qputenv("PWD", QFile::encodeName(Q(temp.Path() / "linked")));
    QDir::setCurrent(Q(temp.Path() / "linked"));
    {
        TForm1 linked(nullptr);
        auto* picture = linked.findChild<TMyPanel*>();
        EXPECT_EQ(linked.findChild<TOpenPictureDialog*>()->InitialDir(), Q(temp.Path()) + QStringLiteral("/"));
        const QString pic = Bmp("a.bmp", 40, 20);
        picture->LoadImageFromFile(pic);
        QTest::mouseClick(linked.findChild<TButton*>(QStringLiteral("Button2")), Qt::LeftButton);
    }
    qputenv("PWD", savedPwd);
    EXPECT_TRUE(boxes.empty());
    // remove returns true only if the file existed, so this checks the first save and also clears
    // the way for the second one below.
    EXPECT_TRUE(std::filesystem::remove(temp.Path() / "Save.bmp"));
    EXPECT_FALSE(std::filesystem::exists(temp.Path() / "real" / "Save.bmp"));

    // A picture chosen in the dialog through the link moves the save by that path too.
    guitest::WriteSolidBmp(inner / "b.bmp", 30, 10, 0x0000FF);
    Load(Q(temp.Path() / "linked" / "b.bmp"));
    EXPECT_EQ(dialog->InitialDir(), Q(temp.Path() / "linked"));
    auto* save = form->findChild<TButton*>(QStringLiteral("Button2"));
    EXPECT_EQ(save->toolTip(), QStringLiteral("Saves the picture as %1").arg(Q(temp.Path() / "Save.bmp")));
    QTest::mouseClick(save, Qt::LeftButton);
    EXPECT_TRUE(boxes.empty());
    EXPECT_TRUE(std::filesystem::exists(temp.Path() / "Save.bmp"));
    EXPECT_FALSE(std::filesystem::exists(temp.Path() / "real" / "Save.bmp"));
}

// Once the current folder is deleted, "../Save.bmp" names no folder: the save says so and
// writes nothing, not even into the root.
TEST_F(FormTest, ASaveFromADeletedFolderWritesNothingAndSaysSo) {
    ShowForm();
    const auto doomed = temp.Path() / "doomed";
    std::filesystem::create_directory(doomed);
    QDir::setCurrent(Q(doomed));
    // Loads straight through the panel: a load by the dialog would move the current folder to the
    // picture's, away from the one about to be deleted.
    panel->LoadImageFromFile(Bmp("a.bmp", 40, 20));
    // The root may hold a Save.bmp already, so the test compares before and after instead of
    // requiring that there is none.
    const bool inRootBefore = std::filesystem::exists("/Save.bmp");
    std::filesystem::remove(doomed);
    for (const QLocale& locale : {QLocale::c(), QLocale(QLocale::Japanese, QLocale::Japan)}) {
        SCOPED_TRACE(locale.name().toStdString());
        Application->LoadTranslations(locale);
        boxes.clear();
        QTest::mouseClick(form->findChild<TButton*>(QStringLiteral("Button2")), Qt::LeftButton);
        ASSERT_EQ(boxes.size(), 1u);
        const char* expected = locale == QLocale::c()
            ? "Nothing was saved: the current folder no longer exists, so Save.bmp has no folder to go in."
            : "何も保存されませんでした: 現在のフォルダーがもう存在しないため、Save.bmp "
              "を保存するフォルダーがありません。";
        EXPECT_EQ(boxes[0].text, QString::fromUtf8(expected));
    }
    EXPECT_EQ(std::filesystem::exists("/Save.bmp"), inRootBefore);
    EXPECT_FALSE(std::filesystem::exists(temp.Path() / "Save.bmp"));
}

}  // namespace
