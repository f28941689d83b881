/*
 * Maps file names to media types through one fixed table searched from the top. file_extension
 * cuts the extension off a name, and mime_for_extension matches it with ASCII case ignored and
 * then reads the share or the link column. An empty link cell means links have no type for that
 * extension, and that comes back as nothing, just as an unknown extension does.
 */
#include "text/mime.hpp"

#include "text/text.hpp"

namespace kc {

namespace {

struct MimeEntry {
  std::string_view extension;
  std::string_view share;
  std::string_view link;  // empty: links do not know the extension
};

// Rows are in extension order only for the reader; the lookup scans every row, and no extension
// appears twice, so the order has no effect on results.
constexpr MimeEntry MIME_TABLE[] = {
    {"3g2", "video/3gpp2", ""},
    {"3gp", "video/3gpp", ""},
    {"aac", "audio/aac", "audio/mp4"},
    {"avi", "video/x-msvideo", ""},
    {"bmp", "image/bmp", ""},
    {"css", "text/css", ""},
    {"flac", "audio/flac", ""},
    {"flv", "video/x-flv", ""},
    {"gif", "image/gif", ""},
    {"htm", "text/html", ""},
    {"html", "text/html", ""},
    {"jpeg", "image/jpeg", "image/jpeg"},
    {"jpg", "image/jpeg", "image/jpeg"},
    {"js", "application/javascript", ""},
    {"json", "application/json", ""},
    {"m2ts", "video/mp2t", ""},
    {"m3u", "audio/x-mpegurl", ""},
    {"m3u8", "application/vnd.apple.mpegurl", "application/x-mpegURL"},
    {"m4a", "audio/mp4", "audio/mp4"},
    {"m4v", "video/x-m4v", ""},
    {"mkv", "video/x-matroska", "video/x-matroska"},
    {"mov", "video/quicktime", "video/quicktime"},
    {"mp3", "audio/mpeg", "audio/mpeg"},
    {"mp4", "video/mp4", "video/mp4"},
    {"mpd", "application/dash+xml", "application/dash+xml"},
    {"mpeg", "video/mpeg", ""},
    {"mpg", "video/mpeg", ""},
    {"oga", "audio/ogg", ""},
    {"ogg", "audio/ogg", ""},
    {"ogv", "video/ogg", ""},
    {"opus", "audio/opus", ""},
    {"pdf", "application/pdf", ""},
    {"png", "image/png", "image/png"},
    {"srt", "application/x-subrip", ""},
    {"svg", "image/svg+xml", ""},
    {"ts", "video/mp2t", ""},
    {"txt", "text/plain", ""},
    {"vtt", "text/vtt", ""},
    {"wav", "audio/wav", "audio/wav"},
    {"weba", "audio/webm", ""},
    {"webm", "video/webm", "video/webm"},
    {"webp", "image/webp", ""},
    {"wma", "audio/x-ms-wma", ""},
    {"wmv", "video/x-ms-wmv", ""},
    {"xml", "text/xml", ""},
};

}  // namespace

std::optional<std::string_view> file_extension(std::string_view name) {
  const size_t dot = name.rfind('.');
  const size_t slash = name.find_last_of("/\\");
  // A dot before the last separator belongs to a directory, so "dir.d/file" has no extension; a
  // trailing dot gives an empty extension, which matches no row.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return std::nullopt;
  return name.substr(dot + 1);
}

std::optional<std::string_view> mime_for_extension(std::string_view extension, MimeUse use) {
  for (const auto& entry : MIME_TABLE) {
    if (!iequals_ascii(entry.extension, extension)) continue;
    const std::string_view type = use == MimeUse::Share ? entry.share : entry.link;
    // For example "srt" under MimeUse::Link stops here with nothing, while under MimeUse::Share it
    // gives application/x-subrip.
    if (type.empty()) return std::nullopt;
    return type;
  }
  return std::nullopt;
}

}  // namespace kc
