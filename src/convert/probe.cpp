/*
 * Runs ffprobe on a local file and reads its JSON. A program that cannot start is an error; a file
 * it cannot read gives an empty record.
 */
#include "convert/probe.hpp"

#include "platform/child_process.hpp"

namespace kc {

std::vector<std::string> probe_arguments(const std::string& path) {
  return {"-v", "error", "-protocol_whitelist", "file", "-of", "json", "-show_format", "-show_streams", "file:" + path};
}

Task<Result<std::optional<MediaInfo>>> probe_media(std::string path) {
  auto run = co_await run_program("ffprobe", probe_arguments(path), PROBE_OUTPUT_LIMIT);
  if (!run) co_return std::move(run).error();
  // A failed or overlong probe is not an error: the file plays as it is.
  if (run->exit_status != 0 || run->over_limit) co_return std::optional<MediaInfo>();
  co_return parse_probe_json(run->out);
}

}  // namespace kc
