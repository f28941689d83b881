/*
 * Checks two lookups: file_extension takes the text after the last dot of the last path piece, and
 * mime_for_extension answers separately for each MimeUse, with each use having its own table.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "text/mime.hpp"

namespace kc {
namespace {

using Opt = std::optional<std::string_view>;

// Both '/' and '\\' end a path piece, so a dot before either is ignored. A trailing dot gives an
// empty extension, where a name with no dot gives nullopt.
TEST(FileExtension, LastDotOfTheLastPathPiece) {
  const struct {
    const char* name;
    Opt extension;
  } cases[] = {
      {"a.mp4", "mp4"},
      {"a.tar.mp4", "mp4"},
      {"A.MP4", "MP4"},
      {".mp4", "mp4"},
      {"x.", ""},
      {"noext", std::nullopt},
      {"", std::nullopt},
      {"dir.d/noext", std::nullopt},
      {"dir.d\\noext", std::nullopt},
      {"dir/a.mkv", "mkv"},
      {"https://cdn.example/v/clip.webm", "webm"},
      {"https://example.com/", std::nullopt},  // the dot belongs to the host
      {"https://example.com", "com"},
  };
  for (const auto& c : cases) EXPECT_EQ(file_extension(c.name), c.extension) << c.name;
}

// The Link use knows fewer types than Share. Matching ignores ASCII case but not padding, so "mp4
// " finds nothing.
TEST(MimeForExtension, EachUseHasItsOwnAnswers) {
  const struct {
    const char* extension;
    Opt share, link;
  } cases[] = {
      {"mp4", "video/mp4", "video/mp4"},
      {"MKV", "video/x-matroska", "video/x-matroska"},  // ASCII case ignored
      {"m3u8", "application/vnd.apple.mpegurl", "application/x-mpegURL"},
      {"aac", "audio/aac", "audio/mp4"},
      {"srt", "application/x-subrip", std::nullopt},  // the share knows more than links do
      {"avi", "video/x-msvideo", std::nullopt},
      {"mp5", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"mp4 ", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mime_for_extension(c.extension, MimeUse::Share), c.share) << c.extension;
    EXPECT_EQ(mime_for_extension(c.extension, MimeUse::Link), c.link) << c.extension;
  }
}

}  // namespace
}  // namespace kc
