#pragma once

namespace imaging {

// Where a picture came from; MemoryBitmap for one made with a size.
enum class ImageFormat { Unknown, MemoryBitmap, Bmp, Png, Jpeg, Gif, Tiff, Icon, Emf, Wmf };

// "bmp", "png", "jpeg", "gif", "tiff", "ico", "emf", "wmf"; "memory" and "unknown" otherwise.
const char* FormatName(ImageFormat format);

}  // namespace imaging
