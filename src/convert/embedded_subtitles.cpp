/*
 * Picks which embedded text subtitle stream to offer, then takes its text out with ffmpeg.
 * pick_subtitles cuts the user's locale, usually from user_language, down to a language word. It
 * compares that word with each stream's language tag through a table of ISO 639-1 and 639-2
 * spellings, and falls back to the first stream. extract_subtitles then runs ffmpeg on the chosen
 * stream's index and returns SubRip text, or nothing when anything goes wrong.
 */
#include "convert/embedded_subtitles.hpp"

#include <array>
#include <cstdlib>
#include <utility>

#include "platform/child_process.hpp"
#include "text/text.hpp"

namespace kc {

namespace {

// Files name languages in ISO 639-2, in its bibliographic (fre) or
// terminology (fra) form; locales in ISO 639-1. The languages of most films'
// subtitle tracks.
struct Language {
  // A word matches this language when it equals any of the three spellings.
  std::string_view two, bibliographic, terminology;
};
// A language missing from the table matches only when the file and the user spell it the same way.
constexpr std::array<Language, 40> kLanguages{{
    {"ar", "ara", "ara"}, {"bg", "bul", "bul"}, {"ca", "cat", "cat"}, {"cs", "cze", "ces"}, {"da", "dan", "dan"},
    {"de", "ger", "deu"}, {"el", "gre", "ell"}, {"en", "eng", "eng"}, {"es", "spa", "spa"}, {"et", "est", "est"},
    {"eu", "baq", "eus"}, {"fa", "per", "fas"}, {"fi", "fin", "fin"}, {"fr", "fre", "fra"}, {"he", "heb", "heb"},
    {"hi", "hin", "hin"}, {"hr", "hrv", "hrv"}, {"hu", "hun", "hun"}, {"id", "ind", "ind"}, {"is", "ice", "isl"},
    {"it", "ita", "ita"}, {"ja", "jpn", "jpn"}, {"ko", "kor", "kor"}, {"lt", "lit", "lit"}, {"lv", "lav", "lav"},
    {"ms", "may", "msa"}, {"nl", "dut", "nld"}, {"no", "nor", "nor"}, {"pl", "pol", "pol"}, {"pt", "por", "por"},
    {"ro", "rum", "ron"}, {"ru", "rus", "rus"}, {"sk", "slo", "slk"}, {"sl", "slv", "slv"}, {"sr", "srp", "srp"},
    {"sv", "swe", "swe"}, {"th", "tha", "tha"}, {"tr", "tur", "tur"}, {"uk", "ukr", "ukr"}, {"zh", "chi", "zho"},
}};

// Subtitles of a whole film are a few hundred kilobytes; more is not text
// anyone reads.
constexpr size_t SUBTITLE_OUTPUT_LIMIT = size_t{16} << 20;

// "fr_CA.UTF-8" → "fr"; "C" and "POSIX" name no language.
std::string language_part(std::string_view locale) {
  // With no separator, npos makes substr take the whole string: "en" stays "en", "de-DE" gives
  // "de".
  const size_t end = locale.find_first_of("_.@-");
  std::string word = ascii_lower(locale.substr(0, end));
  if (word == "c" || word == "posix") return "";
  return word;
}

bool same_language(std::string_view file, std::string_view user) {
  // An untagged stream or an unknown locale never matches, not even another empty one.
  if (file.empty() || user.empty()) return false;
  // An identical spelling matches without the table, also for languages it lacks.
  if (file == user) return true;
  for (const auto& l : kLanguages) {
    const bool user_is = user == l.two || user == l.bibliographic || user == l.terminology;
    const bool file_is = file == l.two || file == l.bibliographic || file == l.terminology;
    // The first entry that knows either word decides: "fr" against "fre" is true, while "fr"
    // against "eng" stops at English, where only the file word is known, and is false.
    if (user_is || file_is) return user_is && file_is;
  }
  return false;
}

}  // namespace

std::optional<TextSubtitleStream> pick_subtitles(const MediaInfo& media, std::string_view user_language) {
  if (media.subtitles.empty()) return std::nullopt;
  const std::string user = language_part(user_language);
  // Streams are in ffprobe's order, so the earliest stream in the user's language wins.
  for (const auto& s : media.subtitles)
    if (same_language(s.language, user)) return s;
  // No stream in the user's language, or no language known: the first stream is offered anyway.
  return media.subtitles.front();
}

std::string user_language() {
  // LC_ALL outranks LC_MESSAGES, which outranks LANG; a variable set to empty counts as unset.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value && *value) return value;
  }
  return "";
}

std::vector<std::string> subtitle_extract_arguments(const std::string& path, int index) {
  // The file: prefix and whitelist keep the path a local file. -f srt turns ASS, mov_text or
  // WebVTT into SubRip on standard output.
  return {"-hide_banner", "-nostdin", "-loglevel",    "error", "-protocol_whitelist",
          "file",         "-i",       "file:" + path, "-map",  "0:" + std::to_string(index),
          "-f",           "srt",      "pipe:1"};
}

Task<std::optional<std::string>> extract_subtitles(std::string path, int index) {
  auto run = co_await run_program("ffmpeg", subtitle_extract_arguments(path, index), SUBTITLE_OUTPUT_LIMIT);
  // Truncated output past SUBTITLE_OUTPUT_LIMIT is refused like a failure, so partial text is
  // never returned.
  if (!run || run->exit_status != 0 || run->over_limit || run->out.empty()) co_return std::nullopt;
  co_return std::move(run->out);
}

}  // namespace kc
