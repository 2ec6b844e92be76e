/*
 * Edits a 32-bit integer as text, with two buttons and the arrow keys to step it. The editor's
 * text is the only store of the number: Value parses and limits it on each call, and SetValue
 * writes it back as decimal. An event filter on the editor screens key presses and input method
 * commits, and sends the admitted characters to the editor again as new events. Those pass through
 * the same filter, so each must be in a form that it lets through unchanged.
 */
#include "TSpinEdit.h"

#include <QApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QLocale>
#include <QToolButton>

#include "Beep.h"
#include "TApplication.h"

namespace {

int HexDigit(QChar c) {
    char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9') return u - u'0';
    if (u >= u'a' && u <= u'f') return u - u'a' + 10;
    if (u >= u'A' && u <= u'F') return u - u'A' + 10;
    return -1;
}

}  // namespace

// Accepts leading spaces, one sign, then decimal digits or hex after $, x or 0x: "-$10" is -16.
// Empty text, a lone sign or prefix, and trailing characters, spaces included, give nullopt.
std::optional<int32_t> ParseInteger(const QString& text) {
    qsizetype i = 0, n = text.size();
    while (i < n && text[i] == u' ') ++i;
    bool negative = false;
    if (i < n && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';

    bool hex = false;
    if (i < n && (text[i] == u'$' || text[i] == u'x' || text[i] == u'X')) {
        hex = true;
        ++i;
    } else if (i + 1 < n && text[i] == u'0' && (text[i + 1] == u'x' || text[i + 1] == u'X')) {
        hex = true;
        i += 2;
    }
    if (i == n) return std::nullopt;

    if (hex) {
        uint32_t pattern = 0;
        for (; i < n; ++i) {
            int digit = HexDigit(text[i]);
            // Tested before the shift, which would push out a top digit already in use. Leading
            // zeros do not count, so "$000000001" is 1, and "$FFFFFFFF" is accepted as -1.
            if (digit < 0 || pattern > 0x0FFFFFFFu) return std::nullopt;
            pattern = (pattern << 4) | static_cast<uint32_t>(digit);
        }
        // The pattern is the number; a sign negates it in 32 bits.
        return static_cast<int32_t>(negative ? 0u - pattern : pattern);
    }

    int64_t magnitude = 0;
    for (; i < n; ++i) {
        char16_t u = text[i].unicode();
        if (u < u'0' || u > u'9') return std::nullopt;
        magnitude = magnitude * 10 + (u - u'0');
        // Checking after each digit keeps magnitude far from the 64-bit limit. 2147483648 itself
        // must pass, because with a minus sign it is the lowest int32_t; without one it is refused
        // below.
        if (magnitude > int64_t{1} << 31) return std::nullopt;
    }
    int64_t value = negative ? -magnitude : magnitude;
    if (value > INT32_MAX) return std::nullopt;
    return static_cast<int32_t>(value);
}

TSpinEdit::TSpinEdit(QWidget* owner)
    : QWidget(owner), editor_(new QLineEdit(this)), up_(new QToolButton(this)), down_(new QToolButton(this)) {
    // Set before the signal is connected, so the initial text raises no OnChange.
    editor_->setText(QStringLiteral("0"));
    editor_->installEventFilter(this);
    setFocusProxy(editor_);
    setFocusPolicy(Qt::StrongFocus);
    connect(editor_, &QLineEdit::textChanged, this, [this] { RunHandler([this] { emit OnChange(this); }); });

    // A click steps when the button is released; a hold steps after the delay, then
    // every interval, and once more on release (the button's own auto-repeat).
    for (auto [button, arrow, delta] : {std::tuple{up_, Qt::UpArrow, 1}, std::tuple{down_, Qt::DownArrow, -1}}) {
        button->setArrowType(arrow);
        // Keeps the keyboard focus in the editor while the buttons are clicked.
        button->setFocusPolicy(Qt::NoFocus);
        button->setAutoRepeat(true);
        button->setAutoRepeatDelay(kRepeatDelayMs);
        button->setAutoRepeatInterval(kRepeatIntervalMs);
        connect(button, &QToolButton::clicked, this, [this, delta = delta] { Step(delta); });
    }
}

int32_t TSpinEdit::CheckValue(int32_t value) const {
    // Equal bounds mean no limit. Reversed bounds are put in order, as std::clamp needs low <=
    // high: with 10 and 1, a value of 12 becomes 10.
    if (minValue_ == maxValue_) return value;
    return std::clamp(value, std::min(minValue_, maxValue_), std::max(minValue_, maxValue_));
}

// Text that is no integer, such as "1.5", counts as minValue_. The text is not corrected: with
// limits 1..100, "250" reads as 100 and stays on show until something writes a value.
int32_t TSpinEdit::Value() const { return CheckValue(ParseInteger(editor_->text()).value_or(minValue_)); }

void TSpinEdit::SetValue(int32_t value) { SetText(QString::number(CheckValue(value))); }

QString TSpinEdit::Text() const { return editor_->text(); }

void TSpinEdit::SetText(const QString& text) {
    // Setting equal text again would still lose the cursor position, selection and undo history.
    if (editor_->text() != text) editor_->setText(text);
}

bool TSpinEdit::ReadOnly() const { return editor_->isReadOnly(); }

void TSpinEdit::SetReadOnly(bool on) { editor_->setReadOnly(on); }

// The limits apply after the wrap: with 0..2147483647, a step up from the top wraps to the lowest
// int32_t and is then raised to 0.
void TSpinEdit::Step(int32_t delta) {
    if (ReadOnly()) {
        MessageBeep();
        return;
    }
    // Steps past the 32-bit ends wrap around, as the integer arithmetic does.
    SetValue(static_cast<int32_t>(static_cast<uint32_t>(Value()) + static_cast<uint32_t>(delta)));
}

bool TSpinEdit::IsValidChar(QChar c) const {
    if ((c >= u'0' && c <= u'9') || c == u'+' || c == u'-') return true;
    // The decimal separator can be typed although ParseInteger refuses it.
    return QLocale::system().decimalPoint().contains(c);
}

bool TSpinEdit::eventFilter(QObject* watched, QEvent* event) {
    if (watched != editor_) return QWidget::eventFilter(watched, event);
    if (event->type() == QEvent::KeyPress) return FilterKey(static_cast<QKeyEvent*>(event));
    if (event->type() == QEvent::InputMethod) return FilterCommit(static_cast<QInputMethodEvent*>(event));
    return QWidget::eventFilter(watched, event);
}

QString TSpinEdit::Admit(const QString& typed) {
    QString admitted;
    // One character at a time, as each arrives typed; a character beyond the BMP
    // is one refusal, not two.
    for (char32_t c : typed.toUcs4()) {
        // The range test comes before the cast, which would cut a larger code point down to some
        // other character. "12a3" yields "123" and one beep.
        if (!ReadOnly() && c < 0x10000 && IsValidChar(QChar(static_cast<char16_t>(c))))
            admitted += QChar(static_cast<char16_t>(c));
        else
            MessageBeep();
    }
    return admitted;
}

bool TSpinEdit::FilterKey(QKeyEvent* key) {
    if (key->key() == Qt::Key_Up || key->key() == Qt::Key_Down) {
        Step(key->key() == Qt::Key_Up ? 1 : -1);
        return true;
    }
    if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
        MessageBeep();
        return true;
    }
    const QString text = key->text();
    // A chord types no character: the editor sees the key without its text, so its
    // shortcuts (copy, paste, select all) work and nothing is inserted.
    if (key->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) {
        // This also lets the textless copy sent below through when it comes back to this filter.
        if (text.isEmpty()) return false;
        QKeyEvent bare(key->type(), key->key(), key->modifiers(), key->nativeScanCode(), key->nativeVirtualKey(),
                       key->nativeModifiers(), QString(), key->isAutoRepeat(), key->count());
        QApplication::sendEvent(editor_, &bare);
        // Hands back whether the editor used the chord, so that an unused one can still go on to
        // the parent widgets.
        key->setAccepted(bare.isAccepted());
        return true;
    }
    // Control characters (Backspace, Tab) are not filtered.
    bool printable = !text.isEmpty() && text[0].unicode() >= 0x20 && text[0].unicode() != 0x7F;
    if (!printable) return false;
    const QString admitted = Admit(text);
    // Text admitted whole goes to the editor in the original event. Otherwise that event is
    // swallowed and each admitted character is sent alone; it is admitted again on its way and
    // stops here.
    if (admitted == text) return false;
    for (QChar c : admitted) {
        QKeyEvent one(QEvent::KeyPress, Qt::Key_unknown, key->modifiers(), QString(c));
        QApplication::sendEvent(editor_, &one);
    }
    return true;
}

