#include "discover/mdns_core.hpp"

#include <ldns/ldns.h>

#include <algorithm>
#include <memory>
#include <set>
#include <utility>

#include "platform/text.hpp"

namespace kc::mdns {

namespace {

using boost::asio::ip::address;
using boost::asio::ip::address_v4;
using boost::asio::ip::address_v6;

constexpr auto FIRST_INTERVAL = std::chrono::seconds(1);
constexpr auto MAX_INTERVAL = std::chrono::seconds(60);
// Records of a flushed set that arrived this recently stay (they belong to
// the same burst of answers).
constexpr auto FLUSH_GRACE = std::chrono::seconds(1);
constexpr uint16_t CLASS_IN = 1;
constexpr uint16_t CACHE_FLUSH = 0x8000;
constexpr size_t MAX_QUERY_BYTES = 1400;
constexpr size_t HEADER_BYTES = 12;

Clock::duration doubled(Clock::duration d) { return std::min<Clock::duration>(d * 2, MAX_INTERVAL); }

// Moves a due schedule on; true when this was its first ask.
template <class Schedule>
bool advance(Schedule& s, Clock::time_point now) {
  s.next = now + s.interval;
  s.interval = doubled(s.interval);
  return !std::exchange(s.asked, true);
}

std::optional<DnsName> name_of(const ldns_rdf* rdf) {
  if (!rdf || ldns_rdf_get_type(rdf) != LDNS_RDF_TYPE_DNAME) return std::nullopt;
  const uint8_t* p = ldns_rdf_data(rdf);
  const size_t n = ldns_rdf_size(rdf);
  std::vector<std::string> labels;
  size_t i = 0;
  while (i < n) {
    const size_t len = p[i];
    if (len == 0) return DnsName::from_labels(std::move(labels));
    if (len > 63 || i + 1 + len > n) return std::nullopt;
    labels.emplace_back(reinterpret_cast<const char*>(p + i + 1), len);
    i += 1 + len;
  }
  return std::nullopt;  // no root label
}

TxtProperties txt_of(const ldns_rr* rr) {
  TxtProperties props;
  for (size_t i = 0; i < ldns_rr_rd_count(rr); ++i) {
    const ldns_rdf* rdf = ldns_rr_rdf(rr, i);
    if (!rdf || ldns_rdf_get_type(rdf) != LDNS_RDF_TYPE_STR || ldns_rdf_size(rdf) < 1) continue;
    const uint8_t* p = ldns_rdf_data(rdf);
    const size_t len = std::min<size_t>(p[0], ldns_rdf_size(rdf) - 1);
    std::string_view s(reinterpret_cast<const char*>(p + 1), len);
    const size_t eq = s.find('=');
    if (s.empty() || eq == 0) continue;  // no key
    std::string_view key = s.substr(0, eq);
    const bool known =
        std::any_of(props.begin(), props.end(), [&](const auto& kv) { return iequals_ascii(kv.first, key); });
    if (known) continue;
    std::optional<std::string> value;
    if (eq != std::string_view::npos) value = std::string(s.substr(eq + 1));
    props.emplace_back(std::string(key), std::move(value));
  }
  return props;
}

std::optional<address> address_of(const ldns_rr* rr, uint16_t type) {
  if (ldns_rr_rd_count(rr) < 1) return std::nullopt;
  const ldns_rdf* rdf = ldns_rr_rdf(rr, 0);
  if (!rdf) return std::nullopt;
  const uint8_t* p = ldns_rdf_data(rdf);
  if (type == TYPE_A && ldns_rdf_size(rdf) == 4) {
    address_v4::bytes_type b;
    std::copy(p, p + 4, b.begin());
    return address(address_v4(b));
  }
  if (type == TYPE_AAAA && ldns_rdf_size(rdf) == 16) {
    address_v6::bytes_type b;
    std::copy(p, p + 16, b.begin());
    return address(address_v6(b));
  }
  return std::nullopt;
}

void put_u16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xFF));
}

// Wire form of a question, or "" when the name cannot be encoded.
std::string encode_question(const Question& q) {
  std::string out;
  size_t name_len = 1;
  for (const auto& label : q.name.labels) {
    if (label.empty() || label.size() > 63) return {};
    name_len += 1 + label.size();
    out.push_back(static_cast<char>(label.size()));
    out += label;
  }
  if (name_len > 255) return {};
  out.push_back('\0');
  put_u16(out, q.type);
  put_u16(out, CLASS_IN);
  return out;
}

std::string header(uint16_t questions) {
  std::string h(HEADER_BYTES, '\0');
  h[4] = static_cast<char>(questions >> 8);
  h[5] = static_cast<char>(questions & 0xFF);
  return h;
}

}  // namespace

DnsName DnsName::from_labels(std::vector<std::string> labels) {
  DnsName n;
  for (const auto& label : labels) {
    n.key.push_back(static_cast<char>(label.size()));
    n.key += ascii_lower(label);
  }
  n.labels = std::move(labels);
  return n;
}

