/*
 * Tests the pure HTTP decisions behind the file share, with no sockets involved. It covers Range
 * headers judged against a file size, HTTP dates in both directions, content types by extension,
 * the names and routes a shared file gets, and `answer_for`. `answer_for` folds the request facts
 * and file facts into a status, headers, a Content-Length and the byte part the server should
 * stream. The FileAnswers fixture fixes a 1000-byte file modified at T. Its `get` builds the
 * request from optional range, If-Modified-Since, If-Unmodified-Since, method and If-Range.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "mime_answers.hpp"
#include "serve/file_answers.hpp"

namespace kc {
namespace {

// `first` and `last` are inclusive. A suffix `-100` takes the last 100 bytes, 1000-100 = 900
// through 999, and `900-5000` is clamped to 999. Spaces around "=", a capital unit and a trailing
// comma are tolerated. A start at or past 1000, a zero-length suffix, an overflowing number, a bad
// second range or a bad form is unsatisfiable. Two ranges count as Multiple even if one lies
// outside the file, and another unit means the whole file.
TEST(ByteRanges, AgainstA1000ByteFile) {
  using K = RangeKind;
  const struct {
    const char* header;
    K kind;
    uint64_t first, last;
  } cases[] = {
      {"bytes=900-999", K::One, 900, 999},
      {"bytes=0-0", K::One, 0, 0},
      {"bytes=0-", K::One, 0, 999},
      {"bytes=500-", K::One, 500, 999},
      {"bytes=-100", K::One, 900, 999},  // suffix
      {"bytes=-1000", K::One, 0, 999},
      {"bytes=-5000", K::One, 0, 999},       // longer suffix than the file: all of it
      {"bytes=900-5000", K::One, 900, 999},  // end clamped to the file
      {"bytes = 1-2", K::One, 1, 2},
      {"Bytes=1-2", K::One, 1, 2},
      {"bytes=1-2,", K::One, 1, 2},
      {"bytes=1000-", K::Unsatisfiable, 0, 0},
      {"bytes=1000-1999", K::Unsatisfiable, 0, 0},
      {"bytes=-0", K::Unsatisfiable, 0, 0},
      {"bytes=5-4", K::Unsatisfiable, 0, 0},  // malformed
      {"bytes=abc", K::Unsatisfiable, 0, 0},
      {"bytes=-", K::Unsatisfiable, 0, 0},
      {"bytes=+1-2", K::Unsatisfiable, 0, 0},
      {"bytes=", K::Unsatisfiable, 0, 0},
      {"bytes=99999999999999999999-", K::Unsatisfiable, 0, 0},
      {"bytes=0-1,5-6", K::Multiple, 0, 0},
      {"bytes=0-1, 2000-3000", K::Multiple, 0, 0},
      {"bytes=0-1,x", K::Unsatisfiable, 0, 0},
      {"items=0-1", K::Whole, 0, 0},  // another unit: ignored
      {"garbage", K::Whole, 0, 0},
  };
  for (const auto& c : cases) {
    const RangeRequest r = parse_range(c.header, 1000);
    EXPECT_EQ(r.kind, c.kind) << c.header;
    // The range is defined only for a single range.
    if (c.kind == K::One) {
      EXPECT_EQ(r.range, (ByteRange{c.first, c.last})) << c.header;
    }
  }
}

TEST(ByteRanges, EmptyFileSatisfiesNothing) {
  // With size 0 there is no first byte, so even a one-byte suffix cannot be met.
  for (const char* h : {"bytes=0-", "bytes=0-0", "bytes=-1"}) {
    EXPECT_EQ(parse_range(h, 0).kind, RangeKind::Unsatisfiable) << h;
  }
}

// The three forms are the HTTP date formats: fixed-length, the older dashed form with a two-digit
// year, and the asctime form. Two-digit years resolve here to the 1900s for 94 and to the 2000s
// for 04. Rejected inputs include a zone other than GMT, a one-digit day in the fixed form, an
// unknown month or weekday, a day past the month's end, a leap day in a year divisible by 100 but
// not 400, and hour 24.
TEST(HttpDate, ParsesTheThreeForms) {
  constexpr int64_t T = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  const struct {
    const char* text;
    std::optional<int64_t> secs;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", T},
      {"Sunday, 06-Nov-94 08:49:37 GMT", T},
      {"Sun Nov  6 08:49:37 1994", T},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Tue, 29 Feb 2000 12:00:00 GMT", 951825600},
      {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},
      {"Sunday, 06-Nov-04 08:49:37 GMT", 1099730977},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 31 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Mon, 29 Feb 1900 00:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Xyz, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_http_date(c.text), c.secs) << c.text;
}

TEST(HttpDate, Formats) {
  EXPECT_EQ(format_http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(format_http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(format_http_date(951825600), "Tue, 29 Feb 2000 12:00:00 GMT");
  EXPECT_EQ(format_http_date(253402300799), "Fri, 31 Dec 9999 23:59:59 GMT");
  // The step is 86400*97+3607 = 8388007 seconds, 97 days plus just over an hour. Each step
  // therefore shifts the weekday and the time of day. Reaching the upper bound takes about 30210
  // steps, and ASSERT stops at the first failed round trip.
  for (int64_t t = 0; t < 253402300799; t += 86400 * 97 + 3607) {
    ASSERT_EQ(parse_http_date(format_http_date(t)), t) << t;
  }
}

// Only seconds from 0 through 253402300799 come back; that bound is the last second a four-digit
// year can write. Negatives and anything later give nothing.
TEST(HttpDate, OnlyTimesADateCanState) {
  const struct {
    int64_t seconds;
    std::optional<int64_t> want;
  } cases[] = {
      {-1, std::nullopt},           {0, 0},
      {784111777, 784111777},       {253402300799, 253402300799},  // 9999-12-31 23:59:59
      {253402300800, std::nullopt},                                // year 10000
  };
  for (const auto& c : cases) EXPECT_EQ(http_datable(c.seconds), c.want) << c.seconds;
}

// The extension is read case-insensitively, and only the last one counts. A bare ".mp4" still has
// an extension, while no extension, an empty one or an unknown one gives application/octet-stream.
TEST(ContentType, ByExtension) {
  const struct {
    const char* name;
    const char* type;
  } cases[] = {
      {"a.mp4", "video/mp4"},
      {"A.MP4", "video/mp4"},
      {"x.mkv", "video/x-matroska"},
      {"x.webm", "video/webm"},
      {"song.mp3", "audio/mpeg"},
      {"pic.jpeg", "image/jpeg"},
      {"a.tar.mp4", "video/mp4"},
      {"noext", "application/octet-stream"},
      {"x.unknown", "application/octet-stream"},
      {"x.", "application/octet-stream"},
      {".mp4", "video/mp4"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type_for(c.name), c.type) << c.name;
}

// Every extension in the shared MIME_ANSWERS table must map to its share type, behind a directory
// and in upper case.
TEST(ContentType, EveryExtensionTheShareOrLinksKnow) {
  for (const auto& a : test::MIME_ANSWERS) {
    const std::string ext(a.extension);
    EXPECT_EQ(content_type_for("dir/clip." + ext), a.share) << ext;
    EXPECT_EQ(content_type_for("CLIP." + test::upper(ext)), a.share) << ext;
  }
}

// The last path component is kept and each space becomes one underscore, so "a  b .mp4" gives
// "a__b_.mp4"; '#', '?' and multi-byte characters stay as they are. A name containing the byte
// 0xFF is replaced whole by "media".
TEST(SharedName, LastComponentWithUnderscores) {
  const struct {
    const char* path;
    const char* name;
  } cases[] = {
      {"holiday clip.mp4", "holiday_clip.mp4"},       {"/home/me/my movie.mkv", "my_movie.mkv"},
      {"dir with space/a  b .mp4", "a__b_.mp4"},      {"./x.mp4", "x.mp4"},
      {"caf\xC3\xA9 #1?.mp4", "caf\xC3\xA9_#1?.mp4"}, {"bad\xFF.mp4", "media"},
  };
  for (const auto& c : cases) EXPECT_EQ(shared_name(c.path), c.name) << c.path;
}

TEST(Route, UrlFormEncodesOnlyWhatWouldChangeTheUrl) {
  // Only '#' and '?' are encoded, since they would start a fragment or a query. Spaces, '%' and
  // multi-byte characters are left raw.
  EXPECT_EQ(route_for_url("/0123456789abcdef/my_movie.mkv"), "/0123456789abcdef/my_movie.mkv");
  EXPECT_EQ(route_for_url("/t/caf\xC3\xA9 100%.mp4"), "/t/caf\xC3\xA9 100%.mp4");
  EXPECT_EQ(route_for_url("/t/a#1?.mp4"), "/t/a%231%3F.mp4");
}

// A query is ignored and an absolute-form target is accepted, and percent escapes in the target
// are decoded, so %5F matches '_'. A space or %20 does not match the underscore. A trailing slash,
// a different token case, a doubled slash or a bare token does not match either.
TEST(Route, Matching) {
  const std::string route = "/0123456789abcdef/my_movie.mkv";
  const struct {
    const char* target;
    bool match;
  } cases[] = {
      {"/0123456789abcdef/my_movie.mkv", true},
      {"/0123456789abcdef/my_movie.mkv?t=1", true},
      {"http://192.168.1.20:8765/0123456789abcdef/my_movie.mkv", true},
      {"/0123456789abcdef/my%5Fmovie.mkv", true},
      {"/0123456789abcdef/my movie.mkv", false},
      {"/0123456789abcdef/my%20movie.mkv", false},
      {"/0123456789abcdef/my_movie.mkv/", false},
      {"/0123456789ABCDEF/my_movie.mkv", false},
      {"/", false},
      {"", false},
      {"*", false},
      {"/0123456789abcdef/", false},
      {"//0123456789abcdef/my_movie.mkv", false},
  };
  for (const auto& c : cases) EXPECT_EQ(route_matches(c.target, route), c.match) << c.target;

  // Names that a URL cannot carry raw are found from their encoded form.
  EXPECT_TRUE(route_matches("/t/a%231%3F.mp4", "/t/a#1?.mp4"));
  EXPECT_TRUE(route_matches("/t/caf%C3%A9.mp4", "/t/caf\xC3\xA9.mp4"));
  EXPECT_TRUE(route_matches("/t/caf\xC3\xA9.mp4", "/t/caf\xC3\xA9.mp4"));
  EXPECT_TRUE(route_matches("/t/100%.mp4", "/t/100%.mp4"));
  EXPECT_TRUE(route_matches("/t/a%20b.mp4", "/t/a%20b.mp4"));
}

// The answers to GET and HEAD for a 1000-byte file modified at T.
class FileAnswers : public ::testing::Test {
 protected:
  static constexpr int64_t T = 784111777;
  // 1000 bytes with modification time T.
  const FileFacts file{1000, T};

  // The parameters are ordered for the tests' convenience and reordered into RequestFacts as
  // method, range, If-Modified-Since, If-Unmodified-Since, If-Range.
  Answer get(std::optional<std::string_view> range = std::nullopt, std::optional<std::string_view> ims = std::nullopt,
             std::optional<std::string_view> ius = std::nullopt, std::string_view method = "GET",
             std::optional<std::string_view> if_range = std::nullopt) {
    return answer_for(RequestFacts{method, range, ims, ius, if_range}, file, "video/mp4");
  }

  // Returns the value of the first header whose name is exactly `name`, compared case-sensitively.
  static std::optional<std::string> header(const Answer& a, std::string_view name) {
    for (const auto& [n, v] : a.headers) {
      if (n == name) return v;
    }
    return std::nullopt;
  }
};

TEST_F(FileAnswers, WholeFile) {
  const Answer a = get();
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(a.content_length, 1000u);
  // `part` covering 0 to 999 tells the server to stream the whole file.
  EXPECT_EQ(a.part, (ByteRange{0, 999}));
  EXPECT_EQ(header(a, "Accept-Ranges"), "bytes");
  EXPECT_EQ(header(a, "Content-Type"), "video/mp4");
  EXPECT_EQ(header(a, "Last-Modified"), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_FALSE(header(a, "Content-Range"));
  EXPECT_FALSE(a.head_only);
}

TEST_F(FileAnswers, HeadIsGetWithoutBody) {
  const Answer a = get(std::nullopt, std::nullopt, std::nullopt, "HEAD");
  const Answer g = get();
  EXPECT_TRUE(a.head_only);
  EXPECT_EQ(a.status, g.status);
  // Status, headers and length must match GET exactly; only `head_only` differs.
  EXPECT_EQ(a.headers, g.headers);
  EXPECT_EQ(a.content_length, g.content_length);
}

TEST_F(FileAnswers, Ranges) {
  const struct {
    const char* range;
    unsigned status;
    const char* content_range;
    uint64_t length;
    const char* body;
  } cases[] = {
      {"bytes=900-999", 206, "bytes 900-999/1000", 100, ""},
      {"bytes=-100", 206, "bytes 900-999/1000", 100, ""},
      {"bytes=990-", 206, "bytes 990-999/1000", 10, ""},
      {"bytes=1000-", 416, "bytes */1000", 0, ""},
      {"bytes=0-1,5-6", 416, "bytes */1000", 37, "Cannot serve multipart range requests"},
  };
  for (const auto& c : cases) {
    const Answer a = get(c.range);
    EXPECT_EQ(a.status, c.status) << c.range;
    EXPECT_EQ(header(a, "Content-Range"), c.content_range) << c.range;
    EXPECT_EQ(a.content_length, c.length) << c.range;
    EXPECT_EQ(a.body, c.body) << c.range;
    // Only a 206 carries a part to stream.
    EXPECT_EQ(a.part.has_value(), c.status == 206) << c.range;
  }
}

