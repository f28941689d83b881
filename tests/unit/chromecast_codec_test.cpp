/*
 * Checks the Cast channel codec. encode_cast_message writes a four-byte big-endian length and then
 * a protobuf body. decode_cast_message turns a body back into source id, namespace and parsed JSON
 * payload, and read_cast_frame reads a whole frame from a byte source as a coroutine. Local
 * helpers build varints, fields and frames by hand, so the expected bytes never come from the code
 * under test. The rest covers payload parsing with a nesting limit, sorted compact JSON text, LOAD
 * requests built from media or from a status entry, stream type choice, and reading transport and
 * media session ids out of status messages.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "chromecast/cast.hpp"

namespace kc {
namespace {

// Lowercase hex with a space between bytes, so a failed comparison shows which byte differs.
std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Seven bits per byte, lowest group first, with the high bit marking that more bytes follow. For
// 300: 300 & 0x7F = 0x2C, plus 0x80 gives 0xAC; 300 >> 7 = 2 is written last, giving ac 02.
std::string varint(uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
  return out;
}

// A length-delimited field as a protobuf writer would put it.
std::string text_field(uint64_t field, std::string_view text) {
  // The key is the field number shifted left three bits with wire type 2 in the low bits. Field 4
  // gives key 0x22, and field 2 gives 0x12.
  return varint(field << 3 | 2) + varint(text.size()) + std::string(text);
}

// Wire type 0, so the key is the field number shifted left three bits with nothing added. Field 1
// gives 0x08.
std::string varint_field(uint64_t field, uint64_t value) { return varint(field << 3) + varint(value); }

// The body length goes first as four bytes, most significant first, matching the header the frame
// reader expects.
std::string frame_of(std::string_view body) {
  std::string out;
  const auto n = static_cast<uint32_t>(body.size());
  out += static_cast<char>(n >> 24);
  out += static_cast<char>(n >> 16);
  out += static_cast<char>(n >> 8);
  out += static_cast<char>(n);
  return out + std::string(body);
}

// Runs read_cast_frame over the given bytes on a fresh io_context until it finishes. An exception
// from the coroutine is rethrown in the completion handler, so it escapes ctx.run() and fails the
// test instead of being lost.
Result<CastMessage> read_frame(std::string_view bytes) {
  asio::io_context ctx;
  Result<CastMessage> out;
  asio::co_spawn(ctx, read_cast_frame(memory_reader(bytes)), [&](std::exception_ptr e, Result<CastMessage> r) {
    if (e) std::rethrow_exception(e);
    out = std::move(r);
  });
  ctx.run();
  return out;
}

TEST(CastEncode, ConnectFrameByteForByte) {
  const std::string frame = encode_cast_message(SENDER_ID, RECEIVER_ID, NS_CONNECTION, R"({"type":"CONNECT"})");
  // The header length 0x58 = 88 is the body size, so the frame is 92 bytes. The fields come in
  // order 1 to 6: a varint 0, sender id, receiver id, namespace, another varint 0, then the
  // payload text.
  const std::string expected = std::string("\x00\x00\x00\x58", 4) + std::string("\x08\x00", 2) + "\x12\x08sender-0" +
                               "\x1a\x0areceiver-0" + "\x22\x28urn:x-cast:com.google.cast.tp.connection" +
                               std::string("\x28\x00", 2) + "\x32\x12{\"type\":\"CONNECT\"}";
  ASSERT_EQ(frame.size(), 92u);
  EXPECT_EQ(hex(frame), hex(expected));
}

TEST(CastEncode, MultiByteLengthsAndEmptyText) {
  struct Case {
    size_t payload_size;
    std::string length_bytes;
  };
  // These lengths sit on varint boundaries. 127 fits one byte and 128 needs two. 20000 takes three
  // bytes: low bits 0x20 | 0x80 = 0xA0, then 156 | 0x80 = 0x9C, then 1.
  for (const Case& c : {Case{300, "\xac\x02"}, Case{20000, "\xa0\x9c\x01"}, Case{127, "\x7f"}, Case{128, "\x80\x01"}}) {
    const std::string payload(c.payload_size, 'x');
    // The receiver id is empty but is still written, as key 1a with length 00, rather than left
    // out.
    const std::string frame = encode_cast_message("s", "", "n", payload);
    // Header, 08 00, 12 01 s, 1a 00, 22 01 n, 28 00, then 32 and the length.
    const std::string head = std::string("\x08\x00\x12\x01s\x1a\x00\x22\x01n\x28\x00\x32", 13);
    const std::string body = head + c.length_bytes + payload;
    // The header and length bytes are compared first, so a wrong length shows as a short hex diff
    // before the full frame comparison.
    EXPECT_EQ(hex(frame.substr(0, 4 + head.size() + c.length_bytes.size())),
              hex(frame_of(body).substr(0, 4 + head.size() + c.length_bytes.size())))
        << c.payload_size;
    EXPECT_EQ(frame, frame_of(body)) << c.payload_size;
  }
}

TEST(CastDecode, Bodies) {
  const std::string ns = text_field(4, NS_MEDIA);
  const std::string src = text_field(2, "receiver-0");
  const std::string pay = text_field(6, R"({"type":"PING"})");
  // Nine continuation bytes and a final zero: a ten-byte varint worth 0, the longest the decoder
  // accepts.
  const std::string ten_byte_zero = std::string(9, '\x80') + '\x00';
  struct Case {
    const char* name;
    std::string body;
    bool ok;
    std::string ns = {};
    std::string source = {};
    Json payload = nullptr;
  };
  // Unknown varint and length-delimited fields are skipped, and the last copy of a field wins.
  // Invalid UTF-8 becomes U+FFFD. A payload that is not exactly one JSON text, white space aside,
  // leaves the payload null without failing. Wire types 1, 3, 4, 5, 6 and 7, truncation, lengths
  // past the end and over-long varints fail the whole body, even after all wanted fields were
  // read.
  const std::vector<Case> cases = {
      {"empty body", "", true},
      {"all three fields", src + ns + pay, true, NS_MEDIA, "receiver-0", {{"type", "PING"}}},
      {"fields in any order", pay + ns + src, true, NS_MEDIA, "receiver-0", {{"type", "PING"}}},
      {"only fields 3 and 7", text_field(3, "x") + text_field(7, "\x01\x02"), true},
      {"only varint fields 1 and 5", varint_field(1, 0) + varint_field(5, 300), true},
      {"unknown varint and text fields skipped", varint_field(99, 1u << 30) + text_field(1000, "zz") + ns, true,
       NS_MEDIA},
      {"last occurrence wins",
       text_field(6, R"({"a":1})") + text_field(6, R"({"b":2})") + text_field(2, "one") + text_field(2, "two"),
       true,
       "",
       "two",
       {{"b", 2}}},
      {"invalid UTF-8 replaced", text_field(4, "urn:\xff\xfe"), true, "urn:\xef\xbf\xbd\xef\xbf\xbd"},
      {"payload not JSON", text_field(6, "{not json"), true},
      {"empty payload", text_field(6, ""), true},
      // The payload must be one whole JSON text.
      {"payload, NUL, more text", text_field(6, std::string(R"({"a":1})") + '\0' + "more"), true},
      {"payload then NUL", text_field(6, std::string(R"({"a":1})") + '\0'), true},
      {"NUL inside a string", text_field(6, std::string(R"({"a":")") + '\0' + R"("})"), true},
      {"two JSON texts", text_field(6, R"({"a":1}{"b":2})"), true},
      {"trailing text", text_field(6, R"({"a":1} x)"), true},
      {"white space only", text_field(6, " \n"), true},
      {"surrounding white space", text_field(6, " {\"a\":1}\r\n"), true, "", "", {{"a", 1}}},
      {"escaped NUL in a string", text_field(6, R"({"a":"x\u0000y"})"), true, "", "", {{"a", std::string("x\0y", 3)}}},
      {"ten-byte varint", varint_field(1, 0).substr(0, 1) + ten_byte_zero + ns, true, NS_MEDIA},
      {"field ending at the body end", src + text_field(4, "abc"), true, "abc", "receiver-0"},
      {"fixed64 after the wanted fields", src + ns + pay + std::string("\x09") + std::string(8, '\0'), false},
      {"fixed32 field", std::string("\x0d") + std::string(4, '\0') + ns, false},
      {"start group", std::string("\x0b") + ns, false},
      {"end group", std::string("\x0c") + ns, false},
      {"wire type 6", "\x0e", false},
      {"wire type 7", "\x0f", false},
      {"length one past the end",
       src + std::string("\x22\x04"
                         "abc"),
       false},
      {"length near 2^64", std::string("\x22") + std::string(9, '\xff') + "\x01" + "abc", false},
      {"body ends inside a key", ns + "\x80", false},
      {"body ends inside a varint value", "\x08\xff", false},
      {"body ends inside a length", "\x22\x80", false},
      {"eleven-byte varint", std::string("\x08") + std::string(10, '\x80') + "\x00", false},
      {"ten bytes all continued", std::string("\x08") + std::string(10, '\xff'), false},
  };
  for (const Case& c : cases) {
    auto r = decode_cast_message(c.body);
    ASSERT_EQ(r.ok(), c.ok) << c.name;
    if (!c.ok) {
      // Every decode failure has the same message, so the cases can only be told apart by name.
      EXPECT_EQ(r.error().message, "bad cast message") << c.name;
      continue;
    }
    EXPECT_EQ(r->namespace_, c.ns) << c.name;
    EXPECT_EQ(r->source_id, c.source) << c.name;
    EXPECT_EQ(r->payload, c.payload) << c.name;
  }
}

TEST(CastDecode, RoundTripsOwnFrames) {
  // The keys are already sorted and the escapes match to_compact's, so the decoded payload
  // serialises back to the same text.
  const std::string payload = "{\"title\":\"caf\xc3\xa9 \\\"x\\\"\",\"type\":\"LOAD\"}";
  const std::string frame = encode_cast_message(SENDER_ID, "web-5", NS_MEDIA, payload);
  // The four-byte length header is dropped because decode_cast_message takes only the body.
  auto r = decode_cast_message(std::string_view(frame).substr(4));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->source_id, SENDER_ID);
  EXPECT_EQ(r->namespace_, NS_MEDIA);
  EXPECT_EQ(to_compact(r->payload), payload);
}

TEST(CastPayload, DeepNestingIsNotAccepted) {
  // nested(d) is an object whose "x" holds d - 1 nested arrays, so the deepest point is d levels.
  // For example nested(2) is {"type":"LOAD_FAILED","x":[]}.
  auto nested = [](size_t depth) {
    return R"({"type":"LOAD_FAILED","x":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  EXPECT_TRUE(parse_cast_payload(nested(64)).is_object());
  // 64 levels are accepted and 65 give null, and so does a depth of 200000.
  EXPECT_TRUE(parse_cast_payload(nested(65)).is_null());
  EXPECT_TRUE(parse_cast_payload(nested(200000)).is_null());
  // Brackets inside strings do not count.
  EXPECT_TRUE(parse_cast_payload(R"({"a":"[[[[\"[[[[)" + std::string(100, '[') + "\"}").is_object());
}

TEST(CastFrame, LengthLimitAndEarlyEnd) {
  // Key 0x3A is field 7 with wire type 2. For n = 0xFFFFF the length n - 4 = 1048571 takes three
  // varint bytes, so key, length and filler add up to exactly n. The minus four only holds when
  // that varint is three bytes long.
  auto frame_with_body_length = [](uint32_t n) {
    // A field 7 filler makes a valid body of exactly n bytes.
    std::string body = std::string("\x3a") + varint(n - 4);
    body += std::string(n - body.size(), 'z');
    return frame_of(body);
  };
  const std::string largest = frame_with_body_length(0xFFFFF);
  // 0xFFFFF = 1048575 is the largest body that is read.
  ASSERT_EQ(largest.size(), 4u + 1048575u);
  auto ok = read_frame(largest);
  ASSERT_TRUE(ok.ok()) << ok.error().message;
  EXPECT_TRUE(ok->payload.is_null());

  // Too large is refused from the header alone, before any body arrives.
  auto too_large = read_frame(std::string("\x00\x10\x00\x00", 4));
  // 0x00100000 = 1048576 is one byte over the largest body.
  ASSERT_FALSE(too_large.ok());
  EXPECT_EQ(too_large.error().message, "message too large");
  auto max_u32 = read_frame("\xff\xff\xff\xff");
  ASSERT_FALSE(max_u32.ok());
  EXPECT_EQ(max_u32.error().message, "message too large");

  // A zero-length body reads as an empty message with an empty namespace and a null payload.
  auto zero = read_frame(std::string(4, '\0'));
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(zero->namespace_, "");
  EXPECT_TRUE(zero->payload.is_null());

  // These inputs end before the header is complete, or, in the last one, after a header that
  // promises five body bytes but is followed by only two.
  for (std::string_view cut :
       {std::string_view(""), std::string_view("\x00\x00", 2), std::string_view("\x00\x00\x00\x05\x22\x03", 6)}) {
    auto r = read_frame(cut);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "early eof") << hex(cut);
  }
  // A body holding only a wire type 7 key is complete as a frame, so the decode error comes
  // through rather than early eof.
  auto bad = read_frame(frame_of("\x0f"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "bad cast message");
}

TEST(CastPayload, CompactSortedText) {
  // Keys come out sorted, with no spaces.
  Json pong = {{"type", "PONG"}};
  EXPECT_EQ(to_compact(pong), R"({"type":"PONG"})");
  Json status;
  status["type"] = "GET_STATUS";
  status["requestId"] = 1;
  EXPECT_EQ(to_compact(status), R"({"requestId":1,"type":"GET_STATUS"})");
  Json text = std::string("a/b\x01\x1f\b\t\n\f\r\"\\\x7f\xc3\xa9", 15);
  EXPECT_EQ(to_compact(text), "\"a/b\\u0001\\u001f\\b\\t\\n\\f\\r\\\"\\\\\x7f\xc3\xa9\"");
}

TEST(CastPayload, LoadRequestText) {
  // The URL is kept as given, space included. The title's quote and newline are escaped and its
  // UTF-8 is written raw. The second argument becomes requestId.
  const Json load = cast_load_request({.url = "http://198.51.100.1:8000/a b.mp4",
                                       .mime = "video/mp4",
                                       .title = "Say \"hi\"\nZo\xc3\xab \xd0\x96\xe6\x97\xa5"},
                                      7);
  EXPECT_EQ(to_compact(load),
            R"({"autoplay":true,"currentTime":0,"media":{"contentId":"http://198.51.100.1:8000/a b.mp4",)"
            R"("contentType":"video/mp4","metadata":{"metadataType":0,"title":"Say \"hi\"\nZo)"
            "\xc3\xab \xd0\x96\xe6\x97\xa5"
            R"("},"streamType":"BUFFERED"},"requestId":7,"type":"LOAD"})");
  // An empty mime and an empty title still appear as empty strings rather than being left out.
  EXPECT_EQ(to_compact(cast_load_request({.url = "u", .mime = "", .title = ""}, 1)),
            R"({"autoplay":true,"currentTime":0,"media":{"contentId":"u","contentType":"",)"
            R"("metadata":{"metadataType":0,"title":""},"streamType":"BUFFERED"},"requestId":1,"type":"LOAD"})");
}

TEST(CastPayload, LoadRequestWithSubtitles) {
  // A subtitle track adds activeTrackIds [1] and one TEXT track with id 1 and content type
  // text/vtt, both quoted names escaped.
  const Json load = cast_load_request({.url = "http://h/m.mp4",
                                       .mime = "video/mp4",
                                       .title = "M",
                                       .subtitles = CastTextTrack{"film \"en\".srt", "http://h/t/film_\"en\".vtt"}},
                                      3);
  EXPECT_EQ(
      to_compact(load),
      R"({"activeTrackIds":[1],"autoplay":true,"currentTime":0,"media":{"contentId":"http://h/m.mp4",)"
      R"("contentType":"video/mp4","metadata":{"metadataType":0,"title":"M"},"streamType":"BUFFERED",)"
      R"("tracks":[{"name":"film \"en\".srt","subtype":"SUBTITLES","trackContentId":"http://h/t/film_\"en\".vtt",)"
      R"("trackContentType":"text/vtt","trackId":1,"type":"TEXT"}]},"requestId":3,"type":"LOAD"})");
}

// A converted stream: the receiver learns its length from the LOAD, and a
// stream from a later time starts its clock there.
TEST(CastPayload, LoadRequestOfAConvertedStream) {
  // With duration and start set, duration appears inside media and currentTime becomes the start.
  // It is written as 30.0, a float, whereas the default is the integer 0.
  CastMedia media{.url = "http://h/t/f.mkv?start=30", .mime = "video/mp4", .title = "F"};
  media.duration = 95.5;
  media.start = 30;
  EXPECT_EQ(to_compact(cast_load_request(media, 4)),
            R"({"autoplay":true,"currentTime":30.0,"media":{"contentId":"http://h/t/f.mkv?start=30",)"
            R"("contentType":"video/mp4","duration":95.5,"metadata":{"metadataType":0,"title":"F"},)"
            R"("streamType":"BUFFERED"},"requestId":4,"type":"LOAD"})");
}

// Loading again from a status entry keeps what the receiver said of the
// media, whatever it holds, and the tracks that were on.
TEST(CastPayload, ReloadFromAStatusEntry) {
  const Json entry = Json::parse(
      R"({"mediaSessionId":3,"currentTime":12,"activeTrackIds":[1],"media":{"contentId":"http://h/t/f.mkv?start=0",)"
      R"("contentType":"video/mp4","duration":95.5,"streamType":"BUFFERED","metadata":{"title":"F","x":[1]},)"
      R"("tracks":[{"trackId":1,"type":"TEXT"}]}})");
  // The media object is copied as is, apart from contentId. activeTrackIds is kept, mediaSessionId
  // is dropped, no requestId is added, and currentTime comes from the argument as a float.
  EXPECT_EQ(to_compact(cast_reload_request(entry, "http://h/t/f.mkv?start=60", 60)),
            R"({"activeTrackIds":[1],"autoplay":true,"currentTime":60.0,"media":{"contentId":)"
            R"("http://h/t/f.mkv?start=60","contentType":"video/mp4","duration":95.5,)"
            R"("metadata":{"title":"F","x":[1]},"streamType":"BUFFERED","tracks":[{"trackId":1,"type":"TEXT"}]},)"
            R"("type":"LOAD"})");
  // A status without media still makes a LOAD of the address.
  EXPECT_EQ(to_compact(cast_reload_request(Json::parse(R"({"mediaSessionId":3})"), "u", 1)),
            R"({"autoplay":true,"currentTime":1.0,"media":{"contentId":"u"},"type":"LOAD"})");
}

TEST(CastPayload, StreamType) {
  // Matching is case-sensitive: lowercase mpegurl and uppercase DASH stay BUFFERED, while mpegURL
  // anywhere in the type gives LIVE.
  const std::pair<const char*, const char*> cases[] = {
      {"application/x-mpegURL", "LIVE"},
      {"application/dash+xml", "LIVE"},
      {"video/mp4", "BUFFERED"},
      {"", "BUFFERED"},
      {"application/vnd.apple.mpegurl", "BUFFERED"},
      {"audio/mpegurl", "BUFFERED"},
      {"x/DASH", "BUFFERED"},
      {"video/mpegURL-whatever", "LIVE"},
  };
  for (const auto& [mime, want] : cases) EXPECT_EQ(stream_type_for(mime), want) << mime;
}

TEST(CastStatus, ReceiverAppTransport) {
  // Only an appId that matches exactly, in the same case, counts. The first matching entry
  // decides, so a non-string transportId there gives nullopt even when a later match has one.
  // Applications given as an object, missing or empty, and a null message, all give nullopt.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"({"status":{"applications":[{"appId":"CC1AD845","transportId":"web-1"}]}})", "web-1"},
      {R"({"status":{"applications":[{"appId":"X","transportId":"web-0"},)"
       R"({"appId":"CC1AD845","transportId":"web-2"}]}})",
       "web-2"},
      {R"({"status":{"applications":[{"appId":"CC1AD845","transportId":7},)"
       R"({"appId":"CC1AD845","transportId":"web-3"}]}})",
       std::nullopt},
      {R"({"status":{"applications":[{"appId":"cc1ad845","transportId":"web-4"}]}})", std::nullopt},
      {R"({"status":{"applications":{"appId":"CC1AD845","transportId":"web-5"}}})", std::nullopt},
      {R"({"status":{}})", std::nullopt},
      {R"({"status":{"applications":[]}})", std::nullopt},
      {R"(null)", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(receiver_app_transport(Json::parse(text)), want) << text;
  }
}

TEST(CastStatus, MediaSession) {
  // Only the first status entry is read, and its id must be a JSON integer that fits int64. 2^63
  // is out, and so are 1.5, 2.0 and the string "5". A status object instead of an array also gives
  // nullopt.
  const std::pair<const char*, std::optional<int64_t>> cases[] = {
      {R"({"status":[{"mediaSessionId":5}]})", 5},
      {R"({"status":[{"mediaSessionId":-3}]})", -3},
      {R"({"status":[{"mediaSessionId":9223372036854775807}]})", INT64_MAX},
      {R"({"status":[{"mediaSessionId":9223372036854775808}]})", std::nullopt},
      {R"({"status":[{"mediaSessionId":1.5}]})", std::nullopt},
      {R"({"status":[{"mediaSessionId":2.0}]})", std::nullopt},
      {R"({"status":[{"mediaSessionId":"5"}]})", std::nullopt},
      {R"({"status":[{}, {"mediaSessionId":5}]})", std::nullopt},
      {R"({"status":[]})", std::nullopt},
      {R"({"status":{"mediaSessionId":5}})", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(media_session_in(Json::parse(text)), want) << text;
  }
}

}  // namespace
}  // namespace kc
