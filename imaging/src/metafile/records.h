#pragma once

// A player's record table: one entry per record type it plays, kept sorted by type so a
// record finds its handler by binary search. A type with no entry changes nothing drawn.

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace imaging::metafile {

template <typename Play>
struct Record {
    uint32_t type;
    Play play;
};

template <typename Play, size_t N>
constexpr bool SortedByType(const Record<Play> (&table)[N]) {
    for (size_t i = 1; i < N; ++i)
        if (table[i - 1].type >= table[i].type) return false;
    return true;
}

// The handler of `type`, or null when the table has none.
template <typename Play, size_t N>
constexpr Play FindRecord(const Record<Play> (&table)[N], uint32_t type) {
    const Record<Play>* it =
        std::lower_bound(table, table + N, type, [](const Record<Play>& r, uint32_t t) { return r.type < t; });
    return it != table + N && it->type == type ? it->play : nullptr;
}

}  // namespace imaging::metafile
