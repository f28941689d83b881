// Reads each input as a DNS message with our reader and with ldns, and aborts
// where the two disagree: on whether the message is refused, and on every
// field of what both read.
//
// ldns is walked record by record, as ldns_wire2pkt walks it, with
// ldns_wire2rr. Where the two are meant to differ:
//
// 1. After each record ldns goes on at the end of its data as the data length
//    gives it. ldns_wire2pkt goes on wherever its reading of the fields
//    stopped, short of that end or past it, and so reads the next record from
//    the wrong bytes; that is a fault of ldns, mended here.
// 2. ldns_wire2pkt takes OPT and TSIG records out of the additional section,
//    and after a TSIG reads one record fewer than the count. Record by record
//    it does neither, and neither do we: the core never looked at those types.
// 3. The data of a type other than PTR, SRV, TXT, A and AAAA is stepped over
//    by its length, whatever it holds. ldns reads it by the type's fields and
//    refuses the message when they do not fit; that refusal is not counted.
// 4. The data of a PTR, SRV, TXT, A or AAAA record must be exactly its fields:
//    one name; three numbers and a name; strings filling it; 4 or 16 bytes.
//    ldns also takes data that ends after fewer fields (empty data, an SRV cut
//    after its port), and data with bytes left after its fields or a name that
//    runs past its end; we keep such a record as unreadable data and read on.
// 5. We refuse a compression pointer into the 12-byte header, one that does
//    not lead back before all of its name read so far (a loop, or a forward
//    pointer), and a name that follows more than 128 pointers. ldns refuses
//    only offset 0, offsets past the end and names of 65535 pointers. Where
//    our reader refuses a pointer, ldns is not asked: in a name of the framing
//    the message is left alone, in a record's data that record.
#include <ldns/ldns.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "discover/dns_message.hpp"

namespace {

using namespace kc::mdns;

[[noreturn]] void disagree(const char* what) {
  fprintf(stderr, "disagreement: %s\n", what);
  std::abort();
}

std::string wire_name(const DnsName& n) {
  std::string out;
  for (const auto& label : n.labels) {
    out.push_back(static_cast<char>(label.size()));
    out += label;
  }
  out.push_back('\0');
  return out;
}

std::string rdf_bytes(const ldns_rdf* rdf) {
  return {reinterpret_cast<const char*>(ldns_rdf_data(rdf)), ldns_rdf_size(rdf)};
}

void same_name(const ldns_rdf* rdf, const DnsName& ours, const char* what) {
  if (!rdf || ldns_rdf_get_type(rdf) != LDNS_RDF_TYPE_DNAME || rdf_bytes(rdf) != wire_name(ours)) disagree(what);
}

// The fields ldns must have read for data to be exactly what the type holds
// (rule 4); nothing for the types stepped over.
std::optional<size_t> fields_of(uint16_t type) {
  switch (type) {
    case TYPE_A:
    case TYPE_AAAA:
    case TYPE_PTR: return 1;
    case TYPE_SRV: return 4;
    case TYPE_TXT: return 0;  // any number
    default: return std::nullopt;
  }
}

std::string bytes_of(const boost::asio::ip::address& a) {
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    return {b.begin(), b.end()};
  }
  const auto b = a.to_v6().to_bytes();
  return {b.begin(), b.end()};
}

void compare_data(const ldns_rr* rr, const DnsRecord& ours) {
  switch (ours.type) {
    case TYPE_PTR: same_name(ldns_rr_rdf(rr, 0), std::get<DnsName>(ours.data), "PTR target"); break;
    case TYPE_SRV: {
      const auto& srv = std::get<SrvData>(ours.data);
      const uint16_t numbers[] = {srv.priority, srv.weight, srv.port};
      for (size_t i = 0; i < 3; ++i) {
        const ldns_rdf* rdf = ldns_rr_rdf(rr, i);
        if (ldns_rdf_size(rdf) != 2 || ldns_rdf2native_int16(rdf) != numbers[i]) disagree("SRV numbers");
      }
      same_name(ldns_rr_rdf(rr, 3), srv.target, "SRV target");
      break;
    }
    case TYPE_TXT: {
      const auto& strings = std::get<TxtData>(ours.data);
      if (strings.size() != ldns_rr_rd_count(rr)) disagree("TXT string count");
      for (size_t i = 0; i < strings.size(); ++i) {
        const std::string bytes = rdf_bytes(ldns_rr_rdf(rr, i));
        if (bytes.empty() || bytes.substr(1) != strings[i]) disagree("TXT string");
      }
      break;
    }
    case TYPE_A:
    case TYPE_AAAA: {
      const auto& address = std::get<boost::asio::ip::address>(ours.data);
      if (address.is_v4() != (ours.type == TYPE_A) || rdf_bytes(ldns_rr_rdf(rr, 0)) != bytes_of(address))
        disagree("address");
      break;
    }
    default:
      if (!std::holds_alternative<std::monostate>(ours.data)) disagree("data read for a type stepped over");
  }
}

