#include "codecs/codecs.h"

namespace imaging {

Status ApplyOrientation(Image&, int) { return Status::Ok; }

}  // namespace imaging
