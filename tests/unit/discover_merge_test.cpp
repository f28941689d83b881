/*
 * Tests for merge_devices, which joins the SSDP and mDNS device lists into one sorted list.
 * Records carry only kind, name and id, and results are compared as "kind/name/id" text, except in
 * the last test, which compares whole records.
 */
#include <gtest/gtest.h>

#include "discover/discover.hpp"

namespace kc {
namespace {

// Only kind, name and id are set; every other field keeps its default.
Device dev(DeviceKind kind, std::string name, std::string id) {
  Device d;
  d.kind = kind;
  d.name = std::move(name);
  d.id = std::move(id);
  return d;
}

std::vector<std::string> names(const std::vector<Device>& list) {
  std::vector<std::string> out;
  for (const auto& d : list) out.push_back(std::string(kind_text(d.kind)) + "/" + d.name + "/" + d.id);
  return out;
}

struct MergeCase {
  const char* what;
  std::vector<Device> ssdp, mdns;
  std::vector<std::string> want;  // kind/name/id
};

TEST(MergeDevices, SortsByKindThenNameBytesAndDropsNeighbouringRepeats) {
  // Sorting is by kind text, then by name bytes. Ties keep arrival order, with the SSDP list ahead
  // of the mDNS one. A record is dropped only when its direct neighbour has the same kind, name
  // and id. Upper-case ASCII sorts before lower case. UTF-8 lead bytes lie above all ASCII, so
  // "été" follows "zoo".
  const std::vector<MergeCase> cases = {
      {"both empty", {}, {}, {}},
      {"kinds in byte order whatever the names",
       {dev(DeviceKind::Dlna, "Aardvark", "d1")},
       {dev(DeviceKind::Chromecast, "Bedroom", "c1"), dev(DeviceKind::Airplay, "Living Room", "a1")},
       {"airplay/Living Room/a1", "chromecast/Bedroom/c1", "dlna/Aardvark/d1"}},
      {"upper case before lower case, Z before a",
       {},
       {dev(DeviceKind::Chromecast, "kitchen", "c1"), dev(DeviceKind::Chromecast, "a", "c2"),
        dev(DeviceKind::Chromecast, "TV", "c3"), dev(DeviceKind::Chromecast, "Z", "c4")},
       {"chromecast/TV/c3", "chromecast/Z/c4", "chromecast/a/c2", "chromecast/kitchen/c1"}},
      {"names compare as bytes, not code points folded",
       {},
       {dev(DeviceKind::Chromecast, "\xC3\xA9t\xC3\xA9", "c1"), dev(DeviceKind::Chromecast, "zoo", "c2")},
       {"chromecast/zoo/c2", "chromecast/\xC3\xA9t\xC3\xA9/c1"}},
      {"the same device resolved twice gives one record",
       {},
       {dev(DeviceKind::Chromecast, "TV", "c1"), dev(DeviceKind::Chromecast, "TV", "c1")},
       {"chromecast/TV/c1"}},
      {"same id, another record between them: both kept",
       {},
       {dev(DeviceKind::Chromecast, "Alpha", "c1"), dev(DeviceKind::Chromecast, "Gamma", "c1"),
        dev(DeviceKind::Chromecast, "Beta", "c2")},
       {"chromecast/Alpha/c1", "chromecast/Beta/c2", "chromecast/Gamma/c1"}},
      {"same id and same name: the earlier (SSDP first) stays",
       {dev(DeviceKind::Dlna, "TV", "x")},
       {dev(DeviceKind::Dlna, "TV", "x")},
       {"dlna/TV/x"}},
      {"equal kind and name keep arrival order, only neighbours compared",
       {dev(DeviceKind::Dlna, "TV", "one"), dev(DeviceKind::Dlna, "TV", "two")},
       {dev(DeviceKind::Dlna, "TV", "one")},
       {"dlna/TV/one", "dlna/TV/two", "dlna/TV/one"}},
  };
  // The kind text order "airplay" < "chromecast" < "dlna" decides first, whatever the names are.
  for (const auto& c : cases) {
    EXPECT_EQ(names(merge_devices(c.ssdp, c.mdns)), c.want) << c.what;
  }
}

TEST(MergeDevices, KeepsTheWholeRecordOfTheFirstOfARun) {
  Device first = dev(DeviceKind::Chromecast, "TV", "c1");
  first.host = "10.0.0.1";
  Device second = first;
  second.host = "10.0.0.2";
  // The two records differ only in host, so they collapse into one.
  const auto merged = merge_devices({}, {first, second});
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0], first);
}

}  // namespace
}  // namespace kc