// If-Modified-Since at or after T gives 304, while earlier or unparseable gives 200.
// If-Unmodified-Since before T gives 412, and same, later or unparseable gives 200.
TEST_F(FileAnswers, Conditionals) {
  const char* before = "Sun, 06 Nov 1994 08:49:36 GMT";
  const char* same = "Sun, 06 Nov 1994 08:49:37 GMT";
  const char* after = "Sun, 06 Nov 1994 08:49:38 GMT";
  const struct {
    std::optional<std::string_view> ims, ius;
    unsigned status;
  } cases[] = {
      {same, std::nullopt, 304},   {after, std::nullopt, 304},
      {before, std::nullopt, 200}, {"not a date", std::nullopt, 200},
      {std::nullopt, before, 412}, {std::nullopt, same, 200},
      {std::nullopt, after, 200},  {std::nullopt, "not a date", 200},
      {same, before, 412},  // the precondition is checked first
  };
  for (const auto& c : cases) {
    const Answer a = get(std::nullopt, c.ims, c.ius);
    EXPECT_EQ(a.status, c.status) << c.ims.value_or("-") << " / " << c.ius.value_or("-");
    if (c.status != 200) {
      EXPECT_FALSE(a.part);
    }
  }
  // A 304 must not send Content-Length.
  EXPECT_FALSE(get(std::nullopt, same).send_content_length);
  // A range does not get past a failed precondition.
  EXPECT_EQ(get("bytes=0-1", std::nullopt, before).status, 412u);
}