bool TSpinEdit::FilterCommit(QInputMethodEvent* commit) {
    const QString text = commit->commitString();
    // A composition still under way commits nothing and needs no screening.
    if (text.isEmpty()) return false;
    const QString admitted = Admit(text);
    // Ends the recursion: the single-character commits sent below pass here, while longer text is
    // split even if all of it is admitted.
    if (text.size() == 1 && admitted == text) return false;
    if (ReadOnly()) return true;
    // Each admitted character arrives as one commit, as if typed; the replacement
    // goes with the first, the composition still under way with the last.
    for (qsizetype i = 0; i < admitted.size(); ++i) {
        const bool last = i + 1 == admitted.size();
        QInputMethodEvent one(last ? commit->preeditString() : QString(),
                              last ? commit->attributes() : QList<QInputMethodEvent::Attribute>());
        one.setCommitString(admitted.mid(i, 1), i == 0 ? commit->replacementStart() : 0,
                            i == 0 ? commit->replacementLength() : 0);
        QApplication::sendEvent(editor_, &one);
    }
    // With every character refused, no event carried the composition, so it is sent by itself.
    if (admitted.isEmpty() && !commit->preeditString().isEmpty()) {
        QInputMethodEvent rest(commit->preeditString(), commit->attributes());
        QApplication::sendEvent(editor_, &rest);
    }
    return true;
}

void TSpinEdit::SetAccessibleNames(const QString& edit, const QString& up, const QString& down) {
    setAccessibleName(edit);
    editor_->setAccessibleName(edit);
    up_->setAccessibleName(up);
    down_->setAccessibleName(down);
}

void TSpinEdit::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The buttons take at most half the width: 100 leaves the editor 85, and 20 leaves it 10. An
    // odd height gives the spare pixel to the lower button.
    int buttonWidth = std::min(15, width() / 2);
    int upHeight = height() / 2;
    editor_->setGeometry(0, 0, width() - buttonWidth, height());
    up_->setGeometry(width() - buttonWidth, 0, buttonWidth, upHeight);
    down_->setGeometry(width() - buttonWidth, upHeight, buttonWidth, height() - upHeight);
}
