#pragma once
// Pieces of the resolver below its public face, shared with its tests and
// its benchmark. Every scan here is one forward pass over the page.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "resolve/resolve.hpp"

namespace kc {

inline constexpr std::string_view PAGE_USER_AGENT =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "KorvoPlayer/0.1";

// The meta keys that may carry the media address, in the order they are tried.
inline constexpr std::string_view MEDIA_META_KEYS[] = {"og:video:secure_url", "og:video:url", "og:video",
                                                       "twitter:player:stream"};

// meta_content for several keys at once, in a single walk over the tags:
// element i is meta_content(page, keys[i]).
std::vector<std::optional<std::string>> meta_contents(std::string_view page, std::span<const std::string_view> keys);

// Text between the first "<title>" and the first "</title>" after it, trimmed
// and entity-decoded; nothing when either is missing.
std::optional<std::string> title_tag_text(std::string_view page);

// The Content-Type of a response as the resolver sees it: the first header,
// or "" when missing or holding a byte that is neither a tab nor visible ASCII.
std::string readable_content_type(const std::optional<std::string>& header);

// The MIME type of a media response (up to the first ';'), or nothing when
// the content type does not announce media.
std::optional<std::string> media_type_of(std::string_view content_type);

// The page steps of the resolver: title, meta keys, video tags, playlist
// text. `final_url` is the base of relative candidates; `link` is what the
// user gave (its last path piece is the fallback title).
std::optional<Resolved> find_media_in_page(std::string_view page, std::string_view final_url, std::string_view link);

// The lines of a program's output: split at line feeds, a carriage return
// right before a line feed dropped; a last line feed ends the last line
// rather than opening an empty one.
std::vector<std::string_view> output_lines(std::string_view text);

// Turns what yt-dlp printed and its exit status into the resolver's answer.
Result<Resolved> read_yt_dlp_output(int exit_status, std::string_view out, std::string_view err);

}  // namespace kc
