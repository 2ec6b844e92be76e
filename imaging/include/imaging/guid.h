#pragma once

#include <cstdint>

namespace imaging {

// A 16-byte class identifier that names one installed encoder.
struct Guid {
    uint32_t Data1;
    uint16_t Data2, Data3;
    uint8_t Data4[8];
    friend bool operator==(const Guid&, const Guid&) = default;
};
static_assert(sizeof(Guid) == 16);

}  // namespace imaging
