/*
 * Implements keyed SipHash-c-d and derives share tokens from it. The key is loaded as two
 * little-endian words. Whole 8-byte blocks are absorbed, then one final block carrying the
 * leftover bytes and the length, and d rounds finish the hash.
 */
#include "serve/siphash.hpp"

#include <cstdio>
#include <cstring>

namespace kc {

namespace {

// Only valid for b from 1 to 63, since a shift by 64 is undefined; the rounds use 13, 16, 17, 21
// and 32.
constexpr uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

uint64_t load_le64(const uint8_t* p) {
  uint64_t v = 0;
  // Builds the word from the last byte down, so the result is little-endian on any host and needs
  // no alignment.
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

struct State {
  uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }

  void absorb(uint64_t m, int c) {
    v3 ^= m;
    for (int i = 0; i < c; ++i) round();
    v0 ^= m;
  }
};

}  // namespace

uint64_t siphash(const SipKey& key, std::string_view data, int c, int d) {
  const uint64_t k0 = load_le64(key.data());
  const uint64_t k1 = load_le64(key.data() + 8);
  State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
          k1 ^ 0x7465646279746573ULL};

  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  const size_t n = data.size();
  // The input length rounded down to a multiple of 8: n = 20 gives 16, leaving 4 tail bytes.
  const size_t whole = n - n % 8;
  for (size_t i = 0; i < whole; i += 8) s.absorb(load_le64(p + i), c);

  // Last block: the remaining bytes, with the length's low byte on top.
  uint8_t tail[8] = {};
  std::memcpy(tail, p + whole, n - whole);
  // Only the length's low byte is kept: n = 20 puts 0x14 there, and a length that is a multiple of
  // 8 gives a tail of zeros plus that byte.
  tail[7] = static_cast<uint8_t>(n);
  s.absorb(load_le64(tail), c);

  s.v2 ^= 0xff;
  for (int i = 0; i < d; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace kc

namespace kc {

std::string share_token_for(const SipKey& key, uint64_t nanos) {
  char message[16] = {};
  // The low 8 bytes hold nanos least significant first; the upper 8 stay zero.
  for (int i = 0; i < 8; ++i) message[i] = static_cast<char>(nanos >> (8 * i));
  const uint64_t h = siphash13(key, std::string_view(message, sizeof message));
  char out[17];
  // Zero-padding keeps every token at 16 digits, the width parse_stream_address checks.
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
  return out;
}

}  // namespace kc
