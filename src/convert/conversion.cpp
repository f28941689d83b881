/*
 * Runs ffmpeg as a child whose output is the converted stream, read in pieces. For a fragmented
 * MP4 that starts later than zero, each read goes through an Fmp4Clock, which may hold a box until
 * it is complete. When the output ends, ffmpeg's exit status decides between a good end and an
 * error built from its last non-blank error line.
 */
#include "convert/conversion.hpp"

#include "convert/ffmpeg_args.hpp"
#include "platform/child_process.hpp"
#include "text/text.hpp"

namespace kc {

std::string last_error_line(std::string_view output) {
  while (!output.empty()) {
    // A trailing newline gives an empty last line, which is cut off before searching again:
    // "a\nerr\n\n" yields "", then "", then "err".
    const size_t start = output.find_last_of('\n', output.size() - 1);
    const std::string_view line = trim_ascii(output.substr(start == std::string_view::npos ? 0 : start + 1));
    if (!line.empty()) return std::string(line);
    if (start == std::string_view::npos) break;
    output = output.substr(0, start);
  }
  return "";
}

Task<bool> ffmpeg_runs() {
  constexpr size_t VERSION_TEXT_LIMIT = 64 * 1024;
  std::vector<std::string> args{"-hide_banner", "-version"};
  auto run = co_await run_program("ffmpeg", std::move(args), VERSION_TEXT_LIMIT);
  // False both when the program cannot be started and when it exits nonzero; the version text is
  // not looked at.
  co_return run && run->exit_status == 0;
}

Task<Result<Conversion>> Conversion::start(std::string path, MediaInfo media, Decision decision, double start_seconds) {
  auto child =
      co_await ChildStream::start("ffmpeg", ffmpeg_arguments(path, media, decision, start_seconds), FFMPEG_ERROR_LIMIT);
  if (!child) co_return std::move(child).error();
  std::optional<Fmp4Clock> clock;
  // From time zero the timestamps need no moving, so no clock is made.
  if (decision.container == OutputContainer::FragmentedMp4 && start_seconds > 0) clock.emplace(start_seconds);
  co_return Conversion(std::move(*child), std::move(clock));
}

Task<Result<std::string>> Conversion::next_piece(size_t limit) {
  // After the end or an error, later calls return empty, so a failure is reported only once.
  if (ended_) co_return std::string();
  std::string piece(limit, '\0');
  for (;;) {
    auto n = co_await child_->read_some(piece.data(), piece.size());
    if (!n || *n == 0) {
      ended_ = true;
      if (!n) co_return std::move(n).error();
      break;
    }
    if (!clock_) {
      piece.resize(*n);
      co_return piece;
    }
    // A box still held gives nothing yet: read on.
    std::string out = clock_->pass(std::string_view(piece.data(), *n));
    // Returning an empty piece would mean the end, so a read held whole by the clock loops to read
    // more.
    if (!out.empty()) co_return out;
  }
  // The output has ended: a good end only when ffmpeg says so.
  const int status = co_await child_->finish();
  // On a good end, whatever the clock still holds is the last piece.
  if (status == 0) co_return clock_ ? clock_->rest() : std::string();
  const std::string line = last_error_line(child_->error_output());
  if (line.empty()) co_return Error("ffmpeg ended with status " + std::to_string(status));
  co_return Error("ffmpeg failed: " + line);
}

}  // namespace kc
