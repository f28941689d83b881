#include "convert/ffmpeg_args.hpp"

#include "text/text.hpp"

namespace kc {

std::vector<std::string> ffmpeg_arguments(const std::string& path, const MediaInfo& media, const Decision& decision,
                                          double start_seconds) {
  // No prompt, no progress lines; errors alone on standard error.
  std::vector<std::string> a{"-hide_banner",        "-nostdin", "-nostats", "-loglevel", "error",
                             "-protocol_whitelist", "file"};
  // Before the input: ffmpeg jumps there instead of decoding its way to it.
  if (start_seconds > 0) a.insert(a.end(), {"-ss", seconds_text(start_seconds)});
  a.insert(a.end(), {"-i", "file:" + path});

  if (media.video_stream >= 0) a.insert(a.end(), {"-map", "0:" + std::to_string(media.video_stream)});
  if (media.audio_stream >= 0) a.insert(a.end(), {"-map", "0:" + std::to_string(media.audio_stream)});

  if (decision.mode == ConvertMode::All) {
    a.insert(a.end(), {"-c:v", "libx264", "-preset", X264_PRESET, "-profile:v", "high", "-pix_fmt", "yuv420p"});
    a.insert(a.end(),
             {"-level:v", std::to_string(decision.h264_level / 10) + "." + std::to_string(decision.h264_level % 10)});
    a.insert(a.end(), {"-force_key_frames", "expr:gte(t,n_forced*" + std::to_string(KEY_FRAME_SECONDS) + ")"});
    // The screen's size, turned for a portrait picture.
    const bool portrait = media.height > media.width;
    const int box_width = portrait ? decision.max_height : decision.max_width;
    const int box_height = portrait ? decision.max_width : decision.max_height;
    if (media.width > box_width || media.height > box_height) {
      const std::string w = std::to_string(box_width);
      const std::string h = std::to_string(box_height);
      a.insert(a.end(),
               {"-vf", "scale=w=" + w + ":h=" + h + ":force_original_aspect_ratio=decrease:force_divisible_by=2"});
    }
  } else {
    a.insert(a.end(), {"-c:v", "copy"});
  }
  if (decision.mode == ConvertMode::Sound || decision.mode == ConvertMode::All) {
    a.insert(a.end(), {"-c:a", "aac", "-ac", "2", "-b:a", "192k"});
  } else {
    a.insert(a.end(), {"-c:a", "copy"});
  }
  // Subtitles are served on their own; data streams go nowhere.
  a.insert(a.end(), {"-sn", "-dn", "-max_muxing_queue_size", "1024"});
  // The stream's clock starts at the start time, so a screen shows the
  // position in the whole file, not in what it was sent. (The MP4 writer
  // ignores this; Fmp4Clock moves that clock.)
  if (start_seconds > 0 && decision.container == OutputContainer::MpegTs)
    a.insert(a.end(), {"-output_ts_offset", seconds_text(start_seconds)});

  if (decision.container == OutputContainer::MpegTs) {
    a.insert(a.end(), {"-f", "mpegts"});
  } else {
    // A header that needs no seeking back, then a fragment per key picture.
    a.insert(a.end(), {"-f", "mp4", "-movflags", "frag_keyframe+empty_moov+default_base_moof"});
  }
  a.push_back("pipe:1");
  return a;
}

}  // namespace kc
