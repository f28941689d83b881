#include <gtest/gtest.h>

#include <string>

#include "serve/share_answers.hpp"

namespace kc {
namespace {

const std::pair<std::string, std::string> FEATURES = {
    "contentFeatures.dlna.org", "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000"};

TEST(DlnaMediaHeaders, OnlyWhatIsAsked) {
  using H = Headers;
  const struct { const char* what; DlnaAsks asks; std::string caption; H want; } cases[] = {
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
      {"all three, in order", {"1", "Streaming", "1"}, "u",
       {FEATURES, {"transferMode.dlna.org", "Streaming"}, {"CaptionInfo.sec", "u"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(dlna_media_headers(c.asks, c.caption), c.want) << c.what;
}

TEST(SubtitleTexts, RoutesTypesAndCors) {
  SubtitleFile file{"film en.srt", "WEBVTT\n", "1\n00:00:01,000 --> 00:00:02,000\nA\n", 784111777};
  const auto texts = subtitle_texts(file, "0123456789abcdef");
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0].route, "/0123456789abcdef/subtitles/film_en.vtt");
  EXPECT_EQ(texts[0].content_type, "text/vtt");
  EXPECT_EQ(texts[0].body, "WEBVTT\n");
  EXPECT_EQ(texts[0].headers, (Headers{{"Access-Control-Allow-Origin", "*"}}));
  EXPECT_EQ(texts[1].route, "/0123456789abcdef/subtitles/film_en.srt");
  EXPECT_EQ(texts[1].content_type, "text/srt");
  EXPECT_EQ(texts[1].facts.size, file.subrip.size());
  EXPECT_EQ(texts[1].facts.modified, 784111777);
  EXPECT_TRUE(texts[1].headers.empty());
  EXPECT_EQ(subtitle_texts({".srt", "", "", {}}, "t")[0].route, "/t/subtitles/.srt.vtt");
}

}  // namespace
}  // namespace kc
