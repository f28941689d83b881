/*
 * Tests the address of a converted stream: stream_address appends a "?start=" query holding the
 * start time in seconds to a served file's address, and parse_stream_address splits such an
 * address back into the file address and the start. The three tests cover how the time is written,
 * that the two functions round-trip, and which addresses the parser refuses.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "serve/stream_address.hpp"

namespace kc {
namespace {

constexpr const char* FILE_ADDRESS = "http://198.51.100.1:8765/0123456789abcdef/film.mkv";

TEST(StreamAddress, WritesWholeAndFractionalSeconds) {
  // Negative times are written as 0. Fractions are written only as far as they show: 1.0004
  // becomes "1", while 12.5 and 3.25 keep their digits.
  const struct {
    double seconds;
    const char* query;
  } cases[] = {{0, "?start=0"},      {90, "?start=90"},     {12.5, "?start=12.5"},
               {1.0004, "?start=1"}, {3.25, "?start=3.25"}, {-4, "?start=0"}};
  for (const auto& c : cases) {
    EXPECT_EQ(stream_address(FILE_ADDRESS, c.seconds), std::string(FILE_ADDRESS) + c.query) << c.seconds;
  }
}

TEST(StreamAddress, ReadsBackWhatItWrites) {
  // Only times that are written exactly are used here; 1.0004 would read back as 1 and fail the
  // comparison.
  for (double seconds : {0.0, 7.0, 3600.0, 12.5}) {
    const auto parsed = parse_stream_address(stream_address(FILE_ADDRESS, seconds));
    ASSERT_TRUE(parsed) << seconds;
    EXPECT_EQ(parsed->file_address, FILE_ADDRESS);
    EXPECT_DOUBLE_EQ(parsed->start_seconds, seconds);
  }
}

TEST(StreamAddress, RefusesAnythingElse) {
  for (const char* address : {
           "http://198.51.100.1:8765/0123456789abcdef/film.mkv",           // no start: a file served as it is
           "http://198.51.100.1:8765/0123456789abcdef/film.mkv?start=",    // no time
           "http://198.51.100.1:8765/0123456789abcdef/film.mkv?start=-1",  // a sign
           "http://198.51.100.1:8765/0123456789abcdef/film.mkv?start=1e3",
           "http://198.51.100.1:8765/0123456789abcdef/film.mkv?start=1.2.3",
           "http://198.51.100.1:8765/0123456789abcdef/film.mkv?start=.5",
           "http://198.51.100.1:8765/0123456789ABCDEF/film.mkv?start=1",  // not our token
           "http://198.51.100.1:8765/0123456789abcde/film.mkv?start=1",
           "http://198.51.100.1:8765/0123456789abcdef/?start=1",  // no name
           "http://198.51.100.1:8765/0123456789abcdef/a?b?start=1",
           "https://198.51.100.1:8765/0123456789abcdef/film.mkv?start=1",
           "http:///0123456789abcdef/film.mkv?start=1",
           "http://example.com/video.mp4?start=30",
       }) {
    // Each of these must be refused: no start or an empty one, a sign, an exponent, a second
    // point, a leading point, a token in capitals or with fifteen digits, an empty file name, a
    // second "?", https, an empty host, or any address not of this shape.
    EXPECT_EQ(parse_stream_address(address), std::nullopt) << address;
  }
}

}  // namespace
}  // namespace kc
