/*
 * Keeps the devices found by the last discovery and serves the hello, devices, play and control
 * endpoints over them. handle_devices runs discovery and replaces the shared DeviceList. play and
 * control can only reach an id from that list, so a client must list devices before acting on one.
 * The screen operations report failures as Outcome values, and json_reply turns those into the
 * response.
 */
#include "bridge/endpoints.hpp"

#include "discover/device.hpp"
#include "screen/actions.hpp"

namespace kc {

// The new map is built before the lock is taken, so only the swap runs under it. insert_or_assign
// lets a later duplicate id overwrite an earlier one.
void DeviceList::replace(const std::vector<Device>& devices) {
  std::unordered_map<std::string, Device> fresh;
  fresh.reserve(devices.size());
  for (const auto& d : devices) fresh.insert_or_assign(d.id, d);
  std::lock_guard lock(mutex_);
  devices_.swap(fresh);
  // `fresh` now holds the old entries and is freed after the lock is gone.
}

// Returns a copy rather than a reference, because replace may swap the map away once the lock is
// released.
std::optional<Device> DeviceList::find(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = devices_.find(id);
  if (it == devices_.end()) return std::nullopt;
  return it->second;
}

size_t DeviceList::size() const {
  std::lock_guard lock(mutex_);
  return devices_.size();
}

Result<Device> lookup_screen(const DeviceList& devices, const std::string& id) {
  if (auto d = devices.find(id)) return std::move(*d);
  return Error(std::string(NOT_IN_LIST_TEXT));
}

namespace {

bool is_web_link(std::string_view link) { return link.substr(0, 7) == "http://" || link.substr(0, 8) == "https://"; }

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

Task<Response> handle_devices(RequestContext ctx, std::shared_ptr<BridgeState> state) {
  // The list is replaced even when discovery finds nothing. After that, every play or control call
  // gets NOT_IN_LIST_TEXT until a later discovery finds the screen.
  const std::vector<Device> devices = co_await state->backend.discover(BRIDGE_DISCOVERY_SECS);
  state->devices.replace(devices);
  Json list = Json::array();
  for (const auto& d : devices) list.push_back(device_to_json(d));
  co_return json_reply(ctx, Outcome::ok(std::move(list)));
}

namespace {

Task<Outcome> play(BridgeState& state, Play body) {
  // The link is checked before the lookup, so a non-web link is refused even for an unknown device
  // id.
  if (!is_web_link(body.link)) co_return Outcome::fail(std::string(ONLY_WEB_LINKS_TEXT));
  auto screen = lookup_screen(state.devices, body.device_id);
  if (!screen) co_return Outcome::fail(screen.error().message);
  // The name is copied out because the screen is moved into play_on_screen, and the reply and the
  // AirPlay text still need it.
  const std::string name = screen->name;

  PlayRequest request;
  request.target = std::move(body.link);
  request.title = std::move(body.title);
  auto playing = co_await play_on_screen(state.backend, std::move(*screen), std::move(request));
  if (!playing) {
    if (playing.error().kind == ScreenErrorKind::Airplay) {
      co_return Outcome::fail(name + " is AirPlay; use Safari's AirPlay button for it");
    }
    co_return Outcome::fail(playing.error().error.message);
  }

  Json j = Json::object();
  j["device"] = name;
  j["ok"] = true;
  j["title"] = playing->title;
  co_return Outcome::ok(std::move(j));
}

Task<Outcome> control(BridgeState& state, Control body) {
  auto screen = lookup_screen(state.devices, body.device_id);
  if (!screen) co_return Outcome::fail(screen.error().message);
  const std::string& word = body.action;
  // The kind is saved before the screen is moved, because not_available needs it if the action
  // fails.
  const DeviceKind kind = screen->kind;

  // A request without secs passes 0.
  auto done = co_await control_screen(state.backend, std::move(*screen), parse_action(word), body.secs.value_or(0));
  if (!done) {
    // Only a Failed error passes on the backend's own message. Any other kind becomes, for
    // example, "pause is not available for Chromecast yet".
    if (done.error().kind == ScreenErrorKind::Failed) co_return Outcome::fail(done.error().error.message);
    co_return Outcome::fail(not_available(word, kind));
  }
  // A successful action may carry a playback status. With one, the reply holds duration, position
  // and state; without one, it is just {"ok":true}.
  if (const auto& status = *done) {
    Json j = Json::object();
    j["duration"] = status->duration;
    j["position"] = status->position;
    j["state"] = status->state;
    co_return Outcome::ok(std::move(j));
  }
  co_return Outcome::ok(ok_reply());
}

}  // namespace

Task<Response> handle_play(RequestContext ctx, std::shared_ptr<BridgeState> state, Play body) {
  Outcome outcome = co_await play(*state, std::move(body));
  co_return json_reply(ctx, std::move(outcome));
}

Task<Response> handle_control(RequestContext ctx, std::shared_ptr<BridgeState> state, Control body) {
  Outcome outcome = co_await control(*state, std::move(body));
  co_return json_reply(ctx, std::move(outcome));
}

}  // namespace kc
