#include <gtest/gtest.h>

#include "convert/sink_list.hpp"

namespace kc {
namespace {

TEST(SinkList, ReadsHttpEntries) {
  // As renderers send it: spaces and line breaks around entries, other
  // transports, flags after the profile, a profile-less entry.
  const SinkList list = parse_sink_list(
      " http-get:*:video/mpeg:DLNA.ORG_PN=AVC_TS_HD_50_AC3_ISO;DLNA.ORG_FLAGS=8d500000000000000000000000000000,\n"
      "rtsp-rtp-udp:*:video/mp4:*,"
      "HTTP-GET:*:Video/MP4:DLNA.ORG_OP=01;DLNA.ORG_PN=AVC_MP4_HP_HD_AAC,"
      "http-get:*:audio/mpeg:*,"
      "http-get:*:video/x-matroska; codecs=avc1:*,"
      "internal:192.168.1.2:video/avi:*");
  EXPECT_FALSE(list.trusts_everything);
  ASSERT_EQ(list.entries.size(), 4u);
  EXPECT_EQ(list.entries[0].mime, "video/mpeg");
  EXPECT_EQ(list.entries[0].profile, "AVC_TS_HD_50_AC3_ISO");
  EXPECT_EQ(list.entries[1].mime, "video/mp4");
  EXPECT_EQ(list.entries[1].profile, "AVC_MP4_HP_HD_AAC");
  EXPECT_EQ(list.entries[2].mime, "audio/mpeg");
  EXPECT_EQ(list.entries[2].profile, "");
  EXPECT_EQ(list.entries[3].mime, "video/x-matroska");
}

TEST(SinkList, WhatIsTrusted) {
  struct Case {
    const char* text;
    bool trusted;
  };
  const Case cases[] = {
      {"", true},
      {"   ", true},
      {"http-get:*:*:*", true},
      {"http-get:*:video/mp4:*,http-get:*:*:*", true},
      {"rtsp-rtp-udp:*:video/mp4:*", true},  // nothing said about HTTP
      {"garbage,,,:::", true},
      {"http-get:*:*:DLNA.ORG_PN=MP3", false},  // any type, one profile
      {"http-get:*:video/mp4:*", false},
      {"http-get:*:video/mp4", true},  // malformed: three fields
  };
  for (const auto& c : cases) EXPECT_EQ(parse_sink_list(c.text).trusts_everything, c.trusted) << c.text;
}

}  // namespace
}  // namespace kc
