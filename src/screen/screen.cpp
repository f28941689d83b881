#include "screen/screen.hpp"

#include <utility>

#include "chromecast/cast.hpp"
#include "dlna/dlna.hpp"

namespace kc {

namespace {

class CastScreen final : public Screen {
 public:
  explicit CastScreen(CastConnection conn) : conn_(std::move(conn)) {}

  Task<Status> play(Media media) override {
    std::optional<CastTextTrack> track;
    if (media.subtitles) track = CastTextTrack{media.subtitles->name, media.subtitles->webvtt_url};
    auto app = co_await conn_.ensure_receiver_app();
    if (!app) co_return std::move(app).error();
    co_return co_await conn_.load(media.url, media.mime, media.title, std::move(track));
  }
  Task<Status> pause() override { return command("PAUSE", Json::object()); }
  Task<Status> resume() override { return command("PLAY", Json::object()); }
  Task<Status> stop() override { return command("STOP", Json::object()); }
  Task<Status> seek(uint64_t secs) override {
    Json extra = Json::object();
    extra["currentTime"] = secs;
    return command("SEEK", std::move(extra));
  }
  Task<Result<ScreenStatus, ScreenError>> status() override { co_return ScreenError(ScreenErrorKind::Unsupported); }
  const std::string& subtitles_fetched(const MediaSubtitles& subtitles) const override { return subtitles.webvtt_url; }

 private:
  // A coroutine of its own, so that the type outlives the wait for the command.
  Task<Status> command(std::string type, Json extra) { co_return co_await conn_.media_command(type, std::move(extra)); }

  CastConnection conn_;
};

class DlnaScreen final : public Screen {
 public:
  explicit DlnaScreen(Device device) : device_(std::move(device)) {}

  Task<Status> play(Media media) override {
    std::optional<std::string> captions;
    if (media.subtitles) captions = std::move(media.subtitles->subrip_url);
    return dlna_play(device_, std::move(media.url), std::move(media.mime), std::move(media.title), std::move(captions));
  }
  Task<Status> pause() override { return dlna_pause(device_); }
  Task<Status> resume() override { return dlna_resume(device_); }
  Task<Status> stop() override { return dlna_stop(device_); }
  Task<Status> seek(uint64_t secs) override { return dlna_seek(device_, secs); }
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

Task<Result<std::unique_ptr<Screen>, ScreenError>> open_screen(const Device& device) {
  if (auto drivable = check_drivable(device); !drivable) co_return std::move(drivable).error();
  switch (device.kind) {
    case DeviceKind::Chromecast: {
      auto conn = co_await CastConnection::connect(device.host, device.port);
      if (!conn) co_return ScreenError(std::move(conn).error());
      co_return std::unique_ptr<Screen>(std::make_unique<CastScreen>(std::move(*conn)));
    }
    case DeviceKind::Dlna: co_return std::unique_ptr<Screen>(std::make_unique<DlnaScreen>(device));
    case DeviceKind::Airplay: break;
  }
  co_return ScreenError(ScreenErrorKind::Airplay);
}

}  // namespace kc
