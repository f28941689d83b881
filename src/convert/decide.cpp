#include "convert/decide.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <vector>

#include "convert/cast_formats.hpp"
#include "text/text.hpp"

namespace kc {

namespace {

bool one_of(std::string_view value, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

// ffprobe states an HEVC level as thirty times the level; ours are ten times.
constexpr int HEVC_LEVEL_SCALE = 3;

// 8-bit 4:2:0 H.264 up to High profile: what every hardware decoder takes.
bool plain_h264(const MediaInfo& m) {
  return one_of(m.video_profile, {"", "Constrained Baseline", "Baseline", "Main", "High"}) && m.bit_depth <= 8;
}

bool fits_picture(const MediaInfo& m, int max_width, int max_height) {
  // Portrait pictures fit the same screen turned.
  const int longer = std::max(m.width, m.height);
  const int shorter = std::min(m.width, m.height);
  return longer <= max_width && shorter <= max_height;
}

bool cast_plays_video(const MediaInfo& m, const CastModelFormats& f) {
  const std::string& v = m.video_codec;
  if (v.empty()) return true;
  if (!fits_picture(m, f.max_width, f.max_height)) return false;
  if (v == "h264") return plain_h264(m) && m.video_level <= f.h264_level;
  if (v == "vp8") return true;
  if (v == "hevc")
    return f.hevc_level > 0 && one_of(m.video_profile, {"", "Main", "Main 10"}) && m.bit_depth <= 10 &&
           m.video_level <= f.hevc_level * HEVC_LEVEL_SCALE;
  if (v == "vp9") return f.vp9 && one_of(m.video_profile, {"", "Profile 0", "Profile 2"});
  return false;
}

// Sound that goes into MP4 and MPEG-TS as it is.
bool copies_into(OutputContainer c, std::string_view audio) {
  if (audio.empty()) return true;
  if (c == OutputContainer::FragmentedMp4) return one_of(audio, {"aac", "mp3", "ac3", "eac3"});
  return one_of(audio, {"aac", "mp3", "ac3", "eac3", "mp2"});
}

bool video_copies_into(OutputContainer c, std::string_view video) {
  if (video.empty() || video == "h264" || video == "hevc") return true;
  return c == OutputContainer::MpegTs && one_of(video, {"mpeg2video", "mpeg1video"});
}

// The decision for `mode`.
Decision converting(ConvertMode mode, OutputContainer container, std::string mime) {
  Decision d;
  d.mode = mode;
  d.container = container;
  d.mime = std::move(mime);
  return d;
}

// --- DLNA ---

// The MIME types a renderer may list for a container.
std::vector<std::string_view> mimes_for(std::string_view container, bool has_video) {
  if (container == "mp4")
    return has_video ? std::vector<std::string_view>{"video/mp4", "video/mpeg4"}
                     : std::vector<std::string_view>{"audio/mp4", "audio/x-m4a", "audio/m4a"};
  if (container == "mpegts") return {"video/mp2t", "video/mpeg", "video/vnd.dlna.mpeg-tts", "video/mpeg2"};
  if (container == "mpeg") return {"video/mpeg", "video/mpeg2"};
  if (container == "matroska") return {"video/x-matroska", "video/x-mkv", "video/mkv"};
  if (container == "webm") return {"video/webm"};
  if (container == "avi") return {"video/avi", "video/x-msvideo"};
  if (container == "asf") return {"video/x-ms-wmv", "video/x-ms-asf", "audio/x-ms-wma"};
  if (container == "mp3") return {"audio/mpeg", "audio/mp3"};
  if (container == "wav") return {"audio/wav", "audio/x-wav", "audio/wave"};
  if (container == "ogg") return {"audio/ogg", "video/ogg", "application/ogg"};
  if (container == "flac") return {"audio/flac", "audio/x-flac"};
  return {};
}

bool mime_matches(std::string_view listed, std::string_view mime) {
  if (listed == "*") return true;
  if (listed.ends_with("/*")) return mime.starts_with(listed.substr(0, listed.size() - 1));
  return listed == mime;
}

// What a DLNA profile name says of the codecs, where it says anything: its
// first word names the video (AVC, HEVC, MPEG) or, for sound alone, the
// sound; a later word may name the sound (AAC, AC3, MP3). What it does not
// name is not held against the file.
bool profile_accepts(std::string_view profile, const MediaInfo& m) {
  std::vector<std::string> words;
  const std::string upper = ascii_upper(profile);
  for (size_t at = 0; at <= upper.size();) {
    const size_t end = std::min(upper.find('_', at), upper.size());
    words.push_back(upper.substr(at, end - at));
    at = end + 1;
  }
  const std::string& first = words.front();
  std::string_view video = "?";  // "?": not named
  std::string_view audio = "?";
  if (first == "AVC") video = "h264";
  else if (first == "HEVC") video = "hevc";
  else if (first == "MPEG" || first == "MPEG2") video = "mpeg2video";
  else if (first == "MPEG1") video = "mpeg1video";
  else if (one_of(first, {"AAC", "HEAAC", "MP3", "MP3X", "AC3", "EAC3", "LPCM", "WMABASE", "WMAFULL", "WMAPRO"}))
    video = "";
  for (const auto& w : words) {
    if (w == "AAC" || w == "HEAAC" || w.starts_with("AAC")) audio = "aac";
    else if (w == "AC3") audio = "ac3";
    else if (w == "EAC3") audio = "eac3";
    else if (w == "MP3" || w == "MP3X") audio = "mp3";
    else if (w == "LPCM") audio = "pcm";
  }
  if (video != "?") {
    if (m.video_codec != video) return false;
    if (video == "h264" && !plain_h264(m)) return false;
  }
  if (audio != "?" && !m.audio_codec.empty()) {
    if (audio == "pcm" ? !m.audio_codec.starts_with("pcm_") : m.audio_codec != audio) return false;
  }
  return true;
}

// The first listed MIME type (as the renderer writes it) that accepts the
// streams of `m` in `container`, or nothing.
std::optional<std::string> accepted_mime(const SinkList& sink, std::string_view container, const MediaInfo& m) {
  for (const std::string_view mime : mimes_for(container, !m.video_codec.empty())) {
    for (const auto& e : sink.entries) {
      if (!mime_matches(e.mime, mime)) continue;
      if (!e.profile.empty() && !profile_accepts(e.profile, m)) continue;
      return std::string(e.mime.find('*') == std::string::npos ? std::string_view(e.mime) : mime);
    }
  }
  return std::nullopt;
}

constexpr std::array kDlnaOutputs{OutputContainer::MpegTs, OutputContainer::FragmentedMp4};

std::string_view container_name(OutputContainer c) { return c == OutputContainer::MpegTs ? "mpegts" : "mp4"; }

}  // namespace

Decision decide_for_cast(const MediaInfo& m, std::string_view model, bool convert_all) {
  const CastModelFormats& f = cast_formats_for_model(model);
  constexpr auto mp4 = OutputContainer::FragmentedMp4;
  const std::string mime = m.video_codec.empty() ? "audio/mp4" : "video/mp4";
  if (!convert_all) {
    const auto containers = cast_containers();
    const bool container_ok = std::find(containers.begin(), containers.end(), m.container) != containers.end();
    const bool video_ok = cast_plays_video(m, f);
    const bool sound_ok = m.audio_codec.empty() || cast_plays_sound(m.audio_codec);
    if (container_ok && video_ok && sound_ok) return {};
    if (video_ok && sound_ok && copies_into(mp4, m.audio_codec) && video_copies_into(mp4, m.video_codec))
      return converting(ConvertMode::Repackage, mp4, mime);
    if (video_ok && !m.audio_codec.empty() && video_copies_into(mp4, m.video_codec))
      return converting(ConvertMode::Sound, mp4, mime);
  } else if (m.video_codec.empty()) {
    return m.audio_codec.empty() ? Decision{} : converting(ConvertMode::Sound, mp4, mime);
  }
  Decision d = converting(ConvertMode::All, mp4, "video/mp4");
  // Pictures larger than 1080 need H.264 level 5.1, which few models decode.
  if (f.h264_level >= 51) {
    d.max_width = f.max_width;
    d.max_height = f.max_height;
    d.h264_level = 51;
  }
  return d;
}

Decision decide_for_dlna(const MediaInfo& m, const SinkList& sink, bool convert_all) {
  if (convert_all) {
    if (m.video_codec.empty() && m.audio_codec.empty()) return {};
  } else if (sink.trusts_everything || accepted_mime(sink, m.container, m)) {
    return {};
  }

  const auto modes = convert_all
                         ? std::vector<ConvertMode>{ConvertMode::All, ConvertMode::Sound}
                         : std::vector<ConvertMode>{ConvertMode::Repackage, ConvertMode::Sound, ConvertMode::All};
  MediaInfo out = m;  // the streams as they would be served
  for (const ConvertMode mode : modes) {
    if (mode == ConvertMode::Sound && (m.audio_codec.empty() || (convert_all && !m.video_codec.empty()))) continue;
    if (mode == ConvertMode::All && m.video_codec.empty()) continue;
    for (const OutputContainer c : kDlnaOutputs) {
      out = m;
      if (mode != ConvertMode::Repackage && !out.audio_codec.empty()) out.audio_codec = "aac";
      if (mode == ConvertMode::All) {
        out.video_codec = "h264";
        out.video_profile = "High";
        out.bit_depth = 8;
      }
      if (!video_copies_into(c, out.video_codec) || !copies_into(c, out.audio_codec)) continue;
      if (auto mime = accepted_mime(sink, container_name(c), out)) return converting(mode, c, *mime);
    }
  }
  if (!convert_all) return {};  // nothing this program makes is on the list either: served as it is
  // Asked to convert whatever the list says: what most renderers play.
  if (m.video_codec.empty()) return converting(ConvertMode::Sound, OutputContainer::FragmentedMp4, "audio/mp4");
  return converting(ConvertMode::All, OutputContainer::MpegTs, "video/mpeg");
}

Decision decide(const MediaInfo& media, const Device& screen, const SinkList& sink, Transcode transcode) {
  if (transcode == Transcode::Never) return {};
  const bool all = transcode == Transcode::Always;
  switch (screen.kind) {
    case DeviceKind::Chromecast: return decide_for_cast(media, screen.model, all);
    case DeviceKind::Dlna: return decide_for_dlna(media, sink, all);
    case DeviceKind::Airplay: break;
  }
  return {};
}

}  // namespace kc
