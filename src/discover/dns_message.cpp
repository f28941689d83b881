/*
 * Parses mDNS datagrams into DnsMessage values and writes uncompressed queries. read_message walks
 * the header counts and reads each question and record in turn; names go through read_name, which
 * follows compression pointers. read_record hands its data span to read_data, which decodes the
 * five browse types and turns a bad payload into UnreadableData instead of failing the whole
 * message. Every reader takes the position by reference and advances it, so sections must be read
 * in wire order. write_question builds one question and write_query puts a mostly zeroed header
 * before the joined questions.
 */
#include "discover/dns_message.hpp"

#include <algorithm>
#include <utility>

#include "text/text.hpp"

namespace kc::mdns {

namespace {

using boost::asio::ip::address;
using boost::asio::ip::address_v4;
using boost::asio::ip::address_v6;

constexpr size_t HEADER_BYTES = 12;
constexpr size_t MAX_LABEL_BYTES = 63;
constexpr size_t MAX_NAME_BYTES = 255;  // in wire form, the root label included
// A name has at most 127 labels, and a compressor needs at most one pointer
// before each of them and one to the root; a longer chain is no real name.
constexpr size_t MAX_POINTERS = 128;
constexpr uint16_t TOP_BIT = 0x8000;

using Wire = std::span<const uint8_t>;

// Big-endian: bytes 0x12 0x34 at `at` give 0x1234. The caller must already have checked that both
// bytes lie inside w.
uint16_t u16(Wire w, size_t at) { return static_cast<uint16_t>(w[at] << 8 | w[at + 1]); }

uint32_t u32(Wire w, size_t at) { return uint32_t{u16(w, at)} << 16 | u16(w, at + 2); }

void put_u16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xFF));
}

// Reads the name at `pos` and moves `pos` past the bytes it takes there: up to
// its first pointer, or its root label. Every pointer must lead back before
// all of the name read so far (the "prior occurrence" of RFC 1035 4.1.4), so a
// name cannot loop and is read in one pass.
Result<DnsName, ReadError> read_name(Wire w, size_t& pos) {
  std::vector<std::string> labels;
  size_t at = pos;
  // Pointers must land strictly before floor, and after each jump floor becomes the jump's target,
  // so every chain of pointers strictly descends and cannot cycle.
  size_t floor = pos;
  // Starts at 1 for the root label, so the total is the name's wire size; each label adds its
  // length byte too, so "local" adds 1 + 5 = 6.
  size_t length = 1;
  size_t pointers = 0;
  std::optional<size_t> end;  // where the name ends in place
  while (true) {
    if (at >= w.size()) return ReadError::Truncated;
    const uint8_t len = w[at];
    if (len == 0) {
      // Set here only when no pointer was followed; after a jump the name's in-place end is just
      // past the first pointer.
      if (!end) end = at + 1;
      break;
    }
    if ((len & 0xC0) == 0xC0) {
      if (at + 2 > w.size()) return ReadError::Truncated;
      // The low 14 bits are an offset from the message start: bytes 0xC0 0x0C point to offset 12,
      // just past the header.
      const size_t target = (len & 0x3F) << 8 | w[at + 1];
      // An offset under 12 would land in the header. The pointer count is a second bound on chain
      // length beside the descending rule.
      if (target < HEADER_BYTES || target >= floor || ++pointers > MAX_POINTERS) return ReadError::BadPointer;
      if (!end) end = at + 2;
      floor = at = target;
      continue;
    }
    if (len > MAX_LABEL_BYTES) return ReadError::BadName;  // 0x40 and 0x80: label types nobody uses
    if (at + 1 + len > w.size()) return ReadError::Truncated;
    length += 1 + len;
    if (length > MAX_NAME_BYTES) return ReadError::BadName;
    labels.emplace_back(reinterpret_cast<const char*>(w.data() + at + 1), len);
    at += 1 + len;
  }
  // Every break passes through the root-label case, which sets end when no pointer did, so end
  // always holds a value here.
  pos = *end;
  return DnsName::from_labels(std::move(labels));
}

// A name that fills [begin, end) exactly.
Result<DnsName, ReadError> read_name_filling(Wire w, size_t begin, size_t end) {
  // An empty span cannot hold even the root label.
  if (begin >= end) return ReadError::BadData;
  size_t at = begin;
  auto name = read_name(w, at);
  // A name that stops short of end would leave stray bytes in the record data, which is refused
  // rather than ignored; a name that runs past end is refused the same way.
  if (name && at != end) return ReadError::BadData;
  return name;
}

Result<RecordData, ReadError> read_data(Wire w, uint16_t type, size_t begin, size_t end) {
  // end never precedes begin, because read_record computes it as begin plus the record's length.
  const size_t size = end - begin;
  switch (type) {
    case TYPE_A: {
      if (size != 4) return ReadError::BadData;
      address_v4::bytes_type b;
      std::copy_n(w.data() + begin, 4, b.begin());
      return RecordData(address(address_v4(b)));
    }
    case TYPE_AAAA: {
      if (size != 16) return ReadError::BadData;
      address_v6::bytes_type b;
      std::copy_n(w.data() + begin, 16, b.begin());
      return RecordData(address(address_v6(b)));
    }
    case TYPE_PTR: {
      auto target = read_name_filling(w, begin, end);
      if (!target) return target.error();
      return RecordData(std::move(*target));
    }
    case TYPE_SRV: {
      // Priority, weight and port take the six bytes before the target name.
      if (size < 6) return ReadError::BadData;
      auto target = read_name_filling(w, begin + 6, end);
      if (!target) return target.error();
      return RecordData(SrvData{u16(w, begin), u16(w, begin + 2), u16(w, begin + 4), std::move(*target)});
    }
    case TYPE_TXT: {
      TxtData strings;
      for (size_t at = begin; at < end;) {
        // Each string is a length byte and that many bytes: one data byte of 0 yields a single
        // empty string, and zero-length data yields no strings at all.
        const size_t len = w[at];
        if (at + 1 + len > end) return ReadError::BadData;
        strings.emplace_back(reinterpret_cast<const char*>(w.data() + at + 1), len);
        at += 1 + len;
      }
      return RecordData(std::move(strings));
    }
    // Other types keep no data; read_record still moves past them by their length.
    default: return RecordData();
  }
}

