/*
 * Lends a QImage's pixels to the imaging library. SetClipRect must follow SetSize, which resets
 * the clip to the whole surface even when the size is unchanged.
 */
#include "TCanvas.h"

void TCanvas::SetSize(int width, int height) {
    if (image_.width() != width || image_.height() != height)
        image_ = QImage(std::max(width, 0), std::max(height, 0), QImage::Format_ARGB32_Premultiplied);
    clip_ = image_.rect();
}

void TCanvas::SetClipRect(const QRect& clip) { clip_ = clip & image_.rect(); }

imaging::RasterDC TCanvas::Handle() {
    imaging::RasterDC dc;
    if (image_.isNull()) return dc;
    // This raw pointer goes stale once SetSize replaces the image.
    dc.pixels = image_.bits();
    dc.width = image_.width();
    dc.height = image_.height();
    dc.stride = image_.bytesPerLine();
    dc.clip = {clip_.x(), clip_.y(), clip_.width(), clip_.height()};
    return dc;
}
