#pragma once
// Reading and writing DNS messages as mDNS uses them: names with compression,
// the records a browse needs (PTR, SRV, TXT, A, AAAA) read out, every other
// record stepped over by its length, and the top bit of the class read as
// mDNS's cache-flush (records) or unicast-response (questions) bit. No I/O.
#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace kc::mdns {

inline constexpr uint16_t TYPE_A = 1;
inline constexpr uint16_t TYPE_PTR = 12;
inline constexpr uint16_t TYPE_TXT = 16;
inline constexpr uint16_t TYPE_AAAA = 28;
inline constexpr uint16_t TYPE_SRV = 33;
inline constexpr uint16_t CLASS_IN = 1;

// A domain name as its labels (raw bytes, no escaping) plus a lookup key that
// ignores ASCII case.
struct DnsName {
  std::vector<std::string> labels;
  std::string key;  // wire form with ASCII letters lowered

  static DnsName from_labels(std::vector<std::string> labels);
  // "_googlecast._tcp.local." style text; no escapes. Nothing when a label is
  // empty or too long.
  static std::optional<DnsName> from_text(std::string_view dotted);
  // Labels joined by "." with a final ".".
  std::string text() const;
  bool operator==(const DnsName& o) const { return key == o.key; }
};

struct DnsQuestion {
  DnsName name;
  uint16_t type = 0;
  uint16_t cls = CLASS_IN;        // without the top bit
  bool unicast_response = false;  // the top bit: answer the asker directly
};

struct SrvData {
  uint16_t priority = 0;
  uint16_t weight = 0;
  uint16_t port = 0;
  DnsName target;
};

// The character strings of a TXT record, in order.
using TxtData = std::vector<std::string>;

enum class ReadError {
  Truncated,   // the message ends inside something its counts or lengths announce
  BadName,     // a label type other than length or pointer, or a name over 255 bytes
  BadPointer,  // a compression pointer into the header, or not back before the name read so far
  BadData,     // the data of a PTR, SRV, TXT, A or AAAA record is not exactly what the type holds
};

// The data of a PTR, SRV, TXT, A or AAAA record that cannot be read as its
// type, and why. Its length still says where the next record starts.
struct UnreadableData {
  ReadError why;
};

// What a record holds: the target of a PTR, an SRV, the strings of a TXT, the
// address of an A or AAAA; nothing for the types stepped over.
using RecordData = std::variant<std::monostate, DnsName, SrvData, TxtData, boost::asio::ip::address, UnreadableData>;

struct DnsRecord {
  DnsName owner;
  uint16_t type = 0;
  uint16_t cls = CLASS_IN;   // without the top bit
  bool cache_flush = false;  // the top bit: this set replaces what is cached
  uint32_t ttl = 0;
  RecordData data;
};

struct DnsMessage {
  uint16_t id = 0;
  uint16_t flags = 0;
  std::vector<DnsQuestion> questions;
  std::vector<DnsRecord> answers;
  std::vector<DnsRecord> authorities;
  std::vector<DnsRecord> additionals;

  bool is_response() const { return flags & 0x8000; }
  unsigned opcode() const { return (flags >> 11) & 0xF; }
  unsigned rcode() const { return flags & 0xF; }
};

// Reads a whole message; bytes after the last record are ignored. A fault in
// its framing (counts, names, fixed fields, lengths) refuses it whole, as past
// such a fault nothing says where the next record starts. A record whose data
// does not fit its type is kept as UnreadableData, so the records beside it
// stay usable.
Result<DnsMessage, ReadError> read_message(std::span<const uint8_t> wire);

// The wire form of a question, uncompressed; nothing when its name cannot be
// written (an empty label, a label over 63 bytes, a name over 255).
std::optional<std::string> write_question(const DnsQuestion& q);

// A query with id 0 and no flags: `count` questions, given as the
// concatenation of their wire forms (write_question).
std::string write_query(uint16_t count, std::string_view questions);

}  // namespace kc::mdns
