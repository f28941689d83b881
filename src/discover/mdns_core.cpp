/*
 * Keeps the cache and ask schedules of an mDNS browser without doing I/O: the caller feeds
 * datagrams to handle_packet, asks take_due_questions what to send (build_queries packs it into
 * datagrams) and next_due when to wake, and drains found services with take_events. Packets fill
 * four maps keyed by lowered wire names: PTR instances per type, SRV and TXT per instance, and
 * addresses per host. report_changes joins them through resolved and queues an event for each
 * instance of a browsed type whose resolved form is new or changed.
 */
#include "discover/mdns_core.hpp"

#include <algorithm>
#include <set>
#include <unordered_set>
#include <utility>

#include "text/text.hpp"

namespace kc::mdns {

namespace {

using boost::asio::ip::address;

constexpr auto FIRST_INTERVAL = std::chrono::seconds(1);
constexpr auto MAX_INTERVAL = std::chrono::seconds(60);
// Records of a flushed set that arrived this recently stay (they belong to
// the same burst of answers).
constexpr auto FLUSH_GRACE = std::chrono::seconds(1);
constexpr size_t MAX_QUERY_BYTES = 1400;
constexpr size_t HEADER_BYTES = 12;

// Intervals run 1, 2, 4, 8, 16, 32 seconds and then stay at 60.
Clock::duration doubled(Clock::duration d) { return std::min<Clock::duration>(d * 2, MAX_INTERVAL); }

// Moves a due schedule on; true when this was its first ask.
template <class Schedule>
bool advance(Schedule& s, Clock::time_point now) {
  s.next = now + s.interval;
  s.interval = doubled(s.interval);
  // exchange returns the old flag, so only the first advance of a schedule returns true.
  return !std::exchange(s.asked, true);
}

TxtProperties txt_of(const TxtData& strings) {
  TxtProperties props;
  std::unordered_set<std::string> keys;  // lowered; a record may hold thousands
  for (std::string_view s : strings) {
    const size_t eq = s.find('=');
    // Strings that are empty or start with '=' have no key and are dropped.
    if (s.empty() || eq == 0) continue;  // no key
    std::string_view key = s.substr(0, eq);
    // Only the first string of a key counts, compared without ASCII case.
    if (!keys.insert(ascii_lower(key)).second) continue;
    std::optional<std::string> value;
    // A string with no '=' keeps a key with no value; "key=" keeps an empty value.
    if (eq != std::string_view::npos) value = std::string(s.substr(eq + 1));
    props.emplace_back(std::string(key), std::move(value));
  }
  return props;
}

}  // namespace

std::optional<std::string> txt_text(const TxtProperties& txt, std::string_view key) {
  for (const auto& [k, v] : txt) {
    if (!iequals_ascii(k, key)) continue;
    // A key with no value, or with invalid UTF-8, reads as an empty string, so a present key still
    // differs from an absent one.
    if (!v || !is_valid_utf8(*v)) return std::string();
    return *v;
  }
  return std::nullopt;
}

std::vector<std::string> build_queries(const std::vector<Question>& questions) {
  std::vector<std::string> datagrams;
  std::string body;
  uint16_t count = 0;
  auto flush = [&] {
    if (count) datagrams.push_back(write_query(count, body));
    body.clear();
    count = 0;
  };
  for (const auto& q : questions) {
    auto wire = write_question(DnsQuestion{q.name, q.type});
    if (!wire) continue;
    // Starts a new datagram when this question would take it past 1400 bytes; a single question
    // larger than that still goes out alone.
    if (HEADER_BYTES + body.size() + wire->size() > MAX_QUERY_BYTES) flush();
    body += *wire;
    ++count;
  }
  flush();
  return datagrams;
}

void Core::start_browse(const DnsName& type, Clock::time_point now) {
  // Starting a type again resets its schedule and forgets what it reported, so cached instances
  // are reported again.
  browses_[type.key] = Browse{type, Schedule{now, FIRST_INTERVAL}, {}};
  // What the cache already holds for this type counts as found at once.
  report_changes();
}

void Core::stop_browse(const DnsName& type) { browses_.erase(type.key); }

void Core::drop_instance(const std::string& type_key, const std::string& instance_key) {
  auto t = ptr_.find(type_key);
  // instance_count_ covers PTR entries across all types and drops only when an entry was really
  // removed.
  if (t != ptr_.end() && t->second.erase(instance_key)) --instance_count_;
  auto b = browses_.find(type_key);
  if (b != browses_.end()) b->second.reported.erase(instance_key);
}

void Core::handle_packet(std::span<const uint8_t> datagram, Clock::time_point now) {
  // A datagram that does not parse is ignored whole.
  auto message = read_message(datagram);
  // Only responses; queries (ours and other hosts') carry nothing to cache.
  if (!message || !message->is_response() || message->opcode() != 0 || message->rcode() != 0) return;

  // (host key, type) sets already flushed by a record of this datagram.
  std::set<std::pair<std::string, uint16_t>> flushed;
  // Authority records are skipped; only answers and additionals feed the cache.
  for (const auto* section : {&message->answers, &message->additionals}) {
    for (const DnsRecord& rr : *section) {
      // A record whose data could not be read is left out, the others used.
      if (rr.cls != CLASS_IN || std::holds_alternative<UnreadableData>(rr.data)) continue;
      // A TTL of 0 withdraws the record instead of storing it.
      const bool goodbye = rr.ttl == 0;
      const DnsName& owner = rr.owner;

      switch (rr.type) {
        case TYPE_PTR: {
          // Every readable PTR holds a DnsName, and unreadable ones were skipped above.
          const auto& instance = std::get<DnsName>(rr.data);
          if (goodbye) {
            drop_instance(owner.key, instance.key);
          } else if (instance_count_ < MAX_INSTANCES) {
            if (ptr_[owner.key].try_emplace(instance.key, instance).second) ++instance_count_;
          }
          break;
        }
        case TYPE_SRV: {
          const auto& srv = std::get<SrvData>(rr.data);
          if (goodbye) {
            srv_.erase(owner.key);
          } else if (srv_.size() < MAX_INSTANCES || srv_.count(owner.key)) {
            srv_[owner.key] = Srv{srv.target, srv.port};
          }
          break;
        }
        case TYPE_TXT: {
          if (goodbye) {
            txt_.erase(owner.key);
          } else if (txt_.size() < MAX_INSTANCES || txt_.count(owner.key)) {
            txt_[owner.key] = txt_of(std::get<TxtData>(rr.data));
          }
          break;
        }
        case TYPE_A:
        case TYPE_AAAA: {
          const auto& addr = std::get<address>(rr.data);
          auto host = addresses_.find(owner.key);
          if (host == addresses_.end()) {
            // A goodbye for an unknown host has nothing to remove, and new hosts stop at
            // MAX_HOSTS.
            if (goodbye || addresses_.size() >= MAX_HOSTS) break;
            host = addresses_.emplace(owner.key, std::vector<Address>{}).first;
          }
          auto& list = host->second;
          if (goodbye) {
            std::erase_if(list, [&](const Address& a) { return a.address == addr; });
            break;
          }
          // Only the first cache-flush record of a family for this host in one datagram clears;
          // later ones in the same datagram add to the set.
          if (rr.cache_flush && flushed.emplace(owner.key, rr.type).second) {
            const bool v4 = rr.type == TYPE_A;
            std::erase_if(list,
                          [&](const Address& a) { return a.address.is_v4() == v4 && a.seen + FLUSH_GRACE < now; });
          }
          auto same = std::find_if(list.begin(), list.end(), [&](const Address& a) { return a.address == addr; });
          if (same != list.end()) same->seen = now;
          else if (list.size() < MAX_ADDRESSES_PER_HOST) list.push_back(Address{addr, now});
          break;
        }
        default: break;
      }
    }
  }
  // Runs once per datagram, after all its records, so an SRV, TXT and address arriving together
  // give one event.
  report_changes();
}

std::optional<ResolvedService> Core::resolved(const DnsName& instance) const {
  auto srv = srv_.find(instance.key);
  auto txt = txt_.find(instance.key);
  // An instance resolves only when its SRV, its TXT and at least one address of the SRV target are
  // all cached.
  if (srv == srv_.end() || txt == txt_.end()) return std::nullopt;
  auto host = addresses_.find(srv->second.target.key);
  if (host == addresses_.end() || host->second.empty()) return std::nullopt;
  ResolvedService r;
  r.fullname = instance.text();
  r.host_name = srv->second.target.text();
  for (const auto& a : host->second) r.addresses.push_back(a.address);
  r.port = srv->second.port;
  r.txt = txt->second;
  return r;
}

void Core::report_changes() {
  for (auto& [type_key, browse] : browses_) {
    auto instances = ptr_.find(type_key);
    if (instances == ptr_.end()) continue;
    for (const auto& [instance_key, instance] : instances->second) {
      auto r = resolved(instance);
      if (!r) continue;
      // An instance already reported yields an event only when its resolved form differs, for
      // example after an address or TXT change.
      auto [it, fresh] = browse.reported.try_emplace(instance_key, *r);
      if (!fresh) {
        if (it->second == *r) continue;
        it->second = *r;
      }
      events_.emplace_back(type_key, std::move(*r));
    }
  }
}

std::vector<std::pair<std::string, ResolvedService>> Core::take_events() { return std::exchange(events_, {}); }

void Core::collect_needs(std::vector<Question>& out) const {
  std::set<std::pair<std::string, uint16_t>> listed;
  auto need = [&](const DnsName& name, uint16_t type) {
    if (listed.emplace(name.key, type).second) out.push_back(Question{name, type});
  };
  for (const auto& [type_key, browse] : browses_) {
    auto instances = ptr_.find(type_key);
    if (instances == ptr_.end()) continue;
    for (const auto& [instance_key, instance] : instances->second) {
      auto srv = srv_.find(instance_key);
      // Address questions wait until an SRV names the host.
      if (srv == srv_.end()) need(instance, TYPE_SRV);
      if (!txt_.count(instance_key)) need(instance, TYPE_TXT);
      if (srv != srv_.end()) {
        auto host = addresses_.find(srv->second.target.key);
        if (host == addresses_.end() || host->second.empty()) {
          need(srv->second.target, TYPE_A);
          need(srv->second.target, TYPE_AAAA);
        }
      }
    }
  }
}

std::vector<Question> Core::take_due_questions(Clock::time_point now) {
  std::vector<Question> out;
  for (auto& [key, browse] : browses_) {
    if (browse.query.next > now) continue;
    out.push_back(Question{browse.type, TYPE_PTR, advance(browse.query, now)});
  }

  std::vector<Question> needs;
  collect_needs(needs);
  // Forget the schedules of what is no longer missing.
  std::set<std::pair<std::string, uint16_t>> wanted;
  for (const auto& q : needs) wanted.emplace(q.name.key, q.type);
  // Schedules of records that have arrived are dropped, so a record lost again starts over at one
  // second with first_ask set.
  std::erase_if(asks_, [&](const auto& entry) { return !wanted.count(entry.first); });

  for (auto& q : needs) {
    // A new need starts due at once.
    auto [it, fresh] = asks_.try_emplace({q.name.key, q.type}, Schedule{now, FIRST_INTERVAL});
    (void)fresh;
    Schedule& s = it->second;
    if (s.next > now) continue;
    q.first_ask = advance(s, now);
    out.push_back(std::move(q));
  }
  return out;
}

std::optional<Clock::time_point> Core::next_due(Clock::time_point now) const {
  std::optional<Clock::time_point> due;
  auto consider = [&](Clock::time_point t) {
    if (!due || t < *due) due = t;
  };
  for (const auto& [key, browse] : browses_) consider(browse.query.next);
  std::vector<Question> needs;
  collect_needs(needs);
  for (const auto& q : needs) {
    auto it = asks_.find({q.name.key, q.type});
    // A need with no schedule yet counts as due now, matching take_due_questions, which would ask
    // it at once.
    consider(it == asks_.end() ? now : it->second.next);
  }
  return due;
}

}  // namespace kc::mdns
