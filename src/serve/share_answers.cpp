#include "serve/share_answers.hpp"

#include <array>

#include "platform/text.hpp"

namespace kc {

namespace {

constexpr const char* CONTENT_FEATURES =
    "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000";

bool asks_with_one(const std::optional<std::string_view>& value) {
  return value && trim_ascii(*value) == "1";
}

ServedText served(std::string route, std::string content_type, std::string body,
                  std::optional<int64_t> modified) {
  ServedText text;
  text.route = std::move(route);
  text.content_type = std::move(content_type);
  text.facts.size = body.size();
  text.facts.modified = modified;
  text.body = std::move(body);
  return text;
}

}  // namespace

Headers dlna_media_headers(const DlnaAsks& asks, std::string_view caption_url) {
  static constexpr std::array<std::string_view, 3> MODES = {"Streaming", "Interactive", "Background"};
  Headers headers;
  if (asks_with_one(asks.content_features)) headers.emplace_back("contentFeatures.dlna.org", CONTENT_FEATURES);
  if (asks.transfer_mode) {
    for (const auto mode : MODES) {
      if (iequals_ascii(trim_ascii(*asks.transfer_mode), mode)) {
        headers.emplace_back("transferMode.dlna.org", std::string(mode));
      }
    }
  }
  if (!caption_url.empty() && asks_with_one(asks.caption_info)) {
    headers.emplace_back("CaptionInfo.sec", std::string(caption_url));
  }
  return headers;
}

std::vector<ServedText> subtitle_texts(const SubtitleFile& file, std::string_view token) {
  // Under a folder of their own, so no media file name can meet them.
  std::string base = shared_name(file.name);
  if (const size_t dot = base.rfind('.'); dot != std::string::npos && dot > 0) base.resize(dot);
  std::string prefix = "/";
  prefix.append(token).append("/subtitles/").append(base);
  std::vector<ServedText> texts;
  texts.push_back(served(prefix + ".vtt", "text/vtt", file.webvtt, file.modified));
  texts.back().headers.emplace_back("Access-Control-Allow-Origin", "*");
  texts.push_back(served(prefix + ".srt", "text/srt", file.subrip, file.modified));
  return texts;
}

}  // namespace kc
