#pragma once

namespace imaging {

// The most threads one draw may use; 0 (the default) lets the library choose from the
// machine's cores. For measurements.
void SetDrawThreads(unsigned threads);

}  // namespace imaging