TEST_F(FileAnswers, IfRange) {
  // The range stands only while the validator names this very file; any
  // other validator gets the whole file.
  const char* same = "Sun, 06 Nov 1994 08:49:37 GMT";
  const struct {
    const char* if_range;
    const char* range;
    unsigned status;
  } cases[] = {
      {same, "bytes=900-999", 206},
      {"Sunday, 06-Nov-94 08:49:37 GMT", "bytes=900-999", 206},  // the same time, another form
      {"Sun, 06 Nov 1994 08:49:36 GMT", "bytes=900-999", 200},
      {"Sun, 06 Nov 1994 08:49:38 GMT", "bytes=900-999", 200},
      {"\"0123-abcd\"", "bytes=900-999", 200},  // an entity tag: the share sends none
      {"W/\"0123-abcd\"", "bytes=900-999", 200},
      {"not a date", "bytes=900-999", 200},
      {"", "bytes=900-999", 200},
      {same, "bytes=1000-", 416},
      {"\"x\"", "bytes=1000-", 200},  // the range is dropped before it is judged
      {"\"x\"", "bytes=0-1,5-6", 200},
  };
  for (const auto& c : cases) {
    // GET and HEAD must reach the same status for every row.
    for (const std::string_view method : {"GET", "HEAD"}) {
      const Answer a = get(c.range, std::nullopt, std::nullopt, method, c.if_range);
      EXPECT_EQ(a.status, c.status) << c.if_range << " / " << c.range << " / " << method;
      if (c.status == 200) {
        // A dropped range falls back to the whole file, with no Content-Range.
        EXPECT_EQ(a.part, (ByteRange{0, 999})) << c.if_range;
        EXPECT_EQ(a.content_length, 1000u) << c.if_range;
        EXPECT_FALSE(header(a, "Content-Range")) << c.if_range;
      }
    }
  }
  // Without a range there is nothing to drop; a failed precondition still wins.
  EXPECT_EQ(get(std::nullopt, std::nullopt, std::nullopt, "GET", "\"x\"").status, 200u);
  EXPECT_EQ(get("bytes=0-1", std::nullopt, "Sun, 06 Nov 1994 08:49:36 GMT", "GET", "\"x\"").status, 412u);
  // A file without a usable time matches no date.
  const FileFacts undated{1000, std::nullopt};
  // With no usable time the file has no date for If-Range to match, so the range is dropped.
  EXPECT_EQ(answer_for(RequestFacts{"GET", "bytes=0-1", std::nullopt, std::nullopt, same}, undated, "video/mp4").status,
            200u);
}

