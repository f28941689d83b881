/*
 * Tests subtitle handling. parse_subtitles recognises SubRip or WebVTT text and reads its cues.
 * subtitles_as_webvtt and subtitles_as_subrip write the parsed result in either format.
 * load_subtitle_file reads a file from disk into both forms, and its error messages name the
 * file's path. The cases cover timing syntax, cue numbering, which tags and entities survive each
 * direction, blocks that are skipped, and text that is neither format.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "serve/subtitles.hpp"

namespace kc {
namespace {

// The UTF-8 byte-order mark; inputs may start with it, but no expected output has it.
const std::string BOM = "\xEF\xBB\xBF";

// Reads `text`, which must be in `format`, and writes it in the other one.
std::string converted(const std::string& text, SubtitleFormat format) {
  // A text that does not parse fails the expectation and yields an empty string, so the caller's
  // comparison also fails.
  const auto subs = parse_subtitles(text);
  EXPECT_TRUE(subs) << text;
  if (!subs) return "";
  EXPECT_EQ(subs->format, format) << text;
  // The output is always the opposite format of the one detected.
  return format == SubtitleFormat::SubRip ? subtitles_as_webvtt(*subs) : subtitles_as_subrip(*subs);
}

// In SubRip to WebVTT, cue numbers are dropped, commas become points, and timings keep their
// hours, even three-digit ones. Only i, b and u tags stay, lowercased. Braced overrides and font
// tags go, and &, < and > are escaped. Cues that are empty, or whose text is empty after this, are
// left out. Blocks without a full timing, which needs milliseconds, are skipped.
TEST(Subtitles, SubRipToWebVtt) {
  const struct {
    const char* what;
    std::string srt;
    std::string vtt;
  } cases[] = {
      {"cue numbers go, comma becomes point",
       "1\n00:00:01,000 --> 00:00:02,500\nHello\n\n2\n00:01:02,003 --> 01:02:03,004\nTwo\nlines\n",
       "WEBVTT\n\n00:00:01.000 --> 00:00:02.500\nHello\n\n00:01:02.003 --> 01:02:03.004\nTwo\nlines\n"},
      {"a point instead of the comma", "1\n00:00:01.000 --> 00:00:02.000\nA\n",
       "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\nA\n"},
      {"byte-order mark and CRLF",
       BOM + "1\r\n00:00:01,000 --> 00:00:02,000\r\nA\r\n\r\n2\r\n00:00:03,000 --> 00:00:04,000\r\nB\r\n",
       "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\nA\n\n00:00:03.000 --> 00:00:04.000\nB\n"},
      {"an empty cue is left out", "1\n00:00:01,000 --> 00:00:02,000\n\n2\n00:00:03,000 --> 00:00:04,000\nB\n",
       "WEBVTT\n\n00:00:03.000 --> 00:00:04.000\nB\n"},
      {"coordinates after the timing are dropped", "1\n00:00:01,000 --> 00:00:02,000  X1:100 X2:200 Y1:10 Y2:20\nA\n",
       "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\nA\n"},
      {"i, b and u stay; font and overrides go; & < > escaped",
       "1\n00:00:01,000 --> 00:00:02,000\n{\\an8}<I>Tom</I> & <font color=\"red\">Jerry</font>\n1 < 2 > 0\n",
       "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\n<i>Tom</i> &amp; Jerry\n1 &lt; 2 &gt; 0\n"},
      {"a missing blank line before the next number",
       "1\n00:00:01,000 --> 00:00:02,000\nA\n2\n00:00:03,000 --> 00:00:04,000\nB\n",
       "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\nA\n\n00:00:03.000 --> 00:00:04.000\nB\n"},
      {"a block without a usable timing is skipped",
       "1\n00:00:01 --> 00:00:02\nbad\n\n2\n00:00:03,000 --> 00:00:04,000\nB\n\nstray words\n",
       "WEBVTT\n\n00:00:03.000 --> 00:00:04.000\nB\n"},
      {"a cue whose text vanishes in conversion is left out",
       "1\n00:00:01,000 --> 00:00:02,000\n<font color=red></font>\n", "WEBVTT\n"},
      {"hours beyond two digits", "1\n123:00:00,000 --> 123:00:01,000\nLate\n",
       "WEBVTT\n\n123:00:00.000 --> 123:00:01.000\nLate\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(converted(c.srt, SubtitleFormat::SubRip), c.vtt) << c.what;
}

// In WebVTT to SubRip, cues are numbered from 1 in the order they are kept. Missing hours become
// 00. The header text, cue identifiers, cue settings and NOTE, STYLE and REGION blocks are
// dropped. &amp;, &lt;, &gt; and &nbsp; (to U+00A0) are decoded, while &copy; is left as written.
// Since a decoded "-->" inside text would look like a timing line, it is written as an arrow
// character instead.
TEST(Subtitles, WebVttToSubRip) {
  const struct {
    const char* what;
    std::string vtt;
    std::string srt;
  } cases[] = {
      {"numbers added, point becomes comma, hours optional",
       "WEBVTT\n\n00:01.000 --> 00:02.500\nHello\n\n01:02:03.004 --> 01:02:04.000\nTwo\nlines\n",
       "1\n00:00:01,000 --> 00:00:02,500\nHello\n\n2\n01:02:03,004 --> 01:02:04,000\nTwo\nlines\n"},
      {"header text, identifiers and cue settings",
       "WEBVTT - a film\nKind: captions\n\nintro\n00:00:01.000 --> 00:00:02.000 align:start position:10% line:0\nA\n",
       "1\n00:00:01,000 --> 00:00:02,000\nA\n"},
      {"NOTE, STYLE and REGION blocks",
       "WEBVTT\n\nSTYLE\n::cue { color: yellow }\n\nREGION\nid:fred width:40%\n\nNOTE this is\na comment --> not a cue\n\n"
       "NOTE\nalone\n\n00:00:01.000 --> 00:00:02.000\nA\n",
       "1\n00:00:01,000 --> 00:00:02,000\nA\n"},
      {"byte-order mark and CRLF",
       BOM + "WEBVTT\r\n\r\n00:00:01.000 --> 00:00:02.000\r\nA\r\n\r\n00:00:03.000 --> 00:00:04.000\r\nB\r\n",
       "1\n00:00:01,000 --> 00:00:02,000\nA\n\n2\n00:00:03,000 --> 00:00:04,000\nB\n"},
      {"an empty cue is left out and the numbers stay dense",
       "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\n\n00:00:03.000 --> 00:00:04.000\nB\n",
       "1\n00:00:03,000 --> 00:00:04,000\nB\n"},
      {"voice, class and time tags go; i, b, u stay; entities decoded",
       "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\n<v Roger>Hi <i.loud>you</i> &amp; <c.x>me</c> <00:00:01.500>&lt;3 &gt;\n"
       "<b>x</b>&nbsp;<u>y</u> &copy;\n",
       "1\n00:00:01,000 --> 00:00:02,000\nHi <i>you</i> & me <3 >\n<b>x</b>\xC2\xA0<u>y</u> &copy;\n"},
      {"a decoded arrow would read as a timing line", "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\n--&gt; go ---&gt;\n",
       "1\n00:00:01,000 --> 00:00:02,000\n\xE2\x86\x92 go -\xE2\x86\x92\n"},
      {"a cue right after the header line", "WEBVTT\n00:00:01.000 --> 00:00:02.000\nA\n",
       "1\n00:00:01,000 --> 00:00:02,000\nA\n"},
      {"a header alone has no cues", "WEBVTT\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(converted(c.vtt, SubtitleFormat::WebVtt), c.srt) << c.what;
}

// When the wanted format is the parsed one, the text comes back as written, styling included. Only
// the byte-order mark is removed and CRLF becomes LF.
TEST(Subtitles, SameFormatIsServedAsWritten) {
  // Styling that the other format cannot carry survives when no conversion is needed.
  const std::string vtt =
      BOM + "WEBVTT\r\n\r\nSTYLE\r\n::cue { color: red }\r\n\r\n00:01.000 --> 00:02.000 align:start\r\n<v A>Hi\r\n";
  const auto subs = parse_subtitles(vtt);
  ASSERT_TRUE(subs);
  EXPECT_EQ(subtitles_as_webvtt(*subs),
            "WEBVTT\n\nSTYLE\n::cue { color: red }\n\n00:01.000 --> 00:02.000 align:start\n<v A>Hi\n");
  const std::string srt = "1\r\n00:00:01,000 --> 00:00:02,000\r\n<font color=red>A</font>\r\n";
  const auto plain = parse_subtitles(srt);
  ASSERT_TRUE(plain);
  EXPECT_EQ(subtitles_as_subrip(*plain), "1\n00:00:01,000 --> 00:00:02,000\n<font color=red>A</font>\n");
}

// Refused inputs include the empty text, a byte-order mark alone, plain text, HTML, "WEBVTTX",
// SubRip timings without hours, seconds of 61, and a two-digit fraction.
TEST(Subtitles, NeitherFormat) {
  const char* cases[] = {
      "",
      BOM.c_str(),
      "just some text\n",
      "WEBVTTX\n\n00:01.000 --> 00:02.000\nA\n",  // not the header word, and SubRip needs hours
      "1\n00:01,000 --> 00:02,000\nSubRip needs hours\n",
      "1\n00:00:01,000 --> 00:00:61,000\nseconds out of range\n",
      "1\n00:00:01,00 --> 00:00:02,000\ntwo-digit fraction\n",
      "<html><body>not subtitles</body></html>\n",
  };
  for (const char* c : cases) EXPECT_FALSE(parse_subtitles(c)) << c;
}

TEST(Subtitles, LoadFileErrorsNameTheFile) {
  const std::string dir = ::testing::TempDir();
  const auto write = [&](const std::string& name, const std::string& bytes) {
    const std::string path = dir + "/" + name;
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before anything loads it.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  };
  const std::string latin1 = write("latin1.srt",
                                   "1\n00:00:01,000 --> 00:00:02,000\nGr\xFC\xDF"
                                   "e\n");
  const std::string text = write("notes.txt", "shopping list\n");
  const std::string good = write("film.en.srt", "1\n00:00:01,000 --> 00:00:02,000\nA\n");
  const std::string missing = dir + "/missing.srt";

  // The load checks are tried in order: not a regular file (missing, or a directory), then not
  // UTF-8, then not either subtitle format.
  EXPECT_EQ(load_subtitle_file(missing).error().message, missing + " is not a file");
  EXPECT_EQ(load_subtitle_file(dir).error().message, dir + " is not a file");
  EXPECT_EQ(load_subtitle_file(latin1).error().message, latin1 + " is not UTF-8 text");
  EXPECT_EQ(load_subtitle_file(text).error().message, text + " is neither SubRip nor WebVTT subtitles");

  // A good file gives its base name without the directory, both formats already written, and
  // `modified` set.
  const auto file = load_subtitle_file(good);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->name, "film.en.srt");
  EXPECT_EQ(file->subrip, "1\n00:00:01,000 --> 00:00:02,000\nA\n");
  EXPECT_EQ(file->webvtt, "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\nA\n");
  EXPECT_TRUE(file->modified);
}

}  // namespace
}  // namespace kc
