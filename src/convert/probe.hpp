#pragma once
// Asks ffprobe what a media file holds.
#include <optional>
#include <string>
#include <vector>

#include "convert/media_info.hpp"
#include "base/error.hpp"
#include "platform/runtime.hpp"

namespace kc {

// What ffprobe may print for one file: a few kilobytes per stream, so this
// is room for thousands, and a file that makes it print without end cannot
// fill memory.
inline constexpr size_t PROBE_OUTPUT_LIMIT = size_t{4} << 20;

// ffprobe's arguments for a local file. "file:" keeps a name that looks like
// another protocol ("http:...", "pipe:1") a file name, and a playlist inside
// the file may only name other local files.
std::vector<std::string> probe_arguments(const std::string& path);

// Runs ffprobe from the executable search path on a local file. Nothing
// when ffprobe cannot read it (the file then plays as it is); fails when
// ffprobe is missing or cannot be started.
Task<Result<std::optional<MediaInfo>>> probe_media(std::string path);

}  // namespace kc