TEST_F(FileAnswers, FileWithoutUsableTime) {
  const FileFacts undated{10, std::nullopt};
  const auto answer = [&](std::optional<std::string_view> ims, std::optional<std::string_view> ius) {
    return answer_for(RequestFacts{"GET", std::nullopt, ims, ius, std::nullopt}, undated, "video/mp4");
  };
  // If-Modified-Since is ignored without a time, but If-Unmodified-Since fails, since the file
  // cannot be shown to be unmodified.
  EXPECT_EQ(answer("Sun, 06 Nov 1994 08:49:37 GMT", std::nullopt).status, 200u);
  EXPECT_EQ(answer(std::nullopt, "Sun, 06 Nov 1994 08:49:37 GMT").status, 412u);
  EXPECT_FALSE(header(answer(std::nullopt, std::nullopt), "Last-Modified"));
}

TEST(OtherAnswers, MethodAndMissing) {
  // A 405 carries exactly one header, Allow with GET,HEAD, and a 404 has an empty body.
  const Answer m = method_not_allowed();
  EXPECT_EQ(m.status, 405u);
  ASSERT_EQ(m.headers.size(), 1u);
  EXPECT_EQ(m.headers[0], (std::pair<std::string, std::string>{"Allow", "GET,HEAD"}));
  EXPECT_EQ(not_found().status, 404u);
  EXPECT_TRUE(not_found().body.empty());
}

}  // namespace
}  // namespace kc
