/*
 * Reads a DLNA renderer's Sink protocolInfo text into the MIME types and DLNA profiles it accepts
 * over HTTP. parse_sink_list splits the text at commas and each entry at its first three colons.
 * It keeps http-get entries that name a MIME type, and profile_of takes DLNA.ORG_PN from the
 * fourth field.
 */
#include "convert/sink_list.hpp"

#include "text/text.hpp"

namespace kc {

namespace {

// "DLNA.ORG_PN=AVC_TS_HD_EU_ISO;DLNA.ORG_OP=01" → "AVC_TS_HD_EU_ISO".
std::string profile_of(std::string_view info) {
  // Pairs are separated by ';', names compared ignoring case and spaces; the first DLNA.ORG_PN
  // wins.
  while (!info.empty()) {
    const size_t end = info.find(';');
    const std::string_view pair = trim_ascii(info.substr(0, end));
    const size_t eq = pair.find('=');
    if (eq != std::string_view::npos && iequals_ascii(trim_ascii(pair.substr(0, eq)), "DLNA.ORG_PN"))
      return std::string(trim_ascii(pair.substr(eq + 1)));
    if (end == std::string_view::npos) break;
    info.remove_prefix(end + 1);
  }
  return "";
}

}  // namespace

SinkList parse_sink_list(std::string_view text) {
  SinkList list;
  bool wildcard = false;
  while (!text.empty()) {
    const size_t end = text.find(',');
    const std::string_view entry = trim_ascii(text.substr(0, end));
    // Steps past the comma, or empties the text after the last entry.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);

    // protocol:network:contentFormat:additionalInfo; the last may hold ':'.
    const size_t c1 = entry.find(':');
    const size_t c2 = c1 == std::string_view::npos ? c1 : entry.find(':', c1 + 1);
    const size_t c3 = c2 == std::string_view::npos ? c2 : entry.find(':', c2 + 1);
    // Fewer than three colons: malformed, skipped.
    if (c3 == std::string_view::npos) continue;
    if (!iequals_ascii(trim_ascii(entry.substr(0, c1)), "http-get")) continue;
    std::string_view mime = trim_ascii(entry.substr(c2 + 1, c3 - c2 - 1));
    // Parameters are dropped: "video/mp4;codecs=avc1" gives "video/mp4".
    mime = trim_ascii(mime.substr(0, mime.find(';')));
    if (mime.empty()) continue;
    const std::string profile = profile_of(entry.substr(c3 + 1));
    // A "*" that names a profile stays an ordinary entry.
    if (mime == "*" && profile.empty()) {
      wildcard = true;  // "http-get:*:*:*"
      continue;
    }
    list.entries.push_back({ascii_lower(mime), profile});
  }
  // A yes to everything outweighs the rest; a list without HTTP entries
  // tells nothing about what this program sends.
  list.trusts_everything = wildcard || list.entries.empty();
  return list;
}

}  // namespace kc