Result<DnsQuestion, ReadError> read_question(Wire w, size_t& pos) {
  auto name = read_name(w, pos);
  if (!name) return name.error();
  if (pos + 4 > w.size()) return ReadError::Truncated;
  DnsQuestion q{std::move(*name), u16(w, pos)};
  const uint16_t cls = u16(w, pos + 2);
  // The top bit moves to unicast_response: class 0x8001 reads as class 1 with the bit set.
  q.cls = cls & ~TOP_BIT;
  q.unicast_response = cls & TOP_BIT;
  pos += 4;
  return q;
}

Result<DnsRecord, ReadError> read_record(Wire w, size_t& pos) {
  auto owner = read_name(w, pos);
  if (!owner) return owner.error();
  // Ten fixed bytes follow the owner: type, class, a four-byte TTL and the data length.
  if (pos + 10 > w.size()) return ReadError::Truncated;
  DnsRecord r;
  r.owner = std::move(*owner);
  r.type = u16(w, pos);
  const uint16_t cls = u16(w, pos + 2);
  r.cls = cls & ~TOP_BIT;
  r.cache_flush = cls & TOP_BIT;
  r.ttl = u32(w, pos + 4);
  const size_t begin = pos + 10;
  const size_t end = begin + u16(w, pos + 8);
  if (end > w.size()) return ReadError::Truncated;
  auto data = read_data(w, r.type, begin, end);
  // A data fault does not fail the message, since end is already known and the next record can
  // still be found.
  r.data = data ? std::move(*data) : RecordData(UnreadableData{data.error()});
  pos = end;
  return r;
}

}  // namespace

DnsName DnsName::from_labels(std::vector<std::string> labels) {
  DnsName n;
  for (const auto& label : labels) {
    // Each label becomes its length byte and then its lowered text, so "Local" and "local" share
    // one key. The root adds no byte, so the key has no terminating zero.
    n.key.push_back(static_cast<char>(label.size()));
    n.key += ascii_lower(label);
  }
  n.labels = std::move(labels);
  return n;
}

std::optional<DnsName> DnsName::from_text(std::string_view dotted) {
  // One trailing dot is optional. An empty string or "." leaves an empty first label and so gives
  // nothing, as does "a..b".
  if (!dotted.empty() && dotted.back() == '.') dotted.remove_suffix(1);
  std::vector<std::string> labels;
  size_t pos = 0;
  while (true) {
    const size_t dot = dotted.find('.', pos);
    std::string_view label = dotted.substr(pos, dot == std::string_view::npos ? dot : dot - pos);
    if (label.empty() || label.size() > MAX_LABEL_BYTES) return std::nullopt;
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
  // The root name, having no labels, prints as a single dot.
  return out.empty() ? "." : out;
}

Result<DnsMessage, ReadError> read_message(std::span<const uint8_t> wire) {
  if (wire.size() < HEADER_BYTES) return ReadError::Truncated;
  DnsMessage m;
  m.id = u16(wire, 0);
  m.flags = u16(wire, 2);
  size_t pos = HEADER_BYTES;
  // A count larger than the questions actually present ends in Truncated once the bytes run out.
  for (uint16_t n = u16(wire, 4); n > 0; --n) {
    auto q = read_question(wire, pos);
    if (!q) return q.error();
    m.questions.push_back(std::move(*q));
  }
  // Authority records are read so that the additionals after them can be reached.
  for (auto [section, count_at] : {std::pair{&m.answers, 6}, {&m.authorities, 8}, {&m.additionals, 10}}) {
    for (uint16_t n = u16(wire, count_at); n > 0; --n) {
      auto r = read_record(wire, pos);
      if (!r) return r.error();
      section->push_back(std::move(*r));
    }
  }
  return m;
}

std::optional<std::string> write_question(const DnsQuestion& q) {
  std::string out;
  for (const auto& label : q.name.labels) {
    // Checked here because from_labels builds a DnsName without any limits on its labels.
    if (label.empty() || label.size() > MAX_LABEL_BYTES) return std::nullopt;
    out.push_back(static_cast<char>(label.size()));
    out += label;
  }
  out.push_back('\0');
  // The size includes the root byte.
  if (out.size() > MAX_NAME_BYTES) return std::nullopt;
  put_u16(out, q.type);
  // Any top bit left in cls is masked off and replaced by unicast_response.
  put_u16(out, static_cast<uint16_t>((q.cls & ~TOP_BIT) | (q.unicast_response ? TOP_BIT : 0)));
  return out;
}

std::string write_query(uint16_t count, std::string_view questions) {
  // Id, flags and the other three counts stay zero; bytes 4 and 5 hold the question count,
  // big-endian.
  std::string out(HEADER_BYTES, '\0');
  out[4] = static_cast<char>(count >> 8);
  out[5] = static_cast<char>(count & 0xFF);
  out += questions;
  return out;
}

}  // namespace kc::mdns
