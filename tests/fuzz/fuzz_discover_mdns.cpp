// Feeds received datagrams to the mDNS browser's packet handling. The input is
// a series of datagrams, each preceded by its length in two bytes (big
// endian), so that the cache builds up state across them; time moves on
// 300 ms per datagram. Whatever resolves must make a sane device record, and
// the questions asked in return must encode.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "discover/mdns.hpp"
#include "discover/mdns_core.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kc::mdns;
  Core core;
  auto now = kc::Clock::time_point{} + std::chrono::hours(1);
  const auto cast = *DnsName::from_text("_googlecast._tcp.local.");
  const auto air = *DnsName::from_text("_airplay._tcp.local.");
  core.start_browse(cast, now);
  core.start_browse(air, now);

  size_t pos = 0;
  while (pos + 2 <= size) {
    const size_t len = std::min<size_t>(size - pos - 2, (size_t{data[pos]} << 8) | data[pos + 1]);
    core.handle_packet(std::span<const uint8_t>(data + pos + 2, len), now);
    pos += 2 + len;
    for (const auto& [type, service] : core.take_events()) {
      if (type != cast.key && type != air.key) std::abort();
      if (service.addresses.empty()) std::abort();
      auto device =
          kc::device_from_service(service, type == cast.key ? kc::DeviceKind::Chromecast : kc::DeviceKind::Airplay);
      if (!device || device->port != service.port || device->id.empty()) std::abort();
    }
    for (const auto& query : build_queries(core.take_due_questions(now))) {
      if (query.size() < 12 || query.size() > 1400) std::abort();
    }
    (void)core.next_due(now);
    now += std::chrono::milliseconds(300);
  }
  return 0;
}
