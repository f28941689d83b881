#pragma once
// The protocol side of the mDNS browser: builds queries, reads answers (with
// the codec of dns_message.hpp) into a small cache and reports services once their SRV, TXT and addresses are all
// known. No sockets and no threads here; the engine (mdns_engine.hpp) owns
// those and feeds this class.
#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "discover/dns_message.hpp"
#include "platform/runtime.hpp"

namespace kc::mdns {

inline constexpr uint16_t MDNS_PORT = 5353;
inline constexpr const char* MDNS_GROUP = "224.0.0.251";

// TXT properties in record order; a key without "=" has no value. Keys are
// raw bytes; only the first of several equal keys (ASCII case ignored) is kept.
using TxtProperties = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Looks a key up without regard to ASCII case. A key present without a value,
// or with a value that is not valid UTF-8, reads as "".
std::optional<std::string> txt_text(const TxtProperties& txt, std::string_view key);

struct ResolvedService {
  std::string fullname;  // instance.type.domain.
  std::string host_name;
  std::vector<boost::asio::ip::address> addresses;  // in arrival order
  uint16_t port = 0;
  TxtProperties txt;
  bool operator==(const ResolvedService&) const = default;
};

struct Question {
  DnsName name;
  uint16_t type = 0;
  // The first time this question is asked in a browse. A responder that
  // multicast the answer less than a second ago stays silent on the group,
  // so the engine also asks it in a way that is answered directly.
  bool first_ask = false;
};

// Query datagrams holding the questions; a long list is split so that every
// datagram stays below a common MTU.
std::vector<std::string> build_queries(const std::vector<Question>& questions);

class Core {
 public:
  void start_browse(const DnsName& type, Clock::time_point now);
  void stop_browse(const DnsName& type);

  // Reads one received datagram. Anything that is not a well-formed response
  // is ignored.
  void handle_packet(std::span<const uint8_t> datagram, Clock::time_point now);

  // Services that became resolved, or changed, since the last call: pairs of
  // the browsed type's key and the service.
  std::vector<std::pair<std::string, ResolvedService>> take_events();

  // Questions to send now: the browse queries that are due and the asks for
  // what a found instance still lacks. Advances their schedules.
  std::vector<Question> take_due_questions(Clock::time_point now);
  // When take_due_questions next has something to send.
  std::optional<Clock::time_point> next_due(Clock::time_point now) const;

  // Caps that keep a flood of answers from growing the cache without bound.
  static constexpr size_t MAX_INSTANCES = 512;
  static constexpr size_t MAX_HOSTS = 512;
  static constexpr size_t MAX_ADDRESSES_PER_HOST = 16;

 private:
  struct Srv {
    DnsName target;
    uint16_t port = 0;
  };
  struct Address {
    boost::asio::ip::address address;
    Clock::time_point seen;
  };
  struct Schedule {
    Clock::time_point next;
    Clock::duration interval{};
    bool asked = false;
  };
  struct Browse {
    DnsName type;
    Schedule query;
    std::unordered_map<std::string, ResolvedService> reported;  // by instance key
  };

  std::optional<ResolvedService> resolved(const DnsName& instance) const;
  void collect_needs(std::vector<Question>& out) const;
  void report_changes();
  void drop_instance(const std::string& type_key, const std::string& instance_key);

  std::map<std::string, Browse> browses_;  // by type key
  // Instances per service type key (all types seen, not only browsed ones).
  std::unordered_map<std::string, std::unordered_map<std::string, DnsName>> ptr_;
  size_t instance_count_ = 0;
  std::unordered_map<std::string, Srv> srv_;
  std::unordered_map<std::string, TxtProperties> txt_;
  std::unordered_map<std::string, std::vector<Address>> addresses_;  // by host key
  std::map<std::pair<std::string, uint16_t>, Schedule> asks_;
  std::vector<std::pair<std::string, ResolvedService>> events_;
};

}  // namespace kc::mdns
