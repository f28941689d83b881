// Decodes one record body; whatever decodes must survive being written out
// and read back through our own encoder unchanged.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "chromecast/cast.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto msg = kc::decode_cast_message(body);
  if (!msg.ok()) {
    if (msg.error().message != "bad cast message") std::abort();
    return 0;
  }
  const std::string text = msg->payload.is_null() ? std::string() : kc::to_compact(msg->payload);
  const std::string frame = kc::encode_cast_message(msg->source_id, "receiver-0", msg->namespace_, text);
  auto again = kc::decode_cast_message(std::string_view(frame).substr(4));
  if (!again.ok() || again->namespace_ != msg->namespace_ || again->source_id != msg->source_id ||
      again->payload != msg->payload) {
    std::fprintf(stderr, "re-encoded record differs\n");
    std::abort();
  }
  return 0;
}
