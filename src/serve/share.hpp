#pragma once
// Shares a local file, and subtitles for it, over HTTP so that a screen on the
// network can fetch them.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "convert/decide.hpp"
#include "convert/media_info.hpp"
#include "base/error.hpp"
#include "platform/net.hpp"
#include "platform/runtime.hpp"
#include "serve/subtitles.hpp"

namespace kc {

inline constexpr uint16_t DEFAULT_SHARE_PORT = 8765;

class FileShare {
 public:
  // What the screen is given: "http://" + LAN address + ":" + port + route path.
  // Empty when the share holds subtitles alone.
  std::string url;
  // The subtitles' addresses, WebVTT and SubRip; empty without subtitles.
  std::string webvtt_url;
  std::string subrip_url;
  std::string subtitle_name;  // the subtitle file's name, for the screen's menu
  uint16_t port = 0;

  // Whether a request for the file or the subtitles has arrived yet.
  bool fetched() const { return fetched_flag && fetched_flag->load(); }
  std::shared_ptr<std::atomic<bool>> fetched_flag;

  // Waits until the server task ends; its error if it ended with one (it
  // normally never ends). Dropping the share does not stop the server.
  Task<Status> wait();

  struct End;  // how the server task ended, shared with the task itself
  std::shared_ptr<End> end;
};

// A media file that ffmpeg converts as it is served, and how.
struct ConvertedSource {
  MediaInfo media;
  Decision decision;  // not ConvertMode::None
};

// What to share, and with whom.
struct ShareRequest {
  // The media file, which the caller has found to be a regular file (a file
  // gone by the time it is asked for answers 404); none to share subtitles alone.
  std::optional<std::string> path;
  std::optional<SubtitleFile> subtitles;  // served as WebVTT and as SubRip
  std::optional<ScreenEndpoint> screen;   // the address handed out is on the route to it
  uint16_t port = DEFAULT_SHARE_PORT;     // 0: a port the system picks
  // With `path`: the file is served converted, and FileShare::url is the
  // stream's address from its start (stream_address.hpp).
  std::optional<ConvertedSource> converted;
  // Told why a conversion failed ("ffmpeg failed: " and ffmpeg's last error
  // line, or why ffmpeg could not start), once per share, on a runtime thread.
  std::function<void(std::string)> conversion_failed;
};

// Starts serving on 0.0.0.0 at the request's port as a background task and
// returns as soon as it listens. Needs the runtime.
Task<Result<FileShare>> share(ShareRequest request);

// Shares `path` alone, once it is found to be a regular file; its address
// uses the route to the SSDP group.
Task<Result<FileShare>> share_file(std::string path, uint16_t port);

// 16 lower-case hex digits: SipHash-1-3 of the wall-clock nanoseconds under a
// fresh random key.
std::string share_token();

// The address to hand the screen: the route to it when known and usable, the
// route to the SSDP group (`local_lan_address`) otherwise.
Task<Result<std::string>> share_address_for(std::optional<ScreenEndpoint> screen);

}  // namespace kc
