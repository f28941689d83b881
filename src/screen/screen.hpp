#pragma once
// One screen to play on and control, whichever protocol drives it: Google
// Cast or DLNA AVTransport. AirPlay screens are listed but not driven.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "discover/device.hpp"
#include "base/error.hpp"
#include "platform/runtime.hpp"

namespace kc {

// Subtitles offered with the media, in the form each protocol fetches them.
struct MediaSubtitles {
  std::string name;        // the track's name in a Cast screen's menu
  std::string webvtt_url;  // what a Cast screen fetches
  std::string subrip_url;  // what a DLNA renderer fetches
};

struct Media {
  std::string url, mime, title;
  std::optional<MediaSubtitles> subtitles;
  // Converted as it is served: the screen is told the length, which the
  // stream cannot tell, and seeks by time.
  bool converted = false;
  std::optional<double> duration;  // seconds
};

struct ScreenStatus {
  uint64_t position = 0;          // seconds played
  uint64_t duration = 0;          // seconds
  std::string state = "UNKNOWN";  // when the screen does not say
};

enum class ScreenErrorKind {
  Failed,       // the screen or the network failed; `error` says how
  Airplay,      // an AirPlay screen, which only the system picker drives
  Unsupported,  // this kind of screen cannot do that (status on Cast)
  NeedsFfmpeg,  // the file must be converted, and ffmpeg or ffprobe is missing
};

// The refusals are kinds without text, so that each caller words them its
// own way; a failure carries its message and causes.
struct ScreenError {
  ScreenErrorKind kind = ScreenErrorKind::Failed;
  Error error;

  ScreenError() = default;
  explicit ScreenError(Error e) : error(std::move(e)) {}
  explicit ScreenError(ScreenErrorKind k) : kind(k) {}
};

// An open screen. Used by one task at a time.
class Screen {
 public:
  virtual ~Screen() = default;
  virtual Task<Status> play(Media media) = 0;
  virtual Task<Status> pause() = 0;
  virtual Task<Status> resume() = 0;
  virtual Task<Status> stop() = 0;
  // On a stream the share converts, which cannot be sought by bytes, the
  // screen is given the stream again from that time where it cannot seek it.
  virtual Task<Status> seek(uint64_t secs) = 0;
  virtual Task<Result<ScreenStatus, ScreenError>> status() = 0;
  // The one of the subtitle addresses this screen fetches.
  virtual const std::string& subtitles_fetched(const MediaSubtitles& subtitles) const = 0;
};

// What can be driven: a Cast screen, and a DLNA renderer with an AVTransport
// control address. An AirPlay screen is refused as its own kind (each caller
// words it); a renderer without control address with its SOAP client's
// message. Whatever needs the screen asks this first: open_screen does, and
// so does a play before it shares anything for the screen.
Result<void, ScreenError> check_drivable(const Device& device);

// A Cast screen is connected here (TLS and the virtual connection), so a
// failing one is reported before anything is asked of it. A DLNA screen
// needs no network until it is asked something. What check_drivable refuses
// is refused.
Task<Result<std::unique_ptr<Screen>, ScreenError>> open_screen(Device device);

}  // namespace kc
