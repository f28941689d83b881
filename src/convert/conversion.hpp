#pragma once
// One running conversion: ffmpeg's output, read in pieces as the screen
// takes them.
#include <memory>
#include <optional>
#include <string>

#include "convert/decide.hpp"
#include "convert/fmp4_clock.hpp"
#include "convert/media_info.hpp"
#include "platform/child_stream.hpp"
#include "base/error.hpp"
#include "platform/runtime.hpp"

namespace kc {

// How much of ffmpeg's error output is kept: its last lines, enough for the
// one that tells what went wrong.
inline constexpr size_t FFMPEG_ERROR_LIMIT = 4096;

class Conversion {
 public:
  // Starts ffmpeg from the executable search path on the local file `path`.
  // Fails when ffmpeg is missing or cannot be started.
  static Task<Result<Conversion>> start(std::string path, MediaInfo media, Decision decision, double start_seconds);

  // The next piece of the converted stream, at most `limit` bytes (a held
  // MP4 box may make it larger); empty at its end. Fails once, with ffmpeg's last error line, when ffmpeg ended
  // badly. Dropping the Conversion ends ffmpeg.
  Task<Result<std::string>> next_piece(size_t limit);

 private:
  Conversion(std::unique_ptr<ChildStream> child, std::optional<Fmp4Clock> clock)
      : child_(std::move(child)), clock_(std::move(clock)) {}
  std::unique_ptr<ChildStream> child_;
  // An MP4 stream from a later time: its clock moved to that time.
  std::optional<Fmp4Clock> clock_;
  bool ended_ = false;
};

// Whether ffmpeg starts from the executable search path and runs.
Task<bool> ffmpeg_runs();

// The last line of a program's error output that holds more than white
// space, or "" when none.
std::string last_error_line(std::string_view output);

}  // namespace kc
