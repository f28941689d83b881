#pragma once
// The HTTP semantics of serving a file, decided without any I/O so they can
// be checked one by one: route match, byte ranges, dates, conditional
// requests. The file itself is opened and sent elsewhere.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/headers.hpp"

namespace kc {

struct ByteRange {
  uint64_t first = 0;
  uint64_t last = 0;  // inclusive
  bool operator==(const ByteRange&) const = default;
};

enum class RangeKind { Whole, One, Unsatisfiable, Multiple };

struct RangeRequest {
  RangeKind kind = RangeKind::Whole;
  ByteRange range;  // for One
};

// Reads a Range header value against a file of `size` bytes. Units other than
// bytes are ignored (the whole file); malformed byte ranges are unsatisfiable.
RangeRequest parse_range(std::string_view value, uint64_t size);

// Seconds since 1970 of an HTTP date (IMF-fixdate, RFC 850 or asctime form).
std::optional<int64_t> parse_http_date(std::string_view text);
// IMF-fixdate, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
std::string format_http_date(int64_t seconds);
// A file's time of change when an HTTP date can state it (1970 to 9999).
std::optional<int64_t> http_datable(int64_t seconds);

// Content type by the file name's extension (ASCII case ignored), or
// "application/octet-stream".
std::string_view content_type_for(std::string_view file_name);

// The last path component when it is valid UTF-8 (else "media"), spaces as "_".
std::string shared_name(std::string_view path);

// The route path in a form fit for a URL: only characters that would change
// the URL's meaning ('#', '?', controls) are percent-encoded.
std::string route_for_url(std::string_view route);

// Whether a request target addresses `route`: its path either exactly as sent
// or after percent-decoding, without the query.
bool route_matches(std::string_view target, std::string_view route);

struct FileFacts {
  uint64_t size = 0;
  std::optional<int64_t> modified;  // whole seconds since 1970
};

struct RequestFacts {
  std::string_view method;
  std::optional<std::string_view> range;
  std::optional<std::string_view> if_modified_since;
  std::optional<std::string_view> if_unmodified_since;
  std::optional<std::string_view> if_range;
};

struct Answer {
  unsigned status = 200;
  Headers headers;                // without Date, Connection and Content-Length
  std::string body;               // a short text body
  std::optional<ByteRange> part;  // the part of the file that follows the head
  uint64_t content_length = 0;
  bool send_content_length = true;
  bool head_only = false;  // HEAD: the head as for GET, no body
};

// The answer on the route for a method other than GET and HEAD.
Answer method_not_allowed();
// Any path but the route, and a file that has gone.
Answer not_found();
// The answer to GET or HEAD for a file that exists.
Answer answer_for(const RequestFacts& request, const FileFacts& file, std::string_view content_type);

}  // namespace kc
