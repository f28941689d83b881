/*
 * Checks the ffmpeg command line that ffmpeg_arguments builds from a file path, a probed
 * MediaInfo, a Decision and a start time in seconds. The film and decision helpers supply a
 * 1920x1080 HEVC/AC-3 Matroska source and a mode/container choice with every other Decision field
 * at its default. value_of and has look up whole arguments, so most checks do not depend on option
 * order; where order matters, the tests compare positions directly. Cases cover codecs and muxer
 * per mode, input naming and seeking, stream mapping, and downscaling to the screen with the
 * matching H.264 level.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "convert/ffmpeg_args.hpp"

namespace kc {
namespace {

// Video at stream 0 and audio at stream 2 give the distinct map targets "0:0" and "0:2" that
// InputStartAndStreams expects.
MediaInfo film(int width, int height) {
  MediaInfo m;
  m.container = "matroska";
  m.video_codec = "hevc";
  m.audio_codec = "ac3";
  m.width = width;
  m.height = height;
  m.video_stream = 0;
  m.audio_stream = 2;
  return m;
}

// PerMode relies on the remaining defaults producing level "4.1" and no scale filter for a 1080p
// source.
Decision decision(ConvertMode mode, OutputContainer container) {
  Decision d;
  d.mode = mode;
  d.container = container;
  return d;
}

// The value that follows `option`, or "" when the option is not there.
std::string value_of(const std::vector<std::string>& args, std::string_view option) {
  const auto it = std::find(args.begin(), args.end(), option);
  // An option that is the last argument also reads as "", so a value is never read past the end.
  return it == args.end() || it + 1 == args.end() ? "" : *(it + 1);
}

// Matches a whole argument exactly, not a substring of one.
bool has(const std::vector<std::string>& args, std::string_view word) {
  return std::find(args.begin(), args.end(), word) != args.end();
}

TEST(FfmpegArguments, PerMode) {
  struct Case {
    ConvertMode mode;
    OutputContainer container;
    const char *video, *audio, *format;
  };
  // Repackage copies both streams, Sound re-encodes only the audio to AAC, and All also re-encodes
  // the video with libx264; the container alone picks the -f muxer name.
  const Case cases[] = {
      {ConvertMode::Repackage, OutputContainer::FragmentedMp4, "copy", "copy", "mp4"},
      {ConvertMode::Sound, OutputContainer::FragmentedMp4, "copy", "aac", "mp4"},
      {ConvertMode::Sound, OutputContainer::MpegTs, "copy", "aac", "mpegts"},
      {ConvertMode::All, OutputContainer::MpegTs, "libx264", "aac", "mpegts"},
      {ConvertMode::All, OutputContainer::FragmentedMp4, "libx264", "aac", "mp4"},
  };
  for (const auto& c : cases) {
    // A start of 0 means no seek, which is why -ss must be absent.
    const auto a = ffmpeg_arguments("/films/a.mkv", film(1920, 1080), decision(c.mode, c.container), 0);
    EXPECT_EQ(value_of(a, "-c:v"), c.video);
    EXPECT_EQ(value_of(a, "-c:a"), c.audio);
    EXPECT_EQ(value_of(a, "-f"), c.format);
    EXPECT_EQ(a.back(), "pipe:1");
    EXPECT_FALSE(has(a, "-ss"));
    // Only fragmented MP4 carries -movflags; for MPEG-TS value_of finds nothing and gives "".
    EXPECT_EQ(value_of(a, "-movflags"),
              c.container == OutputContainer::FragmentedMp4 ? "frag_keyframe+empty_moov+default_base_moof" : "");
    // Every AAC output is mixed down to two channels.
    if (std::string(c.audio) == "aac") {
      EXPECT_EQ(value_of(a, "-ac"), "2");
    }
    if (c.mode == ConvertMode::All) {
      EXPECT_EQ(value_of(a, "-preset"), X264_PRESET);
      EXPECT_EQ(value_of(a, "-level:v"), "4.1");
      EXPECT_EQ(value_of(a, "-pix_fmt"), "yuv420p");
      EXPECT_FALSE(has(a, "-vf"));  // 1080p fits
    }
  }
}

// The file is named as a file, whatever its name looks like, and follows
// the seek time and the chosen streams.
TEST(FfmpegArguments, InputStartAndStreams) {
  const auto d = decision(ConvertMode::Sound, OutputContainer::FragmentedMp4);
  // The name starts like an option and holds "http:" and "|"; the expected "file:" prefix makes it
  // a plain path. 83.25 s is written with three decimals, "83.250".
  const auto a = ffmpeg_arguments("-y http:x|y.mkv", film(1920, 1080), d, 83.25);
  EXPECT_EQ(value_of(a, "-i"), "file:-y http:x|y.mkv");
  EXPECT_EQ(value_of(a, "-ss"), "83.250");
  // The start comes before the input, so ffmpeg jumps instead of decoding.
  EXPECT_LT(std::find(a.begin(), a.end(), "-ss"), std::find(a.begin(), a.end(), "-i"));
  // MPEG-TS's clock says where in the file it is (an output option, after
  // the input); MP4's is moved as it passes (Fmp4Clock).
  EXPECT_FALSE(has(a, "-output_ts_offset"));
  const auto ts =
      ffmpeg_arguments("a.mkv", film(1920, 1080), decision(ConvertMode::Sound, OutputContainer::MpegTs), 83.25);
  EXPECT_EQ(value_of(ts, "-output_ts_offset"), "83.250");
  EXPECT_GT(std::find(ts.begin(), ts.end(), "-output_ts_offset"), std::find(ts.begin(), ts.end(), "-i"));
  // Checked on the MP4 arguments: ffmpeg may open only local files.
  EXPECT_EQ(value_of(a, "-protocol_whitelist"), "file");
  std::vector<std::string> maps;
  // Collects every -map value in order; the bound i + 1 < size keeps a trailing -map from reading
  // past the end.
  for (size_t i = 0; i + 1 < a.size(); ++i)
    if (a[i] == "-map") maps.push_back(a[i + 1]);
  EXPECT_EQ(maps, (std::vector<std::string>{"0:0", "0:2"}));

  MediaInfo silent = film(1920, 1080);
  // audio_stream -1 with no codec means no sound, so only the video is mapped.
  silent.audio_stream = -1;
  silent.audio_codec.clear();
  const auto b = ffmpeg_arguments("/a.mkv", silent, d, 0);
  EXPECT_EQ(std::count(b.begin(), b.end(), "-map"), 1);
}

// A source larger than the screen is scaled down keeping its aspect ratio, with the bounds turned
// for a portrait source: 2160x3840 gets w=1080:h=1920. force_divisible_by=2 keeps both sides even.
TEST(FfmpegArguments, PictureAtMostTheScreens) {
  struct Case {
    int width, height, max_width, max_height, level;
    const char* filter;  // "" when none
  };
  const Case cases[] = {
      {3840, 2160, 1920, 1080, 41, "scale=w=1920:h=1080:force_original_aspect_ratio=decrease:force_divisible_by=2"},
      {1080, 1920, 1920, 1080, 41, ""},  // portrait, fits turned
      {2160, 3840, 1920, 1080, 41, "scale=w=1080:h=1920:force_original_aspect_ratio=decrease:force_divisible_by=2"},
      {3840, 2160, 3840, 2160, 51, ""},
      {1280, 720, 1920, 1080, 41, ""},  // never made larger
  };
  for (const auto& c : cases) {
    Decision d = decision(ConvertMode::All, OutputContainer::FragmentedMp4);
    d.max_width = c.max_width;
    d.max_height = c.max_height;
    d.h264_level = c.level;
    const auto a = ffmpeg_arguments("/a.mkv", film(c.width, c.height), d, 0);
    EXPECT_EQ(value_of(a, "-vf"), c.filter) << c.width << "x" << c.height;
    // The level is given in tenths: 41 is written "4.1" and 51 "5.1".
    EXPECT_EQ(value_of(a, "-level:v"), c.level == 51 ? "5.1" : "4.1");
  }
}

}  // namespace
}  // namespace kc
