/*
 * Tests for the mDNS side of discovery. Packet writes DNS responses record by record. Each Core
 * test feeds those bytes to mdns::Core::handle_packet at chosen time points, then reads resolved
 * services from take_events and wanted questions from take_due_questions and next_due. Every Core
 * call gets an explicit time point, so retry intervals and record ages are checked without
 * sleeping. Further tests cover TXT property lookup, the splitting of outgoing queries, turning a
 * resolved service into a Device, and the blocking Channel used between threads.
 */
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <functional>
#include <map>
#include <thread>

#include "discover/mdns.hpp"
#include "discover/mdns_core.hpp"
#include "discover/mdns_engine.hpp"

namespace kc {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;
using mdns::ResolvedService;

constexpr uint16_t CLASS_IN = 1;
// Top bit of the class field in an mDNS record: the cache-flush bit, which tells a receiver that
// this record replaces older ones of the same name and type.
constexpr uint16_t FLUSH = 0x8000;

// A DNS response written record by record, with name compression on request.
class Packet {
 public:
  // The header starts as twelve zero bytes and the flags go into bytes 2 and 3. The default 0x8400
  // sets the response bit and the authoritative-answer bit, so a test passes other flags only when
  // it wants a query or an error code.
  explicit Packet(bool compress = true, uint16_t flags = 0x8400) : compress_(compress), bytes_(12, 0) {
    bytes_[2] = static_cast<uint8_t>(flags >> 8);
    bytes_[3] = static_cast<uint8_t>(flags);
  }

  // Later records go to the additional section.
  Packet& additional() {
    // Records are counted in the section chosen here. Index 1 is the answer count at bytes 6-7 and
    // index 3 is the additional count at bytes 10-11, as used in rr. Nothing switches back to
    // answers, so call this after the last answer.
    section_ = 3;
    return *this;
  }

  // The shape of a direct answer to a one-shot query: the query's id and
  // question echoed, and no cache-flush bits on the records that follow.
  Packet& echo(uint16_t id, std::string_view qname, uint16_t qtype) {
    // Must come before any record, because the question is appended at the current end of the
    // buffer and has to precede the answer section.
    bytes_[0] = static_cast<uint8_t>(id >> 8);
    bytes_[1] = static_cast<uint8_t>(id);
    name(qname);
    u16(qtype);
    u16(CLASS_IN);
    // Bumps the low byte of the question count, which is held in bytes 4-5.
    ++bytes_[5];
    // Clears the flush bit for every later srv, txt, a and aaaa record. A one-shot answer carries
    // none.
    flush_ = 0;
    return *this;
  }

