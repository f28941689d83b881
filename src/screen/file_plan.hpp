#pragma once
// What a local file needs before a screen gets it: what it holds (ffprobe),
// whether the screen plays it as it is or what ffmpeg must convert, and the
// text subtitles inside it.
#include <optional>
#include <string>

#include "convert/decide.hpp"
#include "discover/device.hpp"
#include "base/error.hpp"
#include "platform/runtime.hpp"
#include "screen/screen.hpp"
#include "serve/share.hpp"
#include "serve/subtitles.hpp"

namespace kc {

struct FilePlan {
  std::optional<ConvertedSource> converted;  // nothing: the file goes out as it is
  std::optional<SubtitleFile> subtitles;     // the file's own text subtitles, when asked for and found
  // Transcode::Auto without ffmpeg or ffprobe: the file goes out as it is,
  // and may not play.
  bool ffmpeg_missing = false;
};

// The plan for playing the local file `path` on `screen`, a screen that can
// be driven. A DLNA renderer is asked what it plays. Transcode::Never plans
// nothing. Transcode::Always fails, before anything reaches the screen, when
// ffmpeg or ffprobe is missing (NeedsFfmpeg) or the file cannot be read by them.
// `embedded_subtitles`: look for subtitles inside the file.
Task<Result<FilePlan, ScreenError>> plan_file(Device screen, std::string path, Transcode transcode,
                                              bool embedded_subtitles);

}  // namespace kc
