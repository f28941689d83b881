#pragma once
// Unpredictable bytes from the system.
#include <cstdint>
#include <span>

namespace kc {

// Fills `out` from the system's random source; should that fail, from the
// C++ library's random device.
void random_bytes(std::span<uint8_t> out);

}  // namespace kc