// One question or record as ldns reads it: the owner, the fixed fields, and
// for the questions and the records whose data we read, ldns's record when
// its data is exactly what the type holds (rule 4).
struct Entry {
  std::unique_ptr<ldns_rdf, decltype(&ldns_rdf_deep_free)> owner{nullptr, ldns_rdf_deep_free};
  uint16_t type = 0;
  uint16_t cls = 0;
  uint32_t ttl = 0;
  bool data_read = false;  // a type whose data we read
  std::unique_ptr<ldns_rr, decltype(&ldns_rr_free)> rr{nullptr, ldns_rr_free};
};

// ldns's reading of the message under the rules above: the entries in order
// (questions, then the records of the three sections), or nothing when it is
// refused.
std::optional<std::vector<Entry>> read_with_ldns(const uint8_t* data, size_t size) {
  if (size < 12) return std::nullopt;
  std::vector<Entry> entries;
  size_t pos = 12;
  const ldns_pkt_section sections[] = {LDNS_SECTION_QUESTION, LDNS_SECTION_ANSWER, LDNS_SECTION_AUTHORITY,
                                       LDNS_SECTION_ADDITIONAL};
  for (size_t s = 0; s < 4; ++s) {
    const bool question = sections[s] == LDNS_SECTION_QUESTION;
    for (uint16_t i = 0, count = ldns_read_uint16(data + 4 + 2 * s); i < count; ++i) {
      Entry e;
      // Where the entry ends by its framing: owner, fixed fields, data length.
      size_t end = pos;
      ldns_rdf* owner = nullptr;
      if (ldns_wire2dname(&owner, data, size, &end) != LDNS_STATUS_OK) return std::nullopt;
      e.owner.reset(owner);
      if (end + (question ? 4 : 10) > size) return std::nullopt;
      e.type = ldns_read_uint16(data + end);
      e.cls = ldns_read_uint16(data + end + 2);
      if (question) {
        end += 4;
      } else {
        e.ttl = ldns_read_uint32(data + end + 4);
        end += 10 + ldns_read_uint16(data + end + 8);
        if (end > size) return std::nullopt;
      }

      const auto fields = question ? std::optional<size_t>(0) : fields_of(e.type);
      if (fields) {
        e.data_read = true;
        ldns_rr* rr = nullptr;
        size_t at = pos;
        const bool read = ldns_wire2rr(&rr, data, size, &at, sections[s]) == LDNS_STATUS_OK;
        e.rr.reset(read ? rr : nullptr);
        if (read && (at != end || (*fields && ldns_rr_rd_count(rr) != *fields))) e.rr.reset();  // rule 4
        if (question && !e.rr) return std::nullopt;
      }  // else rule 3: stepped over whatever ldns makes of it
      entries.push_back(std::move(e));
      pos = end;  // rule 1
    }
  }
  return entries;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto ours = read_message(std::span<const uint8_t>(data, size));
  if (!ours && ours.error() == ReadError::BadPointer) return 0;  // rule 5
  auto theirs = read_with_ldns(data, size);
  if (bool(ours) != bool(theirs)) disagree(ours ? "ldns refuses what we read" : "we refuse what ldns reads");
  if (!ours) return 0;

  const DnsMessage& m = *ours;
  if (m.id != LDNS_ID_WIRE(data) || m.is_response() != bool(LDNS_QR_WIRE(data)) ||
      m.opcode() != LDNS_OPCODE_WIRE(data) || m.rcode() != LDNS_RCODE_WIRE(data))
    disagree("header");
  std::vector<const DnsRecord*> records;
  for (const auto* section : {&m.answers, &m.authorities, &m.additionals})
    for (const auto& r : *section) records.push_back(&r);
  if (theirs->size() != m.questions.size() + records.size()) disagree("entry count");

  for (size_t i = 0; i < theirs->size(); ++i) {
    const Entry& e = (*theirs)[i];
    if (i < m.questions.size()) {
      const DnsQuestion& q = m.questions[i];
      same_name(e.owner.get(), q.name, "question name");
      same_name(ldns_rr_owner(e.rr.get()), q.name, "question name as a record");
      if (e.type != q.type || e.cls != (q.cls | (q.unicast_response ? 0x8000 : 0)) ||
          ldns_rr_get_type(e.rr.get()) != e.type || ldns_rr_get_class(e.rr.get()) != e.cls)
        disagree("question type or class");
      continue;
    }
    const DnsRecord& r = *records[i - m.questions.size()];
    same_name(e.owner.get(), r.owner, "owner");
    if (e.type != r.type || e.cls != (r.cls | (r.cache_flush ? 0x8000 : 0)) || e.ttl != r.ttl)
      disagree("type, class or ttl");
    if (!e.data_read) {
      if (!std::holds_alternative<std::monostate>(r.data)) disagree("data read for a type stepped over");
      continue;
    }
    if (const auto* bad = std::get_if<UnreadableData>(&r.data)) {
      if (bad->why != ReadError::BadPointer && e.rr) disagree("ldns reads data we cannot");  // rule 5 else
      continue;
    }
    if (!e.rr) disagree("we read data ldns cannot");
    same_name(ldns_rr_owner(e.rr.get()), r.owner, "owner as a record");
    if (ldns_rr_get_type(e.rr.get()) != e.type || ldns_rr_get_class(e.rr.get()) != e.cls ||
        ldns_rr_ttl(e.rr.get()) != e.ttl)
      disagree("type, class or ttl as a record");
    compare_data(e.rr.get(), r);
  }
  return 0;
}
