/*
 * Drives a screen through one interface over two protocols: CastScreen talks over a Cast
 * connection it owns, while DlnaScreen keeps only the Device and sends each request afresh.
 * check_drivable decides, without any network for Cast, whether a device can be driven.
 * open_screen runs that check, connects a Cast screen and returns the matching implementation.
 * Seeking on either kind falls back to reloading the converted stream from the asked time, found
 * through the stream address the screen reports.
 */
#include "screen/screen.hpp"

#include <utility>

#include "chromecast/cast.hpp"
#include "dlna/dlna.hpp"
#include "text/text.hpp"
#include "text/xml.hpp"
#include "serve/stream_address.hpp"

namespace kc {

namespace {

// Every call goes over the one connection that open_screen made.
class CastScreen final : public Screen {
 public:
  explicit CastScreen(CastConnection conn) : conn_(std::move(conn)) {}

  Task<Status> play(Media media) override {
    CastMedia load{.url = std::move(media.url), .mime = std::move(media.mime), .title = std::move(media.title)};
    if (media.subtitles) load.subtitles = CastTextTrack{media.subtitles->name, media.subtitles->webvtt_url};
    // Only a converted stream gets a duration, since a file served as it is tells its own.
    if (media.converted) load.duration = media.duration;
    // The receiver app is made sure of on each play, before the load that needs it.
    auto app = co_await conn_.ensure_receiver_app();
    if (!app) co_return std::move(app).error();
    co_return co_await conn_.load(load);
  }
  Task<Status> pause() override { return command("PAUSE", Json::object()); }
  // Resuming is the Cast PLAY command.
  Task<Status> resume() override { return command("PLAY", Json::object()); }
  Task<Status> stop() override { return command("STOP", Json::object()); }
  // A stream the share converts holds only what follows its start, so it is
  // loaded again from the asked time; the status tells its address, also to
  // another process than the one that started it.
  Task<Status> seek(uint64_t secs) override {
    auto entry = co_await conn_.media_status();
    if (!entry) co_return std::move(entry).error();
    const Json& address = member(member(*entry, "media"), "contentId");
    // Only an address that parses as a converted stream is reloaded; any other content is sought
    // in place by SEEK with currentTime.
    if (auto stream = address.is_string() ? parse_stream_address(address.get<std::string>()) : std::nullopt) {
      const auto from = static_cast<double>(secs);
      co_return co_await conn_.load_request(
          cast_reload_request(*entry, stream_address(stream->file_address, from), from));
    }
    Json extra = Json::object();
    extra["currentTime"] = secs;
    co_return co_await conn_.media_command("SEEK", std::move(extra));
  }
  Task<Result<ScreenStatus, ScreenError>> status() override { co_return ScreenError(ScreenErrorKind::Unsupported); }
  const std::string& subtitles_fetched(const MediaSubtitles& subtitles) const override { return subtitles.webvtt_url; }

 private:
  // A coroutine of its own, so that the type outlives the wait for the command.
  Task<Status> command(std::string type, Json extra) { co_return co_await conn_.media_command(type, std::move(extra)); }

  // Owned by this screen, so the connection lasts as long as the screen does.
  CastConnection conn_;
};

// Holds no connection, so each command is its own request to the renderer's control address.
class DlnaScreen final : public Screen {
 public:
  explicit DlnaScreen(Device device) : device_(std::move(device)) {}

  Task<Status> play(Media media) override {
    DlnaMedia item{.url = std::move(media.url), .mime = std::move(media.mime), .title = std::move(media.title)};
    if (media.subtitles) item.subtitle_url = std::move(media.subtitles->subrip_url);
    if (media.converted) {
      item.duration = media.duration;
      // A converted stream cannot be sought by bytes, so the renderer is told to seek by time
      // only.
      item.time_seek_only = true;
    }
    co_return co_await dlna_play(device_, item);
  }
  Task<Status> pause() override { return dlna_pause(device_); }
  Task<Status> resume() override { return dlna_resume(device_); }
  Task<Status> stop() override { return dlna_stop(device_); }
  // Many renderers seek only by bytes, which a stream the share converts
  // cannot; such a stream is set again from the asked time, found by the
  // address the renderer holds.
  Task<Status> seek(uint64_t secs) override {
    // The renderer's own seek is tried first. When the fallback cannot find a converted stream
    // address, this first failure is what is returned, not the fallback's.
    Status sought = co_await dlna_seek(device_, secs);
    if (sought) co_return sought;
    auto current = co_await dlna_current_media(device_);
    if (!current) co_return sought;
    const auto stream = parse_stream_address(current->url);
    if (!stream) co_return sought;
    const std::string url = stream_address(stream->file_address, static_cast<double>(secs));
    // The held metadata is rewritten by swapping the XML-escaped old address for the escaped new
    // one, so it names the stream the renderer is sent.
    co_return co_await dlna_play_uri(device_, url,
                                     replace_all(current->metadata, xml_escape(current->url), xml_escape(url)));
  }
  Task<Result<ScreenStatus, ScreenError>> status() override {
    auto got = co_await dlna_status(device_);
    if (!got) co_return ScreenError(std::move(got).error());
    co_return ScreenStatus{got->position, got->duration, std::move(got->state)};
  }
  const std::string& subtitles_fetched(const MediaSubtitles& subtitles) const override { return subtitles.subrip_url; }

 private:
  Device device_;
};

}  // namespace

// A Cast screen passes with no network call; a DLNA device passes only when dlna_controllable
// accepts it. AirPlay, and any value outside the switch, falls through to the AirPlay refusal.
Result<void, ScreenError> check_drivable(const Device& device) {
  switch (device.kind) {
    case DeviceKind::Chromecast: return Ok{};
    case DeviceKind::Dlna: {
      auto usable = dlna_controllable(device);
      if (!usable) return ScreenError(std::move(usable).error());
      return Ok{};
    }
    case DeviceKind::Airplay: break;
  }
  return ScreenError(ScreenErrorKind::Airplay);
}

Task<Result<std::unique_ptr<Screen>, ScreenError>> open_screen(Device device) {
  if (auto drivable = check_drivable(device); !drivable) co_return std::move(drivable).error();
  switch (device.kind) {
    case DeviceKind::Chromecast: {
      // Connecting here means a Cast screen that cannot be reached fails at open, before any
      // command.
      auto conn = co_await CastConnection::connect(device.host, device.port);
      if (!conn) co_return ScreenError(std::move(conn).error());
      co_return std::unique_ptr<Screen>(std::make_unique<CastScreen>(std::move(*conn)));
    }
    case DeviceKind::Dlna: co_return std::unique_ptr<Screen>(std::make_unique<DlnaScreen>(std::move(device)));
    case DeviceKind::Airplay: break;
  }
  co_return ScreenError(ScreenErrorKind::Airplay);
}

}  // namespace kc