  Packet& ptr(std::string_view owner, std::string_view target, uint32_t ttl = 4500) {
    // PTR is written with plain CLASS_IN whatever flush_ holds.
    return rr(owner, mdns::TYPE_PTR, CLASS_IN, ttl, [&] { name(target); });
  }
  Packet& srv(std::string_view owner, uint16_t port, std::string_view target, uint32_t ttl = 120) {
    // SRV rdata is priority 0 and weight 0, then the port, then the target name, which may be
    // compressed against earlier names.
    return rr(owner, mdns::TYPE_SRV, CLASS_IN | flush_, ttl, [&] {
      u16(0);
      u16(0);
      u16(port);
      name(target);
    });
  }
  Packet& txt(std::string_view owner, std::vector<std::string> strings, uint32_t ttl = 4500) {
    return rr(owner, mdns::TYPE_TXT, CLASS_IN | flush_, ttl, [&] {
      for (const auto& s : strings) {
        // Each TXT string is one length byte followed by its bytes, so each string must stay under
        // 256 bytes. An empty list gives empty rdata.
        bytes_.push_back(static_cast<uint8_t>(s.size()));
        bytes_.insert(bytes_.end(), s.begin(), s.end());
      }
    });
  }
  // With flush = false, one A record joins the existing address set even in a multicast packet.
  // With true it uses the packet's current flush_, which is clear after echo either way.
  Packet& a(std::string_view owner, const char* address, bool flush = true, uint32_t ttl = 120) {
    const auto b = make_address(address).to_v4().to_bytes();
    return rr(owner, mdns::TYPE_A, CLASS_IN | (flush ? flush_ : 0), ttl,
              [&] { bytes_.insert(bytes_.end(), b.begin(), b.end()); });
  }
  Packet& aaaa(std::string_view owner, const char* address, uint32_t ttl = 120) {
    const auto b = make_address(address).to_v6().to_bytes();
    return rr(owner, mdns::TYPE_AAAA, CLASS_IN | flush_, ttl, [&] { bytes_.insert(bytes_.end(), b.begin(), b.end()); });
  }
  // Writes the owner, the type, the class and the 32-bit TTL as two 16-bit halves. It then writes
  // a zero rdata length, which is patched once rdata() has appended its bytes. For an A record
  // rdata adds 4 bytes, so the length becomes 0x0004. The record is counted in the section chosen
  // by additional().
  Packet& rr(std::string_view owner, uint16_t type, uint16_t cls, uint32_t ttl, const std::function<void()>& rdata) {
    name(owner);
    u16(type);
    u16(cls);
    u16(static_cast<uint16_t>(ttl >> 16));
    u16(static_cast<uint16_t>(ttl));
    // The offset of the length field is remembered because rdata may compress names, so how much
    // it grows the buffer is not known beforehand.
    const size_t len_at = bytes_.size();
    u16(0);
    rdata();
    const size_t len = bytes_.size() - len_at - 2;
    bytes_[len_at] = static_cast<uint8_t>(len >> 8);
    bytes_[len_at + 1] = static_cast<uint8_t>(len);
    // This is 4 + 2 * 1 = 6 for answers and 4 + 2 * 3 = 10 for additionals. Only the low byte is
    // incremented, which holds while a section stays under 256 records.
    const size_t count_at = 4 + 2 * section_;
    ++bytes_[count_at + 1];
    return *this;
  }

  std::span<const uint8_t> bytes() const { return bytes_; }

 private:
  void u16(uint16_t v) {
    bytes_.push_back(static_cast<uint8_t>(v >> 8));
    bytes_.push_back(static_cast<uint8_t>(v));
  }
  // Writes a dotted name as length-prefixed labels ending in a zero byte. A trailing dot is
  // dropped first, and an empty name becomes the single zero byte of the root. With compression
  // on, each suffix is looked up before its first label is written, and a suffix seen before
  // becomes the two-byte pointer 0xC000 | offset, which ends the name. For example, once
  // "_googlecast._tcp.local." sits at offset 12, "tv-1._googlecast._tcp.local." is written as the
  // label "tv-1" followed by a pointer to 12.
  void name(std::string_view dotted) {
    if (!dotted.empty() && dotted.back() == '.') dotted.remove_suffix(1);
    while (!dotted.empty()) {
      if (compress_) {
        // Lookup is by exact text, so names that differ only in letter case are written out again
        // rather than pointed to.
        auto known = suffixes_.find(std::string(dotted));
        if (known != suffixes_.end()) {
          u16(static_cast<uint16_t>(0xC000 | known->second));
          return;
        }
        // The suffix's offset is recorded before its labels are written, so later names can point
        // at it. Offsets must stay below 0x4000 to fit the pointer's 14 bits.
        suffixes_.emplace(std::string(dotted), bytes_.size());
      }
      const size_t dot = dotted.find('.');
      const std::string_view label = dotted.substr(0, dot);
      bytes_.push_back(static_cast<uint8_t>(label.size()));
      bytes_.insert(bytes_.end(), label.begin(), label.end());
      dotted = dot == std::string_view::npos ? std::string_view() : dotted.substr(dot + 1);
    }
    bytes_.push_back(0);
  }

  bool compress_;
  // Holds the 12-byte header followed by every record, in call order.
  std::vector<uint8_t> bytes_;
  int section_ = 1;  // 1 answer, 3 additional
  // Class bits OR-ed into srv, txt, a and aaaa records; echo clears them.
  uint16_t flush_ = FLUSH;
  // Maps each dotted suffix to the byte offset where it was first written. Used only when
  // compress_ is set.
  std::map<std::string, size_t> suffixes_;
};

constexpr const char* CAST = "_googlecast._tcp.local.";
constexpr const char* TV = "tv-1._googlecast._tcp.local.";
constexpr const char* TV_HOST = "tv-host.local.";

// The usual answer of a Cast screen: PTR, then SRV, TXT and A as additionals.
Packet full_answer(bool compress = true) {
  Packet p(compress);
  p.ptr(CAST, TV).additional().srv(TV, 8009, TV_HOST).txt(TV, {"fn=TV", "md=Chromecast"}).a(TV_HOST, "192.168.1.30");
  return p;
}

// Dereferences without a check, so only names that from_text accepts may be passed.
mdns::DnsName name(const char* text) { return *mdns::DnsName::from_text(text); }

struct CoreFixture : ::testing::Test {
  mdns::Core core;
  Clock::time_point t0 = Clock::now();

