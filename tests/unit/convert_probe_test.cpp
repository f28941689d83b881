/*
 * Tests parse_probe_json, which reads ffprobe's JSON into a MediaInfo: container, video and sound
 * codecs, picture size, bit depth, duration, stream indexes and the text subtitle streams. It
 * gives nullopt for any input without a format object holding a string format_name, and otherwise
 * leaves each malformed field at its default. Also covered are probe_arguments, which builds
 * ffprobe's command line for a path, and last_error_line, which picks the message from ffmpeg's
 * error output.
 */
#include <gtest/gtest.h>

#include "convert/conversion.hpp"
#include "convert/media_info.hpp"
#include "convert/probe.hpp"

namespace kc {
namespace {

// Trimmed from what ffprobe 5.1 prints for an MKV: HEVC Main 10 (no
// bits_per_raw_sample: the depth comes from the pixel format), AC-3 5.1,
// a picture subtitle stream and two text ones.
constexpr const char* kMkv = R"({
  "streams": [
    {"index": 0, "codec_name": "hevc", "profile": "Main 10", "codec_type": "video", "width": 1920,
     "height": 1080, "pix_fmt": "yuv420p10le", "level": 120, "disposition": {"attached_pic": 0}},
    {"index": 1, "codec_name": "ac3", "codec_type": "audio", "channels": 6, "tags": {"language": "eng"}},
    {"index": 2, "codec_name": "hdmv_pgs_subtitle", "codec_type": "subtitle", "tags": {"language": "eng"}},
    {"index": 3, "codec_name": "subrip", "codec_type": "subtitle", "tags": {"language": "ENG"}},
    {"index": 4, "codec_name": "ass", "codec_type": "subtitle"},
    {"index": 5, "codec_name": "aac", "codec_type": "audio", "channels": 2}
  ],
  "format": {"filename": "file:/a.mkv", "nb_streams": 6, "format_name": "matroska,webm",
             "duration": "5.021000", "size": "123"}
})";

TEST(ProbeJson, ReadsTheRecord) {
  // Parses kMkv, the trimmed Matroska output defined above.
  const auto m = parse_probe_json(kMkv);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->container, "matroska");
  EXPECT_EQ(m->video_codec, "hevc");
  EXPECT_EQ(m->video_profile, "Main 10");
  // The level is kept as ffprobe's integer, 120.
  EXPECT_EQ(m->video_level, 120);
  // With no bits_per_raw_sample, the 10 comes from the pixel format yuv420p10le.
  EXPECT_EQ(m->bit_depth, 10);
  EXPECT_EQ(m->width, 1920);
  EXPECT_EQ(m->height, 1080);
  EXPECT_EQ(m->audio_codec, "ac3");  // the first sound stream
  EXPECT_EQ(m->channels, 6);
  // ffprobe's own stream index; the second sound stream, at index 5, is ignored.
  EXPECT_EQ(m->audio_stream, 1);
  // The duration arrives as the string "5.021000".
  EXPECT_DOUBLE_EQ(m->duration, 5.021);
  ASSERT_EQ(m->subtitles.size(), 2u);  // pictures are not text
  // The language is lowercased, "ENG" becoming "eng", and a stream with no language tag gets "".
  EXPECT_EQ(m->subtitles[0], (TextSubtitleStream{3, "subrip", "eng"}));
  EXPECT_EQ(m->subtitles[1], (TextSubtitleStream{4, "ass", ""}));
}

// Depth comes from bits_per_raw_sample given as the string "8", or else from the pixel format
// (yuv420p gives 8, yuv422p12be gives 12); with no real video stream it stays 0.
TEST(ProbeJson, ContainersAndPictures) {
  struct Case {
    const char* json;
    const char* container;
    const char* video;
    int depth;
  };
  const Case cases[] = {
      // WebM and Matroska share a name; the codecs tell them apart.
      {R"({"format":{"format_name":"matroska,webm"},"streams":[{"codec_type":"video","codec_name":"vp9","pix_fmt":"yuv420p"},{"codec_type":"audio","codec_name":"opus"}]})",
       "webm", "vp9", 8},
      {R"({"format":{"format_name":"mov,mp4,m4a,3gp,3g2,mj2"},"streams":[{"codec_type":"video","codec_name":"h264","bits_per_raw_sample":"8"}]})",
       "mp4", "h264", 8},
      // Cover art is not video.
      {R"({"format":{"format_name":"mp3"},"streams":[{"codec_type":"audio","codec_name":"mp3"},{"codec_type":"video","codec_name":"mjpeg","disposition":{"attached_pic":1}}]})",
       "mp3", "", 0},
      {R"({"format":{"format_name":"mpegts"},"streams":[{"codec_type":"video","codec_name":"mpeg2video","pix_fmt":"yuv420p"}]})",
       "mpegts", "mpeg2video", 8},
      {R"({"format":{"format_name":"mpegts"},"streams":[{"codec_type":"video","codec_name":"h264","pix_fmt":"yuv422p12be"}]})",
       "mpegts", "h264", 12},
  };
  for (const auto& c : cases) {
    const auto m = parse_probe_json(c.json);
    ASSERT_TRUE(m) << c.json;
    EXPECT_EQ(m->container, c.container) << c.json;
    EXPECT_EQ(m->video_codec, c.video) << c.json;
    EXPECT_EQ(m->bit_depth, c.depth) << c.json;
  }
}

// Not ffprobe's answer, or values of the wrong kind: nothing, or the field
// left at its default; never an exception.
TEST(ProbeJson, OddInput) {
  // Empty, cut short, an array, null, no format, an empty format, and a numeric format_name all
  // give nullopt.
  for (const char* text : {"", "{", "[]", "{}", R"({"format":{}})", R"({"format":{"format_name":7}})", "null"})
    EXPECT_EQ(parse_probe_json(text), std::nullopt) << text;
  // Duration "N/A", width -5, height "x", level 1e300 and channels 1e99 are all unreadable as
  // in-range integers; the stream index arrives as the string "2"; 7 and null are not stream
  // objects.
  const auto m = parse_probe_json(
      R"({"format":{"format_name":"avi","duration":"N/A"},"streams":[{"codec_type":"video","codec_name":"mpeg4",)"
      R"("width":-5,"height":"x","level":1e300,"index":"2"},{"codec_type":"audio","channels":1e99},7,null]})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->duration, 0);
  EXPECT_EQ(m->width, 0);
  EXPECT_EQ(m->height, 0);
  EXPECT_EQ(m->video_level, 0);
  // An index given as a numeric string is still read.
  EXPECT_EQ(m->video_stream, 2);
  EXPECT_EQ(m->channels, 0);
}

TEST(ProbeArguments, TheFileIsAFile) {
  // Without the prefix, ffprobe would take "pipe:1" as its standard output rather than as a file
  // name.
  const auto a = probe_arguments("pipe:1");
  EXPECT_EQ(a.back(), "file:pipe:1");
  EXPECT_NE(std::find(a.begin(), a.end(), "-show_streams"), a.end());
}

// Returns the last line that holds more than whitespace, trimmed and without its CR; empty or
// blank input gives "".
TEST(ErrorLine, TheLastThatSaysSomething) {
  EXPECT_EQ(last_error_line(""), "");
  EXPECT_EQ(last_error_line("\n \n"), "");
  EXPECT_EQ(last_error_line("one"), "one");
  EXPECT_EQ(last_error_line("first\nlast: No such file\n\n  \n"), "last: No such file");
  EXPECT_EQ(last_error_line("a\r\nb\r\n"), "b");
}

}  // namespace
}  // namespace kc
