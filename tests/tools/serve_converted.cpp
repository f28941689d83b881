// Shares one file converted for a screen and serves it until killed: prints
// the stream's address on the first line of standard output (flushed), each
// conversion failure the share reports as a line "conversion failed: ..." on
// standard error, or "Error: ..." and exits 1.
//   tool_serve_converted FILE SCREEN PORT
// SCREEN is "cast:MODEL" (MODEL may be empty) or "dlna:SINK", SINK a
// renderer's Sink list as GetProtocolInfo answers it.
#include <iostream>
#include <string>

#include "convert/decide.hpp"
#include "convert/probe.hpp"
#include "convert/sink_list.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "serve/share.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: tool_serve_converted FILE SCREEN PORT\n";
    return 2;
  }
  kc::ignore_broken_pipe_signal();
  kc::raise_open_file_limit();
  const std::string path = argv[1];
  const std::string screen = argv[2];
  const auto port = kc::parse_whole_u16(argv[3]);
  if (!port || !(screen.starts_with("cast:") || screen.starts_with("dlna:"))) {
    std::cerr << "bad screen or port\n";
    return 2;
  }
  return kc::run_main([&]() -> kc::Task<int> {
    auto probed = co_await kc::probe_media(path);
    if (!probed || !*probed) {
      std::cout << "Error: " << (probed ? "unreadable media" : probed.error().render()) << std::endl;
      co_return 1;
    }
    const kc::MediaInfo& media = **probed;
    const kc::Decision decision = screen.starts_with("cast:")
                                      ? kc::decide_for_cast(media, screen.substr(5))
                                      : kc::decide_for_dlna(media, kc::parse_sink_list(screen.substr(5)));
    if (decision.mode == kc::ConvertMode::None) {
      std::cout << "Error: nothing to convert" << std::endl;
      co_return 1;
    }
    kc::ShareRequest request;
    request.path = path;
    request.port = *port;
    request.converted = kc::ConvertedSource{media, decision};
    request.conversion_failed = [](std::string line) { std::cerr << "conversion failed: " << line << std::endl; };
    auto share = co_await kc::share(std::move(request));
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
