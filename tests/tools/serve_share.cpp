// Shares one file and serves it until killed: prints the address on the first
// line of standard output (flushed), or "Error: ..." and exits 1.
//   tool_serve_share PATH PORT
#include <cstdio>
#include <iostream>
#include <string>

#include "platform/process.hpp"
#include "platform/text.hpp"
#include "serve/share.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: tool_serve_share PATH PORT\n";
    return 2;
  }
  // Started as the program starts.
  kc::ignore_broken_pipe_signal();
  kc::raise_open_file_limit();
  const std::string path = argv[1];
  const auto port = kc::parse_whole_u16(argv[2]);
  if (!port) {
    std::cerr << "bad port\n";
    return 2;
  }
  return kc::run_main([&]() -> kc::Task<int> {
    auto share = co_await kc::share_file(path, *port);
    if (!share) {
      std::cout << "Error: " << share.error().render() << std::endl;
      co_return 1;
    }
    std::cout << share->url << std::endl;
    auto ended = co_await share->wait();
    std::cout << "server ended" << (ended ? "" : ": " + ended.error().message) << std::endl;
    co_return 0;
  });
}
