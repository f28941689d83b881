/*
 * Turns ffprobe's JSON answer into a MediaInfo record. parse_probe_json reads the format object
 * for duration and container. It then walks the streams array once, keeping the first real video
 * stream, the first audio stream and every text subtitle stream. The helpers accept values that
 * ffprobe writes either as numbers or as text. Bit depth comes from the pixel format name when
 * ffprobe gives none. The container is named last, because telling WebM from Matroska needs the
 * codecs already read.
 */
#include "convert/media_info.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "text/json.hpp"
#include "text/text.hpp"

namespace kc {

namespace {

// ffprobe writes some numbers as numbers and some as text ("duration",
// "bits_per_raw_sample"); either reads here. Anything else counts as absent.
std::string text_of(const Json& object, const char* key) {
  // A number, or a missing key, gives empty text, the same as absence.
  const Json& v = member(object, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

double number_of(const Json& object, const char* key) {
  const Json& v = member(object, key);
  double out = 0;
  if (v.is_number()) {
    out = v.get<double>();
  } else if (v.is_string()) {
    const std::string s = v.get<std::string>();
    // The whole text must be a number: "12.5" gives 12.5, while "N/A" or "12.5s" gives 0.
    const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), out);
    if (error != std::errc() || end != s.data() + s.size()) return 0;
  }
  return std::isfinite(out) ? out : 0;
}

int whole_of(const Json& object, const char* key) {
  const double v = number_of(object, key);
  // Out of int's range, the cast would be undefined, so 0 is returned instead; inside it, "23.976"
  // truncates to 23.
  if (v <= std::numeric_limits<int>::min() || v >= std::numeric_limits<int>::max()) return 0;
  return static_cast<int>(v);
}

// "yuv420p10le" → 10; the 8-bit formats carry no number after their
// sampling ("yuv420p", "nv12"). 0 when no format is named.
int depth_of_pixel_format(std::string_view format) {
  if (format.empty()) return 0;
  // The byte order suffix goes first: "yuv420p10le" becomes "yuv420p10".
  if (format.ends_with("le") || format.ends_with("be")) format.remove_suffix(2);
  size_t digits = format.size();
  while (digits > 0 && format[digits - 1] >= '0' && format[digits - 1] <= '9') --digits;
  // "nv12" has trailing digits but no 'p' before them, so it counts as 8-bit, as does a name of
  // digits alone.
  if (digits == format.size() || digits == 0 || format[digits - 1] != 'p') return 8;
  int depth = 0;
  std::from_chars(format.data() + digits, format.data() + format.size(), depth);
  // A depth outside 8 to 16 is not believed and counts as 8.
  return depth >= 8 && depth <= 16 ? depth : 8;
}

// Picture subtitles (PGS, DVB) fall outside this list and are never offered.
bool is_text_subtitle(std::string_view codec) {
  return codec == "subrip" || codec == "srt" || codec == "ass" || codec == "ssa" || codec == "mov_text" ||
         codec == "webvtt" || codec == "text";
}

// Matroska and WebM share one demuxer; WebM is Matroska holding only VP8,
// VP9 or AV1 pictures, Vorbis or Opus sound and WebVTT text.
bool fits_webm(const MediaInfo& m) {
  // An empty codec means no such stream, which WebM allows.
  const auto& v = m.video_codec;
  const auto& a = m.audio_codec;
  if (!(v.empty() || v == "vp8" || v == "vp9" || v == "av1")) return false;
  if (!(a.empty() || a == "vorbis" || a == "opus")) return false;
  // Any subtitle stream that is not WebVTT makes the file Matroska.
  for (const auto& s : m.subtitles)
    if (s.codec != "webvtt") return false;
  return true;
}

std::string container_of(std::string_view format_name, const MediaInfo& m) {
  // ffprobe names several formats at once: "mov,mp4,m4a,3gp,3g2,mj2" gives "mov", then "mp4".
  const std::string_view first = format_name.substr(0, format_name.find(','));
  if (first == "mov") return "mp4";
  if (first == "matroska") return fits_webm(m) ? "webm" : "matroska";
  return std::string(first);
}

}  // namespace

std::optional<MediaInfo> parse_probe_json(std::string_view text) {
  // Parsed without exceptions: malformed text yields a value that is not an object, refused on the
  // next line.
  const Json doc = Json::parse(text, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  const Json& format = member(doc, "format");
  const std::string format_name = text_of(format, "format_name");
  if (format_name.empty()) return std::nullopt;

  MediaInfo m;
  // A negative duration is clamped to 0, the value for unknown.
  m.duration = std::max(0.0, number_of(format, "duration"));
  const Json& streams = member(doc, "streams");
  if (streams.is_array()) {
    for (const Json& s : streams) {
      const std::string type = text_of(s, "codec_type");
      const std::string codec = text_of(s, "codec_name");
      const int index = whole_of(s, "index");
      // Only the first real video stream is kept; later ones are ignored.
      if (type == "video" && m.video_stream < 0) {
        // Cover art of a sound file is a picture, not a video.
        if (whole_of(member(s, "disposition"), "attached_pic") == 1) continue;
        m.video_stream = index;
        m.video_codec = codec;
        m.video_profile = text_of(s, "profile");
        m.video_level = whole_of(s, "level");
        m.width = std::max(0, whole_of(s, "width"));
        m.height = std::max(0, whole_of(s, "height"));
        // Often written as text ("8"); 0 when absent, and then the pixel format decides.
        m.bit_depth = whole_of(s, "bits_per_raw_sample");
        if (m.bit_depth <= 0) m.bit_depth = depth_of_pixel_format(text_of(s, "pix_fmt"));
      } else if (type == "audio" && m.audio_stream < 0) {
        m.audio_stream = index;
        m.audio_codec = codec;
        m.channels = std::max(0, whole_of(s, "channels"));
      } else if (type == "subtitle" && is_text_subtitle(codec)) {
        // Every text subtitle stream is kept. Its language is lowered so "ENG" matches the table's
        // "eng".
        m.subtitles.push_back({index, codec, ascii_lower(text_of(member(s, "tags"), "language"))});
      }
    }
  }
  // Named after the loop, since fits_webm looks at the codecs and subtitles just read.
  m.container = container_of(format_name, m);
  return m;
}

}  // namespace kc
