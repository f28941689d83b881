#pragma once
// Content-Encoding of HTTP answers: gzip and deflate (zlib-wrapped, or raw as
// some servers send it), decoded as the bytes arrive. No I/O.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kc {

// What the client offers in Accept-Encoding.
inline constexpr std::string_view ACCEPTED_CODINGS = "gzip, deflate";

class ContentDecoder {
 public:
  virtual ~ContentDecoder() = default;
  // Appends what `in` decodes to to `out`; fails on corrupt data, and as soon
  // as `out` would pass `limit` bytes.
  virtual Status write(std::string_view in, std::string& out, size_t limit) = 0;
  // The body ended: fails when the coded stream did not.
  virtual Status finish() = 0;
};

// The decoder for a Content-Encoding value: null for none or "identity", an
// error for a coding the client did not offer.
Result<std::unique_ptr<ContentDecoder>> content_decoder(std::string_view content_encoding);

}  // namespace kc
