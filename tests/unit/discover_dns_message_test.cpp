/*
 * Tests reading and writing mDNS messages. The helpers build DNS wire form from big-endian
 * integers, the 12-byte header, names as length-prefixed labels, compression pointers, questions
 * and records. dump() prints a parsed DnsMessage as one line per part so each expected result is
 * plain text. read_message either returns the message or a ReadError. A framing fault (truncation,
 * a bad label, a bad pointer) refuses the whole message, while record data that does not fit its
 * type becomes UnreadableData and reading goes on. The writing tests check the bytes from
 * write_question and write_query and read them back.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <variant>

#include "discover/dns_message.hpp"

namespace kc::mdns {
namespace {

// Pieces of a message in wire form.
std::string u16(uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }
// The high 16 bits are written first.
std::string u32(uint32_t v) { return u16(static_cast<uint16_t>(v >> 16)) + u16(static_cast<uint16_t>(v)); }

// The message id is always 0; the counts follow in wire order: questions, answers, authorities,
// additionals.
std::string header(uint16_t flags, uint16_t qd, uint16_t an, uint16_t ns = 0, uint16_t ar = 0) {
  return u16(0) + u16(flags) + u16(qd) + u16(an) + u16(ns) + u16(ar);
}

// "tv.local" in labels, ending in the root label unless `then` (a pointer) ends it.
std::string name(std::string_view dotted, const std::string& then = std::string(1, '\0')) {
  std::string out;
  while (!dotted.empty()) {
    const size_t dot = dotted.find('.');
    const auto label = dotted.substr(0, dot);
    // Each label is preceded by its length byte, with no 63-byte check, so the tests can build
    // over-long names.
    out += static_cast<char>(label.size());
    out += label;
    // After the last label the view becomes empty, which ends the loop.
    dotted = dot == std::string_view::npos ? std::string_view() : dotted.substr(dot + 1);
  }
  // `then` defaults to the zero root byte; passing a pointer instead ends the name by compression.
  return out + then;
}

// The top two bits 11 mark a pointer and the low 14 bits hold the offset, so ptr(12) is 0xC0 0x0C.
std::string ptr(uint16_t offset) { return u16(static_cast<uint16_t>(0xC000 | offset)); }

std::string question(const std::string& owner, uint16_t type, uint16_t cls = CLASS_IN) {
  return owner + u16(type) + u16(cls);
}

// The data length field is taken from data.size(), so it always matches the data given.
std::string rr(const std::string& owner, uint16_t type, uint16_t cls, const std::string& data, uint32_t ttl = 120) {
  return owner + u16(type) + u16(cls) + u32(ttl) + u16(static_cast<uint16_t>(data.size())) + data;
}

// Views the string's bytes without copying, so the string must outlive the span.
std::span<const uint8_t> bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// One line per part of the message, so that a table can say what it holds.
std::string dump(const DnsMessage& m) {
  std::ostringstream out;
  // The flags are printed in decimal: 0x8400 shows as 33792.
  out << "flags " << m.flags << "\n";
  for (const auto& q : m.questions)
    out << "q " << q.name.text() << " " << q.type << " " << q.cls << (q.unicast_response ? " qu" : "") << "\n";
  auto records = [&](const char* section, const std::vector<DnsRecord>& list) {
    for (const auto& r : list) {
      // "flush" marks the cache-flush bit; the class prints without that bit, so CLASS_IN | FLUSH
      // shows as 1.
      out << section << " " << r.owner.text() << " " << r.type << " " << r.cls << (r.cache_flush ? " flush" : "")
          << " ttl " << r.ttl << ":";
      if (auto* n = std::get_if<DnsName>(&r.data)) out << " " << n->text();
      if (auto* s = std::get_if<SrvData>(&r.data))
        out << " " << s->priority << " " << s->weight << " " << s->port << " " << s->target.text();
      if (auto* t = std::get_if<TxtData>(&r.data))
        for (const auto& str : *t) out << " [" << str << "]";
      if (auto* a = std::get_if<boost::asio::ip::address>(&r.data)) out << " " << a->to_string();
      // Types that are not read print nothing after the colon, while data that failed to read
      // prints "unreadable".
      if (std::holds_alternative<UnreadableData>(r.data)) out << " unreadable";
      out << "\n";
    }
  };
  records("an", m.answers);
  records("ns", m.authorities);
  records("ar", m.additionals);
  return out.str();
}

TEST(DnsRead, ReadsWhatAMessageHolds) {
  struct Case {
    const char* what;
    std::string wire;
    std::string want;
  };
  // The header takes bytes 0 to 11, so the first name starts at 12.
  const std::string cast = name("_googlecast._tcp.local");  // at 12 when it is the first name
  // The top bit of the class field: cache-flush in a record, unicast response in a question.
  const uint16_t FLUSH = 0x8000;
  // The header counts decide the section: in the first case, 2 answers and 3 additionals split the
  // five records. Expected A and AAAA addresses are the printed forms of the bytes given.
  const std::vector<Case> cases = {
      {"a full answer, uncompressed, flush bits on the unique records",
       header(0x8400, 0, 2, 0, 3) + rr(cast, TYPE_PTR, CLASS_IN, name("tv._googlecast._tcp.local"), 4500) +
           rr(name("tv._googlecast._tcp.local"), TYPE_TXT, CLASS_IN | FLUSH, "\5fn=TV\4flag") +
           rr(name("tv._googlecast._tcp.local"), TYPE_SRV, CLASS_IN | FLUSH,
              u16(1) + u16(2) + u16(8009) + name("tv-host.local")) +
           rr(name("tv-host.local"), TYPE_A, CLASS_IN | FLUSH, "\xC0\xA8\x01\x1E") +
           rr(name("tv-host.local"), TYPE_AAAA, CLASS_IN, std::string("\xFD\0", 2) + std::string(13, '\0') + "\x05", 0),
       "flags 33792\n"
       "an _googlecast._tcp.local. 12 1 ttl 4500: tv._googlecast._tcp.local.\n"
       "an tv._googlecast._tcp.local. 16 1 flush ttl 120: [fn=TV] [flag]\n"
       "ar tv._googlecast._tcp.local. 33 1 flush ttl 120: 1 2 8009 tv-host.local.\n"
       "ar tv-host.local. 1 1 flush ttl 120: 192.168.1.30\n"
       "ar tv-host.local. 28 1 ttl 0: fd00::5\n"},
      {"compressed: owners and targets point back, also through a name that itself ends in a pointer",
       header(0x8400, 1, 3) + question(cast, TYPE_PTR, CLASS_IN | FLUSH)  // question name at 12
           + rr(ptr(12), TYPE_PTR, CLASS_IN, name("tv", ptr(12)))         // tv... at 52
           + rr(ptr(52), TYPE_SRV, CLASS_IN, u16(0) + u16(0) + u16(8009) + name("host", ptr(29)))  // 29: "local"
           + rr(ptr(52), TYPE_PTR, CLASS_IN, ptr(52)),
       "flags 33792\n"
       "q _googlecast._tcp.local. 12 1 qu\n"
       "an _googlecast._tcp.local. 12 1 ttl 120: tv._googlecast._tcp.local.\n"
       "an tv._googlecast._tcp.local. 33 1 ttl 120: 0 0 8009 host.local.\n"
       "an tv._googlecast._tcp.local. 12 1 ttl 120: tv._googlecast._tcp.local.\n"},
      {"other types stepped over by their length whatever they hold; authority and trailing bytes",
       header(0x8400, 0, 2, 1, 1) + rr(name("a.local"), 47, CLASS_IN | FLUSH, "\xC0\xFF\x7F garbage") +
           rr(name("a.local"), 13, CLASS_IN, "") + rr(name("a.local"), TYPE_A, 3, std::string("\x0A\0\0\x01", 4)) +
           rr(name("b.local"), 41, 1440, "") + "trailing",
       "flags 33792\n"
       "an a.local. 47 1 flush ttl 120:\n"
       "an a.local. 13 1 ttl 120:\n"
       "ns a.local. 1 3 ttl 120: 10.0.0.1\n"
       "ar b.local. 41 1440 ttl 120:\n"},
      {"TXT: no strings, an empty string, bytes kept raw",
       header(0x0000, 0, 2) + rr(name("x"), TYPE_TXT, CLASS_IN, "") +
           rr(name("x"), TYPE_TXT, CLASS_IN, std::string("\0\3A=\377", 5)),
       "flags 0\n"
       "an x. 16 1 ttl 120:\n"
       "an x. 16 1 ttl 120: [] [A=\xFF]\n"},
      {"the root name", header(0x8400, 1, 0) + question(std::string(1, '\0'), 255), "flags 33792\nq . 255 1\n"},
      {"labels keep case and any byte, dots included",
       header(0x8400, 1, 0) + question(std::string("\4A.b\303\5LOCAL\0", 12), 1),
       "flags 33792\nq A.b\xC3.LOCAL. 1 1\n"},
      {"no records at all", header(0x0400, 0, 0), "flags 1024\n"},
  };
  for (const auto& c : cases) {
    // Every case must read; the refusal code is shown otherwise.
    auto got = read_message(bytes(c.wire));
    ASSERT_TRUE(got) << c.what << ": refused with " << static_cast<int>(got.error());
    EXPECT_EQ(dump(*got), c.want) << c.what;
  }
}

TEST(DnsRead, NamesOfTheLongestLengthAndPointerChains) {
  // In wire form each label adds a length byte and the root adds one more: 64 + 64 + 64 + 62 + 1 =
  // 255 bytes, the most allowed; one more "d" makes 256.
  const std::string longest = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                              std::string(61, 'd');
  auto one_question = [](const std::string& n) { return header(0, 1, 0) + question(n, 1); };
  EXPECT_TRUE(read_message(bytes(one_question(name(longest))))) << "255 bytes";
  auto over = read_message(bytes(one_question(name(longest + "d"))));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), ReadError::BadName) << "256 bytes";

  // Question k points at question k-1, the first being the root: the last
  // name follows count-1 pointers.
  auto chain = [&](uint16_t count) {
    // The root question takes 5 bytes (root byte plus type and class) and ends at 17; each pointer
    // question takes 6, so question k starts at 17 + 6 * (k - 1).
    auto start = [](uint16_t k) { return static_cast<uint16_t>(k == 0 ? 12 : 17 + 6 * (k - 1)); };
    std::string wire = header(0, count, 0) + question(std::string(1, '\0'), 1);
    for (uint16_t k = 1; k < count; ++k) wire += question(ptr(start(k - 1)), 1);
    return wire;
  };
  // 129 questions mean the last name follows 128 pointers, which is accepted; 130 questions mean
  // 129 pointers, which is refused.
  EXPECT_TRUE(read_message(bytes(chain(129)))) << "128 pointers";
  auto too_many = read_message(bytes(chain(130)));
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error(), ReadError::BadPointer) << "129 pointers";
}

TEST(DnsRead, RefusesAMessageWhoseFramingIsFaulty) {
  struct Case {
    const char* what;
    std::string wire;
    ReadError want;
  };
  const std::string a = name("a.local");  // at 12
  // A pointer to itself, forward, into the header, to offset 0 or past the end is refused; so is a
  // pointer back to the start of its own name.
  const std::vector<Case> cases = {
      {"header cut short", header(0x8400, 0, 0).substr(0, 11), ReadError::Truncated},
      {"a question announced, none there", header(0x8400, 1, 0), ReadError::Truncated},
      {"a name without its root label", header(0, 1, 0) + "\1a", ReadError::Truncated},
      {"a question without its class", header(0, 1, 0) + a + u16(1), ReadError::Truncated},
      {"a record without its data length", header(0x8400, 0, 1) + a + u16(1) + u16(1) + u32(1), ReadError::Truncated},
      {"data running past the message", header(0x8400, 0, 1) + a + u16(1) + u16(1) + u32(1) + u16(4) + "abc",
       ReadError::Truncated},
      {"an additional announced, none there", header(0x8400, 0, 1, 0, 1) + rr(a, 99, 1, ""), ReadError::Truncated},
      {"label type 0x40", header(0, 1, 0) + question(std::string("\x41\0", 2), 1), ReadError::BadName},
      {"label type 0x80", header(0, 1, 0) + question(std::string("\x80\0", 2), 1), ReadError::BadName},
      {"a pointer cut short", header(0, 1, 0) + "\xC0", ReadError::Truncated},
      {"a pointer to itself", header(0, 1, 0) + question(ptr(12), 1), ReadError::BadPointer},
      {"a pointer forward", header(0, 2, 0) + question(ptr(18), 1) + question(a, 1), ReadError::BadPointer},
      {"a pointer into the header", header(0, 1, 0) + question(ptr(4), 1), ReadError::BadPointer},
      {"a pointer to offset 0", header(0, 1, 0) + question(ptr(0), 1), ReadError::BadPointer},
      {"a pointer past the end", header(0, 1, 0) + question(ptr(0x3FFF), 1), ReadError::BadPointer},
      {"a loop through a label", header(0, 1, 0) + question(name("a", ptr(12)), 1), ReadError::BadPointer},
      {"two names pointing at each other",
       header(0, 2, 0) + question(name("a", ptr(20)), 1) + question(name("b", ptr(12)), 1), ReadError::BadPointer},
  };
  for (const auto& c : cases) {
    auto got = read_message(bytes(c.wire));
    // A message that reads despite the fault is shown by its dump, and the loop moves to the next
    // case.
    if (got) {
      ADD_FAILURE() << c.what << ": read as\n" << dump(*got);
      continue;
    }
    EXPECT_EQ(got.error(), c.want) << c.what;
  }
}

TEST(DnsRead, KeepsTheOtherRecordsBesideDataThatDoesNotFitItsType) {
  struct Case {
    const char* what;
    std::string wire;
    ReadError want;
  };
  const std::string a = name("a.local");  // at 12
  auto answer = [&](uint16_t type, const std::string& data) {
    return header(0x8400, 0, 1) + rr(name("tv.local"), type, CLASS_IN, data);
  };
  // A bad name inside PTR data gives BadPointer; every other misfit of length or contents gives
  // BadData, in any class.
  const std::vector<Case> cases = {
      {"A of 3 bytes", answer(TYPE_A, "abc"), ReadError::BadData},
      {"A of 5 bytes", answer(TYPE_A, "abcde"), ReadError::BadData},
      {"AAAA of 4 bytes", answer(TYPE_AAAA, "abcd"), ReadError::BadData},
      {"PTR without data", answer(TYPE_PTR, ""), ReadError::BadData},
      {"PTR with a byte after its name", answer(TYPE_PTR, name("x") + "y"), ReadError::BadData},
      {"PTR whose name runs past its data", header(0x8400, 0, 1) + rr(a, TYPE_PTR, 1, "\x01x"), ReadError::BadData},
      {"SRV without a target", answer(TYPE_SRV, u16(0) + u16(0) + u16(8009)), ReadError::BadData},
      {"SRV cut inside its numbers", answer(TYPE_SRV, u16(0) + u16(0)), ReadError::BadData},
      {"TXT string longer than the data",
       answer(TYPE_TXT,
              "\x02"
              "fn=TV"),
       ReadError::BadData},
      {"a bad record in another class", header(0x8400, 0, 1) + rr(a, TYPE_A, 3, "abc"), ReadError::BadData},
      {"a bad name inside a PTR", answer(TYPE_PTR, ptr(0x100)), ReadError::BadPointer},
  };
  // Each faulty record is followed by a good one, which must still be read.
  const std::string good = rr(name("ok.local"), TYPE_A, CLASS_IN, std::string("\x0a\x00\x00\x01", 4));
  for (const auto& c : cases) {
    std::string wire = c.wire + good;
    // Byte 7 is the low byte of the answer count (bytes 6 and 7), so 1 becomes 2; the count stays
    // far below 256, so there is no carry.
    wire[7] = static_cast<char>(wire[7] + 1);  // one more answer
    auto got = read_message(bytes(wire));
    ASSERT_TRUE(got) << c.what;
    ASSERT_EQ(got->answers.size(), 2u) << c.what;
    // The faulty record keeps its place as UnreadableData with the reason, and the good record
    // after it is still read.
    const auto* bad = std::get_if<UnreadableData>(&got->answers[0].data);
    ASSERT_NE(bad, nullptr) << c.what << ": read as\n" << dump(*got);
    EXPECT_EQ(bad->why, c.want) << c.what;
    EXPECT_EQ(std::get<boost::asio::ip::address>(got->answers[1].data).to_string(), "10.0.0.1") << c.what;
  }
}

TEST(DnsWrite, QuestionsAndQueries) {
  DnsQuestion q{*DnsName::from_text("_airplay._tcp.local."), TYPE_PTR};
  EXPECT_EQ(write_question(q), name("_airplay._tcp.local") + u16(TYPE_PTR) + u16(CLASS_IN));
  q.unicast_response = true;
  const auto qu = write_question(q);
  // Unicast response sets the top bit of the class: 0x8000 | CLASS_IN gives 0x8001.
  EXPECT_EQ(qu, name("_airplay._tcp.local") + u16(TYPE_PTR) + u16(0x8001));

  const auto query = write_query(1, *qu);
  // The query's bytes equal a header with id and flags 0, one question and no records, followed by
  // the question.
  EXPECT_EQ(query, header(0, 1, 0) + *qu);
  auto back = read_message(bytes(query));
  ASSERT_TRUE(back);
  EXPECT_EQ(dump(*back), "flags 0\nq _airplay._tcp.local. 12 1 qu\n");

  // A name with no labels writes only the root byte.
  EXPECT_EQ(write_question({DnsName::from_labels({}), TYPE_A}), std::string(1, '\0') + u16(TYPE_A) + u16(CLASS_IN));
  struct Unwritable {
    const char* what;
    std::vector<std::string> labels;
  };
  // Names that cannot be encoded make write_question give nullopt; 62 "d" bytes make the name 256
  // bytes long in wire form, while 61 make 255, which is written.
  const std::vector<Unwritable> unwritable = {
      {"an empty label", {"a", "", "local"}},
      {"a label over 63 bytes", {std::string(64, 'x'), "local"}},
      {"a name over 255 bytes",
       {std::string(63, 'a'), std::string(63, 'b'), std::string(63, 'c'), std::string(62, 'd')}},
  };
  for (const auto& u : unwritable)
    EXPECT_EQ(write_question({DnsName::from_labels(u.labels), TYPE_A}), std::nullopt) << u.what;
  EXPECT_TRUE(write_question(
      {DnsName::from_labels({std::string(63, 'a'), std::string(63, 'b'), std::string(63, 'c'), std::string(61, 'd')}),
       TYPE_A}))
      << "255 bytes";
}

}  // namespace
}  // namespace kc::mdns
