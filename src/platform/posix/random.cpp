/*
 * Fills a buffer from getrandom, retrying after interrupts and short reads. On any other failure,
 * std::random_device refills the whole buffer from its start.
 */
#include "platform/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <random>

namespace kc {

void random_bytes(std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      std::random_device rd;
      for (auto& b : out) b = static_cast<uint8_t>(rd());
      return;
    }
  }
}

}  // namespace kc
