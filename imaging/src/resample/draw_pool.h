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

// The processors this thread may run on (its affinity mask, as `taskset` sets it), at least 1:
// the most threads a draw wakes unless SetDrawThreads says otherwise.
unsigned UsableProcessors();

}  // namespace imaging
