/*
 * Tests how a request for a converted stream is answered. parse_time_seek reads the DLNA "npt="
 * time range and stream_start_of reads the address's start parameter. stream_answer combines the
 * request, the DLNA headers asked for and the stream's facts into a status, a list of headers,
 * whether to stream, and the film time to stream from. share_response and append_wire then render
 * that answer on the wire. KeptStart holds the first bytes of one conversion up to a limit, and
 * ConversionSlot caps how many conversions run on a share.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "serve/converted_stream.hpp"
#include "serve/stream_answers.hpp"

namespace kc {
namespace {

// Times are plain seconds or h:mm:ss with two-digit minutes and seconds below 60, so "1:02:03"
// gives 3600 + 120 + 3 = 3723. An end may equal the start but not precede it. Refused forms
// include exponents, signs, bare or trailing points, missing dashes, "now", infinity, and a value
// too large to keep.
TEST(TimeSeek, ReadsNptRanges) {
  const struct {
    const char* value;
    std::optional<TimeSeek> want;
  } cases[] = {
      {"npt=30-", TimeSeek{30, {}}},
      {"npt=30.5-", TimeSeek{30.5, {}}},
      {"npt=0-", TimeSeek{0, {}}},
      {"NPT=10-20", TimeSeek{10, 20}},
      {" npt = 10 - 20.25 ", std::nullopt},  // no space between "npt" and "="
      {"npt= 10 - 20.25 ", TimeSeek{10, 20.25}},
      {"npt=1:02:03-", TimeSeek{3723, {}}},
      {"npt=0:00:07.250-0:01:00", TimeSeek{7.25, 60}},
      {"npt=100:00:00-", TimeSeek{360000, {}}},
      {"npt=10-10", TimeSeek{10, 10}},
      // malformed
      {"npt=20-10", std::nullopt},
      {"npt=-10", std::nullopt},
      {"npt=10", std::nullopt},
      {"npt=", std::nullopt},
      {"10-20", std::nullopt},
      {"bytes=0-", std::nullopt},
      {"npt=abc-", std::nullopt},
      {"npt=1e3-", std::nullopt},
      {"npt=-1-", std::nullopt},
      {"npt=.5-", std::nullopt},
      {"npt=5.-", std::nullopt},
      {"npt=1:2:03-", std::nullopt},
      {"npt=1:60:00-", std::nullopt},
      {"npt=1:00:60-", std::nullopt},
      {"npt=1:00-", std::nullopt},
      {"npt=1:00:00:00-", std::nullopt},
      {"npt=9999999999999-", std::nullopt},
      {"npt=inf-", std::nullopt},
      {"npt=now-", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_time_seek(c.value), c.want) << c.value;
}

// A target without "start" means 0. "start" may sit among other parameters or in a full URL. An
// empty, negative, exponent or "nan" value gives nullopt rather than 0.
TEST(StreamStart, ReadsTheStartParameter) {
  const struct {
    const char* target;
    std::optional<double> want;
  } cases[] = {
      {"/0123456789abcdef/film.mkv", 0},
      {"/0123456789abcdef/film.mkv?start=0", 0},
      {"/0123456789abcdef/film.mkv?start=12.5", 12.5},
      {"http://h:1/t/film.mkv?start=90", 90},
      {"/t/film.mkv?x=1&start=30&y", 30},
      {"/t/film.mkv?other=1", 0},
      {"/t/film.mkv?start=", std::nullopt},
      {"/t/film.mkv?start=-3", std::nullopt},
      {"/t/film.mkv?start=1e9", std::nullopt},
      {"/t/film.mkv?start=nan", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(stream_start_of(c.target), c.want) << c.target;
}

const std::pair<std::string, std::string> FEATURES = {
    "contentFeatures.dlna.org", "DLNA.ORG_OP=10;DLNA.ORG_CI=1;DLNA.ORG_FLAGS=01700000000000000000000000000000"};
const std::pair<std::string, std::string> TYPE = {"Content-Type", "video/mp2t"};
const std::pair<std::string, std::string> NO_RANGES = {"Accept-Ranges", "none"};
const std::pair<std::string, std::string> CHUNKED = {"Transfer-Encoding", "chunked"};

std::pair<std::string, std::string> seek_range(const char* value) { return {"TimeSeekRange.dlna.org", value}; }

// The StreamFacts fields, as these cases use them, are the content type, the length in seconds (0
// when unknown), the start in seconds, and a caption address. "later" is the same film streamed
// from 100 seconds.
TEST(StreamAnswer, HeadsByVersionMethodAndSeek) {
  const StreamFacts film{"video/mp2t", 120, 0, "http://h/s.srt"};
  const StreamFacts later{"video/mp2t", 120, 100, ""};
  const StreamFacts unknown_length{"video/mp2t", 0, 0, ""};
  // In each case, `streams` says whether content follows the head. `from` is the film time
  // streaming begins at, and is checked only when streaming.
  const struct {
    const char* what;
    StreamRequest request;
    DlnaAsks asks;
    StreamFacts stream;
    unsigned status;
    Headers headers;
    bool streams;
    double from;
  } cases[] = {
      {"GET in HTTP/1.1: chunked", {"GET", 11, {}}, {}, film, 200, {TYPE, NO_RANGES, CHUNKED}, true, 0},
      {"GET in HTTP/1.0: until the end", {"GET", 10, {}}, {}, film, 200, {TYPE, NO_RANGES}, true, 0},
      {"HEAD: the same head, no stream", {"HEAD", 11, {}}, {}, film, 200, {TYPE, NO_RANGES, CHUNKED}, false, 0},
      {"HEAD in HTTP/1.0", {"HEAD", 10, {}}, {}, film, 200, {TYPE, NO_RANGES}, false, 0},
      {"from the address's start", {"GET", 11, {}}, {}, later, 200, {TYPE, NO_RANGES, CHUNKED}, true, 100},
      {"DLNA asks",
       {"GET", 11, {}},
       {"1", "Streaming", "1"},
       film,
       200,
       {TYPE,
        NO_RANGES,
        CHUNKED,
        FEATURES,
        {"transferMode.dlna.org", "Streaming"},
        {"CaptionInfo.sec", "http://h/s.srt"}},
       true,
       0},
      {"time seek",
       {"GET", 11, "npt=30-"},
       {},
       film,
       200,
       {TYPE, NO_RANGES, CHUNKED, seek_range("npt=30.000-120.000/120.000")},
       true,
       30},
      {"time seek with an end: the rest comes all the same",
       {"GET", 11, "npt=0:00:30.5-0:01:00"},
       {},
       film,
       200,
       {TYPE, NO_RANGES, CHUNKED, seek_range("npt=30.500-120.000/120.000")},
       true,
       30.5},
      {"time seek on a stream from a later start: the film's clock",
       {"GET", 10, "npt=105-"},
       {},
       later,
       200,
       {TYPE, NO_RANGES, seek_range("npt=105.000-120.000/120.000")},
       true,
       105},
      {"time seek before a later start",
       {"GET", 11, "npt=5-"},
       {},
       later,
       200,
       {TYPE, NO_RANGES, CHUNKED, seek_range("npt=5.000-120.000/120.000")},
       true,
       5},
      {"time seek, length unknown",
       {"GET", 11, "npt=30-"},
       {},
       unknown_length,
       200,
       {TYPE, NO_RANGES, CHUNKED, seek_range("npt=30.000-/*")},
       true,
       30},
      {"time seek with HEAD",
       {"HEAD", 11, "npt=0-"},
       {},
       film,
       200,
       {TYPE, NO_RANGES, CHUNKED, seek_range("npt=0.000-120.000/120.000")},
       false,
       0},
      {"time seek at the end", {"GET", 11, "npt=120-"}, {}, film, 416, {}, false, 0},
      {"time seek past the end, from a later start", {"GET", 11, "npt=120-"}, {}, later, 416, {}, false, 100},
      {"time seek malformed", {"GET", 11, "npt=ten-"}, {}, film, 416, {}, false, 0},
      {"time seek malformed, HEAD", {"HEAD", 11, "bytes=0-"}, {}, film, 416, {}, false, 0},
  };
  for (const auto& c : cases) {
    const StreamAnswer s = stream_answer(c.request, c.asks, c.stream);
    EXPECT_EQ(s.answer.status, c.status) << c.what;
    EXPECT_EQ(s.answer.headers, c.headers) << c.what;
    EXPECT_EQ(s.streams, c.streams) << c.what;
    if (c.streams) {
      EXPECT_DOUBLE_EQ(s.from, c.from) << c.what;
    }
    // No 200 asks for a Content-Length, since the stream's size in bytes is not set in advance,
    // and no answer carries a body of its own.
    if (c.status == 200) {
      EXPECT_FALSE(s.answer.send_content_length) << c.what;
    }
    EXPECT_TRUE(s.answer.body.empty()) << c.what;
  }
}

// On the wire: no length on a 200, chunked or closing; the refusals with a
// length of 0.
TEST(StreamAnswer, OnTheWire) {
  // The fixed clock value passed to share_response makes every Date line the same.
  // connection_field is given the same arguments each time, and the expected text always reads
  // "Connection: close".
  const StreamFacts film{"video/mp4", 60, 0, ""};
  const auto wire = [](const Answer& a, unsigned version) {
    std::string out;
    append_wire(out, share_response(a, 784111777), version, connection_field(version, false, true), !a.head_only);
    return out;
  };
  const StreamRequest range_asked{"GET", 11, {}};  // a Range header changes nothing: it is not even read
  EXPECT_EQ(wire(stream_answer(range_asked, {}, film).answer, 11),
            "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nAccept-Ranges: none\r\nTransfer-Encoding: chunked\r\n"
            "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(wire(stream_answer({"GET", 10, {}}, {}, film).answer, 10),
            "HTTP/1.0 200 OK\r\nContent-Type: video/mp4\r\nAccept-Ranges: none\r\n"
            "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\nConnection: close\r\n\r\n");
  // The film lasts 60 seconds, so a seek from 61 is past its end and refused with an explicit
  // length of 0.
  EXPECT_EQ(wire(stream_answer({"GET", 11, "npt=61-"}, {}, film).answer, 11),
            "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
            "Connection: close\r\n\r\n");
  // stream_busy asks the client to retry after one second.
  EXPECT_EQ(wire(stream_busy(), 11),
            "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\nContent-Length: 0\r\n"
            "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\nConnection: close\r\n\r\n");
}

// The limit is 10 bytes. Only the first claim succeeds until release. bytes() stays null until
// something is added. add keeps only what fits, so "abcd" then "efghijkl" leaves "abcdefghij".
TEST(KeptStart, FilledByOneConversionUpToItsLimit) {
  KeptStart kept(10);
  EXPECT_EQ(kept.bytes(), nullptr);
  ASSERT_TRUE(kept.claim());
  EXPECT_FALSE(kept.claim()) << "one conversion fills it at a time";
  kept.add("abcd");
  ASSERT_NE(kept.bytes(), nullptr);
  EXPECT_EQ(*kept.bytes(), "abcd") << "what is kept so far is served";
  kept.add("efghijkl");
  EXPECT_EQ(*kept.bytes(), "abcdefghij");
  // Once the limit has been reached, the kept bytes stay even after a cut release, and no further
  // claim is granted.
  kept.release(false);
  EXPECT_EQ(*kept.bytes(), "abcdefghij") << "complete: a cut stream after the limit does not matter";
  EXPECT_FALSE(kept.claim());
}

// A stream cut short of the limit leaves nothing kept and frees the start for a new claim. A
// stream that ends whole is kept even though it is under the limit.
TEST(KeptStart, ACutStartIsDroppedAWholeShortStreamKept) {
  KeptStart kept(10);
  ASSERT_TRUE(kept.claim());
  kept.add("abc");
  kept.release(false);
  EXPECT_EQ(kept.bytes(), nullptr) << "a stream cut before the limit is filled anew";
  ASSERT_TRUE(kept.claim());
  kept.add("xyz");
  kept.release(true);
  ASSERT_NE(kept.bytes(), nullptr);
  EXPECT_EQ(*kept.bytes(), "xyz") << "the whole stream is shorter than the limit";
  EXPECT_FALSE(kept.claim());
}

// At most two slots can be taken on one share. Each slot counts in share->running, and the count
// drops again when the slot's holder goes.
TEST(ConversionSlot, AtMostTwoAndGivenBack) {
  auto share = std::make_shared<ConvertedShare>();
  {
    auto first = ConversionSlot::take(share);
    auto second = ConversionSlot::take(share);
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(ConversionSlot::take(share));
    // After the move only `moved` counts, so resetting `first` leaves running at 2. The count
    // falls to 0 when `moved` leaves the scope, which frees a slot again.
    auto moved = std::move(*first);
    first.reset();
    EXPECT_EQ(share->running.load(), 2) << "a moved slot is given back once";
  }
  EXPECT_EQ(share->running.load(), 0);
  EXPECT_TRUE(ConversionSlot::take(share));
}

}  // namespace
}  // namespace kc