std::optional<DnsName> DnsName::from_text(std::string_view dotted) {
  if (!dotted.empty() && dotted.back() == '.') dotted.remove_suffix(1);
  std::vector<std::string> labels;
  size_t pos = 0;
  while (true) {
    const size_t dot = dotted.find('.', pos);
    std::string_view label = dotted.substr(pos, dot == std::string_view::npos ? dot : dot - pos);
    if (label.empty() || label.size() > 63) return std::nullopt;
    labels.emplace_back(label);
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  return from_labels(std::move(labels));
}

std::string DnsName::text() const {
  std::string out;
  for (const auto& label : labels) {
    out += label;
    out += '.';
  }
  return out.empty() ? "." : out;
}

std::optional<std::string> txt_text(const TxtProperties& txt, std::string_view key) {
  for (const auto& [k, v] : txt) {
    if (!iequals_ascii(k, key)) continue;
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
    if (count) datagrams.push_back(header(count) + body);
    body.clear();
    count = 0;
  };
  for (const auto& q : questions) {
    std::string wire = encode_question(q);
    if (wire.empty()) continue;
    if (HEADER_BYTES + body.size() + wire.size() > MAX_QUERY_BYTES) flush();
    body += wire;
    ++count;
  }
  flush();
  return datagrams;
}

void Core::start_browse(const DnsName& type, Clock::time_point now) {
  browses_[type.key] = Browse{type, Schedule{now, FIRST_INTERVAL}, {}};
  // What the cache already holds for this type counts as found at once.
  report_changes();
}

void Core::stop_browse(const DnsName& type) { browses_.erase(type.key); }

void Core::drop_instance(const std::string& type_key, const std::string& instance_key) {
  auto t = ptr_.find(type_key);
  if (t != ptr_.end() && t->second.erase(instance_key)) --instance_count_;
  auto b = browses_.find(type_key);
  if (b != browses_.end()) b->second.reported.erase(instance_key);
}

void Core::handle_packet(std::span<const uint8_t> datagram, Clock::time_point now) {
  ldns_pkt* raw = nullptr;
  if (ldns_wire2pkt(&raw, datagram.data(), datagram.size()) != LDNS_STATUS_OK) return;
  std::unique_ptr<ldns_pkt, decltype(&ldns_pkt_free)> pkt(raw, ldns_pkt_free);
  // Only responses; queries (ours and other hosts') carry nothing to cache.
  if (!ldns_pkt_qr(pkt.get()) || ldns_pkt_get_opcode(pkt.get()) != LDNS_PACKET_QUERY ||
      ldns_pkt_get_rcode(pkt.get()) != LDNS_RCODE_NOERROR)
    return;

  // (host key, type) sets already flushed by a record of this datagram.
  std::set<std::pair<std::string, uint16_t>> flushed;
  for (const ldns_rr_list* list : {ldns_pkt_answer(pkt.get()), ldns_pkt_additional(pkt.get())}) {
    if (!list) continue;
    for (size_t i = 0; i < ldns_rr_list_rr_count(list); ++i) {
      const ldns_rr* rr = ldns_rr_list_rr(list, i);
      const uint16_t cls = static_cast<uint16_t>(ldns_rr_get_class(rr));
      if ((cls & ~CACHE_FLUSH) != CLASS_IN) continue;
      const bool flush = cls & CACHE_FLUSH;
      const bool goodbye = ldns_rr_ttl(rr) == 0;
      const uint16_t type = static_cast<uint16_t>(ldns_rr_get_type(rr));
      auto owner = name_of(ldns_rr_owner(rr));
      if (!owner) continue;

      switch (type) {
        case TYPE_PTR: {
          if (ldns_rr_rd_count(rr) < 1) break;
          auto instance = name_of(ldns_rr_rdf(rr, 0));
          if (!instance) break;
          if (goodbye) {
            drop_instance(owner->key, instance->key);
          } else if (instance_count_ < MAX_INSTANCES) {
            if (ptr_[owner->key].try_emplace(instance->key, *instance).second) ++instance_count_;
          }
          break;
        }
        case TYPE_SRV: {
          if (ldns_rr_rd_count(rr) < 4) break;
          auto target = name_of(ldns_rr_rdf(rr, 3));
          const ldns_rdf* port = ldns_rr_rdf(rr, 2);
          if (!target || !port || ldns_rdf_size(port) != 2) break;
          if (goodbye) {
            srv_.erase(owner->key);
          } else if (srv_.size() < MAX_INSTANCES || srv_.count(owner->key)) {
            srv_[owner->key] = Srv{std::move(*target), ldns_rdf2native_int16(port)};
          }
          break;
        }
        case TYPE_TXT: {
          if (goodbye) {
            txt_.erase(owner->key);
          } else if (txt_.size() < MAX_INSTANCES || txt_.count(owner->key)) {
            txt_[owner->key] = txt_of(rr);
          }
          break;
        }
        case TYPE_A:
        case TYPE_AAAA: {
          auto addr = address_of(rr, type);
          if (!addr) break;
          auto host = addresses_.find(owner->key);
          if (host == addresses_.end()) {
            if (goodbye || addresses_.size() >= MAX_HOSTS) break;
            host = addresses_.emplace(owner->key, std::vector<Address>{}).first;
          }
          auto& list = host->second;
          if (goodbye) {
            std::erase_if(list, [&](const Address& a) { return a.address == *addr; });
            break;
          }
          if (flush && flushed.emplace(owner->key, type).second) {
            const bool v4 = type == TYPE_A;
            std::erase_if(list,
                          [&](const Address& a) { return a.address.is_v4() == v4 && a.seen + FLUSH_GRACE < now; });
          }
          auto same = std::find_if(list.begin(), list.end(), [&](const Address& a) { return a.address == *addr; });
          if (same != list.end()) same->seen = now;
          else if (list.size() < MAX_ADDRESSES_PER_HOST) list.push_back(Address{*addr, now});
          break;
        }
        default: break;
      }
    }
  }
  report_changes();
}

std::optional<ResolvedService> Core::resolved(const DnsName& instance) const {
  auto srv = srv_.find(instance.key);
  auto txt = txt_.find(instance.key);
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
  std::erase_if(asks_, [&](const auto& entry) { return !wanted.count(entry.first); });

  for (auto& q : needs) {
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
    consider(it == asks_.end() ? now : it->second.next);
  }
  return due;
}

}  // namespace kc::mdns
