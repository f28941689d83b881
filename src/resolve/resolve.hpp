#pragma once
// Link resolving: turns a web link into a media address a screen can play.
// The link itself, the page's meta and video tags, a playlist address in the
// page, and as a last resort the external program yt-dlp.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/runtime.hpp"

namespace kc {

struct Resolved {
  std::string url;  // the media address handed to the screen
  std::string mime;
  std::string title;  // shown on the screen
  std::string via;    // "direct", "og:video", "video-tag", "m3u8-in-page" or "yt-dlp"
};

// The whole resolve: direct link, one page fetch (12 s), then yt-dlp.
Task<Result<Resolved>> resolve_link(std::string link);
// Asks yt-dlp for the title and the media address of `link`.
Task<Result<Resolved>> run_yt_dlp(std::string link);

// URL helpers; each looks only at the text before the first '?' or '#'.
bool is_media_url(std::string_view url);
std::string mime_for_url(std::string_view url);    // "video/mp4" when unknown
std::string title_from_url(std::string_view url);  // last path piece, or "Video"

// &amp; &quot; &#39; &lt; &gt;, one whole-text pass each, in that order.
std::string decode_entities(std::string_view text);

// Page helpers: plain, case-sensitive text search, no HTML parser.
std::optional<std::string> tag_attribute(std::string_view tag, std::string_view name);
// Content of the first <meta> whose property (or else name) equals `key`;
// nothing when there is no such tag or that tag has no content.
std::optional<std::string> meta_content(std::string_view page, std::string_view key);
// src of every <video> tag, then of every <source> tag, in page order.
std::vector<std::string> video_tag_sources(std::string_view page);
// The address around the first ".m3u8" in the page, when it looks usable.
std::optional<std::string> find_m3u8_in_page(std::string_view page);
// `candidate` resolved against the page's final URL; unchanged when either
// does not parse.
std::string join_url(std::string_view base, std::string_view candidate);

}  // namespace kc
