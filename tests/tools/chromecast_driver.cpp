// Drives the Cast channel operations for black-box tests.
//
//   tool_chromecast_driver HOST PORT STEP...      connect, then run the steps in order
//     ensure | load URL MIME TITLE | command TYPE EXTRA_JSON | wait SECS NS TYPE | next-id
//   tool_chromecast_driver encode SRC DST NS PAYLOAD   one frame to standard output
//   tool_chromecast_driver decode                      a frame body on standard input
//
// Each step prints one JSON line: {"step":..,"ok":true|false,"value"|"error":..,"ms":..}.
// The exit status is 1 after the first failed step.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "chromecast/cast.hpp"

namespace {

using kc::Json;

void print_step(const std::string& step, const kc::Error* error, const Json& value, kc::Clock::time_point started) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(kc::Clock::now() - started);
  Json line = {{"step", step}, {"ok", error == nullptr}, {"ms", ms.count()}};
  if (error) line["error"] = error->message;
  else if (!value.is_null()) line["value"] = value;
  std::cout << kc::to_compact(line) << std::endl;
}

int usage() {
  std::cerr << "usage: tool_chromecast_driver HOST PORT STEP... | encode SRC DST NS PAYLOAD | decode\n";
  return 2;
}

kc::Task<int> drive(std::string host, uint16_t port, std::vector<std::string> steps) {
  auto started = kc::Clock::now();
  auto conn = co_await kc::CastConnection::connect(host, port);
  if (!conn) {
    print_step("connect", &conn.error(), nullptr, started);
    co_return 1;
  }
  print_step("connect", nullptr, nullptr, started);

  size_t i = 0;
  auto arg = [&]() -> std::string { return i < steps.size() ? steps[i++] : std::string(); };
  while (i < steps.size()) {
    const std::string step = arg();
    started = kc::Clock::now();
    kc::Status status;
    Json value;
    if (step == "ensure") {
      auto r = co_await conn->ensure_receiver_app();
      if (r) value = *r;
      else status = std::move(r).error();
    } else if (step == "load") {
      // Named first: braces in a co_await statement (THREADS.md).
      kc::CastMedia media{.url = arg(), .mime = arg(), .title = arg()};
      status = co_await conn->load(std::move(media));
      if (status) value = *conn->media_session_id();
    } else if (step == "command") {
      const std::string type = arg();
      status = co_await conn->media_command(type, Json::parse(arg()));
    } else if (step == "wait") {
      const uint64_t secs = std::stoull(arg());
      const std::string ns = arg(), type = arg();
      auto r = co_await kc::await_reply(*conn, secs, ns, type, [](const Json& p) { return std::optional<Json>(p); });
      if (r) value = *r;
      else status = std::move(r).error();
    } else if (step == "next-id") {
      value = conn->next_request_id();
    } else {
      std::cerr << "unknown step " << step << "\n";
      co_return 2;
    }
    print_step(step, status ? nullptr : &status.error(), value, started);
    if (!status) co_return 1;
  }
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  if (args[0] == "encode") {
    if (args.size() != 5) return usage();
    const std::string frame = kc::encode_cast_message(args[1], args[2], args[3], args[4]);
    std::fwrite(frame.data(), 1, frame.size(), stdout);
    return 0;
  }
  if (args[0] == "decode") {
    std::string body((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    auto m = kc::decode_cast_message(body);
    Json out;
    if (m) out = {{"namespace", m->namespace_}, {"source_id", m->source_id}, {"payload", m->payload}};
    else out = {{"error", m.error().message}};
    std::cout << kc::to_compact(out) << std::endl;
    return 0;
  }
  if (args.size() < 2) return usage();
  const std::string host = args[0];
  const auto port = static_cast<uint16_t>(std::stoul(args[1]));
  std::vector<std::string> steps(args.begin() + 2, args.end());
  return kc::run_main([&]() { return drive(host, port, steps); });
}
