#include "platform/random.hpp"

#include <windows.h>
// After windows.h, which it needs.
#include <bcrypt.h>

#include <algorithm>
#include <random>

namespace kc {

// Fills the span from the system's preferred generator, asking for at most 2^30 bytes a call.
void random_bytes(std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    const auto n = static_cast<ULONG>(std::min<size_t>(out.size() - got, 1U << 30));
    // On any failed call the whole span, bytes already filled included, is filled again from
    // std::random_device and the function returns.
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, out.data() + got, n, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      std::random_device rd;
      for (auto& b : out) b = static_cast<uint8_t>(rd());
      return;
    }
    got += n;
  }
}

}  // namespace kc