  // Every fixture test starts with a browse of the cast service type at t0, so its PTR question is
  // due at once.
  void SetUp() override { core.start_browse(name(CAST), t0); }

  // Each event is paired with the key of its browsed type, and every event in the fixture must
  // belong to the cast browse.
  std::vector<ResolvedService> events() {
    std::vector<ResolvedService> out;
    for (auto& [type, s] : core.take_events()) {
      EXPECT_EQ(type, name(CAST).key);
      out.push_back(std::move(s));
    }
    return out;
  }

  // Renders each due question as "name/type" with the numeric DNS type: 12 for PTR, 33 SRV, 16
  // TXT, 1 A and 28 AAAA.
  std::vector<std::string> questions(Clock::time_point at) {
    std::vector<std::string> out;
    for (const auto& q : core.take_due_questions(at)) out.push_back(q.name.text() + "/" + std::to_string(q.type));
    return out;
  }
};

TEST_F(CoreFixture, OneFullAnswerResolvesTheService) {
  // Each round gets a new Core, since the first round's report would otherwise suppress the second
  // one as unchanged.
  for (bool compress : {true, false}) {
    mdns::Core fresh;
    fresh.start_browse(name(CAST), t0);
    fresh.handle_packet(full_answer(compress).bytes(), t0);
    auto got = fresh.take_events();
    ASSERT_EQ(got.size(), 1u) << compress;
    const ResolvedService& s = got[0].second;
    EXPECT_EQ(s.fullname, TV);
    EXPECT_EQ(s.host_name, TV_HOST);
    EXPECT_EQ(s.port, 8009);
    ASSERT_EQ(s.addresses.size(), 1u);
    EXPECT_EQ(s.addresses[0].to_string(), "192.168.1.30");
    EXPECT_EQ(mdns::txt_text(s.txt, "fn"), "TV");
    EXPECT_EQ(mdns::txt_text(s.txt, "md"), "Chromecast");
  }
}

TEST_F(CoreFixture, PiecesArrivingSeparatelyAreAskedForAndResolveAtTheEnd) {
  EXPECT_EQ(questions(t0), std::vector<std::string>{std::string(CAST) + "/12"});

  core.handle_packet(Packet().ptr(CAST, TV).bytes(), t0);
  EXPECT_TRUE(events().empty());
  // A PTR alone only names the instance, so the core next asks for that instance's SRV and TXT.
  EXPECT_EQ(questions(t0), (std::vector<std::string>{std::string(TV) + "/33", std::string(TV) + "/16"}));
  // Asked once; not again before a second has passed.
  EXPECT_TRUE(questions(t0 + 500ms).empty());

  // The SRV supplies the host name, which still needs an address, so the A and AAAA questions
  // follow.
  core.handle_packet(Packet().srv(TV, 8009, TV_HOST).txt(TV, {"fn=TV"}).bytes(), t0 + 600ms);
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(questions(t0 + 600ms),
            (std::vector<std::string>{std::string(TV_HOST) + "/1", std::string(TV_HOST) + "/28"}));

  // One AAAA record completes the service; no IPv4 address is needed.
  core.handle_packet(Packet().aaaa(TV_HOST, "fd00::5").bytes(), t0 + 700ms);
  auto got = events();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].addresses[0].to_string(), "fd00::5");
}

