/*
 * Tests how a probed file is matched to what a screen plays. decide_for_cast works from a Cast
 * model name, decide_for_dlna works from a renderer's sink list, and decide picks between them by
 * screen kind and applies the user's --transcode choice. Each Decision carries a mode (None,
 * Repackage, Sound or All), the output container, the MIME type and, for full conversions, a
 * picture size and H.264 level limit. conversion_line turns a Decision into the user's message,
 * pick_subtitles chooses an embedded track by locale, and codec_display_name gives readable codec
 * names.
 */
#include <gtest/gtest.h>

#include "cli/output.hpp"
#include "convert/decide.hpp"
#include "convert/embedded_subtitles.hpp"

namespace kc {
namespace {

// A probe record in a line: container, video codec, profile, level, bit
// depth, size, sound codec.
MediaInfo media(std::string container, std::string video, std::string profile, int level, int depth, int width,
                int height, std::string audio) {
  // Stream indices follow the codecs: an absent codec gets index -1, and absent sound also gets 0
  // channels, so sound-only files have no video stream at all. Duration is fixed at 10.
  MediaInfo m;
  m.container = std::move(container);
  m.video_codec = std::move(video);
  m.video_profile = std::move(profile);
  m.video_level = level;
  m.bit_depth = depth;
  m.width = width;
  m.height = height;
  m.audio_codec = std::move(audio);
  m.channels = m.audio_codec.empty() ? 0 : 2;
  m.duration = 10;
  m.video_stream = m.video_codec.empty() ? -1 : 0;
  m.audio_stream = m.audio_codec.empty() ? -1 : 1;
  return m;
}

// H.264 levels here are ten times the level number, as the level 5.1 cases show with 51.
const MediaInfo kH264Aac = media("mp4", "h264", "High", 40, 8, 1920, 1080, "aac");
const MediaInfo kH264Level51 = media("mp4", "h264", "High", 51, 8, 3840, 2160, "aac");
const MediaInfo kHevcMain10Mkv = media("matroska", "hevc", "Main 10", 120, 10, 1920, 1080, "aac");
const MediaInfo kHevcMain10Mp4 = media("mp4", "hevc", "Main 10", 120, 10, 1920, 1080, "aac");
const MediaInfo kH264Ac3Mkv = media("matroska", "h264", "High", 40, 8, 1920, 1080, "ac3");
const MediaInfo kH264Eac3Mp4 = media("mp4", "h264", "High", 40, 8, 1920, 1080, "eac3");
const MediaInfo kH264DtsTs = media("mpegts", "h264", "High", 40, 8, 1920, 1080, "dts");
const MediaInfo kMpeg2Ts = media("mpegts", "mpeg2video", "Main", 8, 8, 720, 576, "mp2");
const MediaInfo kVp9Opus = media("webm", "vp9", "Profile 0", -99, 8, 1280, 720, "opus");
const MediaInfo kVp8Vorbis = media("webm", "vp8", "", -99, 8, 640, 360, "vorbis");
const MediaInfo kH264High10 = media("mp4", "h264", "High 10", 40, 10, 1920, 1080, "aac");
const MediaInfo kH264AacMkv = media("matroska", "h264", "High", 40, 8, 1920, 1080, "aac");
const MediaInfo kAc3Alone = media("ac3", "", "", 0, 0, 0, 0, "ac3");
const MediaInfo kMp3Alone = media("mp3", "", "", 0, 0, 0, 0, "mp3");
const MediaInfo kHevc4k = media("matroska", "hevc", "Main", 153, 8, 3840, 2160, "eac3");
const MediaInfo kMpeg4Avi = media("avi", "mpeg4", "Advanced Simple Profile", 5, 8, 720, 400, "");

// Short aliases keep each case in the tables to a single line.
constexpr auto None = ConvertMode::None;
constexpr auto Repackage = ConvertMode::Repackage;
constexpr auto Sound = ConvertMode::Sound;
constexpr auto All = ConvertMode::All;
constexpr auto Mp4 = OutputContainer::FragmentedMp4;
constexpr auto Ts = OutputContainer::MpegTs;

// Mode None must come with an all-default Decision. Any other mode must come with fragmented MP4,
// whose MIME type is audio/mp4 when the file has no video. An empty model gets only what every
// model plays, and model names are compared without regard to case.
TEST(DecideForCast, PerFileAndModel) {
  struct Case {
    const char* what;
    const MediaInfo& file;
    const char* model;
    ConvertMode mode;
    const char* line;
  };
  const Case cases[] = {
      {"H.264 and AAC in MP4", kH264Aac, "Chromecast", None, ""},
      {"unknown model plays what all do", kH264Aac, "", None, ""},
      {"VP8 plays everywhere", kVp8Vorbis, "", None, ""},
      {"level 5.1 only on Google TV", kH264Level51, "Chromecast", All, "Converting to H.264 and AAC for this screen."},
      {"level 5.1 on Google TV", kH264Level51, "Chromecast with Google TV", None, ""},
      {"model compared without case", kH264Level51, "chromecast WITH google tv", None, ""},
      {"HEVC on an older model", kHevcMain10Mp4, "Chromecast", All, "Converting to H.264 and AAC for this screen."},
      {"HEVC on an Ultra", kHevcMain10Mp4, "Chromecast Ultra", None, ""},
      {"HEVC in MKV on an Ultra: copied", kHevcMain10Mkv, "Chromecast Ultra", Repackage,
       "Repackaging as MP4 for this screen."},
      {"VP9 needs an Ultra", kVp9Opus, "", All, "Converting to H.264 and AAC for this screen."},
      {"VP9 on an Ultra", kVp9Opus, "Chromecast Ultra", None, ""},
      {"AC-3 sound", kH264Ac3Mkv, "Chromecast", Sound, "Converting the sound from AC-3 to AAC for this screen."},
      {"E-AC-3 sound", kH264Eac3Mp4, "", Sound, "Converting the sound from E-AC-3 to AAC for this screen."},
      {"DTS sound", kH264DtsTs, "", Sound, "Converting the sound from DTS to AAC for this screen."},
      {"MPEG-2 video", kMpeg2Ts, "", All, "Converting to H.264 and AAC for this screen."},
      {"10-bit H.264", kH264High10, "Chromecast with Google TV", All, "Converting to H.264 and AAC for this screen."},
      {"H.264 and AAC in MKV", kH264AacMkv, "", Repackage, "Repackaging as MP4 for this screen."},
      {"AC-3 alone", kAc3Alone, "", Sound, "Converting the sound from AC-3 to AAC for this screen."},
      {"MP3 alone", kMp3Alone, "", None, ""},
      {"MPEG-4 part 2 without sound", kMpeg4Avi, "", All, "Converting to H.264 for this screen."},
  };
  for (const auto& c : cases) {
    const Decision d = decide_for_cast(c.file, c.model);
    EXPECT_EQ(d.mode, c.mode) << c.what;
    // conversion_line takes the source sound codec so that sound-only conversions can name it. It
    // returns an empty line for None.
    EXPECT_EQ(conversion_line(d, c.file.audio_codec), c.line) << c.what;
    if (d.mode != None) {
      EXPECT_EQ(d.container, Mp4) << c.what;
      EXPECT_EQ(d.mime, c.file.video_codec.empty() ? "audio/mp4" : "video/mp4") << c.what;
    } else {
      EXPECT_EQ(d, Decision{}) << c.what;
    }
  }
}

// A full conversion makes at most what the model's H.264 decoder takes.
TEST(DecideForCast, PictureSizeFollowsTheModel) {
  // A plain Chromecast caps a full conversion at 1920 by 1080 and level 41, while the Google TV
  // Streamer allows 3840 wide at level 51.
  const Decision old = decide_for_cast(kHevc4k, "Chromecast");
  EXPECT_EQ(old.mode, All);
  EXPECT_EQ(old.max_width, 1920);
  EXPECT_EQ(old.max_height, 1080);
  EXPECT_EQ(old.h264_level, 41);
  const Decision ultra = decide_for_cast(kHevc4k, "Chromecast Ultra");
  EXPECT_EQ(ultra.mode, Sound);  // HEVC 5.1 plays there; E-AC-3 does not
  const Decision gtv = decide_for_cast(media("avi", "mpeg4", "", 5, 8, 3840, 2160, "mp3"), "Google TV Streamer");
  EXPECT_EQ(gtv.mode, All);
  EXPECT_EQ(gtv.max_width, 3840);
  EXPECT_EQ(gtv.h264_level, 51);
}

// decide sends Cast screens through the model check and does not convert for AirPlay here. For
// DLNA it treats an empty sink list as accepting everything, while a list naming only MP4 forces
// the MKV to be repackaged.
TEST(DecideForCast, ScreenKinds) {
  Device screen;
  screen.kind = DeviceKind::Chromecast;
  screen.model = "Chromecast";
  EXPECT_EQ(decide(kH264Ac3Mkv, screen, SinkList{}).mode, Sound);
  screen.kind = DeviceKind::Airplay;
  EXPECT_EQ(decide(kH264Ac3Mkv, screen, SinkList{}).mode, None);
  screen.kind = DeviceKind::Dlna;
  EXPECT_EQ(decide(kH264Ac3Mkv, screen, SinkList{}).mode, None);  // no list: trusted
  EXPECT_EQ(decide(kH264Ac3Mkv, screen, parse_sink_list("http-get:*:video/mp4:*")).mode, Repackage);
}

// Builds a list from explicit entries of MIME type and profile name, with the flag left false.
SinkList sink(std::vector<SinkEntry> entries) { return SinkList{std::move(entries), false}; }

// --transcode: "never" sends every file as it is, "always" converts even what
// plays, into what each screen takes.
TEST(Decide, WhatTheUserAsks) {
  // These cases show that always still picks a format per screen. Cast gets fragmented MP4, a DLNA
  // renderer gets MPEG-TS unless its list names MP4, and both sound-only cases are packed as audio
  // MP4.
  Device cast;
  cast.kind = DeviceKind::Chromecast;
  cast.model = "Chromecast";
  Device renderer;
  renderer.kind = DeviceKind::Dlna;
  const MediaInfo playable = media("mp4", "h264", "High", 40, 8, 1280, 720, "aac");
  const MediaInfo sound_only = media("mp3", "", "", 0, 0, 0, 0, "mp3");
  const SinkList trusting = parse_sink_list("http-get:*:*:*");
  const SinkList mp4_only = parse_sink_list("http-get:*:video/mp4:*,http-get:*:audio/mp4:*");
  const SinkList wmv_only = parse_sink_list("http-get:*:video/x-ms-wmv:*");

  const struct {
    const char* what;
    const MediaInfo& file;
    const Device& screen;
    const SinkList& list;
    Transcode transcode;
    ConvertMode mode;
    OutputContainer container;
    const char* mime;
  } cases[] = {
      {"never, Cast", kH264Ac3Mkv, cast, trusting, Transcode::Never, None, OutputContainer::FragmentedMp4, ""},
      {"never, DLNA", kH264Ac3Mkv, renderer, wmv_only, Transcode::Never, None, OutputContainer::FragmentedMp4, ""},
      {"auto, plays", playable, cast, trusting, Transcode::Auto, None, OutputContainer::FragmentedMp4, ""},
      {"always, Cast", playable, cast, trusting, Transcode::Always, All, OutputContainer::FragmentedMp4, "video/mp4"},
      {"always, Cast, sound", sound_only, cast, trusting, Transcode::Always, Sound, OutputContainer::FragmentedMp4,
       "audio/mp4"},
      {"always, trusting list", playable, renderer, trusting, Transcode::Always, All, OutputContainer::MpegTs,
       "video/mpeg"},
      {"always, MP4 list", playable, renderer, mp4_only, Transcode::Always, All, OutputContainer::FragmentedMp4,
       "video/mp4"},
      {"always, list of nothing we make", playable, renderer, wmv_only, Transcode::Always, All, OutputContainer::MpegTs,
       "video/mpeg"},
      {"always, list of nothing we make, sound", sound_only, renderer, wmv_only, Transcode::Always, Sound,
       OutputContainer::FragmentedMp4, "audio/mp4"},
  };
  for (const auto& c : cases) {
    const Decision d = decide(c.file, c.screen, c.list, c.transcode);
    EXPECT_EQ(d.mode, c.mode) << c.what;
    // A None result carries no container or message to check, so only the mode is compared.
    if (c.mode == None) continue;
    EXPECT_EQ(d.container, c.container) << c.what;
    EXPECT_EQ(d.mime, c.mime) << c.what;
    EXPECT_FALSE(conversion_line(d, c.file.audio_codec).empty()) << c.what;
  }
}

// Sink entries are matched by type and, where present, by profile name. kH264Aac plays through the
// AVC_MP4 profile, while the AC-3 MKV is repackaged into the TS type whose profile names AC3.
// HEVC, 10-bit H.264, MPEG-2 and VP9 fail every AVC profile and are fully converted. A bare type
// with no profile accepts any codec in that container, so HEVC is only repackaged into MP4. A type
// pattern matches every video, and when nothing the converter produces is listed, the file is sent
// unchanged.
TEST(DecideForDlna, AgainstSinkLists) {
  const SinkList mpeg_ts_avc = sink({{"video/mpeg", "AVC_TS_HD_50_AC3_ISO"},
                                     {"video/mpeg", "AVC_TS_MP_HD_AAC_MULT5_ISO"},
                                     {"video/mp4", "AVC_MP4_HP_HD_AAC"}});
  const SinkList mp4_only = sink({{"video/mp4", ""}});
  const SinkList mkv_and_mp4 = sink({{"video/x-matroska", ""}, {"video/mp4", "AVC_MP4_HP_HD_AAC"}});
  const SinkList audio_only = sink({{"audio/mpeg", "MP3"}});
  const SinkList wildcard_type = sink({{"video/*", ""}});
  struct Case {
    const char* what;
    const MediaInfo& file;
    const SinkList& list;
    ConvertMode mode;
    OutputContainer container;
    const char* mime;
  };
  const Case cases[] = {
      {"MP4 by its profile", kH264Aac, mpeg_ts_avc, None, Mp4, ""},
      {"MKV not listed, AC-3 listed in TS", kH264Ac3Mkv, mpeg_ts_avc, Repackage, Ts, "video/mpeg"},
      {"MKV with AC-3 where only MP4 plays", kH264Ac3Mkv, mp4_only, Repackage, Mp4, "video/mp4"},
      {"MKV listed", kH264Ac3Mkv, mkv_and_mp4, None, Mp4, ""},
      {"HEVC against AVC profiles", kHevcMain10Mkv, mpeg_ts_avc, All, Ts, "video/mpeg"},
      {"HEVC against a bare MP4 type", kHevcMain10Mkv, mp4_only, Repackage, Mp4, "video/mp4"},
      {"10-bit H.264 against an AVC profile", kH264High10, mkv_and_mp4, All, Mp4, "video/mp4"},
      {"MPEG-2 against AVC profiles", kMpeg2Ts, mpeg_ts_avc, All, Ts, "video/mpeg"},
      {"DTS in TS: sound converted", kH264DtsTs, mpeg_ts_avc, Sound, Ts, "video/mpeg"},
      {"VP9 and Opus", kVp9Opus, mpeg_ts_avc, All, Ts, "video/mpeg"},
      {"a type pattern takes every video", kVp9Opus, wildcard_type, None, Mp4, ""},
      {"nothing we make is listed", kVp9Opus, audio_only, None, Mp4, ""},
      {"MP3 on a sound renderer", kMp3Alone, audio_only, None, Mp4, ""},
  };
  for (const auto& c : cases) {
    const Decision d = decide_for_dlna(c.file, c.list);
    EXPECT_EQ(d.mode, c.mode) << c.what;
    if (d.mode == None) continue;
    EXPECT_EQ(d.container, c.container) << c.what;
    EXPECT_EQ(d.mime, c.mime) << c.what;
  }
}

// Each list here counts as trusting, so even VP9 and Opus get an all-default Decision: an empty
// list, a parsed empty string, and a list with a full wildcard entry beside a narrower one.
TEST(DecideForDlna, TrustedLists) {
  EXPECT_EQ(decide_for_dlna(kVp9Opus, SinkList{}), Decision{});
  EXPECT_EQ(decide_for_dlna(kVp9Opus, parse_sink_list("http-get:*:video/mp4:*,http-get:*:*:*")), Decision{});
  EXPECT_EQ(decide_for_dlna(kVp9Opus, parse_sink_list("")), Decision{});
}

// Tracks are {index, codec, language}. The locale's language is matched in two- or three-letter
// form, including both three-letter codes for French and German. Any locale that matches nothing,
// including C, POSIX and empty, falls back to the first track, index 2. A file without subtitle
// tracks yields nothing.
TEST(EmbeddedSubtitles, TheUsersLanguageOrTheFirst) {
  MediaInfo m = kH264Aac;
  EXPECT_EQ(pick_subtitles(m, "en_GB.UTF-8"), std::nullopt);
  m.subtitles = {{2, "subrip", "eng"}, {3, "ass", "fre"}, {4, "subrip", "ger"}, {5, "subrip", ""}};
  struct Case {
    const char* language;
    int index;
  };
  const Case cases[] = {
      {"fr_FR.UTF-8", 3}, {"fr", 3}, {"fra", 3}, {"de_DE", 4}, {"deu", 4}, {"ger", 4},
      {"es_ES.UTF-8", 2}, {"C", 2},  {"", 2},    {"POSIX", 2}, {"xx", 2},
  };
  for (const auto& c : cases) {
    const auto picked = pick_subtitles(m, c.language);
    ASSERT_TRUE(picked) << c.language;
    EXPECT_EQ(picked->index, c.index) << c.language;
  }
}

// Known codec ids get their usual names, and a PCM id such as pcm_s24le collapses to PCM. An
// unknown id is shown upper-cased.
TEST(CodecNames, AsTheUserReadsThem) {
  EXPECT_EQ(codec_display_name("ac3"), "AC-3");
  EXPECT_EQ(codec_display_name("eac3"), "E-AC-3");
  EXPECT_EQ(codec_display_name("pcm_s24le"), "PCM");
  EXPECT_EQ(codec_display_name("wmav1"), "WMAV1");
}

}  // namespace
}  // namespace kc
