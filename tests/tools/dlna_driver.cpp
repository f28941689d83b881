// Runs one AVTransport operation against a renderer and prints the outcome:
// "ok", the status as "STATE POSITION DURATION", the raw answer of "soap", or
// "Error: " and the message (exit status 1).
//   tool_dlna_driver ACTION CONTROL_URL|- NAME [ARGS...]
//     play URL MIME TITLE | pause | resume | stop | seek SECONDS | status |
//     soap ACTION_NAME ARGUMENTS
#include <iostream>
#include <string>
#include <vector>

#include "dlna/dlna.hpp"
#include "text/text.hpp"

namespace {

int usage() {
  std::cerr << "usage: tool_dlna_driver ACTION CONTROL_URL|- NAME [ARGS...]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return usage();
  const std::vector<std::string> args(argv + 1, argv + argc);
  const std::string& action = args[0];
  kc::Device device;
  device.kind = kc::DeviceKind::Dlna;
  device.name = args[2];
  if (args[1] != "-") device.control_url = args[1];
  device.can_cast = device.control_url.has_value();
  const auto arg = [&](size_t i) { return i + 3 < args.size() ? args[i + 3] : std::string(); };

  return kc::run_main([&]() -> kc::Task<int> {
    kc::Status done;
    if (action == "play") {
      // Named first: braces in a co_await statement (THREADS.md).
      kc::DlnaMedia media{.url = arg(0), .mime = arg(1), .title = arg(2)};
      done = co_await kc::dlna_play(device, std::move(media));
    } else if (action == "pause") {
      done = co_await kc::dlna_pause(device);
    } else if (action == "resume") {
      done = co_await kc::dlna_resume(device);
    } else if (action == "stop") {
      done = co_await kc::dlna_stop(device);
    } else if (action == "seek") {
      done = co_await kc::dlna_seek(device, kc::parse_whole_u64(arg(0)).value_or(0));
    } else if (action == "status") {
      auto status = co_await kc::dlna_status(device);
      if (!status) {
        std::cout << "Error: " << status.error().render() << "\n";
        co_return 1;
      }
      std::cout << status->state << " " << status->position << " " << status->duration << "\n";
      co_return 0;
    } else if (action == "soap") {
      auto body = co_await kc::soap_call(device, arg(0), arg(1));
      if (!body) {
        std::cout << "Error: " << body.error().render() << "\n";
        co_return 1;
      }
      std::cout << *body;
      co_return 0;
    } else {
      co_return usage();
    }
    if (!done) {
      std::cout << "Error: " << done.error().render() << "\n";
      co_return 1;
    }
    std::cout << "ok\n";
    co_return 0;
  });
}
