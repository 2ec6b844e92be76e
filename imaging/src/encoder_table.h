#pragma once

#include "imaging/guid.h"
#include "pixels.h"
#include "save_file.h"

namespace imaging {

// Writes a whole picture to the sink in one file format.
using EncodeFunction = Status (*)(const Image& image, FileSink& sink);

// The encode function of the installed encoder whose class identifier is `clsid`;
// nullptr when no encoder has it.
EncodeFunction FindEncoder(const Guid& clsid);

}  // namespace imaging
