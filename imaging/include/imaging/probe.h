#pragma once

#include <cstddef>
#include <cstdint>

#include "imaging/format.h"

namespace imaging {

// What a picture's header says about it.
struct PictureSize {
    uint32_t width = 0, height = 0;  // of the upright picture, as a decode would give it
    ImageFormat format = ImageFormat::Unknown;
};

// Tells a picture's format and size from its header alone, without decoding it; `size`
// may cover only the start of the file. False when those bytes do not tell for sure (not
// a picture, a damaged header, a picture over the size limit, or more of the file needed):
// a decode then decides. Even then `out.format` names the format the leading bytes show
// (Unknown for none), and where the header could be read `out.width` and `out.height`
// hold the size it states, which an orientation found later may still turn.
bool ProbePicture(const uint8_t* data, size_t size, PictureSize& out);

}  // namespace imaging
