#pragma once
// The answers for a stream the share converts as it serves: its length is
// not known, so there are no byte ranges; DLNA clients seek by time instead.
// Decided without any I/O.
#include <optional>
#include <string>
#include <string_view>

#include "serve/file_answers.hpp"
#include "serve/share_answers.hpp"

namespace kc {

// What a converted stream says of itself to DLNA clients: time seeking only,
// converted, sent as a stream (streaming and background transfer, stalling
// allowed, DLNA 1.5).
inline constexpr const char* STREAM_CONTENT_FEATURES =
    "DLNA.ORG_OP=10;DLNA.ORG_CI=1;DLNA.ORG_FLAGS=01700000000000000000000000000000";

// A TimeSeekRange.dlna.org value, in seconds.
struct TimeSeek {
  double start = 0;
  std::optional<double> end;
  bool operator==(const TimeSeek&) const = default;
};

// "npt=START-[END]", each time as seconds ("30", "30.5") or as
// "H:MM:SS(.sss)"; nothing when malformed or END comes before START.
std::optional<TimeSeek> parse_time_seek(std::string_view value);

// Where the stream a request target addresses starts: its "start" query
// parameter (0 without one); nothing when that is malformed.
std::optional<double> stream_start_of(std::string_view target);

// The stream the share converts and where this address starts it.
struct StreamFacts {
  std::string_view mime;
  double media_duration = 0;  // of the whole file; 0 when unknown
  double start = 0;           // of the address, in the file
  std::string_view caption_url;
};

struct StreamRequest {
  std::string_view method;
  unsigned version = 11;                      // 10 or 11
  std::optional<std::string_view> time_seek;  // TimeSeekRange.dlna.org
};

struct StreamAnswer {
  Answer answer;         // the head; no Content-Length on a 200
  bool streams = false;  // the converted stream follows the head (GET, 200)
  bool chunked = false;  // in chunks (HTTP/1.1); else until the connection closes
  double from = 0;       // where in the file the stream's body starts
};

// The answer to GET or HEAD of a converted stream: 200 with the stream from
// the address's start, or from the time asked with TimeSeekRange (then said
// back as "npt=START-END/TOTAL"), a time in the whole file whatever the
// address's start; 416 for a malformed time or one at or past the file's end. A byte Range is ignored:
// the whole stream comes.
StreamAnswer stream_answer(const StreamRequest& request, const DlnaAsks& asks, const StreamFacts& stream);

// Every conversion the share allows is running and none can be shared.
Answer stream_busy();

}  // namespace kc
