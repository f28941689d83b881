#pragma once
// A DLNA renderer's Sink list (ConnectionManager GetProtocolInfo): the MIME
// types and DLNA profiles it accepts over HTTP.
#include <string>
#include <string_view>
#include <vector>

namespace kc {

struct SinkEntry {
  std::string mime;     // lower case, without parameters; "*" or "video/*" as the renderer wrote it
  std::string profile;  // DLNA.ORG_PN, empty when the entry names none
};

struct SinkList {
  std::vector<SinkEntry> entries;  // the http-get entries only
  // "http-get:*:*:*", or no http-get entry at all (an empty or missing
  // answer): the renderer is trusted with anything, as without the list.
  bool trusts_everything = true;
};

// Reads the comma-separated protocolInfo entries of the Sink text (already
// unescaped from the SOAP answer). Entries for other transports (rtsp-rtp-udp,
// internal) and malformed ones are left out.
SinkList parse_sink_list(std::string_view text);

}  // namespace kc
