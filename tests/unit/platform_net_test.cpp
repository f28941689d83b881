#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>

#include "platform/net.hpp"

namespace kc {
namespace {

// What the system lists: one entry per interface, each with its index.
TEST(Interfaces, OnePerInterface) {
  std::set<unsigned> indexes;
  for (const auto& iface : multicast_ipv4_interfaces()) {
    EXPECT_NE(iface.index, 0u) << iface.address.to_string();
    EXPECT_TRUE(indexes.insert(iface.index).second) << "interface " << iface.index << " listed twice";
    EXPECT_FALSE(iface.address.is_unspecified());
  }
}

// Inside the test namespace (tests/netns/run) the interfaces are known: the
// two ends of the veth pair carry multicast; loopback, when listed, says so.
TEST(Interfaces, TheTestNamespace) {
  const char* in_netns = std::getenv("KC_IN_NETNS");
  if (!in_netns || std::string(in_netns) != "1") GTEST_SKIP() << "outside the test namespace";
  std::set<std::string> lan;
  for (const auto& iface : multicast_ipv4_interfaces()) {
    if (iface.loopback) EXPECT_TRUE(iface.address.is_loopback()) << iface.address.to_string();
    else lan.insert(iface.address.to_string());
  }
  EXPECT_EQ(lan, (std::set<std::string>{"198.51.100.1", "198.51.100.2"}));
}

}  // namespace
}  // namespace kc
