// Text search over links and pages. Pages come straight from the web, so
// every scan walks forward once and never re-reads what it has passed.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>

#include "text/mime.hpp"
#include "text/text.hpp"
#include "text/url.hpp"
#include "resolve/page_scan.hpp"

namespace kc {

namespace {

constexpr std::string_view MEDIA_EXTENSIONS[] = {".mp4", ".m3u8", ".mpd", ".webm", ".mov",
                                                 ".mkv", ".mp3",  ".m4a", ".aac",  ".wav"};

// A search for one fixed needle, set up once and reused for every call of a
// scan: pages can hold millions of tags, so per-call setup would dominate.
// Horspool for short needles, whose worst case stays within a small constant
// of linear; Boyer-Moore with its good-suffix rule (linear up to the first
// match on every input) for longer ones.
class Finder {
 public:
  static constexpr size_t npos = std::string_view::npos;
  static constexpr size_t SHORT = 16;

  explicit Finder(std::string_view needle) : needle_(needle) {
    const size_t m = needle_.size();
    if (m == 0) return;
    if (m > SHORT) {
      long_.emplace(needle_.data(), needle_.data() + m);
      return;
    }
    shift_.fill(static_cast<uint8_t>(m));
    for (size_t i = 0; i + 1 < m; ++i) shift_[static_cast<unsigned char>(needle_[i])] = static_cast<uint8_t>(m - 1 - i);
  }

  // The long searcher points into `needle_`.
  Finder(const Finder&) = delete;
  Finder& operator=(const Finder&) = delete;

  size_t size() const { return needle_.size(); }

  // Position of the needle in `hay` at or after `from`, or npos.
  size_t find(std::string_view hay, size_t from = 0) const {
    const size_t m = needle_.size();
    if (from > hay.size()) return npos;
    if (m == 0) return from;
    if (hay.size() - from < m) return npos;
    const char* h = hay.data();
    if (m > SHORT) {
      const auto hit = (*long_)(h + from, h + hay.size()).first;
      return hit == h + hay.size() ? npos : static_cast<size_t>(hit - h);
    }
    const char last = needle_[m - 1];
    const size_t final_start = hay.size() - m;
    for (size_t i = from; i <= final_start;) {
      const char c = h[i + m - 1];
      if (c == last && std::memcmp(h + i, needle_.data(), m - 1) == 0) return i;
      i += shift_[static_cast<unsigned char>(c)];
    }
    return npos;
  }

 private:
  std::string needle_;
  std::array<uint8_t, 256> shift_{};
  std::optional<std::boyer_moore_searcher<const char*>> long_;
};

size_t find_char_at(std::string_view hay, char c, size_t from) {
  if (from >= hay.size()) return std::string_view::npos;
  const void* hit = std::memchr(hay.data() + from, c, hay.size() - from);
  if (!hit) return std::string_view::npos;
  return static_cast<size_t>(static_cast<const char*>(hit) - hay.data());
}

// The URL text the helpers look at: everything before the first '?' or '#'.
std::string_view cut_query(std::string_view url) { return url.substr(0, std::min(url.find('?'), url.find('#'))); }

// Walks the tags that begin with `opening`: the text after each occurrence up
// to the next occurrence, cut at its first '>'. The next '>' is found once
// and reused while it lies ahead, so a page full of openings without any '>'
// costs one pass, not one pass per tag.
class TagWalker {
 public:
  TagWalker(std::string_view page, const Finder& opening) : page_(page), opening_(opening), at_(opening.find(page)) {}

  std::optional<std::string_view> next() {
    if (at_ == Finder::npos) return std::nullopt;
    const size_t start = at_ + opening_.size();
    at_ = opening_.find(page_, start);
    const size_t piece_end = at_ == Finder::npos ? page_.size() : at_;
    if (gt_ != Finder::npos && (!gt_known_ || gt_ < start)) {
      gt_ = find_char_at(page_, '>', start);
      gt_known_ = true;
    }
    const size_t end = std::min(piece_end, gt_ == Finder::npos ? page_.size() : gt_);
    return page_.substr(start, end - start);
  }

