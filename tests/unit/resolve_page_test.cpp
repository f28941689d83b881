/*
 * Table-driven tests for the page-scanning helpers that find a playable media link in a fetched
 * HTML page. They cover URL classification and naming, entity decoding, attribute and meta lookup,
 * video and source tag collection, playlist text search, URL joining, title extraction and
 * content-type checks. The expectations pin down each helper's exact rules, including case
 * sensitivity and plain substring matching where a real parser would differ. The last two tests
 * run find_media_in_page, which tries these helpers in a fixed order of places and pairs the
 * winning link with a title, over both well-formed and damaged pages.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "mime_answers.hpp"
#include "text/text.hpp"
#include "resolve/page_scan.hpp"
#include "resolve/resolve.hpp"

namespace kc {
namespace {

using namespace std::string_literals;
using std::nullopt;
using Opt = std::optional<std::string>;

// All three helpers look only at the path, cut at the first '?' or '#'. A URL is media when that
// path ends in a known non-image extension. The MIME falls back to video/mp4 when no extension is
// known. The title is the last non-empty path piece, which for a bare host is the host itself, or
// "Video" when there is none.
TEST(UrlHelpers, MediaTestMimeAndTitle) {
  struct Case {
    const char* url;
    bool media;
    const char* mime;
    const char* title;
  };
  // ".mp4" counts as media because a name made only of the extension still ends in it; "mp4"
  // without the dot does not.
  const Case cases[] = {
      {"https://cdn.example/videos/clip.mp4?sig=1", true, "video/mp4", "clip.mp4"},
      {"https://cdn.example/videos/CLIP.MP4?x=y", true, "video/mp4", "CLIP.MP4"},
      {"https://cdn.example/live/index.m3u8#t=3", true, "application/x-mpegURL", "index.m3u8"},
      {"https://cdn.example/a.mpd", true, "application/dash+xml", "a.mpd"},
      {"https://cdn.example/a.webm", true, "video/webm", "a.webm"},
      {"https://cdn.example/a.MOV", true, "video/quicktime", "a.MOV"},
      {"https://cdn.example/a.mkv", true, "video/x-matroska", "a.mkv"},
      {"https://cdn.example/a.mp3", true, "audio/mpeg", "a.mp3"},
      {"https://cdn.example/a.m4a", true, "audio/mp4", "a.m4a"},
      {"https://cdn.example/a.aac", true, "audio/mp4", "a.aac"},
      {"https://cdn.example/a.wav", true, "audio/wav", "a.wav"},
      // Images have a type but are not media to resolve.
      {"https://cdn.example/a.jpg", false, "image/jpeg", "a.jpg"},
      {"https://cdn.example/a.jpeg", false, "image/jpeg", "a.jpeg"},
      {"https://cdn.example/a.png", false, "image/png", "a.png"},
      // The query, not the path, holds the extension: not media.
      {"https://example.com/watch?file=a.mp4", false, "video/mp4", "watch"},
      {"https://example.com/page#x.mp4", false, "video/mp4", "page"},
      // '#' before '?' cuts there.
      {"https://example.com/v#frag?x.mp4", false, "video/mp4", "v"},
      {"https://example.com/", false, "video/mp4", "example.com"},
      {"https://example.com//", false, "video/mp4", "example.com"},
      {"https://example.com/dir/", false, "video/mp4", "dir"},
      {"https://example.com/a%20b.mp4", true, "video/mp4", "a%20b.mp4"},
      {"", false, "video/mp4", "Video"},
      {"/", false, "video/mp4", "Video"},
      {"?a/b.mp4", false, "video/mp4", "Video"},
      {"mp4", false, "video/mp4", "mp4"},
      {".mp4", true, "video/mp4", ".mp4"},
      {"https://example.com/\xC3\xA9t\xC3\xA9.webm", true, "video/webm", "\xC3\xA9t\xC3\xA9.webm"},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE tags every failure inside this loop body with the URL, so the failing row of
    // the table can be found.
    SCOPED_TRACE(c.url);
    EXPECT_EQ(is_media_url(c.url), c.media);
    EXPECT_EQ(mime_for_url(c.url), c.mime);
    EXPECT_EQ(title_from_url(c.url), c.title);
  }
}

// Each extension in the shared answer table is tried once with a query and once upper-cased with a
// fragment, so the match must ignore case and whatever follows the path.
TEST(UrlHelpers, MimeForEveryExtensionTheShareOrLinksKnow) {
  for (const auto& a : test::MIME_ANSWERS) {
    const std::string ext(a.extension);
    EXPECT_EQ(mime_for_url("https://cdn.example/v/clip." + ext + "?sig=1"), a.link) << ext;
    EXPECT_EQ(mime_for_url("https://cdn.example/v/CLIP." + test::upper(ext) + "#t=3"), a.link) << ext;
  }
}

// Only &amp;, &quot;, &#39;, &lt; and &gt; are decoded, case-sensitively. "&amp;amp;" ending as
// "&amp;" shows that the &amp; replacement does not rescan its own output.
TEST(DecodeEntities, FiveEntitiesInOrder) {
  const std::pair<const char*, const char*> cases[] = {
      {"Tom &amp; Jerry", "Tom & Jerry"},
      {"&quot;q&quot; &#39;a&#39; &lt;b&gt;", "\"q\" 'a' <b>"},
      // &amp; goes first, so an escaped entity is decoded twice.
      {"&amp;lt;", "<"},
      {"&amp;amp;", "&amp;"},
      // Nothing else is an entity here.
      {"&apos; &nbsp; &#x27; &#60;", "&apos; &nbsp; &#x27; &#60;"},
      {"&AMP; &", "&AMP; &"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(decode_entities(in), want) << in;
}

// tag_attribute finds name=" as a plain substring anywhere in the tag, falls back to name=' only
// when no name=" exists, and decodes entities in the value it returns.
TEST(TagAttribute, PlainSubstringSearch) {
  struct Case {
    const char* tag;
    const char* name;
    Opt want;
  };
  const Case cases[] = {
      {R"( property="og:video" content="/v.mp4")", "content", "/v.mp4"},
      {R"( content='/v.mp4')", "content", "/v.mp4"},
      // Double quotes are looked for first, anywhere in the tag.
      {R"( src='/a.mp4' data="1" src="/b.mp4")", "src", "/b.mp4"},
      // A longer attribute name ending in the name matches too.
      {R"( data-src="/lazy.mp4" src="/real.mp4")", "src", "/lazy.mp4"},
      // No space allowed around '='.
      {R"( src = "/a.mp4")", "src", nullopt},
      // Case-sensitive.
      {R"( SRC="/a.mp4")", "src", nullopt},
      // An unclosed double quote is no value, even with a good single-quoted one.
      {R"( src='/a.mp4' src="/b.mp4)", "src", nullopt},
      {R"( src=")", "src", nullopt},
      {R"( content="")", "content", ""},
      {R"( content="a &amp; b &quot;c&quot;")", "content", "a & b \"c\""},
      {"", "src", nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(tag_attribute(c.tag, c.name), c.want) << c.tag;
}

// meta_content walks the <meta tags in page order. A tag's key is its property attribute, or its
// name only when property is absent, compared after entity decoding. The first tag whose key
// matches decides the answer, even when that tag has no content.
TEST(MetaContent, FirstTagWithTheKeyDecides) {
  struct Case {
    const char* what;
    // page is a std::string so that the NUL case, built with the s suffix, keeps its embedded NUL
    // bytes; a const char* would end at the first one.
    std::string page;
    const char* key;
    Opt want;
  };
  const Case cases[] = {
      {"property", R"(<meta property="og:video" content="/a.mp4">)", "og:video", "/a.mp4"},
      {"name when no property", R"(<meta name="twitter:player:stream" content="/b.mp4">)", "twitter:player:stream",
       "/b.mp4"},
      {"property hides name", R"(<meta property="x" name="og:video" content="/a.mp4">)", "og:video", nullopt},
      {"first tag without content ends the key",
       R"(<meta property="og:video"><meta property="og:video" content="/late.mp4">)", "og:video", nullopt},
      {"other keys are skipped",
       R"(<meta property="og:video:url" content="/u.mp4"><meta property="og:video" content="/v.mp4">)", "og:video",
       "/v.mp4"},
      {"empty content counts", R"(<meta property="og:title" content="">)", "og:title", ""},
      {"key compared after entity decoding", R"(<meta property="a&amp;b" content="x">)", "a&b", "x"},
      {"case-sensitive opening", R"(<META property="og:video" content="/a.mp4">)", "og:video", nullopt},
      // The tag ends at its first '>'; the content after it is body text.
      {"cut at >", R"(<meta property="og:video"> content="/a.mp4")", "og:video", nullopt},
      // Without '>' the tag runs to the next "<meta".
      {"no > runs to next meta",
       R"(<meta property="og:video" content="/a.mp4"<meta property="og:video" content="/b.mp4">)", "og:video",
       "/a.mp4"},
      {"page ends inside the tag", R"(<p>x</p><meta property="og:video" content="/a.mp4)", "og:video", nullopt},
      {"page ends after the value", R"(<meta property="og:video" content="/a.mp4")", "og:video", "/a.mp4"},
      {"no meta at all", "<html><head></head></html>", "og:video", nullopt},
      {"NUL bytes inside", "<meta property=\"og:video\"\0 content=\"/a\0.mp4\">"s, "og:video", "/a\0.mp4"s},
  };
  for (const auto& c : cases) EXPECT_EQ(meta_content(c.page, c.key), c.want) << c.what;
}

// meta_contents answers a whole list of keys in one walk and returns the answers in the order of
// the keys. Each answer must equal a separate meta_content call; og:title is listed twice so that
// a repeated key gets the same answer in both slots.
TEST(MetaContent, OneWalkAnswersEveryKeyLikeSeparateWalks) {
  const std::string page = R"(<meta name="og:title" content="T1"><meta property="og:video">)"
                           R"(<meta property="og:video:url" content="/u.mp4"><meta property="og:title" content="T2">)"
                           R"(<meta property="og:video" content="/late.mp4">)";
  const std::string_view keys[] = {"og:title", "og:video", "og:video:url", "missing", "og:title"};
  const auto all = meta_contents(page, keys);
  ASSERT_EQ(all.size(), std::size(keys));
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i], meta_content(page, keys[i])) << keys[i];
  // og:title comes from the name attribute of the first tag, T1, not from the later property tag
  // holding T2.
  EXPECT_EQ(all[0], Opt("T1"));
  // og:video has no answer because its first tag has no content, even though a later og:video tag
  // has one.
  EXPECT_EQ(all[1], nullopt);
}

// video_tag_sources lists every <video value first, then every <source value, each in page order.
// This is why /s1.webm, which comes first in the page, is listed after both videos.
TEST(VideoTagSources, VideoTagsThenSourceTags) {
  const std::string page = R"(<source src="/s1.webm"><video poster="p.jpg"><source src='/s2.mp4'></video>)"
                           R"(<video src="/v1.mp4" ><video data-src="/v2.mp4">)";
  // /v2.mp4 is picked up from data-src because the attribute lookup matches any name that ends in
  // src.
  EXPECT_EQ(video_tag_sources(page), (std::vector<std::string>{"/v1.mp4", "/v2.mp4", "/s1.webm", "/s2.mp4"}));
  EXPECT_TRUE(video_tag_sources("no tags here").empty());
  // Ends inside a tag: the piece runs to the end of the text.
  EXPECT_EQ(video_tag_sources(R"(<video src="/a.mp4")"), std::vector<std::string>{"/a.mp4"});
  // An unclosed quote at the end of the text gives no value, so nothing is collected.
  EXPECT_TRUE(video_tag_sources(R"(<video src="/a.mp4)").empty());
}

// Only the first ".m3u8" in the text counts. It is widened to the nearest quote, space or
// parenthesis on each side, or to the end of the text on the right, and each \/ becomes /. The
// piece is accepted only when it starts with "http" or "/". With no stop character before it, as
// at the very start of the text, there is no answer.
TEST(FindM3u8, AroundTheFirstOccurrence) {
  struct Case {
    const char* what;
    std::string page;
    Opt want;
  };
  const Case cases[] = {
      {"quoted absolute", R"(var u = "https://cdn.example/live/index.m3u8?tok=1";)",
       "https://cdn.example/live/index.m3u8?tok=1"},
      {"escaped slashes", R"({"hls":"https:\/\/cdn.example\/live\/master.m3u8"})",
       "https://cdn.example/live/master.m3u8"},
      {"root-relative in url()", "background: url(/hls/a.m3u8) no-repeat", "/hls/a.m3u8"},
      {"relative name is refused", R"(src="index.m3u8")", nullopt},
      {"at the very start of the text", "index.m3u8 is the list", nullopt},
      {"absolute at the very start", "https://cdn.example/a.m3u8 text", nullopt},
      {"only the first occurrence counts", R"(x "rel.m3u8" "https://cdn.example/b.m3u8")", nullopt},
      {"runs to the end of the text", " http://h/a.m3u8", "http://h/a.m3u8"},
      {"case-sensitive", R"(" http://h/a.M3U8")", nullopt},
      {"'http' alone is enough", R"("http.m3u8")", "http.m3u8"},
      {"tabs and newlines are not stops", "\n\thttp://h/a.m3u8\n", nullopt},
      {"none", "no playlist", nullopt},
      {"empty", "", nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_m3u8_in_page(c.page), c.want) << c.what;
}

// join_url applies the usual relative rules: a leading / keeps the scheme and host, a bare name
// replaces the last segment, .. climbs one level, and // keeps only the scheme. Spaces are
// percent-encoded, and the candidate comes back unchanged when no joined URL can be made.
TEST(JoinUrl, ResolvesAgainstTheFinalUrl) {
  struct Case {
    const char* base;
    const char* candidate;
    const char* want;
  };
  const Case cases[] = {
      {"https://example.com/watch/page.html?x=1", "/media/a.mp4", "https://example.com/media/a.mp4"},
      {"https://example.com/watch/page.html", "clip.webm", "https://example.com/watch/clip.webm"},
      {"https://example.com/watch/", "../a.mp4", "https://example.com/a.mp4"},
      {"https://example.com/w", "//cdn.example/a.mp4", "https://cdn.example/a.mp4"},
      {"https://example.com/w", "https://other.example/a.mp4", "https://other.example/a.mp4"},
      {"https://example.com/w", "a b.mp4", "https://example.com/a%20b.mp4"},
      // The base does not parse: the candidate as it is.
      {"not a url", "/a.mp4", "/a.mp4"},
      // The candidate cannot be resolved.
      {"https://example.com/w", "http://[::1/a.mp4", "http://[::1/a.mp4"},
  };
  for (const auto& c : cases) EXPECT_EQ(join_url(c.base, c.candidate), c.want) << c.candidate;
}

// title_tag_text needs the exact text "<title>" with a "</title>" after it, and takes the first
// such pair. It trims white space, including Unicode spaces, and decodes entities.
TEST(TitleTag, TrimmedThenDecoded) {
  EXPECT_EQ(title_tag_text("<title>  Tom &amp; Jerry \n</title>"), Opt("Tom & Jerry"));
  // Unicode white space (no-break and ideographic spaces) is trimmed too.
  EXPECT_EQ(title_tag_text("<title>\xC2\xA0"
                           "A\xE3\x80\x80</title>"),
            Opt("A"));
  EXPECT_EQ(title_tag_text("<title>&lt;b&gt; </title>"), Opt("<b>"));
  EXPECT_EQ(title_tag_text("<title></title>"), Opt(""));
  // The closing tag comes before the opening one, and no closing tag follows the opening one, so
  // there is no title.
  EXPECT_EQ(title_tag_text("</title><title>x"), nullopt);
  // An attribute means the exact "<title>" never occurs.
  EXPECT_EQ(title_tag_text("<title lang=en>x</title>"), nullopt);
  EXPECT_EQ(title_tag_text("<title>a</title><title>b</title>"), Opt("a"));
}

// readable_content_type returns the header unchanged when all of its bytes are printable ASCII or
// tabs. It returns an empty string when the header is absent or holds a non-ASCII byte, a NUL or a
// DEL.
TEST(ContentType, ReadableAndMedia) {
  EXPECT_EQ(readable_content_type(nullopt), "");
  EXPECT_EQ(readable_content_type("text/html;\tcharset=utf-8"), "text/html;\tcharset=utf-8");
  EXPECT_EQ(readable_content_type("video/mp4\xE9"), "");
  // The length argument keeps the trailing NUL, which constructing from the literal alone would
  // drop.
  EXPECT_EQ(readable_content_type(std::string("video/mp4\0", 10)), "");
  EXPECT_EQ(readable_content_type("video/mp4\x7F"), "");

  // media_type_of cuts the type at the first ';' without trimming and matches it case-sensitively.
  // So Video/mp4 and application/x-mpegURL are refused, while audio/x-mpegurl keeps its trailing
  // space.
  const std::pair<const char*, Opt> cases[] = {
      {"video/mp4; codecs=\"avc1.42E01E\"", "video/mp4"},
      {"audio/mpeg", "audio/mpeg"},
      {"application/vnd.apple.mpegurl", "application/vnd.apple.mpegurl"},
      {"audio/x-mpegurl ;x", "audio/x-mpegurl "},  // not trimmed
      {"Video/mp4", nullopt},
      {"application/x-mpegURL", nullopt},
      {"text/html", nullopt},
      {"", nullopt},
  };
  for (const auto& [type, want] : cases) EXPECT_EQ(media_type_of(type), want) << type;
}

// The page steps together: which place wins, and the title that goes with it.
TEST(FindMediaInPage, OrderOfPlaces) {
  const std::string final_url = "https://www.example.com/watch/page?id=7";
  const std::string link = "https://example.com/v/page-slug";
  struct Case {
    const char* what;
    std::string page;
    std::optional<Resolved> want;
  };
  // The cases fix the order of places. og:video:secure_url is tried before og:video, and
  // twitter:player:stream serves when og:video gives nothing. A meta value is used only when it is
  // media after joining; otherwise the video and source tags are tried, then a playlist found in
  // the text. via says "og:video" for any meta key. The MIME comes from the joined URL.
  const Case cases[] = {
      {"og:video root-relative", R"(<title>T</title><meta property="og:video" content="/media/a.mp4">)",
       Resolved{"https://www.example.com/media/a.mp4", "video/mp4", "T", "og:video"}},
      {"secure_url is tried first",
       R"(<meta property="og:video" content="/b.mp4"><meta property="og:video:secure_url" content="/a.webm">)",
       Resolved{"https://www.example.com/a.webm", "video/webm", "page-slug", "og:video"}},
      {"html player falls to a relative source tag",
       R"(<meta property="og:video" content="/embed/player.html"><video><source src="clip.webm"></video>)",
       Resolved{"https://www.example.com/watch/clip.webm", "video/webm", "page-slug", "video-tag"}},
      {"content-less og:video ends that key, next key used",
       R"(<meta property="og:video"><meta property="og:video" content="/no.mp4">)"
       R"(<meta name="twitter:player:stream" content="https://cdn.example/s.m3u8">)",
       Resolved{"https://cdn.example/s.m3u8", "application/x-mpegURL", "page-slug", "og:video"}},
      {"video tag sources that are not media are skipped", R"(<video src="blob:xyz"></video><source src="/a.mov">)",
       Resolved{"https://www.example.com/a.mov", "video/quicktime", "page-slug", "video-tag"}},
      {"playlist text joined without a media test",
       R"(<script>var c = {"u":"https:\/\/cdn.example\/hls\/x.m3u8?t=1"};</script>)",
       Resolved{"https://cdn.example/hls/x.m3u8?t=1", "application/x-mpegURL", "page-slug", "m3u8-in-page"}},
      {"root-relative playlist", R"(<a href="/p/list.m3u8">)",
       Resolved{"https://www.example.com/p/list.m3u8", "application/x-mpegURL", "page-slug", "m3u8-in-page"}},
      {"og:title kept untrimmed over the title tag",
       R"(<meta property="og:title" content=" A &amp; B "><title> C </title><video src="/v.mp4">)",
       Resolved{"https://www.example.com/v.mp4", "video/mp4", " A & B ", "video-tag"}},
      {"empty og:title gives an empty title",
       R"(<meta property="og:title" content=""><title>C</title><video src="/v.mp4">)",
       Resolved{"https://www.example.com/v.mp4", "video/mp4", "", "video-tag"}},
      {"og:title without content falls to the title tag",
       R"(<meta property="og:title"><title> C &amp; D </title><video src="/v.mp4">)",
       Resolved{"https://www.example.com/v.mp4", "video/mp4", "C & D", "video-tag"}},
      {"relative playlist at the start gives nothing", "list.m3u8", std::nullopt},
      {"nothing usable", R"(<meta property="og:video" content="/embed/x"><video src="/x.php">)", std::nullopt},
      {"empty page", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = find_media_in_page(c.page, final_url, link);
    // ASSERT_EQ ends the whole test on a mismatch here, since dereferencing an empty got or c.want
    // below would be invalid.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    // Comparing field by field makes each failure name the field that differs.
    EXPECT_EQ(got->url, c.want->url);
    EXPECT_EQ(got->mime, c.want->mime);
    EXPECT_EQ(got->title, c.want->title);
    EXPECT_EQ(got->via, c.want->via);
  }
}

// Pages as they come off the wire: bad UTF-8 (replaced before scanning), NUL
// bytes, no line breaks at all, cut off inside a tag.
TEST(FindMediaInPage, BadPagesStillScan) {
  // The same URL serves as both final URL and link, so relative sources resolve against h.example.
  const std::string base = "https://h.example/p";
  {
    // Invalid sequences become U+FFFD (bytes EF BF BD) before scanning. The lone \xC3 inside the
    // title is one of them, which is why the expected title starts with the replacement character.
    const std::string page = utf8_lossy("\xFF\xFE<title>\xC3 x</title>\x80<video src=\"/a.mp4\">");
    const auto got = find_media_in_page(page, base, base);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->title, "\xEF\xBF\xBD x");
    EXPECT_EQ(got->url, "https://h.example/a.mp4");
  }
  {
    // A 1 MiB run with no line break, and a NUL at byte 1000, lies before the only tag, so the
    // scan must get past both to reach /end.mp4.
    std::string page(1 << 20, 'x');
    page[1000] = '\0';
    page += R"(<meta property="og:video" content="/end.mp4">)";
    const auto got = find_media_in_page(page, base, base);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->url, "https://h.example/end.mp4");
  }
  // Each text ends inside a tag or a quoted value; only a return without an exception is required.
  for (const char* cut : {"<video src=\"/a.mp4", "<meta property=\"og:video\" content=\"/a.mp4", "<title>abc", "<",
                          "\" https://h/x.m3u8"}) {
    EXPECT_NO_THROW((void)find_media_in_page(cut, base, base)) << cut;
  }
}

}  // namespace
}  // namespace kc