TEST_F(CoreFixture, OnlyTheFirstAskOfEachQuestionIsMarked) {
  // Works like questions() but appends " first" when first_ask is set.
  auto asked = [&](Clock::time_point at) {
    std::vector<std::string> out;
    for (const auto& q : core.take_due_questions(at))
      out.push_back(q.name.text() + "/" + std::to_string(q.type) + (q.first_ask ? " first" : ""));
    return out;
  };
  const std::string ptr = std::string(CAST) + "/12";
  EXPECT_EQ(asked(t0), std::vector<std::string>{ptr + " first"});
  core.handle_packet(Packet().ptr(CAST, TV).bytes(), t0 + 200ms);
  EXPECT_EQ(asked(t0 + 200ms),
            (std::vector<std::string>{std::string(TV) + "/33 first", std::string(TV) + "/16 first"}));
  // At 1200 ms the PTR is one second past its first ask at t0, and the SRV and TXT are one second
  // past theirs at 200 ms. All three are due again, and none is marked first.
  EXPECT_EQ(asked(t0 + 1200ms), (std::vector<std::string>{ptr, std::string(TV) + "/33", std::string(TV) + "/16"}));

  // A new browse of the same type starts over.
  core.start_browse(name(CAST), t0 + 2s);
  // The SRV and TXT asked at 1200 ms are not due at 2 s, so only the restarted PTR appears, marked
  // first again.
  EXPECT_EQ(asked(t0 + 2s), std::vector<std::string>{ptr + " first"});
}

TEST_F(CoreFixture, DirectAnswersResolveLikeMulticastOnes) {
  struct Case {
    const char* what;
    std::vector<Packet> packets;
  };
  // Direct replies echo this id; the third case uses 0 instead.
  const uint16_t id = 0x2b7e;
  std::vector<Case> cases;
  {
    Packet p;
    p.echo(id, CAST, mdns::TYPE_PTR)
        .ptr(CAST, TV, 10)
        .additional()
        .srv(TV, 8009, TV_HOST, 10)
        .txt(TV, {"fn=TV", "md=Chromecast"}, 10)
        .a(TV_HOST, "192.168.1.30", true, 10);
    cases.push_back({"everything in one direct answer", {p}});
  }
  {
    // Each piece comes in its own packet at the same time point. The last packet is multicast,
    // with flush bits set.
    Packet ptr, srv, rest;
    ptr.echo(id, CAST, mdns::TYPE_PTR).ptr(CAST, TV, 10);
    srv.echo(id + 1, TV, mdns::TYPE_SRV).srv(TV, 8009, TV_HOST, 10);
    rest.txt(TV, {"fn=TV", "md=Chromecast"}).additional().a(TV_HOST, "192.168.1.30");
    cases.push_back({"direct answers completed by a multicast one", {ptr, srv, rest}});
  }
  {
    Packet multicast, direct;
    multicast.ptr(CAST, TV).additional().txt(TV, {"fn=TV", "md=Chromecast"});
    direct.echo(0, TV, mdns::TYPE_SRV).srv(TV, 8009, TV_HOST, 10).additional().a(TV_HOST, "192.168.1.30", true, 10);
    cases.push_back({"a multicast answer completed by a direct one, id 0", {multicast, direct}});
  }
  for (const auto& c : cases) {
    mdns::Core fresh;
    fresh.start_browse(name(CAST), t0);
    for (const auto& p : c.packets) fresh.handle_packet(p.bytes(), t0);
    auto got = fresh.take_events();
    ASSERT_EQ(got.size(), 1u) << c.what;
    // The device id is built from the kind, the IPv4 address and the SRV port, so all three routes
    // must end with the same address and port.
    const auto device = device_from_service(got[0].second, DeviceKind::Chromecast);
    ASSERT_TRUE(device) << c.what;
    EXPECT_EQ(device->id, "chromecast:192.168.1.30:8009") << c.what;
    EXPECT_EQ(device->name, "TV") << c.what;
    EXPECT_EQ(device->model, "Chromecast") << c.what;
  }
}

TEST_F(CoreFixture, BrowseQueriesFollowTheDoublingSchedule) {
  const std::string ptr = std::string(CAST) + "/12";
  // Retries double: the PTR is asked at 0 s, 1 s and 3 s, and the next ask is at 7 s.
  EXPECT_EQ(questions(t0), std::vector<std::string>{ptr});
  EXPECT_EQ(core.next_due(t0), t0 + 1s);
  EXPECT_TRUE(questions(t0 + 999ms).empty());
  EXPECT_EQ(questions(t0 + 1s), std::vector<std::string>{ptr});
  EXPECT_EQ(core.next_due(t0 + 1s), t0 + 3s);
  EXPECT_TRUE(questions(t0 + 2s).empty());
  EXPECT_EQ(questions(t0 + 3s), std::vector<std::string>{ptr});
  EXPECT_EQ(core.next_due(t0 + 3s), t0 + 7s);

  // Stopping the browse removes its question, so nothing is due and next_due has no time to
  // report.
  core.stop_browse(name(CAST));
  EXPECT_TRUE(questions(t0 + 10s).empty());
  EXPECT_EQ(core.next_due(t0 + 10s), std::nullopt);
}