 private:
  std::string_view page_;
  const Finder& opening_;
  size_t at_;
  size_t gt_ = 0;
  bool gt_known_ = false;
};

// name=" and name=' for one attribute name.
struct AttributeFinder {
  explicit AttributeFinder(std::string_view name)
      : double_quoted(std::string(name) + "=\""), single_quoted(std::string(name) + "='") {}
  Finder double_quoted;
  Finder single_quoted;
};

// The attribute's value as written, entities not yet decoded: after the first
// name="..." or, when there is none, the first name='...'.
std::optional<std::string_view> raw_attribute(std::string_view tag, const AttributeFinder& name) {
  for (const auto& [finder, quote] :
       {std::pair<const Finder&, char>{name.double_quoted, '"'}, {name.single_quoted, '\''}}) {
    const size_t hit = finder.find(tag);
    if (hit == Finder::npos) continue;
    const size_t start = hit + finder.size();
    const size_t close = find_char_at(tag, quote, start);
    if (close == Finder::npos) return std::nullopt;
    return tag.substr(start, close - start);
  }
  return std::nullopt;
}

std::optional<std::string> attribute(std::string_view tag, const AttributeFinder& name) {
  const auto raw = raw_attribute(tag, name);
  if (!raw) return std::nullopt;
  return decode_entities(*raw);
}

const Finder META_OPEN("<meta");
const Finder VIDEO_OPEN("<video");
const Finder SOURCE_OPEN("<source");
const Finder TITLE_OPEN("<title>");
const Finder TITLE_CLOSE("</title>");
const Finder M3U8(".m3u8");
const AttributeFinder PROPERTY("property");
const AttributeFinder NAME("name");
const AttributeFinder CONTENT("content");
const AttributeFinder SRC("src");

// Where a playlist address written in a page ends, on either side.
constexpr std::array<bool, 256> byte_set(std::string_view bytes) {
  std::array<bool, 256> set{};
  for (const char c : bytes) set[static_cast<unsigned char>(c)] = true;
  return set;
}
constexpr auto M3U8_STOP_BEFORE = byte_set(" \"'(");
constexpr auto M3U8_STOP_AFTER = byte_set(" \"')");

}  // namespace

bool is_media_url(std::string_view url) {
  const std::string lower = ascii_lower(cut_query(url));
  return std::any_of(std::begin(MEDIA_EXTENSIONS), std::end(MEDIA_EXTENSIONS),
                     [&](std::string_view ext) { return lower.ends_with(ext); });
}

std::string mime_for_url(std::string_view url) {
  const auto extension = file_extension(cut_query(url));
  const auto mime = extension ? mime_for_extension(*extension, MimeUse::Link) : std::nullopt;
  return std::string(mime.value_or("video/mp4"));
}

std::string title_from_url(std::string_view url) {
  std::string_view rest = cut_query(url);
  while (!rest.empty()) {
    const size_t slash = rest.rfind('/');
    const std::string_view piece = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    if (!piece.empty()) return std::string(piece);
    rest = rest.substr(0, slash);
  }
  return "Video";
}

std::string decode_entities(std::string_view text) {
  if (text.find('&') == std::string_view::npos) return std::string(text);
  // One pass per entity, in this order: "&amp;lt;" is meant to end up as "<".
  std::string out = replace_all(text, "&amp;", "&");
  out = replace_all(out, "&quot;", "\"");
  out = replace_all(out, "&#39;", "'");
  out = replace_all(out, "&lt;", "<");
  return replace_all(out, "&gt;", ">");
}

std::optional<std::string> tag_attribute(std::string_view tag, std::string_view name) {
  return attribute(tag, AttributeFinder(name));
}

std::vector<std::optional<std::string>> meta_contents(std::string_view page, std::span<const std::string_view> keys) {
  std::vector<std::optional<std::string>> found(keys.size());
  std::vector<bool> decided(keys.size(), false);
  size_t open = keys.size();
  TagWalker walker(page, META_OPEN);
  while (open > 0) {
    const auto tag = walker.next();
    if (!tag) break;
    auto key = attribute(*tag, PROPERTY);
    if (!key) key = attribute(*tag, NAME);
    if (!key) continue;
    for (size_t i = 0; i < keys.size(); ++i) {
      if (decided[i] || keys[i] != *key) continue;
      // The first tag with the key decides, with or without a content.
      decided[i] = true;
      --open;
      found[i] = attribute(*tag, CONTENT);
    }
  }
  return found;
}

std::optional<std::string> meta_content(std::string_view page, std::string_view key) {
  return std::move(meta_contents(page, std::span(&key, 1))[0]);
}

std::vector<std::string> video_tag_sources(std::string_view page) {
  std::vector<std::string> sources;
  for (const Finder* opening : {&VIDEO_OPEN, &SOURCE_OPEN}) {
    TagWalker walker(page, *opening);
    while (const auto tag = walker.next())
      if (auto src = attribute(*tag, SRC)) sources.push_back(std::move(*src));
  }
  return sources;
}

std::optional<std::string> find_m3u8_in_page(std::string_view page) {
  const size_t hit = M3U8.find(page);
  if (hit == Finder::npos) return std::nullopt;
  size_t begin = hit;
  while (begin > 0 && !M3U8_STOP_BEFORE[static_cast<unsigned char>(page[begin - 1])]) --begin;
  if (begin == 0) return std::nullopt;  // no delimiter before it: not an address
  size_t end = hit + 5;
  while (end < page.size() && !M3U8_STOP_AFTER[static_cast<unsigned char>(page[end])]) ++end;
  const std::string_view raw = page.substr(begin, end - begin);
  // Decided on the raw text ("\\/" can only turn into a leading "/"), so a
  // huge refused candidate is never copied.
  if (!raw.starts_with("http") && !raw.starts_with("/") && !raw.starts_with("\\/")) return std::nullopt;
  // Script strings often escape their slashes.
  return replace_all(raw, "\\/", "/");
}

std::string join_url(std::string_view base, std::string_view candidate) {
  const auto base_url = parse_url(base);
  if (!base_url) return std::string(candidate);
  const auto joined = parse_url(candidate, &*base_url);
  if (!joined) return std::string(candidate);
  return joined->href();
}

std::optional<std::string> title_tag_text(std::string_view page) {
  const size_t start = TITLE_OPEN.find(page);
  if (start == Finder::npos) return std::nullopt;
  const size_t text_start = start + TITLE_OPEN.size();
  const size_t close = TITLE_CLOSE.find(page, text_start);
  if (close == Finder::npos) return std::nullopt;
  return decode_entities(trim_unicode(page.substr(text_start, close - text_start)));
}

std::string readable_content_type(const std::optional<std::string>& header) {
  if (!header) return {};
  for (const unsigned char c : *header)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return {};
  return *header;
}

std::optional<std::string> media_type_of(std::string_view content_type) {
  if (!content_type.starts_with("video/") && !content_type.starts_with("audio/") &&
      content_type.find("mpegurl") == std::string_view::npos)
    return std::nullopt;
  return std::string(content_type.substr(0, content_type.find(';')));
}

std::optional<Resolved> find_media_in_page(std::string_view page, std::string_view final_url, std::string_view link) {
  // og:title first, then the media keys; all five answered by one walk.
  std::array<std::string_view, 1 + std::size(MEDIA_META_KEYS)> keys{"og:title"};
  std::copy(std::begin(MEDIA_META_KEYS), std::end(MEDIA_META_KEYS), keys.begin() + 1);
  auto metas = meta_contents(page, keys);

  std::string title;
  if (metas[0]) {
    title = std::move(*metas[0]);  // kept as written, even empty
  } else if (auto tag_title = title_tag_text(page)) {
    title = std::move(*tag_title);
  } else {
    title = title_from_url(link);
  }

  for (size_t i = 1; i < metas.size(); ++i) {
    if (!metas[i]) continue;
    std::string url = join_url(final_url, *metas[i]);
    if (is_media_url(url)) {
      std::string mime = mime_for_url(url);
      return Resolved{std::move(url), std::move(mime), std::move(title), "og:video"};
    }
  }

  for (const std::string& src : video_tag_sources(page)) {
    std::string url = join_url(final_url, src);
    if (is_media_url(url)) {
      std::string mime = mime_for_url(url);
      return Resolved{std::move(url), std::move(mime), std::move(title), "video-tag"};
    }
  }

  if (auto playlist = find_m3u8_in_page(page))
    return Resolved{join_url(final_url, *playlist), "application/x-mpegURL", std::move(title), "m3u8-in-page"};
  return std::nullopt;
}

}  // namespace kc
