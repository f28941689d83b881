#pragma once
// XML text helpers for the UPnP documents the program reads and writes. No XML
// parser: a small tag search is all the program needs.
#include <optional>
#include <string>
#include <string_view>

namespace kc {

// Trimmed text of the first element whose local name is `name`, or nothing.
std::optional<std::string> xml_tag_text(std::string_view text, std::string_view name);
// Replaces &amp; &lt; &gt; &quot; &apos;, one whole-text pass each, in that order.
std::string xml_unescape(std::string_view text);
// Escapes & < > " ' as the five predefined entities.
std::string xml_escape(std::string_view text);

}  // namespace kc
