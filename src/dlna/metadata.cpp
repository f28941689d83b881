/*
 * Builds the DIDL-Lite text a renderer is handed, with its UPnP class and protocolInfo picked from
 * the MIME type, and converts between seconds and the clock-time texts DLNA uses. The saturating
 * helpers keep parse_clock_time from wrapping on many or large fields. parse_clock_time reads back
 * what format_clock_time writes, since hours are never capped.
 */
#include <cstdio>
#include <limits>

#include "dlna/dlna.hpp"
#include "text/text.hpp"
#include "text/xml.hpp"

namespace kc {

namespace {

constexpr uint64_t U64_MAX = std::numeric_limits<uint64_t>::max();

// Clamps instead of wrapping: with a = U64_MAX - 1 and b = 5 the test a > U64_MAX - 5 holds and
// U64_MAX comes back.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > U64_MAX - b ? U64_MAX : a + b; }

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  // Zero is handled first because the overflow test divides by b.
  if (a == 0 || b == 0) return 0;
  return a > U64_MAX / b ? U64_MAX : a * b;
}

// Unsigned decimal with an optional leading "+"; anything else is 0.
uint64_t clock_field(std::string_view piece) { return parse_whole_u64(piece).value_or(0); }

}  // namespace

std::string upnp_class_for(std::string_view mime) {
  // Anything neither audio nor image, an empty or unknown MIME included, is announced as video.
  if (mime.starts_with("audio/")) return "object.item.audioItem.musicTrack";
  if (mime.starts_with("image/")) return "object.item.imageItem.photo";
  return "object.item.videoItem";
}

std::string protocol_info_for(std::string_view mime, bool time_seek_only) {
  std::string out = "http-get:*:";
  // The MIME goes in unescaped; didl_lite_metadata escapes the whole value when it puts it in an
  // attribute.
  out += mime;
  // A converted stream: time seeking only, and converted by us.
  out += time_seek_only ? ":DLNA.ORG_OP=10;DLNA.ORG_CI=1" : ":DLNA.ORG_OP=01";
  out += ";DLNA.ORG_FLAGS=01700000000000000000000000000000";
  return out;
}

std::string didl_lite_metadata(const DlnaMedia& media) {
  std::string out =
      "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
      "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
      "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\"";
  // The extra namespace is declared only with subtitles, the one case whose caption element uses
  // its prefix.
  if (media.subtitle_url) out += " xmlns:sec=\"http://www.sec.co.kr/\"";
  out += "><item id=\"korvo\" parentID=\"0\" restricted=\"1\"><dc:title>";
  out += xml_escape(media.title);
  out += "</dc:title><upnp:class>";
  out += upnp_class_for(media.mime);
  out += "</upnp:class><res protocolInfo=\"";
  // Escaped because protocolInfo sits inside an attribute and its MIME text comes from the caller.
  out += xml_escape(protocol_info_for(media.mime, media.time_seek_only));
  out += "\"";
  // Only when the caller knows the length; otherwise the attribute is left out.
  if (media.duration) out += " duration=\"" + format_resource_duration(*media.duration) + "\"";
  out += ">";
  out += xml_escape(media.url);
  out += "</res>";
  if (media.subtitle_url) {
    // Escaped once and used in both the second resource and the caption element.
    const std::string address = xml_escape(*media.subtitle_url);
    out += "<res protocolInfo=\"http-get:*:text/srt:*\">" + address + "</res>";
    out += "<sec:CaptionInfoEx sec:type=\"srt\">" + address + "</sec:CaptionInfoEx>";
  }
  out += "</item></DIDL-Lite>";
  return out;
}

std::string format_resource_duration(double seconds) {
  // Rounded to milliseconds; zero, negative, NaN and 1e15 or more all become 0, so the cast cannot
  // overflow. Example: 75.4996 gives 75500 ms, printed "0:01:15.500".
  const uint64_t ms = seconds > 0 && seconds < 1e15 ? static_cast<uint64_t>(seconds * 1000 + 0.5) : 0;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%llu:%02llu:%02llu.%03llu", static_cast<unsigned long long>(ms / 3600000),
                static_cast<unsigned long long>(ms / 60000 % 60), static_cast<unsigned long long>(ms / 1000 % 60),
                static_cast<unsigned long long>(ms % 1000));
  return buf;
}

std::string format_clock_time(uint64_t seconds) {
  char buf[48];
  // Hours are not capped at two digits: 360000 seconds prints "100:00:00".
  std::snprintf(buf, sizeof buf, "%02llu:%02llu:%02llu", static_cast<unsigned long long>(seconds / 3600),
                static_cast<unsigned long long>(seconds % 3600 / 60), static_cast<unsigned long long>(seconds % 60));
  return buf;
}

uint64_t parse_clock_time(std::string_view text) {
  // Everything from the first dot on is dropped, so fractions never round up: "0:00:59.9" gives
  // 59.
  text = text.substr(0, text.find('.'));
  uint64_t total = 0;
  uint64_t unit = 1;
  bool first = true;
  // Fields from the last to the first, each worth 60 times the one after it.
  for (;;) {
    const size_t colon = text.rfind(':');
    const std::string_view piece = colon == std::string_view::npos ? text : text.substr(colon + 1);
    // The multiplier grows from the second field on: for "1:02:03" the pieces 03, 02 and 1 get 1,
    // 60 and 3600, summing to 3723.
    if (!first) unit = saturating_mul(unit, 60);
    first = false;
    // Each product and the running sum are clamped, so many fields or a huge leading field stop at
    // UINT64_MAX.
    total = saturating_add(total, saturating_mul(clock_field(piece), unit));
    // A text without a colon is a single seconds field; an empty text reaches clock_field and
    // counts as 0.
    if (colon == std::string_view::npos) break;
    text = text.substr(0, colon);
  }
  return total;
}

}  // namespace kc
