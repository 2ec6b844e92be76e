#pragma once

#include <QWidget>

#include "TObject.h"

// The scaled form of a described position or size: value x numerator / denominator,
// rounded half away from zero.
int MulDiv(int value, int numerator, int denominator);

// A window loaded from a form description. The description sets the properties
// below and the children; Loaded() then fits them to this screen and raises
// OnCreate.
class TForm : public QWidget {
    Q_OBJECT
    Q_PROPERTY(int PixelsPerInch READ PixelsPerInch WRITE SetPixelsPerInch)
    Q_PROPERTY(int TextHeight READ TextHeight WRITE SetTextHeight)
    Q_PROPERTY(int FontHeight READ FontHeight WRITE SetFontHeight)
    Q_PROPERTY(TPosition Position READ Position WRITE SetPosition)
    Q_PROPERTY(int BorderIcons READ BorderIcons WRITE SetBorderIcons)
public:
    enum TPosition { poDesigned, poScreenCenter, poMainFormCenter };
    Q_ENUM(TPosition)
    enum TBorderIcon { biSystemMenu = 1, biMinimize = 2, biMaximize = 4 };
    Q_ENUM(TBorderIcon)

    explicit TForm(QWidget* owner);

    // The screen resolution and the height of the form's text that the described
    // positions and sizes were made for.
    int PixelsPerInch() const { return pixelsPerInch_; }
    void SetPixelsPerInch(int value) { pixelsPerInch_ = value; }
    int TextHeight() const { return textHeight_; }
    void SetTextHeight(int value) { textHeight_ = value; }
    // The font's height in pixels at PixelsPerInch; negative counts the character
    // height without internal leading (the font's em size). 0 keeps the font as set.
    int FontHeight() const { return fontHeight_; }
    void SetFontHeight(int value) { fontHeight_ = value; }
    TPosition Position() const { return position_; }
    void SetPosition(TPosition value) { position_ = value; }
    // An or of TBorderIcon; the window stays resizable whatever it holds.
    int BorderIcons() const { return borderIcons_; }
    void SetBorderIcons(int value) { borderIcons_ = value; }

    // The height of text in the form's font as laid out on this screen.
    int MeasuredTextHeight() const;

    void setVisible(bool visible) override;

signals:
    void OnCreate(TObject* Sender);

protected:
    // Runs once the description has been read: adds stand-ins for a described face
    // this system may lack (Tahoma), scales the font by the screen's
    // pixels per inch, then, when the text height differs from TextHeight, every
    // described position and size and the client size by that height / TextHeight;
    // sets the title-bar buttons; raises OnCreate.
    void Loaded();

private:
    void PlaceAtFirstShow();

    int pixelsPerInch_ = 96;
    int textHeight_ = 13;
    int fontHeight_ = 0;
    TPosition position_ = poDesigned;
    int borderIcons_ = biSystemMenu | biMinimize | biMaximize;
    bool shown_ = false;
};
