#pragma once
// Text subtitles held inside a media file: which stream to offer, and its
// text taken out by ffmpeg.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "convert/media_info.hpp"
#include "platform/runtime.hpp"

namespace kc {

// The embedded text subtitles to offer: the first stream in the user's
// language ("en", "fr_CA.UTF-8" or an ISO 639-2 code) when the file names
// one, otherwise the first.
std::optional<TextSubtitleStream> pick_subtitles(const MediaInfo& media, std::string_view user_language);

// The user's language as the locale settings give it (LC_ALL, LC_MESSAGES,
// LANG, the first one set); "" when none is.
std::string user_language();

// ffmpeg's arguments that write the stream `index` of the local file `path`
// as SubRip to standard output.
std::vector<std::string> subtitle_extract_arguments(const std::string& path, int index);

// The SubRip text of that stream, or nothing when ffmpeg is missing, fails
// or writes nothing.
Task<std::optional<std::string>> extract_subtitles(std::string path, int index);

}  // namespace kc
