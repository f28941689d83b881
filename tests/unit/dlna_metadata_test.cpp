/*
 * Tests for the DLNA text helpers. They cover clock times in both directions, the UPnP class and
 * protocolInfo chosen from a MIME type, the DIDL-Lite item sent as metadata with its escaping, its
 * subtitle and converted-stream variants, and the SOAP envelope for an AVTransport action.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "dlna/dlna.hpp"

namespace kc {
namespace {

// The largest uint64_t, used to test formatting of huge values and saturation on parse.
constexpr uint64_t MAX = std::numeric_limits<uint64_t>::max();

TEST(ClockTime, Format) {
  const struct {
    uint64_t secs;
    const char* text;
  } cases[] = {
      {0, "00:00:00"},    {59, "00:00:59"},    {75, "00:01:15"},      {3599, "00:59:59"},
      {3723, "01:02:03"}, {86399, "23:59:59"}, {360000, "100:00:00"}, {MAX, "5124095576030431:00:15"},
  };
  // Hours do not wrap at 24 and may run past two digits. MAX is 5124095576030431 hours with 15
  // seconds left over, since 5124095576030431 * 3600 = 18446744073709551600.
  for (const auto& c : cases) EXPECT_EQ(format_clock_time(c.secs), c.text) << c.secs;
}

// Fields are read right to left as seconds, minutes and hours, with units 1, 60 and 3600, and each
// further field counts 60 times more. A fraction after '.' is dropped. A field counts 0 unless it
// is plain digits after at most one '+' and fits in 64 bits. For example, "1:x:03" gives 3600 + 0
// + 3 = 3603.
TEST(ClockTime, Parse) {
  const struct {
    const char* text;
    uint64_t secs;
  } cases[] = {
      {"0:01:30", 90},
      {"01:02:03.500", 3723},
      {"0:00:42.120", 42},
      {"1:30:00", 5400},
      {"90", 90},
      {"", 0},
      {".5", 0},
      {"NOT_IMPLEMENTED", 0},
      {"1:2:3", 3723},
      {"0:75:00", 4500},    // fields may exceed 59
      {"+1:+02:03", 3723},  // a leading plus is a sign, not garbage
      {"-1:00:10", 10},     // a minus makes the field 0
      {"1: 2:03", 3603},    // so do spaces
      {"1:x:03", 3603},
      {"++1:00", 0},
      {"1::5", 3605},          // an empty field is 0
      {"1:00:00:00", 216000},  // a fourth field counts 60*3600 seconds
      {"18446744073709551615", MAX},
      {"18446744073709551616", 0},  // does not fit: the field counts 0
      {"1:18446744073709551616:7", 3607},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_clock_time(c.text), c.secs) << c.text;
}

TEST(ClockTime, ParseSaturatesInsteadOfWrapping) {
  // Each of these would wrap around in plain 64-bit arithmetic.
  EXPECT_EQ(parse_clock_time("18446744073709551615:00"), MAX);
  EXPECT_EQ(parse_clock_time("18446744073709551615:18446744073709551615"), MAX);
  // 5124095576030432 hours is one hour past what 64 bits can hold, so the sum saturates at MAX.
  EXPECT_EQ(parse_clock_time("5124095576030432:00:00"), MAX);
  EXPECT_EQ(parse_clock_time("18446744073709551615:1"), MAX);

  // Many fields: the unit overflows long before the first one is reached.
  std::string many = "1";
  for (int i = 0; i < 40; ++i) many += ":00";
  // There are 41 fields, so the leading 1 has a unit of 60^40, far beyond 64 bits.
  EXPECT_EQ(parse_clock_time(many), MAX);
  // ...but a zero there adds nothing, however large its unit.
  many[0] = '0';
  // With a 0 in front, the huge unit multiplies nothing, and only the final 7 seconds count.
  EXPECT_EQ(parse_clock_time(many + ":07"), 7u);
}

TEST(ClockTime, RoundTrip) {
  for (uint64_t s : {0ull, 1ull, 59ull, 60ull, 3600ull, 3723ull, 360000ull, 1234567890ull}) {
    // Formatting and then parsing must give back the same number of seconds.
    EXPECT_EQ(parse_clock_time(format_clock_time(s)), s);
  }
}

TEST(UpnpClass, Table) {
  const struct {
    const char* mime;
    const char* cls;
  } cases[] = {
      {"audio/mpeg", "object.item.audioItem.musicTrack"},
      {"audio/", "object.item.audioItem.musicTrack"},
      {"image/jpeg", "object.item.imageItem.photo"},
      {"video/mp4", "object.item.videoItem"},
      {"application/vnd.apple.mpegurl", "object.item.videoItem"},
      {"Audio/MPEG", "object.item.videoItem"},
      {"audio", "object.item.videoItem"},
      {" audio/mpeg", "object.item.videoItem"},
      {"", "object.item.videoItem"},
  };
  // Only the exact lower-case prefixes "audio/" and "image/" are recognised. Anything else,
  // including an empty MIME, falls back to the video item class.
  for (const auto& c : cases) EXPECT_EQ(upnp_class_for(c.mime), c.cls) << c.mime;
}

TEST(DidlLite, ProtocolInfo) {
  EXPECT_EQ(protocol_info_for("video/mp4"),
            "http-get:*:video/mp4:DLNA.ORG_OP=01;DLNA.ORG_FLAGS=01700000000000000000000000000000");
  // The MIME goes between the third and fourth colons unchanged, even when it is empty.
  EXPECT_EQ(protocol_info_for(""), "http-get:*::DLNA.ORG_OP=01;DLNA.ORG_FLAGS=01700000000000000000000000000000");
}

TEST(DidlLite, WholeTextWithEscapes) {
  // The title and URL are escaped for XML, so & < > and the apostrophe become entities. The item
  // id and parentID are fixed.
  EXPECT_EQ(didl_lite_metadata(
                {.url = "http://192.168.1.10:8000/a.mp4?x=1&y=2", .mime = "video/mp4", .title = "Tom & Jerry's <1>"}),
            "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
            "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
            "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\">"
            "<item id=\"korvo\" parentID=\"0\" restricted=\"1\">"
            "<dc:title>Tom &amp; Jerry&apos;s &lt;1&gt;</dc:title>"
            "<upnp:class>object.item.videoItem</upnp:class>"
            "<res protocolInfo=\"http-get:*:video/mp4:DLNA.ORG_OP=01;DLNA.ORG_FLAGS=01700000000000000000000000000000\">"
            "http://192.168.1.10:8000/a.mp4?x=1&amp;y=2</res></item></DIDL-Lite>");
}

TEST(DidlLite, WithSubtitles) {
  // A subtitle URL adds one more namespace on the root, a second res typed text/srt, and a caption
  // element. Both new elements hold the escaped subtitle URL.
  EXPECT_EQ(
      didl_lite_metadata(
          {.url = "http://h:1/t/a.mp4", .mime = "video/mp4", .title = "A", .subtitle_url = "http://h:1/t/a&b.srt"}),
      "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
      "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
      "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" xmlns:sec=\"http://www.sec.co.kr/\">"
      "<item id=\"korvo\" parentID=\"0\" restricted=\"1\">"
      "<dc:title>A</dc:title>"
      "<upnp:class>object.item.videoItem</upnp:class>"
      "<res protocolInfo=\"http-get:*:video/mp4:DLNA.ORG_OP=01;DLNA.ORG_FLAGS=01700000000000000000000000000000\">"
      "http://h:1/t/a.mp4</res>"
      "<res protocolInfo=\"http-get:*:text/srt:*\">http://h:1/t/a&amp;b.srt</res>"
      "<sec:CaptionInfoEx sec:type=\"srt\">http://h:1/t/a&amp;b.srt</sec:CaptionInfoEx>"
      "</item></DIDL-Lite>");
}

// A converted stream: time seeking only, and the length the stream cannot tell.
TEST(DidlLite, ConvertedStream) {
  DlnaMedia media{.url = "http://h:1/t/a.mkv?start=0", .mime = "video/mpeg", .title = "A"};
  // 5025.5 s is 1 h 23 min 45.5 s, written as 1:23:45.500 in the duration attribute.
  media.duration = 5025.5;
  // Time-seek-only changes DLNA.ORG_OP from 01 to 10 and adds DLNA.ORG_CI=1 before the flags.
  media.time_seek_only = true;
  EXPECT_EQ(didl_lite_metadata(media),
            "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
            "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
            "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\">"
            "<item id=\"korvo\" parentID=\"0\" restricted=\"1\">"
            "<dc:title>A</dc:title>"
            "<upnp:class>object.item.videoItem</upnp:class>"
            "<res protocolInfo=\"http-get:*:video/mpeg:DLNA.ORG_OP=10;DLNA.ORG_CI=1;"
            "DLNA.ORG_FLAGS=01700000000000000000000000000000\" duration=\"1:23:45.500\">"
            "http://h:1/t/a.mkv?start=0</res></item></DIDL-Lite>");
}

TEST(DidlLite, ResourceDuration) {
  // Durations are rounded to milliseconds before they are split. So 59.9996 becomes 60.000 and
  // carries into a full minute, 0.0004 rounds to zero, and negative values clamp to zero. Hours
  // have no leading zero.
  const std::pair<double, const char*> cases[] = {
      {0, "0:00:00.000"},    {0.0004, "0:00:00.000"}, {59.9996, "0:01:00.000"},
      {3600, "1:00:00.000"}, {-3, "0:00:00.000"},     {360000.25, "100:00:00.250"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(format_resource_duration(seconds), text) << seconds;
}

TEST(DidlLite, MimeWithQuoteIsEscapedInsideTheAttribute) {
  const std::string didl = didl_lite_metadata({.url = "u", .mime = "video/x\"y", .title = "t"});
  // The quote inside the MIME must not end the protocolInfo attribute early.
  EXPECT_NE(didl.find("protocolInfo=\"http-get:*:video/x&quot;y:DLNA"), std::string::npos) << didl;
}

TEST(SoapEnvelope, PauseExactBytes) {
  // An empty argument string still yields InstanceID 0 inside an action element named after the
  // first argument.
  EXPECT_EQ(soap_envelope("Pause", ""),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
            "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
            "<s:Body><u:Pause xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\">"
            "<InstanceID>0</InstanceID></u:Pause></s:Body></s:Envelope>");
}

}  // namespace
}  // namespace kc
