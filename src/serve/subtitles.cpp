#include "serve/subtitles.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <algorithm>

#include "platform/files.hpp"
#include "text/text.hpp"
#include "serve/file_answers.hpp"

namespace kc {

namespace {

// Real subtitle files stay far below this; anything larger is not one.
constexpr uint64_t MAX_SUBTITLE_BYTES = 16 * 1024 * 1024;
// Keeps hours * 3600000 far from overflowing.
constexpr size_t MAX_HOUR_DIGITS = 9;

std::string normalize_text(std::string_view in) {
  if (in.starts_with("\xEF\xBB\xBF")) in.remove_prefix(3);
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '\r') {
      out += '\n';
      if (i + 1 < in.size() && in[i + 1] == '\n') ++i;
    } else {
      out += in[i];
    }
  }
  return out;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      if (start < text.size()) lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

bool is_blank(std::string_view line) { return line.find_first_not_of(" \t") == std::string_view::npos; }

bool has_arrow(std::string_view line) { return line.find("-->") != std::string_view::npos; }

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// A line that opens a WebVTT block of the given kind ("NOTE", "STYLE", "REGION").
bool opens_block(std::string_view line, std::string_view word) {
  if (!line.starts_with(word)) return false;
  return line.size() == word.size() || line[word.size()] == ' ' || line[word.size()] == '\t';
}

std::optional<uint64_t> two_digits_below_60(std::string_view s) {
  if (s.size() != 2 || !all_digits(s)) return std::nullopt;
  const uint64_t v = static_cast<uint64_t>(s[0] - '0') * 10 + static_cast<uint64_t>(s[1] - '0');
  if (v > 59) return std::nullopt;
  return v;
}

// "[hh:]mm:ss.ttt" (a comma works for the point too, as SubRip writes it).
// SubRip always has hours.
std::optional<uint64_t> parse_timestamp(std::string_view s, bool hours_optional) {
  const size_t sep = s.find_last_of(",.");
  if (sep == std::string_view::npos) return std::nullopt;
  const std::string_view fraction = s.substr(sep + 1);
  if (fraction.size() != 3 || !all_digits(fraction)) return std::nullopt;
  const std::string_view clock = s.substr(0, sep);
  const size_t c2 = clock.rfind(':');
  if (c2 == std::string_view::npos || c2 == 0) return std::nullopt;
  const size_t c1 = clock.rfind(':', c2 - 1);
  uint64_t hours = 0;
  std::string_view minutes_text;
  if (c1 == std::string_view::npos) {
    if (!hours_optional) return std::nullopt;
    minutes_text = clock.substr(0, c2);
  } else {
    const std::string_view h = clock.substr(0, c1);
    if (!all_digits(h) || h.size() > MAX_HOUR_DIGITS) return std::nullopt;
    hours = *parse_digits_u64(h);
    minutes_text = clock.substr(c1 + 1, c2 - c1 - 1);
  }
  const auto minutes = two_digits_below_60(minutes_text);
  const auto seconds = two_digits_below_60(clock.substr(c2 + 1));
  if (!minutes || !seconds) return std::nullopt;
  return ((hours * 60 + *minutes) * 60 + *seconds) * 1000 + *parse_digits_u64(fraction);
}

struct Timing {
  uint64_t start = 0;
  uint64_t end = 0;
};

// "START --> END[ settings]"; the settings (WebVTT) or coordinates (SubRip)
// are not kept.
std::optional<Timing> parse_timing(std::string_view line, bool hours_optional) {
  const size_t arrow = line.find("-->");
  if (arrow == std::string_view::npos) return std::nullopt;
  const std::string_view left = trim_ascii(line.substr(0, arrow));
  std::string_view right = line.substr(arrow + 3);
  right.remove_prefix(std::min(right.size(), right.find_first_not_of(" \t")));
  const std::string_view end_text = right.substr(0, right.find_first_of(" \t"));
  const auto start = parse_timestamp(left, hours_optional);
  const auto end = parse_timestamp(end_text, hours_optional);
  if (!start || !end) return std::nullopt;
  return Timing{*start, *end};
}

// The cues of the lines from `first` on. A cue is an optional identifier
// line (the SubRip number), a timing line and text lines up to a blank line
// or the next timing line; anything else is skipped to the next blank line.
std::vector<SubtitleCue> scan_cues(const std::vector<std::string_view>& lines, size_t first, bool vtt) {
  std::vector<SubtitleCue> cues;
  const size_t n = lines.size();
  size_t i = first;
  const auto skip_block = [&] {
    while (i < n && !is_blank(lines[i])) ++i;
  };
  while (i < n) {
    if (is_blank(lines[i])) {
      ++i;
      continue;
    }
    if (vtt && !has_arrow(lines[i]) &&
        (opens_block(lines[i], "NOTE") || opens_block(lines[i], "STYLE") || opens_block(lines[i], "REGION"))) {
      skip_block();
      continue;
    }
    size_t timing_at = i;
    if (!has_arrow(lines[i])) {
      if (i + 1 < n && has_arrow(lines[i + 1])) timing_at = i + 1;
      else {
        skip_block();
        continue;
      }
    }
    const auto timing = parse_timing(lines[timing_at], vtt);
    i = timing_at + 1;
    if (!timing) {
      skip_block();
      continue;
    }
    SubtitleCue cue{timing->start, timing->end, {}};
    while (i < n && !is_blank(lines[i]) && !has_arrow(lines[i])) cue.lines.emplace_back(lines[i++]);
    // A SubRip file that lacks the blank line before a cue: its number is not text.
    if (!vtt && i < n && has_arrow(lines[i]) && !cue.lines.empty() && all_digits(trim_ascii(cue.lines.back()))) {
      cue.lines.pop_back();
    }
    cues.push_back(std::move(cue));
  }
  return cues;
}

bool is_webvtt_header(std::string_view first_line) {
  return first_line == "WEBVTT" || first_line.starts_with("WEBVTT ") || first_line.starts_with("WEBVTT\t");
}

void append_time(std::string& out, uint64_t ms, char fraction_sep) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%02llu:%02llu:%02llu%c%03llu", static_cast<unsigned long long>(ms / 3600000),
                static_cast<unsigned long long>(ms / 60000 % 60), static_cast<unsigned long long>(ms / 1000 % 60),
                fraction_sep, static_cast<unsigned long long>(ms % 1000));
  out += buf;
}

