#include <gtest/gtest.h>

#include <set>
#include <string>

#include "serve/share.hpp"
#include "serve/siphash.hpp"

// Expected values come from an independent Python rendering of the SipHash
// paper's algorithm (checked there against the paper's own SipHash-2-4
// vector):
//
//   def siphash(key, msg, c, d):
//       k0, k1 = int.from_bytes(key[:8], "little"), int.from_bytes(key[8:], "little")
//       v = [k0 ^ 0x736f6d6570736575, k1 ^ 0x646f72616e646f6d,
//            k0 ^ 0x6c7967656e657261, k1 ^ 0x7465646279746573]
//       padded = msg + bytes((8 - (len(msg) + 1) % 8) % 8) + bytes([len(msg) & 0xff])
//       for each 8-byte little-endian word m of padded:
//           v[3] ^= m; c SipRounds; v[0] ^= m
//       v[2] ^= 0xff; d SipRounds
//       return v[0] ^ v[1] ^ v[2] ^ v[3]

namespace kc {
namespace {

SipKey key_0_to_15() {
  SipKey k{};
  for (int i = 0; i < 16; ++i) k[i] = static_cast<uint8_t>(i);
  return k;
}

std::string bytes_0_to(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>(i);
  return s;
}

TEST(SipHash, PaperVector24) { EXPECT_EQ(siphash(key_0_to_15(), bytes_0_to(15), 2, 4), 0xa129ca6149be45e5ULL); }

TEST(SipHash, Vectors13) {
  // Every tail length class, and messages of one and several blocks.
  const struct {
    size_t len;
    uint64_t hash;
  } cases[] = {
      {0, 0xabac0158050fc4dcULL},  {1, 0xc9f49bf37d57ca93ULL},  {7, 0xd3927d989bb11140ULL},  {8, 0x369095118d299a8eULL},
      {15, 0xd320d86d2a519956ULL}, {16, 0xcc4fdd1a7d908b66ULL}, {63, 0x9d199062b7bbb3a8ULL},
  };
  for (const auto& c : cases) EXPECT_EQ(siphash13(key_0_to_15(), bytes_0_to(c.len)), c.hash) << c.len;
}

TEST(ShareToken, FromKeyAndTime) {
  SipKey other{};
  const uint8_t raw[16] = {0xf0, 0xe1, 0xd2, 0xc3, 0xb4, 0xa5, 0x96, 0x87,
                           0x78, 0x69, 0x5a, 0x4b, 0x3c, 0x2d, 0x1e, 0x0f};
  for (int i = 0; i < 16; ++i) other[i] = raw[i];
  EXPECT_EQ(share_token_for(key_0_to_15(), 1700000000123456789ULL), "887f3edc9ae2ddce");
  EXPECT_EQ(share_token_for(other, 0), "7a058662fc6f6bcf");
  EXPECT_EQ(share_token_for(other, UINT64_MAX), "b86c6b5229fe3f30");
}

TEST(ShareToken, SixteenHexDigitsAndFreshEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string t = share_token();
    ASSERT_EQ(t.size(), 16u) << t;
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace kc
