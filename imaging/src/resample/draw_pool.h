#pragma once

#include <cstdint>

namespace imaging {

struct Job;  // what one draw reads and writes (passes.cpp)

// Draws destination rows [row0, row1) of a job.
using RowWork = void (*)(const Job& job, int64_t row0, int64_t row1);

// Runs `work` over rows [row0, row0 + rows), split among threads when the work (about
// costPerRow filter taps a row) is large enough to pay for waking them; at most as many
// threads as SetDrawThreads allows. False when a share failed (out of memory).
bool RunRows(const Job& job, RowWork work, int64_t row0, int64_t rows, double costPerRow);

}  // namespace imaging
