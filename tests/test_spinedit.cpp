/*
 * Tests the integer parser and the spin edit built on it. The parser is run over a table of texts;
 * the widget is driven through real Qt events (keys, input method commits, drops, mouse presses)
 * sent to its editor and buttons. The fixture counts change signals and beeps, and most tests
 * judge an input by the resulting text together with those two counts. Since setting up a text can
 * itself raise a change, tests that count changes after such a step set the counter back to zero
 * first.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QLocale>
#include <QMimeData>
#include <QShortcut>
#include <QTest>
#include <QToolButton>
#include <cctype>
#include <climits>
#include <functional>
#include <optional>
#include <string>

#include "Beep.h"
#include "TSpinEdit.h"

namespace {

// One row of the parser table; nullopt means that the text must be refused, which is different
// from reading as 0.
struct ParseCase {
    const char* text;
    std::optional<int32_t> value;
};

// googletest finds this by argument lookup and prints the text in a failure instead of the raw
// bytes of the struct.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class ParseIntegerTest : public testing::TestWithParam<ParseCase> {};

// A case's name spells its text out ("Minus15", "DollarFFFFFFFF", "Space12"), so a failure
// names the text that failed.
std::string CaseName(const testing::TestParamInfo<ParseCase>& info) {
    // googletest takes only ASCII letters, digits and underscores in a case name and wants each
    // name to be unique, so other bytes become words: "-$1" turns into "MinusDollar1".
    std::string name;
    for (const char* p = info.param.text; *p; ++p) {
        // isalnum is undefined for negative values, which a plain char can hold for bytes of 0x80
        // and up.
        const unsigned char ch = static_cast<unsigned char>(*p);
        if (std::isalnum(ch) && ch < 0x80) {
            name += *p;
            continue;
        }
        switch (ch) {
            case ' ': name += "Space"; break;
            case '+': name += "Plus"; break;
            case '-': name += "Minus"; break;
            case '$': name += "Dollar"; break;
            case '.': name += "Dot"; break;
            case ',': name += "Comma"; break;
            default: name += "Byte" + std::to_string(ch); break;
        }
    }
    // An empty name is not accepted, and the table does contain the empty text.
    return name.empty() ? "Empty" : name;
}

TEST_P(ParseIntegerTest, ReadsTextLikeThePlatformParser) {
    const ParseCase& c = GetParam();
    EXPECT_EQ(ParseInteger(QString::fromUtf8(c.text)), c.value);
}

// Decimal must fit a signed 32-bit value, so 2147483648 is refused, while hexadecimal may fill all
// 32 bits: $FFFFFFFF reads as -1. It is the value that counts, not the digits: $000000010 has nine
// and reads as 16, but $100000000 needs a 33rd bit. Spaces may lead but not trail, and a sign goes
// before the prefix, never after it.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseIntegerTest,
    testing::Values(ParseCase{"0", 0}, ParseCase{"007", 7}, ParseCase{"  12", 12}, ParseCase{"+7", 7},
                    ParseCase{"-0", 0}, ParseCase{"-15", -15}, ParseCase{"2147483647", INT32_MAX},
                    ParseCase{"-2147483648", INT32_MIN}, ParseCase{"2147483648", std::nullopt},
                    ParseCase{"-2147483649", std::nullopt}, ParseCase{"99999999999999999999", std::nullopt},
                    ParseCase{"$FFFFFFFF", -1}, ParseCase{"$80000000", INT32_MIN}, ParseCase{"x1f", 31},
                    ParseCase{"X1F", 31}, ParseCase{"0x10", 16}, ParseCase{"0X7fffffff", INT32_MAX},
                    ParseCase{"-$1", -1}, ParseCase{"+0x20", 32}, ParseCase{"  $a", 10},
                    ParseCase{"$100000000", std::nullopt}, ParseCase{"$000000010", 16}, ParseCase{"", std::nullopt},
                    ParseCase{"   ", std::nullopt}, ParseCase{"-", std::nullopt}, ParseCase{"+", std::nullopt},
                    ParseCase{"$", std::nullopt}, ParseCase{"0x", std::nullopt}, ParseCase{"$-1", std::nullopt},
                    ParseCase{"--1", std::nullopt}, ParseCase{"+-1", std::nullopt}, ParseCase{"1.5", std::nullopt},
                    ParseCase{"1,5", std::nullopt}, ParseCase{".", std::nullopt}, ParseCase{"12 ", std::nullopt},
                    ParseCase{"- 5", std::nullopt}, ParseCase{"1e3", std::nullopt}, ParseCase{"$12G", std::nullopt},
                    ParseCase{"\xEF\xBC\x91\xEF\xBC\x92", std::nullopt}),
    CaseName);

// A spin edit as the program places it: no bounds, counting changes and beeps.
class SpinEditTest : public testing::Test {
protected:
    void SetUp() override {
        SetBeepHandler([this] { ++beeps; });
        QObject::connect(&spin, &TSpinEdit::OnChange, [this](TObject* sender) {
            EXPECT_EQ(sender, &spin);
            ++changes;
        });
        spin.resize(64, 22);
        spin.show();
    }
    // The handler captures this fixture, which googletest destroys after the test; left in place,
    // a later beep would write to a dead object.
    void TearDown() override { SetBeepHandler({}); }

    // No parent, so the fixture alone owns it. It starts with the text "0", which the button tests
    // count on.
    TSpinEdit spin{nullptr};
    int changes = 0;
    int beeps = 0;
};

// Text is compared, not value: "007" already reads as 7, yet writing 7 rewrites it as "7" and
// raises one change.
TEST_F(SpinEditTest, WritingAValueRaisesOnChangeOnlyWhenTheTextChanges) {
    struct Step {
        const char* before;
        int32_t written;
        const char* after;
        int changes;
    };
    // The smallest value is written as -2147483647 - 1 because 2147483648 does not fit an int
    // before the minus is applied.
    const Step steps[] = {{"0", 0, "0", 0},   {"0", 5, "5", 1},   {"5", 5, "5", 0},
                          {"007", 7, "7", 1}, {"abc", 0, "0", 1}, {"1", -2147483647 - 1, "-2147483648", 1}};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.before);
        spin.SetText(QString::fromUtf8(s.before));
        // Reset after SetText, so that only what SetValue raises is counted.
        changes = 0;
        spin.SetValue(s.written);
        EXPECT_EQ(spin.Text(), QString::fromUtf8(s.after));
        EXPECT_EQ(changes, s.changes);
    }
}

TEST_F(SpinEditTest, ValueReadsMinValueForTextThatIsNoNumberAndHoldsBoundsOnlyWhenTheyDiffer) {
    spin.SetText(QStringLiteral("-123456"));
    EXPECT_EQ(spin.Value(), -123456);  // MinValue == MaxValue: no bounds
    spin.SetText(QStringLiteral("1.5"));
    // With no bounds set, MinValue is 0, and that is what unreadable text gives.
    EXPECT_EQ(spin.Value(), 0);

    spin.SetMinValue(5);
    spin.SetMaxValue(10);
    spin.SetText(QStringLiteral("junk"));
    EXPECT_EQ(spin.Value(), 5);
    spin.SetText(QStringLiteral("20"));
    // From here 5 and 10 differ, so they bind: reading 20 gives 10, and writing -3 below puts "5"
    // into the text itself.
    EXPECT_EQ(spin.Value(), 10);
    spin.SetValue(-3);
    EXPECT_EQ(spin.Text(), QStringLiteral("5"));
}

// Sends a bare press whose text is free of its key, as a composed character or a key that types
// several characters needs. sendEvent delivers at once, so the event can live on the stack.
void SendKey(QWidget* to, Qt::Key key, Qt::KeyboardModifiers modifiers, const QString& text) {
    QKeyEvent press(QEvent::KeyPress, key, modifiers, text);
    QApplication::sendEvent(to, &press);
}

// Text as an input method delivers it: a whole string in one event, with no key presses.
void Commit(QWidget* to, const QString& text) {
    QInputMethodEvent commit;
    commit.setCommitString(text);
    QApplication::sendEvent(to, &commit);
}

// Dragged in and dropped at the right end of the editor, so after its text.
void Drop(QLineEdit* to, const QString& text) {
    // The events only point to the data and do not own it, so it has to outlive both sends.
    QMimeData data;
    data.setText(text);
    const QPoint at(to->width() - 1, to->height() / 2);
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    // The enter event comes first, as in a real drag, so that the editor can accept or refuse the
    // data before the drop.
    QApplication::sendEvent(to, &enter);
    QDropEvent drop(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(to, &drop);
}

// Every way a character can reach the editor after "1": typed characters pass the
// filter one by one (a beep for each refused), chords type nothing, a drop is a paste.
TEST_F(SpinEditTest, EveryTypedOrCommittedCharacterPassesTheFilter) {
    // The system's decimal separator passes the filter even though the parser takes no fraction,
    // so the test asks the locale instead of assuming a dot.
    const QString separator = QLocale::system().decimalPoint();
    struct Input {
        const char* what;
        std::function<void(QLineEdit*)> send;
        QString after;
        int beeps;
        bool atOnce = false;  // one change for all that went in, as for a paste
    };
    // The inner lambda copies what it captures, since the parameters are gone by the time it is
    // called.
    auto key = [](Qt::Key k, const QString& text, Qt::KeyboardModifiers m = Qt::NoModifier) {
        return [=](QLineEdit* e) { SendKey(e, k, m, text); };
    };
    // Beeps count refused characters and the text shows accepted ones: committing "12abc" after
    // "1" gives "112" and 3 beeps. The character beyond the BMP takes two UTF-16 units but must
    // beep once.
    const Input inputs[] = {
        {"5", key(Qt::Key_5, QStringLiteral("5")), QStringLiteral("15"), 0},
        {"-", key(Qt::Key_Minus, QStringLiteral("-")), QStringLiteral("1-"), 0},
        {"shift +", key(Qt::Key_Plus, QStringLiteral("+"), Qt::ShiftModifier), QStringLiteral("1+"), 0},
        {"keypad 7", key(Qt::Key_7, QStringLiteral("7"), Qt::KeypadModifier), QStringLiteral("17"), 0},
        {"separator", key(Qt::Key_unknown, separator), QStringLiteral("1") + separator, 0},
        {"a", key(Qt::Key_A, QStringLiteral("a")), QStringLiteral("1"), 1},
        {"$", key(Qt::Key_Dollar, QStringLiteral("$")), QStringLiteral("1"), 1},
        {"space", key(Qt::Key_Space, QStringLiteral(" ")), QStringLiteral("1"), 1},
        {"composed ½", key(Qt::Key_unknown, QStringLiteral("½")), QStringLiteral("1"), 1},
        {"one key, three characters", key(Qt::Key_unknown, QStringLiteral("2a3")), QStringLiteral("123"), 1},
        {"alt+q", key(Qt::Key_Q, QStringLiteral("q"), Qt::AltModifier), QStringLiteral("1"), 0},
        {"alt+5", key(Qt::Key_5, QStringLiteral("5"), Qt::AltModifier), QStringLiteral("1"), 0},
        {"super+w", key(Qt::Key_W, QStringLiteral("w"), Qt::MetaModifier), QStringLiteral("1"), 0},
        {"ctrl+alt+7", key(Qt::Key_7, QStringLiteral("7"), Qt::ControlModifier | Qt::AltModifier), QStringLiteral("1"),
         0},
        {"commit 12abc", [](QLineEdit* e) { Commit(e, QStringLiteral("12abc")); }, QStringLiteral("112"), 3},
        {"commit 45", [](QLineEdit* e) { Commit(e, QStringLiteral("45")); }, QStringLiteral("145"), 0},
        {"commit 6", [](QLineEdit* e) { Commit(e, QStringLiteral("6")); }, QStringLiteral("16"), 0},
        {"commit x", [](QLineEdit* e) { Commit(e, QStringLiteral("x")); }, QStringLiteral("1"), 1},
        {"commit 𝟙 (beyond the BMP)", [](QLineEdit* e) { Commit(e, QString::fromUtf8("\xF0\x9D\x9F\x99")); },
         QStringLiteral("1"), 1},
        {"drop 7x7", [](QLineEdit* e) { Drop(e, QStringLiteral("7x7")); }, QStringLiteral("17x7"), 0, true},
    };
    for (const Input& in : inputs) {
        SCOPED_TRACE(in.what);
        spin.SetText(QStringLiteral("1"));
        spin.Editor()->setCursorPosition(1);
        changes = beeps = 0;
        in.send(spin.Editor());
        EXPECT_EQ(spin.Text(), in.after);
        EXPECT_EQ(beeps, in.beeps);
        // The text starts one character long, so its growth is the number accepted: "112" means 2
        // changes. The drop adds three characters in a single change.
        EXPECT_EQ(changes, in.atOnce ? 1 : int(in.after.size()) - 1) << "one change per typed character";
    }
}

TEST_F(SpinEditTest, ChordsStillReachShortcuts) {
    int fired = 0;
    // A child of `spin` on the stack: it is destroyed at the end of the test, before the fixture's
    // widget, so it is not deleted twice.
    QShortcut shortcut(QKeySequence(Qt::ALT | Qt::Key_Q), &spin, [&] { ++fired; });
    spin.activateWindow();
    // Shortcuts fire only in the active window, so nothing below holds until the window has become
    // active.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&spin));
    spin.SetText(QStringLiteral("12"));
    // QTest offers the press to shortcuts first, which SendKey does not do.
    QTest::keyClick(spin.Editor(), Qt::Key_Q, Qt::AltModifier);
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(spin.Text(), QStringLiteral("12"));
    // Select all then type: the selection is replaced.
    SendKey(spin.Editor(), Qt::Key_A, Qt::ControlModifier, QStringLiteral("\x01"));
    QTest::keyClick(spin.Editor(), Qt::Key_9);
    EXPECT_EQ(spin.Text(), QStringLiteral("9"));
    // Covers Ctrl+A as well: its press carries a control character as text, which must not be
    // filtered as a typed one.
    EXPECT_EQ(beeps, 0);
}

TEST_F(SpinEditTest, EnterIsDiscardedWithABeepWhileControlKeysWork) {
    spin.SetText(QStringLiteral("12"));
    spin.Editor()->setCursorPosition(2);
    QTest::keyClick(spin.Editor(), Qt::Key_Return);
    // Return and the keypad's Enter are separate keys in Qt, so each needs its own press and gives
    // its own beep.
    QTest::keyClick(spin.Editor(), Qt::Key_Enter);
    EXPECT_EQ(beeps, 2);
    EXPECT_EQ(spin.Text(), QStringLiteral("12"));
    QTest::keyClick(spin.Editor(), Qt::Key_Backspace);
    EXPECT_EQ(spin.Text(), QStringLiteral("1"));
    // Still 2: Backspace edits the text without being judged as a character.
    EXPECT_EQ(beeps, 2);
}

TEST_F(SpinEditTest, PastedTextIsNotFiltered) {
    QApplication::clipboard()->setText(QStringLiteral("12abc"));
    spin.Editor()->selectAll();
    QTest::keyClick(spin.Editor(), Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(spin.Text(), QStringLiteral("12abc"));
    EXPECT_EQ(beeps, 0);
    // The filter therefore does not ensure that the editor holds a number; Value has to fall back
    // to MinValue, here 0.
    EXPECT_EQ(spin.Value(), 0);
}

TEST_F(SpinEditTest, UpAndDownKeysStepByOneAndWrapAtTheEnds) {
    struct Case {
        const char* before;
        Qt::Key key;
        const char* after;
    };
    // "junk" reads as 0 and so steps to 1. Wrapping past either end of the 32-bit range is the
    // required result, and plain signed addition does not promise it in C++.
    const Case cases[] = {{"0", Qt::Key_Up, "1"},
                          {"0", Qt::Key_Down, "-1"},
                          {"junk", Qt::Key_Up, "1"},
                          {"2147483647", Qt::Key_Up, "-2147483648"},
                          {"-2147483648", Qt::Key_Down, "2147483647"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.before);
        spin.SetText(QString::fromUtf8(c.before));
        QTest::keyClick(spin.Editor(), c.key);
        EXPECT_EQ(spin.Text(), QString::fromUtf8(c.after));
    }
    EXPECT_EQ(beeps, 0);
}

TEST_F(SpinEditTest, ASpinButtonClickStepsOnceWhenReleased) {
    QToolButton* up = spin.UpButton();
    QPoint centre = up->rect().center();
    QTest::mousePress(up, Qt::LeftButton, Qt::NoModifier, centre);
    // The press alone must leave the text as it was; the step belongs to the release.
    EXPECT_EQ(spin.Text(), QStringLiteral("0"));
    QTest::mouseRelease(up, Qt::LeftButton, Qt::NoModifier, centre);
    EXPECT_EQ(spin.Text(), QStringLiteral("1"));

    QTest::mouseClick(spin.DownButton(), Qt::LeftButton, Qt::NoModifier, spin.DownButton()->rect().center());
    EXPECT_EQ(spin.Text(), QStringLiteral("0"));
    // One change for the step to "1" and one for the step back to "0".
    EXPECT_EQ(changes, 2);
}

TEST_F(SpinEditTest, HoldingASpinButtonRepeatsAndStepsOnceMoreOnRelease) {
    QToolButton* up = spin.UpButton();
    EXPECT_EQ(up->autoRepeatDelay(), 400);
    EXPECT_EQ(up->autoRepeatInterval(), 100);
    QPoint centre = up->rect().center();
    QTest::mousePress(up, Qt::LeftButton, Qt::NoModifier, centre);
    // Counts, not times: wait (generously) until the hold has repeated twice.
    QTRY_VERIFY_WITH_TIMEOUT(spin.Value() >= 2, 10000);
    // Read right before the release, because the number of repeats depends on timing; the checks
    // below are relative to it.
    int held = spin.Value();
    QTest::mouseRelease(up, Qt::LeftButton, Qt::NoModifier, centre);
    EXPECT_EQ(spin.Value(), held + 1);
    // Longer than two repeat intervals of 100 ms, so a timer left running would show.
    QTest::qWait(250);
    EXPECT_EQ(spin.Value(), held + 1) << "no repeat after release";
}

TEST_F(SpinEditTest, AReadOnlySpinEditOnlyBeeps) {
    spin.SetReadOnly(true);
    spin.SetValue(42);
    // Writing 42 over "0" raised a change of its own, which is not what this test counts.
    changes = 0;
    QTest::mouseClick(spin.UpButton(), Qt::LeftButton, Qt::NoModifier, spin.UpButton()->rect().center());
    QTest::mouseClick(spin.DownButton(), Qt::LeftButton, Qt::NoModifier, spin.DownButton()->rect().center());
    QTest::keyClick(spin.Editor(), Qt::Key_Up);
    QTest::keyClick(spin.Editor(), Qt::Key_7);
    // One beep for each refused action: two clicks, the Up key and the typed 7.
    EXPECT_EQ(beeps, 4);
    Commit(spin.Editor(), QStringLiteral("12"));
    EXPECT_EQ(beeps, 6) << "a beep for each committed character";
    Drop(spin.Editor(), QStringLiteral("5"));
    // The drop is refused silently, unlike typed or committed characters.
    EXPECT_EQ(beeps, 6);
    EXPECT_EQ(spin.Text(), QStringLiteral("42"));
    EXPECT_EQ(changes, 0);
    spin.SetValue(43);  // the program still writes it
    EXPECT_EQ(spin.Text(), QStringLiteral("43"));
}

}  // namespace
