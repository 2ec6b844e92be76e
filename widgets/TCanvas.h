#pragma once

#include <QImage>
#include <QRect>

#include "imaging/graphics.h"

// A control's drawing surface: an off-screen picture of the control's client area
// that the control paints and then shows in one piece.
class TCanvas {
public:
    // Makes the surface width x height (contents undefined when the size changed).
    void SetSize(int width, int height);
    // Limits what Handle() lets the imaging library touch; cut to the surface.
    void SetClipRect(const QRect& clip);

    // The device context the imaging library draws into: the surface's pixels,
    // premultiplied 0xAARRGGBB words, and the clip rectangle.
    imaging::RasterDC Handle();

    QImage& Image() { return image_; }
    QRect ClipRect() const { return clip_; }

private:
    QImage image_;
    QRect clip_;
};
