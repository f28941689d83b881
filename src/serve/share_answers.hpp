#pragma once
// What the share adds to the answers of the static-file service: the headers
// DLNA TVs ask for, and subtitle texts served from memory.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "serve/static_file.hpp"
#include "serve/subtitles.hpp"

namespace kc {

// What a DLNA client asks for in its request headers.
struct DlnaAsks {
  std::optional<std::string_view> content_features;  // getcontentFeatures.dlna.org
  std::optional<std::string_view> transfer_mode;     // transferMode.dlna.org
  std::optional<std::string_view> caption_info;      // getCaptionInfo.sec
};

// The headers for a 200 or 206 answer with the media: its content features
// when asked with "1", the transfer mode echoed when it is Streaming,
// Interactive or Background, and the subtitle address (when there is one)
// when asked with "1". Nothing when nothing is asked.
Headers dlna_media_headers(const DlnaAsks& asks, std::string_view caption_url);

// A text served from memory under a route of its own.
struct ServedText {
  std::string route;
  std::string content_type;
  std::string body;
  FileFacts facts;
  Headers headers;  // on every answer of the route
};

// The subtitles under the share's token: WebVTT for Cast receivers, which
// fetch it cross-origin, and SubRip for DLNA TVs. WebVTT first.
std::vector<ServedText> subtitle_texts(const SubtitleFile& file, std::string_view token);

}  // namespace kc
