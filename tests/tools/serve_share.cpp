// Shares one file and serves it until killed: prints the address on the first
// line of standard output (flushed), or "Error: ..." and exits 1.
//   tool_serve_share PATH PORT [SCREEN]
// With SCREEN the file is shared converted for that screen: "cast:MODEL"
// (MODEL may be empty) or "dlna:SINK", SINK a renderer's Sink list as
// GetProtocolInfo answers it; each conversion failure the share reports goes
// to standard error as a line "conversion failed: ...".
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

#include "convert/decide.hpp"
#include "convert/probe.hpp"
#include "convert/sink_list.hpp"
#include "platform/process.hpp"
#include "text/text.hpp"
#include "serve/share.hpp"

namespace {

// The conversion of `path` for `screen`, or the error to print.
kc::Task<kc::Result<kc::ConvertedSource>> conversion_for(std::string path, std::string screen) {
  auto probed = co_await kc::probe_media(path);
  if (!probed) co_return std::move(probed).error();
  if (!*probed) co_return kc::Error("unreadable media");
  const kc::MediaInfo& media = **probed;
  const kc::Decision decision = screen.starts_with("cast:")
                                    ? kc::decide_for_cast(media, screen.substr(5))
                                    : kc::decide_for_dlna(media, kc::parse_sink_list(screen.substr(5)));
  if (decision.mode == kc::ConvertMode::None) co_return kc::Error("nothing to convert");
  co_return kc::ConvertedSource{media, decision};
}

kc::Task<kc::Result<kc::FileShare>> start_share(std::string path, uint16_t port, std::optional<std::string> screen) {
  if (!screen) co_return co_await kc::share_file(std::move(path), port);
  auto converted = co_await conversion_for(path, *screen);
  if (!converted) co_return std::move(converted).error();
  kc::ShareRequest request;
  request.path = std::move(path);
  request.port = port;
  request.converted = std::move(*converted);
  request.conversion_failed = [](std::string line) { std::cerr << "conversion failed: " << line << std::endl; };
  co_return co_await kc::share(std::move(request));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::cerr << "usage: tool_serve_share PATH PORT [SCREEN]\n";
    return 2;
  }
  // Started as the program starts.
  kc::ignore_broken_pipe_signal();
  kc::raise_open_file_limit();
  const std::string path = argv[1];
  const auto port = kc::parse_whole_u16(argv[2]);
  const std::optional<std::string> screen = argc == 4 ? std::optional<std::string>(argv[3]) : std::nullopt;
  if (!port || (screen && !(screen->starts_with("cast:") || screen->starts_with("dlna:")))) {
    std::cerr << "bad port or screen\n";
    return 2;
  }
  return kc::run_main([&]() -> kc::Task<int> {
    auto share = co_await start_share(path, *port, screen);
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