TEST_F(CoreFixture, ReportsAgainOnlyWhenTheServiceChanges) {
  core.handle_packet(full_answer().bytes(), t0);
  ASSERT_EQ(events().size(), 1u);
  // The same records arrive again without compression, which shows that content, not byte layout,
  // decides whether a report is new.
  core.handle_packet(full_answer(false).bytes(), t0 + 1s);
  EXPECT_TRUE(events().empty()) << "the same records again";

  // A TXT with one more property changes the service, so it is reported again with the new set.
  core.handle_packet(Packet().txt(TV, {"fn=TV", "md=Chromecast", "rs=Netflix"}).bytes(), t0 + 2s);
  auto got = events();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(mdns::txt_text(got[0].txt, "rs"), "Netflix");

  // A changed SRV port also triggers a new report.
  core.handle_packet(Packet().srv(TV, 8010, TV_HOST).bytes(), t0 + 3s);
  got = events();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].port, 8010);
}

TEST_F(CoreFixture, CacheFlushReplacesOlderAddressesOnly) {
  core.handle_packet(full_answer().bytes(), t0);
  ASSERT_EQ(events().size(), 1u);

  // Without the flush bit a new address joins the set.
  core.handle_packet(Packet().a(TV_HOST, "192.168.1.31", false).bytes(), t0 + 2s);
  auto got = events();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].addresses.size(), 2u);

  // With it, addresses older than a second go; both of this datagram stay,
  // and the other family is untouched.
  core.handle_packet(Packet().aaaa(TV_HOST, "fd00::1").bytes(), t0 + 4s);
  ASSERT_EQ(events().size(), 1u);
  // At 4.5 s both earlier IPv4 addresses, from t0 and from +2 s, are more than a second old and
  // are removed. The two A records in this datagram arrive together, so both stay. The AAAA from
  // +4 s belongs to the other family and is untouched.
  core.handle_packet(Packet().a(TV_HOST, "10.0.0.1").a(TV_HOST, "10.0.0.2").bytes(), t0 + 4500ms);
  got = events();
  ASSERT_EQ(got.size(), 1u);
  std::vector<std::string> addrs;
  for (const auto& a : got[0].addresses) addrs.push_back(a.to_string());
  // The kept address comes first, then the new ones in arrival order.
  EXPECT_EQ(addrs, (std::vector<std::string>{"fd00::1", "10.0.0.1", "10.0.0.2"}));
}

TEST_F(CoreFixture, GoodbyeForgetsTheInstanceUntilItComesBack) {
  core.handle_packet(full_answer().bytes(), t0);
  ASSERT_EQ(events().size(), 1u);
  // A TTL of 0 is a goodbye: the instance is dropped, and no report is made for the removal.
  core.handle_packet(Packet().ptr(CAST, TV, 0).bytes(), t0 + 1s);
  EXPECT_TRUE(events().empty());
  // Only a PTR is sent back, yet a report follows, so the SRV, TXT and A from t0 are still held.
  core.handle_packet(Packet().ptr(CAST, TV).bytes(), t0 + 2s);
  EXPECT_EQ(events().size(), 1u) << "back again: reported anew";
}

