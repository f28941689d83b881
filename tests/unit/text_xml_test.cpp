/*
 * Tests xml_tag_text, which returns the text of the first opening tag whose local name matches,
 * along with the escaping helpers for the five named entities.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "text/xml.hpp"

namespace kc {
namespace {

// Matching ignores a namespace prefix and attributes but not case. The text runs from the tag's
// '>' to the next closing tag of any element and is trimmed of Unicode white space.
TEST(XmlTagText, FindsTheFirstMatchingElement) {
  struct Case {
    const char* name;
    std::string text, tag;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"plain", "<a><friendlyName> TV </friendlyName></a>", "friendlyName", "TV"},
      {"namespace prefix", "<dev:friendlyName>Kitchen</dev:friendlyName>", "friendlyName", "Kitchen"},
      {"exact case", "<FriendlyName>x</FriendlyName>", "friendlyName", std::nullopt},
      {"attributes", "<s:Envelope a=\"1\"><x>y</x>", "Envelope", "<x>y"},
      {"closing tag never matches", "</name><name>v</name>", "name", "v"},
      {"self-closing with a space is passed over", "<name /><name>v</name>", "name", "v"},
      {"self-closing without a space does not match", "<name/>", "name", std::nullopt},
      {"no closing anywhere after", "<name>text", "name", std::nullopt},
      {"empty element", "<name></name>", "name", ""},
      {"text runs to the next closing tag of any kind", "<name>a<b>c</b></name>", "name", "a<b>c"},
      {"no '>' at all", "<name", "name", std::nullopt},
      {"a later tag without '>'", "<x>1</x><name", "name", std::nullopt},
      {"comment-like text is still a tag boundary", "<!-- <name>v</name> -->", "name", "v"},
      {"leading white space in the tag body", "< name>v</name>", "name", "v"},
      {"unicode white space trimmed", "<n>\xC2\xA0v\xC2\xA0</n>", "n", "v"},
  };
  for (const auto& c : cases) EXPECT_EQ(xml_tag_text(c.text, c.tag), c.want) << c.name;
}

// With two million '<' and no '>', a search that rescanned the rest of the text from every bracket
// would take on the order of 10^12 steps. The test expects a failure found in linear time.
TEST(XmlTagText, ManyOpeningBracketsWithoutCloseStayLinear) {
  const std::string text(2'000'000, '<');
  EXPECT_EQ(xml_tag_text(text, "x"), std::nullopt);
}

// Entities are replaced one kind at a time, with "&amp;" before "&lt;", so "&amp;lt;" becomes
// "&lt;" and then "<". Numeric references are left as they are.
TEST(XmlUnescape, ReplacesInOrderOncePerEntity) {
  EXPECT_EQ(xml_unescape("Tom &amp; Jerry&apos;s"), "Tom & Jerry's");
  EXPECT_EQ(xml_unescape("A&amp;lt;B"), "A<B");
  EXPECT_EQ(xml_unescape("&#38;"), "&#38;");
}

// Every '&' is escaped, including one that already begins an entity, and bytes above 0x7F pass
// through unchanged.
TEST(XmlEscape, Table) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"Tom & Jerry", "Tom &amp; Jerry"},
      {"<a href=\"x\">", "&lt;a href=&quot;x&quot;&gt;"},
      {"it's", "it&apos;s"},
      {"&amp;", "&amp;amp;"},  // escaping is not idempotent
      {"&<>\"'", "&amp;&lt;&gt;&quot;&apos;"},
      {"caf\xC3\xA9 \xE2\x9C\x93", "caf\xC3\xA9 \xE2\x9C\x93"},
  };
  for (const auto& c : cases) EXPECT_EQ(xml_escape(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kc