// The timing line and the text lines of one cue.
void append_cue(std::string& out, uint64_t start_ms, uint64_t end_ms, const std::vector<std::string>& lines,
                char fraction_sep) {
  append_time(out, start_ms, fraction_sep);
  out += " --> ";
  append_time(out, end_ms, fraction_sep);
  out += '\n';
  for (const auto& line : lines) out += line + "\n";
}

// The text formatting both formats know.
bool is_shared_tag(std::string_view name) { return name == "i" || name == "b" || name == "u"; }

// A tag "<...>" starting at `pos`: its end, its name (lower case) and whether
// it closes.
struct Tag {
  size_t end = 0;  // index after '>'
  std::string name;
  bool closing = false;
};

std::optional<Tag> tag_at(std::string_view s, size_t pos) {
  const size_t close = s.find('>', pos + 1);
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view inner = s.substr(pos + 1, close - pos - 1);
  if (inner.find('<') != std::string_view::npos) return std::nullopt;
  Tag tag;
  tag.end = close + 1;
  if (inner.starts_with("/")) {
    tag.closing = true;
    inner.remove_prefix(1);
  }
  tag.name = ascii_lower(inner.substr(0, inner.find_first_of(". \t")));
  return tag;
}

// SubRip text is plain apart from a few HTML-like tags; WebVTT wants & < >
// escaped and knows only its own tags.
std::string subrip_line_to_webvtt(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '<') {
      const auto tag = tag_at(s, i);
      const bool letters = tag && !tag->name.empty() &&
                           tag->name.find_first_not_of("abcdefghijklmnopqrstuvwxyz") == std::string::npos;
      if (letters) {
        if (is_shared_tag(tag->name)) out += (tag->closing ? "</" : "<") + tag->name + ">";
        i = tag->end;  // <font ...> and the like have no WebVTT form
        continue;
      }
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else if (c == '&') {
      out += "&amp;";
    } else if (c == '{' && i + 1 < s.size() && s[i + 1] == '\\' && s.find('}', i) != std::string_view::npos) {
      i = s.find('}', i) + 1;  // an override such as {\an8}
      continue;
    } else {
      out += c;
    }
    ++i;
  }
  return out;
}

