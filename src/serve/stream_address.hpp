#pragma once
// The address of a stream the share converts as it serves: the file's own
// address with the time to start from in its query. Another process (a seek
// from another terminal) knows such a stream by its address alone, and
// asks for it from another time.
#include <optional>
#include <string>
#include <string_view>

namespace kc {

// "ADDRESS?start=SECONDS" for the file's address on a share; whole seconds
// are written without a fraction, others with up to three decimals.
std::string stream_address(std::string_view file_address, double start_seconds);

// A converted stream's address taken apart: the file's address and the time
// the stream starts at.
struct StreamAddress {
  std::string file_address;
  double start_seconds = 0;

  bool operator==(const StreamAddress&) const = default;
};

// The seconds of a "start=" value as stream_address writes them: digits with
// at most one point, no sign or exponent; nothing otherwise.
std::optional<double> parse_start_seconds(std::string_view text);

// Reads what stream_address writes, for a share's address
// ("http://HOST:PORT/TOKEN/NAME", TOKEN 16 lower-case hex digits); nothing
// for any other address.
std::optional<StreamAddress> parse_stream_address(std::string_view address);

}  // namespace kc
