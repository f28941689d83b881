#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

// A range of a file reaches the peer byte for byte, larger than a socket's
// buffers so that the sender must wait; past the file's end it stops short.
TEST(SendFileRange, SendsTheRangeAndStopsAtTheEnd) {
  const auto path =
      std::filesystem::temp_directory_path() /
      (std::string("kc-send-file-range-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::string content(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7919) >> 3);
  std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));

  struct Case {
    uint64_t offset, length;
    size_t want;  // bytes that arrive
  };
  const Case cases[] = {
      {0, content.size(), content.size()},
      {1000, 2 * 1024 * 1024, 2 * 1024 * 1024},
      {content.size() - 10, 100, 10},  // past the end
      {content.size(), 5, 0},
  };
  for (const Case& c : cases) {
    OpenedFile opened = open_regular_file(path_to_utf8(path));
    ASSERT_EQ(opened.failure, OpenFailure::None);
    FileChunkSent sent;
    std::string got;
    run_main([&]() -> Task<int> {
      using asio::ip::tcp;
      tcp::acceptor acceptor(io(), tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
      tcp::socket sender(io()), receiver(io());
      co_await sender.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
      receiver = co_await acceptor.async_accept(asio::use_awaitable);
      sender.non_blocking(true);
      auto read = [&]() -> Task<void> {
        got.resize(c.want);
        co_await asio::async_read(receiver, asio::buffer(got), as_result);
      };
      using namespace asio::experimental::awaitable_operators;
      sent = co_await (send_file_range(sender, opened.file, c.offset, c.length) && read());
      co_return 0;
    });
    EXPECT_EQ(sent.error, SendFileError::None) << c.offset;
    EXPECT_EQ(sent.bytes, c.want) << c.offset;
    EXPECT_TRUE(got == content.substr(std::min<size_t>(c.offset, content.size()), c.want)) << c.offset;
  }
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace kc
