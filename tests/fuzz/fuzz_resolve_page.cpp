// The page helpers on arbitrary bytes, each checked against a plain, slow
// rendering of the same rules. Input: a key (up to the first line feed), then
// the page.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text/text.hpp"
#include "resolve/page_scan.hpp"
#include "resolve/resolve.hpp"

namespace {

using std::string_view;

// For each occurrence of the opening, the tag text runs from just after it to the first '>' before
// the next occurrence, or to the end of the page. If there is no '>', the whole piece is kept. For
// example, "<meta a>x<meta b" with "<meta" gives " a" and " b".
std::vector<string_view> slow_tags(string_view page, string_view opening) {
  std::vector<string_view> tags;
  size_t at = page.find(opening);
  while (at != string_view::npos) {
    const size_t start = at + opening.size();
    at = page.find(opening, start);
    string_view piece = page.substr(start, (at == string_view::npos ? page.size() : at) - start);
    tags.push_back(piece.substr(0, piece.find('>')));
  }
  return tags;
}

// Double quotes are tried before single ones, so a name="..." anywhere in the tag wins over an
// earlier name='...'. A found pattern whose quote never closes gives nullopt without trying the
// other quote.
std::optional<std::string> slow_attribute(string_view tag, string_view name) {
  for (const char quote : {'"', '\''}) {
    const std::string pattern = std::string(name) + "=" + quote;
    const size_t hit = tag.find(pattern);
    if (hit == string_view::npos) continue;
    const size_t start = hit + pattern.size();
    const size_t close = tag.find(quote, start);
    if (close == string_view::npos) return std::nullopt;
    return kc::decode_entities(tag.substr(start, close - start));
  }
  return std::nullopt;
}

// The first meta tag whose key matches decides, even when it has no content. The name attribute is
// read only when the tag has no property attribute at all.
std::optional<std::string> slow_meta(string_view page, string_view key) {
  for (string_view tag : slow_tags(page, "<meta")) {
    auto k = slow_attribute(tag, "property");
    if (!k) k = slow_attribute(tag, "name");
    if (k && *k == key) return slow_attribute(tag, "content");
  }
  return std::nullopt;
}

// All video tags come before all source tags, whatever their order in the page.
std::vector<std::string> slow_sources(string_view page) {
  std::vector<std::string> out;
  for (string_view opening : {"<video", "<source"})
    for (string_view tag : slow_tags(page, opening))
      if (auto src = slow_attribute(tag, "src")) out.push_back(*src);
  return out;
}

std::optional<std::string> slow_m3u8(string_view page) {
  const size_t hit = page.find(".m3u8");
  if (hit == string_view::npos) return std::nullopt;
  const size_t before = page.substr(0, hit).find_last_of(" \"'(");
  if (before == string_view::npos) return std::nullopt;
  const size_t after = page.find_first_of(" \"')", hit + 5);
  const size_t begin = before + 1;
  const size_t end = after == string_view::npos ? page.size() : after;
  std::string candidate = kc::replace_all(page.substr(begin, end - begin), "\\/", "/");
  if (candidate.starts_with("http") || candidate.starts_with("/")) return candidate;
  return std::nullopt;
}

// Aborting is how a mismatch surfaces as a fuzzer crash.
void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const string_view input(reinterpret_cast<const char*>(data), size);
  // Without a line feed the key is empty and the whole input is the page.
  const size_t lf = input.find('\n');
  const string_view key = lf == string_view::npos ? string_view() : input.substr(0, lf);
  const string_view raw = lf == string_view::npos ? input : input.substr(lf + 1);

  check(kc::meta_content(raw, key) == slow_meta(raw, key));
  // The whole page is treated as one tag, with the key as the attribute name.
  check(kc::tag_attribute(raw, key) == slow_attribute(raw, key));
  check(kc::video_tag_sources(raw) == slow_sources(raw));
  check(kc::find_m3u8_in_page(raw) == slow_m3u8(raw));

  // The key appears twice, so a batched lookup must answer duplicate keys in each of their slots.
  const std::string_view keys[] = {"og:title", key, "og:video", key};
  const auto all = kc::meta_contents(raw, keys);
  // Each result is compared by position with a single lookup of the same key.
  for (size_t i = 0; i < std::size(keys); ++i) check(all[i] == slow_meta(raw, keys[i]));

  // The whole page step, as the resolver runs it on decoded text.
  const std::string page = kc::utf8_lossy(raw);
  (void)kc::title_tag_text(page);
  (void)kc::find_media_in_page(page, "https://example.com/dir/page?x=1", key);
  (void)kc::is_media_url(key);
  (void)kc::mime_for_url(key);
  (void)kc::title_from_url(key);
  (void)kc::join_url(key, raw);
  return 0;
}
