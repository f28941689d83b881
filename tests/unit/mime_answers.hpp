#pragma once
// Every extension the share or the link resolver names, with the type each of
// them answers. The two differ for some extensions on purpose; both sets of
// answers must hold whatever table serves them.
#include <string>
#include <string_view>

namespace kc::test {

struct MimeAnswer {
  std::string_view extension;
  std::string_view share;  // content_type_for, "application/octet-stream" when unknown
  std::string_view link;   // mime_for_url, "video/mp4" when unknown
};

inline constexpr MimeAnswer MIME_ANSWERS[] = {
    {"3g2", "video/3gpp2", "video/mp4"},
    {"3gp", "video/3gpp", "video/mp4"},
    {"aac", "audio/aac", "audio/mp4"},
    {"avi", "video/x-msvideo", "video/mp4"},
    {"bmp", "image/bmp", "video/mp4"},
    {"css", "text/css", "video/mp4"},
    {"flac", "audio/flac", "video/mp4"},
    {"flv", "video/x-flv", "video/mp4"},
    {"gif", "image/gif", "video/mp4"},
    {"htm", "text/html", "video/mp4"},
    {"html", "text/html", "video/mp4"},
    {"jpeg", "image/jpeg", "image/jpeg"},
    {"jpg", "image/jpeg", "image/jpeg"},
    {"js", "application/javascript", "video/mp4"},
    {"json", "application/json", "video/mp4"},
    {"m2ts", "video/mp2t", "video/mp4"},
    {"m3u", "audio/x-mpegurl", "video/mp4"},
    {"m3u8", "application/vnd.apple.mpegurl", "application/x-mpegURL"},
    {"m4a", "audio/mp4", "audio/mp4"},
    {"m4v", "video/x-m4v", "video/mp4"},
    {"mkv", "video/x-matroska", "video/x-matroska"},
    {"mov", "video/quicktime", "video/quicktime"},
    {"mp3", "audio/mpeg", "audio/mpeg"},
    {"mp4", "video/mp4", "video/mp4"},
    {"mpd", "application/dash+xml", "application/dash+xml"},
    {"mpeg", "video/mpeg", "video/mp4"},
    {"mpg", "video/mpeg", "video/mp4"},
    {"oga", "audio/ogg", "video/mp4"},
    {"ogg", "audio/ogg", "video/mp4"},
    {"ogv", "video/ogg", "video/mp4"},
    {"opus", "audio/opus", "video/mp4"},
    {"pdf", "application/pdf", "video/mp4"},
    {"png", "image/png", "image/png"},
    {"srt", "application/x-subrip", "video/mp4"},
    {"svg", "image/svg+xml", "video/mp4"},
    {"ts", "video/mp2t", "video/mp4"},
    {"txt", "text/plain", "video/mp4"},
    {"vtt", "text/vtt", "video/mp4"},
    {"wav", "audio/wav", "audio/wav"},
    {"weba", "audio/webm", "video/mp4"},
    {"webm", "video/webm", "video/webm"},
    {"webp", "image/webp", "video/mp4"},
    {"wma", "audio/x-ms-wma", "video/mp4"},
    {"wmv", "video/x-ms-wmv", "video/mp4"},
    {"xml", "text/xml", "video/mp4"},
    // Known to neither.
    {"mp5", "application/octet-stream", "video/mp4"},
    {"", "application/octet-stream", "video/mp4"},
};

// ASCII upper case, for the case-blind lookups.
inline std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace kc::test
