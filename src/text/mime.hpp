#pragma once
// Media types by file extension, one table for the file share and for links.
#include <optional>
#include <string_view>

namespace kc {

// Who asks. The share names every file type a browser or a TV may fetch. A
// link knows only media and pictures, and names HLS playlists
// application/x-mpegURL and AAC audio/mp4.
enum class MimeUse { Share, Link };

// Text after the last '.' of the last path piece ('/' or '\' separated), or
// nothing when that piece has no '.'.
std::optional<std::string_view> file_extension(std::string_view name);

// Media type of an extension (ASCII case ignored) as `use` names it, or
// nothing when `use` does not know the extension.
std::optional<std::string_view> mime_for_extension(std::string_view extension, MimeUse use);

}  // namespace kc
