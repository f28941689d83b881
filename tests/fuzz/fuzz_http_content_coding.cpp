// Feeds an answer body to the gzip and deflate decoders, whole and in pieces
// whose size comes from the input too: the first byte picks the coding and the
// piece size. Whatever the bytes, a decoder never holds more than its limit
// and one byte, and how the body is cut changes nothing of what it decodes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/content_coding.hpp"

namespace {

constexpr size_t LIMIT = 1 << 20;

struct Outcome {
  bool ok = false;
  std::string out;
};

Outcome decode(std::string_view coding, std::string_view body, size_t piece) {
  auto decoder = kc::content_decoder(coding);
  if (!decoder || !*decoder) std::abort();
  Outcome o;
  for (size_t at = 0; at < body.size(); at += piece) {
    if (!(*decoder)->write(body.substr(at, piece), o.out, LIMIT)) return o;
    if (o.out.size() > LIMIT + 1) {
      std::fprintf(stderr, "decoded %zu bytes past a limit of %zu\n", o.out.size(), LIMIT);
      std::abort();
    }
    if (o.out.size() > LIMIT) return o;
  }
  o.ok = static_cast<bool>((*decoder)->finish());
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view coding = data[0] & 1 ? "gzip" : "deflate";
  const size_t piece = 1 + (data[0] >> 1);
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Outcome whole = decode(coding, body, body.size() + 1);
  const Outcome cut = decode(coding, body, piece);
  if (whole.ok != cut.ok || (whole.ok && whole.out != cut.out)) {
    std::fprintf(stderr, "pieces of %zu bytes decode otherwise than the whole body\n", piece);
    std::abort();
  }
  return 0;
}
