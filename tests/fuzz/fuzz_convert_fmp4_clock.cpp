// The MP4 clock reads boxes of a stream that ffmpeg makes from a file of
// anyone's: any bytes, cut anywhere, pass without fault, as many as came in,
// and the same whatever the cut.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "convert/fmp4_clock.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t cut = data[0] % (in.size() + 1);

  kc::Fmp4Clock whole(1.5);
  const std::string at_once = whole.pass(in) + whole.rest();
  kc::Fmp4Clock pieces(1.5);
  std::string cut_out = pieces.pass(in.substr(0, cut));
  cut_out += pieces.pass(in.substr(cut));
  cut_out += pieces.rest();
  if (at_once.size() != in.size() || cut_out != at_once) std::abort();
  return 0;
}
