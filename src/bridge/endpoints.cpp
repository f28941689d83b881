#include "bridge/endpoints.hpp"

#include "discover/device.hpp"

namespace kc {

void ScreenList::replace(const std::vector<Device>& devices) {
  std::unordered_map<std::string, Device> fresh;
  fresh.reserve(devices.size());
  for (const auto& d : devices) fresh.insert_or_assign(d.id, d);
  std::lock_guard lock(mutex_);
  screens_.swap(fresh);
  // `fresh` now holds the old entries and is freed after the lock is gone.
}

std::optional<Device> ScreenList::find(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = screens_.find(id);
  if (it == screens_.end()) return std::nullopt;
  return it->second;
}

size_t ScreenList::size() const {
  std::lock_guard lock(mutex_);
  return screens_.size();
}

Result<Device> lookup_screen(const ScreenList& screens, const std::string& id) {
  if (auto d = screens.find(id)) return std::move(*d);
  return Error(std::string(NOT_IN_LIST_TEXT));
}

namespace {

bool is_web_link(std::string_view link) { return link.substr(0, 7) == "http://" || link.substr(0, 8) == "https://"; }

bool is_media_action(std::string_view action) {
  return action == "pause" || action == "resume" || action == "stop" || action == "seek";
}

// Cast promises more words later; the other kinds are named by their word.
std::string not_available(const std::string& action, DeviceKind kind) {
  if (kind == DeviceKind::Chromecast) return action + " is not available for Chromecast yet";
  return action + " is not available for " + std::string(kind_text(kind));
}

Json ok_reply() {
  Json j = Json::object();
  j["ok"] = true;
  return j;
}

}  // namespace

Response handle_hello(const RequestContext& ctx) {
  // Always the same: written out once.
  static const std::string hello = [] {
    Json j = Json::object();
    j["app"] = "korvo-cast-bridge";
    j["version"] = KC_VERSION;
    return to_compact(j);
  }();
  return json_text_reply(ctx, 200, hello);
}

Task<Response> handle_devices(const RequestContext& ctx, std::shared_ptr<BridgeState> state) {
  const std::vector<Device> devices = co_await state->backend.discover(BRIDGE_DISCOVERY_SECS);
  state->screens.replace(devices);
  Json list = Json::array();
  for (const auto& d : devices) list.push_back(device_to_json(d));
  co_return json_reply(ctx, Outcome::ok(std::move(list)));
}

namespace {

Task<Outcome> play(BridgeState& state, Play body) {
  if (!is_web_link(body.link)) co_return Outcome::fail(std::string(ONLY_WEB_LINKS_TEXT));
  auto screen = lookup_screen(state.screens, body.device_id);
  if (!screen) co_return Outcome::fail(screen.error().message);
  auto media = co_await state.backend.resolve(body.link);
  if (!media) co_return Outcome::fail(media.error().message);
  const std::string title = body.title ? *body.title : media->title;

  auto opened = co_await state.backend.open_screen(*screen);
  if (!opened) {
    if (opened.error().kind == ScreenErrorKind::Airplay) {
      co_return Outcome::fail(screen->name + " is AirPlay; use Safari's AirPlay button for it");
    }
    co_return Outcome::fail(opened.error().error.message);
  }
  Screen& tv = **opened;
  // Named, not a temporary of the co_await (GCC 12 destroys those twice).
  Media wanted{std::move(media->url), std::move(media->mime), title, std::nullopt};
  auto played = co_await tv.play(std::move(wanted));
  if (!played) co_return Outcome::fail(played.error().message);

  Json j = Json::object();
  j["device"] = screen->name;
  j["ok"] = true;
  j["title"] = title;
  co_return Outcome::ok(std::move(j));
}

Task<Outcome> control(BridgeState& state, Control body) {
  auto screen = lookup_screen(state.screens, body.device_id);
  if (!screen) co_return Outcome::fail(screen.error().message);
  const std::string& action = body.action;
  const uint64_t secs = body.secs.value_or(0);

  // Opening connects a Cast screen, so a failing one is reported even for a
  // word it could never do; a DLNA screen hears nothing before the word is
  // checked.
  auto opened = co_await state.backend.open_screen(*screen);
  if (!opened) {
    if (opened.error().kind == ScreenErrorKind::Airplay) {
      co_return Outcome::fail(not_available(action, screen->kind));
    }
    co_return Outcome::fail(opened.error().error.message);
  }
  Screen& tv = **opened;

  if (action == "status") {
    auto status = co_await tv.status();
    if (!status) {
      if (status.error().kind == ScreenErrorKind::Unsupported) {
        co_return Outcome::fail(not_available(action, screen->kind));
      }
      co_return Outcome::fail(status.error().error.message);
    }
    Json j = Json::object();
    j["duration"] = status->duration;
    j["position"] = status->position;
    j["state"] = status->state;
    co_return Outcome::ok(std::move(j));
  }
  if (!is_media_action(action)) co_return Outcome::fail(not_available(action, screen->kind));

  Status done;
  if (action == "pause") done = co_await tv.pause();
  else if (action == "resume") done = co_await tv.resume();
  else if (action == "stop") done = co_await tv.stop();
  else done = co_await tv.seek(secs);
  if (!done) co_return Outcome::fail(done.error().message);
  co_return Outcome::ok(ok_reply());
}

}  // namespace

Task<Response> handle_play(const RequestContext& ctx, std::shared_ptr<BridgeState> state, Play body) {
  Outcome outcome = co_await play(*state, std::move(body));
  co_return json_reply(ctx, std::move(outcome));
}

Task<Response> handle_control(const RequestContext& ctx, std::shared_ptr<BridgeState> state, Control body) {
  Outcome outcome = co_await control(*state, std::move(body));
  co_return json_reply(ctx, std::move(outcome));
}

}  // namespace kc
