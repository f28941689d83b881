/*
 * Tests how the share answers what a screen asks of it and writes those answers to the wire. DLNA
 * extra headers appear only when asked for. Subtitles are served from memory under their own
 * routes. `files_to_share` lays the media and subtitle routes out under a token, and
 * `media_answer` folds file-open failures into a status. The ShareAnswers fixture builds one share
 * under token "t" with a caption URL set, as a caller would set it. `addressed_by` walks
 * `share_routes` in order, and `serialize_answer` stamps the Date, chooses the Connection line and
 * writes the body only when the answer is not head-only.
 */
#include <gtest/gtest.h>

#include <string>

#include "serve/share_answers.hpp"

namespace kc {
namespace {

// As the share's server sends an answer: "Connection: close" in HTTP/1.0 too.
std::string serialize_answer(const Answer& a, unsigned version, bool keep_alive, int64_t now) {
  std::string out;
  // `now` becomes the Date field. With HTTP/1.1 keep-alive no Connection line is written, while
  // HTTP/1.0 keep-alive gets "Connection: keep-alive".
  append_wire(out, share_response(a, now), version, connection_field(version, keep_alive, true), !a.head_only);
  return out;
}

// The header sent when the content-features ask is "1".
const std::pair<std::string, std::string> FEATURES = {
    "contentFeatures.dlna.org", "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000"};

// DlnaAsks holds the content-features ask, the transfer mode and the caption ask. Content features
// are sent only for "1", ignoring surrounding spaces. Known transfer modes are echoed with their
// capitalization fixed ("background" becomes "Background"), and unknown ones are dropped. A
// caption header needs both the ask and a caption address. The output order is fixed: features,
// transfer mode, caption.
TEST(DlnaMediaHeaders, OnlyWhatIsAsked) {
  using H = Headers;
  const struct {
    const char* what;
    DlnaAsks asks;
    std::string caption;
    H want;
  } cases[] = {
      {"nothing asked", {}, "http://a/s.srt", {}},
      {"content features", {"1", {}, {}}, "", {FEATURES}},
      {"content features, spaces around", {" 1 ", {}, {}}, "", {FEATURES}},
      {"content features, other value", {"0", {}, {}}, "", {}},
      {"transfer modes echoed", {{}, "Streaming", {}}, "", {{"transferMode.dlna.org", "Streaming"}}},
      {"", {{}, "Interactive", {}}, "", {{"transferMode.dlna.org", "Interactive"}}},
      {"", {{}, "background", {}}, "", {{"transferMode.dlna.org", "Background"}}},
      {"unknown transfer mode", {{}, "Bulk", {}}, "", {}},
      {"caption address", {{}, {}, "1"}, "http://a/s.srt", {{"CaptionInfo.sec", "http://a/s.srt"}}},
      {"caption asked, no subtitles", {{}, {}, "1"}, "", {}},
      {"all three, in order",
       {"1", "Streaming", "1"},
       "u",
       {FEATURES, {"transferMode.dlna.org", "Streaming"}, {"CaptionInfo.sec", "u"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(dlna_media_headers(c.asks, c.caption), c.want) << c.what;
}

TEST(SubtitleTexts, RoutesTypesAndCors) {
  SubtitleFile file{"film en.srt", "WEBVTT\n", "1\n00:00:01,000 --> 00:00:02,000\nA\n", 784111777};
  // A VTT text comes first and a SubRip text second, both named from the subtitle file with spaces
  // turned to underscores.
  const auto texts = subtitle_texts(file, "0123456789abcdef");
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0].route, "/0123456789abcdef/subtitles/film_en.vtt");
  EXPECT_EQ(texts[0].content_type, "text/vtt");
  EXPECT_EQ(texts[0].body, "WEBVTT\n");
  // Only the VTT text carries a CORS header; the SubRip text has none.
  EXPECT_EQ(texts[0].headers, (Headers{{"Access-Control-Allow-Origin", "*"}}));
  EXPECT_EQ(texts[1].route, "/0123456789abcdef/subtitles/film_en.srt");
  EXPECT_EQ(texts[1].content_type, "text/srt");
  EXPECT_EQ(texts[1].facts.size, file.subrip.size());
  EXPECT_EQ(texts[1].facts.modified, 784111777);
  EXPECT_TRUE(texts[1].headers.empty());
  // A name that is only ".srt" gets ".vtt" appended rather than its extension replaced.
  EXPECT_EQ(subtitle_texts({".srt", "", "", {}}, "t")[0].route, "/t/subtitles/.srt.vtt");
}

TEST(FilesToShare, RoutesUnderTheToken) {
  const SubtitleFile subs{"film.srt", "WEBVTT\n", "", {}};
  // The media route is the token plus the shared name, and the content type comes from the
  // extension in any case. Subtitle routes sit under the token's "subtitles" path.
  const SharedFiles both = files_to_share("/videos/my film.MKV", subs, "0123456789abcdef");
  EXPECT_EQ(both.path, "/videos/my film.MKV");
  EXPECT_EQ(both.route, "/0123456789abcdef/my_film.MKV");
  EXPECT_EQ(both.content_type, "video/x-matroska");
  ASSERT_EQ(both.texts.size(), 2u);
  EXPECT_EQ(both.texts[1].route, "/0123456789abcdef/subtitles/film.srt");
  // The caption URL stays empty until the caller sets it, and the fetched flag starts false.
  EXPECT_TRUE(both.caption_url.empty());
  ASSERT_TRUE(both.fetched);
  EXPECT_FALSE(both.fetched->load());

  // With no media path there is no media route; with no subtitles there are no texts.
  const SharedFiles subtitles_alone = files_to_share(std::nullopt, subs, "t");
  EXPECT_TRUE(subtitles_alone.route.empty());
  EXPECT_EQ(subtitles_alone.texts.size(), 2u);
  EXPECT_TRUE(files_to_share("/a.mp4", std::nullopt, "t").texts.empty());
  // Two shares never share the flag.
  EXPECT_NE(files_to_share("/a.mp4", std::nullopt, "t").fetched, files_to_share("/a.mp4", std::nullopt, "t").fetched);
}

// A share of "/t/film.mp4" with the subtitles of "film.srt".
class ShareAnswers : public ::testing::Test {
 protected:
  // Built afresh for each test by an immediately invoked lambda.
  const SharedFiles files = [] {
    SharedFiles f = files_to_share("/v/film.mp4", SubtitleFile{"film.srt", "WEBVTT\n\nhello", "1\n", 784111777}, "t");
    f.caption_url = "http://192.0.2.1:8765/t/subtitles/film.srt";
    return f;
  }();

  static std::optional<std::string> header(const Answer& a, std::string_view name) {
    for (const auto& [n, v] : a.headers) {
      if (n == name) return v;
    }
    return std::nullopt;
  }
};

// What a target reaches through the share's route table, picked as the
// server picks: the first route that takes it.
struct Addressed {
  // `text` points into the SharedFiles that was searched, so it is valid only while that object
  // lives.
  const ServedText* text = nullptr;
  bool media = false;
  bool anything() const { return text || media; }
};
// Returns what the first accepting route reaches. A route without a text is the media route.
Addressed addressed_by(std::string_view target, const SharedFiles& files) {
  for (const auto& route : share_routes(files))
    if (route.takes(target)) return {route.text, route.text == nullptr};
  return {};
}

TEST_F(ShareAnswers, WhatATargetAddresses) {
  const struct {
    const char* target;
    int text;
    bool media;
  } cases[] = {
      {"/t/film.mp4", -1, true},
      {"/t/film.mp4?x=1", -1, true},
      {"http://host:8765/t/film.mp4", -1, true},
      {"/t/subtitles/film.vtt", 0, false},
      {"/t/subtitles/film%2Esrt", 1, false},
      {"/t/film.mp", -1, false},
      {"/", -1, false},
      {"/t/subtitles/film.vtt/", -1, false},
  };
  // A text index of -1 means no text; "film%2Esrt" decodes to film.srt and reaches the SubRip
  // text.
  for (const auto& c : cases) {
    const Addressed to = addressed_by(c.target, files);
    EXPECT_EQ(to.text, c.text < 0 ? nullptr : &files.texts[static_cast<size_t>(c.text)]) << c.target;
    EXPECT_EQ(to.media, c.media) << c.target;
    EXPECT_EQ(to.anything(), c.text >= 0 || c.media) << c.target;
  }
  // A subtitle route wins over the media file, and of two texts the last does.
  SharedFiles clash = files;
  clash.route = clash.texts[0].route;
  clash.texts[1].route = clash.texts[0].route;
  const Addressed to = addressed_by(clash.route, clash);
  // With all three routes equal, the second text wins. Since the first accepting route is taken,
  // `share_routes` lists texts ahead of the media route and the later text ahead of the earlier.
  EXPECT_EQ(to.text, &clash.texts[1]);
  EXPECT_FALSE(to.media);
  // Subtitles alone: no media route to match.
  EXPECT_FALSE(addressed_by("/", files_to_share(std::nullopt, SubtitleFile{}, "t")).anything());
}

TEST_F(ShareAnswers, TextFromMemory) {
  // A range cuts the body itself: 8- of 13 bytes is bytes 8 through 12, "hello". The length is the
  // cut body's, and nothing is left to stream from a file.
  const ServedText& vtt = files.texts[0];  // "WEBVTT\n\nhello", 13 bytes
  const struct {
    const char* method;
    std::optional<std::string_view> range;
    unsigned status;
    const char* body;
  } cases[] = {
      {"GET", std::nullopt, 200, "WEBVTT\n\nhello"},
      {"GET", "bytes=8-", 206, "hello"},
      {"GET", "bytes=0-5", 206, "WEBVTT"},
      {"HEAD", "bytes=8-", 206, "hello"},  // left out on the wire, as the answer says
      {"GET", "bytes=99-", 416, ""},
  };
  for (const auto& c : cases) {
    const Answer a = text_answer(RequestFacts{c.method, c.range, {}, {}, {}}, vtt);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.range.value_or("-");
    EXPECT_EQ(a.body, c.body) << c.method << " " << c.range.value_or("-");
    EXPECT_EQ(a.content_length, std::string_view(c.body).size()) << c.range.value_or("-");
    EXPECT_FALSE(a.part);  // nothing follows from a file
    EXPECT_EQ(header(a, "Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(header(a, "Content-Type"), "text/vtt");
  }
  EXPECT_EQ(header(text_answer(RequestFacts{"GET", {}, {}, {}, {}}, files.texts[1]), "Content-Type"), "text/srt");
}

TEST_F(ShareAnswers, MediaFile) {
  const FileFacts file{1000, 784111777};
  const DlnaAsks asks{"1", "Streaming", "1"};
  const auto answer = [&](OpenFailure failure, std::optional<std::string_view> range = {},
                          std::optional<std::string_view> ims = {}) {
    return media_answer(RequestFacts{"GET", range, ims, {}, {}}, asks, failure, file, files);
  };
  // A missing file gives 404; running out of descriptors, or any other failure, gives 500 with
  // nothing to stream.
  EXPECT_EQ(answer(OpenFailure::Missing).status, 404u);
  EXPECT_EQ(answer(OpenFailure::OutOfDescriptors).status, 500u);  // still none after the wait
  EXPECT_EQ(answer(OpenFailure::Other).status, 500u);
  EXPECT_FALSE(answer(OpenFailure::Other).part);

  const struct {
    std::optional<std::string_view> range, ims;
    unsigned status;
    bool dlna;
  } cases[] = {
      {{}, {}, 200, true},
      {"bytes=10-19", {}, 206, true},
      {"bytes=5000-", {}, 416, false},
      {{}, "Sun, 06 Nov 1994 08:49:37 GMT", 304, false},
  };
  for (const auto& c : cases) {
    const Answer a = answer(OpenFailure::None, c.range, c.ims);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(header(a, "Content-Type"), c.status == 304 ? std::nullopt : std::optional<std::string>("video/mp4"));
    // DLNA headers ride on 200 and 206 only, and a 304 also drops Content-Type.
    EXPECT_EQ(header(a, "transferMode.dlna.org").has_value(), c.dlna) << c.status;
    EXPECT_EQ(header(a, "CaptionInfo.sec"), c.dlna ? std::optional(files.caption_url) : std::nullopt) << c.status;
  }
  // The part carries the requested range for the server to stream.
  EXPECT_EQ(answer(OpenFailure::None, "bytes=10-19").part, (ByteRange{10, 19}));
}

TEST(SerializeAnswer, HeadBodyAndConnection) {
  Answer a;
  a.status = 206;
  a.headers = {{"Content-Type", "video/mp4"}, {"Content-Range", "bytes 0-9/100"}};
  a.content_length = 10;
  a.part = ByteRange{0, 9};
  // The head is the status line, the answer's headers in their order, Content-Length, then Date;
  // an optional Connection line and the blank line follow.
  const std::string fields =
      " 206 Partial Content\r\nContent-Type: video/mp4\r\nContent-Range: bytes 0-9/100\r\nContent-Length: 10\r\n"
      "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n";
  const struct {
    unsigned version;
    bool keep_alive;
    std::string connection;
  } cases[] = {
      {11, true, ""},
      {11, false, "Connection: close\r\n"},
      {10, true, "Connection: keep-alive\r\n"},
      {10, false, "Connection: close\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serialize_answer(a, c.version, c.keep_alive, 784111777),
              (c.version == 10 ? "HTTP/1.0" : "HTTP/1.1") + fields + c.connection + "\r\n")
        << c.version << " " << c.keep_alive;
  }

  // The short body follows the head, except for HEAD and 304.
  Answer text = not_found();
  text.body = "gone";
  text.content_length = 4;
  // Body after the blank line; a head-only answer ends there, and a 304 writes neither
  // Content-Length nor its body.
  EXPECT_TRUE(serialize_answer(text, 11, true, 0).ends_with("\r\n\r\ngone"));
  text.head_only = true;
  EXPECT_TRUE(serialize_answer(text, 11, true, 0)
                  .ends_with("Content-Length: 4\r\nDate: Thu, 01 Jan 1970 00:00:00 GMT\r\n\r\n"));
  EXPECT_FALSE(answer_has_body(text));
  Answer not_modified;
  not_modified.status = 304;
  not_modified.send_content_length = false;
  not_modified.body = "x";
  EXPECT_EQ(serialize_answer(not_modified, 11, false, 0),
            "HTTP/1.1 304 Not Modified\r\nDate: Thu, 01 Jan 1970 00:00:00 GMT\r\nConnection: close\r\n\r\n");
  EXPECT_FALSE(answer_has_body(not_modified));
}

TEST(UnreadableRequest, RefusedUnlessHttp2) {
  std::string refusal;
  // The refusal is a 400 with Content-Length 0 that closes the connection.
  append_wire(refusal, bad_request_response(), 11, ConnectionField::Close, true);
  EXPECT_EQ(refusal, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(refuses_unreadable("GARBAGE\r\n\r\n"));
  EXPECT_TRUE(refuses_unreadable(""));
  EXPECT_TRUE(refuses_unreadable("PRI * HTTP/2"));  // not the whole preface line
  // Only the complete HTTP/2 client connection preface escapes the refusal. A partial first line,
  // an empty buffer or garbage is refused.
  EXPECT_FALSE(refuses_unreadable("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"));
}

}  // namespace
}  // namespace kc
