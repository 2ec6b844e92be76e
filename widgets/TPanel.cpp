/*
 * Draws a bevelled panel through an off-screen canvas and keeps its distance to chosen sides of
 * the parent. paintEvent prepares the canvas, calls Paint and copies the requested part to the
 * screen. SetBounds and SetAnchors record the right and bottom margins against the parent's size
 * at that moment; KeepAnchors works from them at each parent resize, once SetAnchors has installed
 * the event filter.
 */
#include "TPanel.h"

#include <QEvent>
#include <QPaintEvent>
#include <QPainter>

TPanel::TPanel(QWidget* owner) : QWidget(owner), color_(palette().color(QPalette::Window)) {
    // A control is visible once placed on its owner, as the program expects.
    if (owner) show();
}

void TPanel::SetBounds(int left, int top, int width, int height) {
    setGeometry(left, top, width, height);
    if (parentWidget()) {
        rightMargin_ = parentWidget()->width() - (left + width);
        bottomMargin_ = parentWidget()->height() - (top + height);
    }
}

void TPanel::SetAnchors(int anchors) {
    anchors_ = anchors;
    if (QWidget* parent = parentWidget()) {
        // QRect::right() is left + width - 1, hence the extra 1: in a parent 400 wide, left 10 and
        // width 100 give 400 - 109 - 1 = 290, as in SetBounds.
        rightMargin_ = parent->width() - geometry().right() - 1;
        bottomMargin_ = parent->height() - geometry().bottom() - 1;
        parent->removeEventFilter(this);
        parent->installEventFilter(this);
    }
}

void TPanel::SetColor(const QColor& color) {
    color_ = color;
    update();
}

void TPanel::SetParentBackground(bool on) {
    parentBackground_ = on;
    // Every pixel is ours when the parent's background is not shown through.
    setAttribute(Qt::WA_OpaquePaintEvent, !on);
    update();
}

bool TPanel::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parentWidget() && event->type() == QEvent::Resize) KeepAnchors();
    return QWidget::eventFilter(watched, event);
}

void TPanel::KeepAnchors() {
    QRect r = geometry();
    QSize parentSize = parentWidget()->size();
    int left = r.x(), top = r.y(), width = r.width(), height = r.height();
    // With margin 290, left 10 and width 100, a parent grown from 400 to 500 gives width 200 when
    // both sides are anchored, or left 110 when only the right is.
    if (anchors_ & akRight) {
        if (anchors_ & akLeft)
            width = parentSize.width() - rightMargin_ - left;
        else
            left = parentSize.width() - rightMargin_ - width;
    }
    if (anchors_ & akBottom) {
        if (anchors_ & akTop)
            height = parentSize.height() - bottomMargin_ - top;
        else
            top = parentSize.height() - bottomMargin_ - height;
    }
    // The margins are not rewritten here, so a panel squeezed to zero regains its size when the
    // parent grows back.
    setGeometry(left, top, std::max(width, 0), std::max(height, 0));
}

void TPanel::Paint() {
    QPainter painter(&canvas_.Image());
    QRect r = canvas_.Image().rect();
    if (!parentBackground_) painter.fillRect(r, color_);
    if (r.width() < 2 || r.height() < 2) return;
    // Raised bevel: light on the top and left edges, shadow on the bottom and right.
    QColor light = palette().color(QPalette::Light), shadow = palette().color(QPalette::Dark);
    painter.fillRect(QRect(r.left(), r.top(), r.width(), 1), light);
    painter.fillRect(QRect(r.left(), r.top(), 1, r.height()), light);
    // Drawn after the light edges, so the shadow takes the top-right and bottom-left corners.
    painter.fillRect(QRect(r.left(), r.bottom(), r.width(), 1), shadow);
    painter.fillRect(QRect(r.right(), r.top(), 1, r.height()), shadow);
}

void TPanel::paintEvent(QPaintEvent* event) {
    canvas_.SetSize(width(), height());
    // Wipes the previous frame, since Paint fills the background only when the parent's is not
    // shown.
    if (parentBackground_) canvas_.Image().fill(Qt::transparent);
    // The imaging library computes only the pixels the window system asked for.
    canvas_.SetClipRect(event->rect());
    Paint();
    QPainter screen(this);
    screen.drawImage(event->rect(), canvas_.Image(), event->rect());
}