TEST_F(CoreFixture, IgnoresWhatIsNotAnAnswer) {
  struct Case {
    const char* what;
    Packet packet;
  };
  std::vector<Case> cases;
  {
    Packet query(true, 0x0000);  // QR clear: somebody's query with known answers
    query.ptr(CAST, TV).additional().srv(TV, 8009, TV_HOST).txt(TV, {"fn=TV"}).a(TV_HOST, "10.0.0.1");
    cases.push_back({"query", query});
  }
  {
    // Flags 0x8403 mark a response with error code 3 in the low four bits.
    Packet bad_rcode(true, 0x8403);
    bad_rcode.ptr(CAST, TV).additional().srv(TV, 8009, TV_HOST).txt(TV, {}).a(TV_HOST, "10.0.0.1");
    cases.push_back({"error rcode", bad_rcode});
  }
  {
    Packet other_class;
    // Class 3 instead of IN, on a PTR whose rdata is empty.
    other_class.rr(CAST, mdns::TYPE_PTR, 3, 120, [] {});
    cases.push_back({"other class, empty rdata", other_class});
  }
  {
    Packet other_type;
    // Type 99 stands where the host's A record would be, so the host never gets an address.
    other_type.ptr(CAST, TV).additional().srv(TV, 8009, TV_HOST).txt(TV, {}).rr(TV_HOST, 99, CLASS_IN, 120, [] {});
    cases.push_back({"no address record", other_type});
  }
  for (auto& c : cases) {
    mdns::Core fresh;
    fresh.start_browse(name(CAST), t0);
    fresh.handle_packet(c.packet.bytes(), t0);
    EXPECT_TRUE(fresh.take_events().empty()) << c.what;
  }
  // Neither this malformed response nor the empty span below may produce an event.
  const uint8_t garbage[] = {0, 0, 0x84, 0, 0, 0, 0, 9, 0, 0, 0, 0, 0xC0, 0x0C};
  core.handle_packet(garbage, t0);
  core.handle_packet({}, t0);
  EXPECT_TRUE(events().empty());
}

TEST_F(CoreFixture, ARecordWhoseDataDoesNotFitLeavesTheOthersUsable) {
  // An empty PTR and an empty A beside the usual answer: those two are
  // left out, the service resolves from the rest.
  Packet p;
  // Each empty record comes before its good counterpart, so skipping a bad record must not stop
  // reading the records after it.
  p.rr(CAST, mdns::TYPE_PTR, CLASS_IN, 120, [] {}).ptr(CAST, TV).additional().srv(TV, 8009, TV_HOST);
  p.rr(TV_HOST, mdns::TYPE_A, CLASS_IN, 120, [] {}).txt(TV, {"fn=TV"}).a(TV_HOST, "192.168.1.30");
  core.handle_packet(p.bytes(), t0);
  auto got = events();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].fullname, TV);
  ASSERT_EQ(got[0].addresses.size(), 1u);
  EXPECT_EQ(got[0].addresses[0].to_string(), "192.168.1.30");
}

TEST_F(CoreFixture, NamesMatchWithoutRegardToCase) {
  Packet p;
  p.ptr("_GoogleCast._TCP.Local.", "TV-1._googlecast._tcp.local.")
      .additional()
      .srv("tv-1._GOOGLECAST._tcp.local.", 8009, "TV-HOST.local.")
      .txt("tv-1._googlecast._tcp.LOCAL.", {"fn=TV"})
      .a("tv-host.LOCAL.", "10.0.0.1");
  core.handle_packet(p.bytes(), t0);
  auto got = events();
  ASSERT_EQ(got.size(), 1u);
  // The reported full name keeps the spelling of the PTR target. The SRV, TXT and A owners are
  // matched to it regardless of case.
  EXPECT_EQ(got[0].fullname, "TV-1._googlecast._tcp.local.");
}

TEST_F(CoreFixture, OtherTypesAreCachedAndReportedWhenBrowsedLater) {
  const char* air = "_airplay._tcp.local.";
  const char* kitchen = "Kitchen._airplay._tcp.local.";
  Packet p;
  p.ptr(air, kitchen)
      .additional()
      .srv(kitchen, 7000, "k.local.")
      .txt(kitchen, {"model=AppleTV6,2"})
      .a("k.local.", "10.0.0.9");
  // Nothing browses this type yet, so its records are cached without a report.
  core.handle_packet(p.bytes(), t0);
  EXPECT_TRUE(core.take_events().empty());
  // Starting the browse reports the cached service at once, without any new packet.
  core.start_browse(name(air), t0 + 1s);
  auto got = core.take_events();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, name(air).key);
  EXPECT_EQ(got[0].second.fullname, kitchen);
}

