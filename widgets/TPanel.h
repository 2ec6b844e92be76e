#pragma once

#include <QColor>
#include <QWidget>

#include "TCanvas.h"

enum TAnchorKind { akLeft = 1, akTop = 2, akRight = 4, akBottom = 8 };

// A control that paints its own background: a raised one-pixel bevel around an
// inside filled with its colour. Painting goes to Canvas() first and reaches the
// screen in one piece (double buffered).
class TPanel : public QWidget {
    Q_OBJECT
public:
    explicit TPanel(QWidget* owner);

    void SetBounds(int left, int top, int width, int height);
    // Sides of the parent whose distance the panel keeps when the parent resizes
    // (an or of TAnchorKind). Distances are taken from the current geometry.
    void SetAnchors(int anchors);
    void SetColor(const QColor& color);
    QColor Color() const { return color_; }
    // Off: the panel fills itself with its own colour rather than showing the
    // parent's background through.
    void SetParentBackground(bool on);
    void SetDoubleBuffered(bool on) { doubleBuffered_ = on; }
    bool DoubleBuffered() const { return doubleBuffered_; }

    // Asks for a repaint of the whole panel, run later by the event loop.
    void Invalidate() { update(); }

    TCanvas* Canvas() { return &canvas_; }

protected:
    // Paints the client area on Canvas(): bevel, then the colour inside it.
    virtual void Paint();

    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void KeepAnchors();

    TCanvas canvas_;
    QColor color_;
    bool parentBackground_ = true;
    bool doubleBuffered_ = false;
    int anchors_ = akLeft | akTop;
    int rightMargin_ = 0, bottomMargin_ = 0;
};
