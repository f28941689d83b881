// The subtitle reader takes any file the user points at. No undefined
// behaviour, and what it writes reads back: a conversion parses as its own
// format with one cue per cue written, and a second conversion changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "text/text.hpp"
#include "serve/subtitles.hpp"

namespace {

size_t count(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

void check_reads_back(const std::string& written, kc::SubtitleFormat format) {
  const auto again = kc::parse_subtitles(written);
  if (format == kc::SubtitleFormat::SubRip && written.empty()) {
    if (again) std::abort();  // no cue at all is not SubRip
    return;
  }
  if (!again || again->format != format) std::abort();
  if (again->cues.size() != count(written, "-->")) std::abort();
  const std::string twice = format == kc::SubtitleFormat::WebVtt ? kc::subtitles_as_webvtt(*again)
                                                                 : kc::subtitles_as_subrip(*again);
  if (twice != written) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Files that are not UTF-8 are refused before parsing.
  if (!kc::is_valid_utf8(text)) return 0;
  const auto subs = kc::parse_subtitles(text);
  if (!subs) return 0;
  const std::string vtt = kc::subtitles_as_webvtt(*subs);
  const std::string srt = kc::subtitles_as_subrip(*subs);
  if (!kc::is_valid_utf8(vtt) || !kc::is_valid_utf8(srt)) std::abort();
  if (subs->format == kc::SubtitleFormat::SubRip) check_reads_back(vtt, kc::SubtitleFormat::WebVtt);
  else check_reads_back(srt, kc::SubtitleFormat::SubRip);
  return 0;
}
