// Reads frames from a byte stream until it fails; only the frame errors and
// the end of the stream may stop it.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "chromecast/cast.hpp"

namespace {

kc::Task<kc::Error> read_all(std::string_view bytes) {
  auto reader = kc::memory_reader(bytes);
  for (;;) {
    auto msg = co_await kc::read_cast_frame(reader);
    if (!msg.ok()) co_return std::move(msg).error();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  boost::asio::io_context ctx;
  kc::Error failure;
  boost::asio::co_spawn(ctx, read_all(bytes), [&](std::exception_ptr e, kc::Error err) {
    if (e) std::abort();
    failure = std::move(err);
  });
  ctx.run();
  const auto& m = failure.message;
  if (m != "early eof" && m != "bad cast message" && m != "message too large") std::abort();
  return 0;
}
