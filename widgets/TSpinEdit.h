#pragma once

#include <QWidget>
#include <cstdint>
#include <optional>

#include "TObject.h"

class QInputMethodEvent;
class QKeyEvent;
class QLineEdit;
class QToolButton;

// The integer parser the spin edit reads its text with: leading spaces, one sign,
// then decimal digits, or a "$", "x", "X", "0x" or "0X" prefix and hexadecimal
// digits taken as a 32-bit pattern ("$FFFFFFFF" is -1). Nothing may follow the
// digits. Empty for any other text and for a value that does not fit in 32 bits.
std::optional<int32_t> ParseInteger(const QString& text);

// An integer edit with up and down spin buttons. MinValue equal to MaxValue means
// no bounds. Every change of the text raises OnChange, whether typed or written.
// Every character typed or committed by an input method passes the typed-character
// filter; pasted text does not, nor does dropped text, which the editor inserts as
// it inserts a paste.
class TSpinEdit : public QWidget {
    Q_OBJECT
    Q_PROPERTY(int MinValue READ MinValue WRITE SetMinValue)
    Q_PROPERTY(int MaxValue READ MaxValue WRITE SetMaxValue)
    Q_PROPERTY(int Value READ Value WRITE SetValue)
    Q_PROPERTY(bool ReadOnly READ ReadOnly WRITE SetReadOnly)
public:
    // The spin buttons' hold timing: first repeat after this, then every interval.
    static constexpr int kRepeatDelayMs = 400;
    static constexpr int kRepeatIntervalMs = 100;

    explicit TSpinEdit(QWidget* owner);

    // The text read as an integer, MinValue when it is none, then held to the bounds.
    int32_t Value() const;
    // Shows the value (held to the bounds) in decimal; the same text again changes nothing.
    void SetValue(int32_t value);
    int32_t MinValue() const { return minValue_; }
    void SetMinValue(int32_t value) { minValue_ = value; }
    int32_t MaxValue() const { return maxValue_; }
    void SetMaxValue(int32_t value) { maxValue_ = value; }
    bool ReadOnly() const;
    void SetReadOnly(bool on);

    QString Text() const;
    void SetText(const QString& text);

    QLineEdit* Editor() const { return editor_; }
    QToolButton* UpButton() const { return up_; }
    QToolButton* DownButton() const { return down_; }
    // What a screen reader calls the edit (and its text box) and its two buttons.
    void SetAccessibleNames(const QString& edit, const QString& up, const QString& down);

signals:
    void OnChange(TObject* Sender);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    int32_t CheckValue(int32_t value) const;
    bool IsValidChar(QChar c) const;
    // The typed-character filter, one character at a time: returns the ones it
    // admits and beeps once for each it refuses (all of them when read-only).
    QString Admit(const QString& typed);
    // Keys and input-method commits reach the editor only through the filter;
    // true when the event was handled here.
    bool FilterKey(QKeyEvent* key);
    bool FilterCommit(QInputMethodEvent* commit);
    void Step(int32_t delta);

    QLineEdit* editor_;
    QToolButton* up_;
    QToolButton* down_;
    int32_t minValue_ = 0, maxValue_ = 0;
};
