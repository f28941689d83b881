/*
 * Finds the trimmed text of the first matching element and converts text to and from the five
 * predefined XML entities. xml_tag_text steps from each '<' to the next '>', compares the local
 * name of the tag body and skips closing and self-closing tags. Unicode white space, read through
 * utf8_at, separates a tag's name from its attributes.
 */
#include "text/xml.hpp"

#include "text/text.hpp"

namespace kc {

namespace {

bool is_unicode_space_at(std::string_view s, size_t i, size_t& len) {
  const auto c = utf8_at(s, i, len);
  return c && is_white_space(*c);
}

// Local name of a tag body: its first white-space-separated word, after the
// word's last ':'.
std::string_view local_name(std::string_view body) {
  size_t i = 0, len = 0;
  while (i < body.size() && is_unicode_space_at(body, i, len)) i += len;
  size_t j = i;
  while (j < body.size() && !is_unicode_space_at(body, j, len)) j += len;
  std::string_view word = body.substr(i, j - i);
  const size_t colon = word.rfind(':');
  return colon == std::string_view::npos ? word : word.substr(colon + 1);
}

}  // namespace

std::optional<std::string> xml_tag_text(std::string_view text, std::string_view name) {
  size_t pos = 0;
  size_t close = 0;  // the last '>' found; reused while it lies ahead
  bool have_close = false;
  while (true) {
    const size_t lt = text.find('<', pos);
    if (lt == std::string_view::npos) return std::nullopt;
    // The '>' found earlier is kept while it still lies after this '<', so each search moves
    // forward: in "<a<b>", both '<' share the '>' at index 4.
    if (!have_close || close <= lt) {
      close = text.find('>', lt + 1);
      if (close == std::string_view::npos) return std::nullopt;  // none for any later '<' either
      have_close = true;
    }
    const std::string_view body = text.substr(lt + 1, close - lt - 1);
    // Example: "<s:Name x>" matches "Name", but "</Name>" and "<Name/>" do not.
    const bool matches = local_name(body) == name && (body.empty() || body.front() != '/') && text[close - 1] != '/';
    if (!matches) {
      pos = lt + 1;
      continue;
    }
    // The text stops at the next "</" of any name, so for name "a", "<a><b>x</b></a>" gives
    // "<b>x".
    const size_t end = text.find("</", close + 1);
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(trim_unicode(text.substr(close + 1, end - close - 1)));
  }
}

std::string xml_unescape(std::string_view text) {
  std::string s = replace_all(text, "&amp;", "&");
  s = replace_all(s, "&lt;", "<");
  s = replace_all(s, "&gt;", ">");
  s = replace_all(s, "&quot;", "\"");
  return replace_all(s, "&apos;", "'");
}

std::string xml_escape(std::string_view text) {
  std::string out;
  // One extra byte per eight input bytes is reserved for the longer entities.
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace kc
