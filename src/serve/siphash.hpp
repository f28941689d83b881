#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kc {

using SipKey = std::array<uint8_t, 16>;

// SipHash with `c` compression and `d` finalisation rounds (SipHash-c-d),
// 64-bit output; the key's first 8 bytes are k0, little-endian.
uint64_t siphash(const SipKey& key, std::string_view data, int c, int d);

inline uint64_t siphash13(const SipKey& key, std::string_view data) { return siphash(key, data, 1, 3); }

}  // namespace kc

namespace kc {

// The share token for a key and a wall-clock time in nanoseconds since 1970:
// SipHash-1-3 of the time as a 128-bit little-endian number, 16 hex digits.
std::string share_token_for(const SipKey& key, uint64_t nanos);

}  // namespace kc