TEST(MdnsTxt, ReadsPropertiesAsText) {
  mdns::Core core;
  const auto t0 = Clock::now();
  core.start_browse(name(CAST), t0);
  Packet p;
  p.ptr(CAST, TV)
      .additional()
      .srv(TV, 8009, TV_HOST)
      .txt(TV, {"FN=First", "fn=second", "flag", "=nokey", "", "md=", "bad=\xFF\xFE", "eq=a=b"})
      .a(TV_HOST, "10.0.0.1");
  core.handle_packet(p.bytes(), t0);
  auto got = core.take_events();
  ASSERT_EQ(got.size(), 1u);
  const auto& txt = got[0].second.txt;
  struct Case {
    const char* key;
    std::optional<std::string> want;
  };
  // Keys compare regardless of case, and the first of two duplicates wins. An entry without '='
  // reads as "", and so does a value made of bytes that are not valid UTF-8. A value runs from the
  // first '=' to the end. An empty key is never found.
  const std::vector<Case> cases = {
      {"fn", "First"}, {"Fn", "First"}, {"flag", ""},       {"md", ""},
      {"bad", ""},     {"eq", "a=b"},   {"", std::nullopt}, {"missing", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(mdns::txt_text(txt, c.key), c.want) << c.key;
  // The 8 strings, minus the repeated fn, "=nokey" and the empty one, leave 5.
  EXPECT_EQ(txt.size(), 5u);
}

TEST(MdnsQueries, AreWellFormedAndSplitBelowTheMtu) {
  const auto one = mdns::build_queries({{name(CAST), mdns::TYPE_PTR}});
  ASSERT_EQ(one.size(), 1u);
  // Expected bytes: a 12-byte header with id and flags zero and only the question count set to 1,
  // then the name as length-prefixed labels with a closing zero byte, then type 12 and class 1.
  // That makes 12 + 24 + 4 = 40 bytes. The length is given explicitly because the text contains
  // zero bytes.
  EXPECT_EQ(one[0], std::string("\0\0\0\0\0\1\0\0\0\0\0\0"
                                "\x0b_googlecast\x04_tcp\x05local\0"
                                "\0\x0c\0\x01",
                                40));

  std::vector<mdns::Question> many;
  const std::string label(60, 'x');
  // Each name starts with a 61- or 62-byte label, so 100 questions need more than 6000 bytes and
  // cannot share one datagram.
  for (int i = 0; i < 100; ++i) many.push_back({name((label + std::to_string(i) + ".local.").c_str()), 1});
  size_t questions = 0;
  const auto split = mdns::build_queries(many);
  EXPECT_GT(split.size(), 1u);
  for (const auto& d : split) {
    EXPECT_LE(d.size(), 1400u);
    // Bytes 4-5 of each datagram hold its big-endian question count. The sum shows that no
    // question was lost or repeated.
    questions += static_cast<unsigned char>(d[4]) * 256 + static_cast<unsigned char>(d[5]);
  }
  EXPECT_EQ(questions, 100u);
}

// Builds a service with no host name. Addresses keep the given order, which device_from_service
// relies on when it picks one.
ResolvedService service(std::string fullname, std::vector<const char*> addresses, uint16_t port,
                        mdns::TxtProperties txt) {
  ResolvedService s;
  s.fullname = std::move(fullname);
  for (const char* a : addresses) s.addresses.push_back(make_address(a));
  s.port = port;
  s.txt = std::move(txt);
  return s;
}

TEST(DeviceFromService, FillsTheRecord) {
  struct Case {
    const char* what;
    ResolvedService s;
    DeviceKind kind;
    Device want;
  };
  // Device fields are, in order, id, name, kind, host, port and model, followed by two more. The
  // name is fn whenever that key exists, even when it is empty or has no value; otherwise it is
  // the instance label up to its first dot. md wins over model. The first IPv4 address wins over
  // any IPv6 one, and the id is kind:host:port. The last flag is true for the Chromecast kind and
  // false for the Airplay kind.
  const std::vector<Case> cases = {
      {"cast screen",
       service("tv-1._googlecast._tcp.local.", {"192.168.1.30"}, 8009,
               {{"fn", "Living Room TV"}, {"md", "Chromecast Ultra"}}),
       DeviceKind::Chromecast,
       {"chromecast:192.168.1.30:8009", "Living Room TV", DeviceKind::Chromecast, "192.168.1.30", 8009,
        "Chromecast Ultra", std::nullopt, true}},
      {"airplay without fn: instance name, model property",
       service("Kitchen._airplay._tcp.local.", {"10.0.0.9"}, 7000, {{"model", "AppleTV6,2"}}),
       DeviceKind::Airplay,
       {"airplay:10.0.0.9:7000", "Kitchen", DeviceKind::Airplay, "10.0.0.9", 7000, "AppleTV6,2", std::nullopt, false}},
      {"upper-case keys; md before model",
       service("x._googlecast._tcp.local.", {"10.0.0.1"}, 1, {{"FN", "Den"}, {"model", "M"}, {"Md", "Hub"}}),
       DeviceKind::Chromecast,
       {"chromecast:10.0.0.1:1", "Den", DeviceKind::Chromecast, "10.0.0.1", 1, "Hub", std::nullopt, true}},
      {"IPv4 chosen over an earlier IPv6",
       service("d._googlecast._tcp.local.", {"fd00::6", "10.0.0.2"}, 8012, {}),
       DeviceKind::Chromecast,
       {"chromecast:10.0.0.2:8012", "d", DeviceKind::Chromecast, "10.0.0.2", 8012, "", std::nullopt, true}},
      {"IPv6 only: no brackets",
       service("v6._googlecast._tcp.local.", {"fd00::5"}, 8011, {}),
       DeviceKind::Chromecast,
       {"chromecast:fd00::5:8011", "v6", DeviceKind::Chromecast, "fd00::5", 8011, "", std::nullopt, true}},
      {"empty fn stays empty; a dot in the instance cuts the name",
       service("Lounge.TV._airplay._tcp.local.", {"10.0.0.3"}, 7000, {{"fn", ""}}),
       DeviceKind::Airplay,
       {"airplay:10.0.0.3:7000", "", DeviceKind::Airplay, "10.0.0.3", 7000, "", std::nullopt, false}},
      {"dotted instance without fn",
       service("Lounge.TV._airplay._tcp.local.", {"10.0.0.3"}, 0, {{"fn", std::nullopt}}),
       DeviceKind::Airplay,
       {"airplay:10.0.0.3:0", "", DeviceKind::Airplay, "10.0.0.3", 0, "", std::nullopt, false}},
      {"dotted instance, no properties",
       service("Lounge.TV._airplay._tcp.local.", {"10.0.0.3"}, 65535, {}),
       DeviceKind::Airplay,
       {"airplay:10.0.0.3:65535", "Lounge", DeviceKind::Airplay, "10.0.0.3", 65535, "", std::nullopt, false}},
  };
  for (const auto& c : cases) {
    auto got = device_from_service(c.s, c.kind);
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(*got, c.want) << c.what;
  }
  // With no address there is nothing to build a host or id from, so no Device is produced.
  EXPECT_FALSE(device_from_service(service("none._googlecast._tcp.local.", {}, 8009, {}), DeviceKind::Chromecast));
}

TEST(MdnsChannel, HandsOutItemsThenReportsTimeoutOrClose) {
  mdns::Channel<int> ch;
  int got = 0;
  const auto soon = [] { return Clock::now() + 20ms; };
  // On an empty channel the call waits until the deadline and reports Timeout.
  EXPECT_EQ(ch.receive_until(soon(), got), mdns::Channel<int>::Outcome::Timeout);

  std::thread producer([&] {
    std::this_thread::sleep_for(10ms);
    ch.push(7);
  });
  // Blocks until the producer pushes about 10 ms later; the 5 s deadline only bounds a failure.
  EXPECT_EQ(ch.receive_until(Clock::now() + 5s, got), mdns::Channel<int>::Outcome::Item);
  EXPECT_EQ(got, 7);
  producer.join();

  ch.push(8);
  ch.close();
  ch.push(9);  // after the close: dropped
  // An item pushed before close is still handed out after it.
  EXPECT_EQ(ch.receive_until(soon(), got), mdns::Channel<int>::Outcome::Item);
  EXPECT_EQ(got, 8);
  // The channel is closed and empty, so Closed is reported. The far deadline shows that the call
  // returns without sitting out the wait.
  EXPECT_EQ(ch.receive_until(deadline_after(uint64_t{1} << 62), got), mdns::Channel<int>::Outcome::Closed);
}

}  // namespace
}  // namespace kc
