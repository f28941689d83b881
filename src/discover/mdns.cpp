/*
 * Turns mDNS browse results into Device records. mdns_browse runs the engine over each entry of
 * BROWSED in turn, with a window of secs for each, and converts every resolved service it receives
 * through device_from_service, telling on_answer of each device's id. device_from_service picks an
 * address and takes the name and model from TXT properties.
 */
#include "discover/mdns.hpp"

#include "discover/mdns_engine.hpp"

namespace kc {

namespace {

struct BrowsedType {
  const char* service_type;
  DeviceKind kind;
};

constexpr BrowsedType BROWSED[] = {
    {"_googlecast._tcp.local.", DeviceKind::Chromecast},
    {"_airplay._tcp.local.", DeviceKind::Airplay},
};

}  // namespace

std::optional<Device> device_from_service(const mdns::ResolvedService& service, DeviceKind kind) {
  if (service.addresses.empty()) return std::nullopt;
  // Prefers the first IPv4 address and falls back to the first one listed, so a dual-stack host is
  // keyed by its IPv4 form.
  const boost::asio::ip::address* chosen = &service.addresses.front();
  for (const auto& a : service.addresses) {
    if (a.is_v4()) {
      chosen = &a;
      break;
    }
  }
  Device d;
  d.kind = kind;
  d.host = chosen->to_string();
  d.port = service.port;
  d.id = device_id(kind, d.host, d.port);
  if (auto fn = mdns::txt_text(service.txt, "fn")) {
    d.name = std::move(*fn);
  } else {
    // Without fn, the instance label up to the first dot: "Kitchen._googlecast._tcp.local." gives
    // "Kitchen".
    d.name = service.fullname.substr(0, service.fullname.find('.'));
  }
  if (auto md = mdns::txt_text(service.txt, "md")) d.model = std::move(*md);
  else if (auto model = mdns::txt_text(service.txt, "model")) d.model = std::move(*model);
  d.can_cast = d.kind == DeviceKind::Chromecast;
  return d;
}

Result<std::vector<Device>> mdns_browse(uint64_t secs, const AnswerObserver& on_answer) {
  auto engine = mdns::Engine::create();
  if (!engine) return std::move(engine).error();
  // The engine shuts down (without being waited for) when it goes out of scope.
  std::vector<Device> found;
  for (const auto& browsed : BROWSED) {
    auto channel = engine->browse(browsed.service_type);
    if (!channel) return std::move(channel).error();
    // Each type gets a fresh deadline, so the browse as a whole lasts about two windows.
    const Clock::time_point deadline = deadline_after(secs);
    mdns::ResolvedService service;
    while (Clock::now() < deadline) {
      const auto outcome = (*channel)->receive_until(deadline, service);
      // Any outcome other than an item ends this type's wait early.
      if (outcome != mdns::EventChannel::Outcome::Item) break;
      if (auto device = device_from_service(service, browsed.kind)) {
        if (on_answer) on_answer(device->id);
        found.push_back(std::move(*device));
      }
    }
    (void)engine->stop_browse(browsed.service_type);
  }
  engine->shutdown();
  return found;
}

}  // namespace kc