std::string webvtt_line_to_subrip(std::string_view s) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> ENTITIES = {{
      {"&amp;", "&"},
      {"&lt;", "<"},
      {"&gt;", ">"},
      {"&nbsp;", "\xC2\xA0"},
      {"&lrm;", "\xE2\x80\x8E"},
      {"&rlm;", "\xE2\x80\x8F"},
  }};
  std::string out;
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '<') {
      const auto tag = tag_at(s, i);
      if (!tag) break;  // an unclosed tag runs to the end of the line
      if (is_shared_tag(tag->name)) out += (tag->closing ? "</" : "<") + tag->name + ">";
      i = tag->end;  // voice, class, language, ruby and time tags carry no text
      continue;
    }
    if (s[i] == '&') {
      bool replaced = false;
      for (const auto& [entity, text] : ENTITIES) {
        if (s.substr(i).starts_with(entity)) {
          out += text;
          i += entity.size();
          replaced = true;
          break;
        }
      }
      if (replaced) continue;
    }
    out += s[i++];
  }
  // A text line with an arrow would read as a timing line; the replacement
  // cannot form a new one with its neighbours.
  return replace_all(out, "-->", "\xE2\x86\x92");
}

template <class Convert>
std::vector<std::string> converted_lines(const SubtitleCue& cue, Convert convert) {
  std::vector<std::string> lines;
  for (const auto& line : cue.lines) {
    std::string text = convert(line);
    if (!is_blank(text)) lines.push_back(std::move(text));
  }
  return lines;
}

std::string system_message(int err) { return std::system_category().message(err); }

}  // namespace

std::optional<ParsedSubtitles> parse_subtitles(std::string_view input) {
  ParsedSubtitles subs;
  subs.text = normalize_text(input);
  const auto lines = split_lines(subs.text);
  if (!lines.empty() && is_webvtt_header(lines[0])) {
    subs.format = SubtitleFormat::WebVtt;
    size_t i = 1;
    // Header lines; a cue right after them without a blank line still counts.
    while (i < lines.size() && !is_blank(lines[i]) && !has_arrow(lines[i])) ++i;
    subs.cues = scan_cues(lines, i, true);
    return subs;
  }
  subs.format = SubtitleFormat::SubRip;
  subs.cues = scan_cues(lines, 0, false);
  if (subs.cues.empty()) return std::nullopt;
  return subs;
}

std::string subtitles_as_webvtt(const ParsedSubtitles& subs) {
  if (subs.format == SubtitleFormat::WebVtt) return subs.text;
  std::string out = "WEBVTT\n";
  for (const auto& cue : subs.cues) {
    const auto lines = converted_lines(cue, subrip_line_to_webvtt);
    if (lines.empty()) continue;
    out += '\n';
    append_cue(out, cue.start_ms, cue.end_ms, lines, '.');
  }
  return out;
}

std::string subtitles_as_subrip(const ParsedSubtitles& subs) {
  if (subs.format == SubtitleFormat::SubRip) return subs.text;
  std::string out;
  uint64_t number = 0;
  for (const auto& cue : subs.cues) {
    const auto lines = converted_lines(cue, webvtt_line_to_subrip);
    if (lines.empty()) continue;
    if (number > 0) out += '\n';
    out += std::to_string(++number) + "\n";
    append_cue(out, cue.start_ms, cue.end_ms, lines, ',');
  }
  return out;
}

Result<SubtitleFile> load_subtitle_file(const std::string& path) {
  if (!is_regular_file(path)) return Error(path + " is not a file");
  std::ifstream in(path_from_utf8(path), std::ios::binary);
  if (!in) return Error(path + " cannot be read: " + system_message(errno));
  std::string bytes;
  char block[64 * 1024];
  while (in.read(block, sizeof block) || in.gcount() > 0) {
    bytes.append(block, static_cast<size_t>(in.gcount()));
    if (bytes.size() > MAX_SUBTITLE_BYTES) return Error(path + " is too large for a subtitle file");
  }
  if (in.bad()) return Error(path + " cannot be read");
  if (!is_valid_utf8(bytes)) return Error(path + " is not UTF-8 text");
  const auto subs = parse_subtitles(bytes);
  if (!subs) return Error(path + " is neither SubRip nor WebVTT subtitles");

  SubtitleFile file;
  file.name = file_name_of(path);
  if (!is_valid_utf8(file.name)) file.name = "Subtitles";
  file.webvtt = subtitles_as_webvtt(*subs);
  file.subrip = subtitles_as_subrip(*subs);
  if (const auto modified = file_modified_time(path)) file.modified = http_datable(*modified);
  return file;
}

}  // namespace kc
